// How a pipeline reads a replayed recording read through: whether the passes that repeat bring
// begins and ends as its sign reader takes them, where statistics blocks run over the passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dp/RecordingReading.h"

namespace {

constexpr std::uint32_t kBegin = 0xFFFFFFFCu, kEnd = 0xFFFFFFF0u, kOldEnd = 0xFFFFFFFFu, kBlock = 0xFFFFFFFBu;
constexpr std::uint32_t kHit = 0x10000100u;

// An exposure: `begin` or not, `hits` hits, a block of `values` values (none: no block), `end`.
std::vector<std::uint32_t> exposure(bool begin, unsigned hits, int values, std::uint32_t end) {
    std::vector<std::uint32_t> w;
    if (begin) w.push_back(kBegin);
    for (unsigned k = 0; k < hits; ++k) w.push_back(kHit + k);
    if (values >= 0) {
        w.push_back(kBlock);
        for (int k = 0; k < values; ++k) w.push_back(0x600u + static_cast<std::uint32_t>(k));
    }
    if (end != 0) w.push_back(end);
    return w;
}

std::vector<std::uint32_t> joined(std::initializer_list<std::vector<std::uint32_t>> parts) {
    std::vector<std::uint32_t> w;
    for (const auto& p : parts) w.insert(w.end(), p.begin(), p.end());
    return w;
}

TEST(RecordingReading, WhatThePassesThatRepeatBring) {
    struct Row {
        const char* what;
        std::vector<std::uint32_t> words;
        bool new_signs;
        bool begins, ends;
    };
    const std::vector<std::uint32_t> cut_in_a_block = joined({exposure(true, 7, -1, kEnd), {kBlock}});
    std::vector<std::uint32_t> ten = cut_in_a_block, twelve = cut_in_a_block;
    for (std::uint32_t k = 0; k < 10; ++k) ten.push_back(0x500u + k);
    for (std::uint32_t k = 0; k < 12; ++k) twelve.push_back(0x500u + k);
    const Row rows[] = {
        {"begin, hits, end", exposure(true, 5, -1, kEnd), true, true, true},
        {"hits only", exposure(false, 9, -1, 0), true, false, false},
        {"begins without ends", joined({exposure(true, 5, -1, 0), exposure(true, 6, -1, 0)}), true, true, false},
        {"hits and ends, no begin", exposure(false, 5, -1, kEnd), true, false, true},
        // Each block two values short: its 63rd value is the end, its 64th the next begin.
        {"blocks that swallow the next begin",
         joined({exposure(true, 5, 62, kEnd), exposure(true, 6, 62, kEnd), exposure(true, 7, 62, kEnd)}), true, false,
         true},
        // The last block after the end runs over the wrap and swallows the next pass's begin.
        {"a block over the wrap",
         joined({exposure(true, 277, -1, kEnd), {kBlock}, std::vector<std::uint32_t>(63, 0x600u)}), true, false, true},
        // A block of ten values reaches 64 every few passes, after the pass's begin: some pass
        // brings a begin read as one.
        {"a recording cut in a block, ten values", ten, true, true, true},
        // Twelve: every block ends at a pass's end sign, after that pass's begin.
        {"a recording cut in a block, twelve values", twelve, true, false, true},
        {"old end signs", exposure(true, 5, -1, kOldEnd), false, true, true},
        {"old end signs read as fillers", exposure(true, 5, -1, kOldEnd), true, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const dp::SignReading how = dp::sign_reading_for(0, 0, r.new_signs, 32, true);
        const dp::RecordingReading got = dp::read_recording(r.words.data(), r.words.size(), false, how);
        EXPECT_EQ(got.begins, r.begins);
        EXPECT_EQ(got.ends, r.ends);
    }
}

// The reading of each pipeline: its end rule; the FLIM counting stream ends at the old end sign
// alone, and the high-resolution loop takes two values from a 64-bit block word.
TEST(RecordingReading, EachPipelinesSigns) {
    constexpr int kTdc = 0, kFlim = 4, kCamera = 6, kHighRes = 10;
    EXPECT_EQ(dp::sign_reading_for(kTdc, 0, true, 32, true).ends, 1u << 0);
    EXPECT_EQ(dp::sign_reading_for(kTdc, 0, false, 32, true).ends, (1u << 0) | (1u << 15));
    EXPECT_EQ(dp::sign_reading_for(kTdc, 1, false, 32, true).ends, (1u << 0) | (1u << 15));
    EXPECT_EQ(dp::sign_reading_for(kFlim, 0, true, 32, false).ends, 1u << 15);
    EXPECT_EQ(dp::sign_reading_for(kFlim, 0, true, 32, true).ends, 1u << 0);
    EXPECT_EQ(dp::sign_reading_for(kCamera, 0, false, 32, false).ends,
              dp::ends_exposure(dp::end_rule_for(kCamera, 0, false), 15) ? (1u << 0) | (1u << 15) : 1u << 0);
    EXPECT_EQ(dp::sign_reading_for(kHighRes, 0, true, 64, false).values_per_word, 2u);
    EXPECT_EQ(dp::sign_reading_for(kHighRes, 0, true, 32, false).values_per_word, 1u);

    // A 64-bit block word of the high-resolution loop carries two values: 30 words and the end
    // word make 62, the next begin's word 64.
    std::vector<std::uint32_t> slots;
    const auto word = [&](std::uint32_t low, bool sign) {
        slots.push_back(low);
        slots.push_back(sign ? 0xFFFFFFFFu : 0u);
    };
    for (std::uint32_t e = 0; e < 2; ++e) {
        word(kBegin, true);
        for (unsigned k = 0; k < 3 + e; ++k) word(kHit + k, false);
        word(kBlock, true);
        for (std::uint32_t k = 0; k < 30; ++k) word(0x600u + k, false);
        word(kEnd, true);
    }
    const dp::RecordingReading got =
        dp::read_recording(slots.data(), slots.size(), true, dp::sign_reading_for(kHighRes, 0, true, 64, false));
    EXPECT_FALSE(got.begins);
    EXPECT_TRUE(got.ends);
}

// The words a pipeline takes whole after a sign, whatever their form: a FLIM mark's durations
// (where the device measures them), a camera frame's value, a pulse identifier, a RAM block's
// values. A word of a sign's form there is no sign; elsewhere it is. The reading of the same
// words without the pipeline's rule differs, so each row shows the rule at work.
TEST(RecordingReading, WordsTakenWholeAreNoSigns) {
    constexpr int kTdc = 0, kFlim = 4, kCamera = 6;
    // No begin but one of the RAM block's values.
    std::vector<std::uint32_t> ram{kHit, 0xFFFFFFFDu};
    for (std::uint32_t k = 0; k < 2048; ++k) ram.push_back(k == 5 ? kBegin : k % 100 == 7 ? kEnd : k);
    ram.push_back(kEnd);
    struct Row {
        const char* what;
        std::vector<std::uint32_t> words;
        dp::SignReading with, without;
        bool begins, ends;  // with the rule
    };
    const Row rows[] = {
        // Begin, a hit, a pixel mark whose duration has an end's form, hits.
        {"a FLIM pixel mark's duration", {kBegin, kHit, 0xFFFFFFF8u, kEnd, kHit, kHit},
         dp::sign_reading_for(kFlim, 0, true, 32, true, true), dp::sign_reading_for(kFlim, 0, true, 32, true),
         true, false},
        {"the configurable pipeline's FLIM table takes the same durations", {kBegin, kHit, 0xFFFFFFF8u, kEnd, kHit},
         dp::sign_reading_for(kFlim, 1, true, 32, true, true), dp::sign_reading_for(kFlim, 1, true, 32, true),
         true, false},
        // A line end with the high part first takes two words: both of an end's form.
        {"a FLIM line end's two durations", {kBegin, kHit, 0xFFFFFFF6u, kEnd, kEnd, kHit},
         dp::sign_reading_for(kFlim, 0, true, 32, true, true), dp::sign_reading_for(kFlim, 0, true, 32, true),
         true, false},
        {"a camera frame's value", {kBegin, 0xFFFFFFF6u, kEnd, 5, 0xFFFFFFF8u, 7},
         dp::sign_reading_for(kCamera, 0, true, 32, false), dp::SignReading{}, true, false},
        {"a pulse identifier", {kBegin, kHit, 0xFFFFFFF6u, 0, kEnd, kEnd, kHit},
         dp::sign_reading_for(kTdc, 0, true, 32, true, false, true), dp::sign_reading_for(kTdc, 0, true, 32, true),
         true, false},
        // A RAM block of values some of an end's form, then its end.
        {"a RAM block's values", ram, dp::sign_reading_for(kTdc, 0, true, 32, true), dp::SignReading{}, false,
         true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const dp::RecordingReading got = dp::read_recording(r.words.data(), r.words.size(), false, r.with);
        EXPECT_EQ(got.begins, r.begins);
        EXPECT_EQ(got.ends, r.ends);
        const dp::RecordingReading other = dp::read_recording(r.words.data(), r.words.size(), false, r.without);
        EXPECT_TRUE(other.begins != got.begins || other.ends != got.ends) << "the rule changes nothing here";
    }
}

// Where the pipeline keeps sub-devices' parts (the built-in loop, the configurable pipeline), an
// exposure ends once every sub-device of "TDC:SubdeviceMask" and every one that began it has
// ended; a loop that takes every begin as a whole exposure ends it at every end.
TEST(RecordingReading, AnExposureEndsByTheSubdevicesRule) {
    constexpr std::uint32_t kSub = 0xFFFFFFF2u;
    const std::vector<std::uint32_t> one{kSub, 0, kBegin, kHit, kSub, 0, kEnd};
    const std::vector<std::uint32_t> both{kSub, 0, kBegin, kSub, 1, kBegin, kHit, kSub, 0, kEnd, kSub, 1, kEnd};
    const std::vector<std::uint32_t> unended{kSub, 0, kBegin, kSub, 1, kBegin, kSub, 0, kHit, kSub, 1, kHit, kSub, 0, kEnd};
    const std::vector<std::uint32_t> outside{kSub, 0, kBegin, kSub, 2, kBegin, kSub, 0, kEnd, kSub, 2, kEnd};
    struct Row {
        const char* what;
        const std::vector<std::uint32_t>* words;
        int device_type, dp_type;
        std::uint32_t mask;
        bool ends;
    };
    constexpr int kTdc = 0, kHighRes = 10;
    const Row rows[] = {
        {"one sub-device, mask 1", &one, kTdc, 0, 1, true},
        {"one sub-device, mask 3", &one, kTdc, 0, 3, false},
        {"one sub-device, mask 3, configurable pipeline", &one, kTdc, 1, 3, false},
        {"two that end, mask 3", &both, kTdc, 0, 3, true},
        {"two that end, mask 3, configurable pipeline", &both, kTdc, 1, 3, true},
        {"sub-device 1 never ends, mask 3", &unended, kTdc, 0, 3, false},
        {"sub-device 1 never ends, mask 1", &unended, kTdc, 0, 1, false},
        {"sub-device 1 never ends, mask 1, configurable pipeline", &unended, kTdc, 1, 1, false},
        {"sub-device 2 outside the mask ends", &outside, kTdc, 0, 1, true},
        {"sub-device 1 never ends, a loop of whole exposures", &unended, kHighRes, 0, 3, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const dp::SignReading how = dp::sign_reading_for(r.device_type, r.dp_type, true, 32, true, false, false, r.mask);
        const dp::RecordingReading got = dp::read_recording(r.words->data(), r.words->size(), false, how);
        EXPECT_TRUE(got.begins);
        EXPECT_EQ(got.ends, r.ends);
    }
}

// The pipeline that runs decides the reading, whatever the device type became since: a camera
// set up as a FLIM scanner runs the camera loop, whose exposures end at 0x...F0 alone; the
// built-in loop of a TDC set up so reads FLIM marks.
TEST(RecordingReading, ThePipelineThatRunsDecidesTheReading) {
    constexpr int kFlim = 4, kCamera = 6;
    dp::DecodingDescription camera{dp::Pipeline::kCamera, kFlim, false, 32, true, 1, true, false};
    EXPECT_EQ(dp::sign_reading_for(camera), dp::sign_reading_for(kCamera, 0, false, 32, true));
    EXPECT_EQ(dp::sign_reading_for(camera).ends, 1u << 0);
    dp::DecodingDescription builtin{dp::Pipeline::kBuiltin, kFlim, true, 32, true, 1, true, false};
    EXPECT_EQ(dp::sign_reading_for(builtin), dp::sign_reading_for(kFlim, 0, true, 32, true, true));
    EXPECT_EQ(dp::sign_reading_for(builtin).grammar.kind[0x8], dp::Due::kDurations);
}

// A RAM block cut by the recording's end runs on into the next pass, as a statistics block
// does: 2,000 values, then the next pass's begin, hits and end sign are values too until the
// block is full; the end is then supplied. Read through, no begin is read as one, and the
// reading ends however many passes it takes.
TEST(RecordingReading, ARamBlockRunsOverThePasses) {
    std::vector<std::uint32_t> w{kBegin, kHit, kEnd, 0xFFFFFFFDu};
    for (std::uint32_t k = 0; k < 2000; ++k) w.push_back(k);
    const dp::RecordingReading got = dp::read_recording(w.data(), w.size(), false, dp::sign_reading_for(0, 0, true, 32, true));
    EXPECT_TRUE(got.ends);
    EXPECT_GE(got.passes, 2u);
}

}  // namespace
