// Device core: the camera hooks. Chooses and sets up the sensor driver at construction, applies
// the camera exports' settings, and lets the sensor correct the exposure time at each start.
#include <cstdint>
#include <memory>

#include "api/Exception.h"
#include "api/Log.h"
#include "cam/ConfigToCMOSBLOBParams.h"
#include "cam/imx174.h"
#include "cam/imx426.h"
#include "config/IConfiguration.h"
#include "device/DLD.h"

namespace {

// The firmware's sensor is refused unless the configured type's acceptor takes it.
class DefaultFailing : public Fpga_::iCMOSTypeAcceptor {
public:
    // The constructor stores references and copies nothing, so the pointer, the configuration and
    // the make function must outlive the acceptor. select_cmos meets this by keeping the acceptor
    // on its stack for one call.
    DefaultFailing(std::shared_ptr<cam::ICMOS>& camera, std::shared_ptr<CFPGA>& fpga, IConfiguration& configuration,
                   const CDLD::CameraFactory::Make& make)
        : camera_(camera), fpga_(fpga), configuration_(configuration), make_(make) {}
    // A firmware that reports no sensor is refused like a wrong one. A derived acceptor overrides
    // the callback of the sensor it takes and leaves the other three throwing.
    void acceptNOCMOS() override { refuse("src/DLD[4474]: Requested CMOS Type in inifile is not supported by hardware"); }
    void acceptCMOS_VITA1300() override {
        refuse("src/DLD[4478]: Requested CMOS Type in inifile is not supported by hardware");
    }
    void acceptCMOS_Sony_imx174() override {
        refuse("src/DLD[4482]: Requested CMOS Type in inifile is not supported by hardware");
    }
    void acceptCMOS_Sony_imx426() override {
        refuse("src/DLD[4486]: Requested CMOS Type in inifile is not supported by hardware");
    }

protected:
    // The driver goes straight into the caller's pointer, which stays null when no accepting
    // callback runs.
    void build() { camera_ = make_(fpga_, configuration_); }

private:
    [[noreturn]] static void refuse(const char* text) { throw error::NotSupported(text); }

    std::shared_ptr<cam::ICMOS>& camera_;
    std::shared_ptr<CFPGA>& fpga_;
    IConfiguration& configuration_;
    const CDLD::CameraFactory::Make& make_;
};

class AcceptIMX174 final : public DefaultFailing {
public:
    using DefaultFailing::DefaultFailing;
    void acceptCMOS_Sony_imx174() override { build(); }
};

class AcceptIMX426 final : public DefaultFailing {
public:
    using DefaultFailing::DefaultFailing;
    void acceptCMOS_Sony_imx426() override { build(); }
};

// Byte i of the 8 x 8 array shifted left by i bits, all ORed: a cell of 1 sets bit i.
std::uint64_t pixel_mask(const std::uint8_t cells[8][8]) {
    // The index is row * 8 + column, so cells[1][2] = 1 gives i = 10 and sets bit 10. Cells are
    // expected to be 0 or 1: a 3 in that place would also set bit 11. The cast to 64 bits comes
    // before the shift because i reaches 63.
    std::uint64_t m = 0;
    for (unsigned i = 0; i < 64; ++i) m |= static_cast<std::uint64_t>(cells[i / 8][i % 8]) << i;
    return m;
}

// Record numbering 0 to 5 to the sensor's numbering.
bool sensor_shutter_mode(std::uint32_t mode, unsigned& sensor) {
    // The position is the record's mode and the entry is the sensor's: mode 2 gives 9, mode 4
    // gives 10. The range test must come before the lookup, and a refused mode leaves the output
    // argument untouched.
    static const unsigned kSensorModes[6] = {0, 1, 9, 2, 10, 3};
    if (mode > 5) return false;
    sensor = kSensorModes[mode];
    return true;
}

}  // namespace

CDLD::CameraFactory CDLD::CameraFactory::drivers() {
    CameraFactory f;
    // A callable is stored instead of a finished driver, so nothing is constructed until an
    // acceptor has matched the firmware's sensor.
    f.imx174 = [](std::shared_ptr<CFPGA>& fpga, IConfiguration& c) -> std::shared_ptr<cam::ICMOS> {
        return std::make_shared<cam::CIMX174>(fpga, c);
    };
    f.imx426 = [](std::shared_ptr<CFPGA>& fpga, IConfiguration& c) -> std::shared_ptr<cam::ICMOS> {
        return std::make_shared<cam::CIMX426>(fpga, c);
    };
    return f;
}

