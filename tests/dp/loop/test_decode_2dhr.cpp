// The high-resolution 2D loop with a scripted quadruple processor: exposures, the skip ring,
// start-counter extension, TDC and DLD events, statistics blocks and the debug-5 pushes.
#include <gtest/gtest.h>

#include <random>

#include "dp/loop/DLD_dp_2dhr.h"
#include "small_loop_fixture.h"

namespace {

struct HrCache {
    std::int32_t dif1 = 0, dif2 = 0, sum_dif = 0;
    std::uint64_t time = 0;
};

// Completes a set at channel 11 with fixed differences and the hit's time + 1000.
class ScriptedProcessor {
public:
    enum TimeSource : int { Mean = 0, Fourth = 1 };
    static inline int made = 0;
    static inline int ends = 0;
    ScriptedProcessor(const DldParams::Aperture&, HrCache& c, TimeSource s) : cache_(c), source_(s) { ++made; }
    bool process_data(std::uint32_t c, std::uint64_t t, std::uint64_t) {
        if (c != 11) return false;
        cache_.dif1 = 5;
        cache_.dif2 = 7;
        cache_.time = t + 1000;
        return true;
    }
    std::vector<std::int32_t> get_sum_difs() const {
        if (source_ == Fourth) return {-3000, 1, 2, 3};
        return {-3000, 1, 2};
    }
    void end_of_measurement() { ++ends; }

private:
    HrCache& cache_;
    TimeSource source_;
};

class NoTransformation final : public iTransformation {
public:
    void apply(const DldParams&, int&, int&, bool, Quadrant) override {}
    void refresh() override {}
};

struct HrEnv {
    using Output = dptest::OutputRecorder;
    using Eom = dptest::EomRecorder;
    using Processor = ScriptedProcessor;
    using Cache = HrCache;
};

// Time in bits 0-19, start counter in 20-23, channel in 24-27 (the high half of a 64-bit
// word stays 0).
std::uint64_t hit(unsigned channel, unsigned sc, unsigned time) {
    return (std::uint64_t{channel} << 24) | (std::uint64_t{sc} << 20) | time;
}

template <class W>
struct HrRig {
    dptest::SmallRig base;
    TdcParams tdc;
    DldParams dld;
    dp0::LegacyOutputs legacy;
    NoTransformation transform;
    dp0::HrSettings hr;
    std::vector<std::uint64_t> words;

