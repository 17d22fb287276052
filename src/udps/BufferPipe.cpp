// The pipe registry: registration, reads and closes, the event caches and the broadcasts.
// Opening a pipe of each kind is in PipeCtor.cpp.
#include "udps/BufferPipe.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <new>
#include <utility>

#include "api/Exception.h"
#include "udps/PipeTypeDispatcher.h"

// ---- the registry ----

namespace {
// Passes over the pipes running on this thread: the user's callbacks run inside them, holding
// a registry's pipe-list or used-memory lock.
thread_local unsigned t_passes = 0;

struct PassMark {
    PassMark() noexcept { ++t_passes; }
    ~PassMark() { --t_passes; }
    PassMark(const PassMark&) = delete;
    PassMark& operator=(const PassMark&) = delete;
};
} // namespace

bool BufferPipeList::inside_pass() noexcept { return t_passes != 0; }

void BufferPipeList::refuse_inside_pass() {
    if (inside_pass())
        throw error::NotReady("src/BufferPipe: Pipes cannot be opened or closed from a pipe callback");
}

BufferPipeList::BufferPipeList() = default;

class BufferPipeList::ReadInFlight {
public:
    explicit ReadInFlight(BufferPipeList& r) : r_(r) {
        std::lock_guard<std::mutex> l(r_.reads_mutex_);
        ++r_.reads_;
    }
    ~ReadInFlight() {
        // Notified under the lock: once it is released the destructor may go on, and this
        // read touches the registry no more.
        std::lock_guard<std::mutex> l(r_.reads_mutex_);
        --r_.reads_;
        r_.reads_left_.notify_all();
    }
    ReadInFlight(const ReadInFlight&) = delete;
    ReadInFlight& operator=(const ReadInFlight&) = delete;

private:
    BufferPipeList& r_;
};

BufferPipeList::~BufferPipeList() {
    // Wake every read still waiting, then wait until each has left.
    for (auto& [id, p] : pipes_)
        p->shutdown();
    for (auto& [id, p] : retired_)
        p->shutdown();
    {
        std::unique_lock<std::mutex> l(reads_mutex_);
        reads_left_.wait(l, [this] { return reads_ == 0; });
    }
    opt_.reset();
    opt_count_ = 0;
    used_mem_.clear();
    retired_.clear();
    pipes_.clear();
}

unsigned BufferPipeList::reads_in_flight() {
    std::lock_guard<std::mutex> l(reads_mutex_);
    return reads_;
}

void BufferPipeList::close_reads() {
    reads_closed_.store(true);
    // A read that took its pipe before the flag was set finds the pipe shut down.
    auto lock = registry_lock_.scoped_lock();
    for (auto& [id, p] : pipes_)
        p->shutdown();
    for (auto& [id, p] : retired_)
        p->shutdown();
}

int BufferPipeList::Pull(PipeDesc pd, void** buf, unsigned timeout_ms, Opener by) {
    // Declared first, so it goes last: after the pipe reference below is dropped.
    const ReadInFlight in_flight(*this);
    if (failure_.load())
        return -90;
    if (reads_closed_.load())
        return -10;
    std::shared_ptr<iDataPipe> pipe;
    {
        auto lock = lookup_lock_.scoped_lock();
        const auto by_whom = opened_.find(pd);
        auto it = pipes_.find(pd);
        if (it != pipes_.end() && (by_whom == opened_.end() || by_whom->second == by))
            pipe = it->second;
    }
    if (!pipe)
        return failure_.load() ? -90 : -10; // the loss may have retired the pipe meanwhile
    const int rc = pipe->read_data(buf, timeout_ms);
    if (failure_.load())
        return -90;
    return rc;
}

std::shared_ptr<iDataPipe> BufferPipeList::take_out(PipeDesc pd) {
    std::shared_ptr<iDataPipe> closing;
    auto it = pipes_.find(pd);
    if (it != pipes_.end()) {
        auto array = new_pipe_array(pipes_.size());
        {
            auto lookup = lookup_lock_.scoped_lock();
            closing = std::move(it->second);
            pipes_.erase(it);
        }
        install_pipe_array(std::move(array));
    } else {
        auto used_lock = used_mem_lock_.scoped_lock();
        used_mem_.erase(pd);
    }
    return closing;
}

