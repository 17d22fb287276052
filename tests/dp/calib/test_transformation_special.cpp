// Position corrections of 1DDLD tables, 4-quadrant and 8-segment detectors: the gain/offset
// table file, the per-quadrant keys, the segment maps and cut circle, and refreshing the
// corrections while another thread keeps correcting events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "config/IConfiguration.h"
#include "dp/calib/Transformation4Q.h"
#include "dp/calib/Transformation8S.h"
#include "dp/calib/TransformationML.h"
#include "dp/calib/transform_fixture.h"
#include "support/capture.h"
#include "support/wait.h"

using namespace transform_test;
using testcap::ScopedCwd;
using testcap::TempDir;

TEST(TransformationMLTable, FileLines) {
    struct Row {
        const char* name;
        const char* text;
        unsigned index;  // the entry that changes, or 1024 for none
        // The order here is the reverse of the file's: a line gives the index, then the gain, then
        // the offset, so "5 2.0 0.5" means gain 2 and offset 0.5.
        double offset, gain;
    };
    const Row rows[] = {
        {"one entry set", "5 2.0 0.5\n", 5, 0.5, 2.0},
        {"trailing words are ignored", "7 1.5 -3 and more\n", 7, -3.0, 1.5},
        {"index 1023", "1023 3 4\n", 1023, 4.0, 3.0},
        {"index 1024", "1024 2.0 0.5\n", 1024, 0, 0},
        {"a comment line", "#5 2.0 0.5\n", 1024, 0, 0},
        {"the offset missing", "7 1.5\n", 1024, 0, 0},
        {"a gain that is not a number", "7 x 1\n", 1024, 0, 0},
        {"an empty line", "\n", 1024, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh vector for each row, holding the neutral gain 1 and offset 0 that unnamed
        // entries must keep.
        std::vector<MLTransfTable::Entry> entries(MLTransfTable::kEntries);
        std::istringstream in(r.text);
        read_ml_lines(in, entries);
        // Goes through the whole table, so a value stored under another index is noticed too.
        // Index 1024 matches no entry, which turns the row into a check that nothing changed.
        for (unsigned i = 0; i < entries.size(); ++i) {
            const bool changed = i == r.index;
            ASSERT_EQ(entries[i].offset, changed ? r.offset : 0.0) << "entry " << i;
            ASSERT_EQ(entries[i].gain, changed ? r.gain : 1.0) << "entry " << i;
        }
    }
}

TEST(TransformationMLTable, RowOfYPicksGainAndOffset) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    // Must exist before the constructor runs, which reads it; valid() then tells that the table is
    // in use.
    dir.write("cal_ml.cfg", "5 2.0 0.5\n1023 1.0 -100\n");
    DevParams dev = device_of_type(DEVTYPE_1DDLD);
    TransformationMLTable t(dev);
    ASSERT_TRUE(t.valid());
    const DldParams p = neutral_params();
    for (int i = 0; i < 20; ++i) {
        Point out = apply(t, p, 10, 1029);  // the table repeats every 1024 rows of y: row 5, so 2 * (10 + dither) + 0.5
        // 2 * (10 + d) + 0.5 with d in [0, 1) lies in [20.5, 22.5), hence 20 to 22 after rounding
        // down. y selects the row and comes out unchanged.
        EXPECT_GE(out.x, 20);
        EXPECT_LE(out.x, 22);
        EXPECT_EQ(out.y, 1029);
        EXPECT_EQ(apply(t, p, 10, 6).x, 10);      // a row no line names: gain 1, offset 0
        EXPECT_EQ(apply(t, p, 10, -1).x, -90);    // y -1 wraps to the last row
    }
}

