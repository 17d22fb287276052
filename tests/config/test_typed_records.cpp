// Configuration reading into the parameter records: fixture files through the typed view,
// the refusals with their codes and texts, binning shifts, the channel role table, apertures
// and the DLD record dump.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/Exception.h"
#include "device/Params.h"
#include "config/TypedConfig.h"
#include "support/param_records.h"
#include "support/typed_support.h"
#include "support/child.h"

using config::iIniFileStaticTypedConfig;
using typed_test::KeyValues;
using typed_test::load_fixture;
using typed_test::make_config;

namespace {

using Records = fake::ParamRecordSet;

// Reads cfg the way the program does: the typed view is built first, then ReadConfiguration gets
// the view, the raw configuration and references to the records. The view comes back as a raw
// pointer, so it is wrapped at once to be freed on every way out. A refusal is not caught here:
// the exception leaves this helper and fails the calling test, so tests that want a refusal use
// refusal_of.
std::unique_ptr<Records> read(IConfiguration& cfg) {
    auto r = std::make_unique<Records>();
    std::unique_ptr<iIniFileStaticTypedConfig> view(iIniFileStaticTypedConfig::create(cfg));
    // This has to be EXPECT_EQ. The ASSERT form returns without a value, which does not compile in
    // a function that returns the records.
    EXPECT_EQ(ReadConfiguration(*view, cfg, r->refs()), 0);
    return r;
}

// A TDC device unless the pairs name another type.
std::unique_ptr<Records> read(KeyValues pairs) {
    // The list is a by-value copy, so the caller's pairs stay unchanged. The order matters: a type
    // named by the test stands earlier, and the earlier of two equal keys has to win.
    // DeviceTypeAndCameraNumbers would get 0 for each type if the appended pair won.
    pairs.emplace_back("device:det_type", "TDC");  // ignored when the pairs already name one
    auto cfg = make_config(pairs);
    return read(*cfg);
}

// The defaults stand for an accepted configuration. Code 0 can mean that because the refusals
// tested here use the codes -7 and -41.
struct Refusal {
    int code = 0;
    std::string text;
};

// Counterpart of read for settings that should be refused: the records are filled locally and
// thrown away, and only the outcome is returned.
Refusal refusal_of(KeyValues pairs) {
    pairs.emplace_back("device:det_type", "TDC");
    auto cfg = make_config(pairs);
    Records r;
    std::unique_ptr<iIniFileStaticTypedConfig> view(iIniFileStaticTypedConfig::create(*cfg));
    // The view is built before the try block, so only what ReadConfiguration throws counts as a
    // refusal. An exception from create, or one not derived from Exception, escapes and fails the
    // test.
    try {
        ReadConfiguration(*view, *cfg, r.refs());
    } catch (Exception const& e) {
        // The text is copied into a std::string here, since the pointer from what() is not usable
        // once the exception is gone.
        return {e.code(), e.what()};
    }
    return {};
}

} // namespace

