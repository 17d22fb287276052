// Device core: I2C settings, the resistor table and the clock-divider module.
#include <algorithm>
#include <string>

#include "device/DLD.h"
#include "api/Exception.h"
#include "config/IConfiguration.h"
#include "api/Log.h"
#include "common/SysUtil.h"
#include "config/TypedConfig.h"

// Returns 0 in every case, also when I2C is off or the type and number match no branch, so the
// result does not tell whether anything was sent.
int CDLD::Set_I2C_Res(I2C_RT type, unsigned int address, unsigned int number, unsigned int value) {
    if (!i2c_settings.present || !i2c_) return 0;
    if (type == I2C_RT_DS3902) {
        // A DS3902 gets two calls, a preparatory one and the one with the value, with 25 ms after
        // each; the second must not overtake the first.
        i2c_->SetDS3902(address, false, false);
        sleep_ms(25);
        i2c_->SetDS3902(address, number, value);
        sleep_ms(25);
        log<Log1::Info>("I2C_DS3902 set to ADR = %02x; RES_NO = %02x; RES_VAL = %02x\n", address, number, value);
    } else if (type == I2C_RT_DS1805 && number == 0) {
        i2c_->SetDS1805(address, value);
    }
    return 0;
}

int CDLD::Set_TWI_Pot(unsigned int index, unsigned int number, std::uint8_t value) {
    // resistor_count and the vector are separate fields, so the index is checked against both
    // before the access.
    if (index >= i2c_settings.resistor_count || index >= i2c_settings.resistors.size()) return -73;
    const twi_res_t entry = i2c_settings.resistors[index];
    Set_I2C_Res(entry.type, entry.address, number, value);
    sleep_ms(1);
    return 0;
}

// The module, address and value checks all throw before the first byte goes out, so a refused call
// leaves the bus untouched.
void CDLD::Set_I2C_Divider(unsigned int address, unsigned int value, bool flag) {
    if (!i2c_) throw error::TwiNoModule("src/DLD[2747]: I2C module does not exist");
    if (address >= 128) throw error::TwiFailure("src/DLD[2751]: I2C address is not in range");
    if (value != 2 && value != 4 && value != 8 && value != 16) {
        log<Log1::Error>("The Device Value %u is not supported\n", value);
        log_message("", "ERROR - The Divider Value is not supported.");
        throw error::PotSet("src/DLD[2773]: Device Value is not supported");
    }
    const auto a = static_cast<std::uint8_t>(address);
    // The value is sent as it is, not as an exponent: a divider of 8 goes out as 0x64, 0x74, 0x08.
    std::uint8_t bytes[3] = {0x64, 0x74, static_cast<std::uint8_t>(value)};
    i2c_->WriteI2C(a, bytes, 3, true);
    // Without the flag the divider is set once its value is written; the board can go on.
    if (flag) {
        std::uint8_t confirm[2] = {0x64, 0x76};
        i2c_->WriteI2C(a, confirm, 2, true);
    }
}

// The result lies between 0 and 128: a configured -5 gives 0, and 200 gives 128 with an error in
// the log.
int CDLD::configured_resistor_count(IConfiguration& C) {
    constexpr int kBusAddresses = 128;
    const int count = C.get_int("I2C:ResCount", 0);
    if (count > kBusAddresses) {
        // Each entry is a handful of key reads: an unbounded count would hold the
        // initialisation (and every exposure start) for minutes or exhaust the memory.
        log<Log1::Error>("I2C:ResCount=%d is more than the bus has addresses; %d entries are read\n", count,
                         kBusAddresses);
        return kBusAddresses;
    }
    return std::max(count, 0);
}

// With I2C switched off it returns at once and the remaining settings keep their earlier values;
// the methods that set resistors test present or the count themselves.
void CDLD::readI2CConfiguration(IConfiguration& C, const config::iIniFileStaticTypedConfig& T) {
    I2CSettings& s = i2c_settings;
    s.present = C.get_bool("I2C:I2C", false);
    if (!s.present) return;
    s.clock_divider = static_cast<std::uint16_t>(T.i2c().clock_divider());

    // 128 is the first value past the 7-bit address range and stands for a module that is not
    // there. Address and factor are stored only when it is.
    const int divider_address = C.get_int("I2C:DividerModuleAddress", 128);
    s.divider_present = divider_address < 128;
    if (s.divider_present) {
        s.divider_address = static_cast<std::uint32_t>(divider_address);
        s.divider_factor = C.get_int("I2C:DividerFactor", 16);
    }
    const int ssr_address = C.get_int("I2C:StartStopRuleModuleAddress", 128);
    // Unlike the divider address, this one is stored even when the module is absent.
    s.start_stop_rule_address = static_cast<std::uint32_t>(ssr_address);
    s.start_stop_rule_present = ssr_address < 128;

    const int count = configured_resistor_count(C);
    s.resistors.resize(static_cast<std::size_t>(count));
    s.resistor_count = static_cast<std::uint32_t>(count);
    for (int i = 0; i < count; ++i) {
        twi_res_t& e = s.resistors[static_cast<std::size_t>(i)];
        const std::string prefix = "I2C:Res" + std::to_string(i);
        const int address = C.get_int(prefix + "Address", 0);
        // The address is kept even out of range, so that the potentiometer write refuses the
        // entry (-73) rather than sending to the general-call address 0.
        e.address = static_cast<std::uint32_t>(address);
        if (address >= 128) continue;
        // An unknown type name matches neither branch and leaves the entry's type as it was,
        // DS3902 for a new entry.
        const std::string type = C.get_string(prefix + "Type", "DS3902");
        if (type == "DS3902")
            e.type = I2C_RT_DS3902;
        else if (type == "DS1805")
            e.type = I2C_RT_DS1805;
        // A positive burst value selects its own key for the first four resistors: resistor 2 with
        // burst 4 reads I2C:Res2Burst4 into value0, and value1 is not read.
        if (burst_params.value > 0 && i <= 3) {
            e.value0 = C.get_int(prefix + "Burst" + std::to_string(burst_params.value), -1);
        } else {
            e.value0 = C.get_int(prefix + "Value0", -1);
            e.value1 = C.get_int(prefix + "Value1", -1);
        }
    }
}
