// Configuration reading of the device core: the typed view copied into the parameter records.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "device/DLD.h"
#include "api/Exception.h"
#include "api/Log.h"
#include "config/IConfiguration.h"
#include "device/Params.h"
#include "device/Printers.h"
#include "config/TypedConfig.h"

// ---------------------------------------------------------------- records

void DldParams::Aperture::from_config(IConfiguration& cfg, const char* prefix, bool update) {
    std::string const p(prefix);
    // The two modes differ in what an absent key does. Here it gives the field its default value,
    // whatever the field held before; in the update path below the field keeps its current value.
    if (!update) {
        // A default-constructed Aperture supplies the fallbacks, so the defaults are kept in one
        // place, the member initialisers.
        Aperture const d;
        timeout = cfg.get_int(p + "Timeout", d.timeout);
        dif1_min = cfg.get_int(p + "TimeDif1Min", d.dif1_min);
        dif1_max = cfg.get_int(p + "TimeDif1Max", d.dif1_max);
        dif2_min = cfg.get_int(p + "TimeDif2Min", d.dif2_min);
        dif2_max = cfg.get_int(p + "TimeDif2Max", d.dif2_max);
        sum_dif_min = cfg.get_int(p + "SumDifMin", d.sum_dif_min);
        sum_dif_max = cfg.get_int(p + "SumDifMax", d.sum_dif_max);
        return;
    }
    // A value nobody configures tells "key absent" apart, so only present keys change a field.
    constexpr int kAbsent = 2147483646;
    // With the prefix "4QDLD:Q3_" and only "4QDLD:Q3_Timeout" configured, timeout changes and the
    // six limits stay. A key whose value equals kAbsent counts as absent.
    auto update_one = [&](char const* name, std::int32_t& field) {
        int const v = cfg.get_int(p + name, kAbsent);
        if (v != kAbsent) {
            field = v;
        }
    };
    update_one("TimeDif1Min", dif1_min);
    update_one("TimeDif1Max", dif1_max);
    update_one("TimeDif2Min", dif2_min);
    update_one("TimeDif2Max", dif2_max);
    update_one("SumDifMin", sum_dif_min);
    update_one("SumDifMax", sum_dif_max);
    update_one("Timeout", timeout);
}

// Assigning a fresh object brings back the defaults of every member, so a field added later is
// covered without a change here.
void DldParams::reset() { *this = DldParams(); }

std::ostream& operator<<(std::ostream& os, DldParams const& p) {
    // The limits printed below come from aperture 0 alone. For a 4QDLD, which fills 16 apertures,
    // the other 15 do not appear in the dump.
    DldParams::Aperture const& a = p.aperture[0];
    os << "DldParams dump: " << std::endl;
    os << "\tsize:\t\t\t" << p.size << std::endl;
    os << "\tbin: \t\t\t" << p.bin << std::endl;
    os << "\troi\t\t\t" << p.roi << std::endl;
    os << "\tiFormat:\t\t" << p.iFormat << std::endl;
    os << "\tformatFieldLength:\t" << p.formatFieldLength << std::endl;
    os << "\tformatMask:\t\t" << p.formatMask << std::endl;
    os << "\tformatOffset1:\t\t" << p.formatOffset1 << std::endl;
    os << "\tformatOffset2:\t\t" << p.formatOffset2 << std::endl;
    os << "\tformatSplitter:\t\t" << p.formatSplitter << std::endl;
    os << "\tuiModulo:\t\t" << p.uiModulo << std::endl;
    os << "\thw_modulo:\t\t" << p.hw_modulo << std::endl;
    os << "\tiTimeOffset\t\t" << p.iTimeOffset << std::endl;
    os << "\tdif1_min:\t\t" << a.dif1_min << std::endl;
    os << "\tdif1_max:\t\t" << a.dif1_max << std::endl;
    os << "\tdif2_min:\t\t" << a.dif2_min << std::endl;
    os << "\tdif2_max:\t\t" << a.dif2_max << std::endl;
    os << "\tsum_dif_min\t\t" << a.sum_dif_min << std::endl;
    os << "\tsum_dif_max\t\t" << a.sum_dif_max << std::endl;
    os << "\tstretch_x:\t\t" << p.stretch_x << std::endl;
    os << "\tstretch_y:\t\t" << p.stretch_y << std::endl;
    os << "\tr_offset_x:\t\t" << p.r_offset_x << std::endl;
    os << "\tr_offset_y:\t\t" << p.r_offset_y << std::endl;
    os << "\tr_min:\t\t\t" << p.r_min << std::endl;
    os << "\tr_factor:\t\t" << p.r_factor << std::endl;
    os << "\tr_strength:\t\t" << p.r_strength << std::endl;
    os << "\troiZeroOffset\t\t" << p.roiZeroOffset << std::endl;
    os << "\tFirstBinThenRoi:\t" << (p.FirstBinThenRoi ? 1 : 0) << std::endl;
    return os;
}

