// A user's program through the public header on a simulated TDC device that decodes with the
// configurable pipeline ("control:dpType" 1): the histograms of recorded measurements, on a
// device class of whole words and on one whose words arrive as 16-bit halves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/stream_gen.h"
#include "ztTDC.h"

namespace {

using namespace std::chrono_literals;
using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

constexpr unsigned kBins = 256;

// One exposure of hits on four channels in the device's 32-bit layout (channel in bits 28 to
// 31, time below); `want` receives the histogram over every channel.
std::string recorded_stream(std::vector<std::uint32_t>& want) {
    want.assign(kBins, 0);
    streamgen::StreamBuilder s;
    s.begin();
    for (unsigned k = 0; k < 2000; ++k) {
        const std::uint32_t t = (k * 53u) % 280u;
        s.data((k % 4) << 28 | t);
        if (t < kBins) ++want[t];
        if (k % 400 == 399) s.millis();
    }
    s.end();
    return s.hex_text();
}

class CapiConfigurableThreads : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        dir.write("sim.txt", recorded_stream(want));
        dir.write("device.ini", "[device]\ndev_count=1\ndet_type=TDC\ndev_class=" + std::to_string(GetParam()) +
                                    "\n[control]\nSimulation=YES\ndpType=1\nReaderPipeSize=1048576\n"
                                    "[TDC]\nSimulationDataFile=" + dir.file("sim.txt") + "\n");
    }
    TempDir dir;
    std::vector<std::uint32_t> want;
};

TEST_P(CapiConfigurableThreads, RecordedMeasurementsReadAsHistograms) {
    // The half-word re-assembler writes its trace into the working directory.
    testcap::ScopedCwd cwd(dir.path());
    {
        // Declared before the device, so the callback thread is joined before it goes.
        Completions done;
        Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
        ASSERT_GE(h.dd, 0);
        const int dd = h.dd;
        ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
        zt_pipe_tdc_histo_params_t p{};
        p.bitsize = BS32;
        p.channel = 0xFFFFFFFFu;
        p.size = kBins;
        const int pipe = zt_pipe_open2(dd, TDC_HISTO, &p);
        ASSERT_GE(pipe, 0);
        for (std::size_t m = 1; m <= 2; ++m) {
            SCOPED_TRACE(m);
            ASSERT_EQ(zt_tdc_start_measure2(dd, 10), 0);
            ASSERT_TRUE(done.wait_for(m));
            void* buf = nullptr;
            ASSERT_GE(zt_pipe_read2(dd, pipe, &buf, testwait::kHangMs), 0);
            ASSERT_NE(buf, nullptr);
            const auto* bins = static_cast<const std::uint32_t*>(buf);
            EXPECT_EQ(std::vector<std::uint32_t>(bins, bins + kBins), want);
        }
        EXPECT_EQ(zt_pipe_close2(dd, pipe), 0);
    }
    struct stat st;
    const bool traced = stat(dir.file("cesys.txt").c_str(), &st) == 0;
    EXPECT_EQ(traced, GetParam() == 1 || GetParam() == 3);
    if (traced) {
        const std::string trace = dir.read("cesys.txt");
        EXPECT_EQ(trace.rfind("started\n", 0), 0u);
        EXPECT_EQ(trace.substr(trace.size() - 7), "finish\n");
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceClass, CapiConfigurableThreads, ::testing::Values(0, 1));

}  // namespace

namespace {

// A block whose end went missing: the measurement still completes, with either pipeline, and
// the next one too.
struct BrokenBlock {
    const char* name;
    std::function<void(streamgen::StreamBuilder&)> block;
};

class CapiBrokenBlockThreads : public ::testing::TestWithParam<std::tuple<int, BrokenBlock>> {};

TEST_P(CapiBrokenBlockThreads, MeasurementsComplete) {
    const auto& [dp_type, b] = GetParam();
    TempDir dir;
    streamgen::StreamBuilder s;
    s.begin().data(1u << 28 | 100);
    b.block(s);
    dir.write("sim.txt", s.hex_text());
    // The half-word re-assembler (device class 1, the default) writes its trace there.
    testcap::ScopedCwd cwd(dir.path());
    const std::string ini =
        capitest::simulated_tdc_ini(dir, dir.file("sim.txt"), "dpType=" + std::to_string(dp_type) + "\n");
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    ASSERT_GE(h.dd, 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    for (std::size_t m = 1; m <= 2; ++m) {
        SCOPED_TRACE(m);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
        ASSERT_TRUE(done.wait_for(m));
    }
}

std::vector<std::uint32_t> ram_values(std::size_t n) {
    std::vector<std::uint32_t> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<std::uint32_t>(k);
    return v;
}

const BrokenBlock kBrokenBlocks[] = {
    {"ram_block_one_value_short", [](streamgen::StreamBuilder& s) { s.ram(ram_values(2047)).end(); }},
    {"ram_block_without_end", [](streamgen::StreamBuilder& s) { s.ram(ram_values(2048)).data(5); }},
    {"statistics_block_one_value_short",
     [](streamgen::StreamBuilder& s) {
         s.sign(11);
         for (std::uint32_t k = 0; k < 63; ++k) s.word(k);
         s.end();
     }},
};

INSTANTIATE_TEST_SUITE_P(Blocks, CapiBrokenBlockThreads,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::ValuesIn(kBrokenBlocks)),
                         [](const auto& i) {
                             return std::string(std::get<1>(i.param).name) + "_dpType" +
                                    std::to_string(std::get<0>(i.param));
                         });

}  // namespace
