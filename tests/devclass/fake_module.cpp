// A fake device-class module. Compile definitions choose its class number (FAKE_CLASS), which
// exports it has (FAKE_VERSION, FAKE_ENTRY, FAKE_ENTRY1, FAKE_ENTRY2), the version it reports
// unless the test sets one (FAKE_MAJOR, FAKE_MINOR, FAKE_PATCH) and an init failure built in
// (FAKE_INIT_CODE). The rest is scripted at run time through fake_module_state.h.
// Each variant uses only some of the functions below.
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"

#include <cstring>
#include <thread>

#include "fake_module_state.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace modiface;

namespace {

// Looks the state up anew on each call instead of keeping the pointer, because fakemod_reset
// replaces the object. A call made after a reset therefore sees the fresh script, even though the
// module stayed loaded.
FakeModuleState& st() { return *fakemod_state(FAKE_CLASS); }

__attribute__((constructor)) void on_load() { ++st().loads; }
__attribute__((destructor)) void on_unload() { ++st().unloads; }

// Marks a call in progress; yields once so that overlapping calls would show.
struct InCall {
    InCall() {
        const int n = ++st().in_call;
        int m = st().max_in_call;
        // Raises the maximum without a lock. With n = 2 and m = 1 the exchange stores 2; if
        // another thread stored 3 first, the failed exchange reloads m with 3 and the loop ends.
        while (n > m && !st().max_in_call.compare_exchange_weak(m, n)) {
        }
        std::this_thread::yield();
    }
    ~InCall() { --st().in_call; }
};

int init_common(const char* serial) {
    ++st().inits;
    {
        std::lock_guard<std::mutex> lk(st().m);
        // A null serial is recorded as an empty text, since a std::string must not be assigned
        // from a null pointer.
        st().last_serial = serial ? serial : "";
    }
#ifdef FAKE_INIT_CODE
    // A built-in code takes the place of the scripted init_code, but the attempt has already been
    // counted and its serial recorded.
    return FAKE_INIT_CODE;
#else
    return st().init_code;
#endif
}

int fpga_init_common(const char* firmware) {
    ++st().fpga_inits;
    std::lock_guard<std::mutex> lk(st().m);
    st().last_firmware = firmware ? firmware : "";
    return st().fpga_init_code;
}

int reg_set_common(unsigned a, unsigned v) {
    // Declared before the lock guard, so callers still waiting for the mutex count as being in the
    // call. Declared after it, the mutex itself would hide any overlap.
    InCall c;
    if (st().reg_set_code != 0) return st().reg_set_code;
    std::lock_guard<std::mutex> lk(st().m);
    st().registers[a] = v;
    return 0;
}

int reg_get_common(unsigned a, unsigned* v) {
    InCall c;
    if (st().reg_get_code != 0) return st().reg_get_code;
    // Reading a register that was not set before inserts it into the map and yields 0.
    std::lock_guard<std::mutex> lk(st().m);
    *v = st().registers[a];
    return 0;
}

long read_common(unsigned char* buffer, long length) {
    InCall c;
    ++st().reads;
    const long r = st().read_result;
    // A negative result is passed on before the buffer or the callback is touched.
    if (r < 0) return r;
    // Delivers the smaller of the scripted result and the room offered: a result of 5000 with
    // length 4096 fills and returns 4096.
    const long n = r < length ? r : length;
    std::memset(buffer, 0xA5, static_cast<size_t>(n));
    // Runs on the reading thread before the read returns, so the callback sees a filled buffer and
    // the call still counts as in progress.
    if (st().read_fires_cbf && st().cbf) st().cbf(st().cbf_priv, kEndOfExposure);
    return n;
}

// ---- index table ----
int i_init(const char* serial) {
    const int rc = init_common(serial);
    // A negative code is the failure; otherwise the index is the answer, so a positive init_code
    // is not visible here.
    return rc < 0 ? rc : st().next_index;
}
int i_exit(int index) {
    ++st().exits;
    st().last_exit_device = index;
    return 0;
}
int i_fpga_init(int, const char* firmware) { return fpga_init_common(firmware); }
int i_fpga_reset(int) {
    ++st().fpga_resets;
    return st().fpga_reset_code;
}
int i_reg_set(int, unsigned a, unsigned v) { return reg_set_common(a, v); }
int i_reg_get(int, unsigned a, unsigned* v) { return reg_get_common(a, v); }
long i_buf(int) { return st().buffer_size; }
long i_read(int, unsigned char* b, long n) { return read_common(b, n); }

// ---- handle tables ----
int device_token;  // the handle the fake hands out

int h_init(const char* serial, void** handle) {
    const int rc = init_common(serial);
    // The caller's handle is written on success alone. Each success hands out the same address, so
    // handles don't tell devices apart.
    if (rc >= 0) *handle = &device_token;
    return rc;
}
int h_exit(void* h) {
    ++st().exits;
    st().last_exit_device = reinterpret_cast<intptr_t>(h);
    return 0;
}
int h_fpga_init(void*, const char* firmware) { return fpga_init_common(firmware); }
int h_fpga_reset(void*) {
    ++st().fpga_resets;
    return st().fpga_reset_code;
}
int h_reg_set(void*, unsigned a, unsigned v) { return reg_set_common(a, v); }
int h_reg_get(void*, unsigned a, unsigned* v) { return reg_get_common(a, v); }
long h_buf(void*) { return st().buffer_size; }
long h_read(void*, unsigned char* b, long n) { return read_common(b, n); }
int h_register_cbf(void*, void* priv, zt_module_cbf cb, int flags) {
    // Refused before anything is stored, so an earlier registration stays in force.
    if (flags != 0) return -1;
    st().cbf = cb;
    st().cbf_priv = priv;
    return 0;
}
int h_status(void*, int kind, void* out) {
    // Kinds other than 0 leave the output alone but still answer with status_code.
    if (kind == 0) std::memcpy(out, &st().status_value, sizeof(uint32_t));
    return st().status_code;
}

// Static storage starts out zeroed, so slots that the entry functions do not fill stay null.
zt_module_slot index_table[kSlotCount];
zt_module_slot handle_table[kSlotCount];

}  // namespace

