#pragma once
// The one reader of the stream's signs for the loops that open their exposures at begin signs
// (the high-resolution, counter and camera loops, the FLIM counting stream) and for the
// configurable pipeline's sink, which meets the signs as elements: it reads every
// sign the exposure gate must know of (a begin, an end, the end supplied after a full
// statistics block, a block's place, a sub-device sign and its number, the bytes dropped at a
// mark), tells the gate, and hands the loop only what is the loop's: an exposure opens, it
// ends, a data word that counts, the signs and role words that are its own. So the gate's
// table (dp::ExposureGate) is done in one place for every such loop, and a loop cannot miss a
// cell of it: it keeps only its frames, counts, quadruples and lines.
//
// The loop says what a word is by its form (a sign and its index, or data; it knows its word
// width and its 64-bit forms); the reader says what it means now. Inline, one switch on the
// answer per word, no allocation. A loop's reader holds the loop's gate (SignReader), so that
// its per-word tests reach the gate without a pointer; the built-in loop, which keeps its gate
// itself, reads its FLIM counting stream through a reader of that gate (SignReaderOf). The
// configurable pipeline's word unpacker keeps the states that take words whole (the blocks, a
// sub-device number, line data) and asks the gate only whether a word goes on; its sink meets
// the begins, ends and numbers as elements after the chain's stages, and reads them one at a
// time (number, begin, end, at_mark, opens_without_begin) in the same cells.
//
// Thread: the decoding thread only.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dp/ExposureGate.h"

namespace dp {

// What a word of the stream is for the loop once the sign reader has told the gate.
enum class SignRead : std::uint8_t {
    kNothing,    // the reader's, or the gate keeps it from the measurement
    kData,       // a data word that counts
    kOpens,      // a begin sign the measurement takes: its exposure opens now
    kJoins,      // a begin sign inside the measurement's exposure under way: it joins it
    kEnds,       // the measurement's exposure ends at this word
    kEndsBefore, // it ends before this word (after a full statistics block): read it again
    kSign,       // another sign of the stream in a phase that takes signs (sign())
    kRole,       // the word a sign gave a role (role()), whatever its form
};

template <class Gate>
class BasicSignReader {
public:
    // A word that is not a sign.
    static constexpr unsigned kData = 16;
    // The role of the word after a sub-device sign (the loops' own roles are other codes).
    static constexpr std::uint8_t kNumberRole = 0xFF;

    using Read = SignRead;

    // `ends`: bit i set where sign i ends an exposure of this stream. `whole`: the loop keeps no
    // sub-devices' parts, every begin it takes is one exposure (the gate then knows one part).
    // `values_per_word`: statistics values one word of the block carries.
    template <class G>
    BasicSignReader(G&& g, std::uint16_t ends, bool whole, std::uint32_t subdevice_mask, unsigned values_per_word = 1)
        : gate(std::forward<G>(g)), ends_(ends), whole_(whole), mask_(whole ? 1u : subdevice_mask),
          values_per_word_(values_per_word) {
        // A sub-device sign whose number never came is among the bytes dropped at a mark.
        gate.signs_delivered_again();
    }

    // The word of sign index `sign` (kData: not a sign), whose low 32 bits are `low`, ending
    // `end` bytes into the block being decoded and `bytes` long.
    Read read(std::uint32_t low, unsigned sign, std::size_t end, std::size_t bytes) {
        ExposureGate& g = gate;
        ended_ = false;
        if (g.closed()) return Read::kNothing;
        if (role_ != 0) {
            const std::uint8_t r = role_;
            role_ = 0;
            if (r != kNumberRole) {
                taken_role_ = r;
                return Read::kRole;
            }
            number(low);
            return Read::kNothing;
        }
        StatBlockPlace& block = g.stat_block;
        if (block.inside) {
            // Every word of the block is a value, even one of a sign's form.
            if (!block.full()) {
                block.values += values_per_word_;
                return Read::kNothing;
            }
            // A full block is always followed by the end of the exposure: a missing end is
            // supplied before the word, which is then read afresh, gate first, so that a block
            // one value short (whose end sign was taken as its last value) keeps the next
            // exposure's begin, and a measurement's last exposure takes no word after its end.
            block.leave();
            if (ends(sign)) return end_sign(end);
            if (end_sign(end - bytes) == Read::kEnds) return Read::kEndsBefore;
            if (g.closed()) return Read::kNothing;
        }
        if (sign == kData) return g.counts_data() ? Read::kData : Read::kNothing;
        if (ends(sign)) return end_sign(end);
        switch (sign) {
        case 0x2:
            role_ = kNumberRole;
            number_bytes_ = bytes;
            return Read::kNothing;
        case 0xB:
            // The waiting phases read blocks too: the end a full one supplies is the stream's.
            g.cursor.word_end = end - bytes;
            block.begin(g.cursor.position());
            break;
        case 0xC:
            g.cursor.word_end = end;
            return begin();
        default: break;
        }
        if (!g.open()) return Read::kNothing;
        sign_ = sign;
        return Read::kSign;
    }

