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
}

void set_thread_create(CreateFn fn) { g_create.store(fn ? fn : &pthread_create); }

void* iRunnable::starter(void* runnable) {
    try {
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
    if (g_create.load()(&id, nullptr, entry, arg) != 0) {
        const std::string text = std::string("src/DLD: Could not create thread ") + name;
        throw error::System(text.c_str());
    }
    pthread_setname_np(id, name);
    id_ = id;
    started_ = true;
}

void ThreadHandle::join() {
    if (!started_) return;
    if (is_current()) {
        log<Log1::Error>("src/DLD: A thread cannot join itself\n");
        std::abort();
    }
    pthread_join(id_, nullptr);
    started_ = false;
}

}  // namespace mt