TEST(TransformationMLTable, RefreshReadsAgainUntilTheFileIsGone) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    dir.write("cal_ml.cfg", "5 1.0 7\n");
    DevParams dev = device_of_type(DEVTYPE_1DDLD);
    TransformationMLTable t(dev);
    const DldParams p = neutral_params();
    // With gain 1 and a whole offset the dither is lost in the rounding: 10 + d + 7 floors to 17
    // each time, so one call is enough.
    EXPECT_EQ(apply(t, p, 10, 5).x, 17);

    dir.write("cal_ml.cfg", "6 1.0 3\n");
    t.refresh();
    EXPECT_EQ(apply(t, p, 10, 5).x, 17);  // rows the new file does not name keep their values
    EXPECT_EQ(apply(t, p, 10, 6).x, 13);

    std::remove("cal_ml.cfg");
    // Unlike the time-over-threshold table, which keeps its values when its file is gone, this one
    // stops correcting.
    t.refresh();
    EXPECT_FALSE(t.valid());
    EXPECT_EQ(apply(t, p, 10, 5).x, 10);  // a pass-through from now on
    dir.write("cal_ml.cfg", "5 1.0 7\n");
    // The file is back with the old line, but the failed reading was final: 17 here would mean
    // that it had been read again.
    t.refresh();
    EXPECT_EQ(apply(t, p, 10, 5).x, 10);
}

TEST(Transformation4Q, QuadrantsOffsetsAndScales) {
    struct Row {
        const char* name;
        bool sd;
        unsigned bin;
        int quadrant;
        int x, y;
        int x_lo, x_hi, y_lo, y_hi;
    };
    // Q1: x offset 3, y scale 2 and offset -1; Q2: x scale 0.5.
    const Row rows[] = {
        {"no keys for quadrant 0: as given", false, 0, 0, 10, 20, 10, 10, 20, 20},
        {"offset added as is without binning", false, 0, 1, 10, 5, 13, 13, 9, 10},
        {"binning by 4 scales the offset by 4", false, 2, 1, 10, 5, 22, 22, 6, 7},
        {"sum-and-difference input: offset added as is", true, 2, 1, 10, 5, 13, 13, 9, 10},
        {"scale 0.5", false, 0, 2, 10, 5, 5, 5, 5, 5},
        {"code past the last quadrant passes through", false, 0, 4, 10, 5, 10, 10, 5, 5},
        {"negative code passes through", false, 0, -1, 10, 5, 10, 10, 5, 5},
    };
    IConfiguration cfg;
    // The keys have to be set before a Transformation4Q is built, because it reads them in the
    // constructor and afterwards again only in refresh().
    cfg.add_to_overrides({{"4QDLD:Q1_x_offset", "3.0"},
                          {"4QDLD:Q1_y_scale", "2"},
                          {"4QDLD:Q1_y_offset", "-1"},
                          {"4QDLD:Q2_x_scale", "0.5"},
                          {"4QDLD:Q3_x_scale", "not a number"}});
    DevParams dev = device_of_type(DEVTYPE_4QDLD);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Built anew for each row, as the sum-and-difference flag is a constructor argument, while
        // the binning is passed with every apply.
        Transformation4Q t(dev, cfg, r.sd);
        DldParams p = neutral_params();
        p.bin.x = p.bin.y = r.bin;
        for (int i = 0; i < 20; ++i) {
            const Point out = apply(t, p, r.x, r.y, false, r.quadrant);
            EXPECT_GE(out.x, r.x_lo);
            EXPECT_LE(out.x, r.x_hi);
            EXPECT_GE(out.y, r.y_lo);
            EXPECT_LE(out.y, r.y_hi);
        }
    }
    // Reads one quadrant directly by its key prefix, to look at the parsed value without an event.
    const TransformationQuadrantConfig q3 = TransformationQuadrantConfig::from_config(cfg, "4QDLD:Q3_");
    EXPECT_EQ(q3.x_scale, 1.0);  // "not a number" falls back to the neutral scale
}

TEST(Transformation4Q, RefreshTakesChangedKeys) {
    IConfiguration cfg;
    DevParams dev = device_of_type(DEVTYPE_4QDLD);
    Transformation4Q t(dev, cfg, true);
    const DldParams p = neutral_params();
    cfg.add_to_overrides("4QDLD:Q3_x_offset", "100");
    // The changed key has no effect yet: apply() works on the values read last, not on the
    // configuration.
    EXPECT_EQ(apply(t, p, 1, 1, false, 3).x, 1);
    t.refresh();
    EXPECT_EQ(apply(t, p, 1, 1, false, 3).x, 101);
}

