// Callbacks that end the process, release devices or wait in reads, and interrupts that must end
// a measurement, all through the public header: whatever a callback does, a release either
// completes or is refused, a process ends with its own status, and an interrupt taken always
// ends its measurement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/sim_device.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/stream_gen.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

constexpr int kNotReady = -11;
constexpr unsigned kBins = 256;

using capitest::exposure_file;
using capitest::hit;
using capitest::hits_only_file;
using capitest::SimDevice;

// Something that happened once on another thread, waited for with a deadline.
struct Once {
    void set(int v) {
        {
            std::lock_guard<std::mutex> l(m);
            if (value != kUnset) return;
            value = v;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::seconds limit = testwait::kHang) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limit, [&] { return value != kUnset; });
    }
    int get() {
        std::lock_guard<std::mutex> l(m);
        return value;
    }
    static constexpr int kUnset = 12345;
    mt2::EndingMutex m;
    std::condition_variable cv;
    int value = kUnset;
};

// ---------------------------------------------------------------------------------------------
// exit() from a callback

enum class Kind { Completion, PipeEndOfMeasure, StreamFill };

const char* kind_name(Kind k) {
    switch (k) {
    case Kind::Completion: return "completion callback";
    case Kind::PipeEndOfMeasure: return "pipe callback";
    case Kind::StreamFill: return "byte-stream fill callback";
    }
    return "?";
}

// Makes `cb(priv)` run on the thread where the library runs callbacks of `kind` for device
// `dd`, once a measurement runs. The records must outlive the device.
struct CallbackSetup {
    zt_pipe_callbacks callbacks{};
    zt_pipe_callback_params_t params{};
    zt_PipeCbf fill{};

    int install(int dd, Kind kind, void (*cb)(void*), void* priv) {
        switch (kind) {
        case Kind::Completion:
            completion_ = cb;
            completion_priv_ = priv;
            return zt_tdc_set_complete_callback2(dd, this, [](void* p, int) {
                auto* s = static_cast<CallbackSetup*>(p);
                s->completion_(s->completion_priv_);
            });
        case Kind::PipeEndOfMeasure:
            callbacks.priv = priv;
            callbacks.end_of_measure = cb;
            params.callbacks = &callbacks;
            return zt_pipe_open2(dd, USER_CALLBACKS, &params) >= 0 ? 0 : -1;
        case Kind::StreamFill:
            // Far smaller than an exposure: it is over 99 % full within the first one.
            fill = {cb, priv};
            return zt_tdc_pipe_open2(dd, 64, nullptr, &fill);
        }
        return -1;
    }

private:
    void (*completion_)(void*) = nullptr;
    void* completion_priv_ = nullptr;
};

// A release on a thread of its own: whether it ended within `limit`, and its answer.
struct Released {
    bool in_time;
    int answer;
};
Released release_within(Handle& h, std::chrono::seconds limit) {
    std::packaged_task<int()> release([&] { return h.release(); });
    std::future<int> released = release.get_future();
    std::thread releasing(std::move(release));
    const bool in_time = released.wait_for(limit) == std::future_status::ready;
    releasing.join();
    return {in_time, released.get()};
}

// The text is written into a fully buffered stderr, so it reaches the parent only when exit()
// flushes the process's streams. The callback runs once: the teardown that exit() starts calls
// no user callback (a fill callback's words are not written, and so not announced, again).
TEST(CapiExitFromCallbackThreads, ExitEndsTheProcessWithItsStatusAndFlushedOutput) {
    for (Kind kind : {Kind::Completion, Kind::PipeEndOfMeasure, Kind::StreamFill}) {
        SCOPED_TRACE(kind_name(kind));
        SimDevice sim(exposure_file());
        const std::string ini = sim.ini();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                static char buffer[4096];
                std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
                const int dd = zt_tdc_init_inifile(ini.c_str());
                std::fputs("results: ", stderr);
                static CallbackSetup setup;
                setup.install(dd, kind, [](void*) {
                    std::fputs("measured\n", stderr);
                    std::exit(7);
                }, nullptr);
                zt_tdc_start_measure2(dd, 10);
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            },
            ::testing::ExitedWithCode(7), exact_regex("results: measured\n"));
    }
}

// ---------------------------------------------------------------------------------------------
// Releases from callbacks

struct ReleaseAttempt {
    int target = -1;
    Once answer;
    std::atomic<bool> tried{false};
    static void run(void* p) {
        auto* a = static_cast<ReleaseAttempt*>(p);
        if (a->tried.exchange(true)) return;
        a->answer.set(zt_tdc_deinit2(a->target));
    }
};

