// Device core: GPX chips and TDC initialisation, the mode word and the TDC flag word.
#include <atomic>
#include <cmath>
#include <cstdio>

#include "device/DLD.h"
#include "api/Exception.h"
#include "config/IConfiguration.h"
#include "api/Log.h"
#include "common/SysUtil.h"

namespace {


// TDC flag word bits.
enum : std::uint16_t {
    FLAG_STOP_INPUTS = 0x01,
    FLAG_HW_RESET = 0x02,
    // The sense is reversed towards StartGpxExtern: an external start clears this bit.
    FLAG_FPGA_START = 0x08,
    // Shared by two methods: on a Counter1 device Counter1SetProto owns the bit, on other types
    // EnableCronoStack does.
    FLAG_CHRONO_STACK = 0x10,
    // A set bit stops the flow, so EnableDataFlow(true) clears it.
    FLAG_DATA_FLOW_OFF = 0x20,
};

// One way to split a 32-bit word: field widths, masks already shifted into place, and the zero
// offsets, which are half the range of the two difference axes and 0 for time.
struct SplitRow {
    int f;
    zt3d_t length;
    zt3du_t mask;
    zt3d_t zero;
};

// Row 0x00 has 9 + 9 + 14 = 32 bits: the second mask is 0x1FF shifted up by 9, and the offset 256
// is half of 512. Rows 0x10 to 0x13 have 8 bits in the second field and no time field.
const SplitRow kSplit[] = {
    {0x00, {9, 9, 14}, {0x1FF, 0x3FE00, 0xFFFC0000}, {256, 256, 0}},
    {0x01, {10, 10, 12}, {0x3FF, 0xFFC00, 0xFFF00000}, {512, 512, 0}},
    {0x02, {11, 11, 10}, {0x7FF, 0x3FF800, 0xFFC00000}, {1024, 1024, 0}},
    {0x03, {12, 12, 8}, {0xFFF, 0xFFF000, 0xFF000000}, {2048, 2048, 0}},
    {0x10, {9, 8, 0}, {0x1FF, 0x1FE00, 0}, {256, 128, 0}},
    {0x11, {10, 8, 0}, {0x3FF, 0x3FC00, 0}, {512, 128, 0}},
    {0x12, {11, 8, 0}, {0x7FF, 0x7F800, 0}, {1024, 128, 0}},
    {0x13, {12, 8, 0}, {0xFFF, 0xFF000, 0}, {2048, 128, 0}},
};

}  // namespace

// i2c may be null, which the I2C methods test for. The FPGA and GPX objects are used without a
// test and must exist.
CDLD::CDLD(IConfiguration& cfg, std::shared_ptr<CFPGA> fpga, std::unique_ptr<iGpx> gpx, std::shared_ptr<CI2C> i2c)
    : configuration(cfg), m_fpga(std::move(fpga)), m_gpx(std::move(gpx)), i2c_(std::move(i2c)) {}

// Passes on the stream width and the time tag setting, so DefineFormat has to have filled the
// stream layout first.
void CDLD::SetMode(iGpx::TMODE t) {
    tmode = t;
    m_gpx->SetMode(t, tdc_params.stream_format.total_bits_length, static_cast<std::uint32_t>(tdc_params.time_tag));
}

// Formats 0x80 to 0x83 use the splits of 0 to 3 and set FirstBinThenRoi in addition. iFormat and
// the register keep the full value, and a format without a table row leaves the previous lengths,
// masks and offsets in place. Returns -43 if the register write fails, with the parameters already
// changed.
int CDLD::SetSDFormat(int f) {
    dld_params.iFormat = f;
    dld_params.FirstBinThenRoi = false;
    int split = f;
    if (f >= 0x80 && f <= 0x83) {
        dld_params.FirstBinThenRoi = true;
        split = f - 0x80;
    }
    for (const SplitRow& r : kSplit) {
        if (r.f != split) continue;
        dld_params.formatFieldLength = r.length;
        dld_params.formatMask = r.mask;
        dld_params.roiZeroOffset = r.zero;
    }
    // Register 43 holds both formats, this one in the low byte and rd_format in the next. Format
    // 0x81 with rd_format -4 gives 0xFC81.
    const auto v = static_cast<std::uint32_t>(f & 0xFF) | static_cast<std::uint32_t>(tdc_params.rd_format & 0xFF) << 8;
    if (!m_fpga->SetRegister(43u, v)) {
        log_message("", "ERROR - Unable to set Format.");
        return -43;
    }
    return 0;
}

