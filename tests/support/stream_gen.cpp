#include "support/stream_gen.h"

#include <cstdio>
#include <stdexcept>

namespace streamgen {

std::uint64_t StreamBuilder::sign_word(unsigned index) const {
    const std::uint64_t ones = bits_ == 64 ? ~0ull : 0xFFFFFFFFull;
    return (ones & ~0xFull) | (index & 0xFu);
}

StreamBuilder& StreamBuilder::word(std::uint64_t w) {
    words_.push_back(bits_ == 64 ? w : (w & 0xFFFFFFFFull));
    return *this;
}

StreamBuilder& StreamBuilder::data(std::uint64_t w) {
    if ((static_cast<std::uint32_t>(w) | 0xFu) == 0xFFFFFFFFu)
        throw std::invalid_argument("data word looks like a control sign");
    return word(w);
}

StreamBuilder& StreamBuilder::filler(unsigned n) {
    for (unsigned k = 0; k < n; ++k) sign(14);
    return *this;
}

StreamBuilder& StreamBuilder::millis(unsigned n) {
    for (unsigned k = 0; k < n; ++k) sign(10);
    return *this;
}

StreamBuilder& StreamBuilder::subdevice(std::uint32_t s) {
    sign(2);
    return word(s);
}

StreamBuilder& StreamBuilder::stats(const std::uint32_t* values) {
    sign(11);
    for (unsigned k = 0; k < 64; ++k) word(values[k]);
    return *this;
}

StreamBuilder& StreamBuilder::stats_seq(std::uint32_t base) {
    std::uint32_t v[64];
    for (unsigned k = 0; k < 64; ++k) v[k] = base + k;
    return stats(v);
}

StreamBuilder& StreamBuilder::ram(const std::vector<std::uint32_t>& values) {
    sign(13);
    for (std::uint32_t v : values) word(v);
    return *this;
}

StreamBuilder& StreamBuilder::exposure(unsigned ms, unsigned per_ms, bool with_stats, std::uint32_t stat_base) {
    begin();
    for (unsigned m = 0; m < ms; ++m) {
        for (unsigned k = 0; k < per_ms; ++k) data(data_pattern(next_data_++, bits_));
        millis();
    }
    if (with_stats) stats_seq(stat_base);
    return end();
}

std::uint64_t data_pattern(std::uint64_t k, unsigned bits) {
    // Channel in bits 27-30, a time below 150000 in the bits under it: inside twice the
    // default start period, so no word is taken for a left-over of an earlier exposure.
    const std::uint64_t low = ((k % 16) << 27) | ((k * 7919) % 150000);
    if (bits == 64) return ((k & 0xFFFFull) << 32) | low;
    return low;
}

std::vector<unsigned char> StreamBuilder::bytes() const {
    const unsigned n = bits_ / 8;
    std::vector<unsigned char> out;
    out.reserve(words_.size() * n);
    for (std::uint64_t w : words_)
        for (unsigned b = 0; b < n; ++b) out.push_back(static_cast<unsigned char>(w >> (8 * b)));
    return out;
}

std::string StreamBuilder::hex_text() const {
    std::string out;
    char line[32];
    for (std::uint64_t w : words_) {
        if (bits_ == 64)
            std::snprintf(line, sizeof line, "%08x%08x\n", static_cast<unsigned>(w >> 32),
                          static_cast<unsigned>(w & 0xFFFFFFFFu));
        else
            std::snprintf(line, sizeof line, "%08x\n", static_cast<unsigned>(w));
        out += line;
    }
    return out;
}

}  // namespace streamgen
