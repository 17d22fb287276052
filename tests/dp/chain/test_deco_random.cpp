// Random element sequences through the decorators of the processing chain: nothing is read or
// written out of bounds (the sanitizer build checks), the chrono stack loses no hit, and the
// FLIM decorator places everything inside the image, also when the scanner is set up anew
// between measurements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <variant>
#include <vector>

#include "device/Params.h"
#include "dp/chain/DecoBurstMode.h"
#include "dp/chain/DecoCalibration.h"
#include "dp/chain/DecoChronoStack.h"
#include "dp/chain/DecoFlim.h"
#include "dp/chain/flim_fixture.h"
#include "dp/chain/DecoPairFinder.h"
#include "dp/chain/DecoPixels.h"
#include "dp/chain/DecoRefMeasurement.h"
#include "dp/chain/DecoTransformation.h"
#include "support/element_recorder.h"
#include "support/tiff_fixture.h"

namespace {

using dptest::AnyElement;
using dptest::ElementRecorder;

// Joins several lambdas into one callable by inheriting from each and exposing all their call
// operators, so std::visit can choose by the type held in the variant.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Any element type, its fields drawn from ranges that reach every guard: channels past 16,
// times near the wrap, negative and huge positions, RAM indexes past a block.
class ElementSource {
public:
    explicit ElementSource(std::uint64_t seed) : rng_(seed) {}

    // Yields 0 to n - 1 by remainder, so n must not be 0.
    std::uint64_t below(std::uint64_t n) { return rng_() % n; }

    // Each of the four ranges is drawn equally often. Mixing values just above 0 with values just
    // below 2^64 makes differences and sums of neighbouring times wrap.
    std::uint64_t time()
    {
        switch (below(4)) {
            case 0: return below(1000);
            // below(1000) is at most 999, so this gives the top thousand values, 2^64 - 1000 to
            // 2^64 - 1.
            case 1: return ~std::uint64_t{0} - below(1000);
            case 2: return below(100000);
            default: return rng_();
        }
    }

    std::int32_t position()
    {
        // One position in four takes any 32-bit pattern, the most negative value included; the
        // others fall in -20 to 19, close to both sides of 0 and of a small image's edges.
        if (below(4) == 0) return static_cast<std::int32_t>(static_cast<std::uint32_t>(rng_()));
        return static_cast<std::int32_t>(below(40)) - 20;
    }

