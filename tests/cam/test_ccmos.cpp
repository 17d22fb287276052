// The camera-controller channel on the FPGA fake: controller registers through FPGA registers
// 10 and 11, sensor transfers, temperatures and fan.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "cam/CCMOS.h"
#include "cam/cam_rig.h"
#include "support/capture.h"
#include "support/child.h"

namespace {

using fake::R;
using fake::W;

// SetReg selects a controller register by writing its number to FPGA register 10, then puts the
// data in register 11. GetReg selects the same way and reads register 11.
TEST(CameraChannel, ControllerRegistersGoThroughFpgaRegisters10And11) {
    camtest::Rig rig;
    cam::CCMOS ch(rig.base());
    EXPECT_EQ(ch.SetReg(50, 0x1234), 0);
    unsigned v = 0;
    EXPECT_EQ(ch.GetReg(50, v), 0);
    EXPECT_EQ(v, 0x1234u);
    // The comparison takes in the whole log, so building the channel must not touch the FPGA, and
    // GetReg must send the address again even though 50 is still selected from the write.
    EXPECT_EQ(rig.fpga->log(), (std::vector<fake::Access>{W(10, 50), W(11, 0x1234), W(10, 50), R(11, 0x1234)}));
    EXPECT_EQ(rig.camera.controller(50), 0x1234u);
}

// Register 50, used in the test above, is accepted and 51 is refused. The check comes before any
// FPGA access.
TEST(CameraChannel, AddressAbove50LogsAnErrorAndTouchesNothing) {
    EXPECT_CHILD_LOG(
        "ERROR",
        {
            camtest::Rig rig;
            cam::CCMOS ch(rig.base());
            unsigned v = 7;
            ch.SetReg(51, 1);
            ch.GetReg(51, v);
        },
        "(EE): error: address out of range\n(EE): error: address out of range\n");
    // A second run collects what the log check cannot see: both statuses, v still holding its 7,
    // and an empty FPGA log, joined into "-95 -95 7 0".
    auto c = testcap::run_captured([] {
        camtest::Rig rig;
        cam::CCMOS ch(rig.base());
        unsigned v = 7;
        const int s1 = ch.SetReg(51, 1);
        const int s2 = ch.GetReg(51, v);
        return std::to_string(s1) + " " + std::to_string(s2) + " " + std::to_string(v) + " " +
               std::to_string(rig.fpga->log().size());
    });
    EXPECT_EQ(c.result, "-95 -95 7 0");
    EXPECT_EQ(c.out, "");
}

// The three hooks fail the address write, the data write and the data read, so each half of a pair
// fails once.
TEST(CameraChannel, FailedFpgaAccessGivesMinus95AndKeepsTheChannelUsable) {
    const std::function<bool(const fake::Access&)> failures[] = {
        [](const fake::Access& a) { return a.write && a.reg == 10; },
        [](const fake::Access& a) { return a.write && a.reg == 11; },
        [](const fake::Access& a) { return !a.write && a.reg == 11; },
    };
    for (const auto& f : failures) {
        camtest::Rig rig;
        cam::CCMOS ch(rig.base());
        rig.fpga->fail = f;
        unsigned v = 0;
        // The first two hooks already fail SetReg, and || then skips GetReg. The third lets SetReg
        // pass, so the failure has to come from GetReg.
        const int s = ch.SetReg(3, 9) < 0 || ch.GetReg(3, v) < 0 ? -95 : 0;
        EXPECT_EQ(s, -95);
        rig.fpga->fail = nullptr;
        EXPECT_EQ(ch.SetReg(3, 9), 0);
    }
}

// The hook throws on register 11 only, after the address write on register 10 has passed. The
// exception therefore strikes in the middle of a pair, while the channel is held.
TEST(CameraChannel, FpgaExceptionReleasesTheChannel) {
    camtest::Rig rig;
    cam::CCMOS ch(rig.base());
    rig.fpga->fail = [](const fake::Access& a) -> bool {
        if (a.reg == 11) throw std::runtime_error("link down");
        return false;
    };
    unsigned v = 0;
    EXPECT_THROW(ch.SetReg(3, 1), std::runtime_error);
    EXPECT_THROW(ch.GetReg(3, v), std::runtime_error);
    rig.fpga->fail = nullptr;
    // A leaked hold would block here for ever.
    EXPECT_EQ(ch.SetReg(3, 1), 0);
    EXPECT_EQ(ch.GetReg(3, v), 0);
}

// A sensor write puts the address with bit 15 set in register 3 (0x1FFF becomes 0x9FFF), the data
// in 4 and command 2 in 1. A read leaves bit 15 clear, writes 0 to register 4, gives the same
// command and takes the result from register 5.
TEST(CameraChannel, SensorTransfersUseControllerRegisters3415) {
    camtest::Rig rig;
    cam::CCMOS ch(rig.base());
    EXPECT_EQ(ch.WriteSensor(0x1FFF, 0xAB), 0);
    unsigned v = 0;
    EXPECT_EQ(ch.ReadSensor(0x1FFF, v), 0);
    EXPECT_EQ(v, 0xABu);
    EXPECT_EQ(rig.camera.controller_log(),
              (std::vector<fake::Access>{W(3, 0x9FFF), W(4, 0xAB), W(1, 2), W(3, 0x1FFF), W(4, 0), W(1, 2),
                                         R(5, 0xAB)}));
    EXPECT_EQ(rig.camera.sensor_log(), (std::vector<fake::Access>{W(0x1FFF, 0xAB), R(0x1FFF, 0xAB)}));

    // The first failing step ends the transfer.
    rig.camera.clear_logs();
    // Matches the 0 that a read puts in register 4. The address 0x10 before it is not 0 and
    // passes, so the log ends there: no command 2 and no read of register 5.
    rig.fpga->fail = [](const fake::Access& a) { return a.write && a.reg == 11 && a.value == 0; };
    EXPECT_EQ(ch.ReadSensor(0x10, v), -95);
    EXPECT_EQ(rig.camera.controller_log(), (std::vector<fake::Access>{W(3, 0x10)}));
}

// The first value comes from bits 2 to 15 and the second from bits 18 to 31, each a signed 14-bit
// number times 0.03125. For (5 << 18) | 32 that is 32 >> 2 = 8, giving 0.25, and 5, giving
// 0.15625. In 0xFFF0 the field is 0x3FFC, which is -4 and gives -0.125.
TEST(CameraChannel, TemperatureWordsAreTwoSignedFieldsInThirtySecondths) {
    struct Case {
        std::uint32_t word;
        double first, second;
    } const cases[] = {
        {(5u << 18) | 32u, 0.25, 0.15625},
        {0xFFFC0000u | 0xFFF0u, -0.125, -0.03125},
        {0, 0.0, 0.0},
        {0x7FFF, 0x1FFF * 0.03125, 0.0},
        {0x80000000u, 0.0, -8192 * 0.03125},
    };
    for (const auto& c : cases) {
        camtest::Rig rig;
        cam::CCMOS ch(rig.base());
        rig.fpga->preset(30, c.word);
        double a = 9, b = 9;
        EXPECT_EQ(ch.GetTemperature(a, b), 0);
        EXPECT_EQ(a, c.first) << std::hex << c.word;
        EXPECT_EQ(b, c.second) << std::hex << c.word;
        // Register 29 has to be written before the word is read from register 30.
        EXPECT_EQ(rig.fpga->log(), (std::vector<fake::Access>{W(29, 0), R(30, c.word)}));
    }
}

TEST(CameraChannel, TemperatureFailureLeavesTheOutputs) {
    for (std::uint32_t reg : {29u, 30u}) {
        camtest::Rig rig;
        cam::CCMOS ch(rig.base());
        rig.fpga->fail = [reg](const fake::Access& a) { return a.reg == reg; };
        // The start values differ from each other and from 0, so an output written before the
        // failure was noticed would show.
        double x = 1.5, y = 2.5;
        EXPECT_EQ(ch.GetTemperature(x, y), -95);
        EXPECT_EQ(x, 1.5);
        EXPECT_EQ(y, 2.5);
    }
}

TEST(CameraChannel, FanSpeedIsClampedTo0To255) {
    camtest::Rig rig;
    cam::CCMOS ch(rig.base());
    for (int s : {300, -5, 100, 255, 0}) EXPECT_EQ(ch.SetFanSpeed(s), 0);
    EXPECT_EQ(rig.fpga->writes_to(28), (std::vector<std::uint32_t>{255, 0, 100, 255, 0}));
    // Only the low byte of the register counts as the speed: 0x1234 reads as 0x34.
    rig.fpga->preset(28, 0x1234);
    EXPECT_EQ(ch.GetFanSpeed(), 0x34);
    rig.fpga->fail = [](const fake::Access& a) { return a.reg == 28; };
    // GetFanSpeed has no separate status, so a failed read looks the same as speed 0. SetFanSpeed
    // does report -95.
    EXPECT_EQ(ch.GetFanSpeed(), 0);
    EXPECT_EQ(ch.SetFanSpeed(10), -95);
}

// Each address-and-data pair stays together while other threads use the channel.
TEST(CameraChannelThreads, PairsAreNotSplitBetweenThreads) {
    camtest::Rig rig;
    cam::CCMOS ch(rig.base());
    constexpr unsigned kThreads = 4, kWrites = 2000;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&ch, t] {
            for (unsigned i = 0; i < kWrites; ++i) {
                // The data carries the thread number in its upper half and goes to register 20 +
                // t, so each logged access shows whether address and data belong together. The
                // counter stays below 2000 and never reaches the upper half.
                ch.SetReg(20 + t, (t << 16) | i);
                unsigned v = 0;
                ch.GetReg(20 + t, v);
            }
        });
    for (auto& th : threads) th.join();
    std::size_t writes = 0;
    for (const auto& a : rig.camera.controller_log()) {
        // This holds for the reads too, since each register is written by one thread only.
        ASSERT_EQ(a.value >> 16, a.reg - 20) << "data of one thread reached the address of another";
        writes += a.write;
    }
    // With 4 threads of 2000 writes, 8000 must arrive; a lost write would pass the check in the
    // loop.
    EXPECT_EQ(writes, kThreads * kWrites);
}

}  // namespace
