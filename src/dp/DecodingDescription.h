#pragma once
// What the running decoding is, as it takes the device's settings at a start: the pipeline the
// decoding thread runs, the device type as that pipeline reads it, the word width and time
// words, the new signs, the sub-devices whose ends end an exposure, the words its signs take
// whole. The decoding's start configures its loops from it, and the simulated board reads its
// recording by it (dp::sign_reading_for), so a setting that reaches the decoding reaches the
// board's reading with nothing to keep in step.
#include <cstdint>

#include "device/Params.h"
#include "dp/CameraWords.h"
#include "dp/EndRule.h"
#include "dp/FollowingWords.h"

namespace dp {

// The pipeline the decoding thread runs, chosen once when it starts.
enum class Pipeline : std::uint8_t {
    kNone,          // none runs
    kBuiltin,       // the built-in loop
    kBuiltin2D,     // the built-in loop in the 2D detector frame (dpType 2)
    kCamera,        // the camera frame loop
    kCounter,       // the counter loop
    kHighRes,       // the high-resolution 2D detector loop
    kConfigurable,  // the configurable pipeline
};

struct DecodingDescription {
    Pipeline pipeline = Pipeline::kBuiltin;
    // The built-in loops read the device type as it is now (a scanner set up turns a TDC into a
    // FLIM device); the configurable pipeline keeps the sign table of the type it was built for,
    // and the camera, counter and high-resolution loops read none.
    int device_type = 0;
    bool new_signs = false;
    unsigned bits = 32;       // the stream's word width
    bool time_words = false;  // the words carry times (else sum-and-difference words)
    // "TDC:SubdeviceMask": an exposure ends once every sub-device of it and every one that began
    // it has ended (dp::exposure_complete), in the pipelines that keep sub-devices' parts.
    std::uint32_t subdevice_mask = 1;
    bool flim_durations = false;     // a FLIM device measures pixel durations from its marks' words
    bool pulse_identifiers = false;  // the board sends a pulse identifier after 0x...F6
    bool operator==(const DecodingDescription&) const = default;
};

namespace description {
constexpr int kFlim = 4, kSrm = 6, k2D = 2, k8S = 7, k4Q = 8, kCounter = 9, kHighRes = 10;
}

// The pipeline the decoding thread chooses for "control:dpType" and the device type, where it
// can build it.
constexpr Pipeline pipeline_for(int dp_type, int device_type) {
    using namespace description;
    if (dp_type == 1) return Pipeline::kConfigurable;
    switch (device_type) {
    case kSrm: return Pipeline::kCamera;
    case kCounter: return Pipeline::kCounter;
    case kHighRes: return Pipeline::kHighRes;
    case k2D:
    case k8S:
    case k4Q: return dp_type == 2 ? Pipeline::kBuiltin2D : Pipeline::kBuiltin;
    default: return Pipeline::kBuiltin;
    }
}

constexpr bool builtin_loop(const DecodingDescription& d) {
    return d.pipeline == Pipeline::kBuiltin || d.pipeline == Pipeline::kBuiltin2D;
}

// The built-in loop on a FLIM device whose words carry no time reads a counting stream, whose
// exposures end at the old end sign alone.
constexpr bool counting_stream(const DecodingDescription& d) {
    return builtin_loop(d) && d.device_type == description::kFlim && !d.time_words;
}

// Whether the pipeline keeps sub-devices' parts of an exposure (the built-in loop, the
// configurable pipeline): its exposures end by the mask's rule. The others take every begin
// as a whole exposure.
constexpr bool keeps_parts(const DecodingDescription& d) {
    return (builtin_loop(d) && !counting_stream(d)) || d.pipeline == Pipeline::kConfigurable;
}

// Where the running pipeline ends an exposure.
constexpr EndRule end_rule(const DecodingDescription& d) {
    using namespace description;
    using R = EndRule::Reading;
    R r = R::kStandard;
    switch (d.pipeline) {
    case Pipeline::kConfigurable:
        r = d.device_type == kFlim ? R::kFlimTable : d.device_type == kSrm ? R::kCameraTable : R::kTable;
        break;
    case Pipeline::kCamera: r = R::kCameraLoop; break;
    case Pipeline::kCounter: r = R::kCounterLoop; break;
    case Pipeline::kHighRes: r = R::kHighRes2D; break;
    case Pipeline::kBuiltin2D: r = d.device_type == kFlim ? R::kFlimLoop : R::kFrame2D; break;
    default: r = d.device_type == kFlim ? R::kFlimLoop : R::kStandard; break;
    }
    return EndRule{r, d.new_signs};
}

// The description of a pipeline of the device whose records these are, read as that pipeline
// reads them at a start: the device core describes the pipeline that runs for the simulated
// board, and the built-in loop describes itself, by this one function. `device_type`: the type
// the pipeline reads (the built-in loops: as it is now).
inline DecodingDescription describe_decoding(Pipeline pipeline, int device_type, const TdcParams& t,
                                             const FlimParams& flim, std::uint32_t subdevice_mask) {
    DecodingDescription d;
    d.pipeline = pipeline;
    d.device_type = device_type;
    d.new_signs = read_published(t.new_signs);
    d.bits = static_cast<unsigned>(t.stream_format.total_bits_length);
    d.time_words = t.stream_format.time_data_length != 0;
    d.subdevice_mask = subdevice_mask;
    d.flim_durations = device_type == description::kFlim && read_published(flim.table_from_data_flow);
    d.pulse_identifiers = read_published(t.pulse_id_to_stream) || read_published(t.pulse_id_latency) >= 0;
    return d;
}

// Which signs take words whole in the pipeline described, the one rule for its decoding and the
// board's reading: RAM blocks in the standard frame and table, a FLIM mark's durations where a
// FLIM device measures them (else a pulse identifier after 0x...F6 where the board sends one),
// a camera sign's value word. The 2D frame, the counter and high-resolution loops and the FLIM
// counting stream take no word whole.
constexpr WordGrammar word_grammar_of(const DecodingDescription& d) {
    using R = EndRule::Reading;
    // The 2D frame reads 0x...F6 to 0x...F9 as data and has no RAM blocks.
    if (counting_stream(d) || d.pipeline == Pipeline::kBuiltin2D) return {};
    GrammarSettings g;
    g.wide = d.bits == 64;
    switch (end_rule(d).reading) {
    case R::kStandard:
    case R::kTable:
        g.ram_blocks = true;
        g.pulse_identifiers = d.pulse_identifiers;
        break;
    case R::kFlimLoop:
    case R::kFlimTable:
        g.flim_durations = d.flim_durations;
        g.pulse_identifiers = d.pulse_identifiers;
        break;
    case R::kCameraLoop:
    case R::kCameraTable: {
        WordGrammar c;
        for (unsigned i = 0; i < 16; ++i) {
            if (!camera_words::value_follows(i)) continue;
            c.slots[i] = static_cast<std::uint16_t>(g.wide ? 2 : 1);
            c.kind[i] = Due::kFrameValue;
        }
        return c;
    }
    default: return {};
    }
    return word_grammar(g);
}

}  // namespace dp
