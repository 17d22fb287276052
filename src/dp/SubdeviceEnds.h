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

// Which sub-device the words after a start belong to. The reader drops what it read ahead
// before a start, so the stream may go on after the number of a sub-device sign that was
// dropped, and the sub-device last seen is then no longer the words' own. In a stream that
// carries sub-device signs, the words after such a start therefore belong to no sub-device
// until the next sign; a begin in between is not taken (the measurement waits for the next
// one). Only a device of several sub-devices (`mask`, "TDC:SubdeviceMask") does so: its board
// sends the sign before each sub-device's words, while a board of one may send it once. A start
// that begins the exposure itself, and a stream without the signs, keep the number as it is.
class SubdeviceAfterStart {
public:
    void number_seen()
    {
        signs_ = true;
        known_ = true;
    }
    void start(const StreamMark& m, std::uint32_t mask)
    {
        if (signs_ && !m.begins && (mask & (mask - 1)) != 0) known_ = false;
    }
    bool known() const { return known_; }

private:
    bool signs_ = false;  // the stream has shown a sub-device sign
    bool known_ = true;
};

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
