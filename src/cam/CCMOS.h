#pragma once
// The camera-controller channel: the controller's register file (addresses 0 to 50) behind FPGA
// registers 10 (address) and 11 (data), the sensor registers behind controller registers, and
// the fan and temperature registers of the FPGA.
#include <memory>

#include "common/Semaphore.h"

class CFPGA;

namespace cam {

// Thread-safe per access: a semaphore keeps each address-and-data pair together. A sensor
// access is several pairs; callers that need whole sequences serialise them themselves.
class CCMOS {
public:
    static constexpr unsigned kMaxAddress = 50;

    explicit CCMOS(std::shared_ptr<CFPGA> fpga);
    CCMOS(const CCMOS&) = delete;
    CCMOS& operator=(const CCMOS&) = delete;

    // An address above 50 logs "error: address out of range" at level Error and gives -95 without
    // touching the FPGA; a failed FPGA access gives -95.
    int SetReg(unsigned address, unsigned value);
    int GetReg(unsigned address, unsigned& value);

    // One sensor register transfer through controller registers 3 (address, bit 15 for a write),
    // 4 (value), 1 (command 2) and 5 (read-back); the first negative status ends it.
    int WriteSensor(unsigned address, unsigned value);
    int ReadSensor(unsigned address, unsigned& value);

    // Two temperatures in steps of 1/32; -95 (outputs untouched) when an access fails.
    int GetTemperature(double& first, double& second);
    // Clamped to 0..255.
    int SetFanSpeed(int speed);
    // The low 8 bits of the fan register, 0 when the read fails.
    int GetFanSpeed();

private:
    std::shared_ptr<CFPGA> fpga_;
    udps::Semaphore lock_{1};
};

}  // namespace cam
