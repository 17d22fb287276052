// exit() called from each kind of callback the library runs, while another thread of the
// program keeps the one core the process may use busy: the process ends promptly with the
// status given to exit(), in both decodings. The teardown that exit() starts runs on the
// callback's own thread, which may hold the device's locks; it must not wait for them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/sim_device.h"
#include "support/stream_gen.h"
#include "ztTDC.h"

namespace {

using testcap::TempDir;

enum class Callback {
    Completion,
    StartOfMeasure,
    EndOfMeasure,
    Statistics,
    TdcEvent,
    Millisecond,
    BufferedData,
    BufferedEndOfMeasure,
    StreamFill,
};

struct Row {
    const char* name;
    Callback callback;
};

constexpr Row kRows[] = {
    {"completion", Callback::Completion},
    {"USER_CALLBACKS start_of_measure", Callback::StartOfMeasure},
    {"USER_CALLBACKS end_of_measure", Callback::EndOfMeasure},
    {"USER_CALLBACKS statistics", Callback::Statistics},
    {"USER_CALLBACKS tdc_event", Callback::TdcEvent},
    {"USER_CALLBACKS millisecond_countup", Callback::Millisecond},
    {"BUFFERED_DATA_CALLBACKS data", Callback::BufferedData},
    {"BUFFERED_DATA_CALLBACKS end_of_measure", Callback::BufferedEndOfMeasure},
    {"event stream fill", Callback::StreamFill},
};

constexpr int kStatus = 3;

// Nanoseconds on the monotonic clock, which the child and the parent share.
long long monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

constexpr const char* kExitCalled = "exit() called at ";

// The exit is timed from here: what comes before it in the child (its start under a sanitizer,
// a measurement's start on a core shared with the spinning threads) is not the exit's.
[[noreturn]] void exit_now() {
    dprintf(2, "%s%lld\n", kExitCalled, monotonic_ns());
    std::exit(kStatus);
}

// One exposure of hits on four channels with a millisecond mark after every 500.
std::string recording() {
    streamgen::StreamBuilder s;
    s.begin();
    for (unsigned k = 0; k < 2000; ++k) {
        s.data(capitest::hit(k % 4, (k * 37u) % 300u));
        if (k % 500 == 499) s.millis();
    }
    s.end();
    return s.hex_text();
}

// Keeps the process on one core, with threads that never stop computing beside the library's:
// each yield of a thread of the library then gives the core away for a time slice or more.
void busy_single_core() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (!CPU_ISSET(c, &allowed)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(c, &one);
            sched_setaffinity(0, sizeof one, &one);
            break;
        }
    }
    static std::atomic<std::uint64_t> spins{0};
    for (int k = 0; k < 3; ++k)
        std::thread([] {
            for (;;) spins.fetch_add(1, std::memory_order_relaxed);
        }).detach();
}

