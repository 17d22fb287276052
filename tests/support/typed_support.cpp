/*
 * Supplies the configurations and the expected log text for tests of the typed view. Expected text
 * is made in steps: empty_view_warnings gives the full key list, without takes out the keys a test
 * defines, and warning_text turns the rest into log lines. build_view_at_debug1 produces the
 * actual output to compare with it. Order matters throughout, since the result is one string.
 */
#include "support/typed_support.h"

#include <algorithm>
#include <stdexcept>

#include "config/IniFileConfiguration.h"
#include "api/Log.h"
#include "config/TypedConfig.h"

namespace typed_test {

std::unique_ptr<IConfiguration> make_config(KeyValues const& pairs, KeyValues const& overrides) {
    auto cfg = std::make_unique<IConfiguration>();
    for (auto const& [k, v] : pairs) {
        cfg->add_pair_if_not_exists(k, v);
    }
    // Overrides go in through their own call, after the plain pairs, so one key may appear in both
    // lists.
    for (auto const& [k, v] : overrides) {
        cfg->add_to_overrides(k, v);
    }
    return cfg;
}

std::unique_ptr<IConfiguration> load_fixture(std::string const& file_name) {
    // ZT_TEST_DATA_DIR is wrapped in a std::string first because two character arrays cannot be
    // joined with +.
    std::string const path = std::string(ZT_TEST_DATA_DIR) + "/typed/" + file_name;
    return std::make_unique<IniFileConfiguration>(path.c_str());
}

std::vector<std::string> empty_view_warnings() {
    std::vector<std::string> keys = {
        "TDC:Ext_Gpx_Start", "TDC:StartCounter", "TDC:ReferenceMeasurement", "TDC:GPX_Mode", "TDC:GpxCount",
        "TDC:SubdeviceMask", "TDC:TTL_Inputs", "TDC:ChronoStack", "TDC:ChronoDepth", "TDC:Data_Flow_Off",
        "TDC:firmware", "TDC:SimulationDataFile", "TDC:BulkDataFile"};
    // The same text is expected eight times in a row, between BulkDataFile and QuietMode. The
    // repeats are separate entries, so without must be given this text once for each one to drop.
    keys.insert(keys.end(), 8, "Read Write Values");
    for (const char* k :
         {"TDC:QuietMode", "TDC:ResolutionAdjust", "TDC:RD_Format", "TDC:R_Adj0", "TDC:R_Adj1", "TDC:R_Adj2",
          "TDC:R_Adj3", "TDC:R_Adj4", "TDC:R_Adj5", "TDC:R_Adj6", "TDC:R_Adj7", "TDC:StartOff1", "TDC:RefClkDiv",
          "TDC:HSDiv", "TDC:MSet", "TDC:MChMask", "TDC:AluTimeout", "TDC:RstTimeout", "TDC:StartTimer",
          "TDC:ExtendedTimeRange", "TDC:Measurement_to_Start_Sync", "TDC:SeparationNumber_I",
          "TDC:SeparationNumber_G", "TDC:SeparationNumber_R", "TDC:SeparationTimer", "TDC:StartPeriod",
          "TDC:StartStopRule", "TDC:BurstValue", "TDC:BurstShift", "TDC:BurstMaxPeriod", "TDC:chmask",
          "TDC:CommonShift", "TDC:SoftTimeBinning", "TDC:Start_Falling_Edge", "TDC:Start_Divider", "TDC:Modulo",
          "TDC:NewSigns", "TDC:nBytes", "TDC:TimeTag", "TDC:Milliseconds_to_flow", "TDC:Statistics_to_flow",
          "TDC:Stop_Rising_Edge_Mask", "TDC:Stop_Falling_Edge_Mask", "TDC:SubdevToChannelStride",
          "device:package_sn", "device:sn", "device:det_type", "device:dev_count", "device:dev_class",
          "device:eeprom_conf", "control:ext_trigger", "control:iterations", "control:counter_read",
          "control:DebugLevel", "control:Simulation", "control:SaveBulk", "control:dpType", "control:Log1Level",
          "control:keep_open", "DLD:SD_Format", "DLD:TimeDif1Min", "DLD:TimeDif1Max", "DLD:TimeDif2Min",
          "DLD:TimeDif2Max", "DLD:SumDifMin", "DLD:SumDifMax", "DLD:ShiftX", "DLD:ShiftY", "DLD:pix_size_x",
          "DLD:pix_size_y", "DLD:det_size_x", "DLD:det_size_y", "DLD:det_size_t", "DLD:HardwareBinningX",
          "DLD:HardwareBinningY", "DLD:HardwareBinningTime", "DLD:x4DLD", "DLD:RawdataModeFallingEdgeWorkaround",
          "DLD:AutoAdaptRmodeToGmode", "DLD:MultiHitDepth", "DLD:Timeout", "DLD:HardwareModulo",
          "DLD:HardwareRoiOffsetX", "DLD:HardwareRoiOffsetY", "DLD:HardwareRoiOffsetTime", "DLD:HardwareRoiSizeX",
          "DLD:HardwareRoiSizeY", "DLD:HardwareRoiSizeTime", "DLD:TDCChannelForX1", "DLD:TDCChannelForX2",
          "DLD:TDCChannelForY1", "DLD:TDCChannelForY2", "DLD:RawdataModeStartctrTolerance",
          "DLD:HardwareBinningOld", "DCA:SingleDelay", "DCA:MaxDelay", "FLIM:FrameTriggerEdge",
          "FLIM:LineTriggerEdge", "FLIM:PixelTriggerEdge", "FLIM:PixelTriggerMode", "FLIM:XY_Swap",
          "FLIM:BothWayScan", "I2C:clock_divider", "I2C:HVModuleAddress", "histograms:time_modulo",
          "histograms:time_offset"}) {
        keys.emplace_back(k);
    }
    return keys;
}

std::vector<std::string> without(std::vector<std::string> keys, std::initializer_list<std::string> drop) {
    for (auto const& d : drop) {
        // Finds the first match only, and the rest keep their order: dropping "Read Write Values"
        // twice leaves six of the eight.
        auto it = std::find(keys.begin(), keys.end(), d);
        // A misspelt key, or one dropped more often than it occurs, throws here instead of leaving
        // the expected list silently unchanged.
        if (it == keys.end()) {
            throw std::logic_error("no warning for " + d + " to drop");
        }
        keys.erase(it);
    }
    return keys;
}

std::string warning_text(std::vector<std::string> const& keys) {
    std::string text;
    for (auto const& k : keys) {
        // Must match the log's output character for character; "TDC:Modulo" gives "(D1):
        // Configuration check: TDC:Modulo is undefined" and a newline. An empty key list gives
        // empty text, meaning no output is expected.
        text += "(D1): Configuration check: " + k + " is undefined\n";
    }
    return text;
}

void build_view_at_debug1(KeyValues const& pairs) {
    // Comes before the view is built, because the warnings are written during that step and the
    // level cannot change after the log's first use.
    Log1::create_with_level(Log1::Level::Debug1);
    auto cfg = make_config(pairs);
    // The caller owns the view that create returns. It is deleted at once, while cfg is still
    // alive, since only the warnings from building it matter.
    delete config::iIniFileStaticTypedConfig::create(*cfg);
}

} // namespace typed_test
