#pragma once
// The words a pipeline takes whole after a sign, whatever their form: a FLIM mark's duration
// words, a pulse identifier, a RAM block's values. One rule for the loops, the configurable
// pipeline's states and the simulated board's reading of its recording, so that all three
// agree where a word of a sign's form is no sign.
#include <cstdint>

namespace dp::following_words {

// Duration words after a FLIM mark where the device measures durations: the pixel mark with
// the low part (0x...F8) and the line end with the low part (0x...F7) carry one, the marks with
// the high part first (0x...F9, 0x...F6) two.
constexpr unsigned flim_durations(unsigned sign_index) {
    switch (sign_index) {
    case 0x6:
    case 0x9: return 2;
    case 0x7:
    case 0x8: return 1;
    default: return 0;
    }
}

// A pulse identifier after 0x...F6: a word the board leaves unused, then the identifier, low
// half first; a 64-bit word carries all of it.
constexpr unsigned pulse_identifier(unsigned bits) { return bits == 64 ? 1 : 3; }

// The 32-bit values of a RAM block (0x...FD): a 64-bit word carries two, the low half first.
constexpr unsigned kRamValues = 2048;

}  // namespace dp::following_words
