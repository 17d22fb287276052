#pragma once
// The older buffer interface's stream pipe: packs the words of one exposure into a
// library-owned buffer of the size the application set, keeping room for the exposure's
// statistics item, and asks the measurement control once per exposure to stop when the buffer
// runs full.
//
// Threads: constructed, read and destroyed on application threads; the routed operations run
// on the decoding thread (registry broadcast, pipe-list lock held). The count of words is
// published after each routed call, so an application may read it at any time; the buffer and
// the last statistics have no lock: the application reads them after the end of the
// measurement, when the decoding thread no longer writes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "api/Exception.h"
#include "device/ControlRunningIdle.h"
#include "streams/StreamDataPipe.h"

// What the device facade reads of the legacy event buffer.
class iAllocateBufferDeprecated {
public:
    virtual ~iAllocateBufferDeprecated() = default;
    // Words written since the exposure began, control words included; the statistics block
    // counts as 1024 / word size words.
    virtual uint64_t get_events_count() = 0;
    // The last exposure's statistics (zeros before the first); answers 0.
    virtual int get_statistics(statistics_t* out) = 0;
    virtual int get_id() const = 0;
    virtual void* get_buffer() = 0;
};

template <class T>
class StreamDataPipeAllocateDeprecated1 final : public StreamDataPipe1<StreamDataPipeAllocateDeprecated1<T>, T>,
                                                public iAllocateBufferDeprecated {
    using Base = StreamDataPipe1<StreamDataPipeAllocateDeprecated1<T>, T>;

public:
    using typename Base::InitParams;

    // The full-buffer reaction.
    class iInterruptRequester {
    public:
        virtual ~iInterruptRequester() = default;
        virtual void interrupt() = 0;
    };
    // Asks the control to end the measurement as stopped by a full buffer. A refusal (the
    // control is idle or already has an interrupt pending) must not leave the decoding thread.
    class InterruptRequester final : public iInterruptRequester {
    public:
        explicit InterruptRequester(iControlRunningIdle& control) : control_(control) {}
        void interrupt() override
        {
            try {
                control_.interrupt(iControlRunningIdle::BufferFull);
            } catch (const error::NotReady&) {
            }
        }

    private:
        iControlRunningIdle& control_;
    };
    class InterruptIgnore final : public iInterruptRequester {
    public:
        void interrupt() override {}
    };

    // Throws error::SmallBuffer (-8) when size leaves no byte beyond the statistics reserve.
    StreamDataPipeAllocateDeprecated1(GenId& ids, const InitParams& p, iControlRunningIdle& control, size_t size)
        : Base(ids, p), reserve_(this->pusher().get_buf_len_correction()), capacity_(size), requester_(control)
    {
        if (size <= reserve_)
            throw error::SmallBuffer("src/StreamDataPipeAllocateDeprecated[86]: Buffer too small\n");
        buffer_ = std::make_unique_for_overwrite<unsigned char[]>(size);
    }

    uint64_t get_events_count() override { return published_.load(std::memory_order_acquire); }
    int get_statistics(statistics_t* out) override
    {
        this->pusher().get_last_stat(*out);
        return 0;
    }
    int get_id() const override { return Base::get_id(); }
    void* get_buffer() override { return buffer_.get(); }

    using Base::push;
    void push(T const& word)
    {
        std::memcpy(buffer_.get() + position_, &word, sizeof(T));
        position_ += sizeof(T);
    }
    void push_statistics_item(T word, const statistics_t& s)
    {
        push(word);
        std::memcpy(buffer_.get() + position_, &s, sizeof(statistics_t));
        position_ += sizeof(statistics_t);
    }

    // Hooks of StreamDataPipe1. An item is built only when `bytes` fit beside the reserve;
    // the first one that does not asks for the interrupt, later ones are dropped silently.
    static constexpr bool admits_every_item = false;
    bool admit(size_t bytes)
    {
        // position_ <= capacity_ always, so the left side cannot wrap.
        if (capacity_ - position_ >= reserve_ + bytes)
            return true;
        reaction_->interrupt();
        reaction_ = &ignore_;
        return false;
    }
    void begin_exposure()
    {
        position_ = 0;
        reaction_ = &requester_;
    }
    // Once per routed call, not per word: the count an application may read at any time.
    void end_of_call() { published_.store(position_ / sizeof(T), std::memory_order_release); }

private:
    const uint64_t reserve_;
    const uint64_t capacity_;
    uint64_t position_ = 0;  // decoding thread only
    std::atomic<uint64_t> published_{0};
    std::unique_ptr<unsigned char[]> buffer_;
    InterruptRequester requester_;
    InterruptIgnore ignore_;
    iInterruptRequester* reaction_ = &requester_;
};

extern template class StreamDataPipe1<StreamDataPipeAllocateDeprecated1<uint32_t>, uint32_t>;
extern template class StreamDataPipe1<StreamDataPipeAllocateDeprecated1<uint64_t>, uint64_t>;
extern template class StreamDataPipeAllocateDeprecated1<uint32_t>;
extern template class StreamDataPipeAllocateDeprecated1<uint64_t>;
