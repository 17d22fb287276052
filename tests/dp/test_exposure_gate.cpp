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

// A timed measurement (the board found its recording, read through, to bring no end: its start
// begins the exposure): the stream's own end still ends the exposure under way, and every timer
// end ends the one under way, if any, and begins the next. An untimed measurement's timer end
// goes nowhere.
TEST(ExposureGateTimer, EveryTimerEndOfATimedMeasurementEndsTheExposureUnderWay) {
    Marks marks;
    ExposureGate g(ExposureGate::Opening::kAfterEnds);
    StreamMark timed = start(1);
    timed.begins = true;
    marks.take(g, timed);
    EXPECT_EQ(marks.begins, 1);
    ASSERT_TRUE(g.in_exposure());
    EXPECT_TRUE(g.begin_sign(0)) << "a begin of the stream's joins the exposure the start began";

    ASSERT_TRUE(g.end_sign(0)) << "the stream's end ends the timed exposure";
    marks.reports.push_back(g.report());
    g.exposure_done();
    EXPECT_FALSE(g.in_exposure());
    for (int k = 1; k <= 2; ++k) {
        EXPECT_FALSE(g.ignores(mark(StreamMark::kEnd, true)));
        marks.take(g, mark(StreamMark::kEnd, true));
        EXPECT_TRUE(g.in_exposure());
    }
    EXPECT_EQ(marks.reports.size(), 2u) << "the first timer end found no exposure under way, the second ended one";
    EXPECT_EQ(marks.begins, 3);

    ExposureGate untimed(ExposureGate::Opening::kAfterEnds);
    Marks none;
    none.take(untimed, start(1));
    EXPECT_TRUE(untimed.ignores(mark(StreamMark::kEnd, true)));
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
