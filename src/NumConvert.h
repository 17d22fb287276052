#pragma once
// Defined double-to-integer conversions: C++ leaves out-of-range conversions undefined, the
// library wants "truncate, keep the low bits" with NaN giving 0 and infinities saturating.
#include <cmath>
#include <cstdint>
#include <limits>

namespace numconv {

inline int64_t trunc_i64(double v) noexcept {
    if (std::isnan(v))
        return 0;
    if (v >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    if (v < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

inline int32_t trunc_i32(double v) noexcept {
    if (std::isnan(v))
        return 0;
    if (v >= 2147483648.0)
        return std::numeric_limits<int32_t>::max();
    if (v < -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Values from 2^63 up to 2^64 convert as unsigned; the rest goes through int64 (negative
// values wrap).
inline uint64_t trunc_u64(double v) noexcept {
    if (std::isnan(v))
        return 0;
    if (v >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    if (v >= 9223372036854775808.0)
        return static_cast<uint64_t>(v);
    return static_cast<uint64_t>(trunc_i64(v));
}

// Truncated toward zero, only the low bits that fit T kept.
template <class T>
inline T trunc_to(double v) noexcept {
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(v);
    else if constexpr (sizeof(T) == 8)
        return static_cast<T>(trunc_u64(v));
    else
        return static_cast<T>(static_cast<uint64_t>(trunc_i64(v)));
}

} // namespace numconv
