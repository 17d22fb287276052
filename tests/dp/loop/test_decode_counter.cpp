// The counter decoding loop: counts per time bin become TDC events, both word protocols,
// exposures opened by 0x...FC/FB and ended by 0x...F0 only, the total in statistics word 0.
#include <gtest/gtest.h>

#include <random>

#include "small_loop_fixture.h"
#include "support/pipe_events.h"
#include "udps/BufferPipe.h"
#include "udps/LegacyHistoPipes.h"

using streamgen::SlotStream;
using streamgen::counter_word0;
using streamgen::counter_word1;

namespace {

std::vector<std::uint64_t> times(const dptest::OutputRecorder& out) {
    std::vector<std::uint64_t> t;
    for (auto& e : out.tdc) t.push_back(e.time);
    return t;
}

struct CounterCase {
    const char* name;
    int protocol;
    std::vector<std::uint32_t> words;  // between the exposure begin and end
    std::vector<std::uint64_t> times;
};

// Reads are cut to whole 8-byte units, so every stream here is a whole number of them.
TEST(CounterLoop, CountsBecomeEventsAtTheirBins) {
    const CounterCase cases[] = {
        {"protocol 0: nibbles 1 and 2 in the first word", 0, {counter_word0({1, 2})}, {8, 9, 9}},
        {"protocol 0: a zero word advances the bin", 0, {0, counter_word0({0, 0, 0, 0, 0, 0, 0, 1})}, {23}},
        {"protocol 0: all eight nibbles", 0, {counter_word0({1, 1, 1, 1, 1, 1, 1, 1})}, {8, 9, 10, 11, 12, 13, 14, 15}},
        {"protocol 1: 5 bins skipped, count 3", 1, {counter_word1(5, {3})}, {20, 20, 20}},
        {"protocol 1: the bin moves on by one after the word", 1, {counter_word1(5, {3}), counter_word1(0, {0, 1})},
         {20, 20, 20, 25}},
        {"protocol 1: a zero word advances the bin", 1, {0, counter_word1(0, {0, 0, 0, 1})}, {7}},
        {"protocol 2 decodes as protocol 1", 2, {counter_word1(1, {0, 2})}, {5, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dptest::SmallRig rig;
        rig.settings.eom_sign = 0xFFFFFFF0u;
        SlotStream s;
        s.sign(12);
        for (auto w : c.words) s.slot(w);
        s.sign(0);
        rig.run_counter(s.align(64).bytes(), c.protocol);
        EXPECT_EQ(times(rig.out), c.times);
        ASSERT_EQ(rig.out.statistics.size(), 1u);
        EXPECT_EQ(rig.out.statistics[0].counters[0], c.times.size());
        EXPECT_EQ(rig.eom.count, 1);
        for (auto& e : rig.out.tdc) {
            EXPECT_EQ(e.channel, 0u);
            EXPECT_EQ(e.start_counter, 0u);
        }
    }
}

TEST(CounterLoop, ExposureCallsInOrderAndOnlyF0EndsIt) {
    dptest::SmallRig rig;
    rig.settings.keep_open = true;
    SlotStream s;
    s.sign(12).slot(counter_word0({1})).sign(15).sign(12).slot(counter_word0({0, 1})).sign(0);
    rig.run_counter(s.bytes(), 0);
    // 0x...FF ends nothing and the second 0x...FC inside the exposure changes nothing: the
    // bin keeps counting.
    EXPECT_EQ(times(rig.out), (std::vector<std::uint64_t>{8, 17}));
    EXPECT_EQ(rig.out.calls, (std::vector<std::string>{"Alloc", "PushTdcEvent", "PushTdcEvent", "PushStatistics",
                                                       "Push", "eom"}));
    EXPECT_EQ(rig.host.stop_inputs, std::vector<bool>{false});
    EXPECT_FALSE(rig.state.running.load());
    EXPECT_TRUE(rig.state.ended.load());
    EXPECT_TRUE(rig.common.eom_done[0].load());
}

TEST(CounterLoop, EventsOutsideExposuresAndTheTotalClearedAtBegin) {
    dptest::SmallRig rig;
    SlotStream s;
    // before the first begin: decoded, counted into word 0, which the begin clears
    s.slot(counter_word0({2}));
    s.sign(12).slot(counter_word0({1})).sign(0);
    s.slot(counter_word0({0, 1}));  // after the end: the exposure's buffers are handed over
    s.sign(12).slot(counter_word0({0, 0, 3})).sign(0);
    rig.run_counter(s.bytes(), 0);
    EXPECT_EQ(times(rig.out), (std::vector<std::uint64_t>{8, 8, 8, 10, 10, 10}));
    ASSERT_EQ(rig.out.statistics.size(), 2u);
    EXPECT_EQ(rig.out.statistics[0].counters[0], 1u);
    EXPECT_EQ(rig.out.statistics[1].counters[0], 3u);
    EXPECT_EQ(rig.eom.count, 2);
}

// A full statistics block is always followed by the end of the exposure, with or without new
// signs: a missing end sign is supplied and the word is then read as any word after an
// exposure (counts there belong to none), and a block one value short (its end sign taken as its last value) keeps the next
// exposure's begin.
TEST(CounterLoop, StatisticsBlockEndsTheExposure) {
    for (const bool new_signs : {true, false}) {
        SCOPED_TRACE(new_signs ? "new signs" : "old signs");
        const std::uint32_t eom_sign = new_signs ? 0xFFFFFFF0u : 0xFFFFFFFFu;
        {
            dptest::SmallRig rig;
            rig.settings.eom_sign = eom_sign;
            SlotStream s;
            // In a stream that shows begins; in a 32-bit stream every slot of the block is a
            // value, a first value of 0xFFFFFFFF too
            s.sign(12).sign(11);
            for (std::uint32_t k = 0; k < 64; ++k) s.slot(k == 0 ? 0xFFFFFFFFu : k);
            s.slot(counter_word0({1})).slot(counter_word0({0, 1})).sign(0);
            rig.run_counter(s.align(64).bytes(), 0);
            EXPECT_TRUE(times(rig.out).empty());
            ASSERT_EQ(rig.out.statistics.size(), 1u);
            EXPECT_EQ(rig.eom.count, 1);
            EXPECT_EQ(rig.out.statistics[0].counters[0], 0u);
        }
        {
            dptest::SmallRig rig;
            rig.settings.eom_sign = eom_sign;
            SlotStream s;
            s.sign(12).slot(counter_word0({2})).sign(11);
            for (std::uint32_t k = 0; k < 63; ++k) s.slot(k);
            s.sign(0).sign(12).slot(counter_word0({0, 1})).sign(0);
            rig.run_counter(s.align(64).bytes(), 0);
            EXPECT_EQ(rig.eom.count, 2);
            ASSERT_EQ(rig.out.statistics.size(), 2u);
            EXPECT_EQ(rig.out.statistics[0].counters[0], 2u);
            EXPECT_EQ(rig.out.statistics[1].counters[0], 1u);
            EXPECT_EQ(times(rig.out), (std::vector<std::uint64_t>{8, 8, 9}));
        }
    }
}

// A statistics value of the sub-device sign's form skips no slot: the slot after the block
// still ends the exposure.
TEST(CounterLoop, StatisticsValueOfTheSubdeviceSignsFormIsAValue) {
    dptest::SmallRig rig;
    rig.settings.eom_sign = 0xFFFFFFF0u;
    SlotStream s;
    s.sign(12).sign(11);
    for (std::uint32_t k = 0; k < 64; ++k) s.slot(k == 5 || k == 63 ? 0xFFFFFFF2u : k);
    s.sign(0).sign(12).slot(counter_word0({0, 1})).sign(0);
    rig.run_counter(s.align(64).bytes(), 0);
    EXPECT_EQ(rig.eom.count, 2);
    EXPECT_EQ(times(rig.out), std::vector<std::uint64_t>{9});
}

TEST(CounterLoop, SkipRingAndReadsOfAnySize) {
    SlotStream s;
    s.sign(12).skip_next().slot(counter_word0({5})).skip_next().skip_next().slot(1).slot(1);
    for (unsigned k = 0; k < 200; ++k) s.slot(counter_word0({k % 3, 1}));
    s.sign(0);
    dptest::SmallRig whole;
    whole.run_counter(s.bytes(), 0);
    // The skipped words count nothing; the second of two signs in a row is the first one's
    // number, so the two words after it are data.
    ASSERT_EQ(whole.out.tdc.size(), 199u + 2u + 200u);
    EXPECT_EQ(whole.out.tdc.front().time, 8u);  // the first of those words
    for (std::size_t size : {1u, 3u, 7u, 248u, 1000u}) {
        SCOPED_TRACE(size);
        dptest::SmallRig rig;
        rig.run_counter(s.bytes(), 0, {size});
        EXPECT_EQ(times(rig.out), times(whole.out));
        // reads ask for at most 248 bytes
        for (auto c : rig.reader.capacities) EXPECT_LE(c, 248u);
    }
}

TEST(CounterLoop, WideStreamSkipsTheHighHalvesOfTheStatisticsBlock) {
    dptest::SmallRig rig;
    rig.settings.stream_bits = 64;
    rig.settings.eom_sign = 0xFFFFFFF0u;
    SlotStream s;
    s.sign(11).slot(0xFFFFFFFFu);  // the 64-bit 0x...FB
    for (std::uint32_t k = 0; k < 64; ++k) s.slot(k).slot(0xABCDu);
    s.sign(0).slot(0xFFFFFFFFu);
    s.sign(12).slot(0xFFFFFFFFu).slot(counter_word0({0, 1})).slot(0).sign(0).slot(0xFFFFFFFFu);
    rig.run_counter(s.bytes(), 0);
    // The block and the end after it come before any exposure (no start opened one here): a
    // block opens none, so only the begin's exposure ends.
    EXPECT_EQ(rig.eom.count, 1);
    EXPECT_EQ(times(rig.out), std::vector<std::uint64_t>{9});
}

TEST(CounterLoop, RandomWordsStayInBounds) {
    std::mt19937 rng(18);
    for (int round = 0; round < 20; ++round) {
        std::vector<unsigned char> bytes(4000);
        for (auto& b : bytes) b = static_cast<unsigned char>(rng() % 7 == 0 ? 0xFF : rng());
        dptest::SmallRig rig;
        rig.settings.stream_bits = round % 2 ? 64 : 32;
        rig.run_counter(bytes, round % 3, {static_cast<std::size_t>(1 + rng() % 300)});
        EXPECT_EQ(rig.count("PushStatistics"), static_cast<std::size_t>(rig.eom.count));
    }
}

// A board delivers what it has: a delivery that ends with a 32-bit word, its exposure's end
// sign among them, is decoded whole and completes that exposure without waiting for more.
TEST(CounterLoop, ADeliveryOfAnOddNumberOfWordsIsDecodedWhole) {
    SlotStream s;
    s.sign(12).slot(counter_word0({1})).sign(0);
    s.sign(12).slot(counter_word0({0, 1})).sign(0);
    s.sign(12).slot(counter_word0({0, 0, 1})).sign(0);
    for (std::size_t size : {4u, 12u, 20u, 36u}) {
        SCOPED_TRACE(size);
        dptest::SmallRig rig;
        rig.run_counter(s.bytes(), 0, {size});
        EXPECT_EQ(rig.eom.count, 3);
        EXPECT_EQ(times(rig.out), (std::vector<std::uint64_t>{8, 9, 10}));
    }
}

// In a stream that has shown no begin sign an exposure is under way from every end on, a start
// in between or not: the counts after an end are the next exposure's, its bins counted from
// the end. (No start opened an exposure before the first end here, and its block opens none:
// the first end ends nothing.)
TEST(CounterLoop, WithoutBeginsCountsAfterAnEndBelongToTheNextExposureAcrossAStart) {
    dptest::SmallRig rig;
    SlotStream first, second;
    first.slot(counter_word0({1})).stats_seq(0).sign(0);
    second.slot(counter_word0({0, 1})).stats_seq(0).sign(0);
    rig.reader.script(first.bytes(), {1u << 20});
    rig.reader.marks.push_back({1, dptest::measurement_start(2)});
    rig.run_counter(second.bytes(), 0);
    EXPECT_EQ(times(rig.out), (std::vector<std::uint64_t>{8, 9}));
    EXPECT_EQ(rig.eom.count, 1);
}

// A sub-device sign whose number never came is among the bytes the loop drops at a mark, so the
// board delivers it again and a start drops no number: after a start the sub-device is the one
// the stream named last, and the first begin is taken whatever the device's sub-devices.
TEST(CounterLoop, AfterAStartTheSubdeviceIsTheOneTheStreamNamedLast) {
    struct Case {
        std::uint32_t mask;
        std::vector<std::uint64_t> times;
    };
    for (const Case& c : {Case{3, {8, 9}}, Case{1, {8, 9}}}) {
        SCOPED_TRACE(c.mask);
        dptest::SmallRig rig;
        rig.settings.subdevice_mask = c.mask;
        SlotStream first, second;
        first.sign(2).slot(0).sign(12).slot(counter_word0({1})).sign(0);
        second.slot(1).sign(12).slot(counter_word0({0, 1})).sign(0);
        second.sign(2).slot(0).sign(12).slot(counter_word0({0, 0, 1})).sign(0);
        rig.reader.script(first.bytes(), {1u << 20});
        rig.reader.marks.push_back({1, dptest::measurement_start(2)});
        rig.run_counter(second.bytes(), 0);
        EXPECT_EQ(times(rig.out), c.times);
        EXPECT_EQ(rig.eom.count, 2);
    }
}

// Events before the first exposure begin wait in the registry's cache while no exposure is
// under way; the begin drops them as it gives the pipes their buffers, so they count in no
// exposure, as the loop drops counts after an end (never in a buffer handed over).
TEST(CounterLoop, EventsBeforeTheFirstBeginCountInNoExposure) {
    struct RegistryEnv {
        using Output = iProcessorDataOutput;
        using Eom = dptest::FakeEom;
    };
    BufferPipeList reg;
    const DataPipeTDCLegacyHistoAllChannelsTogetherParams p{0, 32, 0, nullptr, nullptr};
    const int id = reg.add(&p).get();
    dptest::SmallRig rig;
    dptest::FakeEom eom;
    SlotStream s;
    s.slot(counter_word0({5})).sign(12).slot(counter_word0({0, 2})).sign(15);
    s.slot(counter_word0({0, 0, 0, 4})).sign(0);  // outside the exposure, but the buffer is current
    rig.reader.script(s.bytes(), {1u << 20});
    using Loop = dp0::CounterLoop<RegistryEnv>;
    rig.settings.eom_sign = 0xFFFFFFF0u;
    Loop loop(Loop::Refs{reg, eom, rig.common, rig.state, rig.host, [&] { return rig.input(); }}, rig.settings, 0);
    loop.run();
    void* buf = nullptr;
    ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0, BufferPipeList::Opener::Legacy), 0);
    const auto* h = static_cast<const std::uint32_t*>(buf);
    std::vector<std::uint32_t> expected(32, 0);
    expected[9] = 2;
    expected[19] = 4;
    EXPECT_EQ(std::vector<std::uint32_t>(h, h + 32), expected);
    EXPECT_EQ(eom.count, 1);
}

}  // namespace

