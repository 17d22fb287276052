// Modulo, shift, soft time binning and format splitter decorators on hand-made elements.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "dp/chain/DecoArithmetic.h"
#include "support/element_recorder.h"

namespace {

using dptest::AnyElement;
using dptest::ElementRecorder;
using dptest::expect_others_pass;
using dptest::feed;

// Checks four decorators that change element values on their way down a chain: a modulo on times,
// a move and binning of positions, a right shift of times, and a splitter that unwraps narrow
// counters. Most tests build a rig around one decorator, set its parameters through a lambda, feed
// it rows from a table and compare what comes back with the expected element. The recorder behind
// the decorator shows what was passed on. One modulo test links its chain by hand, because there
// the link itself changes between exposures.
template <class Universal>
using Rig = dptest::DecoratorRig<Universal>;

// One row: a TDC and a DLD element go in with time `in` and must come out with time `out`. The
// fold is ((in << 5) mod modulo) >> 5 in 64 bits: 2500 becomes 80000, which leaves 16000 after mod
// 32000, and 16000 >> 5 is 500.
struct ModuloCase {
    std::uint32_t modulo;
    std::uint64_t in, out;
};

TEST(ModuloDecorator, FoldsTdcAndDldTimesWithFiveFractionalBits)
{
    // A modulo of 31 leaves at most 30, so the shift back gives 0 whatever the time. For 2^59 + 3
    // the shift left keeps just 3 * 32 = 96, which folds to 3.
    const ModuloCase cases[] = {
        {32000, 2500, 500},
        {32000, 999, 999},
        {100, 7, 0},   // 224 mod 100 = 24, >> 5 = 0
        {100, 9, 2},   // 288 mod 100 = 88, >> 5 = 2
        {31, 123456, 0},
        {32000, (std::uint64_t{1} << 59) + 3, 3},  // the five top bits are lost first
        {0, 123456, 123456},                       // no modulo: unchanged, no division
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "modulo " << c.modulo << " time " << c.in);
        Rig<dp2::ModuloApplier> rig([&c](auto& p) { p.modulo = c.modulo; });
        const auto tdc = feed(*rig.deco, dp::TdcDataElement{1, 2, c.in, 3});
        EXPECT_EQ(tdc, (dp::TdcDataElement{1, 2, c.out, 3}));
        const auto dld = feed(*rig.deco, dp::DldDataElement{1, 0, c.in, -7, 8, 3});
        EXPECT_EQ(dld, (dp::DldDataElement{1, 0, c.out, -7, 8, 3}));
        EXPECT_EQ(rig.rec->elements.size(), 2u);
    }
}

TEST(ModuloDecorator, OtherElementsPassAndDescription)
{
    Rig<dp2::ModuloApplier> rig([](auto& p) { p.modulo = 100; });
    expect_others_pass<dp::TdcDataElement, dp::DldDataElement>(*rig.deco, *rig.rec);
    EXPECT_EQ(rig.deco->get_description(), "[modulo] -> [data element acceptor]");
}

// A member in front of a followed modulo, as the chain builder links them: while the modulo is
// 0 its elements go past the modulo member, and from the exposure that takes another modulo on
// through it again, singly and in runs.
class FrontMember final : public dp::DataElementAcceptorDeco {
public:
    using DataElementAcceptorDeco::DataElementAcceptorDeco;
    // Asks next() anew on each call, so the text shows where the link points at that moment. The
    // test below reads from it whether the modulo is in the path.
    std::string get_description() override { return "[front] -> " + next().get_description(); }
};

