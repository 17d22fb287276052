// GPX access over the FPGA register model: register protocols of 16-bit and 32-bit boards,
// mode word, timers, periods, corrections and the register images of the GPX modes.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "api/Exception.h"
#include "device/GPX.h"
#include "config/IConfiguration.h"
#include "device/Params.h"
#include "support/fake_fpga.h"

using fake::Access;
using fake::FakeFpga;
using fake::R;
using fake::W;

namespace {

struct Gpx16 : ::testing::Test {
    std::shared_ptr<FakeFpga> fpga = std::make_shared<FakeFpga>();
    IConfiguration cfg;
    std::unique_ptr<CGPX> gpx;
    void SetUp() override { gpx = std::make_unique<CGPX>(fpga, cfg); }
};

}  // namespace

TEST_F(Gpx16, WriteRegisterSendsHalvesAddressAndCommand) {
    EXPECT_TRUE(gpx->WriteRegister(0x23, 0x12345678));
    EXPECT_EQ(fpga->log(), (std::vector<Access>{W(16, 0x5678), W(17, 0x1234), W(20, 0x23), W(21, 1)}));
    EXPECT_EQ(fpga->gpx(0x23), 0x12345678u);
}

TEST_F(Gpx16, AddressesEightAndNineAreRefusedAndFifteenWritesTheFlagRegister) {
    EXPECT_FALSE(gpx->WriteRegister(8, 1));
    EXPECT_FALSE(gpx->WriteRegister(9, 1));
    EXPECT_TRUE(fpga->log().empty());
    EXPECT_TRUE(gpx->WriteRegister(15, 0x1234));
    EXPECT_EQ(fpga->log(), (std::vector<Access>{W(30, 0x34)}));
}

TEST_F(Gpx16, ReadRegisterSkipsUnreadableAddresses) {
    for (std::uint16_t a : {13, 14, 15, 29, 30, 100}) EXPECT_EQ(gpx->ReadRegister(a), 0u) << a;
    EXPECT_TRUE(fpga->log().empty());

    gpx->WriteRegister(0x11, 0xABCD1234);
    fpga->clear_log();
    EXPECT_EQ(gpx->ReadRegister(0x11), 0xABCD1234u);
    EXPECT_EQ(fpga->log(), (std::vector<Access>{W(20, 0x11), W(21, 2), R(16, 0x1234), R(17, 0xABCD)}));
}

TEST_F(Gpx16, FailedAccessesAnswerFalseOrZero) {
    fpga->fail = [](const Access& a) { return a.reg == 21; };
    EXPECT_FALSE(gpx->WriteRegister(1, 5));
    EXPECT_EQ(gpx->ReadRegister(1), 0u);
    EXPECT_FALSE(gpx->FireStart());
    fpga->fail = [](const Access& a) { return a.reg == 30; };
    EXPECT_FALSE(gpx->WriteRegister(15, 1));
    EXPECT_EQ(gpx->ReadFlags(), 0u);
}

TEST(GpxModeWord, BuiltFromLayoutBitsAndTimeTag) {
    struct Row {
        std::uint16_t tmode;
        std::uint8_t bits;
        std::uint32_t tag;
        std::uint16_t word;
    };
    const Row rows[] = {
        {0, 16, 0, 0x000}, {1, 32, 2, 0x308}, {2, 16, 1, 0x418}, {3, 16, 3, 0x820}, {4, 32, 4, 0x728},
        {0, 16, 5, 0xC00}, {0, 16, 6, 0xA00}, {0, 16, 7, 0xE00}, {0, 16, 8, 0x000},
    };
    for (const Row& r : rows) {
        auto fpga = std::make_shared<FakeFpga>();
        IConfiguration cfg;
        CGPX gpx(fpga, cfg);
        EXPECT_EQ(gpx.SetMode(r.tmode, r.bits, r.tag), 0);
        EXPECT_EQ(gpx.mode_word(), r.word) << r.tmode << " " << int(r.bits) << " " << r.tag;
    }
}

TEST_F(Gpx16, UnknownLayoutKeepsThePreviousModeWord) {
    gpx->SetMode(1, 32, 2);
    gpx->SetMode(9, 16, 0);
    EXPECT_EQ(gpx->mode_word(), 0x308);
}

