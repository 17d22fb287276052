// Where a measurement's data end, seen from a user's program: the decoding alone decides it,
// and the simulated board resumes the next measurement where the decoding closed the last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/sim_device.h"
#include "support/stream_gen.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

// The exposure callbacks a measurement gave, counted.
struct Bounds {
    std::atomic<int> begins{0}, ends{0};
    static void som(void* p) { ++static_cast<Bounds*>(p)->begins; }
    static void eom(void* p) { ++static_cast<Bounds*>(p)->ends; }
    int open(int dd) {
        zt_pipe_callbacks cbs{};
        cbs.priv = this;
        cbs.start_of_measure = &Bounds::som;
        cbs.end_of_measure = &Bounds::eom;
        zt_pipe_callback_params_t params{&cbs};
        return zt_pipe_open2(dd, USER_CALLBACKS, &params);
    }
};

// The TDC event times of each measurement, in order.
struct Times {
    std::mutex m;
    std::vector<std::vector<std::uint64_t>> per_measurement;
    static void tdc(void* p, const zt_tdc_event_t* e, std::uint64_t n) {
        auto* t = static_cast<Times*>(p);
        std::lock_guard<std::mutex> g(t->m);
        for (std::uint64_t i = 0; i < n; ++i) t->per_measurement.back().push_back(e[i].time);
    }
    int open(int dd) {
        zt_pipe_callbacks cbs{};
        cbs.priv = this;
        cbs.tdc_event = &Times::tdc;
        zt_pipe_callback_params_t params{&cbs};
        return zt_pipe_open2(dd, USER_CALLBACKS, &params);
    }
    // Runs `count` measurements one after the other, each once the last has completed.
    void run(int dd, int count) {
        ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
        for (int k = 0; k < count; ++k) {
            {
                std::lock_guard<std::mutex> g(m);
                per_measurement.emplace_back();
            }
            ASSERT_EQ(zt_tdc_start_measure2(dd, 1000), 0);
            ASSERT_TRUE(done.wait_for(static_cast<std::size_t>(k) + 1));
        }
    }
    // Declared before the device's handle: the callback thread may still be in it while the
    // device is released.
    Completions done;
};

// A simulated device of `det_type` over the words of `s` (32 or 64 bits wide).
std::string write_device(const TempDir& dir, const std::string& det_type, const streamgen::StreamBuilder& s,
                         const std::string& tdc = "", int dp_type = 0) {
    dir.write("sim.txt", s.hex_text());
    dir.write("device.ini", "[device]\ndev_count=1\ndet_type=" + det_type +
                                "\n[control]\nSimulation=YES\nReaderPipeSize=1048576\niterations=1\ndpType=" +
                                std::to_string(dp_type) + "\n[TDC]\n"
                                "SimulationDataFile=" + dir.file("sim.txt") + "\n" + tdc);
    return dir.file("device.ini");
}

class CapiDecodingEndsThreads : public ::testing::Test {
protected:
    TempDir work;
    testcap::ScopedCwd cwd{work.path()};
};

// Exposures that close with a full statistics block and no end sign: the loop supplies the end
// at the word after the block and reads that word again, and the gate must judge it first; a
// one-exposure measurement has one exposure, not the next one's begin too.
TEST_F(CapiDecodingEndsThreads, TheWordAfterASuppliedEndAsksTheGateFirst) {
    for (const unsigned bits : {32u, 64u}) {
        SCOPED_TRACE(bits);
        streamgen::StreamBuilder s(bits, true);
        for (unsigned e = 0; e < 3; ++e) {
            s.begin();
            for (unsigned k = 0; k < 4; ++k) s.word(0x00100010u);
            s.sign(11);
            // 64 statistics values: one per 32-bit word, two per 64-bit word.
            for (unsigned k = 0; k < (bits == 64 ? 32u : 64u); ++k) s.word(k + 1);
        }
        TempDir dir;
        const std::string ini = write_device(dir, "2DDLDHR", s, bits == 64 ? "TimeTag=1\nNewSigns=1\n" : "");
        Bounds bounds;
        Completions done;
        {
            Handle h(zt_tdc_init_inifile(ini.c_str()));
            ASSERT_GE(h.dd, 0);
            ASSERT_GE(bounds.open(h.dd), 0);
            ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 1000), 0);
            ASSERT_TRUE(done.wait_for(1));
            EXPECT_EQ(h.release(), 0);
        }
        EXPECT_EQ(done.get(), std::vector<int>{1});
        EXPECT_EQ(bounds.begins.load(), 1);
        EXPECT_EQ(bounds.ends.load(), 1);
    }
}

// The board keeps the file it opened: removing it, or putting another in its place, changes
// nothing of the replay.
TEST_F(CapiDecodingEndsThreads, TheBoardKeepsTheFileItOpened) {
    for (const int dp_type : {0, 1}) {
        SCOPED_TRACE(dp_type);
        streamgen::StreamBuilder s(32, true);
        for (unsigned e = 0; e < 3; ++e) s.begin().word(capitest::hit(1, 100 + e)).end();
        TempDir dir;
        const std::string ini = write_device(dir, "TDC", s, "", dp_type);
        Times times;
        {
            Handle h(zt_tdc_init_inifile(ini.c_str()));
            ASSERT_GE(h.dd, 0);
            ASSERT_EQ(std::remove(dir.file("sim.txt").c_str()), 0);
            ASSERT_GE(times.open(h.dd), 0);
            times.run(h.dd, 4);
            EXPECT_EQ(h.release(), 0);
        }
        using V = std::vector<std::uint64_t>;
        EXPECT_EQ(times.per_measurement, (std::vector<V>{{100}, {101}, {102}, {100}}));
    }
}

}  // namespace
