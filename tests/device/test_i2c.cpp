// The I2C master over the FPGA register model: command words, status reads, missing
// acknowledges, register failures and the potentiometer writes with their argument checks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "api/Exception.h"
#include "device/I2C.h"
#include "support/fake_fpga.h"

using fake::Access;
using fake::FakeFpga;
using fake::R;
using fake::W;
using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;

namespace {
// Each test gets a fresh fake register model and a CI2C master driving it through the base-class
// pointer, then compares what the fake recorded with what the master should have sent. Addresses
// 0x50, 45 and 81 acknowledge after SetUp. An address that a test neither adds nor finds in the
// fake already, such as 0x20, gives a missing acknowledge.
struct I2c : ::testing::Test {
    std::shared_ptr<FakeFpga> fake = std::make_shared<FakeFpga>();
    std::shared_ptr<CFPGA> fpga = fake;
    CI2C i2c{fpga};
    void SetUp() override {
        fake->add_i2c_device(0x50);
        fake->add_i2c_device(45);
        fake->add_i2c_device(81);
    }
};

// Turns a throw into a comparable code and text. The handler for E comes first so that a class
// derived from Exception is not taken by the general one. Any other Exception comes back with its
// code times 1000, so -71 becomes -71000 and the caller's comparison fails. No throw gives 0 and
// an empty text.
template <class E>
std::pair<int, std::string> caught(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return {e.code(), e.what()};
    } catch (const Exception& e) {
        return {e.code() * 1000, e.what()};  // the wrong class
    }
    return {0, ""};
}
}  // namespace

TEST_F(I2c, InitializeSequenceAndFailure) {
    i2c.InitializeI2C(95);
    EXPECT_EQ(fake->log(), (std::vector<Access>{W(57, 0), W(56, 95), W(57, 0xC0)}));
    // Only the middle write of the three fails, so the exception shows that an error part way
    // through the sequence is reported.
    fake->fail = [](const Access& a) { return a.reg == 56; };
    auto [code, text] = caught<error::TwiFailure>([&] { i2c.InitializeI2C(95); });
    EXPECT_EQ(code, -71);
    EXPECT_EQ(text, "src/I2C[22]: Unable to initialize I2C module");
}

TEST_F(I2c, ThreeByteReadSequence) {
    fake->eeprom[0] = 1;
    fake->eeprom[1] = 2;
    fake->eeprom[2] = 3;
    std::uint8_t addr[2] = {0, 0};
    // Sets the read position to 0 and sends no stop, so the read that follows starts with a new
    // address word. The log is cleared afterwards to leave only the read in the comparison.
    i2c.WriteI2C(0x57, addr, 2, false);
    fake->clear_log();
    std::uint8_t buf[3] = {};
    EXPECT_EQ(i2c.ReadI2C(0x57, buf, 3, true), 0);
    // Every command write is followed by a read of register 24, which also delivers the data byte:
    // 1, 2 and 3 here. The address word is 0x9000 plus 0x57 shifted left by one plus 1 for
    // reading, giving 0x90AF. The last byte is asked for with 0x2800 instead of 0x2000.
    EXPECT_EQ(fake->log(), (std::vector<Access>{W(58, 0x90AF), R(24, 0), W(58, 0x2000), R(24, 1), W(58, 0x2000),
                                                R(24, 2), W(58, 0x2800), R(24, 3), W(58, 0x4000), R(24, 0)}));
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{1, 2, 3}));
}

TEST_F(I2c, CommandWordsOfTransfers) {
    struct Row {
        const char* what;
        std::function<int(CI2C&)> call;
        Words words;
    };
    const std::uint8_t data[2] = {0xAB, 0x01};
    std::uint8_t buf[2];
    // Writing to 0x50 starts with 0x90A0 and reading with 0x90A1; each data byte is added to
    // 0x1000, so 0xAB goes out as 0x10AB. Without the stop flag the closing 0x4000 is absent, and
    // a read of no bytes sends the address alone.
    const Row rows[] = {
        {"write with stop", [&](CI2C& c) { return c.TwiWrite(0x50, data, 2, true); }, {0x90A0, 0x10AB, 0x1001, 0x4000}},
        {"write without stop", [&](CI2C& c) { return c.TwiWrite(0x50, data, 1, false); }, {0x90A0, 0x10AB}},
        {"read one", [&](CI2C& c) { return c.TwiRead(0x50, buf, 1, false); }, {0x90A1, 0x2800}},
        {"read none", [&](CI2C& c) { return c.TwiRead(0x50, buf, 0, true); }, {0x90A1, 0x4000}},
    };
    for (const Row& r : rows) {
        fake->clear_log();
        EXPECT_EQ(r.call(i2c), 0) << r.what;
        EXPECT_EQ(fake->i2c_commands(), r.words) << r.what;
    }
}

