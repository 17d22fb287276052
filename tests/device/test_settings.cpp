/*
 * Each test builds its own DldRig, sets up state by writing straight into the parameter structs or
 * the configuration, and then calls one or more setters or getters on rig.dld. The outcome is
 * checked in up to three places: the return code or exception, the values stored in the structs,
 * and the accesses logged by rig.fpga. A predicate in rig.fpga->fail makes chosen accesses fail,
 * which shows the code a caller gets and where a sequence of register writes stops. Nothing
 * carries over between tests because the rig is local, so clear_log matters only where one test
 * checks several calls in a row.
 */
#include <cstdint>
// Device settings over the FPGA register model: region of interest, binning, corrections,
// apertures, modulo, pulse id, start simulation, master reset, legacy buffer and bin size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/DLD.h"
#include "api/Exception.h"
#include "support/dld_fixture.h"

using fake::Access;
using fake::DldRig;
using fake::W;
using U = std::vector<std::uint32_t>;

namespace {
// Offsets are signed and sizes unsigned, so the tests can build negative offsets but no negative
// sizes.
roi_t roi(std::int32_t ox, std::int32_t oy, std::int64_t ot, std::uint32_t sx, std::uint32_t sy, std::uint64_t st) {
    roi_t r{};
    r.offset = {ox, oy, ot};
    r.size = {sx, sy, st};
    return r;
}
// Joins code and message so that one literal checks both; an empty string means setROI returned
// normally. The message carries a source position in brackets, which tells apart refusals that
// share the code -45.
std::string roi_error(CDLD& d, const roi_t& r) {
    try {
        d.setROI(&r);
    } catch (const Exception& e) {
        return std::to_string(e.code()) + " " + e.what();
    }
    return "";
}
}  // namespace

TEST(SettingsRoi, NegativeOffsetIsRefusedAndNothingStored) {
    DldRig rig;
    const roi_t before = roi(1, 2, 3, 4, 5, 6);
    rig.dld->setROI(&before);
    // One negative axis at a time, so each axis must be tested on its own. This refusal comes
    // before the roi is stored, unlike the range checks further down, which store first.
    for (const roi_t& r : {roi(-1, 0, 0, 1, 1, 1), roi(0, -1, 0, 1, 1, 1), roi(0, 0, -1, 1, 1, 1)})
        EXPECT_EQ(roi_error(*rig.dld, r), "-45 src/DLD[1524]: Not applicable roi");
    roi_t got{};
    EXPECT_EQ(rig.dld->getROI(&got), 0);
    EXPECT_EQ(std::memcmp(&got, &before, sizeof got), 0);
}

TEST(SettingsRoi, SplitsOffsetsByFieldLengthAndOpensTheHardwareRegion) {
    DldRig rig;
    DldParams& d = rig.dld->dld_params;
    // The offset is split at multiples of 2^length. For x, length 8 gives steps of 256: 300 = 256
    // + 44, so the offsets are 256 and the next step 512, with splitter 44. For y, length 9 gives
    // 1000 = 512 + 488. For t, length 0 gives steps of 1, so 7 leaves no remainder.
    d.formatFieldLength = {8, 9, 0};
    const roi_t r = roi(300, 1000, 7, 10, 10, 10);
    rig.dld->setROI(&r);
    EXPECT_EQ(d.formatOffset1.x, 256);
    EXPECT_EQ(d.formatOffset2.x, 512);
    EXPECT_EQ(d.formatSplitter.x, 44);
    EXPECT_EQ(d.formatOffset1.y, 512);
    EXPECT_EQ(d.formatOffset2.y, 1024);
    EXPECT_EQ(d.formatSplitter.y, 488);
    EXPECT_EQ(d.formatOffset1.t, 7);
    EXPECT_EQ(d.formatOffset2.t, 8);
    EXPECT_EQ(d.formatSplitter.t, 0);
    // The hardware limits don't follow the 10 x 10 x 10 roi: x and y get the full signed 16-bit
    // span and t the full unsigned one. The vector comparison also fixes the order of the writes.
    EXPECT_EQ(rig.fpga->writes(), (std::vector<Access>{W(34, 0x8000), W(35, 0x7FFF), W(36, 0x8000), W(37, 0x7FFF),
                                                       W(38, 0), W(39, 0), W(40, 0xFFFF), W(41, 0xFFFF)}));
}