TEST(ModuloDecorator, AFollowedModuloOf0IsPassedByUntilAnExposureTakesAnother)
{
    // Declared before the chain, so it outlives the applier that is given its address.
    std::int32_t followed = 0;
    auto r = std::make_unique<ElementRecorder>();
    ElementRecorder& rec = *r;
    auto modulo = std::make_unique<dp2::ModuloApplier>(std::move(r), [&followed](auto& p) {
        p.modulo = 0;
        p.followed = &followed;
    });
    auto& applier = modulo->decorator();
    FrontMember front(std::move(modulo));
    // Has to come after front is built, since it is front's link that is switched past the modulo
    // and back.
    applier.stand_aside_in(*front.link());
    // Sends one element and then a run of two, and returns the three recorded times. Both entry
    // points are used so that a path wrong for just one of them shows. The recorder is cleared
    // first, so a call returns its own times alone.
    const auto times = [&](std::uint64_t t) {
        rec.clear();
        feed(front, dp::TdcDataElement{1, 2, t, 3});
        dp::TdcDataElement run[2] = {{1, 2, t, 3}, {1, 2, t + 1, 3}};
        front.accept_elements(run, 2);
        std::vector<std::uint64_t> out;
        for (const auto& e : rec.only<dp::TdcDataElement>()) out.push_back(e.time);
        return out;
    };

    EXPECT_EQ(front.get_description(), "[front] -> [data element acceptor]");
    EXPECT_EQ(times(2500), (std::vector<std::uint64_t>{2500, 2500, 2501}));
    followed = 32000;  // set between measurements: the next exposure takes it
    EXPECT_EQ(times(2500), (std::vector<std::uint64_t>{2500, 2500, 2501}));
    // Writing the followed value had no effect by itself; this call takes it and puts the modulo
    // back in the path.
    applier.take_settings();
    EXPECT_EQ(front.get_description(), "[front] -> [modulo] -> [data element acceptor]");
    EXPECT_EQ(times(2500), (std::vector<std::uint64_t>{500, 500, 501}));
    followed = 0;
    applier.take_settings();
    EXPECT_EQ(front.get_description(), "[front] -> [data element acceptor]");
    EXPECT_EQ(times(2500), (std::vector<std::uint64_t>{2500, 2500, 2501}));
}

struct ShiftCase {
    std::int32_t dx, dy, x, y, out_x, out_y;
    std::uint32_t bin_x = 0, bin_y = 0;
};

TEST(ShiftDecorator, MovesDldPositionsWithWrapThenBins)
{
    // In the binned rows the order matters: 4096 - 795 = 3301 and 3301 >> 1 = 1650, while adding
    // the offset to an already binned position would give 4096 - 398 = 3698. Rows that leave out
    // the bins get 0, which is no binning.
    const ShiftCase cases[] = {
        {10, -3, 5, 5, 15, 2},
        {0, 0, -17, 23, -17, 23},
        {1, 0, INT_MAX, 0, INT_MIN, 0},
        {0, -1, 0, INT_MIN, 0, INT_MAX},
        // Binned after the sum: the offset's low bits carry into the position.
        {4096, 4096, -800, -795, 1648, 1650, 1, 1},
        {4096, 4096, -800, -795, 824, 825, 2, 2},
        {4096, 4096, -800, -795, 3296, 1650, 0, 1},
        {1, 0, -6, -5, -3, -3, 1, 1},               // arithmetic: rounds toward minus infinity
        {1, 0, INT_MAX, 0, INT_MIN / 2, 0, 1, 1},  // the sum wraps before it is binned
        {0, 0, -5, 5, -1, 0, 40, 31},              // past the width only the sign is left
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "shift (" << c.dx << ", " << c.dy << ") binning (" << c.bin_x << ", "
                                          << c.bin_y << ")");
        Rig<dp2::Shift> rig([&c](auto& p) {
            p.dx = c.dx;
            p.dy = c.dy;
            p.bin_x = c.bin_x;
            p.bin_y = c.bin_y;
        });
        const auto out = feed(*rig.deco, dp::DldDataElement{4, 1, 999, c.x, c.y, 6});
        EXPECT_EQ(out, (dp::DldDataElement{4, 1, 999, c.out_x, c.out_y, 6}));
        ASSERT_EQ(rig.rec->only<dp::DldDataElement>().size(), 1u);
        EXPECT_EQ(rig.rec->only<dp::DldDataElement>()[0], out);
        // A run takes the same steps as single elements.
        dp::DldDataElement run[2] = {{4, 1, 999, c.x, c.y, 6}, {4, 1, 999, c.x, c.y, 6}};
        // The run is changed in place, so the array holds the results afterwards, and the recorder
        // grows from one element to three.
        rig.deco->accept_elements(run, 2);
        EXPECT_EQ(run[0], out);
        EXPECT_EQ(run[1], out);
        ASSERT_EQ(rig.rec->only<dp::DldDataElement>().size(), 3u);
        EXPECT_EQ(rig.rec->only<dp::DldDataElement>()[2], out);
    }
    Rig<dp2::Shift> rig([](auto& p) {
        p.dx = 10;
        p.dy = -3;
    });
    expect_others_pass<dp::DldDataElement>(*rig.deco, *rig.rec);
    EXPECT_EQ(rig.deco->get_description(), "[shift] -> [data element acceptor]");
}

struct BinningCase {
    std::uint32_t shift;
    std::uint64_t in, out;
};

