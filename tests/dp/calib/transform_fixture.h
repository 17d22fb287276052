#pragma once
// Parameter records and a correction-grid file shared by the transformation tests.
#include <string>

#include "device/Params.h"
#include "dp/calib/Transformation.h"

namespace transform_test {

// Neutral settings: stretch 1, unit pixels, no radial correction, rotation, aperture or shift,
// segment maps the identity.
inline DldParams neutral_params() {
    DldParams p;
    p.stretch_x = p.stretch_y = 1.0;
    p.pix_size_x = p.pix_size_y = 1.0;
    p.r_cut = 200000.0;
    p.stretch_boost = p.stretch_boost_asy = 1.0;
    p.stretch_xo_0 = p.stretch_xu_0 = p.stretch_yl_0 = p.stretch_yr_0 = 1.0;
    p.stretch_xo_45 = p.stretch_xu_45 = p.stretch_yl_45 = p.stretch_yr_45 = 1.0;
    return p;
}

inline DevParams device_of_type(int type) {
    DevParams d;
    d.device_type = type;
    return d;
}

// Four points (0|10, 0|10) with corrections whose halves keep floors clear of rounding.
inline const char* four_corner_grid() {
    return "0 0 10.5 20.5\n"
           "10 0 20.5 40.5\n"
           "0 10 30.5 60.5\n"
           "10 10 40.5 80.5 1.0\n";
}

struct Point {
    int x, y;
};

inline Point apply(iTransformation& t, const DldParams& p, int x, int y, bool boosted = false, int quadrant = 0) {
    t.apply(p, x, y, boosted, static_cast<iTransformation::Quadrant>(quadrant));
    return {x, y};
}

} // namespace transform_test
