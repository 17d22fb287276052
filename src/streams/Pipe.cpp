#include "streams/Pipe.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "common/SysUtil.h"

// ---------------------------------------------------------------------------------------
// IBytesConsumer

size_t IBytesConsumer::write_words(const unsigned char* src, size_t count, size_t word_size)
{
    size_t n = 0;
    for (; n < count; ++n) {
        const unsigned char* w = src + n * word_size;
        bool taken;
        if (word_size == 4) {
            uint32_t v;
            std::memcpy(&v, w, 4);
            taken = Push32(v);
        } else if (word_size == 8) {
            uint64_t v;
            std::memcpy(&v, w, 8);
            taken = Push64(v);
        } else {
            taken = write_whole(w, word_size);
        }
        if (!taken)
            break;
    }
    return n;
}

// ---------------------------------------------------------------------------------------
// PipeCore

uint64_t PipeCore::capacity_for(size_t requested)
{
    // std::bit_ceil has no answer above 2^63; refuse rather than loop or wrap to 0.
    if (requested > (uint64_t{1} << 63))
        throw std::bad_alloc();
    if (requested <= 1)
        return 1;
    return std::bit_ceil(static_cast<uint64_t>(requested));
}

namespace {

size_t page_size()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// `capacity` bytes between two inaccessible pages; std::bad_alloc when the system has no room.
std::unique_ptr<unsigned char, PipeCore::Unmap> map_ring(uint64_t capacity)
{
    const size_t page = page_size();
    const size_t ring = (capacity + page - 1) / page * page;
    const size_t length = ring + 2 * page;
    void* base = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        throw std::bad_alloc();
    auto* first = static_cast<unsigned char*>(base) + page;
    if (mprotect(first, ring, PROT_READ | PROT_WRITE) != 0) {
        munmap(base, length);
        throw std::bad_alloc();
    }
    return std::unique_ptr<unsigned char, PipeCore::Unmap>(first, PipeCore::Unmap{length});
}

}  // namespace

void PipeCore::Unmap::operator()(unsigned char* ring) const
{
    munmap(ring - page_size(), length);
}

PipeCore::PipeCore(size_t requested)
    : capacity(capacity_for(requested)),
      storage(map_ring(capacity)),
      data(storage.get())
{
}

// ---------------------------------------------------------------------------------------
// LockedRing

namespace pipe_detail {

namespace {

struct Lock {
    explicit Lock(pthread_mutex_t& m) : m(m) { pthread_mutex_lock(&m); }
    ~Lock() { pthread_mutex_unlock(&m); }
    pthread_mutex_t& m;
};

}  // namespace

LockedRing::LockedRing(size_t size) : core(size)
{
    pthread_mutex_init(&mutex, nullptr);
    cond_init_monotonic(&cond);
}

LockedRing::~LockedRing()
{
    {
        Lock l(mutex);
        closed = true;
        pthread_cond_broadcast(&cond);
        // A reader leaving read() wakes us; the primitives must outlive every reader.
        while (readers != 0)
            pthread_cond_wait(&cond, &mutex);
    }
    while (pthread_cond_destroy(&cond) == EBUSY) {
    }
    while (pthread_mutex_destroy(&mutex) == EBUSY) {
    }
}

inline bool LockedRing::reader_to_wake()
{
    // Signalling with nobody waiting, or nobody not already woken, is pure cost on the
    // per-batch path: each signal is a system call.
    if (waiting > signalled) {
        ++signalled;
        return true;
    }
    return false;
}

inline void LockedRing::wake(bool signal)
{
    if (signal)
        pthread_cond_signal(&cond);
}

// Every writer: `change` runs under the lock and answers its result and whether a waiting
// reader is to be signalled; the fill level is taken before unlocking. The signal goes after
// unlocking (a reader woken under the lock would only block on it). The pipe outlives the
// writer, which holds its share.
template <class Change>
auto LockedRing::locked_write(float* fill, Change change)
{
    bool signal = false;
    auto result = [&] {
        Lock l(mutex);
        const auto [r, wrote] = change();
        signal = wrote && reader_to_wake();
        if (fill)
            *fill = static_cast<float>(core.unread()) / static_cast<float>(core.capacity);
        return r;
    }();
    wake(signal);
    return result;
}

// A reader is signalled also when nothing fitted.
size_t LockedRing::write(const unsigned char* src, size_t len, float* fill)
{
    return locked_write(fill, [&] { return std::pair{core.write(src, len), true}; });
}

template <class W>
bool LockedRing::push(W word, float* fill)
{
    return locked_write(fill, [&] {
        if (core.free_space() < sizeof(W))
            return std::pair{false, false};
        const uint64_t at = core.write_count & (core.capacity - 1);
        if (core.capacity - at >= sizeof(W)) {  // the usual case: no wrap inside the word
            std::memcpy(core.data + at, &word, sizeof(W));
            core.write_count += sizeof(W);
        } else {
            core.write(reinterpret_cast<const unsigned char*>(&word), sizeof(W));
        }
        return std::pair{true, true};
    });
}

template bool LockedRing::push<uint32_t>(uint32_t, float*);
template bool LockedRing::push<uint64_t>(uint64_t, float*);

size_t LockedRing::write_words(const unsigned char* src, size_t count, size_t word_size, float* fill)
{
    return locked_write(fill, [&] {
        const size_t n =
            word_size == 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(count, core.free_space() / word_size));
        if (n != 0)
            core.write(src, n * word_size);
        return std::pair{n, n != 0};
    });
}

