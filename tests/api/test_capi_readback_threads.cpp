// Read-backs on one thread beside the settings they read on another, and a process ending by
// exit() while another thread is inside an export, all through the public header. Run under
// the thread sanitizer these show any field a setting writes while a read-back reads it, and
// anything an export touches that the process exit tears down under it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/capi_device.h"
#include "support/child.h"
#include "support/sim_device.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using capitest::Handle;
using capitest::SimDevice;
using capitest::exposure_file;
using testcap::TempDir;

constexpr int kSettings = 200;

// A simulated device of `det_type` over one exposure, idle.
std::string device_ini(const TempDir& dir, const char* det_type) {
    dir.write("sim.txt", exposure_file());
    dir.write("device.ini", std::string("[device]\ndev_count=1\ndet_type=") + det_type +
                                "\n[control]\nSimulation=YES\nReaderPipeSize=1048576\n[TDC]\nSimulationDataFile=" +
                                dir.file("sim.txt") + "\n");
    return dir.file("device.ini");
}

// Runs `read` over and over on a second thread while `set` runs kSettings times on this one;
// the reader has answered at least once before the first setting. Answers the read-backs'
// verdicts that were false (at most a few) and how many reads ran.
struct ReadBeside {
    std::vector<std::string> wrong;
    unsigned reads = 0;
};
ReadBeside read_beside_settings(const std::function<std::string()>& read, const std::function<void(int)>& set,
                                int settings = kSettings) {
    ReadBeside r;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> reads{0};
    std::vector<std::string> wrong;
    std::thread reader([&] {
        while (!stop.load()) {
            const std::string verdict = read();
            if (!verdict.empty() && wrong.size() < 4) wrong.push_back(verdict);
            ++reads;
        }
    });
    const bool reading = testwait::eventually([&] { return reads.load() > 0; });
    for (int k = 0; reading && k < settings; ++k) set(k);
    stop = true;
    reader.join();
    r.wrong = std::move(wrong);
    r.reads = reads.load();
    return r;
}

// The FLIM set-up changes the device type, which both read-backs look at.
TEST(CapiReadBackThreads, FlimScannerSetUpBesideBinSizeAndCorrectionsReadBacks) {
    TempDir dir;
    Handle h(zt_tdc_init_inifile(device_ini(dir, "TDC").c_str()));
    ASSERT_GE(h.dd, 0);
    double idle_binsize = 0;
    ASSERT_EQ(zt_tdc_get_binsize2(h.dd, &idle_binsize), 0);
    int count = -1;
    ASSERT_EQ(zt_tdc_get_corrections2(h.dd, &count, nullptr), 0);
    const ReadBeside r = read_beside_settings(
        [&]() -> std::string {
            double binsize = 0;
            int n = -1;
            if (zt_tdc_get_binsize2(h.dd, &binsize) != 0 || binsize != idle_binsize) return "bin size";
            if (zt_tdc_get_corrections2(h.dd, &n, nullptr) != 0 || n != count) return "corrections";
            return "";
        },
        [&](int k) {
            EXPECT_EQ(zt_tdc_set_flim_scanner2(h.dd, 0, static_cast<unsigned short>(8 + k % 8), 8, 0, 2, nullptr), 0);
        });
    EXPECT_THAT(r.wrong, ::testing::IsEmpty());
    EXPECT_GT(r.reads, 0u);
    EXPECT_EQ(h.release(), 0);
}

// Each setting writes every channel's correction with one value: a read-back answers one
// setting's values, never part of one and part of the next.
TEST(CapiReadBackThreads, CorrectionsSetBesideTheirReadBack) {
    TempDir dir;
    Handle h(zt_tdc_init_inifile(device_ini(dir, "TDC").c_str()));
    ASSERT_GE(h.dd, 0);
    int count = 0;
    ASSERT_EQ(zt_tdc_get_corrections2(h.dd, &count, nullptr), 0);
    ASSERT_GT(count, 1);
    ASSERT_EQ(zt_tdc_set_corrections2(h.dd, count, std::vector<int>(count, 0).data(), nullptr), 0);
    const ReadBeside r = read_beside_settings(
        [&]() -> std::string {
            std::vector<int> values(static_cast<std::size_t>(count), -1);
            int n = 0;
            if (zt_tdc_get_corrections2(h.dd, &n, values.data()) != 0 || n != count) return "answer";
            const std::set<int> distinct(values.begin(), values.end());
            return distinct.size() == 1 ? "" : "mixed values";
        },
        [&](int k) {
            const std::vector<int> values(static_cast<std::size_t>(count), 10 * (k % 2 + 1));
            EXPECT_EQ(zt_tdc_set_corrections2(h.dd, count, values.data(), nullptr), 0);
        });
    EXPECT_THAT(r.wrong, ::testing::IsEmpty());
    EXPECT_GT(r.reads, 0u);
    EXPECT_EQ(h.release(), 0);
}

