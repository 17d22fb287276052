// The configuration reload at measurement start: a device core over the FPGA register model,
// configured from an ini file that the test edits between two starts at several debug levels.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/IniFileConfiguration.h"
#include "dld_device_rig.h"
#include "support/stream_gen.h"

namespace {

using devtest::eventually;

// The ini file of the device at debug level `level`: `tdc` and `dld` are lines of their
// sections, `extra` further sections.
std::string ini(int level, const std::string& tdc, const std::string& dld = "", const std::string& extra = "") {
    return "[device]\ndev_count=1\ndet_type=TDC\n[control]\nReaderPipeSize=1048576\nDebugLevel=" +
           std::to_string(level) + "\n[TDC]\nGpxCount=2\n" + tdc + "[DLD]\n" + dld + extra;
}

class ReloadRig {
public:
    explicit ReloadRig(const std::string& text, const std::function<void(fake::FakeFpga&)>& prepare = {}) {
        if (prepare) prepare(*fpga);
        dir.write("device.ini", text);
        cfg = std::make_unique<IniFileConfiguration>(dir.file("device.ini").c_str());
        dld = std::make_unique<CDLD>(*cfg, common, facade, pipes, 0, devtest::model_board(fpga));
    }
    ~ReloadRig() { dld.reset(); }
    void edit(const std::string& text) { dir.write("device.ini", text); }
    // One measurement, ended by one exposure from the board; the start's refusal leaves as
    // its exception.
    void measure() {
        dld->StartExposure(20);
        streamgen::StreamBuilder s;
        s.exposure(1, 4, true, 0);
        fpga->script_fifo(s.bytes(), true);
        ASSERT_TRUE(eventually([&] { return dld->GetStatus() == 1; }));
    }
    // The code and text of the start's refusal; 0 and "" when it started.
    std::pair<int, std::string> refused_start() {
        try {
            measure();
        } catch (const Exception& e) {
            return {e.code(), e.what()};
        }
        return {0, ""};
    }
    std::vector<std::uint32_t> gpx_corrections() {
        std::vector<std::uint32_t> v;
        dld->m_gpx->GetCorrections(v);
        return v;
    }

