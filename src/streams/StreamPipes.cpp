// The stream pipes' instances for 32- and 64-bit words, and the registry's operations that
// register them.

#include "streams/StreamDataPipeAllocateDeprecated.h"
#include "streams/StreamDataPipeTdcEvents.h"
#include "udps/BufferPipe.h"

// Builds the two stream pipes for 32- and 64-bit words and registers new ones with the pipe list.
// The headers declare these instances extern, so other units link against the code generated here.
// The shared base is listed separately because instantiating a derived class does not explicitly
// instantiate its base's members.
template class StreamDataPipe1<StreamDataPipeTdcEvents1<uint32_t>, uint32_t>;
template class StreamDataPipe1<StreamDataPipeTdcEvents1<uint64_t>, uint64_t>;
template class StreamDataPipeTdcEvents1<uint32_t>;
template class StreamDataPipeTdcEvents1<uint64_t>;
template class StreamDataPipe1<StreamDataPipeAllocateDeprecated1<uint32_t>, uint32_t>;
template class StreamDataPipe1<StreamDataPipeAllocateDeprecated1<uint64_t>, uint64_t>;
template class StreamDataPipeAllocateDeprecated1<uint32_t>;
template class StreamDataPipeAllocateDeprecated1<uint64_t>;

template <class T>
PipeDesc BufferPipeList::add_tdc_event_pipe(const std::shared_ptr<IBytesConsumer>& consumer,
                                            const StreamInitParams<T>& p)
{
    // A failure anywhere below destroys the pipe, which gives its id back.
    return add_pipe(std::make_shared<StreamDataPipeTdcEvents1<T>>(gen_, p, consumer));
}

// The pipe keeps a reference to control, so control must outlive it.
template <class T>
std::shared_ptr<iAllocateBufferDeprecated> BufferPipeList::add(const StreamInitParams<T>& p,
                                                               iControlRunningIdle& control, size_t size)
{
    // Throws SmallBuffer unless size exceeds the statistics reserve: with 32-bit words and
    // statistics on, that is 4 + 1024, so 1028 is refused. The finished base then returns the id.
    auto pipe = std::make_shared<StreamDataPipeAllocateDeprecated1<T>>(gen_, p, control, size);
    add_pipe(pipe);
    // The converted pointer shares ownership, so the caller's handle keeps the whole pipe and its
    // buffer alive.
    return pipe;
}

// The template bodies are visible only here; another word type would compile elsewhere but fail to
// link.
template PipeDesc BufferPipeList::add_tdc_event_pipe<uint32_t>(const std::shared_ptr<IBytesConsumer>&,
                                                               const StreamInitParams<uint32_t>&);
template PipeDesc BufferPipeList::add_tdc_event_pipe<uint64_t>(const std::shared_ptr<IBytesConsumer>&,
                                                               const StreamInitParams<uint64_t>&);
template std::shared_ptr<iAllocateBufferDeprecated> BufferPipeList::add<uint32_t>(const StreamInitParams<uint32_t>&,
                                                                                  iControlRunningIdle&, size_t);
template std::shared_ptr<iAllocateBufferDeprecated> BufferPipeList::add<uint64_t>(const StreamInitParams<uint64_t>&,
                                                                                  iControlRunningIdle&, size_t);
