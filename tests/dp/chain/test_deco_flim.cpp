// The FLIM scanner decorator of the processing chain, fed with hand-made scanner marks: photon
// placement, pixel durations, line calibration one-way and both-way, table corrections.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "device/Params.h"
#include "dp/chain/DecoFlim.h"
#include "dp/chain/flim_fixture.h"
#include "support/element_recorder.h"

namespace {

using dptest::AnyElement;
using dptest::ElementRecorder;

struct FlimRig {
    FlimParams params;
    std::uint32_t scans_per_line = 1;
    ElementRecorder* rec = nullptr;
    std::unique_ptr<dp::DataElementAcceptorDecoFlim> deco;

    FlimRig(std::uint16_t w, std::uint16_t h, std::int32_t mode, bool both_way = false, bool swap = false)
    {
        flim_set_up(params, w, h, mode, both_way, swap);
        auto r = std::make_unique<ElementRecorder>();
        rec = r.get();
        deco = std::make_unique<dp::DataElementAcceptorDecoFlim>(std::move(r), params, scans_per_line);
    }
    template <class E>
    void put(E e)
    {
        deco->accept_element(e);
    }
    void begin() { put(dp::ControlSignExposureBegin{}); }
    void pb(std::uint8_t b) { put(dp::flim::PixelBeginWithLSB{b}); }
    void le(std::uint8_t b) { put(dp::flim::LineEndWithLSB{b}); }
    void photon(std::uint64_t t) { put(dp::TdcDataElement{0, 2, t, 0}); }
    std::vector<std::uint32_t> times() const
    {
        return {params.pixel_times.get(), params.pixel_times.get() + 2 * params.pixels_per_line};
    }
    // The DLD positions the photons were given, in order.
    std::vector<std::pair<int, int>> placed() const
    {
        std::vector<std::pair<int, int>> out;
        for (const auto& e : rec->only<dp::DldDataElement>()) out.emplace_back(e.x, e.y);
        return out;
    }
};

dp::DldDataElement pixel_event(std::uint64_t t, std::int32_t x, std::int32_t y)
{
    return dp::DldDataElement{0, 0, t, x, y, 0};
}

TEST(FlimDecorator, PhotonsInsideAScanLineArePlaced)
{
    FlimRig r(4, 4, 0);
    r.begin();
    r.photon(100);  // before the first pixel begin
    r.pb(0);
    r.photon(200);
    r.pb(0);
    r.pb(0);
    r.photon(300);
    r.le(0);
    r.photon(400);  // between a line end and the next pixel begin
    r.pb(0);
    r.photon(500);
    // Each placed photon comes first, then the hit itself.
    const std::vector<AnyElement> expected = {
        dp::ControlSignExposureBegin{},  dp::TdcDataElement{0, 2, 100, 0}, dp::flim::PixelBeginWithLSB{0},
        pixel_event(200, 0, 0),          dp::TdcDataElement{0, 2, 200, 0}, dp::flim::PixelBeginWithLSB{0},
        dp::flim::PixelBeginWithLSB{0},  pixel_event(300, 2, 0),           dp::TdcDataElement{0, 2, 300, 0},
        dp::flim::EndOfLine{},           dp::flim::LineEndWithLSB{0},      dp::TdcDataElement{0, 2, 400, 0},
        dp::flim::PixelBeginWithLSB{0},  pixel_event(500, 0, 1),           dp::TdcDataElement{0, 2, 500, 0},
    };
    EXPECT_EQ(r.rec->elements, expected);

    // Mode 3 places no photon.
    FlimRig m3(4, 4, 3);
    m3.pb(0);
    m3.photon(7);
    EXPECT_TRUE(m3.placed().empty());

    // The four-element form goes on as four hits without placing any.
    FlimRig q(4, 4, 0);
    q.pb(0);
    dp::TdcDataElement a{0, 0, 1, 0}, b{0, 1, 2, 0}, c{0, 2, 3, 0}, d{0, 3, 4, 0};
    q.deco->accept_element(a, b, c, d);
    EXPECT_TRUE(q.placed().empty());
    EXPECT_EQ(q.rec->only<dp::TdcDataElement>().size(), 4u);
    EXPECT_EQ(q.deco->get_description(), "[flim] -> [data element acceptor]");
}

TEST(FlimDecorator, OneWayLineCalibration)
{
    FlimRig r(4, 4, 2);
    r.begin();
    for (int i = 0; i < 4; ++i) r.pb(9);
    r.le(9);
    // The first mark only starts pixel 0; pixels 0..3 last 10 each. The line end sends its
    // end-of-line, then the line's corrections, then itself.
    std::vector<AnyElement> expected = {dp::ControlSignExposureBegin{}};
    for (int i = 0; i < 4; ++i) expected.push_back(dp::flim::PixelBeginWithLSB{9});
    expected.push_back(dp::flim::EndOfLine{});
    for (int i = 0; i < 4; ++i) expected.push_back(dp::flim::Correct{i, 0, 1.0});
    expected.push_back(dp::flim::LineEndWithLSB{9});
    EXPECT_EQ(r.rec->elements, expected);
    EXPECT_EQ(r.times(), std::vector<std::uint32_t>(8, 0));  // reset after the calibration
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.params.pixel_factors[i], 1.0);

