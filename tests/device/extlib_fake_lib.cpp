// A stand-in for the external access library: its registrar records the registrations and
// runs test jobs on a thread of its own, as a real library calls the views from its threads.
// Built as libextlibaccess.so; the EXTLIB_NO_ENTRY variant lacks the entry symbol.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "device/extlib_fake.h"
#include "support/wait.h"

// C linkage keeps the exported names unmangled, so a lookup by plain string such as
// kFakeStateSymbol finds them.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

FakeExtLibState& state() {
    static FakeExtLibState s;
    return s;
}

// The library's thread: runs posted jobs in order until stopped.
class Worker {
public:
    // Does nothing while a thread is already running. stop_ is cleared before the thread starts,
    // since a flag left from an earlier stop() would make loop() return as soon as the queue is
    // empty.
    void start() {
        std::lock_guard<std::mutex> g(m_);
        if (thread_.joinable()) return;
        stop_ = false;
        thread_ = std::thread([this] { loop(); });
    }
    void stop() {
        {
            std::lock_guard<std::mutex> g(m_);
            if (!thread_.joinable()) return;
            stop_ = true;
        }
        // The lock is given up before the join: loop() needs m_ to wake, finish the queue and
        // return, so joining with it held would deadlock. A job must not call stop(), as the
        // thread would then join itself.
        cv_.notify_all();
        thread_.join();
        std::lock_guard<std::mutex> g(m_);
        thread_ = std::thread();
    }
    bool run(std::function<void()> job) {
        // std::function needs a copyable callable and packaged_task can only be moved, hence the
        // shared_ptr. It also keeps the task alive when the wait below times out; the job may
        // still run later, so whatever it refers to must outlive it. An exception from the job
        // stays in the future, and run() still answers true.
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
        std::future<void> done = task->get_future();
        {
            std::lock_guard<std::mutex> g(m_);
            // A job queued once stop_ is set could arrive after loop() has returned and would
            // never run.
            if (!thread_.joinable() || stop_) return false;
            jobs_.push_back([task] { (*task)(); });
        }
        cv_.notify_all();
        return done.wait_for(testwait::kHang) == std::future_status::ready;
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
            // An empty queue here means stop_ is set; jobs posted before the stop are therefore
            // run first.
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();
            lk.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

Worker& worker() {
    static Worker w;
    return w;
}

class Registrar final : public ext_lib_access::iRegistrarV2 {
public:
    ~Registrar() override {
        // record() locks state().m itself, so it runs before the guard is taken. The views are
        // then cleared so that no test reaches one through a pointer kept past the registrar.
        record("destroy");
        std::lock_guard<std::mutex> g(state().m);
        state().bus = nullptr;
        state().radj = nullptr;
        state().channels = nullptr;
        state().rw = nullptr;
    }
    int version() override {
        std::lock_guard<std::mutex> g(state().m);
        return state().version;
    }
    int register_i2c(ext_lib_access::iIICBusAccess& bus, const std::string& name) override {
        std::lock_guard<std::mutex> g(state().m);
        state().bus = &bus;
        state().events.push_back("i2c " + name);
        return 0;
    }
    int activate() override {
        // The thread runs before the event is recorded, so a test that sees "activate" can post
        // jobs at once.
        worker().start();
        record("activate");
        return 0;
    }
    int deactivate() override {
        // The views must still be alive here: touch each one registered.
        FakeExtLibState& s = state();
        if (s.channels) (void)s.channels->configGetChannelCount();
        if (s.bus) (void)s.bus->get_version();
        // Stopping before recording means that no job is running any more once "deactivate"
        // appears in the events.
        worker().stop();
        record("deactivate");
        return 0;
    }
    int register_radj(ext_lib_access::iConfigRAdj& view, const std::string& name) override {
        std::lock_guard<std::mutex> g(state().m);
        state().radj = &view;
        state().events.push_back("radj " + name);
        return 0;
    }
    int register_channels(ext_lib_access::iConfigChannels& view, const std::string& name) override {
        std::lock_guard<std::mutex> g(state().m);
        state().channels = &view;
        state().events.push_back("channels " + name);
        return 0;
    }
    int register_rw_values(ext_lib_access::iConfigRWValues& view, const std::string& name) override {
        std::lock_guard<std::mutex> g(state().m);
        state().rw = &view;
        state().events.push_back("rw " + name);
        return 0;
    }

private:
    static void record(const char* what) {
        std::lock_guard<std::mutex> g(state().m);
        state().events.push_back(what);
    }
};

}  // namespace

EXPORT FakeExtLibState* ext_lib_fake_state() {
    FakeExtLibState& s = state();
    // Set on the first call and left alone by clear(), so it stays usable across tests.
    if (!s.run_on_library_thread) s.run_on_library_thread = [](std::function<void()> job) { return worker().run(std::move(job)); };
    return &s;
}

#ifndef EXTLIB_NO_ENTRY
EXPORT ext_lib_access::iRegistrar* ext_lib_access_get_registrar() {
    {
        std::lock_guard<std::mutex> g(state().m);
        if (state().null_registrar) return nullptr;
    }
    return new Registrar;
}
#endif
