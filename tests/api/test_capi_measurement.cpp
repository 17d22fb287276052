// A user's program through the public header alone: a simulated TDC device initialised from
// an ini file naming a recorded stream, measurements read as histograms, release and handle
// reuse; and a virtual board that goes away under an open device, after which every export
// answers for the lost board.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/stream_gen.h"
#include "ztTDC.h"
#ifdef ZT_HAVE_FP_STANDIN
#include "fp_control.h"
#endif

namespace {

using namespace std::chrono_literals;
using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

constexpr unsigned kBins = 256;

// The data words of a plain TDC device with 32-bit words: channel in bits 28..31, time in
// bits 0..27 (the test checks that the device reports this format).
constexpr unsigned kChannelOffset = 28, kChannelLength = 4, kTimeLength = 28;

std::uint32_t hit(std::uint32_t channel, std::uint32_t time) { return channel << kChannelOffset | time; }

// One exposure of hits on four channels; `want` receives the histogram over every channel
// with one bin per time unit (times past the last bin are left out by the device too).
std::string recorded_stream(std::vector<std::uint32_t>& want) {
    want.assign(kBins, 0);
    streamgen::StreamBuilder s;
    s.begin();
    for (unsigned k = 0; k < 3000; ++k) {
        const std::uint64_t t = (k * 37u) % 300u;
        s.data(hit(k % 4, static_cast<std::uint32_t>(t)));
        if (t < kBins) ++want[t];
        if (k % 500 == 499) s.millis();
    }
    s.end();
    return s.hex_text();
}

class CapiMeasurementThreads : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("sim.txt", recorded_stream(want));
        write_ini("");
    }
    // A simulated TDC device replaying sim.txt; `control` adds lines to its control section.
    void write_ini(const std::string& control) { capitest::simulated_tdc_ini(dir, dir.file("sim.txt"), control); }
    int histogram_pipe(int dd) { return capitest::histogram_pipe(dd, kBins); }
    TempDir dir;
    std::vector<std::uint32_t> want;
};

