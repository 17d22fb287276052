/*
 * Imitates the board by giving register writes their side effects: a write is logged, offered to
 * the fail hook, and then stored or passed on to the camera, the I2C model or the GPX chips. Reads
 * take their answer from the camera, a GPX result, a queued value or the register file. The FIFO
 * is a separate half with its own mutex, so a waiting reader does not block register access. The
 * fail hook and the camera run with the register mutex held and must not call back into methods
 * that lock it.
 */
#include "support/fake_fpga.h"

#include <algorithm>
#include <chrono>

#include "support/fake_camera.h"

namespace fake {

namespace {
constexpr std::uint32_t kBit31 = 0x80000000u;
}

// Zero becomes 1; otherwise the address calculation in SetRegister would put every sub-device on
// the same chips.
FakeFpga::FakeFpga(Protocol p, std::uint32_t gpx_per_subdevice)
    : proto_(p), gps_(gpx_per_subdevice ? gpx_per_subdevice : 1) {}

// An entry without bytes is allowed: it answers one read with 0 bytes and can still raise the
// end-of-exposure notice.
void FakeFpga::script_fifo(std::vector<unsigned char> bytes, bool end_of_exposure) {
    {
        std::lock_guard<std::mutex> g(fifo_m_);
        fifo_.push_back({std::move(bytes), 0, end_of_exposure});
    }
    fifo_cv_.notify_all();
}

// The code must be negative, since ReadFromPipe treats any other value as an ordinary empty entry.
void FakeFpga::script_fifo_failure(long code) {
    {
        std::lock_guard<std::mutex> g(fifo_m_);
        fifo_.push_back({{}, code, false});
    }
    fifo_cv_.notify_all();
}

long FakeFpga::fifo_reads() const {
    std::lock_guard<std::mutex> g(fifo_m_);
    return fifo_reads_;
}

std::size_t FakeFpga::fifo_entries_left() const {
    std::lock_guard<std::mutex> g(fifo_m_);
    return fifo_.size();
}

// Non-zero flags are refused and leave the earlier registration in place; a null callback turns
// the notice off.
int FakeFpga::register_cbf(void* priv, void (*callback)(void*, int), int flags) {
    if (flags != 0) return -1;
    std::lock_guard<std::mutex> g(fifo_m_);
    cbf_priv_ = priv;
    cbf_ = callback;
    return 0;
}

long FakeFpga::ReadFromPipe(unsigned char* buffer, long length) {
    std::unique_lock<std::mutex> g(fifo_m_);
    // Counted before the wait, so empty polls and failed reads are included.
    ++fifo_reads_;
    if (fifo_.empty()) fifo_cv_.wait_for(g, std::chrono::milliseconds(1));
    if (fifo_.empty()) return 0;
    FifoEntry& e = fifo_.front();
    if (e.failure < 0) {
        const long f = e.failure;
        fifo_.pop_front();
        return f;
    }
    // A negative length is raised to 0 before the cast, which would otherwise make it huge. A
    // 10-byte entry read with length 4 gives 4, 4 and 2 bytes, and its notice comes only with the
    // last.
    const std::size_t n = std::min<std::size_t>(e.bytes.size(), static_cast<std::size_t>(std::max(length, 0L)));
    std::copy(e.bytes.begin(), e.bytes.begin() + static_cast<long>(n), buffer);
    bool notice = false;
    if (n == e.bytes.size()) {
        notice = e.end_of_exposure;
        fifo_.pop_front();
    } else {
        e.bytes.erase(e.bytes.begin(), e.bytes.begin() + static_cast<long>(n));
    }
    // Copied under the lock and called after it is released, so the callback may script more
    // entries or register another callback without deadlock. It runs on the reader's thread before
    // ReadFromPipe returns these bytes.
    auto* cb = cbf_;
    void* priv = cbf_priv_;
    g.unlock();
    if (notice && cb) cb(priv, 4);
    return static_cast<long>(n);
}

// Stores the value without a log entry or side effect; presetting a command register starts
// nothing.
void FakeFpga::preset(std::uint32_t reg, std::uint32_t value) {
    std::lock_guard<std::mutex> g(m_);
    regs_[reg] = value;
}
// Appends to values still waiting. A write to the register does not discard them, so they are
// answered before the written value.
void FakeFpga::queue_reads(std::uint32_t reg, std::vector<std::uint32_t> values) {
    std::lock_guard<std::mutex> g(m_);
    for (auto v : values) queued_[reg].push_back(v);
}
void FakeFpga::set_reset_value(std::uint32_t chip, std::uint32_t value) {
    std::lock_guard<std::mutex> g(m_);
    reset_values_[chip] = value;
}
void FakeFpga::set_pll_unlocked(std::uint32_t chip, bool unlocked) {
    std::lock_guard<std::mutex> g(m_);
    if (unlocked)
        pll_unlocked_.insert(chip);
    else
        pll_unlocked_.erase(chip);
}
// The camera is not owned: it must outlive its use here or be detached with null.
void FakeFpga::attach_camera(FakeCamera* camera) {
    std::lock_guard<std::mutex> g(m_);
    camera_ = camera;
}
void FakeFpga::add_i2c_device(std::uint8_t address) {
    std::lock_guard<std::mutex> g(m_);
    i2c_present_.insert(address);
}
void FakeFpga::remove_i2c_device(std::uint8_t address) {
    std::lock_guard<std::mutex> g(m_);
    i2c_present_.erase(address);
}

std::vector<Access> FakeFpga::log() const {
    std::lock_guard<std::mutex> g(m_);
    return log_;
}
std::vector<Access> FakeFpga::writes() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Access> out;
    for (const auto& a : log_)
        if (a.write) out.push_back(a);
    return out;
}
std::vector<std::uint32_t> FakeFpga::writes_to(std::uint32_t reg) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::uint32_t> out;
    for (const auto& a : log_)
        if (a.write && a.reg == reg) out.push_back(a.value);
    return out;
}
// Drops the records but keeps register, chip and EEPROM contents. If an I2C transfer is open, its
// further bytes are refused until a new start, because its record is gone.
void FakeFpga::clear_log() {
    std::lock_guard<std::mutex> g(m_);
    log_.clear();
    gpx_writes_.clear();
    transfers_.clear();
    i2c_words_.clear();
}
std::uint32_t FakeFpga::reg(std::uint32_t r) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = regs_.find(r);
    return it == regs_.end() ? 0 : it->second;
}
bool FakeFpga::has_reg(std::uint32_t r) const {
    std::lock_guard<std::mutex> g(m_);
    return regs_.count(r) != 0;
}
// Gives the stored image only, without the reset value and PLL bit that gpx_read adds.
std::uint32_t FakeFpga::gpx(std::uint32_t address) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = gpx_.find(address);
    return it == gpx_.end() ? 0 : it->second;
}
bool FakeFpga::gpx_written(std::uint32_t address) const {
    std::lock_guard<std::mutex> g(m_);
    return gpx_.count(address) != 0;
}
std::vector<std::uint32_t> FakeFpga::gpx_writes() const {
    std::lock_guard<std::mutex> g(m_);
    return gpx_writes_;
}
std::vector<I2cTransfer> FakeFpga::i2c() const {
    std::lock_guard<std::mutex> g(m_);
    return transfers_;
}
std::vector<std::uint32_t> FakeFpga::i2c_commands() const {
    std::lock_guard<std::mutex> g(m_);
    return i2c_words_;
}

