#pragma once
// Start / interrupt cycles through the public header, as an acquisition program that stops its
// measurements early runs them: the file read through once from a fresh device (the reference
// later exposures are told by), then measurements interrupted at a random moment while the
// decoding holds at a random exposure, each followed by a short one that runs to its count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/capi_device.h"
#include "support/exposure_log.h"
#include "ztTDC.h"

namespace capitest {

// A number from the environment (a longer run's cycles, its seed), else `fallback`.
inline unsigned env_number(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

// Every exposure the user's callbacks saw; the decoding holds in the start of measure of a
// chosen exposure.
struct HeldExposures : ExposureLog {
    std::atomic<int> hold_after{-1};  // starts of measure to let pass before the held one
    std::atomic<int> hold_ms{0};

    void began(int) override {
        if (hold_after.load() >= 0 && hold_after.fetch_sub(1) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms.load()));
    }
};

// What a program does with a fresh device before its first measurement (set it up as a FLIM
// scanner, say); its answer 0 when that succeeded. None: nothing.
using Prepare = std::function<int(int dd)>;

// One measurement of `exposures` exposures from a fresh device of `ini`, logged in `log`: the
// file read through. Call it under ASSERT_NO_FATAL_FAILURE.
inline void read_through(const std::string& ini, unsigned exposures, ExposureLog& log, const Prepare& prepare = {}) {
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    ASSERT_GE(h.dd, 0);
    if (prepare) {
        ASSERT_EQ(prepare(h.dd), 0);
    }
    ASSERT_GE(log.open(h.dd), 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, static_cast<int>(exposures)), 1);
    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
    EXPECT_EQ(h.release(), 0);
}

// How long the decoding holds (milliseconds, below `hold_ms_below`) and when the interrupt comes
// after the start (microseconds, below `wait_us_below`).
struct CycleTimes {
    int hold_ms_below;
    int wait_us_below;
};

// `cycles` cycles on a fresh device of `ini`, logged in `seen`: a measurement of 65,535
// exposures interrupted after a random time while the decoding holds at one of its first eight
// exposures, then one of 1 to 4 exposures that must finish. The interrupted measurements'
// numbers go into `interrupted`. Call it under ASSERT_NO_FATAL_FAILURE.
inline void interrupt_cycles(const std::string& ini, unsigned cycles, CycleTimes times, std::mt19937& random,
                             HeldExposures& seen, std::set<int>& interrupted, const Prepare& prepare = {}) {
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    ASSERT_GE(h.dd, 0);
    if (prepare) {
        ASSERT_EQ(prepare(h.dd), 0);
    }
    ASSERT_GE(seen.open(h.dd), 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    std::size_t completions = 0;
    for (unsigned cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        seen.next_measurement();
        interrupted.insert(seen.measurement);
        seen.hold_ms.store(static_cast<int>(random() % static_cast<unsigned>(times.hold_ms_below)));
        seen.hold_after.store(static_cast<int>(random() % 8));
        const int wait_us = static_cast<int>(random() % static_cast<unsigned>(times.wait_us_below));
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 65535), 1);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
        const int rc = zt_tdc_interrupt2(h.dd);
        ASSERT_TRUE(rc == 0 || rc == -11) << rc;
        ASSERT_TRUE(done.wait_for(++completions)) << "the interrupted measurement did not complete";
        seen.hold_after.store(-1);

        seen.next_measurement();
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 1 + static_cast<int>(random() % 4)), 1);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(done.wait_for(++completions)) << "a measurement after an interrupt did not complete";
        EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
    }
    EXPECT_EQ(h.release(), 0);
}

}  // namespace capitest
