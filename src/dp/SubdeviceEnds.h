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

// Which sub-device the words after a start belong to. A start may come where an interrupt
// stopped the board, right after a sub-device sign whose number the decoding then drops with
// the rest of its partial state, and the sub-device last seen is then no longer the words'
// own. In a stream that carries sub-device signs, the words after such a start therefore
// belong to no sub-device until the next sign; a begin in between is not taken (the
// measurement waits for the next one). Only a device of several sub-devices (`mask`,
// "TDC:SubdeviceMask") does so: its board sends the sign before each sub-device's words, while
// a board of one may send it once. A start that begins the exposure itself, and a stream
// without the signs, keep the number as it is.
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

// The stream's own exposure, as its begin and end signs give it, whatever a measurement makes
// of it: an interrupt or a timer ends a measurement's exposure where it stands, not the
// stream's, and the board goes on from there at the next start. The parts of that exposure
// still to come (another sub-device's, under a later begin) then belong to no measurement: a
// begin starts a whole exposure of the stream only where none is under way, or where a
// sub-device that already began it begins again. One rule for every pipeline that reads
// sub-device signs; a pipeline tells it the stream's own signs only, never a mark's.
class StreamExposure {
public:
    void begin(std::uint32_t number)
    {
        if (begun_ & subdevice_bit(number)) begun_ = ended_ = 0;
        begun_ |= subdevice_bit(number);
    }
    void end(std::uint32_t number, std::uint32_t mask)
    {
        if (begun_ == 0) return;  // a stray end ends nothing
        begun_ |= subdevice_bit(number);
        ended_ |= subdevice_bit(number);
        if (exposure_complete(begun_, ended_, mask)) begun_ = ended_ = 0;
    }
    // Whether a begin of this sub-device begins a new exposure of the stream rather than a
    // later part of the one under way.
    bool begins_anew(std::uint32_t number) const { return begun_ == 0 || (begun_ & subdevice_bit(number)) != 0; }

private:
    std::uint32_t begun_ = 0, ended_ = 0;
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
