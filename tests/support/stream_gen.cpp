/*
 * Appends FPGA words to two kinds of growing buffer: StreamBuilder keeps whole words of 32 or 64
 * bits, SlotStream keeps 32-bit slots whatever the stream's width. StreamBuilder's methods append
 * through word(). Detector hits are first packed by pack_word() and pass data(), which refuses a
 * word with a sign's form; signs and the values that follow them skip that check. The order of
 * calls is the order in the stream, and only exposure() adds the begin and end signs by itself.
 * bytes() and hex_text() read the buffer out without changing it.
 */
#include "support/stream_gen.h"

#include <cstdio>
#include <stdexcept>

namespace streamgen {

// Index 12 gives 0xFFFFFFFC in 32-bit streams and 0xFFFFFFFFFFFFFFFC in 64-bit ones; an index
// above 15 keeps its lowest four bits.
std::uint64_t StreamBuilder::sign_word(unsigned index) const {
    const std::uint64_t ones = bits_ == 64 ? ~0ull : 0xFFFFFFFFull;
    return (ones & ~0xFull) | (index & 0xFu);
}

StreamBuilder& StreamBuilder::word(std::uint64_t w) {
    words_.push_back(bits_ == 64 ? w : (w & 0xFFFFFFFFull));
    return *this;
}

StreamBuilder& StreamBuilder::data(std::uint64_t w) {
    // Tests the low half only, so a 64-bit word whose low half is 0xFFFFFFF0 to 0xFFFFFFFF is
    // refused whatever its high half holds. The throw comes before anything is appended.
    if ((static_cast<std::uint32_t>(w) | 0xFu) == 0xFFFFFFFFu)
        throw std::invalid_argument("data word looks like a control sign");
    return word(w);
}

namespace {

// The mark and the words that carry the duration of the pixel it ends.
void flim_mark(StreamBuilder& b, unsigned lsb_sign, unsigned msb_sign, std::uint32_t ended, bool durations) {
    if (!durations) {
        b.sign(lsb_sign);
        return;
    }
    // The stream carries the duration less one, so that 256 still fits one byte: 256 gives the
    // single word 255, 257 gives the words 1 and 0, and 65536 gives 255 and 255. Durations 0 and 1
    // both give 0.
    const std::uint32_t v = ended ? ended - 1 : 0;
    if (v < 256) {
        b.sign(lsb_sign).word(v);
    } else {
        b.sign(msb_sign).word((v >> 8) & 0xFFu).word(v & 0xFFu);
    }
}

}  // namespace

StreamBuilder& StreamBuilder::flim_pixel(std::uint32_t ended, bool durations) {
    flim_mark(*this, 8, 9, ended, durations);
    return *this;
}

StreamBuilder& StreamBuilder::flim_line_end(std::uint32_t ended, bool durations) {
    // The line end's short sign is 7 and its long one 6, the reverse of the pixel mark's rising
    // pair 8 and 9.
    flim_mark(*this, 7, 6, ended, durations);
    return *this;
}

StreamBuilder& StreamBuilder::flim_line(const std::vector<std::uint32_t>& durations, bool with_durations,
                                        const Layout* l, const std::vector<std::vector<std::uint64_t>>& hits_after) {
    // Each mark carries the duration of the pixel before it, so the last duration goes out with
    // the line end. Durations {3, 300} give sign 8 and 0, sign 8 and 2, then sign 6 with 1 and 43
    // (299 = 256 + 43). The hits are written on channel 0.
    for (std::size_t i = 0; i < durations.size(); ++i) {
        flim_pixel(i == 0 ? 0 : durations[i - 1], with_durations);
        if (l && i < hits_after.size())
            for (auto t : hits_after[i]) hit(*l, 0, t);
    }
    return flim_line_end(durations.empty() ? 0 : durations.back(), with_durations);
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
    // Goes through word() and not data(), as a number may have a sign's form; in 64-bit streams it
    // takes a whole word of its own.
    return word(s);
}

StreamBuilder& StreamBuilder::subdevice_in_sign(std::uint32_t s) {
    if (bits_ != 64) return subdevice(s);
    // Number 5 gives 0x00000005FFFFFFF2: the low half is the sign, the high half the number.
    return word((static_cast<std::uint64_t>(s) << 32) | 0xFFFFFFF2u);
}

StreamBuilder& StreamBuilder::stats(const std::uint32_t* values) {
    sign(11);
    // Reads exactly 64 values, so the caller's array must hold at least that many.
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
    if (bits_ != 64) {
        for (std::uint32_t v : values) word(v);
        return *this;
    }
    // Two values a word, the low half first; an odd last value leaves the high half 0.
    for (std::size_t k = 0; k < values.size(); k += 2)
        word(values[k] | (k + 1 < values.size() ? std::uint64_t{values[k + 1]} << 32 : 0));
    return *this;
}

StreamBuilder& StreamBuilder::exposure(unsigned ms, unsigned per_ms, bool with_stats, std::uint32_t stat_base) {
    begin();
    for (unsigned m = 0; m < ms; ++m) {
        // next_data_ runs on from one exposure to the next, so a second exposure in the same
        // builder continues the pattern instead of repeating it.
        for (unsigned k = 0; k < per_ms; ++k) data(data_pattern(next_data_++, bits_));
        millis();
    }
    if (with_stats) stats_seq(stat_base);
    return end();
}

namespace {

std::uint64_t place(std::uint64_t v, Field f) {
    // A shift by 64 or more is undefined in C++, so an offset past the word and a full-width mask
    // are handled apart. With offset 27 and length 5, the value 0x25 is cut to 5 and becomes
    // 0x28000000.
    if (f.length == 0 || f.offset >= 64) return 0;
    const std::uint64_t mask = f.length >= 64 ? ~0ull : (1ull << f.length) - 1;
    return (v & mask) << f.offset;
}

}  // namespace

std::uint64_t pack_word(const Layout& l, const WordFields& f) {
    // Fields are ORed together, so a layout's fields must not overlap or their values mix.
    const std::uint64_t w = place(f.channel, l.channel) | place(f.time, l.time) | place(f.tag, l.tag) |
                            place(f.start_counter, l.start_counter) | place(f.dif1, l.dif1) | place(f.dif2, l.dif2) |
                            place(f.sum, l.sum);
    return l.bits == 64 ? w : (w & 0xFFFFFFFFull);
}

bool parse_layout(const std::string& text, Layout& layout) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(pos, end - pos);
        unsigned off = 0, len = 0;
        char name[16] = {};
        char tail = 0;
        // The trailing %c matches only when something follows the length, so exactly three
        // conversions mean a clean item. An empty item between two commas fails; an empty text or
        // one comma at the very end is accepted. Items before a failing one have already changed
        // the layout.
        if (std::sscanf(item.c_str(), "%15[a-z0-9]=%u:%u%c", name, &off, &len, &tail) != 3 || off > 63 || len > 64)
            return false;
        const std::string n = name;
        Field f{off, len};
        if (n == "ch") layout.channel = f;
        else if (n == "time") layout.time = f;
        else if (n == "tag") layout.tag = f;
        else if (n == "sc") layout.start_counter = f;
        else if (n == "dif1") layout.dif1 = f;
        else if (n == "dif2") layout.dif2 = f;
        else if (n == "sum") layout.sum = f;
        else return false;
        pos = end + 1;
    }
    return true;
}

