// FLIM scanner streams through the built-in loop and its data-word stage: photon pixels,
// mark counters, pixel durations, line-correction tables one-way and both-way, known tables
// applied in the last scan of a row, and "line_cor.txt" in mode 4.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dp/chain/flim_fixture.h"
#include "support/capture.h"
#include "support/output_recorder.h"
#include "dp/loop/words_fixture.h"

using namespace dptest;
using streamgen::StreamBuilder;

namespace {

using Durations = std::vector<std::uint32_t>;

struct FlimRig : BasicWordsRig<WordsEnv, OutputRecorder> {
    std::uint32_t scans_per_line = 1;

    FlimRig(DLDCommonData& c, std::uint16_t pixels, std::uint16_t lines, std::int32_t mode, bool both_way = false,
            bool swap = false)
        : BasicWordsRig<WordsEnv, OutputRecorder>(c) {
        dev.device_type = DEVTYPE_FLIM;
        flim_set_up(flim, pixels, lines, mode, both_way, swap);
        words = [this] {
            dp0::DataWordLinks links;
            links.scans_per_line = &scans_per_line;
            return dp0::DataWordStage(links);
        };
    }
    StreamBuilder stream() const { return StreamBuilder(32, tdc.new_signs); }
    // The output calls whose name starts with `prefix`, in order.
    std::vector<std::string> calls(const std::string& prefix) const {
        std::vector<std::string> r;
        for (auto& c : out.calls)
            if (c.compare(0, prefix.size(), prefix) == 0) r.push_back(c);
        return r;
    }
    std::vector<std::uint32_t> sums() const {
        return {flim.pixel_times.get(), flim.pixel_times.get() + 2 * flim.pixels_per_line};
    }
};

std::string correct(int x, int y, double f) { return "FlimCorrect " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(f); }
std::string calibrate(int x, int y, unsigned t) {
    return "FlimCalibrate " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(t);
}

// Four pixels of durations 10, 10, 20, 20: m = 60 / 4 = 15, computed at the line end's own
// duration word, after the line's end of line.
TEST(DecodeFlimStream, OneWayTableInModesTwoAndThree) {
    for (std::int32_t mode : {2, 3}) {
        SCOPED_TRACE(mode);
        DLDCommonData common;
        FlimRig rig(common, 4, 2, mode);
        auto s = rig.stream();
        s.begin().flim_line({10, 10, 20, 20}, true).end();
        rig.run(s);
        std::vector<std::string> want;
        if (mode == 2)
            want = {correct(0, 0, 1.5), correct(1, 0, 1.5), correct(2, 0, 0.75), correct(3, 0, 0.75)};
        else
            want = {calibrate(0, 0, 10), calibrate(1, 0, 10), calibrate(2, 0, 20), calibrate(3, 0, 20)};
        EXPECT_EQ(rig.calls("Flim"), (std::vector<std::string>{"FlimPushEOL", want[0], want[1], want[2], want[3]}));
        EXPECT_EQ(rig.flim.pixel_factors[0], 1.5);
        EXPECT_EQ(rig.flim.pixel_factors[3], 0.75);
        EXPECT_EQ(rig.sums(), std::vector<std::uint32_t>(8, 0)) << "cleared after the table";
        EXPECT_EQ(rig.eom.count, 1);
    }
}

// Mode 4 keeps the sums over the exposure and writes the last table at its end.
TEST(DecodeFlimStream, ModeFourAccumulatesAndWritesTheTable) {
    testcap::TempDir dir;
    testcap::ScopedCwd cwd(dir.path());
    DLDCommonData common;
    FlimRig rig(common, 4, 2, 4);
    auto s = rig.stream();
    s.begin().flim_line({10, 10, 20, 20}, true).flim_line({30, 10, 20, 20}, true).end();
    rig.run(s);
    EXPECT_EQ(rig.calls("FlimCorrect"),
              (std::vector<std::string>{correct(0, 0, 1.5), correct(1, 0, 1.5), correct(2, 0, 0.75),
                                        correct(3, 0, 0.75), correct(0, 1, 35.0 / 40), correct(1, 1, 35.0 / 20),
                                        correct(2, 1, 35.0 / 40), correct(3, 1, 35.0 / 40)}));
    EXPECT_EQ(rig.sums(), (std::vector<std::uint32_t>{40, 20, 40, 40, 0, 0, 0, 0}));
    EXPECT_EQ(dir.read("line_cor.txt"), "0.875000\n1.750000\n0.875000\n0.875000\n");
}

// Both-way: the first line rises from 0, the second falls from P - 1; the odd row computes
// the table of both rows with half the mean line time.
TEST(DecodeFlimStream, BothWayLinesAlternateAndPairUp) {
    DLDCommonData common;
    FlimRig rig(common, 3, 4, 2, true);
    const auto& l = rig.layout;
    auto s = rig.stream();
    s.begin()
        .flim_line({10, 20, 30}, true, &l, {{100}, {101}, {102}})
        .flim_line({5, 15, 25}, true, &l, {{200}, {201}, {202}})
        .end();
    rig.run(s);
    std::vector<std::pair<int, int>> pixels;
    for (auto& e : rig.out.dld) pixels.emplace_back(e.x, e.y);
    EXPECT_EQ(pixels, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 1}, {0, 1}}));
    ASSERT_EQ(rig.out.tdc.size(), 6u);
    for (auto& e : rig.out.tdc) EXPECT_EQ(e.master_rst_counter, 1u) << "one pixel mark before each hit";
    const double m = 105.0 / 3 * 0.5;
    EXPECT_EQ(rig.calls("FlimCorrect"),
              (std::vector<std::string>{correct(0, 0, m / 10), correct(1, 0, m / 20), correct(2, 0, m / 30),
                                        correct(0, 1, m / 25), correct(1, 1, m / 15), correct(2, 1, m / 5)}));
}

