#pragma once
// The IMX426 and IMX421 sensor driver: powers the sensor up from its register data, writes
// sensor registers with a read-back and a list of writes to repeat at the next start, sets the
// sensor window with the matching FPGA crop, the bit modes and the conversion gain at once, and
// keeps every other setting as a named parameter written at the next measurement start.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cam/BlobCamera.h"
#include "cam/CCMOS.h"
#include "cam/imx426_regdata.h"
#include "common/EndingMutex.h"

class CFPGA;

namespace cam {

// Thread-safe: one recursive mutex serialises every sensor and controller sequence (set-up,
// window, bit modes, conversion gain, standby, start hook, register sequences); the parameter
// cache guards its values with its own mutex (taken after the driver's, never before); the
// window record has a small lock of its own and the blob flags are atomics, so the decoding
// thread never waits for a sensor sequence.
class CIMX426 : public BlobCamera {
public:
    class ParamCache;
    using SleepFunction = std::function<void(unsigned ms)>;

    // Raises error::CmosReg (-95) when the sensor cannot be set up, and the blob finder's
    // library errors (-96, -97). `sleep` waits the settling times of the standby brackets.
    CIMX426(const std::shared_ptr<CFPGA>& fpga, IConfiguration& configuration, SleepFunction sleep = {});
    // Leaves the sensor in standby.
    ~CIMX426() override;

    void check_analog_gain(unsigned value, iResult& r) override;
    void check_digital_gain(double value, iResult& r) override;
    void check_black_offset(unsigned value, iResult& r) override;
    void check_black_cal_offset(int value, iResult& r) override;

    int ExitStandby() override;
    int EnterStandby() override;
    void StartExposureHook() override;
    unsigned QueryFeatureSupport() override { return kFeaturesIMX426; }
    int SetShutterMode(unsigned mode) override;
    int SetExposureTime_us(unsigned single_slope, unsigned dual_slope, unsigned triple_slope) override;
    int SetFrameCount(unsigned frames) override;
    int GetFrameCount(unsigned& frames) override;
    int SetAnalogGain(unsigned gain) override;
    int SetDigitalGain(double gain) override;
    int SetBlackOffset(unsigned offset) override;
    int SetBlackCalOffset(int offset) override;
    int SetSmoother(unsigned index, std::uint64_t pixel_mask, unsigned shift) override;
    int SetWhitePixelMin(unsigned minimum) override;
    int SetWhitePixelMin(unsigned minimum, unsigned relax) override;
    int SetROI(unsigned x_min, unsigned x_max, unsigned y_min, unsigned y_max) override;
    int GetROI(unsigned& x_min, unsigned& x_max, unsigned& y_min, unsigned& y_max) override;
    int GetMaxROI(unsigned& x, unsigned& y) override;
    int SetBlobFinder(unsigned top, unsigned bottom) override;
    int SetBlobFinder(unsigned top, unsigned bottom, unsigned relax) override;
    int SetBlobFinder(unsigned top, unsigned bottom, unsigned relax, bool between_lines) override;
    int SetBitMode(unsigned bits) override;
    int SetBitTransferMode(unsigned bits) override;
    int SetBitShift(unsigned shift) override;
    int SetImgAccu(unsigned images) override;
    int SetConvGain(ZT_Cmos_ConvGain gain) override;
    int WriteRegSequence(IConfiguration& configuration) override;
    int ReadRegSequence() override;
    bool IsBlobFinderEnabled() override { return blob_finder_enabled_.load(std::memory_order_relaxed); }
    bool IsBlobDataBetweenLines() override { return blob_data_between_lines_.load(std::memory_order_relaxed); }
    void setUnbinning(unsigned factor) override;
    void setZScaleFactor(double factor) override;
    void setBlob(const std::string& name) override;
    int GetTemperature(double& first, double& second) override { return channel_.GetTemperature(first, second); }
    int SetFanSpeed(int speed) override;
    int SetParameter(const std::string& name, const std::string& value) override;
    int GetParameter(const std::string& name, std::string& value) const override;
    int get_corrected_exposure_time(int) const override { return 0; }

    // Sensor registers: addresses 0 to 8191, values 0 to 255 (-95 beyond). A write is read back
    // and a difference logged.
    int SetReg(unsigned address, unsigned value);
    int GetReg(unsigned address, unsigned& value);
    // A write whose read-back differs is remembered and written once more at the next start.
    int SetRegWithReadback(unsigned address, unsigned value);
    void ClearRepeatedRegisterSetting(unsigned address);
    void ExecuteRepeatedRegisterSettings();
    std::vector<Reg> RepeatedRegisterSettings() const;
    int UploadRegSequence(const std::vector<Reg>& sequence);

private:
    // A failed controller access inside a sensor sequence; caught by the operation that began
    // the sequence and returned as its status, never leaving the driver.
    struct Status {
        int code;
    };

    // Runs a sensor sequence under the driver's lock; a failed controller access inside it
    // ends it with that status.
    template <class F>
    int Sequence(F&& steps);
    int Init();
    int Deinit();
    int SetROISensor(const ROISetting& window);
    void UploadRegSequenceChk(const std::vector<Reg>& sequence);
    void CmosSetReg(unsigned reg, unsigned value);
    void CmosGetReg(unsigned reg, unsigned& value);
    unsigned LogStatus();
    int WriteBitModes();
    void Sleep(unsigned ms) const;