TEST_F(Gpx16, StartReadingWritesModeWordPlusFlags) {
    gpx->SetMode(1, 32, 2);
    gpx->SetMode(std::uint16_t{0x4});
    EXPECT_EQ(gpx->StartReading(), 0);
    EXPECT_EQ(fpga->log(), (std::vector<Access>{W(20, 9), W(22, 0x30C), W(21, 4)}));
}

TEST_F(Gpx16, StartReadingFailureCodes) {
    for (auto [reg, code] : {std::pair{20u, -60}, {22u, -61}, {21u, -62}}) {
        fpga->fail = [reg = reg](const Access& a) { return a.write && a.reg == reg; };
        EXPECT_EQ(gpx->StartReading(), code);
    }
}

TEST_F(Gpx16, TimersAndSettingsRegisters) {
    EXPECT_EQ(gpx->SetTimer(0x123456789ull), 0);
    EXPECT_EQ(gpx->SetStartTimer(512), 0);
    EXPECT_EQ(gpx->SetStartDivider(4), 0);
    EXPECT_EQ(gpx->SetMode(std::uint16_t{0x1234}, std::uint16_t{0x56}), 0);
    EXPECT_TRUE(gpx->SetLaserTimer(1, 2, 3, 0x00050004, 6));
    EXPECT_EQ(gpx->SetTimeRangeExtender(0x10002, 0x30004, 7), 0);
    EXPECT_EQ(fpga->writes(),
              (std::vector<Access>{W(32, 0x6789), W(33, 0x2345), W(44, 512), W(47, 3), W(24, 0x1234), W(25, 0x56),
                                   W(50, 1), W(51, 2), W(52, 3), W(53, 4), W(54, 5), W(55, 6), W(59, 2), W(60, 1),
                                   W(61, 4), W(62, 3), W(63, 7)}));
}

TEST_F(Gpx16, SettingsFailureCodes) {
    fpga->fail = [](const Access& a) { return a.write; };
    EXPECT_EQ(gpx->SetTimer(1), -63);
    EXPECT_EQ(gpx->SetStartDivider(2), -65);
    EXPECT_EQ(gpx->SetMode(std::uint16_t{1}, std::uint16_t{2}), -49);
    EXPECT_EQ(gpx->SetTimeRangeExtender(1, 2, 3), -64);
    EXPECT_FALSE(gpx->SetLaserTimer(1, 2, 3, 4, 5));
    EXPECT_FALSE(gpx->WriteFlags(0x10));
}

TEST_F(Gpx16, InterruptTimerSwallowsFailures) {
    gpx->SetMode(1, 16, 0);
    gpx->SetMode(std::uint16_t{0x4});
    gpx->InterruptTimer();
    EXPECT_EQ(fpga->writes(), (std::vector<Access>{W(22, 0x08), W(21, 128)}));
    fpga->fail = [](const Access&) { return true; };
    EXPECT_NO_THROW(gpx->InterruptTimer());
}

TEST_F(Gpx16, PeriodReadRepeatsUntilTwoReadingsAgree) {
    fpga->queue_reads(40, {100, 101, 102, 103, 104, 104});
    fpga->queue_reads(41, {7, 7, 7, 7, 7, 7});
    std::uint32_t c = 0, f = 0;
    EXPECT_EQ(gpx->GetStartPeriod(c, f), 0);
    EXPECT_EQ(c, 104u);
    EXPECT_EQ(f, 7u);
    // Two rounds of disagreement, one of agreement: 12 reads.
    EXPECT_EQ(fpga->log().size(), 12u);
}

TEST_F(Gpx16, PeriodReadFailures) {
    fpga->fail = [](const Access& a) { return !a.write; };
    std::uint32_t c = 5, f = 6;
    EXPECT_EQ(gpx->GetStartPeriod(c, f), -67);
    EXPECT_EQ(gpx->GetTagPeriod(c, f), -120);
    EXPECT_EQ(c, 5u);
    EXPECT_EQ(f, 6u);
}

TEST_F(Gpx16, CorrectionsAreWrittenAsHalvesAndKept) {
    std::vector<std::uint32_t> got;
    EXPECT_FALSE(gpx->GetCorrections(got));
    EXPECT_TRUE(gpx->SetCorrections({0x10002, 0xFFFFFFFF}));
    EXPECT_EQ(fpga->writes(), (std::vector<Access>{W(64, 2), W(65, 1), W(66, 0xFFFF), W(67, 0xFFFF)}));
    EXPECT_TRUE(gpx->GetCorrections(got));
    EXPECT_EQ(got, (std::vector<std::uint32_t>{0x10002, 0xFFFFFFFF}));
}