void BufferPipeList::Remove(PipeDesc pd) {
    refuse_inside_pass();
    std::shared_ptr<iDataPipe> closing;
    {
        auto lock = registry_lock_.scoped_lock();
        closing = take_out(pd);
    }
    // Out of every broadcast now: wake its readers; the last reference destroys it.
    if (closing)
        closing->shutdown();
}

int BufferPipeList::Close(PipeDesc pd, Opener by) {
    refuse_inside_pass();
    std::shared_ptr<iDataPipe> closing;
    {
        auto lock = registry_lock_.scoped_lock();
        const auto it = opened_.find(pd);
        if (it == opened_.end() || it->second != by)
            return -10;
        closing = take_out(pd);
        // After: a failed take-out leaves the pipe open and closable.
        auto lookup = lookup_lock_.scoped_lock();
        opened_.erase(pd);
    }
    if (closing)
        closing->shutdown();
    return 0;
}

PipeDesc BufferPipeList::opened(PipeDesc pd, Opener by) {
    auto lock = registry_lock_.scoped_lock();
    auto lookup = lookup_lock_.scoped_lock();
    opened_[pd] = by;
    return pd;
}

PipeDesc BufferPipeList::add_pipe(std::shared_ptr<iDataPipe> pipe) {
    refuse_inside_pass();
    const PipeDesc id(pipe->get_id());
    auto lock = registry_lock_.scoped_lock();
    auto array = new_pipe_array(pipes_.size() + 1);
    {
        auto lookup = lookup_lock_.scoped_lock();
        [[maybe_unused]] const bool inserted = pipes_.emplace(id, std::move(pipe)).second;
        assert(inserted && "pipe ids come from the registry's generator and are unique");
    }
    install_pipe_array(std::move(array));
    return id;
}

PipeDesc BufferPipeList::add_used_mem_callbacks(const zt_pipe_used_mem_callbacks_params_t& params) {
    refuse_inside_pass();
    auto lock = used_mem_lock_.scoped_lock();
    const PipeDesc id(gen_.take_id());
    used_mem_.emplace(id, std::make_shared<UsedMemDataPipe>(id.get(), params));
    return id;
}

void BufferPipeList::update_pipes_opt_() {
    refuse_inside_pass();
    auto lock = registry_lock_.scoped_lock();
    install_pipe_array(new_pipe_array(pipes_.size()));
}

void BufferPipeList::Route::reserve(size_t capacity) {
    every.reset(new iDataPipe*[capacity]);
    routed.reset(new iDataPipe*[capacity]);
    routed_slot.reset(new uint16_t[capacity]);
}

template <class Channel>
void BufferPipeList::Route::fill(iDataPipe* const* pipes, size_t n, Channel channel_of) noexcept {
    every_count = routed_count = slots = 0;
    std::fill(std::begin(slot_of), std::end(slot_of), uint16_t(0));
    for (size_t i = 0; i < n; ++i) {
        const int64_t ch = channel_of(*pipes[i]);
        if (ch < 0 || ch >= static_cast<int64_t>(route_channels)) {
            every[every_count++] = pipes[i];
            continue;
        }
        uint16_t& slot = slot_of[ch];
        if (slot == 0)
            slot = static_cast<uint16_t>(++slots);
        routed[routed_count] = pipes[i];
        routed_slot[routed_count++] = slot;
    }
}

std::unique_ptr<BufferPipeList::PipeArrays> BufferPipeList::new_pipe_array(size_t capacity) {
    if (capacity == 0)
        capacity = 1;
    auto a = std::make_unique<PipeArrays>();
    a->all.reset(new iDataPipe*[capacity]);
    a->tdc.reserve(capacity);
    a->dld.reserve(capacity);
    return a;
}

void BufferPipeList::install_pipe_array(std::unique_ptr<PipeArrays> arrays) {
    size_t n = 0;
    for (auto& [id, p] : pipes_)
        arrays->all[n++] = p.get();
    arrays->tdc.fill(arrays->all.get(), n, [](const iDataPipe& p) { return p.tdc_channel_routed(); });
    arrays->dld.fill(arrays->all.get(), n, [](const iDataPipe& p) { return p.dld_channel_routed(); });
    auto lock = pipe_list_lock_.scoped_lock();
    opt_.swap(arrays);
    opt_count_ = n;
    // the old arrays are freed with `arrays`, after the lock
}