    CCMOS channel_;
    std::unique_ptr<ParamCache> params_;
    std::unique_ptr<IMX426_Regdata_Iface> regdata_;
    IConfiguration& configuration_;
    std::vector<Reg> repeat_;
    int debug_level_ = 0;
    std::uint32_t bit_modes_ = 0;
    unsigned crop_left_ = 0, crop_top_ = 0;
    unsigned image_width_ = 0, image_height_ = 0;
    std::atomic<bool> blob_finder_enabled_{false};
    std::atomic<bool> blob_data_between_lines_{false};
    int imx421_ = 0;
    ROISetting requested_;
    bool requested_set_ = false;
    mutable mt2::EndingMutex window_lock_;
    ROISetting sensor_window_;
    SleepFunction sleep_;
    mutable mt2::EndingRecursiveMutex sequence_;
};

// The driver's settings by name: each name has a parser with its limits, a reader, a default
// text and a hardware group. A value that is set is recorded and its group marked; the marked
// groups are written at the next measurement start, all groups when the driver is built. The
// fan is written at once.
// Thread-safe: one mutex guards the values, the marks and the standby flag; the hardware
// writes run on a snapshot taken under it, so a value set meanwhile is either written by that
// apply or stays marked for the next.
class CIMX426::ParamCache {
public:
    enum ReturnCode : int { kOk = 0, kBadValue = -95, kUnknownName = -9000 };
    // The hardware groups: controller 6, 7, 10, 20, 21, 36, 37, analog gain, black offset,
    // smoothers 0 to 3, unbinning and z scale.
    enum Register : int {
        kReg6 = 0,
        kReg7,
        kReg10,
        kReg20,
        kReg21,
        kReg36,
        kReg37,
        kAnalogGain,
        kBlackOffset,
        kSmoother0,
        kSmoother1,
        kSmoother2,
        kSmoother3,
        kUnbinning,
        kZScale,
        kGroupCount
    };

    ParamCache(CBlob* blob, CCMOS* channel);
    ParamCache(const ParamCache&) = delete;
    ParamCache& operator=(const ParamCache&) = delete;

    // The driver sets all three before the first apply.
    void SetStandbyFunction(std::function<void(bool enter)> f);
    void SetCmosRegSetter(std::function<int(unsigned address, unsigned value)> f);
    void SetBlobFinderEnabledSetter(std::function<void(bool)> f);

    // -9000 for a name not in the table (exact case), -95 for a value that does not parse or is
    // out of range (the stored value stays).
    ReturnCode SetParameter(const std::string& name, const std::string& value);
    ReturnCode SetParameter(const std::string& name, unsigned value);
    ReturnCode SetParameter(const std::string& name, std::uint64_t value);
    ReturnCode SetParameter(const std::string& name, double value);
    // value untouched for an unknown name.
    ReturnCode GetParameter(const std::string& name, std::string& value) const;
    std::string defaultValue(const std::string& name) const;

    // Every name from its "CMOS:" key, falling back to the default text.
    int InitFromConfig(IConfiguration& configuration);
    // The names whose keys changed since the configuration's last reload.
    int UpdateFromConfig(IConfiguration& configuration);
    // The last negative updater status, or 0; the standby bracket closes whatever failed.
    int SetAllParametersHW(CCMOS* channel);
    int SetChangedParametersHW(CCMOS* channel);

    unsigned frame_count() const;

    struct Values {
        unsigned shutter_mode = 0;
        unsigned single_slope_us = 1000;
        unsigned frame_count = 1;
        unsigned analog_gain = 0;
        unsigned black_offset = 0;
        std::uint64_t smoother_pixel_mask = 1;
        std::uint64_t smoother_pixel_mask2 = 1;
        unsigned smoother_shift = 0;
        unsigned smoother_shift2 = 0;
        std::uint64_t convolution_sign_bit = 1;
        std::uint64_t convolution_2bit = 1;
        unsigned white_pixel_min = 20;
        unsigned white_pixel_relax = 0;
        unsigned blob_dif_min_top = 0;
        unsigned blob_dif_min_bottom = 0;
        unsigned blob_relax = 0;
        bool blob_data_between_lines = false;
        unsigned unbinning = 1;
        double z_scale_factor = 1.0;
        unsigned fan_speed = 255;
        bool skip_frame_enable = false;
        unsigned skip_frame_brightness_threshold = 32768;
        unsigned skip_frame_counter_threshold = 1024;
        bool skip_frame_counter_invert = false;
        unsigned skip_frame_output_select = 0;
    };

private:
    using Setter = std::function<ReturnCode(const std::string&)>;
    using Reader = std::function<void(const Values&, std::string&)>;
    using Updater = std::function<int(CCMOS*, const Values&)>;

    void init_setters_and_getters();
    void add(const std::string& name, const char* default_text, Setter setter, Reader reader);
    void add_u32(const std::string& name, unsigned Values::*field, unsigned low, unsigned high, Register group,
                 const char* default_text, const char* accepted_log = nullptr, const char* refused_log = nullptr);
    void add_u64(const std::string& name, std::uint64_t Values::*field, Register group, const char* default_text,
                 bool hex_reader, const char* log_name = nullptr);
    void add_bool(const std::string& name, bool Values::*field, Register group, const char* default_text);
    int apply(CCMOS* channel, const std::set<Register>& groups, bool standby, const Values& values);
    static int checkedSetReg(CCMOS* channel, unsigned reg, unsigned value);

    mutable mt2::EndingMutex m_;
    CBlob* blob_;
    CCMOS* channel_;
    Values values_;
    bool standby_needed_ = true;
    std::vector<std::string> names_;  // table order
    std::map<std::string, Setter> setters_;
    std::map<std::string, Reader> readers_;
    std::map<Register, Updater> updaters_;
    std::map<std::string, std::string> defaults_;
    std::set<Register> changed_;
    std::function<void(bool)> standby_;
    std::function<int(unsigned, unsigned)> reg_setter_;
    std::function<void(bool)> blob_finder_enabled_;
};

}  // namespace cam
