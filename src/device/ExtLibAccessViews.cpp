// The device's settings views for the external access library, and the device core's steps
// that lend them: activation while the device is built and the queued commands at a start.
#include "device/ExtLibAccessViews.h"

#include <atomic>
#include <cstdint>

#include "api/Log.h"
#include "config/IConfiguration.h"
#include "device/DLD.h"
#include "device/ExtLibAccessLoader.h"

namespace {

// Whole 32-bit values: the decoding thread reads the shifts for every event.
void store_whole(std::int32_t& field, std::int32_t value) {
    std::atomic_ref<std::int32_t>(field).store(value, std::memory_order_relaxed);
}
std::int32_t load_whole(std::int32_t& field) {
    return std::atomic_ref<std::int32_t>(field).load(std::memory_order_relaxed);
}

}  // namespace

void ExtLibViews::queue_r_adj(int index, int value, Status& s) {
    TdcParams& p = tdc_;
    commands_.queue([&p, index, value] { p.r_adj[index] = value; });
    s.on_success();
}

void ExtLibViews::queue_rw_value(int index, int value, Status& s) {
    TdcParams& p = tdc_;
    commands_.queue([&p, index, value] { p.rw_values[index] = static_cast<std::uint16_t>(value & 0xFFFF); });
    s.on_success();
}

unsigned int ExtLibViews::configGetChannelCount() { return tdc_.channel_count; }

void ExtLibViews::configCommonShift(iResult<int>& r) { r.on_value(load_whole(tdc_.common_shift)); }

void ExtLibViews::configCommonShift(int shift, Status& s) {
    TdcParams& p = tdc_;
    commands_.queue([&p, shift] { store_whole(p.common_shift, shift); });
    s.on_success();
}

void ExtLibViews::configChannelShift(unsigned int channel, iResult<int>& r) {
    if (channel >= tdc_.channel_count || channel >= tdc_.channel_shifts.size()) {
        r.on_failure();
        return;
    }
    r.on_value(load_whole(tdc_.channel_shifts[channel]));
}

void ExtLibViews::configChannelShift(unsigned int channel, int shift, Status& s) {
    if (channel >= tdc_.channel_shifts.size()) {
        s.on_failure();
        return;
    }
    TdcParams& p = tdc_;
    commands_.queue([&p, channel, shift] {
        if (channel < p.channel_shifts.size()) store_whole(p.channel_shifts[channel], shift);
    });
    s.on_success();
}

void ExtLibViews::configIsActivated(unsigned int channel, iResult<bool>& r) {
    const std::size_t byte = channel / 8;
    if (byte >= tdc_.channel_masks.size()) {
        r.on_failure();
        return;
    }
    const std::uint8_t mask = std::atomic_ref<std::uint8_t>(tdc_.channel_masks[byte]).load(std::memory_order_relaxed);
    r.on_value(((mask >> (channel % 8)) & 1u) != 0);
}

void ExtLibViews::configActivateTdcChannel(unsigned int channel, Status& s) {
    const std::size_t byte = channel / 8;
    if (byte >= tdc_.channel_masks.size()) {
        s.on_failure();
        return;
    }
    // The library's threads may change neighbouring channels of one byte at once.
    std::atomic_ref<std::uint8_t>(tdc_.channel_masks[byte]).fetch_or(static_cast<std::uint8_t>(1u << (channel % 8)));
    s.on_success();
}

void ExtLibViews::configDeactivateTdcChannel(unsigned int channel, Status& s) {
    const std::size_t byte = channel / 8;
    if (byte >= tdc_.channel_masks.size()) {
        s.on_failure();
        return;
    }
    std::atomic_ref<std::uint8_t>(tdc_.channel_masks[byte])
        .fetch_and(static_cast<std::uint8_t>(~(1u << (channel % 8))));
    s.on_success();
}

// ---- the device core's steps ----------------------------------------------------------------

void CDLD::activate_external_access() {
    if (i2c_) ext_i2c_adapter = std::make_unique<IICAdapterForExternal>(i2c_);
    const std::string serial = configuration.get_string("device:sn", "");
    try {
        ext_loader = iExtLibAccessLoader::create(serial.c_str());
    } catch (const iExtLibAccessLoader::InitError&) {
        // Not a failure of the device: it works without external access.
        log<Log1::Info>("Could not initialize ExtLibAccess\n");
        return;
    }
    if (configuration.get_bool("control:export_i2c", true) && ext_i2c_adapter)
        ext_loader->do_register(*ext_i2c_adapter, "fpga");
    if (configuration.get_bool("control:export_RAdj", false))
        ext_loader->do_register(static_cast<ext_lib_access::iConfigRAdj&>(ext_views), "RAdj");
    if (configuration.get_bool("control:export_ChannelShifts", false))
        ext_loader->do_register(static_cast<ext_lib_access::iConfigChannels&>(ext_views), "ChannelShifts");
    if (configuration.get_bool("control:export_RWValues", false))
        ext_loader->do_register(static_cast<ext_lib_access::iConfigRWValues&>(ext_views), "RWValues");
    ext_loader->activate();
    log<Log1::Info>("ExtLibAccess activated\n");
}

void CDLD::release_external_access() {
    // The library is deactivated first, so none of its calls reaches the list or the bus after.
    ext_loader.reset();
    ext_i2c_adapter.reset();
    ext_commands.discard();
}
