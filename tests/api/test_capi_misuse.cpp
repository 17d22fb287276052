// The library driven from outside the way acquisition programs drive it, through the public
// header: released from its own callbacks or while another thread waits in a read, started from
// two threads at once, given iteration counts and hand-made files it cannot count or end, read
// through the legacy interface after the board was lost, and handed null pointers. No sequence
// may crash the process or leave a call waiting for ever.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/DeviceTable.h"
#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/sim_device.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/fake_dld.h"
#include "support/stream_gen.h"
#include "support/wait.h"
#include "udps/BufferPipe.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

// Both a release from the device's own callback and the losing one of two simultaneous starts are
// expected to answer this.
constexpr int kNotReady = -11;
// The hits-only test sums this many 32-bit words from each buffer it reads, so the pipe has to be
// opened with the same number; that is why the tests open their histograms through the wrapper
// below.
constexpr unsigned kBins = 256;

using capitest::exposure_file;
using capitest::hit;
using capitest::hits_only_file;
using capitest::SimDevice;

int histogram_pipe(int dd) { return capitest::histogram_pipe(dd, kBins); }

// Calls zt_tdc_deinit2 on its own device from inside a callback, once, and keeps the answer.
struct SelfRelease {
    // Runs on whichever library thread makes the callback, while the test thread sits in wait().
    // The answer is handed over through m and cv, and only the first call counts.
    void attempt() {
        // exchange returns the old value, so a callback of a second measurement leaves here and
        // cannot overwrite the first answer.
        if (tried.exchange(true)) return;
        // Called before m is taken, so the test thread can go on checking its condition however
        // long the release takes.
        const int rc = zt_tdc_deinit2(dd);
        {
            // Written under the mutex: otherwise the waiter could test the condition, miss the
            // notification and sleep on until its time-out.
            std::lock_guard<std::mutex> l(m);
            answer = rc;
        }
        cv.notify_all();
    }
    // True once an answer is in, false after kHang, so that a release stuck in its callback fails
    // the test instead of hanging it. After true, answer can be read without the lock, since tried
    // lets nobody write it again.
    bool wait() {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, testwait::kHang, [&] { return answer != kUnset; });
    }
    // Stands for no answer yet, so it must be a value zt_tdc_deinit2 does not return; the tests
    // here see 0, -10 and -11 from it.
    static constexpr int kUnset = 12345;
    // To be set before the measurement starts, because the callback reads it without a lock.
    int dd = -1;
    std::atomic<bool> tried{false};
    mt2::EndingMutex m;
    std::condition_variable cv;
    int answer = kUnset;
};

// ---------------------------------------------------------------------------------------------
// Releases from the device's own threads and during a read

TEST(CapiReleaseThreads, ReleaseFromTheCompletionCallbackIsRefusedAndTheDeviceWorksOn) {
    SimDevice sim(exposure_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    // The completion callback carries a single user pointer, so the release attempt and the
    // completion counter travel together in one object.
    struct Both {
        SelfRelease self;
        Completions done;
    } both;
    both.self.dd = h.dd;
    auto cb = [](void* priv, int reason) {
        auto* b = static_cast<Both*>(priv);
        // The attempt goes before the count: once `done` shows a completion, the refused release
        // of that callback has already been answered.
        b->self.attempt();
        Completions::cb(&b->done, reason);
    };
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &both, cb), 0);
    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
    ASSERT_TRUE(both.self.wait());
    EXPECT_EQ(both.self.answer, kNotReady);
    // Nothing was freed: the device measures again and is released from the outside.
    ASSERT_TRUE(both.done.wait_for(1));
    // The second completion calls attempt() again, which returns at once because `tried` is set;
    // this round only shows that the device still measures.
    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
    ASSERT_TRUE(both.done.wait_for(2));
    // Reason 1 is a normal end, so the refused release neither cut the first measurement short nor
    // disturbed the second.
    EXPECT_EQ(both.done.get(), (std::vector<int>{1, 1}));
    // Released by hand while `both` still exists: it is declared after h and is therefore
    // destroyed before h, and the completion callback writes into it.
    EXPECT_EQ(h.release(), 0);
}