#include "support/capture.h"

namespace {

// "control:SaveBulk" without simulation: every read's whole words go to the bulk file in the
// stream's own framing, without empty words and dummy signs; in simulation nothing is written.
TEST(SmallLoopBulk, WholeWordsOfEveryReadAreDumped) {
    struct Case {
        const char* name;
        bool camera;
        unsigned bits;
        bool simulation;
        const char* text;
    };
    const Case cases[] = {
        {"counter, 32-bit", false, 32, false, "FFFFFFFC\n00000021\nFFFFFFF0\n"},
        {"counter, 64-bit", false, 64, false, "00000021FFFFFFFC\nFFFFFFFFFFFFFFF0\n"},
        {"camera, 32-bit", true, 32, false, "FFFFFFFC\n00000021\nFFFFFFF0\n"},
        {"camera, simulation", true, 32, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testcap::TempDir dir;
        dptest::SmallRig rig;
        rig.settings.save_bulk = true;
        rig.settings.simulation = c.simulation;
        rig.settings.bulk_file = dir.file("bulk.txt");
        rig.settings.stream_bits = c.bits;
        SlotStream s;
        s.sign(12).slot(0x21).sign(14).sign(3).sign(0);
        if (c.bits == 64) s.slot(0xFFFFFFFFu);
        else s.sign(14);
        if (c.camera)
            rig.run_camera(s.bytes(), {5});
        else
            rig.run_counter(s.bytes(), 0, {5});
        std::string text;
        if (std::FILE* f = std::fopen(rig.settings.bulk_file.c_str(), "r")) {
            char buf[256];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            std::fclose(f);
        }
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace

// A timer end where the measurement is not timed (the board found its recording to bring
// ends: the start began no exposure) goes nowhere. Such a mark cuts nothing: the counts are
// those of the stream without it (a sub-device sign's number after it is its number, a word it
// cuts short is read whole, a statistics block it falls in goes on).
TEST(CounterLoop, ATimerEndTheGateIgnoresCutsNothing) {
    SlotStream s;
    s.sign(12).slot(counter_word0({1}));
    for (int k = 0; k < 24; ++k) s.slot(counter_word0({0, 1}));
    s.sign(0).sign(12).sign(2).slot(1).slot(counter_word0({0, 0, 1})).sign(11);
    for (std::uint32_t v = 0; v < 64; ++v) s.slot(v == 3 ? 0xFFFFFFF0u : v);
    s.sign(12).slot(counter_word0({1, 1})).sign(0);
    const auto bytes = s.bytes();
    const auto run = [&bytes](std::vector<std::size_t> sizes, bool timer) {
        dptest::SmallRig rig;
        if (timer) rig.reader.marks.push_back({3, dptest::replay_mark(StreamMark::kEnd, true)});
        rig.run_counter(bytes, 0, std::move(sizes));
        return std::make_pair(times(rig.out), rig.eom.count);
    };
    const auto through = run({8, 96, 1u << 20}, false);
    ASSERT_EQ(through.second, 3) << "the stream's three ends";
    struct Case {
        const char* where;
        std::size_t cut;  // bytes of the third read
    };
    for (const Case& c : {Case{"between a sub-device sign and its number", 12}, Case{"inside a word", 18},
                          Case{"inside a statistics block", 36}}) {
        SCOPED_TRACE(c.where);
        EXPECT_EQ(run({8, 96, c.cut, 1u << 20}, true), through);
    }
}
