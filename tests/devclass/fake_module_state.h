#pragma once
// Shared state of the fake device-class modules, kept in a library of its own so that it
// outlives the modules: tests script the fakes through it and read what they saw.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "../../devclass/module_iface.h"

#define FAKEMOD_EXPORT __attribute__((visibility("default")))

struct FakeModuleState {
    std::atomic<int> loads{0};
    std::atomic<int> unloads{0};

    bool version_set = false;  // else the module's built-in version
    int32_t version[3] = {0, 0, 0};

    int init_code = 0;         // answer of init when negative (a compile-time default may apply)
    int next_index = 0;        // index the index table hands out
    int fpga_init_code = 0;
    int fpga_reset_code = 0;
    int reg_set_code = 0;
    int reg_get_code = 0;
    bool null_register_cbf_slot = false;
    bool null_status_slot = false;
    int status_code = 0;
    uint32_t status_value = 0;
    long buffer_size = 4096;
    long read_result = 0;      // bytes the FIFO read delivers (0xA5 each) or its failure
    bool read_fires_cbf = false;

    std::mutex m;              // guards the recorded texts and registers
    std::string last_serial;
    std::string last_firmware;
    std::map<unsigned, unsigned> registers;

    std::atomic<int> inits{0};
    std::atomic<int> exits{0};
    std::atomic<int> fpga_inits{0};
    std::atomic<int> fpga_resets{0};
    std::atomic<int> reads{0};
    std::atomic<intptr_t> last_exit_device{-1};  // index, or the handle's address

    zt_module_cbf cbf = nullptr;
    void* cbf_priv = nullptr;

    // Calls in progress at once, and the most seen: the loader's lock keeps this at 1.
    std::atomic<int> in_call{0};
    std::atomic<int> max_in_call{0};
};

extern "C" {
FAKEMOD_EXPORT FakeModuleState* fakemod_state(int device_class);
FAKEMOD_EXPORT void fakemod_reset(int device_class);
}
