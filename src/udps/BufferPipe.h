#pragma once
// BufferPipeList: the per-device registry of user pipes and the output of decoding. Events are
// gathered in caches of 128 and passed to every pipe in batches; the user's reads find their
// pipe here and wait on it with a time-out.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/EndingMutex.h"
#include "dp/calib/CalIntens.h"
#include "common/Desc.h"
#include "common/GenId.h"
#include "udps/iProcessorDataOutput.h"
#include "udps/DataPipe.h"
#include "udps/LegacyHistoPipes.h"
#include "common/Semaphore.h"
#include "ztTDC.h"

class IBytesConsumer;
class iAllocateBufferDeprecated;
class iControlRunningIdle;
template <class T>
struct StreamInitParams;

namespace udps {

class iUsedMemPipe : public iUsedMemListener {
public:
    virtual ~iUsedMemPipe() = default;
    virtual int get_id() const = 0;
};

} // namespace udps

// Reports the FPGA's used memory to the user's callback. Its id is never given back, so a
// closed used-memory pipe's id is not used again.
class UsedMemDataPipe : public udps::iUsedMemPipe {
public:
    UsedMemDataPipe(int id, const zt_pipe_used_mem_callbacks_params_t& p) : id_(id), params_(p) {}
    void usedMemKb(unsigned kb) override {
        if (params_.used_mem_cb)
            params_.used_mem_cb(params_.priv, kb);
    }
    int get_id() const override { return id_; }

private:
    int id_;
    zt_pipe_used_mem_callbacks_params_t params_;
};

// Threads: the decoding thread (the reader thread at a connection loss) passes everything on,
// calling the user's pipe callbacks inside those passes; application threads open, read and
// close. Inside a pass a callback may read pipes; opening or closing a pipe (of any device)
// there would wait for a lock its own thread, or another device's callback thread, holds: it is
// refused with error::NotReady (-11) and changes nothing.
class BufferPipeList : public iProcessorDataOutput {
public:
    // Semaphore-based lock. Lock order: the registry lock may be held while the pipe-list lock
    // or the used-memory lock is taken, never the reverse; those two are never held together.
    // The lookup lock comes last of all: it is held only to look an id up in the pipe map or to
    // change the map, so a read from inside a pipe callback (pipe-list lock held) never waits
    // for a close that holds the registry lock and waits for the pipe-list lock.
    class Mutex {
    public:
        class Locker {
        public:
            explicit Locker(Mutex& m) noexcept : lock_(m.sem_) {}

        private:
            udps::SemLocker lock_;
        };
        Locker scoped_lock() noexcept { return Locker(*this); }

    private:
        udps::Semaphore sem_{1};
    };

    class PipeCtor;

    static constexpr size_t cache_size = 128;

    BufferPipeList();
    ~BufferPipeList() override;
    BufferPipeList(const BufferPipeList&) = delete;
    BufferPipeList& operator=(const BufferPipeList&) = delete;

    // Which exports opened a pipe: the pipe exports (Add) or the legacy histogram calls. Each
    // reads and closes only its own, so a stale handle of one never reaches a pipe of the other
    // that was given the same id since.
    enum class Opener { Pipes, Legacy };

    // Opens a pipe for the pipe exports: its id, or -4 when memory runs out; refusals leave as
    // error:: exceptions. Only such pipes (and the legacy histogram pipes) can be closed by Close.
    int Add(zt_pipe_type_t type, const void* params);
    // The pipe's read result, -10 for an id naming no pipe (or one that the other opener
    // opened), -90 after a connection loss. A read still waiting when the registry is
    // destroyed returns -10: the destructor wakes it and waits until it has left.
    int Pull(PipeDesc pd, void** buf, unsigned timeout_ms, Opener by = Opener::Pipes);
    unsigned reads_in_flight();
    // The device is going: every read waiting on a pipe, and every later one, returns -10. Made
    // before the device's threads are joined, so that a callback waiting in a read cannot hold
    // the teardown for its whole time-out.
    void close_reads();
    // Closes a pipe or a used-memory pipe; unknown ids are ignored. For the library's own pipes.
    void Remove(PipeDesc pd);
    // The pipe exports' close: 0, or -10 for an id that names no pipe opened by `by` (the event
    // stream's own pipe among them), so a stale handle closes nothing of the library's.
    int Close(PipeDesc pd, Opener by = Opener::Pipes);
    // Opens and closes take the locks a pass over the pipes holds: on a thread inside such a
    // pass (a pipe callback) they would wait for ever, so they raise error::NotReady there.
    // Callers that refuse other things first (an open stream) ask it before those.
    static void refuse_inside_pass();
    static bool inside_pass() noexcept;