// Address 37 means chip 2, register 5.
std::uint32_t FakeFpga::gpx_read(std::uint32_t a) const {
    const std::uint32_t chip = a / 16, r = a % 16;
    auto it = gpx_.find(a);
    std::uint32_t v = it == gpx_.end() ? 0 : it->second;
    // A missing entry means not written since the last reset, so a written 0 is answered as 0 and
    // not as the reset value.
    if (r == 0 && it == gpx_.end()) {
        auto rv = reset_values_.find(chip);
        v = rv == reset_values_.end() ? 0x80 : rv->second;
    }
    // Added on reading only, so the stored image stays as written.
    if (r == 12 && pll_unlocked_.count(chip)) v |= 0x400;
    return v;
}

// Command 1 writes and 2 reads; any other leaves both the chip and out unchanged.
void FakeFpga::gpx_command(std::uint32_t a, std::uint32_t command, std::uint32_t data, std::uint32_t& out) {
    if (command == 1) {
        gpx_[a] = data;
        gpx_writes_.push_back(a);
    } else if (command == 2) {
        out = gpx_read(a);
    }
}

void FakeFpga::tdc_flags(std::uint32_t value) {
    // The reset pulse returns every chip to its reset state.
    if (value & 2) gpx_.clear();
}

// The top four bits select the action, and the result goes to register 24 for the caller to read
// next. Needs the register mutex held.
void FakeFpga::i2c_command(std::uint32_t word) {
    i2c_words_.push_back(word);
    std::uint32_t& status = regs_[24];
    const std::uint32_t kind = word & 0xF000;
    if (kind == 0x9000) {
        I2cTransfer t;
        // The word 0x90AF addresses device 0x57 for reading: the address sits above the lowest
        // bit, which gives the direction.
        t.address = static_cast<std::uint8_t>((word >> 1) & 0x7F);
        t.read = (word & 1) != 0;
        t.nak = i2c_present_.count(t.address) == 0;
        transfers_.push_back(t);
        in_transfer_ = true;
        // Only the byte count restarts. The EEPROM pointer stays, so a write transfer can set the
        // address and a repeated start can then read from it.
        eeprom_addr_bytes_ = 0;
        status = t.nak ? 0x8000 : 0;
        return;
    }
    if (kind == 0x4000) {
        if (!transfers_.empty() && in_transfer_) transfers_.back().stopped = true;
        in_transfer_ = false;
        status = 0;
        return;
    }
    // Without an acknowledged start the byte is refused and not recorded in any transfer.
    if (!in_transfer_ || transfers_.empty() || transfers_.back().nak) {
        status = 0x8000;
        return;
    }
    I2cTransfer& t = transfers_.back();
    if (kind == 0x1000) {
        const auto b = static_cast<std::uint8_t>(word & 0xFF);
        t.bytes.push_back(b);
        if (t.address == 0x57) {
            // The first two bytes form the address, high byte first: 0x12 then 0x34 select 0x1234,
            // and later bytes are stored from there on. The 16-bit pointer wraps from 0xFFFF to 0,
            // matching the array's 65536 bytes.
            if (eeprom_addr_bytes_ == 0) {
                eeprom_ptr_ = static_cast<std::uint16_t>(b << 8);
                ++eeprom_addr_bytes_;
            } else if (eeprom_addr_bytes_ == 1) {
                eeprom_ptr_ = static_cast<std::uint16_t>(eeprom_ptr_ | b);
                ++eeprom_addr_bytes_;
            } else {
                eeprom[eeprom_ptr_++] = b;
            }
        }
        status = 0;
    } else if (kind == 0x2000) {
        std::uint8_t b = 0xFF;
        if (t.address == 0x57) b = eeprom[eeprom_ptr_++];
        t.bytes.push_back(b);
        status = b;
    }
}

