// The XY and time calibration decorators of the processing chain over small TIFF images
// written by the tests.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "api/Log.h"
#include "dp/chain/DecoCalibration.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/element_recorder.h"
#include "support/tiff_fixture.h"

namespace {

using dptest::AnyElement;
using dptest::expect_others_pass;
using dptest::feed;

// Checks the two calibration decorators against TIFF files that each test writes into its own
// temporary directory. The position decorator turns a pair of 8-bit maps into shifts, and the time
// decorator subtracts a 16-bit entry looked up by position. Each is tested with usable images
// first, inside and outside their area, and then with missing or unreadable ones. In those cases
// one line must be logged, and the checks look at the tables the decorator is left with.
template <class Universal>
using Rig = dptest::DecoratorRig<Universal>;

dp::DldDataElement at(std::int32_t x, std::int32_t y, std::uint64_t time = 1000)
{
    // The other fields are fixed, so comparing two results of at() also checks that the decorator
    // left those fields alone.
    return dp::DldDataElement{3, 0, time, x, y, 4};
}

Rig<dp2::XYCalibration> xy_rig(const std::string& x_map, const std::string& y_map)
{
    return Rig<dp2::XYCalibration>([&](auto& p) {
        p.x_map = x_map;
        p.y_map = y_map;
    });
}

Rig<dp2::TimeCalibration> time_rig(const std::string& image)
{
    return Rig<dp2::TimeCalibration>([&](auto& p) { p.image = image; });
}

TEST(XYCalibrationDecorator, ShiftsMarkedPositionsOnly)
{
    TempDir dir;
    // 128 is no shift; v gives 128 - v.
    std::vector<std::uint8_t> xm(8 * 8, 128), ym(8 * 8, 128);
    // The maps are stored row by row, so (x, y) is entry y * 8 + x, here 43. The shift is 128 -
    // 100 = 28.
    xm[5 * 8 + 3] = 100;  // (3, 5): dx 28
    ym[5 * 8 + 3] = 130;  //         dy -2
    ym[1 * 8 + 1] = 123;  // (1, 1): dx 0, dy 5
    xm[7 * 8 + 7] = 0;    // (7, 7): dx 128
    write_tiff<std::uint8_t>(dir.file("cal_x.tif"), 8, 8, xm);
    write_tiff<std::uint8_t>(dir.file("cal_y.tif"), 8, 8, ym);
    auto rig = xy_rig(dir.file("cal_x.tif"), dir.file("cal_y.tif"));
    // Positions where both maps hold 128 are not stored. (1, 1) and (7, 7) count although just one
    // of their maps differs from 128.
    EXPECT_EQ(rig.deco->decorator().shifts().size(), 3u);

    struct Row {
        std::int32_t x, y, out_x, out_y;
    };
    // The result may leave the map: 7 + 128 = 135 is not limited to the 8 pixels of the width.
    const Row rows[] = {
        {3, 5, 31, 3}, {1, 1, 1, 6}, {7, 7, 135, 7},
        {2, 2, 2, 2},      // a position the maps do not move
        {-3, 5, -3, 5},    // negative positions are no pixels
        {3, -5, 3, -5},
        {8, 8, 8, 8},      // outside the maps
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << "(" << r.x << ", " << r.y << ")");
        EXPECT_EQ(feed(*rig.deco, at(r.x, r.y)), at(r.out_x, r.out_y));
    }
    expect_others_pass<dp::DldDataElement>(*rig.deco, *rig.rec);
    EXPECT_EQ(rig.deco->get_description(), "[xy calib] -> [data element acceptor]");
}

TEST(XYCalibrationDecorator, UnusableMapsAreLoggedOnceAndChangeNothing)
{
    TempDir dir;
    // Used alone, this map would move each pixel by 28 in x. That (1, 1) stays where it is
    // therefore shows that an x map without its y map is not applied.
    std::vector<std::uint8_t> xm(4 * 4, 100);
    write_tiff<std::uint8_t>(dir.file("cal_x.tif"), 4, 4, xm);
    struct Row {
        const char* name;
        std::string x_map, y_map;
    };
    const Row rows[] = {
        {"neither map", dir.file("none_x.tif"), dir.file("none_y.tif")},
        {"the y map missing", dir.file("cal_x.tif"), dir.file("none_y.tif")},
    };
    // The log checks come first: each runs in a child that must not have logged before.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_CHILD_STDERR(
            {
                Log1::create_with_level("INFO");
                auto rig = xy_rig(r.x_map, r.y_map);
                feed(*rig.deco, at(1, 1));
            },
            "(II): wrong xy calibration file!\n");
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto rig = xy_rig(r.x_map, r.y_map);
        EXPECT_EQ(feed(*rig.deco, at(1, 1)), at(1, 1));
        EXPECT_TRUE(rig.deco->decorator().shifts().empty());
    }
}

