// The XYT correction grid ("cal_xyt.txt") and the XY shift maps ("cal_x.tif", "cal_y.tif").
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <sstream>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "api/Log.h"
#include "dp/calib/CalXY.h"
#include "support/capture.h"
#include "support/tiff_fixture.h"

namespace {

// Goes through a real file, so the overload that takes a path is the one tested. The grid is
// returned by value and does not refer to the temporary directory.
cal::CalXYTBuffered load_text(const std::string& text) {
    TempDir dir;
    dir.write("cal_xyt.txt", text);
    cal::CalXYTBuffered g;
    cal::cal_xyt_load(dir.file("cal_xyt.txt").c_str(), g);
    return g;
}

struct XYRecorder : dp2::iXYCalibLoadResult {
    std::vector<std::tuple<int, int, int, int>> values;
    int errors = 0;
    int throw_after = -1;  // values accepted before value() throws an int
    void value(int x, int y, int dx, int dy) override {
        // Checked before storing: with throw_after = 2 the third call throws and exactly two
        // values remain.
        if (throw_after >= 0 && static_cast<int>(values.size()) == throw_after)
            throw 1;
        values.emplace_back(x, y, dx, dy);
    }
    void error() override { ++errors; }
};

} // namespace

TEST(CalXYT, OriginStepAndSizeFromTheFile) {
    struct Row {
        const char* name;
        const char* text;
        bool loaded;
        // The origin is the smallest coordinate and the step is the second value found minus that
        // minimum. Both searches start from 1048576, so a lone x = 5 gives the step 1048576 - 5 =
        // 1048571, and an axis with no usable coordinate keeps the origin 1048576.
        std::int32_t origin_x, origin_y, step_x, step_y;
        // A side is (largest - origin) / step + 1 points: 2000000 / 10 + 1 = 200001. In the row
        // with negative coordinates the grid reaches x = 0 although no line does, so -20, -10 and
        // 0 make the width 3.
        std::uint32_t width, height;
    };
    const Row rows[] = {
        {"four corners", "0 0 1 2\n10 0 3 4\n0 10 5 6\n10 10 7 8\n", true, 0, 0, 10, 10, 2, 2},
        // x = 10 first sets the minimum; x = 0 lowers it without setting the second value.
        {"the x = 10 lines first", "10 0 1 1\n10 10 2 2\n0 0 3 3\n0 10 4 4\n", true, 0, 0, 1048576, 10, 1, 2},
        {"a single x coordinate", "5 0 1 1\n5 10 2 2\n", true, 5, 0, 1048571, 10, 1, 2},
        {"coordinates of 1048576 or more only widen the grid", "0 0 1 1\n10 0 1 1\n2000000 0 1 1\n0 1 1 1\n", true,
         0, 0, 10, 1, 200001, 2},
        {"negative coordinates", "-20 -10 1 1\n-10 -10 1 1\n-20 0 1 1\n", true, -20, -10, 10, 10, 3, 2},
        {"comments, short and empty lines are skipped", "# x y dx dy\n\n0 0 1\n0 0 1 2\n4 4 1 2 3\n", true, 0, 0, 4,
         4, 2, 2},
        {"no usable line", "# nothing\n1 2 3\n", false, 1048576, 1048576, 0, 0, 0, 0},
        {"only coordinates of 1048576 or more", "1048576 0 1 1\n", false, 1048576, 0, 0, 1048576, 0, 0},
        {"an empty file", "", false, 1048576, 1048576, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const cal::CalXYTBuffered g = load_text(r.text);
        EXPECT_EQ(g.loaded, r.loaded);
        EXPECT_EQ(g.origin_x, r.origin_x);
        EXPECT_EQ(g.origin_y, r.origin_y);
        // The steps are compared for loaded grids only; the origin is compared in failed rows too,
        // where it shows how far the search got.
        if (r.loaded) {
            EXPECT_EQ(g.step_x, r.step_x);
            EXPECT_EQ(g.step_y, r.step_y);
        }
        EXPECT_EQ(g.width, r.width);
        EXPECT_EQ(g.height, r.height);
        // Widening width first makes the product a std::size_t, so it is not computed in 32 bits.
        // For grids that are not loaded it is 0, which requires empty data.
        EXPECT_EQ(g.data.size(), std::size_t{r.width} * r.height);
    }
}

TEST(CalXYT, PointsTakeTheirLinesValues) {
    const cal::CalXYTBuffered g = load_text("0 0 1.5 2.5 3.5\n10 0 4 5 junk\n0 10 6 7\n10 10 8 9\n0 10 0.1 0.2\n");
    ASSERT_TRUE(g.loaded);
    // at() takes grid indices, not file coordinates: with origin 0 and step 10 the line "10 0" is
    // point (1, 0).
    EXPECT_EQ(g.at(0, 0).x, 1.5);
    EXPECT_EQ(g.at(0, 0).y, 2.5);
    EXPECT_EQ(g.at(0, 0).t, 3.5);
    EXPECT_EQ(g.at(1, 0).t, 0.0);                           // unreadable third value
    EXPECT_EQ(g.at(0, 1).x, static_cast<double>(0.1f));     // the later line wins; read as float
    EXPECT_EQ(g.at(1, 1).y, 9.0);
    EXPECT_THROW(g.at(2, 0), std::out_of_range);
    // Outside the grid at() throws, while value_or_default() returns a zero shift.
    EXPECT_EQ(g.value_or_default(-1, 0).x, 0.0);

    // With the x = 10 lines first the x step is 1048576, so 10 / 1048576 = 0 puts x = 10 into
    // column 0 as well. The x = 0 lines come later and overwrite it: 1 becomes 3 and 2 becomes 4.
    const cal::CalXYTBuffered m = load_text("10 0 1 1\n10 10 2 2\n0 0 3 3\n0 10 4 4\n");
    EXPECT_EQ(m.at(0, 0).x, 3.0);  // both x positions land in the one column
    EXPECT_EQ(m.at(0, 1).x, 4.0);
}

TEST(CalXYT, GridsTheLoaderCannotHoldAreNotLoaded) {
    // 5001 x 5001 points are more than 2^24.
    const std::string big = "0 0 1 1\n1 0 1 1\n0 1 1 1\n5000 5000 1 1\n";
    // The log level is fixed once per process: a fresh child process, which writes its result
    // after the log line.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Log1::create_with_level("ERROR");
            const cal::CalXYTBuffered g = load_text(big);
            std::fprintf(stderr, "%s %zu\n", g.loaded ? "loaded" : "not loaded", g.data.size());
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^\\(EE\\): [^\n]*cal_xyt\\.txt: a grid of 5001 x 5001 points is larger than 16777216 points, "
        "not loaded\nnot loaded 0\n$");

    // A coordinate at the bottom of the int range asks for a step no grid holds.
    EXPECT_FALSE(load_text("-2147483648 0 1 1\n").loaded);
    // Both sides span the whole int range: 2^32 x 2^32 points, a count that wraps in 64 bits.
    const std::string wide = "-2147483648 -2147483648 1 1\n-2147483647 -2147483647 1 1\n2147483647 2147483647 1 1\n";
    const auto got = testcap::run_captured([&] {
        const cal::CalXYTBuffered g = load_text(wide);
        return std::string(g.loaded ? "loaded " : "not loaded ") + std::to_string(g.data.size());
    });
    EXPECT_EQ(got.result, "not loaded 0");
    // Coordinates outside the int range do not read.
    EXPECT_FALSE(load_text("99999999999 0 1 1\n").loaded);
}