TEST(SettingsRoi, FailedHardwareRegionWrite) {
    DldRig rig;
    // Register 37 is the fourth in the sequence from 34, and the failed access is logged too,
    // hence four writes.
    rig.fpga->fail = [](const Access& a) { return a.reg == 37; };
    EXPECT_EQ(roi_error(*rig.dld, roi(0, 0, 0, 1, 1, 1)), "-42 src/DLD[1589]: Could not set roi");
    EXPECT_EQ(rig.fpga->writes().size(), 4u);  // stops at the failed write
}

TEST(SettingsRoi, CheckedAgainstTheBinnedDetectorOnlyWithFirstBinThenRoi) {
    // Detector 1024 x 1024 x 2^14, binning 1 on x and y: 256 usable positions past the zero
    // offset of 256 on each axis (size >> (bin + 1)).
    struct Row {
        roi_t r;
        const char* error;
    };
    // On x and y the last usable position is 256 + 256 = 512, compared with offset + size: 256 +
    // 256 passes, 256 + 257 and 300 + 213 give 513 and fail. An offset below 256 is accepted as
    // long as the sum fits, as in 0 + 512. On t there is no zero offset and no binning, so 1 +
    // 16384 exceeds 16384.
    const Row rows[] = {
        {roi(256, 256, 0, 256, 256, 16384), ""},
        {roi(256, 256, 0, 257, 1, 1), "-45 src/DLD[1544]: Not applicable roi"},
        {roi(0, 256, 0, 513, 1, 1), "-45 src/DLD[1544]: Not applicable roi"},
        {roi(0, 256, 0, 512, 1, 1), ""},
        {roi(256, 300, 0, 1, 213, 1), "-45 src/DLD[1547]: Not applicable roi"},
        {roi(256, 256, 1, 1, 1, 16384), "-45 src/DLD[1550]: Not applicable roi"},
        {roi(0, 0, 0, 1, 1, 1), ""},
        // The check is a 32-bit sum: offsets near the limit wrap instead of overflowing.
        {roi(INT32_MAX, 256, 0, 0x7FFFFFFF, 1, 1), ""},
        {roi(256, INT32_MAX, 0, 1, 0x7FFFFFFF, 1), ""},
    };
    for (bool checked : {true, false}) {
        for (const Row& row : rows) {
            DldRig rig;
            // Bit 0x80 switches the range check on. Without it the same rows must all be accepted,
            // including those that list an error.
            rig.dld->SetSDFormat(checked ? 0x80 : 0x00);
            DldParams& d = rig.dld->dld_params;
            d.size = {1024, 1024, 16384};
            d.bin = {1, 1, 0};
            const std::string err = roi_error(*rig.dld, row.r);
            EXPECT_EQ(err, checked ? row.error : "") << row.r.offset.x << "," << row.r.offset.y;
            // Stored even when refused by the checks.
            EXPECT_EQ(d.roi.size.x, row.r.size.x);
        }
    }
}

// Register 42 takes four bits per axis: x lowest, then y, then t, so {2, 3, 1} becomes 0x132.
// Larger values are cut only in the register: 16, 17 and 0x1F become 0, 1 and 0xF, giving 0xF10,
// while getBinning still returns 16 and 0x1F.
TEST(SettingsBinning, RegisterAndStoredTriple) {
    DldRig rig;
    const zt3du_t b{2, 3, 1};
    EXPECT_EQ(rig.dld->SetBinning(&b), 0);
    const zt3du_t c{16, 17, 0x1F};
    EXPECT_EQ(rig.dld->SetBinning(&c), 0);
    EXPECT_EQ(rig.fpga->writes_to(42), (U{0x132, 0xF10}));
    zt3du_t got{};
    rig.dld->getBinning(&got);
    EXPECT_EQ(got.x, 16u);
    EXPECT_EQ(got.t, 0x1Fu);
    rig.fpga->fail = [](const Access&) { return true; };
    EXPECT_EQ(rig.dld->SetBinning(&b), -41);
}

