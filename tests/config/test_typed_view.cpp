// The typed configuration view: defaults, warnings in reading order, word/number mappings and
// the special reading rules of the TDC, DLD and other sections.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/TypedConfig.h"
#include "support/typed_names.h"
#include "support/typed_support.h"

using config::iIniFileStaticTypedConfig;
using typed_test::empty_view_warnings;
using typed_test::without;
using typed_test::KeyValues;
using typed_test::make_config;
using typed_test::name_of;
using View = std::unique_ptr<iIniFileStaticTypedConfig>;

namespace {

// The second list holds overrides, which take precedence over the first. The configuration handle
// ends with this function, so the view must have read everything by the time create returns.
View view_of(KeyValues const& pairs, KeyValues const& overrides = {}) {
    auto cfg = make_config(pairs, overrides);
    return View(iIniFileStaticTypedConfig::create(*cfg));
}

// Turns a result into text so that one table can hold expectations of different types. A default
// stream prints bool as 0 or 1 and 1.0 as 1, so the table does not check the type of a result,
// only its printed value.
template <class T>
std::string str(T const& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// Receives the answer of channel_shift, which reports through callbacks instead of a return value.
// The flag starts at false, so a query that calls neither function looks like none().
struct Optional final : iOptionalResult<int> {
    bool has = false;
    int v = 0;
    void value(int const& x) override { has = true, v = x; }
    void none() override { has = false; }
};
// The same for channel_mask, which reports unsigned values and therefore needs an object with a
// different base type.
struct OptionalU final : iOptionalResult<unsigned int> {
    bool has = false;
    unsigned int v = 0;
    void value(unsigned int const& x) override { has = true, v = x; }
    void none() override { has = false; }
};

using R = iIniFileStaticTypedConfig::iTdc;

// One row of the defaults table: a label for the failure message, a function that fetches one
// value from a view as text, and the text expected. The getters take the view as an argument, so
// the table can be built before the view exists.
struct Accessor {
    const char* name;
    std::function<std::string(iIniFileStaticTypedConfig const&)> get;
    std::string expected;
};

} // namespace

// Defaults are checked through the public accessors, so this covers both the value stored for a
// missing key and the way it is handed out. When a setting is added to the view, its default
// belongs in this table and its warning in the list behind empty_view_warnings.
TEST(TypedView, EmptyConfigurationGivesEveryDefault) {
    using C = iIniFileStaticTypedConfig const&;
    // Shortens the rows for the read and write windows. The number stands for the window, 0 and 1
    // for reading and 2 and 3 for writing. It captures nothing, so the rows can keep copies of it.
    auto rw = [](C c, int t, bool start) {
        auto const w = static_cast<config::ReadWriteValueType>(t);
        return str(start ? c.tdc().read_write_start(w) : c.tdc().read_write_stop(w));
    };
    // Some defaults mean "not set" and must stay different from a configured value: -1 for modulo,
    // the timeouts and a missing reference channel, and 0 for gpx_count. The two channel rows
    // print the callback flag, so their 0 means that there is no shift or mask, not that its value
    // is 0.
    const std::vector<Accessor> table = {
        {"external_gpx_start", [](C c) { return str(c.tdc().external_gpx_start()); }, "0"},
        {"start_counter", [](C c) { return str(c.tdc().start_counter()); }, "0"},
        {"ref_measure.is_active", [](C c) { return str(c.tdc().ref_measure().is_active()); }, "0"},
        {"ref_measure.size", [](C c) { return str(c.tdc().ref_measure().size()); }, "0"},
        {"ref_measure.pair(0)", [](C c) { return str(c.tdc().ref_measure().pair(0)); }, "-1"},
        {"gpx_mode", [](C c) { return name_of(c.tdc().gpx_mode()); }, "GpxModeR"},
        {"gpx_count", [](C c) { return str(c.tdc().gpx_count()); }, "0"},
        {"subdevice_mask", [](C c) { return str(c.tdc().subdevice_mask()); }, "1"},
        {"ttl_inputs", [](C c) { return str(c.tdc().ttl_inputs()); }, "0"},
        {"chrono_stack.is_active", [](C c) { return str(c.tdc().chrono_stack().is_active()); }, "0"},
        {"chrono_stack.depth", [](C c) { return str(c.tdc().chrono_stack().depth()); }, "0"},
        {"data_flow_off", [](C c) { return str(c.tdc().data_flow_off()); }, "0"},
        {"firmware", [](C c) { return str(c.tdc().firmware()); }, ""},
        {"simulation_filename", [](C c) { return str(c.tdc().simulation_filename()); }, "sim_input.txt"},
        {"bulk_filename", [](C c) { return str(c.tdc().bulk_filename()); }, "bulk.txt"},
        {"read_write_start R1", [=](C c) { return rw(c, 0, true); }, "2"},
        {"read_write_stop R1", [=](C c) { return rw(c, 0, false); }, "4"},
        {"read_write_start R2", [=](C c) { return rw(c, 1, true); }, "2"},
        {"read_write_stop R2", [=](C c) { return rw(c, 1, false); }, "4"},
        {"read_write_start W1", [=](C c) { return rw(c, 2, true); }, "2"},
        {"read_write_stop W1", [=](C c) { return rw(c, 2, false); }, "3"},
        {"read_write_start W2", [=](C c) { return rw(c, 3, true); }, "2"},
        {"read_write_stop W2", [=](C c) { return rw(c, 3, false); }, "3"},
        {"quiet_mode", [](C c) { return str(c.tdc().quiet_mode()); }, "0"},
        {"resolution_adjust", [](C c) { return str(c.tdc().resolution_adjust()); }, "1"},
        {"rd_format", [](C c) { return str(c.tdc().rd_format()); }, "4"},
        {"r_adj 0", [](C c) { return str(c.tdc().r_adj(R::RAdjNumber0())); }, "6424096"},
        {"r_adj 7", [](C c) { return str(c.tdc().r_adj(R::RAdjNumber7())); }, "6424096"},
        {"start_offset1", [](C c) { return str(c.tdc().start_offset1()); }, "1242"},
        {"ref_clock_divider", [](C c) { return str(c.tdc().ref_clock_divider()); }, "7"},
        {"hs_div", [](C c) { return str(c.tdc().hs_div()); }, "180"},
        {"m_set", [](C c) { return str(c.tdc().m_set()); }, "6"},
        {"m_channel_mask", [](C c) { return str(c.tdc().m_channel_mask()); }, "0"},
        {"alu_timeout", [](C c) { return str(c.tdc().alu_timeout()); }, "-1"},
        {"rst_timeout", [](C c) { return str(c.tdc().rst_timeout()); }, "-1"},
        {"start_timer", [](C c) { return str(c.tdc().start_timer()); }, "512"},
        {"extended_time_range", [](C c) { return str(c.tdc().extended_time_range()); }, "0"},
        {"measurement_to_start_sync", [](C c) { return str(c.tdc().measurement_to_start_sync()); }, "0"},
        {"separation_number_I", [](C c) { return str(c.tdc().separation_number_I()); }, "7000"},
        {"separation_number_G", [](C c) { return str(c.tdc().separation_number_G()); }, "10000"},
        {"separation_number_R", [](C c) { return str(c.tdc().separation_number_R()); }, "20000"},
        {"separation_timer", [](C c) { return str(c.tdc().separation_timer()); }, "100"},
        {"start_period", [](C c) { return str(c.tdc().start_period()); }, "0"},
        {"start_stop_rule", [](C c) { return str(c.tdc().start_stop_rule()); }, "0"},
        {"burst value", [](C c) { return str(c.tdc().burst_value().value()); }, "0"},
        {"burst shift", [](C c) { return str(c.tdc().burst_value().shift()); }, "0"},
        {"burst max_period", [](C c) { return str(c.tdc().burst_value().max_period()); }, "500"},
        {"channel_shift(0)", [](C c) { Optional o; c.tdc().channel_shift(0, o); return str(o.has); }, "0"},
        {"channel_mask(0)", [](C c) { OptionalU o; c.tdc().channel_mask(0, o); return str(o.has); }, "0"},
        {"common_shift", [](C c) { return str(c.tdc().common_shift()); }, "0"},
        {"soft_time_binning", [](C c) { return str(c.tdc().soft_time_binning()); }, "1"},
        {"start_falling_edge", [](C c) { return str(c.tdc().start_falling_edge()); }, "0"},
        {"start_divider", [](C c) { return str(c.tdc().start_divider()); }, "0"},
        {"modulo", [](C c) { return str(c.tdc().modulo()); }, "-1"},
        {"new_signs", [](C c) { return str(c.tdc().new_signs()); }, "0"},
        {"n_bytes", [](C c) { return str(c.tdc().n_bytes()); }, "4"},
        {"time_tag", [](C c) { return str(c.tdc().time_tag()); }, "0"},
        {"milliseconds_to_flow", [](C c) { return str(c.tdc().milliseconds_to_flow()); }, "0"},
        {"statistics_to_flow", [](C c) { return str(c.tdc().statistics_to_flow()); }, "0"},
        {"stop_rising_edge_mask", [](C c) { return str(c.tdc().stop_rising_edge_mask()); }, "4294967295"},
        {"stop_falling_edge_mask", [](C c) { return str(c.tdc().stop_falling_edge_mask()); }, "0"},
        {"subdev_to_channel_stride", [](C c) { return str(c.tdc().subdev_to_channel_stride()); }, "0"},

        {"package_sn", [](C c) { return str(c.device().package_sn()); }, ""},
        {"device_count", [](C c) { return str(c.device().device_count()); }, "0"},
        {"device_class", [](C c) { return str(c.device().device_class()); }, "1"},
        {"device_type", [](C c) { return name_of(c.device().device_type()); }, "DeviceType_Undefined"},
        {"serial_num", [](C c) { return str(c.device().serial_num()); }, ""},
        {"eeprom_conf", [](C c) { return str(c.device().eeprom_conf()); }, "0"},

        {"ext_trigger", [](C c) { return str(c.control().ext_trigger()); }, "0"},
        {"iterations", [](C c) { return str(c.control().iterations()); }, "1"},
        {"counter_read", [](C c) { return str(c.control().counter_read()); }, "0"},
        {"debug_level", [](C c) { return str(c.control().debug_level()); }, "0"},
        {"simulation", [](C c) { return str(c.control().simulation()); }, "0"},
        {"save_bulk", [](C c) { return str(c.control().save_bulk()); }, "0"},
        {"dp_type", [](C c) { return str(c.control().dp_type()); }, "0"},
        {"log1level", [](C c) { return name_of(c.control().log1level()); }, "Log1LevelSilent"},
        {"keep_open", [](C c) { return str(c.control().keep_open()); }, "0"},

        {"sd_format", [](C c) { return str(c.dld().sd_format()); }, "1"},
        {"quad TimeDif1Min", [](C c) { return str(c.dld().quad_params().TimeDif1Min); }, "-4096"},
        {"quad TimeDif1Max", [](C c) { return str(c.dld().quad_params().TimeDif1Max); }, "4095"},
        {"quad TimeDif2Min", [](C c) { return str(c.dld().quad_params().TimeDif2Min); }, "-4096"},
        {"quad TimeDif2Max", [](C c) { return str(c.dld().quad_params().TimeDif2Max); }, "4095"},
        {"quad SumDifMin", [](C c) { return str(c.dld().quad_params().SumDifMin); }, "-256"},
        {"quad SumDifMax", [](C c) { return str(c.dld().quad_params().SumDifMax); }, "255"},
        {"quad ShiftX", [](C c) { return str(c.dld().quad_params().ShiftX); }, "0"},
        {"quad ShiftY", [](C c) { return str(c.dld().quad_params().ShiftY); }, "0"},
        {"pix_size_x", [](C c) { return str(c.dld().phys_params().pix_size_x); }, "1"},
        {"pix_size_y", [](C c) { return str(c.dld().phys_params().pix_size_y); }, "1"},
        {"det_size_x", [](C c) { return str(c.dld().phys_params().det_size_x); }, "1"},
        {"det_size_y", [](C c) { return str(c.dld().phys_params().det_size_y); }, "1"},
        {"det_size_t", [](C c) { return str(c.dld().phys_params().det_size_t); }, "1"},
        {"hardware_binning_x", [](C c) { return str(c.dld().hardware_binning_x()); }, "1"},
        {"hardware_binning_y", [](C c) { return str(c.dld().hardware_binning_y()); }, "1"},
        {"hardware_binning_z", [](C c) { return str(c.dld().hardware_binning_z()); }, "1"},
        {"quad_detector", [](C c) { return str(c.dld().quad_detector()); }, "0"},
        {"rawdata_mode_falling_edge_workaround",
         [](C c) { return str(c.dld().rawdata_mode_falling_edge_workaround()); }, "0"},
        {"auto_adapt_rmode_to_gmode", [](C c) { return str(c.dld().auto_adapt_rmode_to_gmode()); }, "0"},
        {"rawdata_mode_startctr_tolerance", [](C c) { return str(c.dld().rawdata_mode_startctr_tolerance()); }, "0"},
        {"multihit_depth", [](C c) { return str(c.dld().multihit_depth()); }, "2"},
        {"stretch_old", [](C c) { return str(c.dld().stretch_old()); }, "0"},
        {"timeout", [](C c) { return str(c.dld().timeout()); }, "0"},
        {"hardware_modulo", [](C c) { return str(c.dld().hardware_modulo()); }, "-1"},
        {"hardware_roi_offset_x", [](C c) { return str(c.dld().hardware_roi_offset_x()); }, "0"},
        {"hardware_roi_offset_y", [](C c) { return str(c.dld().hardware_roi_offset_y()); }, "0"},
        {"hardware_roi_offset_z", [](C c) { return str(c.dld().hardware_roi_offset_z()); }, "0"},
        {"hardware_roi_size_x", [](C c) { return str(c.dld().hardware_roi_size_x()); }, "32768"},
        {"hardware_roi_size_y", [](C c) { return str(c.dld().hardware_roi_size_y()); }, "32768"},
        {"hardware_roi_size_z", [](C c) { return str(c.dld().hardware_roi_size_z()); }, "-1"},
        {"tdc_channel_for_x1", [](C c) { return str(c.dld().tdc_channel_for_x1()); }, "0"},
        {"tdc_channel_for_x2", [](C c) { return str(c.dld().tdc_channel_for_x2()); }, "1"},
        {"tdc_channel_for_y1", [](C c) { return str(c.dld().tdc_channel_for_y1()); }, "2"},
        {"tdc_channel_for_y2", [](C c) { return str(c.dld().tdc_channel_for_y2()); }, "3"},
        {"hardware_binning_old", [](C c) { return str(c.dld().hardware_binning_old()); }, "0"},

        {"single_delay", [](C c) { return str(c.dca().single_delay()); }, "1600"},
        {"max_delay", [](C c) { return str(c.dca().max_delay()); }, "100"},
        {"frame_trigger_edge", [](C c) { return name_of(c.flim().frame_trigger_edge()); }, "EdgeFalling"},
        {"line_trigger_edge", [](C c) { return name_of(c.flim().line_trigger_edge()); }, "EdgeFalling"},
        {"pixel_trigger_edge", [](C c) { return name_of(c.flim().pixel_trigger_edge()); }, "EdgeFalling"},
        {"pixel_trigger_mode", [](C c) { return name_of(c.flim().pixel_trigger_mode()); },
         "PixelTriggerMode_OldStyleInternal"},
        {"xy_swap", [](C c) { return str(c.flim().xy_swap()); }, "0"},
        {"both_way_scan", [](C c) { return str(c.flim().both_way_scan()); }, "0"},
        {"clock_divider", [](C c) { return str(c.i2c().clock_divider()); }, "95"},
        {"hv_module_address", [](C c) { return str(c.i2c().hv_module_address()); }, "128"},
        {"time_modulo", [](C c) { return str(c.histograms().time_modulo()); }, "0"},
        {"time_offset", [](C c) { return str(c.histograms().time_offset()); }, "0"},
        {"cmosType", [](C c) { return name_of(c.cmos().cmosType()); }, "CMOS_NONE"},
    };
    // One view serves all rows. The getters see it as const, so the order of the rows has no
    // influence.
    View v = view_of({});
    for (auto const& a : table) {
        // EXPECT rather than ASSERT, so one wrong default does not hide the others. The row's name
        // is needed in the message, because every row fails at this same line.
        EXPECT_EQ(a.get(*v), a.expected) << a.name;
    }
}

TEST(TypedView, EmptyConfigurationTransformationDefaults) {
    // The result is held by value. The view is a temporary that is gone after this statement, so a
    // reference into it would dangle.
    config::TransformationParams const t = view_of({})->dld().transformation_params();
    // The factors are neutral at 1.0, so an unconfigured transformation scales nothing. The scaled
    // stretch fields are in this group as well: their default is not divided by 100 like a
    // configured number.
    double const ones[] = {t.StretchX, t.StretchY, t.StretchXScaled, t.StretchYScaled, t.StretchBoost,
                           t.StretchBoostAsy, t.Stretch_Xo_0, t.Stretch_Xu_0, t.Stretch_Yl_0, t.Stretch_Yr_0,
                           t.Stretch_Xo_45, t.Stretch_Xu_45, t.Stretch_Yl_45, t.Stretch_Yr_45, t.Smear};
    for (double d : ones) {
        EXPECT_EQ(d, 1.0);
    }
    // The shifts and the rotation are neutral at 0.0. A failure in either loop does not say which
    // field is wrong, so compare the position in the list.
    double const zeros[] = {t.ROffsetX, t.ROffsetY, t.RotationPhi, t.Offset_Xo_0, t.Offset_Xu_0, t.Offset_Yl_0,
                            t.Offset_Yr_0, t.Offset_Xo_45, t.Offset_Xu_45, t.Offset_Yl_45, t.Offset_Yr_45};
    for (double d : zeros) {
        EXPECT_EQ(d, 0.0);
    }
    // With a strength of 0 the other radial values still have defaults of their own, and none of
    // them is 0.
    EXPECT_EQ(t.RStrength, 0);
    EXPECT_EQ(t.RFactor, 2.0);
    EXPECT_EQ(t.RMin, 200000.0);
    EXPECT_EQ(t.RCut, 200000.0);
}

// This pins the full list of warnings and its order. Other tests build their expected logs by
// taking lines out of the same list with without(), so if this test fails, look at it first: their
// failures may only follow from this one.
TEST(TypedView, EmptyConfigurationWarnsForEveryKeyInReadingOrder) {
    // The numbered keys, TDC:One_Gpx, DLD:StretchOld, the transformation keys and
    // CMOS:CmosType never warn; the read/write keys warn under their group's name.
    EXPECT_VIEW_WARNINGS(KeyValues{}, empty_view_warnings());
}

TEST(TypedView, OverrideWinsOverLoadedPair) {
    // The same key is given in both lists with different numbers, neither of them the default of
    // 4, so the result shows clearly where it came from.
    View v = view_of({{"TDC:RD_Format", "2"}}, {{"TDC:RD_Format", "6"}});
    EXPECT_EQ(v->tdc().rd_format(), 6);
    // A bad override hides a good loaded value: the default, not the pair.
    View bad = view_of({{"TDC:RD_Format", "2"}}, {{"TDC:RD_Format", "abc"}});
    // 4 is the default. Falling back on the loaded pair would give 2, so a bad override does not
    // uncover the value beneath it.
    EXPECT_EQ(bad->tdc().rd_format(), 4);
}

// Values such as modes and edges are handed out as references to shared objects, one for each
// meaning. Code may therefore compare them by address, also between views, and a view that made
// its own copies would break such comparisons.
TEST(TypedView, ValueObjectsAreSharedAcrossViews) {
    // The device type is written in lower case here and in upper case for the second view. Both
    // spellings must lead to the same object, not just to equal ones.
    View a = view_of({{"TDC:GPX_Mode", "I"}, {"device:det_type", "flim"}, {"FLIM:LineTriggerEdge", "1"}});
    View b = view_of({{"TDC:GPX_Mode", "I"}, {"device:det_type", "FLIM"}, {"FLIM:LineTriggerEdge", "1"}});
    EXPECT_EQ(&a->tdc().gpx_mode(), &b->tdc().gpx_mode());
    EXPECT_EQ(&a->device().device_type(), &b->device().device_type());
    // Neither view sets a log level, so this compares defaults: they come from the shared objects
    // too. The same holds for the pixel trigger mode below.
    EXPECT_EQ(&a->control().log1level(), &b->control().log1level());
    EXPECT_EQ(&a->flim().line_trigger_edge(), &b->flim().line_trigger_edge());
    EXPECT_EQ(&a->flim().pixel_trigger_mode(), &b->flim().pixel_trigger_mode());
    // Falling and rising are different objects of the same family.
    EXPECT_NE(&a->flim().line_trigger_edge(), &a->flim().frame_trigger_edge());
}

// ------------------------------------------------------------------ mappings

struct MappingCase {
    const char* key;
    const char* text;  // nullptr: key missing
    std::string expected;
    // 0 or 1. A key that can never warn has 0 here even if its text is not recognised.
    int warnings;
    bool check_log = false;  // each log check costs a fresh process: the telling cases only
};

namespace {
// Finds the accessor that belongs to a key and names the object it returns. The branches must
// cover each key used in the table.
std::string mapped(iIniFileStaticTypedConfig const& v, std::string const& key) {
    if (key == "TDC:GPX_Mode") return name_of(v.tdc().gpx_mode());
    if (key == "device:det_type") return name_of(v.device().device_type());
    if (key == "control:Log1Level") return name_of(v.control().log1level());
    if (key == "FLIM:FrameTriggerEdge") return name_of(v.flim().frame_trigger_edge());
    if (key == "FLIM:LineTriggerEdge") return name_of(v.flim().line_trigger_edge());
    if (key == "FLIM:PixelTriggerEdge") return name_of(v.flim().pixel_trigger_edge());
    if (key == "FLIM:PixelTriggerMode") return name_of(v.flim().pixel_trigger_mode());
    if (key == "CMOS:CmosType") return name_of(v.cmos().cmosType());
    // A key without a branch ends here. As no row expects this text, a new key that was forgotten
    // above fails its comparison instead of passing unnoticed.
    return "?";
}
} // namespace

// Covers two things for each setting: which texts are recognised, and whether an unrecognised one
// is reported. The settings differ in both, so the rules of one must not be carried over to
// another.
TEST(TypedView, WordsAndNumbersMapOntoValueObjects) {
    // Device types ignore case, but a trailing blank makes them unknown. GPX modes, log levels and
    // camera types are matched exactly, so "i", "debug1" and "imx174" fall back on the default. Of
    // these only the GPX mode warns: an unknown log level is silent although a missing one is
    // reported, and the camera type is silent in both cases. Edges accept 0 and 1 and the pixel
    // trigger mode 0 to 6; anything else gives the default and a warning.
    const MappingCase cases[] = {
        {"TDC:GPX_Mode", "R", "GpxModeR", 0, true},
        {"TDC:GPX_Mode", "I", "GpxModeI", 0},
        {"TDC:GPX_Mode", "G", "GpxModeG", 0},
        {"TDC:GPX_Mode", "M", "GpxModeM", 0},
        {"TDC:GPX_Mode", "i", "GpxModeR", 1, true},
        {"TDC:GPX_Mode", nullptr, "GpxModeR", 1, true},
        {"device:det_type", "TDC", "DeviceType_TDC", 0},
        {"device:det_type", "srm", "DeviceType_SRM", 0},
        {"device:det_type", "1ddld", "DeviceType_1DDLD", 0},
        {"device:det_type", "2DDLD", "DeviceType_2DDLD", 0},
        {"device:det_type", "3DDLD", "DeviceType_3DDLD", 0},
        {"device:det_type", "8sdld", "DeviceType_8SDLD", 0},
        {"device:det_type", "4QDLD", "DeviceType_4QDLD", 0},
        {"device:det_type", "Flim", "DeviceType_FLIM", 0},
        {"device:det_type", "dca", "DeviceType_DCA", 0},
        {"device:det_type", "Counter1", "DeviceType_Counter1", 0},
        {"device:det_type", "2ddldhr", "DeviceType_2DDLDHR", 0, true},
        {"device:det_type", "2ddldhr ", "DeviceType_Undefined", 1, true},
        {"device:det_type", nullptr, "DeviceType_Undefined", 1},
        {"control:Log1Level", "SILENT", "Log1LevelSilent", 0},
        {"control:Log1Level", "ERROR", "Log1LevelError", 0},
        {"control:Log1Level", "INFO", "Log1LevelInfo", 0},
        {"control:Log1Level", "DEBUG1", "Log1LevelDebug1", 0},
        {"control:Log1Level", "DEBUG2", "Log1LevelDebug2", 0},
        {"control:Log1Level", "DEBUG3", "Log1LevelDebug3", 0},
        {"control:Log1Level", "DEBUG", "Log1LevelDebug", 0},
        {"control:Log1Level", "debug1", "Log1LevelSilent", 0, true},
        {"control:Log1Level", nullptr, "Log1LevelSilent", 1, true},
        {"FLIM:FrameTriggerEdge", "1", "EdgeRising", 0},
        {"FLIM:FrameTriggerEdge", "0", "EdgeFalling", 0},
        {"FLIM:LineTriggerEdge", "1", "EdgeRising", 0, true},
        {"FLIM:LineTriggerEdge", "2", "EdgeFalling", 1, true},
        {"FLIM:PixelTriggerEdge", "up", "EdgeFalling", 1, true},
        {"FLIM:PixelTriggerEdge", nullptr, "EdgeFalling", 1},
        {"FLIM:PixelTriggerMode", "0", "PixelTriggerMode_OldStyleInternal", 0},
        {"FLIM:PixelTriggerMode", "1", "PixelTriggerMode_NoDataCorrection", 0},
        {"FLIM:PixelTriggerMode", "2", "PixelTriggerMode_TableFromDataFlow", 0},
        {"FLIM:PixelTriggerMode", "3", "PixelTriggerMode_TableFromDataFlowToUser", 0},
        {"FLIM:PixelTriggerMode", "4", "PixelTriggerMode_TableFromDataFlowToFile", 0},
        {"FLIM:PixelTriggerMode", "5", "PixelTriggerMode_TableFromFile", 0, true},
        {"FLIM:PixelTriggerMode", "6", "PixelTriggerMode_TableFromUser", 0},
        {"FLIM:PixelTriggerMode", "7", "PixelTriggerMode_OldStyleInternal", 1, true},
        {"FLIM:PixelTriggerMode", "-1", "PixelTriggerMode_OldStyleInternal", 1, true},
        {"CMOS:CmosType", "VITA1300", "CMOS_VITA1300", 0},
        {"CMOS:CmosType", "IMX174", "CMOS_IMX174", 0},
        {"CMOS:CmosType", "IMX426", "CMOS_IMX426", 0},
        {"CMOS:CmosType", "IMX421", "CMOS_IMX421", 0, true},
        {"CMOS:CmosType", "imx174", "CMOS_NONE", 0, true},
        {"CMOS:CmosType", "NONE", "CMOS_NONE", 0},
        {"CMOS:CmosType", nullptr, "CMOS_NONE", 0},
    };
    // A key that maps without complaint drops its line from the empty configuration's log;
    // one that is refused keeps exactly that one line. The logs are checked first: each check
    // re-runs this test in a fresh process up to the check.
    for (auto const& c : cases) {
        // Rows without the flag are still checked for their value in the second loop, but their
        // warning count is not compared.
        if (!c.check_log) continue;
        KeyValues pairs;
        // A null text leaves the list empty, so the key is really missing. That is not the same as
        // giving it an empty text.
        if (c.text) pairs.emplace_back(c.key, c.text);
        // The std::string makes this a comparison of characters. Two plain character pointers
        // would be compared by address.
        bool const never_warns = c.key == std::string("CMOS:CmosType");
        // The camera type has no line in the empty configuration's log, so there is nothing to
        // take out and the full list is expected whether its text is recognised or not. For other
        // keys, 0 warnings means one line less. For "debug1" that line goes as well, although the
        // value falls back on the default.
        auto const expected =
            c.warnings == 0 && !never_warns ? without(empty_view_warnings(), {c.key}) : empty_view_warnings();
        // Adds the row to each failure message until the end of this pass of the loop. The
        // brackets around the choice are needed, because + binds more tightly than the question
        // mark.
        SCOPED_TRACE(std::string(c.key) + "=" + (c.text ? c.text : "(missing)"));
        EXPECT_VIEW_WARNINGS(pairs, expected);
    }
    // All rows are checked here, in this process, and each gets its own view. This loop stays
    // after the log checks, so that the fresh processes do not run it first.
    for (auto const& c : cases) {
        KeyValues pairs;
        if (c.text) pairs.emplace_back(c.key, c.text);
        View v = view_of(pairs);
        // The text can be null for a missing key, and streaming a null character pointer is
        // undefined, hence the replacement word in the message.
        EXPECT_EQ(mapped(*v, c.key), c.expected) << c.key << "=" << (c.text ? c.text : "(missing)");
    }
}