// The same refusal as above, but asked from the end_of_measure callback of a user pipe, which
// comes before the completion callback and on another thread. The measurement under way must still
// complete normally.
TEST(CapiReleaseThreads, ReleaseFromAPipeCallbackOnTheDecodingThreadIsRefused) {
    SimDevice sim(exposure_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    SelfRelease self;
    self.dd = h.dd;
    // Value-initialised, so every callback this test does not set is null.
    zt_pipe_callbacks callbacks{};
    callbacks.priv = &self;
    // The lambda captures nothing and so converts to the plain function pointer the record needs;
    // the SelfRelease arrives through priv.
    callbacks.end_of_measure = [](void* priv) { static_cast<SelfRelease*>(priv)->attempt(); };
    const zt_pipe_callback_params_t params{&callbacks};
    ASSERT_GE(zt_pipe_open2(h.dd, USER_CALLBACKS, &params), 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
    ASSERT_TRUE(self.wait());
    EXPECT_EQ(self.answer, kNotReady);
    ASSERT_TRUE(done.wait_for(1));
    // Exactly one completion, with the normal reason: the refusal in the middle of the measurement
    // neither aborted it nor reported its end twice.
    EXPECT_EQ(done.get(), std::vector<int>{1});
    EXPECT_EQ(h.release(), 0);
}

// A reader thread is parked in an empty histogram pipe, the device is released under it, and the
// read has to come back with -10 rather than wait out its time.
TEST(CapiReleaseThreads, AReadWaitingInAPipeAtReleaseReturnsMinusTen) {
    FakeCoreScope fake;
    // The list is passed without a length; the row of null pointers marks its end.
    const zt_ConfigLine lines[] = {{"device", "dev_count", "1"}, {nullptr, nullptr, nullptr}};
    const int dd = zt_tdc_init_with_config_lines(lines);
    ASSERT_GE(dd, 0);
    // Taken after the init. The cast gives access to reads_in_flight(), the only way the test can
    // tell that the reader has really entered the read; a null result means another pipe list is
    // in use and the test cannot go on.
    auto* registry = dynamic_cast<BufferPipeList*>(fake.output);
    ASSERT_NE(registry, nullptr);
    const int pd = histogram_pipe(dd);
    ASSERT_GE(pd, 0);

    // Starts at a value that is not the expected -10, so a read that never stored its answer shows
    // up as a failure.
    std::atomic<int> answer{1};
    std::thread reader([&] {
        void* buf = nullptr;
        // Nothing is measured, so no buffer arrives, and 60 s is far longer than the release
        // should take: what ends this read is the release, not the time-out.
        answer = zt_pipe_read2(dd, pd, &buf, 60000);
    });
    // The read is inside the registry before the device goes.
    const bool reading = testwait::eventually([&] { return registry->reads_in_flight() == 1; });
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still joinable,
    // and std::thread then calls std::terminate. The same holds for the release on the next line.
    EXPECT_TRUE(reading);
    EXPECT_EQ(zt_tdc_deinit2(dd), 0);
    // Joined before the answer is read, so that the value is the final one.
    reader.join();
    EXPECT_EQ(answer.load(), -10);
}

// ---------------------------------------------------------------------------------------------
// Starts from two threads

TEST(CapiStartThreads, TwoThreadsStartingOneDeviceGetOneStartBetweenThem) {
    // A non-zero debug level re-applies the configuration at every start: the refused start
    // must not do that while the decoding thread reads it.
    SimDevice sim(hits_only_file(), "DebugLevel=1\n");
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    // Which start comes first is a matter of chance, so the race is run eight times. Each round
    // adds exactly one completion, which lets `round` serve as the total to wait for.
    for (std::size_t round = 1; round <= 8; ++round) {
        SCOPED_TRACE(round);
        // A starting gate: each thread counts itself in and spins until both are there, so that
        // the two calls overlap as closely as possible. Waking them through a condition variable
        // would spread them out.
        std::atomic<int> ready{0};
        int answers[2] = {1, 1};
        auto start = [&](int i) {
            ++ready;
            while (ready.load() < 2) {
            }
            // The file has hits but no end signs and the time is a minute, so the winner's
            // measurement is still running when the loser asks. With a short exposure it could be
            // over by then, and both starts would rightly answer 0.
            answers[i] = zt_tdc_start_measure2(h.dd, 60000);
        };
        std::thread a(start, 0), b(start, 1);
        a.join();
        b.join();
        // Either thread may win, hence the unordered match; two zeros or two refusals both fail.
        EXPECT_THAT(answers, ::testing::UnorderedElementsAre(0, kNotReady));
        ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
        // The next round must begin on an idle device, or both of its starts would be refused.
        ASSERT_TRUE(done.wait_for(round));
    }
    // One interrupted completion per round, so the refused starts reported no completion of their
    // own.
    EXPECT_EQ(done.get(), std::vector<int>(8, ZT_COMPLETE_INTERRUPTED));
    EXPECT_EQ(h.release(), 0);  // before `done` goes
}

// ---------------------------------------------------------------------------------------------
// Measurements that could never end

TEST(CapiMeasurementEndThreads, AFileOfHitsOnlyEndsEachExposureWhenItsTimeHasPassed) {
    SimDevice sim(hits_only_file(), "iterations=3\n");
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    const int pipe = histogram_pipe(h.dd);
    ASSERT_GE(pipe, 0);
    for (std::size_t m = 1; m <= 2; ++m) {
        SCOPED_TRACE(m);
        // Three exposures of 50 ms each: with no end signs in the file, a measurement takes about
        // 150 ms and only the timer can end its exposures.
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 50), 0);
        ASSERT_TRUE(done.wait_for(m));
        EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
        // The hits replayed meanwhile were counted, in the buffers of the three exposures (one
        // of them may be empty when the machine is slow; not all of them).
        std::uint64_t hits = 0;
        unsigned buffers = 0;
        void* buf = nullptr;
        // The first three reads may wait 2 s each. After the third buffer the time-out drops to 0,
        // so the fourth read merely looks whether there is one too many: with 3 buffers it fails
        // at once and the loop ends, while a fourth would be counted and break the check below. If
        // only two arrive, the third read gives up after 2 s.
        while (zt_pipe_read2(h.dd, pipe, &buf, buffers < 3 ? 2000 : 0) >= 0) {
            ++buffers;
            const auto* bins = static_cast<const std::uint32_t*>(buf);
            for (unsigned k = 0; k < kBins; ++k) hits += bins[k];
        }
        EXPECT_EQ(buffers, 3u);
        EXPECT_GT(hits, 0u);
    }
    int status = -1;
    ASSERT_EQ(zt_tdc_get_status2(h.dd, &status), 0);
    // 1 means idle; -1 above is no status, so a call that wrote nothing would be noticed.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(h.release(), 0);
}