TEST(SettingsBinning, Divisor) {
    DldRig rig;
    // The divisor is split into a low half of 16 bits and a high part of 14 bits. The excess bits
    // of 0xFFFF are dropped to 0x3FFF and the call still reports success.
    EXPECT_TRUE(rig.dld->SetDivisor(0xFFFF5678));
    EXPECT_EQ(rig.fpga->writes(), (std::vector<Access>{W(48, 0x5678), W(49, 0x3FFF)}));
    rig.fpga->fail = [](const Access& a) { return a.reg == 49; };
    EXPECT_FALSE(rig.dld->SetDivisor(1));
}

TEST(SettingsCorrections, WrongLengthChangesNothing) {
    DldRig rig;
    rig.dld->tdc_params.channel_shifts = {1, 2, 3, 4};
    // Three shifts for four channels: the length is checked before anything is stored or any
    // register is accessed, hence the empty log.
    EXPECT_EQ(rig.dld->SetCorrections({5, 6, 7}, nullptr), -40);
    EXPECT_EQ(rig.dld->tdc_params.channel_shifts, (std::vector<std::int32_t>{1, 2, 3, 4}));
    EXPECT_TRUE(rig.fpga->log().empty());
}

// GPX registers from 16 up belong to the second chip, so gpx(18) is its register 2. The edge masks
// count channels across both chips, two per chip: channel 1 rising sets 0x20 in the first, channel
// 2 rising sets 0x08 and channel 3 falling sets 0x40 in the second.
TEST(SettingsCorrections, MasksEdgesAndShiftsWithCommonShift) {
    DldRig rig;
    TdcParams& t = rig.dld->tdc_params;
    t.gpx_mode = 1;
    t.start_falling_edge = true;
    t.stop_rising_edge_mask = 0b0110;
    t.stop_falling_edge_mask = 0b1000;
    t.gpx_registers[0][2] = 0x62FF4;
    t.gpx_registers[1][2] = 0x62004;
    t.common_shift = 10;
    const std::int32_t* data_before = t.channel_shifts.data();
    const std::uint8_t masks[2] = {0x3, 0xA};
    EXPECT_EQ(rig.dld->SetCorrections({1, -2, 3, 4}, masks), 0);
    EXPECT_EQ(t.channel_shifts.data(), data_before);  // copied in place, not reallocated
    EXPECT_EQ(t.channel_masks, (std::vector<std::uint8_t>{0x3, 0xA}));
    EXPECT_EQ(rig.fpga->gpx(0), 133u | 0x20u);
    EXPECT_EQ(rig.fpga->gpx(16), 133u | 0x08u | 0x40u);
    // The channel mask replaces bits 4 to 11 of the stored register 2 and leaves the rest: 0x62FF4
    // with mask 0x3 becomes 0x62034, so the old FF does not survive.
    EXPECT_EQ(rig.fpga->gpx(2), 0x62034u);
    EXPECT_EQ(rig.fpga->gpx(18), 0x620A4u);
    // The hardware gets shift plus common shift, in every second register from 64: 1 + 10 = 11, -2
    // + 10 = 8 and, in register 70, 4 + 10 = 14.
    EXPECT_EQ(rig.fpga->writes_to(64), (U{11}));
    EXPECT_EQ(rig.fpga->writes_to(66), (U{8}));
    EXPECT_EQ(rig.fpga->writes_to(70), (U{14}));
    std::vector<int> out;
    EXPECT_EQ(rig.dld->GetCorrections(out), 0);  // a TDC: the stored shifts
    EXPECT_EQ(out, (std::vector<int>{1, -2, 3, 4}));

    // A new common shift rewrites the sums from the stored shifts, not from the previous sums: 1 +
    // -1 = 0.
    EXPECT_EQ(rig.dld->SetCommonShift(-1), 0);
    EXPECT_EQ(rig.fpga->writes_to(64), (U{11, 0}));
}