    PipeDesc add_pipe(std::shared_ptr<iDataPipe> pipe);
    PipeDesc add_used_mem_callbacks(const zt_pipe_used_mem_callbacks_params_t& params);
    PipeDesc add_stat(const zt_pipe_statistics_params_t& params);
    // -7 (error::Parameter) for a null callbacks record.
    PipeDesc add_user_callbacks(const zt_pipe_callback_params_t& params);
    // -7 (error::Parameter) for a null `data` function or a `version` other than 0.
    PipeDesc add_buf_callbacks(const zt_pipe_buf_callbacks_params_t& params);
    PipeDesc add_cam_frames_pipe();
    PipeDesc add_cam_blobs_pipe();
    // The legacy TDC histogram pipes (per channel, and all channels together); Close closes them.
    PipeDesc add(const DataPipeTDCLegacyHistoParams* params);
    PipeDesc add(const DataPipeTDCLegacyHistoAllChannelsTogetherParams* params);

    // ---- event-word streams (T: uint32_t or uint64_t) ----
    // Registers a stream pipe that writes one word per event into `consumer`, which it shares.
    // Refusals leave as error:: exceptions (-9000 for an event type other than TDC and DLD).
    template <class T>
    PipeDesc add_tdc_event_pipe(const std::shared_ptr<IBytesConsumer>& consumer, const StreamInitParams<T>& p);
    // Registers the older buffer interface's pipe over a buffer of `size` bytes; -8 leaves as
    // error::SmallBuffer when size does not exceed the statistics reserve.
    template <class T>
    std::shared_ptr<iAllocateBufferDeprecated> add(const StreamInitParams<T>& p, iControlRunningIdle& control,
                                                   size_t size);
    // ---- end event-word streams ----
    void update_pipes_opt_();
    std::shared_ptr<cal::CalIntensProvider> get_cal_intensity_provider();
    // Lets the device share its own provider (and its normalisation policy) with the pipes.
    void set_cal_intensity_provider(std::shared_ptr<cal::CalIntensProvider> provider);
    GenId& gen_id() noexcept { return gen_; }

    // iProcessorDataOutput
    void usedMemKb(unsigned kb) override;
    void PushStatistics(statistics_t* s) override;
    void PushStatistics(zt_tdc_channel_statistics_t* s, int n) override;
    void PushStatistics(zt_dld_device_statistics_t* s, int n) override;
    void Push() override;
    void PushDldPixel(const DldPixel& p) override {
        if (pixels_.add(p))
            flush_pixels();
    }
    void FlimCalibrate(int a, int b, unsigned c) override;
    void FlimCorrect(int a, int b, double f) override;
    int Alloc() override;
    void PushDldSum(int sum, unsigned weight) override;
    void MillisecCountUp(bool hand_over) override;
    void setCurrentTimeStamp(unsigned long long t) override;
    void PushDldEvent(const DldEvent& e) override {
        if (dld_.add(e))
            flush_dld();
    }
    void PushTdcEvent(const TdcEvent& e) override {
        if (tdc_.add(e))
            flush_tdc();
    }
    // The decoding loops build events in place in the cache, then commit them: the same as
    // PushTdcEvent / PushDldEvent without the copy of a record made elsewhere. `room` receives
    // the free slots from the one answered on; commit at most that many.
    TdcEvent* tdc_room(size_t& room) noexcept { return tdc_.room(room); }
    void commit_tdc_events(size_t n) {
        if (tdc_.commit(n))
            flush_tdc();
    }
    DldEvent* dld_room(size_t& room) noexcept { return dld_.room(room); }
    void commit_dld_events(size_t n) {
        if (dld_.commit(n))
            flush_dld();
    }
    void set_failure_state() override;
    void DropPending() override;
    void FlimPushEOL() override;
    void FlimPushEmptyPixels16() override;
    void PushCamFrame(udps::CamFrameEvent f) override;
    void PushCamBlobs(udps::CamBlobs b, unsigned shift) override;

private:
    using PipeMap = std::unordered_map<PipeDesc, std::shared_ptr<iDataPipe>, DescHash, DescEqual>;
    using UsedMemMap = std::unordered_map<PipeDesc, std::shared_ptr<udps::iUsedMemPipe>, DescHash, DescEqual>;

