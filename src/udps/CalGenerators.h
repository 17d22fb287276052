#pragma once
// Weight generators of cubes and images: what one counted DLD event adds to its element.
// The calibration value is looked up at the raw (unbinned) event position.
#include <cstdint>
#include <memory>

#include "dp/calib/CalIntens.h"
#include "common/Xorshift.h"
#include "udps/iProcessorDataOutput.h"

namespace cal {

template <class V>
inline V table_value(const CalIntensBuffered<V>& t, const iProcessorDataOutput::DldEvent& e) noexcept {
    const uint32_t x = static_cast<uint32_t>(e.x);
    const uint32_t y = static_cast<uint32_t>(e.y);
    if (x < t.width && y < t.height)
        return t.data[y * t.width + x];
    return t.default_value;
}

struct GenConstOne1 {
    template <class T>
    T increment(const iProcessorDataOutput::DldEvent&) const noexcept {
        return T(1);
    }
};

// The generators share the ownership of their table: a pipe keeps weighting with the table it
// was built with, even after the registry's provider has been replaced.
template <class T>
using SharedTable = std::shared_ptr<const CalIntensBuffered<T>>;

// Floating-point weight straight from a float or double table.
template <class F>
class GenIncFromBufFP {
public:
    explicit GenIncFromBufFP(SharedTable<F> table) : table_(std::move(table)) {}
    template <class T>
    T increment(const iProcessorDataOutput::DldEvent& e) const noexcept {
        return static_cast<T>(table_value(*table_, e));
    }

private:
    SharedTable<F> table_;
};

// Fixed-point weight with `fraction_bits` fraction bits, rounded up or down at random so that
// the mean increment is the weight: one draw of the shared generator per counted event.
class GenIncFromBufUint {
public:
    explicit GenIncFromBufUint(SharedTable<unsigned int> table) : table_(std::move(table)) {}
    template <class T>
    T increment(const iProcessorDataOutput::DldEvent& e) const noexcept {
        const uint32_t c = table_value(*table_, e);
        const uint32_t l = table_->fraction_bits & 31u;
        if (c == 0 || l == 0)
            return T(1);
        const uint32_t mask = (1u << l) - 1u;
        const uint32_t r = aux::g_xorshift32() & mask;
        return static_cast<T>((c >> l) + ((c & mask) > r ? 1u : 0u));
    }

private:
    SharedTable<unsigned int> table_;
};

} // namespace cal
