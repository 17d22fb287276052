// IMX426 and IMX421 register data: sequence lengths and order, timing values, the
// purple-and-common sequence built from them, and the normalisation of bits and lanes.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "cam/imx426_regdata.h"

namespace {

using cam::ICMOS;
using Seq = std::vector<ICMOS::Reg>;

// Allows lookups by address. The order is lost and a repeated address keeps its last value, so
// order and repeats have to be checked on the sequence itself.
std::map<unsigned, unsigned> as_map(const Seq& s) {
    std::map<unsigned, unsigned> m;
    for (const auto& r : s) m[r.address] = r.value;
    return m;
}

// Checks each combination of depth and lane count, and the fallbacks: 10 or 0 bits give the 8-bit
// values, and 5 or 0 lanes give the 8-lane values. The last constructor argument of -1 leaves
// GSDLY to the table.
TEST(IMX426Regdata, TimingTable) {
    struct Case {
        bool imx421;
        unsigned bits, lanes;
        unsigned hmax, vmax, gtwait, gsdly, lansel;
        // Length of the yellow sequence. It follows sensor and depth; the lane count does not
        // change it.
        std::size_t yellow;
    } const cases[] = {
        {false, 8, 8, 60, 776, 48, 40, 0, 111},    {false, 8, 4, 88, 776, 48, 40, 0, 111},
        {false, 12, 8, 106, 744, 32, 24, 0, 110},  {false, 12, 4, 122, 744, 32, 24, 0, 110},
        {true, 8, 8, 116, 1564, 28, 20, 0, 88},    {true, 8, 4, 182, 1548, 16, 16, 2, 88},
        {true, 12, 8, 208, 1544, 16, 12, 0, 84},   {true, 12, 4, 264, 1540, 12, 12, 2, 84},
        {false, 10, 8, 60, 776, 48, 40, 0, 111},   {true, 8, 5, 116, 1564, 28, 20, 0, 88},
        {false, 0, 0, 60, 776, 48, 40, 0, 111},
    };
    for (const auto& c : cases) {
        std::unique_ptr<cam::IMX426_Regdata_Iface> d;
        if (c.imx421)
            d = std::make_unique<cam::IMX421_Regdata>(c.bits, c.lanes, -1);
        else
            d = std::make_unique<cam::IMX426_Regdata>(c.bits, c.lanes, -1);
        SCOPED_TRACE(testing::Message() << (c.imx421 ? "IMX421 " : "IMX426 ") << c.bits << " bits " << c.lanes
                                        << " lanes");
        EXPECT_EQ(d->HMAX(), c.hmax);
        EXPECT_EQ(d->VMAX(), c.vmax);
        EXPECT_EQ(d->GTWAIT(), c.gtwait);
        EXPECT_EQ(d->GSDLY(), c.gsdly);
        EXPECT_EQ(d->LANSEL(), c.lansel);
        EXPECT_EQ(d->upload_yellow().size(), c.yellow);

        const auto& p = d->upload_purple_and_common();
        // Has to be an assertion that ends the test, because the lines below index up to 21
        // without a check of their own.
        ASSERT_EQ(p.size(), 29u);
        // The frame length is spread over byte registers, low byte first: 776 = 0x308 puts 0x08 in
        // 0x2d4 and 0x03 in 0x2d5. HMAX is split in the same way, so 264 gives 0x08 and 0x01.
        EXPECT_EQ(p[0], (ICMOS::Reg{0x2d4, c.vmax & 0xff}));
        EXPECT_EQ(p[1], (ICMOS::Reg{0x2d5, c.vmax >> 8}));
        EXPECT_EQ(p[2], (ICMOS::Reg{0x2d6, 0}));
        EXPECT_EQ(p[3], (ICMOS::Reg{0x2d8, c.hmax & 0xff}));
        EXPECT_EQ(p[4], (ICMOS::Reg{0x2d9, c.hmax >> 8}));
        EXPECT_EQ(p[6], (ICMOS::Reg{0x2e2, c.gtwait}));
        EXPECT_EQ(p[7], (ICMOS::Reg{0x2e3, c.gsdly}));
        EXPECT_EQ(p[21], (ICMOS::Reg{0xb04, c.lansel}));
    }
}

TEST(IMX426Regdata, YellowSequencesAreAscendingWithoutRepeats) {
    std::unique_ptr<cam::IMX426_Regdata_Iface> sets[] = {
        std::make_unique<cam::IMX426_Regdata>(8, 8, -1), std::make_unique<cam::IMX426_Regdata>(12, 8, -1),
        std::make_unique<cam::IMX421_Regdata>(8, 8, -1), std::make_unique<cam::IMX421_Regdata>(12, 8, -1)};
    for (const auto& d : sets) {
        const Seq& y = d->upload_yellow();
        // Strictly rising addresses also rule out repeats, so the map built next loses no entry.
        for (std::size_t i = 1; i < y.size(); ++i) ASSERT_LT(y[i - 1].address, y[i].address) << i;
        // The common entries are in every set, first and last among them.
        const auto m = as_map(y);
        EXPECT_EQ(m.at(0x210), 0x81u);
        EXPECT_EQ(m.at(0x1846), 0x6fu);
        EXPECT_EQ(m.at(0x1094), 0x67u);
        EXPECT_EQ(m.at(0x16e8), 0x7eu);
        // The highest address ends every set, but its value differs between sets, so it is taken
        // from the map here and compared with fixed values further down.
        EXPECT_EQ(y.back(), (ICMOS::Reg{0x1928, m.at(0x1928)}));
    }
    // Own entries by sensor and depth.
    const auto imx426_8 = as_map(cam::IMX426_Regdata(8, 8, -1).upload_yellow());
    // The temporary data object lives until the end of the statement, and by then as_map has
    // copied the entries.
    const auto imx426_12 = as_map(cam::IMX426_Regdata(12, 8, -1).upload_yellow());
    const auto imx421_8 = as_map(cam::IMX421_Regdata(8, 8, -1).upload_yellow());
    const auto imx421_12 = as_map(cam::IMX421_Regdata(12, 8, -1).upload_yellow());
    EXPECT_EQ(imx426_8.at(0x2e5), 0x30u);
    EXPECT_EQ(imx426_12.at(0x2e5), 0x20u);
    EXPECT_EQ(imx426_8.at(0x852), 0x0cu);
    // A zero count matters as much as a value: this address belongs to the 12-bit set only, and
    // writing it at 8 bits would change a register that the 8-bit set leaves alone.
    EXPECT_EQ(imx426_8.count(0x82a), 0u);
    EXPECT_EQ(imx426_12.at(0x82a), 0x0cu);
    EXPECT_EQ(imx426_12.at(0x18da), 0xf0u);
    EXPECT_EQ(imx426_8.at(0x18da), 0xeeu);
    EXPECT_EQ(imx426_8.at(0x1834), 0x34u);
    EXPECT_EQ(imx426_12.count(0x1834), 0u);
    EXPECT_EQ(imx421_8.at(0x444), 0x1cu);
    EXPECT_EQ(imx421_12.count(0x444), 0u);
    EXPECT_EQ(imx421_12.at(0x7e6), 0x98u);
    EXPECT_EQ(imx421_8.at(0x1928), 0x01u);
    EXPECT_EQ(imx426_12.at(0x1928), 0x00u);
}

// Built with 10 bits on purpose, so the bytes also show the fallback to 8 bits: VMAX 776 is 0x308
// and HMAX 60 is 0x3c.
TEST(IMX426Regdata, EightBitPurpleBytes) {
    const auto p = as_map(cam::IMX426_Regdata(10, 8, -1).upload_purple_and_common());
    EXPECT_EQ(p.at(0x2d4), 0x08u);
    EXPECT_EQ(p.at(0x2d5), 0x03u);
    EXPECT_EQ(p.at(0x2d6), 0x00u);
    EXPECT_EQ(p.at(0x2d8), 0x3cu);
    EXPECT_EQ(p.at(0x2d9), 0x00u);
    // The 21 entries from index 8 on. The first eight carry the timing; in this tail only 0xb04
    // varies in the timing table, being 2 for the IMX421 on four lanes.
    const Seq fixed_tail = {{0x420, 0x52}, {0x421, 0x20}, {0x424, 0x52}, {0x425, 0x20}, {0x426, 0x83},
                            {0x440, 0x18}, {0x441, 0x00}, {0x442, 0x00}, {0x702, 0x09}, {0x714, 0x80},
                            {0x715, 0x00}, {0x7c0, 0x0f}, {0x7c1, 0x00}, {0xb04, 0x00}, {0x404, 0x00},
                            {0x431, 0x00}, {0x432, 0x03}, {0xb20, 0x00}, {0xb21, 0x00}, {0xb28, 0xff},
                            {0xb2a, 0x80}};
    // A named object, so the sequence stays valid for as long as seq refers to it.
    const cam::IMX426_Regdata data(10, 8, -1);
    const auto& seq = data.upload_purple_and_common();
    EXPECT_EQ(Seq(seq.begin() + 8, seq.end()), fixed_tail);
    EXPECT_EQ(seq[5], (ICMOS::Reg{0x2dc, 0}));
}

TEST(IMX426Regdata, WindowFrameLength) {
    const cam::IMX426_Regdata d(12, 8, 30);
    // A GSDLY of zero or more replaces the table's value, here 24, and also reaches the upload
    // sequence and the frame length.
    EXPECT_EQ(d.GSDLY(), 30u);
    // Window height plus GTWAIT, a fixed 64 and GSDLY: 1000 + 32 + 64 + 30 = 1126. The table's 744
    // fits the same sum with 624 lines and a GSDLY of 24.
    EXPECT_EQ(d.VMAX(1000), 1000u + 32 + 64 + 30);
    EXPECT_EQ(d.upload_purple_and_common()[7], (ICMOS::Reg{0x2e3, 30}));
    const cam::IMX421_Regdata e(12, 4, -1);
    // The IMX421 adds 44 where the IMX426 adds 64: 1000 + 12 + 44 + 12 = 1068.
    EXPECT_EQ(e.VMAX(1000), 1068u);
    // Zero is a real setting and must not be mistaken for the -1 that asks for the table.
    EXPECT_EQ(cam::IMX426_Regdata(8, 8, 0).GSDLY(), 0u);
}

// These sequences are the same for both sensors. Sequences 3 and 2 write opposite values to 0x200.
// The two slave forms differ only in 0x600, and only the master form writes 0x20c.
TEST(IMX426Regdata, FixedSequences) {
    for (bool imx421 : {false, true}) {
        std::unique_ptr<cam::IMX426_Regdata_Iface> d;
        if (imx421)
            d = std::make_unique<cam::IMX421_Regdata>(8, 8, -1);
        else
            d = std::make_unique<cam::IMX426_Regdata>(8, 8, -1);
        EXPECT_TRUE(d->read_seq().empty());
        EXPECT_TRUE(d->write_seq().empty());
        EXPECT_EQ(d->upload_seq3(), (Seq{{0x200, 0x01}}));
        EXPECT_EQ(d->upload_seq2(), (Seq{{0x200, 0x00}}));
        EXPECT_EQ(d->upload_master(), (Seq{{0x20c, 0x01}, {0x600, 0x00}, {0x63c, 0xc0}}));
        EXPECT_EQ(d->upload_slave_no_trigger(), (Seq{{0x600, 0x00}, {0x63c, 0xf0}}));
        EXPECT_EQ(d->upload_slave_trigger(), (Seq{{0x600, 0x01}, {0x63c, 0xf0}}));
    }
}

}  // namespace
