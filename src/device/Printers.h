#pragma once
// Text forms of the coordinate records for diagnostic dumps: [x, y, t] and
// [ox, oy, ot; sx, sy, st].
#include <ostream>

#include "ztTDC.h"

std::ostream& operator<<(std::ostream& os, const zt3d_t& v);
std::ostream& operator<<(std::ostream& os, const zt3du_t& v);
std::ostream& operator<<(std::ostream& os, const roi_t& r);