// Refreshes on one thread while another applies: both offsets of a quadrant always come from
// one reading of the keys.
TEST(Transformation4QThreads, RefreshWhileTheDecodingThreadApplies) {
    IConfiguration cfg;
    DevParams dev = device_of_type(DEVTYPE_4QDLD);
    // No keys are set at this point, so both offsets start out equal, at 0.
    Transformation4Q t(dev, cfg, true);
    constexpr int kLast = 200;
    std::atomic<bool> torn{false};
    std::thread reader([&] {
        const DldParams p = neutral_params();
        const auto deadline = std::chrono::steady_clock::now() + testwait::kHang;
        for (;;) {
            // From input (0, 0) the dither vanishes in the rounding, so out.x and out.y are
            // exactly the two offsets in use. They differ only if the offsets come from two
            // readings.
            const Point out = apply(t, p, 0, 0, false, 2);
            if (out.x != out.y)
                torn = true;
            // The deadline ends the loop even if the last offset never shows up, so the join below
            // cannot hang.
            if (out.x == kLast || std::chrono::steady_clock::now() > deadline)
                return;
        }
    });
    for (int v = 1; v <= kLast; ++v) {
        // Both keys are changed in one call, and the refresh follows on the same thread, so a
        // reading never finds one new and one old value.
        cfg.add_to_overrides({{"4QDLD:Q2_x_offset", std::to_string(v)}, {"4QDLD:Q2_y_offset", std::to_string(v)}});
        t.refresh();
    }
    // The reader refers to t and torn, so it must have ended before they are checked and
    // destroyed.
    reader.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(apply(t, neutral_params(), 0, 0, false, 2).x, kLast);
}

namespace {

// Distinct segment maps: Xo 2u+1, Xu 3u-1, Yl 4v+2, Yr 5v-2; diagonals xo (2, 1), xu (3, 0),
// yl (1, 4), yr (2, -2).
DldParams segment_params() {
    DldParams p = neutral_params();
    p.stretch_xo_0 = 2, p.offset_xo_0 = 1;
    p.stretch_xu_0 = 3, p.offset_xu_0 = -1;
    p.stretch_yl_0 = 4, p.offset_yl_0 = 2;
    p.stretch_yr_0 = 5, p.offset_yr_0 = -2;
    p.stretch_xo_45 = 2, p.offset_xo_45 = 1;
    p.stretch_xu_45 = 3, p.offset_xu_45 = 0;
    p.stretch_yl_45 = 1, p.offset_yl_45 = 4;
    p.stretch_yr_45 = 2, p.offset_yr_45 = -2;
    return p;
}

// An eight-segment transformation without a grid file.
class EightSegmentTransformation : public ::testing::Test {
protected:
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    DevParams dev = device_of_type(DEVTYPE_8SDLD);
    Transformation8S t{dev};
};

} // namespace

// No smear: no dither, so every point is exact.
TEST_F(EightSegmentTransformation, SegmentCorrections) {
    struct Row {
        int code;
        int x, y;
    };
    // For (10, 20) the straight maps give Xo = 21, Xu = 29, Yl = 82 and Yr = 98. Code 0 takes Xo
    // and Yr, 1 and 10 take Xo and Yl, 2 takes Xu and Yl, 3 and 11 take Xu and Yr. Codes 4 to 7,
    // 12 and 13 use the diagonal maps. Codes 8, 9, 14 and -1 leave the point alone.
    const Row rows[] = {
        {0, 21, 98},  {1, 21, 82},  {2, 29, 82},  {3, 29, 98},  {10, 21, 82}, {11, 29, 98},
        {4, 21, 40},  {5, 3, 22},   {6, -2, 28},  {7, 16, 46},  {12, 21, 24}, {13, 30, 38},
        {8, 10, 20},  {9, 10, 20},  {14, 10, 20}, {-1, 10, 20},
    };
    const DldParams p = segment_params();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        const Point out = apply(t, p, 10, 20, false, r.code);
        EXPECT_EQ(out.x, r.x);
        EXPECT_EQ(out.y, r.y);
    }

    const DldParams identity = neutral_params();
    // With neutral maps a diagonal code must return the point it was given. As results are rounded
    // down, an intermediate value a hair below 10 would already show up as 9.
    const Point diag = apply(t, identity, 10, 20, false, 4);
    EXPECT_EQ(diag.x, 10);
    EXPECT_EQ(diag.y, 20);
}

