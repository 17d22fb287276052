/*
 * Turns a key/value configuration into a read-only tree of typed objects, one per section. create
 * builds a Config, whose members read their own keys in their constructors; the getters later
 * return the stored results and never go back to the configuration, so cfg is needed only during
 * create. Most reads run through read_key, which finds the text, passes it to the string_to
 * converter and leaves a result object to choose between value, default and warning. Settings with
 * a fixed set of choices come back as references to shared constants or, for the CMOS type, to a
 * member of the view.
 */
#include "config/TypedConfig.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>

#include "api/Log.h"

namespace config {

// One object per value class of the families handed out by pointer; every view points here.
namespace {
// These objects have static storage, so a reference obtained from a getter stays valid even after
// the view that returned it is gone.
const GpxModeR s_gpx_r;
const GpxModeI s_gpx_i;
const GpxModeM s_gpx_m;
const GpxModeG s_gpx_g;

const DeviceType_TDC s_dt_tdc;
const DeviceType_SRM s_dt_srm;
const DeviceType_1DDLD s_dt_1ddld;
const DeviceType_2DDLD s_dt_2ddld;
const DeviceType_3DDLD s_dt_3ddld;
const DeviceType_8SDLD s_dt_8sdld;
const DeviceType_4QDLD s_dt_4qdld;
const DeviceType_FLIM s_dt_flim;
const DeviceType_DCA s_dt_dca;
const DeviceType_Counter1 s_dt_counter1;
const DeviceType_2DDLDHR s_dt_2ddldhr;
// Fallback of Device::read_device_type, both for a missing key and for a word outside its table.
const DeviceType_Undefined s_dt_undefined;

// Handed out by Control::read_log_level; s_log_silent is also the answer for a missing key or an
// unknown word.
const Log1LevelSilent s_log_silent;
const Log1LevelError s_log_error;
const Log1LevelInfo s_log_info;
const Log1LevelDebug1 s_log_debug1;
const Log1LevelDebug2 s_log_debug2;
const Log1LevelDebug3 s_log_debug3;
const Log1LevelDebug s_log_debug;

// The FLIM edge keys select these by number: 1 is rising, 0 is falling, and falling also covers a
// missing key or another number.
const EdgeRising s_edge_rising;
const EdgeFalling s_edge_falling;

// The digit in each name is the FLIM:PixelTriggerMode number that selects the object. The table in
// read_pixel_trigger_mode relies on this order.
const PixelTriggerMode_OldStyleInternal s_ptm0;
const PixelTriggerMode_NoDataCorrection s_ptm1;
const PixelTriggerMode_TableFromDataFlow s_ptm2;
const PixelTriggerMode_TableFromDataFlowToUser s_ptm3;
const PixelTriggerMode_TableFromDataFlowToFile s_ptm4;
const PixelTriggerMode_TableFromFile s_ptm5;
const PixelTriggerMode_TableFromUser s_ptm6;
} // namespace

namespace {

// key is appended to a std::string, so it must not be null. The text already ends in a newline, so
// callers add none.
std::string prepare_undefined_warning_for(char const* key) {
    return std::string("Configuration check: ") + key + " is undefined\n";
}

// The text is passed as an argument to a fixed "%s" format, so a percent sign in it is printed and
// not taken as a format directive.
void warn(std::string const& text) { log<Log1::Debug1>("%s", text.c_str()); }

// The view looks into the overrides and the loaded pairs itself rather than through the
// virtual getters: that is what lets it tell a missing key from one that does not convert.
struct MapPeek : IConfiguration {
    // Naming find_text through the derived struct gives access to it even where it is protected,
    // while the pointer still has the type of a base member and can be applied to any
    // IConfiguration. No MapPeek object is ever created.
    static bool find(IConfiguration const& cfg, std::string const& key, std::string& text) {
        return (cfg.*(&MapPeek::find_text))(key, text);
    }
};

// Looks key up and converts it into r; a missing key is none().
template <class T>
void read_key(IConfiguration& cfg, std::string const& key, iOptionalResult<T>& r) {
    // T picks the converter at compile time. Once the text is found, the converter alone drives r,
    // so text that is present but unusable is reported, or not, by string_to and not by this
    // function.
    std::string text;
    if (MapPeek::find(cfg, key, text)) {
        string_to<T>::conv(text, r);
    } else {
        r.none();
    }
}

// Plain reading of one key: the value, or the default and the warning.
template <class T>
class InitResult final : public iOptionalResult<T> {
public:
    // value_ starts as the default, so the default stands even if neither value() nor none() is
    // called. The warning is handed in ready-made, which lets a caller report a name other than
    // the key, as init_read_write_values does.
    InitResult(T const& def, std::string warning) : value_(def), def_(def), warning_(std::move(warning)) {}
    void value(T const& v) override { value_ = v; }
    void none() override {
        warn(warning_);
        value_ = def_;
    }
    // Refers into this object; init and the other callers copy the value out before their local
    // result is destroyed.
    T const& get() const { return value_; }

private:
    T value_;
    T def_;
    std::string warning_;
};

// The type of def selects the converter: 1LL reads a long long, 0u an unsigned int, false a bool.
// String defaults must therefore be std::string objects, since a bare literal would deduce an
// array type. A missing key gives def and one warning.
template <class T>
T init(IConfiguration& cfg, char const* key, T const& def) {
    InitResult<T> r(def, prepare_undefined_warning_for(key));
    read_key(cfg, key, r);
    return r.get();
}

// Result with a constant default that knows its key.
template <class T, T D>
class ResultWithDefault final : public iOptionalResult<T> {
public:
    // Only the pointer is kept, so key must outlive the object; callers pass literals or static
    // arrays. The warning text is built in none(), so a key that is present costs no string work
    // here.
    explicit ResultWithDefault(char const* key) : key_(key) {}
    void value(T const& v) override { value_ = v; }
    void none() override {
        warn(prepare_undefined_warning_for(key_));
        value_ = D;
    }
    T get() const { return value_; }
    char const* key() const { return key_; }

private:
    char const* key_;
    T value_ = D;
};

// The default is a template argument, so both arguments have to be spelled out, as in
// read_with_default<int, 500>, and only types allowed as template arguments fit. Strings go
// through init instead.
template <class T, T D>
T read_with_default(IConfiguration& cfg, char const* key) {
    ResultWithDefault<T, D> r(key);
    read_key(cfg, key, r);
    return r.get();
}

// Records a value only when the conversion produced one; never warns.
template <class T>
class Silent final : public iOptionalResult<T> {
public:
    void value(T const& v) override {
        value_ = v;
        has_ = true;
    }
    void none() override { has_ = false; }
    // Ask this before get(): without a value, get() returns the empty T{} or an earlier value,
    // because none() clears the flag but leaves value_ alone.
    bool has() const { return has_; }
    T const& get() const { return value_; }

private:
    T value_{};
    bool has_ = false;
};

// Truncation toward zero into int; out of range or not a number gives INT_MIN. The range is
// checked first so that no conversion with undefined behaviour happens.
int truncate_to_int(double v) {
    // The bounds are those of the value before truncation, hence the odd lower limit:
    // -2147483648.5 still truncates to -2147483648, and 2147483647.9 to 2147483647. Ordinary input
    // loses its fraction, so -4096.7 becomes -4096. INT_MIN is also the proper result for
    // -2147483648, so callers can't tell that case from an invalid one.
    if (std::isnan(v) || v <= -2147483649.0 || v >= 2147483648.0) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

// Keeps the low 32 bits as a signed pattern: 4294967295 becomes -1, and 6424096 stays as it is.
// Going through unsigned types makes the cut a plain modulo operation.
int low32(long long v) { return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(v))); }

// ---------------------------------------------------------------- TDC section

class RefMeasure final : public iRefMeasure {
public:
    // Call once, before the getters are used. A channel without a value gets no entry and no
    // warning; only the switch TDC:ReferenceMeasurement warns when missing. Pairs are read even
    // when the switch is off.
    void init_pairs(IConfiguration& cfg) {
        active_ = read_with_default<bool, false>(cfg, "TDC:ReferenceMeasurement");
        for (int i = 0; i < kReferenceChannels; ++i) {
            Silent<int> r;
            read_key(cfg, reference_channel_key(i), r);
            if (r.has()) pairs_.emplace(i, r.get());
        }
    }
    bool is_active() const override { return active_; }
    // -1 means that nothing was read for this channel, which also holds for an index outside 0 to
    // kReferenceChannels - 1. size() counts the entries that do exist.
    int pair(int i) const override {
        auto it = pairs_.find(i);
        return it == pairs_.end() ? -1 : it->second;
    }
    std::size_t size() const override { return pairs_.size(); }

private:
    bool active_ = false;
    std::unordered_map<int, int> pairs_;
};

class ChronoStack final : public iChronoStack {
public:
    // The depth is read whether or not the stack is active, so a missing TDC:ChronoDepth warns
    // even when TDC:ChronoStack is false.
    void init(IConfiguration& cfg) {
        active_ = read_with_default<bool, false>(cfg, "TDC:ChronoStack");
        depth_ = read_with_default<int, 0>(cfg, "TDC:ChronoDepth");
    }
    bool is_active() const override { return active_; }
    int depth() const override { return depth_; }

private:
    bool active_ = false;
    int depth_ = 0;
};

class BurstValue final : public iBurstValue {
public:
    // Three separate reads, each with its own warning; a missing period limit gives 500, while
    // value and shift fall back to 0.
    void init(IConfiguration& cfg) {
        value_ = read_with_default<int, 0>(cfg, "TDC:BurstValue");
        shift_ = read_with_default<int, 0>(cfg, "TDC:BurstShift");
        max_period_ = read_with_default<int, 500>(cfg, "TDC:BurstMaxPeriod");
    }
    int value() const override { return value_; }
    int shift() const override { return shift_; }
    int max_period() const override { return max_period_; }

private:
    int value_ = 0;
    int shift_ = 0;
    int max_period_ = 500;
};

using iTdc = iIniFileStaticTypedConfig::iTdc;

// Everything is copied into fields by the constructor and not changed afterwards, so the
// references and char pointers the getters return stay valid for as long as this object lives.
class Tdc final : public iTdc {
public:
    // The second argument of init is the effective default of a setting and, through its type, the
    // choice of converter. The reads don't depend on one another; their order decides only the
    // order of warnings in the log.
    explicit Tdc(IConfiguration& cfg) {
        external_gpx_start_ = init(cfg, "TDC:Ext_Gpx_Start", false);
        start_counter_ = init(cfg, "TDC:StartCounter", false);
        ref_measure_.init_pairs(cfg);
        gpx_mode_ = read_gpx_mode(cfg);
        gpx_count_ = read_gpx_count(cfg);
        // Read as long long so that a mask using bit 31 can be written as a positive number:
        // 4294967295 is outside int, but low32 turns it into -1, which has all 32 bits set.
        subdevice_mask_ = low32(init(cfg, "TDC:SubdeviceMask", 1LL));
        ttl_inputs_ = init(cfg, "TDC:TTL_Inputs", false);
        chrono_stack_.init(cfg);
        data_flow_off_ = init(cfg, "TDC:Data_Flow_Off", false);
        firmware_ = init(cfg, "TDC:firmware", std::string());
        simulation_filename_ = init(cfg, "TDC:SimulationDataFile", std::string("sim_input.txt"));
        bulk_filename_ = init(cfg, "TDC:BulkDataFile", std::string("bulk.txt"));
        init_read_write_values(cfg);
        quiet_mode_ = init(cfg, "TDC:QuietMode", false);
        resolution_adjust_ = init(cfg, "TDC:ResolutionAdjust", true);
        rd_format_ = init(cfg, "TDC:RD_Format", 4);
        // Reads TDC:R_Adj0 to TDC:R_Adj7, each with its own warning. key has to be a named string
        // here, because init receives only a pointer into it and uses that pointer until it
        // returns.
        for (int k = 0; k < 8; ++k) {
            std::string key = "TDC:R_Adj" + std::to_string(k);
            r_adj_[k] = low32(init(cfg, key.c_str(), 6424096LL));
        }
        start_offset1_ = init(cfg, "TDC:StartOff1", 1242);
        ref_clock_divider_ = init(cfg, "TDC:RefClkDiv", 7);
        hs_div_ = init(cfg, "TDC:HSDiv", 180);
        m_set_ = init(cfg, "TDC:MSet", 6);
        m_channel_mask_ = init(cfg, "TDC:MChMask", 0);
        alu_timeout_ = init(cfg, "TDC:AluTimeout", -1);
        rst_timeout_ = init(cfg, "TDC:RstTimeout", -1);
        start_timer_ = init(cfg, "TDC:StartTimer", 512);
        extended_time_range_ = init(cfg, "TDC:ExtendedTimeRange", false);
        measurement_to_start_sync_ = init(cfg, "TDC:Measurement_to_Start_Sync", false);
        separation_number_I_ = init(cfg, "TDC:SeparationNumber_I", 7000);
        separation_number_G_ = init(cfg, "TDC:SeparationNumber_G", 10000);
        separation_number_R_ = init(cfg, "TDC:SeparationNumber_R", 20000);
        separation_timer_ = init(cfg, "TDC:SeparationTimer", 100);
        start_period_ = init(cfg, "TDC:StartPeriod", 0);
        start_stop_rule_ = init(cfg, "TDC:StartStopRule", 0);
        burst_value_.init(cfg);
        init_channel_shifts(cfg);
        init_channel_masks(cfg);
        common_shift_ = init(cfg, "TDC:CommonShift", 0);
        soft_time_binning_ = init(cfg, "TDC:SoftTimeBinning", 1);
        start_falling_edge_ = init(cfg, "TDC:Start_Falling_Edge", false);
        start_divider_ = init(cfg, "TDC:Start_Divider", 0);
        modulo_ = init(cfg, "TDC:Modulo", -1);
        new_signs_ = init(cfg, "TDC:NewSigns", false);
        n_bytes_ = init(cfg, "TDC:nBytes", 4);
        time_tag_ = init(cfg, "TDC:TimeTag", 0);
        milliseconds_to_flow_ = init(cfg, "TDC:Milliseconds_to_flow", false);
        statistics_to_flow_ = init(cfg, "TDC:Statistics_to_flow", false);
        // The default has the low 32 bits set. Unlike the subdevice mask this one keeps its 64-bit
        // type, so it stays the positive number 4294967295 and does not become -1.
        stop_rising_edge_mask_ = init(cfg, "TDC:Stop_Rising_Edge_Mask", 4294967295LL);
        stop_falling_edge_mask_ = init(cfg, "TDC:Stop_Falling_Edge_Mask", 0LL);
        // The u suffix matters: with a plain 0 the key would be read as an int.
        subdev_to_channel_stride_ = init(cfg, "TDC:SubdevToChannelStride", 0u);
    }

