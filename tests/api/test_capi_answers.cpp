// What the C interface answers where a call cannot do what it was asked: a code the header lists
// and zt_get_err_msg() has a text for, never 0 for a record left unfilled, and the refusals in
// the order every other call makes them. All on simulated devices, through the public header.
#include <gmock/gmock.h>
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

// Every simulated device has its stand-in camera, with a sensor named in its configuration or
// not: the camera calls reach it and answer as it does.
TEST(CapiAnswers, EverySimulatedDeviceHasTheStandInCamera) {
    SimDevice plain(capitest::exposure_file());
    SimDevice with_sensor(capitest::exposure_file());
    with_sensor.dir.write("device.ini", "[device]\ndev_count=1\ndet_type=TDC\n[control]\nSimulation=YES\n"
                                        "ReaderPipeSize=1048576\n[CMOS]\nCmosType=IMX174\n[TDC]\nSimulationDataFile=" +
                                            with_sensor.dir.file("sim.txt") + "\n");
    for (const SimDevice* sim : {&plain, &with_sensor}) {
        SCOPED_TRACE(sim == &plain ? "no sensor named" : "IMX174 named");
        Handle h(zt_tdc_init_inifile(sim->ini().c_str()));
        ASSERT_GE(h.dd, 0);
        const int dd = h.dd;
        unsigned a = 7, b = 7, c = 7, d = 7;
        double t1 = 7, t2 = 7;
        char text[16] = "untouched";
        size_t len = sizeof text, count = 0;
        zt_CmosSmootherParameters cmos{};
        zt_BlobParameters blob{};
        const std::vector<std::pair<const char*, int>> answers = {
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
        };
        for (const auto& [name, rc] : answers) EXPECT_EQ(rc, 0) << name;
        // The stand-in has no sensor: no window, no size, no temperatures, an empty text.
        EXPECT_EQ(a, 0u);
        EXPECT_EQ(b, 0u);
        EXPECT_EQ(t1, 0.0);
        EXPECT_STREQ(text, "");
        // The blob calls make no camera check and reach the stand-in's blob finder: the built-in
        // algorithm has no name, and a library is looked for by the name given.
        EXPECT_EQ(zt_tdc_get_blob(dd, text, sizeof text, &count), 0);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(zt_tdc_set_blob(dd, "nosuch"), -96);
        EXPECT_EQ(zt_tdc_set_blob(dd, "../nosuch"), -96);
        // The properties are the firmware's camera flags: the simulated firmware has none.
        zt_CamProperties1 p1{9, 9, 9};
        zt_CamProperties2 p2{9};
        EXPECT_EQ(zt_tdc_cam_get_properties(dd, 1, &p1), 0);
        EXPECT_EQ(zt_tdc_cam_get_properties(dd, 2, &p2), 0);
        EXPECT_EQ(p1.blob_finder + p1.upscaling + p1.adc + p2.convolution_mask, 0u);
    }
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
    // A close of a handle that names no pipe of the caller answers 0 and closes nothing: the
    // legacy histogram pipe under that number stays open.
    EXPECT_EQ(zt_pipe_close2(dd, pd), 0);
    EXPECT_EQ(zt_pipe_close2(dd, 77), 0);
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

TEST(CapiAnswers, CorrectionCountsOtherThanTheChannelCountAnswerMinus40) {
    SimDevice sim(capitest::exposure_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    zt_DeviceProperties2 props{};
    ASSERT_EQ(zt_tdc_get_device_properties2(h.dd, 2, &props), 0);
    const int channels = props.tdc_channels;
    ASSERT_GT(channels, 0);
    const std::vector<int> values(static_cast<size_t>(channels) + 1, 3);
    int count = -1;
    std::vector<int> before(values.size(), 7), back(values.size(), 7);
    ASSERT_EQ(zt_tdc_get_corrections2(h.dd, &count, before.data()), 0);
    // A count that is not the device's channel count (none at all for n of 0 or less) is
    // refused with -40 and changes nothing; NULL values for a count are bad arguments.
    for (int n : {-1, 0, channels - 1, channels + 1}) {
        EXPECT_EQ(zt_tdc_set_corrections2(h.dd, n, values.data(), nullptr), -40) << n;
    }
    EXPECT_EQ(zt_tdc_set_corrections2(h.dd, channels, nullptr, nullptr), -51);
    ASSERT_EQ(zt_tdc_get_corrections2(h.dd, &count, back.data()), 0);
    EXPECT_EQ(back, before);
    EXPECT_EQ(zt_tdc_set_corrections2(h.dd, channels, values.data(), nullptr), 0);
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

// A used-memory pipe reports through its callback only and is no pipe a read finds: its read
// answers -10, beside the -9000 of the pipes that deliver events through callbacks.
TEST(CapiAnswers, ReadOfAUsedMemoryPipeAnswersMinusTenAsTheHeaderSays) {
    SimDevice sim(capitest::exposure_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    const zt_pipe_used_mem_callbacks_params_t params{};
    const int pd = zt_pipe_open2(h.dd, USED_MEM_CALLBACKS, &params);
    ASSERT_GE(pd, 0);
    void* buf = nullptr;
    EXPECT_EQ(zt_pipe_read2(h.dd, pd, &buf, 0), -10);
    EXPECT_EQ(buf, nullptr);
    EXPECT_THAT(capitest::header_comment_of("zt_pipe_read2"),
                ::testing::ContainsRegex("-10 for [^.]*USED_MEM_CALLBACKS pipe"));
}

// The legacy event buffer calls serve the device opened by zt_tdc_init() only: on any other
// they answer -9000 before they look at the pointer, as the header says.
TEST(CapiAnswers, LegacyBufferReadBacksOnOtherDevicesAnswerMinus9000WhateverThePointer) {
    SimDevice sim(capitest::exposure_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    int count = 7;
    statistics_t stats{};
    EXPECT_EQ(zt_tdc_get_events_count2(h.dd, &count), -9000);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(zt_tdc_get_events_count2(h.dd, nullptr), -9000);
    EXPECT_EQ(zt_tdc_get_statistics2(h.dd, &stats), -9000);
    EXPECT_EQ(zt_tdc_get_statistics2(h.dd, nullptr), -9000);
    for (const char* name : {"zt_tdc_get_events_count2", "zt_tdc_get_statistics2"}) {
        const std::string doc = capitest::header_comment_of(name);
        EXPECT_THAT(doc, ::testing::HasSubstr("zt_tdc_get_statistics2()")) << name;
        EXPECT_THAT(doc, ::testing::ContainsRegex("other device[^.]*-9000, whatever the pointer \\(NULL too\\)"))
            << name;
    }
}

// The timer takes the low 32 bits of a negative time: the measurement runs until it is
// interrupted. Meanwhile starts and pipe opens are not ready.
TEST(CapiAnswersThreads, NegativeMeasurementTimesRunUntilInterrupted) {
    SimDevice sim(capitest::hits_only_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    capitest::Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &capitest::Completions::cb), 0);
    std::size_t n = 0;
    for (int ms : {-1, -5, -2147483647 - 1, -1}) {
        SCOPED_TRACE(ms);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, ms), 0);
        int status = -1;
        ASSERT_EQ(zt_tdc_get_status2(h.dd, &status), 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(zt_tdc_start_measure2(h.dd, ms), -11);
        // A pipe open while it runs is not ready before its kind is looked at.
        for (int kind : {99, -1, static_cast<int>(TDC_HISTO)})
            EXPECT_EQ(capitest::pipe_open_with_int_kind(h.dd, kind, nullptr), -11) << kind;
        ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
        ASSERT_TRUE(done.wait_for(++n));
        EXPECT_EQ(done.last(), ZT_COMPLETE_INTERRUPTED);
    }
    EXPECT_EQ(done.get().size(), n);
    EXPECT_EQ(h.release(), 0);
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