StreamBuilder& StreamBuilder::hit(const Layout& l, std::uint64_t channel, std::uint64_t time, std::uint64_t tag,
                                  std::uint64_t start_counter) {
    WordFields f;
    f.channel = channel;
    f.time = time;
    f.tag = tag;
    f.start_counter = start_counter;
    return data(pack_word(l, f));
}

StreamBuilder& StreamBuilder::quad(const Layout& l, const std::uint32_t (&c)[4], const std::uint64_t (&t)[4],
                                   std::uint64_t start_counter, std::uint64_t tag) {
    // hit() takes the tag before the start counter, the reverse of this method's own parameters.
    for (int k = 0; k < 4; ++k) hit(l, c[k], t[k], tag, start_counter);
    return *this;
}

StreamBuilder& StreamBuilder::pair(const Layout& l, std::uint32_t line, std::uint64_t odd_time,
                                   std::uint64_t even_time, std::uint64_t start_counter) {
    hit(l, 2 * line + 1, odd_time, 0, start_counter);
    return hit(l, 2 * line, even_time, 0, start_counter);
}

StreamBuilder& StreamBuilder::dif(const Layout& l, std::uint64_t dif1, std::uint64_t dif2, std::uint64_t sum,
                                  std::uint64_t tag, std::uint64_t start_counter) {
    WordFields f;
    f.dif1 = dif1;
    f.dif2 = dif2;
    f.sum = sum;
    f.tag = tag;
    f.start_counter = start_counter;
    return data(pack_word(l, f));
}

