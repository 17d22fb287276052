#pragma once
// The escape rule of the 16-bit stream of device classes 1 and 3, for both of its ends: the
// re-assembler that rebuilds 32-bit words from the halves (UnpackerCesys) and a sender that
// writes words into such a stream (the simulated board of those classes).
//
// A word goes as two halves, the low one first. The half 0xFFFF is an escape: the five halves
// 0xFFFF, v, 0xFFFF, u, 0xFFFF with v and u sign halves (0xFFF0 and up) stand for the three
// words 0xFFFF0000 | v, 0xFFFF0000 | u and 0xFFFFFFFF; every shorter or broken run is read as
// plain halves.
#include <cstdint>

namespace dp::half_words {

inline constexpr std::uint16_t kEscape = 0xFFFF;
// Only escape values from here up can stand for the low half of a control sign.
inline constexpr std::uint16_t kSignHalf = 0xFFF0;

constexpr bool sign_half(std::uint16_t h) { return h >= kSignHalf; }

constexpr std::uint32_t word_of(std::uint16_t high, std::uint16_t low)
{
    return static_cast<std::uint32_t>(high) << 16 | low;
}

// The words the five-half escape with the values v and u stands for, in order.
constexpr std::uint32_t escaped_first(std::uint16_t v) { return word_of(kEscape, v); }
constexpr std::uint32_t escaped_second(std::uint16_t u) { return word_of(kEscape, u); }
inline constexpr std::uint32_t kEscapedThird = 0xFFFFFFFFu;

// The sender's side: how many of each word's halves, the low one first, go into the stream so
// that the re-assembler rebuilds the words sent. It follows the re-assembler word by word: a
// word whose low half is the escape and whose high half a sign half is held there until what
// follows tells it from the five-half escape.
//  - 2: both halves, as nearly every word;
//  - 1: the low half only: the third of three 0xFFFFFFFF words, which the escape rebuilds from
//    the five halves sent for them;
//  - 0: none: after two held words other than two 0xFFFFFFFF, a word whose low half is the
//    escape would make the escape of other words; no 16-bit stream can carry it there, and it
//    is left out (the sender then stays where it was).
class Encoder {
public:
    unsigned halves(std::uint32_t w)
    {
        const bool escape_low = static_cast<std::uint16_t>(w) == kEscape;
        const auto high = static_cast<std::uint16_t>(w >> 16);
        const bool held = escape_low && sign_half(high);
        switch (held_) {
        case 0:
            if (held) {
                held_ = 1;
                v_ = high;
            }
            return 2;
        case 1:
            if (held) {
                held_ = 2;
                u_ = high;
            } else {
                held_ = 0;
            }
            return 2;
        default:
            if (!escape_low) {
                held_ = 0;
                return 2;
            }
            if (escaped_first(v_) == word_of(v_, kEscape) && escaped_second(u_) == word_of(u_, kEscape) &&
                w == kEscapedThird) {
                held_ = 0;
                return 1;
            }
            return 0;
        }
    }
    // Whether the re-assembler holds no word here: the stream may be cut before the next word
    // (the re-assembler starting afresh there, or going on) and reads the same either way.
    bool at_cut() const { return held_ == 0; }

private:
    unsigned held_ = 0;  // words held by the re-assembler: 0, 1 (value v_) or 2 (v_, u_)
    std::uint16_t v_ = 0;
    std::uint16_t u_ = 0;
};

}  // namespace dp::half_words
