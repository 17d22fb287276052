// Fuzz target: the line-gain table file ("cal_ml.cfg") read into its 1024 entries.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "dp/calib/TransformationML.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<MLTransfTable::Entry> entries(MLTransfTable::kEntries);
    read_ml_lines(in, entries);
    if (entries.size() != MLTransfTable::kEntries) std::abort();
    return 0;
}