TEST_F(Gpx16, ReadSegments) {
    fpga->preset(96, 0xA);
    fpga->preset(97, 0xB);
    std::uint16_t buf[2] = {};
    EXPECT_TRUE(gpx->ReadSegments(buf, 1, true));
    EXPECT_EQ(buf[0], 0xA);
    EXPECT_EQ(buf[1], 0xB);
    EXPECT_TRUE(gpx->ReadSegments(nullptr, 0, false));
    fpga->fail = [](const Access&) { return true; };
    EXPECT_FALSE(gpx->ReadSegments(buf, 1, false));
}

TEST(GpxMeasureCounter, ChosenByFirmwareFeature) {
    auto fpga = std::make_shared<FakeFpga>();
    fpga->preset(46, 1234);
    for (auto [setting, expected] : {std::pair{"0", 0xFFFFFFFFu}, {"1", 1234u}, {"7", 0xFFFFFFFFu}}) {
        IConfiguration cfg;
        cfg.add_pair_if_not_exists("firmware_features:measurement_counter", setting);
        CGPX gpx(fpga, cfg);
        EXPECT_EQ(gpx.getStartMeasureCounter(), expected) << setting;
    }
    IConfiguration cfg;
    cfg.add_pair_if_not_exists("firmware_features:measurement_counter", "1");
    CGPX gpx(fpga, cfg);
    fpga->fail = [](const Access&) { return true; };
    EXPECT_THROW(gpx.getStartMeasureCounter(), error::ConnectionLost);
}

TEST(GpxName, IsTheSerial) {
    auto fpga = std::make_shared<FakeFpga>();
    IConfiguration cfg;
    EXPECT_EQ(CGPX(fpga, cfg).name(), "");
    cfg.add_pair_if_not_exists("device:sn", "A123");
    EXPECT_EQ(CGPX(fpga, cfg).name(), "A123");
}

// ---------------------------------------------------------------------------------------------
// 32-bit boards

TEST(Gpx32Counts, FromConfiguration) {
    struct Row {
        const char* mask;
        const char* count;
        const char* mode;
        const char* dup;
        Gpx32Reg::Counts expected;
    };
    const Row rows[] = {
        {"5", "8", "R", "0", {2, 4, 3, 1}},
        {"5", "1", "R", "0", {1, 2, 3, 1}},
        {"1", "2", "I", "0", {2, 16, 1, 1}},
        {"3", "4", "R", "1", {2, 8, 2, 2}},
        {"0", "2", "R", "0", {2, 4, 1, 1}},
        {"-4", "2", "R", "0", {2, 4, 1, 1}},
    };
    for (const Row& r : rows) {
        IConfiguration cfg;
        cfg.add_pair_if_not_exists("TDC:SubdeviceMask", r.mask);
        cfg.add_pair_if_not_exists("TDC:GpxCount", r.count);
        cfg.add_pair_if_not_exists("TDC:GPX_Mode", r.mode);
        cfg.add_pair_if_not_exists("TDC:ChannelDuplication", r.dup);
        const auto c = Gpx32Reg::CalcGPXCountPerSubdevice(cfg);
        EXPECT_EQ(c.gpx_per_subdevice, r.expected.gpx_per_subdevice) << r.mask << "/" << r.count;
        EXPECT_EQ(c.channels_per_subdevice, r.expected.channels_per_subdevice) << r.mask << "/" << r.count;
        EXPECT_EQ(c.subdevice_count, r.expected.subdevice_count) << r.mask << "/" << r.count;
        EXPECT_EQ(c.channel_duplication, r.expected.channel_duplication) << r.mask << "/" << r.count;
    }
}

namespace {
struct Gpx32 : ::testing::Test {
    // Mask 3 and 4 chips: 2 sub-devices of 2 chips (local addresses 0..31).
    std::shared_ptr<FakeFpga> fpga = std::make_shared<FakeFpga>(FakeFpga::Protocol::Reg32, 2);
    IConfiguration cfg;
    std::unique_ptr<Gpx32Reg> gpx;
    void SetUp() override {
        cfg.add_pair_if_not_exists("TDC:SubdeviceMask", "3");
        cfg.add_pair_if_not_exists("TDC:GpxCount", "4");
        gpx = std::make_unique<Gpx32Reg>(fpga, cfg);
    }
};
}  // namespace

