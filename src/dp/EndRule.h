#pragma once
// Where an exposure ends in the board's word stream: one rule of the device type and the
// stream options, shared by the decoding (which closes exposures by it) and by the simulated
// board (which frames a recorded file by it, so that each start delivers exactly the
// exposures the decoding will count).
//
// The rule covers what decides an end: which signs end an exposure, which words a sign gives
// a role whatever their form (a sub-device number, the values of a statistics or RAM block,
// FLIM durations, camera frame values), the end supplied after a block that its end sign does
// not follow, and the sub-devices that must end before an exposure is complete.
#include <cstdint>

#include "dp/CameraWords.h"
#include "dp/ControlSigns.h"
#include "dp/SubdeviceEnds.h"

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
    bool new_signs = false;       // "TDC:NewSigns": 0x...FF is then a filler
    bool wide = false;            // 64-bit stream words
    bool flim_durations = false;  // FLIM marks are followed by duration words
    std::uint32_t subdevice_mask = 1;
    bool pulse_ids = false;  // pulse identifier words follow 0x...F6

    bool operator==(const EndRule&) const = default;
};

// The rule of the pipeline that runs: dpType 1 reads through the sign table of the device
// type, dpType 2 on a 2D detector is the 2D frame, every other case the built-in loop.
constexpr EndRule end_rule_for(int device_type, int dp_type, bool new_signs, bool wide, bool flim_durations,
                               std::uint32_t subdevice_mask, bool pulse_ids = false) {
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
    return EndRule{reading, new_signs, wide, flim_durations, subdevice_mask == 0 ? 1u : subdevice_mask, pulse_ids};
}

// Whether the sign of this index ends an exposure.
constexpr bool ends_exposure(const EndRule& r, unsigned index) {
    using R = EndRule::Reading;
    // A camera stream ends only on the new sign: 0x...FF is also pixel data there.
    if (r.reading == R::kCameraLoop || r.reading == R::kCameraTable) return camera_words::ends_exposure(index);
    if (index == SignEndOfMeasure) return true;
    if (index != SignEndOrEmpty || r.new_signs) return false;
    // The counter and high-resolution loops end only on the new sign.
    return r.reading != R::kCounterLoop && r.reading != R::kHighRes2D;
}

// The same for a 32-bit word (a loop that tests the words themselves).
constexpr bool ends_exposure_word(const EndRule& r, std::uint32_t w) {
    return is_control_sign(w) && ends_exposure(r, sign_index(w));
}

// Walks a stream word by word (a 64-bit word whole) with the rule and tells where exposures
// end. Like the decoding, it counts nothing of a measurement before its first begin once the
// stream has shown begins (the rest of an exposure that began before the start).
class ExposureEndFinder {
public:
    explicit ExposureEndFinder(const EndRule& r = {}) : r_(r) {}

    const EndRule& rule() const { return r_; }
    // A new rule for the words to come; what the words so far opened stays open.
    void set_rule(const EndRule& r) { r_ = r; }

    // A measurement starts before the next word.
    void start() { waiting_ = seen_begin_; }

    // The exposures this word completes (0, 1 or, when a block's missing end is supplied
    // before a word that ends one itself, 2).
    unsigned word(std::uint64_t w) {
        const auto low = static_cast<std::uint32_t>(w);
        const bool sign = r_.wide ? is_control_sign(w) : is_control_sign(low);
        if (waiting_) {
            if (!sign || sign_index(low) != SignExposureBegin) return 0;
            waiting_ = false;
            clear_roles();
        }
        if (roles_ > 0) {
            if (number_next_) {
                number_next_ = false;
                subdevice_ = low < 16 ? low : 0;
            }
            --roles_;
            return 0;
        }
        if (values_ > 0) {
            if (--values_ == 0) block_end_ = true;
            return 0;
        }
        unsigned ends = 0;
        if (block_end_) {
            block_end_ = false;
            const bool fits = sign && (ends_exposure(r_, sign_index(low)) ||
                                       (after_stat_ && ram_blocks() && sign_index(low) == SignRamBegin));
            if (!fits) ends += end();
        }
        if (r_.wide && !camera() && !sign && low == control_sign_word<std::uint32_t>(SignSubDeviceFollow)) {
            // The board's 64-bit sub-device sign: the number is its own high half.
            if (subdevice_signs()) subdevice_ = subdevice_number(static_cast<std::uint32_t>(w >> 32));
            return ends;
        }
        if (!sign) return ends;
        return ends + take_sign(sign_index(low));
    }

private:
    using R = EndRule::Reading;
    static constexpr unsigned kStatValues = 64;
    static constexpr unsigned kRamValues = 2048;