TEST(SoftTimeBinningDecorator, ShiftsTimesRightAsUnsigned)
{
    // C++ leaves a shift of a 64-bit value by 64 undefined, so the last row needs that width
    // handled apart. A shift by 31 keeps 64 - 31 = 33 one bits, which is 0x1FFFFFFFF.
    const BinningCase cases[] = {
        {3, 23, 2},
        {3, 7, 0},
        {1, 0x8000000000000000ull, 0x4000000000000000ull},  // zeros come in from the left
        {31, 0xFFFFFFFFFFFFFFFFull, 0x1FFFFFFFFull},
        {64, 0xFFFFFFFFFFFFFFFFull, 0},  // past the width: every bit is gone, and defined
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "shift " << c.shift << " time " << c.in);
        Rig<dp2::SoftTimeBinningApplier> rig([&c](auto& p) { p.binning_shift = c.shift; });
        EXPECT_EQ(feed(*rig.deco, dp::TdcDataElement{0, 5, c.in, 0}).time, c.out);
        const auto dld = feed(*rig.deco, dp::DldDataElement{0, 0, c.in, 3, -4, 0});
        EXPECT_EQ(dld, (dp::DldDataElement{0, 0, c.out, 3, -4, 0}));
    }
    Rig<dp2::SoftTimeBinningApplier> rig([](auto& p) { p.binning_shift = 3; });
    expect_others_pass<dp::TdcDataElement, dp::DldDataElement>(*rig.deco, *rig.rec);
    EXPECT_EQ(rig.deco->get_description(), "[soft time binning] -> [data element acceptor]");
}

// One row: wrapped counters in, unwrapped values out. A counter below its split gets its range
// added: x 99 is below 100, so 99 + 512 = 611. The time also has its split subtracted: 999 + 16384
// - 1000 = 16383, and 1000 becomes 0.
struct SplitCase {
    std::int32_t x, y;
    std::uint64_t t;
    std::int32_t out_x, out_y;
    std::uint64_t out_t;
};

TEST(FormatSplitterDecorator, UnwrapsNarrowCounters)
{
    // x: 9 bits split at 100; y: 8 bits split at 50; t: 14 bits split at 1000.
    auto fill = [](auto& p) {
        dp2::FormatSplitter::Decorator::fill(p, zt3d_t{100, 50, 1000}, zt3d_t{9, 8, 14});
    };
    const SplitCase cases[] = {
        {99, 49, 999, 611, 305, 16383},
        {100, 50, 1000, 100, 50, 0},
        {511, 255, 16383, 511, 255, 15383},
    };
    Rig<dp2::FormatSplitter> rig(fill);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "x " << c.x << " y " << c.y << " t " << c.t);
        const auto out = feed(*rig.deco, dp::DldDataElement{9, 0, c.t, c.x, c.y, 1});
        EXPECT_EQ(out, (dp::DldDataElement{9, 0, c.out_t, c.out_x, c.out_y, 1}));
    }
    expect_others_pass<dp::DldDataElement>(*rig.deco, *rig.rec);
    EXPECT_EQ(rig.deco->get_description(), "[format splitter] -> [data element acceptor]");
}

TEST(FormatSplitterDecorator, ZeroSplitsMoveOnlyNegativePositionsAndWidestFieldsStayDefined)
{
    using Splitter = dp2::FormatSplitter::Decorator;
    // With a split of 0 only negative positions are below it: -5 + 512 = 507 and -6 + 256 = 250.
    // The unsigned time cannot be below 0, so 77 stays.
    Rig<dp2::FormatSplitter> zero([](auto& p) { Splitter::fill(p, zt3d_t{0, 0, 0}, zt3d_t{9, 8, 14}); });
    EXPECT_EQ(feed(*zero.deco, dp::DldDataElement{0, 0, 77, 5, 6, 0}), (dp::DldDataElement{0, 0, 77, 5, 6, 0}));
    EXPECT_EQ(feed(*zero.deco, dp::DldDataElement{0, 0, 77, -5, -6, 0}), (dp::DldDataElement{0, 0, 77, 507, 250, 0}));

    // Lengths of 31 and 63 bits: the ranges are computed without signed overflow.
    Rig<dp2::FormatSplitter> wide([](auto& p) { Splitter::fill(p, zt3d_t{0, 0, 10}, zt3d_t{31, 31, 63}); });
    // The range 2^31 does not fit a signed 32-bit integer, although the sum with -5 does, so the
    // range must be formed in another type.
    const auto out = feed(*wide.deco, dp::DldDataElement{0, 0, 9, -5, 1, 0});
    EXPECT_EQ(out.x, 2147483643);  // -5 + 2^31
    EXPECT_EQ(out.y, 1);
    EXPECT_EQ(out.time, (std::uint64_t{1} << 63) - 1);  // 9 + 2^63 - 10
}

}  // namespace
