#pragma once
// 32-bit xorshift generator (13/17/5). One process-wide instance dithers the fixed-point
// intensity weights of every device; a draw is one indivisible read-modify-write, so decoding
// threads of several devices may draw at once (the sequence each sees is then not reproducible).
#include <atomic>
#include <cstdint>

namespace aux {

class xorshift32 {
public:
    static constexpr uint32_t initial_state = 314159265u;

    constexpr xorshift32() noexcept : state_(initial_state) {}

    static constexpr uint32_t step(uint32_t s) noexcept {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }

    uint32_t operator()() noexcept {
        uint32_t s = state_.load(std::memory_order_relaxed);
        uint32_t n = step(s);
        while (!state_.compare_exchange_weak(s, n, std::memory_order_relaxed))
            n = step(s);
        return n;
    }

    uint32_t state() const noexcept { return state_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> state_;
};

// The process-wide instance, constant-initialised: in its initial state when the library loads.
extern xorshift32 g_xorshift32;

} // namespace aux
