// The rule table that rewrites an old-format configuration into the current key vocabulary.
// Every comparison is exact on the whole stored text; a rule never parses or trims a value.
#include <string>

#include "config/OldIniFileConfiguration.h"

namespace {

using Rule = std::function<std::string(IConfiguration*)>;

// The default stands in only for an absent key. A key stored with empty text yields that empty
// text, which equals neither "0" nor "1" in the rules below.
std::string get(IConfiguration* c, const char* key, const char* def) {
    return c->get_string(key, def);
}

// Ignores the configuration, so an old file that sets the same key has no influence on the result.
// The lambda keeps the pointer, not the text, so the argument must outlive the table, as a string
// literal does.
Rule constant(const char* text) {
    return [text](IConfiguration*) { return std::string(text); };
}

// Carries the old text over unchanged, or `def` when the old key is absent. Both pointers are kept
// in the lambda and must stay valid as long as the table.
Rule copy(const char* old_key, const char* def) {
    return [old_key, def](IConfiguration* c) { return get(c, old_key, def); };
}

// The main device's value of a four-quadrant detector comes from its 8-numbered key; any
// flag text but "0" and "1" is refused.
Rule quadrant_or_refuse(const char* single, const char* quadrant, const char* def,
                        const char* refusal) {
    // An absent flag counts as "0" and takes the single-device key. For TDC:One_Gpx, a QDLD:4Q_Dld
    // of "1" reads QDLD:One_Gpx8 instead, and "2" throws.
    return [=](IConfiguration* c) {
        const std::string q = get(c, "QDLD:4Q_Dld", "0");
        if (q == "0") return get(c, single, def);
        if (q == "1") return get(c, quadrant, def);
        // It has to be a std::string: convert() catches exactly that type, puts its own prefix in
        // front and raises BadConfigurationFile. Another type would pass that handler by.
        throw std::string(refusal);
    };
}

// Same choice without a refusal: every flag text but "0" takes the quadrant key. In a table run
// the flag can only be "0" or "1" here, because the earlier TDC:One_Gpx record has already refused
// anything else.
Rule quadrant(const char* single, const char* quadrant) {
    return [=](IConfiguration* c) {
        return get(c, "QDLD:4Q_Dld", "0") == "0" ? get(c, single, "0") : get(c, quadrant, "0");
    };
}

// "0" switches the setting off; any other text takes the value key.
Rule zero_or_copy(const char* flag, const char* value) {
    // An absent flag counts as "0". For TDC:BurstValue, a MultiPulseMode of "1" with a
    // MultiPulseNumber of "4" gives "4", and a mode of "0" gives "0" whatever the number says.
    return [=](IConfiguration* c) {
        return get(c, flag, "0") == "0" ? std::string("0") : get(c, value, "0");
    };
}

// Folds two old flags into one mode letter: I_Mode/G_Mode 0/0 gives R, 0/1 gives G and 1/0 gives
// I. Every other pair is refused, and the number in the text tells which branch refused it: 35 for
// a bad G_Mode with I_Mode "0", 41 for I_Mode "1" with G_Mode not "0", 44 for any other I_Mode.
std::string gpx_mode(IConfiguration* c) {
    const std::string i = get(c, "TDC:I_Mode", "0");
    const std::string g = get(c, "TDC:G_Mode", "0");
    if (i == "0") {
        if (g == "0") return "R";
        if (g == "1") return "G";
        throw std::string("src/oldnew_inifile_converter[35]: Mode configuration is not supported");
    }
    if (i == "1") {
        if (g == "0") return "I";
        throw std::string("src/oldnew_inifile_converter[41]: Mode configuration is not supported");
    }
    throw std::string("src/oldnew_inifile_converter[44]: Mode configuration is not supported");
}

// Turns a numeric flag into the YES/NO wording; an absent key gives "NO", and any text other than
// "0" gives "YES".
std::string chrono_stack(IConfiguration* c) {
    return get(c, "TDC:ChronoStack", "0") == "0" ? "NO" : "YES";
}

// Depends on the device class alone: "1" and "3" give "-1", while every other class, or none,
// gives "2".
std::string rd_format(IConfiguration* c) {
    const std::string cls = get(c, "device:class", "0");
    return cls == "1" || cls == "3" ? "-1" : "2";
}

// Four stands for the main device plus the three slave blocks at the end of the table. Those
// blocks are written for a count of "1" as well, so this value, not the presence of slave keys,
// tells the two setups apart. In table order a bad flag is already refused by TDC:One_Gpx, whose
// text is then the one reported.
std::string dev_count(IConfiguration* c) {
    const std::string q = get(c, "QDLD:4Q_Dld", "0");
    if (q == "0") return "1";
    if (q == "1") return "4";
    throw std::string("src/oldnew_inifile_converter[412]: Unsupported configuration for device:dev_count");
}

// flim_mode is decided first: with "1" the result is FLIM whatever Histo_1Dx8 says, and only with
// "0" does Histo_1Dx8 choose between 1DDLD and 2DDLD.
std::string det_type(IConfiguration* c) {
    const std::string flim = get(c, "control:flim_mode", "0");
    if (flim == "0") return get(c, "control:Histo_1Dx8", "0") == "0" ? "2DDLD" : "1DDLD";
    if (flim == "1") return "FLIM";
    throw std::string("src/oldnew_inifile_converter[432]: Unsupported configuration for device:det_type");
}

// Only a pair number of "2" lets the old Data_Format through. "0", "6" and an absent key give
// "-1", and any other number refuses the whole file.
std::string sd_format(IConfiguration* c) {
    const std::string pairs = get(c, "control:iPairNumber", "0");
    if (pairs == "0" || pairs == "6") return "-1";
    if (pairs == "2") return get(c, "TDC:Data_Format", "0");
    throw std::string("src/oldnew_inifile_converter[565]: Unsupported format configuration");
}

// Shared by the size and binning rules so that they agree on the layout; det_type makes the same
// test itself. It does not look at flim_mode.
bool one_dimensional(IConfiguration* c) { return get(c, "control:Histo_1Dx8", "0") != "0"; }

// In the one-dimensional case the channel count becomes the width, and det_size_y pairs it with a
// height of 1: NumChannels "8" gives 8 by 1. Otherwise both sizes come from the image size keys.
std::string det_size_x(IConfiguration* c) {
    return one_dimensional(c) ? get(c, "control:NumChannels", "1") : get(c, "histograms:image_size_x", "10");
}

std::string det_size_y(IConfiguration* c) {
    return one_dimensional(c) ? "1" : get(c, "histograms:image_size_y", "10");
}

// The one-dimensional case is tested first, so there ChannelBinning applies even when
// Enable_HWBinning is "0". In the other case HWBinningX "4" counts only when the switch is on;
// switched off, the result is "1".
std::string binning_x(IConfiguration* c) {
    if (one_dimensional(c)) return get(c, "control:ChannelBinning", "1");
    return get(c, "control:Enable_HWBinning", "0") == "0" ? "1" : get(c, "control:HWBinningX", "1");
}

// Follows the order of binning_x, but the one-dimensional result is fixed and reads no binning
// key.
std::string binning_y(IConfiguration* c) {
    if (one_dimensional(c)) return "2";
    return get(c, "control:Enable_HWBinning", "0") == "0" ? "1" : get(c, "control:HWBinningY", "1");
}

// Stricter than the x and y rules and independent of the one-dimensional flag. Those two accept
// any switch text but "0" as on; a text such as "2" still fails the conversion here, and since
// convert() then discards all results, their values never reach the store.
std::string binning_t(IConfiguration* c) {
    const std::string on = get(c, "control:Enable_HWBinning", "0");
    if (on == "0") return "1";
    if (on == "1") return get(c, "control:HWBinningT", "1");
    throw std::string("src/oldnew_inifile_converter[660]: Unsupported Enable_HWBinning in old inifile");
}

} // namespace

