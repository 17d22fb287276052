// Device core: at a non-zero control:DebugLevel every measurement start re-reads the edited ini
// file and re-applies its keys to the device object and the hardware, so that settings can be
// tuned between measurements of an open device. Runs on the thread that starts the measurement.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "api/Exception.h"
#include "cam/ConfigToCMOSBLOBParams.h"
#include "config/IConfiguration.h"
#include "device/DLD.h"
#include "dp/DLD_dp_links.h"

namespace {

// "If changed": the field takes the key's value only when its text differs from the one read
// before the reload (overrides are not consulted); `Read` is the type the text is read as.
template <class Read, class Field>
bool take_changed(IConfiguration& c, const std::string& key, Field& field) {
    Read v = static_cast<Read>(field);
    if (!c.update_changed(key, v)) return false;
    field = static_cast<Field>(v);
    return true;
}

std::uint32_t read_u32(IConfiguration& c, const std::string& key, std::uint32_t def) {
    // Through 64 bits: an all-ones mask in decimal does not fit an int.
    return static_cast<std::uint32_t>(c.get_long(key, def));
}

// A double truncated towards zero into 32 bits; out of range or NaN gives INT32_MIN instead
// of undefined behaviour.
std::int32_t trunc_to_i32(double v) {
    if (std::isnan(v) || v <= -2147483649.0 || v >= 2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// The binning shift of TDC:SoftTimeBinning: b must be a power of two within 0.1.
std::int32_t soft_binning_shift(std::uint32_t b) {
    if (b == 0) throw error::BinningSet("src/DLD[801]: Cannot apply binning");
    const int s = static_cast<int>(std::trunc(std::log(static_cast<double>(b)) / std::log(2.0)));
    if (std::fabs(std::ldexp(1.0, s) - static_cast<double>(b)) > 0.1)
        throw error::BinningSet("src/DLD[801]: Cannot apply binning");
    return s;
}

}  // namespace

void CDLD::reapply_configuration() {
    IConfiguration& C = configuration;
    TdcParams& tdc = tdc_params;
    DldParams& dld = dld_params;
    const int level = settings.debug_level;

    // 1. Tables read from files in the working directory.
    if (transformation) transformation->refresh();
    if (tot_table) tot_table->refresh();

    // 2. R_Adj of the first two chips.
    if (level == 5) {
        take_changed<int>(C, "TDC:R_Adj0", tdc.r_adj[0]);
        take_changed<int>(C, "TDC:R_Adj1", tdc.r_adj[1]);
    }

    // 3. Timing values that the lower levels follow.
    take_changed<unsigned>(C, "TDC:Stop_Rising_Edge_Mask", tdc.stop_rising_edge_mask);
    take_changed<unsigned>(C, "TDC:Stop_Falling_Edge_Mask", tdc.stop_falling_edge_mask);
    take_changed<unsigned>(C, "TDC:BurstMaxPeriod", burst_params.max_period);
    take_changed<unsigned>(C, "DCA:SingleDelay", settings.dca_single_delay);
    take_changed<unsigned>(C, "DCA:MaxDelay", settings.dca_max_delay);

    if (level < 2) {
        reload_gpx_register1();
        return;
    }

    // 5. Convolution mask of the camera. A board without a camera ignores the key, as its
    // construction does.
    if (cmos && C.has_changed("CMOS:ConvolutionMask")) {
        const std::string text = C.get_string("CMOS:ConvolutionMask", "");
        if (!text.empty()) {
            unsigned char mask[8][8];
            parse_convolution_mask(mask, text);
            applyConvolutionMask(cmos.get(), mask, static_cast<unsigned>(C.get_int("CMOS:SmootherShift2", 0)));
        }
    }

    // 6., 7. Common shift and pulse id.
    {
        const std::lock_guard<std::mutex> lk(corrections_mutex_);
        take_changed<int>(C, "TDC:CommonShift", tdc.common_shift);
    }
    bool to_stream = tdc.pulse_id_to_stream;
    if (C.update_changed("TDC:PulseIdToStream", to_stream)) SetPulseIdConfig(to_stream, tdc.pulse_id_latency);
    int latency = tdc.pulse_id_latency;
    if (C.update_changed("TDC:PulseIdLatency", latency)) SetPulseIdConfig(tdc.pulse_id_to_stream, latency);

    // 8. Channel shifts.
    {
        // A corrections read-back on another thread reads them as one block.
        const std::lock_guard<std::mutex> lk(corrections_mutex_);
        const std::uint32_t channels = std::min<std::size_t>(tdc.channel_count, tdc.channel_shifts.size());
        for (std::uint32_t c = 0; c < channels; ++c)
            take_changed<int>(C, "TDC:ch" + std::to_string(c), tdc.channel_shifts[c]);
    }

    // 9. Channel masks: the first four chips from the bytes of TDC:chmask, the others from
    // their own keys. They reach the device's masks through the corrections below, which store
    // them in place: the external access library reads them on its own threads.
    const int chips = std::clamp(tdc.gpx_count, 0, 64);
    bool masks_changed = C.has_changed("TDC:chmask");
    for (int i = 4; i < chips && !masks_changed; ++i) masks_changed = C.has_changed("TDC:chmask" + std::to_string(i));
    std::vector<std::uint8_t> masks;
    if (masks_changed) {
        const std::uint32_t first = read_u32(C, "TDC:chmask", 0);
        for (unsigned b = 0; b < 4; ++b) masks.push_back(static_cast<std::uint8_t>(first >> (8 * b)));
        for (int i = 4; i < chips; ++i)
            masks.push_back(static_cast<std::uint8_t>(read_u32(C, "TDC:chmask" + std::to_string(i), 0)));
    } else {
        const std::lock_guard<std::mutex> lk(corrections_mutex_);
        for (const std::uint8_t& m : tdc.channel_masks) masks.push_back(read_published(m));
    }

    // 10. I2C resistors.
    if (i2c_settings.present) {
        I2CSettings& s = i2c_settings;
        const int count = configured_resistor_count(C);
        s.resistor_count = static_cast<std::uint32_t>(count);
        s.resistors.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            twi_res_t& r = s.resistors[static_cast<std::size_t>(i)];
            const std::string prefix = "I2C:Res" + std::to_string(i);
            r.address = static_cast<std::uint32_t>(C.get_int(prefix + "Address", 0));
            if (r.address >= 128) continue;
            const std::string type = C.get_string(prefix + "Type", "DS3902");
            if (type == "DS3902")
                r.type = I2C_RT_DS3902;
            else if (type == "DS1805")
                r.type = I2C_RT_DS1805;
            if (burst_params.value <= 0 || i > 3) {
                take_changed<int>(C, prefix + "Value0", r.value0);
                take_changed<int>(C, prefix + "Value1", r.value1);
            } else {
                take_changed<int>(C, prefix + "Burst" + std::to_string(burst_params.value), r.value0);
            }
        }
        // Written from a copy: a write may take long, and the table is the device's.
        const std::vector<twi_res_t> table = s.resistors;
        for (const twi_res_t& r : table) {
            const std::int32_t values[2] = {r.value0, r.value1};
            for (unsigned n = 0; n < 2; ++n)
                if (values[n] >= 0 && (r.type != I2C_RT_DS3902 || level > 5))
                    Set_I2C_Res(r.type, r.address, n, static_cast<unsigned>(values[n]));
        }
    }

    // 11. Shifts and masks to the hardware; the shifts are a copy, since the call replaces the
    // vector they come from.
    {
        std::vector<int> shifts;
        {
            const std::lock_guard<std::mutex> lk(corrections_mutex_);
            for (const int& v : tdc.channel_shifts) shifts.push_back(read_published(v));
        }
        // Every chip needs a byte, also when the file names fewer.
        if (masks.size() < static_cast<std::size_t>(chips)) masks.resize(static_cast<std::size_t>(chips), 0);
        SetCorrections(shifts, masks.data());
    }

    // 12. Start divider. Stored whole from here on: the start-period read-backs (also from
    // another device's callback) and the bin size read these fields on other threads.
    const int divider = C.get_int("TDC:Start_Divider", 0);
    store_published(tdc.start_divider, divider);
    if (divider != 0 && m_gpx) m_gpx->SetStartDivider(static_cast<std::uint32_t>(divider));

    // 13. Soft time binning.
    store_published(tdc.soft_binning_shift, soft_binning_shift(read_u32(C, "TDC:SoftTimeBinning", 1)));

    // 14. GPX read/write timing and the start simulation.
    static const struct {
        const char* key;
        int def;
    } kTiming[8] = {{"TDC:RDN1Start", 2}, {"TDC:RDN1Stop", 4}, {"TDC:RDN2Start", 2}, {"TDC:RDN2Stop", 4},
                    {"TDC:WRN1Start", 2}, {"TDC:WRN1Stop", 3}, {"TDC:WRN2Start", 2}, {"TDC:WRN2Stop", 3}};
    for (int i = 0; i < 8; ++i) tdc.rw_values[i] = static_cast<std::uint16_t>(C.get_int(kTiming[i].key, kTiming[i].def));
    tdc.simul_start_count = C.get_int("TDC:SimulStartCount", 0);
    tdc.simul_start_period = C.get_int("TDC:SimulStartPeriod", 18);
    tdc.simul_start_delay = C.get_int("TDC:SimulStartDelay", 2);
    tdc.simul_train_count = C.get_int("TDC:SimulTrainCount", 0);
    tdc.simul_train_period = C.get_int("TDC:SimulTrainPeriod", 48000);
    tdc.simul_start_mask = read_u32(C, "TDC:SimulStartMask", 0xFFFFFFFFu);
    const std::uint16_t* rw = tdc.rw_values;
    SetGpxTiming(rw[0], rw[1], rw[2], rw[3], rw[4], rw[5], rw[6], rw[7]);
    SetStartSimulation(static_cast<std::uint32_t>(tdc.simul_start_count),
                       static_cast<std::uint32_t>(tdc.simul_start_period),
                       static_cast<std::uint32_t>(tdc.simul_start_delay),
                       static_cast<std::uint32_t>(tdc.simul_train_count),
                       static_cast<std::uint32_t>(tdc.simul_train_period), tdc.simul_start_mask);

    // 15. Detector geometry.
    dld.pix_size_x = C.get_double("DLD:pix_size_x", 1.0);
    dld.pix_size_y = C.get_double("DLD:pix_size_y", 1.0);
    dld.det_size_x = C.get_int("DLD:det_size_x", 1);
    dld.det_size_y = C.get_int("DLD:det_size_y", 1);
    dld.det_size_t = C.get_int("DLD:det_size_t", 1);
    dld.qmask = C.get_int("DLD:QMask", 15);

    // 16. Stretch.
    if (!C.get_bool("DLD:StretchOld", false)) {
        static const struct {
            const char* key;
            double DldParams::*field;
            double def;
        } kStretch[] = {
            {"DLD:StretchX", &DldParams::stretch_x, 1.0},
            {"DLD:StretchY", &DldParams::stretch_y, 1.0},
            {"DLD:StretchBoost", &DldParams::stretch_boost, 1.0},
            {"DLD:StretchBoostAsy", &DldParams::stretch_boost_asy, 1.0},
            {"DLD:Stretch_Xo_0", &DldParams::stretch_xo_0, 1.0},
            {"DLD:Stretch_Xu_0", &DldParams::stretch_xu_0, 1.0},
            {"DLD:Stretch_Yl_0", &DldParams::stretch_yl_0, 1.0},
            {"DLD:Stretch_Yr_0", &DldParams::stretch_yr_0, 1.0},
            {"DLD:Stretch_Xo_45", &DldParams::stretch_xo_45, 1.0},
            {"DLD:Stretch_Xu_45", &DldParams::stretch_xu_45, 1.0},
            {"DLD:Stretch_Yl_45", &DldParams::stretch_yl_45, 1.0},
            {"DLD:Stretch_Yr_45", &DldParams::stretch_yr_45, 1.0},
            {"DLD:Offset_Xo_0", &DldParams::offset_xo_0, 0.0},
            {"DLD:Offset_Xu_0", &DldParams::offset_xu_0, 0.0},
            {"DLD:Offset_Yl_0", &DldParams::offset_yl_0, 0.0},
            {"DLD:Offset_Yr_0", &DldParams::offset_yr_0, 0.0},
            {"DLD:Offset_Xo_45", &DldParams::offset_xo_45, 0.0},
            {"DLD:Offset_Xu_45", &DldParams::offset_xu_45, 0.0},
            {"DLD:Offset_Yl_45", &DldParams::offset_yl_45, 0.0},
            {"DLD:Offset_Yr_45", &DldParams::offset_yr_45, 0.0},
            {"DLD:Smear", &DldParams::smear, 1.0},
        };
        for (const auto& k : kStretch) dld.*(k.field) = C.get_double(k.key, k.def);
    } else {
        dld.stretch_x = C.get_double("DLD:StretchX", 100.0) / 100.0;
        dld.stretch_y = C.get_double("DLD:StretchY", 100.0) / 100.0;
    }

    // 17. Radial parameters. These defaults and the key DLD:Rmin are this reload's own.
    dld.r_min = C.get_double("DLD:Rmin", 200000.0);
    dld.r_factor = C.get_double("DLD:RFactor", 0.0);
    dld.r_strength = C.get_int("DLD:RStrength", 0);
    dld.r_cut = C.get_double("DLD:RCut", 200000.0);
    dld.r_offset_x = C.get_double("DLD:ROffsetX", 0.0);
    dld.r_offset_y = C.get_double("DLD:ROffsetY", 0.0);
    dld.rotation_phi = C.get_double("DLD:RotationPhi", 0.0);

    // 18. Apertures and shifts.
    dld.aperture[0].from_config(C, "DLD:", false);
    dld.shift_x = C.get_int("DLD:ShiftX", 0);
    dld.shift_y = C.get_int("DLD:ShiftY", 0);
    const bool quad = dev_params.device_type == DEVTYPE_4QDLD;
    if (quad) {
        for (int q = 0; q < 4; ++q) {
            dld.aperture[q].from_config(C, "DLD:", false);
            dld.aperture[q].from_config(C, ("4QDLD:Q" + std::to_string(q) + "_").c_str(), true);
        }
    }
    dld.offset_x = trunc_to_i32(-(dld.aperture[0].dif1_min * dld.stretch_x));
    dld.offset_y = trunc_to_i32(-(dld.aperture[0].dif2_min * dld.stretch_y));
    SetTimeAperture(dld.aperture[0], 0);
    if (quad)
        for (std::uint32_t q = 1; q < 4; ++q) SetTimeAperture(dld.aperture[q], q);

    // 19. Multi-hit depth.
    settings.multihit_depth = std::min(C.get_int("DLD:MultiHitDepth", 2), 5);

    // 20. Chrono stack.
    tdc.chrono_stack = C.get_bool("TDC:ChronoStack", false);
    if (m_gpx) EnableCronoStack(tdc.chrono_stack);
    if (tdc.ref_measurement) tdc.chrono_depth = C.get_int("TDC:ChronoDepth", 0);

    // 21. Separation of the GPX mode (0 I, 1 R, 2 G, 3 M); the modulo read-back programs both.
    std::int32_t separation = tdc.separation_number;
    switch (tdc.gpx_mode) {
    case 0: separation = C.get_int("TDC:SeparationNumber_I", 7000); break;
    case 1: separation = C.get_int("TDC:SeparationNumber_R", 20000); break;
    case 2: separation = C.get_int("TDC:SeparationNumber_G", 10000); break;
    case 3: separation = 0; break;
    default: break;
    }
    const auto separation_timer = static_cast<std::uint16_t>(C.get_int("TDC:SeparationTimer", 100));
    store_published(tdc.separation_number, separation);
    store_published(tdc.separation_timer, separation_timer);

    // 22. Start/stop rule potentiometer.
    if (tdc.external_gpx_start) {
        tdc.start_stop_rule = C.get_int("TDC:StartStopRule", 0);
        if (i2c_settings.present && i2c_settings.start_stop_rule_present && i2c_) {
            static const unsigned kRuleValue[3] = {160, 200, 230};
            if (tdc.start_stop_rule < 0 || tdc.start_stop_rule > 2)
                throw error::NotImplemented("src/DLD[1000]: Not implemented");
            i2c_->SetDS1805(i2c_settings.start_stop_rule_address, kRuleValue[tdc.start_stop_rule]);
        }
    }

    // 23. Time range extender. The period as the modulo read-back last stored it.
    if (m_gpx)
        m_gpx->SetTimeRangeExtender(static_cast<std::uint32_t>(read_published(tdc.start_period)),
                                    static_cast<std::uint32_t>(separation), separation_timer);
}

void CDLD::reload_gpx_register1() {
    TdcParams& tdc = tdc_params;
    if (settings.debug_level != -1 || tdc.gpx_count < 1 || !m_gpx) return;
    // Only eight chips have an R_Adj value; the further ones keep their register 1.
    const int chips = std::min(tdc.gpx_count, 8);
    for (int i = 0; i < chips; ++i) tdc.gpx_registers[i][1] = static_cast<std::uint32_t>(tdc.r_adj[i]);
    for (int i = 0; i < chips; ++i) {
        const auto base = static_cast<std::uint16_t>(16 * i);
        m_gpx->WriteRegister(static_cast<std::uint16_t>(base + 1), tdc.gpx_registers[i][1]);
        m_gpx->ReadRegister(static_cast<std::uint16_t>(base + 1));
        // With the master reset bit, so that the chip takes the new adjustment.
        m_gpx->WriteRegister(static_cast<std::uint16_t>(base + 4), tdc.gpx_registers[i][4] | 0x400000u);
    }
}