TEST(CapiCallbackReleaseThreads, EveryCallbackKindReleasingAnyDeviceIsRefused) {
    SimDevice sim(exposure_file());
    Handle other(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(other.dd, 0);
    for (Kind kind : {Kind::Completion, Kind::PipeEndOfMeasure, Kind::StreamFill}) {
        for (bool own : {true, false}) {
            SCOPED_TRACE(std::string(kind_name(kind)) + (own ? " releasing its own device" : " releasing another"));
            // Declared first: the device goes before the records its callbacks use.
            ReleaseAttempt attempt;
            CallbackSetup setup;
            Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
            ASSERT_GE(h.dd, 0);
            attempt.target = own ? h.dd : other.dd;
            ASSERT_EQ(setup.install(h.dd, kind, &ReleaseAttempt::run, &attempt), 0);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
            ASSERT_TRUE(attempt.answer.wait());
            EXPECT_EQ(attempt.answer.get(), kNotReady);
            // Both devices are still open; the application's thread releases its own.
            int status = -1;
            EXPECT_EQ(zt_tdc_get_status2(other.dd, &status), 0);
            EXPECT_TRUE(testwait::eventually([&] { return zt_tdc_get_status2(h.dd, &status) == 0 && status == 1; }));
            EXPECT_EQ(h.release(), 0);
        }
    }
    EXPECT_EQ(other.release(), 0);
}

// Each device's completion callback releases the other while the other's callback runs: with
// releases of other devices let through, each would wait for the other's callback thread. A
// deadlock cannot be undone in the test process, so the case runs in a child that an alarm ends.
TEST(CapiCallbackReleaseThreads, TwoDevicesWhoseCallbacksReleaseEachOtherDoNotDeadlock) {
    SimDevice sim(exposure_file());
    const std::string ini = sim.ini();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(2 * testwait::kHang.count());
            struct Side {
                int other = -1;
                Once answer;
                std::atomic<int>* inside = nullptr;
            };
            std::atomic<int> inside{0};
            Side a;
            Side b;
            a.inside = b.inside = &inside;
            const int da = zt_tdc_init_inifile(ini.c_str());
            const int db = zt_tdc_init_inifile(ini.c_str());
            a.other = db;
            b.other = da;
            auto cb = [](void* p, int) {
                auto* s = static_cast<Side*>(p);
                if (s->answer.get() != Once::kUnset) return;
                // Both callbacks are running before either releases.
                ++*s->inside;
                testwait::eventually([&] { return s->inside->load() == 2; });
                s->answer.set(zt_tdc_deinit2(s->other));
            };
            zt_tdc_set_complete_callback2(da, &a, cb);
            zt_tdc_set_complete_callback2(db, &b, cb);
            zt_tdc_start_measure2(da, 10);
            zt_tdc_start_measure2(db, 10);
            const bool answered = a.answer.wait() && b.answer.wait();
            std::fprintf(stderr, "%d %d %d", answered, a.answer.get(), b.answer.get());
            zt_tdc_deinit2(da);
            zt_tdc_deinit2(db);
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), exact_regex("1 -11 -11"));
}

// ---------------------------------------------------------------------------------------------
// A read waiting on a device thread at release

// A completion callback that reads on its own device, with a time-out far longer than the
// test's deadline, until a read fails.
struct CallbackReader {
    int dd = -1;
    int pd = -1;
    std::atomic<bool> reading{false};
    Once answer;
};

// Starts a short measurement on `h` whose completion callback `read` reads through `reader`,
// and releases the device once it reads: the release does not wait for the read's time-out
// (`waited` says so if it does), and the read ends with -10.
void release_ends_the_completion_callbacks_read(Handle& h, CallbackReader& reader, zt_complete_cb_t read,
                                                const char* waited) {
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &reader, read), 0);
    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
    ASSERT_TRUE(testwait::eventually([&] { return reader.reading.load(); }));

    const Released released = release_within(h, testwait::kHang);
    EXPECT_TRUE(released.in_time) << waited;
    EXPECT_EQ(released.answer, 0);
    ASSERT_TRUE(reader.answer.wait());
    EXPECT_EQ(reader.answer.get(), -10);
}

TEST(CapiCallbackReleaseThreads, AReadInTheCompletionCallbackEndsWithMinusTenAsTheDeviceIsReleased) {
    SimDevice sim(exposure_file());
    CallbackReader reader;
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    reader.dd = h.dd;
    reader.pd = capitest::histogram_pipe(h.dd, kBins);
    ASSERT_GE(reader.pd, 0);
    release_ends_the_completion_callbacks_read(
        h, reader,
        [](void* p, int) {
            auto* r = static_cast<CallbackReader*>(p);
            r->reading.store(true);
            // The exposure's buffer first, then a wait far longer than the test's deadline.
            void* buf = nullptr;
            int rc;
            while ((rc = zt_pipe_read2(r->dd, r->pd, &buf, 60000)) >= 0) {
            }
            r->answer.set(rc);
        },
        "the release waited for the read's time-out");
}

