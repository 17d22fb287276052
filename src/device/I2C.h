#pragma once
// The FPGA's I2C (TWI) master: byte transfers to 7-bit bus addresses and the digital
// potentiometers on the board's bus.
//
// A transfer is a series of command writes and status reads. The device's own set-up, the C
// interface's TWI calls and the external access library share one master, so each master has
// one transfer lock, held from the first command word of a transfer to its last status read.
// Copies of a CI2C share the FPGA and the lock. The lock is always taken before the FPGA's
// register lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

class CFPGA;

class CI2C {
public:
    explicit CI2C(std::shared_ptr<CFPGA>& fpga);

    // Register 57 = 0, 56 = divider, 57 = 0xC0; throws error::TwiFailure (-71) on failure.
    void InitializeI2C(std::uint16_t divider);

    // Throwing forms for the device core: -71, -72 or -1.
    void WriteI2C(std::uint8_t address, std::uint8_t* data, int length, bool stop);
    // 0, -71 or -72.
    int ReadI2C(std::uint8_t address, std::uint8_t* buffer, int length, bool stop);
    // Code forms for the TWI calls: 0, -71 or -72.
    int TwiWrite(std::uint8_t address, const std::uint8_t* data, std::size_t length, bool stop);
    int TwiRead(std::uint8_t address, std::uint8_t* buffer, std::size_t length, bool stop);

    // DS3902 at address a: select it through the address register at 81 (code form).
    int SetDS3902(unsigned int a);
    void SetDS3902(unsigned int a, unsigned int number, unsigned int value);
    void SetDS3902(unsigned int a, bool x, bool y);
    void SetDS1805(unsigned int a, unsigned int value);

    std::recursive_mutex& transfer_lock() const { return *lock_; }

    static constexpr unsigned int kDivider = 56, kControl = 57, kCommand = 58, kStatus = 24;

private:
    int write_transfer(std::uint8_t address, const std::uint8_t* data, std::size_t length, bool stop, bool logging);
    int read_transfer(std::uint8_t address, std::uint8_t* buffer, std::size_t length, bool stop, bool logging);
    // Command word, then one status read; false when either access failed.
    bool command(std::uint32_t word, std::uint32_t& status);

    std::shared_ptr<CFPGA> fpga_;
    std::shared_ptr<std::recursive_mutex> lock_;
};
