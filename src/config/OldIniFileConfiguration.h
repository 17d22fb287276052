#pragma once
// Ini files of the older format: read like any ini file, then rewritten into the current key
// vocabulary by the conversion rule table, so that every later reader sees current keys only.
#include <functional>
#include <string>

#include "config/IniFileConfiguration.h"

// The format version of a parsed configuration: the value of TDC:ConfVsn when the key is
// present (2 when it does not convert; the text "novsn" counts as absent), else 0 when
// device:class is present (the older format), else 1 (the current format).
int inifile_vsn(IConfiguration* cfg);

// One conversion rule: a key of the current vocabulary and how its text is obtained from the
// old-format configuration. A rule only reads (get_string) and refuses a configuration by
// throwing its refusal text as a std::string.
struct OldNewConverterRecord {
    const char* key;
    std::function<std::string(IConfiguration*)> rule;
};

// The 257 rules in their fixed order, ended by a record with a null key. Built at load time
// and never changed, so conversions on several threads need no lock.
extern const OldNewConverterRecord oldnew_inifile_converter[];

class OldIniFileConfiguration : public IniFileConfiguration {
public:
    // Reads and converts the file; a refused conversion raises error::BadConfigurationFile.
    // Nothing is logged here: the first log line of the process fixes its log level, which the
    // initialisation chooses only after it has read the file.
    explicit OldIniFileConfiguration(const char* path);
    using IConfiguration::operator=;

    // Re-reads and converts the file. When the conversion is refused the store is put back
    // as it was before the call (converted pairs and snapshot), so no reader ever sees the
    // old vocabulary, and the refusal propagates.
    void reset() override;
    std::string description() override;
    ~OldIniFileConfiguration() override;

    // Replaces the pairs by the rule table's results. A refusal raises
    // error::BadConfigurationFile "Error during old ini file convertion: " + the rule's text
    // and leaves the pairs as they were.
    void convert();

    // Tells the user, at level Info, which keys of the file as first read have no effect after
    // the conversion; nothing when there are none. The initialisation calls it once the log
    // level is set.
    void log_keys_not_carried_over() const;

private:
    std::string not_carried_over_;  // those keys, ", "-separated; taken before the conversion
};
