// GPX and TDC initialisation of the device core over the FPGA register model: reset and PLL
// checks, the register sequence, the flag word, the word split and the set-up per device type.
#include <gtest/gtest.h>

#include <thread>

#include "device/DLD.h"
#include "api/Exception.h"
#include "support/dld_fixture.h"

using fake::Access;
using fake::DldRig;
using fake::FakeFpga;
using fake::W;
using U = std::vector<std::uint32_t>;

namespace {
std::string init_error(CDLD& d) {
    try {
        d.InitializeGPX();
    } catch (const Exception& e) {
        return std::to_string(e.code()) + " " + e.what();
    }
    return "";
}
}  // namespace

TEST(GpxInit, RegisterSequenceOfTwoChipsInRMode) {
    DldRig rig;
    rig.dld->settings.simulation = true;  // no waits
    EXPECT_EQ(init_error(*rig.dld), "");
    EXPECT_EQ(rig.fpga->gpx_writes(), (U{7, 23, 0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 4, 16, 17, 18, 19, 20, 21, 22, 23, 27, 28,
                                         20, 0, 2, 16, 18}));
    const TdcParams& t = rig.dld->tdc_params;
    EXPECT_EQ(rig.fpga->gpx(4), 0x2400000u);
    EXPECT_EQ(rig.fpga->gpx(23), t.gpx_registers[1][7]);
    EXPECT_EQ(rig.fpga->gpx(18), (0x62004u & ~0xFF0u) | 0xFF0u);
    EXPECT_EQ(rig.fpga->writes_to(30), (U{0x12, 0x10, 0x18}));
    EXPECT_EQ(rig.fpga->writes_to(44), (U{512}));
    // Start period 77760 in I mode, times 3 in R mode: 233280.
    EXPECT_EQ(rig.fpga->writes_to(59), (U{233280 & 0xFFFF}));
    EXPECT_EQ(rig.fpga->writes_to(60), (U{233280 >> 16}));
    EXPECT_EQ(rig.fpga->writes_to(61), (U{10000}));
    EXPECT_EQ(rig.fpga->writes_to(63), (U{100}));
    EXPECT_EQ(rig.fpga->writes_to(24), (U{0xFF01}));
    EXPECT_EQ(rig.fpga->writes_to(25), (U{0xFFFF}));
    EXPECT_EQ(rig.fpga->writes_to(43), (U{0}));
    EXPECT_EQ(rig.fpga->writes_to(64).size(), 1u);
    EXPECT_EQ(rig.fpga->writes_to(70).size(), 1u);
    EXPECT_EQ(t.start_period, 233280);
}

TEST(GpxInit, HardwareReadBackOutsideSimulation) {
    DldRig rig;
    rig.dld->tdc_params.gpx_count = 1;
    EXPECT_EQ(init_error(*rig.dld), "");
    std::vector<std::uint32_t> read_addresses;
    const auto log = rig.fpga->log();
    for (std::size_t i = 0; i + 1 < log.size(); ++i)
        if (log[i].write && log[i].reg == 20 && log[i + 1] == W(21, 2)) read_addresses.push_back(log[i].value);
    // Reset check (0), read-backs of step 3, the read of 0-7, 10-12, then the PLL (12) and register 2.
    const U expected{0, 0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 12, 2};
    EXPECT_EQ(read_addresses, expected);
}

TEST(GpxInit, ResetCheckUsesTheLowTwentyEightBits) {
    struct Row {
        std::uint32_t chip1_reset_value;
        const char* error;
    };
    for (const Row& r : {Row{0xF0000080, ""}, Row{0x81, "-21 src/DLD[2794]: GPX could not be reset"},
                         Row{0x08000080, "-21 src/DLD[2794]: GPX could not be reset"}}) {
        DldRig rig;
        rig.dld->settings.simulation = true;
        rig.fpga->set_reset_value(1, r.chip1_reset_value);
        EXPECT_EQ(init_error(*rig.dld), r.error) << std::hex << r.chip1_reset_value;
    }
}

TEST(GpxInit, UnlockedPllFails) {
    DldRig rig;
    rig.dld->settings.simulation = true;
    rig.fpga->set_pll_unlocked(1);
    EXPECT_EQ(init_error(*rig.dld), "-22 src/DLD[2963]: GPX PLL not locked");
    DldRig none;
    none.dld->tdc_params.gpx_count = 0;
    EXPECT_TRUE(none.dld->CheckPLL());
}

