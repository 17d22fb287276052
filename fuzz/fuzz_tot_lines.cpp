// Fuzz target: the time-over-threshold correction file ("cal_tot.cfg") read into the table,
// then every entry used on a few edge pairs, as the pair and quadruple processors use it.
#include <cstdint>
#include <sstream>
#include <string>

#include "dp/calib/ToTCorrection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    static dp0::ToT_CorrectionTable::Entries entries;
    entries.fill({});
    dp0::read_tot_lines(in, entries);
    std::uint64_t corrected = 0;
    for (const auto& e : entries)
        for (std::uint64_t tot : {0ull, 50ull, 150ull, 0x7FFFFFFFull, 0xFFFFFFFFull})
            (void)dp0::tot_correct(e, 1000, 1000 + tot, corrected);
    return 0;
}
