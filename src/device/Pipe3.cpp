#include "device/Pipe3.h"

#include <algorithm>
#include <cstring>

#include "common/SysUtil.h"

namespace {

// The ring's free-running counters, shared between the two sides without the mutex.
std::uint64_t load(const std::uint64_t& c, std::memory_order o = std::memory_order_acquire) {
    return std::atomic_ref<const std::uint64_t>(c).load(o);
}
void store(std::uint64_t& c, std::uint64_t v) { std::atomic_ref<std::uint64_t>(c).store(v, std::memory_order_seq_cst); }

void copy_in(PipeCore& r, std::uint64_t at, const unsigned char* src, std::uint64_t n) {
    const std::uint64_t first = std::min(n, r.capacity - at);
    std::memcpy(r.data + at, src, first);
    if (n > first) std::memcpy(r.data, src + first, n - first);
}

void copy_out(const PipeCore& r, std::uint64_t at, unsigned char* dst, std::uint64_t n) {
    const std::uint64_t first = std::min(n, r.capacity - at);
    std::memcpy(dst, r.data + at, first);
    if (n > first) std::memcpy(dst + first, r.data, n - first);
}

}  // namespace

Pipe3::Pipe3(unsigned long size) : ring_(size) {}

Pipe3::~Pipe3() { setTerminated(); }

size_t Pipe3::free_room() const {
    return static_cast<size_t>(ring_.capacity - (load(ring_.write_count) - load(ring_.read_count)));
}

std::uint64_t Pipe3::write_place(std::uint64_t wc) {
    // The reader publishes its count after its copy: once it has read everything, no byte in the
    // ring is still to be copied out, and the next bytes may go anywhere. At the ring's start
    // again they land in pages already touched and likely still cached; a ring that only moves
    // on writes every page of its capacity once (a fresh page costs a fault and its clearing)
    // and passes the whole capacity through the caches, however little it holds at a time.
    if (load(ring_.read_count) == wc) shift_.store(0 - wc, std::memory_order_relaxed);
    return (wc + shift_.load(std::memory_order_relaxed)) & (ring_.capacity - 1);
}

std::uint64_t Pipe3::read_place(std::uint64_t rc) const {
    // Asked after the write count that shows the bytes: the shift they were written with, which
    // changes only while nothing is unread.
    return (rc + shift_.load(std::memory_order_relaxed)) & (ring_.capacity - 1);
}

size_t Pipe3::write(const unsigned char* src, size_t len) {
    std::lock_guard<std::mutex> w(write_mutex_);
    const std::uint64_t wc = load(ring_.write_count, std::memory_order_relaxed);
    const std::uint64_t n = std::min<std::uint64_t>(len, free_room());
    copy_in(ring_, write_place(wc), src, n);
    store(ring_.write_count, wc + n);
    wake_reader();
    return static_cast<size_t>(n);
}

void Pipe3::wake_reader() {
    // The count is published before the flag is read, and the reader sets the flag before it
    // reads the count (both sequentially consistent): one of the two sees the other. The
    // mutex then makes sure a reader that saw nothing is really waiting when it is woken.
    if (!reader_waiting_.load()) return;
    mt2::Lock l(*this);
    notify_all();
}

template <class W>
bool Pipe3::push(W word) {
    std::lock_guard<std::mutex> w(write_mutex_);
    if (free_room() < sizeof word) return false;
    const std::uint64_t wc = load(ring_.write_count, std::memory_order_relaxed);
    copy_in(ring_, write_place(wc), reinterpret_cast<const unsigned char*>(&word), sizeof word);
    store(ring_.write_count, wc + sizeof word);
    wake_reader();
    return true;
}

bool Pipe3::Push32(uint32_t word) { return push(word); }
bool Pipe3::Push64(uint64_t word) { return push(word); }

void Pipe3::set_failure() {
    mt2::Lock l(*this);
    failed_.store(true);
    notify_all();
}