TEST(SettingsCorrections, OtherModesWriteOnlyRegisterTwo) {
    DldRig rig;
    rig.dld->tdc_params.gpx_mode = 0;
    const std::uint8_t masks[2] = {1, 2};
    EXPECT_EQ(rig.dld->SetCorrections({0, 0, 0, 0}, masks), 0);
    // Only register 2 of each chip, 2 and 18, is written here; the edge bits in register 0 are
    // left alone outside the mode tested above.
    EXPECT_EQ(rig.fpga->gpx_writes(), (U{2, 18}));
}

TEST(SettingsCorrections, HardwareValuesForDldFormats) {
    DldRig rig;
    rig.dld->dev_params.device_type = DEVTYPE_2DDLD;
    rig.dld->dld_params.iFormat = 1;
    std::vector<int> out;
    EXPECT_EQ(rig.dld->GetCorrections(out), -40);  // the GPX holds none yet
    // The registers hold 6 to 9 after the common shift of 5 is added. Reading back takes it off
    // again, so the caller sees 1 to 4.
    rig.dld->tdc_params.common_shift = 5;
    EXPECT_EQ(rig.dld->SetCorrections({1, 2, 3, 4}, nullptr), 0);
    EXPECT_EQ(rig.dld->GetCorrections(out), 0);
    EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4}));
    rig.dld->dld_params.iFormat = 0;
    // Changing the stored shifts behind the registers' back shows which source is used: with
    // iFormat 0 the result is the stored nines, although the hardware still holds the earlier
    // values.
    rig.dld->tdc_params.channel_shifts = {9, 9, 9, 9};
    EXPECT_EQ(rig.dld->GetCorrections(out), 0);
    EXPECT_EQ(out, (std::vector<int>{9, 9, 9, 9}));
}

TEST(SettingsCorrections, RefusedWhileMeasuringAndOnGpxFailure) {
    DldRig rig;
    rig.running = true;
    // The refusal while running leaves the stored shifts untouched. It has its own code, whereas a
    // failed GPX write shares -40 with a wrong length.
    EXPECT_EQ(rig.dld->SetCorrections({1, 2, 3, 4}, nullptr), -11);
    EXPECT_EQ(rig.dld->tdc_params.channel_shifts, (std::vector<std::int32_t>{0, 0, 0, 0}));
    rig.running = false;
    rig.fpga->fail = [](const Access& a) { return a.reg == 64; };
    EXPECT_EQ(rig.dld->SetCorrections({1, 2, 3, 4}, nullptr), -40);
    EXPECT_EQ(rig.dld->SetCommonShift(2), -40);
}

TEST(SettingsApertures, NumberInTopBits) {
    DldRig rig;
    EXPECT_TRUE(rig.dld->SetTimeAperture(1, 2, 3, 4, 5, 6, 7, 0));
    EXPECT_EQ(rig.fpga->writes(), (std::vector<Access>{W(104, 1), W(105, 2), W(106, 3), W(107, 4), W(108, 5),
                                                       W(109, 6), W(111, 7)}));
    rig.fpga->clear_log();
    DldParams::Aperture a;  // -4096 ... 255, 0
    EXPECT_TRUE(rig.dld->SetTimeAperture(a, 2));
    // The aperture number goes in from bit 28 up, so 2 adds 0x20000000. Limits are cut to 16 bits
    // first, otherwise the sign bits of a negative limit would overwrite the number: -4096 becomes
    // 0xF000 and -256 becomes 0xFF00. Register 110 is skipped.
    EXPECT_EQ(rig.fpga->writes(),
              (std::vector<Access>{W(104, 0x2000F000), W(105, 0x20000FFF), W(106, 0x2000F000), W(107, 0x20000FFF),
                                   W(108, 0x2000FF00), W(109, 0x200000FF), W(111, 0x20000000)}));
    rig.fpga->clear_log();
    rig.fpga->fail = [](const Access& a) { return a.reg == 106; };
    EXPECT_FALSE(rig.dld->SetTimeAperture(a, 0));
    EXPECT_EQ(rig.fpga->writes().size(), 3u);
}

