#pragma once
// The process-wide table of open devices: handle -> owning facade pointer.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/Desc.h"
#include "common/GenId.h"
#include "api/iFacade.h"
#include "ztTDC.h"

class DeviceTable {
public:
    DeviceTable() = default;
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;
    ~DeviceTable();

    // Non-owning; null when no device has this handle. The lock is held only for the lookup.
    iSuperFacade* get(DevDesc d);
    // Takes ownership of `f` (also when it throws) and answers its new handle number.
    int insert(iSuperFacade* f);
    // Erases and destroys the device: 0, or -10 when the handle names no device, or
    // kReleasedFromLibraryThread (nothing changed) when called on a thread of the library (a
    // callback of any device). The facade is destroyed outside the table lock, so a callback of
    // that device may still call any export while its threads are joined; the number becomes
    // free only after the destruction.
    int release(DevDesc d);
    static constexpr int kReleasedFromLibraryThread = -11;
    std::size_t size();

private:
    // Lock order: table mutex, then the id generator's own mutex.
    std::mutex m_;
    std::unordered_map<DevDesc, std::unique_ptr<iSuperFacade>, DescHash, DescEqual> table_;
    GenId ids_;
};

// The table every export uses.
DeviceTable& device_table();

iSuperFacade* get_device_by_index(DevDesc d);
int insert_and_get_index(iSuperFacade* f);
int release_device(DevDesc d);

// State of the single-device interface: its default device handle, its one legacy histogram
// pipe (both -10 while none is open) and the stored copy of the default device's format.
DevDesc get_default_device() noexcept;
void set_default_device(DevDesc d) noexcept;
PipeDesc get_legacy_histo_pipe() noexcept;
void set_legacy_histo_pipe(PipeDesc p) noexcept;
zt_tdc_format get_default_format() noexcept;
void set_default_format(const zt_tdc_format& f) noexcept;