TEST(CapiMeasurementEndThreads, AnInterruptEndsTheRunningExposureOfAFileOfHitsOnly) {
    SimDevice sim(hits_only_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    // Far longer than the test may wait.
    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
    // Comes straight after the start, possibly before any hit has been decoded; the completion has
    // to arrive all the same.
    ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(done.get(), std::vector<int>{ZT_COMPLETE_INTERRUPTED});
    // Idle again: the device takes pipes and starts.
    EXPECT_GE(histogram_pipe(h.dd), 0);
    // A 1 ms exposure that the timer ends. Its reason must be finished, which shows that the
    // earlier interrupt does not carry over into the next measurement.
    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 1), 0);
    ASSERT_TRUE(done.wait_for(2));
    EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
    EXPECT_EQ(h.release(), 0);
}

// The setter answers 1 for a count it takes and 0 for one it refuses, which is no error code. A
// refusal must leave the earlier count in force.
TEST(CapiMeasurementEndThreads, IterationCountsThatCannotBeCountedAreRefusedAndWriteNothing) {
    SimDevice sim(exposure_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    // The range is 1 to 65535. The refused rows include values that would look harmless once cut
    // to 16 bits: 131073 is 0x20001 and would become 1, -1 would become 65535, and 65536 would
    // become 0. The accepted rows come last and end with 1, because the measurement below relies
    // on that count.
    const struct {
        int n;
        int answer;
    } rows[] = {{0, 0}, {65536, 0}, {-1, 0}, {131073, 0}, {INT32_MIN, 0}, {65535, 1}, {1, 1}};
    for (const auto& r : rows) EXPECT_EQ(zt_tdc_set_iteration_number2(h.dd, r.n), r.answer) << r.n;
    // The refused counts left the last one written (1): a measurement ends.
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    // Another refusal right before the start: if the 0 were written after all, it would replace
    // the 1 this measurement needs in order to end.
    EXPECT_EQ(zt_tdc_set_iteration_number2(h.dd, 0), 0);
    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(done.get(), std::vector<int>{ZT_COMPLETE_FINISHED});
    EXPECT_EQ(h.release(), 0);
}

// Unlike the setter, which refuses a 0 and keeps the earlier count, the configuration's 0 is
// replaced by 1. Here only the normal end is checked; the number itself shows in the log line
// tested next.
TEST(CapiMeasurementEndThreads, AnIniIterationCountOfZeroIsTakenAsOne) {
    SimDevice sim(exposure_file(), "iterations=0\n");
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(done.get(), std::vector<int>{ZT_COMPLETE_FINISHED});
    EXPECT_EQ(h.release(), 0);
}

// The log level is fixed once per process: the log lines are read from fresh children.
TEST(CapiMeasurementEnd, CountsTheBoardCannotMakeAreTakenAsTheNearestWithALogLine) {
    // Values outside 1 to 65535 go to the nearer end: 0 becomes 1 and 70000 becomes 65535, not the
    // 4464 that its low 16 bits would give.
    const struct {
        const char* lines;
        const char* logged;
    } rows[] = {
        {"iterations=0\n", "control:iterations=0 cannot be counted; 1 exposures"},
        {"iterations=70000\n", "control:iterations=70000 cannot be counted; 65535 exposures"},
    };
    for (const auto& r : rows) {
        SimDevice sim(exposure_file(), std::string("Log1Level=ERROR\n") + r.lines);
        const std::string ini = sim.ini();
        EXPECT_CHILD_STDERR_THAT(
            {
                const int dd = zt_tdc_init_inifile(ini.c_str());
                zt_tdc_deinit2(dd);
            },
            ::testing::HasSubstr(r.logged));
    }
}

// The child initialises with the huge count, then starts a measurement, which reads the
// configuration a second time. It has to get through both and finish an exposure.
TEST(CapiMeasurementEnd, AnUnboundedResistorCountIsTakenAsTheBusSizeAtInitAndAtReload) {
    // A count read entry by entry would hold the initialisation for minutes, and its table
    // would not fit into memory.
    SimDevice sim(exposure_file(), "Log1Level=ERROR\nDebugLevel=1\n");
    // Append mode keeps the configuration that SimDevice wrote. The stream is a temporary, closed
    // and flushed at the end of this statement, so the child finds the complete file.
    std::ofstream(sim.ini(), std::ios::app) << "[I2C]\nI2C=YES\nResCount=2000000000\n";
    const std::string ini = sim.ini();
    // Only the child's stderr is examined, so its success has to be printed: "measured" appears if
    // the start answered 0 and the completion arrived in time.
    EXPECT_CHILD_STDERR_THAT(
        {
            const int dd = zt_tdc_init_inifile(ini.c_str());
            // A non-zero debug level reads the configuration again at the start.
            Completions done;
            zt_tdc_set_complete_callback2(dd, &done, &Completions::cb);
            if (zt_tdc_start_measure2(dd, 10) == 0 && done.wait_for(1)) std::fputs("measured\n", stderr);
            zt_tdc_deinit2(dd);
        },
        ::testing::AllOf(::testing::HasSubstr("I2C:ResCount=2000000000 is more than the bus has addresses"),
                         ::testing::HasSubstr("measured\n")));
}

// ---------------------------------------------------------------------------------------------
// The legacy default device

TEST(CapiLegacyRelease, ReleasingTheDefaultDeviceByItsHandleClearsTheDefault) {
    FakeCoreScope fake;
    TempDir dir;
    dir.write("legacy.ini", "[device]\ndev_count=1\n");
    const std::string ini = dir.file("legacy.ini");
    // The legacy init also makes this device the default one, which zt_tdc_deinit() and the other
    // calls without a handle work on. It is then released by number instead, the path on which the
    // default could be left behind.
    const int first = zt_tdc_init(ini.c_str());
    ASSERT_GE(first, 0);
    ASSERT_EQ(zt_tdc_deinit2(first), 0);

    // The freed number goes to an unrelated device, which the legacy calls must not reach.
    const zt_ConfigLine lines[] = {{"device", "dev_count", "1"}, {nullptr, nullptr, nullptr}};
    Handle other(zt_tdc_init_with_config_lines(lines));
    // The rest of the test depends on the number being given out again: only then would a default
    // left at `first` point to the unrelated device.
    ASSERT_EQ(other.dd, first);
    // With no default left this answers -10. A stale one would release `other` here, which the
    // status call below would reveal.
    EXPECT_EQ(zt_tdc_deinit(), -10);
    int status = -1;
    EXPECT_EQ(zt_tdc_get_status2(other.dd, &status), 0);

    // This succeeds only if the default was cleared; while a default device is open, zt_tdc_init
    // answers -16.
    const int second = zt_tdc_init(ini.c_str());
    ASSERT_GE(second, 0);
    EXPECT_NE(second, other.dd);
    EXPECT_EQ(zt_tdc_deinit(), 0);
    EXPECT_EQ(zt_tdc_get_status2(second, &status), -10);
}

#ifdef ZT_HAVE_FP_STANDIN

// Everything here goes through the calls without a handle, so the board is opened with
// zt_tdc_init. The word pipe is opened before the start so that words are queued when the board
// disappears.
TEST(CapiLegacyLossThreads, WordReadsAfterTheBoardIsLostAnswerMinusNinety) {
    TempDir dir;
    const std::string ini = capitest::virtual_tdc_board(dir, "VB-30");
    const int dd = zt_tdc_init(ini.c_str());
    ASSERT_GE(dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback(&done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_open_pipe(4096), 0);
    ASSERT_EQ(zt_tdc_start_measure(20), 0);
    fpsim_unplug("VB-30");
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(done.get(), std::vector<int>{ZT_COMPLETE_CONNECTION_LOST});
    // The words queued before the loss come first; then the loss, for every later read.
    std::uint32_t word = 0;
    // Starts at 0 so that the loop is entered; it then drains the queue and stops at the first
    // negative answer. The bound of 100000 reads keeps the test finite should the loss never be
    // reported.
    int rc = 0;
    for (int k = 0; k < 100000 && rc >= 0; ++k) rc = zt_tdc_get_next_data(&word);
    EXPECT_EQ(rc, -90);
    // Asked again through both read functions: the loss is a lasting state, not an answer given
    // once.
    EXPECT_EQ(zt_tdc_get_next_data(&word), -90);
    EXPECT_EQ(zt_tdc_get_next_data_b(&word), -90);
    EXPECT_EQ(zt_tdc_deinit(), 0);
    fpsim_reset();
}

#endif  // ZT_HAVE_FP_STANDIN

// ---------------------------------------------------------------------------------------------
// Null pointers

struct NullCall {
    // Must be spelled as in the public header, because the coverage test compares these names with
    // the declarations it finds there.
    const char* name;
    // The call is only stored, not made, so the table can also be built for its names alone,
    // without a device.
    std::function<int()> call;
    int answer;
};

// One row per pointer argument of an export, that argument null and every other one valid.
// Pointers the header lets be null answer as documented; every other null answers -51.
std::vector<NullCall> null_calls(int dd) {
    // Static because the stored calls run after null_calls has returned; locals captured by
    // reference would be gone by then. They are the valid arguments beside the null one.
    static char text[16];
    static unsigned char bytes[4];
    static unsigned u = 0;
    static size_t n = sizeof text;
    return {
        {"zt_tdc_config_get_library_version", [] { return zt_tdc_config_get_library_version(nullptr); }, -51},
        {"zt_tdc_config_get_key", [=] { return zt_tdc_config_get_key(dd, nullptr, text, n, "d"); }, -51},
        {"zt_tdc_config_get_key", [=] { return zt_tdc_config_get_key(dd, "TDC:x", nullptr, n, "d"); }, -51},
        {"zt_tdc_config_get_key", [=] { return zt_tdc_config_get_key(dd, "TDC:x", nullptr, 0, "d"); }, 0},
        {"zt_tdc_get_format2", [=] { return zt_tdc_get_format2(dd, nullptr); }, -51},
        {"zt_tdc_get_format", [] { return zt_tdc_get_format(nullptr); }, -51},
        {"zt_tdc_get_binsize2", [=] { return zt_tdc_get_binsize2(dd, nullptr); }, -51},
        {"zt_tdc_get_binsize", [] { return zt_tdc_get_binsize(nullptr); }, -51},
        {"zt_tdc_get_status2", [=] { return zt_tdc_get_status2(dd, nullptr); }, -51},
        {"zt_tdc_get_status", [] { return zt_tdc_get_status(nullptr); }, -51},
        {"zt_twi_write2", [=] { return zt_twi_write2(dd, 0x50, nullptr, 2, 1); }, -51},
        {"zt_twi_write", [] { return zt_twi_write(0x50, nullptr, 2, 1); }, -51},
        {"zt_twi_read2", [=] { return zt_twi_read2(dd, 0x50, nullptr, 2, 1); }, -51},
        {"zt_twi_read", [] { return zt_twi_read(0x50, nullptr, 2, 1); }, -51},
        // A record the pipe kind needs and lacks is the pipes' parameter refusal.
        {"zt_pipe_open2", [=] { return zt_pipe_open2(dd, TDC_HISTO, nullptr); }, -7},
        {"zt_pipe_read2", [=] { return zt_pipe_read2(dd, 0, nullptr, 0); }, -51},
        {"zt_tdc_set_corrections2", [=] { return zt_tdc_set_corrections2(dd, 3, nullptr, bytes); }, -51},
        {"zt_tdc_get_corrections2", [=] { return zt_tdc_get_corrections2(dd, nullptr, nullptr); }, 0},
        {"zt_tdc_pipe_read2", [=] { return static_cast<int>(zt_tdc_pipe_read2(dd, nullptr, 8, 0)); }, -51},
        {"zt_dld_set_hardware_binning", [=] { return zt_dld_set_hardware_binning(dd, nullptr); }, -51},
        {"zt_tdc_get_modulo2", [=] { return zt_tdc_get_modulo2(dd, nullptr); }, -51},
        {"zt_tdc_get_device_properties2", [=] { return zt_tdc_get_device_properties2(dd, 1, nullptr); }, -51},
        {"zt_tdc_get_device_properties2", [=] { return zt_tdc_get_device_properties2(dd, 2, nullptr); }, -51},
        {"zt_tdc_get_device_properties2", [=] { return zt_tdc_get_device_properties2(dd, 3, nullptr); }, -51},
        {"zt_tdc_get_device_properties2", [=] { return zt_tdc_get_device_properties2(dd, 4, nullptr); }, -51},
        {"zt_tdc_get_device_properties2", [=] { return zt_tdc_get_device_properties2(dd, 5, nullptr); }, -51},
        {"zt_tdc_get_device_properties", [=] { return zt_tdc_get_device_properties(dd, 2, nullptr); }, -51},
        {"zt_flim_get_counters", [=] { return zt_flim_get_counters(dd, nullptr); }, -51},
        {"zt_tdc_get_intens_cal_f", [=] { return zt_tdc_get_intens_cal_f(dd, nullptr, 0, nullptr, nullptr); }, -110},
        {"zt_tdc_get_start_sim_params",
         [=] { return zt_tdc_get_start_sim_params(dd, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }, 0},
        // The simulated TDC has its stand-in camera: past the camera check a null pointer is -51
        // (the camera check's own answer on a device without camera is in the camera tests).
        {"zt_tdc_cam_get_roi", [=] { return zt_tdc_cam_get_roi(dd, nullptr, &u, &u, &u); }, -51},
        {"zt_tdc_cam_get_supported_features", [=] { return zt_tdc_cam_get_supported_features(dd, nullptr); }, -51},
        {"zt_tdc_cam_get_maxsize", [=] { return zt_tdc_cam_get_maxsize(dd, nullptr, nullptr); }, 0},
        {"zt_tdc_cam_get_temperatures", [=] { return zt_tdc_cam_get_temperatures(dd, nullptr, nullptr); }, 0},
        {"zt_tdc_cam_set_parameter", [=] { return zt_tdc_cam_set_parameter(dd, nullptr, "1"); }, -51},
        {"zt_tdc_cam_set_parameter", [=] { return zt_tdc_cam_set_parameter(dd, "Gain", nullptr); }, -51},
        {"zt_tdc_cam_get_parameter", [=] { return zt_tdc_cam_get_parameter(dd, nullptr, text, &n); }, -51},
        {"zt_tdc_cam_get_parameter", [=] { return zt_tdc_cam_get_parameter(dd, "Gain", text, nullptr); }, -51},
        {"zt_tdc_cam_get_properties", [=] { return zt_tdc_cam_get_properties(dd, 1, nullptr); }, 0},
        {"zt_tdc_set_cmos_and_smoothers_params", [=] { return zt_tdc_set_cmos_and_smoothers_params(dd, nullptr); },
         -51},
        {"zt_tdc_get_cmos_and_smoothers_params", [=] { return zt_tdc_get_cmos_and_smoothers_params(dd, nullptr); },
         -51},
        {"zt_tdc_set_blob_parameters", [=] { return zt_tdc_set_blob_parameters(dd, nullptr); }, -51},
        {"zt_tdc_get_blob_parameters", [=] { return zt_tdc_get_blob_parameters(dd, nullptr); }, -51},
        {"zt_tdc_set_blob", [=] { return zt_tdc_set_blob(dd, nullptr); }, -51},
        {"zt_tdc_get_blob", [=] { return zt_tdc_get_blob(dd, text, sizeof text, nullptr); }, -51},
        {"zt_tdc_alloc_buffer", [] { return zt_tdc_alloc_buffer(16, nullptr); }, -51},
        {"zt_tdc_alloc_buffer_v", [] { return zt_tdc_alloc_buffer_v(64, nullptr); }, -51},
        {"zt_tdc_get_events_count2", [=] { return zt_tdc_get_events_count2(dd, nullptr); }, -51},
        {"zt_tdc_get_events_count", [] { return zt_tdc_get_events_count(nullptr); }, -51},
        {"zt_tdc_get_statistics2", [=] { return zt_tdc_get_statistics2(dd, nullptr); }, -51},
        {"zt_tdc_get_statistics", [] { return zt_tdc_get_statistics(nullptr); }, -51},
        {"zt_tdc_get_next_data", [] { return zt_tdc_get_next_data(nullptr); }, -51},
        {"zt_tdc_get_next_data_b", [] { return zt_tdc_get_next_data_b(nullptr); }, -51},
        {"zt_tdc_is_event", [] { return zt_tdc_is_event(ZT_EVENT_MILLISECOND, nullptr, 4); }, 0},
        {"zt_tdc_init_inifile", [] { return zt_tdc_init_inifile(nullptr); }, -51},
        {"zt_tdc_init_inifile_override", [] { return zt_tdc_init_inifile_override(nullptr, -1); }, -51},
        {"zt_tdc_init_with_config_lines", [] { return zt_tdc_init_with_config_lines(nullptr); }, -51},
        {"zt_tdc_overrides_add_entry", [] { return zt_tdc_overrides_add_entry(0, nullptr, "k", "v"); }, -51},
        {"zt_tdc_overrides_add_entry", [] { return zt_tdc_overrides_add_entry(0, "s", nullptr, "v"); }, -51},
        {"zt_tdc_overrides_add_entry", [] { return zt_tdc_overrides_add_entry(0, "s", "k", nullptr); }, -51},
        {"zt_get_err_msg", [] { zt_get_err_msg(-10, nullptr); return 0; }, 0},
        // The default device is open: that refusal comes first.
        {"zt_tdc_init", [] { return zt_tdc_init(nullptr); }, -16},
        // Null by design: no logger, no callback, no fill callbacks, no allocator, no table.
        {"zt_dbg_set_logger", [] { return zt_dbg_set_logger(nullptr); }, 0},
        {"zt_dbg_set_logger2", [=] { return zt_dbg_set_logger2(dd, nullptr); }, 0},
        {"zt_tdc_set_complete_callback2", [=] { return zt_tdc_set_complete_callback2(dd, nullptr, nullptr); }, 0},
        {"zt_tdc_set_complete_callback", [] { return zt_tdc_set_complete_callback(nullptr, nullptr); }, 0},
        {"zt_tdc_pipe_open2",
         [=] {
             // The answer is kept before the pipe is closed again. Each row runs on the same
             // device, so a pipe left open here would be in the way of the next row that opens
             // one.
             const int rc = zt_tdc_pipe_open2(dd, 4096, nullptr, nullptr);
             zt_tdc_pipe_close2(dd);
             return rc;
         },
         0},
        // A fill record whose function is null asks for no notification.
        {"zt_tdc_pipe_open2",
         [=] {
             static const zt_PipeCbf no_function{nullptr, nullptr};
             const int rc = zt_tdc_pipe_open2(dd, 4096, &no_function, &no_function);
             zt_tdc_pipe_close2(dd);
             return rc;
         },
         0},
        {"zt_tdc_open_histo_pipe_b",
         [] {
             const int rc = zt_tdc_open_histo_pipe_b(0, 16, 0, 0, nullptr, nullptr);
             zt_tdc_close_histo_pipe();
             return rc;
         },
         0},
        {"zt_tdc_get_next_histo_b",
         [] {
             // A histogram pipe is opened first so that the null buffer is the only thing wrong
             // with the call; without a pipe, the answer could be about that instead.
             zt_tdc_open_histo_pipe(0, 16, 0, 0);
             const int rc = zt_tdc_get_next_histo_b(nullptr, 0);
             zt_tdc_close_histo_pipe();
             return rc;
         },
         -51},
        {"zt_tdc_get_next_histo",
         [] {
             zt_tdc_open_histo_pipe(0, 16, 0, 0);
             const int rc = zt_tdc_get_next_histo(nullptr);
             zt_tdc_close_histo_pipe();
             return rc;
         },
         -51},
        {"zt_tdc_set_flim_scanner2", [=] { return zt_tdc_set_flim_scanner2(dd, 0, 4, 4, 0, 1, nullptr); }, 0},
        {"zt_tdc_set_flim_scanner2ex",
         [=] { return zt_tdc_set_flim_scanner2ex(dd, 0, 4, 4, 0, 1, nullptr, 0); }, 0},
    };
}

TEST(CapiNullPointers, EveryPointerArgumentOfEveryExportIsCheckedOrDocumented) {
    SimDevice sim(exposure_file());
    // Opened as the default device, since the rows without a handle need one; the rows with a
    // handle reach the same device through dd. It must stay open for the whole table, as the
    // zt_tdc_init row expects to be refused for that reason.
    const int dd = zt_tdc_init(sim.ini().c_str());
    ASSERT_GE(dd, 0);
    // EXPECT lets the loop go on after a wrong answer, so one run names every row that fails.
    for (const NullCall& c : null_calls(dd)) EXPECT_EQ(c.call(), c.answer) << c.name;
    EXPECT_EQ(zt_tdc_deinit(), 0);
}

// An export added to the header later must get its null rows above too.
TEST(CapiNullPointers, TableCoversEveryExportTakingAPointer) {
    const std::string header = capitest::public_header_text();
    // An unreadable header would otherwise show up only as too few declarations at the end.
    ASSERT_FALSE(header.empty());

    std::set<std::string> in_table;
    // -1 is good enough as a handle because none of the calls is made. Several rows of one export
    // fall together into one name.
    for (const NullCall& c : null_calls(-1)) in_table.insert(c.name);
    // Group 1 is the export's name, group 2 its parameters up to the first closing bracket. The
    // negated sets also match line breaks, so a declaration may run over several lines. A function
    // pointer cuts the text short but still leaves its star in it: "int dd, void (*cb)(int)" gives
    // "int dd, void (*cb".
    const std::regex decl(R"(ZT_API[^(;]*\b(zt_\w+)\(([^)]*)\))");
    int found = 0;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), decl); it != std::sregex_iterator(); ++it) {
        const std::string params = (*it)[2];
        // Array parameters are pointers in C too, so "[" counts like "*"; exports with neither
        // need no row.
        if (params.find('*') == std::string::npos && params.find('[') == std::string::npos) continue;
        ++found;
        EXPECT_TRUE(in_table.count((*it)[1])) << (*it)[1] << " has no null row";
    }
    // Keeps the test from passing emptily: if the header's style changed and the pattern matched
    // little or nothing, the loop above would have nothing to complain about.
    EXPECT_GT(found, 50);
}

}  // namespace
