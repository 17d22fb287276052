#include "udps/DataPipe.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "api/Exception.h"

// ---- DataAllocator_internal2 ----

DataAllocator_internal2::Buffer::~Buffer() { std::free(data); }

std::shared_ptr<DataAllocator_internal2::Buffer> DataAllocator_internal2::make_buffer(size_t bytes, bool recyclable) {
    // calloc: large cubes get zero pages from the kernel instead of a pass of stores.
    void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (!p)
        throw std::bad_alloc();
    try {
        return std::shared_ptr<Buffer>(new Buffer{recyclable, p, bytes});
    } catch (...) {
        std::free(p);
        throw;
    }
}

DataAllocator_internal2::DataAllocator_internal2(size_t buffer_bytes, size_t preallocated) : bytes_(buffer_bytes) {
    for (size_t i = 0; i < preallocated; ++i)
        free_.push_back(make_buffer(bytes_, true));
}

DataAllocator_internal2::~DataAllocator_internal2() = default;

void* DataAllocator_internal2::get_next() {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Buffer> b;
    if (!free_.empty()) {
        b = free_.front();
        free_.pop_front();
    } else {
        b = make_buffer(bytes_, false);
    }
    try {
        handed_out_.push_front(b);
    } catch (...) {
        if (b->recyclable)
            free_.push_front(b);
        throw;
    }
    return b->data;
}

std::shared_ptr<DataAllocator_internal2::Buffer> DataAllocator_internal2::take_handed_out(void* p) {
    for (auto it = handed_out_.begin(); it != handed_out_.end(); ++it)
        if ((*it)->data == p) {
            auto b = std::move(*it);
            handed_out_.erase(it);
            return b;
        }
    return nullptr;
}

void DataAllocator_internal2::recycle(const std::shared_ptr<Buffer>& b) {
    if (!b->recyclable) return;
    std::memset(b->data, 0, b->size);
    try {
        free_.push_front(b);
    } catch (const std::bad_alloc&) {
        // The pool is one buffer smaller; get_next() makes one when it runs out.
    }
}

void DataAllocator_internal2::in_use(void* p) {
    std::lock_guard lock(mutex_);
    auto b = take_handed_out(p);
    if (!b) return;
    if (held_) recycle(held_);
    held_ = std::move(b);
}

void DataAllocator_internal2::give_back(void* p) {
    std::lock_guard lock(mutex_);
    if (auto b = take_handed_out(p)) recycle(b);
}

size_t DataAllocator_internal2::free_count() const {
    std::lock_guard lock(mutex_);
    return free_.size();
}

size_t DataAllocator_internal2::handed_out_count() const {
    std::lock_guard lock(mutex_);
    return handed_out_.size();
}

// ---- DataAllocator_external ----

void* DataAllocator_external::get_next() {
    void* p = nullptr;
    if (cb_)
        cb_(priv_, &p);
    return p;
}

// ---- DataPipeCore ----

DataPipeCore::DataPipeCore(GenId& gen, iDataAllocator* allocator, unsigned accu_ms)
    : gen_(gen), alive_(std::make_shared<std::atomic<bool>>(true)), id_(gen.take_id()), accu_ms_(accu_ms) {
    allocator_.reset(allocator); // nothing after this point throws
}

DataPipeCore::~DataPipeCore() {
    shutdown();
    gen_.ret_id(id_);
}

void DataPipeCore::shutdown() {
    if (alive_->exchange(false))
        ready_.post(); // each woken read posts again, so every waiter wakes in turn
}

void DataPipeCore::push() {
    // No buffer yet (a hand-over before the first exposure begin), or the user's allocator
    // gave none: there is nothing to hand over, and a reader must never receive null.
    if (!current_)
        return;
    {
        udps::SemLocker lock(queue_lock_);
        ready_queue_.push_back(current_);
    }
    // The reader owns the buffer now: nothing is written into it and it is not handed over a
    // second time; until the next alloc() events are dropped.
    current_ = nullptr;
    ready_.post();
}

void DataPipeCore::alloc() {
    current_ = allocator_->get_next();
    if (accu_ms_ != 0)
        ms_count_ = 0;
}

void DataPipeCore::drop_pending() {
    // Events are dropped until the next alloc(), and push() hands nothing over.
    if (void* dropped = std::exchange(current_, nullptr))
        allocator_->give_back(dropped);
}

void DataPipeCore::millis_count_up(bool hand_over) {
    if (accu_ms_ == 0)
        return;
    if (++ms_count_ != accu_ms_)
        return;
    // Between exposures there is no buffer to hand over, and none is taken for them.
    if (hand_over && current_) {
        push();
        alloc();
    }
    ms_count_ = 0;
}

int DataPipeCore::read_data(void** buf, unsigned timeout_ms) {
    std::shared_ptr<std::atomic<bool>> alive = alive_;
    const timespec deadline = udps::Semaphore::deadline_after(timeout_ms);
    if (!ready_.wait_until(deadline))
        return -17;
    if (!alive->load()) {
        ready_.post(); // pass the wake-up on to the next waiter
        return -10;
    }
    void* b;
    size_t left;
    {
        udps::SemLocker lock(queue_lock_);
        b = ready_queue_.front();
        ready_queue_.pop_front();
        left = ready_queue_.size();
    }
    allocator_->in_use(b);
    *buf = b;
    return static_cast<int>(left);
}

Log2Shifts DataPipeCore::Log2Bin(const zt3du_t& binning) {
    auto is_pow2 = [](uint64_t v) { return v != 0 && (v & (v - 1)) == 0; };
    auto log2 = [](uint64_t v) { return static_cast<uint32_t>(63 - __builtin_clzll(v)); };
    if (binning.x == 0 || binning.y == 0 || binning.t == 0)
        throw error::BinningSet("src/udps/DataPipe[101]: Wrong binnig");
    if (!is_pow2(binning.x))
        throw error::BinningSet("src/udps/DataPipe[106]: Wrong binnig");
    if (!is_pow2(binning.y))
        throw error::BinningSet("src/udps/DataPipe[115]: Wrong binnig");
    // A t binning is a shift of at most 31: larger values are refused rather than cut to 32 bits.
    if (binning.t > 0xFFFFFFFFull || !is_pow2(binning.t))
        throw error::BinningSet("src/udps/DataPipe[124]: Wrong binnig");
    return {log2(binning.x), log2(binning.y), log2(binning.t)};
}