TEST_F(Gpx32, AddressMapping) {
    struct Row {
        std::uint16_t address;
        std::uint32_t base;
        std::uint32_t local;
    };
    for (const Row& r : {Row{0x02, 0x000, 0x02}, Row{0x17, 0x000, 0x17}, Row{0x22, 0x100, 0x02}, Row{0x31, 0x100, 0x11}}) {
        fpga->clear_log();
        EXPECT_TRUE(gpx->WriteRegister(r.address, 0xCAFEBABE));
        EXPECT_EQ(fpga->log(), (std::vector<Access>{W((r.base + 0x10) | 0x80000000u, 0xCAFEBABE),
                                                    W((r.base + 0x14) | 0x80000000u, r.local),
                                                    W((r.base + 0x15) | 0x80000000u, 1)}))
            << r.address;
        EXPECT_EQ(fpga->gpx(r.address), 0xCAFEBABEu);
        fpga->clear_log();
        EXPECT_EQ(gpx->ReadRegister(r.address), 0xCAFEBABEu);
        EXPECT_EQ(fpga->log(),
                  (std::vector<Access>{W((r.base + 0x14) | 0x80000000u, r.local), W((r.base + 0x15) | 0x80000000u, 2),
                                       R(r.base + 0x10, 0xCAFEBABE)}));
    }
}

TEST_F(Gpx32, LocalFlagAndRefusedAddresses) {
    EXPECT_TRUE(gpx->WriteRegister(0x2F, 0x1FF));
    EXPECT_EQ(fpga->log(), (std::vector<Access>{W(0x11E | 0x80000000u, 0xFF)}));
    fpga->clear_log();
    EXPECT_FALSE(gpx->WriteRegister(0x28, 1));
    EXPECT_FALSE(gpx->WriteRegister(0x09, 1));
    EXPECT_EQ(gpx->ReadRegister(0x2D), 0u);
    EXPECT_TRUE(fpga->log().empty());
}

TEST_F(Gpx32, FlagsTimerAndTimeRangeExtenderUseFullWords) {
    EXPECT_TRUE(gpx->WriteFlags(0x12));
    EXPECT_EQ(gpx->SetTimer(0x12345678), 0);
    EXPECT_EQ(gpx->SetTimeRangeExtender(0x10002, 0x30004, 0xFFFF), 0);
    EXPECT_EQ(fpga->writes(), (std::vector<Access>{W(0xFF1E, 0x12), W(32, 0x12345678), W(59, 0x10002),
                                                   W(61, 0x30004), W(63, 0xFFFF)}));
}

TEST_F(Gpx32, CorrectionsGoPerSubdeviceAndStopAtTheLast) {
    // 4 channels per sub-device (2 chips, R mode), 2 sub-devices: entries 8 and 9 are dropped.
    std::vector<std::uint32_t> v(10);
    for (std::uint32_t j = 0; j < v.size(); ++j) v[j] = 100 + j;
    EXPECT_TRUE(gpx->SetCorrections(v));
    std::vector<Access> expected;
    for (std::uint32_t j = 0; j < 8; ++j)
        expected.push_back(W(((j / 4) * 256 + 0x40 + j % 4) | 0x80000000u, 100 + j));
    EXPECT_EQ(fpga->writes(), expected);
    std::vector<std::uint32_t> got;
    EXPECT_FALSE(gpx->GetCorrections(got));
    fpga->clear_log();
    EXPECT_TRUE(gpx->SetCorrections({}));
    EXPECT_TRUE(fpga->log().empty());
}

// ---------------------------------------------------------------------------------------------
// Register images

namespace {
TdcParams images_for(int mode) {
    TdcParams p;
    p.gpx_count = 3;
    p.gpx_mode = mode;
    for (auto& chip : p.gpx_registers) chip[11] = 0xDEAD;
    return p;
}
}  // namespace

