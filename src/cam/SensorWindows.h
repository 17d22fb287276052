#pragma once
// The full-size windows of the sensors the library drives, where no key narrows them: the
// drivers answer them, and the camera decoding bounds the frames of a camera that reports no
// window by the largest of them (each frame takes only what its lines reach), so that a
// recording of any of these sensors replays whole.
#include <algorithm>
#include <cstdint>

#include "cam/ICMOS.h"

namespace cam {

// IMX174: the window it reports before one is set, the maxima inclusive.
inline constexpr std::uint32_t kIMX174FullWidth = 1950, kIMX174FullHeight = 1250;
// IMX426 and IMX421: the usable area a maximum image size of 0 stands for, in pixels.
inline constexpr std::uint32_t kIMX426MaxWidth = 1965, kIMX426MaxHeight = 1465;

// The largest window any of them reports, the maxima inclusive.
inline constexpr ROISetting kLargestSensorWindow{0, std::max(kIMX174FullWidth, kIMX426MaxWidth - 1), 0,
                                                 std::max(kIMX174FullHeight, kIMX426MaxHeight - 1)};

}  // namespace cam
