#pragma once
// Byte pipes: a power-of-two ring (PipeCore) and the two locked pipes of the user's
// event stream (Pipe, PipeCbf). One thread writes, one thread reads; the writer never
// waits, the reader waits with a time-out. A long read copies outside the lock, so the
// writer is not held up for the length of a big copy.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <pthread.h>

#include "ztTDC.h"

// The end of a byte pipe that is written.
class IBytesConsumer {
public:
    virtual ~IBytesConsumer() = default;
    // Takes min(len, room) bytes and answers how many it took.
    virtual size_t write(const unsigned char* src, size_t len) = 0;
    // A word is written whole when it fits, else dropped (false).
    virtual bool Push32(uint32_t word) = 0;
    virtual bool Push64(uint64_t word) = 0;
    // Readers get the bytes still unread, then -90.
    virtual void set_failure() = 0;

    // Item writes for writers that must never leave a partial item in the stream (a reader
    // finds word boundaries only by counting). `count` words of `word_size` bytes each: the
    // leading words that fit are taken whole, the rest dropped; answers the words taken.
    // This default pushes word by word; a pipe with one lock overrides it with one copy.
    virtual size_t write_words(const unsigned char* src, size_t count, size_t word_size);
    // All `len` bytes or none: true when taken. A consumer that cannot test its room and
    // write under one lock keeps this default and takes no whole item.
    virtual bool write_whole(const unsigned char* /*src*/, size_t /*len*/) { return false; }
};

// A mark that travels beside a byte stream at a position of its own: where a measurement
// starts, where the open exposure ends without a sign of the stream's own (a board's timer
// or interrupt, a forced end), or where an interrupt made the exposure under way the
// measurement's last (kLast). Reads stop at a mark, so the reader takes it after exactly the
// bytes written before it.
struct StreamMark {
    enum Kind : std::uint8_t { kStart, kEnd, kLast };
    Kind kind = kStart;
    // kStart: the measurement's first exposure begins here (no begin sign of the stream's own
    // will come); kEnd: the next exposure begins right after this end.
    bool begins = false;
    // kStart: the board's stream holds no sign at all (a replayed recording of hits only): it
    // has no exposures of its own, so a measurement's end cuts none.
    bool signless = false;
    // kStart: the board found its recording, as the running pipeline reads it through, to bring
    // ends but no begin in the passes that repeat (each begin inside a statistics block that
    // runs on past it): where the stream has shown begins, the board begins the exposures,
    // the first at the start, each next at the last one's end.
    bool no_begins = false;
    // kEnd: no exposure follows until the next start.
    bool final = false;
    // kEnd: the control thread ends the measurement because its end never came after an
    // interrupt; where the board's stream then stands is not known.
    bool abandoned = false;
    // kStart: the exposures the measurement asks for; 0 when not known.
    std::uint32_t exposures = 0;
    // The measurement the mark belongs to (the control thread numbers its starts from 1); the
    // decoding names it in every report, and an end or last mark of another one ends nothing.
    std::uint32_t measurement = 0;
};

// The end of a byte pipe that is read.
class IBytesProducer {
public:
    virtual ~IBytesProducer() = default;
    // The mark at the current read position, if one waits there: true and m filled, the mark
    // taken. Sources without marks keep this default.
    virtual bool take_mark(StreamMark& /*m*/) { return false; }
    // Bytes written and not yet read.
    virtual size_t get_load() = 0;
    // Bytes read (0 or more), or -17 time-out, -10 closed, -90 failed, -1 wait failure.
    virtual int64_t read(unsigned char* dst, size_t len, uint32_t timeout_ms) = 0;
    // Ends every waiting and later read with -10 while the object lives on for readers that
    // still hold it. Sources that close only by their own teardown keep this default.
    virtual void close() {}
};

// The ring. It has no lock: its owner serialises every call and may read the counters.
class PipeCore {
public:
    // The capacity is the smallest power of two not below `requested` (at least 1);
    // a request above 2^63 has none and raises std::bad_alloc.
    explicit PipeCore(size_t requested);
    PipeCore(const PipeCore&) = delete;
    PipeCore& operator=(const PipeCore&) = delete;

    size_t write(const unsigned char* src, size_t len);
    size_t read(unsigned char* dst, size_t len);
    // Copies n bytes from stream position `from` on and moves no counter: the owner may run
    // it without its lock on bytes it has kept the writer off.
    void copy_out(uint64_t from, unsigned char* dst, size_t n) const;

    uint64_t unread() const { return write_count - read_count; }
    uint64_t free_space() const { return capacity - (write_count - read_count); }

    static uint64_t capacity_for(size_t requested);

    uint64_t write_count = 0;  // free-running, wraps modulo 2^64
    uint64_t read_count = 0;   // free-running, wraps modulo 2^64
    uint64_t capacity;
    // The ring lies in pages mapped for it alone, between two that cannot be touched: a copy
    // that ran past either end faults at once, and the pages of a large ring (the reader
    // pipe's 128 MiB by default) go back to the system when it is destroyed, with no heap
    // bookkeeping of its length on the way in or out.
    struct Unmap {
        size_t length;  // of the whole mapping, both guard pages included
        void operator()(unsigned char* ring) const;
    };
    std::unique_ptr<unsigned char, Unmap> storage;
    unsigned char* data;
};

