// Fuzz target: the configuration database reader over an arbitrary file (a damaged or foreign
// database); the first input byte chooses one of a few table names, quotes among them.
#include <cstdint>
#include <string>

#include "config/DbConfiguration.h"
#include "input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const tables[] = {"inifile_", "inifile_123", "t\"x", "t\"; DROP TABLE x; --"};
    static fuzz::InputFile file;
    const char* table = size ? tables[data[0] % 4] : tables[0];
    const std::string& path = file.write(size ? data + 1 : data, size ? size - 1 : 0);
    try {
        DbConfiguration db(path.c_str(), table);
        (void)db.get_string("device:det_type", "");
        (void)db.description();
    } catch (int) {
        // not a readable database or table
    }
    return 0;
}
