#pragma once
// A mutex and a condition variable on the monotonic clock, for the objects that wait with a
// time-out and must survive spurious wake-ups (the reader pipe, the control thread).
// Destruction is retried while the primitive answers that it is still busy.
#include <pthread.h>
#include <time.h>

namespace mt2 {

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() noexcept { pthread_mutex_lock(&m_); }
    void unlock() noexcept { pthread_mutex_unlock(&m_); }

protected:
    pthread_mutex_t m_;
};

// Waits and notifications; every wait is made with the mutex held.
class NotifyWait : public Mutex {
public:
    NotifyWait();
    ~NotifyWait();

    void notify_all() noexcept { pthread_cond_broadcast(&c_); }
    void wait() noexcept { pthread_cond_wait(&c_, &m_); }
    // 0 when woken (possibly spuriously), -17 on time-out, -1 on any other failure.
    int wait_for(unsigned ms) noexcept;
    // The same up to a deadline on the monotonic clock, for a wait made again after a wake-up
    // that brought nothing.
    int wait_until(const timespec& deadline) noexcept;

private:
    pthread_cond_t c_;
};

// Holds a Mutex for a scope.
class Lock {
public:
    explicit Lock(Mutex& m) noexcept : m_(m) { m_.lock(); }
    ~Lock() { m_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    Mutex& m_;
};

}  // namespace mt2
