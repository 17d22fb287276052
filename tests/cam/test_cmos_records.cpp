// The camera and blob records read from the configuration, and the convolution-mask parser.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "api/Exception.h"
#include "cam/ConfigToCMOSBLOBParams.h"
#include "config/IniFileConfiguration.h"
#include "support/typed_support.h"

namespace {

using Mask = std::array<std::array<unsigned char, 8>, 8>;

// Runs the parser on a mask preset to `fill`, so that cells it clears can be told from cells it
// leaves alone. The copy into std::array lets whole masks be compared with ==.
Mask parse(const std::string& text, unsigned char fill = 0) {
    unsigned char m[8][8];
    std::memset(m, fill, sizeof m);
    parse_convolution_mask(m, text);
    Mask out;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) out[r][c] = m[r][c];
    return out;
}

struct Cell {
    int row, column;
    unsigned char value;
};

// Cells that are not listed hold `fill`, so an expected mask names only what differs.
Mask mask_of(std::initializer_list<Cell> cells, unsigned char fill = 0) {
    Mask m;
    for (auto& row : m) row.fill(fill);
    for (const auto& c : cells) m[c.row][c.column] = c.value;
    return m;
}

// Blanks separate columns and '|' starts the next row. A cell holds the magnitude with the sign in
// bit 7, so -1 is stored as 0x81 and -3 as 0x83. Numbers beyond 3 either way give 0 but still use
// up their column, which is why the 2 after two huge numbers lands in column 2.
TEST(ConvolutionMask, ParserCases) {
    struct Case {
        const char* text;
        Mask expected;
    } const cases[] = {
        {"1 0 -1|0 2 0|3 0 -3", mask_of({{0, 0, 1}, {0, 2, 0x81}, {1, 1, 2}, {2, 0, 3}, {2, 2, 0x83}})},
        {"  1\t\t2 |  3", mask_of({{0, 0, 1}, {0, 1, 2}, {1, 0, 3}})},
        {"4 -4 7", mask_of({})},
        {"||1", mask_of({{2, 0, 1}})},
        {"1x2 1", mask_of({{0, 1, 1}})},        // "12" is out of range; the '1' lands in column 1
        {"1-2 -2-1", mask_of({{0, 0, 1}, {0, 1, 0x82}})},  // read as far as a number goes
        {"- -- 3", mask_of({{0, 2, 3}})},       // no number is 0
        {"0 0 0 0 0 0 0 1 2", mask_of({{0, 7, 1}})},  // a ninth column is dropped
        {"|||||||1|2", mask_of({{7, 0, 1}})},   // a ninth row is dropped
        {"99999999999999 -99999999999999 2", mask_of({{0, 2, 2}})},
        {"2|\t|1", mask_of({{0, 0, 2}, {2, 0, 1}})},
    };
    // The mask starts as 0x55 everywhere while the expected cells are 0 unless listed, so any text
    // that is not empty must clear the whole mask first.
    for (const auto& c : cases) EXPECT_EQ(parse(c.text, 0x55), c.expected) << '"' << c.text << '"';
}

// Empty text is the one case that does not clear the mask. read_config relies on it to keep a mask
// spread from SmootherPixelMask2 when no convolution mask is configured.
TEST(ConvolutionMask, EmptyTextLeavesTheMask) { EXPECT_EQ(parse("", 0x55), mask_of({}, 0x55)); }

TEST(CmosRecords, NoKeysGiveTheDefaultRecords) {
    auto cfg = typed_test::make_config({});
    zt_CmosSmootherParameters p;
    // Filling the record with 0xEE first means that each default below has to be written by
    // read_config; a field it skipped would not match.
    std::memset(&p, 0xEE, sizeof p);
    read_config(*cfg, p);
    EXPECT_EQ(p.shutter_mode, 0u);
    EXPECT_EQ(p.single_slope_us, 1000u);
    EXPECT_EQ(p.dual_slope_us, 0u);
    EXPECT_EQ(p.triple_slope_us, 0u);
    EXPECT_EQ(p.frame_count, 1u);
    EXPECT_EQ(p.analog_gain, 1u);
    EXPECT_EQ(p.digital_gain, 1.0);
    EXPECT_EQ(p.black_offset, 8u);
    EXPECT_EQ(p.black_cal_offset, 600);
    EXPECT_EQ(p.smoother_shift, 1u);
    EXPECT_EQ(p.smoother_shift2, 1u);
    const unsigned char zeros[64] = {};
    EXPECT_EQ(std::memcmp(p.smoother_pixel_mask, zeros, 64), 0);
    EXPECT_EQ(std::memcmp(p.smoother_pixel_mask2, zeros, 64), 0);
    EXPECT_EQ(p.white_pixel_min, 1);

    zt_BlobParameters b;
    std::memset(&b, 0xEE, sizeof b);
    read_config(*cfg, b);
    EXPECT_EQ(b.unbinning, 1u);
    EXPECT_EQ(b.blob_dif_min_top, 0u);
    EXPECT_EQ(b.blob_dif_min_bottom, 0u);
    EXPECT_EQ(b.z_scale_factor, 1.0);
}