// Counterpart of SetSDFormat for the other byte of register 43; it resends the stored iFormat so
// that the low byte keeps its value.
int CDLD::SetRDFormat(int r) {
    tdc_params.rd_format = r;
    const auto v = static_cast<std::uint32_t>(dld_params.iFormat & 0xFF) | static_cast<std::uint32_t>(r & 0xFF) << 8;
    if (!m_fpga->SetRegister(43u, v)) {
        log_message("", "ERROR - Unable to set Format.");
        return -43;
    }
    return 0;
}

// Packs four values per register, four bits each with the first one lowest: 1, 2, 3, 4 become
// 0x4321. Arguments must stay within 0 to 15, since a larger one carries into its neighbour. If
// register 45 fails, 46 is not written.
bool CDLD::SetGpxTiming(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d, std::uint16_t e,
                        std::uint16_t f, std::uint16_t g, std::uint16_t h) {
    const unsigned r45 = a + 16u * b + 256u * c + 4096u * d;
    const unsigned r46 = e + 16u * f + 256u * g + 4096u * h;
    if (!m_fpga->SetRegister(45u, r45) || !m_fpga->SetRegister(46u, r46)) {
        log_message("", "ERROR - Unable to set Gpx timing.");
        return false;
    }
    return true;
}

namespace {
// One bit of the flag word, changed and written under the GPX access lock so that two
// read-modify-writes never lose each other's bit.
bool update_flag(iGpx& gpx, std::uint16_t& flags, std::uint16_t bit, bool set, const char* error_text) {
    // The mutex is recursive, so a caller that already holds the access lock can change a flag
    // without blocking itself.
    std::lock_guard<std::recursive_mutex> g(gpx.access_lock());
    std::uint16_t w = set ? static_cast<std::uint16_t>(flags | bit) : static_cast<std::uint16_t>(flags & ~bit);
    // Stored before the write, so after a failed WriteFlags the cached word already contains the
    // change and the next flag update sends it along.
    std::atomic_ref<std::uint16_t>(flags).store(w, std::memory_order_relaxed);
    if (!gpx.WriteFlags(w)) {
        log_message("", error_text);
        return false;
    }
    return true;
}
constexpr const char* kFlagsError = "ERROR - Unable to write TDC flags.";
}  // namespace

bool CDLD::EnableStopInputs(bool enable) {
    return update_flag(*m_gpx, tdc_params.tdc_flags, FLAG_STOP_INPUTS, enable, kFlagsError);
}

bool CDLD::StartGpxExtern(bool external) {
    return update_flag(*m_gpx, tdc_params.tdc_flags, FLAG_FPGA_START, !external, kFlagsError);
}

// On Counter1 this reports success and changes nothing, because the bit selects the protocol
// there.
bool CDLD::EnableCronoStack(bool enable) {
    if (dev_params.device_type == DEVTYPE_COUNTER1) return true;
    return update_flag(*m_gpx, tdc_params.tdc_flags, FLAG_CHRONO_STACK, enable, kFlagsError);
}

// Any non-zero protocol sets the bit; on other device types the call has no effect and returns
// true.
bool CDLD::Counter1SetProto(int protocol) {
    if (dev_params.device_type != DEVTYPE_COUNTER1) return true;
    return update_flag(*m_gpx, tdc_params.tdc_flags, FLAG_CHRONO_STACK, protocol != 0,
                       "ERROR - Unable to write Counter1 flags.");
}

bool CDLD::EnableDataFlow(bool enable) {
    return update_flag(*m_gpx, tdc_params.tdc_flags, FLAG_DATA_FLOW_OFF, !enable, kFlagsError);
}

// Pulses the reset bit for 10 ms and waits another 10 ms after releasing it. The other flags keep
// their values, as both writes go through update_flag.
bool CDLD::TDC_Hardware_Reset() {
    if (!update_flag(*m_gpx, tdc_params.tdc_flags, FLAG_HW_RESET, true, kFlagsError)) return false;
    sleep_ms(10);
    if (!update_flag(*m_gpx, tdc_params.tdc_flags, FLAG_HW_RESET, false, kFlagsError)) return false;
    sleep_ms(10);
    return true;
}