// The same for a read of the event stream: the release ends it as it ends the pipe reads.
TEST(CapiCallbackReleaseThreads, AStreamReadInTheCompletionCallbackEndsWithMinusTenAsTheDeviceIsReleased) {
    SimDevice sim(exposure_file());
    CallbackReader reader;
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    reader.dd = h.dd;
    ASSERT_EQ(zt_tdc_pipe_open2(h.dd, 1 << 16, nullptr, nullptr), 0);
    release_ends_the_completion_callbacks_read(
        h, reader,
        [](void* p, int) {
            auto* r = static_cast<CallbackReader*>(p);
            r->reading.store(true);
            unsigned char bytes[4096];
            int64_t rc;
            while ((rc = zt_tdc_pipe_read2(r->dd, bytes, sizeof bytes, 60000)) > 0) {
            }
            r->answer.set(static_cast<int>(rc));
        },
        "the release waited for the stream read's time-out");
}

// A read that a completion callback makes on another device is that device's: the release of
// the callback's device waits for it up to its time-out (the callback's thread is joined), and
// then both finish normally.
TEST(CapiCallbackReleaseThreads, AReadOnAnotherDeviceHoldsTheReleaseForItsTimeOutOnly) {
    SimDevice sim(exposure_file());
    struct Reader {
        int other = -1;
        int pd = -1;
        std::atomic<bool> reading{false};
        Once answer;
    } reader;
    Handle other(zt_tdc_init_inifile(sim.ini().c_str()));
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(other.dd, 0);
    ASSERT_GE(h.dd, 0);
    reader.other = other.dd;
    reader.pd = capitest::histogram_pipe(other.dd, kBins);
    ASSERT_GE(reader.pd, 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &reader,
                                            [](void* p, int) {
                                                auto* r = static_cast<Reader*>(p);
                                                if (r->reading.exchange(true)) return;
                                                void* buf = nullptr;
                                                r->answer.set(zt_pipe_read2(r->other, r->pd, &buf, 1500));
                                            }),
              0);
    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
    ASSERT_TRUE(testwait::eventually([&] { return reader.reading.load(); }));

    const Released released = release_within(h, testwait::kHang);
    EXPECT_TRUE(released.in_time) << "the release waited beyond the read's time-out";
    EXPECT_EQ(released.answer, 0);
    ASSERT_TRUE(reader.answer.wait());
    EXPECT_EQ(reader.answer.get(), -17);
    EXPECT_EQ(other.release(), 0);
}

// ---------------------------------------------------------------------------------------------
// Interrupts