    r.pb(9);
    r.photon(55);
    EXPECT_EQ(r.placed(), (std::vector<std::pair<int, int>>{{0, 1}}));

    // Mode 3 sends the durations as calibration elements; mode 4 keeps accumulating.
    for (std::int32_t mode : {3, 4}) {
        SCOPED_TRACE(mode);
        FlimRig m(2, 4, mode);
        m.begin();
        m.pb(0);
        m.pb(9);
        m.le(29);
        if (mode == 3) {
            EXPECT_EQ(m.rec->only<dp::flim::Calibrate>(),
                      (std::vector<dp::flim::Calibrate>{{0, 0, 10}, {1, 0, 30}}));
            EXPECT_TRUE(m.rec->only<dp::flim::Correct>().empty());
            EXPECT_EQ(m.times(), (std::vector<std::uint32_t>{0, 0, 0, 0}));
        } else {
            EXPECT_EQ(m.rec->only<dp::flim::Correct>(),
                      (std::vector<dp::flim::Correct>{{0, 0, 20.0 / 10}, {1, 0, 20.0 / 30}}));
            EXPECT_EQ(m.times(), (std::vector<std::uint32_t>{10, 30, 0, 0}));
        }
        EXPECT_EQ(m.params.pixel_factors[0], 2.0);
    }
}

