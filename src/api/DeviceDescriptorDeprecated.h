#pragma once
// The facade of the single default device opened by zt_tdc_init(): a DeviceDescriptor that is
// also the home of the legacy event buffer calls (set_buffer, get_events_count,
// get_statistics), which answer -9000 until the legacy buffer is built.
#include <memory>

#include "api/DeviceDescriptor.h"

class DeviceDescriptorDeprecated : public DeviceDescriptor {
public:
    explicit DeviceDescriptorDeprecated(std::unique_ptr<IConfiguration> cfg) : DeviceDescriptor(std::move(cfg)) {}
};