    HrRig() {
        auto& f = tdc.stream_format;
        f.total_bits_length = sizeof(W) * 8;
        f.time_data_offset = 0, f.time_data_length = 20;
        f.start_counter_offset = 20, f.start_counter_length = 4;
        f.channel_offset = 24, f.channel_length = 4;
        tdc.stream_mask64[FF_TIME_DATA] = 0xFFFFF;
        tdc.stream_mask64[FF_START_COUNTER] = 0xF;
        tdc.stream_mask64[FF_CHANNEL] = 0xF;
        base.settings.stream_bits = sizeof(W) * 8;
    }
    HrRig& w(std::uint64_t v) {
        words.push_back(v);
        return *this;
    }
    HrRig& sign(unsigned low) { return w(static_cast<W>(~W{0xF}) | low); }
    void run(std::vector<std::size_t> sizes = {1u << 20}) {
        std::vector<unsigned char> bytes;
        for (auto v : words)
            for (unsigned b = 0; b < sizeof(W); ++b) bytes.push_back(static_cast<unsigned char>(v >> (8 * b)));
        base.reader.script(bytes, std::move(sizes));
        using Loop = dp0::HrLoop<HrEnv, W>;
        auto loop = std::make_unique<Loop>(
            typename Loop::Refs{tdc, dld, base.out, base.eom, base.common, base.state, legacy, base.host, transform,
                                [this] { return base.input(); }},
            base.settings, hr);
        loop->run();
    }
};

template <class W>
class HrLoopTest : public testing::Test {};
using Widths = testing::Types<std::uint32_t, std::uint64_t>;
TYPED_TEST_SUITE(HrLoopTest, Widths);

TYPED_TEST(HrLoopTest, TwelveHitsGiveTwelveTdcEventsAndOneDldEvent) {
    HrRig<TypeParam> rig;
    rig.dld.shift_x = 100, rig.dld.offset_x = 3, rig.dld.shift_y = 200, rig.dld.offset_y = 4;
    rig.dld.iTimeOffset = 10;
    rig.w(hit(1, 0, 9));  // before the exposure: nothing
    rig.sign(12).sign(1);
    for (unsigned c = 0; c < 16; ++c) rig.w(hit(c, 2, 50 + c));
    rig.sign(12);  // a second begin changes nothing
    rig.sign(0);
    const int ends = ScriptedProcessor::ends;
    rig.run({37});
    auto& out = rig.base.out;
    ASSERT_EQ(out.tdc.size(), 16u);
    EXPECT_EQ(out.tdc[3].channel, 3u);
    EXPECT_EQ(out.tdc[3].start_counter, 2u);
    EXPECT_EQ(out.tdc[3].time, 53u);
    EXPECT_EQ(out.tdc[3].master_rst_counter, 1u);
    ASSERT_EQ(out.dld.size(), 1u);
    const auto& ap = rig.dld.aperture[0];
    EXPECT_EQ(out.dld[0].x, 5 - ap.dif1_min + 103);
    EXPECT_EQ(out.dld[0].y, 7 - ap.dif2_min + 204);
    EXPECT_EQ(out.dld[0].time, 61u + 1000u - 40u);
    EXPECT_EQ(std::count(out.calls.begin(), out.calls.end(), "Alloc"), 1);
    ASSERT_EQ(out.statistics.size(), 1u);
    const auto& rec = out.statistics[0].counters;
    for (unsigned c = 0; c < 16; ++c) EXPECT_EQ(rec[c], 1u) << c;
    EXPECT_EQ(rec[136], 1u);
    EXPECT_EQ(rec[128], 1u);
    EXPECT_EQ(rec[132], 1u);
    EXPECT_EQ(out.calls.back(), "eom");
    EXPECT_EQ(ScriptedProcessor::ends, ends + 1);
    for (auto c : rig.base.reader.capacities) EXPECT_LE(c, 1024u - sizeof(TypeParam));
}

TYPED_TEST(HrLoopTest, SkipRingStartCounterExtensionAndModulo) {
    HrRig<TypeParam> rig;
    rig.dld.uiModulo = 1u << 10;
    rig.sign(12).sign(5).sign(5).sign(4).sign(5);  // high part 3, snapshot 2
    rig.sign(2).w(hit(11, 0, 1));                  // skipped
    rig.w(hit(0, 0x3, 7)).w(hit(11, 0x9, 100)).sign(0);
    rig.run();
    auto& out = rig.base.out;
    ASSERT_EQ(out.tdc.size(), 2u);
    EXPECT_EQ(out.tdc[0].start_counter, 0x3u + (3u << 4));  // top bit clear: the high part
    EXPECT_EQ(out.tdc[1].start_counter, 0x9u + (2u << 4));  // top bit set: the snapshot
    ASSERT_EQ(out.dld.size(), 1u);
    EXPECT_EQ(out.dld[0].time, ((1100u << 5) % 1024u) >> 5);
}

// The word after a sub-device sign is its number even when it has the sign's form: the hit
// after it is decoded.
TYPED_TEST(HrLoopTest, ASubdeviceSignAsNumberSkipsNothingMore) {
    HrRig<TypeParam> rig;
    rig.sign(12).sign(2).sign(2).w(hit(11, 0, 8)).sign(0);
    rig.run();
    auto& out = rig.base.out;
    ASSERT_EQ(out.tdc.size(), 1u);
    EXPECT_EQ(out.tdc[0].time, 8u);
}

// In a stream that has shown a begin sign, the word after a full block ends the exposure and
// goes nowhere, as does every word before the next begin.
TYPED_TEST(HrLoopTest, StatisticsBlockThenAnyWordEndsTheExposure) {
    HrRig<TypeParam> rig;
    rig.sign(12).sign(11);
    const unsigned block = sizeof(TypeParam) == 8 ? 32 : 64;
    for (unsigned k = 0; k < block; ++k) rig.w(k);
    rig.w(hit(11, 0, 5));        // ends the exposure, not decoded
    rig.w(hit(11, 0, 6));        // outside: nothing
    rig.sign(12).w(hit(11, 0, 7)).sign(15).sign(0);  // 0x...FF ends nothing
    rig.run();
    auto& out = rig.base.out;
    EXPECT_EQ(rig.base.eom.count, 2);
    ASSERT_EQ(out.tdc.size(), 1u);
    EXPECT_EQ(out.tdc[0].time, 7u);
}

// In a stream that has shown no begin sign an exposure is under way from every end on: the
// word after a full block, and the hits after it, are the next exposure's, which the first
// begin joins. The block itself, before any exposure (no start opened one here), opens none:
// the end it supplies ends nothing.
TYPED_TEST(HrLoopTest, WithoutBeginsTheExposureAfterABlocksEndIsUnderWay) {
    HrRig<TypeParam> rig;
    rig.sign(11);
    const unsigned block = sizeof(TypeParam) == 8 ? 32 : 64;
    for (unsigned k = 0; k < block; ++k) rig.w(k);
    rig.w(hit(11, 0, 5)).w(hit(11, 0, 6));
    rig.sign(12).w(hit(11, 0, 7)).sign(0);
    rig.run();
    auto& out = rig.base.out;
    EXPECT_EQ(rig.base.eom.count, 1);
    std::vector<std::uint64_t> times;
    for (const auto& e : out.tdc) times.push_back(e.time);
    EXPECT_EQ(times, (std::vector<std::uint64_t>{5, 6, 7}));
}

// A block one value short takes the end sign as its last value: the next exposure's begin
// then ends the exposure and still begins the next one, whose hits are decoded.
TYPED_TEST(HrLoopTest, StatisticsBlockOneValueShortKeepsTheNextExposure) {
    HrRig<TypeParam> rig;
    rig.sign(12).w(hit(1, 0, 4)).sign(11);
    const unsigned block = sizeof(TypeParam) == 8 ? 32 : 64;
    for (unsigned k = 0; k + 1 < block; ++k) rig.w(k);
    rig.sign(0);
    rig.sign(12).w(hit(2, 0, 7)).sign(0);
    rig.run();
    auto& out = rig.base.out;
    EXPECT_EQ(rig.base.eom.count, 2);
    EXPECT_EQ(rig.base.count("Alloc"), 2u);
    ASSERT_EQ(out.tdc.size(), 2u);
    EXPECT_EQ(out.tdc[1].time, 7u);
}

// 64 bits: both forms of the sub-device sign, the full-width one followed by its number and
// the board's with the number in its high half, are signs, not hits.
// A sub-device sign whose number never came is among the bytes the loop drops at a mark, so the
// board delivers it again and a start drops no number: after a start the sub-device is the one
// the stream named last, and the first begin is taken whatever the device's sub-devices.
TYPED_TEST(HrLoopTest, AfterAStartTheSubdeviceIsTheOneTheStreamNamedLast) {
    struct Case {
        std::uint32_t mask;
        std::vector<std::uint64_t> times;
    };
    for (const Case& c : {Case{3, {1, 2}}, Case{1, {1, 2}}}) {
        SCOPED_TRACE(c.mask);
        HrRig<TypeParam> rig;
        rig.base.settings.subdevice_mask = c.mask;
        rig.sign(2).w(0).sign(12).w(hit(0, 0, 1)).sign(0);
        rig.w(1).sign(12).w(hit(0, 0, 2)).sign(0);
        rig.sign(2).w(0).sign(12).w(hit(0, 0, 3)).sign(0);
        rig.base.reader.marks.push_back({1, dptest::measurement_start(2)});
        rig.run({5 * sizeof(TypeParam), 1u << 20});
        std::vector<std::uint64_t> times;
        for (const auto& e : rig.base.out.tdc) times.push_back(e.time);
        EXPECT_EQ(times, c.times);
        EXPECT_EQ(rig.base.eom.count, 2);
    }
}

TEST(HrLoop64, BothFormsOfTheSubdeviceSignAreSigns) {
    HrRig<std::uint64_t> rig;
    rig.sign(12).w(0x00000000FFFFFFF2ull).w(hit(1, 0, 4)).w(0x00000003FFFFFFF2ull).sign(2).w(1).w(hit(2, 0, 5)).sign(0);
    rig.run();
    auto& out = rig.base.out;
    ASSERT_EQ(out.tdc.size(), 2u);
    EXPECT_EQ(out.tdc[0].time, 4u);
    EXPECT_EQ(out.tdc[1].time, 5u);
    EXPECT_EQ(rig.base.eom.count, 1);
}

// A statistics value of the sub-device sign's form skips no word: the word after the block
// still ends the exposure.
TYPED_TEST(HrLoopTest, StatisticsValueOfTheSubdeviceSignsFormIsAValue) {
    HrRig<TypeParam> rig;
    rig.sign(12).sign(11);
    const unsigned block = sizeof(TypeParam) == 8 ? 32 : 64;
    for (unsigned k = 0; k < block; ++k) k == 5 ? rig.sign(2) : rig.w(k);
    rig.sign(0);
    rig.sign(12).w(hit(11, 0, 7)).sign(0);
    rig.run();
    EXPECT_EQ(rig.base.eom.count, 2);
    ASSERT_EQ(rig.base.out.tdc.size(), 1u);
    EXPECT_EQ(rig.base.out.tdc[0].time, 7u);
}

TYPED_TEST(HrLoopTest, DebugFivePushesTheSumDifferences) {
    for (int source : {0, 1}) {
        HrRig<TypeParam> rig;
        rig.hr.debug_level = 5;
        rig.hr.time_source = source;
        rig.sign(12).w(hit(11, 0, 5)).sign(0);
        rig.run();
        std::vector<std::uint64_t> times;
        for (auto& e : rig.base.out.dld) times.push_back(e.time);
        std::vector<std::uint64_t> want{0, 2501, 3002};
        if (source == 1) want.push_back(3503);
        EXPECT_EQ(times, want);
    }
}

TYPED_TEST(HrLoopTest, RandomWordsStayInBounds) {
    std::mt19937_64 rng(2020);
    for (int round = 0; round < 10; ++round) {
        HrRig<TypeParam> rig;
        for (int k = 0; k < 2000; ++k) {
            if (rng() % 4 == 0)
                rig.sign(static_cast<unsigned>(rng() % 16));
            else
                rig.w(static_cast<TypeParam>(rng()));
        }
        rig.run({static_cast<std::size_t>(1 + rng() % 1100)});
        EXPECT_EQ(rig.base.count("PushStatistics"), static_cast<std::size_t>(rig.base.eom.count));
    }
}

}  // namespace