// The expected numbers mix values from the fixture with defaults for keys it leaves out, so a
// change to the fixture file or to a default of the view can break this test.
TEST(TypedRecords, TdcFixtureFillsTheRecords) {
    auto cfg = load_fixture("tdc_r_mode.ini");
    auto r = read(*cfg);
    TdcParams const& t = r->tdc;
    DeviceSettings const& s = r->settings;

    EXPECT_EQ(r->dev.device_type, DEVTYPE_TDC);
    EXPECT_EQ(r->dev.device_count, 1);
    EXPECT_EQ(s.serial, "SN-0042");
    EXPECT_EQ(t.gpx_mode_flags, 0x2);
    EXPECT_EQ(s.iterations, 3);
    EXPECT_TRUE(s.keep_open);
    EXPECT_TRUE(s.save_bulk);
    EXPECT_FALSE(s.simulation);
    EXPECT_EQ(s.multihit_depth, 5);
    EXPECT_EQ(s.time_bin_corr, -2);
    EXPECT_EQ(s.data_file_name, "board.bit");
    EXPECT_EQ(s.bulk_file_name, "bulk.txt");
    EXPECT_EQ(s.dca_max_delay, 250);
    EXPECT_EQ(s.dca_single_delay, 1600);

    EXPECT_EQ(t.gpx_mode, 1);
    EXPECT_EQ(t.gpx_count, 2);
    // Mode 1 gives two channels a chip, so two chips would give 4. The count does not go below 16.
    EXPECT_EQ(t.channel_count, 16u);
    // The whole vector is compared, so this also checks its length and that the channels after the
    // gap stay at 0.
    std::vector<std::int32_t> shifts(16, 0);
    shifts[0] = 10;
    shifts[1] = -20;  // ch2 is missing, so ch3 is never read
    EXPECT_EQ(t.channel_shifts, shifts);
    // One mask a chip: gpx_count is 2, so there are two entries.
    EXPECT_EQ(t.channel_masks, (std::vector<std::uint8_t>{0x5a, 0xa5}));
    // The values are start and stop pairs for the windows R1, R2, W1 and W2. An empty
    // configuration would give 2, 4, 2, 4, 2, 3, 2, 3, so only the first start and the last stop
    // differ from the defaults.
    const std::uint16_t rw[8] = {5, 4, 2, 4, 2, 3, 2, 9};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(t.rw_values[i], rw[i]) << i;
    // 6424096 is what a missing key gives, while entry 1 next to it holds a configured value. The
    // entries are filled independently.
    EXPECT_EQ(t.r_adj[0], 6424096);
    EXPECT_EQ(t.r_adj[1], 7);
    EXPECT_EQ(t.stop_rising_edge_mask, 0x0000ffffu);
    EXPECT_EQ(t.stop_falling_edge_mask, 0u);
    EXPECT_EQ(t.time_tag, 1);
    EXPECT_EQ(t.n_bytes, 8);
    EXPECT_TRUE(t.new_signs);
    EXPECT_EQ(t.exposure_end_sign, 0xFFFFFFF0u);
    EXPECT_EQ(t.output_format.flow_flags, ZT_FORMAT_FLOW_SEPARATORS | ZT_FORMAT_FLOW_STATISTICS);
    // A shift, not a factor: 3 stands for a binning of 8, because 2 to the power of 3 is 8.
    EXPECT_EQ(t.soft_binning_shift, 3);
    EXPECT_EQ(t.configured_start_period, 1000);
    // A configured number replaces the one that belongs to the mode. Without it, mode 1 would give
    // 20000.
    EXPECT_EQ(t.separation_number, 12345);
    EXPECT_EQ(t.configured_modulo, 77);
    EXPECT_EQ(t.simul_start_mask, 0x0fu);
    EXPECT_EQ(t.simul_start_period, 18);
    EXPECT_EQ(t.simul_train_period, 48000);
    EXPECT_TRUE(t.ref_measurement);
    EXPECT_EQ(t.ref_channel[0], 2);
    EXPECT_EQ(t.ref_channel[1], -1);  // 16 is no channel of the table
    EXPECT_EQ(t.ref_channel[2], -1);
    EXPECT_EQ(t.ref_channel[15], -1);
    EXPECT_TRUE(t.chrono_stack);
    EXPECT_EQ(t.chrono_depth, 4);
    EXPECT_FALSE(t.m_mode);
    EXPECT_EQ(t.m_channel_mask, 0);
    EXPECT_EQ(t.alu_timeout, -1);
    EXPECT_EQ(t.rst_timeout, -1);
    EXPECT_EQ(t.start_offset1, 1242);
    EXPECT_EQ(t.hs_div, 180);

    EXPECT_EQ(r->burst.value, 3);
    EXPECT_EQ(r->burst.max_period, 500);
    EXPECT_EQ(r->flim.configured_pixel_trigger_mode, 5);
    EXPECT_EQ(r->flim.trigger_flags, FLIM_LINE_RISING);
    EXPECT_TRUE(r->flim.xy_swap);
    EXPECT_FALSE(r->flim.both_way_scan);
    EXPECT_EQ(r->dev.cmos_type, 0);

    // X1 and Y2 both name channel 7: the later role wins.
    EXPECT_EQ(s.channel_roles[7], 3);
    // The table is indexed by channel and holds the role. Channels 0 and 3, where X1 and Y2 sit by
    // default, must end up without a role: moving a role to another channel leaves nothing behind
    // at its default place.
    EXPECT_EQ(s.channel_roles[1], 1);
    EXPECT_EQ(s.channel_roles[2], 2);
    EXPECT_EQ(s.channel_roles[0], CHANNEL_ROLE_NONE);
    EXPECT_EQ(s.channel_roles[3], CHANNEL_ROLE_NONE);
    // 255 is the highest channel number the range check accepts, so the table must reach that far.
    EXPECT_EQ(s.channel_roles[255], CHANNEL_ROLE_NONE);

    // The view's default is -1, which becomes all ones in the unsigned 32-bit field.
    EXPECT_EQ(r->dld.hw_modulo, 0xFFFFFFFFu);
    EXPECT_EQ(r->dld.roi.size.x, 32768u);
    EXPECT_EQ(r->dld.roi.size.t, ~std::uint64_t{0});  // -1 sign-extended
    // The default binning is 1, which is stored as shift 0.
    EXPECT_EQ(r->dld.bin.x, 0u);
    EXPECT_EQ(r->dld.bin.t, 0u);
}

