#pragma once
// The configuration override sets an application prepares before an ini-file initialisation:
// handle -> entries ("section:name" -> value). An initialisation copies a set's entries, so a
// set may change or close afterwards without touching an open device.
//
// Thread rules: not thread-safe. Like initialisations, override calls are made one at a time.
#include <map>

#include "config/IConfiguration.h"

class OverrideSets {
public:
    // A new empty set under the smallest free handle.
    int create();
    // 0, or -99 when `h` is no open set. A later value of a key replaces the earlier one.
    int add_entry(int h, const std::string& key, const std::string& value);
    // 0, or -99 when `h` is no open set.
    int close(int h);
    // Null when `h` is no open set.
    const ConfigMap* find(int h) const;

private:
    std::map<int, ConfigMap> sets_;
};

// The process-wide sets behind the zt_tdc_overrides_ exports.
OverrideSets& override_sets();
