#pragma once
// Base of the device core's thread objects and the one way their threads are started:
// created with default attributes, checked, named right away, joined at most once.
#include <pthread.h>

namespace mt {

class iRunnable {
public:
    virtual ~iRunnable() = default;
    // The thread body. Bodies keep their exceptions to themselves; starter only logs one
    // that escapes anyway, so that it never ends the process.
    virtual void run() = 0;
    static void* starter(void* runnable);
};

// Whether the caller runs on a thread started through a ThreadHandle: a thread of some device
// of the library, where user callbacks run.
bool on_library_thread() noexcept;

// A joinable thread. Used by its owner's thread only (start and join are not concurrent).
class ThreadHandle {
public:
    ThreadHandle() = default;
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;

    // Starts entry(arg) and names the thread; a thread that cannot be created raises
    // error::System (-1000) and leaves the handle not started.
    void start(void* (*entry)(void*), void* arg, const char* name);
    void start(iRunnable& r, const char* name) { start(&iRunnable::starter, &r, name); }
    bool started() const { return started_; }
    // Whether the caller runs on this started thread.
    bool is_current() const { return started_ && pthread_equal(id_, pthread_self()) != 0; }
    // Joins a started thread once; nothing otherwise. A thread is never joined by itself: that
    // happens only when a callback calls exit() and the process's teardown runs on the callback's
    // thread (releases from the library's threads are refused), which then never returns to its
    // body, so the teardown goes on without waiting for it.
    void join();

private:
    pthread_t id_{};
    bool started_ = false;
};

// Thread creation as the handles make it; tests replace it to make a creation fail
// (null restores pthread_create).
using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void set_thread_create(CreateFn fn);

}  // namespace mt
