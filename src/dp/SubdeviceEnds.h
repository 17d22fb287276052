#pragma once
// When an exposure of several stream sub-devices is complete: one rule for both decoding
// pipelines, so the same stream ends the same exposures in each.
#include <atomic>
#include <cstdint>

#include "api/Log.h"
#include "streams/Pipe.h"

namespace dp {

// The masks' bit of a stream sub-device number; numbers from 16 up stand for sub-device 0.
constexpr std::uint32_t subdevice_bit(std::uint32_t number) { return number < 16 ? 1u << number : 1u; }

// `begun` and `ended` are the sub-devices whose begin and end signs came in the running
// exposure (an end counts as a begin too). The exposure is complete once every sub-device that
// began has ended and every sub-device of `mask` ("TDC:SubdeviceMask") has ended. A sub-device
// outside the mask that began stands in for the mask's missing ones: the exposure is then that
// of the sub-devices that began, complete when they have all ended, so a stream whose
// sub-devices the mask does not name still ends its exposures.
constexpr bool exposure_complete(std::uint32_t begun, std::uint32_t ended, std::uint32_t mask) {
    if ((begun & ~ended) != 0) return false;
    return (ended & mask) == mask || (begun & ~mask) != 0;
}

// A sub-device outside the mask is worth one log line per measurement: `once` is cleared when
// a measurement starts (null: a line each time).
inline void note_subdevice_outside_mask(std::uint32_t number, std::uint32_t mask, std::atomic<bool>* once) {
    if (subdevice_bit(number) & mask) return;
    if (once && once->exchange(true, std::memory_order_relaxed)) return;
    log<Log1::Error>("Sub-device %u is outside TDC:SubdeviceMask 0x%X: an exposure it takes part in ends only when "
                     "every sub-device that began it has sent its end\n",
                     number < 16 ? number : 0u, mask);
}

}  // namespace dp
