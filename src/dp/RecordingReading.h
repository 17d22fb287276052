#pragma once
// How the running pipeline reads a replayed recording read through, pass after pass: whether the
// passes that repeat bring begins and ends as its sign reader takes them. A statistics block
// takes every word as a value, so a block cut short at the recording's end runs on over the next
// pass's words: the begin and end signs it swallows are no signs there, and where the block ends
// in a pass decides what the pass after brings. The simulated board learns this once per device
// and settings, by running the pipeline's own sign reader (dp::SignReader with the pipeline's end
// rule) over its words until a pass starts where an earlier one did, and no measurement waits
// whole passes to judge it.
//
// Thread: any; it keeps nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dp/ControlSigns.h"
#include "dp/EndRule.h"
#include "dp/SignReader.h"

namespace dp {

// How a pipeline reads the signs, as far as a probe of a recording needs it: bit i set where
// sign i ends an exposure, and the statistics values one word of a block carries.
struct SignReading {
    std::uint16_t ends = 1u << SignEndOfMeasure;
    unsigned values_per_word = 1;
    bool operator==(const SignReading&) const = default;
};

// The reading of the pipeline that runs: its end rule (dp::end_rule_for); the FLIM counting
// stream (the built-in loop on a FLIM device whose words carry no time) ends at the old end
// sign alone, and the high-resolution loop takes two values from a 64-bit block word.
inline SignReading sign_reading_for(int device_type, int dp_type, bool new_signs, unsigned bits, bool time_words) {
    constexpr int kFlim = 4, kHighRes = 10;
    SignReading r;
    if (dp_type != 1 && device_type == kFlim && !time_words) {
        r.ends = 1u << SignEndOrEmpty;
        return r;
    }
    const EndRule rule = end_rule_for(device_type, dp_type, new_signs);
    r.ends = 0;
    for (unsigned i = 0; i < kControlSignCount; ++i)
        if (ends_exposure(rule, i)) r.ends = static_cast<std::uint16_t>(r.ends | (1u << i));
    if (dp_type != 1 && device_type == kHighRes && bits == 64) r.values_per_word = 2;
    return r;
}

// What the probe found. Not `known`: the passes did not repeat within the probe's bounds, and
// the measurements judge the recording by its passes as they come.
struct RecordingReading {
    bool known = false;
    bool begins = true;  // a begin sign is read as one in the passes that repeat
    bool ends = true;    // an end is (a sign, or the end supplied after a full block)
};

// Reads the recording's 32-bit slots (`wide`: 64-bit words, low half first) as `how` says, pass
// after pass, until a pass begins where an earlier one began (in or outside a block, and how far
// in; a sub-device number due): the passes from that one on repeat for ever.
inline RecordingReading read_recording(const std::uint32_t* slots, std::size_t n, bool wide, const SignReading& how) {
    RecordingReading found;
    const std::size_t step = wide ? 2 : 1;
    if (n == 0 || n % step != 0) return found;
    // A block holds 64 values and a pass's place is one of some 130: far fewer passes than these.
    constexpr unsigned kMaxPasses = 300;
    constexpr std::uint64_t kMaxWords = std::uint64_t{1} << 26;
    SignReader reader{ExposureGate{ExposureGate::Opening::kAfterEnds}, how.ends, true, 1u, how.values_per_word};
    ExposureGate& g = reader.gate;
    struct Place {
        bool inside;
        unsigned values;
        bool role;
        std::uint64_t begins, ends;
    };
    std::vector<Place> at_pass;
    const std::size_t bytes = 4 * step;
    std::uint64_t words = 0;
    for (unsigned pass = 0; pass < kMaxPasses && words < kMaxWords; ++pass) {
        const bool inside = g.stat_block.inside;
        const Place now{inside, inside ? std::min(g.stat_block.values, StatBlockPlace::kValues) : 0u,
                        !inside && reader.takes_words_whole(), g.begins_told(), g.ends_told()};
        for (const Place& p : at_pass) {
            if (p.inside != now.inside || p.values != now.values || p.role != now.role) continue;
            found.known = true;
            found.begins = now.begins != p.begins;
            found.ends = now.ends != p.ends;
            return found;
        }
        at_pass.push_back(now);
        g.cursor.read += n * 4;
        g.cursor.next_block(n * 4);
        for (std::size_t i = 0; i < n; i += step) {
            const std::uint32_t low = slots[i];
            const std::uint32_t high = wide ? slots[i + 1] : 0xFFFFFFFFu;
            unsigned sign = SignReader::kData;
            if (is_control_sign(low) && high == 0xFFFFFFFFu)
                sign = sign_index(low);
            else if (wide && low == control_sign_word<std::uint32_t>(SignSubDeviceFollow) &&
                     reader.subdevice_in_sign(high))
                continue;
            const std::size_t end = 4 * (i + step);
            // The end supplied after a full block comes before the word, which is read afresh.
            if (reader.read(low, sign, end, bytes) == SignRead::kEndsBefore) reader.read(low, sign, end, bytes);
        }
        words += n / step;
    }
    return found;
}

}  // namespace dp