namespace {

// The power-of-two test shared by the soft and the hardware binning: the shift is the
// truncated base-2 logarithm and must reproduce b within 0.1. Values of 0 or less have no
// logarithm and are refused before one is taken.
bool shift_of(int b, int& shift) {
    if (b <= 0) {
        return false;
    }
    // For b = 8 the quotient is 3 and 2^3 gives back 8, so the shift is 3. For b = 12 it is about
    // 3.58, cut to 3, and 8 misses 12 by 4, so the value is refused. b = 1 is valid and gives
    // shift 0.
    int const s = static_cast<int>(std::log(static_cast<double>(b)) / std::log(2.0));
    if (std::fabs(std::ldexp(1.0, s) - b) > 0.1) {
        return false;
    }
    // The output is written on success only; after a refusal the caller's variable still holds its
    // old value.
    shift = s;
    return true;
}

// Truncation toward zero with the range checked first: out of range or NaN gives INT_MIN.
std::int32_t trunc_i32(double v) {
    // Converting a double that does not fit is undefined in C++, hence the test before the cast.
    // The bounds lie one outside the range because truncation follows: 2147483647.9 is still
    // accepted and becomes 2147483647, while 2147483648.0 gives INT_MIN.
    if (std::isnan(v) || v <= -2147483649.0 || v >= 2147483648.0) {
        return INT_MIN;
    }
    return static_cast<std::int32_t>(v);
}

} // namespace

// Throwing form of shift_of: 4 gives 2, while 0, -4 or 6 throws. The exception carries no text;
// ReadConfiguration turns it into an error::BinningSet with a message.
int binning_to_shift(int b) {
    int s = 0;
    if (!shift_of(b, s)) {
        throw BinningNotPowerOfTwo{};
    }
    return s;
}

// ---------------------------------------------------------------- reading