std::uint64_t data_pattern(std::uint64_t k, unsigned bits) {
    // Channel in bits 27-30, a time below 150000 in the bits under it: inside twice the
    // default start period, so no word is taken for a left-over of an earlier exposure.
    const std::uint64_t low = ((k % 16) << 27) | ((k * 7919) % 150000);
    // The low half never has bit 31 set, so data() accepts each pattern word. For k = 20 it is
    // channel 4 and time 8380, 0x200020BC; the high half then holds 20.
    if (bits == 64) return ((k & 0xFFFFull) << 32) | low;
    return low;
}

std::vector<unsigned char> StreamBuilder::bytes() const {
    const unsigned n = bits_ / 8;
    std::vector<unsigned char> out;
    out.reserve(words_.size() * n);
    // Shifting out the lowest byte first gives little-endian output whatever the host's byte
    // order.
    for (std::uint64_t w : words_)
        for (unsigned b = 0; b < n; ++b) out.push_back(static_cast<unsigned char>(w >> (8 * b)));
    return out;
}

std::string StreamBuilder::hex_text() const { return hex_lines(words_, bits_ == 64 ? 16 : 8, false); }

SlotStream& SlotStream::stats_seq(std::uint32_t base) {
    sign(11);
    for (std::uint32_t k = 0; k < 64; ++k) slot(base + k);
    return *this;
}

SlotStream& SlotStream::align(unsigned bits) {
    // One filler slot is enough, since a 64-bit word is two slots; 32-bit streams need no padding.
    if (bits == 64 && slots_.size() % 2) sign(14);
    return *this;
}

SlotStream& SlotStream::append(const SlotStream& o) {
    slots_.insert(slots_.end(), o.slots_.begin(), o.slots_.end());
    return *this;
}

std::vector<std::uint32_t> camera_pixel_words(const std::vector<unsigned>& pixels, unsigned bits) {
    std::vector<std::uint32_t> out;
    if (bits == 12) {
        // Eight pixels fill 96 bits, and a partly filled last group still gives three words, with
        // zeros for the absent pixels.
        for (std::size_t g = 0; g < pixels.size(); g += 8) {
            std::uint32_t w[3] = {0, 0, 0};
            for (unsigned k = 0; k < 8 && g + k < pixels.size(); ++k) {
                // pixel k occupies bits 12k to 12k+11 of the 96-bit group
                const std::uint64_t v = pixels[g + k] & 0xFFFu;
                const unsigned bit = 12 * k;
                w[bit / 32] |= static_cast<std::uint32_t>(v << (bit % 32));
                // A pixel that crosses a word border puts its upper bits into the next word: pixel
                // 2 starts at bit 24, so its low 8 bits end word 0 and its top 4 begin word 1.
                // Pixel 7 ends exactly at bit 95, so the index never passes w[2].
                if (bit % 32 + 12 > 32) w[bit / 32 + 1] |= static_cast<std::uint32_t>(v >> (32 - bit % 32));
            }
            out.insert(out.end(), w, w + 3);
        }
    } else {
        for (std::size_t g = 0; g < pixels.size(); g += 4) {
            std::uint32_t w = 0;
            // The first pixel takes the lowest byte: {1, 2, 3, 4, 5} gives 0x04030201 and
            // 0x00000005.
            for (unsigned k = 0; k < 4 && g + k < pixels.size(); ++k) w |= (pixels[g + k] & 0xFFu) << (8 * k);
            out.push_back(w);
        }
    }
    // Checked on the packed words, because a sign's form arises from neighbouring pixels together:
    // four 8-bit pixels of 255 make 0xFFFFFFFF and are refused.
    for (std::uint32_t w : out)
        if ((w | 0xFu) == 0xFFFFFFFFu) throw std::invalid_argument("pixel word looks like a control sign");
    return out;
}

