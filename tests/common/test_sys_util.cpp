/*
 * Checks small system helpers: adding a millisecond limit to a timespec, timed waits on a
 * condition variable, and a sleep that signals interrupt. The wait tests build a MonotonicCond and
 * hold its mutex around the wait, taking 0 for a signalled wait and -17 for one that ran out. The
 * remaining tests pin the printed form of a few records and the version that the library reports.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "device/Printers.h"
#include "common/SysUtil.h"
#include "ztTDC.h"

TEST(Deadline, MillisecondsAreCarriedIntoSeconds) {
    const struct {
        long sec, nsec;
        unsigned ms;
        long want_sec, want_nsec;
    } cases[] = {
        {10, 0, 0, 10, 0},
        {10, 0, 1500, 11, 500000000},
        {10, 600000000, 1500, 12, 100000000},
        {10, 999999999, 1, 11, 999999},
        {10, 500000000, 500, 11, 0},
        {10, 499999999, 500, 10, 999999999},
        {0, 0, 4294967295u, 4294967, 295000000},
    };
    // For 10 s, 600000000 ns and 1500 ms the limit adds 1 s and 500000000 ns; the 1100000000 ns
    // pass a full second, so the result is 12 s and 100000000 ns.
    for (const auto& c : cases) {
        timespec base{c.sec, c.nsec};
        timespec d = deadline_after_ms(base, c.ms);
        EXPECT_EQ(d.tv_sec, c.want_sec) << c.sec << "s " << c.nsec << "ns + " << c.ms << "ms";
        EXPECT_EQ(d.tv_nsec, c.want_nsec) << c.sec << "s " << c.nsec << "ns + " << c.ms << "ms";
    }
}

namespace {

struct MonotonicCond {
    pthread_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv;
    MonotonicCond() { EXPECT_EQ(cond_init_monotonic(&cv), 0); }
    ~MonotonicCond() {
        pthread_cond_destroy(&cv);
        pthread_mutex_destroy(&mx);
    }
};

} // namespace

TEST(CondWaitTimeout, ZeroMillisecondsTimesOut) {
    MonotonicCond c;
    pthread_mutex_lock(&c.mx);
    EXPECT_EQ(cond_wait_timeout(&c.cv, &c.mx, 0), -17);
    EXPECT_EQ(cond_wait_timeout(&c.cv, &c.mx, 1), -17);
    pthread_mutex_unlock(&c.mx);
}

TEST(CondWaitTimeoutThreads, SignalledWaitAnswersZero) {
    MonotonicCond c;
    std::atomic<bool> waiting{false};
    // Locked before the thread starts, so the signal cannot come ahead of the wait and be lost.
    pthread_mutex_lock(&c.mx);
    waiting = true;
    std::thread t([&] {
        // The mutex is free only once the main thread is inside the wait.
        pthread_mutex_lock(&c.mx);
        pthread_cond_signal(&c.cv);
        pthread_mutex_unlock(&c.mx);
    });
    const int rc = cond_wait_timeout(&c.cv, &c.mx, 30000);
    // Must come before the join: after a timeout the thread may still be waiting for this mutex,
    // and the join would never return.
    pthread_mutex_unlock(&c.mx);
    t.join();
    EXPECT_EQ(rc, 0);
}

namespace {
// Needed although it does nothing, because the default action of SIGALRM ends the process.
void ignore_alarm(int) {}
} // namespace

TEST(SleepMs, SleepsTheWholeTimeWhenASignalInterrupts) {
    struct sigaction sa {}, old {};
    sa.sa_handler = ignore_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the signal makes nanosleep fail with EINTR
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval timer{{0, 20000}, {0, 20000}};  // every 20 ms
    itimerval old_timer{};
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, &old_timer), 0);
    const auto start = std::chrono::steady_clock::now();
    sleep_ms(150);
    const auto slept = std::chrono::steady_clock::now() - start;
    itimerval off{};
    // The timer stops before the old handler returns, or a late alarm could meet the default
    // action and end the test run.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(slept, std::chrono::milliseconds(150));
}

TEST(Printers, RecordsPrintInBrackets) {
    const zt3d_t p{-3, 4, -5000000000LL};
    const zt3du_t u{4294967295u, 0, 18446744073709551615ULL};
    const roi_t r{{0, 0, 0}, {512, 512, 4096}};
    const roi_t neg{{-1, -2, -3}, {1, 2, 3}};
    std::ostringstream os;
    os << p << ' ' << u << ' ' << r << ' ' << neg;
    EXPECT_EQ(os.str(),
              "[-3, 4, -5000000000] [4294967295, 0, 18446744073709551615] "
              "[0, 0, 0; 512, 512, 4096] [-1, -2, -3; 1, 2, 3]");
}

TEST(LibraryVersion, Is1_3017_6) {
    int v[3] = {0, 0, 0};
    zt_tdc_config_get_library_version(v);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 3017);
    EXPECT_EQ(v[2], 6);
}
