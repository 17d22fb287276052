// The single default device's facade: the legacy event buffer over the device's stream pipes.
#include "api/DeviceDescriptorDeprecated.h"

#include <utility>

#include "api/Exception.h"
#include "config/IConfiguration.h"
#include "device/DLD.h"
#include "streams/EventStream.h"
#include "udps/BufferPipe.h"

uint64_t AllocateDeprecatedNotInitialized::get_events_count() {
    throw error::NotInitialized("src/DeviceDescriptor[970]: Not initialized");
}

void* AllocateDeprecatedNotInitialized::get_buffer() {
    throw error::NotInitialized("src/DeviceDescriptor[975]: Not initialized");
}

DeviceDescriptorDeprecated::DeviceDescriptorDeprecated(std::unique_ptr<IConfiguration> cfg)
    : DeviceDescriptor(std::move(cfg)), buffer_(std::make_shared<AllocateDeprecatedNotInitialized>()) {}

DeviceDescriptorDeprecated::DeviceDescriptorDeprecated(std::unique_ptr<IConfiguration> cfg,
                                                       const CoreFactory& make_core)
    : DeviceDescriptor(std::move(cfg), make_core), buffer_(std::make_shared<AllocateDeprecatedNotInitialized>()) {}

DeviceDescriptorDeprecated::~DeviceDescriptorDeprecated() { replace_buffer(nullptr); }

std::shared_ptr<iAllocateBufferDeprecated> DeviceDescriptorDeprecated::current_buffer() const {
    std::lock_guard<std::mutex> g(buffer_mutex_);
    return buffer_;
}

void DeviceDescriptorDeprecated::replace_buffer(std::shared_ptr<iAllocateBufferDeprecated> fresh) {
    std::shared_ptr<iAllocateBufferDeprecated> old;
    {
        std::lock_guard<std::mutex> g(buffer_mutex_);
        old = std::exchange(buffer_, std::move(fresh));
    }
    // The old buffer goes here, outside the lock, unless a reader still holds it.
}

std::shared_ptr<iAllocateBufferDeprecated> DeviceDescriptorDeprecated::create_allocate_deprecated(size_t bytes) {
    // The words are those of the device core's own output format; only a real device core has
    // one, and a measurement control to stop when the buffer runs full.
    auto* dld = dynamic_cast<CDLD*>(core.get());
    if (!dld || !dld->control) throw error::NotInitialized("src/DeviceDescriptor: the device has no event format");
    const unsigned bits = dld->tdc_params.output_format.total_bits_length;
    if (bits != 32 && bits != 64) throw error::NotImplemented("src/DeviceDescriptor[961]: Unimplemented");
    return create_deprecated_buffer_pipe(*pipes, dld->tdc_params, dld->dev_params.device_type, *dld->control, bytes);
}

int DeviceDescriptorDeprecated::set_buffer(void** buf, size_t bytes) {
    try {
        // Inside a pipe or fill callback (of any device) the buffer is neither replaced nor
        // dropped, and refused before the device core is read: its format and type may be
        // changing on the thread that owns the device meanwhile.
        BufferPipeList::refuse_inside_pass();
        const std::shared_ptr<iAllocateBufferDeprecated> old = current_buffer();
        if (bytes == 0) {
            pipes->Remove(PipeDesc(old->get_id()));
            replace_buffer(std::make_shared<AllocateDeprecatedNotInitialized>());
            return 0;
        }
        if (!buf) return kBadArguments;
        std::shared_ptr<iAllocateBufferDeprecated> fresh = create_allocate_deprecated(bytes);
        void* const address = fresh->get_buffer();
        // The old buffer leaves the registry before it is dropped, so the decoding thread never
        // writes into freed memory; its id is -10 (nothing to remove) for the placeholder.
        pipes->Remove(PipeDesc(old->get_id()));
        replace_buffer(std::move(fresh));
        *buf = address;
        return 0;
    } catch (const Exception& e) {
        return e.code();
    }
}

int DeviceDescriptorDeprecated::get_events_count(int* count) {
    if (!count) return kBadArguments;
    try {
        *count = static_cast<int>(current_buffer()->get_events_count());
        return 0;
    } catch (const Exception& e) {
        return e.code();
    }
}

int DeviceDescriptorDeprecated::get_statistics(statistics_t* stats) {
    if (!stats) return kBadArguments;
    return current_buffer()->get_statistics(stats);
}
