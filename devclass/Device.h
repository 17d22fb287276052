#pragma once
// One USB FPGA board opened by serial number. Every board access of the module goes
// through here; failures are reported as module codes, never printed.
#include <memory>

#ifndef ZT_DEVICE_CLASS
#error "ZT_DEVICE_CLASS must be 6 or 8"
#endif

class Device {
public:
    class Priv;

    // Opens the board; throws int -10 when no board with this serial can be opened.
    explicit Device(const char* serial);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int fpga_init(const char* bitfile);
    int fpga_reset();
    int reg_set(unsigned int address, unsigned int value);
    int reg_get(unsigned int address, unsigned int* value);
    long req_buffer_size() const;
    long fifo_read(unsigned char* buffer, long length);
    int set_cbf(void* context, void (*callback)(void*, int), int flags);

    // Endpoints of the board's FPGA design.
    static constexpr int kWireAddress = 0x00;
    static constexpr int kWireValue = 0x01;
    static constexpr int kTriggerIn = 0x40;
    static constexpr int kBitWrite = 0;
    static constexpr int kBitRead = 1;
    static constexpr int kBitReset = 15;
    static constexpr int kWireOutValue = 0x21;
    static constexpr int kWireOutFill = 0x22;
    static constexpr int kTriggerOut = 0x6A;
    static constexpr int kPipeOut = 0xA0;
    static constexpr int kBlockSize = 1024;
    static constexpr long kBufferSize = 0x800000;
    static constexpr unsigned kDeviceInfoSize = 268;
    static constexpr unsigned kProductIdOffset = 172;

private:
    std::unique_ptr<Priv> priv_;
};
