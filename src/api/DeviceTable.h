#pragma once
// The process-wide table of open devices: handle -> owning facade pointer.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/Desc.h"
#include "common/EndingMutex.h"
#include "common/GenId.h"
#include "api/iFacade.h"
#include "ztTDC.h"

class DeviceTable {
    struct Slot;

public:
    // One export's use of a device: while a lease lives, its device is not torn down. Moved,
    // never copied; an empty lease names no device.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& o) noexcept : slot_(std::move(o.slot_)) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        iSuperFacade* get() const;
        explicit operator bool() const { return slot_ != nullptr; }

    private:
        friend class DeviceTable;
        explicit Lease(std::shared_ptr<Slot> s) : slot_(std::move(s)) {}
        std::shared_ptr<Slot> slot_;
    };

    DeviceTable() = default;
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;
    ~DeviceTable();

    // Releases every device, each as release() does; the table stays usable.
    void release_all();
    // At process exit: releases every device as release_all() does and takes no device from
    // then on (insert() answers kClosed), so that none opened on another thread meanwhile
    // outlives the release and calls back into the exiting program.
    void close();

    // Non-owning; null when no device has this handle. The lock is held only for the lookup,
    // and nothing keeps the device: for exports, use lease().
    iSuperFacade* get(DevDesc d);
    // The device of this handle for the length of one call; empty when no device has it.
    Lease lease(DevDesc d);
    // Takes ownership of `f` (also when it throws) and answers its new handle number; once the
    // table is closed, destroys `f` (joining its threads) and answers kClosed.
    int insert(iSuperFacade* f);
    static constexpr int kClosed = -10;
    // Erases and destroys the device: 0, or -10 when the handle names no device, or
    // kReleasedFromLibraryThread (nothing changed) when called on a thread of the library (a
    // callback of any device). Once erased, no lookup finds the device; its waiting reads are
    // ended (-10), then the release waits until every call that leased it has returned, and
    // only then destroys it, outside the table lock (its callbacks may still call exports while
    // its threads are joined: those answer -10). The number becomes free after the destruction.
    int release(DevDesc d);
    static constexpr int kReleasedFromLibraryThread = -11;
    std::size_t size();

private:
    void release_every_device(bool close_table);
    // Ends the device's waiting reads, waits out its leases, then destroys it.
    static void retire(std::shared_ptr<Slot> slot);

    // Lock order: table mutex, then the id generator's own mutex, or a slot's mutex.
    mt2::EndingMutex m_;
    std::unordered_map<DevDesc, std::shared_ptr<Slot>, DescHash, DescEqual> table_;
    bool closed_ = false;  // guarded by m_
    GenId ids_;
};

// The table every export uses. It lives until the process is gone; the devices still in it
// when the process exits are released then.
DeviceTable& device_table();

iSuperFacade* get_device_by_index(DevDesc d);
DeviceTable::Lease lease_device(DevDesc d);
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
