/*
 * Turns each device operation into a sequence of wire, trigger and pipe calls on the single board
 * handle that Priv holds. Wire values are first staged, then sent together by an update call, and
 * a trigger pulse afterwards makes the logic act on them. The FPGA must be configured before
 * registers or the FIFO are used. Register writes and reads share the address wire and nothing
 * here locks, so calls on one Device must not overlap.
 */
#include "Device.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Device_Priv.h"
#include "module_iface.h"

using namespace modiface;

Device::Device(const char* serial) : priv_(std::make_unique<Priv>(serial)) {}

// Defaulted here because unique_ptr needs the complete Priv to delete it.
Device::~Device() = default;

int Device::fpga_init(const char* bitfile) {
    fp_handle h = priv_->dev();
    unsigned char info[kDeviceInfoSize];
    // The result of the info call is ignored; zeroed bytes make a failed call read as product id
    // 0, which loads the default PLL.
    std::memset(info, 0, sizeof info);
    (void)okFrontPanel_GetDeviceInfoWithSize(h, info, kDeviceInfoSize);
#if ZT_DEVICE_CLASS == 6
    int32_t product_id = 0;
    std::memcpy(&product_id, info + kProductIdOffset, sizeof product_id);
    // These two boards bring their clock set-up along; the others need the default PLL.
    if (product_id != 43 && product_id != 21) {
        if (okFrontPanel_LoadDefaultPLLConfiguration(h) != 0) return CodeFpgaInitStage1;
    }
#endif
    if (okFrontPanel_ConfigureFPGA(h, bitfile) != 0) return CodeFpgaInitStage2;
    return CodeOk;
}

int Device::fpga_reset() {
    fp_handle h = priv_->dev();
    if (okFrontPanel_ActivateTriggerIn(h, kTriggerIn, kBitReset) != 0) return CodeFpgaReset;
    // Right after the pulse the logic expects register 0xFF written with 0.
    if (okFrontPanel_SetWireInValue(h, kWireAddress, 0xFF, 0xFFFFFFFFu) != 0) return CodeRegisterWrite;
    // Both wires go out in the one update below, so address and value are in place before the
    // write pulse.
    if (okFrontPanel_SetWireInValue(h, kWireValue, 0, 0xFFFFFFFFu) != 0) return CodeRegisterWrite;
    (void)okFrontPanel_UpdateWireIns(h);
    if (okFrontPanel_ActivateTriggerIn(h, kTriggerIn, kBitWrite) != 0) return CodeRegisterWrite;
    return CodeOk;
}

int Device::reg_set(unsigned int address, unsigned int value) {
    fp_handle h = priv_->dev();
    if (okFrontPanel_SetWireInValue(h, kWireAddress, address, 0xFFFFFFFFu) != 0) return CodeRegisterWrite;
    if (okFrontPanel_SetWireInValue(h, kWireValue, value, 0xFFFFFFFFu) != 0) return CodeRegisterWrite;
    (void)okFrontPanel_UpdateWireIns(h);
    if (okFrontPanel_ActivateTriggerIn(h, kTriggerIn, kBitWrite) != 0) return CodeRegisterWrite;
    return CodeOk;
}

// *value is written only on success; a failed step returns before touching it.
int Device::reg_get(unsigned int address, unsigned int* value) {
    fp_handle h = priv_->dev();
    if (okFrontPanel_SetWireInValue(h, kWireAddress, address, 0xFFFFFFFFu) != 0) return CodeRegisterRead;
    (void)okFrontPanel_UpdateWireIns(h);
    if (okFrontPanel_ActivateTriggerIn(h, kTriggerIn, kBitRead) != 0) return CodeRegisterWrite;
    (void)okFrontPanel_UpdateWireOuts(h);
    *value = okFrontPanel_GetWireOutValue(h, kWireOutValue);
    return CodeOk;
}

long Device::req_buffer_size() const { return kBufferSize; }

long Device::fifo_read(unsigned char* buffer, long length) {
    if (length <= 0) return 0;
    fp_handle h = priv_->dev();
    (void)okFrontPanel_UpdateWireOuts(h);
    const uint64_t fill = okFrontPanel_GetWireOutValue(h, kWireOutFill);
    // The fill level counts units of 128 bytes, rounded down to whole 1024-byte blocks: 9 gives
    // 1152, then 1024. The 64-bit type keeps the product from overflowing.
    uint64_t available = (fill * 128u) & ~uint64_t(kBlockSize - 1);
    // A fill of 7 is 896 bytes and rounds to 0; one block is requested all the same, and the read
    // may then end in a time-out.
    if (available == 0)
        available = kBlockSize;
    else
        available = std::min<uint64_t>(available, kBufferSize);
    const long want = static_cast<long>(std::min<uint64_t>(static_cast<uint64_t>(length), available));
    const long got = okFrontPanel_ReadFromBlockPipeOut(h, kPipeOut, kBlockSize, want, buffer);
    // A failed read returns before the trigger check, so it never reports the end of exposure.
    if (got < 0) return got == -2 ? CodeTimeout : CodeUnknown;
    (void)okFrontPanel_UpdateTriggerOuts(h);
    // The callback runs on the reading thread, before the caller has received the count of these
    // last bytes.
    if (okFrontPanel_IsTriggered(h, kTriggerOut, 1u) == 1) priv_->call_cbf_0(kEndOfExposure);
    return got;
}

int Device::set_cbf(void* context, void (*callback)(void*, int), int flags) {
    return priv_->set_cbf(context, callback, flags);
}
