/*
 * Implements the camera interface without touching hardware, mostly by answering success inline.
 * The state kept here is two atomics, the frame count and the blob-finder flag, while unbinning, z
 * scale and the blob algorithm are handed to blob_ in the base class. Success therefore does not
 * tell a caller that a setting was stored or that an output was written.
 */
#pragma once
// The camera of a device without a sensor (and of a simulated device): its settings reach no
// hardware, the frame count and the blob-finder flag are kept, and the blob operations work
// as for a real sensor.
#include <atomic>

#include "cam/BlobCamera.h"

namespace cam {

// Thread-safe: the kept values are atomics, the blob finder guards itself.
class NoCmos : public BlobCamera {
public:
    explicit NoCmos(IConfiguration& configuration);

    // The checks have no range to apply, but must still call one slot of the result object, as the
    // interface demands exactly one answer per check.
    void check_analog_gain(unsigned, iResult& r) override { r.range_ok(); }
    void check_digital_gain(double, iResult& r) override { r.range_ok(); }
    void check_black_offset(unsigned, iResult& r) override { r.range_ok(); }
    void check_black_cal_offset(int, iResult& r) override { r.range_ok(); }

    int ExitStandby() override { return 0; }
    int EnterStandby() override { return 0; }
    void StartExposureHook() override {}
    unsigned QueryFeatureSupport() override { return kFeaturesNone; }
    int SetShutterMode(unsigned) override { return 0; }
    int SetExposureTime_us(unsigned, unsigned, unsigned) override { return 0; }
    int SetFrameCount(unsigned frames) override;
    int GetFrameCount(unsigned& frames) override;
    int SetAnalogGain(unsigned) override { return 0; }
    int SetDigitalGain(double) override { return 0; }
    int SetBlackOffset(unsigned) override { return 0; }
    int SetBlackCalOffset(int) override { return 0; }
    int SetSmoother(unsigned, std::uint64_t, unsigned) override { return 0; }
    int SetWhitePixelMin(unsigned) override { return 0; }
    int SetWhitePixelMin(unsigned, unsigned) override { return 0; }
    int SetROI(unsigned, unsigned, unsigned, unsigned) override { return 0; }
    // Writes nothing: callers start their outputs from defined values.
    int GetROI(unsigned&, unsigned&, unsigned&, unsigned&) override { return 0; }
    // Leaves its outputs untouched as well, although it returns success; a caller that did not
    // initialise x and y would read undefined values.
    int GetMaxROI(unsigned&, unsigned&) override { return 0; }
    int SetBlobFinder(unsigned top, unsigned bottom) override;
    int SetBlobFinder(unsigned top, unsigned bottom, unsigned relax) override;
    int SetBlobFinder(unsigned top, unsigned bottom, unsigned relax, bool between_lines) override;
    int SetBitMode(unsigned) override { return 0; }
    int SetBitTransferMode(unsigned) override { return 0; }
    int SetBitShift(unsigned) override { return 0; }
    int SetImgAccu(unsigned) override { return 0; }
    int SetConvGain(ZT_Cmos_ConvGain) override { return 0; }
    int WriteRegSequence(IConfiguration&) override { return 0; }
    int ReadRegSequence() override { return 0; }
    bool IsBlobFinderEnabled() override { return blob_finder_enabled_.load(std::memory_order_relaxed); }
    // Fixed, because the between_lines argument of SetBlobFinder is dropped.
    bool IsBlobDataBetweenLines() override { return false; }
    // This setter and the two after it act on blob_, so they have an effect even with no sensor
    // present.
    void setUnbinning(unsigned factor) override { blob_.setUnbinning(static_cast<int>(factor)); }
    void setZScaleFactor(double factor) override { blob_.setZScaleFactor(factor); }
    void setBlob(const std::string& name) override { blob_.setBlob(name); }
    int GetTemperature(double& first, double& second) override;
    int SetFanSpeed(int) override { return 0; }
    int SetParameter(const std::string&, const std::string&) override { return 0; }
    int GetParameter(const std::string&, std::string& value) const override;
    // With no sensor timing to respect, the requested time is used unchanged.
    int get_corrected_exposure_time(int time) const override { return time; }

private:
    // Relaxed access is enough: the value stands alone and does not announce other data to the
    // reading thread. Reads give 0 until SetFrameCount is called.
    std::atomic<unsigned> frame_count_{0};
    // Off until SetBlobFinder receives a threshold other than 0.
    std::atomic<bool> blob_finder_enabled_{false};
};

}  // namespace cam