    // The board's 64-bit sub-device sign carries its number in its own high half: whether the
    // word is that sign here (inside a block it is a value, after a sub-device sign a number,
    // after the close nothing); read() takes it where it is not.
    bool subdevice_in_sign(std::uint32_t number) {
        if (gate.closed() || role_ != 0 || gate.stat_block.inside) return false;
        subdevice_ = number < 16 ? number : 0;
        gate.subdevice_number_seen();
        return true;
    }

    // The signs one at a time, for a reader that meets them as elements after the stages that
    // work on them (the configurable pipeline's sink), with the cursor at the word already;
    // read() does the same at a word.
    // A sub-device sign's number: numbers from 16 up stand for sub-device 0.
    void number(std::uint32_t low) {
        subdevice_ = low < 16 ? low : 0;
        gate.subdevice_number_seen();
    }
    // A begin sign of the stream's, of the sub-device named last: the measurement's exposure
    // opens, it joins the one under way, or nothing (the gate keeps it from the measurement).
    Read begin() {
        ExposureGate& g = gate;
        const bool under_way = g.in_exposure();
        if (!g.begin_sign(whole_ ? 0 : subdevice_)) return Read::kNothing;
        return under_way ? Read::kJoins : Read::kOpens;
    }
    // An end of the stream's own (a sign, or the one supplied after a full block), of the
    // sub-device named last: whether the gate takes it for the measurement (kExposure, kBetween;
    // in a stream whose exposures come in parts, it ends one part).
    bool end() {
        ended_ = true;
        return gate.end_sign(whole_ ? 0 : subdevice_, mask_);
    }

    // Whether a sign of index `sign` ends an exposure.
    bool is_end(unsigned sign) const { return ends(sign); }
    // The next word, whatever its form, is the loop's: read() answers kRole with `code`.
    void expect(std::uint8_t code) { role_ = code; }
    std::uint8_t role() const { return taken_role_; }
    unsigned sign() const { return sign_; }
    std::uint32_t subdevice() const { return subdevice_; }
    bool in_block() const { return gate.stat_block.inside; }
    // The next word is taken whole, whatever its form: a role's word or a block's.
    bool takes_words_whole() const { return role_ != 0 || gate.stat_block.inside; }
    // Nothing pending: a data word now is data, and counts where the gate counts data.
    bool plain() const { return role_ == 0 && !gate.stat_block.inside && gate.counts_data(); }

    // A mark, before the gate takes it: whether it cuts the stream. A mark the gate ignores
    // (ExposureGate::ignores) cuts nothing: the loop then keeps
    // every state it holds (a word cut short, a frame, counts) and the reader its own. At a
    // mark that cuts, the loop drops what it holds undecoded; a sub-device sign whose number
    // never came is counted among the bytes the board delivers again, and a role's word never
    // comes. The place in a statistics block is the stream's and stays.
    bool at_mark(const StreamMark& m) {
        if (gate.ignores(m)) return false;
        if (role_ == kNumberRole) gate.cursor.dropped += number_bytes_;
        role_ = 0;
        ended_ = true;
        return true;
    }

    // Whether the loop opens an exposure now, without a begin sign: in a stream that has shown
    // none an exposure is under way from the start and from every end on (the gate's rule for
    // pipelines that open after ends), so after a mark (asked once the gate has taken it) or a
    // word that brought an end (asked after the loop has ended its exposure, and before it
    // takes the word's data: the end a full block supplies may end the wait for an end), where
    // the gate has no exposure open, one opens.
    bool opens_without_begin() const {
        return ended_ && gate.open() && !gate.in_exposure() && !gate.seen_begin();
    }

    Gate gate;

private:
    bool ends(unsigned sign) const { return sign < kData && ((ends_ >> sign) & 1u) != 0; }

    // The stream's own end (a sign, or the one supplied after a full block), ending `at` bytes
    // into the block.
    Read end_sign(std::size_t at) {
        ExposureGate& g = gate;
        g.cursor.word_end = at;
        const bool under_way = g.in_exposure();
        return end() && under_way ? Read::kEnds : Read::kNothing;
    }

    std::uint16_t ends_;
    bool whole_;
    std::uint32_t mask_;
    unsigned values_per_word_;
    std::uint8_t role_ = 0;
    std::uint8_t taken_role_ = 0;
    unsigned sign_ = 0;
    std::uint32_t subdevice_ = 0;
    std::size_t number_bytes_ = 0;
    bool ended_ = false;  // the last word read or mark taken brought an end
};

using SignReader = BasicSignReader<ExposureGate>;
using SignReaderOf = BasicSignReader<ExposureGate&>;

}  // namespace dp