TEST(GpxImages, DefaultsPerMode) {
    using Img = std::array<std::uint32_t, 16>;
    struct Row {
        int mode;
        Img regs;
    };
    const std::uint32_t keep = 0xDEAD;
    const Row rows[] = {
        {0, {0x481, 0, 2, 0, 0x2000001, 0xB0004DA, 0xC0000FF, 0x17B4, 0, 0, 0, 0x4000000, 0x4000000, 0, 0, 0}},
        {1, {0x83, 0, 0x62004, 0, 0x2000000, 0xB0004DA, 0x80000FF, 0x17B4, 0, 0, 0, 0x4000000, 0, 0, 0, 0}},
        {2, {0x83, 0x5050500, 0x50001, 0, 0x2000000, 0xB0004DA, 0x82710FF, 0x17B4, 0, 0, 0, keep, 0, 0, 0, 0}},
        {3, {0x83, 0x620620, 0x62004, 0, 0x2000300, 0x76004DA, 0x80000FF, 0x17B4, 0, 0, 0, 0x4000000, 0, 0, 0, 0}},
    };
    for (const Row& r : rows) {
        TdcParams p = images_for(r.mode);
        tdc_params_to_gpx_register(p);
        for (int chip = 0; chip < 3; ++chip)
            for (int k = 0; k < 16; ++k) EXPECT_EQ(p.gpx_registers[chip][k], r.regs[k]) << r.mode << " reg " << k;
        EXPECT_EQ(p.gpx_registers[3][0], 0u);  // beyond gpx_count
    }
}

TEST(GpxImages, EdgeMasksPerChip) {
    TdcParams p = images_for(0);
    p.stop_rising_edge_mask = 0x0000AB00;
    p.stop_falling_edge_mask = 0x00CD0000;
    tdc_params_to_gpx_register(p);
    EXPECT_EQ(p.gpx_registers[0][0], 0x481u);
    EXPECT_EQ(p.gpx_registers[1][0], 0x481u | 0xABu << 11);
    EXPECT_EQ(p.gpx_registers[2][0], 0x481u | 0xCDu << 20);
    p.start_falling_edge = true;
    tdc_params_to_gpx_register(p);
    EXPECT_EQ(p.gpx_registers[0][0], 0x80081u);

    TdcParams q = images_for(1);
    q.start_falling_edge = true;
    q.stop_rising_edge_mask = 0b0110;
    q.stop_falling_edge_mask = 0b1000;
    q.r_adj[0] = 5;
    tdc_params_to_gpx_register(q);
    EXPECT_EQ(q.gpx_registers[0][0], 0x85u | 0x20u);         // bit 1 of R -> bit 5
    EXPECT_EQ(q.gpx_registers[1][0], 0x85u | 0x08u | 0x40u);  // bit 2 of R -> 3, bit 3 of F -> 6
    EXPECT_EQ(q.gpx_registers[0][1], 5u);
}

TEST(GpxImages, OptionsApplyInEveryMode) {
    TdcParams p = images_for(3);
    p.m_mode = true;
    p.m_set = 3;
    p.ttl_inputs = true;
    p.resolution_adjust = true;
    p.ref_clock_divider = 0x107;  // bits above 8 kept from ref_clock_divider x 256
    tdc_params_to_gpx_register(p);
    EXPECT_EQ(p.gpx_registers[0][3], 0x8000003u);
    EXPECT_EQ(p.gpx_registers[0][4], 0x2000300u);
    EXPECT_EQ(p.gpx_registers[0][5], 0x46004DAu);
    EXPECT_EQ(p.gpx_registers[0][6], 0xFFu);
    EXPECT_EQ(p.gpx_registers[0][7], 0x100B4u | 0x1700u | 0x800u);

    TdcParams q = images_for(5);  // unknown mode: mode rows untouched
    q.gpx_registers[0][0] = 0x1234;
    tdc_params_to_gpx_register(q);
    EXPECT_EQ(q.gpx_registers[0][0], 0x1234u);
    EXPECT_EQ(q.gpx_registers[0][7], 0x17B4u);
    EXPECT_EQ(q.gpx_registers[0][5], 0x3000000u);
}

TEST(GpxAccessLockThreads, SeriesDoNotInterleave) {
    auto fpga = std::make_shared<FakeFpga>();
    IConfiguration cfg;
    CGPX gpx(fpga, cfg);
    std::thread t([&] {
        for (int i = 0; i < 200; ++i) gpx.WriteRegister(1, 0x10001);
    });
    for (int i = 0; i < 200; ++i) gpx.StartReading();
    t.join();
    // Every GPX write is four consecutive accesses, every start three.
    const auto log = fpga->log();
    for (std::size_t i = 0; i < log.size();) {
        if (log[i].reg == 16) {
            ASSERT_EQ(log[i + 3], W(21, 1));
            i += 4;
        } else {
            ASSERT_EQ(log[i], W(20, 9));
            ASSERT_EQ(log[i + 2], W(21, 4));
            i += 3;
        }
    }
}