TEST(CalXYT, StreamChangedBetweenThePassesThrows) {
    // A stream whose second reading holds a point the first did not: the file changed.
    class Changing : public std::stringbuf {
    public:
        Changing() : std::stringbuf("0 0 1 1\n10 0 1 1\n") {}

    protected:
        // Seeking to a position ends up here, so the loader's rewind between its two passes swaps
        // the text. The first pass sizes the grid with step 10 and width 2; in the second, x = 30
        // falls into column 3, outside that grid.
        pos_type seekpos(pos_type, std::ios_base::openmode) override {
            str("0 0 1 1\n30 0 1 1\n");
            return 0;
        }
    };
    // The stream keeps a pointer to the buffer, so the buffer is declared first and outlives it.
    Changing buf;
    std::istream in(&buf);
    cal::CalXYTBuffered g;
    EXPECT_THROW(cal::cal_xyt_load(in, "cal_xyt.txt", g), std::out_of_range);
}

TEST(XYCalibLoad, MapPixelsBecomeShifts) {
    TempDir dir;
    std::vector<uint8_t> x8(8 * 8, 128), y8(8 * 8, 128);
    // Pixels are stored row by row, so index 5 * 8 + 3 is x = 3, y = 5. A shift is 128 minus the
    // pixel, here 128 - 100 = 28; positions where both maps hold 128 are not reported.
    x8[5 * 8 + 3] = 100;
    write_tiff<uint8_t>(dir.file("cal_x.tif"), 8, 8, x8);
    write_tiff<uint8_t>(dir.file("cal_y.tif"), 8, 8, y8);
    XYRecorder r;
    dp2::xy_calib_load(dir.file("cal_x.tif").c_str(), dir.file("cal_y.tif").c_str(), r);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.values, (std::vector<std::tuple<int, int, int, int>>{{3, 5, 28, 0}}));
}

