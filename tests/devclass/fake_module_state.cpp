/*
 * Keeps one FakeModuleState per class number, made on first request and owned by the map; a reset
 * replaces the object, so pointers must be fetched again afterwards.
 */
#include "fake_module_state.h"

#include <memory>

namespace {
std::mutex g_m;
std::map<int, std::unique_ptr<FakeModuleState>> g_states;
}  // namespace

FakeModuleState* fakemod_state(int device_class) {
    std::lock_guard<std::mutex> lk(g_m);
    auto& s = g_states[device_class];
    if (!s) s = std::make_unique<FakeModuleState>();
    return s.get();
}

void fakemod_reset(int device_class) {
    // Fetched before g_m is taken, because fakemod_state locks that same non-recursive mutex.
    FakeModuleState* s = fakemod_state(device_class);
    const int loads = s->loads, unloads = s->unloads;  // the module's life outlasts a test
    std::lock_guard<std::mutex> lk(g_m);
    g_states[device_class] = std::make_unique<FakeModuleState>();
    g_states[device_class]->loads = loads;
    g_states[device_class]->unloads = unloads;
}
