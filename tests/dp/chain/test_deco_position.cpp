// The position decorators of the processing chain on hand-made elements: the transformation
// with its dither table, the pair finder of one-dimensional detectors, DLD pixels from RAM
// data and the camera pixel filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "dp/chain/DecoPairFinder.h"
#include "dp/chain/DecoPixels.h"
#include "dp/chain/DecoTransformation.h"
#include "support/element_recorder.h"

namespace {

using dptest::AnyElement;
using dptest::expect_others_pass;
using dptest::feed;

template <class Universal>
using Rig = dptest::DecoratorRig<Universal>;

// ---- transformation

using TransformParam = dp2::XYTransformation::InitParam;

TransformParam stretch_only(double sx, double sy)
{
    TransformParam p{};
    p.stretch_x = sx;
    p.stretch_y = sy;
    p.pix_size_x = p.pix_size_y = 1.0;
    return p;
}

Rig<dp2::XYTransformation> transform_rig(const TransformParam& t)
{
    return Rig<dp2::XYTransformation>([&t](TransformParam& p) {
        p.r_strength = t.r_strength;
        p.stretch_x = t.stretch_x;
        p.stretch_y = t.stretch_y;
        p.r_offset_x = t.r_offset_x;
        p.r_offset_y = t.r_offset_y;
        p.pix_size_x = t.pix_size_x;
        p.pix_size_y = t.pix_size_y;
        p.r_min = t.r_min;
        p.r_factor = t.r_factor;
        p.rotation_phi = t.rotation_phi;
    });
}

dp::DldDataElement at(std::int32_t x, std::int32_t y) { return dp::DldDataElement{5, 1, 777, x, y, 9}; }

TEST(TransformationDecorator, IdentityAtStretchOneAndFloorOfNegatives)
{
    auto rig = transform_rig(stretch_only(1.0, 1.0));
    const std::int32_t positions[][2] = {{0, 0}, {-1, 7}, {4095, -4096}, {-2147483647, 2147483646}, {123, 456}};
    for (int round = 0; round < 100; ++round)
        for (const auto& p : positions) {
            // Each dither is below 1, so the floor gives the position back; the rest stays.
            EXPECT_EQ(feed(*rig.deco, at(p[0], p[1])), at(p[0], p[1]));
        }

    // Floor, not truncation: (-1 + d) * 0.5 lies in [-0.5, 0) and gives -1; 2 + d lies in
    // [2, 3) and gives 2; -3 + d gives -3.
    auto half = transform_rig(stretch_only(0.5, 1.0));
    for (int i = 0; i < 1000; ++i) {
        const auto out = feed(*half.deco, at(-1, -3));
        EXPECT_EQ(out.x, -1);
        EXPECT_EQ(out.y, -3);
        EXPECT_EQ(feed(*half.deco, at(5, 2)).y, 2);
    }
}

TEST(TransformationDecorator, RotatesInRadiansOnlyAboveTheThreshold)
{
    struct Row {
        double phi;
        bool rotates;
    };
    const Row rows[] = {{0.0, false}, {1e-5, false}, {-1e-5, false}, {1.1e-5, true}, {-1.1e-5, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.phi);
        TransformParam t = stretch_only(1.0, 1.0);
        t.rotation_phi = r.phi;
        auto rig = transform_rig(t);
        // A point far out shows a tiny angle: 2e9 * 1.1e-5 = 22000.
        const auto out = feed(*rig.deco, at(2000000000, 0));
        if (r.rotates)
            EXPECT_NEAR(out.y, 2e9 * std::sin(r.phi), 1.0);
        else
            EXPECT_EQ(out, at(2000000000, 0));
    }

    // A quarter turn: (x, y) goes to (-y, x), up to the dither.
    TransformParam t = stretch_only(1.0, 1.0);
    t.rotation_phi = std::numbers::pi / 2;
    auto rig = transform_rig(t);
    const auto out = feed(*rig.deco, at(100, 20));
    EXPECT_NEAR(out.x, -20, 1.0);
    EXPECT_NEAR(out.y, 100, 1.0);
}

// The radial step as written for the decorator: stretch about the offsets, then points
// beyond r_min move out by 1 + (r / r_min - 1)^e * r_factor / 10000.
std::pair<double, double> radial(const TransformParam& t, int e, double x, double y)
{
    double dx = (x - t.r_offset_x) * t.stretch_x, dy = (y - t.r_offset_y) * t.stretch_y;
    const double px = t.pix_size_x * dx, py = t.pix_size_y * dy;
    const double r = 1000.0 * std::sqrt(px * px + py * py);
    if (r > t.r_min) {
        double p = r / t.r_min - 1.0;
        for (int k = 1; k < e; k *= 2) p *= p;  // e is 1, 2, 4 or 8
        const double f = p * t.r_factor / 10000.0 + 1.0;
        dx *= f;
        dy *= f;
    }
    return {dx + t.r_offset_x, dy + t.r_offset_y};
}

TEST(TransformationDecorator, RadialCorrectionExponents)
{
    struct Row {
        std::int32_t strength;
        int exponent;
    };
    const Row rows[] = {{-3, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {7, 8}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.strength);
        TransformParam t{};
        t.r_strength = r.strength;
        t.stretch_x = 1.5;
        t.stretch_y = 0.75;
        t.r_offset_x = 10.0;
        t.r_offset_y = -20.0;
        t.pix_size_x = 0.01;
        t.pix_size_y = 0.02;
        t.r_min = 100.0;
        t.r_factor = 5000.0;
        auto rig = transform_rig(t);
        const double* d = rig.deco->decorator().dither_table();
        const std::int32_t positions[][2] = {{10, -20}, {15, -18}, {40, 0}, {-30, -60}, {20, -10}};
        int k = 0;
        for (const auto& p : positions) {
            const auto [ex, ey] = radial(t, r.exponent, p[0] + d[2 * k], p[1] + d[2 * k + 1]);
            ++k;
            const auto out = feed(*rig.deco, at(p[0], p[1]));
            EXPECT_EQ(out.x, static_cast<std::int32_t>(std::floor(ex))) << p[0] << "," << p[1];
            EXPECT_EQ(out.y, static_cast<std::int32_t>(std::floor(ey))) << p[0] << "," << p[1];
        }
    }

    // A radius of exactly r_min (here both 0) gets no factor: only the stretch about the
    // offsets applies.
    TransformParam t{};
    t.r_strength = 1;
    t.stretch_x = t.stretch_y = 4.0;
    t.r_offset_x = 3.0;
    t.r_offset_y = 1.0;
    t.r_factor = 1e9;
    auto rig = transform_rig(t);
    const double* d = rig.deco->decorator().dither_table();
    const auto out = feed(*rig.deco, at(5, -2));
    EXPECT_EQ(out.x, static_cast<std::int32_t>(std::floor((5 + d[0] - 3.0) * 4.0 + 3.0)));
    EXPECT_EQ(out.y, static_cast<std::int32_t>(std::floor((-2 + d[1] - 1.0) * 4.0 + 1.0)));
}

TEST(TransformationDecorator, DitherTableIsDrawnOnceAndReadCyclically)
{
    std::srand(1234);
    auto rig = transform_rig(stretch_only(1048576.0, 1048576.0));
    const double* table = rig.deco->decorator().dither_table();

    // In table order from the process's rand(), each in [0, 1), their mean near one half.
    std::srand(1234);
    double sum = 0.0, lo = 1.0, hi = 0.0;
    for (std::uint32_t i = 0; i < 65536; ++i) {
        ASSERT_EQ(table[i], std::rand() / 2147483648.0) << i;
        sum += table[i];
        lo = std::min(lo, table[i]);
        hi = std::max(hi, table[i]);
    }
    EXPECT_GE(lo, 0.0);
    EXPECT_LT(hi, 1.0);
    EXPECT_NEAR(sum / 65536, 0.5, 0.01);

    // With a stretch of 2^20 an element at (0, 0) shows its two entries: x reads the even one.
    std::vector<dp::DldDataElement> first;
    for (int k = 0; k < 32768; ++k) {
        const auto out = feed(*rig.deco, at(0, 0));
        if (k < 4 || k == 32767) {
            EXPECT_EQ(out.x, static_cast<std::int32_t>(std::floor(table[2 * k] * 1048576.0))) << k;
            EXPECT_EQ(out.y, static_cast<std::int32_t>(std::floor(table[2 * k + 1] * 1048576.0))) << k;
        }
        if (k < 2) first.push_back(out);
    }
    // The 32,769th element reads entries 0 and 1 again.
    EXPECT_EQ(feed(*rig.deco, at(0, 0)), first[0]);
    EXPECT_EQ(feed(*rig.deco, at(0, 0)), first[1]);
}

TEST(TransformationDecorator, TableOnTheHeapAndOthersPass)
{
    EXPECT_LT(sizeof(dp2::XYTransformation), 1024u);
    auto rig = transform_rig(stretch_only(3.0, 3.0));
    expect_others_pass<dp::DldDataElement>(*rig.deco, *rig.rec);
    EXPECT_EQ(rig.deco->get_description(), "[transform] -> [data element acceptor]");

    DldParams d;
    d.r_strength = 2;
    d.stretch_x = 1.1;
    d.rotation_phi = 0.25;
    d.r_min = 7.0;
    TransformParam p{};
    dp2::XYTransformation::Decorator::fill(p, d);
    EXPECT_EQ(p.r_strength, 2);
    EXPECT_EQ(p.stretch_x, 1.1);
    EXPECT_EQ(p.rotation_phi, 0.25);
    EXPECT_EQ(p.r_min, 7.0);
}

// ---- pair finder

struct PairHit {
    std::uint64_t channel, time;
};
struct PairCase {
    const char* name;
    std::vector<std::uint32_t> map;
    std::vector<PairHit> in;                // the k-th hit has start counter k (from 1), tag 100 + k
    std::vector<dp::DldDataElement> out;
};

TEST(PairFinderDecorator, PairsEvenMinusOddInsideTheWindow)
{
    const std::vector<std::uint32_t> standard = {0, 1};
    const PairCase cases[] = {
        {"1000 and 900 give x 100, time 1900", standard, {{0, 1000}, {1, 900}}, {{2, 0, 1900, 100, 0, 102}}},
        {"the upper bound is refused; the pair is tested again with the next hit",
         standard,
         {{0, 5095}, {1, 1000}, {1, 1001}},
         {{3, 0, 6096, 4094, 0, 103}}},
        {"the lower bound is accepted", standard, {{0, 1000}, {1, 5096}}, {{2, 0, 6096, -4096, 0, 102}}},
        {"the latest even time is used", standard, {{0, 7000}, {0, 1000}, {1, 900}}, {{3, 0, 1900, 100, 0, 103}}},
        {"the difference is the low 32 bits", standard, {{1, 0}, {0, 0x100000064ull}}, {{2, 0, 0x100000064ull, 100, 0, 102}}},
        {"channels past the map are dropped", standard, {{2, 5}, {7, 5}, {0, 10}, {1, 10}}, {{4, 0, 20, 0, 0, 104}}},
        {"a map entry past the times is dropped", {0, 5}, {{0, 10}, {1, 10}}, {}},
        {"a slot without a partner is dropped", {0, 1, 2}, {{2, 10}, {0, 10}, {1, 10}}, {{3, 0, 20, 0, 0, 103}}},
        {"a second pair of slots reports its pair number as y",
         {0, 1, 2, 3},
         {{3, 50}, {2, 80}, {0, 1}},
         {{2, 0, 130, 30, 1, 102}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<dp2::PairFinder> rig([&c](auto& p) {
            p.channel_map = c.map;
            p.lower = -4096;
            p.upper = 4095;
        });
        std::uint64_t k = 0;
        for (const auto& h : c.in) {
            ++k;
            feed(*rig.deco, dp::TdcDataElement{k, h.channel, h.time, static_cast<std::uint32_t>(100 + k)});
        }
        EXPECT_EQ(rig.rec->only<dp::DldDataElement>(), c.out);
        EXPECT_EQ(rig.rec->elements.size(), c.out.size());  // no TDC element goes on
    }
}

// Each sub-device has pairs of its own, numbered on by 16 per sub-device (numbers from 16 up are
// sub-device 0); ends of different sub-devices never pair, and the number goes on.
TEST(PairFinderDecorator, SubdevicesHaveTheirOwnPairs)
{
    Rig<dp2::PairFinder> rig([](auto& p) {
        p.channel_map = {0, 1};
        p.lower = -4096;
        p.upper = 4095;
    });
    feed(*rig.deco, dp::TdcDataElement{1, 0, 1000, 0});
    feed(*rig.deco, dp::SubdeviceNumber{2});
    feed(*rig.deco, dp::TdcDataElement{2, 1, 900, 0});  // sub-device 2's first end: no pair
    feed(*rig.deco, dp::TdcDataElement{3, 0, 950, 0});
    feed(*rig.deco, dp::SubdeviceNumber{17});
    feed(*rig.deco, dp::TdcDataElement{4, 1, 800, 0});  // completes sub-device 0's pair
    EXPECT_EQ(rig.rec->elements,
              (std::vector<AnyElement>{dp::SubdeviceNumber{2}, dp::DldDataElement{3, 0, 1850, 50, 32, 0},
                                       dp::SubdeviceNumber{17}, dp::DldDataElement{4, 0, 1800, 200, 0, 0}}));
}

// A half pair belongs to its exposure: after the sub-device's begin or end the hit of the other
// end waits for a partner of its own. Other sub-devices keep their half pairs, and signs that
// bound no exposure drop nothing.
TEST(PairFinderDecorator, ExposureBoundariesDropTheSubdevicesHalfPairsAndOthersPass)
{
    struct Case {
        const char* name;
        std::vector<AnyElement> signs;
        bool boundary;
    };
    const Case cases[] = {
        {"an end and a begin", {dp::ControlSignExposureEnd{{0, 0, 0, 0}}, dp::ControlSignExposureBegin{}}, true},
        {"a begin alone", {dp::ControlSignExposureBegin{}}, true},
        {"an end alone", {dp::ControlSignExposureEnd{{0, 0, 0, 0}}}, true},
        {"a millisecond tick", {dp::ControlSignMillisecondTick{}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<dp2::PairFinder> rig([](auto& p) {
            p.channel_map = {0, 1};
            p.lower = -4096;
            p.upper = 4095;
        });
        // Sub-device 1 leaves a half pair, then sub-device 0's exposure has its boundary.
        feed(*rig.deco, dp::SubdeviceNumber{1});
        feed(*rig.deco, dp::TdcDataElement{1, 0, 2000, 0});
        feed(*rig.deco, dp::SubdeviceNumber{0});
        feed(*rig.deco, dp::TdcDataElement{2, 0, 1000, 0});
        rig.rec->clear();
        for (const auto& e : c.signs) dptest::replay(*rig.deco, e);
        feed(*rig.deco, dp::TdcDataElement{3, 1, 900, 3});
        feed(*rig.deco, dp::SubdeviceNumber{1});
        feed(*rig.deco, dp::TdcDataElement{4, 1, 1900, 4});
        std::vector<AnyElement> want = c.signs;
        if (!c.boundary) want.push_back(dp::DldDataElement{3, 0, 1900, 100, 0, 3});
        want.push_back(dp::SubdeviceNumber{1});
        want.push_back(dp::DldDataElement{4, 0, 3900, 100, 16, 4});
        EXPECT_EQ(rig.rec->elements, want);
        expect_others_pass<dp::TdcDataElement>(*rig.deco, *rig.rec);
        EXPECT_EQ(rig.deco->get_description(), "[pair finder] -> [data element acceptor]");
    }
}

// ---- DLD pixels from RAM data, camera pixels

TEST(DldPixelFromRamDataDecorator, IndexToPosition)
{
    using Deco = dp2::DldPixelFromRamData::Decorator;
    EXPECT_EQ(Deco::x_offset(0, 0), 128);
    EXPECT_EQ(Deco::x_offset(-4096, 1), -1920);  // arithmetic shift of a negative minimum
    EXPECT_EQ(Deco::x_offset(-4096, 40), 127);   // every bit shifted out, and defined

    struct Row {
        std::int32_t x_offset;
        bool data_flow_off;
        std::uint64_t index;
        std::int32_t x, y;
    };
    const Row rows[] = {
        {128, false, 0, -128, 128},  {128, false, 0x105, -123, 129}, {128, false, 2047, 127, 135},
        {128, true, 0, -128, 0},     {128, true, 0x105, -123, 1},    {128, true, 2047, 127, 7},
        {-1920, false, 0, 1920, 128},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << "offset " << r.x_offset << " index " << r.index);
        Rig<dp2::DldPixelFromRamData> rig([&r](auto& p) {
            p.x_offset = r.x_offset;
            p.data_flow_off = r.data_flow_off;
        });
        feed(*rig.deco, dp::RamDataElement{r.index, 0xBEEF});
        // The RAM word itself never goes on.
        EXPECT_EQ(rig.rec->elements, (std::vector<AnyElement>{dp::DldPixelElement{0, r.x, r.y, 0xBEEF}}));
    }
    Rig<dp2::DldPixelFromRamData> rig([](auto& p) { p.x_offset = 128; });
    expect_others_pass<dp::RamDataElement>(*rig.deco, *rig.rec);
    EXPECT_EQ(rig.deco->get_description(), "[dld pixel from ram data] -> [data element acceptor]");
}

// Camera data met outside a line (a TDC element) is dropped like line data, and so are the
// millisecond marks, which a camera's pipes do not follow.
TEST(CameraPixelsDecorator, LineDataIsDroppedSignsStay)
{
    dptest::DecoratorRig<dp2::CameraPixels> rig([](auto&) {});
    const std::vector<AnyElement> frame = {
        dp::ControlSignFrameStart{}, dp::ControlSignLineStart{}, dp::LineDataElement{1}, dp::LineDataElement{2},
        dp::ControlSignLineEnd{},    dp::TdcDataElement{1, 2, 3, 4}, dp::ControlSignMillisecondTick{},
        dp::ControlSignLineStart{},  dp::LineDataElement{3}, dp::ControlSignLineEnd{},
        dp::ControlSignFrameEnd{}};
    for (const auto& e : frame) dptest::replay(*rig.deco, e);
    EXPECT_EQ(rig.rec->elements,
              (std::vector<AnyElement>{dp::ControlSignFrameStart{}, dp::ControlSignLineStart{}, dp::ControlSignLineEnd{},
                                       dp::ControlSignLineStart{}, dp::ControlSignLineEnd{},
                                       dp::ControlSignFrameEnd{}}));
    expect_others_pass<dp::LineDataElement, dp::TdcDataElement, dp::ControlSignMillisecondTick>(*rig.deco, *rig.rec);
    EXPECT_EQ(rig.deco->get_description(), "[camera pixel] -> [data element acceptor]");
}

}  // namespace
