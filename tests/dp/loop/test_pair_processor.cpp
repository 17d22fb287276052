// The 1D pair processor: pairing of line ends, the window, the counters and the
// time-over-threshold mode with the default correction curve.
#include <gtest/gtest.h>

#include "dp/loop/PairProcessor1D.h"

namespace {

struct Rig {
    DldParams::Aperture ap;
    dp0::ToT_CorrectionTable table{""};  // no file: the default curve everywhere
    dp0::ResultCache cache;
    dp0::PairProcessor1D p;
    explicit Rig(std::uint8_t channel_length = 5) : p(channel_length, table, ap, cache) {}
    // One hit of the given edge in time-over-threshold mode.
    bool edge(std::uint32_t c, std::uint32_t e, std::uint64_t t, std::uint64_t tag = 0) {
        p.edge = e;
        return p.process_data(c, t, tag);
    }
};

TEST(PairProcessor1D, TheOddAndEvenEndsOfALineGiveDifferenceLineAndMeanTimes) {
    Rig r;
    EXPECT_FALSE(r.p.tot_mode());
    EXPECT_FALSE(r.p.process_data(6, 1000, 9));
    EXPECT_TRUE(r.p.process_data(7, 1100, 9));
    EXPECT_EQ(r.cache.hit_time[0], 1100u);  // channel 7 (odd)
    EXPECT_EQ(r.cache.hit_time[1], 1000u);  // channel 6
    EXPECT_EQ(r.cache.dif1, 100);
    EXPECT_EQ(r.cache.dif2, 3);             // line number
    EXPECT_EQ(r.cache.hit_time[3], 1050u - 7 / 4);
    EXPECT_EQ(r.cache.hit_time[2], 1050u - 7 / 4 + 3);
    EXPECT_EQ(r.p.pair_counts[3], 1u);
    EXPECT_EQ(r.p.hit_counts[6], 1u);
    EXPECT_EQ(r.p.hit_counts[7], 1u);
    // Both ends were used: a new end alone gives nothing.
    EXPECT_FALSE(r.p.process_data(6, 2000, 9));
}

TEST(PairProcessor1D, EndsOfDifferentStartsDoNotPair) {
    Rig r;
    r.p.process_data(2, 1000, 1);
    EXPECT_FALSE(r.p.process_data(3, 1010, 2));
    EXPECT_TRUE(r.p.process_data(2, 1005, 2));
    EXPECT_EQ(r.cache.dif1, 5);
}

TEST(PairProcessor1D, TheWindowIncludesItsMinimumAndTheCacheIsWrittenEvenWhenRefused) {
    Rig r;
    r.ap.dif1_min = -10;
    r.ap.dif1_max = 10;
    r.p.process_data(0, 1000, 0);
    EXPECT_FALSE(r.p.process_data(1, 1010, 0));  // dif1 = max: refused
    EXPECT_EQ(r.cache.dif1, 10);                 // but written
    EXPECT_EQ(r.p.pair_counts[0], 0u);
    // Both ends stay complete: a new odd end is paired with the stored even one.
    EXPECT_TRUE(r.p.process_data(1, 990, 0));    // dif1 = min: accepted
    EXPECT_EQ(r.cache.dif1, -10);
}

TEST(PairProcessor1D, MeanTimesFloorAndChannelsWithoutASlotAreDropped) {
    Rig r;
    r.p.process_data(1000, 7, 0);
    EXPECT_TRUE(r.p.process_data(1001, 8, 0));
    EXPECT_EQ(r.cache.hit_time[3], static_cast<std::uint64_t>(std::int64_t{7 - 250}));  // (15 >> 1) - 1001 / 4
    EXPECT_EQ(r.cache.dif2, 500);
    EXPECT_FALSE(r.p.process_data(1024, 10, 0));
    EXPECT_FALSE(r.p.process_data(0xFFFFFFFFu, 10, 0));
}

TEST(PairProcessor1D, TimeOverThresholdCorrectsEachEndThroughTheDefaultCurve) {
    struct Case {
        std::uint64_t tot;
        bool event;
        std::uint64_t added;  // to the earlier edge
    } cases[] = {{50, true, 15}, {150, true, 45}, {100, true, 30}, {200, true, 60}, {0, false, 0}, {201, false, 0}};
    for (auto c : cases) {
        Rig r(6);
        ASSERT_TRUE(r.p.tot_mode());
        // Channel 4: both edges; channel 5: both edges with a time over threshold of 50.
        r.edge(4, 0, 10000);
        r.edge(4, 1, 10000 + c.tot);
        r.edge(5, 0, 10020);
        const bool got = r.edge(5, 1, 10070);
        EXPECT_EQ(got, c.event) << c.tot;
        if (got) {
            EXPECT_EQ(r.cache.hit_time[1], 10000 + c.added) << c.tot;
            EXPECT_EQ(r.cache.hit_time[0], 10020u + 15u);
        }
        EXPECT_EQ(r.p.hit_counts[4], 1u);         // edge 0 of channel 4
        EXPECT_EQ(r.p.hit_counts[512 + 4], 1u);   // edge 1 of channel 4
        EXPECT_EQ(r.p.hit_counts[1024 + 4], 2u);  // both
    }
}

TEST(PairProcessor1D, TimeOverThresholdNeedsTheOtherEdgeOfTheSameStart) {
    Rig r(6);
    r.edge(4, 0, 10000, 1);
    r.edge(4, 0, 10010, 1);          // the same edge again replaces the stored one
    r.edge(4, 1, 10060, 2);          // the other edge of another start: stored as a first edge
    r.edge(5, 0, 10000, 2);
    EXPECT_FALSE(r.edge(5, 1, 10050, 2));  // channel 5 complete (10015), channel 4 not
    // Channel 4 holds edge 1 at 10060 (start 2) and gets edge 0 at 10020: tot 40 adds 12.
    EXPECT_TRUE(r.edge(4, 0, 10020, 2));
    EXPECT_EQ(r.cache.hit_time[1], 10032u);
    EXPECT_EQ(r.cache.hit_time[0], 10015u);
}

}  // namespace