TEST(GpxInit, ExtendedTimeRangeStartTimer) {
    struct Row {
        bool external;
        unsigned index;
        std::uint32_t timer_written;
        std::int32_t start_timer_after;
    };
    for (const Row& r : {Row{true, 0, 0, 0}, Row{false, 0, 512, 512}, Row{false, 1, 0, 512}}) {
        DldRig rig;
        rig.dld->settings.simulation = true;
        rig.dld->settings.extended_time_range = true;
        rig.dld->tdc_params.external_gpx_start = r.external;
        rig.dld->dp_links.index = r.index;
        EXPECT_EQ(init_error(*rig.dld), "");
        EXPECT_EQ(rig.fpga->writes_to(44), (U{r.timer_written}));
        EXPECT_EQ(rig.dld->tdc_params.start_timer, r.start_timer_after);
        EXPECT_EQ(rig.fpga->writes_to(30), (U{0x12, 0x10}));  // the start source is left alone
    }
}

TEST(GpxInit, OperatingModeWord) {
    DldRig rig;
    rig.dld->settings.simulation = true;
    TdcParams& t = rig.dld->tdc_params;
    t.rst_timeout = 0x12;
    t.gpx_mode = 3;
    t.m_channel_mask = 0x1A;
    t.m_mode = true;
    t.alu_timeout = 0x345;
    EXPECT_EQ(init_error(*rig.dld), "");
    EXPECT_EQ(rig.fpga->writes_to(24), (U{0x1200u | 3u | 0xA0u | 4u}));
    EXPECT_EQ(rig.fpga->writes_to(25), (U{0x345}));
}

TEST(GpxFlags, EachSetterChangesItsBit) {
    struct Row {
        const char* what;
        std::function<bool(CDLD&)> call;
        std::uint16_t flags;
    };
    const Row rows[] = {
        {"stop inputs on", [](CDLD& d) { return d.EnableStopInputs(true); }, 0x11},
        {"start from FPGA", [](CDLD& d) { return d.StartGpxExtern(false); }, 0x18},
        {"external start", [](CDLD& d) { return d.StartGpxExtern(true); }, 0x10},
        {"chrono stack off", [](CDLD& d) { return d.EnableCronoStack(false); }, 0x00},
        {"data flow off", [](CDLD& d) { return d.EnableDataFlow(false); }, 0x30},
        {"data flow on", [](CDLD& d) { return d.EnableDataFlow(true); }, 0x10},
    };
    for (const Row& r : rows) {
        DldRig rig;
        EXPECT_TRUE(r.call(*rig.dld)) << r.what;
        EXPECT_EQ(rig.fpga->writes_to(30), (U{r.flags})) << r.what;
        EXPECT_EQ(rig.dld->tdc_params.tdc_flags, r.flags) << r.what;
    }
}

TEST(GpxFlags, CounterDevicesUseTheProtocolBit) {
    DldRig rig;
    EXPECT_TRUE(rig.dld->Counter1SetProto(0));  // not a counter: nothing
    EXPECT_TRUE(rig.fpga->log().empty());
    rig.dld->dev_params.device_type = DEVTYPE_COUNTER1;
    EXPECT_TRUE(rig.dld->EnableCronoStack(false));  // a counter: nothing
    EXPECT_TRUE(rig.fpga->log().empty());
    EXPECT_TRUE(rig.dld->Counter1SetProto(0));
    EXPECT_TRUE(rig.dld->Counter1SetProto(1));
    EXPECT_EQ(rig.fpga->writes_to(30), (U{0x00, 0x10}));
    rig.fpga->fail = [](const Access&) { return true; };
    EXPECT_FALSE(rig.dld->Counter1SetProto(1));
    EXPECT_FALSE(rig.dld->EnableStopInputs(true));
    EXPECT_FALSE(rig.dld->TDC_Hardware_Reset());
}

TEST(GpxFlags, HardwareResetPulse) {
    DldRig rig;
    EXPECT_TRUE(rig.dld->TDC_Hardware_Reset());
    EXPECT_EQ(rig.fpga->writes_to(30), (U{0x12, 0x10}));
    DldRig rig32(FakeFpga::Protocol::Reg32);
    EXPECT_TRUE(rig32.dld->TDC_Hardware_Reset());
    EXPECT_EQ(rig32.fpga->writes_to(0xFF1E), (U{0x12, 0x10}));
}

