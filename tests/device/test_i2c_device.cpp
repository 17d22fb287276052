// The device core's I2C settings: resistor table from the configuration, potentiometer
// programming and the clock-divider module.
#include <gtest/gtest.h>

#include <memory>

#include "device/DLD.h"
#include "api/Exception.h"
#include "config/TypedConfig.h"
#include "support/dld_fixture.h"

using fake::Access;
using fake::DldRig;
using Bytes = std::vector<std::uint8_t>;

namespace {
// Loads the settings from whatever keys the rig's configuration holds at this moment, so tests add
// their keys before calling it. The typed view lives only for the duration of the call.
void read_i2c(DldRig& rig) {
    std::unique_ptr<config::iIniFileStaticTypedConfig> view(config::iIniFileStaticTypedConfig::create(rig.cfg));
    rig.dld->readI2CConfiguration(rig.cfg, *view);
}
// Catches the base class, so errors raised by the device core and those coming up from the I2C
// master are reported alike. A call that does not throw gives 0 and an empty text.
std::pair<int, std::string> divider_error(CDLD& d, unsigned a, unsigned v, bool flag) {
    try {
        d.Set_I2C_Divider(a, v, flag);
    } catch (const Exception& e) {
        return {e.code(), e.what()};
    }
    return {0, ""};
}
}  // namespace

// The key I2C:I2C is absent, so the resistor count of 3 is ignored and the table stays empty.
// Setting a resistor then answers 0 without any register access: a 0 does not prove that something
// was written.
TEST(I2cSettings, NothingReadWithoutI2c) {
    DldRig rig;
    rig.cfg.add_pair_if_not_exists("I2C:ResCount", "3");
    read_i2c(rig);
    EXPECT_FALSE(rig.dld->i2c_settings.present);
    EXPECT_TRUE(rig.dld->i2c_settings.resistors.empty());
    EXPECT_EQ(rig.dld->Set_I2C_Res(I2C_RT_DS3902, 0x50, 0, 1), 0);
    EXPECT_TRUE(rig.fpga->log().empty());
}

TEST(I2cSettings, ModulesAndResistorTable) {
    DldRig rig;
    // Numbers are given both in decimal and in hexadecimal. The second resistor has no value keys
    // and the first no type, to show the defaults; the third has an address past the 7-bit range.
    const std::pair<const char*, const char*> keys[] = {
        {"I2C:I2C", "1"},
        {"I2C:clock_divider", "50"},
        {"I2C:DividerModuleAddress", "0x40"},
        {"I2C:DividerFactor", "8"},
        {"I2C:StartStopRuleModuleAddress", "45"},
        {"I2C:ResCount", "3"},
        {"I2C:Res0Address", "0x50"},
        {"I2C:Res0Value0", "10"},
        {"I2C:Res0Value1", "11"},
        {"I2C:Res1Address", "46"},
        {"I2C:Res1Type", "DS1805"},
        {"I2C:Res2Address", "200"},
        {"I2C:Res2Type", "DS1805"},
        {"I2C:Res2Value0", "5"},
    };
    for (auto [k, v] : keys) rig.cfg.add_pair_if_not_exists(k, v);
    read_i2c(rig);
    const I2CSettings& s = rig.dld->i2c_settings;
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.clock_divider, 50);
    EXPECT_TRUE(s.divider_present);
    EXPECT_EQ(s.divider_address, 0x40u);
    EXPECT_EQ(s.divider_factor, 8);
    EXPECT_TRUE(s.start_stop_rule_present);
    EXPECT_EQ(s.start_stop_rule_address, 45u);
    ASSERT_EQ(s.resistors.size(), 3u);
    EXPECT_EQ(s.resistor_count, 3u);
    // With no type key the entry is a DS3902.
    EXPECT_EQ(s.resistors[0].type, I2C_RT_DS3902);
    EXPECT_EQ(s.resistors[0].address, 0x50u);
    EXPECT_EQ(s.resistors[0].value0, 10);
    EXPECT_EQ(s.resistors[0].value1, 11);
    EXPECT_EQ(s.resistors[1].type, I2C_RT_DS1805);
    // A missing value key reads as -1, which differs from the 0 of an entry whose keys were not
    // read at all.
    EXPECT_EQ(s.resistors[1].value0, -1);
    // An address of 128 or more is kept; the entry's other fields stay as a new entry has them.
    EXPECT_EQ(s.resistors[2].address, 200u);
    // The configuration names DS1805 and a first value of 5 for this entry, yet neither is taken
    // over.
    EXPECT_EQ(s.resistors[2].type, I2C_RT_DS3902);
    EXPECT_EQ(s.resistors[2].value0, 0);
    EXPECT_EQ(s.resistors[2].value1, 0);
}

