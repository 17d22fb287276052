#pragma once
// Words a sign takes whole, written in a sign's form: a RAM block's values, a pulse
// identifier's words, a FLIM mark's duration words. Each is a value wherever it stands; a reader
// that took one as the sign it looks like would end, begin or cut an exposure there.
#include <cstdint>
#include <vector>

#include "support/stream_gen.h"

namespace signshaped {

// A RAM block's 2,048 values: value j is 0x00100000 + j, but every 256 values hold the end,
// the begin, a hit, a statistics block's, a sub-device's, a RAM block's, a pulse identifier's
// and a pixel mark's sign and the old end sign, so that a block cut anywhere has signs' forms
// in its rest. In 64-bit words (two values a word, the low half first) the words of the first
// half of every 512 values are whole signs (their high half all ones), the others a sign's
// form in the low half only.
inline std::vector<std::uint32_t> ram_values(unsigned bits) {
    std::vector<std::uint32_t> v(2048);
    for (unsigned j = 0; j < v.size(); ++j) {
        std::uint32_t w = 0x00100000u + j;
        switch (j % 256) {
        case 10: w = 0xFFFFFFF0u; break;
        case 40: w = 0xFFFFFFFCu; break;
        case 43: w = 0x1000004Du; break;
        case 70: w = 0xFFFFFFFBu; break;
        case 100: w = 0xFFFFFFF2u; break;
        case 130: w = 0xFFFFFFFDu; break;
        case 160: w = 0xFFFFFFF6u; break;
        case 200: w = 0xFFFFFFF8u; break;
        case 230: w = 0xFFFFFFFFu; break;
        default: break;
        }
        v[j] = w;
    }
    if (bits == 64)
        for (unsigned j = 0; j < v.size(); j += 2)
            if ((v[j] | 0xFu) == 0xFFFFFFFFu && j % 512 < 256) v[j + 1] = 0xFFFFFFFFu;
    return v;
}

// 0x...F6 and a pulse identifier whose words have a sign's form: in 32-bit words the unused
// word, the low and the high half (`inside`: 0, the begin's and the end's form; else the
// sub-device's, the statistics block's and the begin's); in 64-bit words one whole word of the
// begin's (inside) or the end's form.
inline void pulse_identifier(streamgen::StreamBuilder& s, bool inside) {
    s.sign(6);
    if (s.bits() == 64) {
        s.sign(inside ? 12 : 0);
        return;
    }
    if (inside)
        s.word(0).sign(12).sign(0);
    else
        s.sign(2).sign(11).sign(12);
}

// A FLIM pixel mark with its duration of a sign's form: 0x...F8 and one word (the begin's form
// inside, the statistics block's between); `high_part`: then 0x...F9 and two words (the end's
// and the begin's form inside; the begin's and the end's between).
inline void pixel_marks(streamgen::StreamBuilder& s, bool inside, bool high_part) {
    s.sign(8).sign(inside ? 12 : 11);
    if (!high_part) return;
    s.sign(9);
    if (inside)
        s.sign(0).sign(12);
    else
        s.sign(12).sign(0);
}

}  // namespace signshaped
