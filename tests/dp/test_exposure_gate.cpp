// The gate's rule for the stream's exposure of two sub-devices after a start, on a pipeline that
// may drop a sub-device sign's number at a close (its sub-device is then not known until the
// next sign), and where the close falls when a pipeline drops bytes undecoded at a mark.
#include <gtest/gtest.h>

#include <vector>

#include "dp/ExposureGate.h"

namespace {

using dp::ExposureGate;

struct Marks {
    std::vector<dp::EomReport> reports;
    // The pipeline's end of an exposure at a mark reports it, as its own ends do.
    void take(ExposureGate& g, const StreamMark& m) {
        g.take(
            m, [] {},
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

}  // namespace