TEST(GpxFlagsThreads, ReadModifyWritesDoNotLoseBits) {
    DldRig rig;
    std::thread t([&] {
        for (int i = 0; i < 500; ++i) rig.dld->EnableStopInputs(i % 2 == 0);
    });
    for (int i = 0; i < 500; ++i) rig.dld->EnableDataFlow(i % 2 == 1);
    t.join();
    // Last calls: stop inputs off (i = 499), data flow on (i = 499).
    EXPECT_EQ(rig.dld->tdc_params.tdc_flags, 0x10);
    EXPECT_EQ(rig.fpga->writes_to(30).back(), 0x10u);
}

TEST(GpxTiming, RegistersFortyFiveAndSix) {
    DldRig rig;
    EXPECT_TRUE(rig.dld->SetGpxTiming(1, 2, 3, 4, 5, 6, 7, 8));
    EXPECT_EQ(rig.fpga->writes(), (std::vector<Access>{W(45, 0x4321), W(46, 0x8765)}));
    rig.fpga->fail = [](const Access&) { return true; };
    EXPECT_FALSE(rig.dld->SetGpxTiming(1, 2, 3, 4, 5, 6, 7, 8));
}

TEST(GpxWordSplit, TableAndFormatRegister) {
    struct Row {
        int f;
        zt3d_t length;
        std::uint32_t mask_y;
        std::int32_t zero_x;
        bool first_bin;
    };
    const Row rows[] = {
        {0x00, {9, 9, 14}, 0x3FE00, 256, false},   {0x01, {10, 10, 12}, 0xFFC00, 512, false},
        {0x02, {11, 11, 10}, 0x3FF800, 1024, false}, {0x83, {12, 12, 8}, 0xFFF000, 2048, true},
        {0x10, {9, 8, 0}, 0x1FE00, 256, false},    {0x13, {12, 8, 0}, 0xFF000, 2048, false},
        {0x20, {1, 2, 3}, 0x99, 7, false},
    };
    for (const Row& r : rows) {
        DldRig rig;
        DldParams& d = rig.dld->dld_params;
        d.formatFieldLength = {1, 2, 3};
        d.formatMask.y = 0x99;
        d.roiZeroOffset.x = 7;
        d.FirstBinThenRoi = true;
        rig.dld->tdc_params.rd_format = 0x105;
        EXPECT_EQ(rig.dld->SetSDFormat(r.f), 0);
        EXPECT_EQ(d.iFormat, r.f);
        EXPECT_EQ(d.formatFieldLength.x, r.length.x) << r.f;
        EXPECT_EQ(d.formatFieldLength.y, r.length.y) << r.f;
        EXPECT_EQ(d.formatFieldLength.t, r.length.t) << r.f;
        EXPECT_EQ(d.formatMask.y, r.mask_y) << r.f;
        EXPECT_EQ(d.roiZeroOffset.x, r.zero_x) << r.f;
        EXPECT_EQ(d.FirstBinThenRoi, r.first_bin) << r.f;
        EXPECT_EQ(rig.fpga->writes_to(43), (U{static_cast<std::uint32_t>((r.f & 0xFF) | 0x500)})) << r.f;
    }
    DldRig rig;
    rig.dld->dld_params.iFormat = 0x11;
    EXPECT_EQ(rig.dld->SetRDFormat(2), 0);
    EXPECT_EQ(rig.dld->tdc_params.rd_format, 2);
    EXPECT_EQ(rig.fpga->writes_to(43), (U{0x211}));
    rig.fpga->fail = [](const Access&) { return true; };
    EXPECT_EQ(rig.dld->SetRDFormat(2), -43);
    EXPECT_EQ(rig.dld->SetSDFormat(1), -43);
}

// ---------------------------------------------------------------------------------------------
// TDC initialisation per device type

namespace {
std::uint16_t mode_word(DldRig& rig) { return dynamic_cast<CGPX&>(*rig.dld->m_gpx).mode_word(); }
}  // namespace