    bool external_gpx_start() const override { return external_gpx_start_; }
    bool start_counter() const override { return start_counter_; }
    iRefMeasure const& ref_measure() const override { return ref_measure_; }
    iGpxMode const& gpx_mode() const override { return *gpx_mode_; }
    int gpx_count() const override { return gpx_count_; }
    int subdevice_mask() const override { return subdevice_mask_; }
    bool ttl_inputs() const override { return ttl_inputs_; }
    iChronoStack const& chrono_stack() const override { return chrono_stack_; }
    bool data_flow_off() const override { return data_flow_off_; }
    char const* firmware() const override { return firmware_.c_str(); }
    char const* simulation_filename() const override { return simulation_filename_.c_str(); }
    char const* bulk_filename() const override { return bulk_filename_.c_str(); }
    // rw_ holds start and stop side by side, so type t uses slots 2t and 2t + 1. For t = 2 the
    // start is rw_[4], read from TDC:WRN1Start, and the stop is rw_[5], read from TDC:WRN1Stop. A
    // type outside 0 to 3 gives -1.
    int read_write_start(ReadWriteValueType t) const override {
        int i = static_cast<int>(t);
        return i >= 0 && i < 4 ? rw_[2 * i] : -1;
    }
    int read_write_stop(ReadWriteValueType t) const override {
        int i = static_cast<int>(t);
        return i >= 0 && i < 4 ? rw_[2 * i + 1] : -1;
    }
    bool quiet_mode() const override { return quiet_mode_; }
    bool resolution_adjust() const override { return resolution_adjust_; }
    int rd_format() const override { return rd_format_; }
    // The number is an object and not an int, so the index is found by double dispatch: accept
    // calls the visit overload for the concrete class, and that overload copies one slot into
    // result. The local class may read r_adj_ because it sits inside a member function. A new
    // number class needs a visit overload here and a slot in r_adj_.
    int r_adj(iRAdjNumber const& n) const override {
        struct Visitor final : iRAdjNumberVisitor {
            explicit Visitor(Tdc const& t) : tdc(t) {}
            Tdc const& tdc;
            int result = 0;
            void visit(RAdjNumber0 const&) override { result = tdc.r_adj_[0]; }
            void visit(RAdjNumber1 const&) override { result = tdc.r_adj_[1]; }
            void visit(RAdjNumber2 const&) override { result = tdc.r_adj_[2]; }
            void visit(RAdjNumber3 const&) override { result = tdc.r_adj_[3]; }
            void visit(RAdjNumber4 const&) override { result = tdc.r_adj_[4]; }
            void visit(RAdjNumber5 const&) override { result = tdc.r_adj_[5]; }
            void visit(RAdjNumber6 const&) override { result = tdc.r_adj_[6]; }
            void visit(RAdjNumber7 const&) override { result = tdc.r_adj_[7]; }
        } v(*this);
        n.accept(v);
        return v.result;
    }
    int start_offset1() const override { return start_offset1_; }
    int ref_clock_divider() const override { return ref_clock_divider_; }
    int hs_div() const override { return hs_div_; }
    int m_set() const override { return m_set_; }
    int m_channel_mask() const override { return m_channel_mask_; }
    int alu_timeout() const override { return alu_timeout_; }
    int rst_timeout() const override { return rst_timeout_; }
    int start_timer() const override { return start_timer_; }
    bool extended_time_range() const override { return extended_time_range_; }
    bool measurement_to_start_sync() const override { return measurement_to_start_sync_; }
    int separation_number_I() const override { return separation_number_I_; }
    int separation_number_G() const override { return separation_number_G_; }
    int separation_number_R() const override { return separation_number_R_; }
    int separation_timer() const override { return separation_timer_; }
    int start_period() const override { return start_period_; }
    int start_stop_rule() const override { return start_stop_rule_; }
    iBurstValue const& burst_value() const override { return burst_value_; }
    // Answers through exactly one call on result, so a caller can tell a channel without a shift
    // from one whose shift is 0.
    void channel_shift(int channel, iOptionalResult<int>& result) const override {
        auto it = channel_shifts_.find(channel);
        if (it == channel_shifts_.end()) {
            result.none();
        } else {
            result.value(it->second);
        }
    }
    // The indices come from init_channel_masks: 0 to 3 are the bytes of TDC:chmask, and the
    // numbered keys use their own number.
    void channel_mask(int index, iOptionalResult<unsigned int>& result) const override {
        auto it = channel_masks_.find(index);
        if (it == channel_masks_.end()) {
            result.none();
        } else {
            result.value(it->second);
        }
    }
    int common_shift() const override { return common_shift_; }
    int soft_time_binning() const override { return soft_time_binning_; }
    bool start_falling_edge() const override { return start_falling_edge_; }
    int start_divider() const override { return start_divider_; }
    int modulo() const override { return modulo_; }
    bool new_signs() const override { return new_signs_; }
    int n_bytes() const override { return n_bytes_; }
    int time_tag() const override { return time_tag_; }
    bool milliseconds_to_flow() const override { return milliseconds_to_flow_; }
    bool statistics_to_flow() const override { return statistics_to_flow_; }
    long long stop_rising_edge_mask() const override { return stop_rising_edge_mask_; }
    long long stop_falling_edge_mask() const override { return stop_falling_edge_mask_; }
    unsigned int subdev_to_channel_stride() const override { return subdev_to_channel_stride_; }

private:
    // Never returns null. The comparison is exact and case-sensitive, so "r" is not accepted as
    // "R"; an unknown word is treated like a missing key, with a warning and the R object.
    static iGpxMode const* read_gpx_mode(IConfiguration& cfg) {
        static char const key[] = "TDC:GPX_Mode";
        Silent<std::string> r;
        read_key(cfg, key, r);
        if (r.has()) {
            std::string const& s = r.get();
            if (s == "R") return &s_gpx_r;
            if (s == "I") return &s_gpx_i;
            if (s == "G") return &s_gpx_g;
            if (s == "M") return &s_gpx_m;
        }
        warn(prepare_undefined_warning_for(key));
        return &s_gpx_r;
    }