std::shared_ptr<cal::CalIntensProvider> BufferPipeList::get_cal_intensity_provider() {
    auto lock = registry_lock_.scoped_lock();
    if (!cal_provider_)
        cal_provider_ = std::make_shared<cal::CalIntensProvider>("cal_i.tif");
    return cal_provider_;
}

void BufferPipeList::set_cal_intensity_provider(std::shared_ptr<cal::CalIntensProvider> provider) {
    auto lock = registry_lock_.scoped_lock();
    cal_provider_ = std::move(provider);
}

// ---- broadcasts and caches ----

template <class F>
void BufferPipeList::broadcast(F&& f) {
    auto lock = pipe_list_lock_.scoped_lock();
    const PassMark pass;
    if (!opt_)
        return;
    iDataPipe* const* p = opt_->all.get();
    const size_t n = opt_count_;
    for (size_t i = 0; i < n; ++i)
        f(*p[i]);
}

namespace {
// Empties a cache on every way out of a flush, so that a pipe throwing midway cannot make the
// same records reach the pipes twice.
template <class Cache>
struct CacheReset {
    Cache& cache;
    ~CacheReset() { cache.clear(); }
};
// Spelled out for compilers that deduce no aggregate's arguments.
template <class Cache>
CacheReset(Cache&) -> CacheReset<Cache>;
} // namespace

// One call per pipe and batch. Pipes that take every event get the cache as it is; routed
// pipes get their channel's records, grouped by channel with their order kept.
template <class Rec, class Deliver>
void BufferPipeList::flush_routed(Cache<Rec>& cache, Rec* sorted, const Route& route, Deliver deliver) {
    const size_t n = cache.count();
    for (size_t i = 0; i < route.every_count; ++i)
        deliver(*route.every[i], cache.rec, n);
    if (route.routed_count == 0)
        return;
    uint16_t count[Route::route_channels + 1];
    uint16_t start[Route::route_channels + 1];
    uint16_t slot_of_rec[cache_size];
    std::fill(count, count + route.slots + 1, uint16_t(0));
    for (size_t i = 0; i < n; ++i) {
        const uint32_t ch = cache.rec[i].channel;
        const uint16_t s = ch < Route::route_channels ? route.slot_of[ch] : 0;
        slot_of_rec[i] = s;
        ++count[s];
    }
    uint16_t next = 0;
    for (size_t s = 1; s <= route.slots; ++s) {
        start[s] = next;
        next = static_cast<uint16_t>(next + count[s]);
    }
    uint16_t pos[Route::route_channels + 1];
    std::copy(start + 1, start + route.slots + 1, pos + 1);
    for (size_t i = 0; i < n; ++i)
        if (const uint16_t s = slot_of_rec[i])
            sorted[pos[s]++] = cache.rec[i];
    for (size_t i = 0; i < route.routed_count; ++i) {
        const uint16_t s = route.routed_slot[i];
        if (count[s] != 0)
            deliver(*route.routed[i], sorted + start[s], count[s]);
    }
}

void BufferPipeList::flush_tdc() {
    if (tdc_.empty())
        return;
    auto lock = pipe_list_lock_.scoped_lock();
    const PassMark pass;
    CacheReset reset{tdc_};
    if (opt_)
        flush_routed(tdc_, tdc_sorted_, opt_->tdc,
                     [](iDataPipe& p, const TdcEvent* e, size_t n) { p.push_tdc_events(e, n); });
}

void BufferPipeList::flush_dld() {
    if (dld_.empty())
        return;
    auto lock = pipe_list_lock_.scoped_lock();
    const PassMark pass;
    CacheReset reset{dld_};
    if (opt_)
        flush_routed(dld_, dld_sorted_, opt_->dld,
                     [](iDataPipe& p, const DldEvent* e, size_t n) { p.push_dld_events(e, n); });
}

void BufferPipeList::flush_pixels() {
    if (pixels_.empty())
        return;
    auto lock = pipe_list_lock_.scoped_lock();
    const PassMark pass;
    CacheReset reset{pixels_};
    if (!opt_)
        return;
    iDataPipe* const* p = opt_->all.get();
    const size_t n = opt_count_;
    for (size_t i = 0; i < n; ++i)
        p[i]->push_dld_pixels(pixels_.rec, pixels_.count());
}

void BufferPipeList::flush() {
    flush_tdc();
    flush_dld();
    flush_pixels();
}

