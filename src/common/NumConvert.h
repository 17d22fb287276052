#pragma once
// Defined double-to-integer conversions. C++ leaves out-of-range conversions undefined; the
// library wants "truncate toward zero, keep the low bits that fit", with NaN giving 0 and the
// infinities saturating.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace numconv {

// The value truncated toward zero, modulo 2^64. NaN gives 0, +inf all ones, -inf 0.
inline uint64_t wrap_u64(double v) noexcept {
    if (std::isnan(v))
        return 0;
    if (std::isinf(v))
        return v > 0 ? std::numeric_limits<uint64_t>::max() : 0;
    const double t = std::trunc(v);
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0)
        return static_cast<uint64_t>(static_cast<int64_t>(t));
    // |t| >= 2^63: t is a multiple of 2^11, so the remainder and the sum below are exact.
    double m = std::fmod(t, 18446744073709551616.0);
    if (m < 0)
        m += 18446744073709551616.0;
    return static_cast<uint64_t>(m);
}

// Truncated toward zero, only the low bits that fit T kept (floating T: a plain conversion).
template <class T>
inline T trunc_to(double v) noexcept {
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(v);
    else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long>)
        return wrap_u64(v);
    else if (std::isinf(v))
        return v > 0 ? std::numeric_limits<T>::max() : T(0);
    else
        return static_cast<T>(wrap_u64(v));
}

// Truncated toward zero and clamped to the int64 range; NaN gives 0.
inline int64_t sat_i64(double v) noexcept {
    if (std::isnan(v))
        return 0;
    if (v >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// a * b, or the largest uint64_t when the product does not fit.
inline uint64_t sat_mul(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

} // namespace numconv