SlotStream& SlotStream::camera_frame(std::uint32_t start_value, const std::vector<std::vector<unsigned>>& rows,
                                     std::uint32_t end_value, unsigned bits, unsigned stream_bits) {
    // In 64-bit streams a sign is a whole word (all-ones high half), a value the whole word
    // after it, and a line's pixel words fill whole words (the last one padded with zeros).
    const bool wide = stream_bits == 64;
    auto whole_sign = [&](unsigned index) {
        sign(index);
        if (wide) slot(0xFFFFFFFFu);
    };
    auto value = [&](std::uint32_t v) {
        slot(v);
        if (wide) slot(0);
    };
    // For 64-bit streams the buffer must hold an even number of slots here (see align()), or each
    // sign would straddle two words.
    whole_sign(6);
    value(start_value);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r > 0) whole_sign(7);
        const std::vector<std::uint32_t> words = camera_pixel_words(rows[r], bits);
        for (std::uint32_t w : words) slot(w);
        // Keeps the line-end sign on a word border: one group of 12-bit pixels is three slots and
        // gets a fourth.
        if (wide && words.size() % 2) slot(0);
        whole_sign(9);
    }
    whole_sign(8);
    value(end_value);
    return *this;
}

SlotStream& SlotStream::blob(unsigned x, unsigned fine_x, unsigned fine_y) {
    // The first fine offset straddles the slots, 21 bits in the first and 3 in the second. With
    // all three arguments 1 the slots are 0x00000801 and 0x00000008.
    const std::uint64_t r = (x & 0x7FFull) | (std::uint64_t{fine_x & 0xFFFFFFu} << 11) |
                            (std::uint64_t{fine_y & 0xFFFFFFu} << 35);
    return slot(static_cast<std::uint32_t>(r)).slot(static_cast<std::uint32_t>(r >> 32));
}

std::vector<unsigned char> SlotStream::bytes() const {
    std::vector<unsigned char> out(slots_.size() * 4);
    for (std::size_t k = 0; k < slots_.size(); ++k)
        for (unsigned b = 0; b < 4; ++b) out[4 * k + b] = static_cast<unsigned char>(slots_[k] >> (8 * b));
    return out;
}

std::uint32_t counter_word0(const std::vector<unsigned>& counts) {
    std::uint32_t w = 0;
    // The first count takes the lowest four bits, so {1, 2, 3} gives 0x321. Counts past the eighth
    // are ignored, and 16 wraps to 0.
    for (std::size_t k = 0; k < counts.size() && k < 8; ++k) w |= (counts[k] & 15u) << (4 * k);
    return w;
}

std::uint32_t counter_word1(std::uint32_t bins, const std::vector<unsigned>& counts) {
    // Bins 5 with counts {1, 2} gives 0x00050021; a bin number above 65535 loses its upper bits.
    std::uint32_t w = (bins & 0xFFFFu) << 16;
    for (std::size_t k = 0; k < counts.size() && k < 4; ++k) w |= (counts[k] & 15u) << (4 * k);
    return w;
}

}  // namespace streamgen
