#pragma once
// The words a pipeline takes whole after a sign, whatever their form: a FLIM mark's duration
// words, a pulse identifier, a RAM block's values. One grammar (dp::WordGrammar, built by
// dp::word_grammar from the device's settings) and one state of the words still due
// (dp::DueWords) for the loops, the configurable pipeline's word unpackers and the simulated
// board's reading of its recording, asked first for every word in every phase (inside an
// exposure, waiting for a begin, after a mark), so that all of them agree where a word of a
// sign's form is no sign.
#include <array>
#include <cstdint>

namespace dp {
namespace following_words {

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

}  // namespace following_words

// What the words due after a sign are.
enum class Due : std::uint8_t {
    kNone,
    kRamValues,  // a RAM block's values; an end of the exposure follows the last
    kDurations,  // a FLIM mark's duration words
    kPulseId,    // a pulse identifier: the slot the board leaves unused (32-bit words), low, high
    kFrameValue, // a camera sign's value word
};

// Which signs take words whole after them, and how many 32-bit slots each (a 64-bit word is
// two slots): one table per device set-up, the same for every reader of its stream.
struct WordGrammar {
    std::array<std::uint16_t, 16> slots{};
    std::array<Due, 16> kind{};
    bool operator==(const WordGrammar&) const = default;
};

// What decides the grammar, as the running decoding takes it at a start.
struct GrammarSettings {
    bool wide = false;               // 64-bit words
    bool ram_blocks = false;         // 0x...FD begins a RAM block (not in the 2D frame, FLIM or camera)
    bool flim_durations = false;     // a FLIM device measuring pixel durations from its marks' words
    bool pulse_identifiers = false;  // the board sends a pulse identifier after 0x...F6
};

constexpr WordGrammar word_grammar(const GrammarSettings& s) {
    WordGrammar g;
    const unsigned per_word = s.wide ? 2 : 1;
    if (s.flim_durations) {
        // A FLIM device measuring durations reads 0x...F6 as a line end with its durations: it
        // carries no pulse identifier.
        for (unsigned i = 0; i < 16; ++i) {
            const unsigned n = following_words::flim_durations(i);
            if (n == 0) continue;
            g.slots[i] = static_cast<std::uint16_t>(n * per_word);
            g.kind[i] = Due::kDurations;
        }
    } else if (s.pulse_identifiers) {
        // A skipped slot, then the identifier, low half first: in 64-bit streams one whole word.
        g.slots[0x6] = static_cast<std::uint16_t>(s.wide ? 2 : following_words::pulse_identifier(32));
        g.kind[0x6] = Due::kPulseId;
    }
    if (s.ram_blocks) {
        g.slots[0xD] = following_words::kRamValues;
        g.kind[0xD] = Due::kRamValues;
    }
    return g;
}

// The words still due after the last sign that takes words whole: the stream's, as a block's
// rest is, so it stays across marks and measurements. Inline; its fast case (nothing due) is
// one compare.
class DueWords {
public:
    bool pending() const { return left_ != 0; }
    // Nothing due and no word after a RAM block to read: a word is what its form says. One
    // compare, for a loop's test before a run of data words.
    bool quiet() const { return (left_ | static_cast<std::uint32_t>(after_ram_)) == 0; }
    Due kind() const { return kind_; }
    unsigned left() const { return left_; }

    // After sign `index`: the words it takes whole are due (a sign that takes none clears
    // nothing: it cannot stand where words are due).
    void arm(const WordGrammar& g, unsigned index) {
        if (index >= 16 || g.slots[index] == 0) return;
        left_ = g.slots[index];
        kind_ = g.kind[index];
        after_ram_ = false;
    }
    // Takes `n` slots of the words due (a 64-bit word: 2); answers their kind. Where a RAM
    // block's last value is taken, the word after it must end the exposure (after_ram()).
    Due take(unsigned n = 1) {
        const Due k = kind_;
        left_ = n < left_ ? left_ - n : 0;
        if (left_ == 0) {
            after_ram_ = k == Due::kRamValues;
            kind_ = Due::kNone;
        }
        return k;
    }
    // The word after a RAM block is read: it ends the exposure, or an end is supplied before it.
    bool after_ram() const { return after_ram_; }
    void ram_followed() { after_ram_ = false; }
    // A new stream (a reload, a new decoding): nothing is due.
    void clear() { *this = DueWords{}; }

    bool operator==(const DueWords&) const = default;

private:
    std::uint32_t left_ = 0;
    Due kind_ = Due::kNone;
    bool after_ram_ = false;
};

}  // namespace dp
