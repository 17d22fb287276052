#pragma once
// The FLIM scanner record set up as the device core does it, for the tests of the FLIM
// decorator.
#include <cstdint>
#include <memory>

#include "device/Params.h"

// Arrays of 2 x w entries in modes 2 to 6, the duration flag in modes 2 to 4, the apply flag in
// modes 5 and 6.
inline void flim_set_up(FlimParams& f, std::uint16_t w, std::uint16_t h, std::int32_t mode, bool both_way = false,
                        bool swap = false)
{
    f.pixels_per_line = w;
    f.lines_per_frame = h;
    f.pixel_trigger_mode = mode;
    f.both_way_scan = both_way;
    f.xy_swap = swap;
    f.table_from_data_flow = mode >= 2 && mode <= 4;
    f.apply_table = mode >= 5;
    f.last_pixel = static_cast<std::uint32_t>(w) - 1u;
    f.pixel_times.reset();
    f.pixel_factors.reset();
    if (mode >= 2) {
        f.pixel_times = std::make_unique<std::uint32_t[]>(2u * w);
        f.pixel_factors = std::make_unique<double[]>(2u * w);
    }
}
