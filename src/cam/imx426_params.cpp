// The named parameters of the IMX426/IMX421 driver: parsing, limits, readers, defaults and the
// hardware groups they are written through.
#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <locale>
#include <sstream>

#include "api/Log.h"
#include "cam/imx426.h"
#include "config/IConfiguration.h"

namespace cam {

namespace {

using PC = CIMX426::ParamCache;

// Stream rules: leading blanks skipped, reading stops at the first character that does not
// belong to the number. A leading '-' is taken modulo 2^N, as the stream does ("-1" gives the
// largest value).
template <class T>
bool parse_number(const std::string& text, T& out) {
    // The stream is given the classic locale so that a process locale with a decimal comma or
    // digit grouping cannot change how a configuration text reads. Text after the number is
    // ignored: "12 lines" gives 12.
    std::istringstream is(text);
    is.imbue(std::locale::classic());
    T v{};
    is >> v;
    // An empty text, a text without a leading number and a number too large for T all end here,
    // and out keeps what it held.
    if (is.fail()) return false;
    out = v;
    return true;
}

// The match is exact, so "yES" or " 1" counts as false. There is no failure result: an
// unrecognised text switches the setting off instead of being refused.
bool parse_bool(const std::string& text) {
    for (const char* yes : {"1", "YES", "yes", "Yes", "true", "TRUE", "True"})
        if (text == yes) return true;
    return false;
}

// %g with 6 significant digits in the C locale, whatever the process locale.
std::string general(double v) {
    // Six digits also bound what a setting can hold when it is passed as a double, since that path
    // goes through this text: 1.23456789 becomes "1.23457".
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << v;
    return os.str();
}

std::string hex(std::uint64_t v) {
    // The longest result is "0x", 16 digits and the terminator, 19 characters, so the buffer
    // cannot truncate it.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

// Splits a 64-bit mask for the 32-bit controller registers: 0x0000000100000002 gives 1 here and 2
// from low_word.
unsigned high_word(std::uint64_t v) { return static_cast<unsigned>(v >> 32); }
unsigned low_word(std::uint64_t v) { return static_cast<unsigned>(v & 0xFFFFFFFFu); }

// Replaces whatever negative status the sensor register callback returned, so the analog gain and
// black offset groups report one code.
constexpr int kFailed = -95;

}  // namespace

// Fills the tables without touching the hardware. The field initialisers of Values hold until
// InitFromConfig runs; the default texts are not parsed here. The table entries capture this, so
// the object must stay where it was built, and both pointers are kept as given and must outlive
// it.
CIMX426::ParamCache::ParamCache(CBlob* blob, CCMOS* channel) : blob_(blob), channel_(channel) {
    init_setters_and_getters();
}

// The three callbacks are stored without taking m_, so they have to be in place before another
// thread can start an apply.
void CIMX426::ParamCache::SetStandbyFunction(std::function<void(bool)> f) { standby_ = std::move(f); }
void CIMX426::ParamCache::SetCmosRegSetter(std::function<int(unsigned, unsigned)> f) { reg_setter_ = std::move(f); }
void CIMX426::ParamCache::SetBlobFinderEnabledSetter(std::function<void(bool)> f) {
    blob_finder_enabled_ = std::move(f);
}

// Registers one name in all four tables. The order of these calls is the order in which the
// configuration is read, which decides the winner when two names share a field. SetParameter and
// GetParameter run the setter and the reader with m_ held, so neither may call back into a method
// that takes m_, which is not recursive.
void CIMX426::ParamCache::add(const std::string& name, const char* default_text, Setter setter, Reader reader) {
    names_.push_back(name);
    setters_[name] = std::move(setter);
    readers_[name] = std::move(reader);
    defaults_[name] = default_text;
}

// Builds a setter that checks before it stores: a refused text changes neither the value nor the
// marks. The log texts are captured as pointers and used on later calls, so they must be string
// literals or live as long as the cache.
void CIMX426::ParamCache::add_u32(const std::string& name, unsigned Values::*field, unsigned low, unsigned high,
                                  Register group, const char* default_text, const char* accepted_log,
                                  const char* refused_log) {
    add(
        name, default_text,
        [=, this](const std::string& text) {
            unsigned v = 0;
            // A negative text arrives here as a large number and is caught by the upper limit:
            // "-1" for BlackOffset reads as 4294967295, which is above 4095.
            if (!parse_number(text, v) || v < low || v > high) {
                if (refused_log) log<Log1::Debug2>(refused_log, text.c_str());
                return kBadValue;
            }
            values_.*field = v;
            if (accepted_log) log<Log1::Debug2>(accepted_log, v);
            changed_.insert(group);
            // These two groups are written through the sensor register callback and need the
            // sensor in standby. The flag stays set until an apply takes it over, so a later
            // change to another group does not lose it.
            if (group == kAnalogGain || group == kBlackOffset) standby_needed_ = true;
            return kOk;
        },
        [field](const Values& v, std::string& out) { out = std::to_string(v.*field); });
}

// No limits are taken because the full 64-bit range is valid; a number that does not fit in 64
// bits is refused by the parser. The value is logged as two 32-bit halves.
void CIMX426::ParamCache::add_u64(const std::string& name, std::uint64_t Values::*field, Register group,
                                  const char* default_text, bool hex_reader, const char* log_name) {
    add(
        name, default_text,
        [=, this](const std::string& text) {
            std::uint64_t v = 0;
            if (!parse_number(text, v)) {
                if (log_name) log<Log1::Debug2>("%s invalid argument: %s\n", log_name, text.c_str());
                return kBadValue;
            }
            values_.*field = v;
            if (log_name) log<Log1::Debug2>("%s(%08x%08x)\n", log_name, high_word(v), low_word(v));
            changed_.insert(group);
            return kOk;
        },
        [field, hex_reader](const Values& v, std::string& out) {
            out = hex_reader ? hex(v.*field) : std::to_string(v.*field);
        });
}

void CIMX426::ParamCache::add_bool(const std::string& name, bool Values::*field, Register group,
                                   const char* default_text) {
    // This setter has no failing path: a text that parse_bool does not know stores false, marks
    // the group and returns kOk.
    add(
        name, default_text,
        [=, this](const std::string& text) {
            values_.*field = parse_bool(text);
            changed_.insert(group);
            return kOk;
        },
        [field](const Values& v, std::string& out) { out.assign(1, v.*field ? '1' : '0'); });
}

// Two tables are built here: the names with their limits, and one updater per hardware group.
// Several names may share a group, and the updater then rewrites the whole register word from all
// their fields. Updaters run without m_, so they must take settings from the Values snapshot they
// are given and not from values_. A new Register needs an updater here, because apply looks it up
// with at(), which throws when there is none.
void CIMX426::ParamCache::init_setters_and_getters() {
    constexpr unsigned kAny = 0xFFFFFFFFu;
    add_u32("ShutterMode", &Values::shutter_mode, 0, 3, kReg6, "0", "SetShutterMode (%d)\n",
            "SetShutterMode invalid argument: %s\n");
    add_u32("SingleSlope_us", &Values::single_slope_us, 1, kAny, kReg7, "1000", "SetExposureTime_us(%d)\n",
            "SetExposureTime_us invalid argument: %s\n");
    add_u32("FrameCount", &Values::frame_count, 1, kAny, kReg10, "1", "SetFrameCount(%d)\n",
            "SetFrameCount invalid argument: %s\n");
    add_u32("AnalogGain", &Values::analog_gain, 0, 480, kAnalogGain, "1", "SetAnalogGain(%d)\n",
            "SetAnalogGain invalid argument: %s\n");
    add_u32("BlackOffset", &Values::black_offset, 0, 4095, kBlackOffset, "0", "SetBlackOffset(%d)\n",
            "SetBlackOffset invalid argument: %s\n");
    add_u64("SmootherPixelMask", &Values::smoother_pixel_mask, kSmoother0, "1", true, "SetSmootherPixelMask1");
    add_u64("SmootherPixelMask2", &Values::smoother_pixel_mask2, kSmoother1, "1", true, "SetSmootherPixelMask2");
    add_u32("SmootherShift", &Values::smoother_shift, 0, 31, kSmoother0, "0", "SetSmootherShift1(%d)\n",
            "SetSmootherShift1 invalid argument: %s\n");
    add_u32("SmootherShift2", &Values::smoother_shift2, 0, 31, kSmoother1, "0", "SetSmootherShift2(%d)\n",
            "SetSmootherShift2 invalid argument: %s\n");
    add_u64("_ConvolutionSignBit", &Values::convolution_sign_bit, kSmoother2, "0", false);
    add_u64("_Convolution2Bit", &Values::convolution_2bit, kSmoother3, "0", false);
    add_u32("WhitePixelMin", &Values::white_pixel_min, 0, 255, kReg21, "20", "SetWhitePixelMin(%d)\n",
            "SetWhitePixelMin invalid argument: %s\n");
    add_u32("WhitePixelRelax", &Values::white_pixel_relax, 0, 255, kReg21, "0", "SetWhitePixelRelax(%d)\n",
            "SetWhitePixelRelax invalid argument: %s\n");
    add_u32("BlobDifMinTop", &Values::blob_dif_min_top, 0, 63, kReg20, "0");
    add_u32("BlobDifMinBottom", &Values::blob_dif_min_bottom, 0, 63, kReg20, "0");
    add_u32("BlobRelax", &Values::blob_relax, 0, 3, kReg20, "0");
    add_bool("BlobDataBetweenLines", &Values::blob_data_between_lines, kReg20, "NO");
    // Has to come before the Upscaling entry, which copies the setter and reader stored by this
    // call. Both names then write the same field, and the later write wins.
    add_u32("Unbinning", &Values::unbinning, 0, 128, kUnbinning, "1");
    // A second name of Unbinning.
    add("Upscaling", "1", setters_["Unbinning"], readers_["Unbinning"]);
    add(
        "ZScaleFactor", "1.0",
        [this](const std::string& text) {
            double v = 0;
            // The comparison is negated so that a NaN would be refused too, as it is not greater
            // than or equal to 1.
            if (!parse_number(text, v) || !(v >= 1.0)) return kBadValue;
            values_.z_scale_factor = v;
            changed_.insert(kZScale);
            return kOk;
        },
        [](const Values& v, std::string& out) { out = general(v.z_scale_factor); });
    // Belongs to no hardware group, so no mark is set and neither apply function writes it. The
    // fan call runs inside the setter with m_ held, which also means that reading the
    // configuration drives the fan.
    add(
        "FanSpeed", "255",
        [this](const std::string& text) {
            unsigned v = 0;
            if (!parse_number(text, v) || v > 255) {
                log<Log1::Debug2>("SetFanSpeed invalid argument: %s\n", text.c_str());
                return kBadValue;
            }
            values_.fan_speed = v;
            log<Log1::Debug2>("SetFanSpeed(%d)\n", v);
            // The fan follows at once; its status is not the setter's.
            channel_->SetFanSpeed(static_cast<int>(v));
            return kOk;
        },
        [](const Values& v, std::string& out) { out = std::to_string(v.fan_speed); });
    add_bool("SkipFrameEnable", &Values::skip_frame_enable, kReg36, "0");
    add_u32("SkipFrameBrightnessThreshold", &Values::skip_frame_brightness_threshold, 0, 65535, kReg36, "32768");
    add_u32("SkipFrameCounterThreshold", &Values::skip_frame_counter_threshold, 0, kAny, kReg37, "1024");
    add_bool("SkipFrameCounterInvert", &Values::skip_frame_counter_invert, kReg36, "0");
    add_u32("SkipFrameOutputSelect", &Values::skip_frame_output_select, 0, 1, kReg36, "0");
    readers_["SkipFrameOutputSelect"] = [](const Values& v, std::string& out) {
        out = std::to_string(static_cast<int>(v.skip_frame_output_select));
    };

    updaters_[kReg6] = [](CCMOS* ch, const Values& v) {
        log<Log1::Debug2>("Applying ShutterMode = %d\n", v.shutter_mode);
        return checkedSetReg(ch, 6, v.shutter_mode);
    };
    updaters_[kReg7] = [](CCMOS* ch, const Values& v) {
        log<Log1::Debug2>("Applying ExposureTime_us = %d\n", v.single_slope_us);
        return checkedSetReg(ch, 7, v.single_slope_us);
    };
    updaters_[kReg10] = [](CCMOS* ch, const Values& v) {
        log<Log1::Debug2>("Applying FrameCount = %d\n", v.frame_count);
        return checkedSetReg(ch, 10, v.frame_count);
    };
    updaters_[kReg20] = [this](CCMOS* ch, const Values& v) {
        log<Log1::Debug2>(
            "Applying BlobDifMinTop = %d, BlobDifMinBottom = %d, BlobRelax = %d, BlobDataBetweenLines = %d\n",
            v.blob_dif_min_top, v.blob_dif_min_bottom, v.blob_relax, static_cast<int>(v.blob_data_between_lines));
        // The flag follows the top threshold alone: a bottom threshold with a top of 0 leaves the
        // finder reported as off. It is updated before the register is written and does not depend
        // on that write's status.
        blob_finder_enabled_(v.blob_dif_min_top != 0);
        // Top goes to bits 0 to 6, bottom to 8 to 14, relax to 16 and 17, between-lines to 25. Top
        // 10, bottom 5, relax 2 with between-lines on gives 0x0202050A.
        const unsigned word = (v.blob_dif_min_top & 0x7F) | ((v.blob_dif_min_bottom << 8) & 0x7F00) |
                              ((v.blob_relax << 16) & 0x30000) | (v.blob_data_between_lines ? 1u << 25 : 0u);
        return checkedSetReg(ch, 20, word);
    };
    updaters_[kReg21] = [](CCMOS* ch, const Values& v) {
        log<Log1::Debug2>("Applying WhitePixelMin = %d, WhitePixelRelax = %d\n", v.white_pixel_min,
                          v.white_pixel_relax);
        // The minimum sits in the low half and the relax value above it: 20 and 3 give 0x00030014.
        return checkedSetReg(ch, 21, (v.white_pixel_min & 0xFFFF) | (v.white_pixel_relax << 16));
    };
    updaters_[kReg36] = [](CCMOS* ch, const Values& v) {
        log<Log1::Debug2>("Applying SkipFrameEnable = %d, SkipFrameBrightnessThreshold = %d, "
                          "SkipFrameCounterInvert = %d\n      SkipFrameOutputSelect = %d\n",
                          static_cast<int>(v.skip_frame_enable), v.skip_frame_brightness_threshold,
                          static_cast<int>(v.skip_frame_counter_invert),
                          static_cast<int>(v.skip_frame_output_select));
        // Packs four settings into one word. Threshold 32768 with output select 1, no inversion
        // and skipping enabled gives 0x8000 + 0x20000000 + 0x80000000 = 0xA0008000.
        const unsigned word = (v.skip_frame_brightness_threshold & 0xFFFF) |
                              (v.skip_frame_output_select == 1 ? 1u << 29 : 0u) |
                              (v.skip_frame_counter_invert ? 1u << 30 : 0u) | (v.skip_frame_enable ? 1u << 31 : 0u);
        return ch->SetReg(36, word);
    };
    updaters_[kReg37] = [](CCMOS* ch, const Values& v) {
        log<Log1::Debug2>("Applying SkipFrameCounterThreshold = %d\n", v.skip_frame_counter_threshold);
        return ch->SetReg(37, v.skip_frame_counter_threshold);
    };
    updaters_[kAnalogGain] = [this](CCMOS*, const Values& v) {
        log<Log1::Debug2>("Applying Analog Gain = %d\n", v.analog_gain);
        // The gain is split over two sensor registers, low byte first and then bit 8. The upper
        // limit 480 is 0x1E0, written as 0xE0 and 1; a limit above 511 would need more bits in the
        // second register.
        if (reg_setter_(0x0714, v.analog_gain & 0xFF) < 0) return kFailed;
        if (reg_setter_(0x0715, (v.analog_gain & 0x100) ? 1u : 0u) < 0) return kFailed;
        return 0;
    };
    updaters_[kBlackOffset] = [this](CCMOS*, const Values& v) {
        log<Log1::Debug2>("Applying Black Offset = %d\n", v.black_offset);
        // Twelve bits over two registers: 1000 is 0x3E8, written as 0xE8 and 0x3. The second write
        // is skipped when the first fails.
        if (reg_setter_(0x07C0, v.black_offset & 0xFF) < 0) return kFailed;
        if (reg_setter_(0x07C1, (v.black_offset >> 8) & 0xF) < 0) return kFailed;
        return 0;
    };
    // A 64-bit mask takes two neighbouring registers, the high word in the first and the low word
    // in the next.
    const auto smoother = [](CCMOS* ch, unsigned first_reg, std::uint64_t mask) {
        const int s = ch->SetReg(first_reg, high_word(mask));
        ch->SetReg(first_reg + 1, low_word(mask));
        return s;
    };
    // Mask and shift share this group, so changing either one rewrites registers 11, 12 and 13
    // together. The second smoother does the same with 17, 18 and 19.
    updaters_[kSmoother0] = [smoother](CCMOS* ch, const Values& v) {
        log<Log1::Debug2>("Applying Smoother%d settings\n", 0);
        const int s = smoother(ch, 11, v.smoother_pixel_mask);
        ch->SetReg(13, v.smoother_shift);
        return s;
    };
    updaters_[kSmoother1] = [smoother](CCMOS* ch, const Values& v) {
        log<Log1::Debug2>("Applying Smoother%d settings\n", 1);
        const int s = smoother(ch, 17, v.smoother_pixel_mask2);
        ch->SetReg(19, v.smoother_shift2);
        return s;
    };
    updaters_[kSmoother2] = [smoother](CCMOS* ch, const Values& v) { return smoother(ch, 32, v.convolution_sign_bit); };
    updaters_[kSmoother3] = [smoother](CCMOS* ch, const Values& v) { return smoother(ch, 34, v.convolution_2bit); };
    // This group and the z scale go to the blob object instead of a register, yet are marked and
    // applied like the others, so a new factor takes effect at the same point as the register
    // settings.
    updaters_[kUnbinning] = [this](CCMOS*, const Values& v) {
        blob_->setUnbinning(static_cast<int>(v.unbinning));
        return 0;
    };
    updaters_[kZScale] = [this](CCMOS*, const Values& v) {
        blob_->setZScaleFactor(v.z_scale_factor);
        return 0;
    };
}

PC::ReturnCode CIMX426::ParamCache::SetParameter(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> g(m_);
    auto it = setters_.find(name);
    if (it == setters_.end()) return kUnknownName;
    return it->second(value);
}

// The typed overloads go through text so that a number meets the same parser, limits and marking
// as a configured value.
PC::ReturnCode CIMX426::ParamCache::SetParameter(const std::string& name, unsigned value) {
    return SetParameter(name, std::to_string(value));
}

PC::ReturnCode CIMX426::ParamCache::SetParameter(const std::string& name, std::uint64_t value) {
    return SetParameter(name, std::to_string(value));
}

PC::ReturnCode CIMX426::ParamCache::SetParameter(const std::string& name, double value) {
    return SetParameter(name, general(value));
}

PC::ReturnCode CIMX426::ParamCache::GetParameter(const std::string& name, std::string& value) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = readers_.find(name);
    if (it == readers_.end()) return kUnknownName;
    it->second(values_, value);
    return kOk;
}

// Needs no lock, since the default texts are filled by the constructor and only read afterwards.
std::string CIMX426::ParamCache::defaultValue(const std::string& name) const {
    auto it = defaults_.find(name);
    return it == defaults_.end() ? std::string() : it->second;
}

// Gives the recorded value, which may still be waiting for the next apply to reach the controller.
unsigned CIMX426::ParamCache::frame_count() const {
    std::lock_guard<std::mutex> g(m_);
    return values_.frame_count;
}

// Upscaling is a second name of Unbinning: it takes effect only where its own key is present,
// so that its default cannot replace a configured Unbinning (it is visited after Unbinning and
// wins when both are configured).
int CIMX426::ParamCache::InitFromConfig(IConfiguration& configuration) {
    // Each SetParameter call takes m_ for itself, so the lock is not held across the configuration
    // reads. A refused text leaves the field as it was and the loop goes on with the next name.
    for (const auto& name : names_) {
        const std::string fallback = name == "Upscaling" ? std::string() : defaultValue(name);
        const std::string text = configuration.get_string("CMOS:" + name, fallback);
        if (!text.empty()) SetParameter(name, text);
    }
    return 0;
}

int CIMX426::ParamCache::UpdateFromConfig(IConfiguration& configuration) {
    for (const auto& name : names_) {
        const std::string key = "CMOS:" + name;
        if (!configuration.has_changed(key)) continue;
        const std::string fallback = name == "Upscaling" ? std::string() : defaultValue(name);
        const std::string text = configuration.get_string(key, fallback);
        // An empty text means there is nothing to set, which is how an Upscaling without a key of
        // its own leaves Unbinning alone.
        if (text.empty()) continue;
        log<Log1::Debug2>("SetParameter(%s, %s)\n", name.c_str(), text.c_str());
        if (SetParameter(name, text) != kOk) log<Log1::Debug2>("  ... bad value or unknown parameter\n");
    }
    return 0;
}

// Only a failed write is reported as an error. When the read-back fails the write still counts as
// done, and a differing value is logged without changing the status.
int CIMX426::ParamCache::checkedSetReg(CCMOS* channel, unsigned reg, unsigned value) {
    const int s = channel->SetReg(reg, value);
    if (s < 0) return s;
    unsigned read = 0;
    if (channel->GetReg(reg, read) < 0) return 0;
    if (read != value) {
        const std::string text = "Register " + std::to_string(reg) + " not set correctly! (" + std::to_string(value) +
                                 "!=" + std::to_string(read) + ")";
        log<Log1::Debug2>("%s\n", text.c_str());
    }
    return 0;
}

// Must be entered without m_ held: the callbacks run driver code, and the driver's lock is ordered
// before this one. All groups and the snapshot come from the caller, so values set meanwhile do
// not mix into this run.
int CIMX426::ParamCache::apply(CCMOS* channel, const std::set<Register>& groups, bool standby,
                               const Values& values) {
    assert(standby_ && reg_setter_ && blob_finder_enabled_ && "the driver sets the callbacks before any apply");
    if (standby) standby_(true);
    int last = 0;
    // The set is sorted, so the groups are written in the order of the Register enumerators. A
    // negative status does not stop the loop: if kReg6 returns -95 and kReg20 returns -96, the
    // others are still written and -96 is returned.
    for (Register g : groups) {
        const int s = updaters_.at(g)(channel, values);
        if (s < 0) last = s;
    }
    if (standby) standby_(false);
    return last;
}

int CIMX426::ParamCache::SetChangedParametersHW(CCMOS* channel) {
    std::set<Register> groups;
    bool standby = false;
    Values values;
    {
        // Marks, standby flag and values are taken in one locked step. A setter running afterwards
        // marks its group in the emptied set, so its value goes out with the next call.
        std::lock_guard<std::mutex> g(m_);
        groups.swap(changed_);
        standby = standby_needed_;
        standby_needed_ = false;
        values = values_;
    }
    // Standby brackets the whole batch when it is needed. After FrameCount alone the register is
    // written without it; after FrameCount and AnalogGain both groups are written inside it. With
    // nothing marked and no standby pending, no callback or register is touched and the result is
    // 0.
    return apply(channel, groups, standby, values);
}

// Writes every group inside the standby bracket, whatever is marked. The marks are cleared under
// the same lock that copies the values, so a setting changed after the copy is marked again and
// not lost.
int CIMX426::ParamCache::SetAllParametersHW(CCMOS* channel) {
    std::set<Register> groups;
    for (int g = 0; g < kGroupCount; ++g) groups.insert(static_cast<Register>(g));
    Values values;
    {
        std::lock_guard<std::mutex> g(m_);
        changed_.clear();
        standby_needed_ = false;
        values = values_;
    }
    return apply(channel, groups, true, values);
}

}  // namespace cam
