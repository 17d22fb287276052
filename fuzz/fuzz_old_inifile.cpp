// Fuzz target: an ini file of the older format read and converted by the rule table, then
// reloaded; the format-version test runs on the plain reading first.
#include <cstdint>
#include <memory>

#include "api/Exception.h"
#include "config/OldIniFileConfiguration.h"
#include "input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::InputFile file;
    const std::string& path = file.write(data, size);
    try {
        IniFileConfiguration plain(path.c_str());
        (void)inifile_vsn(&plain);
    } catch (const Exception&) {
        return 0;  // a malformed file is refused with its code
    }
    try {
        OldIniFileConfiguration old(path.c_str());
        (void)old.get_string("device:det_type", "");
        old.reset();
    } catch (const Exception&) {
        // a refused conversion
    }
    return 0;
}
