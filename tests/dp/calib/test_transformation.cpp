// The standard coordinate transformation (stretch, radial correction, rotation, aperture,
// correction grid, rounding) and the factory's choice by device type. The rand() dither adds
// [0, 1) before the other steps, so expected positions are ranges unless the steps make them
// exact.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "config/IConfiguration.h"
#include "dp/calib/Transformation.h"
#include "dp/calib/Transformation4Q.h"
#include "dp/calib/Transformation8S.h"
#include "dp/calib/TransformationML.h"
#include "dp/calib/TransformationSteps.h"
#include "dp/calib/transform_fixture.h"
#include "support/capture.h"

using namespace transform_test;
using testcap::ScopedCwd;
using testcap::TempDir;

namespace {

// One case for check_rows: set changes neutral parameters, and the four bounds are inclusive. A
// std::function is needed because some setters are lambdas that capture a value.
struct RangeRow {
    const char* name;
    std::function<void(DldParams&)> set;
    bool boosted;
    int x, y;
    int x_lo, x_hi, y_lo, y_hi;
};

// Applies each row several times, because the dither differs from call to call and a wrong step
// may leave the range in some draws only.
void check_rows(iTransformation& t, const RangeRow* rows, std::size_t n, int draws = 20) {
    for (std::size_t k = 0; k < n; ++k) {
        const RangeRow& r = rows[k];
        SCOPED_TRACE(r.name);
        // Taken afresh for each row, so the settings of one case do not leak into the next.
        DldParams p = neutral_params();
        r.set(p);
        for (int i = 0; i < draws; ++i) {
            const Point out = apply(t, p, r.x, r.y, r.boosted);
            EXPECT_GE(out.x, r.x_lo);
            EXPECT_LE(out.x, r.x_hi);
            EXPECT_GE(out.y, r.y_lo);
            EXPECT_LE(out.y, r.y_hi);
        }
    }
}

// Setter for the row that keeps the neutral parameters as they are.
void nothing(DldParams&) {}

} // namespace

TEST(Transformation, StretchRadialRotationAndRounding) {
    // Radius about 30000 against r_min 10000: the base factor 2 is raised by r_strength's exponent.
    auto radial = [](int strength) {
        // The base is (30000 - 10000) / 10000 = 2 and the factor is one plus its power: 1 + 2 = 3
        // gives 90000, 1 + 2^8 = 257 gives 7710000. The exponents 1, 2, 4 and 8 belong to
        // strengths 1 to 4, and values outside that span are clamped to its ends.
        return [strength](DldParams& p) {
            p.pix_size_x = p.pix_size_y = 0.001;
            p.r_min = 10000;
            p.r_factor = 10000;
            p.r_strength = strength;
        };
    };
    // The bounds follow from a dither d in [0, 1). Stretch 3 turns -4 into (-4 + d) * 3, in [-12,
    // -9), which floors to -12 up to -10. Rotation turns y = 20 into x = -(20 + d), so -21 or -20.
    // In the radial rows the dither also moves the radius, which widens the range a little beyond
    // d times the factor.
    const RangeRow rows[] = {
        {"identity", nothing, false, 17, -5, 17, 17, -5, -5},
        {"stretch 2 and 3", [](DldParams& p) { p.stretch_x = 2; p.stretch_y = 3; }, false, 10, -4, 20, 21, -12, -10},
        {"negative results round down", [](DldParams& p) { p.stretch_x = p.stretch_y = 0.5; }, false, -1, -1, -1, -1,
         -1, -1},
        {"rotation by 90 degrees", [](DldParams& p) { p.rotation_phi = 90.0; }, false, 10, 20, -21, -20, 10, 10},
        {"radial, exponent 1", radial(1), false, 30000, 0, 90000, 90006, 0, 3},
        {"radial, r_strength -3 acts as 1", radial(-3), false, 30000, 0, 90000, 90006, 0, 3},
        {"radial, exponent 2", radial(2), false, 30000, 0, 150000, 150017, 0, 5},
        {"radial, exponent 4", radial(3), false, 30000, 0, 510000, 510113, 0, 17},
        {"radial, exponent 8", radial(4), false, 30000, 0, 7710000, 7713330, 0, 257},
        {"radial, r_strength 7 acts as 4", radial(7), false, 30000, 0, 7710000, 7713330, 0, 257},
        // With no pixel size every radius is 0: equal to r_min 0, so no factor, only the stretch.
        {"radius equal to r_min",
         [](DldParams& p) {
             p.r_strength = 1;
             p.r_min = 0;
             p.pix_size_x = p.pix_size_y = 0;
             p.stretch_x = p.stretch_y = 2;
             p.r_offset_x = p.r_offset_y = 5;
         },
         false, 10, 10, 15, 16, 15, 16},
    };
    DevParams dev = device_of_type(DEVTYPE_2DDLD);
    TempDir dir;
    // The correction grid is read from "cal_xyt.txt" in the working directory when the
    // transformation is built. An empty directory keeps the grid out of these results.
    ScopedCwd cwd(dir.path());
    Transformation t(dev, false);
    check_rows(t, rows, std::size(rows));
}

