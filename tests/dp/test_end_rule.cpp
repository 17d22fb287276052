// Where an exposure ends: the signs that end one under each reading of the stream, the words a
// sign gives a role whatever their form, and the finder that walks a stream with that rule
// (the simulated board frames its files with it).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dp/ControlSigns.h"
#include "dp/EndRule.h"

namespace {

using dp::EndRule;
using R = EndRule::Reading;

constexpr std::uint32_t kEnd = 0xFFFFFFF0u, kOld = 0xFFFFFFFFu, kBegin = 0xFFFFFFFCu, kSub = 0xFFFFFFF2u,
                        kStat = 0xFFFFFFFBu, kRam = 0xFFFFFFFDu;

EndRule rule(R reading, bool new_signs = false, bool wide = false, bool durations = false, std::uint32_t mask = 1) {
    return EndRule{reading, new_signs, wide, durations, mask};
}

// The positions of the words that complete an exposure (a position twice for two ends).
std::vector<std::size_t> ends_at(const EndRule& r, const std::vector<std::uint64_t>& words) {
    dp::ExposureEndFinder f(r);
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < words.size(); ++i)
        for (unsigned n = f.word(words[i]); n > 0; --n) at.push_back(i);
    return at;
}

std::vector<std::uint64_t> block(std::vector<std::uint64_t> head, std::size_t values, std::uint64_t value,
                                 std::vector<std::uint64_t> tail) {
    head.insert(head.end(), values, value);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(EndRule, PipelineOfTheDeviceType) {
    struct Row {
        int device_type, dp_type;
        R reading;
    };
    const Row rows[] = {
        {0, 0, R::kStandard},   {1, 0, R::kStandard},    {2, 2, R::kFrame2D},     {7, 2, R::kFrame2D},
        {8, 2, R::kFrame2D},    {4, 0, R::kFlimLoop},    {6, 0, R::kCameraLoop},  {9, 0, R::kCounterLoop},
        {0, 1, R::kTable},      {9, 1, R::kTable},       {4, 1, R::kFlimTable},   {6, 1, R::kCameraTable},
        {10, 0, R::kHighRes2D}, {10, 1, R::kTable},
    };
    for (const Row& r : rows) {
        const EndRule e = dp::end_rule_for(r.device_type, r.dp_type, true, false, false, 0);
        EXPECT_EQ(e.reading, r.reading) << r.device_type << " dpType " << r.dp_type;
        EXPECT_EQ(e.subdevice_mask, 1u);  // no mask: sub-device 0
    }
}

// The configurable pipeline's sign tables end an exposure exactly where the rule says.
TEST(EndRule, SignTablesEndWhereTheRuleEnds) {
    struct IsEnd final : dp::ControlSignNames::iNamesAcceptor {
        bool end = false;
        void accept_name(dp::ControlSignNames::EndOfMeasure&) override { end = true; }
        void accept_name(dp::ControlSignNames::MasterRst&) override {}
        void accept_name(dp::ControlSignNames::SubDeviceNumberFollow&) override {}
        void accept_name(dp::ControlSignNames::DummyNop&) override {}
        void accept_name(dp::ControlSignNames::SignCounterRisingEdge&) override {}
        void accept_name(dp::ControlSignNames::SignCounterFallingEdge&) override {}
        void accept_name(dp::ControlSignNames::NoAction&) override {}
        void accept_name(dp::ControlSignNames::MillisecondTick&) override {}
        void accept_name(dp::ControlSignNames::StatBegin&) override {}
        void accept_name(dp::ControlSignNames::StartMeasure&) override {}
        void accept_name(dp::ControlSignNames::RamBegin&) override {}
        void accept_name(dp::ControlSignNames::Nop&) override {}
        void accept_name(dp::ControlSignNames::FrameStart&) override {}
        void accept_name(dp::ControlSignNames::FrameEnd&) override {}
        void accept_name(dp::ControlSignNames::LineStart&) override {}
        void accept_name(dp::ControlSignNames::LineEnd&) override {}
        void accept_name(dp::ControlSignNames::flim::PixelBeginWithLSB&) override {}
        void accept_name(dp::ControlSignNames::flim::PixelBeginWithMSB&) override {}
        void accept_name(dp::ControlSignNames::flim::LineEndWithLSB&) override {}
        void accept_name(dp::ControlSignNames::flim::LineEndWithMSB&) override {}
        void accept_name(dp::ControlSignNames::flim::PixelTimerOverflow&) override {}
    };
    for (int type = 0; type <= 10; ++type)
        for (const bool ns : {false, true}) {
            const auto table = dp::ControlSignNames::table_for_device(type, ns);
            const EndRule r = dp::end_rule_for(type, 1, ns, false, false, 1);
            for (unsigned i = 0; i < dp::kControlSignCount; ++i) {
                IsEnd v;
                table[i]->acceptor(v);
                EXPECT_EQ(v.end, dp::ends_exposure(r, i)) << "type " << type << " new signs " << ns << " sign " << i;
            }
        }
}

TEST(EndRule, EndSignsOfEachReading) {
    struct Row {
        R reading;
        bool new_signs;
        bool old_sign_ends;
    };
    const Row rows[] = {
        {R::kStandard, false, true},    {R::kStandard, true, false},  {R::kFlimLoop, false, true},
        {R::kHighRes2D, false, false},
        {R::kCameraLoop, false, false},  {R::kCameraLoop, true, false}, {R::kCounterLoop, false, false},
        {R::kFlimTable, false, true},   {R::kTable, false, true},      {R::kCameraTable, false, false},
    };
    for (const Row& r : rows) {
        const EndRule e = rule(r.reading, r.new_signs);
        EXPECT_TRUE(dp::ends_exposure_word(e, kEnd));
        EXPECT_EQ(dp::ends_exposure_word(e, kOld), r.old_sign_ends) << static_cast<int>(r.reading);
        EXPECT_FALSE(dp::ends_exposure_word(e, 0xFFFFFFFEu));
        EXPECT_FALSE(dp::ends_exposure_word(e, 0xFFFFFFEFu));
    }
}

EndRule with_pulse_ids(EndRule r) {
    r.pulse_ids = true;
    return r;
}

TEST(ExposureEndFinder, WhereExposuresEnd) {
    struct Row {
        const char* name;
        EndRule rule;
        std::vector<std::uint64_t> words;
        std::vector<std::size_t> ends;
    };
    const std::uint64_t k64 = 0xFFFFFFFF00000000ull;
    const Row rows[] = {
        {"old signs", rule(R::kStandard), {kBegin, 100, kOld, kBegin, 101, kEnd}, {2, 5}},
        {"new signs: the old sign is a filler", rule(R::kStandard, true), {kBegin, 100, kOld, 101, kEnd}, {4}},
        {"statistics values of an end's form", rule(R::kStandard), block({kBegin, kStat}, 64, kEnd, {kEnd}), {66}},
        {"a block one value short: the end is supplied at the next word", rule(R::kTable),
         block({kBegin, kStat}, 63, 7, {kEnd, kBegin, 5, kEnd}), {66, 68}},
        {"statistics, then a RAM block", rule(R::kStandard), block(block({kBegin, kStat}, 64, 1, {kRam}), 2048, kEnd, {kEnd}),
         {2115}},
        {"RAM values of an end's form, 64-bit words carry two", rule(R::kStandard, false, true),
         block({k64 | kBegin, k64 | kRam}, 1024, k64 | kEnd, {k64 | kEnd}), {1026}},
        {"no RAM block in the 2D frame", rule(R::kFrame2D), {kBegin, kRam, kEnd, kBegin, kEnd}, {2, 4}},
        {"an end with none begun ends one only before the stream has shown a begin", rule(R::kStandard, true),
         {kEnd, kBegin, 100, kEnd, kEnd, kBegin, kEnd}, {0, 3, 6}},
        {"FLIM durations of an end's form", rule(R::kFlimLoop, true, false, true),
         {kBegin, 0xFFFFFFF7u, kEnd, 0xFFFFFFF6u, kEnd, kEnd, 0xFFFFFFF8u, kEnd, 0xFFFFFFF9u, kEnd, kEnd, kEnd}, {11}},
        {"FLIM marks without durations", rule(R::kFlimTable, true, false, false), {kBegin, 0xFFFFFFF7u, kEnd}, {2}},
        {"FLIM table with new signs: the old sign is a filler", rule(R::kFlimTable, true), {kBegin, kOld, kEnd}, {2}},
        {"camera frame values of an end's form", rule(R::kCameraLoop, true),
         {kBegin, 0xFFFFFFF6u, kEnd, 5, 0xFFFFFFF8u, kEnd, kEnd}, {6}},
        {"camera table reads the same", rule(R::kCameraTable, true),
         {kBegin, 0xFFFFFFF6u, kEnd, 5, 0xFFFFFFF8u, kEnd, kEnd}, {6}},
        {"counter: an end needs an open exposure; a full block ends its exposure and the word after it is read afresh",
         rule(R::kCounterLoop, true), block({kEnd, kOld, kBegin, kEnd, kStat}, 64, 1, {kBegin, kEnd}), {3, 69, 70}},
        {"counter without new signs: a full block ends its exposure; the end after it ends nothing more",
         rule(R::kCounterLoop), block({kBegin, kEnd, kStat}, 64, 1, {kEnd, kEnd}), {1, 67}},
        {"camera: the old sign is empty, an end needs a begun exposure", rule(R::kCameraLoop),
         {kEnd, kBegin, kOld, 0xFFFFFFF6u, kOld, kEnd, kEnd}, {5}},
        {"high resolution: two statistics values per 64-bit word, an end needs an open exposure",
         rule(R::kHighRes2D, false, true), block({k64 | kEnd, k64 | kBegin, k64 | kStat}, 32, k64 | kEnd, {k64 | kEnd}),
         {35}},
        {"pulse identifiers of an end's form are stepped over", with_pulse_ids(rule(R::kTable, true)),
         {kBegin, 100, 0xFFFFFFF6u, 0, kEnd, 1, 101, kEnd}, {7}},
        {"64 bits: a pulse identifier is one whole word", with_pulse_ids(rule(R::kStandard, true, true)),
         {k64 | kBegin, k64 | 0xFFFFFFF6u, 0xFFFFFFFFFFFFFFF0ull, 101, k64 | kEnd}, {4}},
        {"no pulse identifiers after a FLIM mark with durations", with_pulse_ids(rule(R::kFlimLoop, true, false, true)),
         {kBegin, 0xFFFFFFF6u, 1, 2, kEnd}, {4}},
        {"sub-devices of the mask", rule(R::kStandard, true, false, false, 3),
         {kSub, 0, kBegin, kSub, 1, kBegin, kSub, 0, kEnd, kSub, 1, kEnd}, {11}},
        {"a sub-device number of an end's form", rule(R::kStandard, true, false, false, 3),
         {kSub, kEnd, kBegin, kEnd, kSub, 1, kEnd}, {6}},
        {"64 bits: only a whole word is a sign", rule(R::kStandard, false, true),
         {k64 | kBegin, kEnd, 0x00000005FFFFFFFFull, k64 | kEnd}, {3}},
        {"64 bits: the number in the sign's high half", rule(R::kStandard, true, true, false, 3),
         {0x00000001FFFFFFF2ull, k64 | kBegin, k64 | kEnd, 0x00000000FFFFFFF2ull, k64 | kEnd}, {4}},
    };
    for (const Row& r : rows) EXPECT_EQ(ends_at(r.rule, r.words), r.ends) << r.name;
}

// After a start, the rest of an exposure that began before it counts in no measurement, as
// in the decoding; a stream that never showed a begin counts from the start.
TEST(ExposureEndFinder, AStartWaitsForTheNextBegin) {
    dp::ExposureEndFinder f(rule(R::kStandard, true));
    EXPECT_EQ(f.word(100), 0u);
    f.start();
    EXPECT_EQ(f.word(kEnd), 1u);
    EXPECT_EQ(f.word(kBegin), 0u);
    EXPECT_EQ(f.word(101), 0u);
    f.start();
    for (std::uint64_t w : {std::uint64_t{kStat}, std::uint64_t{kEnd}, std::uint64_t{kEnd}}) EXPECT_EQ(f.word(w), 0u);
    EXPECT_EQ(f.word(kBegin), 0u);
    EXPECT_EQ(f.word(kEnd), 1u);
}

}  // namespace
