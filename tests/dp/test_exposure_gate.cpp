// The gate's rule for the stream's exposure of two sub-devices after a start, on a pipeline that
// may drop a sub-device sign's number at a close (its sub-device is then not known until the
// next sign), where the close falls when a pipeline drops bytes undecoded at a mark, and where
// the board's timer ends exposures beside the stream's own ends.
#include <gtest/gtest.h>

#include <vector>

#include "dp/ExposureGate.h"

namespace {

using dp::ExposureGate;

struct Marks {
    std::vector<dp::EomReport> reports;
    int begins = 0;  // exposures the marks began
    // The pipeline's end of an exposure at a mark reports it, as its own ends do; its begin at
    // a mark opens one.
    void take(ExposureGate& g, const StreamMark& m) {
        g.take(
            m,
            [this, &g] {
                ++begins;
                g.exposure_opened();
            },
            [this, &g] {
                reports.push_back(g.report());
                g.exposure_done();
            },
            [this](const dp::EomReport& r) { reports.push_back(r); });
    }
};

StreamMark start(std::uint32_t measurement) {
    StreamMark m;
    m.kind = StreamMark::kStart;
    m.exposures = 5;
    m.measurement = measurement;
    return m;
}

StreamMark final_end(std::uint32_t measurement) {
    StreamMark m;
    m.kind = StreamMark::kEnd;
    m.final = true;
    m.measurement = measurement;
    return m;
}

// One exposure of sub-devices 0 and 1, read through, then the measurement closed between the
// exposures; the next start leaves the sub-device unknown.
ExposureGate gate_after_unknown_start(Marks& marks) {
    ExposureGate g(ExposureGate::Opening::kAfterEnds, 3);
    marks.take(g, start(1));
    for (std::uint32_t sd = 0; sd < 2; ++sd) {
        g.subdevice_number_seen();
        g.begin_sign(sd);
        g.end_sign(sd, 3);
    }
    g.exposure_done();
    marks.take(g, final_end(1));
    marks.take(g, start(2));
    EXPECT_TRUE(g.waits_for_begin());
    EXPECT_FALSE(g.subdevice_known());
    return g;
}

TEST(ExposureGateSubdevices, APartWhoseSubdeviceIsUnknownBeginsTheStreamsExposureTheNextNamedPartJoins) {
    Marks marks;
    ExposureGate g = gate_after_unknown_start(marks);
    // Sub-device 0's part, its number dropped: not taken, but the stream's exposure is under way.
    EXPECT_FALSE(g.begin_sign(0));
    EXPECT_FALSE(g.end_sign(0, 3));
    // Sub-device 1's part joins it and completes it; the next exposure's first part is taken.
    g.subdevice_number_seen();
    EXPECT_FALSE(g.begin_sign(1));
    EXPECT_FALSE(g.end_sign(1, 3));
    g.subdevice_number_seen();
    EXPECT_TRUE(g.begin_sign(0));
    EXPECT_TRUE(g.in_exposure());
}

TEST(ExposureGateSubdevices, APartWhoseSubdeviceIsUnknownCompletesTheExposureItsNamedPartBegan) {
    Marks marks;
    ExposureGate g(ExposureGate::Opening::kAfterEnds, 3);
    marks.take(g, start(1));
    g.subdevice_number_seen();
    EXPECT_TRUE(g.begin_sign(0));
    g.end_sign(0, 3);
    // Closed between sub-device 0's part and sub-device 1's: the measurement's exposure is cut.
    marks.take(g, final_end(1));
    marks.take(g, start(2));
    ASSERT_FALSE(g.subdevice_known());
    // Sub-device 1's part, its number dropped, ends the stream's exposure: the next begin is new.
    EXPECT_FALSE(g.begin_sign(0));
    EXPECT_FALSE(g.end_sign(0, 3));
    g.subdevice_number_seen();
    EXPECT_TRUE(g.begin_sign(0));
}

TEST(ExposureGateSubdevices, ThePipelineThatDeliversItsSignsAgainKeepsTheSubdeviceAcrossAStart) {
    Marks marks;
    ExposureGate g(ExposureGate::Opening::kAfterEnds, 3);
    g.signs_delivered_again();
    marks.take(g, start(1));
    g.subdevice_number_seen();
    g.begin_sign(0);
    g.end_sign(0, 3);
    g.subdevice_number_seen();
    g.begin_sign(1);
    g.end_sign(1, 3);
    g.exposure_done();
    marks.take(g, final_end(1));
    marks.take(g, start(2));
    EXPECT_TRUE(g.subdevice_known());
    EXPECT_TRUE(g.begin_sign(0));
}

TEST(ExposureGateSubdevices, ACloseAtAMarkIsBeforeTheBytesThePipelineDropped) {
    Marks marks;
    ExposureGate g(ExposureGate::Opening::kAfterEnds, 3);
    marks.take(g, start(1));
    g.subdevice_number_seen();
    g.begin_sign(0);
    g.cursor.read = 400;
    g.cursor.dropped = 4;  // a sub-device sign whose number never came
    StreamMark last;
    last.kind = StreamMark::kLast;
    last.measurement = 1;
    marks.take(g, last);
    marks.take(g, final_end(1));
    ASSERT_EQ(marks.reports.size(), 1u);
    EXPECT_TRUE(marks.reports[0].last);
    EXPECT_EQ(marks.reports[0].stream_bytes, 396u);
}

StreamMark mark(StreamMark::Kind kind, bool begins = false) {
    StreamMark m;
    m.kind = kind;
    m.begins = begins;
    m.measurement = 1;
    return m;
}

// A stream with begins whose exposure under way is read through two replays of its recording
// without an end: the measurement finds it without ends and the board's timer ends its
// exposures. The stream's own end still ends the exposure under way; a timer end before a whole
// pass has gone by since goes nowhere, and one after such a pass ends the exposure under way
// and begins the next.
TEST(ExposureGateTimer, TheTimerEndsExposuresOnlyWhereAWholePassBroughtNoEnd) {
    Marks marks;
    ExposureGate g(ExposureGate::Opening::kAfterEnds);
    marks.take(g, start(1));
    ASSERT_TRUE(g.begin_sign(0));
    constexpr std::uint64_t kPass = 100;
    g.cursor.read = 40;
    marks.take(g, mark(StreamMark::kWrap));
    g.cursor.read = 40 + kPass;
    marks.take(g, mark(StreamMark::kWrap));
    ASSERT_EQ(marks.reports.size(), 1u);
    EXPECT_TRUE(marks.reports[0].endless);

    // The stream's end, 10 bytes on.
    g.cursor.read = 50 + kPass;
    g.cursor.next_block(0);
    ASSERT_TRUE(g.end_sign(0)) << "the stream's end ends the timed exposure";
    marks.reports.push_back(g.report());
    g.exposure_done();
    EXPECT_FALSE(g.in_exposure());

    // Less than a pass after it the timer ends nothing; the stream's next begin opens.
    g.cursor.read = 49 + 2 * kPass;
    marks.take(g, mark(StreamMark::kEnd, true));
    EXPECT_EQ(marks.reports.size(), 2u);
    EXPECT_EQ(marks.begins, 0);
    ASSERT_TRUE(g.begin_sign(0));

    // A whole pass without an end: the timer ends the exposure and begins the next.
    g.cursor.read = 50 + 2 * kPass;
    marks.take(g, mark(StreamMark::kEnd, true));
    EXPECT_EQ(marks.reports.size(), 3u);
    EXPECT_EQ(marks.begins, 1);
    EXPECT_TRUE(g.in_exposure());
    // And so does every timer end until the stream ends one again.
    g.cursor.read = 60 + 2 * kPass;
    marks.take(g, mark(StreamMark::kEnd, true));
    EXPECT_EQ(marks.reports.size(), 4u);
    EXPECT_EQ(marks.begins, 2);
}

// A wait for a begin between two exposures of a stream read by its begins: passes in which a
// statistics block swallows the begin tell nothing while the stream stands at new places of the
// block at the replay marks (the begin may come a pass later); once a place repeats, no begin
// ever comes as the pipeline reads the recording. The board's timer then begins the exposures,
// the first at that mark, each next at the last one's end (the pipeline opens it there, as in a
// stream without begins), and the stream's ends end them, until the stream shows a begin again;
// the end of the block the first one began in is where it begins.
TEST(ExposureGateTimer, BetweenExposuresAPassWithoutABeginWhosePlaceRepeatsHasTheTimerBeginThem) {
    Marks marks;
    ExposureGate g(ExposureGate::Opening::kAfterEnds);
    marks.take(g, start(1));
    ASSERT_TRUE(g.begin_sign(0));
    ASSERT_TRUE(g.end_sign(0));
    g.exposure_done();
    ASSERT_EQ(g.phase(), ExposureGate::Phase::kBetween);
    g.stat_block.begin();
    constexpr std::uint64_t kPass = 88;
    const unsigned places[] = {12, 34, 56, 12};
    for (unsigned k = 0; k < 4; ++k) {
        SCOPED_TRACE("replay mark " + std::to_string(k + 1));
        EXPECT_TRUE(marks.reports.empty()) << "a place seen for the first time tells nothing";
        g.stat_block.values = places[k];
        g.cursor.read = kPass * (k + 1);
        marks.take(g, mark(StreamMark::kWrap));
    }
    ASSERT_EQ(marks.reports.size(), 1u);
    EXPECT_TRUE(marks.reports[0].endless);
    EXPECT_EQ(marks.begins, 1);
    EXPECT_TRUE(g.in_exposure());

    // The timer began the exposure inside the block: the end after the full block is where it
    // begins, holding no word of its own. The stream's next end ends it; the next is under way
    // from that end on.
    g.stat_block.leave();
    EXPECT_FALSE(g.end_sign(0)) << "an exposure of no word of its own ended";
    EXPECT_TRUE(g.in_exposure());
    ASSERT_TRUE(g.end_sign(0));
    g.exposure_done();
    EXPECT_FALSE(g.seen_begin()) << "the next exposure waits for a begin that never comes";
    EXPECT_TRUE(g.counts_data());
    g.exposure_opened();
    EXPECT_TRUE(g.in_exposure());

    // A begin of the stream's joins it; from then on the stream's begins begin its exposures.
    EXPECT_TRUE(g.begin_sign(0));
    ASSERT_TRUE(g.end_sign(0));
    g.exposure_done();
    EXPECT_TRUE(g.seen_begin());
    EXPECT_FALSE(g.counts_data());
}

// The same wait, its begin coming in the pass after the block that swallowed one: passes of a
// wait closed by an exposure count nothing towards the next wait's places.
TEST(ExposureGateTimer, BetweenExposuresABeginAfterSwallowedPassesEndsTheWait) {
    Marks marks;
    ExposureGate g(ExposureGate::Opening::kAfterEnds);
    marks.take(g, start(1));
    ASSERT_TRUE(g.begin_sign(0));
    ASSERT_TRUE(g.end_sign(0));
    g.exposure_done();
    g.stat_block.begin();
    constexpr std::uint64_t kPass = 80;
    std::uint64_t read = 0;
    const auto wrap_at = [&](unsigned values) {
        g.stat_block.values = values;
        read += kPass;
        g.cursor.read = read;
        marks.take(g, mark(StreamMark::kWrap));
    };
    wrap_at(10);
    wrap_at(30);
    wrap_at(50);
    g.stat_block.leave();
    ASSERT_TRUE(g.begin_sign(0));
    ASSERT_TRUE(g.end_sign(0));
    g.exposure_done();
    g.stat_block.begin();
    // The places of the wait before the exposure are no earlier places of this one.
    wrap_at(10);
    wrap_at(30);
    EXPECT_TRUE(marks.reports.empty());
    EXPECT_EQ(marks.begins, 0);
    EXPECT_EQ(g.phase(), ExposureGate::Phase::kBetween);
    EXPECT_TRUE(g.seen_begin());
}

// The board's last end (its timer's, counting exposures of its own) closes the measurement
// wherever the count stands; where the measurement has not had all the exposures it counts, the
// report says it is cut short, so it never completes as finished with fewer. An interrupt's last
// mark makes the exposure under way the last, and a measurement of unknown count has no count
// to fall short of.
TEST(ExposureGateTimer, TheBoardsLastEndBeforeTheCountCutsTheMeasurementShort) {
    struct Case {
        const char* name;
        std::uint32_t exposures;
        int done_before;        // exposures the stream's ends ended before the board's last end
        bool under_way;         // an exposure is under way at it
        bool interrupted;       // an interrupt's last mark came first
        bool short_of_count;
    };
    const Case cases[] = {
        {"between exposures, two of five done", 5, 2, false, false, true},
        {"inside the second of five", 5, 1, true, false, true},
        {"inside the last", 3, 2, true, false, false},
        {"after an interrupt, inside the second of five", 5, 1, true, true, false},
        {"after an interrupt, between exposures", 5, 1, false, true, false},
        {"count unknown", 0, 1, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Marks marks;
        ExposureGate g(ExposureGate::Opening::kAfterEnds);
        StreamMark s = start(1);
        s.exposures = c.exposures;
        marks.take(g, s);
        for (int k = 0; k < c.done_before; ++k) {
            ASSERT_TRUE(g.begin_sign(0));
            ASSERT_TRUE(g.end_sign(0));
            marks.reports.push_back(g.report());
            g.exposure_done();
        }
        if (c.under_way) {
            ASSERT_TRUE(g.begin_sign(0));
        }
        if (c.interrupted) marks.take(g, mark(StreamMark::kLast));
        marks.take(g, final_end(1));
        ASSERT_EQ(marks.reports.size(), static_cast<std::size_t>(c.done_before) + 1);
        const dp::EomReport& r = marks.reports.back();
        EXPECT_TRUE(r.last);
        EXPECT_EQ(r.failed, c.short_of_count);
        for (std::size_t k = 0; k + 1 < marks.reports.size(); ++k) {
            EXPECT_FALSE(marks.reports[k].last);
            EXPECT_FALSE(marks.reports[k].failed);
        }
        EXPECT_TRUE(g.closed());
    }
}

}  // namespace