// Stretch 0 puts every event at (0, 0) before the aperture, so only the shifts, binning and
// offsets decide: the results are exact.
TEST(Transformation, Aperture) {
    struct Row {
        const char* name;
        std::int32_t shift_x, shift_y;
        unsigned bin;
        double r_offset_x, r_offset_y, pix_x, r_cut;
        bool boosted, outside;
    };
    // Radii are in thousandths of the pixel size unit: shifts 3 and 4 give 5 * 1000 = 5000. With
    // bin 1 they become 1 and 2, so sqrt(5) * 1000 = 2236.07, while -3 becomes -2 and not -1.
    // Pixel size 2 along x gives sqrt(36 + 16) * 1000 = 7211, beyond a cut of 6324 that the
    // unscaled 5000 would pass. In the boosted row the offsets alone give 5000, on the edge.
    const Row rows[] = {
        {"radius 5000 on the edge is inside", 3, 4, 0, 0, 0, 1, 5000, false, false},
        {"just outside", 3, 4, 0, 0, 0, 1, 4999.5, false, true},
        {"shifts are binned: radius 2236.07", 3, 4, 1, 0, 0, 1, 2236, false, true},
        {"shifts are binned, inside", 3, 4, 1, 0, 0, 1, 2237, false, false},
        {"a negative shift is binned arithmetically: radius 2000", -3, 0, 1, 0, 0, 1, 2000, false, false},
        {"a negative shift, just outside", -3, 0, 1, 0, 0, 1, 1999.5, false, true},
        {"binning exponents past 31 shift everything out", 3, 4, 40, 0, 0, 1, 1, false, false},
        {"pixel size scales x", 3, 4, 0, 0, 0, 2, 6324, false, true},
        {"r_cut 0 disables it", 3, 4, 0, 0, 0, 1, 0, false, false},
        {"negative r_cut disables it", 3, 4, 0, 0, 0, 1, -1, false, false},
        {"r_cut 200000 disables it", 300000, 0, 0, 0, 0, 1, 200000, false, false},
        {"r_cut just below 200000 is active", 300000, 0, 0, 0, 0, 1, 199999, false, true},
        {"boosted events ignore the shifts", 100, 100, 0, 3, 4, 1, 5000, true, false},
        {"the same event not boosted", 100, 100, 0, 3, 4, 1, 5000, false, true},
    };
    DevParams dev = device_of_type(DEVTYPE_2DDLD);
    TempDir dir;
    ScopedCwd cwd(dir.path());
    Transformation t(dev, false);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        DldParams p = neutral_params();
        p.stretch_x = p.stretch_y = 0;
        p.shift_x = r.shift_x;
        p.shift_y = r.shift_y;
        p.bin.x = p.bin.y = r.bin;
        p.r_offset_x = r.r_offset_x;
        p.r_offset_y = r.r_offset_y;
        p.pix_size_x = r.pix_x;
        p.r_cut = r.r_cut;
        // The input 7, 9 has no influence, since stretch 0 wipes it out together with the dither.
        const Point out = apply(t, p, 7, 9, r.boosted);
        // An event outside the aperture is not dropped but moved to -4000 on both axes.
        EXPECT_EQ(out.x, r.outside ? -4000 : 0);
        EXPECT_EQ(out.y, r.outside ? -4000 : 0);
    }
}

