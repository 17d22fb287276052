#pragma once
// The event-stream pipe: packs every event into one word and writes the words into the byte
// pipe that the application reads (zt_tdc_pipe_read2). Words are staged per batch of events
// and written with one locked copy at the end of the batch and at every control word, so no
// word waits for the next batch and the byte pipe's lock is taken once per batch, not per
// word. A word that does not fit is dropped whole; the statistics word and its block go in
// as one item or not at all, so a reader can always count word boundaries.
//
// Threads: the routed operations run on the decoding thread (registry broadcast, pipe-list
// lock held); the byte pipe serialises them against the application's reads.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "streams/Pipe.h"
#include "streams/StreamDataPipe.h"

template <class T>
class StreamDataPipeTdcEvents1 final : public StreamDataPipe1<StreamDataPipeTdcEvents1<T>, T> {
    using Base = StreamDataPipe1<StreamDataPipeTdcEvents1<T>, T>;

public:
    using typename Base::InitParams;

    // Shares the byte pipe with the facade; it lives until both have let go.
    StreamDataPipeTdcEvents1(GenId& ids, const InitParams& p, std::shared_ptr<IBytesConsumer> consumer)
        : Base(ids, p), consumer_(std::move(consumer))
    {
    }
    // Writes nothing: every routed call ends with its words written, so the stage is empty
    // unless a fill callback left the decoding thread inside a write (exit()), and then its
    // words are already in the byte pipe. A teardown therefore never calls a fill callback.
    ~StreamDataPipeTdcEvents1() override { consumer_.reset(); }

    using Base::push;
    // One word, whole or not at all.
    void push(T const& word)
    {
        stage_[staged_++] = word;
        if (staged_ == kStageWords)
            flush();
    }
    // The free part of the word stage (never empty): the builders write a batch's words there
    // and commit them.
    T* stage_room(size_t& room)
    {
        room = kStageWords - staged_;
        return stage_ + staged_;
    }
    void commit_staged(size_t n)
    {
        staged_ += n;
        if (staged_ == kStageWords)
            flush();
    }
    void push_statistics_item(T word, const statistics_t& s)
    {
        flush();
        std::memcpy(item_, &word, sizeof(T));
        std::memcpy(item_ + sizeof(T), &s, sizeof(statistics_t));
        if (!consumer_->write_whole(item_, sizeof item_))
            dropped_ += sizeof item_ / sizeof(T);
    }

    // Hooks of StreamDataPipe1: the byte pipe takes or drops by itself.
    static constexpr bool admits_every_item = true;
    static constexpr bool admit(size_t) { return true; }
    void begin_exposure() {}
    void end_of_call() { flush(); }

    // A connection loss: the reader gets the words already written, then -90.
    void on_failure() override { consumer_->set_failure(); }

    // Words the byte pipe could not take since the pipe was made (a statistics item counts
    // as its 1 + 1024 / sizeof(T) words). Decoding thread only.
    uint64_t dropped_words() const { return dropped_; }

private:
    static constexpr size_t kStageWords = 512;

    // The words leave the stage before the write: the write may call a fill callback, and
    // whatever that callback starts must not find them staged a second time.
    void flush()
    {
        const size_t n = staged_;
        if (n == 0)
            return;
        staged_ = 0;
        const size_t taken = consumer_->write_words(reinterpret_cast<const unsigned char*>(stage_), n, sizeof(T));
        dropped_ += n - taken;
    }

    std::shared_ptr<IBytesConsumer> consumer_;
    size_t staged_ = 0;
    uint64_t dropped_ = 0;
    T stage_[kStageWords];
    unsigned char item_[sizeof(T) + sizeof(statistics_t)];
};

extern template class StreamDataPipe1<StreamDataPipeTdcEvents1<uint32_t>, uint32_t>;
extern template class StreamDataPipe1<StreamDataPipeTdcEvents1<uint64_t>, uint64_t>;
extern template class StreamDataPipeTdcEvents1<uint32_t>;
extern template class StreamDataPipeTdcEvents1<uint64_t>;
