#pragma once
// Takes typed values off the front of a fuzz input (zero once it runs out), so that a target
// can draw its settings first and hand the rest on as data.
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace fuzz {

class InputBytes {
public:
    InputBytes(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

    template <class T>
    T take() {
        static_assert(std::is_trivially_copyable_v<T>);
        T v{};
        const std::size_t k = n_ < sizeof(T) ? n_ : sizeof(T);
        std::memcpy(&v, p_, k);
        p_ += k;
        n_ -= k;
        return v;
    }
    bool take_bit(std::uint8_t bits, unsigned k) const { return (bits >> k) & 1u; }

    const std::uint8_t* data() const { return p_; }
    std::size_t size() const { return n_; }

private:
    const std::uint8_t* p_;
    std::size_t n_;
};

}  // namespace fuzz