    // Every type, or mostly the scanner marks and hits when `scanner` is set.
    AnyElement next(bool scanner = false)
    {
        // Built on the first call and shared by every source; next() changes a copy, so the
        // samples themselves stay as they were.
        static const std::vector<AnyElement> samples = dptest::one_of_each();
        AnyElement e = samples[below(samples.size())];
        // Three draws in four are replaced when scanner is set. Five of the seven outcomes are
        // marks or timer overflows, and 5 and 6 both fall to the default, so hits come twice as
        // often as any single mark.
        if (scanner && below(4) != 0) {
            switch (below(7)) {
                case 0: e = dp::flim::PixelBeginWithLSB{}; break;
                case 1: e = dp::flim::PixelBeginWithMSB{}; break;
                case 2: e = dp::flim::LineEndWithLSB{}; break;
                case 3: e = dp::flim::LineEndWithMSB{}; break;
                case 4: e = dp::flim::PixelTimerOverflow{}; break;
                default: e = dp::TdcDataElement{}; break;
            }
        }
        const auto byte = static_cast<std::uint8_t>(rng_());
        // An exact non-template overload is preferred to the generic lambda, so the types named
        // below get random fields while every other type keeps its sample values. A new element
        // type is therefore accepted here, but with fixed fields until it gets a lambda of its
        // own.
        std::visit(Overloaded{[](auto&) {},
                              [&](dp::TdcDataElement& t) {
                                  // The values in braces are evaluated from left to right, so the
                                  // order of the draws, and with it the sequence for a seed, is
                                  // fixed.
                                  t = {rng_(), below(40), time(), static_cast<std::uint32_t>(rng_())};
                              },
                              [&](dp::DldDataElement& d) {
                                  d = {rng_(), below(4), time(), position(), position(), 0};
                              },
                              [&](dp::RamDataElement& r) { r = {below(8) == 0 ? rng_() : below(4096), 7}; },
                              [&](dp::flim::PixelBeginWithLSB& m) { m.value = byte; },
                              [&](dp::flim::PixelBeginWithMSB& m) { m.value = byte; },
                              [&](dp::flim::LineEndWithLSB& m) { m.value = byte; },
                              [&](dp::flim::LineEndWithMSB& m) { m.value = byte; }},
                   e);
        return e;
    }

private:
    std::mt19937_64 rng_;
};

constexpr int kElements = 100000;

// Has no expectation of its own: a run passes when the decorator gets through all elements without
// a crash or a sanitizer report.
template <class Universal, class Fill>
void run_random(std::uint64_t seed, Fill fill)
{
    dptest::DecoratorRig<Universal> rig(fill);
    ElementSource src(seed);
    for (int i = 0; i < kElements; ++i) {
        dptest::replay(*rig.deco, src.next());
        // The recorded output is not looked at here, so it is dropped now and then to keep memory
        // bounded over the long run.
        if (rig.rec->elements.size() > 4096) rig.rec->clear();
    }
}

TEST(DecoratorsRandom, SequencesStayInBounds)
{
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        run_random<dp2::RefMeasurement>(seed, [](auto& p) {
            p.channels = 40;  // more than are kept
            // Mixes a channel that is its own reference, the last usable reference 15, the first
            // unusable one 16, a negative one, and channel 30, which lies past the 16 that are
            // kept.
            p.pairs = {{0, 0}, {1, 0}, {2, 15}, {3, 16}, {4, -7}, {15, 2}, {30, 1}};
        });
        // The shift of 200 exceeds the width of a 64-bit sum; taken modulo 64 it acts as 200 - 3 *
        // 64 = 8.
        run_random<dp2::BurstMode>(seed, [](auto& p) {
            p.max_period = 5000;
            p.value = 3;
            p.shift = 200;
        });
        run_random<dp2::PairFinder>(seed, [](auto& p) {
            p.channel_map = {0, 1, 2, 7, 3, 1000, 4};
            p.lower = -100000;
            p.upper = 100000;
        });
        // The extreme factors push results out of integer range: a position of 2148 times 1e6
        // already exceeds the largest 32-bit value.
        run_random<dp2::XYTransformation>(seed, [](auto& p) {
            p.r_strength = 4;
            p.stretch_x = 1e6;
            p.stretch_y = -3.0;
            p.pix_size_x = p.pix_size_y = 1.0;
            p.r_min = 0.0;
            p.r_factor = 1e9;
            p.rotation_phi = 1.0;
        });
        // The smallest 32-bit integer, spelled as a difference because 2147483648 does not fit an
        // int before the minus sign is applied. Adding a negative position to it would go below
        // the range.
        run_random<dp2::DldPixelFromRamData>(seed, [](auto& p) { p.x_offset = -2147483647 - 1; });
        run_random<dp2::CameraPixels>(seed, [](auto&) {});
    }

    // Has to outlive the calibration runs below, whose parameters name files in it.
    TempDir dir;
    const std::vector<std::uint16_t> offsets = {1, 2, 3, 4, 5, 6};
    write_tiff<std::uint16_t>(dir.file("cal_time.tif"), 3, 2, offsets);
    // The maps are flat except for the smallest byte in the first element and the largest in the
    // last, index 14 of 15, so both extremes sit at the ends of the buffer.
    std::vector<std::uint8_t> xm(5 * 3, 128);
    xm[0] = 0;
    xm[14] = 255;
    write_tiff<std::uint8_t>(dir.file("cal_x.tif"), 5, 3, xm);
    write_tiff<std::uint8_t>(dir.file("cal_y.tif"), 5, 3, xm);
    run_random<dp2::TimeCalibration>(4, [&](auto& p) { p.image = dir.file("cal_time.tif"); });
    run_random<dp2::XYCalibration>(5, [&](auto& p) {
        p.x_map = dir.file("cal_x.tif");
        p.y_map = dir.file("cal_y.tif");
    });
}

