// The eight-segment transformation.
#include "dp/calib/Transformation8S.h"

#include <cmath>

#include "dp/calib/TransformationSteps.h"

using namespace transform_steps;

namespace {

// The axis-parallel segment maps.
double Xo(const DldParams& p, double u) { return u * p.stretch_xo_0 + p.offset_xo_0; }
double Xu(const DldParams& p, double u) { return u * p.stretch_xu_0 + p.offset_xu_0; }
double Yl(const DldParams& p, double v) { return v * p.stretch_yl_0 + p.offset_yl_0; }
double Yr(const DldParams& p, double v) { return v * p.stretch_yr_0 + p.offset_yr_0; }

// The map of a diagonal segment (codes 4..7): an x diagonal P and a y diagonal Q together.
struct Diagonal {
    double sp, op, sq, oq;
    // Equals the half sum of sp * (u - v) + op and sq * (u + v) - oq, and dy is the second minus
    // the first, halved. Each diagonal is thus stretched and shifted on its own, then turned back
    // to x and y. With both stretches 1, op = 2 and oq = 0, u gains 1 and v loses 1.
    double dx(double u, double v) const { return ((sp + sq) * u + (sq - sp) * v + op - oq) / 2.0; }
    double dy(double u, double v) const { return ((sp + sq) * v + (sq - sp) * u - oq - op) / 2.0; }
};

// The default branch serves code 7, since apply() calls this for codes 4 to 7 only.
Diagonal diagonal(const DldParams& p, unsigned s) {
    switch (s) {
    case 4:
        return {p.stretch_xo_45, p.offset_xo_45, p.stretch_yr_45, p.offset_yr_45};
    case 5:
        return {p.stretch_xo_45, p.offset_xo_45, p.stretch_yl_45, p.offset_yl_45};
    case 6:
        return {p.stretch_xu_45, p.offset_xu_45, p.stretch_yl_45, p.offset_yl_45};
    default:
        return {p.stretch_xu_45, p.offset_xu_45, p.stretch_yr_45, p.offset_yr_45};
    }
}

} // namespace

Transformation8S::Transformation8S(const DevParams& dev)
    : grid_(std::make_unique<cal::CalXYTBuffered>()), device_(&dev) {
    cal::cal_xyt_load("cal_xyt.txt", *grid_);
}

void Transformation8S::apply(const DldParams& p, int& x, int& y, bool boosted, Quadrant segment) {
    // Negative codes count as large ones: no segment map applies to them.
    const unsigned s = static_cast<unsigned>(segment);
    // A smear of 0 turns the dither off. Boosted events get half as much again, so a smear of 0.5
    // gives an amplitude of 0.75.
    const double amplitude = p.smear * (boosted ? 1.5 : 1.0);
    double X = x + rand_unit() * amplitude;
    double Y = y + rand_unit() * amplitude;

    if (p.r_strength != 0)
        stretch_radial(p, X, Y);

    // The aperture moves X and Y through the segment maps before the segment correction below
    // maps them again.
    if (p.r_cut < 200000.0) {
        const double ax0 = boosted ? p.stretch_boost * X * p.stretch_boost_asy * p.stretch_x : X * p.stretch_x;
        if (s <= 1)
            X = Xo(p, X);
        else if (s <= 3)
            X = Xu(p, X);
        else if (s <= 7)
            X = diagonal(p, s).dx(X, Y);
        // The binned shift enters for unboosted events only, here in x and further down in y.
        const double ax =
            boosted ? (ax0 - p.r_offset_x) * p.pix_size_x : (shr(p.shift_x, p.bin.x) + ax0 - p.r_offset_x) * p.pix_size_x;
        double ay = boosted ? p.stretch_boost * Y * p.stretch_y : Y * p.stretch_y;
        if (s == 0 || s == 3)
            ay = Yr(p, ay);
        else if (s == 1 || s == 2)
            ay = Yl(p, ay);
        else if (s <= 7)
            Y = diagonal(p, s).dy(X, Y);  // with the X just replaced
        if (!boosted)
            ay += shr(p.shift_y, p.bin.y);
        ay = (ay - p.r_offset_y) * p.pix_size_y;
        // The factor 1000 brings the radius to the unit of r_cut. With ax = 3 and ay = 4 the
        // radius is 5000, which a cut of 5000 still accepts and one of 4999 rejects.
        if (1000.0 * std::sqrt(ax * ax + ay * ay) > p.r_cut)
            X = Y = -4000.0;
    }

    // Stretching comes before the segment maps, so their offsets are not stretched: an unboosted X
    // of 100 with stretch_x 2, map stretch 1 and map offset 5 ends at 205, not 210.
    X *= p.stretch_x;
    Y *= p.stretch_y;
    if (boosted) {
        X = X * p.stretch_boost * p.stretch_boost_asy;
        Y = Y * p.stretch_boost;
    }

    // Codes 10 and 11 share the maps of 1 and 3. Codes 12 and 13 use the diagonal parameters too,
    // but on each axis separately, without mixing X and Y.
    switch (s) {
    case 0:
        X = Xo(p, X);
        Y = Yr(p, Y);
        break;
    case 1:
    case 10:
        X = Xo(p, X);
        Y = Yl(p, Y);
        break;
    case 2:
        X = Xu(p, X);
        Y = Yl(p, Y);
        break;
    case 3:
    case 11:
        X = Xu(p, X);
        Y = Yr(p, Y);
        break;
    case 4:
    case 5:
    case 6:
    case 7: {
        const Diagonal d = diagonal(p, s);
        // Both maps need the X and Y from before this step, so the new X waits in nx until Y is
        // done.
        const double nx = d.dx(X, Y);
        Y = d.dy(X, Y);
        X = nx;
        break;
    }
    case 12:
        X = X * p.stretch_xo_45 + p.offset_xo_45;
        Y = Y * p.stretch_yl_45 + p.offset_yl_45;
        break;
    case 13:
        X = X * p.stretch_xu_45 + p.offset_xu_45;
        Y = Y * p.stretch_yr_45 + p.offset_yr_45;
        break;
    // Codes 8 and 9, and those above 13, keep their stretched position without a segment map.
    default:
        break;
    }

    grid_correct(*grid_, p, device_->device_type, sd_mode_, X, Y);
    x = floor_to_int(X);
    y = floor_to_int(Y);
}
