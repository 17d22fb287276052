#include "config/OldIniFileConfiguration.h"

#include <mutex>
#include <string>

#include "api/Exception.h"
#include "api/Log.h"
#include "device/DLDCommonData.h"

namespace {

// Old keys the conversion reads into keys no reader of the library uses, or has no rule for:
// their values have no effect, which the user is told once.
constexpr const char* kNotCarriedOver[] = {"TDC:WRNStart",        "TDC:WRNStart8",           "TDC:WRNStop",
                                           "TDC:WRNStop8",        "control:HWBinningT",      "histograms:ChannelSizeT",
                                           "control:Log1Level"};

std::string keys_not_carried_over(IConfiguration& old) {
    std::string present;
    for (const char* key : kNotCarriedOver) {
        // Only a key the file holds reads the same with two different defaults.
        if (old.get_string(key, "a") != old.get_string(key, "b")) continue;
        present += present.empty() ? key : std::string(", ") + key;
    }
    return present;
}

}  // namespace

int inifile_vsn(IConfiguration* cfg) {
    if (cfg->get_string("TDC:ConfVsn", "novsn") != "novsn") return cfg->get_int("TDC:ConfVsn", 2);
    if (cfg->get_string("device:class", "nodev") != "nodev") return 0;
    return 1;
}

OldIniFileConfiguration::OldIniFileConfiguration(const char* p)
    : IniFileConfiguration(p), not_carried_over_(keys_not_carried_over(*this)) {
    convert();
}

void OldIniFileConfiguration::log_keys_not_carried_over() const {
    if (!not_carried_over_.empty())
        log<Log1::Info>("Old ini file converted; the values of %s are not carried over\n", not_carried_over_.c_str());
}

OldIniFileConfiguration::~OldIniFileConfiguration() = default;

void OldIniFileConfiguration::convert() {
    ConfigMap fresh;
    try {
        for (const OldNewConverterRecord* r = oldnew_inifile_converter; r->key; ++r)
            fresh.try_emplace(r->key, r->rule(this));
    } catch (const std::string& refusal) {
        const std::string text = "Error during old ini file convertion: " + refusal;
        throw error::BadConfigurationFile(text.c_str());
    }
    PthreadMutexLock guard(mutex); // before the map lock, as the base takes them
    std::unique_lock lock(maps_mutex);
    pairs.swap(fresh);
}

void OldIniFileConfiguration::reset() {
    ConfigMap prev_pairs;
    ConfigMap prev_snapshot;
    {
        std::shared_lock lock(maps_mutex);
        prev_pairs = pairs;
        prev_snapshot = snapshot;
    }
    IniFileConfiguration::reset();
    try {
        convert();
    } catch (...) {
        // Swapping back allocates nothing, so the store is whole again whatever went wrong.
        PthreadMutexLock guard(mutex); // before the map lock, as the base takes them
        std::unique_lock lock(maps_mutex);
        pairs.swap(prev_pairs);
        snapshot.swap(prev_snapshot);
        throw;
    }
}

std::string OldIniFileConfiguration::description() {
    return "old inifile configuration with [" + path + "] as parameter";
}