// The largest 7-bit address fills the low byte: 0x7F shifted left is 0xFE, plus 1 for reading is
// 0xFF. With a count of 0 nothing is stored in b, so it may stay uninitialized.
TEST_F(I2c, ReadAddressWordIsTakenAsAByte) {
    fake->add_i2c_device(0x7F);
    std::uint8_t b;
    EXPECT_EQ(i2c.TwiRead(0x7F, &b, 0, false), 0);
    EXPECT_EQ(fake->i2c_commands(), (Words{0x90FF}));
}

TEST_F(I2c, MissingAcknowledgeStopsTheBus) {
    const std::uint8_t data[1] = {1};
    EXPECT_EQ(i2c.TwiWrite(0x20, data, 1, true), -72);
    // The data byte 0x1001 is never sent: after the refused address only the stop follows, which
    // frees the bus for the next transfer.
    EXPECT_EQ(fake->i2c_commands(), (Words{0x9040, 0x4000}));
    ASSERT_EQ(fake->i2c().size(), 1u);
    EXPECT_TRUE(fake->i2c()[0].nak);
    EXPECT_TRUE(fake->i2c()[0].stopped);

    fake->clear_log();
    std::uint8_t buf[2];
    EXPECT_EQ(i2c.ReadI2C(0x20, buf, 2, true), -72);
    EXPECT_EQ(fake->i2c_commands(), (Words{0x9041, 0x4000}));

    std::uint8_t wdata[1] = {1};
    // WriteI2C throws where TwiWrite and ReadI2C return the code; the value -72 is the same in
    // both styles.
    auto [code, text] = caught<error::TwiNak>([&] { i2c.WriteI2C(0x20, wdata, 1, true); });
    EXPECT_EQ(code, -72);
    EXPECT_EQ(text, "src/I2C[32]: No ack received");
}

TEST_F(I2c, FailedStopAfterMissingAcknowledgeIsAFailure) {
    // Only the stop word fails, so the address still goes out and is refused first. The result is
    // then -71 and not -72: a register failure during the clean-up takes precedence over the
    // missing acknowledge.
    fake->fail = [](const Access& a) { return a.write && a.reg == 58 && a.value == 0x4000; };
    const std::uint8_t data[1] = {1};
    std::uint8_t buf[1];
    EXPECT_EQ(i2c.TwiWrite(0x20, data, 1, true), -71);
    EXPECT_EQ(i2c.TwiRead(0x20, buf, 1, true), -71);
}

TEST_F(I2c, RegisterFailures) {
    // Commands are written but their status cannot be read. The device at 0x50 is present, so -71
    // cannot be mistaken for a missing acknowledge.
    fake->fail = [](const Access& a) { return !a.write && a.reg == 24; };
    const std::uint8_t data[1] = {1};
    std::uint8_t buf[1];
    EXPECT_EQ(i2c.TwiWrite(0x50, data, 1, true), -71);
    EXPECT_EQ(i2c.TwiRead(0x50, buf, 1, true), -71);
    EXPECT_EQ(i2c.ReadI2C(0x50, buf, 1, true), -71);
    std::uint8_t wdata[1] = {1};
    auto [code, text] = caught<error::TwiFailure>([&] { i2c.WriteI2C(0x50, wdata, 1, true); });
    EXPECT_EQ(code, -71);
    EXPECT_EQ(text, "src/I2C[31]: I2C failure");
}

TEST_F(I2c, PotentiometerWrites) {
    struct Row {
        const char* what;
        std::function<void(CI2C&)> call;
        std::uint8_t address;
        Bytes bytes;
    };
    // Argument types choose the overload: unsigned numbers write a value, bools write flags. The
    // first value byte is 2 plus the resistor number, so resistor 1 gives 3. The flags form sends
    // 1, then a byte with the first flag in bit 0 and the second in bit 1. The one-argument form
    // talks to address 81 instead and sends the new address shifted left: 0x50 becomes 0xA0.
    const Row rows[] = {
        {"DS3902 value", [](CI2C& c) { c.SetDS3902(0x50u, 1u, 0x7Fu); }, 0x50, {3, 0x7F}},
        {"DS3902 value 0", [](CI2C& c) { c.SetDS3902(0x50u, 0u, 255u); }, 0x50, {2, 255}},
        {"DS3902 flags", [](CI2C& c) { c.SetDS3902(0x50, true, true); }, 0x50, {1, 3}},
        {"DS3902 flags x", [](CI2C& c) { c.SetDS3902(0x50, true, false); }, 0x50, {1, 1}},
        {"DS3902 address", [](CI2C& c) { EXPECT_EQ(c.SetDS3902(0x50u), 0); }, 81, {0, 0xA0}},
        {"DS1805", [](CI2C& c) { c.SetDS1805(45, 200); }, 45, {0xAA, 200}},
    };
    for (const Row& r : rows) {
        fake->clear_log();
        r.call(i2c);
        const auto t = fake->i2c();
        // One call must make exactly one transfer; the assertion also guards the indexing below.
        ASSERT_EQ(t.size(), 1u) << r.what;
        EXPECT_EQ(t[0].address, r.address) << r.what;
        EXPECT_EQ(t[0].bytes, r.bytes) << r.what;
        EXPECT_TRUE(t[0].stopped) << r.what;
    }
}

