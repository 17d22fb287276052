#pragma once
// Steps shared by the transformations (dither, radial correction, grid interpolation, the
// final rounding), inline so that every apply() stays one straight function.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "device/Params.h"
#include "dp/calib/CalXY.h"

namespace transform_steps {

constexpr double kRandScale = 1.0 / 2147483648.0;  // 2^-31: rand() into [0, 1)

// The process-wide rand(), unseeded by the library.
inline double rand_unit() noexcept { return static_cast<double>(std::rand()) * kRandScale; }

// A signed shift by a binning exponent; exponents past the width shift everything out.
inline std::int32_t shr(std::int32_t v, std::uint32_t bits) noexcept {
    return bits >= 31 ? (v < 0 ? -1 : 0) : v >> bits;
}

// 2^e as a double; exponents past the double range give infinity.
inline double pow2(std::uint32_t e) noexcept { return std::ldexp(1.0, e > 2000u ? 2000 : static_cast<int>(e)); }

// x = floor(X), saturated to the int range (NaN gives the smallest int). Inside the range the
// truncation is stepped down for a negative fraction: std::floor is a library call on the
// baseline instruction set, and this runs twice per event.
inline int floor_to_int(double v) noexcept {
    if (!(v >= -2147483648.0))
        return -2147483647 - 1;
    if (v >= 2147483648.0)
        return 2147483647;
    const int t = static_cast<int>(v);
    return static_cast<double>(t) > v ? t - 1 : t;
}

// trunc(v) as a 64-bit integer, saturated well inside its range so grid index arithmetic
// cannot overflow.
inline std::int64_t trunc_to_i64(double v) noexcept {
    constexpr double kLimit = 4611686018427387904.0;  // 2^62
    if (!(v > -kLimit))
        return -(std::int64_t{1} << 62);
    if (v > kLimit)
        return std::int64_t{1} << 62;
    return static_cast<std::int64_t>(v);
}

// Stretch, with the radial correction when r_strength is not 0: about (r_offset_x, r_offset_y),
// points beyond r_min move out by f = ((r / r_min - 1)^e) * r_factor / 10000 + 1.
inline void stretch_radial(const DldParams& p, double& X, double& Y) noexcept {
    if (p.r_strength == 0) {
        X *= p.stretch_x;
        Y *= p.stretch_y;
        return;
    }
    double dx = (X - p.r_offset_x) * p.stretch_x;
    double dy = (Y - p.r_offset_y) * p.stretch_y;
    const double px = p.pix_size_x * dx, py = p.pix_size_y * dy;
    const double r = 1000.0 * std::sqrt(px * px + py * py);
    if (r > p.r_min) {
        double f = r / p.r_min - 1.0;
        if (p.r_strength >= 2)
            f *= f;
        if (p.r_strength >= 3)
            f *= f;
        if (p.r_strength >= 4)
            f *= f;
        f = f * p.r_factor / 10000.0 + 1.0;
        dx *= f;
        dy *= f;
    }
    X = dx + p.r_offset_x;
    Y = dy + p.r_offset_y;
}

// Adds the grid's interpolated correction: along x only for 1DDLD, bilinear otherwise, looked
// up in detector coordinates (SD words) or raw-time coordinates.
inline void grid_correct(const cal::CalXYTBuffered& g, const DldParams& p, std::int32_t device_type, bool sd_mode,
                         double& X, double& Y) noexcept {
    if (!g.loaded)
        return;
    const double sx = g.step_x, sy = g.step_y;
    if (device_type == DEVTYPE_1DDLD) {
        const std::int64_t i = (trunc_to_i64(X) - g.origin_x) / g.step_x;
        const std::int64_t j = (trunc_to_i64(Y) - g.origin_y) / g.step_y;
        const double fx = std::fmod(X - g.origin_x, sx) / sx;
        const cal::CalXYTValue& c0 = g.value_or_default(i, j);
        const cal::CalXYTValue& c1 = g.value_or_default(i + 1, j);
        X += (1.0 - fx) * c0.x + fx * c1.x;
        Y += (1.0 - fx) * c0.y + fx * c1.y;
        return;
    }
    double gx, gy;
    if (sd_mode) {
        gx = shr(p.offset_x, p.bin.x) + X;
        gy = shr(p.offset_y, p.bin.y) + Y;
        if (device_type != DEVTYPE_8SDLD) {
            gx += shr(p.shift_x, p.bin.x);
            gy += shr(p.shift_y, p.bin.y);
        }
    } else {
        gx = p.offset_x + X + p.shift_x;
        gy = p.offset_y + Y + p.shift_y;
    }
    const std::int64_t i = (trunc_to_i64(gx) - g.origin_x) / g.step_x;
    const std::int64_t j = (trunc_to_i64(gy) - g.origin_y) / g.step_y;
    const double fx = std::fmod(gx - g.origin_x, sx) / sx;
    const double fy = std::fmod(gy - g.origin_y, sy) / sy;
    const cal::CalXYTValue& c00 = g.value_or_default(i, j);
    const cal::CalXYTValue& c10 = g.value_or_default(i + 1, j);
    const cal::CalXYTValue& c01 = g.value_or_default(i, j + 1);
    const cal::CalXYTValue& c11 = g.value_or_default(i + 1, j + 1);
    X += (1.0 - fy) * ((1.0 - fx) * c00.x + fx * c10.x) + fy * ((1.0 - fx) * c01.x + fx * c11.x);
    Y += (1.0 - fy) * ((1.0 - fx) * c00.y + fx * c10.y) + fy * ((1.0 - fx) * c01.y + fx * c11.y);
}

} // namespace transform_steps
