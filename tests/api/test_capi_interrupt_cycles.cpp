// Start / interrupt cycles over recordings without begin signs, as an acquisition program that
// stops its measurements early runs them: every interrupted measurement completes, and so does
// the next one. The decoding holds at the interrupted measurement's first exposure for a random
// time (the board reads ahead meanwhile, as far as a small reader pipe takes) and the interrupt
// comes a random time after the start, so the board stops anywhere in the file and the marks of
// the start, the stop and the replay meet the decoding in every order.
//
// The default run makes a few cycles per recording. A longer run, best beside other load:
//   ZT_INTERRUPT_CYCLES=2000 ZT_INTERRUPT_SEED=7 zt_tests --gtest_filter='CapiInterruptCyclesThreads.*'
// (cycles per recording; the seed varies the times and the recordings).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/stream_gen.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

unsigned env_number(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

struct Recording {
    const char* det_type;
    unsigned bits;
    bool two_subdevices;
};

// Hits and an end sign per exposure (per part, with two sub-devices): no begin sign anywhere.
std::string recording(const Recording& r, std::mt19937& random) {
    streamgen::StreamBuilder s(r.bits, true);
    const bool tdc = std::string(r.det_type) == "TDC";
    for (unsigned k = 0; k < 12; ++k) {
        for (unsigned part = 0; part < (r.two_subdevices ? 2u : 1u); ++part) {
            if (r.two_subdevices) {
                if (r.bits == 64)
                    s.subdevice_in_sign(part);
                else
                    s.subdevice(part);
            }
            const unsigned n = 1 + random() % 60;
            for (unsigned i = 0; i < n; ++i) s.word(tdc ? (1u << 28 | (0x100u + k)) : 0x00100010u + (k << 8));
            s.end();
        }
    }
    return s.hex_text();
}

// Holds the decoding in the first start of measure after hold_ms is set, for that long.
struct Holder {
    std::atomic<int> hold_ms{-1};
    std::atomic<int> exposures{0};
    static void som(void* p) {
        auto* h = static_cast<Holder*>(p);
        h->exposures.fetch_add(1);
        const int ms = h->hold_ms.exchange(-1);
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    int open(int dd) {
        zt_pipe_callbacks cbs{};
        cbs.priv = this;
        cbs.start_of_measure = &Holder::som;
        zt_pipe_callback_params_t params{&cbs};
        return zt_pipe_open2(dd, USER_CALLBACKS, &params);
    }
};

class CapiInterruptCyclesThreads : public ::testing::Test {
protected:
    TempDir work;
    testcap::ScopedCwd cwd{work.path()};
};

TEST_F(CapiInterruptCyclesThreads, EveryInterruptedMeasurementCompletes) {
    const unsigned cycles = env_number("ZT_INTERRUPT_CYCLES", 12);
    const unsigned seed = env_number("ZT_INTERRUPT_SEED", 61);
    std::mt19937 random(seed);
    // A completion that only a hang misses: the decoding of what a 64 KiB reader pipe read
    // ahead is short even in the sanitizer builds.
    const auto limit = std::chrono::seconds(20 * testwait::kSlowBuild);
    const Recording recordings[] = {
        {"2DDLD", 32, false}, {"4QDLD", 32, false}, {"TDC", 64, false},
        {"2DDLD", 32, true},  {"4QDLD", 32, true},  {"TDC", 64, true},
    };
    for (const Recording& r : recordings) {
        const std::string what = std::string(r.det_type) + " " + std::to_string(r.bits) + " bits" +
                                 (r.two_subdevices ? ", two sub-devices" : "") + ", seed " + std::to_string(seed);
        SCOPED_TRACE(what);
        TempDir dir;
        dir.write("sim.txt", recording(r, random));
        std::string tdc = r.bits == 64 ? "TimeTag=1\nNewSigns=1\n" : "NewSigns=YES\n";
        if (r.two_subdevices) tdc += "SubdeviceMask=3\n";
        dir.write("device.ini", "[device]\ndev_count=1\ndet_type=" + std::string(r.det_type) +
                                    "\n[control]\nSimulation=YES\nReaderPipeSize=65536\ndpType=0\n[TDC]\n"
                                    "SimulationDataFile=" + dir.file("sim.txt") + "\n" + tdc);
        Holder holder;
        Completions done;
        Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
        ASSERT_GE(h.dd, 0);
        ASSERT_GE(holder.open(h.dd), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        std::size_t completions = 0;
        for (unsigned cycle = 0; cycle < cycles; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            const int hold = static_cast<int>(random() % 41);
            const int wait_us = static_cast<int>(random() % 6001);
            ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 65535), 1);
            holder.hold_ms.store(hold);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
            ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
            ++completions;
            ASSERT_TRUE(testwait::eventually([&] { return done.get().size() >= completions; }, limit))
                << "the interrupted measurement did not complete (hold " << hold << " ms, interrupt after " << wait_us
                << " us)";
            EXPECT_EQ(done.last(), ZT_COMPLETE_INTERRUPTED);
            holder.hold_ms.store(-1);
            // Every few cycles a measurement that runs to its count.
            if (cycle % 4 == 3) {
                ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 3), 1);
                ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
                ++completions;
                ASSERT_TRUE(testwait::eventually([&] { return done.get().size() >= completions; }, limit))
                    << "a measurement after interrupts did not complete";
                EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
            }
        }
        EXPECT_EQ(h.release(), 0);
    }
}

}  // namespace