    // TDC:One_Gpx only stands in for a missing count, and its absence is reported under the
    // name of the count, the key users are expected to set.
    static int read_gpx_count(IConfiguration& cfg) {
        // A count that is present wins, even if it is 0, and TDC:One_Gpx is then not looked at.
        Silent<int> count;
        read_key(cfg, "TDC:GpxCount", count);
        if (count.has()) {
            return count.get();
        }
        Silent<bool> one;
        read_key(cfg, "TDC:One_Gpx", one);
        if (one.has()) {
            // A true flag means one and a false flag means two; 0 is left for the case where
            // neither key gives a value.
            return one.get() ? 1 : 2;
        }
        warn(prepare_undefined_warning_for("TDC:GpxCount"));
        return 0;
    }

    // Fills rw_ in the order of keys. Start and stop must keep alternating, because
    // read_write_start and read_write_stop compute their slots from that layout, and defaults must
    // stay in step with keys.
    void init_read_write_values(IConfiguration& cfg) {
        static char const* const keys[8] = {"TDC:RDN1Start", "TDC:RDN1Stop", "TDC:RDN2Start", "TDC:RDN2Stop",
                                             "TDC:WRN1Start", "TDC:WRN1Stop", "TDC:WRN2Start", "TDC:WRN2Stop"};
        static int const defaults[8] = {2, 4, 2, 4, 2, 3, 2, 3};
        for (int k = 0; k < 8; ++k) {
            // The warning uses one common name for all eight keys, so the log shows how many are
            // missing but not which.
            InitResult<int> r(defaults[k], prepare_undefined_warning_for("Read Write Values"));
            read_key(cfg, keys[k], r);
            rw_[k] = r.get();
        }
    }

