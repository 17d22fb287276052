#pragma once
// The facade of the single default device opened by zt_tdc_init(): a DeviceDescriptor that also
// holds the legacy event buffer, a library-owned buffer that the next exposure fills with packed
// event words.
//
// Thread rules: as DeviceDescriptor; the buffer's allocations run on application threads and must
// not overlap each other or a start (the decoding thread writes into the buffer while
// measuring). Its count and statistics may be read on any thread beside them.
#include <cstddef>
#include <memory>
#include <mutex>

#include "api/DeviceDescriptor.h"
#include "streams/StreamDataPipeAllocateDeprecated.h"

// Stands for the legacy buffer while none is allocated: every read is refused with -10.
class AllocateDeprecatedNotInitialized final : public iAllocateBufferDeprecated {
public:
    uint64_t get_events_count() override;  // raises error::NotInitialized
    int get_statistics(statistics_t*) override { return -10; }
    int get_id() const override { return -10; }
    void* get_buffer() override;  // raises error::NotInitialized
};

class DeviceDescriptorDeprecated : public DeviceDescriptor {
public:
    explicit DeviceDescriptorDeprecated(std::unique_ptr<IConfiguration> cfg);
    DeviceDescriptorDeprecated(std::unique_ptr<IConfiguration> cfg, const CoreFactory& make_core);
    // The buffer goes before the registry and the device core.
    ~DeviceDescriptorDeprecated() override;

    // bytes > 0: a new buffer replaces (and unregisters) the previous one and its address goes
    // to *buf; 0: back to no buffer, *buf untouched. A refusal answers its code and keeps the
    // previous buffer; inside a pipe or fill callback it is -11, before the device is read.
    int set_buffer(void** buf, size_t bytes) override;
    int get_events_count(int* count) override;
    int get_statistics(statistics_t* stats) override;

    // A buffer pipe of `bytes` for the device's event words (32- or 64-bit only, else
    // error::NotImplemented), registered with the device's measurement control so that a full
    // buffer ends the measurement with the buffer-full reason.
    std::shared_ptr<iAllocateBufferDeprecated> create_allocate_deprecated(size_t bytes);

private:
    // The buffer in place, taken under buffer_mutex_: a count or statistics read on another
    // thread keeps its own reference, so a replacement never frees a buffer being read.
    std::shared_ptr<iAllocateBufferDeprecated> current_buffer() const;
    void replace_buffer(std::shared_ptr<iAllocateBufferDeprecated> fresh);

    mutable std::mutex buffer_mutex_;
    std::shared_ptr<iAllocateBufferDeprecated> buffer_;
};