TEST(TdcInit, PlainTdc) {
    DldRig rig;
    CDLD& d = *rig.dld;
    d.tdc_params.stream_format.total_bits_length = 32;
    d.tdc_params.time_tag = 2;
    d.tdc_params.gpx_mode_flags = 0x6;
    d.tdc_params.chrono_stack = false;
    d.tdc_params.data_flow_off = true;
    d.InitializeTDC();
    EXPECT_EQ(d.tmode, iGpx::TMODE_TDC);
    EXPECT_EQ(mode_word(rig), 0x300);
    EXPECT_EQ(dynamic_cast<CGPX&>(*d.m_gpx).mode_flags(), 0x6);
    EXPECT_EQ(rig.fpga->writes_to(30), (U{0x00, 0x20}));
    EXPECT_TRUE(rig.fpga->writes_to(43).empty());
    EXPECT_TRUE(rig.fpga->writes_to(27).empty());
}

TEST(TdcInit, TwoDimensionalDldWithSplitFormat) {
    DldRig rig;
    CDLD& d = *rig.dld;
    d.dev_params.device_type = DEVTYPE_2DDLD;
    d.dld_params.iFormat = 0x81;
    d.dld_params.bin = {1, 1, 2};
    d.dld_params.hw_modulo = 0x10005;
    d.dld_params.stretch_x = 1.0;
    d.dld_params.stretch_y = 0.5;
    d.dld_params.roi = {{512, 512, 0}, {10, 10, 10}};
    d.tdc_params.output_format.dif1_length = 10;
    d.tdc_params.output_format.dif2_length = 10;
    d.tdc_params.output_format.sum_length = 12;
    rig.cfg.add_pair_if_not_exists("TDC:PulseIdLatency", "3");
    d.InitializeTDC();
    EXPECT_EQ(d.tmode, iGpx::TMODE_DLD);
    EXPECT_EQ(mode_word(rig), 0x08);
    EXPECT_EQ(rig.fpga->writes_to(43), (U{0x81}));
    EXPECT_TRUE(d.dld_params.FirstBinThenRoi);
    EXPECT_EQ(rig.fpga->writes_to(42), (U{0x211}));
    EXPECT_EQ(rig.fpga->writes_to(48), (U{5}));
    EXPECT_EQ(rig.fpga->writes_to(49), (U{1}));
    EXPECT_EQ(rig.fpga->writes_to(104), (U{0xF000}));
    EXPECT_EQ(d.dld_params.size.x, 1024u);
    EXPECT_EQ(d.dld_params.size.y, 512u);
    EXPECT_EQ(d.dld_params.size.t, 4096u);
    EXPECT_EQ(rig.fpga->writes_to(34), (U{0x8000}));
    EXPECT_EQ(d.dld_params.formatSplitter.x, 512);
    EXPECT_EQ(d.dld_params.formatOffset1.x, 0);
    EXPECT_EQ(d.dld_params.formatOffset2.x, 1024);
    EXPECT_EQ(rig.fpga->writes_to(27), (U{3}));
}

TEST(TdcInit, QuadrantDetectorWritesFourApertures) {
    DldRig rig;
    CDLD& d = *rig.dld;
    d.dev_params.device_type = DEVTYPE_4QDLD;
    d.dld_params.iFormat = 0;
    d.dld_params.roi = {{256, 256, 0}, {1, 1, 1}};
    for (std::uint32_t n = 0; n < 4; ++n) d.dld_params.aperture[n].dif1_min = static_cast<std::int32_t>(n + 1);
    d.InitializeTDC();
    EXPECT_EQ(rig.fpga->writes_to(104), (U{1, 0x10000002, 0x20000003, 0x30000004}));
}

TEST(TdcInit, ModesPerDeviceType) {
    struct Row {
        int type;
        int iFormat;
        iGpx::TMODE tmode;
        bool writes_format;
    };
    const Row rows[] = {
        {DEVTYPE_1DDLD, -1, iGpx::TMODE_RAW, false}, {DEVTYPE_1DDLD, 0, iGpx::TMODE_1DDLD, true},
        {DEVTYPE_2DDLD, -1, iGpx::TMODE_TDC, false}, {DEVTYPE_8SDLD, 2, iGpx::TMODE_DLD, true},
        {DEVTYPE_2DDLDHR, 3, iGpx::TMODE_DLD, true}, {DEVTYPE_COUNTER1, 0, iGpx::TMODE_TDC, false},
        {DEVTYPE_DCA, 0, iGpx::TMODE_TDC, false},
    };
    for (const Row& r : rows) {
        DldRig rig;
        rig.dld->dev_params.device_type = r.type;
        rig.dld->dld_params.iFormat = r.iFormat;
        rig.dld->dld_params.roi = {{4096, 4096, 0}, {1, 1, 1}};
        rig.dld->InitializeTDC();
        EXPECT_EQ(rig.dld->tmode, r.tmode) << r.type;
        EXPECT_EQ(rig.fpga->writes_to(43).size(), r.writes_format ? 1u : 0u) << r.type;
    }
}

