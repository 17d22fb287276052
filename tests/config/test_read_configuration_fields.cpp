// Configuration reading copies every key into its own field: each key gets a value no other
// key of its kind has, so a field filled from a neighbour's key (a swapped pair) shows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/TypedConfig.h"
#include "device/Params.h"
#include "support/param_records.h"
#include "support/typed_support.h"

namespace {

using Records = fake::ParamRecordSet;

// One value per key, picked so that the field it ends up in can be recognised. The numbers 301 to
// 516 are left free for the numbered keys that the test adds. Fractions are multiples of a
// quarter, which float and double hold exactly, so the comparison needs no tolerance. Some entries
// are alternatives: the three TDC:SeparationNumber keys differ so that the one chosen by GPX_Mode
// can be told apart. A new key needs an unused value here and a row in the table of expected
// fields.
const typed_test::KeyValues distinct_pairs = {
    {"device:det_type", "TDC"}, {"device:sn", "SN-7"}, {"device:dev_class", "9"}, {"device:dev_count", "3"},
    {"control:ext_trigger", "1"}, {"control:iterations", "801"}, {"control:keep_open", "1"},
    {"control:SaveBulk", "1"}, {"control:Simulation", "0"},
    {"histograms:time_modulo", "811"}, {"histograms:time_offset", "-812"},
    {"TDC:GPX_Mode", "R"}, {"TDC:GpxCount", "3"}, {"TDC:QuietMode", "1"},
    {"TDC:Measurement_to_Start_Sync", "0"}, {"TDC:SubdeviceMask", "615"}, {"TDC:TimeBinCorr", "707"},
    {"TDC:StartOff1", "602"}, {"TDC:RefClkDiv", "603"}, {"TDC:HSDiv", "604"}, {"TDC:MSet", "605"},
    {"TDC:MChMask", "606"}, {"TDC:AluTimeout", "607"}, {"TDC:RstTimeout", "608"},
    {"TDC:ResolutionAdjust", "0"}, {"TDC:Start_Falling_Edge", "1"},
    {"TDC:Stop_Rising_Edge_Mask", "0x1234"}, {"TDC:Stop_Falling_Edge_Mask", "0x5678"},
    {"TDC:SubdevToChannelStride", "614"}, {"TDC:Start_Divider", "612"}, {"TDC:NewSigns", "1"},
    {"TDC:TimeTag", "0"}, {"TDC:nBytes", "8"}, {"TDC:RD_Format", "5"},
    {"TDC:Statistics_to_flow", "0"}, {"TDC:Milliseconds_to_flow", "1"}, {"TDC:TTL_Inputs", "1"},
    {"TDC:ChronoStack", "1"}, {"TDC:ChronoDepth", "7"}, {"TDC:Data_Flow_Off", "0"}, {"TDC:CommonShift", "611"},
    {"TDC:chmask", "0x00030201"}, {"TDC:firmware", "fw-7.bit"}, {"TDC:SimulationDataFile", "sim-7.txt"},
    {"TDC:BulkDataFile", "bulk-7.txt"},
    {"TDC:SimulStartCount", "701"}, {"TDC:SimulStartPeriod", "702"}, {"TDC:SimulStartDelay", "703"},
    {"TDC:SimulTrainCount", "704"}, {"TDC:SimulTrainPeriod", "705"}, {"TDC:SimulStartMask", "706"},
    {"TDC:Ext_Gpx_Start", "0"}, {"TDC:ReferenceMeasurement", "1"}, {"TDC:ReferenceChannel0", "9"},
    {"TDC:ReferenceChannel1", "4"}, {"TDC:StartTimer", "601"}, {"TDC:SoftTimeBinning", "8"},
    {"TDC:ExtendedTimeRange", "1"}, {"TDC:SeparationNumber_R", "20001"}, {"TDC:SeparationNumber_I", "7001"},
    {"TDC:SeparationNumber_G", "10001"}, {"TDC:SeparationTimer", "609"}, {"TDC:StartCounter", "1"},
    {"TDC:StartPeriod", "1001"}, {"TDC:StartStopRule", "2"}, {"TDC:BurstValue", "616"},
    {"TDC:BurstShift", "617"}, {"TDC:BurstMaxPeriod", "618"}, {"TDC:Modulo", "613"},
    {"DLD:MultiHitDepth", "4"}, {"DLD:SD_Format", "2"}, {"DLD:x4DLD", "1"},
    {"DLD:RawdataModeFallingEdgeWorkaround", "0"}, {"DLD:RawdataModeStartctrTolerance", "910"},
    {"DLD:pix_size_x", "1.25"}, {"DLD:pix_size_y", "1.75"}, {"DLD:det_size_x", "921"},
    {"DLD:det_size_y", "922"}, {"DLD:det_size_t", "923"},
    {"DLD:StretchX", "2.5"}, {"DLD:StretchY", "3.5"}, {"DLD:StretchBoost", "4.5"}, {"DLD:StretchBoostAsy", "5.5"},
    {"DLD:Stretch_Xo_0", "6.5"}, {"DLD:Offset_Xo_0", "7.5"}, {"DLD:Stretch_Xu_0", "8.5"},
    {"DLD:Offset_Xu_0", "9.5"}, {"DLD:Stretch_Yl_0", "10.5"}, {"DLD:Offset_Yl_0", "11.5"},
    {"DLD:Stretch_Yr_0", "12.5"}, {"DLD:Offset_Yr_0", "13.5"}, {"DLD:Stretch_Xo_45", "14.5"},
    {"DLD:Offset_Xo_45", "15.5"}, {"DLD:Stretch_Xu_45", "16.5"}, {"DLD:Offset_Xu_45", "17.5"},
    {"DLD:Stretch_Yl_45", "18.5"}, {"DLD:Offset_Yl_45", "19.5"}, {"DLD:Stretch_Yr_45", "20.5"},
    {"DLD:Offset_Yr_45", "21.5"}, {"DLD:Smear", "24.5"}, {"DLD:RMin", "25.5"}, {"DLD:ROffsetX", "26.5"},
    {"DLD:ROffsetY", "27.5"}, {"DLD:RFactor", "28.5"}, {"DLD:RStrength", "29"}, {"DLD:RotationPhi", "30.5"},
    {"DLD:RCut", "31.5"},
    {"DLD:TimeDif1Min", "-901"}, {"DLD:TimeDif1Max", "902"}, {"DLD:TimeDif2Min", "-903"},
    {"DLD:TimeDif2Max", "904"}, {"DLD:SumDifMin", "-905"}, {"DLD:SumDifMax", "906"}, {"DLD:ShiftX", "907"},
    {"DLD:ShiftY", "908"}, {"DLD:Timeout", "909"},
    {"DLD:HardwareBinningOld", "1"}, {"DLD:HardwareBinningX", "211"}, {"DLD:HardwareBinningY", "212"},
    {"DLD:HardwareBinningTime", "213"}, {"DLD:HardwareModulo", "911"}, {"DLD:HardwareRoiOffsetX", "912"},
    {"DLD:HardwareRoiOffsetY", "913"}, {"DLD:HardwareRoiOffsetTime", "914"}, {"DLD:HardwareRoiSizeX", "915"},
    {"DLD:HardwareRoiSizeY", "916"}, {"DLD:HardwareRoiSizeTime", "917"},
    {"DLD:TDCChannelForX1", "11"}, {"DLD:TDCChannelForX2", "12"}, {"DLD:TDCChannelForY1", "13"},
    {"DLD:TDCChannelForY2", "14"},
    {"DCA:MaxDelay", "951"}, {"DCA:SingleDelay", "952"},
    {"FLIM:PixelTriggerMode", "3"}, {"FLIM:FrameTriggerEdge", "1"}, {"FLIM:LineTriggerEdge", "0"},
    {"FLIM:PixelTriggerEdge", "1"}, {"FLIM:XY_Swap", "0"}, {"FLIM:BothWayScan", "1"},
    {"CMOS:CmosType", "IMX426"},
};

} // namespace