TEST(SettingsModulo, NeedsExternalStartAndRevertsAtTheNextPeriodSetUp) {
    DldRig rig;
    TdcParams& t = rig.dld->tdc_params;
    EXPECT_EQ(rig.dld->SetModulo(9), -69);
    t.external_gpx_start = true;
    // SetModulo changes only the working value. ConfigureStartPeriod takes configured_modulo
    // again, so the 9 lasts until that call and then gives way to 7.
    t.configured_modulo = 7;
    EXPECT_EQ(rig.dld->SetModulo(9), 0);
    EXPECT_EQ(t.modulo, 9);
    std::uint32_t period = 0, modulo = 0;
    rig.dld->ConfigureStartPeriod(&period, &modulo);
    EXPECT_EQ(t.modulo, 7);
}

TEST(SettingsPulseId, RegisterTwentySeven) {
    struct Row {
        bool to_stream;
        int latency;
        std::uint32_t reg;
        int stored;
    };
    // Bit 8 carries to_stream and the low six bits the latency. A latency of 70 = 64 + 6 therefore
    // shows as 0x106 but is stored as 70, while -5 is raised to 0 in both places.
    for (const Row& r : {Row{true, 70, 0x106, 70}, Row{false, -5, 0, 0}, Row{true, 63, 0x13F, 63}}) {
        DldRig rig;
        EXPECT_EQ(rig.dld->SetPulseIdConfig(r.to_stream, r.latency), 0);
        EXPECT_EQ(rig.fpga->writes_to(27), (U{r.reg}));
        EXPECT_EQ(rig.dld->tdc_params.pulse_id_latency, r.stored);
        EXPECT_EQ(rig.dld->tdc_params.pulse_id_to_stream, r.to_stream);
    }
    DldRig rig;
    rig.fpga->fail = [](const Access&) { return true; };
    EXPECT_EQ(rig.dld->SetPulseIdConfig(true, 1), -43);
}

TEST(SettingsPulseId, FromConfigurationOnlyWhenSet) {
    struct Row {
        const char* to_stream;
        const char* latency;
        U writes;
    };
    // Explicit "0" and "-1" act like missing entries and cause no write. Either setting alone is
    // enough for one, the other then contributing no bits.
    for (const Row& r : {Row{nullptr, nullptr, {}}, Row{"0", "-1", {}}, Row{"1", nullptr, {0x100}},
                         Row{nullptr, "5", {5}}}) {
        DldRig rig;
        if (r.to_stream) rig.cfg.add_pair_if_not_exists("TDC:PulseIdToStream", r.to_stream);
        if (r.latency) rig.cfg.add_pair_if_not_exists("TDC:PulseIdLatency", r.latency);
        rig.dld->CheckAndSetPulseIdConfiguration();
        EXPECT_EQ(rig.fpga->writes_to(27), r.writes);
    }
}

TEST(SettingsStartSimulation, WritesAndReadsFiftyToFiftyFive) {
    DldRig rig;
    // Success is 1 and failure 0 for the setter, whereas the getter returns 0 on success.
    EXPECT_EQ(rig.dld->SetStartSimulation(1, 2, 3, 4, 5, 0xFFFFFFFF), 1);
    std::uint32_t v[6] = {};
    EXPECT_EQ(rig.dld->GetStartSimulation(v[0], v[1], v[2], v[3], v[4], v[5]), 0);
    EXPECT_EQ(U(v, v + 6), (U{1, 2, 3, 4, 5, 0xFFFFFFFF}));
    rig.fpga->clear_log();
    // The predicate looks only at the register number, so it also fails the read: the setter stops
    // at its third write and returns 0, but the getter throws.
    rig.fpga->fail = [](const Access& a) { return a.reg == 52; };
    EXPECT_EQ(rig.dld->SetStartSimulation(1, 2, 3, 4, 5, 6), 0);
    EXPECT_EQ(rig.fpga->writes().size(), 3u);
    EXPECT_THROW(rig.dld->GetStartSimulation(v[0], v[1], v[2], v[3], v[4], v[5]), error::ConnectionLost);
}