TEST(TypedRecords, FourQuadrantFixtureAndItsDump) {
    auto cfg = load_fixture("dld_4q.ini");
    auto r = read(*cfg);
    DldParams const& d = r->dld;

    EXPECT_EQ(r->dev.device_type, DEVTYPE_4QDLD);
    EXPECT_TRUE(r->settings.simulation);
    EXPECT_EQ(r->settings.data_file_name, "quad.txt");
    EXPECT_EQ(r->tdc.gpx_mode, 0);
    EXPECT_EQ(r->tdc.channel_count, 16u);
    // An external start switches the reference measurement, and with it the chrono depth, off.
    EXPECT_FALSE(r->tdc.ref_measurement);
    EXPECT_EQ(r->tdc.chrono_depth, 0);

    // Aperture 0 comes from the first quadrant's keys, not from the DLD section.
    EXPECT_EQ(d.aperture[0].dif1_min, -100);
    EXPECT_EQ(d.aperture[0].dif1_max, 100);
    // No value was configured for this limit, so it shows the default and not a leftover from the
    // DLD section.
    EXPECT_EQ(d.aperture[0].dif2_min, -4096);
    EXPECT_EQ(d.aperture[0].timeout, 5);
    // Each quadrant fills the aperture with its own index. A quadrant with a single key gets
    // defaults for the rest, as the next line shows.
    EXPECT_EQ(d.aperture[1].sum_dif_max, 17);
    EXPECT_EQ(d.aperture[1].dif1_min, -4096);
    // An aperture beyond the four quadrants keeps the constructed limits.
    EXPECT_EQ(d.aperture[15].sum_dif_min, -256);

    // The old stretch form is in percent; the boost and sector fields keep their values.
    EXPECT_EQ(d.stretch_x, 2.0);
    // The view divides the configured number by 100 for this form, so 50 gives 0.5 and 200 gives
    // the 2.0 above.
    EXPECT_EQ(d.stretch_y, 0.5);
    // The view offers 1.0 for a missing boost or smear, so 0.0 shows that these fields were not
    // copied at all.
    EXPECT_EQ(d.stretch_boost, 0.0);
    EXPECT_EQ(d.smear, 0.0);
    // The offset is the negated lower limit of aperture 0 times the stretch: 100 * 2.0 = 200 for x
    // and 4096 * 0.5 = 2048 for y. The stretch and the apertures must therefore be settled before
    // the offsets are computed.
    EXPECT_EQ(d.offset_x, 200);
    EXPECT_EQ(d.offset_y, 2048);
    EXPECT_EQ(d.det_size_x, 80);

    // The dump is compared character by character, tabs and the uneven colons included, so any
    // change to the output operator shows up here. The limits printed are those of aperture 0. A
    // stretch of 2.0 prints as 2 because the stream uses its default number format.
    std::ostringstream os;
    os << d;
    EXPECT_EQ(os.str(),
              "DldParams dump: \n"
              "\tsize:\t\t\t[0, 0, 0]\n"
              "\tbin: \t\t\t[2, 2, 0]\n"
              "\troi\t\t\t[10, 0, -7; 512, 256, 4096]\n"
              "\tiFormat:\t\t2\n"
              "\tformatFieldLength:\t[0, 0, 0]\n"
              "\tformatMask:\t\t[0, 0, 0]\n"
              "\tformatOffset1:\t\t[0, 0, 0]\n"
              "\tformatOffset2:\t\t[0, 0, 0]\n"
              "\tformatSplitter:\t\t[0, 0, 0]\n"
              "\tuiModulo:\t\t500\n"
              "\thw_modulo:\t\t1024\n"
              "\tiTimeOffset\t\t-3\n"
              "\tdif1_min:\t\t-100\n"
              "\tdif1_max:\t\t100\n"
              "\tdif2_min:\t\t-4096\n"
              "\tdif2_max:\t\t4095\n"
              "\tsum_dif_min\t\t-256\n"
              "\tsum_dif_max\t\t255\n"
              "\tstretch_x:\t\t2\n"
              "\tstretch_y:\t\t0.5\n"
              "\tr_offset_x:\t\t0\n"
              "\tr_offset_y:\t\t0\n"
              "\tr_min:\t\t\t100\n"
              "\tr_factor:\t\t2\n"
              "\tr_strength:\t\t2\n"
              "\troiZeroOffset\t\t[0, 0, 0]\n"
              "\tFirstBinThenRoi:\t0\n");
}