TEST(XYCalibLoad, ShiftValuesAndMergeOrder) {
    TempDir dir;
    // 16-bit maps 4 x 4, 128 everywhere but:
    //   x map: (1, 0) = 0 -> +128, (2, 3) = 300 -> -127, (0, 2) = 255 -> -127
    //   y map: (2, 3) = 127 -> +1,  (0, 1) = 129 -> -1
    std::vector<uint16_t> xm(16, 128), ym(16, 128);
    xm[0 * 4 + 1] = 0;
    // Pixels above 255 count as 255, so 300 gives 128 - 255 = -127, the same as the pixel 255 on
    // the next line.
    xm[3 * 4 + 2] = 300;
    xm[2 * 4 + 0] = 255;
    ym[3 * 4 + 2] = 127;
    ym[1 * 4 + 0] = 129;
    write_tiff<uint16_t>(dir.file("cal_x.tif"), 4, 4, xm);
    write_tiff<uint16_t>(dir.file("cal_y.tif"), 4, 4, ym);
    XYRecorder r;
    dp2::xy_calib_load(dir.file("cal_x.tif").c_str(), dir.file("cal_y.tif").c_str(), r);
    EXPECT_EQ(r.errors, 0);
    // Values come ordered by x, then by y, not in the row order of the images. Position (2, 3) is
    // set in both maps and still gives a single value with both shifts.
    EXPECT_EQ(r.values, (std::vector<std::tuple<int, int, int, int>>{
                            {0, 1, 0, -1}, {0, 2, -127, 0}, {1, 0, 128, 0}, {2, 3, -127, 1}}));

    XYRecorder stop;
    // The int thrown on the third value must not reach the caller: the loader ends the delivery
    // and reports one error, and the two values already delivered stand.
    stop.throw_after = 2;
    dp2::xy_calib_load(dir.file("cal_x.tif").c_str(), dir.file("cal_y.tif").c_str(), stop);
    EXPECT_EQ(stop.values.size(), 2u);
    EXPECT_EQ(stop.errors, 1);
}

TEST(XYCalibLoad, MissingMapGivesOneErrorAndNoValue) {
    TempDir dir;
    // Zero pixels mean a shift of 128 at every position, so a loader that delivered the good map
    // before checking the other would leave values in the recorder.
    std::vector<uint8_t> x8(4, 0);
    write_tiff<uint8_t>(dir.file("cal_x.tif"), 2, 2, x8);
    dir.write("bad.tif", "not a tiff");
    const struct {
        const char* name;
        // cal_y.tif and none.tif are not written. The second row passes cal_x.tif as a valid y
        // map, so the missing x map is its one cause of failure.
        std::string x, y;
    } rows[] = {
        {"no y map", dir.file("cal_x.tif"), dir.file("cal_y.tif")},
        {"no x map", dir.file("none.tif"), dir.file("cal_x.tif")},
        {"a y map that is no TIFF", dir.file("cal_x.tif"), dir.file("bad.tif")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        XYRecorder r;
        dp2::xy_calib_load(row.x.c_str(), row.y.c_str(), r);
        EXPECT_EQ(r.errors, 1);
        EXPECT_TRUE(r.values.empty());
    }
}
