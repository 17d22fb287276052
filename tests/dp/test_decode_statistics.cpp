// The statistics record's word map.
#include <gtest/gtest.h>

#include <cstring>

#include "dp/Statistics.h"
#include "ztTDC.h"

namespace {

// Supplies recognisable source values for checking where each one lands in the 256-word statistics
// record. Stat word k holds 1000 + k and the counts are 11 to 14, so a wrong word reveals which
// source it came from. The tests cover the built-in path, add_stats, which takes a whole block per
// index, and the configurable path, which sets single words.
struct Block {
    std::uint32_t stat[64];
    std::uint32_t counts[4] = {11, 12, 13, 14};
    Block() {
        for (unsigned k = 0; k < 64; ++k) stat[k] = 1000 + k;
    }
};

TEST(DecodeStatistics, BuiltInAddFillsExactlyTheWordsOfItsIndex) {
    for (unsigned d = 0; d < 4; ++d) {
        SCOPED_TRACE(d);
        statistics_t rec{};
        Block b;
        stats::add_stats(stats::words(rec), d, b.stat, b.counts, 77);
        // For d = 2, stat words 0 to 15 go to words 32 to 47, the counts to 96 to 99, stat 17 to
        // 130, stat 16 to 134, the event count to 138 and stat 20 to 28 to words 172 to 180.
        std::uint32_t want[256] = {};
        for (unsigned k = 0; k < 16; ++k) want[16 * d + k] = 1000 + k;
        for (unsigned k = 0; k < 4; ++k) want[64 + 16 * d + k] = 11 + k;
        want[128 + d] = 1017;
        want[132 + d] = 1016;
        want[136 + d] = 77;
        for (unsigned k = 0; k < 9; ++k) want[140 + 16 * d + k] = 1020 + k;
        for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(rec.counters[i], want[i]) << "word " << i;
    }
}

TEST(DecodeStatistics, BuiltInAddsCountsButSetsEventCountAndLateWords) {
    statistics_t rec{};
    Block b;
    stats::add_stats(stats::words(rec), 0, b.stat, b.counts, 5);
    stats::add_stats(stats::words(rec), 0, b.stat, b.counts, 9);
    EXPECT_EQ(rec.counters[3], 2 * 1003u);
    EXPECT_EQ(rec.counters[65], 24u);
    EXPECT_EQ(rec.counters[128], 2 * 1017u);
    EXPECT_EQ(rec.counters[132], 2 * 1016u);
    // From here on the second call replaces the first: 9 rather than 5 + 9.
    EXPECT_EQ(rec.counters[136], 9u);
    EXPECT_EQ(rec.counters[140], 1020u);
}

TEST(DecodeStatistics, IndexBeyondFourWritesNothing) {
    statistics_t rec{};
    Block b;
    // Without a bound check, index 4 would put its stat words at 16 * 4 = 64, over the counts of
    // index 0.
    for (unsigned d : {4u, 7u, 100u}) stats::add_stats(stats::words(rec), d, b.stat, b.counts, 1);
    statistics_t zero{};
    EXPECT_EQ(std::memcmp(&rec, &zero, sizeof rec), 0);
}

TEST(DecodeStatistics, ConfigurableSetMap) {
    struct Case {
        unsigned index;
        int word;  // -1: ignored
    };
    const Case cases[] = {{0, 0}, {15, 15}, {16, 132}, {17, 128}, {18, -1}, {19, -1},
                          {20, 140}, {28, 148}, {29, -1}, {63, -1}, {64, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        statistics_t rec{};
        stats::set_stat(stats::words(rec), c.index, 0xABCD);
        // An ignored index has word -1, which matches no i, so the whole record must then stay
        // zero.
        for (int i = 0; i < 256; ++i) EXPECT_EQ(rec.counters[i], i == c.word ? 0xABCDu : 0u) << "word " << i;
    }
    statistics_t rec{};
    const std::uint32_t counts[4] = {1, 2, 3, 4};
    stats::set_exposure_end(stats::words(rec), counts, 42);
    EXPECT_EQ(rec.counters[64], 1u);
    EXPECT_EQ(rec.counters[67], 4u);
    EXPECT_EQ(rec.counters[136], 42u);
}

}  // namespace
