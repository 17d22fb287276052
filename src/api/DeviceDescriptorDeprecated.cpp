// The single default device's facade: the legacy event buffer over the device's stream pipes.
#include "api/DeviceDescriptorDeprecated.h"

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

DeviceDescriptorDeprecated::~DeviceDescriptorDeprecated() { buffer_.reset(); }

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
        if (bytes == 0) {
            pipes->Remove(PipeDesc(buffer_->get_id()));
            buffer_ = std::make_shared<AllocateDeprecatedNotInitialized>();
            return 0;
        }
        if (!buf) return kBadArguments;
        std::shared_ptr<iAllocateBufferDeprecated> fresh = create_allocate_deprecated(bytes);
        // The old buffer leaves the registry before it is dropped, so the decoding thread never
        // writes into freed memory; its id is -10 (nothing to remove) for the placeholder.
        pipes->Remove(PipeDesc(buffer_->get_id()));
        buffer_ = std::move(fresh);
        *buf = buffer_->get_buffer();
        return 0;
    } catch (const Exception& e) {
        return e.code();
    }
}

int DeviceDescriptorDeprecated::get_events_count(int* count) {
    if (!count) return kBadArguments;
    try {
        *count = static_cast<int>(buffer_->get_events_count());
        return 0;
    } catch (const Exception& e) {
        return e.code();
    }
}

int DeviceDescriptorDeprecated::get_statistics(statistics_t* stats) {
    if (!stats) return kBadArguments;
    return buffer_->get_statistics(stats);
}