// A timer end where the measurement is not timed (the board found its recording to bring
// ends: the start began no exposure) goes nowhere. Such a mark cuts nothing: a sub-device
// sign's number after it is still its number, a word it cuts short is read whole.
TYPED_TEST(HrLoopTest, ATimerEndTheGateIgnoresCutsNothing) {
    constexpr std::size_t w = sizeof(TypeParam);
    struct Case {
        const char* where;
        std::size_t cut;  // bytes of the third read
    };
    for (const Case& c : {Case{"between a sub-device sign and its number", 3 * w},
                          Case{"inside a word", 4 * w + w / 2}}) {
        SCOPED_TRACE(c.where);
        HrRig<TypeParam> rig;
        rig.sign(12).w(hit(0, 0, 1));
        for (int k = 0; k < 8; ++k) rig.w(hit(0, 0, 2));
        rig.sign(0).sign(12).sign(2).w(1).w(hit(0, 0, 5)).sign(0);
        auto& marks = rig.base.reader.marks;
        marks.push_back({3, dptest::replay_mark(StreamMark::kEnd, true)});
        rig.run({2 * w, 8 * w, c.cut, 1u << 20});
        std::vector<std::uint64_t> times;
        for (const auto& e : rig.base.out.tdc) times.push_back(e.time);
        EXPECT_EQ(times, (std::vector<std::uint64_t>{1, 2, 2, 2, 2, 2, 2, 2, 2, 5}));
        // The stream's two ends.
        EXPECT_EQ(rig.base.eom.count, 2);
    }
}