TEST(FlimDecorator, BothWayLinesPairUp)
{
    FlimRig r(2, 4, 2, true);
    r.begin();
    // Line 0 runs forward: pixel 0 lasts 10, pixel 1 lasts 30.
    r.pb(0);
    r.pb(9);
    r.le(29);
    EXPECT_TRUE(r.rec->only<dp::flim::Correct>().empty());
    // Line 1 runs backward: pixel 1 lasts 20, pixel 0 lasts 40.
    r.pb(0);
    r.pb(19);
    r.le(39);
    // mean = 100 / 2 * 0.5 = 25, line 0 first.
    EXPECT_EQ(r.rec->only<dp::flim::Correct>(),
              (std::vector<dp::flim::Correct>{{0, 0, 2.5}, {1, 0, 25.0 / 30}, {0, 1, 0.625}, {1, 1, 1.25}}));
    EXPECT_EQ(r.times(), (std::vector<std::uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(r.params.pixel_factors[2], 0.625);

    // Line 2 starts forward again from the near edge; photons follow the scan.
    r.pb(0);
    r.photon(1);
    r.pb(0);
    r.photon(2);
    EXPECT_EQ(r.placed(), (std::vector<std::pair<int, int>>{{0, 2}, {1, 2}}));
}

TEST(FlimDecorator, ExposureResetKeepsDirectionAndSums)
{
    FlimRig r(2, 4, 2, true);
    r.begin();
    r.pb(0);
    r.pb(9);
    r.le(29);  // times 10, 30; the next line would run backward
    r.begin();
    r.pb(0);
    r.pb(19);  // backward: pixel 1 gains 20, in the first half since the timing line is 0 again
    EXPECT_EQ(r.times(), (std::vector<std::uint32_t>{10, 50, 0, 0}));
}

TEST(FlimDecorator, EmptyPixelMarksAndPixelTimer)
{
    FlimRig r(64, 4, 0);
    r.begin();
    auto marks_before = [&r]() {
        // Indexes (from 1) of the pixel begins that an empty-pixel element precedes.
        std::vector<int> out;
        int n = 0;
        bool pending = false;
        for (const auto& e : r.rec->elements) {
            if (std::holds_alternative<dp::flim::EmptyPixel16>(e)) pending = true;
            if (std::holds_alternative<dp::flim::PixelBeginWithLSB>(e)) {
                ++n;
                if (pending) out.push_back(n);
                pending = false;
            }
            if (std::holds_alternative<dp::flim::LineEndWithLSB>(e)) n = 0;
        }
        return out;
    };
    for (int i = 0; i < 33; ++i) r.pb(0);
    EXPECT_EQ(marks_before(), (std::vector<int>{16, 32}));
    r.le(0);
    r.rec->clear();
    for (int i = 0; i < 17; ++i) r.pb(0);
    EXPECT_EQ(marks_before(), (std::vector<int>{16}));

    // An overflow adds 65,535; a high byte adds 256 times its value and waits for the low one.
    FlimRig t(4, 4, 2);
    t.begin();
    t.pb(0);
    t.put(dp::flim::PixelTimerOverflow{});
    t.pb(9);
    t.put(dp::flim::PixelBeginWithMSB{1});
    t.pb(9);
    EXPECT_EQ(t.times(), (std::vector<std::uint32_t>{65545, 266, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(t.rec->only<dp::flim::PixelTimerOverflow>().size(), 1u);
}

TEST(FlimDecorator, SurplusPixelsStayInsideTheLine)
{
    // Forward: durations past the line's last pixel are dropped, not written past it.
    FlimRig f(2, 4, 2);
    f.begin();
    f.pb(0);
    for (int i = 0; i < 5; ++i) f.pb(9);
    EXPECT_EQ(f.times(), (std::vector<std::uint32_t>{10, 10, 0, 0}));
    f.le(9);
    EXPECT_EQ(f.rec->only<dp::flim::Correct>(), (std::vector<dp::flim::Correct>{{0, 0, 1.0}, {1, 0, 1.0}}));

    // Backward, past pixel 0 the next mark starts at the far edge again and is not counted.
    FlimRig b(2, 4, 2, true);
    b.begin();
    b.pb(0);
    b.pb(9);
    b.le(29);  // line 0 forward
    b.pb(0);
    b.pb(19);  // pixel 1: 20
    b.pb(39);  // pixel 0: 40
    b.pb(99);  // restarts at pixel 1, not counted
    b.pb(4);   // pixel 1: 5 more
    EXPECT_EQ(b.times(), (std::vector<std::uint32_t>{10, 30, 40, 25}));
}

TEST(FlimDecorator, ImageLinesScansAndSwap)
{
    // Three scans make one image line; table corrections only during the third.
    FlimRig r(2, 3, 5);
    r.params.pixel_factors[0] = 0.5;
    r.params.pixel_factors[1] = 1.5;
    r.scans_per_line = 3;
    r.begin();
    for (int scan = 0; scan < 4; ++scan) {
        r.pb(0);
        r.photon(10 + scan);
        r.pb(0);
        r.le(0);
    }
    EXPECT_EQ(r.placed(), (std::vector<std::pair<int, int>>{{0, 0}, {0, 0}, {0, 0}, {0, 1}}));
    EXPECT_EQ(r.rec->only<dp::flim::Correct>(), (std::vector<dp::flim::Correct>{{0, 0, 0.5}, {1, 0, 1.5}}));
    EXPECT_EQ(r.times(), (std::vector<std::uint32_t>{0, 0, 0, 0}));  // the table is never measured over

    // The last line repeats.
    r.scans_per_line = 1;
    r.begin();
    for (int i = 0; i < 5; ++i) r.le(0);
    r.pb(0);
    r.photon(1);
    EXPECT_EQ(r.placed().back(), (std::pair<int, int>{0, 2}));

    // Swapped axes are mirrored: pixel 2 of line 3 with h 10 and w 20 lands at (6, 17).
    FlimRig s(20, 10, 0, false, true);
    s.begin();
    for (int i = 0; i < 3; ++i) s.le(0);
    for (int i = 0; i < 3; ++i) s.pb(0);
    s.photon(5);
    EXPECT_EQ(s.placed(), (std::vector<std::pair<int, int>>{{6, 17}}));
}

}  // namespace
