/*
 * Turns an array of records into pairs keyed "section:key", added in array order through the base
 * class.
 */
#include "config/ConfigLineConfiguration.h"

#include "api/Exception.h"

ConfigLineConfiguration::ConfigLineConfiguration(const zt_ConfigLine* lines) {
    if (!lines) throw Exception("src/ConfigLineConfiguration: No configuration lines", kBadArguments);
    // Only a null section ends the loop, so the array must carry that terminator even when it
    // holds no settings.
    for (const zt_ConfigLine* l = lines; l->section; ++l) {
        if (!l->key || !l->value)
            throw Exception("src/ConfigLineConfiguration: Configuration line without key or value",
                            kBadArguments);
        add_pair_if_not_exists(std::string(l->section) + ":" + l->key, l->value);
    }
}

ConfigLineConfiguration::~ConfigLineConfiguration() = default;

// The lines are read in the constructor alone, so a reset leaves the pairs as they are.
void ConfigLineConfiguration::reset() {}

std::string ConfigLineConfiguration::description() { return "configline configuration"; }