    // The fill level is kept as a pointer to the next free slot: a push then stores the record
    // there and moves the pointer on, with no index to scale and no count to turn into an
    // address on every event.
    template <class Rec>
    struct Cache {
        Rec rec[cache_size];
        Rec* next = rec;

        size_t count() const noexcept { return static_cast<size_t>(next - rec); }
        bool empty() const noexcept { return next == rec; }
        void clear() noexcept { next = rec; }
        // True when the cache is full and must be flushed.
        bool add(const Rec& r) noexcept {
            Rec* const slot = next;
            *slot = r;
            next = slot + 1;
            return slot + 1 == rec + cache_size;
        }
        Rec* room(size_t& free) noexcept {
            free = static_cast<size_t>(rec + cache_size - next);
            return next;
        }
        bool commit(size_t n) noexcept {
            next += n;
            return next == rec + cache_size;
        }
    };

    // Who receives a batch of one event kind: the pipes that take every event, and the pipes
    // that take one channel's events (channels below route_channels; a pipe selecting a higher
    // channel takes every event and filters itself). Slot s > 0 stands for one routed channel.
    struct Route {
        static constexpr size_t route_channels = 256;
        std::unique_ptr<iDataPipe*[]> every;
        size_t every_count = 0;
        std::unique_ptr<iDataPipe*[]> routed;
        std::unique_ptr<uint16_t[]> routed_slot;
        size_t routed_count = 0;
        uint16_t slot_of[route_channels] = {}; // 0: no pipe routes this channel
        size_t slots = 0;

        void reserve(size_t capacity);
        template <class Channel>
        void fill(iDataPipe* const* pipes, size_t n, Channel channel_of) noexcept;
    };

    // The broadcast array and the two routes, made together before the pipe map changes, so
    // that a failed allocation changes nothing.
    struct PipeArrays {
        std::unique_ptr<iDataPipe*[]> all;
        Route tdc;
        Route dld;
    };

    template <class F>
    void broadcast(F&& f);
    void flush();
    void flush_tdc();
    void flush_dld();
    void flush_pixels();
    template <class Rec, class Deliver>
    void flush_routed(Cache<Rec>& cache, Rec* sorted, const Route& route, Deliver deliver);
    // With the registry lock held: out of the pipe map and the broadcasts (answered, to be
    // shut down and released after the lock), or out of the used-memory map.
    std::shared_ptr<iDataPipe> take_out(PipeDesc pd);
    // Records an id the exports of `by` may read and close.
    PipeDesc opened(PipeDesc pd, Opener by);
    // With the registry lock held: new arrays for a pipe map of at most `capacity` pipes.
    std::unique_ptr<PipeArrays> new_pipe_array(size_t capacity);
    void install_pipe_array(std::unique_ptr<PipeArrays> arrays);

    Mutex pipe_list_lock_;
    Mutex used_mem_lock_;
    Mutex registry_lock_;
    Mutex lookup_lock_;
    GenId gen_; // outlives the maps: destroyed pipes give their ids back to it
    std::shared_ptr<cal::CalIntensProvider> cal_provider_; // pipes refer to its tables
    PipeMap pipes_; // changed under the registry and lookup locks; read under either
    PipeMap retired_;
    // Changed under the registry and lookup locks; read under either (reads take the lookup
    // lock only: a callback may read while another thread holds the registry lock).
    std::unordered_map<PipeDesc, Opener, DescHash, DescEqual> opened_;
    UsedMemMap used_mem_;
    std::unique_ptr<PipeArrays> opt_;
    size_t opt_count_ = 0;
    Cache<DldEvent> dld_;
    Cache<TdcEvent> tdc_;
    Cache<DldPixel> pixels_;
    // Routed records of one flush, grouped by channel (used under the pipe-list lock only).
    TdcEvent tdc_sorted_[cache_size];
    DldEvent dld_sorted_[cache_size];
    std::atomic<bool> failure_{false};
    std::atomic<bool> reads_closed_{false};
    // Reads inside Pull: they use the registry (and may drop a pipe's last reference, which
    // gives its id back to gen_) until they leave.
    mt2::EndingMutex reads_mutex_;
    std::condition_variable reads_left_;
    unsigned reads_ = 0;
    class ReadInFlight;
};