namespace {

using C_t = config::iIniFileStaticTypedConfig;

// The exposure counter is 16 bits wide and counts down to 0: a measurement of 0 exposures
// would never end. The nearest count the board can make is taken instead, and said so.
std::uint16_t countable_iterations(int n) {
    // The clamp has to come before the 16-bit cast: 65536 would otherwise wrap to 0, the very
    // count that must not occur. 0 and negative counts become 1, and 70000 becomes 65535.
    const int taken = std::clamp(n, 1, 65535);
    if (taken != n)
        log<Log1::Error>("control:iterations=%d cannot be counted; %d exposures per measurement are made\n", n, taken);
    return static_cast<std::uint16_t>(taken);
}

struct DeviceTypeReader final : config::iDeviceTypeAcceptor {
    // -1 marks a type that no callback has set. An undefined device type does not leave it at -1
    // but throws, which ends the reading.
    std::int32_t type = -1;
    void accept(config::DeviceType_TDC const&) override { type = DEVTYPE_TDC; }
    void accept(config::DeviceType_SRM const&) override { type = DEVTYPE_SRM; }
    void accept(config::DeviceType_1DDLD const&) override { type = DEVTYPE_1DDLD; }
    void accept(config::DeviceType_2DDLD const&) override { type = DEVTYPE_2DDLD; }
    void accept(config::DeviceType_3DDLD const&) override { type = DEVTYPE_3DDLD; }
    void accept(config::DeviceType_8SDLD const&) override { type = DEVTYPE_8SDLD; }
    void accept(config::DeviceType_4QDLD const&) override { type = DEVTYPE_4QDLD; }
    void accept(config::DeviceType_FLIM const&) override { type = DEVTYPE_FLIM; }
    void accept(config::DeviceType_DCA const&) override { type = DEVTYPE_DCA; }
    void accept(config::DeviceType_Counter1 const&) override { type = DEVTYPE_COUNTER1; }
    void accept(config::DeviceType_2DDLDHR const&) override { type = DEVTYPE_2DDLDHR; }
    void accept(config::DeviceType_Undefined const&) override {
        throw error::Parameter("src/DLD[2135]: device type is not supported");
    }
};

struct GpxModeReader final : config::iGpxModeAcceptor {
    explicit GpxModeReader(TdcParams& t) : tdc(t) {}
    TdcParams& tdc;
    void set(std::int32_t mode, std::uint32_t per_chip) {
        tdc.gpx_mode = mode;
        tdc.channel_count = per_chip * static_cast<std::uint32_t>(tdc.gpx_count);
    }
    void accept(config::GpxModeR const&) override { set(1, 2); }
    void accept(config::GpxModeI const&) override { set(0, 8); }
    void accept(config::GpxModeG const&) override { set(2, 2); }
    void accept(config::GpxModeM const&) override { set(3, 2); }
};

// Turns the mode objects into the numbers 0 to 6 kept in the FLIM record. The starting value 0
// equals the number of OldStyleInternal.
struct PixelTriggerModeReader final : config::iPixelTriggerModeAcceptor {
    std::int32_t mode = 0;
    void accept(config::PixelTriggerMode_OldStyleInternal const&) override { mode = 0; }
    void accept(config::PixelTriggerMode_NoDataCorrection const&) override { mode = 1; }
    void accept(config::PixelTriggerMode_TableFromDataFlow const&) override { mode = 2; }
    void accept(config::PixelTriggerMode_TableFromDataFlowToUser const&) override { mode = 3; }
    void accept(config::PixelTriggerMode_TableFromDataFlowToFile const&) override { mode = 4; }
    void accept(config::PixelTriggerMode_TableFromFile const&) override { mode = 5; }
    void accept(config::PixelTriggerMode_TableFromUser const&) override { mode = 6; }
};

// Maintains one bit of a flag word that several writers share. Rising sets the bit and falling
// clears it, so a bit left from an earlier reading is corrected too. With flags 0x5 and bit 0x4,
// falling leaves 0x1.
struct EdgeFlagWriter final : config::iEdgeAcceptor {
    EdgeFlagWriter(std::uint16_t& f, std::uint16_t b) : flags(f), bit(b) {}
    std::uint16_t& flags;
    std::uint16_t bit;
    void accept(config::EdgeRising const&) override { flags = static_cast<std::uint16_t>(flags | bit); }
    void accept(config::EdgeFalling const&) override { flags = static_cast<std::uint16_t>(flags & ~bit); }
};

// These numbers are what CDLD::select_cmos switches on, so the two places must change together.
struct CmosTypeReader final : config::iCMOSVisitor {
    std::int32_t type = 0;
    void visit(config::CMOS_VITA1300 const&) override { type = 1; }
    void visit(config::CMOS_IMX174 const&) override { type = 2; }
    void visit(config::CMOS_IMX426 const&) override { type = 3; }
    void visit(config::CMOS_IMX421 const&) override { type = 4; }
    void visit(config::CMOS_NONE const&) override { type = 0; }
};

// An absent channel shift or mask counts as 0.
template <class T>
struct ZeroOnNone final : iOptionalResult<T> {
    T result = 0;
    void value(T const& v) override { result = v; }
    void none() override { result = 0; }
};

// Writes the bit in both directions, so a setting that is now off also clears what an earlier
// reading had set. The cast is needed because the operators widen to int.
void set_bit(std::uint16_t& word, std::uint16_t bit, bool on) {
    word = static_cast<std::uint16_t>(on ? (word | bit) : (word & ~bit));
}

} // namespace