// Both sections hold a TimeDif1Min, so the result shows which one was used: -1000 from DLD and not
// -100 from the quadrant.
TEST(TypedRecords, OnlyTheFourQuadrantTypeReadsQuadrantApertures) {
    auto r = read({{"device:det_type", "2DDLD"}, {"DLD:TimeDif1Min", "-1000"}, {"DLD:Timeout", "9"},
                   {"4QDLD:Q0_TimeDif1Min", "-100"}, {"4QDLD:Q1_SumDifMax", "17"}});
    EXPECT_EQ(r->dld.aperture[0].dif1_min, -1000);
    EXPECT_EQ(r->dld.aperture[0].timeout, 9);
    // The Q1 key is ignored for this type. 255 is the default and 17 would mean that it was read.
    EXPECT_EQ(r->dld.aperture[1].sum_dif_max, 255);
}

// No device type is given, so read adds TDC. The DLD section is evaluated for that type as well.
TEST(TypedRecords, NewStretchFormCopiesTheSectorFields) {
    auto r = read({{"DLD:StretchX", "150"}, {"DLD:StretchBoost", "3"}, {"DLD:Stretch_Yr_45", "0.7"},
                   {"DLD:Offset_Xu_0", "-2"}, {"DLD:Smear", "4"}, {"DLD:TimeDif1Min", "-10"}});
    // The number is taken as it stands. The old form would have made 1.5 of it.
    EXPECT_EQ(r->dld.stretch_x, 150.0);
    EXPECT_EQ(r->dld.stretch_y, 1.0);
    EXPECT_EQ(r->dld.stretch_boost, 3.0);
    EXPECT_EQ(r->dld.stretch_yr_45, 0.7);
    EXPECT_EQ(r->dld.offset_xu_0, -2.0);
    // A sector field without a key gets the view's default of 1.0, whereas the old form leaves the
    // constructed value in place.
    EXPECT_EQ(r->dld.stretch_xo_0, 1.0);
    EXPECT_EQ(r->dld.smear, 4.0);
    // 150 * 10 = 1500, from the unscaled stretch and the negated TimeDif1Min.
    EXPECT_EQ(r->dld.offset_x, 1500);
}