bool LockedRing::write_whole(const unsigned char* src, size_t len, float* fill)
{
    return locked_write(fill, [&] {
        const bool taken = core.free_space() >= len;
        if (taken && len != 0)
            core.write(src, len);
        return std::pair{taken, taken && len != 0};
    });
}

void LockedRing::set_failure()
{
    Lock l(mutex);
    failed = true;
    pthread_cond_broadcast(&cond);
}

void LockedRing::close()
{
    Lock l(mutex);
    closed = true;
    pthread_cond_broadcast(&cond);
}

unsigned LockedRing::waiting_readers()
{
    Lock l(mutex);
    return waiting;
}

size_t LockedRing::get_load()
{
    Lock l(mutex);
    return core.unread();
}

namespace {
// Up to this many bytes a reader copies under the lock: for a short copy a second round of
// the lock costs more than the writer's wait for it.
constexpr uint64_t kCopyUnderLock = 4096;
}  // namespace

// A failed pipe still hands out what was written before the failure, so a reader loses no
// byte of the stream; a closed one answers -10 whatever it holds.
int64_t LockedRing::answer(unsigned char* dst, size_t len)
{
    if (failed && core.unread() == 0)
        return -90;
    if (closed)
        return -10;
    const uint64_t n = std::min<uint64_t>({len, core.capacity, core.unread()});
    if (n <= kCopyUnderLock)
        return static_cast<int64_t>(core.read(dst, n));
    // The claimed bytes stay unread for the writer, which therefore writes only elsewhere in
    // the ring; `readers` keeps the destructor waiting until the copy is done.
    claimed = n;
    const uint64_t from = core.read_count;
    pthread_mutex_unlock(&mutex);
    core.copy_out(from, dst, n);
    pthread_mutex_lock(&mutex);
    core.read_count += n;
    claimed = 0;
    wake(reader_to_wake());  // a second reader that waited for the claim to end
    return static_cast<int64_t>(n);
}