TEST_F(I2c, PotentiometerArgumentChecks) {
    struct Row {
        std::function<void(CI2C&)> call;
        int code;
        const char* text;
    };
    // The bad arguments sit just outside the limits: 128, 256, 39 and 48, besides the excluded 81.
    // A value of 256 gives -74 from SetDS3902 but -73 from SetDS1805, so callers cannot tell the
    // cause from the code alone.
    const Row rows[] = {
        {[](CI2C& c) { c.SetDS3902(81u, 0u, 5u); }, -73,
         "src/I2C[172]: The Resistor Address must be in the range from 0 to 127 excluding 81"},
        {[](CI2C& c) { c.SetDS3902(128u, 0u, 5u); }, -73,
         "src/I2C[172]: The Resistor Address must be in the range from 0 to 127 excluding 81"},
        {[](CI2C& c) { c.SetDS3902(0x50u, 2u, 5u); }, -73, "src/I2C[176]: The Resistor number must be in the range from 0 to 1"},
        {[](CI2C& c) { c.SetDS3902(0x50u, 1u, 256u); }, -74,
         "src/I2C[180]: The Resistor Value must be in the range from 0 to 255"},
        {[](CI2C& c) { c.SetDS3902(81, true, false); }, -73,
         "src/I2C[192]: The Resistor Address must be in the range from 0 to 127 excluding 81"},
        {[](CI2C& c) { c.SetDS1805(39, 1); }, -73, "src/I2C[219]: The Resistor Address must be in the range from 40 to 47"},
        {[](CI2C& c) { c.SetDS1805(48, 1); }, -73, "src/I2C[219]: The Resistor Address must be in the range from 40 to 47"},
        {[](CI2C& c) { c.SetDS1805(45, 256); }, -73, "src/I2C[223]: The Resistor Value must be in the range from 0 to 255"},
    };
    for (const Row& r : rows) {
        fake->clear_log();
        try {
            r.call(i2c);
            // Reached only when the call did not throw.
            ADD_FAILURE() << r.text;
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), r.code) << r.text;
            EXPECT_STREQ(e.what(), r.text);
        }
        // The check must come before the first register access, so a refused call leaves the bus
        // untouched.
        EXPECT_TRUE(fake->log().empty()) << r.text;
    }
    // The one-argument form returns its error instead of throwing it.
    EXPECT_EQ(i2c.SetDS3902(81u), -73);
    EXPECT_EQ(i2c.SetDS3902(200u), -73);
    EXPECT_TRUE(fake->log().empty());
}

// Two threads each send 100 transfers to different addresses over one register model. A transfer
// takes several register accesses, so without a lock held from address to stop, words of one could
// land inside the other and spoil the byte lists.
TEST(I2cThreads, TransfersDoNotInterleave) {
    auto fake = std::make_shared<FakeFpga>();
    std::shared_ptr<CFPGA> fpga = fake;
    fake->add_i2c_device(0x10);
    fake->add_i2c_device(0x11);
    CI2C a(fpga);
    CI2C b = a;  // copies share the master and its lock
    const std::uint8_t data[3] = {1, 2, 3};
    std::thread t([&] {
        for (int i = 0; i < 100; ++i) a.TwiWrite(0x10, data, 3, true);
    });
    for (int i = 0; i < 100; ++i) b.TwiWrite(0x11, data, 3, true);
    // Joining first means the record is complete and no longer changing when it is read.
    t.join();
    const auto transfers = fake->i2c();
    ASSERT_EQ(transfers.size(), 200u);
    for (const auto& tr : transfers) {
        EXPECT_EQ(tr.bytes, (Bytes{1, 2, 3}));
        EXPECT_TRUE(tr.stopped);
    }
}