// For keys whose name is the same in both vocabularies. The key is written once and used as both
// target and source, so the two cannot drift apart.
#define ZT_SAME(key, def) {key, copy(key, def)}
// #n pastes the argument as text, so ZT_CH(3) carries TDC:ch3 over. The argument must be a plain
// number, because a macro name would be pasted unexpanded.
#define ZT_CH(n) ZT_SAME("TDC:ch" #n, "0")
// Eight records for one resistor number; ZT_RES(2) starts with I2C:Res2Address. The last record
// has no trailing comma, so the table supplies it after each use.
#define ZT_RES(n)                                                                                 \
    ZT_SAME("I2C:Res" #n "Address", "0"), ZT_SAME("I2C:Res" #n "Type", "DS1805"),                 \
        ZT_SAME("I2C:Res" #n "Value0", "0"), ZT_SAME("I2C:Res" #n "Value1", "0"),                 \
        ZT_SAME("I2C:Res" #n "Burst2", "0"), ZT_SAME("I2C:Res" #n "Burst4", "0"),                 \
        ZT_SAME("I2C:Res" #n "Burst8", "0"), ZT_SAME("I2C:Res" #n "Burst16", "0")
// A slave device's block: `s` its section, `n` the number its QDLD keys carry, `m` the number
// of its shift keys.
#define ZT_SLAVE_CH(s, k) {s ":ch" #k, constant("0")}
// `s` must be a string literal, since it is joined to the key text by literal concatenation.
// ZT_SLAVE("slave1", 9, 2) fills slave1:sn from QDLD:sn9 and slave1:ShiftX from QDLD:shift_x2; the
// main device uses the numbers before these, 8 and 1. The channel, chmask and CommonShift entries
// are constants, so no old key can set them for a slave.
#define ZT_SLAVE(s, n, m)                                                                         \
    {s ":sn", copy("QDLD:sn" #n, "")}, {s ":Ext_Gpx_Start", constant("YES")},                     \
        {s ":ReferenceChannel0", constant("-1")}, {s ":ReferenceChannel1", constant("-1")},      \
        {s ":One_Gpx", copy("QDLD:One_Gpx" #n, "NO")},                                           \
        {s ":RDN1Start", copy("QDLD:RDN1Start" #n, "0")},                                        \
        {s ":RDN1Stop", copy("QDLD:RDN1Stop" #n, "0")},                                          \
        {s ":RDN2Start", copy("QDLD:RDN2Start" #n, "0")},                                        \
        {s ":RDN2Stop", copy("QDLD:RDN2Stop" #n, "0")},                                          \
        {s ":WRNStart", copy("QDLD:WRNStart" #n, "0")},                                          \
        {s ":WRNStop", copy("QDLD:WRNStop" #n, "0")}, ZT_SLAVE_CH(s, 0), ZT_SLAVE_CH(s, 1),      \
        ZT_SLAVE_CH(s, 2), ZT_SLAVE_CH(s, 3), ZT_SLAVE_CH(s, 4), ZT_SLAVE_CH(s, 5),              \
        ZT_SLAVE_CH(s, 6), ZT_SLAVE_CH(s, 7), ZT_SLAVE_CH(s, 8), ZT_SLAVE_CH(s, 9),              \
        ZT_SLAVE_CH(s, 10), ZT_SLAVE_CH(s, 11), ZT_SLAVE_CH(s, 12), ZT_SLAVE_CH(s, 13),          \
        ZT_SLAVE_CH(s, 14), ZT_SLAVE_CH(s, 15), {s ":chmask", constant("0")},                    \
        {s ":CommonShift", constant("0")},                                                       \
        {s ":TimeDif1Min", copy("QDLD:TimeDif1Min" #n, "0")},                                    \
        {s ":TimeDif1Max", copy("QDLD:TimeDif1Max" #n, "0")},                                    \
        {s ":TimeDif2Min", copy("QDLD:TimeDif2Min" #n, "0")},                                    \
        {s ":TimeDif2Max", copy("QDLD:TimeDif2Max" #n, "0")},                                    \
        {s ":SumDifMin", copy("QDLD:SumDifMin" #n, "0")},                                        \
        {s ":SumDifMax", copy("QDLD:SumDifMax" #n, "0")},                                        \
        {s ":ShiftX", copy("QDLD:shift_x" #m, "0")}, {s ":ShiftY", copy("QDLD:shift_y" #m, "0")}

// convert() runs the records from top to bottom, so the first refusal ends the run and is the one
// reported, and with a repeated key the first record wins. The rules read the old pairs
// throughout, because the results gather in a separate map; a record may therefore reuse an old
// key name with a new meaning. Old keys that no rule reads vanish, and every listed key is stored
// even when the file lacks it, so the defaults here take precedence over those of later readers.
// The null key must stay last, as it alone ends the loop.
const OldNewConverterRecord oldnew_inifile_converter[] = {
    // TDC
    ZT_SAME("TDC:Ext_Gpx_Start", "NO"),
    {"TDC:StartCounter", copy("TDC:Startcounter", "NO")},
    {"TDC:ReferenceMeasurement", constant("NO")},
    {"TDC:GPX_Mode", gpx_mode},
    {"TDC:One_Gpx", quadrant_or_refuse("TDC:One_Gpx", "QDLD:One_Gpx8", "NO",
                                       "src/oldnew_inifile_converter[55]: Unsupported configuration for TDC:One_Gpx")},
    {"TDC:TTL_Inputs", quadrant_or_refuse("TDC:TTL_Inputs_R_mode", "TDC:TTL_Inputs_R_mode8", "NO",
                                          "src/oldnew_inifile_converter[66]: Unsupported configuration for TDC:TTL_Inputs")},
    {"TDC:ChronoDepth", constant("8")},
    {"TDC:ChronoStack", chrono_stack},
    ZT_SAME("TDC:Data_Flow_Off", "NO"),
    {"TDC:RD_Format", rd_format},
    ZT_SAME("TDC:firmware", "nothing"),
    ZT_SAME("TDC:SimulationDataFile", "nothing"),
    ZT_SAME("TDC:BulkDataFile", "nothing"),
    {"TDC:RDN1Start", quadrant_or_refuse("TDC:RDN1Start", "TDC:RDN1Start8", "0",
                                         "src/oldnew_inifile_converter[122]: Unsupported configuration for TDC:RDN1Start")},
    {"TDC:RDN1Stop", quadrant_or_refuse("TDC:RDN1Stop", "TDC:RDN1Stop8", "0",
                                        "src/oldnew_inifile_converter[133]: Unsupported configuration for TDC:RDN1Stop")},
    {"TDC:RDN2Start", quadrant_or_refuse("TDC:RDN2Start", "TDC:RDN2Start8", "0",
                                         "src/oldnew_inifile_converter[144]: Unsupported configuration for TDC:RDN2Start")},
    {"TDC:RDN2Stop", quadrant_or_refuse("TDC:RDN2Stop", "TDC:RDN2Stop8", "0",
                                        "src/oldnew_inifile_converter[155]: Unsupported configuration for TDC:RDN2Stop")},
    {"TDC:WRNStart", quadrant_or_refuse("TDC:WRNStart", "TDC:WRNStart8", "0",
                                        "src/oldnew_inifile_converter[166]: Unsupported configuration for TDC:WRNStart")},
    {"TDC:WRNStop", quadrant_or_refuse("TDC:WRNStop", "TDC:WRNStop8", "0",
                                       "src/oldnew_inifile_converter[177]: Unsupported configuration for TDC:WRNStop")},
    {"TDC:QuietMode", constant("NO")},
    {"TDC:ResolutionAdjust", constant("YES")},
    ZT_SAME("TDC:StartOff1", "0x4DA"),
    ZT_SAME("TDC:RefClkDiv", "7"),
    ZT_SAME("TDC:HSDiv", "180"),
    {"TDC:MSet", constant("6")},
    {"TDC:MChMask", constant("0")},
    {"TDC:AluTimeout", constant("-1")},
    {"TDC:RstTimeout", constant("-1")},
    ZT_SAME("TDC:StartTimer", "128"),
    ZT_SAME("TDC:ExtendedTimeRange", "YES"),
    {"TDC:Measurement_to_Start_Sync", constant("NO")},
    {"TDC:SeparationNumber_I", constant("7000")},
    {"TDC:SeparationNumber_G", constant("14000")},
    {"TDC:SeparationNumber_R", copy("TDC:SeparationNumber", "20000")},
    ZT_SAME("TDC:SeparationTimer", "0"),
    {"TDC:StartPeriod", constant("0")},
    {"TDC:StartStopRule", constant("0")},
    {"TDC:BurstValue", zero_or_copy("control:MultiPulseMode", "control:MultiPulseNumber")},
    {"TDC:BurstShift", copy("control:MultiPulseShiftBack", "0")},
    {"TDC:BurstMaxPeriod", copy("control:MultiPulseMaxChannels", "0")},
    ZT_CH(0), ZT_CH(1), ZT_CH(2), ZT_CH(3), ZT_CH(4), ZT_CH(5), ZT_CH(6), ZT_CH(7),
    ZT_CH(8), ZT_CH(9), ZT_CH(10), ZT_CH(11), ZT_CH(12), ZT_CH(13), ZT_CH(14), ZT_CH(15),
    ZT_SAME("TDC:chmask", "0"),
    ZT_SAME("TDC:CommonShift", "0"),
    {"TDC:NewSigns", constant("NO")},
    ZT_SAME("TDC:nBytes", "4"),
    {"TDC:TimeTag", constant("NO")},
    {"TDC:Statistics_to_flow", constant("NO")},
    {"TDC:Milliseconds_to_flow", constant("NO")},
    // device and control
    {"device:dev_count", dev_count},
    {"device:dev_class", copy("device:class", "0")},
    {"device:det_type", det_type},
    {"device:sn", quadrant_or_refuse("device:sn", "QDLD:sn8", "",
                                     "src/oldnew_inifile_converter[443]: Unsupported configuration for device:sn")},
    {"device:eeprom_conf", constant("NO")},
    ZT_SAME("control:ext_trigger", "NO"),
    ZT_SAME("control:iterations", "1"),
    ZT_SAME("control:counter_read", "NO"),
    {"control:DebugLevel", constant("0")},
    {"control:Simulation", constant("NO")},
    {"control:SaveBulk", constant("NO")},
    {"control:ReaderPipeSize", constant("0x8000000")},
    // DLD and DCA
    {"DLD:TimeDif1Min", quadrant("TDC:TimeDif1Min", "QDLD:TimeDif1Min8")},
    {"DLD:TimeDif1Max", quadrant("TDC:TimeDif1Max", "QDLD:TimeDif1Max8")},
    {"DLD:TimeDif2Min", quadrant("TDC:TimeDif2Min", "QDLD:TimeDif2Min8")},
    {"DLD:TimeDif2Max", quadrant("TDC:TimeDif2Max", "QDLD:TimeDif2Max8")},
    {"DLD:SumDifMin", quadrant("TDC:SumDifMin", "QDLD:SumDifMin8")},
    {"DLD:SumDifMax", quadrant("TDC:SumDifMax", "QDLD:SumDifMax8")},
    {"DLD:ShiftX", copy("QDLD:shift_x1", "0")},
    {"DLD:ShiftY", copy("QDLD:shift_y1", "0")},
    {"DLD:x4DLD", copy("QDLD:4Q_Dld", "NO")},
    {"DLD:SD_Format", sd_format},
    {"DLD:pix_size_x", copy("histograms:PixelSizeX", "1")},
    {"DLD:pix_size_y", copy("histograms:PixelSizeY", "1")},
    {"DLD:pix_size_t", copy("histograms:ChannelSizeT", "1")},
    {"DLD:det_size_x", det_size_x},
    {"DLD:det_size_y", det_size_y},
    {"DLD:det_size_t", copy("histograms:image_size_t", "10")},
    {"DLD:StretchOld", constant("YES")},
    {"DLD:StretchX", copy("histograms:X_Correct", "100")},
    {"DLD:StretchY", copy("histograms:Y_Correct", "100")},
    {"DLD:HardwareBinningOld", copy("control:Enable_HWBinning", "0")},
    {"DLD:HardwareBinningX", binning_x},
    {"DLD:HardwareBinningY", binning_y},
    {"DLD:HardwareBinningT", binning_t},
    {"DLD:RFactor", copy("histograms:R_correct", "0")},
    {"DLD:ROffsetX", copy("histograms:R_offset_x", "0")},
    {"DLD:ROffsetY", copy("histograms:R_offset_y", "0")},
    {"DLD:Rmin", copy("histograms:R_threshold", "200000.0")},
    {"DLD:RStrength", zero_or_copy("histograms:R_correct", "histograms:R_power")},
    {"DLD:Timeout", copy("TDC:lifetime", "0")},
    {"DCA:SingleDelay", constant("100")},
    {"DCA:MaxDelay", constant("1200")},
    // I2C
    ZT_SAME("I2C:I2C", "NO"),
    ZT_SAME("I2C:clock_divider", "0x5F"),
    ZT_SAME("I2C:HVModuleAddress", "0x80"),
    ZT_SAME("I2C:HVModuleType", "DS1805"),
    ZT_SAME("I2C:SegmentsSwitchAddress", "0x80"),
    ZT_SAME("I2C:SegmentsSwitchType", "DS3902"),
    ZT_SAME("I2C:StartStopRuleModuleAddress", "0"),
    ZT_SAME("I2C:ResCount", "0"),
    ZT_RES(0), ZT_RES(1), ZT_RES(2), ZT_RES(3),
    // the three slave devices of a four-quadrant detector
    ZT_SLAVE("slave1", 9, 2),
    ZT_SLAVE("slave2", 10, 3),
    ZT_SLAVE("slave3", 11, 4),
    {nullptr, nullptr},
};