TEST(SettingsMasterReset, ZeroRequestClearsCountersOnce) {
    DldRig rig;
    std::uint32_t counters[16];
    std::fill(std::begin(counters), std::end(counters), 7u);
    // The size is in bytes, 64 for these 16 words, which is why the last word is checked too.
    // Without a pending request the counters stay as they are; a request is used up by the check
    // that clears them.
    rig.dld->_CheckMasterRstCtrZeroRequest(counters, sizeof counters);
    EXPECT_EQ(counters[15], 7u);
    EXPECT_EQ(rig.dld->PutMasterRstCtrZeroRequest(), 0);
    rig.dld->_CheckMasterRstCtrZeroRequest(counters, sizeof counters);
    EXPECT_EQ(counters[0], 0u);
    EXPECT_EQ(counters[15], 0u);
    counters[3] = 9;
    rig.dld->_CheckMasterRstCtrZeroRequest(counters, sizeof counters);
    EXPECT_EQ(counters[3], 9u);
}

TEST(SettingsLegacyBuffer, CapacityReservesSignsAndStatistics) {
    struct Row {
        std::uint8_t bits;
        std::uint8_t flags;
        int words;
        int result;
        std::int32_t capacity;
    };
    // Flag bit 1 reserves 256 words and bit 0 one event. With 32 bits, 1000 - 256 - 1 = 743; with
    // 64 bits an event takes two words, so (1000 - 256) / 2 - 1 = 371. A buffer holding exactly
    // the reserved 256 words is accepted with capacity 0, one word less is refused with -8.
    const Row rows[] = {
        {32, 3, 100, -8, 0},   {32, 3, 1000, 0, 743}, {32, 0, 1000, 0, 1000}, {32, 1, 1000, 0, 999},
        {64, 3, 1000, 0, 371}, {64, 2, 256, 0, 0},    {64, 2, 255, -8, 0},    {32, 0, -4, -8, 0},
    };
    for (const Row& r : rows) {
        DldRig rig;
        rig.dld->tdc_params.output_format.total_bits_length = r.bits;
        rig.dld->tdc_params.output_format.flow_flags = r.flags;
        // At least one word is allocated so that the row with a negative length still passes a
        // real pointer and tests only the length.
        std::vector<std::uint32_t> buf(r.words > 0 ? static_cast<std::size_t>(r.words) : 1);
        EXPECT_EQ(rig.dld->SetTdcBuffer(buf.data(), r.words), r.result) << int(r.bits) << " " << r.words;
        EXPECT_EQ(rig.dld->dp_legacy.capacity, r.capacity) << int(r.bits) << " " << r.words;
    }
    DldRig rig;
    rig.running = true;
    std::uint32_t buf[8];
    EXPECT_EQ(rig.dld->SetTdcBuffer(buf, 8), -11);
}

