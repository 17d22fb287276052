#pragma once
// The device's event byte stream as the facade holds it: opening makes the byte pipe and
// registers the stream pipe that fills it, reading waits on the byte pipe, closing takes both
// down. Also the stream pipes' construction record made from the device's output format.
//
// Threads: open, close and read run on application threads. Open and close of one device
// must not run at the same time; a read may run beside either (it holds its own share of the
// byte pipe, and a close ends a waiting read with -10).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/Desc.h"
#include "common/EndingMutex.h"
#include "device/Params.h"
#include "streams/StreamWordFields.h"
#include "ztTDC.h"

class BufferPipeList;
class IBytesConsumer;
class IBytesProducer;
class iAllocateBufferDeprecated;
class iControlRunningIdle;

// The stream pipes' record from the output format in `tdc` and the device type: DLD fields
// when the format has no time data, else TDC fields; milliseconds from flow-flag bit 2,
// separators and statistics when bits 0 and 1 are both set, FLIM marks on FLIM devices.
template <class T>
StreamInitParams<T> make_stream_init_params(const TdcParams& tdc, int device_type);

// Registers the stream pipe for `consumer`: 32-bit words when the output format's total bits
// are 32, else 64-bit words. Answers its pipe id; refusals leave as exceptions.
PipeDesc create_tdc_event_pipe1(BufferPipeList& registry, const std::shared_ptr<IBytesConsumer>& consumer,
                                const TdcParams& tdc, int device_type);

// The older buffer interface's pipe over `size` bytes, words as for the event stream.
std::shared_ptr<iAllocateBufferDeprecated> create_deprecated_buffer_pipe(BufferPipeList& registry,
                                                                         const TdcParams& tdc, int device_type,
                                                                         iControlRunningIdle& control, size_t size);

class EventStream {
public:
    EventStream() = default;
    // Ends a read still waiting (-10); the registry, and the stream pipe in it, go first.
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // size > 0 opens the stream: a Pipe, or a PipeCbf when a callback record is given (the
    // records must outlive the stream). 0, or -16 when a stream is open. size 0 closes it:
    // 0, or -10 when none is open. A failed open raises and leaves the previous state.
    int set_tdc_event_pipe(BufferPipeList& registry, const TdcParams& tdc, int device_type, size_t size,
                           const zt_PipeCbf* cb1, const zt_PipeCbf* cb2);
    // Bytes read, -17 time-out, -10 no stream or closed meanwhile, -90 after a connection loss
    // (once the bytes written before it are read).
    int64_t read_tdc_event_pipe(void* buf, size_t len, unsigned timeout_ms);

    // The device is going: a read waiting on the stream, and every later one, answers -10; the
    // stream stays registered until the registry goes.
    void close_reads();

    bool is_open() const;
    PipeDesc event_pipe_id() const;
    // Bytes written and not yet read; 0 while no stream is open.
    size_t get_load() const;

private:
    int open(BufferPipeList& registry, const TdcParams& tdc, int device_type, size_t size, const zt_PipeCbf* cb1,
             const zt_PipeCbf* cb2);
    int close(BufferPipeList& registry);

    mutable mt2::EndingMutex mutex_;  // guards the two members below, never held while reading
    std::shared_ptr<IBytesProducer> event_pipe_;
    PipeDesc event_pipe_id_{-10};
};