TEST(TypedRecords, ChannelCountFollowsModeAndChips) {
    struct Case {
        const char* mode;
        const char* chips;
        std::uint32_t channels;
    };
    const Case cases[] = {{"I", "2", 16}, {"I", "4", 32}, {"R", "1", 16}, {"R", "16", 32},
                          {"G", "9", 18}, {"M", "64", 128}, {"I", "0", 16}};
    for (auto const& c : cases) {
        auto r = read({{"TDC:GPX_Mode", c.mode}, {"TDC:GpxCount", c.chips}});
        EXPECT_EQ(r->tdc.channel_count, c.channels) << c.mode << c.chips;
        EXPECT_EQ(r->tdc.channel_shifts.size(), c.channels);
        // Masks follow the chip count without a floor, so zero chips leave an empty vector beside
        // 16 channel shifts.
        EXPECT_EQ(r->tdc.channel_masks.size(), static_cast<std::size_t>(std::stoi(c.chips)));
    }
}

TEST(TypedRecords, ModeDecidesMSettingsAndSeparationNumber) {
    struct Case {
        KeyValues pairs;
        std::int32_t mode;
        bool m_mode;
        std::int32_t alu_timeout;
        std::int32_t separation;
    };
    // The last case names no mode. The view then falls back on R, hence mode 1 and 20000, while
    // QuietMode alone switches m_mode on and lets the timeout through. Mode M has no separation
    // default of its own and leaves 0.
    const Case cases[] = {
        {{{"TDC:GPX_Mode", "R"}}, 1, false, -1, 20000},
        {{{"TDC:GPX_Mode", "I"}}, 0, false, -1, 7000},
        {{{"TDC:GPX_Mode", "G"}}, 2, false, -1, 10000},
        {{{"TDC:GPX_Mode", "M"}, {"TDC:AluTimeout", "12"}}, 3, true, 12, 0},
        {{{"TDC:QuietMode", "1"}, {"TDC:AluTimeout", "12"}}, 1, true, 12, 20000},
    };
    for (auto const& c : cases) {
        auto r = read(c.pairs);
        EXPECT_EQ(r->tdc.gpx_mode, c.mode);
        EXPECT_EQ(r->tdc.m_mode, c.m_mode);
        EXPECT_EQ(r->tdc.alu_timeout, c.alu_timeout);
        EXPECT_EQ(r->tdc.separation_number, c.separation);
    }
}

TEST(TypedRecords, BinningShifts) {
    struct Case {
        KeyValues pairs;
        int soft_shift;
        std::uint32_t x, y;
        std::uint64_t t;
    };
    // The new form stores the exponent: 4 becomes 2 and 256 becomes 8, and a missing key counts as
    // 1 and becomes 0. With HardwareBinningOld the configured numbers are stored as they are, so a
    // missing key shows up as 1.
    const Case cases[] = {
        {{{"TDC:SoftTimeBinning", "1"}}, 0, 0, 0, 0},
        {{{"TDC:SoftTimeBinning", "1024"}}, 10, 0, 0, 0},
        {{{"DLD:HardwareBinningX", "4"}, {"DLD:HardwareBinningY", "4"}, {"DLD:HardwareBinningTime", "1"}}, 0, 2, 2, 0},
        {{{"DLD:HardwareBinningX", "2"}, {"DLD:HardwareBinningTime", "256"}}, 0, 1, 0, 8},
        {{{"DLD:HardwareBinningX", "4"},
          {"DLD:HardwareBinningY", "4"},
          {"DLD:HardwareBinningTime", "1"},
          {"DLD:HardwareBinningOld", "1"}},
         0, 4, 4, 1},
        // The old form keeps any value, powers of two or not.
        {{{"DLD:HardwareBinningX", "3"}, {"DLD:HardwareBinningOld", "1"}}, 0, 3, 1, 1},
    };
    for (auto const& c : cases) {
        auto r = read(c.pairs);
        EXPECT_EQ(r->tdc.soft_binning_shift, c.soft_shift);
        EXPECT_EQ(r->dld.bin.x, c.x);
        EXPECT_EQ(r->dld.bin.y, c.y);
        EXPECT_EQ(r->dld.bin.t, c.t);
    }
}