TEST(SettingsBinSize, Steps) {
    struct Row {
        int mode;
        int type;
        int m_set;
        int burst_value, burst_shift;
        std::uint64_t bin_t;
        int soft_shift;
        int time_bin_corr;
        double expected;
    };
    // The literal 128.0 keeps the whole chain in floating point; with integers 3200 / 216 / 180
    // would be 0.
    const double I = 128.0 * 25 / 216 / 180;  // about 0.0823 ns
    // Factors multiply up: the burst row gives 2^2 / 3, and the correction gives 2^2 or 2^-3. DLD
    // types scale by 2^bin.t and a factor of their own, as in 0.5 * 8 for DEVTYPE_1DDLD, but
    // DEVTYPE_3DDLD ignores both its bin and its soft shift. DEVTYPE_COUNTER1 has a fixed 6.25
    // whatever the mode.
    const Row rows[] = {
        {0, DEVTYPE_TDC, 0, 0, 0, 0, 0, 0, I},
        {1, DEVTYPE_TDC, 0, 0, 0, 0, 0, 0, I / 3},
        {2, DEVTYPE_TDC, 0, 0, 0, 0, 0, 0, I / 2},
        {3, DEVTYPE_TDC, 2, 0, 0, 0, 0, 0, I / 9},
        {0, DEVTYPE_TDC, 0, 3, 2, 0, 0, 0, I * 4 / 3},
        {0, DEVTYPE_FLIM, 0, 0, 0, 0, 2, 0, I * 4},
        {0, DEVTYPE_1DDLD, 0, 0, 0, 3, 0, 0, I * 0.5 * 8},
        {0, DEVTYPE_4QDLD, 0, 0, 0, 1, 0, 0, I * 0.25 * 2},
        {0, DEVTYPE_2DDLDHR, 0, 0, 0, 0, 0, 0, I * 0.25},
        {0, DEVTYPE_3DDLD, 0, 0, 0, 3, 5, 0, I},
        {1, DEVTYPE_COUNTER1, 0, 0, 0, 0, 0, 0, 6.25},
        {0, DEVTYPE_TDC, 0, 0, 0, 0, 0, 2, I * 4},
        {0, DEVTYPE_TDC, 0, 0, 0, 0, 0, -3, I / 8},
    };
    for (const Row& r : rows) {
        DldRig rig;
        CDLD& d = *rig.dld;
        d.tdc_params.gpx_mode = r.mode;
        d.tdc_params.m_set = r.m_set;
        d.tdc_params.soft_binning_shift = r.soft_shift;
        d.dev_params.device_type = r.type;
        d.burst_params.value = r.burst_value;
        d.burst_params.shift = r.burst_shift;
        d.dld_params.bin.t = r.bin_t;
        d.settings.time_bin_corr = r.time_bin_corr;
        double b = 0;
        EXPECT_EQ(d.GetBinsize(&b), 0);
        EXPECT_DOUBLE_EQ(b, r.expected) << r.mode << " " << r.type;
    }
    EXPECT_NEAR(I, 0.0823, 0.0001);
}

TEST(SettingsEvents, CountsAndOutputPipe) {
    DldRig rig;
    rig.dld->dp_state.events_current = 12;
    rig.dld->dp_state.events_last = 30;
    int events = 0, index = -1;
    // With no common data linked, the running count events_current is reported with index 0. Once
    // it is linked with eom_done[0] set, the count comes from events_last, and buffer_count is
    // both index and return value.
    EXPECT_EQ(rig.dld->GetEventsCount(&events, &index), 0);
    EXPECT_EQ(events, 12);
    EXPECT_EQ(index, 0);
    DLDCommonData common;
    rig.dld->dp_links.common = &common;
    common.buffer_count = 5;
    common.eom_done[0] = true;
    EXPECT_EQ(rig.dld->GetEventsCount(&events, &index), 5);
    EXPECT_EQ(events, 30);
    EXPECT_EQ(index, 5);
    // Installing a buffer leaves the count of the last measurement readable.
    std::vector<std::uint32_t> buf(16);
    rig.dld->tdc_params.output_format.total_bits_length = 32;
    EXPECT_EQ(rig.dld->SetTdcBuffer(buf.data(), 16), 0);
    EXPECT_EQ(rig.dld->GetEventsCount(&events, &index), 5);
    EXPECT_EQ(index, 5);
    rig.dld->SetOutputPipe(nullptr);
    EXPECT_EQ(rig.dld->dp_legacy.pipe, nullptr);
}