// Swapped axes are mirrored: (x, y) becomes (L - 1 - y, P - 1 - x), for photons and tables.
TEST(DecodeFlimStream, SwappedAxesAreMirrored) {
    DLDCommonData common;
    FlimRig rig(common, 4, 3, 2, false, true);
    const auto& l = rig.layout;
    auto s = rig.stream();
    s.begin().flim_line({10, 10, 20, 20}, true, &l, {{}, {55}}).end();
    rig.run(s);
    ASSERT_EQ(rig.out.dld.size(), 1u);
    EXPECT_EQ(rig.out.dld[0].x, 2);
    EXPECT_EQ(rig.out.dld[0].y, 2);
    EXPECT_EQ(rig.out.dld[0].time, 55u);
    EXPECT_EQ(rig.calls("FlimCorrect").front(), correct(2, 3, 1.5));
}

// Marks without durations: counters follow every mark (a line of 5 pixel marks, 3 lines, 2
// frames give 30, 6 and 2), sixteen pixel marks push one empty-pixels mark and the count
// restarts at every line end; a hit before a line's first mark has no pixel.
TEST(DecodeFlimStream, CountersEmptyPixelGroupsAndHitsOutsideLines) {
    DLDCommonData common;
    FlimRig rig(common, 5, 3, 0);
    const auto& l = rig.layout;
    auto s = rig.stream();
    s.begin();
    for (int f = 0; f < 2; ++f) {
        s.flim_frame();
        for (int k = 0; k < 3; ++k) s.flim_line(Durations(5, 1), false);
    }
    s.hit(l, 0, 7);                               // between lines: TDC only
    s.flim_line(Durations(15, 1), false);         // 15 + 15: no group of 16
    s.flim_line(Durations(17, 1), false, &l, {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {9}});
    s.end();
    rig.run(s);
    EXPECT_EQ(rig.state.flim_counters[0].load(), 30u + 32u);
    EXPECT_EQ(rig.state.flim_counters[1].load(), 8u);
    EXPECT_EQ(rig.state.flim_counters[2].load(), 2u);
    EXPECT_EQ(rig.calls("FlimPushEmptyPixels16").size(), 1u);
    ASSERT_EQ(rig.out.tdc.size(), 2u);
    ASSERT_EQ(rig.out.dld.size(), 1u);
    EXPECT_EQ(rig.out.tdc[1].master_rst_counter, 1u) << "the 17th mark after the group of 16";
    EXPECT_EQ(rig.out.dld[0].x, 4) << "x stops at the last pixel";
    EXPECT_EQ(rig.out.dld[0].y, 2) << "y stops at the last line";
}

// Modes 5 and 6 apply the known table to the pixel each mark ends, in the last scan of an
// image row only (two scans per row here).
TEST(DecodeFlimStream, KnownTableInTheLastScanOfARow) {
    DLDCommonData common;
    FlimRig rig(common, 3, 2, 6);
    rig.scans_per_line = 2;
    for (int k = 0; k < 6; ++k) rig.flim.pixel_factors[k] = 1 + k;
    auto s = rig.stream();
    s.begin();
    for (int k = 0; k < 4; ++k) s.flim_line(Durations(3, 1), false);
    s.end();
    rig.run(s);
    EXPECT_EQ(rig.calls("FlimCorrect"), (std::vector<std::string>{correct(0, 0, 1), correct(1, 0, 2), correct(2, 0, 3),
                                                                   correct(0, 1, 1), correct(1, 1, 2),
                                                                   correct(2, 1, 3)}));
}

