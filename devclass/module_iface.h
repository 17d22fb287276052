#pragma once
// Binary interface between libztTDC's loader and a device-class module.
//
// A module exports, with C linkage:
//   int module_version(int32_t v[3]);          major, minor, patch of this interface
//   const zt_module_slot* module_entry(void);   index-based table (devices by number)
//   const zt_module_slot* module_entry1(void);  handle-based table with callback registration
//   const zt_module_slot* module_entry2(void);  handle-based table with the status query (optional)
// Each table is 17 untyped function-pointer slots; the signature of a slot depends on the
// table kind, so both sides cast through the typedefs below and nothing else.
#include <cstdint>

extern "C" {
typedef void (*zt_module_slot)(void);
typedef void (*zt_module_cbf)(void* priv, int code);
typedef int (*zt_module_version_fn)(int32_t* v);
typedef const zt_module_slot* (*zt_module_entry_fn)(void);
}

namespace modiface {

// The module's side is built with 64-bit long: the FIFO functions pass byte counts as long.
static_assert(sizeof(long) == 8, "the module interface needs a 64-bit long");

constexpr int kSlotCount = 17;

enum Slot : int {
    SlotInit = 0,
    SlotExit = 1,
    SlotFpgaInit = 2,
    SlotFpgaReset = 3,
    SlotRegisterSet = 4,
    SlotRegisterGet = 5,
    SlotFifoRequestBufferSize = 6,
    SlotFifoRead = 7,
    SlotVersion = 8,
    SlotRegisterCbf = 9,
    SlotGetStatus = 10,
};

// Index-based table (module_entry): every operation but init names the device by its number.
namespace index_fn {
using init_t = int (*)(const char* serial);
using exit_t = int (*)(int index);
using fpga_init_t = int (*)(int index, const char* bitfile);
using fpga_reset_t = int (*)(int index);
using register_set_t = int (*)(int index, unsigned int address, unsigned int value);
using register_get_t = int (*)(int index, unsigned int address, unsigned int* value);
using fifo_request_buffer_size_t = long (*)(int index);
using fifo_read_t = long (*)(int index, unsigned char* buffer, long length);
}  // namespace index_fn

// Handle-based tables (module_entry1, module_entry2): the module's device object as handle.
namespace handle_fn {
using init_t = int (*)(const char* serial, void** handle);
using exit_t = int (*)(void* handle);
using fpga_init_t = int (*)(void* handle, const char* bitfile);
using fpga_reset_t = int (*)(void* handle);
using register_set_t = int (*)(void* handle, unsigned int address, unsigned int value);
using register_get_t = int (*)(void* handle, unsigned int address, unsigned int* value);
using fifo_request_buffer_size_t = long (*)(void* handle);
using fifo_read_t = long (*)(void* handle, unsigned char* buffer, long length);
using register_cbf_t = int (*)(void* handle, void* priv, zt_module_cbf callback, int flags);
using get_status_t = int (*)(void* handle, int kind, void* out);
}  // namespace handle_fn

// Module codes: 0 (or a count, an index) is success, these are the failures.
enum Code : int {
    CodeOk = 0,
    CodeUnknown = -1,
    CodeNotInitialized = -2,
    CodeFpgaInitStage1 = -3,
    CodeFpgaInitStage2 = -4,
    CodeFpgaInitStage3 = -5,
    CodeFpgaReset = -6,
    CodeRegisterWrite = -7,
    CodeRegisterRead = -8,
    CodeAlreadyOpen = -9,
    CodeNoSuchSerial = -10,
    CodeTableFull = -11,
    CodeTimeout = -12,
    CodeLowLevel1 = -13,
    CodeLowLevel2 = -14,
    CodeStatusNotSupported = -15,
    CodeConnectionLost = -20,
};

// The only code a module passes to the end-of-exposure callback.
constexpr int kEndOfExposure = 4;

template <class F>
inline zt_module_slot to_slot(F f) {
    return reinterpret_cast<zt_module_slot>(f);
}
template <class F>
inline F from_slot(zt_module_slot s) {
    return reinterpret_cast<F>(s);
}

}  // namespace modiface
