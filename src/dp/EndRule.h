#pragma once
// Where an exposure ends in the board's word stream: which signs end an exposure for each way
// the pipelines read the signs (the built-in loops and the configurable pipeline's sign
// tables), from the device type and the new-signs setting. The loops test their end words by
// it, and the sign tables are held to it.
#include <cstdint>

#include "dp/CameraWords.h"
#include "dp/ControlSigns.h"

namespace dp {

struct EndRule {
    // How the running pipeline reads the signs: the built-in loop of the device type, or the
    // configurable pipeline's sign table.
    enum class Reading : std::uint8_t {
        kStandard,     // the built-in loop of time-word and dif-word devices
        kFrame2D,      // the 2D detector frame: no RAM blocks
        kFlimLoop,     // the built-in loop on a FLIM device
        kCameraLoop,   // the camera frame loop
        kCounterLoop,  // the counter loop
        kHighRes2D,    // the high-resolution 2D detector loop
        kTable,        // the configurable pipeline, standard table
        kFlimTable,    // the configurable pipeline, FLIM table
        kCameraTable,  // the configurable pipeline, camera table
    };
    Reading reading = Reading::kStandard;
    bool new_signs = false;  // "TDC:NewSigns": 0x...FF is then a filler
};

// The rule of the pipeline that runs: dpType 1 reads through the sign table of the device
// type, dpType 2 on a 2D detector is the 2D frame, every other case the built-in loop.
constexpr EndRule end_rule_for(int device_type, int dp_type, bool new_signs) {
    using R = EndRule::Reading;
    constexpr int kFlim = 4, kSrm = 6, k2D = 2, k8S = 7, k4Q = 8, kCounter = 9, kHighRes = 10;
    R reading = R::kStandard;
    if (dp_type == 1)
        reading = device_type == kFlim ? R::kFlimTable : device_type == kSrm ? R::kCameraTable : R::kTable;
    else if (device_type == kSrm)
        reading = R::kCameraLoop;
    else if (device_type == kCounter)
        reading = R::kCounterLoop;
    else if (device_type == kHighRes)
        reading = R::kHighRes2D;
    else if (device_type == kFlim)
        reading = R::kFlimLoop;
    else if (dp_type == 2 && (device_type == k2D || device_type == k8S || device_type == k4Q))
        reading = R::kFrame2D;
    return EndRule{reading, new_signs};
}

// Whether the sign of this index ends an exposure.
constexpr bool ends_exposure(const EndRule& r, unsigned index) {
    using R = EndRule::Reading;
    // A camera's 0xFFFFFFFF is pixel data (four saturated pixels) under either setting.
    if (r.reading == R::kCameraLoop || r.reading == R::kCameraTable) return camera_words::ends_exposure(index);
    if (index == SignEndOfMeasure) return true;
    if (index != SignEndOrEmpty || r.new_signs) return false;
    // The counter and high-resolution loops end only on the new sign.
    return r.reading != R::kCounterLoop && r.reading != R::kHighRes2D;
}

// Bit i set where the sign of index i ends an exposure (a loop's sign reader takes the set).
constexpr std::uint16_t end_signs(const EndRule& r) {
    std::uint16_t set = 0;
    for (unsigned i = 0; i < 16; ++i)
        if (ends_exposure(r, i)) set = static_cast<std::uint16_t>(set | (1u << i));
    return set;
}

// The same for a 32-bit word (a loop that tests the words themselves).
constexpr bool ends_exposure_word(const EndRule& r, std::uint32_t w) {
    return is_control_sign(w) && ends_exposure(r, sign_index(w));
}

}  // namespace dp
