// The IMX421 data set: its own yellow entries and timing; the rest is shared with the IMX426.
#include <iterator>

#include "cam/imx426_regdata.h"

namespace cam {

namespace {

using Reg = ICMOS::Reg;

constexpr Reg kOwn12[] = {
    {0x2e5, 0x10}, {0x400, 0x24}, {0x430, 0x41}, {0x60c, 0x08},  {0x614, 0x08},
    {0x630, 0x01}, {0x744, 0x32}, {0x7e6, 0x98}, {0x1928, 0x01},
};

constexpr Reg kOwn8[] = {
    {0x2e5, 0x1c}, {0x400, 0x44}, {0x430, 0x41}, {0x444, 0x1c}, {0x448, 0x1c},  {0x44c, 0x1c}, {0x60c, 0x1c},
    {0x614, 0x1c}, {0x630, 0x02}, {0x744, 0x34}, {0x7e6, 0x98}, {0x1834, 0x34}, {0x1928, 0x01},
};

constexpr regdata::Timing kTiming[] = {
    // bits lanes HMAX VMAX GTWAIT GSDLY LANSEL
    {8, 8, 116, 1564, 28, 20, 0},
    {8, 4, 182, 1548, 16, 16, 2},
    {12, 8, 208, 1544, 16, 12, 0},
    {12, 4, 264, 1540, 12, 12, 2},
};

}  // namespace

IMX421_Regdata::IMX421_Regdata(unsigned bits, unsigned lanes, int gsdly_override)
    : RegdataSet(regdata::build({kOwn8, std::size(kOwn8), kOwn12, std::size(kOwn12), kTiming, std::size(kTiming), 44},
                                bits, lanes, gsdly_override)) {}

}  // namespace cam
