// Quadruple processors: hand-made (channel, time, tag) hits into the shared result record.
#include <gtest/gtest.h>

#include <array>

#include "dp/loop/QuadrupleProcessors.h"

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

namespace {

// ---- one detector ----

struct Rig2D {
    DldParams dld;
    ChannelRoleTable roles{};
    dp0::ToT_CorrectionTable table{""};
    dp0::ResultCache cache;
    std::unique_ptr<dp0::QuadrupleProcessor2D> p;
    explicit Rig2D(std::uint8_t channel_length = 5, std::uint64_t tolerance = 0) {
        dld.rawdata_mode_startctr_tolerance = tolerance;
        roles.fill(CHANNEL_ROLE_NONE);
        // X1 on TDC channel 4, X2 on 5, Y1 on 6, Y2 on 7.
        for (int k = 0; k < 4; ++k) roles[static_cast<std::size_t>(4 + k)] = k;
        p = std::make_unique<dp0::QuadrupleProcessor2D>(channel_length, roles, table, dld, cache);
    }
    bool quad(Times t, std::uint64_t tag) {
        bool r = false;
        for (std::uint32_t k = 0; k < 4; ++k) r = p->process_data(4 + k, t[k], tag);
        return r;
    }
    bool edge(std::uint32_t c, std::uint32_t e, std::uint64_t t, std::uint64_t tag) {
        p->edge = e;
        return p->process_data(c, t, tag);
    }
};

TEST(QuadrupleProcessor2D, FourEndsOfOneStartInsideTheWindowsGiveOneEvent) {
    Rig2D r;
    EXPECT_TRUE(r.quad({1000, 1000, 1000, 1000}, 3));
    EXPECT_EQ(r.cache.sum_dif, 0);
    EXPECT_EQ(r.p->present(), 0);
    EXPECT_TRUE(r.quad({2010, 2000, 2003, 2007}, 4));
    EXPECT_EQ(r.cache.dif1, 10);
    EXPECT_EQ(r.cache.dif2, -4);
    EXPECT_EQ(r.cache.hit_time[3], 2007u);
    // A channel of no end, and one past the map, belong to no set: they neither add an end
    // nor replace one, so a set of the four ends completes around them.
    EXPECT_FALSE(r.p->process_data(20, 5000, 5));
    EXPECT_EQ(r.p->present(), 0);
    EXPECT_FALSE(r.p->process_data(256, 5000, 5));
    EXPECT_EQ(r.p->present(), 0);
    r.p->process_data(4, 3000, 6);
    r.p->process_data(5, 3000, 6);
    r.p->process_data(6, 3000, 6);
    EXPECT_FALSE(r.p->process_data(20, 9000, 6));
    EXPECT_TRUE(r.p->process_data(7, 3000, 6));
    EXPECT_EQ(r.cache.hit_time[1], 3000u);
}

TEST(QuadrupleProcessor2D, StartsFurtherApartThanTheToleranceAreRefusedUntilReplaced) {
    Rig2D r(5, 0);
    r.p->process_data(4, 100, 7);
    r.p->process_data(5, 100, 7);
    r.p->process_data(6, 100, 8);  // one start later
    EXPECT_FALSE(r.p->process_data(7, 100, 7));
    EXPECT_TRUE(r.p->process_data(6, 100, 7));  // hit again with the common start

    Rig2D tolerant(5, 1);
    tolerant.p->process_data(4, 100, 7);
    tolerant.p->process_data(5, 100, 7);
    tolerant.p->process_data(6, 100, 8);
    EXPECT_TRUE(tolerant.p->process_data(7, 100, 7));
}

TEST(QuadrupleProcessor2D, ARefusedSetStaysCompleteAndIsTestedAgainOnTheNextHit) {
    Rig2D r;
    r.dld.aperture[0].dif1_max = 10;
    EXPECT_FALSE(r.quad({1010, 1000, 1000, 1010}, 1));  // dif1 = max
    EXPECT_EQ(r.p->present(), 15);
    EXPECT_TRUE(r.p->process_data(4, 1009, 1));  // X1 replaced: dif1 9
    EXPECT_EQ(r.cache.dif1, 9);
}

TEST(QuadrupleProcessor2D, AfterSuccessOrDropStoredFirstEdgesMatchNoLaterStart) {
    Rig2D r(6);
    // Every end gets both edges 50 apart: each time is its earlier edge + 15.
    for (std::uint32_t k = 0; k < 4; ++k) {
        EXPECT_FALSE(r.edge(4 + k, 0, 1000 + k, 1));
        EXPECT_EQ(r.edge(4 + k, 1, 1050 + k, 1), k == 3);
    }
    EXPECT_EQ(r.cache.hit_time[0], 1015u);
    EXPECT_EQ(r.cache.hit_time[3], 1018u);
    // A first edge stored before a drop does not complete with a later one of the same start.
    r.edge(4, 0, 3000, 2);
    r.p->drop_partial();
    r.edge(4, 1, 3050, 2);  // stored as a first edge: slot tag was reset
    EXPECT_EQ(r.p->present(), 0);
}

TEST(QuadrupleProcessor2D, EachSubdeviceKeepsItsOwnSetAcrossChoices) {
    Rig2D r;
    auto ends = [&](std::uint32_t sub, std::uint32_t from, std::uint32_t to, std::uint64_t t) {
        r.p->select_subdevice(sub);
        bool done = false;
        for (std::uint32_t k = from; k < to; ++k) done = r.p->process_data(4 + k, t + k, 1);
        return done;
    };
    EXPECT_FALSE(ends(0, 0, 2, 1000));  // X1, X2 of sub-device 0
    EXPECT_FALSE(ends(1, 0, 3, 2000));  // X1, X2, Y1 of sub-device 1
    EXPECT_EQ(r.p->present(), 7);
    // Sub-device 0's Y ends complete its own set with its own X times, not sub-device 1's.
    EXPECT_TRUE(ends(0, 2, 4, 1000));
    EXPECT_EQ(r.cache.hit_time[0], 1000u);
    EXPECT_EQ(r.cache.hit_time[3], 1003u);
    // Numbers from 16 up are sub-device 0, whose set is empty again; sub-device 1's is kept.
    r.p->select_subdevice(16);
    EXPECT_EQ(r.p->present(), 0);
    r.p->process_data(4, 3000, 1);
    r.p->drop_partial();  // drops the chosen sub-device's set only
    EXPECT_TRUE(ends(1, 3, 4, 2000));
    EXPECT_EQ(r.cache.hit_time[0], 2000u);
    EXPECT_EQ(r.cache.hit_time[3], 2003u);
    r.p->select_subdevice(0);
    EXPECT_EQ(r.p->present(), 0);
}

TEST(QuadrupleProcessor2D, TimeOverThresholdOutsideTheCurveStoresTheNewEdge) {
    Rig2D r(6);
    r.edge(4, 0, 1000, 1);
    r.edge(4, 1, 1300, 1);  // tot 300: no correction; the slot takes 1300 and edge 1
    EXPECT_EQ(r.p->present(), 0);
    r.edge(4, 0, 1340, 1);  // edge 0 now differs from the stored edge 1: tot 40 from 1300
    EXPECT_EQ(r.p->present(), 1);
    EXPECT_EQ(r.p->end_time(0), 1300u + 12u);  // the cache takes it once the set is complete
    // The same edge twice never corrects.
    Rig2D same(6);
    same.edge(5, 1, 1000, 1);
    same.edge(5, 1, 1050, 1);
    EXPECT_EQ(same.p->present(), 0);
}

}  // namespace
