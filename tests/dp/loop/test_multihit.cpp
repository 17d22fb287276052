// The multi-hit filter: slots per channel, ageing, the search for the best combination.
#include <gtest/gtest.h>

#include <array>

#include "dp/loop/Multihit.h"

namespace {

struct Rig {
    DldParams::Aperture ap;
    dp0::ResultCache cache;
    dp0::Multihit mh;
    explicit Rig(std::uint64_t depth, std::int32_t active, std::uint64_t channels = 1024)
        : mh(ap, cache, channels, depth) {
        mh.setDepth(active);
    }
    // Feeds X1, X2, Y1, Y2 of group g; answers the result of the last call.
    bool quad(std::array<std::uint64_t, 4> t, std::int32_t g = 0) {
        bool r = false;
        for (std::uint32_t k = 0; k < 4; ++k) r = mh.process(4 * static_cast<std::uint32_t>(g) + k, g, t[k]);
        return r;
    }
    std::array<std::uint64_t, 4> result() const {
        return {cache.hit_time[0], cache.hit_time[1], cache.hit_time[2], cache.hit_time[3]};
    }
};

TEST(Multihit, SizesAreClampedAtConstruction) {
    DldParams::Aperture ap;
    dp0::ResultCache cache;
    dp0::Multihit small(ap, cache, 1, 0), big(ap, cache, 1024, 99);
    EXPECT_EQ(small.channel_count(), 4u);
    EXPECT_EQ(small.max_depth(), 1u);
    EXPECT_EQ(big.max_depth(), 10u);
}

TEST(Multihit, FourMatchingHitsGiveTheirTimesAndLeave) {
    Rig r(5, 2);
    EXPECT_FALSE(r.mh.process(0, 0, 1000));
    EXPECT_FALSE(r.mh.process(1, 0, 1010));
    EXPECT_FALSE(r.mh.process(2, 0, 1003));
    EXPECT_TRUE(r.mh.process(3, 0, 1007));
    EXPECT_EQ(r.result(), (std::array<std::uint64_t, 4>{1000, 1010, 1003, 1007}));
    for (std::uint32_t c = 0; c < 4; ++c) EXPECT_EQ(r.mh.hit_count(c), 0) << c;
    // Nothing is left to match a lone hit.
    EXPECT_FALSE(r.mh.process(3, 0, 1007));
}

TEST(Multihit, DepthOneKeepsTheNewestHitOnly) {
    Rig r(5, 1);
    // X1's first hit is replaced by its second; only the second matches the others.
    EXPECT_FALSE(r.mh.process(0, 0, 100000));
    EXPECT_FALSE(r.mh.process(0, 0, 100100));
    EXPECT_EQ(r.mh.hit_count(0), 1);
    EXPECT_TRUE(r.quad({100100, 100100, 100100, 100100}));
    EXPECT_EQ(r.result()[0], 100100u);
    // Outside the difference window nothing comes out, whatever is stored.
    EXPECT_FALSE(r.quad({200000, 200000 + 5000, 200000, 200000}));
}

TEST(Multihit, AHitTooFarFromTheOldestPushesItOutEvenWhenNotFull) {
    Rig r(5, 5);
    r.mh.process(1, 0, 10);
    r.mh.process(1, 0, 20);
    EXPECT_EQ(r.mh.hit_count(1), 2);
    r.mh.process(1, 0, 2010);  // 2000 after the oldest (10): 10 leaves, count stays 2
    EXPECT_EQ(r.mh.hit_count(1), 2);
    r.mh.process(1, 0, 2015);  // 1995 after the oldest (20): kept
    EXPECT_EQ(r.mh.hit_count(1), 3);
    // Only one old hit leaves per call, however many are too old.
    r.mh.process(1, 0, 100000);
    EXPECT_EQ(r.mh.hit_count(1), 3);
}

TEST(Multihit, TheSmallestTotalWinsAndTheFirstMetOnATie) {
    Rig r(5, 3);
    // X2 has two hits: 5000 (older) and 5020. With X1 = 5010 both differences pass.
    r.mh.process(1, 0, 5000);
    r.mh.process(1, 0, 5020);
    r.mh.process(2, 0, 5010);
    r.mh.process(3, 0, 5010);
    ASSERT_TRUE(r.mh.process(0, 0, 5010));
    EXPECT_EQ(r.result(), (std::array<std::uint64_t, 4>{5010, 5000, 5010, 5010}));  // smaller total
    EXPECT_EQ(r.mh.hit_count(1), 1);  // 5020 stays

    // A tie: X1 holds 7010 (newest) and 7000, X2 holds 7000 (newest) and 7010. With a sum
    // window of [-5, 6) and Y1 + Y2 = 14010 only X1 + X2 = 14010 qualifies, and both such
    // pairs give the same total; the first met (newest X1) wins.
    Rig t(5, 3);
    t.ap.sum_dif_min = -5;
    t.ap.sum_dif_max = 6;
    t.mh.process(0, 0, 7000);
    t.mh.process(0, 0, 7010);
    t.mh.process(1, 0, 7010);
    t.mh.process(1, 0, 7000);
    t.mh.process(2, 0, 7005);
    ASSERT_TRUE(t.mh.process(3, 0, 7005));
    EXPECT_EQ(t.result(), (std::array<std::uint64_t, 4>{7010, 7000, 7005, 7005}));
}

TEST(Multihit, AnEmptyX1ChannelNeverYields) {
    Rig r(5, 2);
    r.mh.process(1, 0, 100);
    r.mh.process(2, 0, 100);
    EXPECT_FALSE(r.mh.process(3, 0, 100));
    EXPECT_FALSE(r.mh.process(3, 0, 101));
}

TEST(Multihit, WindowsIncludeTheMinimumAndExcludeTheMaximum) {
    struct Case {
        std::int64_t dx;  // X1 - X2
        bool event;
    } cases[] = {{-4096, true}, {4094, true}, {4095, false}, {-4097, false}};
    for (auto c : cases) {
        Rig r(5, 1);
        const std::uint64_t base = 100000;
        // Keep the sum difference at zero: Y1 + Y2 = X1 + X2.
        const bool got = r.quad({base + static_cast<std::uint64_t>(c.dx), base, base + static_cast<std::uint64_t>(c.dx), base});
        EXPECT_EQ(got, c.event) << c.dx;
    }
}

TEST(Multihit, GroupsAreSearchedApartAndOutsideOnesRefused) {
    Rig r(5, 2, 16);
    EXPECT_TRUE(r.quad({900, 900, 900, 900}, 3));
    EXPECT_FALSE(r.mh.process(16, 3, 900));  // channel past the table
    EXPECT_FALSE(r.mh.process(3, 4, 900));   // group past the table
    EXPECT_FALSE(r.mh.process(3, -1, 900));
    EXPECT_EQ(r.mh.hit_count(3), 0);
}

TEST(Multihit, DepthBelowOneActsAsOne) {
    Rig r(5, 0);
    EXPECT_EQ(r.mh.depth(), 1);
    r.mh.process(0, 0, 10);
    r.mh.process(0, 0, 20);
    EXPECT_EQ(r.mh.hit_count(0), 1);
    r.mh.setDepth(-3);
    EXPECT_EQ(r.mh.depth(), 1);
}

TEST(Multihit, LoweringTheDepthDropsHitsBeyondIt) {
    Rig r(5, 5);
    // X1 holds 1900 (newest), 1300, 700, 100; only 100 matches the other three ends.
    for (std::uint64_t t : {100u, 700u, 1300u, 1900u}) r.mh.process(0, 0, t);
    EXPECT_EQ(r.mh.hit_count(0), 4);
    r.mh.setDepth(2);
    EXPECT_EQ(r.mh.hit_count(0), 2);
    // 100 and 700 are gone: with the others at 100 the sums of 1900 and 1300 differ from
    // Y's by far more than the window. A search still counting four X1 hits would read pair
    // entries this call did not refresh.
    r.mh.process(1, 0, 100);
    r.mh.process(2, 0, 100);
    EXPECT_FALSE(r.mh.process(3, 0, 100));
    // Raising it again keeps what is stored.
    r.mh.setDepth(5);
    EXPECT_EQ(r.mh.hit_count(0), 2);
}

}  // namespace