bool CDLD::CheckPLL() {
    for (int i = 0; i < tdc_params.gpx_count; ++i) {
        // Each chip occupies 16 register addresses, so chip 2 is asked at 44. A set 0x400 bit
        // means its PLL is not locked, and the first such chip ends the check.
        if (m_gpx->ReadRegister(static_cast<std::uint16_t>(16 * i + 12)) & 0x400) {
            log_message("", "ERROR - Unable to lock PLL. Lower TDC resolution!");
            return false;
        }
    }
    return true;
}

int CDLD::GetTdcChannelNumber() { return static_cast<int>(tdc_params.channel_count); }

// Resets the chips, loads their registers, waits for the PLLs and then sets start source, mode
// word and corrections. Throws GpxReset or GpxPLLNotLocked and otherwise returns 0.
int CDLD::InitializeGPX() {
    TdcParams& p = tdc_params;
    const bool debug = settings.debug_level != 0;
    const bool sim = settings.simulation;
    // A negative count becomes 0, in which case the chip loops are skipped and SetCorrections
    // receives a null mask pointer.
    const int chips = std::clamp(p.gpx_count, 0, 64);

    TDC_Hardware_Reset();
    tdc_params_to_gpx_register(p);

    for (int i = 0; i < chips; ++i) {
        const auto base = static_cast<std::uint16_t>(16 * i);
        m_gpx->WriteRegister(static_cast<std::uint16_t>(base + 7), p.gpx_registers[i][7]);
        const std::uint32_t v = m_gpx->ReadRegister(base);
        // The reset is judged by register 0: its low 28 bits must read 0x80, while the top four
        // are ignored.
        if ((v & 0x0FFFFFFF) != 0x80) {
            if (debug) {
                if (!sim) sleep_ms(200);
                log_asked("%02d-------%08x\n", base, v);
                if (!sim) sleep_ms(10000);
            }
            throw error::GpxReset("src/DLD[2794]: GPX could not be reset");
        }
    }

    tdc_params_to_gpx_register(p);
    for (int i = 0; i < chips; ++i) {
        for (int r = 0; r <= 12; ++r) {
            // Registers 8, 9 and 10 are not written. The read loop further down includes 10 but
            // still leaves out 8 and 9.
            if (r == 8 || r == 9 || r == 10) continue;
            const auto a = static_cast<std::uint16_t>(16 * i + r);
            m_gpx->WriteRegister(a, p.gpx_registers[i][r]);
            m_gpx->ReadRegister(a);
        }
        // The extra bit goes out after the chip's other registers are loaded. It is added to the
        // written value only; the stored register table does not contain it.
        m_gpx->WriteRegister(static_cast<std::uint16_t>(16 * i + 4), p.gpx_registers[i][4] | 0x400000);
    }

    if (!sim) {
        // The registers are read back even without debug output; just the printing depends on it.
        // Simulation skips both the wait and the reads.
        sleep_ms(100);
        for (int i = 0; i < chips; ++i) {
            for (int r : {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12}) {
                const auto a = static_cast<std::uint16_t>(16 * i + r);
                const std::uint32_t v = m_gpx->ReadRegister(a);
                if (debug) log_asked("%02d-------%08x\n", a, v);
            }
        }
    }

    if (!CheckPLL()) {
        if (debug && !sim) sleep_ms(5000);
        throw error::GpxPLLNotLocked("src/DLD[2963]: GPX PLL not locked");
    }

    if (!settings.extended_time_range) {
        m_gpx->SetStartTimer(static_cast<std::uint16_t>(p.start_timer));
        StartGpxExtern(p.external_gpx_start);
    } else {
        // With the extended time range an external start clears the stored timer for good, and
        // sub-devices other than index 0 are given 0 whatever it holds. The start flag is not
        // changed on this path.
        if (p.external_gpx_start) p.start_timer = 0;
        m_gpx->SetStartTimer(dp_links.index == 0 ? static_cast<std::uint16_t>(p.start_timer) : 0);
    }

    std::uint32_t period = 0, modulo = 0;
    ConfigureStartPeriod(&period, &modulo);

    p.m_set &= 0xFFFF;
    p.m_channel_mask &= 0xFFFF;
    // The mode word has gpx_mode at the bottom, m_mode as bit 2, the low four channel mask bits at
    // 4-7 and rst_timeout from bit 8. Timeout 1, mode 2, mask 0xF and m_mode set give 0x1F6.
    const auto op = static_cast<std::uint16_t>(
        static_cast<std::uint16_t>((p.rst_timeout << 8) | p.gpx_mode) | ((p.m_channel_mask & 0xF) << 4) |
        (p.m_mode ? 4 : 0));
    m_gpx->SetMode(op, static_cast<std::uint16_t>(p.alu_timeout));

    SetRDFormat(p.rd_format);
    const std::vector<int> shifts(p.channel_shifts.begin(), p.channel_shifts.end());
    // One mask per chip; a chip without one gets none enabled, as an unset mask reads.
    std::vector<std::uint8_t> masks = p.channel_masks;
    masks.resize(static_cast<std::size_t>(chips), 0);
    SetCorrections(shifts, masks.empty() ? nullptr : masks.data());
    return 0;
}