TEST(TypedRecords, BinningToShiftRefusesNonPowersOfTwo) {
    EXPECT_EQ(binning_to_shift(1), 0);
    EXPECT_EQ(binning_to_shift(2), 1);
    // The largest power of two that a 32-bit int can hold.
    EXPECT_EQ(binning_to_shift(1 << 30), 30);
    // Covers zero, a negative number, small values between powers and the one just below 1024.
    for (int b : {0, -2, 3, 6, 1023}) {
        EXPECT_THROW(binning_to_shift(b), BinningNotPowerOfTwo) << b;
    }
}

TEST(TypedRecords, RefusedSettingsGiveTheirCodeAndText) {
    struct Case {
        KeyValues pairs;
        int code;
        const char* text;
    };
    // The channel and chip count messages carry no number in brackets, unlike the others in the
    // table. Those bracketed numbers are part of the compared text, so they must not change.
    const char* const channel_text = "src/DLD: DLD:TDCChannelFor* must lie between 0 and 255";
    const char* const count_text = "src/DLD: TDC:GpxCount must lie between 0 and 64";
    const Case cases[] = {
        {{{"device:det_type", "5DDLD"}}, -7, "src/DLD[2135]: device type is not supported"},
        {{{"TDC:SoftTimeBinning", "3"}}, -41, "src/DLD[2441]: Cannot apply binning"},
        {{{"TDC:SoftTimeBinning", "0"}}, -41, "src/DLD[2441]: Cannot apply binning"},
        {{{"TDC:SoftTimeBinning", "-8"}}, -41, "src/DLD[2441]: Cannot apply binning"},
        {{{"DLD:HardwareBinningX", "3"}}, -41, "src/DLD[2553]: Cannot apply binning"},
        {{{"DLD:HardwareBinningY", "0"}}, -41, "src/DLD[2553]: Cannot apply binning"},
        {{{"DLD:HardwareBinningTime", "12"}}, -41, "src/DLD[2553]: Cannot apply binning"},
        {{{"DLD:TDCChannelForX1", "256"}}, -7, channel_text},
        {{{"DLD:TDCChannelForY2", "-1"}}, -7, channel_text},
        {{{"TDC:GpxCount", "65"}}, -7, count_text},
        {{{"TDC:GpxCount", "-1"}}, -7, count_text},
    };
    for (auto const& c : cases) {
        Refusal const f = refusal_of(c.pairs);
        // front() needs at least one pair in each case. The device type is appended to the
        // helper's copy, so the message still names the setting under test.
        EXPECT_EQ(f.code, c.code) << c.pairs.front().first << "=" << c.pairs.front().second;
        EXPECT_EQ(f.text, c.text) << c.pairs.front().first << "=" << c.pairs.front().second;
    }
    // The edges of the accepted ranges.
    EXPECT_EQ(refusal_of({{"DLD:TDCChannelForX1", "255"}, {"TDC:GpxCount", "64"}}).code, 0);
}

TEST(TypedRecords, ReferenceChannelsAndChronoDepth) {
    auto on = read({{"TDC:ReferenceMeasurement", "1"}, {"TDC:ChronoDepth", "6"}, {"TDC:ReferenceChannel0", "15"},
                    {"TDC:ReferenceChannel1", "16"}, {"TDC:ReferenceChannel2", "0"}});
    EXPECT_TRUE(on->tdc.ref_measurement);
    EXPECT_EQ(on->tdc.chrono_depth, 6);
    // 15 is the last channel accepted as a reference. 16 gives -1, and so does a missing key, so
    // the record does not tell the two apart.
    EXPECT_EQ(on->tdc.ref_channel[0], 15);
    EXPECT_EQ(on->tdc.ref_channel[1], -1);
    EXPECT_EQ(on->tdc.ref_channel[2], 0);
    EXPECT_EQ(on->tdc.ref_channel[3], -1);

    auto off = read({{"TDC:ChronoDepth", "6"}});
    EXPECT_FALSE(off->tdc.ref_measurement);
    // The configured depth of 6 is dropped because the reference measurement is off.
    EXPECT_EQ(off->tdc.chrono_depth, 0);
}

