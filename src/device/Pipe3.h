#pragma once
// The reader pipe: the bounded byte ring between the "fpga_reader" thread (one writer) and
// the decoding thread (one reader). Thread-safe for any caller.
//
// The ring's counters are the only shared state on the data path: each side copies its
// bytes outside the mutex (the writer into free room, the reader out of written bytes) and
// publishes its counter afterwards, so a transfer costs about one memcpy. The mutex guards
// the flags and the waits; the condition variable serves the reader waiting for data, the
// writer waiting for room and the terminate hand-shake.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "common/EndingMutex.h"
#include "common/NotifyWait.h"
#include "streams/Pipe.h"

class Pipe3 final : public IBytesConsumer, public IBytesProducer, private mt2::NotifyWait {
public:
    // The capacity is size rounded up to a power of two.
    explicit Pipe3(unsigned long size);
    ~Pipe3() override;
    Pipe3(const Pipe3&) = delete;
    Pipe3& operator=(const Pipe3&) = delete;

    // Copies what fits and answers the count; accepted also after termination.
    size_t write(const unsigned char* src, size_t len) override;
    bool Push32(uint32_t word) override;
    bool Push64(uint64_t word) override;
    void set_failure() override;

    // Bytes read; -90 failed, -10 terminated (even with bytes left), -17 nothing arrived
    // within the time-out, -1 another wait failure. One wait at most: a wake-up without
    // data answers 0.
    int64_t read(unsigned char* dst, size_t len, uint32_t timeout_ms) override;
    // Bytes written and not yet read; taken without the mutex.
    size_t get_load() override;
    // Bytes read since construction; taken without the mutex.
    std::uint64_t read_position() const;

    // Marks: written by the writer's thread only, each at the position of the bytes written
    // so far; a read ends at the next mark (answering 0 while one waits at the read position)
    // and take_mark hands it over. Nothing written before a mark is ever dropped for it.
    void push_mark(const StreamMark& m);
    // A mark before which the reader reads nothing more: the bytes still unread in front of it
    // are passed over at the reader's next read (they count as never read), and so are the
    // replay marks among them; other marks there are taken at its place, in their order. For
    // an end that falls where the decoding stands, not where the writer is, and for a start
    // after the decoding closed the last measurement.
    void push_mark_dropping_unread(const StreamMark& m);
    bool take_mark(StreamMark& m) override;

    // Reads answer -10 from now on. A reader waiting in read() is woken, and this returns
    // only once it has acknowledged.
    void setTerminated();

    // The writer's wait while the ring is full: up to ms milliseconds, or until a read made
    // room. True when there is room.
    bool wait_for_room(unsigned ms);
    // The writer's wait while more than `low` bytes are unread: up to ms milliseconds, or until
    // a read left no more than that. True when no more are left. The reader wakes the writer
    // only once the load is down there, not at every read on the way.
    bool wait_for_load(std::uint64_t low, unsigned ms);

    uint64_t capacity() const { return ring_.capacity; }
    // A reader is blocked in read(); lets a test act once it really waits.
    bool reader_waiting();

private:
    template <class W>
    bool push(W word);
    void wake_reader();
    size_t free_room() const;
    // Where in the ring the byte of a stream count lies: the writer's (under write_mutex_), which
    // may start the ring over while it is empty, and the reader's.
    std::uint64_t write_place(std::uint64_t wc);
    std::uint64_t read_place(std::uint64_t rc) const;

    struct PlacedMark {
        std::uint64_t at;
        StreamMark mark;
        bool drops_unread = false;
    };
    // Under marks_mutex_. How far the reader may read from rc: the bytes up to the next mark.
    std::uint64_t readable_until_mark(std::uint64_t rc, std::uint64_t held);
    // Under read_mutex_ and marks_mutex_: passes over the unread bytes before a mark that drops
    // them; true when it did.
    bool drop_unread(std::uint64_t rc);
    void place(const StreamMark& m, bool drops_unread);

    PipeCore ring_;
    // The ring position of stream count 0, modulo the capacity: the bytes of count c lie at
    // (c + shift_) mod capacity. The writer moves it, only while the ring holds nothing unread.
    std::atomic<std::uint64_t> shift_{0};
    mt2::EndingMutex marks_mutex_;
    std::deque<PlacedMark> marks_;  // in stream order
    std::atomic<bool> has_marks_{false};
    std::size_t dropping_marks_ = 0;  // under marks_mutex_: queued marks that drop unread bytes
    mt2::EndingMutex write_mutex_;  // one writer copies at a time
    mt2::EndingMutex read_mutex_;   // one reader copies at a time
    std::atomic<bool> failed_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> reader_waiting_{false};  // set and cleared under the mutex
    std::atomic<bool> writer_waiting_{false};
    std::atomic<std::uint64_t> writer_wakes_at_{0};  // the load a waiting writer waits for
};
