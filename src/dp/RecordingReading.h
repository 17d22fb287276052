#pragma once
// How the running pipeline reads a replayed recording read through, pass after pass: whether the
// passes that repeat bring begins and ends as the pipeline takes them. A word of a sign's form
// is a sign only where the pipeline reads a sign: a statistics or RAM block takes every word as
// a value, a FLIM mark's duration words, a camera frame's value and a pulse identifier are
// taken whole, so a block cut short at the recording's end runs on over the next pass's words,
// and where it ends in a pass decides what the pass after brings. The simulated board learns
// this once per recording and settings, by running the pipeline's own sign reader
// (dp::SignReader with the pipeline's end rule, the words it takes whole, its gate's sub-device
// mask and the rule of the sub-devices that began an exposure, all from the decoding's
// description) over its words until a pass starts where an earlier one did; no measurement
// judges it again.
//
// Thread: any; it keeps nothing.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dp/CameraWords.h"
#include "dp/ControlSigns.h"
#include "dp/DecodingDescription.h"
#include "dp/EndRule.h"
#include "dp/FollowingWords.h"
#include "dp/SignReader.h"
#include "dp/SubdeviceEnds.h"

namespace dp {

// How a pipeline reads the signs, as far as a reading of a recording needs it: bit i set where
// sign i ends an exposure, the statistics values one word of a block carries, the words taken
// whole after each sign (the decoding's own grammar, dp::word_grammar), and the sub-devices
// whose ends end an exposure where the pipeline keeps their parts (`parts`).
struct SignReading {
    std::uint16_t ends = 1u << SignEndOfMeasure;
    unsigned values_per_word = 1;
    WordGrammar grammar{};
    std::uint32_t subdevice_mask = 1;
    bool parts = false;
    bool operator==(const SignReading&) const = default;
};

// The reading of the decoding the description says runs: its end rule (dp::end_rule); the FLIM
// counting stream ends at the old end sign alone, and the high-resolution loop takes two values
// from a 64-bit block word.
inline SignReading sign_reading_for(const DecodingDescription& d) {
    SignReading r;
    r.subdevice_mask = d.subdevice_mask;
    r.parts = keeps_parts(d);
    if (counting_stream(d)) {
        r.ends = 1u << SignEndOrEmpty;
        return r;
    }
    const EndRule rule = end_rule(d);
    r.ends = end_signs(rule);
    if (d.pipeline == Pipeline::kHighRes && d.bits == 64) r.values_per_word = 2;
    r.grammar = word_grammar_of(d);
    return r;
}

// The same for the pipeline the decoding thread chooses for `dp_type` and `device_type`
// (dp::pipeline_for), of one sub-device unless `subdevice_mask` names more.
inline SignReading sign_reading_for(int device_type, int dp_type, bool new_signs, unsigned bits, bool time_words,
                                    bool flim_durations = false, bool pulse_identifiers = false,
                                    std::uint32_t subdevice_mask = 1) {
    return sign_reading_for(DecodingDescription{pipeline_for(dp_type, device_type), device_type, new_signs, bits,
                                                time_words, subdevice_mask, flim_durations, pulse_identifiers});
}

// What the reading found in the passes that repeat (from the first pass that starts where an
// earlier one did, for ever): a begin sign read as one, an end of an exposure (a sign, or the end
// supplied after a full block, that completes the exposure by the sub-devices' rule).
// `passes`: the passes read.
struct RecordingReading {
    bool begins = true;
    bool ends = true;
    unsigned passes = 0;
};

// Reads a recording pass after pass as `how` says. `pass(visit)` delivers one pass of the
// recording's 32-bit slots (`wide`: 64-bit words, low half first) in pieces, calling
// visit(slots, n) for each (n even where wide); the same slots every time. Ends once a pass
// begins where an earlier one began (in or outside a block, and how far in; a number, a taken
// word or a RAM value due; the sub-device named last and those that began and ended the
// exposure under way): the passes from that one on repeat for ever. There are only so many
// such places, so it always ends.
template <class Pass>
RecordingReading read_recording_passes(Pass&& pass, bool wide, const SignReading& how) {
    RecordingReading found;
    // The gate as the decoding configures it: the mask, and the reader keeping sub-devices'
    // parts where the pipeline does.
    SignReader reader{ExposureGate{ExposureGate::Opening::kAfterEnds, how.subdevice_mask}, how.ends, !how.parts,
                      how.subdevice_mask, how.values_per_word};
    ExposureGate& g = reader.gate;
    // The words still taken whole after a sign, and the word after a RAM block (its end, or a
    // word before which the end is supplied).
    DueWords due;
    // The sub-devices that began and ended the exposure under way, and the exposures ended: an
    // end ends one only once every sub-device of the mask and every one that began it has
    // ended, as the pipelines end theirs.
    std::uint32_t begun = 0, ended = 0;
    std::uint64_t exposures = 0;
    // What the gate was told since it had been told `begins` and `ends`: in one word, the end
    // supplied after a full block comes before the word's own end or begin.
    const auto told = [&](std::uint64_t begins, std::uint64_t ends) {
        const std::uint32_t bit = how.parts ? subdevice_bit(reader.subdevice()) : 1u;
        for (; ends != g.ends_told(); ++ends) {
            begun |= bit;
            ended |= bit;
            if (!exposure_complete(begun, ended, how.parts ? how.subdevice_mask : 1u)) continue;
            begun = ended = 0;
            ++exposures;
        }
        if (g.begins_told() != begins) begun |= bit;
    };
    struct Place {
        bool inside;
        unsigned values;
        bool role;
        DueWords due;
        std::uint32_t subdevice, begun, ended;
        std::uint64_t begins, exposures;
    };
    std::vector<Place> at_pass;
    std::uint64_t words = 0;
    const std::size_t step = wide ? 2 : 1;
    const std::size_t bytes = 4 * step;
    const auto visit = [&](const std::uint32_t* slots, std::size_t n) {
        g.cursor.read += n * 4;
        g.cursor.next_block(n * 4);
        for (std::size_t i = 0; i + step <= n; i += step) {
            if (due.pending()) {
                due.take(static_cast<unsigned>(step));
                continue;
            }
            const std::uint32_t low = slots[i];
            const std::uint32_t high = wide ? slots[i + 1] : 0xFFFFFFFFu;
            unsigned sign = SignReader::kData;
            if (is_control_sign(low) && high == 0xFFFFFFFFu)
                sign = sign_index(low);
            else if (wide && low == control_sign_word<std::uint32_t>(SignSubDeviceFollow) &&
                     reader.subdevice_in_sign(high))
                continue;
            const std::size_t end = 4 * (i + step);
            const std::uint64_t b = g.begins_told(), e = g.ends_told();
            if (due.after_ram()) {
                // A RAM block is always followed by the end of the exposure: a missing one is
                // supplied before the word, which is then read as usual.
                due.ram_followed();
                if (!reader.is_end(sign)) reader.end();
            }
            // A RAM block may follow a full statistics block: no end is supplied between them.
            if (sign < 16 && how.grammar.kind[sign] == Due::kRamValues && g.stat_block.inside && g.stat_block.full())
                g.stat_block.leave();
            bool whole = reader.takes_words_whole();
            // The end supplied after a full block comes before the word, which is read afresh.
            if (reader.read(low, sign, end, bytes) == SignRead::kEndsBefore) {
                whole = false;
                reader.read(low, sign, end, bytes);
            }
            told(b, e);
            if (whole || sign == SignReader::kData) continue;
            due.arm(how.grammar, sign);
        }
        words += n / step;
    };
    for (;;) {
        const bool inside = g.stat_block.inside;
        const Place now{inside,
                        inside ? std::min(g.stat_block.values, StatBlockPlace::kValues) : 0u,
                        !inside && reader.takes_words_whole(),
                        due,
                        reader.subdevice(),
                        begun,
                        ended,
                        g.begins_told(),
                        exposures};
        for (const Place& p : at_pass) {
            if (p.inside != now.inside || p.values != now.values || p.role != now.role || !(p.due == now.due) ||
                p.subdevice != now.subdevice || p.begun != now.begun || p.ended != now.ended)
                continue;
            found.begins = now.begins != p.begins;
            found.ends = now.exposures != p.exposures;
            found.passes = static_cast<unsigned>(at_pass.size());
            return found;
        }
        at_pass.push_back(now);
        const std::uint64_t before = words;
        pass(visit);
        // A pass of no word repeats at once, and reads nothing.
        if (words == before) {
            found.begins = found.ends = false;
            found.passes = static_cast<unsigned>(at_pass.size());
            return found;
        }
    }
}

// The same over a recording held whole: its `n` slots.
inline RecordingReading read_recording(const std::uint32_t* slots, std::size_t n, bool wide, const SignReading& how) {
    if (wide) n &= ~std::size_t{1};
    return read_recording_passes([&](auto& visit) { visit(slots, n); }, wide, how);
}

}  // namespace dp
