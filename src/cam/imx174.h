#pragma once
// The IMX174 sensor driver: powers the sensor up from fixed register sequences in 10-bit or
// 12-bit mode, and sets exposure, gains, smoothers, blob finder and window through the camera
// controller, each setting that needs it inside a standby bracket.
#include <atomic>
#include <memory>
#include <mutex>

#include "cam/BlobCamera.h"
#include "cam/CCMOS.h"
#include "common/EndingMutex.h"

class CFPGA;

namespace cam {

// Thread-safe: one recursive mutex serialises every sensor and controller sequence (a sensor
// access is several controller pairs, a setting several accesses); the window record has its
// own small lock, and the values the decoding thread reads (frame count, blob flags) are
// atomics, so the decoding thread never waits for a sensor sequence.
class CIMX174 : public BlobCamera {
public:
    // Raises error::CmosReg (-95) when the sensor cannot be set up, and the blob finder's
    // library errors (-96, -97).
    CIMX174(const std::shared_ptr<CFPGA>& fpga, IConfiguration& configuration);
    // Leaves the sensor in standby.
    ~CIMX174() override;

    void check_analog_gain(unsigned value, iResult& r) override;
    void check_digital_gain(double value, iResult& r) override;
    void check_black_offset(unsigned value, iResult& r) override;
    void check_black_cal_offset(int value, iResult& r) override;

    int ExitStandby() override;
    int EnterStandby() override;
    void StartExposureHook() override {}
    unsigned QueryFeatureSupport() override { return kFeaturesIMX174; }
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
    // -45 for a window outside the sensor or narrower than 8 pixels (unsigned differences).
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
    int SetConvGain(ZT_Cmos_ConvGain) override { return 0; }
    int WriteRegSequence(IConfiguration&) override { return 0; }
    int ReadRegSequence() override { return 0; }
    bool IsBlobFinderEnabled() override { return blob_finder_enabled_.load(std::memory_order_relaxed); }
    bool IsBlobDataBetweenLines() override { return blob_data_between_lines_.load(std::memory_order_relaxed); }
    void setUnbinning(unsigned factor) override { blob_.setUnbinning(static_cast<int>(factor)); }
    void setZScaleFactor(double factor) override;
    void setBlob(const std::string& name) override;
    int GetTemperature(double& first, double& second) override { return channel_.GetTemperature(first, second); }
    int SetFanSpeed(int speed) override { return channel_.SetFanSpeed(speed); }
    int SetParameter(const std::string&, const std::string&) override { return 0; }
    int GetParameter(const std::string&, std::string& value) const override;
    int get_corrected_exposure_time(int) const override { return 0; }

    // Sensor registers: 12-bit addresses, 8-bit values (-95 beyond).
    int SetReg(unsigned address, unsigned value);
    int GetReg(unsigned address, unsigned& value);
    // Writes up to the entry whose address is above 65535; at a verify level other than 0 every
    // register is read back and logged.
    int UploadRegSequence(const Reg* sequence);

private:
    int Init();
    void Deinit();
    int SetAnalogGainStandby(unsigned gain);
    int SetBlackOffsetStandby(unsigned offset);
    int SetRegisterPair(const char* caller, unsigned reg, unsigned value);
    int LogStatus(const char* format);
    template <class F>
    int InStandby(F&& writes);

    CCMOS channel_;
    IConfiguration& configuration_;
    mt2::EndingRecursiveMutex sequence_;

    mutable mt2::EndingMutex window_lock_;
    ROISetting window_;
    bool window_set_ = false;

    int verify_level_ = 0;
    std::atomic<bool> blob_finder_enabled_{false};
    unsigned blob_relax_ = 0;
    unsigned white_pixel_relax_ = 0;
    std::atomic<bool> blob_data_between_lines_{false};
    bool ten_bit_ = false;
    ROISetting configured_window_;
    unsigned crop_left_ = 0, crop_top_ = 0, max_width_ = 0, max_height_ = 0;
    int unbinning_ = 1;
    std::atomic<unsigned> frame_count_{0};
    bool standby_ = false;
};

}  // namespace cam