TEST(TypedRecords, FlowFlagsAndTriggerEdgesSetAndClearTheirBits) {
    // The helper read starts from fresh records, so this test builds its own in order to set bits
    // before the configuration is applied.
    Records r;
    r.tdc.output_format.flow_flags = 0xF8 | ZT_FORMAT_FLOW_STATISTICS;  // other bits belong to others
    r.flim.trigger_flags = 0x07 | FLIM_FRAME_RISING;
    auto cfg = make_config({{"device:det_type", "FLIM"},
                            {"TDC:Milliseconds_to_flow", "1"},
                            {"FLIM:PixelTriggerEdge", "1"},
                            {"FLIM:FrameTriggerEdge", "0"}});
    std::unique_ptr<iIniFileStaticTypedConfig> view(iIniFileStaticTypedConfig::create(*cfg));
    ReadConfiguration(*view, *cfg, r.refs());
    // Milliseconds is switched on. The statistics bit is cleared because its key is missing and
    // defaults to off. The bits in 0xF8 pass through.
    EXPECT_EQ(r.tdc.output_format.flow_flags, 0xF8 | ZT_FORMAT_FLOW_MILLISECONDS);
    // The frame bit is cleared by its 0, the pixel bit is set by its 1, and the line bit stays
    // clear because a missing edge counts as falling.
    EXPECT_EQ(r.flim.trigger_flags, 0x07 | FLIM_PIXEL_RISING);
    EXPECT_EQ(r.dev.device_type, DEVTYPE_FLIM);
}

TEST(TypedRecords, SaveBulkIsNeverClearedByTheConfiguration) {
    Records r;
    // The flag has to be set before reading, because a fresh record could not tell cleared from
    // never set.
    r.settings.save_bulk = true;
    auto cfg = make_config({{"device:det_type", "TDC"}, {"control:SaveBulk", "0"}});
    std::unique_ptr<iIniFileStaticTypedConfig> view(iIniFileStaticTypedConfig::create(*cfg));
    ReadConfiguration(*view, *cfg, r.refs());
    EXPECT_TRUE(r.settings.save_bulk);
}

TEST(TypedRecords, DeviceTypeAndCameraNumbers) {
    struct Case {
        const char* type;
        std::int32_t number;
    };
    // Pins the numbers themselves, so renumbering the device types fails here even if the code
    // using them still compiles.
    const Case types[] = {{"TDC", 0}, {"1DDLD", 1}, {"2DDLD", 2}, {"3DDLD", 3}, {"FLIM", 4}, {"DCA", 5},
                          {"SRM", 6}, {"8SDLD", 7}, {"4QDLD", 8}, {"COUNTER1", 9}, {"2DDLDHR", 10}};
    for (auto const& c : types) {
        EXPECT_EQ(read({{"device:det_type", c.type}})->dev.device_type, c.number) << c.type;
    }
    const Case cams[] = {{"NONE", 0}, {"VITA1300", 1}, {"IMX174", 2}, {"IMX426", 3}, {"IMX421", 4}};
    for (auto const& c : cams) {
        // Only the camera key is given. The device type is then TDC, so the camera type does not
        // depend on a particular detector.
        EXPECT_EQ(read({{"CMOS:CmosType", c.type}})->dev.cmos_type, c.number) << c.type;
    }
}

// ------------------------------------------------------------------ apertures and the record

