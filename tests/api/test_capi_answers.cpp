// What the C interface answers where a call cannot do what it was asked: a code the header lists
// and zt_get_err_msg() has a text for, never 0 for a record left unfilled, and the refusals in
// the order every other call makes them. All on simulated devices, through the public header.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capi_raw.h"
#include "support/capture.h"
#include "support/sim_device.h"
#include "ztTDC.h"

namespace {

using capitest::Handle;
using capitest::SimDevice;

std::string text_of(int code) {
    char buf[80];
    zt_get_err_msg(code, buf);
    return buf;
}

// A code with a text of its own (0 and the counts aside).
::testing::AssertionResult has_text(int code) {
    if (code >= 0 || text_of(code) != "Unknown error") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << code << " has no text";
}

TEST(CapiAnswers, StartPeriodNotMeasuredYetIsAnsweredWithItsCodeAndNothingWritten) {
    SimDevice sim(capitest::exposure_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    zt_DeviceProperties4 p{0xA5A5u, 0x5A5Au};
    const int rc = zt_tdc_get_device_properties2(h.dd, 4, &p);
    EXPECT_TRUE(rc == -67 || rc == -68) << rc;
    EXPECT_TRUE(has_text(rc));
    EXPECT_EQ(p.auto_start_period, 0xA5A5u);
    EXPECT_EQ(p.auto_start_period_aux, 0x5A5Au);
}

// Kinds and depths outside the header's enumerations, as a C program may pass them.
TEST(CapiAnswers, PipeKindsAndDepthsOutsideTheEnumerationsAreRefused) {
    SimDevice sim(capitest::exposure_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    zt_pipe_tdc_histo_params_t p{};
    p.bitsize = BS32;
    p.channel = 0xFFFFFFFFu;
    p.size = 16;
    for (int kind : {-1, 8, 9, 15, 99, 101, 1000, 0x7FFFFFFF})
        EXPECT_EQ(capitest::pipe_open_with_int_kind(h.dd, kind, &p), -9000) << kind;
    for (std::uint32_t depth : {6u, 77u, 0xFFFFFFFFu}) {
        std::memcpy(&p.bitsize, &depth, sizeof depth);
        EXPECT_EQ(zt_pipe_open2(h.dd, TDC_HISTO, &p), -7) << depth;
        EXPECT_EQ(zt_pipe_open2(h.dd, TDC_HISTO_TIMESTAMP, &p), -7) << depth;
    }
    // Nothing was opened by the refusals: the first pipe still gets the first handle.
    p.bitsize = BS32;
    EXPECT_EQ(capitest::pipe_open_with_int_kind(h.dd, 0, &p), 0);
}

// Every camera call on a simulated device without a sensor, and with one.
TEST(CapiAnswers, SimulatedDeviceHasACameraOnlyWhenItsConfigurationNamesASensor) {
    SimDevice plain(capitest::exposure_file());
    Handle tdc(zt_tdc_init_inifile(plain.ini().c_str()));
    ASSERT_GE(tdc.dd, 0);
    unsigned a = 7, b = 7, c = 7, d = 7;
    double t1 = 0, t2 = 0;
    char text[16] = "untouched";
    size_t len = sizeof text, count = 0;
    zt_CmosSmootherParameters cmos{};
    zt_BlobParameters blob{};
    const int dd = tdc.dd;
    const std::vector<std::pair<const char*, int>> no_camera = {
        {"zt_tdc_cam_set_roi", zt_tdc_cam_set_roi(dd, 0, 10, 0, 10)},
        {"zt_tdc_cam_get_roi", zt_tdc_cam_get_roi(dd, &a, &b, &c, &d)},
        {"zt_tdc_cam_get_supported_features", zt_tdc_cam_get_supported_features(dd, &a)},
        {"zt_tdc_cam_set_exposure", zt_tdc_cam_set_exposure(dd, 10, 1)},
        {"zt_tdc_cam_get_maxsize", zt_tdc_cam_get_maxsize(dd, &a, &b)},
        {"zt_tdc_cam_get_temperatures", zt_tdc_cam_get_temperatures(dd, &t1, &t2)},
        {"zt_tdc_cam_set_fanspeed", zt_tdc_cam_set_fanspeed(dd, 10)},
        {"zt_tdc_cam_set_parameter", zt_tdc_cam_set_parameter(dd, "Gain", "1")},
        {"zt_tdc_cam_get_parameter", zt_tdc_cam_get_parameter(dd, "Gain", text, &len)},
        {"zt_tdc_set_cmos_and_smoothers_params", zt_tdc_set_cmos_and_smoothers_params(dd, &cmos)},
        {"zt_tdc_get_cmos_and_smoothers_params", zt_tdc_get_cmos_and_smoothers_params(dd, &cmos)},
        {"zt_tdc_set_blob_parameters", zt_tdc_set_blob_parameters(dd, &blob)},
        {"zt_tdc_get_blob_parameters", zt_tdc_get_blob_parameters(dd, &blob)},
        // No library is looked for: a camera device answers -96 for this name (below).
        {"zt_tdc_set_blob", zt_tdc_set_blob(dd, "nosuch")},
        {"zt_tdc_get_blob", zt_tdc_get_blob(dd, text, sizeof text, &count)},
    };
    for (const auto& [name, rc] : no_camera) EXPECT_EQ(rc, -9001) << name;
    EXPECT_EQ(a, 7u);
    EXPECT_STREQ(text, "untouched");

    SimDevice with_sensor(capitest::exposure_file());
    with_sensor.dir.write("device.ini", "[device]\ndev_count=1\ndet_type=TDC\n[control]\nSimulation=YES\n"
                                        "ReaderPipeSize=1048576\n[CMOS]\nCmosType=IMX174\n[TDC]\nSimulationDataFile=" +
                                            with_sensor.dir.file("sim.txt") + "\n");
    Handle cam(zt_tdc_init_inifile(with_sensor.ini().c_str()));
    ASSERT_GE(cam.dd, 0);
    EXPECT_EQ(zt_tdc_cam_get_maxsize(cam.dd, &a, &b), 0);
    EXPECT_EQ(zt_tdc_cam_set_exposure(cam.dd, 10, 1), 0);
    EXPECT_EQ(zt_tdc_get_blob(cam.dd, text, sizeof text, &count), 0);
    EXPECT_EQ(zt_tdc_set_blob(cam.dd, "nosuch"), -96);
}

// A closed handle of the pipe exports names nothing, though the legacy histogram pipe was given
// its number since; the legacy calls go on working on their pipe.
TEST(CapiAnswers, ClosedPipeHandleNeverReachesTheLegacyHistogramPipe) {
    SimDevice sim(capitest::exposure_file());
    const int dd = zt_tdc_init(sim.ini().c_str());
    ASSERT_GE(dd, 0);
    const int pd = capitest::histogram_pipe(dd, 16);
    ASSERT_EQ(pd, 0);
    ASSERT_EQ(zt_pipe_close2(dd, pd), 0);
    ASSERT_EQ(zt_tdc_open_histo_pipe(0, 16, 0, 0), 0);
    void* buf = nullptr;
    EXPECT_EQ(zt_pipe_read2(dd, pd, &buf, 0), -10);
    EXPECT_EQ(zt_pipe_close2(dd, pd), -10);
    uint32_t* histogram = nullptr;
    EXPECT_EQ(zt_tdc_get_next_histo(&histogram), -17);
    EXPECT_EQ(zt_tdc_close_histo_pipe(), 0);
    // And the other way round: the legacy calls never reach a pipe of the pipe exports.
    ASSERT_EQ(capitest::histogram_pipe(dd, 16), 0);
    EXPECT_EQ(zt_tdc_get_next_histo(&histogram), -10);
    EXPECT_EQ(zt_tdc_close_histo_pipe(), -10);
    EXPECT_EQ(zt_pipe_close2(dd, 0), 0);
    EXPECT_EQ(zt_tdc_deinit(), 0);
}

TEST(CapiAnswers, CorrectionsAnswerCodesWithTexts) {
    SimDevice sim(capitest::exposure_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    zt_DeviceProperties2 props{};
    ASSERT_EQ(zt_tdc_get_device_properties2(h.dd, 2, &props), 0);
    const int channels = props.tdc_channels;
    const std::vector<int> values(static_cast<size_t>(channels) + 1, 3);
    EXPECT_EQ(zt_tdc_set_corrections2(h.dd, -1, values.data(), nullptr), -51);
    EXPECT_EQ(zt_tdc_set_corrections2(h.dd, channels + 1, values.data(), nullptr), -51);
    if (channels != 5) {
        EXPECT_EQ(zt_tdc_set_corrections2(h.dd, 5, values.data(), nullptr), -51);
    }
    EXPECT_EQ(zt_tdc_set_corrections2(h.dd, channels, values.data(), nullptr), 0);
    int count = -1;
    std::vector<int> back(values.size(), 0);
    ASSERT_EQ(zt_tdc_get_corrections2(h.dd, &count, back.data()), 0);
    EXPECT_EQ(count, channels);
    EXPECT_EQ(back[0], 3);
}

TEST(CapiAnswers, ReadOfACallbackPipeAnswersAListedCodeWithAText) {
    SimDevice sim(capitest::exposure_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    static const zt_pipe_callbacks callbacks{};
    const zt_pipe_callback_params_t params{&callbacks};
    const int pd = zt_pipe_open2(h.dd, USER_CALLBACKS, &params);
    ASSERT_GE(pd, 0);
    void* buf = nullptr;
    const int rc = zt_pipe_read2(h.dd, pd, &buf, 0);
    EXPECT_EQ(rc, -9000);
    EXPECT_TRUE(has_text(rc));
}

TEST(CapiAnswers, NegativeMeasurementTimesAreRefusedAndStartNothing) {
    SimDevice sim(capitest::hits_only_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    for (int ms : {-1, -5, -2147483647 - 1}) EXPECT_EQ(zt_tdc_start_measure2(h.dd, ms), -51) << ms;
    int status = -1;
    ASSERT_EQ(zt_tdc_get_status2(h.dd, &status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(zt_tdc_interrupt2(h.dd), -11);
}

TEST(CapiAnswers, LegacyStreamOpenAnswersMinusTenFirstWithoutDevice) {
    zt_tdc_deinit();  // whatever an earlier test of this process may have left open
    EXPECT_EQ(zt_tdc_open_pipe(-1), -10);
    EXPECT_EQ(zt_tdc_open_pipe(4096), -10);
    SimDevice sim(capitest::exposure_file());
    ASSERT_GE(zt_tdc_init(sim.ini().c_str()), 0);
    EXPECT_EQ(zt_tdc_open_pipe(-1), -51);
    EXPECT_EQ(zt_tdc_deinit(), 0);
}

}  // namespace
