// The exports of a device-class module: its interface version and its two function tables
// (devices by number, devices by handle). No C++ exception leaves any of these functions.
#include <array>
#include <cstdint>
#include <memory>
#include <new>

#include "Device.h"
#include "module_iface.h"

// C linkage keeps the names unmangled for lookup by name, and default visibility exports them even
// when the rest is built hidden.
#define ZT_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace modiface;

// Declared ahead because both tables below take the address of module_version before its
// definition.
ZT_MODULE_EXPORT int module_version(int32_t* v);
ZT_MODULE_EXPORT const zt_module_slot* module_entry(void);
ZT_MODULE_EXPORT const zt_module_slot* module_entry1(void);

namespace {

// Builds a Device; the module code of the failure when that is not possible.
int make_device(const char* serial, std::unique_ptr<Device>& out) {
    try {
        // out changes only once construction has succeeded, so a failure leaves a table entry
        // empty and available.
        out = std::make_unique<Device>(serial);
        return CodeOk;
    } catch (int code) {
        return code;
    } catch (...) {  // memory exhausted: reported, never thrown through the C interface
        return CodeUnknown;
    }
}

}  // namespace

namespace v1 {

constexpr int kDevices = 16;
// This table is shared by all index-based functions and has no lock, so callers must serialize
// opening and closing with other use.
std::array<std::unique_ptr<Device>, kDevices> devices_;

// The entry at index, or null for an empty entry and for an index outside the table.
Device* at(int index) {
    if (index < 0 || index >= kDevices) return nullptr;
    return devices_[static_cast<size_t>(index)].get();
}

// Takes the lowest free entry: with 0, 1 and 2 open, closing 1 makes the next device number 1
// again, so an old number can come to mean another board. Indexes are 0 to 15 and failures
// negative, which lets one int carry both. A board that fails to open ends the search.
int module_init(const char* serial) {
    for (int i = 0; i < kDevices; ++i) {
        if (devices_[static_cast<size_t>(i)]) continue;
        const int rc = make_device(serial, devices_[static_cast<size_t>(i)]);
        return rc == CodeOk ? i : rc;
    }
    return CodeTableFull;
}

// Closing the same number twice returns CodeNotInitialized the second time, unless the entry has
// been filled again.
int module_exit(int index) {
    if (at(index) == nullptr) return CodeNotInitialized;
    devices_[static_cast<size_t>(index)].reset();
    return CodeOk;
}

int module_fpga_init(int index, const char* bitfile) {
    Device* d = at(index);
    return d ? d->fpga_init(bitfile) : CodeNotInitialized;
}

int module_fpga_reset(int index) {
    Device* d = at(index);
    return d ? d->fpga_reset() : CodeNotInitialized;
}

int module_fpga_register_set(int index, unsigned int address, unsigned int value) {
    Device* d = at(index);
    return d ? d->reg_set(address, value) : CodeNotInitialized;
}

int module_fpga_register_get(int index, unsigned int address, unsigned int* value) {
    Device* d = at(index);
    return d ? d->reg_get(address, value) : CodeNotInitialized;
}

long module_fifo_request_buffer_size(int index) {
    Device* d = at(index);
    return d ? d->req_buffer_size() : long{CodeNotInitialized};
}

long module_fifo_read(int index, unsigned char* buffer, long length) {
    Device* d = at(index);
    return d ? d->fifo_read(buffer, length) : long{CodeNotInitialized};
}

// Position is the contract: the order must match the Slot enum, because the casts hide any
// mismatch from the compiler. The nine entries fill slots 0 to 8; slots 9 to 16 are null.
const zt_module_slot module_iface[kSlotCount] = {
    to_slot(&module_init),
    to_slot(&module_exit),
    to_slot(&module_fpga_init),
    to_slot(&module_fpga_reset),
    to_slot(&module_fpga_register_set),
    to_slot(&module_fpga_register_get),
    to_slot(&module_fifo_request_buffer_size),
    to_slot(&module_fifo_read),
    to_slot(&::module_version),
};

}  // namespace v1

namespace v2 {

// The handle is the Device pointer itself, with no check. It must come from module_init of this
// table and not be used after module_exit.
Device* dev(void* handle) { return static_cast<Device*>(handle); }

// The caller owns the device until module_exit, and the number of devices has no table limit. On
// failure *handle is left untouched.
int module_init(const char* serial, void** handle) {
    std::unique_ptr<Device> d;
    const int rc = make_device(serial, d);
    if (rc != CodeOk) return rc;
    *handle = d.release();
    return CodeOk;
}

int module_exit(void* handle) {
    // A null handle does nothing here, since deleting null is allowed; the other functions need a
    // real device.
    delete dev(handle);
    return CodeOk;
}

int module_fpga_init(void* handle, const char* bitfile) { return dev(handle)->fpga_init(bitfile); }

int module_fpga_reset(void* handle) { return dev(handle)->fpga_reset(); }

int module_fpga_register_set(void* handle, unsigned int address, unsigned int value) {
    return dev(handle)->reg_set(address, value);
}

int module_fpga_register_get(void* handle, unsigned int address, unsigned int* value) {
    return dev(handle)->reg_get(address, value);
}

long module_fifo_request_buffer_size(void* handle) { return dev(handle)->req_buffer_size(); }

long module_fifo_read(void* handle, unsigned char* buffer, long length) {
    return dev(handle)->fifo_read(buffer, length);
}

// Flags other than 0 are refused and keep the earlier callback. The callback fires from within
// module_fifo_read, so context must stay valid until it is replaced or the device is closed.
int register_cbf(void* handle, void* context, zt_module_cbf callback, int flags) {
    return dev(handle)->set_cbf(context, callback, flags);
}

// Same order as the index-based table, plus slot 9 for the callback; slots 10 to 16, including
// SlotGetStatus, are null.
const zt_module_slot module_iface1[kSlotCount] = {
    to_slot(&module_init),
    to_slot(&module_exit),
    to_slot(&module_fpga_init),
    to_slot(&module_fpga_reset),
    to_slot(&module_fpga_register_set),
    to_slot(&module_fpga_register_get),
    to_slot(&module_fifo_request_buffer_size),
    to_slot(&module_fifo_read),
    to_slot(&::module_version),
    to_slot(&register_cbf),
};

}  // namespace v2

// Needs no open device, but v must have room for three values; this reports 0.3.3.
int module_version(int32_t* v) {
    v[0] = 0;
    v[1] = 3;
    v[2] = 3;
    return 0;
}

// The tables are static, so the returned pointer stays valid as long as the module is loaded and
// must not be freed.
const zt_module_slot* module_entry(void) { return v1::module_iface; }

const zt_module_slot* module_entry1(void) { return v2::module_iface1; }