// The child: a simulated TDC device whose `callback` calls exit(); never returns.
[[noreturn]] void measure_until_exit(const std::string& ini, Callback callback) {
    // Only a hang reaches this; a slow exit is measured by the parent.
    alarm(120);
    busy_single_core();
    const int dd = zt_tdc_init_inifile(ini.c_str());
    if (dd < 0) _exit(100);
    static zt_pipe_callbacks user{};
    static zt_pipe_callback_params_t user_params{&user};
    static zt_pipe_buf_callbacks_params_t buffered{};
    static zt_PipeCbf fill{};
    int rc = 0;
    switch (callback) {
    case Callback::Completion:
        rc = zt_tdc_set_complete_callback2(dd, nullptr, [](void*, int) { exit_now(); });
        break;
    case Callback::StartOfMeasure: user.start_of_measure = [](void*) { exit_now(); }; break;
    case Callback::EndOfMeasure: user.end_of_measure = [](void*) { exit_now(); }; break;
    case Callback::Statistics: user.statistics = [](void*, const statistics_t*) { exit_now(); }; break;
    case Callback::TdcEvent: user.tdc_event = [](void*, const zt_tdc_event_t*, std::uint64_t) { exit_now(); }; break;
    case Callback::Millisecond: user.millisecond_countup = [](void*) { exit_now(); }; break;
    case Callback::BufferedData:
    case Callback::BufferedEndOfMeasure:
        if (callback == Callback::BufferedData) {
            buffered.data = [](void*, const zt_pipe_buf_callback_data_t*) { exit_now(); };
        } else {
            buffered.data = [](void*, const zt_pipe_buf_callback_data_t*) {};
            buffered.end_of_measure = [](void*) -> bool { exit_now(); };
        }
        buffered.field_mask = ZT_BUF_FIELD_CHANNEL | ZT_BUF_FIELD_TIME;
        // Small enough that the exposure's events are handed over before its end.
        buffered.max_buffered_data_len = 16;
        rc = zt_pipe_open2(dd, BUFFERED_DATA_CALLBACKS, &buffered);
        break;
    case Callback::StreamFill:
        fill.cb = [](void*) { exit_now(); };
        // Far smaller than the exposure: it fills within it.
        rc = zt_tdc_pipe_open2(dd, 64, nullptr, &fill);
        break;
    }
    if (callback == Callback::StartOfMeasure || callback == Callback::EndOfMeasure ||
        callback == Callback::Statistics || callback == Callback::TdcEvent || callback == Callback::Millisecond)
        rc = zt_pipe_open2(dd, USER_CALLBACKS, &user_params);
    if (rc < 0) _exit(101);
    if (zt_tdc_start_measure2(dd, 10) != 0) _exit(102);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Tens of seconds is the fault; a busy machine and a sanitizer build stay far below this.
constexpr std::chrono::seconds kPrompt{10};

// Runs the child over the device `ini` and expects it to end with the status, promptly after
// its callback called exit() (the first call, as the child's stderr tells it).
void expect_prompt_exit(const std::string& ini, Callback callback) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    long long exit_called = -1;
    const auto told = [&exit_called](const std::string& err) {
        const auto at = err.find(kExitCalled);
        if (at != std::string::npos) exit_called = std::atoll(err.c_str() + at + std::strlen(kExitCalled));
        return true;
    };
    EXPECT_EXIT(measure_until_exit(ini, callback), ::testing::ExitedWithCode(kStatus), ::testing::Truly(told));
    const long long ended = monotonic_ns();
    ASSERT_GT(exit_called, 0) << "the child did not tell when its callback called exit()";
    const auto took = std::chrono::nanoseconds(ended - exit_called);
    EXPECT_LT(took, kPrompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(CapiExitFromEveryCallbackThreads, TheProcessEndsPromptlyWithItsStatus) {
    TempDir dir;
    for (const int dp_type : {0, 1}) {
        capitest::SimSetup setup;
        setup.dp_type = dp_type;
        setup.tdc = "Milliseconds_to_flow=YES\n";
        const std::string ini = capitest::write_sim_text(dir, setup, recording());
        for (const Row& row : kRows) {
            SCOPED_TRACE(std::string(row.name) + ", dpType " + std::to_string(dp_type));
            expect_prompt_exit(ini, row.callback);
        }
    }
}

// A delay-line detector's exposure ends in the same step, whose locks its callbacks hold too.
TEST(CapiExitFromEveryCallbackThreads, ADelayLineDetectorEndsPromptlyToo) {
    TempDir dir;
    std::vector<std::uint32_t> words{0xFFFFFFFCu};
    for (unsigned k = 0; k < 500; ++k) words.push_back(0x06401405u);
    words.push_back(0xFFFFFFFFu);
    for (const int dp_type : {0, 1}) {
        capitest::SimSetup setup;
        setup.det_type = "2DDLD";
        setup.dp_type = dp_type;
        setup.dld = "MultiHitDepth=0\n";
        const std::string ini = capitest::write_sim(dir, setup, words);
        for (const Callback callback : {Callback::EndOfMeasure, Callback::Statistics, Callback::BufferedEndOfMeasure}) {
            SCOPED_TRACE("dpType " + std::to_string(dp_type) + ", row " + std::to_string(static_cast<int>(callback)));
            expect_prompt_exit(ini, callback);
        }
    }
}

}  // namespace
