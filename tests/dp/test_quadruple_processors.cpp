// Quadruple processors: hand-made (channel, time, tag) hits into the shared result record.
#include <gtest/gtest.h>

#include <array>

#include "dp/QuadrupleProcessors.h"

namespace {

using Times = std::array<std::uint64_t, 4>;

// ---- four quadrants ----

struct Rig4Q {
    DldParams::Aperture ap[4];
    dp0::ResultCache cache;
    dp0::QuadrupleProcessor4Q p{ap, cache};
    // Hits of quadrant q with one tag; the result of the last.
    bool quad(std::uint32_t q, Times t, std::uint64_t tag) {
        bool r = false;
        for (std::uint32_t k = 0; k < 4; ++k) r = p.process_data(4 * q + k, t[k], tag);
        return r;
    }
};

TEST(QuadrupleProcessor4Q, ACompleteQuadrantGivesItsDifferencesSumAndQuadrant) {
    Rig4Q r;
    EXPECT_TRUE(r.quad(2, {1010, 1000, 1003, 1007}, 5));
    EXPECT_EQ(r.p.quadrant(), 2u);
    EXPECT_EQ(r.cache.dif1, 10);
    EXPECT_EQ(r.cache.dif2, -4);
    EXPECT_EQ(r.cache.sum_dif, 0);
    EXPECT_EQ(r.cache.time, 4020u);
    EXPECT_EQ(r.cache.hit_time[3], 1007u);
    EXPECT_EQ(r.p.present(), 0u);
    EXPECT_EQ(r.p.get_sum_difs(), (std::vector<std::int32_t>{0, 0, 0, 0}));
    // 16 and above wrap onto the 16 channels.
    EXPECT_TRUE(r.quad(4, {1, 1, 1, 1}, 5));
    EXPECT_EQ(r.p.quadrant(), 0u);
}

TEST(QuadrupleProcessor4Q, ANewTagDropsThePartialSetsOfEveryQuadrant) {
    Rig4Q r;
    r.p.process_data(0, 100, 7);
    r.p.process_data(1, 100, 7);
    r.p.process_data(2, 100, 7);
    // Quadrant 1 (its own tag still 0) starts with tag 8: quadrant 0's bits go, and its
    // X2 hit no longer completes it.
    r.p.process_data(4, 100, 8);
    EXPECT_EQ(r.p.present(), 1u << 4);
    EXPECT_FALSE(r.p.process_data(3, 100, 7));
    EXPECT_EQ(r.p.present(), (1u << 4) | (1u << 3));
}

TEST(QuadrupleProcessor4Q, FailingQuadrantsStayCompleteAndAreTriedInOrder) {
    Rig4Q r;
    r.ap[0].dif1_max = 5;  // quadrant 0 refuses a dif1 of 10
    // Every quadruple keeps its first tag (0) here, so no set is dropped.
    EXPECT_FALSE(r.quad(0, {110, 100, 100, 100}, 0));
    EXPECT_EQ(r.p.present(), 0xFu);
    // Quadrant 3 completes: quadrant 0 is tried first (still failing), then 3 is taken.
    EXPECT_TRUE(r.quad(3, {200, 200, 200, 200}, 0));
    EXPECT_EQ(r.p.quadrant(), 3u);
    EXPECT_EQ(r.p.present(), 0xFu);
    EXPECT_EQ(r.p.get_sum_difs()[0], 10);
    // A new X1 hit of quadrant 0 passes now.
    EXPECT_TRUE(r.p.process_data(0, 102, 0));
    EXPECT_EQ(r.p.quadrant(), 0u);
    EXPECT_EQ(r.cache.dif1, 2);
}

TEST(QuadrupleProcessor4Q, DifferencesBeyondSigned32BitsAreRefused) {
    Rig4Q r;
    r.ap[1].dif1_min = r.ap[1].dif2_min = INT32_MIN;
    // 2^31 - 1 apart: the difference still fits.
    EXPECT_TRUE(r.quad(1, {0, 0x7FFFFFFFull, 0, 0x7FFFFFFFull}, 1));
    EXPECT_EQ(r.cache.dif1, -0x7FFFFFFF);
    // 2^31 apart: refused, though the cut value (INT32_MIN) would pass the windows.
    EXPECT_FALSE(r.quad(1, {0, 0x80000000ull, 0, 0x80000000ull}, 2));
}

// ---- high resolution ----

struct RigHR {
    DldParams::Aperture ap;
    dp0::ResultCache cache;
    dp0::QuadrupleProcessor2DHR p;
    explicit RigHR(dp0::QuadrupleProcessor2DHR::TimeSource s) : p(ap, cache, s) {}
    bool quad(std::uint32_t q, Times t, std::uint64_t tag) {
        bool r = false;
        for (std::uint32_t k = 0; k < 4; ++k) r = p.process_data(4 * q + k, t[k], tag);
        return r;
    }
};

TEST(QuadrupleProcessor2DHR, ThreeConsistentQuadruplesGiveTheirMeans) {
    RigHR r(dp0::QuadrupleProcessor2DHR::MeanOfPositionQuadruples);
    EXPECT_FALSE(r.quad(0, {1010, 1000, 1000, 1000}, 3));
    EXPECT_FALSE(r.quad(1, {1011, 1000, 1000, 1001}, 3));
    EXPECT_TRUE(r.quad(2, {1012, 1000, 1000, 1002}, 3));
    EXPECT_EQ(r.cache.dif1, 11);
    EXPECT_EQ(r.cache.dif2, -1);  // (0 - 1 - 2) / 3
    EXPECT_EQ(r.cache.sum_dif, 10);
    EXPECT_EQ(r.cache.time, (4010u + 4012u + 4014u) / 3);
    EXPECT_EQ(r.p.get_sum_difs().size(), 3u);
}

TEST(QuadrupleProcessor2DHR, MeansRoundTowardZero) {
    RigHR r(dp0::QuadrupleProcessor2DHR::MeanOfPositionQuadruples);
    // dif1 values -1, -1, 0: sum -2, mean -0.67 -> 0 (toward zero, not -1).
    r.quad(0, {1000, 1001, 1000, 1000}, 1);
    r.quad(1, {1000, 1001, 1000, 1000}, 1);
    ASSERT_TRUE(r.quad(2, {1000, 1000, 1000, 1000}, 1));
    EXPECT_EQ(r.cache.dif1, 0);
}

TEST(QuadrupleProcessor2DHR, DeviationLimitsOfTheThreeMeasurements) {
    struct Case {
        std::uint64_t d0, d1, d2;  // dif1 of the three quadruples
        bool event;
    } cases[] = {{0, 500, 500, false}, {0, 499, 500, true}};
    for (auto c : cases) {
        RigHR r(dp0::QuadrupleProcessor2DHR::MeanOfPositionQuadruples);
        r.ap.sum_dif_min = -2000;
        r.ap.sum_dif_max = 2000;
        r.quad(0, {2000 + c.d0, 2000, 2000, 2000 + c.d0}, 1);
        r.quad(1, {2000 + c.d1, 2000, 2000, 2000 + c.d1}, 1);
        EXPECT_EQ(r.quad(2, {2000 + c.d2, 2000, 2000, 2000 + c.d2}, 1), c.event) << c.d1;
    }
    // Sums: quadruple 1 lies 1000 above quadruple 0; quadruple 2 1000 below is refused
    // (2000), 999 below passes (1999).
    struct SumCase {
        Times q2;
        bool event;
    } sums[] = {{{3750, 3750, 3750, 3750}, false}, {{3750, 3750, 3751, 3750}, true}};
    for (auto c : sums) {
        RigHR r(dp0::QuadrupleProcessor2DHR::MeanOfPositionQuadruples);
        r.quad(0, {4000, 4000, 4000, 4000}, 1);
        r.quad(1, {4250, 4250, 4250, 4250}, 1);
        EXPECT_EQ(r.quad(2, c.q2, 1), c.event) << c.q2[2];
    }
}

TEST(QuadrupleProcessor2DHR, TimeSourceDecidesTheChannelsNeededAndTheTime) {
    RigHR mean(dp0::QuadrupleProcessor2DHR::MeanOfPositionQuadruples);
    // Channels 12-15 are ignored by time source 0.
    mean.quad(3, {9, 9, 9, 9}, 1);
    mean.quad(0, {100, 100, 100, 100}, 1);
    mean.quad(1, {100, 100, 100, 100}, 1);
    EXPECT_TRUE(mean.quad(2, {100, 100, 100, 100}, 1));
    EXPECT_EQ(mean.cache.time, 400u);

    RigHR fourth(dp0::QuadrupleProcessor2DHR::FourthQuadruple);
    fourth.quad(0, {100, 100, 100, 100}, 1);
    fourth.quad(1, {100, 100, 100, 100}, 1);
    EXPECT_FALSE(fourth.quad(2, {100, 100, 100, 100}, 1));
    EXPECT_TRUE(fourth.quad(3, {7, 8, 9, 10}, 1));  // not tested against any window
    EXPECT_EQ(fourth.cache.time, 34u);
    EXPECT_EQ(fourth.p.get_sum_difs(), (std::vector<std::int32_t>{0, 0, 0, -4}));
}

TEST(QuadrupleProcessor2DHR, ANewTagRestartsEveryQuadruple) {
    RigHR r(dp0::QuadrupleProcessor2DHR::MeanOfPositionQuadruples);
    r.quad(0, {100, 100, 100, 100}, 1);
    r.quad(1, {100, 100, 100, 100}, 1);
    r.p.process_data(8, 100, 2);  // a new start
    r.p.process_data(9, 100, 1);  // the old tag again restarts too
    r.p.process_data(10, 100, 1);
    EXPECT_FALSE(r.p.process_data(11, 100, 1));
}

TEST(QuadrupleProcessor2DHR, QuadrupleZeroAlone) {
    RigHR r(dp0::QuadrupleProcessor2DHR::FourthQuadruple);
    for (std::uint32_t c = 0; c < 3; ++c) EXPECT_FALSE(r.p.process_data1(c, 500 + c, 4));
    EXPECT_TRUE(r.p.process_data1(3, 500, 4));
    EXPECT_EQ(r.cache.dif1, -1);
    EXPECT_EQ(r.cache.dif2, 2);
    EXPECT_EQ(r.cache.time, 2003u);
}

}  // namespace