// Another thread interrupts as soon as the status says running, which may be before the
// starting thread has returned from its start.
TEST(CapiInterruptThreads, AnInterruptIsTakenWheneverTheStatusSaysRunning) {
    SimDevice sim(hits_only_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    for (std::size_t round = 1; round <= 200; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> started{1};
        std::thread starter([&] { started = zt_tdc_start_measure2(h.dd, 60000); });
        int status = -1;
        const bool running =
            testwait::eventually([&] { return zt_tdc_get_status2(h.dd, &status) == 0 && status == 0; });
        const int interrupted = zt_tdc_interrupt2(h.dd);
        starter.join();
        EXPECT_TRUE(running);
        EXPECT_EQ(started.load(), 0);
        EXPECT_EQ(interrupted, 0);
        const bool completed = done.wait_for(round);
        EXPECT_TRUE(completed);
        EXPECT_EQ(done.last(), ZT_COMPLETE_INTERRUPTED);
        if (!running || started.load() != 0 || interrupted != 0 || !completed) break;
    }
    EXPECT_EQ(h.release(), 0);  // before `done` goes
}

#ifdef ZT_HAVE_FP_STANDIN

// A virtual board sends an exposure's begin and hits but never its end: the interrupt still
// ends the measurement, with a log line, and the next measurement runs normally. The log level
// is fixed once per process, so the case runs in a child and reports what it saw.
TEST(CapiInterruptThreads, AnInterruptEndsAMeasurementWhoseEndNeverComes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(2 * testwait::kHang.count());
            constexpr const char* kSerial = "VB-I38-8";
            TempDir dir;
            capitest::virtual_tdc_board(dir, kSerial);
            dir.write("board.ini", std::string("[device]\ndev_count=1\ndet_type=TDC\ndev_class=6\nsn=") + kSerial +
                                       "\n[control]\nReaderPipeSize=1048576\nLog1Level=ERROR\n[TDC]\nGpxCount=0\n");
            const std::string ini = dir.file("board.ini");
            const int dd = zt_tdc_init_inifile(ini.c_str());
            Completions done;
            zt_tdc_set_complete_callback2(dd, &done, &Completions::cb);
            const int first = zt_tdc_start_measure2(dd, 60000);
            // Whole 128-byte units, as the board reports its queue.
            streamgen::StreamBuilder open;
            open.begin();
            for (std::uint32_t k = 0; k < 31; ++k) open.data(hit(k % 4, 500 + k));
            const auto open_bytes = open.bytes();
            fpsim_push_fifo(kSerial, open_bytes.data(), open_bytes.size());
            // The board's words have been read before the interrupt.
            testwait::eventually([&] { return fpsim_fifo_size(kSerial) == 0; });
            const int interrupted = zt_tdc_interrupt2(dd);
            const bool ended = done.wait_for(1);
            const int reason = done.last();

            const int second = zt_tdc_start_measure2(dd, 60000);
            streamgen::StreamBuilder whole;
            whole.begin();
            for (std::uint32_t k = 0; k < 30; ++k) whole.data(hit(k % 4, 600 + k));
            whole.end();
            const auto whole_bytes = whole.bytes();
            fpsim_push_fifo(kSerial, whole_bytes.data(), whole_bytes.size());
            const bool ended_again = done.wait_for(2);
            std::fprintf(stderr, "start %d interrupt %d ended %d reason %d; start %d ended %d reason %d\n", first,
                         interrupted, ended, reason, second, ended_again, done.last());
            zt_tdc_deinit2(dd);
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(
            ::testing::HasSubstr("No end of measurement within 1000 ms of the interrupt; the board is read no "
                                 "more, and the measurement ends once the words read before are decoded\n"),
            ::testing::HasSubstr("start 0 interrupt 0 ended 1 reason 2; start 0 ended 1 reason 1\n")));
    fpsim_reset();
}

#endif  // ZT_HAVE_FP_STANDIN

// ---------------------------------------------------------------------------------------------
// Calls on other threads while a pipe callback has not returned

// A pipe callback held at its first exposure end until the test lets it go (or twice the hang
// bound passes, so that a broken test cannot hang).
struct HeldCallback {
    static void end_of_measure(void* p) {
        auto* h = static_cast<HeldCallback*>(p);
        std::unique_lock<std::mutex> l(h->m);
        if (h->entered) return;
        h->entered = true;
        h->cv.notify_all();
        h->cv.wait_for(l, 2 * testwait::kHang, [&] { return h->let_go; });
    }
    bool wait_entered() {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, testwait::kHang, [&] { return entered; });
    }
    void reset() {
        std::lock_guard<std::mutex> l(m);
        entered = let_go = false;
    }
    void release() {
        {
            std::lock_guard<std::mutex> l(m);
            let_go = true;
        }
        cv.notify_all();
    }
    mt2::EndingMutex m;
    std::condition_variable cv;
    bool entered = false;
    bool let_go = false;
};

// A call made on a thread of its own while the callback is held: whether it returned before
// the callback was let go, and its answer.
struct CallBesideHeld {
    CallBesideHeld(const char* n, std::function<int()> c) : name(n), call(std::move(c)) {}
    const char* name;
    std::function<int()> call;
    std::atomic<bool> calling{false};
    std::atomic<bool> returned{false};
    bool returned_while_held = false;
    int answer = 12345;
    std::future<void> done;
};

