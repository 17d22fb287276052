/*
 * Turns a device's output format into the construction record of a stream pipe, and runs the open,
 * read and close of the event byte stream. Opening makes one byte pipe and splits it by interface:
 * the registry's stream pipe gets the writing end, EventStream keeps the reading end. Methods take
 * mutex_ just long enough to copy or swap the pipe pointer and id, then work on their own share. A
 * blocking read therefore never keeps a close from reaching the pipe.
 */
#include "streams/EventStream.h"

#include "streams/Pipe.h"
#include "streams/StreamDataPipeAllocateDeprecated.h"
#include "udps/BufferPipe.h"

// T must be the word width the format asks for; the two creators below choose it from
// total_bits_length before calling.
template <class T>
StreamInitParams<T> make_stream_init_params(const TdcParams& tdc, int device_type)
{
    using namespace event_word;
    const zt_tdc_format& f = tdc.output_format;
    StreamInitParams<T> p;
    p.time_tag = time_tag<T>(tdc);
    p.start_counter = start_counter<T>(tdc);
    if (f.time_data_length == 0) {
        p.type = StreamInitParams<T>::DLD;
        p.dld.dif1 = dif1<T>(tdc);
        p.dld.dif2 = dif2<T>(tdc);
        p.dld.sum = sum<T>(tdc);
        p.dld.sign_counter = sign_counter<T>(tdc);
    } else {
        p.type = StreamInitParams<T>::TDC;
        p.tdc.time_data = time_data<T>(tdc);
        p.tdc.channel = channel<T>(tdc);
        p.tdc.sign_counter = sign_counter<T>(tdc);
    }
    p.millis = (f.flow_flags & ZT_FORMAT_FLOW_MILLISECONDS) != 0;
    const unsigned both = ZT_FORMAT_FLOW_SEPARATORS | ZT_FORMAT_FLOW_STATISTICS;
    // Both bits are needed: flow flags 5 give millis but no stat_separators, 7 gives both.
    p.stat_separators = (f.flow_flags & both) == both;
    p.flim = device_type == DEVTYPE_FLIM;
    return p;
}

// The template body is visible in this source file alone, so other files can link to just these
// two word widths.
template StreamInitParams<uint32_t> make_stream_init_params<uint32_t>(const TdcParams&, int);
template StreamInitParams<uint64_t> make_stream_init_params<uint64_t>(const TdcParams&, int);

PipeDesc create_tdc_event_pipe1(BufferPipeList& registry, const std::shared_ptr<IBytesConsumer>& consumer,
                                const TdcParams& tdc, int device_type)
{
    if (tdc.output_format.total_bits_length == 32)
        return registry.add_tdc_event_pipe<uint32_t>(consumer, make_stream_init_params<uint32_t>(tdc, device_type));
    // Any total other than 32 lands here, so a 40-bit format travels in 64-bit words.
    return registry.add_tdc_event_pipe<uint64_t>(consumer, make_stream_init_params<uint64_t>(tdc, device_type));
}

std::shared_ptr<iAllocateBufferDeprecated> create_deprecated_buffer_pipe(BufferPipeList& registry,
                                                                         const TdcParams& tdc, int device_type,
                                                                         iControlRunningIdle& control, size_t size)
{
    if (tdc.output_format.total_bits_length == 32)
        return registry.add<uint32_t>(make_stream_init_params<uint32_t>(tdc, device_type), control, size);
    return registry.add<uint64_t>(make_stream_init_params<uint64_t>(tdc, device_type), control, size);
}

// ---------------------------------------------------------------------------------------
// EventStream

EventStream::~EventStream()
{
    if (event_pipe_)
        event_pipe_->close();
}

int EventStream::set_tdc_event_pipe(BufferPipeList& registry, const TdcParams& tdc, int device_type, size_t size,
                                    const zt_PipeCbf* cb1, const zt_PipeCbf* cb2)
{
    if (size == 0)
        return close(registry);
    return open(registry, tdc, device_type, size, cb1, cb2);
}

int EventStream::open(BufferPipeList& registry, const TdcParams& tdc, int device_type, size_t size,
                      const zt_PipeCbf* cb1, const zt_PipeCbf* cb2)
{
    // Tested before anything is built, so a refused open leaves the running stream untouched. The
    // lock is released again between this test and the store below, which is why two opens must
    // not overlap.
    if (is_open())
        return -16;
    std::shared_ptr<IBytesConsumer> writer;
    std::shared_ptr<IBytesProducer> reader;
    if (cb1 || cb2) {
        auto pipe = std::make_shared<PipeCbf>(size, cb1, cb2);
        writer = pipe;
        reader = std::move(pipe);
    } else {
        auto pipe = std::make_shared<Pipe>(size);
        // Copy first, move second: the other order would hand the registry a null writer.
        writer = pipe;
        reader = std::move(pipe);
    }
    // A refusal leaves here with nothing registered; the new byte pipe goes with the locals.
    const PipeDesc id = create_tdc_event_pipe1(registry, writer, tdc, device_type);
    // Both members change under one lock and only after registration succeeded, so an exception
    // above leaves them as they were.
    std::lock_guard<std::mutex> lock(mutex_);
    event_pipe_id_ = id;
    event_pipe_ = std::move(reader);
    return 0;
}

int EventStream::close(BufferPipeList& registry)
{
    PipeDesc id;
    {
        // The id is copied out so that the registry is called without mutex_ held.
        std::lock_guard<std::mutex> lock(mutex_);
        id = event_pipe_id_;
    }
    if (!id.isValid())
        return -10;
    // Out of the registry first, so no further word reaches the byte pipe.
    registry.Remove(id);
    std::shared_ptr<IBytesProducer> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap leaves event_pipe_ null, so later reads answer -10 and a new open is accepted.
        closing.swap(event_pipe_);
        event_pipe_id_ = PipeDesc(-10);
    }
    // A read waiting on the pipe holds its own share: it returns -10, and the pipe is freed
    // with whichever share goes last.
    if (closing)
        closing->close();
    return 0;
}

int64_t EventStream::read_tdc_event_pipe(void* buf, size_t len, unsigned timeout_ms)
{
    std::shared_ptr<IBytesProducer> pipe;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pipe = event_pipe_;
    }
    if (!pipe)
        return -10;
    // Waits up to timeout_ms without mutex_; the local share keeps the pipe alive if a close drops
    // the member meanwhile.
    return pipe->read(static_cast<unsigned char*>(buf), len, timeout_ms);
}

void EventStream::close_reads()
{
    std::shared_ptr<IBytesProducer> pipe;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The member stays set, so is_open() remains true and another open still answers -16.
        pipe = event_pipe_;
    }
    if (pipe)
        pipe->close();
}

bool EventStream::is_open() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(event_pipe_);
}

PipeDesc EventStream::event_pipe_id() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return event_pipe_id_;
}

size_t EventStream::get_load() const
{
    std::shared_ptr<IBytesProducer> pipe;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pipe = event_pipe_;
    }
    // Unread bytes count even after close_reads(), although reads no longer deliver them.
    return pipe ? pipe->get_load() : 0;
}
