#include "api/DeviceTable.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include "api/Log.h"
#include "device/Runnable.h"

// Thread use: `facade` is set at insertion and reset only by retire(), after the last lease
// has ended; `leases` and its condition are guarded by `m`.
struct DeviceTable::Slot {
    explicit Slot(std::unique_ptr<iSuperFacade> f) : facade(std::move(f)) {}
    std::unique_ptr<iSuperFacade> facade;
    std::mutex m;
    std::condition_variable idle;
    unsigned leases = 0;
};

DeviceTable::Lease::~Lease() {
    if (!slot_) return;
    std::lock_guard<std::mutex> lk(slot_->m);
    if (--slot_->leases == 0) slot_->idle.notify_all();
}

iSuperFacade* DeviceTable::Lease::get() const { return slot_ ? slot_->facade.get() : nullptr; }

DeviceTable::~DeviceTable() { release_all(); }

void DeviceTable::release_all() { release_every_device(false); }

void DeviceTable::close() { release_every_device(true); }

void DeviceTable::release_every_device(bool close_table) {
    // Retired outside the lock, like a release.
    std::unordered_map<DevDesc, std::shared_ptr<Slot>, DescHash, DescEqual> rest;
    {
        std::lock_guard<std::mutex> lk(m_);
        // Under the same lock as the swap: a device is either taken along here or refused.
        if (close_table) closed_ = true;
        rest.swap(table_);
    }
    for (auto& [d, slot] : rest) {
        retire(std::move(slot));
        ids_.ret_id(d.id);
    }
}

void DeviceTable::retire(std::shared_ptr<Slot> slot) {
    // A call waiting in a read would hold the release for its whole time-out.
    slot->facade->close_reads();
    {
        std::unique_lock<std::mutex> lk(slot->m);
        slot->idle.wait(lk, [&] { return slot->leases == 0; });
    }
    slot->facade.reset();
}

iSuperFacade* DeviceTable::get(DevDesc d) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = table_.find(d);
    return it == table_.end() ? nullptr : it->second->facade.get();
}

DeviceTable::Lease DeviceTable::lease(DevDesc d) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = table_.find(d);
    if (it == table_.end()) return Lease();
    // Counted under the table lock: a release that erases the device afterwards sees it.
    {
        std::lock_guard<std::mutex> slk(it->second->m);
        ++it->second->leases;
    }
    return Lease(it->second);
}

int DeviceTable::insert(iSuperFacade* f) {
    std::unique_ptr<iSuperFacade> owned(f);
    // Made before the lock is taken; when it cannot be made, `owned` still has the facade.
    auto slot = std::make_shared<Slot>(std::move(owned));
    std::unique_lock<std::mutex> lk(m_);
    if (closed_) {
        // The process is exiting: the device is torn down here, on the initialising thread.
        lk.unlock();
        slot->facade.reset();
        return kClosed;
    }
    const int id = ids_.take_id();
    try {
        // Room first: then only the node allocation can fail, and that happens before the
        // facade moves into the map, so a failure never destroys it under the lock.
        table_.reserve(table_.size() + 1);
        table_.emplace(DevDesc(id), slot);
    } catch (...) {
        // Hand the number back; the facade is destroyed after the lock is released.
        ids_.ret_id(id);
        lk.unlock();
        slot.reset();
        throw;
    }
    return id;
}

int DeviceTable::release(DevDesc d) {
    std::shared_ptr<Slot> doomed;
    {
        std::lock_guard<std::mutex> lk(m_);
        auto it = table_.find(d);
        if (it == table_.end()) return -10;
        // A release on a thread of the library (a callback) would join the thread it runs on
        // when it names that thread's device, and could wait for ever on a callback of another
        // device that releases this one's: refused, whichever device it names.
        if (mt::on_library_thread()) {
            log<Log1::Error>("src/DeviceTable: A device cannot be released from a callback\n");
            return kReleasedFromLibraryThread;
        }
        doomed = std::move(it->second);
        table_.erase(it);
    }
    retire(std::move(doomed));
    ids_.ret_id(d.id);
    return 0;
}

std::size_t DeviceTable::size() {
    std::lock_guard<std::mutex> lk(m_);
    return table_.size();
}

namespace {
void release_devices_at_exit() { device_table().close(); }
} // namespace

DeviceTable& device_table() {
    // Never destroyed: when a callback ends the process with exit(), another thread may be
    // inside an export, looking a handle up, until the process is gone. Only its devices are
    // released at exit, at the point a static table's destructor would have run.
    static DeviceTable* const table = [] {
        auto* t = new DeviceTable;
        std::atexit(release_devices_at_exit);
        return t;
    }();
    return *table;
}

iSuperFacade* get_device_by_index(DevDesc d) { return device_table().get(d); }
DeviceTable::Lease lease_device(DevDesc d) { return device_table().lease(d); }
int insert_and_get_index(iSuperFacade* f) { return device_table().insert(f); }
int release_device(DevDesc d) { return device_table().release(d); }

namespace {
std::atomic<int> g_default_device{-10};
std::mutex g_format_mutex;
zt_tdc_format g_default_format{};
std::atomic<int> g_legacy_histo_pipe{-10};
} // namespace

DevDesc get_default_device() noexcept { return DevDesc(g_default_device.load()); }
void set_default_device(DevDesc d) noexcept { g_default_device.store(d.id); }
PipeDesc get_legacy_histo_pipe() noexcept { return PipeDesc(g_legacy_histo_pipe.load()); }
void set_legacy_histo_pipe(PipeDesc p) noexcept { g_legacy_histo_pipe.store(p.id); }

zt_tdc_format get_default_format() noexcept {
    std::lock_guard<std::mutex> lk(g_format_mutex);
    return g_default_format;
}
void set_default_format(const zt_tdc_format& f) noexcept {
    std::lock_guard<std::mutex> lk(g_format_mutex);
    g_default_format = f;
}