int64_t Pipe3::read(unsigned char* dst, size_t len, uint32_t timeout_ms) {
    if (failed_.load()) return -90;
    if (terminated_.load()) return -10;
    std::lock_guard<std::mutex> r(read_mutex_);
    std::uint64_t rc = load(ring_.read_count, std::memory_order_relaxed);
    std::uint64_t held = load(ring_.write_count) - rc;
    if (has_marks_.load()) {
        std::lock_guard<std::mutex> m(marks_mutex_);
        if (dropping_marks_ != 0 && drop_unread(rc)) return 0;  // the mark waits here now
        held = readable_until_mark(rc, held);
        rc = load(ring_.read_count, std::memory_order_relaxed);
        if (held == 0 && !marks_.empty()) return 0;  // a mark waits here
    }
    if (held == 0) {
        mt2::Lock l(*this);
        if (failed_.load()) return -90;
        if (terminated_.load()) return -10;
        reader_waiting_.store(true);
        held = load(ring_.write_count, std::memory_order_seq_cst) - rc;
        if (has_marks_.load(std::memory_order_seq_cst)) {
            // A mark came meanwhile: the reader takes it (and the bytes before it) at once.
            reader_waiting_.store(false);
            return 0;
        }
        if (held == 0) {
            // A wake-up that brings neither bytes nor a mark (a spurious one, a write of no
            // bytes, a wake meant for the writer) waits on to the same deadline: 0 answers a
            // mark, never an empty wait.
            timespec deadline{};
            if (!monotonic_deadline_after_ms(timeout_ms, deadline)) {
                reader_waiting_.store(false);
                return -1;
            }
            int w = 0;
            do {
                w = wait_until(deadline);
                if (failed_.load() || terminated_.load() || w != 0) break;
                // A mark written meanwhile bounds the read; the next call sees it. The count
                // comes first: the writer places a mark before the bytes after it, so a count
                // that holds them was published after the mark, and the flag read next shows
                // it. (Read the other way round, a mark and more bytes could come between the
                // two reads, and the read would pass the mark: it and every later one would
                // never be taken.)
                held = load(ring_.write_count) - rc;
                if (has_marks_.load()) {
                    reader_waiting_.store(false);
                    return 0;
                }
            } while (held == 0);
            reader_waiting_.store(false);
            if (failed_.load()) return -90;
            if (terminated_.load()) {
                notify_all();  // the acknowledgement setTerminated waits for
                return -10;
            }
            if (w == -17) return -17;
            if (w != 0) return -1;
        } else {
            reader_waiting_.store(false);
        }
    } else if (failed_.load()) {
        return -90;
    } else if (terminated_.load()) {
        return -10;
    }
    const std::uint64_t n = std::min<std::uint64_t>(len, held);
    if (n != 0) copy_out(ring_, read_place(rc), dst, n);
    store(ring_.read_count, rc + n);
    // Paired with the writer's flag-then-recheck in wait_for_load: one of the two sees the
    // other's store.
    if (n != 0 && writer_waiting_.load() && load(ring_.write_count) - (rc + n) <= writer_wakes_at_.load()) {
        mt2::Lock l(*this);
        notify_all();
    }
    return static_cast<int64_t>(n);
}

std::uint64_t Pipe3::readable_until_mark(std::uint64_t rc, std::uint64_t held) {
    if (marks_.empty()) return held;
    return std::min<std::uint64_t>(held, marks_.front().at - rc);
}

bool Pipe3::drop_unread(std::uint64_t rc) {
    auto drop = marks_.begin();
    while (drop != marks_.end() && !drop->drops_unread) ++drop;
    if (drop == marks_.end()) return false;
    drop->drops_unread = false;
    --dropping_marks_;
    const std::uint64_t to = drop->at;
    // A start mark is never passed over: what follows it is the next measurement's.
    for (auto it = marks_.begin(); it != drop; ++it)
        if (it->mark.kind == StreamMark::kStart) return false;
    for (auto it = marks_.begin(); it != drop; ++it) it->at = to;
    if (to != rc) {
        store(ring_.read_count, to);
        if (writer_waiting_.load()) {
            mt2::Lock l(*this);
            notify_all();
        }
    }
    return true;
}

void Pipe3::push_mark(const StreamMark& m) { place(m, false); }

void Pipe3::push_mark_dropping_unread(const StreamMark& m) { place(m, true); }

void Pipe3::place(const StreamMark& m, bool drops_unread) {
    {
        std::lock_guard<std::mutex> w(write_mutex_);
        std::lock_guard<std::mutex> g(marks_mutex_);
        marks_.push_back({load(ring_.write_count, std::memory_order_relaxed), m, drops_unread});
        if (drops_unread) ++dropping_marks_;
        has_marks_.store(true);
    }
    if (reader_waiting_.load()) {
        mt2::Lock l(*this);
        notify_all();
    }
}

bool Pipe3::take_mark(StreamMark& m) {
    if (!has_marks_.load()) return false;
    std::lock_guard<std::mutex> g(marks_mutex_);
    if (marks_.empty() || marks_.front().at != load(ring_.read_count, std::memory_order_relaxed)) return false;
    m = marks_.front().mark;
    marks_.pop_front();
    has_marks_.store(!marks_.empty());
    return true;
}

std::uint64_t Pipe3::read_position() const { return load(ring_.read_count); }

size_t Pipe3::get_load() {
    return static_cast<size_t>(load(ring_.write_count) - load(ring_.read_count));
}

void Pipe3::setTerminated() {
    mt2::Lock l(*this);
    terminated_.store(true);
    if (reader_waiting_.load()) {
        notify_all();
        while (reader_waiting_.load()) wait();
    }
}

bool Pipe3::wait_for_room(unsigned ms) { return wait_for_load(ring_.capacity - 1, ms); }

bool Pipe3::wait_for_load(std::uint64_t low, unsigned ms) {
    mt2::Lock l(*this);
    // The level before the flag: a reader that sees the flag sees the level it wakes at.
    writer_wakes_at_.store(low);
    writer_waiting_.store(true);
    const auto sc = std::memory_order_seq_cst;
    if (load(ring_.write_count, sc) - load(ring_.read_count, sc) > low) wait_for(ms);
    writer_waiting_.store(false);
    return get_load() <= low;
}

bool Pipe3::reader_waiting() {
    mt2::Lock l(*this);
    return reader_waiting_.load();
}