TEST(TdcInit, DetectorSizeFromApertureForOtherTypes) {
    DldRig rig;
    CDLD& d = *rig.dld;
    d.dev_params.device_type = DEVTYPE_3DDLD;
    d.dld_params.stretch_x = 0.5;
    d.dld_params.stretch_y = 2.0;
    d.InitializeTDC();
    EXPECT_EQ(d.dld_params.size.x, 4095u);   // (4095 + 4096) x 0.5, truncated
    EXPECT_EQ(d.dld_params.size.y, 16382u);
    EXPECT_EQ(d.dld_params.size.t, ~std::uint64_t{0});
}

TEST(TdcInit, FlimSetsUpTheScanner) {
    DldRig rig;
    CDLD& d = *rig.dld;
    d.dev_params.device_type = DEVTYPE_FLIM;
    FlimParams& f = d.flim_params;
    f.scanner_arg0 = 3;
    f.pixels_per_line = 100;
    f.lines_per_frame = 50;
    f.scanner_arg3 = 0x20001;
    f.scanner_arg4 = 2;
    f.trigger_flags = 0x70;
    d.InitializeTDC();
    EXPECT_EQ(d.tmode, iGpx::TMODE_TDC);
    EXPECT_EQ(rig.fpga->writes_to(50), (U{3}));
    EXPECT_EQ(rig.fpga->writes_to(51), (U{100}));
    EXPECT_EQ(rig.fpga->writes_to(52), (U{100}));
    EXPECT_EQ(rig.fpga->writes_to(53), (U{1}));
    EXPECT_EQ(rig.fpga->writes_to(54), (U{2}));
    EXPECT_EQ(rig.fpga->writes_to(55), (U{0x70}));
    EXPECT_EQ(d.dld_params.size.x, 100u);
    EXPECT_EQ(d.dld_params.size.y, 50u);
    EXPECT_EQ(d.dld_params.size.t, ~std::uint64_t{0});
}

TEST(GpxInit, ThirtyTwoBitBoardWithTwoSubdevices) {
    // Mask 3, 4 chips: 2 sub-devices of 2 chips; chip 2 is chip 0 of sub-device 1.
    DldRig rig(FakeFpga::Protocol::Reg32, 2);
    rig.cfg.add_pair_if_not_exists("TDC:SubdeviceMask", "3");
    rig.cfg.add_pair_if_not_exists("TDC:GpxCount", "4");
    rig.dld->m_gpx = std::make_unique<Gpx32Reg>(rig.fpga, rig.cfg);
    rig.dld->settings.simulation = true;
    TdcParams& t = rig.dld->tdc_params;
    t.gpx_count = 4;
    t.channel_count = 8;
    t.channel_shifts.assign(8, 1);
    t.channel_masks.assign(4, 0xF);
    EXPECT_EQ(init_error(*rig.dld), "");
    EXPECT_EQ(rig.fpga->gpx(32 + 4), 0x2400000u);
    EXPECT_EQ(rig.fpga->gpx(48 + 7), t.gpx_registers[3][7]);
    EXPECT_EQ(rig.fpga->writes_to(0xFF1E), (U{0x12, 0x10, 0x18}));
    // Corrections: 4 channels per sub-device at 0x40 of each.
    EXPECT_EQ(rig.fpga->writes_to(0x80000040u), (U{1}));
    EXPECT_EQ(rig.fpga->writes_to(0x80000143u), (U{1}));
    // The reset check of chip 3 fails on its own sub-device.
    DldRig bad(FakeFpga::Protocol::Reg32, 2);
    bad.cfg.add_pair_if_not_exists("TDC:SubdeviceMask", "3");
    bad.cfg.add_pair_if_not_exists("TDC:GpxCount", "4");
    bad.dld->m_gpx = std::make_unique<Gpx32Reg>(bad.fpga, bad.cfg);
    bad.dld->settings.simulation = true;
    bad.dld->tdc_params.gpx_count = 4;
    bad.fpga->set_reset_value(3, 0x40);
    EXPECT_EQ(init_error(*bad.dld), "-21 src/DLD[2794]: GPX could not be reset");
}
