/*
 * Models a camera controller and the sensor behind it, reached through two FPGA registers: one
 * selects a controller address, the other reads or writes the register selected. Writing 2 to
 * controller register 1 starts a sensor access, which takes its address word from register 3 and
 * its data from register 4, and leaves what it read in register 5. Accesses are logged on both
 * levels, and one mutex guards the registers, overrides and logs.
 */
#include "support/fake_camera.h"

namespace fake {

namespace {
constexpr std::uint32_t kFpgaAddress = 10;
constexpr std::uint32_t kFpgaData = 11;
// Set in the address word for a sensor write and masked off to get the address: 0x8200 writes
// sensor register 0x200, 0x0200 reads it.
constexpr std::uint32_t kWriteBit = 0x8000;
}  // namespace

FakeCamera::FakeCamera() { controller_[0] = 0x5A; }

void FakeCamera::fpga_write(std::uint32_t fpga_reg, std::uint32_t value) {
    std::lock_guard<std::mutex> g(m_);
    if (fpga_reg == kFpgaAddress)
        selected_ = value;
    else if (fpga_reg == kFpgaData)
        controller_write(selected_, value);
}

// Any register but the address one is answered as the data register. The log gets the value after
// overrides, which is what the caller saw.
std::uint32_t FakeCamera::fpga_read(std::uint32_t fpga_reg) {
    std::lock_guard<std::mutex> g(m_);
    if (fpga_reg == kFpgaAddress) return selected_;
    auto it = controller_.find(selected_);
    std::uint32_t v = it == controller_.end() ? 0 : it->second;
    if (auto o = controller_overrides_.find(selected_); o != controller_overrides_.end()) {
        v = o->second.value;
        // With times 2 the override answers two reads and is then erased; with 0 or less it stays
        // until clear_overrides.
        if (o->second.times > 0 && --o->second.times == 0) controller_overrides_.erase(o);
    }
    controller_log_.push_back(R(selected_, v));
    return v;
}

// Runs with m_ already held by fpga_write, so it must not lock it again.
void FakeCamera::controller_write(std::uint32_t address, std::uint32_t value) {
    controller_log_.push_back(W(address, value));
    controller_[address] = value;
    // Registers 3 and 4 must be set before this command, because their contents are used at once.
    if (address != 1 || value != 2) return;
    const std::uint32_t word = controller_[3];
    const std::uint32_t a = word & ~kWriteBit;
    if (word & kWriteBit) {
        sensor_[a] = controller_[4];
        sensor_log_.push_back(W(a, controller_[4]));
        return;
    }
    // Looked up with count first, since operator[] would create the entry and make sensor_written
    // true after a mere read.
    std::uint32_t v = sensor_.count(a) ? sensor_[a] : 0;
    if (auto o = overrides_.find(a); o != overrides_.end()) {
        v = o->second.value;
        if (o->second.times > 0 && --o->second.times == 0) overrides_.erase(o);
    }
    // Stored directly, so the controller log shows only the caller's own accesses.
    controller_[5] = v;
    sensor_log_.push_back(R(a, v));
}

// Leaves no log entry and starts no sensor access, even for register 1.
void FakeCamera::preset_controller(std::uint32_t address, std::uint32_t value) {
    std::lock_guard<std::mutex> g(m_);
    controller_[address] = value;
}
// Changes only what sensor reads deliver; sensor() still answers the stored value.
void FakeCamera::override_readback(std::uint32_t address, std::uint32_t value, int times) {
    std::lock_guard<std::mutex> g(m_);
    overrides_[address] = {value, times};
}
void FakeCamera::clear_overrides() {
    std::lock_guard<std::mutex> g(m_);
    overrides_.clear();
    controller_overrides_.clear();
}
void FakeCamera::override_controller_read(std::uint32_t address, std::uint32_t value, int times) {
    std::lock_guard<std::mutex> g(m_);
    controller_overrides_[address] = {value, times};
}

std::uint32_t FakeCamera::controller(std::uint32_t address) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = controller_.find(address);
    return it == controller_.end() ? 0 : it->second;
}
std::uint32_t FakeCamera::sensor(std::uint32_t address) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = sensor_.find(address);
    return it == sensor_.end() ? 0 : it->second;
}
bool FakeCamera::sensor_written(std::uint32_t address) const {
    std::lock_guard<std::mutex> g(m_);
    return sensor_.count(address) != 0;
}
std::vector<Access> FakeCamera::controller_log() const {
    std::lock_guard<std::mutex> g(m_);
    return controller_log_;
}
std::vector<std::uint32_t> FakeCamera::controller_writes_to(std::uint32_t address) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::uint32_t> out;
    for (const auto& a : controller_log_)
        if (a.write && a.reg == address) out.push_back(a.value);
    return out;
}
std::vector<Access> FakeCamera::sensor_log() const {
    std::lock_guard<std::mutex> g(m_);
    return sensor_log_;
}
std::vector<Access> FakeCamera::sensor_writes() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Access> out;
    for (const auto& a : sensor_log_)
        if (a.write) out.push_back(a);
    return out;
}
// Leaves out the value 2, which only starts sensor accesses, so other commands stand alone in
// order.
std::vector<std::uint32_t> FakeCamera::commands() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::uint32_t> out;
    for (const auto& a : controller_log_)
        if (a.write && a.reg == 1 && a.value != 2) out.push_back(a.value);
    return out;
}
// A register 0x200 never written counts as not in standby.
bool FakeCamera::sensor_standby() const {
    std::lock_guard<std::mutex> g(m_);
    auto it = sensor_.find(0x200);
    return it != sensor_.end() && it->second != 0;
}
// Registers, the selected address and overrides stay as they are.
void FakeCamera::clear_logs() {
    std::lock_guard<std::mutex> g(m_);
    controller_log_.clear();
    sensor_log_.clear();
}

}  // namespace fake
