// Fuzz target: an ini file through the reader, the typed view, the parameter records and the
// event formats computed from them.
#include <cstdint>
#include <memory>

#include "api/Exception.h"
#include "config/IniFileConfiguration.h"
#include "config/TypedConfig.h"
#include "device/DLD.h"
#include "device/Params.h"
#include "input_file.h"
#include "support/fake_caps.h"
#include "support/param_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::InputFile file;
    const std::string& path = file.write(data, size);
    std::unique_ptr<IniFileConfiguration> ini;
    try {
        ini = std::make_unique<IniFileConfiguration>(path.c_str());
    } catch (const Exception&) {
        return 0;  // a malformed file is refused with its code
    }
    fake::ParamRecordSet r;
    try {
        std::unique_ptr<config::iIniFileStaticTypedConfig> view(config::iIniFileStaticTypedConfig::create(*ini));
        ReadConfiguration(*view, *ini, r.refs());
    } catch (const Exception&) {
        return 0;  // refused settings
    }
    for (bool regs32 : {false, true})
        CDLD::DefineFormat(FakeCaps(regs32), r.tdc, r.dev, r.dld, 0);
    return 0;
}