// The header says which calls wait for a pipe callback of their device that has not returned:
// they return once it has, and not before; other calls answer meanwhile. Run on the default
// device, whose legacy buffer, event stream and histogram pipe calls are among them, over five
// measurements: the first closes what is open, the next ones open what the first closed, close
// the event stream by its open with a size of 0, and open and close it by the legacy calls.
TEST(CapiCallbackReleaseThreads, CallsThatOpenOrCloseAPipeReturnOnlyAfterAPipeCallbackReturned) {
    SimDevice sim(exposure_file());
    HeldCallback held;
    Completions done;
    Handle h(zt_tdc_init(sim.ini().c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    // However the test leaves, the callback is let go before the device is released.
    const std::shared_ptr<void> let_go_at_end(nullptr, [&](void*) { held.release(); });
    zt_pipe_callbacks callbacks{};
    callbacks.priv = &held;
    callbacks.end_of_measure = &HeldCallback::end_of_measure;
    const zt_pipe_callback_params_t params{&callbacks};
    ASSERT_GE(zt_pipe_open2(dd, USER_CALLBACKS, &params), 0);
    const int histogram = capitest::histogram_pipe(dd, 16);
    ASSERT_GE(histogram, 0);
    ASSERT_EQ(zt_tdc_pipe_open2(dd, 4096, nullptr, nullptr), 0);
    ASSERT_EQ(zt_tdc_open_histo_pipe(0, 16, 0, 0), 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    void* buffer = nullptr;

    // `name` is the export, which the header names among those that wait when `waits` is set.
    struct Row {
        const char* name;
        std::function<int()> call;
        bool waits;
        int answer;
    };
    const std::vector<std::vector<Row>> measurements = {
        {
            {"zt_pipe_close2", [&] { return zt_pipe_close2(dd, histogram); }, true, 0},
            {"zt_tdc_pipe_close2", [&] { return zt_tdc_pipe_close2(dd); }, true, 0},
            {"zt_tdc_alloc_buffer", [&] { return zt_tdc_alloc_buffer(1000, &buffer); }, true, 0},
            {"zt_tdc_close_histo_pipe", [] { return zt_tdc_close_histo_pipe(); }, true, 0},
            // Refused at once while the measurement runs.
            {"zt_pipe_open2", [&] { return capitest::histogram_pipe(dd, 16); }, false, kNotReady},
            {"zt_tdc_get_status2",
             [&] {
                 int status = 0;
                 return zt_tdc_get_status2(dd, &status);
             },
             false, 0},
        },
        {
            {"zt_tdc_pipe_open2", [&] { return zt_tdc_pipe_open2(dd, 4096, nullptr, nullptr); }, true, 0},
            {"zt_tdc_alloc_buffer_v", [&] { return zt_tdc_alloc_buffer_v(4000, &buffer); }, true, 0},
            {"zt_tdc_open_histo_pipe", [] { return zt_tdc_open_histo_pipe(0, 16, 0, 0); }, false, kNotReady},
        },
        {
            {"zt_tdc_dealloc_buffer", [] { return zt_tdc_dealloc_buffer(); }, true, 0},
            // A size of 0 closes the stream the second measurement opened.
            {"zt_tdc_pipe_open2", [&] { return zt_tdc_pipe_open2(dd, 0, nullptr, nullptr); }, true, 0},
        },
        {
            {"zt_tdc_open_pipe", [] { return zt_tdc_open_pipe(4096); }, true, 0},
        },
        {
            {"zt_tdc_close_pipe", [] { return zt_tdc_close_pipe(); }, true, 0},
        },
    };
    const std::string header_says = capitest::header_comment_of("zt_tdc_deinit2");
    for (std::size_t m = 0; m < measurements.size(); ++m) {
        held.reset();
        ASSERT_EQ(zt_tdc_start_measure2(dd, 10), 0);
        ASSERT_TRUE(held.wait_entered());
        std::atomic<bool> let_go{false};
        std::vector<std::unique_ptr<CallBesideHeld>> calls;
        for (const Row& r : measurements[m]) calls.push_back(std::make_unique<CallBesideHeld>(r.name, r.call));
        for (auto& c : calls)
            c->done = std::async(std::launch::async, [&c = *c, &let_go] {
                c.calling = true;
                c.answer = c.call();
                c.returned_while_held = !let_go.load();
                c.returned = true;
            });
        // Every call has begun and those that do not wait have returned; one that waits returns
        // only after the let-go, however long this takes.
        const bool settled = testwait::eventually(
            [&] {
                for (std::size_t k = 0; k < calls.size(); ++k)
                    if (!calls[k]->calling.load() || (!measurements[m][k].waits && !calls[k]->returned.load()))
                        return false;
                return true;
            },
            testwait::kHang);
        let_go = true;
        held.release();
        EXPECT_TRUE(settled);
        for (std::size_t k = 0; k < calls.size(); ++k) {
            const Row& row = measurements[m][k];
            const CallBesideHeld& c = *calls[k];
            SCOPED_TRACE(row.name);
            ASSERT_EQ(c.done.wait_for(testwait::kHang), std::future_status::ready);
            EXPECT_EQ(c.returned_while_held, !row.waits);
            EXPECT_EQ(header_says.find(std::string(row.name) + "()") != std::string::npos, row.waits);
            EXPECT_EQ(c.answer, row.answer);
        }
        EXPECT_TRUE(done.wait_for(m + 1));
    }
    EXPECT_EQ(zt_tdc_deinit(), 0);
    h.dd = -1;
}

}  // namespace
