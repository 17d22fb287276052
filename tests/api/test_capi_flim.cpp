// FLIM through the public header, with each decoding pipeline: photon times across the sign
// counter's edges, and the scanner set-up on a device whose stream cannot carry photons.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/sim_device.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

constexpr unsigned kBins = 256;
constexpr std::uint64_t kPeriod = std::uint64_t{1} << 28;  // a FLIM time word's range

std::string device_ini(const TempDir& dir, const std::string& det_type, int dp_type, const std::string& tdc) {
    dir.write("device.ini", "[device]\ndev_count=1\ndet_type=" + det_type + "\n[control]\nSimulation=YES\ndpType=" +
                                std::to_string(dp_type) + "\nReaderPipeSize=1048576\n[TDC]\nSimulationDataFile=" +
                                dir.file("sim.txt") + "\n" + tdc);
    return dir.file("device.ini");
}

// A TDC histogram over every channel whose first bin is `offset`.
int histogram_from(int dd, std::uint64_t offset) {
    zt_pipe_tdc_histo_params_t p{};
    p.bitsize = BS32;
    p.channel = 0xFFFFFFFFu;
    p.offset = offset;
    p.size = kBins;
    return zt_pipe_open2(dd, TDC_HISTO, &p);
}

std::map<unsigned, std::uint32_t> filled_bins(int dd, int pipe) {
    std::map<unsigned, std::uint32_t> got;
    void* buf = nullptr;
    if (zt_pipe_read2(dd, pipe, &buf, testwait::kHangMs) < 0 || !buf) return got;
    const auto* bins = static_cast<const std::uint32_t*>(buf);
    for (unsigned t = 0; t < kBins; ++t)
        if (bins[t]) got[t] = bins[t];
    return got;
}

class CapiFlimThreads : public ::testing::TestWithParam<int> {};

// A falling and a rising edge extend the photons after them by one period of the time word,
// a pixel timer overflow changes no time, and a master reset restarts the count: both
// pipelines give the photons 100 and 104 in the first period and 101 and 102 in the second.
TEST_P(CapiFlimThreads, CounterEdgesExtendPhotonTimes) {
    TempDir dir;
    dir.write("sim.txt", capitest::hex_words({0xFFFFFFFCu, 0xFFFFFFFAu, 0x00000064u, 0xFFFFFFF5u, 0xFFFFFFF4u, 0x00000065u,
                                  0xFFFFFFF3u, 0x00000066u, 0xFFFFFFF1u, 0x00000068u, 0xFFFFFFF0u}));
    Completions done;
    Handle h(zt_tdc_init_inifile(
        device_ini(dir, "FLIM", GetParam(), "NewSigns=YES\n[FLIM]\nPixelTriggerMode=2\n").c_str()));
    ASSERT_GE(h.dd, 0);
    ASSERT_EQ(zt_tdc_set_flim_scanner2(h.dd, 1, 8, 4, 0, 1, nullptr), 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    const int first = histogram_from(h.dd, 0);
    const int second = histogram_from(h.dd, kPeriod);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
    ASSERT_TRUE(done.wait_for(1)) << "the measurement never completed";
    EXPECT_EQ(done.get().front(), 1);
    EXPECT_EQ(filled_bins(h.dd, first), (std::map<unsigned, std::uint32_t>{{100, 1}, {104, 1}}));
    EXPECT_EQ(filled_bins(h.dd, second), (std::map<unsigned, std::uint32_t>{{101, 1}, {102, 1}}));
}

// Sum-and-difference delay-line words carry no time to place a photon by: the set-up is
// refused with -80 and the device stays what it was, so its measurements still end at the
// board's end sign.
TEST_P(CapiFlimThreads, SetUpRefusedWhereTheWordsCarryNoTime) {
    for (const char* det_type : {"1DDLD", "2DDLD"}) {
        SCOPED_TRACE(det_type);
        TempDir dir;
        dir.write("sim.txt", capitest::hex_words({0xFFFFFFFCu, 0x00100010u, 0x00200020u, 0xFFFFFFF0u}));
        Completions done;
        Handle h(zt_tdc_init_inifile(device_ini(dir, det_type, GetParam(), "").c_str()));
        ASSERT_GE(h.dd, 0);
        EXPECT_EQ(zt_tdc_set_flim_scanner2(h.dd, 1, 8, 4, 0, 1, nullptr), -80);
        EXPECT_EQ(zt_tdc_set_flim_scanner2ex(h.dd, 1, 8, 4, 0, 1, nullptr, 0), -80);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 50), 0);
        ASSERT_TRUE(done.wait_for(1)) << "the measurement never completed";
        EXPECT_EQ(done.get(), std::vector<int>{1});
        EXPECT_EQ(zt_tdc_start_measure2(h.dd, 50), 0);
        EXPECT_TRUE(done.wait_for(2)) << "the next measurement never completed";
        EXPECT_EQ(h.release(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Pipelines, CapiFlimThreads, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return "dpType" + std::to_string(i.param); });

}  // namespace
