/*
 * Drives an IMX174 over one channel with two register spaces: the class's own SetReg and GetReg
 * reach the sensor, channel_.SetReg and channel_.GetReg the controller. The constructor reads the
 * configuration, then Init uploads the set-up tables, sets the window and wakes the sensor.
 * Several later settings run through InStandby, which puts the sensor to standby around the
 * writes. sequence_ keeps such sequences whole and is recursive because the methods call one
 * another; window_lock_ guards the window separately, so GetROI need not wait for an upload.
 * Failures are negative codes, which the constructor turns into exceptions.
 */
#include "cam/imx174.h"

#include <vector>

#include "api/Exception.h"
#include "api/Log.h"
#include "cam/SensorWindows.h"
#include "config/IConfiguration.h"

namespace cam {

namespace {

constexpr int kFailed = -95;
constexpr int kBadWindow = error::RoiBad::kCode;

constexpr unsigned kEnd = 0xFFFFFFFF;  // terminator of a sequence: address above 65535
constexpr unsigned kMaxSensorAddress = 4095;

// Controller registers of the IMX174 firmware.
constexpr unsigned kStatus = 0, kCommand = 1, kShutterMode = 6, kExposure = 7, kFrameCount = 10,
                   kHmax = 14, kGtwait = 15, kLines = 16, kBlobFinder = 20, kWhitePixelMin = 21,
                   kImageAccumulation = 26, kBitShift = 29, kLineTiming = 34;
constexpr unsigned kReset = 1, kEnterStandby = 4, kLeaveStandby = 8;

// A set-up register with its value in 10-bit and in 12-bit mode.
struct DualReg {
    unsigned address, v10, v12;
};

// Registers 0x217 and 0x218 hold 0x4e6, that is 1254, until SetROI writes the line count of the
// chosen window over them.
constexpr DualReg kSetupA[] = {
    {0x205, 0x00, 0x00}, {0x213, 0x01, 0x01}, {0x214, 0x00, 0x01}, {0x215, 0x00, 0x00},
    {0x217, 0xe6, 0xe6}, {0x218, 0x04, 0x04}, {0x21a, 0x68, 0xce}, {0x21b, 0x01, 0x01},
    {0x21c, 0x10, 0x11}, {0x21f, 0x00, 0x00}, {0x221, 0x00, 0x00}, {0x228, 0x30, 0x30},
    {0x22e, 0x00, 0x00}, {0x292, 0x10, 0x10}, {0x293, 0x00, 0x00}, {0x294, 0x10, 0x10},
    {0x295, 0x00, 0x00}, {0x2a0, 0xa4, 0xa4}, {0x2a5, 0x08, 0x08}, {0x2a9, 0x0c, 0x0c},
    {0x2bc, 0x30, 0x10}, {0x2be, 0x45, 0x45}, {0x2bf, 0x40, 0x20}, {0x2c0, 0x01, 0x02},
    {0x2c2, 0xa0, 0xa0}, {0x2c6, 0x01, 0x03}, {0x2d2, 0x05, 0x0f}, {0x2d7, 0x00, 0x00},
};

// The zeros for 0x404, 0x405, 0x458 and 0x459 are starting values; the analog gain and black
// offset setters write the same registers later.
constexpr DualReg kSetupB[] = {
    {0x404, 0x00, 0x00}, {0x405, 0x00, 0x00}, {0x412, 0x40, 0x20}, {0x413, 0x40, 0x20},
    {0x41a, 0x0f, 0x08}, {0x425, 0x34, 0x34}, {0x426, 0xf3, 0xf3}, {0x458, 0x60, 0x00},
    {0x459, 0x00, 0x00}, {0x567, 0x04, 0x04}, {0x568, 0x22, 0x11}, {0x56c, 0x05, 0x05},
    {0x573, 0x0c, 0x0c}, {0x575, 0x0b, 0x0f}, {0x58f, 0x7c, 0x7c}, {0x7b7, 0x04, 0x04},
    {0x7c5, 0x85, 0x85}, {0x7d5, 0x5a, 0x5a}, {0x825, 0x10, 0x10}, {0x82b, 0xe0, 0xe0},
    {0x82c, 0x0a, 0x0a}, {0x830, 0xaf, 0xaf}, {0x831, 0x10, 0x10},
};

// Uploaded at a verify level above 256, in place of the configured analog gain and black offset.
constexpr ICMOS::Reg kVerifySetup[] = {
    {0x43d, 0x05}, {0x43e, 0x04}, {0x440, 0x03}, {0x442, 0x09}, {0x443, 0x0b},
    {0x444, 0xd0}, {0x445, 0x64}, {0x446, 0x01}, {0x447, 0x40}, {0x449, 0x01}, {kEnd, kEnd},
};
constexpr ICMOS::Reg kStandbyOn[] = {{0x200, 0x01}, {kEnd, kEnd}};
constexpr ICMOS::Reg kStandbyOff[] = {{0x200, 0x00}, {kEnd, kEnd}};

// Picks one column of the table and appends the terminator, which UploadRegSequence needs because
// it receives a bare pointer without a length.
template <std::size_t N>
std::vector<ICMOS::Reg> one_mode(const DualReg (&table)[N], bool ten_bit) {
    std::vector<ICMOS::Reg> out;
    for (const auto& r : table) out.push_back({r.address, ten_bit ? r.v10 : r.v12});
    out.push_back({kEnd, kEnd});
    return out;
}

// Built once at program start and constant afterwards, so several cameras can read them without a
// lock.
const std::vector<ICMOS::Reg> kSetupA10 = one_mode(kSetupA, true);
const std::vector<ICMOS::Reg> kSetupA12 = one_mode(kSetupA, false);
const std::vector<ICMOS::Reg> kSetupB10 = one_mode(kSetupB, true);
const std::vector<ICMOS::Reg> kSetupB12 = one_mode(kSetupB, false);

constexpr unsigned kFullWidth = kIMX174FullWidth, kFullHeight = kIMX174FullHeight;

[[noreturn]] void init_failed(const char* text) { throw error::CmosReg(text); }

}  // namespace

CIMX174::CIMX174(const std::shared_ptr<CFPGA>& fpga, IConfiguration& configuration)
    : BlobCamera(configuration), channel_(fpga), configuration_(configuration) {
    IConfiguration& cfg = configuration;
    // At 0 registers are just written; at other levels sensor writes are also read back and
    // logged; above 256 Init uploads kVerifySetup as well. Read first, because the uploads in Init
    // depend on it.
    verify_level_ = cfg.get_int("control:DebugLevel", 0);
    // Only remembered here; Init hands it to SetROI, which checks it. Without keys it is the full
    // window, 0 to 1950 by 0 to 1250.
    configured_window_ = {static_cast<unsigned>(cfg.get_int("CMOS:x_min", 0)),
                          static_cast<unsigned>(cfg.get_int("CMOS:x_max", kFullWidth)),
                          static_cast<unsigned>(cfg.get_int("CMOS:y_min", 0)),
                          static_cast<unsigned>(cfg.get_int("CMOS:y_max", kFullHeight))};
    crop_left_ = static_cast<unsigned>(cfg.get_int("CMOS:CropLeftMargin", 0));
    crop_top_ = static_cast<unsigned>(cfg.get_int("CMOS:CropTopMargin", 0));
    max_width_ = static_cast<unsigned>(cfg.get_int("CMOS:MaxImageWidth", 0));
    max_height_ = static_cast<unsigned>(cfg.get_int("CMOS:MaxImageHeight", 0));
    unbinning_ = cfg.get_int("CMOS:Unbinning", 1);

    if (SetBitShift(static_cast<unsigned>(cfg.get_int("CMOS:BitShift", 0))) < 0)
        init_failed("src/cam/imx174[230]: IMX174: Initialization failed");
    const int bits = cfg.get_int("CMOS:BitMode", 10);
    log<Log1::Debug2>("SetBitMode(%d)\n", bits);
    // Must be set before Init, which chooses the set-up tables and the timing by it. A configured
    // value other than 10 selects the 12-bit column.
    ten_bit_ = bits == 10;
    if (Init() < 0) init_failed("src/cam/imx174[237]: IMX174: Initialization failed");
    if (SetShutterMode(static_cast<unsigned>(cfg.get_int("CMOS:ShutterMode", 0))) < 0)
        init_failed("src/cam/imx174[240]: IMX174: Initialization failed");
    if (SetExposureTime_us(static_cast<unsigned>(cfg.get_int("CMOS:SingleSlope_us", 1000)), 0, 0) < 0)
        init_failed("src/cam/imx174[243]: IMX174: Initialization failed");
    if (SetFrameCount(static_cast<unsigned>(cfg.get_int("CMOS:FrameCount", 1))) < 0)
        init_failed("src/cam/imx174[246]: IMX174: Initialization failed");
    // The relax values and the between-lines flag are kept as members because the shorter forms of
    // SetBlobFinder and SetWhitePixelMin fill in their missing arguments from them.
    blob_relax_ = static_cast<unsigned>(cfg.get_int("CMOS:BlobRelax", 0));
    white_pixel_relax_ = static_cast<unsigned>(cfg.get_int("CMOS:WhitePixelRelax", 0));
    blob_data_between_lines_ = cfg.get_bool("CMOS:BlobDataBetweenLines", false);
    const auto bottom = static_cast<unsigned>(cfg.get_int("CMOS:BlobDifMinBottom", 0));
    const auto top = static_cast<unsigned>(cfg.get_int("CMOS:BlobDifMinTop", 0));
    if (SetBlobFinder(top, bottom, blob_relax_, blob_data_between_lines_) < 0)
        init_failed("src/cam/imx174[253]: IMX174: Initialization failed");
    // No result is looked at, so a refused fan speed does not stop the construction.
    channel_.SetFanSpeed(cfg.get_int("CMOS:FanSpeed", 255));
}

CIMX174::~CIMX174() {
    // Destructors are noexcept by default, so an exception that got out of Deinit would end the
    // program.
    try {
        Deinit();
    } catch (...) {
        // A lost board cannot be put to standby; destruction goes on.
    }
}

// The format must contain one conversion for an unsigned value. The register is read in any case,
// so a failing channel shows up here as a negative result.
int CIMX174::LogStatus(const char* format) {
    unsigned status = 0;
    const int s = channel_.GetReg(kStatus, status);
    if (s < 0) return s;
    log<Log1::Debug2>(format, status);
    return 0;
}

// Stops at the first failing step and returns its code, leaving the sensor partly set up. A
// refused gain or black offset throws directly instead, so that the message names the step.
int CIMX174::Init() {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    blob_.setUnbinning(unbinning_);
    int s = channel_.SetReg(kCommand, kReset);
    if (s < 0) return s;
    // Only the second write's status is looked at.
    channel_.SetReg(kHmax, ten_bit_ ? 359 : 461);
    if ((s = channel_.SetReg(kLineTiming, ten_bit_ ? 6004 : 7644)) < 0) return s;
    if ((s = channel_.SetReg(kGtwait, 16)) < 0) return s;
    // 1256 is the 1254 lines of the set-up table plus 2, the same relation SetROI keeps with L +
    // 2. Both this and the line timing above are provisional, as SetROI rewrites them below.
    if ((s = channel_.SetReg(kLines, 1256)) < 0) return s;
    if ((s = LogStatus("CIMX174::Init : CMOS status (#1): 0x%02x\n")) < 0) return s;
    if ((s = UploadRegSequence((ten_bit_ ? kSetupA10 : kSetupA12).data())) < 0) return s;
    if ((s = UploadRegSequence((ten_bit_ ? kSetupB10 : kSetupB12).data())) < 0) return s;
    // Gain and offset have to come after the set-up upload, because kSetupB writes zeros to their
    // registers and would wipe the configured values.
    if (verify_level_ <= 256) {
        if (SetAnalogGainStandby(static_cast<unsigned>(configuration_.get_int("CMOS:AnalogGain", 1))) < 0)
            init_failed("src/cam/imx174[326]: IMX174: Initialization failed");
        if (SetBlackOffsetStandby(static_cast<unsigned>(configuration_.get_int("CMOS:BlackOffset", 0))) < 0)
            init_failed("src/cam/imx174[329]: IMX174: Initialization failed");
    } else if ((s = UploadRegSequence(kVerifySetup)) < 0) {
        return s;
    }
    const ROISetting& w = configured_window_;
    if ((s = SetROI(w.x_min, w.x_max, w.y_min, w.y_max)) < 0) return s;
    // SetROI has already left standby when it succeeds, so this call normally finds standby_ false
    // and returns at once.
    if ((s = ExitStandby()) < 0) return s;
    if ((s = LogStatus("CIMX174::Init : CMOS status (#2): 0x%02x\n")) < 0) return s;
    return 0;
}

void CIMX174::Deinit() {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    // The result is ignored, so the status is still logged after a failed standby.
    EnterStandby();
    LogStatus("CIMX174::Deinit : CMOS status : 0x%02x\n");
}

int CIMX174::SetReg(unsigned address, unsigned value) {
    // Sensor registers take one byte. A wider value is refused instead of cut, so callers split
    // larger numbers themselves.
    if (address > kMaxSensorAddress || value > 255) return kFailed;
    return channel_.WriteSensor(address, value);
}

// On a refused address the output keeps its old value.
int CIMX174::GetReg(unsigned address, unsigned& value) {
    if (address > kMaxSensorAddress) return kFailed;
    return channel_.ReadSensor(address, value);
}

// Walks the sequence up to an address above 65535. Addresses from 4096 to 65535 do not end it but
// fail in SetReg. Registers written before a failure keep their new values.
int CIMX174::UploadRegSequence(const Reg* sequence) {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    for (const Reg* r = sequence; r->address <= 65535; ++r) {
        int s = SetReg(r->address, r->value);
        if (s < 0) return s;
        // The value read back is logged, not compared, so a mismatch does not fail the upload.
        if (verify_level_ != 0) {
            unsigned read = 0;
            if ((s = GetReg(r->address, read)) < 0) return s;
            log<Log1::Debug>("CMOS reg %04x\twrite: %04x\tread: %04x\n", r->address, r->value, read);
        }
    }
    return 0;
}

// Takes no lock itself: the callers hold sequence_, which keeps another thread from waking the
// sensor between the writes. The callable returns a negative code on failure. A sensor that was
// already in standby before the call is awake after a successful one.
template <class F>
int CIMX174::InStandby(F&& writes) {
    int s = EnterStandby();
    if (s < 0) return s;
    // A refused value or a failed write leaves the sensor in standby.
    if ((s = writes()) < 0) return s;
    return ExitStandby();
}

// Commands the controller first and the sensor second; ExitStandby goes the opposite way.
int CIMX174::EnterStandby() {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    if (standby_) return 0;
    int s = channel_.SetReg(kCommand, kEnterStandby);
    if (s < 0) return s;
    if ((s = UploadRegSequence(kStandbyOn)) < 0) return s;
    // Set after both writes have succeeded, so after a failure the next call repeats them instead
    // of returning early.
    standby_ = true;
    log<Log1::Debug>("IMX174: enter standby\n");
    return 0;
}

int CIMX174::ExitStandby() {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    if (!standby_) return 0;
    int s = UploadRegSequence(kStandbyOff);
    if (s < 0) return s;
    if ((s = channel_.SetReg(kCommand, kLeaveStandby)) < 0) return s;
    // Cleared last for the same reason: after a failed write the sensor still counts as being in
    // standby and the exit can be tried again.
    standby_ = false;
    log<Log1::Debug>("IMX174: exit standby\n");
    return 0;
}

// These limits apply to values from the application's record; the setters below check against
// bounds of their own, 480 for the gain and 511 for the black offset.
void CIMX174::check_analog_gain(unsigned value, iResult& r) { accept_up_to(value, 479, r); }
// Accepts everything, as SetDigitalGain ignores its value; the black calibration offset is treated
// alike.
void CIMX174::check_digital_gain(double, iResult& r) { r.range_ok(); }
void CIMX174::check_black_offset(unsigned value, iResult& r) { accept_up_to(value, 240, r); }
void CIMX174::check_black_cal_offset(int, iResult& r) { r.range_ok(); }

int CIMX174::SetShutterMode(unsigned mode) {
    // The number goes to the register as it is, in the sensor's numbering. Modes 9 and 10, which
    // record_shutter_mode can translate, are refused here.
    if (mode > 3) return kFailed;
    log<Log1::Debug2>("SetShutterMode(%d)\n", mode);
    std::lock_guard<std::recursive_mutex> g(sequence_);
    return channel_.SetReg(kShutterMode, mode);
}

int CIMX174::SetExposureTime_us(unsigned single_slope, unsigned dual_slope, unsigned triple_slope) {
    log<Log1::Debug2>("SetExposureTime_us(%d, %d, %d)\n", single_slope, dual_slope, triple_slope);
    std::lock_guard<std::recursive_mutex> g(sequence_);
    // The register takes the single slope; the other two times are just logged. No standby is
    // entered for this write, nor for the shutter mode, frame count and bit shift.
    return channel_.SetReg(kExposure, single_slope);
}

int CIMX174::SetFrameCount(unsigned frames) {
    log<Log1::Debug2>("SetFrameCount(%d)\n", frames);
    // An atomic copy, so that the decoding thread gets the count from GetFrameCount without
    // waiting for sequence_ during a long upload.
    frame_count_.store(frames, std::memory_order_relaxed);
    std::lock_guard<std::recursive_mutex> g(sequence_);
    return channel_.SetReg(kFrameCount, frames);
}

int CIMX174::GetFrameCount(unsigned& frames) {
    frames = frame_count_.load(std::memory_order_relaxed);
    return 0;
}

// The low byte of the value goes to `reg`, the rest to the next register; at a verify level other
// than 0 both are read back and logged under the caller's name.
int CIMX174::SetRegisterPair(const char* caller, unsigned reg, unsigned value) {
    // A gain of 480 is 0x1e0: 0xe0 goes to register 0x404 and 0x01 to 0x405.
    int s = SetReg(reg, value & 0xff);
    if (s < 0) return s;
    if ((s = SetReg(reg + 1, value >> 8)) < 0) return s;
    if (verify_level_ == 0) return 0;
    for (unsigned r : {reg, reg + 1}) {
        unsigned read = 0;
        if ((s = GetReg(r, read)) < 0) return s;
        log<Log1::Debug>("%s CMOS reg 0x%04x\twrite: %04x\tread: %04x\n", caller, r,
                         r == reg ? value & 0xff : value >> 8, read);
    }
    return 0;
}

// Does not enter standby itself: SetAnalogGain wraps it in InStandby, while Init calls it directly
// during set-up. SetBlackOffsetStandby is used the same way.
int CIMX174::SetAnalogGainStandby(unsigned gain) {
    if (gain > 480) return kFailed;
    return SetRegisterPair("CIMX174::SetAnalogGainStandby", 0x404, gain);
}

int CIMX174::SetAnalogGain(unsigned gain) {
    log<Log1::Debug2>("SetAnalogGain(%d)\n", gain);
    std::lock_guard<std::recursive_mutex> g(sequence_);
    return InStandby([&] { return SetAnalogGainStandby(gain); });
}

int CIMX174::SetBlackOffsetStandby(unsigned offset) {
    // The bound 511 is nine bits, so the upper register receives 0 or 1.
    if (offset > 511) return kFailed;
    return SetRegisterPair("CIMX174::SetBlackOffsetStandby", 0x458, offset);
}

int CIMX174::SetBlackOffset(unsigned offset) {
    log<Log1::Debug2>("SetBlackOffset(%d)\n", offset);
    std::lock_guard<std::recursive_mutex> g(sequence_);
    return InStandby([&] { return SetBlackOffsetStandby(offset); });
}

int CIMX174::SetDigitalGain(double gain) {
    log<Log1::Debug2>("SetDigitalGain(%f) (ignored)\n", gain);
    return 0;
}

int CIMX174::SetBlackCalOffset(int offset) {
    log<Log1::Debug2>("SetBlackCalOffset(%d) (ignored)\n", offset);
    return 0;
}

int CIMX174::SetSmoother(unsigned index, std::uint64_t pixel_mask, unsigned shift) {
    // The 64-bit mask is split for two 32-bit controller registers: 0x0000000100000002 gives high
    // 1 and low 2.
    const auto high = static_cast<unsigned>(pixel_mask >> 32), low = static_cast<unsigned>(pixel_mask);
    log<Log1::Debug2>("SetSmoother(smoother=%d, mask=%08x%08x, shift=%d)\n", index, high, low, shift);
    std::lock_guard<std::recursive_mutex> g(sequence_);
    return InStandby([&] {
        if (index > 1) return kFailed;
        // Smoother 0 occupies registers 11 to 13 and smoother 1 registers 17 to 19, in the order
        // high half, low half, shift.
        const unsigned base = index == 0 ? 11 : 17;
        int s = channel_.SetReg(base, high);
        if (s < 0) return s;
        if ((s = channel_.SetReg(base + 1, low)) < 0) return s;
        return channel_.SetReg(base + 2, shift);
    });
}

int CIMX174::SetWhitePixelMin(unsigned minimum, unsigned relax) {
    log<Log1::Debug2>("SetWhitePixelMin(%d, %d)\n", minimum, relax);
    if (relax > 255) return kFailed;
    std::lock_guard<std::recursive_mutex> g(sequence_);
    white_pixel_relax_ = relax;
    if (minimum > 255) return kFailed;
    return InStandby([&] { return channel_.SetReg(kWhitePixelMin, minimum); });
}

int CIMX174::SetWhitePixelMin(unsigned minimum) {
    // Held from reading white_pixel_relax_ until the nested call is done, so no other thread can
    // change it in between. The nested call locks again, which a recursive mutex allows.
    std::lock_guard<std::recursive_mutex> g(sequence_);
    return SetWhitePixelMin(minimum, white_pixel_relax_);
}

int CIMX174::SetBlobFinder(unsigned top, unsigned bottom, unsigned relax, bool between_lines) {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    blob_relax_ = relax;
    log<Log1::Debug2>("SetBlobFinder(%d, %d, %d, %d)\n", top, bottom, relax, static_cast<int>(between_lines));
    return InStandby([&] {
        // The bound keeps top and bottom within their own bytes of the packed word below.
        if (top > 127 || bottom > 127) return kFailed;
        blob_finder_enabled_ = top != 0;
        // Top sits in the lowest byte, bottom from bit 8, relax from bit 16, and the between-lines
        // flag is bit 25. Top 10, bottom 5, relax 1 with the flag set give 0x0201050A.
        const unsigned word = top | bottom << 8 | relax << 16 | (between_lines ? 1u << 25 : 0u);
        const int s = channel_.SetReg(kBlobFinder, word);
        if (s < 0) return s;
        // Changed after the register write has succeeded, so on a failure the decoding thread
        // keeps reading the previous setting.
        blob_data_between_lines_ = between_lines;
        return 0;
    });
}

// Keeps the new relax value for later two-argument calls and passes on the between-lines setting
// in force.
int CIMX174::SetBlobFinder(unsigned top, unsigned bottom, unsigned relax) {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    blob_relax_ = relax;
    return SetBlobFinder(top, bottom, blob_relax_, blob_data_between_lines_.load());
}

int CIMX174::SetBlobFinder(unsigned top, unsigned bottom) {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    return SetBlobFinder(top, bottom, blob_relax_, blob_data_between_lines_.load());
}

// Writes no register. The flag takes effect when SetROI next computes the line timing.
int CIMX174::SetBitMode(unsigned bits) {
    log<Log1::Debug2>("SetBitMode(%d)\n", bits);
    std::lock_guard<std::recursive_mutex> g(sequence_);
    ten_bit_ = bits == 10;
    return 0;
}

int CIMX174::SetBitTransferMode(unsigned bits) {
    log<Log1::Debug2>("SetBitTransferMode(%d) (ignored)\n", bits);
    return 0;
}

int CIMX174::SetBitShift(unsigned shift) {
    log<Log1::Debug2>("SetBitShift(%d)\n", shift);
    std::lock_guard<std::recursive_mutex> g(sequence_);
    // Two bits are kept, so a shift of 5 is written as 1.
    return channel_.SetReg(kBitShift, shift & 3);
}

int CIMX174::SetImgAccu(unsigned images) {
    log<Log1::Debug2>("SetImgAccu(%d)\n", images);
    std::lock_guard<std::recursive_mutex> g(sequence_);
    // The count is cut to 16 bits: 65536 would be written as 0.
    return InStandby([&] { return channel_.SetReg(kImageAccumulation, images & 0xffff); });
}

int CIMX174::SetROI(unsigned x0, unsigned x1, unsigned y0, unsigned y1) {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    // As with InStandby, a refused window or a failed write returns with the sensor still in
    // standby.
    int s = EnterStandby();
    if (s < 0) return s;
    // A maximum below its minimum is refused too: the unsigned size would wrap, and the
    // decoding sizes its frames from the window it reads back.
    if (x0 > 1942 || x1 > kFullWidth || y0 > 1242 || y1 > kFullHeight || x1 < x0 + 8 || y1 < y0 + 8)
        return kBadWindow;
    log<Log1::Debug2>("CIMX174::SetROI(xmin = %d, xmax = %d, ymin = %d, ymax = %d)\n", x0, x1, y0, y1);
    {
        // Locked just for the copy. GetROI reports the new window from here on, while its
        // registers are still being written.
        std::lock_guard<std::mutex> w(window_lock_);
        window_ = {x0, x1, y0, y1};
        window_set_ = true;
    }
    const unsigned W = x1 - x0, H = y1 - y0, q = W >> 2, p = H >> 2;
    // A window split in four covers 4 * p lines, so the height is rounded down to a multiple of 4:
    // 1250 gives p = 312 and L = 1248.
    const unsigned L = H <= 199 ? H : H & ~3u;
    std::vector<Reg> seq;
    if (H <= 199) {
        // One block of nine registers from 0x300 describes the whole window. The zeros in 0x309,
        // 0x312 and 0x31b, the first registers of the other three blocks, replace the 3 that an
        // earlier taller window left there.
        seq = {{0x300, 3},      {0x301, x0 & 0xff}, {0x302, x0 >> 8}, {0x303, y0 & 0xff}, {0x304, y0 >> 8},
               {0x305, W & 0xff}, {0x306, W >> 8},  {0x307, H & 0xff}, {0x308, H >> 8},  {0x309, 0},
               {0x312, 0},      {0x31b, 0}};
    } else {
        // Four blocks of q by p pixels run diagonally through the window, their registers 9 apart.
        // The full window gives corners (0, 0), (487, 312), (974, 624) and (1461, 936).
        for (unsigned k = 0; k < 4; ++k) {
            const unsigned R = 0x300 + 9 * k, x = x0 + k * q, y = y0 + k * p;
            seq.insert(seq.end(), {{R, 3},
                                   {R + 1, x & 0xff},
                                   {R + 2, x >> 8},
                                   {R + 3, y & 0xff},
                                   {R + 4, y >> 8},
                                   {R + 5, q & 0xff},
                                   {R + 6, q >> 8},
                                   {R + 7, p & 0xff},
                                   {R + 8, p >> 8}});
        }
    }
    // The line count replaces the one from the set-up table: 1248 is 0x4e0, so 0xe0 and 0x04. The
    // closing entry stops UploadRegSequence at the end of the vector.
    seq.insert(seq.end(), {{0x217, L & 0xff}, {0x218, L >> 8}, {kEnd, kEnd}});
    if ((s = UploadRegSequence(seq.data())) < 0) return s;
    if ((s = channel_.SetReg(kLines, L + 2)) < 0) return s;
    // The constants are 13 further lines, 13 * 360 and 13 * 462. With L = 1248 the integer
    // division gives 6052 in 10-bit and 7767 in 12-bit mode.
    const unsigned timing = ten_bit_ ? (L * 360 + 4680) / 75 : (L * 462 + 6006) / 75;
    if ((s = channel_.SetReg(kLineTiming, timing)) < 0) return s;
    if ((s = ExitStandby()) < 0) return s;
    unsigned status = 0;
    // The status value is dropped; whether the read succeeded becomes the result.
    return channel_.GetReg(kStatus, status);
}

int CIMX174::GetROI(unsigned& x_min, unsigned& x_max, unsigned& y_min, unsigned& y_max) {
    // The window is copied under one lock, so a reader cannot get a mix of old and new limits.
    // Before SetROI has stored a window the full size is reported.
    std::lock_guard<std::mutex> w(window_lock_);
    const ROISetting r = window_set_ ? window_ : ROISetting{0, kFullWidth, 0, kFullHeight};
    x_min = r.x_min;
    x_max = r.x_max;
    y_min = r.y_min;
    y_max = r.y_max;
    return 0;
}

namespace {
// The largest usable coordinate: the configured maximum (or the full size) less the margin.
unsigned usable(unsigned maximum, unsigned full, unsigned crop) {
    const unsigned limit = maximum != 0 ? maximum : full;
    // The largest coordinate is one below the size: 1950 with no margin gives 1949, with a margin
    // of 10 it gives 1939. The comparison keeps a margin as large as the size from wrapping around
    // and answers 0.
    return limit >= crop + 1 ? limit - (crop + 1) : 0;
}
}  // namespace

// Answers from the configured sizes and margins, not from the window that SetROI has put in force.
int CIMX174::GetMaxROI(unsigned& x, unsigned& y) {
    x = usable(max_width_, kFullWidth, crop_left_);
    y = usable(max_height_, kFullHeight, crop_top_);
    return 0;
}

// Acts on blob_ and writes no register, so sequence_ is not taken; setBlob works the same way.
void CIMX174::setZScaleFactor(double factor) {
    log<Log1::Debug2>("setZScaleFactor(%f)\n", factor);
    blob_.setZScaleFactor(factor);
}

void CIMX174::setBlob(const std::string& name) {
    log<Log1::Debug2>("setBlob(%s)\n", name.c_str());
    blob_.setBlob(name);
}

// Knows no names: each query succeeds with an empty text.
int CIMX174::GetParameter(const std::string&, std::string& value) const {
    value.clear();
    return 0;
}

}  // namespace cam