// Stretch 0 again: the lookup point is made of the offsets and shifts alone.
TEST(Transformation, GridInterpolation) {
    struct Row {
        const char* name;
        int type;
        bool sd;
        std::int32_t offset_x, offset_y, shift_x;
        unsigned bin;
        int x, y;
    };
    // With the position at (0, 0) the output is the interpolated correction itself. The grid
    // points are 10 apart; along the lower edge the x correction goes from 10 to 20, so offset 2
    // gives 10 + 0.2 * 10 = 12. At offset 12 the point lies a fifth past the last column and the
    // neighbour counts as 0: 20 * 0.8 = 16. With bin 1 the detector lookup turns offset 4 into 2,
    // giving 12, where the raw-time lookup keeps 4 and gives 14.
    const Row rows[] = {
        {"bilinear in the middle", 2, false, 5, 5, 0, 0, 25, 50},
        {"on the lower edge, a fifth along x", 2, false, 2, 0, 0, 0, 12, 24},
        {"raw-time lookup adds the shift", 2, false, 0, 0, 2, 0, 12, 24},
        {"right neighbours beyond the grid count as 0", 2, false, 12, 0, 0, 0, 16, 32},
        {"right and lower neighbours beyond the grid", 2, false, 12, 12, 0, 0, 25, 51},
        {"far outside: the default value", 2, false, 100, 100, 0, 0, 0, 0},
        {"left of the grid: index -1 is outside", 2, false, -15, 0, 0, 0, -6, -11},
        {"left of the origin: the fraction is negative", 2, false, -5, 0, 0, 0, 5, 10},
        {"raw-time lookup does not bin", 2, false, 4, 0, 0, 1, 14, 28},
        {"detector lookup bins the offset", 2, true, 4, 0, 0, 1, 12, 24},
        {"detector lookup adds the binned shift", 2, true, 4, 0, 4, 1, 14, 28},
        {"1DDLD interpolates at x, y themselves", 1, false, 2, 0, 0, 0, 10, 20},
    };
    TempDir dir;
    ScopedCwd cwd(dir.path());
    // Has to be written before the transformations are built, since the constructor reads it.
    dir.write("cal_xyt.txt", four_corner_grid());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        DevParams dev = device_of_type(r.type);
        Transformation t(dev, r.sd);
        // Without a grid the output would be (0, 0), and the row far outside the grid would pass
        // for the wrong reason.
        ASSERT_TRUE(t.grid().loaded);
        DldParams p = neutral_params();
        p.stretch_x = p.stretch_y = 0;
        p.offset_x = r.offset_x;
        p.offset_y = r.offset_y;
        p.shift_x = r.shift_x;
        p.bin.x = p.bin.y = r.bin;
        const Point out = apply(t, p, 3, 3);
        EXPECT_EQ(out.x, r.x);
        EXPECT_EQ(out.y, r.y);
    }
}

TEST(Transformation, DitherFillsTheUnitSquare) {
    DevParams dev = device_of_type(DEVTYPE_2DDLD);
    TempDir dir;
    ScopedCwd cwd(dir.path());
    Transformation t(dev, false);
    DldParams p = neutral_params();
    p.stretch_x = p.stretch_y = 4.0;  // (x + d) * 4 lands on one of four cells
    int seen_x[4] = {}, seen_y[4] = {};
    constexpr int kDraws = 4000;
    // (10 + d) * 4 lies in [40, 44), so each quarter of the dither range has its own cell, and
    // likewise from 80 for y.
    for (int i = 0; i < kDraws; ++i) {
        const Point out = apply(t, p, 10, 20);
        // These have to be ASSERTs: they leave the test before a position out of range is used as
        // an array index below.
        ASSERT_GE(out.x, 40);
        ASSERT_LE(out.x, 43);
        ASSERT_GE(out.y, 80);
        ASSERT_LE(out.y, 83);
        ++seen_x[out.x - 40];
        ++seen_y[out.y - 80];
    }
    for (int c = 0; c < 4; ++c) {
        // An even dither puts about 1000 of the 4000 draws in each cell. The tolerance of 400 is
        // many times the statistical spread of about 27, so chance does not fail the test.
        EXPECT_NEAR(seen_x[c], kDraws / 4, kDraws / 10) << "x cell " << c;
        EXPECT_NEAR(seen_y[c], kDraws / 4, kDraws / 10) << "y cell " << c;
    }
}

