// Fuzz target: the XYT correction grid file ("cal_xyt.txt") read in its two passes; a loaded
// grid must hold exactly its points, within the size cap, and answer every lookup.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "dp/calib/CalXY.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    cal::CalXYTBuffered grid;
    // The text does not change between the passes, so nothing may throw.
    cal::cal_xyt_load(in, "cal_xyt.txt", grid);
    if (!grid.loaded) return 0;
    const std::uint64_t points = std::uint64_t{grid.width} * grid.height;
    if (points > cal::kMaxXYTPoints || grid.data.size() != points) std::abort();
    if (grid.step_x <= 0 || grid.step_y <= 0) std::abort();
    const std::int64_t w = grid.width, h = grid.height;
    for (std::int64_t i : {std::int64_t{-1}, std::int64_t{0}, w - 1, w})
        for (std::int64_t j : {std::int64_t{-1}, std::int64_t{0}, h - 1, h})
            (void)grid.value_or_default(i, j);
    return 0;
}
