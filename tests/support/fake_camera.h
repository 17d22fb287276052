#pragma once
// The camera behind the FPGA fake: the controller's register file reached through FPGA
// registers 10 (address) and 11 (data), and a sensor register file reached through controller
// registers 3, 4, 1 and 5. Attach it with FakeFpga::attach_camera. Logs every controller access
// and every sensor transfer; sensor read-backs can be made to differ from what was written.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "common/EndingMutex.h"
#include "support/fake_fpga.h"

namespace fake {

class FakeCamera {
public:
    FakeCamera();

    // --- seen by FakeFpga (under its lock) ---
    void fpga_write(std::uint32_t fpga_reg, std::uint32_t value);
    std::uint32_t fpga_read(std::uint32_t fpga_reg);

    // --- set-up ---
    void preset_controller(std::uint32_t address, std::uint32_t value);
    // The next `times` read-backs of the sensor register answer `value` (times < 0: always).
    void override_readback(std::uint32_t address, std::uint32_t value, int times = -1);
    void clear_overrides();
    // The next `times` reads of the controller register answer `value` (times < 0: always).
    void override_controller_read(std::uint32_t address, std::uint32_t value, int times = -1);

    // --- inspection ---
    std::uint32_t controller(std::uint32_t address) const;
    std::uint32_t sensor(std::uint32_t address) const;
    bool sensor_written(std::uint32_t address) const;
    // Controller accesses in order (reg is the controller address).
    std::vector<Access> controller_log() const;
    std::vector<std::uint32_t> controller_writes_to(std::uint32_t address) const;
    // Sensor transfers in order (reg is the sensor address; a read carries the value answered).
    std::vector<Access> sensor_log() const;
    std::vector<Access> sensor_writes() const;
    // Commands written to controller register 1 other than the transfer command 2.
    std::vector<std::uint32_t> commands() const;
    // The sensor's standby register 0x200 as last written.
    bool sensor_standby() const;
    void clear_logs();

private:
    void controller_write(std::uint32_t address, std::uint32_t value);

    mutable mt2::EndingMutex m_;
    std::uint32_t selected_ = 0;
    std::map<std::uint32_t, std::uint32_t> controller_;
    std::map<std::uint32_t, std::uint32_t> sensor_;
    struct Override {
        std::uint32_t value;
        int times;
    };
    std::map<std::uint32_t, Override> overrides_;
    std::map<std::uint32_t, Override> controller_overrides_;
    std::vector<Access> controller_log_;
    std::vector<Access> sensor_log_;
};

// A capability register word with the check bits that make it valid.
inline std::uint32_t capability_word(std::uint32_t fields) {
    std::uint32_t p = 0;
    for (int shift = 0; shift < 14; shift += 2) p ^= (fields >> shift) & 3u;
    return (fields & 0x3FFFu) | ((p ^ 2u) << 14);
}

// Firmware sensor types of capability register 2.
constexpr std::uint32_t kFirmwareNoSensor = 0, kFirmwareIMX174 = 1, kFirmwareVITA1300 = 2, kFirmwareIMX426 = 3;

// Capability registers 0 to 2 of a board with a TDC stream of 32-bit words, the firmware's
// sensor type and its camera flags (bit 0 blob finder, 1 upscaling, 2 ADC, 3 convolution mask).
inline void preset_camera_firmware(FakeFpga& fpga, std::uint32_t sensor, std::uint32_t camera_flags = 0) {
    fpga.preset(0, capability_word(0));
    fpga.preset(1, capability_word(0));
    fpga.preset(2, capability_word(0x1 | sensor << 2 | 0x400 | 0x800) | camera_flags << 16);
}

}  // namespace fake