// An address that does not fit in 7 bits must not be cut down and sent. 128 shifted left by one is
// 256, whose low byte is 0, so a truncated write would reach address 0. The fake acknowledges
// there, which would let such a write pass unnoticed but for the log check.
TEST(I2cSettings, EntryWithAnAddressOutOfRangeIsRefusedWithoutABusWrite) {
    DldRig rig;
    rig.fpga->add_i2c_device(0);  // the general-call address would acknowledge
    for (auto [k, v] : {std::pair{"I2C:I2C", "1"}, {"I2C:ResCount", "2"}, {"I2C:Res0Address", "128"},
                        {"I2C:Res1Address", "-5"}})
        rig.cfg.add_pair_if_not_exists(k, v);
    read_i2c(rig);
    // From here on the log holds only what the potentiometer calls do.
    rig.fpga->clear_log();
    for (unsigned index : {0u, 1u}) {
        SCOPED_TRACE(index);
        try {
            rig.dld->Set_TWI_Pot(index, 0, 1);
            ADD_FAILURE() << "written";
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), -73);
        }
    }
    EXPECT_TRUE(rig.fpga->log().empty());
}

// With a burst value of 2, entries 0 to 3 take their first value from the Burst2 key and ignore
// both value keys: entry 1 gets 21, not 31. Entry 4 also has a Burst2 key, 24, but uses its
// ordinary values 34 and 44.
TEST(I2cSettings, BurstKeysForTheFirstFourEntries) {
    DldRig rig;
    // Must be set before the configuration is read, since it selects the key name.
    rig.dld->burst_params.value = 2;
    rig.cfg.add_pair_if_not_exists("I2C:I2C", "1");
    rig.cfg.add_pair_if_not_exists("I2C:ResCount", "5");
    for (int i = 0; i < 5; ++i) {
        const std::string p = "I2C:Res" + std::to_string(i);
        rig.cfg.add_pair_if_not_exists(p + "Address", "0x50");
        rig.cfg.add_pair_if_not_exists(p + "Burst2", std::to_string(20 + i));
        rig.cfg.add_pair_if_not_exists(p + "Value0", std::to_string(30 + i));
        rig.cfg.add_pair_if_not_exists(p + "Value1", std::to_string(40 + i));
    }
    read_i2c(rig);
    const auto& r = rig.dld->i2c_settings.resistors;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r[i].value0, 20 + i) << i;
        EXPECT_EQ(r[i].value1, 0) << i;  // unchanged: new entries start at 0
    }
    EXPECT_EQ(r[4].value0, 34);
    EXPECT_EQ(r[4].value1, 44);
}

// A count of -3 must become 0 and not wrap to a huge unsigned number. Index 0 is then already
// outside the table, which is answered with a returned -73; a bad address in an existing entry
// throws instead.
TEST(I2cSettings, NegativeCountIsNoEntry) {
    DldRig rig;
    rig.cfg.add_pair_if_not_exists("I2C:I2C", "1");
    rig.cfg.add_pair_if_not_exists("I2C:ResCount", "-3");
    read_i2c(rig);
    EXPECT_TRUE(rig.dld->i2c_settings.resistors.empty());
    EXPECT_EQ(rig.dld->i2c_settings.resistor_count, 0u);
    EXPECT_EQ(rig.dld->Set_TWI_Pot(0, 0, 1), -73);
}

