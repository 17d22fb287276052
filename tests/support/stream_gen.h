#pragma once
// Builds valid FPGA word streams for tests and for simulation data files: exposure begins
// and ends, fillers, millisecond marks, 64-word statistics blocks, sub-device numbers and
// data words, in 32-bit or 64-bit words.

#include <cstdint>
#include <string>
#include <vector>

namespace streamgen {

// Where a field lies in a stream word; length 0: the word has no such field.
struct Field {
    unsigned offset = 0;
    unsigned length = 0;
};

// The layout of data words (what the device core calls the stream format).
struct Layout {
    unsigned bits = 32;
    Field channel, time, tag, start_counter, dif1, dif2, sum;
};

// The values one data word carries.
struct WordFields {
    std::uint64_t channel = 0, time = 0, tag = 0, start_counter = 0, dif1 = 0, dif2 = 0, sum = 0;
};

// Packs the fields into one word of the layout; each value is cut to its field's length.
std::uint64_t pack_word(const Layout& layout, const WordFields& f);

// Parses "ch=27:5,time=0:27,tag=32:32,sc=..,dif1=..,dif2=..,sum=.." (offset:length per
// field, any subset, in any order) over `layout`; false on a malformed text.
bool parse_layout(const std::string& text, Layout& layout);

// Words as a word file holds them: one a line, `digits` hexadecimal digits each (the low ones
// of the word). Written digit by digit: a formatted print per word costs seconds for the files
// of over four million words in the sanitizer builds.
template <class Word>
std::string hex_lines(const std::vector<Word>& words, int digits, bool upper_case) {
    const char* const hex = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    const std::size_t width = static_cast<std::size_t>(digits) + 1;
    std::string text(words.size() * width, '\n');
    char* line = text.data();
    for (Word w : words) {
        for (int d = digits - 1; d >= 0; --d, w >>= 4) line[d] = hex[w & 15u];
        line += width;
    }
    return text;
}

class StreamBuilder {
public:
    explicit StreamBuilder(unsigned bits = 32, bool new_signs = false) : bits_(bits), new_signs_(new_signs) {}

    unsigned bits() const { return bits_; }
    bool new_signs() const { return new_signs_; }

    // The sign word of index 0..15 in this width (all bits one but the lowest four).
    std::uint64_t sign_word(unsigned index) const;

    StreamBuilder& word(std::uint64_t w);          // any word, as given
    StreamBuilder& data(std::uint64_t w);          // a data word (must not look like a sign)
    StreamBuilder& sign(unsigned index) { return word(sign_word(index)); }
    StreamBuilder& begin() { return sign(12); }
    // The end sign: 0x..F0 with new signs, 0x..FF without.
    StreamBuilder& end() { return sign(new_signs_ ? 0 : 15); }
    StreamBuilder& filler(unsigned n = 1);
    StreamBuilder& millis(unsigned n = 1);
    StreamBuilder& dummy() { return sign(3); }
    StreamBuilder& master_reset() { return sign(1); }
    StreamBuilder& subdevice(std::uint32_t s);      // 0x..F2 then the number
    // The built-in loop reads the number from the 32-bit slot after 0x..F2: in 64-bit streams
    // the high half of the sign's own word, which this form fills (32-bit: as subdevice()).
    StreamBuilder& subdevice_in_sign(std::uint32_t s);
    // 0x..FB then the 64 values (low 32 bits of each word).
    StreamBuilder& stats(const std::uint32_t* values64);
    // A statistics block whose value k is base + k.
    StreamBuilder& stats_seq(std::uint32_t base);
    // 0x..FD then n RAM values: one a word in 32-bit streams, two a word (low half first) in
    // 64-bit streams.
    StreamBuilder& ram(const std::vector<std::uint32_t>& values);

    // Detector data words in a layout (each refused when it would look like a sign):
    // a TDC hit;
    StreamBuilder& hit(const Layout& l, std::uint64_t channel, std::uint64_t time, std::uint64_t tag = 0,
                       std::uint64_t start_counter = 0);
    // the four end hits of a raw 2D quadruple on channels c[0..3] (X1, X2, Y1, Y2);
    StreamBuilder& quad(const Layout& l, const std::uint32_t (&c)[4], const std::uint64_t (&t)[4],
                        std::uint64_t start_counter = 0, std::uint64_t tag = 0);
    // the two ends of line k of a 1D detector: channel 2k + 1 then 2k;
    StreamBuilder& pair(const Layout& l, std::uint32_t line, std::uint64_t odd_time, std::uint64_t even_time,
                        std::uint64_t start_counter = 0);
    // a sum/difference word.
    StreamBuilder& dif(const Layout& l, std::uint64_t dif1, std::uint64_t dif2, std::uint64_t sum,
                       std::uint64_t tag = 0, std::uint64_t start_counter = 0);

