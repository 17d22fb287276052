#pragma once
// The pipe interface seen by the registry, the buffer allocators and the buffered pipe base
// from which every histogram, image, cube and statistics pipe derives.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "common/Desc.h"
#include "common/EndingMutex.h"
#include "common/GenId.h"
#include "udps/iProcessorDataOutput.h"
#include "common/Semaphore.h"
#include "ztTDC.h"

class iDataPipe {
public:
    virtual ~iDataPipe() = default;
    virtual void push() = 0;
    virtual void millis_count_up(bool /*hand_over*/) {}
    virtual void set_current_time_stamp(unsigned long long) {}
    virtual void push_dld_event(const iProcessorDataOutput::DldEvent&) {}
    virtual void push_tdc_event(const iProcessorDataOutput::TdcEvent&) {}
    virtual void push_statistics(statistics_t*) {}
    virtual void push_statistics(zt_tdc_channel_statistics_t*, int) {}
    virtual void push_statistics(zt_dld_device_statistics_t*, int) {}
    virtual void alloc() = 0;
    virtual void flim_correct(int, int, double) {}
    virtual void flim_calibrate(int, int, unsigned) {}
    virtual void push_dld_pixel(int /*x*/, int /*y*/, int /*t*/, unsigned /*count*/) {}
    virtual void push_dld_sum(int, unsigned) {}
    virtual void push_flim_eol() {}
    virtual void push_flim_empty_pxls_16() {}
    virtual void push_cam_frame(udps::CamFrameEvent) {}
    virtual void push_cam_blobs(udps::CamBlobs, unsigned) {}
    virtual int get_id() const = 0;
    virtual int read_data(void** buf, unsigned timeout_ms) = 0;
    // Closing: every read waiting on the pipe, and every later one, returns -10. A read holds its
    // own reference to the pipe, so this cannot wait for the destructor.
    virtual void shutdown() {}

    // Batches of cached records, oldest first: the registry makes one call per batch. The
    // defaults pass each record on; pipes that work at event rate override them with a loop
    // of their own, so that no virtual call is made per event.
    virtual void push_tdc_events(const iProcessorDataOutput::TdcEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i)
            push_tdc_event(e[i]);
    }
    virtual void push_dld_events(const iProcessorDataOutput::DldEvent* e, size_t n) {
        for (size_t i = 0; i < n; ++i)
            push_dld_event(e[i]);
    }
    virtual void push_dld_pixels(const iProcessorDataOutput::DldPixel* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            push_dld_pixel(p[i].x, p[i].y, pixel_time(p[i]), p[i].count);
    }

    // The one channel whose TDC (DLD) events the pipe counts, or -1 when it takes every event.
    // The registry then hands such a pipe that channel's events only, in their order; the
    // answer must not change while the pipe is registered.
    virtual int64_t tdc_channel_routed() const { return -1; }
    virtual int64_t dld_channel_routed() const { return -1; }

    // A pixel's time as the pipes receive it: its low 32 bits as an int.
    static int pixel_time(const iProcessorDataOutput::DldPixel& p) noexcept {
        return static_cast<int>(static_cast<uint32_t>(p.time));
    }

    // The device lost its connection and the registry retired the pipe: no more data comes.
    virtual void on_failure() {}
    // The decoding gave up the exposure under way: what the pipe holds of it (a buffer being
    // filled, a batch not yet delivered) is never handed over.
    virtual void drop_pending() {}
};

class iDataAllocator {
public:
    virtual ~iDataAllocator() = default;
    virtual void* get_next() = 0;
    virtual void in_use(void* buf) = 0;
    // A buffer from get_next() that is never handed over; by default the allocator forgets it.
    virtual void give_back(void* /*buf*/) {}
};

// Pool of recyclable zeroed buffers. A buffer the user got from a read stays valid until the
// user's next read on the same pipe; it is then zeroed (on the reader's thread) and reused.
// When the reader lags behind, extra buffers are made on demand and freed once read past.
class DataAllocator_internal2 : public iDataAllocator {
public:
    DataAllocator_internal2(size_t buffer_bytes, size_t preallocated);
    ~DataAllocator_internal2() override;
    void* get_next() override;
    void in_use(void* buf) override;
    // Zeroed, it goes back to the pool (made on demand: freed).
    void give_back(void* buf) override;

    // For tests and diagnostics: buffers ready in the pool, buffers given to the pipe and unread.
    size_t free_count() const;
    size_t handed_out_count() const;

private:
    struct Buffer {
        bool recyclable;
        void* data;
        size_t size;
        ~Buffer();
    };
    static std::shared_ptr<Buffer> make_buffer(size_t bytes, bool recyclable);
    // With mutex_ held: the handed-out buffer at `p`, no longer counted as handed out (null when
    // none is), and a buffer back into the pool, zeroed.
    std::shared_ptr<Buffer> take_handed_out(void* p);
    void recycle(const std::shared_ptr<Buffer>& b);

    size_t bytes_;
    std::deque<std::shared_ptr<Buffer>> free_;
    std::list<std::shared_ptr<Buffer>> handed_out_;
    std::shared_ptr<Buffer> held_;
    mutable mt2::EndingMutex mutex_;
};

// Buffers from the user's function: never freed, never zeroed by the library.
class DataAllocator_external : public iDataAllocator {
public:
    DataAllocator_external(void* allocator_priv, zt_pipe_allocator_cb_t allocator_cb)
        : priv_(allocator_priv), cb_(allocator_cb) {}
    void* get_next() override;
    void in_use(void*) override {}

private:
    void* priv_;
    zt_pipe_allocator_cb_t cb_;
};

struct Log2Shifts {
    uint32_t x;
    uint32_t y;
    uint32_t t;
};

// The type-independent part of DataPipe<T>: ready queue, hand-over, reads.
class DataPipeCore : public iDataPipe {
public:
    // Takes an id from gen and ownership of allocator. Either it throws and owns nothing (the
    // caller still owns the allocator), or it succeeds and owns it.
    DataPipeCore(GenId& gen, iDataAllocator* allocator, unsigned accu_ms);
    ~DataPipeCore() override;

    void push() override;
    void alloc() override;
    void millis_count_up(bool hand_over) override;
    int get_id() const override { return id_; }
    int read_data(void** buf, unsigned timeout_ms) override;
    void shutdown() override;
    void drop_pending() override;

    // Power-of-two binning to shifts; throws error::BinningSet for 0 or a non-power of two.
    static Log2Shifts Log2Bin(const zt3du_t& binning);

protected:
    void* current_raw() const noexcept { return current_; }

private:
    GenId& gen_;
    std::shared_ptr<std::atomic<bool>> alive_;
    int id_;
    std::unique_ptr<iDataAllocator> allocator_;
    udps::Semaphore ready_{0};
    udps::Semaphore queue_lock_{1};
    std::deque<void*> ready_queue_;
    void* current_ = nullptr;
    uint32_t accu_ms_;
    uint32_t ms_count_ = 0;
};

template <class T>
class DataPipe : public DataPipeCore {
public:
    using DataPipeCore::DataPipeCore;
    using value_type = T;

protected:
    // The buffer being filled; null before the first alloc() and when the user's allocator
    // gave no buffer (events are then dropped).
    T* current() const noexcept { return static_cast<T*>(current_raw()); }
};