int64_t LockedRing::read(unsigned char* dst, size_t len, uint32_t timeout_ms)
{
    Lock l(mutex);
    ++readers;
    int64_t result;
    timespec deadline{};
    if (answer_now()) {
        result = answer(dst, len);
    } else if (!monotonic_deadline_after_ms(timeout_ms, deadline)) {
        result = -1;
    } else {
        // A wake-up may bring this reader nothing: a second reader took the bytes, or is still
        // copying the bytes before them. It waits on to the same deadline, so that no read
        // answers empty-handed before its time-out.
        for (;;) {
            ++waiting;
            const int rc = cond_wait_until(&cond, &mutex, deadline);
            // Whatever woke this reader, one signal fewer is outstanding; a reader that timed
            // out instead may leave another one unsignalled, which the next write then signals.
            --waiting;
            if (signalled != 0)
                --signalled;
            if (rc == -17) {
                result = -17;
                break;
            }
            if (rc != 0) {
                result = -1;
                break;
            }
            if (answer_now()) {
                result = answer(dst, len);
                break;
            }
        }
    }
    --readers;
    if (closed)
        pthread_cond_broadcast(&cond);  // the destructor may be waiting for us
    return result;
}

}  // namespace pipe_detail

// ---------------------------------------------------------------------------------------
// Pipe

Pipe::Pipe(size_t size) : ring(size) {}
Pipe::~Pipe() = default;

size_t Pipe::write(const unsigned char* src, size_t len)
{
    return ring.write(src, len, nullptr);
}

bool Pipe::Push32(uint32_t word)
{
    return ring.push(word, nullptr);
}

bool Pipe::Push64(uint64_t word)
{
    return ring.push(word, nullptr);
}

size_t Pipe::write_words(const unsigned char* src, size_t count, size_t word_size)
{
    return ring.write_words(src, count, word_size, nullptr);
}

bool Pipe::write_whole(const unsigned char* src, size_t len)
{
    return ring.write_whole(src, len, nullptr);
}

void Pipe::set_failure() { ring.set_failure(); }

void Pipe::close() { ring.close(); }

int64_t Pipe::read(unsigned char* dst, size_t len, uint32_t timeout_ms)
{
    return ring.read(dst, len, timeout_ms);
}

size_t Pipe::get_load() { return ring.get_load(); }

// ---------------------------------------------------------------------------------------
// PipeCbf

PipeCbf::PipeCbf(size_t size, const zt_PipeCbf* cbf1, const zt_PipeCbf* cbf2)
    : ring(size), cbf1(cbf1), cbf2(cbf2)
{
}

PipeCbf::~PipeCbf() = default;

void PipeCbf::notify(float fill) const
{
    // Runs on the writer's thread, outside the lock, so a callback may read this pipe. A
    // record without a function asks for no notification.
    const double f = fill;
    if (f > 0.9 && f < 0.99) {
        if (cbf1 && cbf1->cb)
            cbf1->cb(cbf1->priv);
    } else if (f > 0.99) {
        if (cbf2 && cbf2->cb)
            cbf2->cb(cbf2->priv);
    }
}

size_t PipeCbf::write(const unsigned char* src, size_t len)
{
    float fill;
    const size_t n = ring.write(src, len, &fill);
    notify(fill);
    return n;
}

bool PipeCbf::Push32(uint32_t word)
{
    float fill;
    const bool ok = ring.push(word, &fill);
    notify(fill);
    return ok;
}

bool PipeCbf::Push64(uint64_t word)
{
    float fill;
    const bool ok = ring.push(word, &fill);
    notify(fill);
    return ok;
}

size_t PipeCbf::write_words(const unsigned char* src, size_t count, size_t word_size)
{
    float fill;
    const size_t n = ring.write_words(src, count, word_size, &fill);
    notify(fill);
    return n;
}

bool PipeCbf::write_whole(const unsigned char* src, size_t len)
{
    float fill;
    const bool taken = ring.write_whole(src, len, &fill);
    notify(fill);
    return taken;
}

void PipeCbf::set_failure() { ring.set_failure(); }

void PipeCbf::close() { ring.close(); }

int64_t PipeCbf::read(unsigned char* dst, size_t len, uint32_t timeout_ms)
{
    return ring.read(dst, len, timeout_ms);
}

size_t PipeCbf::get_load() { return ring.get_load(); }