// A line with more marks than pixels: the surplus durations are dropped and nothing is written
// past the sums, on rising and falling lines; a pixel that got no duration keeps its infinite
// factor. Mode 4 writes its table into the working directory: a temporary one.
TEST(DecodeFlimStream, SurplusDurationsAreDroppedAndMissingOnesGiveInfinity) {
    testcap::TempDir dir;
    testcap::ScopedCwd cwd(dir.path());
    using Line = std::vector<std::uint32_t>;
    struct Case {
        const char* name;
        bool both_way;
        Line first, second;
        std::vector<std::uint32_t> sums;
        int infinite;  // a factor left infinite (-1: none checked)
    };
    const Case cases[] = {
        {"one way", false, {10, 30, 50, 70, 90}, {10, 30}, {20, 60, 50, 0, 0, 0}, -1},
        // The second line falls from pixel 2: its two durations land on 2 and 1 of row 1.
        {"both ways, surplus rising", true, {10, 30, 50, 70, 90}, {10, 30}, {10, 30, 50, 0, 30, 10}, 3},
        // The falling line's marks beyond pixel 0 carry durations that belong to no pixel.
        {"both ways, surplus falling", true, {10, 30, 50}, {1, 2, 3, 4, 5}, {10, 30, 50, 3, 2, 1}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DLDCommonData common;
        FlimRig rig(common, 3, 2, 4, c.both_way);
        auto s = rig.stream();
        s.begin().flim_line(c.first, true).flim_line(c.second, true).end();
        rig.run(s);
        EXPECT_EQ(rig.sums(), c.sums);
        if (c.infinite >= 0) {
            EXPECT_TRUE(std::isinf(rig.flim.pixel_factors[c.infinite]));
        }
    }
}

// Durations above 256 need the high byte; the pixel timer's overflow mark adds 65535.
TEST(DecodeFlimStream, HighBytesAndTimerOverflow) {
    DLDCommonData common;
    FlimRig rig(common, 2, 1, 3);
    auto s = rig.stream();
    s.begin().flim_pixel(0, true).flim_pixel(300, true).sign(3).flim_line_end(5, true).end();
    rig.run(s);
    EXPECT_EQ(rig.calls("FlimCalibrate"), (std::vector<std::string>{calibrate(0, 0, 300), calibrate(1, 0, 65540)}));
}

// The counting stream (no time field): exposure signs only, data words give nothing; a
// statistics block is always followed by the end.
TEST(DecodeFlimStream, CountingStreamExposures) {
    DLDCommonData common;
    FlimRig rig(common, 4, 2, 0);
    rig.use_dif_words();
    StreamBuilder s(32, false);
    s.sign(15);  // no exposure running: nothing
    s.begin().data(5).data(6).sign(15);
    s.begin().stats_seq(100).data(7);  // replaced by the end
    s.data(8);
    rig.run(s);
    EXPECT_TRUE(rig.out.tdc.empty());
    EXPECT_TRUE(rig.out.dld.empty());
    EXPECT_EQ(rig.eom.count, 2);
    EXPECT_EQ(rig.out.calls, (std::vector<std::string>{"Alloc", "PushStatistics", "Push", "Alloc", "PushStatistics",
                                                        "Push"}));
    EXPECT_FALSE(rig.state.running.load());
}

// Four half-word marks ending a block move the stream by two bytes: the next block starts two
// bytes earlier. With three marks nothing moves.
TEST(DecodeFlimStream, CountingStreamHalfWordRealignment) {
    for (int marks : {3, 4}) {
        SCOPED_TRACE(marks);
        DLDCommonData common;
        FlimRig rig(common, 4, 2, 0);
        rig.use_dif_words();
        StreamBuilder s(32, false);
        s.begin();
        for (int k = 0; k < marks; ++k) s.word(0xFFFEFFFFu);
        auto bytes = s.bytes();
        const std::size_t first = bytes.size();
        // Two bytes of the half word, then the end sign: aligned only once realigned.
        for (unsigned char b : {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}) bytes.push_back(b);
        rig.reader.script(bytes, {first, 64});
        rig.make().run();
        EXPECT_EQ(rig.eom.count, marks == 4 ? 1 : 0);
    }
}

}  // namespace
