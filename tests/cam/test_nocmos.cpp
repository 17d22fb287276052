// The null camera: accepts every setting, keeps the frame count and the blob-finder flag, and
// answers the built-in blob algorithm's constants.
#include <gtest/gtest.h>

#include "cam/NoCmos.h"
#include "support/typed_support.h"

namespace {

// Counts the answers of the range checks, so a check that reports twice or not at all is noticed.
struct ResultRecorder : cam::iCmosRangesChecker::iResult {
    int ok = 0, failures = 0;
    void range_ok() override { ++ok; }
    void range_failure() override { ++failures; }
};

TEST(NoCmos, AcceptsEverySettingAndAnswersItsConstants) {
    auto cfg = typed_test::make_config({});
    cam::NoCmos cam(*cfg);
    // Calls go through the interface, as the sizes and signs below are meant to test the
    // overriding methods and not just the class's own names.
    cam::ICMOS& c = cam;

    ResultRecorder r;
    // Far beyond any plausible range, yet each check reports exactly one range_ok.
    c.check_analog_gain(100000, r);
    c.check_digital_gain(-1.0, r);
    c.check_black_offset(100000, r);
    c.check_black_cal_offset(-100000, r);
    EXPECT_EQ(r.ok, 4);
    EXPECT_EQ(r.failures, 0);

    EXPECT_EQ(c.SetAnalogGain(99999), 0);
    EXPECT_EQ(c.SetROI(5, 1, 7, 2), 0);
    EXPECT_EQ(c.SetConvGain(static_cast<ZT_Cmos_ConvGain>(7)), 0);
    EXPECT_EQ(c.SetFanSpeed(-3), 0);
    EXPECT_EQ(c.SetParameter("AnyName", "x"), 0);
    EXPECT_EQ(c.QueryFeatureSupport(), 0u);
    EXPECT_EQ(c.get_corrected_exposure_time(1234), 1234);
    // The same correction reached through its own interface; it hands even a negative time back
    // unchanged.
    EXPECT_EQ(static_cast<cam::iExposureTimeCorrector&>(cam).get_corrected_exposure_time(-5), -5);
    EXPECT_FALSE(c.IsBlobDataBetweenLines());

    // The earlier text shows that the call really empties the string, unlike the parameter cache,
    // which leaves it alone for an unknown name.
    std::string value = "previous";
    EXPECT_EQ(c.GetParameter("AnalogGain", value), 0);
    EXPECT_EQ(value, "");

    // Start values other than zero prove that both temperatures are written.
    double t1 = 7, t2 = 7;
    EXPECT_EQ(c.GetTemperature(t1, t2), 0);
    EXPECT_EQ(t1, 0.0);
    EXPECT_EQ(t2, 0.0);
}

// A camera without sensor has no window and no maximum size: it writes nothing into either
// query's outputs (the camera loop then takes its own preset).
TEST(NoCmos, WindowQueriesWriteNothing) {
    auto cfg = typed_test::make_config({});
    cam::NoCmos c(*cfg);
    // Four different values, so that a write to any output or a swap between them would show.
    unsigned a = 11, b = 12, d = 13, e = 14;
    EXPECT_EQ(c.GetMaxROI(a, b), 0);
    EXPECT_EQ(a, 11u);
    EXPECT_EQ(b, 12u);
    // An accepted window is not remembered: the query that follows still writes nothing.
    EXPECT_EQ(c.SetROI(1, 2, 3, 4), 0);
    EXPECT_EQ(c.GetROI(a, b, d, e), 0);
    EXPECT_EQ(a, 11u);
    EXPECT_EQ(b, 12u);
    EXPECT_EQ(d, 13u);
    EXPECT_EQ(e, 14u);
}

TEST(NoCmos, FrameCountAndBlobFinderFlagAreKept) {
    auto cfg = typed_test::make_config({});
    cam::NoCmos c(*cfg);
    unsigned n = 99;
    EXPECT_EQ(c.GetFrameCount(n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(c.SetFrameCount(17), 0);
    EXPECT_EQ(c.GetFrameCount(n), 0);
    EXPECT_EQ(n, 17u);

    EXPECT_FALSE(c.IsBlobFinderEnabled());
    // The flag is on when either of the first two arguments is non-zero. The third and fourth do
    // not count, as the call with 0, 0, 3, true switches it off.
    EXPECT_EQ(c.SetBlobFinder(0, 5), 0);
    EXPECT_TRUE(c.IsBlobFinderEnabled());
    EXPECT_EQ(c.SetBlobFinder(0, 0, 3, true), 0);
    EXPECT_FALSE(c.IsBlobFinderEnabled());
    EXPECT_EQ(c.SetBlobFinder(4, 0, 3), 0);
    EXPECT_TRUE(c.IsBlobFinderEnabled());
}

// A derived camera's two-argument form decides what the longer forms do.
TEST(NoCmos, LongerBlobFinderFormsCallTheTwoArgumentFormThroughTheInterface) {
    // The override hides the inherited longer forms of SetBlobFinder, so the second using
    // declaration is needed for the calls below to compile.
    struct Refusing : cam::NoCmos {
        using cam::NoCmos::NoCmos;
        using cam::NoCmos::SetBlobFinder;
        int calls = 0;
        int SetBlobFinder(unsigned, unsigned) override {
            ++calls;
            return -95;
        }
    };
    auto cfg = typed_test::make_config({});
    Refusing c(*cfg);
    // Answers 0 although the two-argument form answered -95: the longer forms make the call but
    // drop its status.
    EXPECT_EQ(c.SetBlobFinder(1, 2, 3), 0);
    EXPECT_EQ(c.SetBlobFinder(1, 2, 3, true), 0);
    EXPECT_EQ(c.calls, 2);
}

TEST(NoCmos, BlobOperationsReachItsBlobFinder) {
    auto cfg = typed_test::make_config({{"CMOS:Unbinning", "8"}, {"CMOS:ZScaleFactor", "3.5"}});
    cam::NoCmos c(*cfg);
    // The configured unbinning of 8 is 1 << 3, hence a shift of 3.
    EXPECT_EQ(c.GetUnbinningShift(), 3);
    EXPECT_EQ(c.getBlob(), "");
    EXPECT_EQ(c.GetBlobFineOffset(0xFFFFFF), 0);
    EXPECT_EQ(c.GetBlobFineOffsetF(0x123456), 0.0);
    EXPECT_EQ(c.GetBlobError(5), 0.5);
    // Stays 0 even with a configured Z scale of 3.5.
    EXPECT_EQ(c.GetBlobZ(1, 2), 0);
    // Replaces the configured value at run time, and the shift follows: 2 is 1 << 1.
    c.setUnbinning(2);
    EXPECT_EQ(c.GetUnbinningShift(), 1);
}

}  // namespace