    // Reads TDC:ch0, TDC:ch1 and so on with no fixed upper limit, and without warnings. The first
    // number without a value ends the scan: with ch0, ch1 and ch3 set, only 0 and 1 are stored.
    // Numbering therefore has to start at 0 and have no gaps.
    void init_channel_shifts(IConfiguration& cfg) {
        for (int c = 0;; ++c) {
            // A fresh object per key, so that no flag is carried over from the previous channel.
            Silent<int> r;
            read_key(cfg, "TDC:ch" + std::to_string(c), r);
            if (!r.has()) {
                break;
            }
            channel_shifts_.emplace(c, r.get());
        }
    }

    // Combines two ways of giving masks: one 32-bit value for indices 0 to 3, and numbered keys
    // from 2 upwards. The packed value must be read first, since entries already present are not
    // replaced.
    void init_channel_masks(IConfiguration& cfg) {
        Silent<int> all;
        read_key(cfg, "TDC:chmask", all);
        if (all.has()) {
            // Unsigned, so that a negative number is split by its bit pattern: -1 gives 255 for
            // all four indices.
            auto const v = static_cast<unsigned int>(all.get());
            for (int k = 0; k < 4; ++k) {
                // Index k gets byte k, counted from the lowest. For 65295, which is 0xFF0F, index
                // 0 gets 15, index 1 gets 255, and indices 2 and 3 get 0.
                channel_masks_.emplace(k, (v >> (8 * k)) & 255u);
            }
        } else {
            warn(prepare_undefined_warning_for("TDC:chmask"));
        }
        // Stops at the first missing number. When TDC:chmask is set, chmask2 and chmask3 change
        // nothing, but both must be present for the scan to get to chmask4. Without TDC:chmask
        // they supply indices 2 and 3, and indices 0 and 1 stay empty.
        for (int i = 2;; ++i) {
            Silent<int> r;
            read_key(cfg, "TDC:chmask" + std::to_string(i), r);
            if (!r.has()) {
                break;
            }
            channel_masks_.emplace(i, static_cast<unsigned int>(r.get())); // keeps an existing entry
        }
    }