TEST_F(CapiMeasurementThreads, TwoSimulatedMeasurementsReadAsHistograms) {
    Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    zt_tdc_format f{};
    ASSERT_EQ(zt_tdc_get_format2(dd, &f), 0);
    ASSERT_EQ(f.total_bits_length, 32);
    ASSERT_EQ(f.channel_offset, kChannelOffset);
    ASSERT_EQ(f.channel_length, kChannelLength);
    ASSERT_EQ(f.time_data_offset, 0);
    ASSERT_EQ(f.time_data_length, kTimeLength);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    const int pipe = histogram_pipe(dd);
    ASSERT_GE(pipe, 0);
    int status = -1;
    ASSERT_EQ(zt_tdc_get_status2(dd, &status), 0);
    EXPECT_EQ(status, 1);

    for (std::size_t m = 1; m <= 2; ++m) {
        SCOPED_TRACE(m);
        ASSERT_EQ(zt_tdc_start_measure2(dd, 10), 0);
        ASSERT_TRUE(done.wait_for(m));
        EXPECT_EQ(done.get().back(), 1);
        void* buf = nullptr;
        ASSERT_GE(zt_pipe_read2(dd, pipe, &buf, testwait::kHangMs), 0);
        ASSERT_NE(buf, nullptr);
        const auto* bins = static_cast<const std::uint32_t*>(buf);
        EXPECT_EQ(std::vector<std::uint32_t>(bins, bins + kBins), want);
        ASSERT_EQ(zt_tdc_get_status2(dd, &status), 0);
        EXPECT_EQ(status, 1);
    }
    EXPECT_EQ(zt_pipe_close2(dd, pipe), 0);
    EXPECT_EQ(h.release(), 0);
    EXPECT_EQ(zt_tdc_get_status2(dd, &status), -10);

    // The released handle is the one the next device gets.
    Handle again(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    EXPECT_EQ(again.dd, dd);
    EXPECT_EQ(again.release(), 0);
}

TEST_F(CapiMeasurementThreads, PipesOpenOnlyWhileIdleAndAnInterruptCompletesWithItsReason) {
    // The simulation ends an exposure at the end sign of its endlessly replayed file, and an
    // interrupt ends the running exposure and with it the measurement. The greatest number of long
    // exposures keeps the measurement running for seconds, so the interrupt always finds it running.
    streamgen::StreamBuilder s;
    s.begin();
    for (unsigned k = 0; k < 20000; ++k) s.data(hit(k % 4, k % 300u));
    s.end();
    dir.write("sim.txt", s.hex_text());
    write_ini("iterations=65535\n");
    Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_start_measure2(dd, 60000), 0);
    int status = -1;
    ASSERT_EQ(zt_tdc_get_status2(dd, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(histogram_pipe(dd), -11);
    EXPECT_EQ(zt_tdc_interrupt2(dd), 0);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(done.get(), std::vector<int>{2}) << "one completion, interrupted by the user";
    ASSERT_EQ(zt_tdc_get_status2(dd, &status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_GE(histogram_pipe(dd), 0);
    EXPECT_EQ(h.release(), 0);
}

#ifdef ZT_HAVE_FP_STANDIN

constexpr const char* kSerial = "VB-15";

class CapiBoardThreads : public ::testing::Test {
protected:
    void SetUp() override { capitest::virtual_tdc_board(dir, kSerial); }
    void TearDown() override { fpsim_reset(); }
    TempDir dir;
};

TEST_F(CapiBoardThreads, AfterTheBoardIsLostEveryExportAnswersForTheLostDevice) {
    Handle h(zt_tdc_init_inifile(dir.file("board.ini").c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    zt_pipe_tdc_histo_params_t p{};
    p.bitsize = BS32;
    p.channel = 0xFFFFFFFFu;
    p.size = 16;
    const int pipe = zt_pipe_open2(dd, TDC_HISTO, &p);
    ASSERT_GE(pipe, 0);
    ASSERT_EQ(zt_tdc_start_measure2(dd, 20), 0);
    fpsim_unplug(kSerial);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(done.get(), std::vector<int>{-90});

    int status = 0;
    zt_tdc_format format{};
    double binsize = 0;
    unsigned char bytes[4] = {};
    int count = 0;
    unsigned modulo = 0;
    zt3du_t size{1, 1, 1};
    unsigned sim[6] = {1, 1, 1, 1, 1, 1};
    zt_DeviceProperties3 p3{};
    zt_DeviceProperties4 p4{1, 2};
    void* buf = nullptr;
    struct Case {
        const char* name;
        int got;
        int want;
    };
    const Case cases[] = {
        {"get_status", zt_tdc_get_status2(dd, &status), -90},
        {"start", zt_tdc_start_measure2(dd, 10), -90},
        {"interrupt", zt_tdc_interrupt2(dd), -90},
        {"get_format", zt_tdc_get_format2(dd, &format), -90},
        {"get_binsize", zt_tdc_get_binsize2(dd, &binsize), -90},
        {"pipe_open", zt_pipe_open2(dd, TDC_HISTO, &p), -90},
        {"pipe_read", zt_pipe_read2(dd, pipe, &buf, 10), -90},
        {"pipe_close", zt_pipe_close2(dd, pipe), 0},
        {"twi_write", zt_twi_write2(dd, 0x50, bytes, 1, 1), -70},
        {"twi_read", zt_twi_read2(dd, 0x50, bytes, 1, 1), -70},
        {"set_iteration", zt_tdc_set_iteration_number2(dd, 3), 0},
        {"get_corrections", zt_tdc_get_corrections2(dd, &count, nullptr), -90},
        {"get_modulo", zt_tdc_get_modulo2(dd, &modulo), -90},
        {"set_binning", zt_dld_set_hardware_binning(dd, &size), -90},
        {"set_modulo", zt_tdc_set_modulo2(dd, 4), -90},
        {"set_common_shift", zt_tdc_set_common_shift2(dd, 1), -90},
        {"set_start_sim", zt_tdc_set_start_sim_params(dd, 1, 2, 3, 4, 5, 6), 0},
        {"properties3", zt_tdc_get_device_properties2(dd, 3, &p3), 0},
        // Nothing to measure the period on: the loss is answered, the record left alone.
        {"properties4", zt_tdc_get_device_properties2(dd, 4, &p4), -90},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    zt_tdc_get_start_sim_params(dd, &sim[0], &sim[1], &sim[2], &sim[3], &sim[4], &sim[5]);
    EXPECT_EQ(std::vector<unsigned>(sim, sim + 6), (std::vector<unsigned>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(p3.dld_pixel_size, 48u);
    EXPECT_EQ(p4.auto_start_period, 1u);  // left as it was
    EXPECT_EQ(h.release(), 0);
    EXPECT_EQ(fpsim_live_handles(), 0);
}

#endif  // ZT_HAVE_FP_STANDIN

}  // namespace
