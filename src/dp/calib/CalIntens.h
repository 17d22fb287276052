#pragma once
// Intensity-calibration tables made from the gray-scale image "cal_i.tif": per-pixel weights in
// unsigned fixed point (integer image and cube pipes), float and double.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "common/EndingMutex.h"

namespace cal {

template <class T>
struct CalIntensBuffered {
    std::vector<T> data; // row-major, entry (x, y) at y * width + x
    uint32_t width = 0;
    uint32_t height = 0;
    T default_value = std::is_floating_point_v<T> ? T(1) : T(0); // for positions outside the table
    uint8_t fraction_bits = 0;
    bool loaded = false;
};

template <class T>
class iIntensityCalibLoadResult {
public:
    virtual ~iIntensityCalibLoadResult() = default;
    virtual void value(unsigned x, unsigned y, T v) = 0;
    virtual void error() = 0;
    virtual void size(unsigned width, unsigned height) = 0;
    virtual void lshifts(unsigned char bits) = 0;
};

// Reads the image and delivers the table: entry = factor / pixel, where factor is the image's
// normalisation factor (or 1.0). In fixed point the factor is first scaled by 2^shift into
// [2^21, 2^22) and shift is reported as the fraction bits.
template <class T>
void intensity_calib_load(const char* file, iIntensityCalibLoadResult<T>& result, bool fixed_point, bool normalize);

// Loads each table type once, on its first get(); a failed load is never retried.
class CalIntensProvider {
public:
    explicit CalIntensProvider(const char* file);
    ~CalIntensProvider();

    void set_normalize_policy(int policy);

    template <class T>
    CalIntensBuffered<T>& get();

private:
    template <class T>
    struct Slot {
        explicit Slot(const std::string& f) : file(f) {}
        CalIntensBuffered<T> table;
        const std::string& file;
        bool failed = false;
        int normalize_policy = 0;
        mt2::EndingMutex mutex;
    };
    struct Slots;

    template <class T>
    Slot<T>& slot();

    std::string file_;
    std::unique_ptr<Slots> slots_;
};

} // namespace cal
