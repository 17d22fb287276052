#pragma once
// A register-level model of the FPGA board for tests: a plain register file with preset
// values (capability registers and the like), the GPX chips behind the 16-bit and the 32-bit
// register protocols with one register image per chip, the I2C master with an EEPROM at 0x57
// and other devices that acknowledge, optionally a camera controller (fake_camera.h) behind
// registers 10 and 11, a scripted FIFO, failure injection and a log of every access.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <ostream>
#include <mutex>
#include <set>
#include <vector>

#include "common/EndingMutex.h"
#include "device/FPGA.h"

namespace fake {

struct Access {
    bool write = false;
    std::uint32_t reg = 0;
    std::uint32_t value = 0;  // written, or answered by a read
    bool operator==(const Access&) const = default;
};
inline Access W(std::uint32_t reg, std::uint32_t value) { return {true, reg, value}; }
// How test failures show an access: W(0x10, 0x5) or R(0x10, 0x5).
inline void PrintTo(const Access& a, std::ostream* os) {
    *os << (a.write ? "W(0x" : "R(0x") << std::hex << a.reg << ", 0x" << a.value << std::dec << ")";
}
inline Access R(std::uint32_t reg, std::uint32_t value = 0) { return {false, reg, value}; }

// One I2C transfer as the bus saw it: from its start condition to the next start or stop.
struct I2cTransfer {
    std::uint8_t address = 0;
    bool read = false;
    bool nak = false;       // the address was not acknowledged
    bool stopped = false;   // ended with a stop condition
    std::vector<std::uint8_t> bytes;  // written, or read
};

class FakeCamera;

class FakeFpga : public CFPGA {
public:
    enum class Protocol { Reg16, Reg32 };
    explicit FakeFpga(Protocol p = Protocol::Reg16, std::uint32_t gpx_per_subdevice = 1);

    bool InitFPGA(const char*) override { return true; }
    bool ResetFPGA() override { return true; }
    using CFPGA::GetRegister;
    using CFPGA::SetRegister;
    bool SetRegister(unsigned int address, Fpga_::RegData value) override;
    bool GetRegister(unsigned int address, Fpga_::RegData& value) override;
    std::uint64_t GetRequiredBufferSize() override { return buffer_size_; }
    long ReadFromPipe(unsigned char* buffer, long length) override;
    int register_cbf(void* priv, void (*callback)(void* priv, int code), int flags) override;

    // --- set-up ---
    // The value a read of this register answers until it is written.
    void preset(std::uint32_t reg, std::uint32_t value);
    // Answer of GPX register 0 of a chip that was not written since the last reset.
    void set_reset_value(std::uint32_t chip, std::uint32_t value);
    void set_pll_unlocked(std::uint32_t chip, bool unlocked = true);
    // Devices that acknowledge their address; 0x57 (the EEPROM) is present from the start.
    void add_i2c_device(std::uint8_t address);
    void remove_i2c_device(std::uint8_t address);
    // Successive reads of the register answer these values first (unstable hardware).
    void queue_reads(std::uint32_t reg, std::vector<std::uint32_t> values);
    // The FIFO: each scripted entry answers one read with its bytes (at most the length
    // asked; the rest stays for the next read) or with a negative failure, and may raise the
    // end-of-exposure notice (code 4) through the registered callback after the read. With
    // nothing scripted a read waits up to 1 ms for an entry and answers 0 bytes.
    void script_fifo(std::vector<unsigned char> bytes, bool end_of_exposure = false);
    void script_fifo_failure(long code);
    void set_buffer_size(std::uint64_t bytes) { buffer_size_ = bytes; }
    // How far the reader need read ahead of the decoding (0: no bound); asked by a reader when
    // it is made.
    std::uint64_t read_ahead() override { return read_ahead_; }
    void set_read_ahead(std::uint64_t bytes) { read_ahead_ = bytes; }
    long fifo_reads() const;
    std::size_t fifo_entries_left() const;
    // An access for which this answers true fails (and is still logged).
    std::function<bool(const Access&)> fail;
    // From now on registers 10 and 11 reach this camera controller (null: plain registers).
    void attach_camera(FakeCamera* camera);

    // --- inspection ---
    std::vector<Access> log() const;
    std::vector<Access> writes() const;
    std::vector<std::uint32_t> writes_to(std::uint32_t reg) const;
    void clear_log();
    std::uint32_t reg(std::uint32_t r) const;
    bool has_reg(std::uint32_t r) const;
    // GPX image by global address (chip × 16 + register); 0 when never written.
    std::uint32_t gpx(std::uint32_t address) const;
    bool gpx_written(std::uint32_t address) const;
    std::vector<std::uint32_t> gpx_writes() const;  // global addresses in write order
    std::vector<I2cTransfer> i2c() const;
    std::vector<std::uint32_t> i2c_commands() const;  // every word written to register 58

    std::vector<std::uint8_t> eeprom = std::vector<std::uint8_t>(65536, 0xFF);

private:
    void gpx_command(std::uint32_t global_address, std::uint32_t command, std::uint32_t data,
                     std::uint32_t& out);
    std::uint32_t gpx_read(std::uint32_t global_address) const;
    void i2c_command(std::uint32_t word);
    void tdc_flags(std::uint32_t value);

    struct FifoEntry {
        std::vector<unsigned char> bytes;
        long failure = 0;
        bool end_of_exposure = false;
    };
    mutable mt2::EndingMutex fifo_m_;
    std::condition_variable fifo_cv_;
    std::deque<FifoEntry> fifo_;
    long fifo_reads_ = 0;
    std::uint64_t buffer_size_ = 512;
    std::uint64_t read_ahead_ = 0;
    void* cbf_priv_ = nullptr;
    void (*cbf_)(void*, int) = nullptr;

    mutable mt2::EndingMutex m_;
    Protocol proto_;
    std::uint32_t gps_;
    std::map<std::uint32_t, std::uint32_t> regs_;
    std::map<std::uint32_t, std::deque<std::uint32_t>> queued_;
    std::vector<Access> log_;
    std::map<std::uint32_t, std::uint32_t> gpx_;
    std::vector<std::uint32_t> gpx_writes_;
    std::map<std::uint32_t, std::uint32_t> reset_values_;
    std::set<std::uint32_t> pll_unlocked_;
    std::map<std::uint32_t, std::uint32_t> sub_data_out_;  // 32-bit protocol: read result per sub-device
    std::set<std::uint8_t> i2c_present_{0x57};
    std::vector<I2cTransfer> transfers_;
    std::vector<std::uint32_t> i2c_words_;
    bool in_transfer_ = false;
    std::uint16_t eeprom_ptr_ = 0;
    int eeprom_addr_bytes_ = 0;
    FakeCamera* camera_ = nullptr;
};

}  // namespace fake