    // The initialisers from here on last only until the constructor body has run, and some differ
    // from the effective default: start_offset1_ is 0 here but 1242 when its key is missing. To
    // change a default, edit the constructor.
    bool external_gpx_start_ = false;
    bool start_counter_ = false;
    RefMeasure ref_measure_;
    // Points at one of the shared constants above: never null, and never to be deleted.
    iGpxMode const* gpx_mode_ = &s_gpx_r;
    int gpx_count_ = 0;
    int subdevice_mask_ = 1;
    bool ttl_inputs_ = false;
    ChronoStack chrono_stack_;
    bool data_flow_off_ = false;
    // The three strings are members because their getters return c_str(); the text has to live as
    // long as the object does.
    std::string firmware_;
    std::string simulation_filename_;
    std::string bulk_filename_;
    int rw_[8] = {};
    bool quiet_mode_ = false;
    bool resolution_adjust_ = true;
    int rd_format_ = 4;
    int r_adj_[8] = {};
    int start_offset1_ = 0;
    int ref_clock_divider_ = 0;
    int hs_div_ = 0;
    int m_set_ = 0;
    int m_channel_mask_ = 0;
    int alu_timeout_ = 0;
    int rst_timeout_ = 0;
    int start_timer_ = 0;
    bool extended_time_range_ = false;
    bool measurement_to_start_sync_ = false;
    int separation_number_I_ = 0;
    int separation_number_G_ = 0;
    int separation_number_R_ = 0;
    int separation_timer_ = 0;
    int start_period_ = 0;
    int start_stop_rule_ = 0;
    BurstValue burst_value_;
    // Sparse on purpose of lookup: an absent index means "not configured" and is reported through
    // none(), so no value has to be reserved for it.
    std::unordered_map<int, int> channel_shifts_;
    std::unordered_map<int, unsigned int> channel_masks_;
    int common_shift_ = 0;
    int soft_time_binning_ = 1;
    bool start_falling_edge_ = false;
    int start_divider_ = 0;
    int modulo_ = -1;
    bool new_signs_ = false;
    int n_bytes_ = 4;
    int time_tag_ = 0;
    bool milliseconds_to_flow_ = false;
    bool statistics_to_flow_ = false;
    long long stop_rising_edge_mask_ = 0;
    long long stop_falling_edge_mask_ = 0;
    unsigned int subdev_to_channel_stride_ = 0;
};

// ---------------------------------------------------------------- device, control

class Device final : public iIniFileStaticTypedConfig::iDevice {
public:
    // Serial numbers are kept as text, with an empty string when the key is missing. The type word
    // is resolved to an object once, here, so device_type() only follows a pointer.
    explicit Device(IConfiguration& cfg) {
        package_sn_ = init(cfg, "device:package_sn", std::string());
        serial_num_ = init(cfg, "device:sn", std::string());
        device_type_ = read_device_type(cfg);
        device_count_ = init(cfg, "device:dev_count", 0);
        device_class_ = init(cfg, "device:dev_class", 1);
        eeprom_conf_ = init(cfg, "device:eeprom_conf", false);
    }
    char const* package_sn() const override { return package_sn_.c_str(); }
    int device_count() const override { return device_count_; }
    int device_class() const override { return device_class_; }
    iDeviceType const& device_type() const override { return *device_type_; }
    char const* serial_num() const override { return serial_num_.c_str(); }
    bool eeprom_conf() const override { return eeprom_conf_; }

private:
    // Ignores case by raising the word to upper case before the lookup, so "2ddld" finds "2DDLD".
    // Never returns null.
    static iDeviceType const* read_device_type(IConfiguration& cfg) {
        static char const key[] = "device:det_type";
        Silent<std::string> r;
        read_key(cfg, key, r);
        if (r.has()) {
            std::string s = r.get();
            for (char& c : s) {
                // toupper is undefined for negative values other than EOF, which a plain char can
                // hold, hence the cast to unsigned char first.
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            static const struct {
                char const* word;
                iDeviceType const* type;
            } table[] = {{"TDC", &s_dt_tdc},       {"SRM", &s_dt_srm},           {"1DDLD", &s_dt_1ddld},
                         {"2DDLD", &s_dt_2ddld},   {"3DDLD", &s_dt_3ddld},       {"8SDLD", &s_dt_8sdld},
                         {"4QDLD", &s_dt_4qdld},   {"FLIM", &s_dt_flim},         {"DCA", &s_dt_dca},
                         {"COUNTER1", &s_dt_counter1}, {"2DDLDHR", &s_dt_2ddldhr}};
            for (auto const& e : table) {
                // Compares whole words, so "2DDLDHR" can't be taken for "2DDLD" and the order of
                // the table doesn't matter. New words must be entered in upper case, or they will
                // never match.
                if (s == e.word) {
                    return e.type;
                }
            }
        }
        // Reached both for a missing key and for a word that isn't in the table; the log line is
        // the same in either case.
        warn(prepare_undefined_warning_for(key));
        return &s_dt_undefined;
    }

    std::string package_sn_;
    std::string serial_num_;
    iDeviceType const* device_type_ = &s_dt_undefined;
    int device_count_ = 0;
    int device_class_ = 1;
    bool eeprom_conf_ = false;
};

class Control final : public iIniFileStaticTypedConfig::iControl {
public:
    explicit Control(IConfiguration& cfg) {
        ext_trigger_ = init(cfg, "control:ext_trigger", false);
        iterations_ = init(cfg, "control:iterations", 1);
        counter_read_ = init(cfg, "control:counter_read", 0);
        debug_level_ = init(cfg, "control:DebugLevel", 0);
        simulation_ = init(cfg, "control:Simulation", false);
        save_bulk_ = init(cfg, "control:SaveBulk", false);
        dp_type_ = init(cfg, "control:dpType", 0);
        log1level_ = read_log_level(cfg);
        keep_open_ = init(cfg, "control:keep_open", false);
    }
    bool ext_trigger() const override { return ext_trigger_; }
    int iterations() const override { return iterations_; }
    int counter_read() const override { return counter_read_; }
    int debug_level() const override { return debug_level_; }
    bool simulation() const override { return simulation_; }
    bool save_bulk() const override { return save_bulk_; }
    int dp_type() const override { return dp_type_; }
    iLog1Level const& log1level() const override { return *log1level_; }
    bool keep_open() const override { return keep_open_; }

private:
    // An unknown word is quietly Silent; only a missing key is reported.
    static iLog1Level const* read_log_level(IConfiguration& cfg) {
        // Words are compared as written, without the upper-casing used for the device type: "INFO"
        // is found, while "info" counts as unknown.
        static char const key[] = "control:Log1Level";
        Silent<std::string> r;
        read_key(cfg, key, r);
        if (!r.has()) {
            warn(prepare_undefined_warning_for(key));
            return &s_log_silent;
        }
        static const struct {
            char const* word;
            iLog1Level const* level;
        } table[] = {{"SILENT", &s_log_silent}, {"ERROR", &s_log_error},   {"INFO", &s_log_info},
                     {"DEBUG1", &s_log_debug1}, {"DEBUG2", &s_log_debug2}, {"DEBUG3", &s_log_debug3},
                     {"DEBUG", &s_log_debug}};
        for (auto const& e : table) {
            if (r.get() == e.word) {
                return e.level;
            }
        }
        return &s_log_silent;
    }

    bool ext_trigger_ = false;
    int iterations_ = 1;
    int counter_read_ = 0;
    int debug_level_ = 0;
    bool simulation_ = false;
    bool save_bulk_ = false;
    int dp_type_ = 0;
    iLog1Level const* log1level_ = &s_log_silent;
    bool keep_open_ = false;
};

// ---------------------------------------------------------------- DLD

class Dld final : public iIniFileStaticTypedConfig::iDld {
public:
    // A result object re-armed for one key after the other.
    template <class T>
    class M final : public iOptionalResult<T> {
    public:
        // Resets value_ along with the key, so the value of the previous key can't show through if
        // the next conversion reports nothing.
        void arm(char const* key, T const& def) {
            key_ = key;
            def_ = def;
            value_ = def;
        }
        void value(T const& v) override { value_ = v; }
        void none() override {
            warn(prepare_undefined_warning_for(key_));
            value_ = def_;
        }
        // Arms, reads and returns a copy, so the same object can serve the next key straight away.
        // T is fixed by the object, so an M<double> reads doubles only.
        T read(IConfiguration& cfg, char const* key, T const& def) {
            arm(key, def);
            read_key(cfg, key, *this);
            return value_;
        }