// Two choices meet here. The configured type picks the acceptor, then the capabilities object
// calls back into it for the sensor the firmware has. A match fills the local pointer through
// build(), a mismatch throws.
std::shared_ptr<cam::ICMOS> CDLD::select_cmos(int cmos_type, const Fpga_::iCapabilities& caps,
                                              std::shared_ptr<CFPGA>& fpga, IConfiguration& configuration,
                                              const CameraFactory& make) {
    std::shared_ptr<cam::ICMOS> camera;
    switch (cmos_type) {
    // A null pointer is the sign for "no camera". The hardware is not asked, and the camera calls
    // below test for null before they touch the driver.
    case 0:
        return camera;
    case 2: {
        AcceptIMX174 m(camera, fpga, configuration, make.imx174);
        caps.cmos_type(m);
        return camera;
    }
    // CmosTypeReader gives 3 for IMX426 and 4 for IMX421. Both share one driver and expect the
    // firmware to report the imx426 kind.
    case 3:
    case 4: {
        AcceptIMX426 m(camera, fpga, configuration, make.imx426);
        caps.cmos_type(m);
        return camera;
    }
    default:
        // No driver exists for a VITA1300: the set-up calls would have no sensor to reach.
        throw error::NotSupported("src/DLD: Requested CMOS Type VITA1300 in inifile is not supported");
    }
}

// The setters stand between ReadRegSequence and WriteRegSequence. A new initial setting belongs
// between these two calls, ahead of the write.
void CDLD::write_initial_cmos_params(cam::ICMOS& camera, IConfiguration& c) {
    camera.ReadRegSequence();
    {
        const int triple = c.get_int("CMOS:TripleSlope_us", 0);
        const int dual = c.get_int("CMOS:DualSlope_us", 0);
        // Without configuration the exposure is a single slope of 1000 us, with the other two
        // slopes at 0. The setter takes single, dual, triple, the reverse of the reading order
        // here.
        const int single = c.get_int("CMOS:SingleSlope_us", 1000);
        camera.SetExposureTime_us(static_cast<unsigned>(single), static_cast<unsigned>(dual),
                                  static_cast<unsigned>(triple));
    }
    camera.SetFrameCount(static_cast<unsigned>(c.get_int("CMOS:FrameCount", 1)));
    camera.SetAnalogGain(static_cast<unsigned>(c.get_int("CMOS:AnalogGain", 1)));
    camera.SetDigitalGain(c.get_double("CMOS:DigitalGain", 1.0));
    camera.SetBlackOffset(static_cast<unsigned>(c.get_int("CMOS:BlackOffset", 0)));
    camera.SetBlackCalOffset(c.get_int("CMOS:BlackCalOffset", 600));
    // Exactly 1 selects gain 1; another number falls back to gain 0 without an error.
    camera.SetConvGain(c.get_int("CMOS:ConversionGain", 0) == 1 ? ZT_CMOS_CONV_GAIN_1 : ZT_CMOS_CONV_GAIN_0);
    // The cast keeps the bit pattern, so a configured -1 means all 64 cells. The fallback of 1
    // selects the first cell alone.
    camera.SetSmoother(0, static_cast<std::uint64_t>(c.get_long("CMOS:SmootherPixelMask", 1)),
                       static_cast<unsigned>(c.get_int("CMOS:SmootherShift", 0)));
    camera.SetSmoother(1, static_cast<std::uint64_t>(c.get_long("CMOS:SmootherPixelMask2", 1)),
                       static_cast<unsigned>(c.get_int("CMOS:SmootherShift2", 0)));
    const std::string convolution = c.get_string("CMOS:ConvolutionMask", "");
    if (!convolution.empty()) {
        unsigned char mask[8][8] = {};
        parse_convolution_mask(mask, convolution);
        // This comes after the smoother 1 call above on purpose: a configured convolution mask
        // replaces SmootherPixelMask2 there, keeps the same SmootherShift2, and also fills
        // smoothers 2 and 3.
        applyConvolutionMask(&camera, mask, static_cast<unsigned>(c.get_int("CMOS:SmootherShift2", 0)));
    }
    camera.SetWhitePixelMin(static_cast<unsigned>(c.get_int("CMOS:WhitePixelMin", 20)),
                            static_cast<unsigned>(c.get_int("CMOS:WhitePixelRelax", 0)));
    camera.SetBlobFinder(static_cast<unsigned>(c.get_int("CMOS:BlobDifMinTop", 0)),
                         static_cast<unsigned>(c.get_int("CMOS:BlobDifMinBottom", 0)));
    camera.WriteRegSequence(c);
}