void BufferPipeList::usedMemKb(unsigned kb) {
    auto lock = used_mem_lock_.scoped_lock();
    const PassMark pass;
    for (auto& [id, p] : used_mem_)
        p->usedMemKb(kb);
}

void BufferPipeList::PushStatistics(statistics_t* s) {
    flush();
    broadcast([s](iDataPipe& p) { p.push_statistics(s); });
}

void BufferPipeList::PushStatistics(zt_tdc_channel_statistics_t* s, int n) {
    broadcast([s, n](iDataPipe& p) { p.push_statistics(s, n); });
}

void BufferPipeList::PushStatistics(zt_dld_device_statistics_t* s, int n) {
    broadcast([s, n](iDataPipe& p) { p.push_statistics(s, n); });
}

void BufferPipeList::Push() {
    flush();
    broadcast([](iDataPipe& p) { p.push(); });
}

void BufferPipeList::FlimCalibrate(int a, int b, unsigned c) {
    flush();
    broadcast([=](iDataPipe& p) { p.flim_calibrate(a, b, c); });
}

void BufferPipeList::FlimCorrect(int a, int b, double f) {
    flush();
    broadcast([=](iDataPipe& p) { p.flim_correct(a, b, f); });
}

int BufferPipeList::Alloc() {
    // Every hand-over flushes first, so what is still cached came after the last one, while no
    // exposure was under way and no pipe held a buffer: it belongs to no exposure (as the
    // decoding drops the events between exposures; a camera's frame-end marker of a frame its
    // exposure's end cut, for one) and goes neither into the fresh buffers nor into one a reader
    // already holds.
    tdc_.clear();
    dld_.clear();
    pixels_.clear();
    broadcast([](iDataPipe& p) { p.alloc(); });
    return 0;
}

void BufferPipeList::PushDldSum(int sum, unsigned weight) {
    broadcast([=](iDataPipe& p) { p.push_dld_sum(sum, weight); });
}

void BufferPipeList::MillisecCountUp(bool hand_over) {
    flush();
    broadcast([=](iDataPipe& p) { p.millis_count_up(hand_over); });
}

void BufferPipeList::setCurrentTimeStamp(unsigned long long t) {
    broadcast([=](iDataPipe& p) { p.set_current_time_stamp(t); });
}

void BufferPipeList::FlimPushEOL() {
    flush();
    broadcast([](iDataPipe& p) { p.push_flim_eol(); });
}

void BufferPipeList::FlimPushEmptyPixels16() {
    flush();
    broadcast([](iDataPipe& p) { p.push_flim_empty_pxls_16(); });
}

void BufferPipeList::PushCamFrame(udps::CamFrameEvent f) {
    broadcast([&f](iDataPipe& p) { p.push_cam_frame(f); });
}

void BufferPipeList::PushCamBlobs(udps::CamBlobs b, unsigned shift) {
    broadcast([&b, shift](iDataPipe& p) { p.push_cam_blobs(b, shift); });
}

// The caches are the decoding thread's own; the pipes drop what they hold of the exposure.
void BufferPipeList::DropPending() {
    tdc_.clear();
    dld_.clear();
    pixels_.clear();
    broadcast([](iDataPipe& p) { p.drop_pending(); });
}

// Runs on the reader thread while decoding may still fill the caches: the caches are left to
// the decoding thread; hand-over and retirement happen in one critical section, so a broadcast
// sees either all pipes before the loss or none of them.
void BufferPipeList::set_failure_state() {
    failure_.store(true);
    std::vector<std::shared_ptr<iDataPipe>> retiring;
    {
        auto lock = registry_lock_.scoped_lock();
        retiring.reserve(pipes_.size());
        auto array = new_pipe_array(0);
        {
            auto list_lock = pipe_list_lock_.scoped_lock();
            {
                const PassMark pass;
                for (size_t i = 0; i < opt_count_; ++i)
                    opt_->all[i]->push();
            }
            for (auto& [id, p] : pipes_)
                retiring.push_back(p);
            {
                auto lookup = lookup_lock_.scoped_lock();
                retired_.merge(pipes_);
                pipes_.clear(); // ids present in both maps cannot occur: ids are unique
            }
            opt_.swap(array);
            opt_count_ = 0;
        }
    }
    // Readers of a retired pipe return -90 now instead of at their time-out; an event stream's
    // reader first gets the words already written.
    for (auto& p : retiring) {
        p->on_failure();
        p->shutdown();
    }
}
