#pragma once
// IniFileConfiguration: a configuration store read from an ini file.
//
// The file is read byte by byte by a five-state machine (no line buffer, no length limit).
// Blanks, TABs and CRs are dropped everywhere outside double quotes; a setting before any
// section header is stored under ":" + name; the first occurrence of a key wins. reset()
// re-reads the file: the previous pairs move into `snapshot` so that has_changed() tells
// what the re-reading changed. A malformed or unreadable file raises
// error::BadConfigurationFile and leaves the store as it was.

#include <pthread.h>

#include <string>

#include "config/IConfiguration.h"

class IniFileConfiguration : public IConfiguration {
public:
    explicit IniFileConfiguration(char const* path);
    IniFileConfiguration(IniFileConfiguration const&) = delete;
    IniFileConfiguration& operator=(IniFileConfiguration const&) = delete;
    using IConfiguration::operator=;

    void reset() override;
    std::string description() override;
    ~IniFileConfiguration() override;

protected:
    std::string path;
    // Held while the maps are replaced; taken before the store's own map lock.
    pthread_mutex_t mutex;
};