    private:
        char const* key_ = "";
        T def_{};
        T value_{};
    };

    // Two groups of keys differ from the rest: those read in transform_params_ctor and
    // DLD:StretchOld below fall back to their defaults without a warning.
    explicit Dld(IConfiguration& cfg) {
        sd_format_ = init(cfg, "DLD:SD_Format", 1);
        read_quad_params(cfg);
        read_phys_params(cfg);
        hardware_binning_x_ = init(cfg, "DLD:HardwareBinningX", 1);
        hardware_binning_y_ = init(cfg, "DLD:HardwareBinningY", 1);
        hardware_binning_z_ = init(cfg, "DLD:HardwareBinningTime", 1);
        transform_params_ctor(cfg);
        quad_detector_ = init(cfg, "DLD:x4DLD", false);
        rawdata_mode_falling_edge_workaround_ = init(cfg, "DLD:RawdataModeFallingEdgeWorkaround", false);
        auto_adapt_rmode_to_gmode_ = init(cfg, "DLD:AutoAdaptRmodeToGmode", false);
        multihit_depth_ = init(cfg, "DLD:MultiHitDepth", 2);
        {
            // Missing counts as false and isn't reported, which is why this key goes through
            // Silent and not through init.
            Silent<bool> r;
            read_key(cfg, "DLD:StretchOld", r);
            stretch_old_ = r.has() && r.get();
        }
        timeout_ = init(cfg, "DLD:Timeout", 0);
        hardware_modulo_ = init(cfg, "DLD:HardwareModulo", -1);
        hardware_roi_offset_x_ = init(cfg, "DLD:HardwareRoiOffsetX", 0);
        hardware_roi_offset_y_ = init(cfg, "DLD:HardwareRoiOffsetY", 0);
        hardware_roi_offset_z_ = init(cfg, "DLD:HardwareRoiOffsetTime", 0);
        hardware_roi_size_x_ = init(cfg, "DLD:HardwareRoiSizeX", 32768);
        hardware_roi_size_y_ = init(cfg, "DLD:HardwareRoiSizeY", 32768);
        hardware_roi_size_z_ = init(cfg, "DLD:HardwareRoiSizeTime", -1);
        tdc_channel_for_x1_ = init(cfg, "DLD:TDCChannelForX1", 0);
        tdc_channel_for_x2_ = init(cfg, "DLD:TDCChannelForX2", 1);
        tdc_channel_for_y1_ = init(cfg, "DLD:TDCChannelForY1", 2);
        tdc_channel_for_y2_ = init(cfg, "DLD:TDCChannelForY2", 3);
        rawdata_mode_startctr_tolerance_ = init(cfg, "DLD:RawdataModeStartctrTolerance", 0);
        hardware_binning_old_ = init(cfg, "DLD:HardwareBinningOld", false);
    }

    int sd_format() const override { return sd_format_; }
    // The parameter structs are returned by value, so a caller's copy doesn't depend on the
    // lifetime of the view.
    QuadParams quad_params() const override { return quad_; }
    PhysParams phys_params() const override { return phys_; }
    int hardware_binning_x() const override { return hardware_binning_x_; }
    int hardware_binning_y() const override { return hardware_binning_y_; }
    int hardware_binning_z() const override { return hardware_binning_z_; }
    TransformationParams transformation_params() const override { return transform_; }
    bool quad_detector() const override { return quad_detector_; }
    bool rawdata_mode_falling_edge_workaround() const override { return rawdata_mode_falling_edge_workaround_; }
    bool auto_adapt_rmode_to_gmode() const override { return auto_adapt_rmode_to_gmode_; }
    int rawdata_mode_startctr_tolerance() const override { return rawdata_mode_startctr_tolerance_; }
    int multihit_depth() const override { return multihit_depth_; }
    bool stretch_old() const override { return stretch_old_; }
    int timeout() const override { return timeout_; }
    int hardware_modulo() const override { return hardware_modulo_; }
    int hardware_roi_offset_x() const override { return hardware_roi_offset_x_; }
    int hardware_roi_offset_y() const override { return hardware_roi_offset_y_; }
    int hardware_roi_offset_z() const override { return hardware_roi_offset_z_; }
    int hardware_roi_size_x() const override { return hardware_roi_size_x_; }
    int hardware_roi_size_y() const override { return hardware_roi_size_y_; }
    int hardware_roi_size_z() const override { return hardware_roi_size_z_; }
    int tdc_channel_for_x1() const override { return tdc_channel_for_x1_; }
    int tdc_channel_for_x2() const override { return tdc_channel_for_x2_; }
    int tdc_channel_for_y1() const override { return tdc_channel_for_y1_; }
    int tdc_channel_for_y2() const override { return tdc_channel_for_y2_; }
    bool hardware_binning_old() const override { return hardware_binning_old_; }

private:
    void read_quad_params(IConfiguration& cfg) {
        // The limits are read as doubles and then cut to int, so a value with a fraction is
        // accepted: 255.9 is stored as 255 and -256.5 as -256. NaN or a value outside the int
        // range ends up as INT_MIN.
        M<double> m;
        double const v0 = m.read(cfg, "DLD:TimeDif1Min", -4096.0);
        double const v1 = m.read(cfg, "DLD:TimeDif1Max", 4095.0);
        double const v2 = m.read(cfg, "DLD:TimeDif2Min", -4096.0);
        double const v3 = m.read(cfg, "DLD:TimeDif2Max", 4095.0);
        double const v4 = m.read(cfg, "DLD:SumDifMin", -256.0);
        double const v5 = m.read(cfg, "DLD:SumDifMax", 255.0);
        double const v6 = m.read(cfg, "DLD:ShiftX", 0.0);
        double const v7 = m.read(cfg, "DLD:ShiftY", 0.0);
        // The values are passed by position, so their order has to match QuadParams; swapping two
        // of them would still compile.
        quad_ = QuadParams{truncate_to_int(v0), truncate_to_int(v1), truncate_to_int(v2), truncate_to_int(v3),
                           truncate_to_int(v4), truncate_to_int(v5), truncate_to_int(v6), truncate_to_int(v7)};
    }

    void read_phys_params(IConfiguration& cfg) {
        // Pixel sizes are read as doubles, but the detector sizes below are read as long long and
        // only then converted, so the two groups go through different converters.
        phys_.pix_size_x = init(cfg, "DLD:pix_size_x", 1.0);
        phys_.pix_size_y = init(cfg, "DLD:pix_size_y", 1.0);
        M<long long> m;
        phys_.det_size_x = static_cast<double>(m.read(cfg, "DLD:det_size_x", 1LL));
        phys_.det_size_y = static_cast<double>(m.read(cfg, "DLD:det_size_y", 1LL));
        phys_.det_size_t = static_cast<double>(m.read(cfg, "DLD:det_size_t", 1LL));
    }