TEST(CmosRecords, IniFileWithEveryKey) {
    IniFileConfiguration cfg((std::string(ZT_TEST_DATA_DIR) + "/cam/cmos_records.ini").c_str());
    zt_CmosSmootherParameters p{};
    read_config(cfg, p);
    EXPECT_EQ(p.shutter_mode, 2u);
    EXPECT_EQ(p.single_slope_us, 2500u);
    EXPECT_EQ(p.dual_slope_us, 40u);
    EXPECT_EQ(p.triple_slope_us, 7u);
    EXPECT_EQ(p.frame_count, 12u);
    EXPECT_EQ(p.analog_gain, 300u);
    EXPECT_EQ(p.digital_gain, 2.25);
    EXPECT_EQ(p.black_offset, 17u);
    EXPECT_EQ(p.black_cal_offset, -12);
    EXPECT_EQ(p.smoother_shift, 3u);
    EXPECT_EQ(p.smoother_shift2, 4u);
    Mask first;
    // The record stores the mask as 64 bytes, row after row, the same layout as Mask, so a plain
    // copy allows a comparison by cell.
    std::memcpy(first.data(), p.smoother_pixel_mask, 64);
    EXPECT_EQ(first, mask_of({{0, 0, 1}, {1, 7, 1}}));  // bits 0 and 15
    Mask second;
    std::memcpy(second.data(), p.smoother_pixel_mask2, 64);
    EXPECT_EQ(second, mask_of({{0, 0, 1}, {0, 2, 0x81}, {1, 1, 2}, {2, 0, 3}, {2, 2, 0x83}}))
        << "the convolution mask replaces the spread SmootherPixelMask2";
    EXPECT_EQ(p.white_pixel_min, 0xFF);

    zt_BlobParameters b{};
    read_config(cfg, b);
    EXPECT_EQ(b.unbinning, 4u);
    EXPECT_EQ(b.blob_dif_min_top, 20u);
    EXPECT_EQ(b.blob_dif_min_bottom, 30u);
    EXPECT_EQ(b.z_scale_factor, 1.5);
}

// Bit n of the 64-bit key goes to row n / 8, column n % 8. The value here has bits 0 and 63 set,
// which become cells (0, 0) and (7, 7).
TEST(CmosRecords, EmptyConvolutionMaskKeepsTheSpreadSecondMask) {
    auto cfg = typed_test::make_config({{"CMOS:SmootherPixelMask2", "0x8000000000000001"}});
    zt_CmosSmootherParameters p{};
    read_config(*cfg, p);
    Mask second;
    std::memcpy(second.data(), p.smoother_pixel_mask2, 64);
    EXPECT_EQ(second, mask_of({{0, 0, 1}, {7, 7, 1}}));
}

// The configured number is not the stored one: 2 becomes 3, 3 becomes 5, 9 becomes 2 and 10
// becomes 4. Text that is no number counts as 0 and is accepted, while the other numbers in the
// table throw.
TEST(CmosRecords, ShutterModeMapping) {
    struct Case {
        const char* configured;
        int expected;  // -1: refused
    } const cases[] = {{"0", 0}, {"1", 1}, {"2", 3}, {"3", 5}, {"9", 2}, {"10", 4}, {"4", -1},
                       {"5", -1}, {"8", -1}, {"11", -1}, {"-1", -1}, {"junk", 0}};
    for (const auto& c : cases) {
        auto cfg = typed_test::make_config({{"CMOS:ShutterMode", c.configured}, {"CMOS:FrameCount", "7"}});
        zt_CmosSmootherParameters p;
        std::memset(&p, 0xEE, sizeof p);
        if (c.expected >= 0) {
            read_config(*cfg, p);
            EXPECT_EQ(p.shutter_mode, static_cast<unsigned>(c.expected)) << c.configured;
            continue;
        }
        try {
            read_config(*cfg, p);
            ADD_FAILURE() << "shutter mode " << c.configured << " accepted";
        } catch (const error::Parameter& e) {
            EXPECT_EQ(e.code(), -7);
            EXPECT_STREQ(e.what(), "src/ConfigToCMOSBLOBParams[112]: Unknown parameter");
        }
        // FrameCount is configured as 7, so the untouched 0xEE bytes show that the mode is checked
        // before the record is filled. A caller that catches the error still has its old record.
        EXPECT_EQ(p.frame_count, 0xEEEEEEEEu) << "nothing is written before the refusal";
        EXPECT_EQ(p.shutter_mode, 0xEEEEEEEEu);
    }
}

}  // namespace
