/*
 * Reaches a camera controller and its sensor through pairs of FPGA register accesses. WriteSensor
 * and ReadSensor are built from SetReg and GetReg, which hold the semaphore for one
 * address-and-data pair only, so another thread can get in between the steps of a sensor transfer.
 * The fan and temperature calls go straight to the FPGA without that lock.
 */
#include "cam/CCMOS.h"

#include <cstdint>
#include <cstdio>

#include "api/Log.h"
#include "device/FPGA.h"

namespace cam {

namespace {

constexpr unsigned kFpgaControllerAddress = 10;
constexpr unsigned kFpgaControllerData = 11;
constexpr unsigned kFpgaFan = 28;
constexpr unsigned kFpgaTemperatureRequest = 29;
constexpr unsigned kFpgaTemperature = 30;

constexpr unsigned kCommand = 1;
constexpr unsigned kSensorAddress = 3;
constexpr unsigned kSensorValue = 4;
constexpr unsigned kSensorReadBack = 5;
constexpr unsigned kTransfer = 2;
constexpr unsigned kSensorWriteBit = 0x8000;

constexpr int kFailed = -95;

int out_of_range() {
    log<Log1::Error>("error: address out of range\n");
    return kFailed;
}

}  // namespace

CCMOS::CCMOS(std::shared_ptr<CFPGA> fpga) : fpga_(std::move(fpga)) {}

int CCMOS::SetReg(unsigned address, unsigned value) {
    udps::SemLocker hold(lock_);
    if (address > kMaxAddress) return out_of_range();
    if (!fpga_->SetRegister(kFpgaControllerAddress, address)) return kFailed;
    if (!fpga_->SetRegister(kFpgaControllerData, value)) return kFailed;
    return 0;
}

int CCMOS::GetReg(unsigned address, unsigned& value) {
    if (address > kMaxAddress) return out_of_range();
    udps::SemLocker hold(lock_);
    if (!fpga_->SetRegister(kFpgaControllerAddress, address)) return kFailed;
    if (!fpga_->GetRegister(kFpgaControllerData, value)) return kFailed;
    return 0;
}

int CCMOS::WriteSensor(unsigned address, unsigned value) {
    // Bit 15 marks a write, so address 5 goes out as 0x8005; the transfer command comes last
    // because it acts on the address and value set before it.
    int s = SetReg(kSensorAddress, address | kSensorWriteBit);
    if (s < 0) return s;
    if ((s = SetReg(kSensorValue, value)) < 0) return s;
    return SetReg(kCommand, kTransfer);
}

int CCMOS::ReadSensor(unsigned address, unsigned& value) {
    int s = SetReg(kSensorAddress, address);
    if (s < 0) return s;
    if ((s = SetReg(kSensorValue, 0)) < 0) return s;
    if ((s = SetReg(kCommand, kTransfer)) < 0) return s;
    return GetReg(kSensorReadBack, value);
}

int CCMOS::GetTemperature(double& first, double& second) {
    unsigned w = 0;
    if (!fpga_->SetRegister(kFpgaTemperatureRequest, 0u)) return kFailed;
    if (!fpga_->GetRegister(kFpgaTemperature, w)) return kFailed;
    // Both fields are two's complement; the shifts must be arithmetic.
    const auto low = static_cast<std::int16_t>(w & 0xFFFF);
    const auto whole = static_cast<std::int32_t>(w);
    // Drops the two low bits, keeping the sign: 0x0C80 is 3200, shifted to 800, giving 25.0;
    // 0xFF80 is -128, shifted to -32, giving -1.0.
    first = static_cast<double>(low >> 2) * 0.03125;
    second = static_cast<double>(whole >> 18) * 0.03125;
    return 0;
}

int CCMOS::SetFanSpeed(int speed) {
    // Clamped while still signed: -5 becomes 0, where casting first would make it huge and yield
    // 255.
    const unsigned v = speed > 255 ? 255u : speed < 0 ? 0u : static_cast<unsigned>(speed);
    return fpga_->SetRegister(kFpgaFan, v) ? 0 : kFailed;
}

int CCMOS::GetFanSpeed() {
    unsigned v = 0;
    if (!fpga_->GetRegister(kFpgaFan, v)) return 0;
    return static_cast<int>(v & 0xFF);
}

}  // namespace cam