    testcap::TempDir dir;
    std::unique_ptr<IniFileConfiguration> cfg;
    DLDCommonData common;
    devtest::FakeFacade facade;
    BufferPipeList pipes;
    std::shared_ptr<fake::FakeFpga> fpga = std::make_shared<fake::FakeFpga>();
    std::unique_ptr<CDLD> dld;
};

const std::string kTdcBefore = "ch0=0\nch1=0\nch2=0\nch3=5\nCommonShift=0\nSoftTimeBinning=1\nStop_Rising_Edge_Mask=0\nBurstMaxPeriod=500\n";
const std::string kTdcAfter = "ch0=0\nch1=0\nch2=0\nch3=9\nCommonShift=0\nSoftTimeBinning=4\nStop_Rising_Edge_Mask=0x5\nBurstMaxPeriod=700\n";
const std::string kDldBefore = "TimeDif1Min=-100\nStretchX=1.0\n";
const std::string kDldAfter = "TimeDif1Min=-200\nStretchX=2.0\n";
const std::string kDcaAfter = "[DCA]\nSingleDelay=11\nMaxDelay=22\n";

TEST(DeviceReloadThreads, LevelTwoTakesTheEditedShiftsBinningAndApertures) {
    ReloadRig rig(ini(2, kTdcBefore, kDldBefore));
    ASSERT_EQ(rig.dld->tdc_params.channel_shifts.at(3), 5);
    // A common shift set through the device stays while its key is unchanged in the file.
    ASSERT_EQ(rig.dld->SetCommonShift(7), 0);
    rig.edit(ini(2, kTdcAfter, kDldAfter, kDcaAfter));
    rig.fpga->clear_log();
    rig.measure();

    const TdcParams& t = rig.dld->tdc_params;
    const DldParams& d = rig.dld->dld_params;
    EXPECT_EQ(t.channel_shifts.at(3), 9);
    EXPECT_EQ(t.common_shift, 7);
    EXPECT_EQ(rig.gpx_corrections().at(3), 16u);  // written with the common shift
    EXPECT_EQ(t.soft_binning_shift, 2);
    EXPECT_EQ(d.aperture[0].dif1_min, -200);
    EXPECT_DOUBLE_EQ(d.stretch_x, 2.0);
    EXPECT_EQ(d.offset_x, 400);
    // The aperture reaches the board.
    const std::vector<std::uint32_t> dif1_min = rig.fpga->writes_to(104);
    ASSERT_FALSE(dif1_min.empty());
    EXPECT_EQ(dif1_min.back(), std::uint32_t{static_cast<std::uint16_t>(-200)});
    // And the keys of the lower levels as well.
    EXPECT_EQ(t.stop_rising_edge_mask, 5u);
    EXPECT_EQ(rig.dld->burst_params.max_period, 700);
    EXPECT_EQ(rig.dld->settings.dca_single_delay, 11);
    EXPECT_EQ(rig.dld->settings.dca_max_delay, 22);

    // Keys that are read, not compared, come from the file at every start.
    rig.dld->dld_params.stretch_x = 5.0;
    rig.measure();
    EXPECT_DOUBLE_EQ(rig.dld->dld_params.stretch_x, 2.0);
    // A changed common shift in the file replaces the one set through the device.
    rig.edit(ini(2, "ch0=0\nch1=0\nch2=0\nch3=9\nCommonShift=3\n", kDldAfter));
    rig.measure();
    EXPECT_EQ(rig.dld->tdc_params.common_shift, 3);
    EXPECT_EQ(rig.gpx_corrections().at(3), 12u);
}

TEST(DeviceReloadThreads, LevelOneFollowsOnlyTheTimingValues) {
    ReloadRig rig(ini(1, kTdcBefore, kDldBefore));
    rig.edit(ini(1, kTdcAfter, kDldAfter, kDcaAfter));
    rig.measure();
    const TdcParams& t = rig.dld->tdc_params;
    EXPECT_EQ(t.stop_rising_edge_mask, 5u);
    EXPECT_EQ(rig.dld->burst_params.max_period, 700);
    EXPECT_EQ(rig.dld->settings.dca_single_delay, 11);
    EXPECT_EQ(rig.dld->settings.dca_max_delay, 22);
    EXPECT_EQ(t.channel_shifts.at(3), 5);
    EXPECT_EQ(t.soft_binning_shift, 0);
    EXPECT_EQ(rig.dld->dld_params.aperture[0].dif1_min, -100);
}

TEST(DeviceReloadThreads, LevelZeroReadsNothingAgain) {
    ReloadRig rig(ini(0, kTdcBefore, kDldBefore));
    rig.edit(ini(0, kTdcAfter, kDldAfter, kDcaAfter));
    rig.measure();
    EXPECT_EQ(rig.dld->tdc_params.channel_shifts.at(3), 5);
    EXPECT_EQ(rig.dld->tdc_params.stop_rising_edge_mask, 0u);
    EXPECT_EQ(rig.dld->burst_params.max_period, 500);
}

TEST(DeviceReloadThreads, ChannelMasksAreRebuiltFromTheEditedKeys) {
    ReloadRig rig(ini(2, "chmask=0x0101\n"));
    rig.edit(ini(2, "chmask=0x0302\n"));
    rig.measure();
    const std::vector<std::uint8_t> want{0x02, 0x03};
    EXPECT_EQ(rig.dld->tdc_params.channel_masks, want);
    // Channel enables of each chip: register 2, bits 4..11.
    EXPECT_EQ(rig.fpga->gpx(2) >> 4 & 0xFF, 0x02u);
    EXPECT_EQ(rig.fpga->gpx(16 + 2) >> 4 & 0xFF, 0x03u);
}

TEST(DeviceReloadThreads, RefusedSettingsFailTheStartWithTheirTexts) {
    ReloadRig rig(ini(2, kTdcBefore));
    rig.edit(ini(2, "SoftTimeBinning=3\n"));
    EXPECT_EQ(rig.refused_start(), (std::pair<int, std::string>{-41, "src/DLD[801]: Cannot apply binning"}));
    EXPECT_EQ(rig.dld->GetStatus(), 1);
    rig.edit(ini(2, "SoftTimeBinning=0\n"));
    EXPECT_EQ(rig.refused_start().first, -41);
    rig.edit(ini(2, "SoftTimeBinning=8\n"));
    EXPECT_EQ(rig.refused_start().first, 0);
    EXPECT_EQ(rig.dld->tdc_params.soft_binning_shift, 3);
}

TEST(DeviceReloadThreads, StartStopRuleSetsItsPotentiometerOrIsRefused) {
    const std::string i2c = "[I2C]\nI2C=YES\nStartStopRuleModuleAddress=44\n";
    auto rig_ini = [&](int rule) {
        return ini(2, "Ext_Gpx_Start=YES\nStartStopRule=" + std::to_string(rule) + "\n", "", i2c);
    };
    auto rig = std::make_unique<ReloadRig>(rig_ini(0), [](fake::FakeFpga& f) { f.add_i2c_device(44); });
    for (const auto& [rule, value] : std::vector<std::pair<int, std::uint8_t>>{{0, 160}, {1, 200}, {2, 230}}) {
        SCOPED_TRACE(rule);
        rig->edit(rig_ini(rule));
        const std::size_t before = rig->fpga->i2c().size();
        rig->measure();
        const std::vector<fake::I2cTransfer> t = rig->fpga->i2c();
        ASSERT_GT(t.size(), before);
        bool written = false;
        for (std::size_t k = before; k < t.size(); ++k)
            written = written || (t[k].address == 44 && !t[k].read && !t[k].bytes.empty() && t[k].bytes.back() == value);
        EXPECT_TRUE(written);
        EXPECT_EQ(rig->dld->tdc_params.start_stop_rule, rule);
    }
    rig->edit(rig_ini(3));
    EXPECT_EQ(rig->refused_start(), (std::pair<int, std::string>{-9000, "src/DLD[1000]: Not implemented"}));
}

TEST(DeviceReloadThreads, LevelMinusOneRewritesRegisterOneOfEachChip) {
    ReloadRig rig(ini(-1, "R_Adj0=0x123\nR_Adj1=0x456\n"));
    const std::size_t before = rig.fpga->gpx_writes().size();
    rig.measure();
    EXPECT_EQ(rig.fpga->gpx(1), 0x123u);
    EXPECT_EQ(rig.fpga->gpx(16 + 1), 0x456u);
    EXPECT_NE(rig.fpga->gpx(4) & 0x400000u, 0u);
    EXPECT_NE(rig.fpga->gpx(16 + 4) & 0x400000u, 0u);
    // Register 1 of the first chip, then its master reset, before the second chip's (the
    // measurement's own start writes follow).
    std::vector<std::uint32_t> order;
    const std::vector<std::uint32_t> writes = rig.fpga->gpx_writes();
    for (std::size_t k = before; k < writes.size(); ++k)
        if (writes[k] == 1 || writes[k] == 4 || writes[k] == 17 || writes[k] == 20) order.push_back(writes[k]);
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(std::vector<std::uint32_t>(order.begin(), order.begin() + 4), (std::vector<std::uint32_t>{1, 4, 17, 20}));
}

}  // namespace