// Inline: the per-word pushes and the reader pipe copy through these.
inline size_t PipeCore::write(const unsigned char* src, size_t len)
{
    const uint64_t n = std::min<uint64_t>({len, capacity, free_space()});
    if (n == 0)
        return 0;  // also for an empty write from a null source: memcpy must not see it
    const uint64_t at = write_count & (capacity - 1);
    const uint64_t first = std::min(n, capacity - at);
    std::memcpy(data + at, src, first);
    if (n > first)
        std::memcpy(data, src + first, n - first);
    write_count += n;
    return n;
}

inline void PipeCore::copy_out(uint64_t from, unsigned char* dst, size_t n) const
{
    const uint64_t at = from & (capacity - 1);
    const uint64_t first = std::min<uint64_t>(n, capacity - at);
    std::memcpy(dst, data + at, first);
    if (n > first)
        std::memcpy(dst + first, data, n - first);
}

inline size_t PipeCore::read(unsigned char* dst, size_t len)
{
    const uint64_t n = std::min<uint64_t>({len, capacity, unread()});
    if (n == 0)
        return 0;
    copy_out(read_count, dst, n);
    read_count += n;
    return n;
}

namespace pipe_detail {

// Everything Pipe and PipeCbf share: the ring under a mutex, the monotonic condition
// variable, and the closed/failed states. Destruction waits for readers to leave `read`.
class LockedRing {
public:
    explicit LockedRing(size_t size);
    ~LockedRing();
    LockedRing(const LockedRing&) = delete;
    LockedRing& operator=(const LockedRing&) = delete;

    // When `fill` is given, the writers store the fill level (unread / capacity) taken
    // under the lock, for the fill-level callbacks.
    size_t write(const unsigned char* src, size_t len, float* fill);
    template <class W>
    bool push(W word, float* fill);
    size_t write_words(const unsigned char* src, size_t count, size_t word_size, float* fill);
    bool write_whole(const unsigned char* src, size_t len, float* fill);
    void set_failure();
    void close();
    size_t get_load();
    // Bytes, or the closed or failed state, as soon as there are any for this reader; else
    // -17 once the time-out has passed. No answer of 0 bytes but for a `len` of 0.
    int64_t read(unsigned char* dst, size_t len, uint32_t timeout_ms);

    uint64_t capacity() const { return core.capacity; }
    // Readers blocked in read() right now; lets a test act once a reader really waits.
    unsigned waiting_readers();

private:
    // Under the lock: true when the caller must signal a waiting reader once it has
    // unlocked (a reader woken under the lock would only block on it).
    bool reader_to_wake();
    void wake(bool signal);
    template <class Change>
    auto locked_write(float* fill, Change change);
    // True when a reader is answered without waiting; answer() is that answer. Bytes another
    // reader is copying out keep a failed pipe's -90, and the bytes after them, until its copy ends.
    bool answer_now() const { return closed || (claimed == 0 && (failed || core.unread() != 0)); }
    // Called and returns with the lock held; may drop it for the copy.
    int64_t answer(unsigned char* dst, size_t len);

    PipeCore core;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool closed = false;
    bool failed = false;
    unsigned waiting = 0;  // readers blocked on cond
    // Waiting readers a signal has already been sent for (at most `waiting`): a writer does
    // not signal again while the reader it woke is still on its way back to the mutex.
    unsigned signalled = 0;
    unsigned readers = 0;  // readers inside read(), waiting or copying
    // Bytes from core.read_count on that a reader copies outside the lock (0: none). They
    // stay counted as unread until the copy ends, so the writer never writes over them.
    uint64_t claimed = 0;
};

}  // namespace pipe_detail

// A byte pipe: writing end first, reading end second.
class Pipe : public IBytesConsumer, public IBytesProducer {
public:
    explicit Pipe(size_t size);
    ~Pipe() override;

    size_t write(const unsigned char* src, size_t len) override;
    bool Push32(uint32_t word) override;
    bool Push64(uint64_t word) override;
    size_t write_words(const unsigned char* src, size_t count, size_t word_size) override;
    bool write_whole(const unsigned char* src, size_t len) override;
    void set_failure() override;
    int64_t read(unsigned char* dst, size_t len, uint32_t timeout_ms) override;
    size_t get_load() override;
    void close() override;

    uint64_t capacity() const { return ring.capacity(); }
    unsigned waiting_readers() { return ring.waiting_readers(); }

private:
    pipe_detail::LockedRing ring;
};

// A byte pipe that calls the caller's fill-level callbacks after every write, push or item write:
// cbf1 when 0.9 < fill < 0.99, cbf2 when fill > 0.99. The records are kept by pointer
// and must outlive the pipe; either may be null.
class PipeCbf : public IBytesConsumer, public IBytesProducer {
public:
    PipeCbf(size_t size, const zt_PipeCbf* cbf1, const zt_PipeCbf* cbf2);
    ~PipeCbf() override;

    size_t write(const unsigned char* src, size_t len) override;
    bool Push32(uint32_t word) override;
    bool Push64(uint64_t word) override;
    size_t write_words(const unsigned char* src, size_t count, size_t word_size) override;
    bool write_whole(const unsigned char* src, size_t len) override;
    void set_failure() override;
    int64_t read(unsigned char* dst, size_t len, uint32_t timeout_ms) override;
    size_t get_load() override;
    void close() override;

    uint64_t capacity() const { return ring.capacity(); }
    unsigned waiting_readers() { return ring.waiting_readers(); }

private:
    void notify(float fill) const;

    pipe_detail::LockedRing ring;
    const zt_PipeCbf* cbf1;
    const zt_PipeCbf* cbf2;
};