// Runs one configuration through ReadConfiguration and then checks the records it fills. Plain
// numbers go through one table; strings, arrays and lists are checked after it. A failure names
// the field, and the wrong number points to the key that was read: 613 in uiModulo would mean that
// it was filled from TDC:Modulo instead of histograms:time_modulo, whose value is 811.
TEST(TypedRecords, EveryFieldTakesItsOwnKey) {
    // Works on a copy, because the shared table is const and the numbered keys are generated
    // rather than written out.
    std::vector<std::pair<std::string, std::string>> pairs = distinct_pairs;
    // TDC:R_Adj0 to TDC:R_Adj7 get 301 to 308, so the value gives away the index: 304 in slot 4
    // would mean that the slots are off by one.
    for (int k = 0; k < 8; ++k)
        pairs.emplace_back("TDC:R_Adj" + std::to_string(k), std::to_string(301 + k));
    // The order here fixes the expected order of rw_values, first the four RDN keys and then the
    // four WRN keys. WRN1Start is at index 4, gets 405 and must arrive in rw_values[4], so the
    // names may not be sorted or regrouped.
    const char* rw[8] = {"RDN1Start", "RDN1Stop", "RDN2Start", "RDN2Stop",
                         "WRN1Start", "WRN1Stop", "WRN2Start", "WRN2Stop"};
    for (int k = 0; k < 8; ++k)
        pairs.emplace_back(std::string("TDC:") + rw[k], std::to_string(401 + k));
    // Sixteen channels, the same number as channel_count in the table below; TDC:ch11, for
    // example, gets 512.
    for (int c = 0; c < 16; ++c)
        pairs.emplace_back("TDC:ch" + std::to_string(c), std::to_string(501 + c));
    // The pairs have to be complete before this call, since the loops above change only the local
    // list.
    auto cfg = typed_test::make_config(pairs);
    // The set holds the records; refs() hands them to ReadConfiguration to fill in place, and the
    // names bound below refer to the same storage.
    Records r;
    // create returns a raw pointer, and the unique_ptr takes over its deletion. Being declared
    // after cfg, the view is destroyed first, so it does not outlive this function's hold on the
    // store it was built from.
    std::unique_ptr<config::iIniFileStaticTypedConfig> view(config::iIniFileStaticTypedConfig::create(*cfg));
    // Zero is the answer for success. The check is fatal because after a refusal the records could
    // hold a mixture of read and untouched fields, and the table would report noise.
    ASSERT_EQ(ReadConfiguration(*view, *cfg, r.refs()), 0);
    const TdcParams& t = r.tdc;
    const DldParams& d = r.dld;
    const DeviceSettings& s = r.settings;
    // The TimeDif, SumDif and Timeout keys of the DLD section land in the first aperture, so index
    // 0 is the one looked at.
    const DldParams::Aperture& a = d.aperture[0];

    struct Field {
        const char* name;
        // Values are compared as double so that flags, enums, signed and unsigned integers and
        // fractions fit one table. 32-bit integers convert exactly: 0xFFFFFFF0 stays 4294967280
        // and -901 keeps its sign.
        double got, want;
    };
    // Several rows expect a converted value, not the text of the key. GPX_Mode "R" gives gpx_mode
    // 1 and selects separation_number 20001 from the _R key over 7001 and 10001. SoftTimeBinning 8
    // becomes the shift 3, as 2^3 = 8. flow_flags holds just the milliseconds bit, because the
    // statistics key is 0, and trigger_flags lacks a line bit because LineTriggerEdge is 0. The
    // channel roles turn the mapping round: TDCChannelForX1 = 11 makes channel 11 carry role 0,
    // and TDCChannelForY2 = 14 gives channel 14 role 3.
    const Field fields[] = {
        {"device_type", double(r.dev.device_type), DEVTYPE_TDC},
        {"device_class", double(r.dev.device_class), 9},
        {"device_count", double(r.dev.device_count), 3},
        {"cmos_type", double(r.dev.cmos_type), 3},
        {"gpx_mode_flags", double(t.gpx_mode_flags), 0x2},
        {"iterations", double(s.iterations), 801},
        {"keep_open", double(s.keep_open), 1},
        {"save_bulk", double(s.save_bulk), 1},
        {"simulation", double(s.simulation), 0},
        {"multihit_depth", double(s.multihit_depth), 4},
        {"uiModulo", double(d.uiModulo), 811},
        {"iTimeOffset", double(d.iTimeOffset), -812},
        {"gpx_count", double(t.gpx_count), 3},
        {"subdevice_mask", double(s.subdevice_mask), 615},
        {"time_bin_corr", double(s.time_bin_corr), 707},
        {"gpx_mode", double(t.gpx_mode), 1},
        {"channel_count", double(t.channel_count), 16},
        {"m_mode", double(t.m_mode), 1},
        {"m_channel_mask", double(t.m_channel_mask), 606},
        {"alu_timeout", double(t.alu_timeout), 607},
        {"rst_timeout", double(t.rst_timeout), 608},
        {"start_offset1", double(t.start_offset1), 602},
        {"ref_clock_divider", double(t.ref_clock_divider), 603},
        {"hs_div", double(t.hs_div), 604},
        {"m_set", double(t.m_set), 605},
        {"resolution_adjust", double(t.resolution_adjust), 0},
        {"start_falling_edge", double(t.start_falling_edge), 1},
        {"stop_rising_edge_mask", double(t.stop_rising_edge_mask), 0x1234},
        {"stop_falling_edge_mask", double(t.stop_falling_edge_mask), 0x5678},
        {"subdev_to_channel_stride", double(t.subdev_to_channel_stride), 614},
        {"start_divider", double(t.start_divider), 612},
        {"new_signs", double(t.new_signs), 1},
        {"exposure_end_sign", double(t.exposure_end_sign), 0xFFFFFFF0u},
        {"time_tag", double(t.time_tag), 0},
        {"n_bytes", double(t.n_bytes), 8},
        {"iFormat", double(d.iFormat), 2},
        {"rd_format", double(t.rd_format), 5},
        {"flow_flags", double(t.output_format.flow_flags), ZT_FORMAT_FLOW_MILLISECONDS},
        {"ttl_inputs", double(t.ttl_inputs), 1},
        {"quad_detector", double(d.quad_detector), 1},
        {"falling_edge_workaround", double(d.rawdata_mode_falling_edge_workaround), 0},
        {"startctr_tolerance", double(d.rawdata_mode_startctr_tolerance), 910},
        {"pix_size_x", d.pix_size_x, 1.25},
        {"pix_size_y", d.pix_size_y, 1.75},
        {"det_size_x", double(d.det_size_x), 921},
        {"det_size_y", double(d.det_size_y), 922},
        {"det_size_t", double(d.det_size_t), 923},
        {"stretch_x", d.stretch_x, 2.5},
        {"stretch_y", d.stretch_y, 3.5},
        {"stretch_boost", d.stretch_boost, 4.5},
        {"stretch_boost_asy", d.stretch_boost_asy, 5.5},
        {"stretch_xo_0", d.stretch_xo_0, 6.5},
        {"offset_xo_0", d.offset_xo_0, 7.5},
        {"stretch_xu_0", d.stretch_xu_0, 8.5},
        {"offset_xu_0", d.offset_xu_0, 9.5},
        {"stretch_yl_0", d.stretch_yl_0, 10.5},
        {"offset_yl_0", d.offset_yl_0, 11.5},
        {"stretch_yr_0", d.stretch_yr_0, 12.5},
        {"offset_yr_0", d.offset_yr_0, 13.5},
        {"stretch_xo_45", d.stretch_xo_45, 14.5},
        {"offset_xo_45", d.offset_xo_45, 15.5},
        {"stretch_xu_45", d.stretch_xu_45, 16.5},
        {"offset_xu_45", d.offset_xu_45, 17.5},
        {"stretch_yl_45", d.stretch_yl_45, 18.5},
        {"offset_yl_45", d.offset_yl_45, 19.5},
        {"stretch_yr_45", d.stretch_yr_45, 20.5},
        {"offset_yr_45", d.offset_yr_45, 21.5},
        {"smear", d.smear, 24.5},
        {"r_min", d.r_min, 25.5},
        {"r_offset_x", d.r_offset_x, 26.5},
        {"r_offset_y", d.r_offset_y, 27.5},
        {"r_factor", d.r_factor, 28.5},
        {"r_strength", double(d.r_strength), 29},
        {"rotation_phi", d.rotation_phi, 30.5},
        {"r_cut", d.r_cut, 31.5},
        {"dif1_min", double(a.dif1_min), -901},
        {"dif1_max", double(a.dif1_max), 902},
        {"dif2_min", double(a.dif2_min), -903},
        {"dif2_max", double(a.dif2_max), 904},
        {"sum_dif_min", double(a.sum_dif_min), -905},
        {"sum_dif_max", double(a.sum_dif_max), 906},
        {"timeout", double(a.timeout), 909},
        {"shift_x", double(d.shift_x), 907},
        {"shift_y", double(d.shift_y), 908},
        {"offset_x", double(d.offset_x), 2252},  // -(-901 * 2.5), truncated
        {"offset_y", double(d.offset_y), 3160},  // -(-903 * 3.5), truncated
        {"chrono_stack", double(t.chrono_stack), 1},
        {"data_flow_off", double(t.data_flow_off), 0},
        {"common_shift", double(t.common_shift), 611},
        {"simul_start_count", double(t.simul_start_count), 701},
        {"simul_start_period", double(t.simul_start_period), 702},
        {"simul_start_delay", double(t.simul_start_delay), 703},
        {"simul_train_count", double(t.simul_train_count), 704},
        {"simul_train_period", double(t.simul_train_period), 705},
        {"simul_start_mask", double(t.simul_start_mask), 706},
        {"external_gpx_start", double(t.external_gpx_start), 0},
        {"ref_measurement", double(t.ref_measurement), 1},
        {"ref_channel[0]", double(t.ref_channel[0]), 9},
        {"ref_channel[1]", double(t.ref_channel[1]), 4},
        {"start_timer", double(t.start_timer), 601},
        {"soft_binning_shift", double(t.soft_binning_shift), 3},
        {"chrono_depth", double(t.chrono_depth), 7},
        {"extended_time_range", double(s.extended_time_range), 1},
        {"separation_number", double(t.separation_number), 20001},
        {"separation_timer", double(t.separation_timer), 609},
        {"configured_start_period", double(t.configured_start_period), 1001},
        {"start_stop_rule", double(t.start_stop_rule), 2},
        {"burst.value", double(r.burst.value), 616},
        {"burst.shift", double(r.burst.shift), 617},
        {"burst.max_period", double(r.burst.max_period), 618},
        {"dca_max_delay", double(s.dca_max_delay), 951},
        {"dca_single_delay", double(s.dca_single_delay), 952},
        {"configured_pixel_trigger_mode", double(r.flim.configured_pixel_trigger_mode), 3},
        {"trigger_flags", double(r.flim.trigger_flags), FLIM_FRAME_RISING | FLIM_PIXEL_RISING},
        {"xy_swap", double(r.flim.xy_swap), 0},
        {"both_way_scan", double(r.flim.both_way_scan), 1},
        {"configured_modulo", double(t.configured_modulo), 613},
        {"bin.x", double(d.bin.x), 211},
        {"bin.y", double(d.bin.y), 212},
        {"bin.t", double(d.bin.t), 213},
        {"hw_modulo", double(d.hw_modulo), 911},
        {"roi.offset.x", double(d.roi.offset.x), 912},
        {"roi.offset.y", double(d.roi.offset.y), 913},
        {"roi.offset.t", double(d.roi.offset.t), 914},
        {"roi.size.x", double(d.roi.size.x), 915},
        {"roi.size.y", double(d.roi.size.y), 916},
        {"roi.size.t", double(d.roi.size.t), 917},
        {"role of channel 11", double(s.channel_roles[11]), 0},
        {"role of channel 12", double(s.channel_roles[12]), 1},
        {"role of channel 13", double(s.channel_roles[13]), 2},
        {"role of channel 14", double(s.channel_roles[14]), 3},
    };
    // Not fatal, so one run lists all the fields that differ; a swapped pair shows as two
    // failures, each with the other's value. Equality is exact, which the chosen fractions permit.
    for (const Field& f : fields)
        EXPECT_EQ(f.got, f.want) << f.name;

    // Text cannot go through the table of doubles. data_file_name is expected from TDC:firmware,
    // "fw-7.bit"; TDC:SimulationDataFile holds "sim-7.txt" and must not end up there in this
    // configuration, where control:Simulation is 0.
    EXPECT_EQ(s.serial, "SN-7");
    EXPECT_EQ(s.data_file_name, "fw-7.bit");
    EXPECT_EQ(s.bulk_file_name, "bulk-7.txt");
    // Each slot is checked against its generated value, using the same offsets as the loops that
    // made the keys; the two must be changed together.
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(t.r_adj[k], 301 + k) << "r_adj " << k;
        EXPECT_EQ(t.rw_values[k], 401 + k) << "rw_values " << k;
    }
    // Fatal, since the loop indexes the vector up to 15 and would read past the end of a shorter
    // one. A longer one is refused as well.
    ASSERT_EQ(t.channel_shifts.size(), 16u);
    for (int c = 0; c < 16; ++c)
        EXPECT_EQ(t.channel_shifts[c], 501 + c) << "channel " << c;
    // TDC:chmask 0x00030201 is taken apart from the lowest byte up: 0x01, 0x02, 0x03. The zero top
    // byte adds no element, so the list has three entries and not four.
    EXPECT_EQ(t.channel_masks, (std::vector<std::uint8_t>{1, 2, 3}));
}
