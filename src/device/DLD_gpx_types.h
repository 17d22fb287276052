#pragma once
// Types the device core's GPX, I2C, settings and FLIM area holds.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "device/FPGA.h"
#include "device/GPX.h"
#include "device/I2C.h"
#include "streams/Pipe.h"
#include "ztTDC.h"

namespace config {
class iIniFileStaticTypedConfig;
}

// Resistor types of the I2C resistor table.
enum I2C_RT : std::int32_t { I2C_RT_DS3902 = 0, I2C_RT_DS1805 = 1 };

struct twi_res_t {
    I2C_RT type = I2C_RT_DS3902;
    std::uint32_t address = 0;
    std::int32_t value0 = 0;  // -1 read from the configuration: not set
    std::int32_t value1 = 0;
};

struct I2CSettings {
    bool present = false;
    std::uint16_t clock_divider = 95;
    bool divider_present = false;
    std::uint32_t divider_address = 128;
    std::int32_t divider_factor = 16;
    bool start_stop_rule_present = false;
    std::uint32_t start_stop_rule_address = 128;
    std::vector<twi_res_t> resistors;
    std::uint32_t resistor_count = 0;
};
