#pragma once
// Unnamed POSIX semaphore, used both as a counter (ready buffers) and, with an initial value
// of 1, as a lock whose holder may differ from the thread that made it.
#include <semaphore.h>

#include <cerrno>
#include <ctime>

namespace udps {

class Semaphore {
public:
    explicit Semaphore(unsigned initial) { sem_init(&sem_, 0, initial); }
    ~Semaphore() { sem_destroy(&sem_); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void post() noexcept { sem_post(&sem_); }
    void wait() noexcept {
        while (sem_wait(&sem_) != 0 && errno == EINTR) {
        }
    }
    // Takes one count if one is there; never waits.
    bool try_wait() noexcept { return sem_trywait(&sem_) == 0; }
    // Waits until the real-time deadline; false on time-out or on any other failure.
    bool wait_until(const timespec& deadline) noexcept { return sem_timedwait(&sem_, &deadline) == 0; }

    // Real-time clock now plus ms, nanoseconds carried into seconds.
    static timespec deadline_after(unsigned ms) noexcept {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += ms / 1000;
        ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec += 1;
            ts.tv_nsec -= 1000000000L;
        }
        return ts;
    }

private:
    sem_t sem_;
};

// Scoped hold of a semaphore used as a lock.
class SemLocker {
public:
    explicit SemLocker(Semaphore& s) noexcept : s_(s) { s_.wait(); }
    ~SemLocker() { s_.post(); }
    SemLocker(const SemLocker&) = delete;
    SemLocker& operator=(const SemLocker&) = delete;

private:
    Semaphore& s_;
};

} // namespace udps