// Fills the records behind out in numbered steps whose order matters, as later steps use fields
// stored by earlier ones. Failures are reported by exception; the records then hold the new values
// up to the failing step and the old ones after it.
int ReadConfiguration(const C_t& C, IConfiguration& cfg, ParamRecords const& out) {
    TdcParams& tdc = out.tdc;
    DldParams& dld = out.dld;
    DevParams& dev = out.dev;
    DeviceSettings& s = out.settings;
    auto const& ctl = C.control();
    auto const& T = C.tdc();
    auto const& D = C.dld();

    // 1
    s.debug_level = ctl.debug_level();
    // Nothing is logged about the source at debug level 0, which is why the level is read first.
    if (s.debug_level != 0) {
        log_asked("configuration source used: %s\n", cfg.description().c_str());
    }
    // 2
    s.serial = C.device().serial_num();
    {
        // The configuration object calls back into the reader with its type. The result is used
        // again in step 11, where a 4QDLD gets its own apertures.
        DeviceTypeReader r;
        C.device().device_type().visit(r);
        dev.device_type = r.type;
    }
    dev.device_class = C.device().device_class();
    // 3
    set_bit(tdc.gpx_mode_flags, 0x2, ctl.ext_trigger());
    // The two flags are independent bits of one word; other bits of gpx_mode_flags keep their
    // values.
    set_bit(tdc.gpx_mode_flags, 0x4, T.measurement_to_start_sync());
    s.iterations = countable_iterations(ctl.iterations());
    s.keep_open = ctl.keep_open();
    s.simulation = ctl.simulation();
    // A true value is copied and a false one is not, so save_bulk keeps an earlier true. The two
    // settings above are overwritten either way.
    if (ctl.save_bulk()) {
        s.save_bulk = true;
    }
    // 4
    s.multihit_depth = std::min(D.multihit_depth(), 5);
    dld.uiModulo = static_cast<std::uint32_t>(C.histograms().time_modulo());
    dld.iTimeOffset = C.histograms().time_offset();
    // The register images and the per-chip tables hold 64 chips.
    if (T.gpx_count() < 0 || T.gpx_count() > 64) {
        throw error::Parameter("src/DLD: TDC:GpxCount must lie between 0 and 64");
    }
    // Stored only after the range check and before step 5, because GpxModeReader multiplies by it
    // and step 15 loops over it.
    tdc.gpx_count = T.gpx_count();
    s.subdevice_mask = T.subdevice_mask();
    s.time_bin_corr = cfg.get_int("TDC:TimeBinCorr", 0);
    // 5
    {
        GpxModeReader r(tdc);
        T.gpx_mode().accept(r);
    }
    tdc.channel_count = std::max<std::uint32_t>(tdc.channel_count, 16);
    // Sized after the final channel count is known; step 14 writes by index and relies on this
    // length.
    tdc.channel_shifts.assign(tdc.channel_count, 0);
    // 6
    tdc.m_mode = tdc.gpx_mode == 3 ? true : T.quiet_mode();
    // Mode 3 turns m_mode on even when quiet_mode is off. The mask and the two timeouts are taken
    // from the configuration only in that state.
    if (tdc.m_mode) {
        tdc.m_channel_mask = T.m_channel_mask();
        tdc.alu_timeout = T.alu_timeout();
        tdc.rst_timeout = T.rst_timeout();
    } else {
        // With m_mode off the configured values are ignored and replaced by an empty mask and -1
        // for both timeouts, so nothing is left over from an earlier reading.
        tdc.m_channel_mask = 0;
        tdc.alu_timeout = -1;
        tdc.rst_timeout = -1;
    }
    // 7
    tdc.start_offset1 = T.start_offset1();
    tdc.ref_clock_divider = T.ref_clock_divider();
    tdc.hs_div = T.hs_div();
    tdc.m_set = T.m_set();
    tdc.resolution_adjust = T.resolution_adjust();
    // Each entry is chosen by its own tag, so the reads are written out instead of looped. Index
    // and tag number must stay paired.
    tdc.r_adj[0] = T.r_adj(C_t::iTdc::RAdjNumber0());
    tdc.r_adj[1] = T.r_adj(C_t::iTdc::RAdjNumber1());
    tdc.r_adj[2] = T.r_adj(C_t::iTdc::RAdjNumber2());
    tdc.r_adj[3] = T.r_adj(C_t::iTdc::RAdjNumber3());
    tdc.r_adj[4] = T.r_adj(C_t::iTdc::RAdjNumber4());
    tdc.r_adj[5] = T.r_adj(C_t::iTdc::RAdjNumber5());
    tdc.r_adj[6] = T.r_adj(C_t::iTdc::RAdjNumber6());
    tdc.r_adj[7] = T.r_adj(C_t::iTdc::RAdjNumber7());
    tdc.start_falling_edge = T.start_falling_edge();
    // The conversion keeps the low 32 bits: 0xFFFFFFFF arrives intact, -1 gives the same mask, and
    // bits from 32 upward are dropped.
    tdc.stop_rising_edge_mask = static_cast<std::uint32_t>(static_cast<unsigned long long>(T.stop_rising_edge_mask()));
    tdc.stop_falling_edge_mask =
        static_cast<std::uint32_t>(static_cast<unsigned long long>(T.stop_falling_edge_mask()));
    tdc.subdev_to_channel_stride = T.subdev_to_channel_stride();
    tdc.start_divider = T.start_divider();
    tdc.new_signs = T.new_signs();
    // Derived from new_signs, so it has to follow the line above. The two end signs differ in
    // their low four bits.
    tdc.exposure_end_sign = tdc.new_signs ? 0xFFFFFFF0u : 0xFFFFFFFFu;
    tdc.time_tag = T.time_tag();
    // A time tag forces 8 bytes per word, and the configured n_bytes counts only when time_tag is
    // 0.
    tdc.n_bytes = tdc.time_tag != 0 ? 8 : T.n_bytes();
    dld.iFormat = D.sd_format();
    tdc.rd_format = T.rd_format();
    // 8: the flow flags must be in place before the layouts are computed.
    {
        std::uint8_t& f = tdc.output_format.flow_flags;
        // Separators and statistics are switched as a pair by one setting; milliseconds have their
        // own. Other bits of the flags pass through unchanged.
        unsigned const stat = ZT_FORMAT_FLOW_SEPARATORS | ZT_FORMAT_FLOW_STATISTICS;
        f = static_cast<std::uint8_t>(T.statistics_to_flow() ? (f | stat) : (f & ~stat));
        f = static_cast<std::uint8_t>(T.milliseconds_to_flow() ? (f | ZT_FORMAT_FLOW_MILLISECONDS)
                                                               : (f & ~ZT_FORMAT_FLOW_MILLISECONDS));
    }
    // 9
    dev.device_count = C.device().device_count();
    tdc.ttl_inputs = T.ttl_inputs();
    dld.quad_detector = D.quad_detector();
    dld.rawdata_mode_falling_edge_workaround = D.rawdata_mode_falling_edge_workaround();
    dld.rawdata_mode_startctr_tolerance = static_cast<std::uint64_t>(static_cast<std::int64_t>(D.rawdata_mode_startctr_tolerance()));
    {
        config::PhysParams const ph = D.phys_params();
        dld.pix_size_x = ph.pix_size_x;
        dld.pix_size_y = ph.pix_size_y;
        // The detector sizes are cut toward zero, so 40.9 becomes 40, and a size that does not fit
        // 32 bits becomes INT_MIN.
        dld.det_size_x = trunc_i32(ph.det_size_x);
        dld.det_size_y = trunc_i32(ph.det_size_y);
        dld.det_size_t = trunc_i32(ph.det_size_t);
    }
    // 10
    {
        config::TransformationParams const tp = D.transformation_params();
        // The newer form takes the plain stretch factors together with the boost, the per-side
        // corrections and the smear.
        if (!D.stretch_old()) {
            dld.stretch_x = tp.StretchX;
            dld.stretch_y = tp.StretchY;
            dld.stretch_boost = tp.StretchBoost;
            dld.stretch_boost_asy = tp.StretchBoostAsy;
            dld.stretch_xo_0 = tp.Stretch_Xo_0;
            dld.offset_xo_0 = tp.Offset_Xo_0;
            dld.stretch_xu_0 = tp.Stretch_Xu_0;
            dld.offset_xu_0 = tp.Offset_Xu_0;
            dld.stretch_yl_0 = tp.Stretch_Yl_0;
            dld.offset_yl_0 = tp.Offset_Yl_0;
            dld.stretch_yr_0 = tp.Stretch_Yr_0;
            dld.offset_yr_0 = tp.Offset_Yr_0;
            dld.stretch_xo_45 = tp.Stretch_Xo_45;
            dld.offset_xo_45 = tp.Offset_Xo_45;
            dld.stretch_xu_45 = tp.Stretch_Xu_45;
            dld.offset_xu_45 = tp.Offset_Xu_45;
            dld.stretch_yl_45 = tp.Stretch_Yl_45;
            dld.offset_yl_45 = tp.Offset_Yl_45;
            dld.stretch_yr_45 = tp.Stretch_Yr_45;
            dld.offset_yr_45 = tp.Offset_Yr_45;
            dld.smear = tp.Smear;
        } else {
            // The old form takes the two scaled factors alone. The boost, per-side and smear
            // fields are not written here and keep what the record held before.
            dld.stretch_x = tp.StretchXScaled;
            dld.stretch_y = tp.StretchYScaled;
        }
        dld.r_min = tp.RMin;
        dld.r_offset_x = tp.ROffsetX;
        dld.r_offset_y = tp.ROffsetY;
        dld.r_factor = tp.RFactor;
        dld.r_strength = tp.RStrength;
        dld.rotation_phi = tp.RotationPhi;
        dld.r_cut = tp.RCut;
    }
    // 11
    config::QuadParams const q = D.quad_params();
    {
        // Aperture 0 takes its six limits from the quad parameters and its timeout from the
        // general DLD setting.
        DldParams::Aperture& a = dld.aperture[0];
        a.dif1_min = q.TimeDif1Min;
        a.dif1_max = q.TimeDif1Max;
        a.dif2_min = q.TimeDif2Min;
        a.dif2_max = q.TimeDif2Max;
        a.sum_dif_min = q.SumDifMin;
        a.sum_dif_max = q.SumDifMax;
        a.timeout = D.timeout();
    }
    // The 16 apertures are read from their own keys, such as "4QDLD:Q3_TimeDif1Min". Aperture 0 is
    // included, so the values stored just above are replaced, and an absent key gives the Aperture
    // default, not the quad value.
    if (dev.device_type == DEVTYPE_4QDLD) {
        for (int i = 0; i < 16; ++i) {
            std::string const prefix = "4QDLD:Q" + std::to_string(i) + "_";
            dld.aperture[i].from_config(cfg, prefix.c_str(), false);
        }
    }
    // 12
    dld.shift_x = q.ShiftX;
    dld.shift_y = q.ShiftY;
    // The offset cancels the lower limit after stretching: dif1_min = -200 and stretch_x = 1.5
    // give -300, so offset_x is 300. It needs the stretch of step 10 and the final aperture 0 of
    // step 11, which for a 4QDLD is that of Q0.
    dld.offset_x = trunc_i32(-(dld.aperture[0].dif1_min * dld.stretch_x));
    dld.offset_y = trunc_i32(-(dld.aperture[0].dif2_min * dld.stretch_y));
    // 13
    tdc.chrono_stack = T.chrono_stack().is_active();
    tdc.data_flow_off = T.data_flow_off();
    tdc.common_shift = T.common_shift();
    // 14
    for (std::uint32_t c = 0; c < tdc.channel_count; ++c) {
        // The reader is created anew for each channel, so a shift found for one channel cannot
        // carry over to the next.
        ZeroOnNone<int> r;
        T.channel_shift(static_cast<int>(c), r);
        tdc.channel_shifts[c] = r.result;
    }
    // 15
    tdc.channel_masks.clear();
    // One mask per chip, appended to the list cleared above, so reading again does not make it
    // longer. Only the low 8 bits are kept: 0x1FF is stored as 0xFF.
    for (int i = 0; i < tdc.gpx_count; ++i) {
        ZeroOnNone<unsigned int> r;
        T.channel_mask(i, r);
        tdc.channel_masks.push_back(static_cast<std::uint8_t>(r.result & 0xFFu));
    }
    // 16
    s.data_file_name = s.simulation ? T.simulation_filename() : T.firmware();
    s.bulk_file_name = T.bulk_filename();
    for (int w = 0; w < 4; ++w) {
        // Start and stop values lie side by side: w = 2 fills entries 4 and 5. The loop relies on
        // the enumeration's values running from 0 to 3 in the order the table expects.
        auto const t = static_cast<config::ReadWriteValueType>(w);
        tdc.rw_values[2 * w] = static_cast<std::uint16_t>(T.read_write_start(t));
        tdc.rw_values[2 * w + 1] = static_cast<std::uint16_t>(T.read_write_stop(t));
    }
    // The simulation keys are read directly from the configuration with their fallbacks here, not
    // through the typed view.
    tdc.simul_start_count = cfg.get_int("TDC:SimulStartCount", 0);
    tdc.simul_start_period = cfg.get_int("TDC:SimulStartPeriod", 18);
    tdc.simul_start_delay = cfg.get_int("TDC:SimulStartDelay", 2);
    tdc.simul_train_count = cfg.get_int("TDC:SimulTrainCount", 0);
    tdc.simul_train_period = cfg.get_int("TDC:SimulTrainPeriod", 48000);
    // Read as a long because the fallback 0xFFFFFFFF does not fit a signed 32-bit int; the result
    // is then cut to 32 bits.
    tdc.simul_start_mask =
        static_cast<std::uint32_t>(static_cast<unsigned long long>(cfg.get_long("TDC:SimulStartMask", 0xFFFFFFFFLL)));
    // 17
    tdc.external_gpx_start = T.external_gpx_start();
    // An external start rules out the reference measurement even if it is configured. The chrono
    // depth of step 19 follows this result, so it must be computed later.
    tdc.ref_measurement = tdc.external_gpx_start ? false : T.ref_measure().is_active();
    for (int i = 0; i < 16; ++i) {
        // Channel numbers above 15 are replaced by -1. Negative numbers pass through as they are.
        int const ch = T.ref_measure().pair(i);
        tdc.ref_channel[i] = ch > 15 ? -1 : ch;
    }
    // 18
    tdc.start_timer = T.start_timer();
    {
        int shift = 0;
        // The configuration gives the factor and the record stores the shift: 4 is stored as 2 and
        // 1 as 0. Factors such as 0 or 3 end the reading with a binning error.
        if (!shift_of(T.soft_time_binning(), shift)) {
            throw error::BinningSet("src/DLD[2441]: Cannot apply binning");
        }
        tdc.soft_binning_shift = shift;
    }
    // 19
    tdc.chrono_depth = tdc.ref_measurement ? T.chrono_stack().depth() : 0;
    s.extended_time_range = T.extended_time_range();
    // 20
    switch (tdc.gpx_mode) {
    // The case numbers are those GpxModeReader stored: 1 for R, 0 for I, 2 for G. M mode, number
    // 3, has no setting of its own and gets 0.
    case 1:
        tdc.separation_number = T.separation_number_R();
        break;
    case 0:
        tdc.separation_number = T.separation_number_I();
        break;
    case 2:
        tdc.separation_number = T.separation_number_G();
        break;
    default:
        tdc.separation_number = 0;
        break;
    }
    tdc.separation_timer = static_cast<std::uint16_t>(T.separation_timer());
    // A period of 0 stands for a start counter that is switched off, whatever period is
    // configured.
    tdc.configured_start_period = T.start_counter() ? T.start_period() : 0;
    tdc.start_stop_rule = T.start_stop_rule();
    // 21
    out.burst.value = T.burst_value().value();
    out.burst.shift = T.burst_value().shift();
    out.burst.max_period = T.burst_value().max_period();
    // Both delays go through trunc_i32, so a fraction is dropped and a delay outside the 32-bit
    // range becomes INT_MIN.
    s.dca_max_delay = trunc_i32(C.dca().max_delay());
    s.dca_single_delay = trunc_i32(C.dca().single_delay());
    // 22
    {
        PixelTriggerModeReader r;
        C.flim().pixel_trigger_mode().accept(r);
        out.flim.configured_pixel_trigger_mode = r.mode;
        // The three edge writers work on the same trigger_flags word, each on its own bit, so
        // their order does not matter.
        EdgeFlagWriter frame(out.flim.trigger_flags, FLIM_FRAME_RISING);
        C.flim().frame_trigger_edge().accept(frame);
        EdgeFlagWriter line(out.flim.trigger_flags, FLIM_LINE_RISING);
        C.flim().line_trigger_edge().accept(line);
        EdgeFlagWriter pixel(out.flim.trigger_flags, FLIM_PIXEL_RISING);
        C.flim().pixel_trigger_edge().accept(pixel);
        out.flim.xy_swap = C.flim().xy_swap();
        out.flim.both_way_scan = C.flim().both_way_scan();
    }
    // 23
    tdc.configured_modulo = T.modulo();
    // 24
    dld.bin.x = static_cast<std::uint32_t>(D.hardware_binning_x());
    // The factors are stored unchanged first. They remain so in the old form of hardware binning
    // and are replaced by shifts below otherwise.
    dld.bin.y = static_cast<std::uint32_t>(D.hardware_binning_y());
    dld.bin.t = static_cast<std::uint64_t>(static_cast<std::int64_t>(D.hardware_binning_z()));
    if (!D.hardware_binning_old()) {
        try {
            // The three shifts are worked out before one is stored, so a refused factor leaves no
            // mix of factors and shifts. Factors 1, 2 and 8 for x, y and z become 0, 1 and 3.
            int const sx = binning_to_shift(D.hardware_binning_x());
            int const sy = binning_to_shift(D.hardware_binning_y());
            int st = 0;
            if (!shift_of(D.hardware_binning_z(), st)) {
                throw BinningNotPowerOfTwo{};
            }
            dld.bin.x = static_cast<std::uint32_t>(sx);
            dld.bin.y = static_cast<std::uint32_t>(sy);
            dld.bin.t = static_cast<std::uint64_t>(st);
        } catch (BinningNotPowerOfTwo const&) {
            // The internal exception is turned into the error type that the soft binning of step
            // 18 also uses, so callers handle one kind for both.
            throw error::BinningSet("src/DLD[2553]: Cannot apply binning");
        }
    }
    // 25
    dld.hw_modulo = static_cast<std::uint32_t>(D.hardware_modulo());
    // Offsets remain signed and may be negative, while the sizes below are converted to unsigned.
    dld.roi.offset.x = D.hardware_roi_offset_x();
    dld.roi.offset.y = D.hardware_roi_offset_y();
    dld.roi.offset.t = static_cast<std::int64_t>(D.hardware_roi_offset_z());
    dld.roi.size.x = static_cast<std::uint32_t>(D.hardware_roi_size_x());
    dld.roi.size.y = static_cast<std::uint32_t>(D.hardware_roi_size_y());
    dld.roi.size.t = static_cast<std::uint64_t>(static_cast<std::int64_t>(D.hardware_roi_size_z()));
    // 26: the configured channels index the table, so they are checked first.
    {
        int const roles[4] = {D.tdc_channel_for_x1(), D.tdc_channel_for_x2(), D.tdc_channel_for_y1(),
                              D.tdc_channel_for_y2()};
        for (int ch : roles) {
            if (ch < 0 || ch > 255) {
                throw error::Parameter("src/DLD: DLD:TDCChannelFor* must lie between 0 and 255");
            }
        }
        // The table is cleared first, so roles from an earlier reading disappear. Roles 0 to 3
        // stand for x1, x2, y1 and y2. If two roles name the same channel, the later one wins: x1
        // and y1 both on channel 5 leave role 2 there.
        s.channel_roles.fill(CHANNEL_ROLE_NONE);
        for (int role = 0; role < 4; ++role) {
            s.channel_roles[static_cast<std::size_t>(roles[role])] = role;
        }
    }
    // 27
    {
        // The number stored here decides in CDLD::ctor_cmos which sensor driver is built, so the
        // camera set-up must come after this function.
        CmosTypeReader r;
        C.cmos().cmosType().accept(r);
        dev.cmos_type = r.type;
    }
    // The result is 0 on every normal return; problems leave the function as exceptions.
    return 0;
}

int CDLD::ReadConfiguration(const config::iIniFileStaticTypedConfig& C) {
    // The leading :: is needed, since the plain name would find this member function instead. The
    // braces bind the object's own records in the order ParamRecords expects, so the free function
    // writes straight into them.
    return ::ReadConfiguration(C, configuration,
                               ParamRecords{tdc_params, dld_params, dev_params, burst_params, flim_params, settings});
}