TEST(TransformationFactory, ChoosesByDeviceTypeAndFile) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    IConfiguration cfg;
    const DldParams dld = neutral_params();
    TransformationFactory f;
    // Type 1 is part of this loop because "cal_ml.cfg" does not exist yet; the same type is tried
    // again once the file is there.
    for (int type : {0, 2, 3, 4, 5, 6, 9, 10, 1}) {
        SCOPED_TRACE(type);
        DevParams dev = device_of_type(type);
        auto t = f.create(dev, dld, cfg, false);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(dynamic_cast<Transformation*>(t.get()), nullptr);  // 1DDLD without "cal_ml.cfg" too
    }
    DevParams s8 = device_of_type(DEVTYPE_8SDLD), q4 = device_of_type(DEVTYPE_4QDLD);
    // The temporary owner returned by create() lives until the end of the full expression, so the
    // raw pointer is valid during the cast.
    EXPECT_NE(dynamic_cast<Transformation8S*>(f.create(s8, dld, cfg, false).get()), nullptr);
    EXPECT_NE(dynamic_cast<Transformation4Q*>(f.create(q4, dld, cfg, false).get()), nullptr);

    // The file is looked for on each create(), so the same factory object now chooses the table
    // for a 1DDLD.
    dir.write("cal_ml.cfg", "5 2.0 0.5\n");
    DevParams d1 = device_of_type(DEVTYPE_1DDLD);
    EXPECT_NE(dynamic_cast<TransformationMLTable*>(f.create(d1, dld, cfg, false).get()), nullptr);
}

TEST(TransformationFactory, EightSegmentTransformationGetsTheDetectorLookupFlag) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    dir.write("cal_xyt.txt", four_corner_grid());
    IConfiguration cfg;
    DevParams dev = device_of_type(DEVTYPE_8SDLD);
    DldParams p = neutral_params();
    p.shift_x = 100;  // a raw-time lookup moves off the grid; a detector lookup of an 8SDLD ignores it
    for (bool sd : {true, false}) {
        SCOPED_TRACE(sd);
        auto t = TransformationFactory().create(dev, p, cfg, sd);
        const Point out = apply(*t, p, 2, 0, false, 8);  // no smear: no dither
        // The detector lookup at (2, 0) finds the correction (12, 24), which is added to the
        // point: (14, 24). The raw-time lookup happens at x = 102, off the grid, where the
        // correction is 0 and the point stays as it was.
        EXPECT_EQ(out.x, sd ? 14 : 2);
        EXPECT_EQ(out.y, sd ? 24 : 0);
    }
}

// The rounding every transformation ends with: floor, saturated to the int range, NaN to the
// smallest int; exact at the edges where a truncation must be stepped down or saturated.
TEST(TransformationSteps, FloorToIntAtTheEdgesOfTheIntRange) {
    // Written as a subtraction because 2147483648 itself does not fit an int.
    constexpr int kMin = -2147483647 - 1, kMax = 2147483647;
    const double inf = std::numeric_limits<double>::infinity();
    // Converting a double outside the int range, or NaN, to int is undefined in C++, so such
    // values must be sorted out before the conversion. -0.5 truncates to 0 and has to be stepped
    // down to -1; -2147483647.5 truncates to -2147483647, and the step down lands exactly on the
    // smallest int.
    const struct {
        double v;
        int expected;
    } rows[] = {
        {0.0, 0},
        {-0.0, 0},
        {2.999, 2},
        {-0.5, -1},
        {-1.0, -1},
        {-1.0000001, -2},
        {2147483647.0, kMax},
        {2147483647.9, kMax},
        {2147483648.0, kMax},
        {1e300, kMax},
        {inf, kMax},
        {-2147483647.5, kMin},
        {-2147483648.0, kMin},
        {-2147483648.5, kMin},
        {-1e300, kMin},
        {-inf, kMin},
        {std::numeric_limits<double>::quiet_NaN(), kMin},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.v);
        EXPECT_EQ(transform_steps::floor_to_int(r.v), r.expected);
    }
}