TEST_F(EightSegmentTransformation, StretchBoostAndRadialBeforeTheSegment) {
    DldParams p = segment_params();
    p.stretch_x = 2;
    p.stretch_y = 0.5;
    EXPECT_EQ(apply(t, p, 10, 20, false, 0).x, 41);   // Xo(2 * 10)
    EXPECT_EQ(apply(t, p, 10, 20, false, 0).y, 48);   // Yr(0.5 * 20)

    DldParams b = neutral_params();
    // The boost stretches both axes by 2 and x by the asymmetry on top: 10 * 2 * 1.5 = 30 and 20 *
    // 2 = 40. Code 8 applies no segment map, so the numbers show this step alone.
    b.stretch_boost = 2;
    b.stretch_boost_asy = 1.5;
    const Point boosted = apply(t, b, 10, 20, true, 8);
    EXPECT_EQ(boosted.x, 30);
    EXPECT_EQ(boosted.y, 40);

    // Radial correction about (0, 0): radius 3e6 against r_min 1e6 with exponent 1 and r_factor
    // 10000 gives the factor 3.
    DldParams r = neutral_params();
    // A pixel counts as 1000 here, so x = 3000 is the radius 3e6. The factor is 1 + (3e6 - 1e6) /
    // 1e6 = 3, which takes 3000 to 9000.
    r.r_strength = 1;
    r.r_min = 1e6;
    r.r_factor = 10000;
    const Point radial = apply(t, r, 3000, 0, false, 8);
    EXPECT_EQ(radial.x, 9000);
    EXPECT_EQ(radial.y, 0);
}

TEST_F(EightSegmentTransformation, Aperture) {
    struct Row {
        const char* name;
        int x, y;
        double r_cut;
        bool outside;
    };
    // The point (3, 4) has the radius 5 * 1000 = 5000, and a point is cut when its radius is
    // larger than r_cut. Zero is a real circle here, whereas the standard transformation takes it
    // as no cut; 200000 switches the cut off in both.
    const Row rows[] = {
        {"a point exactly on the circle stays", 3, 4, 5000, false},
        {"a circle just smaller cuts it", 3, 4, 4999.5, true},
        {"zero radius cuts any point off the centre", 3, 4, 0, true},
        {"zero radius lets the centre itself stay", 0, 0, 0, false},
        {"radius 200000 switches the cut off", 300000, 0, 200000, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        DldParams p = neutral_params();
        p.r_cut = r.r_cut;
        const Point out = apply(t, p, r.x, r.y, false, 8);
        EXPECT_EQ(out.x, r.outside ? -4000 : r.x);
        EXPECT_EQ(out.y, r.outside ? -4000 : r.y);
    }
}

TEST_F(EightSegmentTransformation, SmearSetsTheDitherAmplitude) {
    DldParams p = neutral_params();
    p.smear = 1.0;
    int max_plain = 10, max_boosted = 10;
    // A boosted draw passes 11 when its dither is in [1, 1.5), a third of the range. Over 400
    // draws on two axes it is practically certain that this happens at least once.
    for (int i = 0; i < 400; ++i) {
        const Point plain = apply(t, p, 10, 10, false, 8);
        const Point boosted = apply(t, p, 10, 10, true, 8);
        ASSERT_GE(plain.x, 10);
        ASSERT_GE(boosted.x, 10);
        // Collects the largest coordinate of both axes, since the upper end of the dither range
        // shows in the maximum and not in a single draw.
        max_plain = std::max({max_plain, plain.x, plain.y});
        max_boosted = std::max({max_boosted, boosted.x, boosted.y});
    }
    EXPECT_EQ(max_plain, 10);    // [10, 11)
    EXPECT_EQ(max_boosted, 11);  // [10, 11.5)
}
