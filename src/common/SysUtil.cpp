/*
 * Sleeps and waits on condition variables with a time limit. A relative wait is turned into one
 * monotonic deadline and then goes through cond_wait_until, so the condition variable must come
 * from cond_init_monotonic; on another clock the deadline would mean a different moment.
 */
#include "common/SysUtil.h"

#include <cerrno>

void sleep_ms(unsigned ms) {
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0) {
        if (errno != EINTR) return;
        // Goes on with the remainder only; starting again with the full time would lengthen the
        // sleep at each signal.
        req = rem;
    }
}

timespec deadline_after_ms(const timespec& base, unsigned ms) noexcept {
    timespec t = base;
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // One carry is enough when base is normalised: 0 s 600000000 ns plus 1500 ms gives 1 s
    // 1100000000 ns, which becomes 2 s 100000000 ns.
    if (t.tv_nsec > 999999999L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

int cond_init_monotonic(pthread_cond_t* cv) noexcept {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(cv, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

bool monotonic_deadline_after_ms(unsigned ms, timespec& deadline) noexcept {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    deadline = deadline_after_ms(now, ms);
    return true;
}

int cond_wait_until(pthread_cond_t* cv, pthread_mutex_t* mx, const timespec& deadline) {
    const int rc = pthread_cond_timedwait(cv, mx, &deadline);
    if (rc == 0) return 0;
    if (rc == ETIMEDOUT) return -17;
    return -1;
}

int cond_wait_timeout(pthread_cond_t* cv, pthread_mutex_t* mx, unsigned ms) {
    timespec deadline{};
    if (!monotonic_deadline_after_ms(ms, deadline)) return -1;
    return cond_wait_until(cv, mx, deadline);
}

void do_beep() {}