TEST(TimeCalibrationDecorator, SubtractsTheEntryInsideTheImage)
{
    TempDir dir;
    const std::vector<std::uint16_t> offsets = {10, 20, 30, 40, 0, 60, 70, 65535};
    write_tiff<std::uint16_t>(dir.file("cal_time.tif"), 4, 2, offsets);
    auto rig = time_rig(dir.file("cal_time.tif"));
    EXPECT_EQ(rig.deco->decorator().offsets().width, 4u);
    EXPECT_EQ(rig.deco->decorator().offsets().height, 2u);

    struct Row {
        std::int32_t x, y;
        std::uint64_t time, out;
    };
    // The entry is y * 4 + x, so (3, 1) reads entry 7, and 65535 must be taken as unsigned. For
    // (2, 0) the difference 5 - 30 = -25 wraps to 2^64 - 25. The row (0, 2) would be entry 8, past
    // the end of the table.
    const Row rows[] = {
        {0, 0, 1000, 990},
        {3, 1, 100000, 100000 - 65535},     // entry 7
        {0, 1, 1000, 1000},                 // an entry of 0
        {2, 0, 5, ~std::uint64_t{0} - 24},  // an entry above the time wraps
        {4, 0, 1000, 1000},                 // outside the image
        {-1, 0, 1000, 1000},
        {0, 2, 1000, 1000},
        {0, -1, 1000, 1000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << "(" << r.x << ", " << r.y << ")");
        EXPECT_EQ(feed(*rig.deco, at(r.x, r.y, r.time)), at(r.x, r.y, r.out));
    }
    expect_others_pass<dp::DldDataElement>(*rig.deco, *rig.rec);
    EXPECT_EQ(rig.deco->get_description(), "[time calib] -> [data element acceptor]");
}

// A 4 x 2 image of 16-bit offsets, deflate-compressed one row per strip, whose second row is
// then overwritten with bytes that do not inflate.
void write_broken_second_row(const std::string& path)
{
    const std::uint16_t rows[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    TIFF* t = TIFFOpen(path.c_str(), "w");
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    for (std::uint32_t y = 0; y < 2; ++y) TIFFWriteScanline(t, const_cast<std::uint16_t*>(rows[y]), y, 0);
    TIFFClose(t);

    t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    toff_t* offsets = nullptr;
    toff_t* counts = nullptr;
    TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets);
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    // The two arrays belong to libtiff and go away with the handle, so the values are copied out
    // before TIFFClose. With one row per strip, strip 1 is the second row.
    const toff_t where = offsets[1], n = counts[1];
    TIFFClose(t);
    // Opening for both input and output keeps the existing content. Exactly n bytes are replaced,
    // so the first strip and the TIFF directory stay readable and only the second row fails.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(where));
    for (toff_t i = 0; i < n; ++i) f.put(static_cast<char>(0xFF));
}

TEST(TimeCalibrationDecorator, UnusableImagesAreLoggedOnce)
{
    TempDir dir;
    const std::vector<std::uint16_t> two_channels(4 * 2 * 2, 9);
    write_tiff(dir.file("rgb.tif"), 4, 2, 16, 1, 2, two_channels.data());
    const std::vector<double> wide(4 * 2, 9.0);
    write_tiff<double>(dir.file("f64.tif"), 4, 2, wide);
    write_broken_second_row(dir.file("broken.tif"));

    struct Row {
        const char* name;
        std::string image;
        const char* table;  // width, height, then the entries
    };
    // This test writes no cal_time.tif, so the first row names a missing file. The first two
    // images give no table at all, while the last two keep their size and hold 0 where nothing
    // could be read, which subtracts nothing.
    const Row rows[] = {
        {"no image", dir.file("cal_time.tif"), "0x0"},
        {"two channels", dir.file("rgb.tif"), "0x0"},
        {"a sample layout it cannot read keeps zeros", dir.file("f64.tif"), "4x2 0 0 0 0 0 0 0 0"},
        {"a failed row keeps the rows before", dir.file("broken.tif"), "4x2 1 2 3 4 0 0 0 0"},
    };
    // Our own line comes once; libtiff may report the broken strip itself around it. The
    // log checks come first: each runs in a child that must not have logged before.
    const std::string line = "(II): wrong time calibration file!\n";
    // True for exactly one occurrence: the line must be found, and a second search from just
    // behind its start must find nothing.
    const auto once = [&line](const std::string& err) {
        const auto first = err.find(line);
        return first != std::string::npos && err.find(line, first + 1) == std::string::npos;
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // No element is fed here, so the line has to be logged while the decorator is being set
        // up.
        EXPECT_CHILD_STDERR_THAT(
            {
                Log1::create_with_level("INFO");
                auto rig = time_rig(r.image);
            },
            ::testing::Truly(once));
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto rig = time_rig(r.image);
        const dp2::TimeCalibTable& t = rig.deco->decorator().offsets();
        // Size and entries are joined into one text, so a single comparison covers both and a
        // failure prints the whole table.
        std::string s = std::to_string(t.width) + "x" + std::to_string(t.height);
        for (auto v : t.offsets) s += " " + std::to_string(v);
        EXPECT_EQ(s, r.table);
    }
}

}  // namespace