    static std::uint32_t subdevice_number(std::uint32_t n) { return n < 16 ? n : 0; }
    bool subdevice_signs() const { return r_.reading != R::kFlimTable && r_.reading != R::kCameraTable; }
    bool ram_blocks() const {
        return r_.reading == R::kStandard || r_.reading == R::kTable;
    }
    // The built-in time-word loop and its sign tables step over pulse identifiers, except after
    // a FLIM mark that takes duration words.
    bool pulse_identifiers() const {
        return r_.pulse_ids && !camera() && !ends_open_only() && !(flim() && r_.flim_durations);
    }
    bool flim() const { return r_.reading == R::kFlimLoop || r_.reading == R::kFlimTable; }
    bool camera() const { return r_.reading == R::kCameraLoop || r_.reading == R::kCameraTable; }
    // Sub-devices count where the stream can name them; the camera and counter loops end
    // their exposure at every end.
    bool by_subdevice() const { return !camera() && !ends_open_only(); }

    void clear_roles() {
        roles_ = values_ = 0;
        number_next_ = block_end_ = false;
        begun_ = ended_ = 0;
    }

    unsigned take_sign(unsigned index) {
        if (ends_exposure(r_, index)) return end();
        if (camera() && camera_words::begins_exposure(index)) active_ = true;
        switch (index) {
        case SignExposureBegin:
            seen_begin_ = true;
            begun_ |= subdevice_bit(subdevice_);
            active_ = true;
            break;
        case SignSubDeviceFollow:
            if (subdevice_signs()) {
                roles_ = 1;
                number_next_ = true;
            }
            break;
        case SignStatBegin:
            // The high-resolution loop takes two values from a 64-bit word.
            open_block(r_.wide && r_.reading == R::kHighRes2D ? kStatValues / 2 : kStatValues, true);
            active_ = true;
            break;
        case SignRamBegin:
            // A 64-bit word carries two values.
            if (ram_blocks()) open_block(r_.wide ? kRamValues / 2 : kRamValues, false);
            break;
        case SignF6:
            // A word the board leaves unused, then the identifier: one whole word in 64 bits.
            if (pulse_identifiers()) roles_ = r_.wide ? 1 : 3;
            [[fallthrough]];
        case SignF9:
            if (flim() && r_.flim_durations) roles_ = 2;  // a high and a low duration word
            if (camera() && index == SignF6) roles_ = 1;  // the frame value, a whole word
            break;
        case SignF7:
        case SignF8:
            if (flim() && r_.flim_durations) roles_ = 1;
            if (camera() && index == SignF8) roles_ = 1;
            break;
        default: break;
        }
        return 0;
    }

    void open_block(unsigned values, bool stat) {
        values_ = values;
        after_stat_ = stat;
    }

    // The counter, high-resolution and camera readings end only an exposure that a begin, a
    // frame or a statistics block opened.
    bool ends_open_only() const { return r_.reading == R::kCounterLoop || r_.reading == R::kHighRes2D || camera(); }

    unsigned end() {
        if (ends_open_only()) {
            if (!active_) return 0;
            active_ = false;
            return 1;
        }
        if (!by_subdevice()) return 1;
        // Once the stream has shown begins, an end with none begun ends nothing.
        if (begun_ == 0 && seen_begin_) return 0;
        begun_ |= subdevice_bit(subdevice_);
        ended_ |= subdevice_bit(subdevice_);
        if (!exposure_complete(begun_, ended_, r_.subdevice_mask)) return 0;
        begun_ = ended_ = 0;
        return 1;
    }

    EndRule r_;
    std::uint32_t subdevice_ = 0;
    std::uint32_t begun_ = 0, ended_ = 0;
    unsigned roles_ = 0;   // words taken whole for the sign before them
    unsigned values_ = 0;  // values of a block still to come
    bool number_next_ = false;
    bool block_end_ = false;  // the word after a block
    bool after_stat_ = false;
    bool active_ = false;  // the counter and high-resolution loops: an exposure is open
    bool seen_begin_ = false;
    bool waiting_ = false;
};

}  // namespace dp