    // Read through the configuration's own typed reads: these keys never warn.
    void transform_params_ctor(IConfiguration& cfg) {
        TransformationParams& t = transform_;
        // DLD:StretchX and DLD:StretchY are each read twice, as a factor here and as a percentage
        // further down. Without the key both forms give 1.0. With 98 in the configuration,
        // StretchX is 98 and StretchXScaled is 0.98, so a user of the struct must know which form
        // applies.
        t.StretchX = cfg.get_value<double>("DLD:StretchX", 1.0);
        t.StretchY = cfg.get_value<double>("DLD:StretchY", 1.0);
        t.RStrength = cfg.get_value<int>("DLD:RStrength", 0);
        t.RFactor = cfg.get_value<double>("DLD:RFactor", 2.0);
        t.RMin = cfg.get_value<double>("DLD:RMin", 200000.0);
        t.ROffsetX = cfg.get_value<double>("DLD:ROffsetX", 0.0);
        t.ROffsetY = cfg.get_value<double>("DLD:ROffsetY", 0.0);
        t.RotationPhi = cfg.get_value<double>("DLD:RotationPhi", 0.0);
        t.RCut = cfg.get_value<double>("DLD:RCut", 200000.0);
        // The older stretch form is given in percent.
        t.StretchXScaled = cfg.get_value<double>("DLD:StretchX", 100.0) / 100.0;
        // The default is 100 and not 1 because of the division: 100.0 / 100.0 gives the neutral
        // factor 1.0.
        t.StretchYScaled = cfg.get_value<double>("DLD:StretchY", 100.0) / 100.0;
        t.StretchBoost = cfg.get_value<double>("DLD:StretchBoost", 1.0);
        t.StretchBoostAsy = cfg.get_value<double>("DLD:StretchBoostAsy", 1.0);
        t.Stretch_Xo_0 = cfg.get_value<double>("DLD:Stretch_Xo_0", 1.0);
        t.Stretch_Xu_0 = cfg.get_value<double>("DLD:Stretch_Xu_0", 1.0);
        t.Stretch_Yl_0 = cfg.get_value<double>("DLD:Stretch_Yl_0", 1.0);
        t.Stretch_Yr_0 = cfg.get_value<double>("DLD:Stretch_Yr_0", 1.0);
        t.Stretch_Xo_45 = cfg.get_value<double>("DLD:Stretch_Xo_45", 1.0);
        t.Stretch_Xu_45 = cfg.get_value<double>("DLD:Stretch_Xu_45", 1.0);
        t.Stretch_Yl_45 = cfg.get_value<double>("DLD:Stretch_Yl_45", 1.0);
        t.Stretch_Yr_45 = cfg.get_value<double>("DLD:Stretch_Yr_45", 1.0);
        t.Offset_Xo_0 = cfg.get_value<double>("DLD:Offset_Xo_0", 0.0);
        t.Offset_Xu_0 = cfg.get_value<double>("DLD:Offset_Xu_0", 0.0);
        t.Offset_Yl_0 = cfg.get_value<double>("DLD:Offset_Yl_0", 0.0);
        t.Offset_Yr_0 = cfg.get_value<double>("DLD:Offset_Yr_0", 0.0);
        t.Offset_Xo_45 = cfg.get_value<double>("DLD:Offset_Xo_45", 0.0);
        t.Offset_Xu_45 = cfg.get_value<double>("DLD:Offset_Xu_45", 0.0);
        t.Offset_Yl_45 = cfg.get_value<double>("DLD:Offset_Yl_45", 0.0);
        t.Offset_Yr_45 = cfg.get_value<double>("DLD:Offset_Yr_45", 0.0);
        t.Smear = cfg.get_value<double>("DLD:Smear", 1.0);
    }

    int sd_format_ = 1;
    QuadParams quad_{};
    PhysParams phys_{};
    int hardware_binning_x_ = 1;
    int hardware_binning_y_ = 1;
    int hardware_binning_z_ = 1;
    TransformationParams transform_{};
    bool quad_detector_ = false;
    bool rawdata_mode_falling_edge_workaround_ = false;
    bool auto_adapt_rmode_to_gmode_ = false;
    int rawdata_mode_startctr_tolerance_ = 0;
    int multihit_depth_ = 2;
    bool stretch_old_ = false;
    int timeout_ = 0;
    int hardware_modulo_ = -1;
    int hardware_roi_offset_x_ = 0;
    int hardware_roi_offset_y_ = 0;
    int hardware_roi_offset_z_ = 0;
    int hardware_roi_size_x_ = 32768;
    int hardware_roi_size_y_ = 32768;
    int hardware_roi_size_z_ = -1;
    int tdc_channel_for_x1_ = 0;
    int tdc_channel_for_x2_ = 1;
    int tdc_channel_for_y1_ = 2;
    int tdc_channel_for_y2_ = 3;
    bool hardware_binning_old_ = false;
};

// ---------------------------------------------------------------- small sections

class DCA final : public iIniFileStaticTypedConfig::iDca {
public:
    // The defaults are ints, so both keys are read by the int converter and the result is then
    // widened to the double fields.
    explicit DCA(IConfiguration& cfg)
        : single_delay_(init(cfg, "DCA:SingleDelay", 1600)), max_delay_(init(cfg, "DCA:MaxDelay", 100)) {}
    double single_delay() const override { return single_delay_; }
    double max_delay() const override { return max_delay_; }

private:
    double single_delay_;
    double max_delay_;
};

class Flim final : public iIniFileStaticTypedConfig::iFlim {
public:
    // Edges and mode are given as numbers and turned into shared objects here; the pointers are
    // set even when the keys are missing, so the getters can dereference them unchecked.
    explicit Flim(IConfiguration& cfg) {
        frame_trigger_edge_ = read_edge(cfg, "FLIM:FrameTriggerEdge");
        line_trigger_edge_ = read_edge(cfg, "FLIM:LineTriggerEdge");
        pixel_trigger_edge_ = read_edge(cfg, "FLIM:PixelTriggerEdge");
        pixel_trigger_mode_ = read_pixel_trigger_mode(cfg);
        xy_swap_ = init(cfg, "FLIM:XY_Swap", false);
        both_way_scan_ = init(cfg, "FLIM:BothWayScan", false);
    }
    iEdge const& frame_trigger_edge() const override { return *frame_trigger_edge_; }
    iEdge const& line_trigger_edge() const override { return *line_trigger_edge_; }
    iEdge const& pixel_trigger_edge() const override { return *pixel_trigger_edge_; }
    iPixelTriggerMode const& pixel_trigger_mode() const override { return *pixel_trigger_mode_; }
    bool xy_swap() const override { return xy_swap_; }
    bool both_way_scan() const override { return both_way_scan_; }

private:
    // One warning at most: a missing key warns inside the read and then maps 0 silently.
    static iEdge const* read_edge(IConfiguration& cfg, char const* key) {
        // The result object knows its key and warns by itself when the key is missing, leaving 0,
        // which selects the falling edge below.
        ResultWithDefault<int, 0> r(key);
        read_key(cfg, key, r);
        switch (r.get()) {
        case 0:
            return &s_edge_falling;
        case 1:
            return &s_edge_rising;
        default:
            // Reached by a number that was read but is neither 0 nor 1, such as 2. No warning has
            // been given for it yet, so it is given here.
            warn(prepare_undefined_warning_for(key));
            return &s_edge_falling;
        }
    }