// The bin size of a delay-line detector follows its time binning: a read-back answers the bin
// size of one binning or the other. A binning is a short call, so many are made for the two
// calls to meet often.
TEST(CapiReadBackThreads, HardwareBinningBesideBinSizeReadBack) {
    for (const char* det_type : {"1DDLD", "2DDLD"}) {
        SCOPED_TRACE(det_type);
        TempDir dir;
        Handle h(zt_tdc_init_inifile(device_ini(dir, det_type).c_str()));
        ASSERT_GE(h.dd, 0);
        const zt3du_t fine{0, 0, 0}, coarse{1, 1, 1};
        double sizes[2] = {0, 0};
        ASSERT_EQ(zt_dld_set_hardware_binning(h.dd, &fine), 0);
        ASSERT_EQ(zt_tdc_get_binsize2(h.dd, &sizes[0]), 0);
        ASSERT_EQ(zt_dld_set_hardware_binning(h.dd, &coarse), 0);
        ASSERT_EQ(zt_tdc_get_binsize2(h.dd, &sizes[1]), 0);
        ASSERT_EQ(sizes[1], 2 * sizes[0]);
        const ReadBeside r = read_beside_settings(
            [&]() -> std::string {
                double b = 0;
                if (zt_tdc_get_binsize2(h.dd, &b) != 0) return "answer";
                return b == sizes[0] || b == sizes[1] ? "" : "bin size " + std::to_string(b);
            },
            [&](int k) { EXPECT_EQ(zt_dld_set_hardware_binning(h.dd, k % 2 ? &coarse : &fine), 0); }, 5000);
        EXPECT_THAT(r.wrong, ::testing::IsEmpty());
        EXPECT_GT(r.reads, 0u);
        EXPECT_EQ(h.release(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// exit() while another thread is inside an export

enum class ExitFrom { CompletionCallback, MainThread };

// The exports a polling application keeps calling: a status, a read-back and a pipe read, on
// both devices.
void poll_once(int tdc, int dld, int pipe) {
    int status = 0;
    unsigned modulo = 0;
    void* buf = nullptr;
    zt_tdc_get_status2(tdc, &status);
    zt_tdc_get_status2(dld, &status);
    zt_tdc_get_modulo2(dld, &modulo);
    zt_pipe_read2(dld, pipe, &buf, 1);
}

// Opens a TDC device whose measurement completes and a delay-line detector measuring until it
// is interrupted, with an image pipe open, then polls both devices on one thread while the
// process ends with exit(3): from the TDC's completion callback, or from the main thread once
// the polling runs. Never returns.
std::atomic<unsigned> g_polls{0};
std::atomic<bool> g_polling{false};

void exit_when_polled() {
    testwait::eventually([] { return g_polling.load() && g_polls.load() > 200; });
    std::exit(3);
}

void poll_until_exit(ExitFrom from, const std::string& tdc_ini, const std::string& dld_ini) {
    const int tdc = zt_tdc_init_inifile(tdc_ini.c_str());
    const int dld = zt_tdc_init_inifile(dld_ini.c_str());
    zt_pipe_dld_image_xy_params_t image{};
    image.bitsize = BS32;
    image.binning = {1, 1, 1};
    image.roi.size = {64, 64, 1ull << 30};
    const int pipe = zt_pipe_open2(dld, DLD_IMAGE_XY, &image);
    if (tdc < 0 || dld < 0 || pipe < 0) _exit(1);
    if (from == ExitFrom::CompletionCallback)
        zt_tdc_set_complete_callback2(tdc, nullptr, [](void*, int) { exit_when_polled(); });
    if (zt_tdc_start_measure2(dld, -1) != 0 || zt_tdc_start_measure2(tdc, 10) != 0) _exit(2);
    auto poll = [=] {
        g_polling = true;
        for (;;) {
            poll_once(tdc, dld, pipe);
            ++g_polls;
        }
    };
    if (from == ExitFrom::MainThread) {
        std::thread(poll).detach();
        exit_when_polled();
    }
    poll();
}

// The devices are released by the exit while the polling goes on, and the process ends with
// the status given to exit().
TEST(CapiExitBesideExportsThreads, ExitWhileAnotherThreadIsInsideAnExport) {
    for (ExitFrom from : {ExitFrom::CompletionCallback, ExitFrom::MainThread}) {
        SCOPED_TRACE(from == ExitFrom::MainThread ? "from the main thread" : "from a completion callback");
        TempDir tdc_dir, dld_dir;
        const std::string tdc_ini = device_ini(tdc_dir, "TDC");
        const std::string dld_ini = device_ini(dld_dir, "2DDLD");
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(poll_until_exit(from, tdc_ini, dld_ini), ::testing::ExitedWithCode(3),
                    ::testing::Not(::testing::HasSubstr("ThreadSanitizer")));
    }
}

}  // namespace
