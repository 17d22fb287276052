#pragma once
// How the sign counter's edges widen a wrapping field of a data word: one rule for both
// decoding pipelines, so the same stream gives the same times in each.
#include <cstdint>

namespace dp {

// A field of `bits` bits after `falling` falling edges, of which `rising` had been counted at
// the last rising edge. Each falling edge is one period of the field; a value in the field's
// upper half takes the count of the last rising edge, so one that arrives late, after the
// next falling edge, stays in its own period. A field of 0 or of 64 and more bits has no top
// bit to test or no room above it and is left as it comes.
constexpr std::uint64_t widen_by_counter_edges(std::uint64_t v, unsigned bits, std::uint64_t falling,
                                               std::uint64_t rising) {
    if (bits == 0 || bits >= 64) return v;
    const bool upper = ((v >> (bits - 1)) & 1) != 0;
    return v + ((upper ? rising : falling) << bits);
}

// The bits the time of a sum-and-difference word keeps, above which the counter edges extend
// it: the sum field, or, where the time is taken modulo the detector's time range (64-bit
// words, and device classes 1 and 3), that range of `range_bits` bits. Extending at the sum
// field's width there would leave a gap of times that never occur between the periods.
constexpr unsigned dif_time_bits(unsigned sum_length, bool modulo_time, std::int64_t range_bits) {
    if (!modulo_time) return sum_length;
    return range_bits <= 0 ? 0u : range_bits >= 64 ? 64u : static_cast<unsigned>(range_bits);
}

}  // namespace dp
