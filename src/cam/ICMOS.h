#pragma once
// The camera as the device core, the camera exports and the decoding thread see it: one
// interface for the null camera and the sensor drivers, with the range checks of the CMOS
// record and the exposure-time correction as its two bases.
#include <cstdint>
#include <string>

#include "ztTDC.h"

class IConfiguration;

namespace cam {

// Range checks of the values the application's CMOS record carries. Each check calls exactly
// one slot of the result object.
class iCmosRangesChecker {
public:
    class iResult {
    public:
        virtual ~iResult() = default;
        virtual void range_ok() = 0;
        virtual void range_failure() = 0;
    };

    virtual ~iCmosRangesChecker() = default;
    virtual void check_analog_gain(unsigned value, iResult& r) = 0;
    virtual void check_digital_gain(double value, iResult& r) = 0;
    virtual void check_black_offset(unsigned value, iResult& r) = 0;
    virtual void check_black_cal_offset(int value, iResult& r) = 0;
};

// The exposure time a measurement must be started with instead of the requested one.
class iExposureTimeCorrector {
public:
    virtual ~iExposureTimeCorrector() = default;
    virtual int get_corrected_exposure_time(int time) const = 0;
};

// A camera window in sensor pixels, the maxima inclusive.
struct ROISetting {
    std::uint32_t x_min = 0;
    std::uint32_t x_max = 0;
    std::uint32_t y_min = 0;
    std::uint32_t y_max = 0;
    bool operator==(const ROISetting&) const = default;
};

// Feature words answered by QueryFeatureSupport; the library hands them on unread.
inline constexpr unsigned kFeaturesNone = 0x0;
inline constexpr unsigned kFeaturesIMX174 = 0xBF59;
inline constexpr unsigned kFeaturesIMX426 = 0x1DF59;

// Int statuses: 0 success, a negative code otherwise (mostly -95, -45 for a bad IMX174 window).
// Threads: the application, the device core's start path and the decoding thread may call at
// the same time; each implementation says what it guards. The decoding thread only calls
// GetFrameCount, GetROI, the two blob flags, GetUnbinningShift and GetBlobFineOffsetF.
class ICMOS : public iCmosRangesChecker, public iExposureTimeCorrector {
public:
    // One sensor register write.
    struct Reg {
        std::uint32_t address;
        std::uint32_t value;
        bool operator==(const Reg&) const = default;
    };

    ~ICMOS() override = default;

    virtual int ExitStandby() = 0;
    virtual int EnterStandby() = 0;
    virtual void StartExposureHook() = 0;
    virtual unsigned QueryFeatureSupport() = 0;
    virtual int SetShutterMode(unsigned mode) = 0;
    virtual int SetExposureTime_us(unsigned single_slope, unsigned dual_slope, unsigned triple_slope) = 0;
    virtual int SetFrameCount(unsigned frames) = 0;
    virtual int GetFrameCount(unsigned& frames) = 0;
    virtual int SetAnalogGain(unsigned gain) = 0;
    virtual int SetDigitalGain(double gain) = 0;
    virtual int SetBlackOffset(unsigned offset) = 0;
    virtual int SetBlackCalOffset(int offset) = 0;
    virtual int SetSmoother(unsigned index, std::uint64_t pixel_mask, unsigned shift) = 0;
    virtual int SetWhitePixelMin(unsigned minimum) = 0;
    virtual int SetWhitePixelMin(unsigned minimum, unsigned relax) = 0;
    virtual int SetROI(unsigned x_min, unsigned x_max, unsigned y_min, unsigned y_max) = 0;
    virtual int GetROI(unsigned& x_min, unsigned& x_max, unsigned& y_min, unsigned& y_max) = 0;
    // The largest usable column and row.
    virtual int GetMaxROI(unsigned& x, unsigned& y) = 0;
    virtual int SetBlobFinder(unsigned top, unsigned bottom) = 0;
    virtual int SetBlobFinder(unsigned top, unsigned bottom, unsigned relax) = 0;
    virtual int SetBlobFinder(unsigned top, unsigned bottom, unsigned relax, bool between_lines) = 0;
    virtual int SetBitMode(unsigned bits) = 0;
    virtual int SetBitTransferMode(unsigned bits) = 0;
    virtual int SetBitShift(unsigned shift) = 0;
    virtual int SetImgAccu(unsigned images) = 0;
    virtual int SetConvGain(ZT_Cmos_ConvGain gain) = 0;
    // Blob queries take 24-bit blob indices.
    virtual int GetBlobFineOffset(unsigned index) = 0;
    virtual double GetBlobFineOffsetF(unsigned index) = 0;
    virtual int GetBlobZ(unsigned i, unsigned j) = 0;
    virtual double GetBlobError(unsigned index) = 0;
    virtual int WriteRegSequence(IConfiguration& configuration) = 0;
    virtual int ReadRegSequence() = 0;
    virtual bool IsBlobFinderEnabled() = 0;
    virtual bool IsBlobDataBetweenLines() = 0;
    virtual int GetUnbinningShift() = 0;
    virtual void setUnbinning(unsigned factor) = 0;
    virtual void setZScaleFactor(double factor) = 0;
    // Raises error::NoLibrary (-96) or error::NoLibrarySym (-97); the previous algorithm stays.
    virtual void setBlob(const std::string& name) = 0;
    virtual std::string getBlob() = 0;
    virtual int GetTemperature(double& first, double& second) = 0;
    virtual int SetFanSpeed(int speed) = 0;
    // 0, -95 for a value that is refused, -9000 for a name the camera does not know.
    virtual int SetParameter(const std::string& name, const std::string& value) = 0;
    virtual int GetParameter(const std::string& name, std::string& value) const = 0;
    int get_corrected_exposure_time(int time) const override = 0;
};

}  // namespace cam