TEST(I2cSettings, PotentiometersThroughTheTable) {
    DldRig rig;
    rig.fpga->add_i2c_device(0x50);
    rig.fpga->add_i2c_device(46);
    // The table is filled by hand here, without reading a configuration, so the present flag and
    // the count have to be set to match it.
    I2CSettings& s = rig.dld->i2c_settings;
    s.present = true;
    s.resistors = {{I2C_RT_DS3902, 0x50, -1, -1}, {I2C_RT_DS1805, 46, -1, -1}};
    s.resistor_count = 2;
    EXPECT_EQ(rig.dld->Set_TWI_Pot(0, 1, 0x7F), 0);
    EXPECT_EQ(rig.dld->Set_TWI_Pot(1, 0, 0x20), 0);
    EXPECT_EQ(rig.dld->Set_TWI_Pot(1, 1, 0x20), 0);  // a DS1805 has one resistor: nothing
    const auto t = rig.fpga->i2c();
    // Three calls make three transfers, but not one each: the DS3902 takes two, the DS1805 one,
    // and the call for its second resistor none.
    ASSERT_EQ(t.size(), 3u);
    // The flags are written first, both off, and the value follows in the next transfer. Register
    // byte 3 there is 2 plus resistor number 1.
    EXPECT_EQ(t[0].bytes, (Bytes{0x01, 0x00}));
    EXPECT_EQ(t[1].bytes, (Bytes{0x03, 0x7F}));
    EXPECT_EQ(t[2].address, 46);
    EXPECT_EQ(t[2].bytes, (Bytes{0xAA, 0x20}));
    rig.fpga->clear_log();
    // Valid indexes are 0 and 1, so 2 is refused before the bus is used.
    EXPECT_EQ(rig.dld->Set_TWI_Pot(2, 0, 1), -73);
    EXPECT_TRUE(rig.fpga->log().empty());
    // Argument errors of the potentiometer pass through.
    EXPECT_THROW(rig.dld->Set_I2C_Res(I2C_RT_DS3902, 81, 0, 1), error::PotNo);
}

TEST(I2cSettings, DividerModule) {
    DldRig rig;
    rig.fpga->add_i2c_device(0x40);
    struct Row {
        unsigned address, value;
        int code;
        const char* text;
    };
    // The first three rows fail on their arguments. The last has an acceptable address and value,
    // but no device answers at 0x41, so the I2C master's own exception comes through unchanged.
    const Row rows[] = {
        {128, 2, -71, "src/DLD[2751]: I2C address is not in range"},
        {0x40, 3, -74, "src/DLD[2773]: Device Value is not supported"},
        {0x40, 32, -74, "src/DLD[2773]: Device Value is not supported"},
        {0x41, 2, -72, "src/I2C[32]: No ack received"},
    };
    for (const Row& r : rows) {
        auto [code, text] = divider_error(*rig.dld, r.address, r.value, false);
        EXPECT_EQ(code, r.code) << r.value;
        EXPECT_EQ(text, r.text);
    }
    // Drops the refused transfer to 0x41, so that the count below covers the two successful calls
    // only.
    rig.fpga->clear_log();
    // Without the flag the three bytes end the set-up, and it succeeds.
    EXPECT_EQ(divider_error(*rig.dld, 0x40, 8, false).first, 0);
    EXPECT_EQ(divider_error(*rig.dld, 0x40, 16, true).first, 0);
    const auto t = rig.fpga->i2c();
    // One transfer without the flag and two with it. The value is the third byte as given, 8 or
    // 16, and the flag adds a second transfer of two bytes.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].bytes, (Bytes{0x64, 0x74, 8}));
    EXPECT_EQ(t[1].bytes, (Bytes{0x64, 0x74, 16}));
    EXPECT_EQ(t[2].bytes, (Bytes{0x64, 0x76}));

    IConfiguration cfg;
    // A core built directly like this has no I2C master. Address 0x40 and value 2 are both
    // acceptable, so the -70 can only come from the absent module, which is reported as an
    // exception and not as a null access.
    CDLD bare(cfg, rig.fpga, std::make_unique<CGPX>(rig.fpga, cfg));
    EXPECT_EQ(bare.get_i2c(), nullptr);
    auto [code, text] = divider_error(bare, 0x40, 2, false);
    EXPECT_EQ(code, -70);
    EXPECT_EQ(text, "src/DLD[2747]: I2C module does not exist");
}