TEST(DecoratorsRandom, ChronoStackLosesNoHit)
{
    // The depth also serves as the seed, so each window size sees a different sequence.
    for (std::uint64_t depth : {1, 2, 3, 7, 64}) {
        SCOPED_TRACE(depth);
        dptest::DecoratorRig<dp2::ChronoStack> rig([depth](auto& p) { p.depth = depth; });
        ElementSource src(depth);
        std::vector<std::uint64_t> in;
        for (int i = 0; i < kElements / 4; ++i) {
            AnyElement e = src.next();
            if (const auto* t = std::get_if<dp::TdcDataElement>(&e)) in.push_back(t->time);
            dptest::replay(*rig.deco, e);
        }
        dp::ControlSignExposureEnd end{};
        // The exposure end flushes the window; without it up to depth hits would still be held and
        // missing from the output.
        rig.deco->accept_element(end);
        std::vector<std::uint64_t> out;
        for (const auto& t : rig.rec->only<dp::TdcDataElement>()) out.push_back(t.time);
        // The stack orders hits just within its window, so both lists are sorted before comparing.
        // Repeated times stay in the lists, so a doubled hit fails the test as a lost one does.
        std::sort(in.begin(), in.end());
        std::sort(out.begin(), out.end());
        EXPECT_EQ(in, out);
    }
}

TEST(DecoratorsRandom, FlimPlacesInsideTheImageAcrossSetUps)
{
    // params and scans are changed in the loop after the decorator has been built on them, so they
    // are declared before it and outlive it.
    FlimParams params;
    std::uint32_t scans = 1;
    auto r = std::make_unique<ElementRecorder>();
    // Keeps access to the recorder after its ownership moves into the decorator; valid while the
    // decorator lives.
    ElementRecorder* rec = r.get();
    dp::DataElementAcceptorDecoFlim deco(std::move(r), params, scans);
    ElementSource src(99);
    std::size_t placed = 0, made = 0;
    const std::uint16_t widths[] = {1, 2, 5, 17, 0};
    const std::uint16_t heights[] = {1, 3, 8, 0};
    // The device core sets the scanner up only between measurements, each of which begins with
    // an exposure begin; the decorator keeps its state across, and a set-up may shrink the line.
    for (int setup = 0; setup < 200; ++setup) {
        // The bounds 5 and 4 are the lengths of the two arrays and must follow them when a size is
        // added.
        const std::uint16_t w = widths[src.below(5)], h = heights[src.below(4)];
        const bool swap = src.below(2) == 0;
        flim_set_up(params, w, h, static_cast<std::int32_t>(src.below(7)), src.below(2) == 0, swap);
        scans = static_cast<std::uint32_t>(1 + src.below(3));
        // Elements of the previous set-up were placed for another image size and must not be
        // checked against the new one.
        rec->clear();
        dp::ControlSignExposureBegin begin;
        deco.accept_element(begin);
        for (int i = 0; i < 2000; ++i) {
            // Elements of the kinds the decorator makes would pass through and blur the check.
            const AnyElement e = src.next(true);
            if (std::holds_alternative<dp::DldDataElement>(e) || std::holds_alternative<dp::flim::Correct>(e) ||
                std::holds_alternative<dp::flim::Calibrate>(e))
                continue;
            dptest::replay(deco, e);
        }
        // An empty image has no inside to check against; such a set-up still exercises the
        // decorator, and the state it leaves carries into the next one.
        if (w == 0 || h == 0) continue;
        // With swapped axes a scan of 17 by 3 gives an image 3 wide and 17 high, so x must stay
        // below 3.
        const std::int32_t width = swap ? h : w, height = swap ? w : h;
        auto inside = [width, height](std::int32_t x, std::int32_t y) {
            return x >= 0 && y >= 0 && x < width && y < height;
        };
        for (const auto& e : rec->only<dp::DldDataElement>()) EXPECT_TRUE(inside(e.x, e.y));
        for (const auto& e : rec->only<dp::flim::Correct>()) EXPECT_TRUE(inside(e.x, e.y));
        for (const auto& e : rec->only<dp::flim::Calibrate>()) EXPECT_TRUE(inside(e.x, e.y));
        placed += rec->only<dp::DldDataElement>().size();
        made += rec->only<dp::flim::Correct>().size() + rec->only<dp::flim::Calibrate>().size();
    }
    // The sequences did reach the scan.
    EXPECT_GT(placed, 1000u);
    // Without these lower limits the checks above would also pass if no element had ever been
    // placed.
    EXPECT_GT(made, 1000u);
}

}  // namespace
