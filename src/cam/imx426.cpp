/*
 * Drives the IMX426 and IMX421 sensors through the controller registers reached by channel_. The
 * constructor chooses a register data set, brings the sensor up, applies window and bit modes, and
 * then connects params_, which takes the run-time settings and is flushed to the hardware by
 * StartExposureHook. Multi-step work runs under the recursive mutex sequence_, so public methods
 * can call one another while holding it. Inside such work a failed controller access is thrown as
 * Status and turned back into a negative return code. Sensor registers that read back wrong may be
 * queued in repeat_, to be written again around the next exposure start.
 */
#include "cam/imx426.h"

#include <algorithm>

#include "api/Exception.h"
#include "api/Log.h"
#include "cam/SensorWindows.h"
#include "common/SysUtil.h"
#include "config/IConfiguration.h"

namespace cam {

namespace {

// Returned for arguments refused here, before any access for that value. Failures of the
// controller itself keep the code that channel_ delivered.
constexpr int kFailed = -95;
// Sensor addresses have 13 bits, 0x0000 to 0x1FFF; SetReg and GetReg refuse anything above.
constexpr unsigned kMaxSensorAddress = 8191;

// Controller registers of the IMX426/IMX421 firmware.
constexpr unsigned kStatus = 0, kCommand = 1, kHmax = 14, kGtwait = 15, kVmax = 16, kWindowSetup = 22,
                   kFrameTiming = 27, kInit28 = 28, kCropX = 29, kCropY = 30, kBitModes = 31;
// Each standby change takes two commands with a register table uploaded between them: 4, table, 16
// to enter, and 32, table, 8 to leave.
constexpr unsigned kReset = 1, kStandbyEnter = 4, kStandbyEntered = 16, kStandbyLeave = 32, kStandbyLeft = 8;
constexpr unsigned kConvGainRegister = 0x0710;

// Pixel depth, transfer depth and bit shift share the one register kBitModes. With 12-bit pixels,
// 12-bit transfer and a shift of 2 the word is 0x001 | 0x010 | 0x200 = 0x211.
constexpr std::uint32_t kTwelveBitPixels = 1u << 0;
constexpr std::uint32_t kTwelveBitTransfer = 1u << 4;
constexpr unsigned kBitShiftPosition = 8;
constexpr std::uint32_t kBitShiftMask = 7u << kBitShiftPosition;

// Per-sensor numbers for the window arithmetic. The corrections are added to the window size
// before it is rounded up; the crop values give the first line the FPGA keeps and the lines added
// after the window's end.
struct SensorConstants {
    unsigned x_correction, y_correction, crop_first_line, crop_lines_added, default_width, default_height;
};
constexpr SensorConstants kIMX426 = {15, 10, 15, 32, kIMX426MaxWidth, kIMX426MaxHeight};
constexpr SensorConstants kIMX421 = {31, 15, 11, 12, kIMX426MaxWidth, kIMX426MaxHeight};

// Negative margins and sizes from the configuration count as 0, so they cannot turn into huge
// unsigned values.
unsigned not_negative(int v) { return v < 0 ? 0u : static_cast<unsigned>(v); }

// Rounds up to a multiple of step, which must not be 0: round_up(614, 32) is 640, and 640 stays
// 640.
unsigned round_up(unsigned v, unsigned step) { return (v + step - 1) / step * step; }

}  // namespace

// The order matters. Init needs regdata_; SetROI needs the crop margins and image size, because
// GetMaxROI computes the limits from them; SetBitTransferMode comes after SetROI because it may
// apply the requested window again. Any failed step ends construction with error::CmosReg.
CIMX426::CIMX426(const std::shared_ptr<CFPGA>& fpga, IConfiguration& configuration, SleepFunction sleep)
    : BlobCamera(configuration),
      channel_(fpga),
      params_(std::make_unique<ParamCache>(&blob_, &channel_)),
      configuration_(configuration),
      sleep_(std::move(sleep)) {
    IConfiguration& cfg = configuration;
    debug_level_ = cfg.get_int("control:DebugLevel", 0);
    // Anything other than exactly "IMX421", including a missing entry, selects the IMX426.
    const std::string type = cfg.get_string("CMOS:CmosType", "");
    const int bits = cfg.get_int("CMOS:BitMode", 8);
    const int gsdly_override = cfg.get_int("CMOS:GSDLY_Override", -1);
    if (type == "IMX421") {
        imx421_ = 1;
        log<Log1::Debug1>("CMOS type IMX421 selected.\n");
        regdata_ = std::make_unique<IMX421_Regdata>(static_cast<unsigned>(bits), 8, gsdly_override);
    } else {
        log<Log1::Debug1>("CMOS type IMX426 selected.\n");
        regdata_ = std::make_unique<IMX426_Regdata>(static_cast<unsigned>(bits), 8, gsdly_override);
    }
    if (Init() < 0) throw error::CmosReg("src/cam/imx426[56]: IMX426: Initialization failed");
    blob_data_between_lines_ = cfg.get_bool("CMOS:BlobDataBetweenLines", false);
    if (SetBlobFinder(static_cast<unsigned>(cfg.get_int("CMOS:BlobDifMinTop", 0)),
                      static_cast<unsigned>(cfg.get_int("CMOS:BlobDifMinBottom", 0))) < 0)
        throw error::CmosReg("src/cam/imx426[63]: IMX426: Initialization failed (SetBlobFinder)");
    crop_left_ = not_negative(cfg.get_int("CMOS:CropLeftMargin", 0));
    if (!imx421_ && bits == 12) crop_left_ += 8;
    crop_top_ = not_negative(cfg.get_int("CMOS:CropTopMargin", 0));
    // The default width grows with the margin, so the usable width stays 800. With an IMX426 at 12
    // bits and no configured margin, crop_left_ is 8, the width 808, and GetMaxROI gives 808 - 9 =
    // 799 as the last column.
    image_width_ = not_negative(cfg.get_int("CMOS:MaxImageWidth", static_cast<int>(crop_left_ + 800)));
    image_height_ = not_negative(cfg.get_int("CMOS:MaxImageHeight", static_cast<int>(crop_top_ + 600)));
    const int transfer = cfg.get_int("CMOS:BitTransferMode", 8);
    // The configured maxima are exclusive.
    const auto x_min = static_cast<unsigned>(cfg.get_int("CMOS:x_min", 0));
    const auto x_max = static_cast<unsigned>(cfg.get_int("CMOS:x_max", static_cast<int>(image_width_)));
    const auto y_min = static_cast<unsigned>(cfg.get_int("CMOS:y_min", 0));
    const auto y_max = static_cast<unsigned>(cfg.get_int("CMOS:y_max", static_cast<int>(image_height_)));
    // SetROI takes inclusive maxima, hence the subtraction: a configured x_max of 800 means last
    // column 799.
    if (SetROI(x_min, x_max - 1, y_min, y_max - 1) < 0)
        throw error::CmosReg("src/cam/imx426[82]: IMX426: Initialization failed (SetROI)");
    if (SetBitMode(bits == 8 ? 8 : 12) < 0)
        throw error::CmosReg("src/cam/imx426[86]: IMX426: Initialization failed (SetBitMode)");
    if (SetBitTransferMode(transfer == 12 ? 12 : 8) < 0)
        throw error::CmosReg("src/cam/imx426[90]: IMX426: Initialization failed (SetBitTransferMode)");
    if (SetBitShift(static_cast<unsigned>(cfg.get_int("CMOS:BitShift", 0))) < 0)
        throw error::CmosReg("src/cam/imx426[94]: IMX426: Initialization failed (SetBitShift)");
    // These callbacks let params_ reach back into this object. They capture this, so the object
    // must stay at its address for as long as params_ can call them.
    params_->SetStandbyFunction([this](bool enter) {
        ICMOS& self = *this;
        if (enter)
            self.EnterStandby();
        else
            self.ExitStandby();
    });
    params_->SetCmosRegSetter([this](unsigned a, unsigned v) { return SetRegWithReadback(a, v); });
    params_->SetBlobFinderEnabledSetter([this](bool on) { blob_finder_enabled_ = on; });
    params_->InitFromConfig(cfg);
    // The lock covers the whole transfer; callbacks that take sequence_ again on this thread do
    // not block, because the mutex is recursive.
    std::lock_guard<std::recursive_mutex> g(sequence_);
    params_->SetAllParametersHW(&channel_);
}

CIMX426::~CIMX426() {
    // Deinit already reports a Status as a return code, which is ignored here. The catch is for
    // other exceptions, since one leaving a destructor would terminate the program.
    try {
        Deinit();
    } catch (...) {
        // A lost board cannot be put to standby; destruction goes on.
    }
}

// Uses the injected function if there is one, otherwise the real sleep. Callers hold sequence_
// while they wait, so other threads' sensor calls wait as well.
void CIMX426::Sleep(unsigned ms) const {
    if (sleep_)
        sleep_(ms);
    else
        sleep_ms(ms);
}

// Runs steps with the sequence lock held and converts a thrown Status into its code. Other
// exceptions pass through, with the lock released. Sequences may nest: Init calls EnterStandby,
// which opens its own and returns a code instead of throwing into the outer one.
template <class F>
int CIMX426::Sequence(F&& steps) {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    try {
        return steps();
    } catch (const Status& e) {
        return e.code;
    }
}

// Throws Status on failure so that a long sequence stops at its first bad access. Call it only
// inside Sequence or a block that catches Status, or the exception leaves the class.
void CIMX426::CmosSetReg(unsigned reg, unsigned value) {
    const int s = channel_.SetReg(reg, value);
    if (s < 0) throw Status{s};
}

void CIMX426::CmosGetReg(unsigned reg, unsigned& value) {
    const int s = channel_.GetReg(reg, value);
    if (s < 0) throw Status{s};
}

// Throws Status if the read fails, so a failed status read also ends the calling sequence.
unsigned CIMX426::LogStatus() {
    unsigned status = 0;
    CmosGetReg(kStatus, status);
    log<Log1::Debug>("CMOS status: 0x%02x\n", status);
    return status;
}

int CIMX426::Init() {
    return Sequence([&] {
        static_cast<ICMOS&>(*this).EnterStandby();
        channel_.SetReg(kCommand, kReset);
        const unsigned hmax = regdata_->HMAX(), vmax = regdata_->VMAX(), gtwait = regdata_->GTWAIT();
        // The registers do not take the plain timing values: hmax goes out less 1, gtwait plus 10
        // and vmax plus 2. SetROISensor uses the same offsets for hmax and vmax, so change both
        // places together.
        CmosSetReg(kHmax, hmax - 1);
        CmosSetReg(kGtwait, gtwait + 10);
        CmosSetReg(kVmax, vmax + 2);
        // Integer arithmetic, rounded down before the 1 is added: hmax 116, vmax 1564 and gtwait
        // 28 give 1527 * 116 / 75 + 1 = 2362. The subtraction is unsigned, so vmax must be at
        // least gtwait + 9.
        CmosSetReg(kFrameTiming, ((vmax - 9 - gtwait) * hmax) / 75 + 1);
        CmosSetReg(kInit28, 0);
        LogStatus();
        UploadRegSequenceChk(regdata_->upload_yellow());
        UploadRegSequenceChk(regdata_->upload_purple_and_common());
        UploadRegSequenceChk(regdata_->upload_slave_trigger());
        // Register 0x0304 stays at 0 until the first window is written; SetROISensor then sets it
        // to 3.
        int s = SetRegWithReadback(0x0304, 0);
        if (s < 0) return s;
        if ((s = static_cast<ICMOS&>(*this).ExitStandby()) < 0) return s;
        LogStatus();
        return 0;
    });
}

int CIMX426::Deinit() {
    return Sequence([&] {
        const int s = static_cast<ICMOS&>(*this).EnterStandby();
        if (s < 0) return s;
        LogStatus();
        return 0;
    });
}

// Waits 50 ms before the first command, then uploads the table between the two commands. If the
// upload fails, the closing command is not sent and the error code is returned.
int CIMX426::EnterStandby() {
    return Sequence([&] {
        log<Log1::Debug3>("EnterStandby\n");
        Sleep(50);
        CmosSetReg(kCommand, kStandbyEnter);
        UploadRegSequenceChk(regdata_->upload_seq3());
        CmosSetReg(kCommand, kStandbyEntered);
        log<Log1::Debug3>("IMX426: enter standby\n");
        return 0;
    });
}

// Mirrors EnterStandby, but the pauses lie around the table and after the last command, so a
// caller gets control back only 10 ms after the sensor was told to run.
int CIMX426::ExitStandby() {
    return Sequence([&] {
        CmosSetReg(kCommand, kStandbyLeave);
        Sleep(10);
        UploadRegSequenceChk(regdata_->upload_seq2());
        Sleep(10);
        CmosSetReg(kCommand, kStandbyLeft);
        log<Log1::Debug3>("IMX426: exit standby\n");
        Sleep(10);
        return 0;
    });
}

int CIMX426::GetReg(unsigned address, unsigned& value) {
    if (address > kMaxSensorAddress) return kFailed;
    std::lock_guard<std::recursive_mutex> g(sequence_);
    return channel_.ReadSensor(address, value);
}

// Success means the write was accepted, not that the register holds the value: a mismatch on
// read-back is only logged, and a failed read-back is ignored. Use SetRegWithReadback where a
// mismatch should be retried.
int CIMX426::SetReg(unsigned address, unsigned value) {
    if (value > 255 || address > kMaxSensorAddress) return kFailed;
    std::lock_guard<std::recursive_mutex> g(sequence_);
    const int s = channel_.WriteSensor(address, value);
    if (s < 0) return s;
    unsigned read = 0;
    if (GetReg(address, read) == 0 && read != value)
        log<Log1::Debug1>("CMOS reg not written %04x\twrite: %04x\tread: %04x\n", address, value, read);
    return 0;
}

// Writes a register and, if it reads back differently, queues it in repeat_ while still returning
// 0. Negative codes are left for refused arguments and failed accesses.
int CIMX426::SetRegWithReadback(unsigned address, unsigned value) {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    // An older queued value for this address has to go first, otherwise the next replay would
    // overwrite the new value with the old one.
    ClearRepeatedRegisterSetting(address);
    int s = SetReg(address, value);
    if (s < 0) return s;
    unsigned read = 0;
    if ((s = GetReg(address, read)) < 0) return s;
    if (read != value) {
        repeat_.push_back({address, value});
        log<Log1::Debug>("\nreg_set to emplace back: %04x\twrite: %04x\tread: %04x\n", address, value, read);
    }
    log<Log1::Debug>("CMOS reg %04x\twrite: %04x\tread: %04x\n", address, value, read);
    return 0;
}

void CIMX426::ClearRepeatedRegisterSetting(unsigned address) {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    std::erase_if(repeat_, [address](const Reg& r) { return r.address == address; });
}

void CIMX426::ExecuteRepeatedRegisterSettings() {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    // Every entry is repeated once; what still reads back wrong is only logged.
    std::vector<Reg> entries;
    // Taking the whole list out first leaves repeat_ empty, so no entry is retried a second time,
    // and the loop runs over a private copy.
    entries.swap(repeat_);
    for (const Reg& r : entries) {
        log<Log1::Debug1>("ExecuteRepeatedRegisterSettings\n");
        SetReg(r.address, r.value);
        unsigned read = 0;
        const int s = GetReg(r.address, read);
        if (s == 0 && read != r.value)
            log<Log1::Debug2>("repeat setting CMOS register 0x%04x to %d : failed (read-back %d)\n", r.address, r.value,
                              read);
        else if (s < 0)
            log<Log1::Debug2>("repeat setting CMOS register 0x%04x to %d : read-back failed\n", r.address, r.value);
        else
            log<Log1::Debug2>("repeat setting CMOS register 0x%04x to %d : ok\n", r.address, r.value);
    }
}

// Returns a copy made under the lock, so the caller can walk it while sequences go on changing the
// queue.
std::vector<ICMOS::Reg> CIMX426::RepeatedRegisterSettings() const {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    return repeat_;
}

// Stops at the first refused or failed write, leaving the earlier entries in the sensor.
// Mismatches are not queued for a retry here. With a nonzero debug level each register is read
// back twice more, so that unstable values show in the log.
int CIMX426::UploadRegSequence(const std::vector<Reg>& sequence) {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    for (const Reg& r : sequence) {
        int s = SetReg(r.address, r.value);
        if (s < 0) return s;
        if (debug_level_ != 0) {
            unsigned read = 0, again = 0;
            if ((s = GetReg(r.address, read)) < 0) return s;
            log<Log1::Debug>("CMOS reg %04x\twrite: %04x\tread: %04x ", r.address, r.value, read);
            if ((s = GetReg(r.address, again)) < 0) return s;
            log<Log1::Debug>(" %04x\n", again);
        }
    }
    return 0;
}

void CIMX426::UploadRegSequenceChk(const std::vector<Reg>& sequence) {
    const int s = UploadRegSequence(sequence);
    if (s < 0) throw Status{s};
}

// Lets the configuration override single registers by decimal address: 0x0304 is looked up as
// "CMOS:reg772". The default 256 lies outside the 8-bit range and marks a missing entry; negative
// values become large unsigned ones and are skipped too.
int CIMX426::WriteRegSequence(IConfiguration& configuration) {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    for (unsigned a : regdata_->write_seq()) {
        const int v = configuration.get_int("CMOS:reg" + std::to_string(a), 256);
        if (static_cast<unsigned>(v) >= 256) continue;
        unsigned read = 0;
        int s = SetReg(a, static_cast<unsigned>(v));
        if (s < 0) return s;
        if ((s = GetReg(a, read)) < 0) return s;
        log<Log1::Debug>("CMOS reg %04x\twrite: %04x\tread: %04x\n", a, v, read);
    }
    return 0;
}

int CIMX426::ReadRegSequence() {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    for (unsigned a : regdata_->read_seq()) {
        unsigned v = 0;
        const int s = GetReg(a, v);
        if (s < 0) return s;
        log<Log1::Debug>("CMOS reg %d\tread: %04x\n", a, v);
    }
    return 0;
}

void CIMX426::check_analog_gain(unsigned value, iResult& r) { accept_up_to(value, 480, r); }
// Any value passes, because SetDigitalGain ignores what it is given; the same holds for the black
// calibration offset below.
void CIMX426::check_digital_gain(double, iResult& r) { r.range_ok(); }
void CIMX426::check_black_offset(unsigned value, iResult& r) { accept_up_to(value, 240, r); }
void CIMX426::check_black_cal_offset(int, iResult& r) { r.range_ok(); }

// Delivers the highest usable coordinates, not sizes, relative to the crop margin. A width or
// height of 0 falls back to the sensor's default, and a margin that uses up the whole image gives
// 0.
int CIMX426::GetMaxROI(unsigned& x, unsigned& y) {
    const unsigned w = image_width_ != 0 ? image_width_ : (imx421_ ? kIMX421 : kIMX426).default_width;
    const unsigned h = image_height_ != 0 ? image_height_ : (imx421_ ? kIMX421 : kIMX426).default_height;
    x = w >= crop_left_ + 1 ? w - (crop_left_ + 1) : 0;
    y = h >= crop_top_ + 1 ? h - (crop_top_ + 1) : 0;
    return 0;
}

int CIMX426::SetROI(unsigned x_min, unsigned x_max, unsigned y_min, unsigned y_max) {
    log<Log1::Debug2>("SetROI(xmin = %d, xmax = %d, ymin = %d, ymax = %d) %s\n", x_min, x_max, y_min, y_max,
                      "[sensor]");
    std::lock_guard<std::recursive_mutex> g(sequence_);
    // The request is kept as given, before any clipping, so that SetBitTransferMode can apply it
    // again.
    requested_ = {x_min, x_max, y_min, y_max};
    requested_set_ = true;
    return SetROISensor(requested_);
}

// All arithmetic is unsigned 32-bit, as the firmware's registers take it: a maximum usable
// coordinate below 4 or a window whose maximum lies below its minimum wraps.
int CIMX426::SetROISensor(const ROISetting& w) {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    const SensorConstants& k = imx421_ ? kIMX421 : kIMX426;
    unsigned offx = w.x_min, offy = w.y_min;
    // Sizes here are maximum minus minimum, one less than the pixel count. Example for an IMX426
    // with limits 799 and 599: the window 100..699, 50..549 starts with sizex 599 and sizey 499.
    unsigned sizex = w.x_max - w.x_min, sizey = w.y_max - w.y_min;
    unsigned maxx = 0, maxy = 0;
    static_cast<ICMOS&>(*this).GetMaxROI(maxx, maxy);
    log<Log1::Debug3>("MaxROI used sx = %d, sy = %d\n", maxx, maxy);
    // The start is held at least 4 below the limit, and then the size is cut to end at the limit.
    if (offx > maxx - 4) offx = maxx - 4;
    if (offy > maxy - 4) offy = maxy - 4;
    if (offx + sizex > maxx) sizex = maxx - offx;
    if (offy + sizey > maxy) sizey = maxy - offy;
    // Starts are aligned down to multiples of 4 after the clipping and the size is kept, so the
    // window shifts by up to 3 pixels: 102..799 becomes 100..797. In the example above offy goes
    // from 50 to 48.
    offx &= ~3u;
    offy &= ~3u;
    {
        std::lock_guard<std::mutex> wl(window_lock_);
        // GetROI reports this clipped and aligned window, not the larger sizes that the rounding
        // below produces. The separate lock lets it answer without waiting for a running sensor
        // sequence.
        sensor_window_ = {offx, offx + sizex, offy, offy + sizey};
    }
    // The example continues: 599 + 15 = 614 rounds up to 640, and 499 + 10 = 509 rounds up to 512.
    sizex = round_up(sizex + k.x_correction, 32);
    sizey = round_up(sizey + k.y_correction, 8);
    log<Log1::Debug3>("SetRoiSensor limiter: offx = %d, sizex = %d, offy = %d, sizey = %d)\n", offx, sizex, offy,
                      sizey);
    static_cast<ICMOS&>(*this).EnterStandby();
    try {
        // VMAX depends on the window height, so the frame timing must be worked out again for each
        // window.
        const unsigned hmax = regdata_->HMAX(), vmax = regdata_->VMAX(sizey), gtwait = regdata_->GTWAIT();
        CmosSetReg(kHmax, hmax - 1);
        CmosSetReg(kVmax, vmax + 2);
        CmosSetReg(kFrameTiming, (hmax * (vmax - 9 - gtwait)) / 75 + 1);
        int s = SetRegWithReadback(0x0304, 3);
        if (s < 0) return s;
        CmosSetReg(kWindowSetup, 127);
        const Reg window[] = {{0x0320, offx & 0xFF},         {0x0321, (offx >> 8) & 0xF},
                              {0x0322, offy & 0xFF},         {0x0323, (offy >> 8) & 0x7},
                              {0x0324, sizex & 0xFF},        {0x0325, (sizex >> 8) & 0xF},
                              {0x0326, sizey & 0xFF},        {0x0327, (sizey >> 8) & 0x7}};
        // Each 16-bit value is split into a low byte and a masked high part, since sensor
        // registers hold 8 bits. Writing with read-back queues the bytes that did not take for a
        // retry at exposure start.
        for (const Reg& r : window)
            if ((s = SetRegWithReadback(r.address, r.value)) < 0) return s;
        // The FPGA crop counts x in units of 16 pixels.
        const unsigned crop_x_min = 2;
        // The example gives (640 + 100) >> 4 = 46, made odd as 47, plus 2 = 49. The upper index is
        // odd in every case, the cap of 125 included, so with a lower index of 2 the crop spans an
        // even number of units: 48, or 768 pixels.
        const unsigned crop_x_max = std::min((((sizex + offx) >> 4) | 1) + 2, 125u);
        const unsigned crop_y_min = k.crop_first_line;
        const unsigned crop_y_max = sizey + offy + k.crop_lines_added;
        log<Log1::Debug3>("send to FPGA with left/upper cut: xmin = %d, xmax = %d, ymin = %d, ymax = %d\n", crop_x_min,
                          crop_x_max, crop_y_min, crop_y_max);
        log<Log1::Debug3>("that is xmin = %d, xmax = %d\n", crop_x_min * 16, crop_x_max * 16);
        log<Log1::Debug3>("x_size = %d, y_size = %d\n", (crop_x_max + 1 - crop_x_min) * 16,
                          crop_y_max + 1 - crop_y_min);
        // Both crop registers hold the minimum in the low 16 bits and the maximum in the high 16
        // bits.
        CmosSetReg(kCropX, (crop_x_min & 0xFFFF) | crop_x_max << 16);
        CmosSetReg(kCropY, (crop_y_min & 0xFFFF) | crop_y_max << 16);
    } catch (const Status& e) {
        return e.code;
    }
    log<Log1::Debug3>("last_roi_setting_: offx = %d, sizex = %d, offy = %d, sizey = %d\n", offx, sizex, offy, sizey);
    log<Log1::Debug3>("last_roi_setting_: correction: x = %d, y = %d\n", k.x_correction, k.y_correction);
    static_cast<ICMOS&>(*this).ExitStandby();
    Sleep(50);
    return 0;
}

int CIMX426::GetROI(unsigned& x_min, unsigned& x_max, unsigned& y_min, unsigned& y_max) {
    std::lock_guard<std::mutex> wl(window_lock_);
    x_min = sensor_window_.x_min;
    x_max = sensor_window_.x_max;
    y_min = sensor_window_.y_min;
    y_max = sensor_window_.y_max;
    return 0;
}

// Writes the whole shared word from bit_modes_, so callers change only their own bits and the
// other settings survive. Call it with sequence_ held. It returns the code instead of throwing,
// because its callers do not run inside Sequence.
int CIMX426::WriteBitModes() { return channel_.SetReg(kBitModes, bit_modes_); }

int CIMX426::SetBitMode(unsigned bits) {
    log<Log1::Debug2>("SetBitMode(%d)\n", bits);
    if (bits != 8 && bits != 12) {
        log<Log1::Error>("SetBitMode(%d) : only 8 or 12 are allowed\n", bits);
        return kFailed;
    }
    std::lock_guard<std::recursive_mutex> g(sequence_);
    bit_modes_ = bits == 12 ? bit_modes_ | kTwelveBitPixels : bit_modes_ & ~kTwelveBitPixels;
    return WriteBitModes();
}

int CIMX426::SetBitTransferMode(unsigned bits) {
    log<Log1::Debug2>("SetBitTransferMode(%d)\n", bits);
    if (bits != 8 && bits != 12) {
        log<Log1::Error>("SetBitTransferMode(%d) : only 8 or 12 are allowed\n", bits);
        return kFailed;
    }
    std::lock_guard<std::recursive_mutex> g(sequence_);
    const unsigned current = (bit_modes_ & kTwelveBitTransfer) ? 12 : 8;
    if (bits == current) {
        log<Log1::Debug2>(" ... skipped (was already set)\n");
        return 0;
    }
    bit_modes_ = bits == 12 ? bit_modes_ | kTwelveBitTransfer : bit_modes_ & ~kTwelveBitTransfer;
    const int s = WriteBitModes();
    // A changed transfer width sends the window again, starting from the original request and not
    // from the clipped window, so repeated switching cannot shift or shrink it.
    if (requested_set_) {
        const ROISetting r = requested_;
        static_cast<ICMOS&>(*this).SetROI(r.x_min, r.x_max, r.y_min, r.y_max);
    }
    return s;
}

int CIMX426::SetBitShift(unsigned shift) {
    log<Log1::Debug2>("SetBitShift(%d)\n", shift);
    if (shift > 5) {
        log<Log1::Error>("SetBitShift(%d) : exceeds valid range from 0 to 5\n", shift);
        // Too large a shift is logged and limited to 5, not refused, so the call can still return
        // success.
        shift = 5;
    }
    std::lock_guard<std::recursive_mutex> g(sequence_);
    bit_modes_ = (bit_modes_ & ~kBitShiftMask) | shift << kBitShiftPosition;
    return WriteBitModes();
}

// Register 0x0710 is written only between entering and leaving standby, and only the values 0 and
// 1 are accepted.
int CIMX426::SetConvGain(ZT_Cmos_ConvGain gain) {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    static_cast<ICMOS&>(*this).EnterStandby();
    const auto v = static_cast<unsigned>(gain);
    log<Log1::Debug2>("SetConvGain(%d)\n", v);
    // Refusals and failures return inside the standby bracket.
    if (v > 1) return kFailed;
    int s = SetReg(kConvGainRegister, v);
    if (s < 0) return s;
    unsigned read = 0;
    if ((s = GetReg(kConvGainRegister, read)) < 0) return s;
    if (read != v) repeat_.push_back({kConvGainRegister, v});
    log<Log1::Debug>("CMOS reg 0x0710\twrite: %04x\tread: %04x\n", v, read);
    static_cast<ICMOS&>(*this).ExitStandby();
    return 0;
}

// Earlier mismatches are retried before new parameter values go out. The second replay takes up
// registers that the parameter transfer itself has just queued through SetRegWithReadback.
void CIMX426::StartExposureHook() {
    std::lock_guard<std::recursive_mutex> g(sequence_);
    ExecuteRepeatedRegisterSettings();
    // With a nonzero debug level the configuration is read again at each exposure start, so edited
    // values take effect without a restart.
    if (debug_level_ != 0) params_->UpdateFromConfig(configuration_);
    params_->SetChangedParametersHW(&channel_);
    ExecuteRepeatedRegisterSettings();
}

int CIMX426::SetShutterMode(unsigned mode) { return params_->SetParameter("ShutterMode", mode); }

// Only the first slope is used; the other two exposure times are ignored.
int CIMX426::SetExposureTime_us(unsigned single_slope, unsigned, unsigned) {
    return params_->SetParameter("SingleSlope_us", single_slope);
}

int CIMX426::SetFrameCount(unsigned frames) { return params_->SetParameter("FrameCount", frames); }

int CIMX426::GetFrameCount(unsigned& frames) {
    frames = params_->frame_count();
    return 0;
}

int CIMX426::SetAnalogGain(unsigned gain) { return params_->SetParameter("AnalogGain", gain); }

int CIMX426::SetDigitalGain(double gain) {
    log<Log1::Debug2>("SetDigitalGain(%f) (ignored)\n", gain);
    return 0;
}

int CIMX426::SetBlackOffset(unsigned offset) { return params_->SetParameter("BlackOffset", offset); }

int CIMX426::SetBlackCalOffset(int offset) {
    log<Log1::Debug2>("SetBlackCalOffset(%d) (ignored)\n", offset);
    return 0;
}

// Indexes 0 and 1 each set a mask and a shift. Indexes 2 and 3 pass only the mask, as the two
// convolution bit patterns, and ignore shift. Other indexes change nothing, and the result is 0 in
// each case.
int CIMX426::SetSmoother(unsigned index, std::uint64_t pixel_mask, unsigned shift) {
    switch (index) {
    case 0:
        params_->SetParameter("SmootherPixelMask", pixel_mask);
        params_->SetParameter("SmootherShift", shift);
        break;
    case 1:
        params_->SetParameter("SmootherPixelMask2", pixel_mask);
        params_->SetParameter("SmootherShift2", shift);
        break;
    case 2: params_->SetParameter("_ConvolutionSignBit", pixel_mask); break;
    case 3: params_->SetParameter("_Convolution2Bit", pixel_mask); break;
    default: break;
    }
    return 0;
}

int CIMX426::SetWhitePixelMin(unsigned minimum) { return params_->SetParameter("WhitePixelMin", minimum); }

// Both values are set even if the first is refused; the first error takes precedence in the
// result.
int CIMX426::SetWhitePixelMin(unsigned minimum, unsigned relax) {
    const int first = params_->SetParameter("WhitePixelMin", minimum);
    const int second = params_->SetParameter("WhitePixelRelax", relax);
    return first < 0 ? first : second;
}

// The top threshold alone decides whether the blob finder counts as enabled: (0, 20) leaves it
// off. This form does not touch the relax and between-lines settings, so they keep their earlier
// values.
int CIMX426::SetBlobFinder(unsigned top, unsigned bottom) {
    blob_finder_enabled_ = top != 0;
    params_->SetParameter("BlobDifMinTop", top);
    return params_->SetParameter("BlobDifMinBottom", bottom);
}

int CIMX426::SetBlobFinder(unsigned top, unsigned bottom, unsigned relax) {
    blob_finder_enabled_ = top != 0;
    params_->SetParameter("BlobDifMinTop", top);
    params_->SetParameter("BlobDifMinBottom", bottom);
    return params_->SetParameter("BlobRelax", relax);
}

int CIMX426::SetBlobFinder(unsigned top, unsigned bottom, unsigned relax, bool between_lines) {
    log<Log1::Debug2>("SetBlobFinder(%d, %d, %d, %d)\n", top, bottom, relax, static_cast<int>(between_lines));
    blob_finder_enabled_ = top != 0;
    // The flag is kept twice: here for this class, and in params_ as the text "1" or "0".
    blob_data_between_lines_ = between_lines;
    params_->SetParameter("BlobDifMinTop", top);
    params_->SetParameter("BlobDifMinBottom", bottom);
    params_->SetParameter("BlobRelax", relax);
    return params_->SetParameter("BlobDataBetweenLines", std::string(between_lines ? "1" : "0"));
}

int CIMX426::SetImgAccu(unsigned images) {
    log<Log1::Debug2>("SetImgAccu(%d) (ignored)\n", images);
    return 0;
}

void CIMX426::setUnbinning(unsigned factor) {
    log<Log1::Debug2>("setUpscaling(%d)\n", factor);
    params_->SetParameter("Upscaling", factor);
}

void CIMX426::setZScaleFactor(double factor) {
    log<Log1::Debug2>("setZScaleFactor(%f)\n", factor);
    params_->SetParameter("ZScaleFactor", factor);
}

void CIMX426::setBlob(const std::string& name) {
    log<Log1::Debug2>("setBlob(%s)\n", name.c_str());
    blob_.setBlob(name);
}

// A negative speed becomes its unsigned value and is refused by the parameter's limit.
int CIMX426::SetFanSpeed(int speed) { return params_->SetParameter("FanSpeed", static_cast<unsigned>(speed)); }

int CIMX426::SetParameter(const std::string& name, const std::string& value) {
    return params_->SetParameter(name, value);
}

int CIMX426::GetParameter(const std::string& name, std::string& value) const {
    return params_->GetParameter(name, value);
}

}  // namespace cam