// ReadConfiguration must have filled dev_params.cmos_type, and capabilities must be set, before
// this runs. The initial settings are skipped when type 0 left the camera null.
void CDLD::ctor_cmos(IConfiguration& c) {
    cmos = select_cmos(dev_params.cmos_type, *capabilities, m_fpga, c, CameraFactory::drivers());
    if (cmos) write_initial_cmos_params(*cmos, c);
}

// Splits the 8 x 8 cells into three one-bit planes taken from bits 0, 7 and 1 of each cell. A cell
// of 0x81 at [0][3] sets bit 3 in plane0 and in plane7; bits 2 to 6 of a cell have no effect.
void CDLD::applyConvolutionMask(cam::ICMOS* camera, const unsigned char mask[8][8], unsigned shift) {
    std::uint64_t plane0 = 0, plane7 = 0, plane1 = 0;
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned char cell = mask[i / 8][i % 8];
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (cell & 0x01u) plane0 |= bit;
        if (cell & 0x80u) plane7 |= bit;
        if (cell & 0x02u) plane1 |= bit;
    }
    // The shift goes with the bit 0 plane alone; the other two planes are passed with 0.
    camera->SetSmoother(1, plane0, shift);
    camera->SetSmoother(2, plane7, 0);
    camera->SetSmoother(3, plane1, 0);
}

void CDLD::configCmos(const zt_CmosSmootherParameters& p) {
    if (!cmos) throw error::NotSupported("src/DLD[4392]: Not supported in given configuration");
    unsigned shutter = 0;
    // The mode is tested before the first setter, so an unsupported one leaves the whole record
    // unapplied, exposure and gains included. The caller gets a log line and no exception.
    if (!sensor_shutter_mode(p.shutter_mode, shutter)) {
        log<Log1::Error>("Unsupported shutter mode, not applicable, ignoring\n");
        return;
    }
    cmos->SetShutterMode(shutter);
    cmos->SetExposureTime_us(p.single_slope_us, p.dual_slope_us, p.triple_slope_us);
    cmos->SetFrameCount(p.frame_count);
    cmos->SetAnalogGain(p.analog_gain);
    cmos->SetBlackOffset(p.black_offset);
    cmos->SetWhitePixelMin(p.white_pixel_min);
    cmos->SetSmoother(0, pixel_mask(p.smoother_pixel_mask), p.smoother_shift);
    cmos->SetSmoother(1, pixel_mask(p.smoother_pixel_mask2), p.smoother_shift2);
    cmos->SetDigitalGain(p.digital_gain);
    cmos->SetBlackCalOffset(p.black_cal_offset);
}

void CDLD::configBlob(const zt_BlobParameters& b) {
    if (!cmos) throw error::NotSupported("src/DLD[4437]: Not supported in given configuration");
    cmos->SetBlobFinder(b.blob_dif_min_top, b.blob_dif_min_bottom);
    cmos->setUnbinning(b.unbinning);
    cmos->setZScaleFactor(b.z_scale_factor);
}

void CDLD::configExposure(unsigned exposure_us, unsigned frames) {
    if (!cmos) throw error::NotSupported("src/DLD[4447]: Not supported in given configuration");
    // The dual and triple slopes are cleared, so a multi-slope exposure set earlier by configCmos
    // does not survive this call.
    cmos->SetExposureTime_us(exposure_us, 0, 0);
    cmos->SetFrameCount(frames);
}

// Without a camera there is no blob finder: refused as every camera call is, before any
// library named by the caller is looked for.
void CDLD::setBlob(const std::string& name) {
    if (!cmos) throw error::NotSupported("src/DLD[4571]: No CMOS");
    cmos->setBlob(name);
}

std::string CDLD::getBlob() {
    if (!cmos) throw error::NotSupported("src/DLD[4579]: No CMOS");
    return cmos->getBlob();
}

// The corrected time is what the whole measurement runs with.
int CDLD::camera_start(int ms) {
    // Without a camera the requested time passes through unchanged, so the start path needs no
    // test of its own. With one, the time is corrected before the exposure hook runs.
    if (!cmos) return ms;
    ms = cmos->get_corrected_exposure_time(ms);
    cmos->StartExposureHook();
    return ms;
}