#ifdef FAKE_VERSION
FAKE_EXPORT int module_version(int32_t* v) {
    if (st().version_set) {
        std::memcpy(v, st().version, sizeof st().version);
    } else {
        v[0] = FAKE_MAJOR;
        v[1] = FAKE_MINOR;
        v[2] = FAKE_PATCH;
    }
    return 0;
}
#endif

#ifdef FAKE_ENTRY
FAKE_EXPORT const zt_module_slot* module_entry(void) {
    // The position in this list is the slot number, because the list is copied as a block. Entries
    // must keep the slot order.
    const zt_module_slot t[] = {to_slot(&i_init),        to_slot(&i_exit),    to_slot(&i_fpga_init),
                                to_slot(&i_fpga_reset),  to_slot(&i_reg_set), to_slot(&i_reg_get),
                                to_slot(&i_buf),         to_slot(&i_read)};
    std::memcpy(index_table, t, sizeof t);
    return index_table;
}
#endif

#if defined(FAKE_ENTRY1) || defined(FAKE_ENTRY2)
static const zt_module_slot* handle_entry() {
    const zt_module_slot t[] = {to_slot(&h_init),       to_slot(&h_exit),    to_slot(&h_fpga_init),
                                to_slot(&h_fpga_reset), to_slot(&h_reg_set), to_slot(&h_reg_get),
                                to_slot(&h_buf),        to_slot(&h_read)};
    std::memcpy(handle_table, t, sizeof t);
    // Decided on each entry call, so a test must set the null-slot flags before the module's entry
    // function is called.
    handle_table[SlotRegisterCbf] = st().null_register_cbf_slot ? nullptr : to_slot(&h_register_cbf);
    handle_table[SlotGetStatus] = st().null_status_slot ? nullptr : to_slot(&h_status);
    return handle_table;
}
#endif

#ifdef FAKE_ENTRY1
FAKE_EXPORT const zt_module_slot* module_entry1(void) { return handle_entry(); }
#endif
#ifdef FAKE_ENTRY2
FAKE_EXPORT const zt_module_slot* module_entry2(void) { return handle_entry(); }
#endif