bool FakeFpga::SetRegister(unsigned int address, Fpga_::RegData value) {
    std::lock_guard<std::mutex> g(m_);
    const Access a{true, address, value};
    log_.push_back(a);
    // A failed write stays in the log but changes no register and triggers nothing.
    if (fail && fail(a)) return false;
    if (camera_ && (address == 10 || address == 11)) {
        camera_->fpga_write(address, value);
        return true;
    }
    regs_[address] = value;
    if (address == 58) {
        i2c_command(value);
        return true;
    }
    if (proto_ == Protocol::Reg16) {
        if (address == 21) {
            std::uint32_t out = 0;
            // Registers 16, 17 and 20 must be set before the command in 21. With 0x5678, 0x1234
            // and 37 there, command 1 writes 0x12345678 to GPX address 37; command 2 puts its
            // result back into 16 and 17.
            const std::uint32_t data = (regs_[16] & 0xFFFF) | (regs_[17] & 0xFFFF) << 16;
            gpx_command(regs_[20], value, data, out);
            if (value == 2) {
                regs_[16] = out & 0xFFFF;
                regs_[17] = out >> 16;
            }
        } else if (address == 30) {
            tdc_flags(value);
        }
    } else {
        if (address == 0xFF1E) {
            tdc_flags(value);
        } else if ((address & kBit31) && (address & 0xFF) == 0x15) {
            // For address 0x80000315, s is 3, the data comes from 0x80000310 and the local address
            // from 0x80000314. With two chips per sub-device and local address 5 this reaches 3 *
            // 32 + 5 = 101, which is chip 6, register 5.
            const std::uint32_t s = (address & ~kBit31) >> 8;
            const std::uint32_t base = (s << 8) | kBit31;
            const std::uint32_t l = regs_[base + 0x14];
            gpx_command(s * 16 * gps_ + l, value, regs_[base + 0x10], sub_data_out_[s]);
        }
    }
    return true;
}

bool FakeFpga::GetRegister(unsigned int address, Fpga_::RegData& value) {
    std::lock_guard<std::mutex> g(m_);
    if (camera_ && address == 11) {
        Access a{false, address, 0};
        // The hook is asked before the camera, with value 0, so a failed read does not reach the
        // camera.
        if (!(fail && fail(a))) {
            a.value = camera_->fpga_read(address);
            log_.push_back(a);
            value = a.value;
            return true;
        }
        log_.push_back(a);
        value = 0;
        return false;
    }
    std::uint32_t v = 0;
    // A GPX result is read with bit 31 clear: 0x310 answers for sub-device 3, ahead of queued or
    // preset values. Addresses from 0xFF00 up stay ordinary registers.
    if (proto_ == Protocol::Reg32 && !(address & kBit31) && (address & 0xFF) == 0x10 && address < 0xFF00) {
        v = sub_data_out_[address >> 8];
    } else if (auto q = queued_.find(address); q != queued_.end() && !q->second.empty()) {
        v = q->second.front();
        q->second.pop_front();
    } else {
        auto it = regs_.find(address);
        v = it == regs_.end() ? 0 : it->second;
    }
    Access a{false, address, v};
    // Here the hook sees the value about to be answered, and a queued value is used up even when
    // the read fails.
    if (fail && fail(a)) {
        a.value = 0;
        log_.push_back(a);
        value = 0;
        return false;
    }
    log_.push_back(a);
    value = v;
    return true;
}

}  // namespace fake