    // FLIM scanner marks. With durations (pixel trigger modes 2 to 4) a mark is followed by
    // the duration d (1 to 65536) of the pixel it ends: 0x..F8 (pixel) or 0x..F7 (line end)
    // and one low-byte word when d <= 256, else 0x..F9 or 0x..F6, a high-byte word and a
    // low-byte word. A line's first pixel mark ends no pixel (d 0): its word only places the
    // duration index.
    StreamBuilder& flim_pixel(std::uint32_t ended = 0, bool durations = false);
    StreamBuilder& flim_line_end(std::uint32_t ended = 0, bool durations = false);
    StreamBuilder& flim_frame() { return sign(13); }
    // A scan line of durations.size() pixels; hits_after[i] (when given) are written after
    // pixel i's mark.
    StreamBuilder& flim_line(const std::vector<std::uint32_t>& durations, bool with_durations,
                             const Layout* l = nullptr, const std::vector<std::vector<std::uint64_t>>& hits_after = {});

    // One exposure: begin, for each millisecond `per_ms` data words then a mark, an optional
    // statistics block, the end.
    StreamBuilder& exposure(unsigned ms, unsigned per_ms, bool with_stats, std::uint32_t stat_base = 0);

    const std::vector<std::uint64_t>& words() const { return words_; }
    std::size_t size() const { return words_.size(); }
    // Little-endian bytes as the reader pipe delivers them.
    std::vector<unsigned char> bytes() const;
    // One hexadecimal word per line: "%08x\n", or "%08x%08x\n" (high half first).
    std::string hex_text() const;

private:
    unsigned bits_;
    bool new_signs_;
    std::vector<std::uint64_t> words_;
    std::uint64_t next_data_ = 0;
};

// Streams of the dedicated loops, built as 32-bit slots (those loops examine slots): the
// bytes are the same for 32-bit and 64-bit words, a 64-bit stream only needs an even count.
class SlotStream {
public:
    SlotStream& slot(std::uint32_t w) {
        slots_.push_back(w);
        return *this;
    }
    SlotStream& sign(unsigned index) { return slot(0xFFFFFFF0u | (index & 0xFu)); }
    SlotStream& skip_next() { return sign(2); }
    // 0xFFFFFFFB, the 64 values base + k.
    SlotStream& stats_seq(std::uint32_t base);
    // Pads with empty words to a whole number of `bits`-wide words.
    SlotStream& align(unsigned bits);
    SlotStream& append(const SlotStream& o);

    // Camera frames: frame start and its value, the rows (each line's pixel words between a
    // line start and a line end, the first line straight after the frame value), frame end
    // and its value. Pixels are packed four 8-bit ones a word, or eight 12-bit ones in three
    // words (`bits` 12), zero-padded. `stream_bits` 64: whole 64-bit signs, values and lines.
    SlotStream& camera_frame(std::uint32_t start_value, const std::vector<std::vector<unsigned>>& rows,
                             std::uint32_t end_value, unsigned bits = 8, unsigned stream_bits = 32);
    // A blob record: x in bits 0-10, the fine offsets' 24-bit indexes in 11-34 and 35-58.
    SlotStream& blob(unsigned x, unsigned fine_x, unsigned fine_y);

    const std::vector<std::uint32_t>& slots() const { return slots_; }
    std::vector<unsigned char> bytes() const;

private:
    std::vector<std::uint32_t> slots_;
};

// The pixel words of one line as the camera sends them (see camera_frame).
std::vector<std::uint32_t> camera_pixel_words(const std::vector<unsigned>& pixels, unsigned bits);

// Counter words: protocol 0 carries eight 4-bit counts; other protocols skip `bins` bins
// (high 16 bits) and carry four counts in the low half.
std::uint32_t counter_word0(const std::vector<unsigned>& counts);
std::uint32_t counter_word1(std::uint32_t bins, const std::vector<unsigned>& counts);

// A data word that never has the form of a sign in either test: counts through values
// whose low 32 bits stay below 0xF0000000.
std::uint64_t data_pattern(std::uint64_t k, unsigned bits);

}  // namespace streamgen
