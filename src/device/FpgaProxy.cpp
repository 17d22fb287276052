/*
 * Connects the program to a real board through the function table of a loaded device-class module.
 * Each proxy constructor runs the same sequence: check the module's version, fetch the table for
 * its kind, open the board by serial, then configure the FPGA. Any failing step throws, so a
 * constructed proxy has an open board until its destructor calls the module's exit function. Later
 * calls look up a slot of the table, cast it to its function type and pass the stored index or
 * handle along. Register access and FIFO reads share one lock per proxy, while the other
 * operations go to the module without it.
 */
#include "device/FpgaProxy.h"

#include <cerrno>
#include <string>

#include "api/Exception.h"
#include "device/Library.h"
#include "api/Log.h"

using namespace modiface;

namespace fpga {

// The result points to a string literal, so callers neither free nor copy it. Codes without a
// case, zero and positive ones included, fall through to the last return; -15 does the same when
// with_status_text is false.
const char* module_code_text(int code, bool with_status_text) {
    switch (code) {
    case -1: return "unknown error";
    case -2: return "entity is not initialized";
    case -3: return "fpga init stage1 failed";
    case -4: return "fpga init stage2 failed";
    case -5: return "fpga init stage3 failed";
    case -6: return "fpga reset failed";
    case -7: return "could not write fpga register";
    case -8: return "could not read fpga register";
    case -9: return "device is already open";
    case -10: return "device with a given serial is not found";
    case -11: return "descriptor table is full. no device could be opened";
    case -12: return "communication timeout";
    case -13: return "low level library 1";
    case -14: return "low level library 2";
    case -15:
        if (with_status_text) return "selected status info not supported";
        break;
    case -20: return "connection to the device lost";
    default: break;
    }
    return "unkown error";
}

// The 0 shares the semaphore between threads of this process only, and the count of 1 lets one
// holder in at a time.
RegLock::RegLock() { ::sem_init(&sem_, 0, 1); }

RegLock::~RegLock() { ::sem_destroy(&sem_); }

// The semaphore knows no owner, so a thread that locks it twice blocks for good. Code that runs
// inside a FIFO read must therefore not call SetRegister, GetRegister or ReadFromPipe on the same
// proxy.
void RegLock::lock() {
    // A signal handler can end sem_wait early with EINTR; without the retry the caller would go on
    // without holding the lock.
    while (::sem_wait(&sem_) != 0 && errno == EINTR) {
    }
}

}  // namespace fpga