    static iPixelTriggerMode const* read_pixel_trigger_mode(IConfiguration& cfg) {
        static char const key[] = "FLIM:PixelTriggerMode";
        // The position in the table is the configured number: 2 selects s_ptm2. If a mode is
        // added, the array size and the bound in the check below must grow together.
        static iPixelTriggerMode const* const modes[7] = {&s_ptm0, &s_ptm1, &s_ptm2, &s_ptm3,
                                                          &s_ptm4, &s_ptm5, &s_ptm6};
        ResultWithDefault<int, 0> r(key);
        read_key(cfg, key, r);
        int const v = r.get();
        // Checked before indexing, since the number comes straight from the configuration: -1 or 7
        // would lie outside the table, and gives a warning and mode 0. A missing key has already
        // warned and passes this check as 0.
        if (v >= 0 && v < 7) {
            return modes[v];
        }
        warn(prepare_undefined_warning_for(key));
        return &s_ptm0;
    }

    iEdge const* frame_trigger_edge_ = &s_edge_falling;
    iEdge const* line_trigger_edge_ = &s_edge_falling;
    iEdge const* pixel_trigger_edge_ = &s_edge_falling;
    iPixelTriggerMode const* pixel_trigger_mode_ = &s_ptm0;
    bool xy_swap_ = false;
    bool both_way_scan_ = false;
};

class I2C final : public iIniFileStaticTypedConfig::iI2C {
public:
    // The initialisers run in the order in which the fields are declared, so that order also
    // decides which missing key is reported first.
    explicit I2C(IConfiguration& cfg)
        : clock_divider_(init(cfg, "I2C:clock_divider", 95)),
          hv_module_address_(init(cfg, "I2C:HVModuleAddress", 128)) {}
    int clock_divider() const override { return clock_divider_; }
    int hv_module_address() const override { return hv_module_address_; }

private:
    int clock_divider_;
    int hv_module_address_;
};

class Histograms final : public iIniFileStaticTypedConfig::iHistograms {
public:
    // Both settings default to 0, and each missing key is reported separately.
    explicit Histograms(IConfiguration& cfg)
        : time_modulo_(init(cfg, "histograms:time_modulo", 0)), time_offset_(init(cfg, "histograms:time_offset", 0)) {}
    int time_modulo() const override { return time_modulo_; }
    int time_offset() const override { return time_offset_; }

private:
    int time_modulo_;
    int time_offset_;
};

class Cmos final : public iIniFileStaticTypedConfig::iCMOS {
public:
    // All five type objects are built as members, and the constructor only decides which one
    // chosen_ points to. The key is read with get_value, so a missing key quietly becomes "NONE".
    explicit Cmos(IConfiguration& cfg) {
        std::string const t = cfg.get_value<std::string>("CMOS:CmosType", std::string("NONE"));
        // The match is exact and case-sensitive; any other text, "NONE" included, ends in the last
        // branch without a warning.
        if (t == "VITA1300") {
            chosen_ = &vita1300_;
        } else if (t == "IMX174") {
            chosen_ = &imx174_;
        } else if (t == "IMX426") {
            chosen_ = &imx426_;
        } else if (t == "IMX421") {
            chosen_ = &imx421_;
        } else {
            chosen_ = &none_;
        }
    }
    // chosen_ points into this same object. A member-wise copy would keep pointing at the source
    // and dangle once that is destroyed, so copying is disabled, which also makes Config
    // non-copyable.
    Cmos(Cmos const&) = delete;
    Cmos& operator=(Cmos const&) = delete;
    iCMOSType const& cmosType() const override { return *chosen_; }

private:
    CMOS_NONE none_;
    CMOS_VITA1300 vita1300_;
    CMOS_IMX174 imx174_;
    CMOS_IMX426 imx426_;
    CMOS_IMX421 imx421_;
    // Refers to one of the five members above, so it needs no cleanup and is valid exactly as long
    // as this object.
    iCMOSType const* chosen_ = &none_;
};

// ---------------------------------------------------------------- the view

class Config final : public iIniFileStaticTypedConfig {
public:
    // Members are built in declaration order, which is the reading order of the sections.
    explicit Config(IConfiguration& cfg)
        : tdc_(cfg), device_(cfg), control_(cfg), dld_(cfg), dca_(cfg), flim_(cfg), i2c_(cfg), histograms_(cfg),
          cmos_(cfg) {}
    iTdc const& tdc() const override { return tdc_; }
    iDevice const& device() const override { return device_; }
    iControl const& control() const override { return control_; }
    iDld const& dld() const override { return dld_; }
    iDca const& dca() const override { return dca_; }
    iFlim const& flim() const override { return flim_; }
    iI2C const& i2c() const override { return i2c_; }
    iHistograms const& histograms() const override { return histograms_; }
    iCMOS const& cmos() const override { return cmos_; }

private:
    // Moving a line here changes the order in which sections are read and warnings appear;
    // reordering the initialiser list in the constructor would not.
    Tdc tdc_;
    Device device_;
    Control control_;
    Dld dld_;
    DCA dca_;
    Flim flim_;
    I2C i2c_;
    Histograms histograms_;
    Cmos cmos_;
};

} // namespace

// The caller owns the returned object; no pointer to it is kept here. cfg may be destroyed
// afterwards, because the sections copy what they need. If reading a section throws, the sections
// already built are destroyed and the memory is released, so nothing is returned half-built.
iIniFileStaticTypedConfig* iIniFileStaticTypedConfig::create(IConfiguration& cfg) { return new Config(cfg); }

// Single place where the key name is put together, for example "TDC:ReferenceChannel3" for channel
// 3. RefMeasure::init_pairs reads through it, so a change to the name here changes which keys are
// looked up. The number isn't range-checked.
std::string reference_channel_key(int channel) { return "TDC:ReferenceChannel" + std::to_string(channel); }

} // namespace config
