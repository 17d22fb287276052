/*
 * Starts and joins named threads: start passes a heap Entry to marked_start, which sets the new
 * thread's flag before running the caller's entry.
 */
#include "device/Runnable.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

#include "api/Exception.h"
#include "api/Log.h"

namespace mt {

namespace {
std::atomic<CreateFn> g_create{&pthread_create};
thread_local bool t_library_thread = false;

struct Entry {
    void* (*entry)(void*);
    void* arg;
};

void* marked_start(void* p) {
    // Copied out first so the Entry can be freed before the body runs, however long that takes.
    const Entry e = *static_cast<Entry*>(p);
    delete static_cast<Entry*>(p);
    t_library_thread = true;
    return e.entry(e.arg);
}
}  // namespace

bool on_library_thread() noexcept { return t_library_thread; }

void set_thread_create(CreateFn fn) { g_create.store(fn ? fn : &pthread_create); }

void* iRunnable::starter(void* runnable) {
    try {
        // The void pointer must have been made from an iRunnable*, as the start overload taking a
        // reference does.
        static_cast<iRunnable*>(runnable)->run();
    } catch (const std::exception& e) {
        log<Log1::Error>("thread ended by an exception: %s\n", e.what());
    } catch (...) {
        log<Log1::Error>("thread ended by an exception\n");
    }
    return nullptr;
}

void ThreadHandle::start(void* (*entry)(void*), void* arg, const char* name) {
    if (started_) return;
    pthread_t id;
    // On the heap because start may return before the new thread reads it; marked_start frees it,
    // or the failure branch below.
    auto* e = new Entry{entry, arg};
    if (g_create.load()(&id, nullptr, &marked_start, e) != 0) {
        delete e;
        const std::string text = std::string("src/DLD: Could not create thread ") + name;
        throw error::System(text.c_str());
    }
    pthread_setname_np(id, name);
    id_ = id;
    started_ = true;
}

void ThreadHandle::join() {
    if (!started_ || is_current()) return;
    pthread_join(id_, nullptr);
    // Lets the handle start another thread.
    started_ = false;
}

}  // namespace mt