namespace {

// Holds the lock for a scope, so it is released on a return and on an exception alike. A copy
// would post twice and raise the count to 2, letting two threads in at once, hence no copying.
class LockGuard {
public:
    explicit LockGuard(fpga::RegLock& l) : l_(l) { l_.lock(); }
    ~LockGuard() { l_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    fpga::RegLock& l_;
};

// Everything that tells the three proxies apart in their binding: texts, entry, minimum.
struct ProxyTraits {
    const char* prefix;
    const char* no_version;
    const char* version_prefix;
    const char* version_minimum_text;
    // Compared with the second number of the module's version; it has to agree with the version
    // named in version_minimum_text, which is only text.
    int minimum_minor;
    const char* entry_symbol;
    const char* no_entry;
    const char* init_failed;
    const char* fpga_failed;
    // Passed to module_code_text, where it decides whether -15 gets its own text.
    bool status_text;
};

// The initialisers are positional and mostly of one type, so two swapped texts would still
// compile; keep them in the order of the fields.
const ProxyTraits kProxy{
    "fpgaproxy: ",
    "src/FpgaProxy[130]: Could not get version string of library",
    "src/FpgaProxy[140]: ",
    "] is not supported. please use >= v0.1.0 device modules",
    1,
    "module_entry",
    "src/FpgaProxy[150]: could not get fpga iface from the library",
    "src/FpgaProxy[158]: could not initialize module iface: ",
    "src/FpgaProxy[169]: Could not initialize fpga",
    false,
};

const ProxyTraits kProxy1{
    "fpgaproxy1: ",
    "src/FpgaProxy1[130]: Could not get version string of library",
    "src/FpgaProxy1[140]: ",
    "] is not supported. please use >= v0.2.0 device modules",
    2,
    "module_entry1",
    "src/FpgaProxy1[150]: could not get fpga iface from the library",
    "src/FpgaProxy1[158]: could not initialize module iface: ",
    "src/FpgaProxy1[168]: Could not initialize fpga",
    false,
};

// The one set with status_text true, matching the proxy that offers GetStatus.
const ProxyTraits kProxy2{
    "FpgaProxy2: ",
    "src/FpgaProxy2[123]: Could not get version string of library",
    "src/FpgaProxy2[133]: ",
    "] is not supported. please use >= v0.2.0 device modules",
    2,
    "module_entry2",
    "src/FpgaProxy2[142]: could not get fpga iface from the library",
    "src/FpgaProxy2[150]: could not initialize module iface: ",
    "src/FpgaProxy2[160]: Could not initialize fpga",
    true,
};

// Checks the module's interface version and answers its table of the proxy's kind.
const zt_module_slot* bind_table(Library& lib, const ProxyTraits& t) {
    auto version = reinterpret_cast<zt_module_version_fn>(lib.sym("module_version"));
    if (version == nullptr) throw error::DeviceClassLoad(t.no_version);
    // A version function that writes nothing leaves 0.0.0, which is refused because the minimum
    // minor numbers in use are 1 and 2.
    int32_t v[3] = {0, 0, 0};
    version(v);
    // (minor, patch) compared as a pair against (minimum, 0); any major but 0 is refused.
    const bool ok = v[0] == 0 && (v[1] > t.minimum_minor || (v[1] == t.minimum_minor && v[2] >= 0));
    if (!ok) {
        // version_minimum_text closes the bracket opened here: version 0.1.3 gives "library
        // version [0.1.3] is not supported" and so on.
        const std::string text = std::string(t.version_prefix) + "library version [" + std::to_string(v[0]) +
                                 "." + std::to_string(v[1]) + "." + std::to_string(v[2]) +
                                 t.version_minimum_text;
        throw error::DeviceClassVersion(text.c_str());
    }
    // Looked up only after the version has passed, so the table of an unsupported module is never
    // requested.
    auto entry = reinterpret_cast<zt_module_entry_fn>(lib.sym(t.entry_symbol));
    if (entry == nullptr) throw error::DeviceClassLoad(t.no_entry);
    return entry();
}

std::string init_failure(const ProxyTraits& t, int code) {
    return std::string(t.init_failed) + fpga::module_code_text(code, t.status_text);
}

// Opens the board through a handle-based table and configures its FPGA; the handle.
void* open_by_handle(const zt_module_slot* iface, const ProxyTraits& t, const char* serial,
                     const char* firmware) {
    log<Log1::Debug>("%strying to initialize module iface with [%s]\n", t.prefix, serial);
    void* device = nullptr;
    // The module reports failure by a negative code and hands the handle back through the second
    // argument.
    const int rc = from_slot<handle_fn::init_t>(iface[SlotInit])(serial, &device);
    if (rc < 0) throw error::NoDeviceFound(init_failure(t, rc).c_str());
    log<Log1::Debug>("%smodule iface initialized\n", t.prefix);
    log<Log1::Debug>("%strying to initialize fpga with [%s]\n", t.prefix, firmware);
    if (from_slot<handle_fn::fpga_init_t>(iface[SlotFpgaInit])(device, firmware) < 0) {
        // The constructor that called this is about to fail, so its destructor will not run; the
        // board has to be closed here or it would stay open.
        from_slot<handle_fn::exit_t>(iface[SlotExit])(device);
        throw error::FpgaInit(t.fpga_failed);
    }
    log<Log1::Debug>("%sfpga initialized\n", t.prefix);
    return device;
}

// The returned function captures the slot and the handle by value, so it does not depend on the
// proxy object, but it must not be called once the device has been closed. An empty slot yields a
// function that answers -1, which spares callers a null check.
std::function<int(void*, zt_module_cbf, int)> cbf_forwarder(const zt_module_slot* iface, void* device) {
    auto fn = from_slot<handle_fn::register_cbf_t>(iface[SlotRegisterCbf]);
    if (fn == nullptr) return [](void*, zt_module_cbf, int) { return -1; };
    return [fn, device](void* priv, zt_module_cbf cb, int flags) { return fn(device, priv, cb, flags); };
}

}  // namespace

// ---- FpgaProxy: index-based table ----

FpgaProxy::FpgaProxy(std::shared_ptr<Library> lib, const char* serial, const char* firmware)
    : lib_(std::move(lib)) {
    iface_ = bind_table(*lib_, kProxy);
    log<Log1::Debug>("%strying to initialize module iface with [%s]\n", kProxy.prefix, serial);
    const int index = from_slot<index_fn::init_t>(iface_[SlotInit])(serial);
    // A failed open is a DeviceClassInit here but a NoDeviceFound in open_by_handle, which matters
    // to code that catches them separately.
    if (index < 0) throw error::DeviceClassInit(init_failure(kProxy, index).c_str());
    device_ = index;
    log<Log1::Debug>("%smodule iface initialized\n", kProxy.prefix);
    log<Log1::Debug>("%strying to initialize fpga with [%s]\n", kProxy.prefix, firmware);
    if (from_slot<index_fn::fpga_init_t>(iface_[SlotFpgaInit])(device_, firmware) < 0) {
        // As in open_by_handle, the destructor does not run after a throw from the constructor, so
        // the opened index is given back first.
        from_slot<index_fn::exit_t>(iface_[SlotExit])(device_);
        throw error::FpgaInit(kProxy.fpga_failed);
    }
    log<Log1::Debug>("%sfpga initialized\n", kProxy.prefix);
    initialized = true;
}

// Members are destroyed after this body, so lib_ still holds the Library while the module's exit
// function runs.
FpgaProxy::~FpgaProxy() { from_slot<index_fn::exit_t>(iface_[SlotExit])(device_); }

bool FpgaProxy::InitFPGA(const char* firmware) {
    return from_slot<index_fn::fpga_init_t>(iface_[SlotFpgaInit])(device_, firmware) != 0;
}

bool FpgaProxy::ResetFPGA() { return from_slot<index_fn::fpga_reset_t>(iface_[SlotFpgaReset])(device_) != 0; }

bool FpgaProxy::SetRegister(unsigned int address, Fpga_::RegData value) {
    LockGuard g(lock_);
    // The module's 0 means success and becomes true.
    return from_slot<index_fn::register_set_t>(iface_[SlotRegisterSet])(device_, address, value) == 0;
}

bool FpgaProxy::GetRegister(unsigned int address, Fpga_::RegData& value) {
    LockGuard g(lock_);
    return from_slot<index_fn::register_get_t>(iface_[SlotRegisterGet])(device_, address, &value.value) == 0;
}

// FpgaReader asks for this once, in its constructor, and allocates its read buffer with that size.
uint64_t FpgaProxy::GetRequiredBufferSize() {
    return static_cast<uint64_t>(
        from_slot<index_fn::fifo_request_buffer_size_t>(iface_[SlotFifoRequestBufferSize])(device_));
}

// The module's result is passed on unchanged: FpgaReader takes a negative value as a lost board
// and any other as the number of bytes read. Register access from other threads waits until the
// read returns.
long FpgaProxy::ReadFromPipe(unsigned char* buffer, long length) {
    LockGuard g(lock_);
    return from_slot<index_fn::fifo_read_t>(iface_[SlotFifoRead])(device_, buffer, length);
}

// ---- FpgaProxy1 and FpgaProxy2: handle-based tables ----

FpgaProxy1::FpgaProxy1(std::shared_ptr<Library> lib, const char* serial, const char* firmware)
    : lib_(std::move(lib)) {
    iface_ = bind_table(*lib_, kProxy1);
    device_ = open_by_handle(iface_, kProxy1, serial, firmware);
    register_cbf_ = cbf_forwarder(iface_, device_);
    initialized = true;
}

FpgaProxy2::FpgaProxy2(std::shared_ptr<Library> lib, const char* serial, const char* firmware)
    : lib_(std::move(lib)) {
    iface_ = bind_table(*lib_, kProxy2);
    device_ = open_by_handle(iface_, kProxy2, serial, firmware);
    register_cbf_ = cbf_forwarder(iface_, device_);
    auto status = from_slot<handle_fn::get_status_t>(iface_[SlotGetStatus]);
    // A local copy lets the lambda capture the handle itself instead of this.
    void* device = device_;
    // A module may leave the status slot empty; GetStatus then answers -1 and leaves the output
    // untouched.
    if (status == nullptr)
        get_status_ = [](int, void*) { return -1; };
    else
        get_status_ = [status, device](int kind, void* out) { return status(device, kind, out); };
    initialized = true;
}

// Both handle proxies share these bodies; the class differs only in what it stores.
#define ZT_HANDLE_PROXY_OPS(Proxy)                                                                          \
    Proxy::~Proxy() { from_slot<handle_fn::exit_t>(iface_[SlotExit])(device_); }                           \
    bool Proxy::InitFPGA(const char* firmware) {                                                            \
        return from_slot<handle_fn::fpga_init_t>(iface_[SlotFpgaInit])(device_, firmware) != 0;             \
    }                                                                                                       \
    bool Proxy::ResetFPGA() { return from_slot<handle_fn::fpga_reset_t>(iface_[SlotFpgaReset])(device_) != 0; } \
    bool Proxy::SetRegister(unsigned int address, Fpga_::RegData value) {                                   \
        LockGuard g(lock_);                                                                                 \
        return from_slot<handle_fn::register_set_t>(iface_[SlotRegisterSet])(device_, address, value) == 0; \
    }                                                                                                       \
    bool Proxy::GetRegister(unsigned int address, Fpga_::RegData& value) {                                  \
        LockGuard g(lock_);                                                                                 \
        return from_slot<handle_fn::register_get_t>(iface_[SlotRegisterGet])(device_, address,             \
                                                                             &value.value) == 0;           \
    }                                                                                                       \
    uint64_t Proxy::GetRequiredBufferSize() {                                                               \
        return static_cast<uint64_t>(                                                                       \
            from_slot<handle_fn::fifo_request_buffer_size_t>(iface_[SlotFifoRequestBufferSize])(device_));  \
    }                                                                                                       \
    long Proxy::ReadFromPipe(unsigned char* buffer, long length) {                                          \
        LockGuard g(lock_);                                                                                 \
        return from_slot<handle_fn::fifo_read_t>(iface_[SlotFifoRead])(device_, buffer, length);            \
    }                                                                                                       \
    int Proxy::register_cbf(void* priv, void (*callback)(void*, int), int flags) {                         \
        return register_cbf_(priv, callback, flags);                                                        \
    }

// The macro needs iface_, device_, lock_ and register_cbf_ under these names in both classes, and
// a change to it alters both.
ZT_HANDLE_PROXY_OPS(FpgaProxy1)
ZT_HANDLE_PROXY_OPS(FpgaProxy2)
#undef ZT_HANDLE_PROXY_OPS

int FpgaProxy2::GetStatus(int kind, void* out) { return get_status_(kind, out); }

unsigned int FpgaProxy2::GetUsedMemKb() {
    // The status result is ignored, so this start value is what callers get when the query writes
    // nothing, as with an empty status slot.
    uint32_t value = 0;
    (void)GetStatus(0, &value);
    return value;
}
