#pragma once
// What the tests' stand-in for the external access library records and how a test drives it.
// The library (extlib_fake_lib.cpp) and the tests share this state through
// ext_lib_fake_state(), which the tests find in the already loaded library.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/EndingMutex.h"
#include "device/ExtLibAccess.h"

struct FakeExtLibState {
    mt2::EndingMutex m;
    // Set up by the test before a device is built.
    int version = 2;
    bool null_registrar = false;
    // Every registrar call in order: "i2c <name>", "radj <name>", "channels <name>",
    // "rw <name>", "activate", "deactivate", "destroy".
    std::vector<std::string> events;
    // The views of the last registrations.
    ext_lib_access::iIICBusAccess* bus = nullptr;
    ext_lib_access::iConfigRAdj* radj = nullptr;
    ext_lib_access::iConfigChannels* channels = nullptr;
    ext_lib_access::iConfigRWValues* rw = nullptr;
    // Runs the job on the library's own thread (alive from activate to deactivate) and waits
    // for it; false when no such thread runs or the job did not end within seconds.
    std::function<bool(std::function<void()>)> run_on_library_thread;

    std::vector<std::string> get_events() {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        events.clear();
        bus = nullptr;
        radj = nullptr;
        channels = nullptr;
        rw = nullptr;
        version = 2;
        null_registrar = false;
    }
};

using fake_state_fn = FakeExtLibState* (*)();
inline constexpr const char* kFakeStateSymbol = "ext_lib_fake_state";