// Chooses the GPX mode by device type and sets the image size where the branch defines one. It
// reads the layouts, so DefineFormat must have run before.
void CDLD::InitializeTDC() {
    DldParams& d = dld_params;
    auto dld_setup = [&](iGpx::TMODE t, bool quad) {
        SetMode(t);
        SetSDFormat(d.iFormat);
        SetBinning(&d.bin);
        SetDivisor(d.hw_modulo);
        SetTimeAperture(d.aperture[0], 0);
        if (quad)
            for (std::uint32_t n = 1; n <= 3; ++n) SetTimeAperture(d.aperture[n], n);
        const zt_tdc_format& f = tdc_params.output_format;
        // The image covers the full range of each difference field times its stretch, with the
        // fraction cut off: 10 bits and a stretch of 0.5 give 512. For time, 14 sum bits give
        // 16384; a length of 64 or more yields 0 because that shift would be undefined.
        d.size.x = static_cast<std::uint32_t>(std::ldexp(1.0, f.dif1_length) * d.stretch_x);
        d.size.y = static_cast<std::uint32_t>(std::ldexp(1.0, f.dif2_length) * d.stretch_y);
        d.size.t = f.sum_length < 64 ? std::uint64_t{1} << f.sum_length : 0;
        setROI(&d.roi);
    };

    const int type = dev_params.device_type;
    // Unlike is_dld_type this leaves out 1DDLD, which has its own two branches: its raw format
    // runs in RAW mode, whereas the raw formats of these types run in TDC mode.
    const bool dld_type = type == DEVTYPE_2DDLD || type == DEVTYPE_8SDLD || type == DEVTYPE_4QDLD ||
                          type == DEVTYPE_2DDLDHR;
    if (type == DEVTYPE_1DDLD && d.iFormat < 0) {
        SetMode(iGpx::TMODE_RAW);
    } else if (type == DEVTYPE_1DDLD) {
        dld_setup(iGpx::TMODE_1DDLD, false);
    } else if (dld_type && d.iFormat >= 0) {
        dld_setup(iGpx::TMODE_DLD, type == DEVTYPE_4QDLD);
    } else if (dld_type || type == DEVTYPE_TDC || type == DEVTYPE_COUNTER1) {
        SetMode(iGpx::TMODE_TDC);
    } else if (type == DEVTYPE_FLIM) {
        SetMode(iGpx::TMODE_TDC);
        const FlimParams& f = flim_params;
        // The last argument carries two switches, bit 0 for scanning both ways and bit 1 for
        // swapped axes, so both together are 3.
        SetFlimScannerEx(f.scanner_arg0, f.pixels_per_line, f.lines_per_frame, f.scanner_arg3, f.scanner_arg4,
                         const_cast<double*>(f.table_arg),
                         (f.both_way_scan ? 1u : 0u) | (f.xy_swap ? 2u : 0u));
        d.size.x = flim_params.pixels_per_line;
        d.size.y = flim_params.lines_per_frame;
        d.size.t = ~std::uint64_t{0};
    } else {
        SetMode(iGpx::TMODE_TDC);
        d.size.t = ~std::uint64_t{0};
        // Without difference fields to go by, the size comes from the first aperture window: dif1
        // from 0 to 400 with a stretch of 2 gives 800.
        d.size.x = static_cast<std::uint32_t>((d.aperture[0].dif1_max - d.aperture[0].dif1_min) * d.stretch_x);
        d.size.y = static_cast<std::uint32_t>((d.aperture[0].dif2_max - d.aperture[0].dif2_min) * d.stretch_y);
    }

    m_gpx->SetMode(tdc_params.gpx_mode_flags);
    EnableCronoStack(tdc_params.chrono_stack);
    EnableDataFlow(!tdc_params.data_flow_off);
    CheckAndSetPulseIdConfiguration();
}
