#pragma once
// A configuration store filled once from the configuration lines an application passes to
// zt_tdc_init_with_config_lines(); nothing reloads it.
#include <string>

#include "config/IConfiguration.h"
#include "ztTDC.h"

class ConfigLineConfiguration : public IConfiguration {
public:
    // Reads records up to the first one whose section is null; the first record of a key
    // wins. A null `lines`, or a null key or value before the terminator, raises an
    // Exception with code -51 and builds nothing.
    explicit ConfigLineConfiguration(const zt_ConfigLine* lines);
    using IConfiguration::operator=;

    void reset() override;
    std::string description() override;
    ~ConfigLineConfiguration() override;
};