TEST(TypedRecords, ApertureFromConfigSetsOrUpdates) {
    // The keys have no section: the prefix passed to from_config is put directly before the name,
    // as in Q_ and TimeDif1Min.
    auto cfg = make_config({{"Q_TimeDif1Min", "-7"}, {"Q_SumDifMax", "9"}, {"Q_Timeout", "3"}});
    DldParams::Aperture set;
    // A value that is neither the default nor configured, so the two ways of calling from_config
    // give different results for the missing key.
    set.dif2_max = 1;
    set.from_config(*cfg, "Q_", false);
    EXPECT_EQ(set.dif1_min, -7);
    EXPECT_EQ(set.dif2_max, 4095);  // missing: the constructed default
    EXPECT_EQ(set.sum_dif_max, 9);
    EXPECT_EQ(set.timeout, 3);

    DldParams::Aperture upd;
    upd.dif2_max = 1;
    // With true, a missing key leaves the field alone. Fields that have a key are overwritten
    // either way.
    upd.from_config(*cfg, "Q_", true);
    EXPECT_EQ(upd.dif1_min, -7);
    EXPECT_EQ(upd.dif2_max, 1);  // missing: left alone
    EXPECT_EQ(upd.sum_dif_max, 9);
    EXPECT_EQ(upd.timeout, 3);
}

TEST(TypedRecords, ResetRestoresTheDefaultRecord) {
    DldParams d;
    EXPECT_EQ(d.aperture[7].dif1_min, -4096);
    EXPECT_EQ(d.aperture[7].sum_dif_max, 255);
    EXPECT_EQ(d.aperture[7].timeout, 0);
    // One change each in an array element, a plain number and a nested struct, so a reset that
    // skips one kind is noticed.
    d.aperture[3].dif1_max = 5;
    d.stretch_x = 3.0;
    d.roi.size.x = 9;
    d.reset();
    EXPECT_EQ(d.aperture[3].dif1_max, 4095);
    // The constructed stretch is 0.0, not the 1.0 that the view supplies for a missing key.
    EXPECT_EQ(d.stretch_x, 0.0);
    EXPECT_EQ(d.roi.size.x, 0u);
}

// The debug level asks for the line: on standard error, without a prefix, at every log level.
TEST(TypedRecords, DebugLevelNamesTheConfigurationSourceInTheLog) {
    auto quiet = make_config({{"device:det_type", "TDC"}});
    auto loud = make_config({{"device:det_type", "TDC"}, {"control:DebugLevel", "2"}});
    // Without the key the debug level is 0 and the log must stay empty even at INFO.
    EXPECT_CHILD_LOG("INFO", read(*quiet), "");
    for (const char* level : {"SILENT", "ERROR", "INFO"})
        EXPECT_CHILD_LOG(level, read(*loud), "configuration source used: simple configuration\n");
    // Standard output is captured in this process. GetCapturedStdout ends the capture, so it has
    // to be called before any later output is meant to be seen.
    testing::internal::CaptureStdout();
    auto r = read(*loud);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r->settings.debug_level, 2);
}

TEST(TypedRecords, OutOfRangeDoublesBecomeIntMin) {
    // Range checked before each conversion: no undefined double-to-int cast.
    auto r = read({{"DLD:det_size_x", "5000000000"}, {"DLD:det_size_y", "-70"}, {"DLD:TimeDif1Min", "-2000000000"},
                   {"DLD:StretchX", "2"}, {"DCA:SingleDelay", "0x7fffffff"}});
    // 5000000000 is above the int range, which ends at 2147483647, so the guard replaces it with
    // INT_MIN. The next line shows that an ordinary negative value passes unchanged.
    EXPECT_EQ(r->dld.det_size_x, INT_MIN);
    EXPECT_EQ(r->dld.det_size_y, -70);
    EXPECT_EQ(r->dld.offset_x, INT_MIN);  // 4e9 does not fit
    // The largest int just fits, and the hexadecimal spelling is understood.
    EXPECT_EQ(r->settings.dca_single_delay, 2147483647);
}
