#pragma once
// The stream unpacker of the configurable pipeline: cuts the byte blocks read from the
// reader pipe into stream words (T = unsigned int or unsigned long long, machine byte
// order) and runs each through a small state machine. In the data state a word is a control
// sign, handed to the acceptor of its sign index, or a data word, handed to the data-sign
// acceptor; the signs switch into states that take the following words whole (statistics
// blocks, a sub-device number, camera line data). The words a sign takes whole whatever the
// state (a RAM block's values, a FLIM mark's duration words, a pulse identifier, a camera
// sign's value) are the one state of the words due (dp::DueWords), armed from the grammar of
// the device's settings (ChainGrammar) after every sign read and asked first for every word.
//
// The states are members, so a switch only moves the current-state pointer; nothing is
// allocated per word. Consecutive data words go to the data-sign acceptor as one run, cut off
// at the next word that is not data and at the end of each block, so every member of the
// chain still sees the elements and signs in stream order. The output, the sign table and
// the data-sign acceptor belong to the decoding thread and outlive the unpacker.
// Thread: decoding thread only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "api/Log.h"
#include "dp/chain/ControlSignAcceptors.h"
#include "dp/chain/DataElementAcceptor.h"
#include "dp/chain/DataSignAcceptor.h"
#include "dp/FollowingWords.h"
#include "dp/chain/UnpackerControl.h"

namespace dp {

template <class T>
class Unpacker : public iUnpacker, public iUnpackerControl {
    static_assert(std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long long>);

public:
    class iStreamState {
    public:
        virtual ~iStreamState() = default;
        virtual void operate(const T& word, iUnpackerControl& control) = 0;
    };

    // Mix-in of the states that honour control signs. State supplies `output()` and
    // `sign_acceptor(index)`.
    template <class State>
    class ControlSignDetector {
    protected:
        // True when the word is a control sign; it has then gone to its acceptor.
        bool dispatch_control_sign(const T& word, iUnpackerControl& control)
        {
            if (!is_control_sign(word)) return false;
            auto& self = static_cast<State&>(*this);
            self.sign_acceptor(sign_index(word)).accept_sign(self.output(), control);
            return true;
        }
    };

    class StateData final : public iStreamState, public ControlSignDetector<StateData> {
    public:
        StateData(iDataElementAcceptor& out, ControlSignAcceptorTable& signs, iDataSignAcceptor<T>& data)
            : out_(out), signs_(signs), data_(data)
        {
        }
        void operate(const T& word, iUnpackerControl& control) override
        {
            if (!this->dispatch_control_sign(word, control)) data_.accept_data(word, out_);
        }
        void operate_run(const unsigned char* words, std::size_t n) { data_.accept_data_run(words, n, out_); }
        iDataElementAcceptor& output() { return out_; }
        iControlSignAcceptor& sign_acceptor(unsigned i) { return *signs_[i]; }

    private:
        iDataElementAcceptor& out_;
        ControlSignAcceptorTable& signs_;
        iDataSignAcceptor<T>& data_;
    };

    // 64 values, the low 32 bits of each word; no word of the block is taken for a sign. The
    // word after the block is checked by the owner's statistics-end state. The place in the
    // block is the stream's (StatBlockPlace): the rest of a block a measurement was cut in is
    // read as its rest after the next start, and reaches no member of the chain while the
    // measurement waits for the stream's exposure to end.
    class StateStat final : public iStreamState {
    public:
        StateStat(iDataElementAcceptor& out, Unpacker& owner) : out_(out), owner_(owner) {}
        void operate(const T& word, iUnpackerControl&) override
        {
            StatBlockPlace& at = *owner_.stat_block;
            if (!owner_.quiet_block && (!owner_.gate || owner_.gate->open())) {
                StatDataElement e{at.values, static_cast<std::uint32_t>(word)};
                out_.accept_element(e);
            }
            if (++at.values >= StatBlockPlace::kValues) owner_.current = &owner_.state_stat_end;
        }

    private:
        iDataElementAcceptor& out_;
        Unpacker& owner_;
    };

    // The word after a statistics block: the exposure's end sign, or a RAM block's begin. Any
    // other word means the block was cut short or its end was lost: the exposure ends there, as
    // an end sign would end it, and the word is then read as usual, so that a following exposure
    // keeps its begin.
    class StateBlockEnd final : public iStreamState {
    public:
        explicit StateBlockEnd(Unpacker& owner) : owner_(owner) {}
        void operate(const T& word, iUnpackerControl&) override { owner_.block_end(word); }

    private:
        Unpacker& owner_;
    };

    // Whatever its value, the word is the number.
    class StateSubDeviceNumber final : public iStreamState {
    public:
        explicit StateSubDeviceNumber(iDataElementAcceptor& out) : out_(out) {}
        void operate(const T& word, iUnpackerControl& control) override
        {
            SubdeviceNumber e{static_cast<std::uint32_t>(word)};
            out_.accept_element(e);
            control.set_state_data();
        }

    private:
        iDataElementAcceptor& out_;
    };

    // Camera line data: signs keep their meaning, other words go to the line-word handler.
    class StateLineData final : public iStreamState, public ControlSignDetector<StateLineData> {
    public:
        using Handler = void (StateLineData::*)(const T&);

        StateLineData(iDataElementAcceptor& out, ControlSignAcceptorTable& signs) : out_(out), signs_(signs) {}
        void operate(const T& word, iUnpackerControl& control) override
        {
            if (!this->dispatch_control_sign(word, control)) (this->*handler_)(word);
        }
        void dispatched_on_event(const T&) {}
        // Selected only between a line end and the next line start, when this state is not
        // current: line words never leave the unpacker.
        void dispatched_on_pixel(const T& word)
        {
            LineDataElement e{static_cast<std::uint32_t>(word)};
            out_.accept_element(e);
        }
        void select(Handler h) { handler_ = h; }
        iDataElementAcceptor& output() { return out_; }
        iControlSignAcceptor& sign_acceptor(unsigned i) { return *signs_[i]; }

    private:
        iDataElementAcceptor& out_;
        ControlSignAcceptorTable& signs_;
        Handler handler_ = &StateLineData::dispatched_on_pixel;
    };

    // `grammar`: which signs take words whole, by the device's settings (read again at every
    // start, read_grammar).
    Unpacker(iDataElementAcceptor& output, ControlSignAcceptorTable& signs, iDataSignAcceptor<T>& data,
             const ChainGrammar& grammar = {})
        : state_data(output, signs, data),
          state_stat(output, *this),
          state_stat_end(*this),
          state_subdevice(output),
          state_line(output, signs),
          grammar_of_settings_(grammar),
          grammar_(grammar.now(kBits))
    {
    }
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    std::size_t unpack_and_process(const unsigned char* bytes, std::size_t length) override
    {
        const std::size_t n = length / sizeof(T);
        // Held here for the block: the members the words reach could change the pointer, so the
        // compiler would load it again at every word that is no data.
        StreamCursor& at = *this->cursor;
        std::size_t i = 0;
        while (i < n) {
            if (due_.pending()) {
                // The words a sign takes whole, whatever their form: as many as are due at once.
                i = take_due_words(bytes, i, n);
                at.word_end = i * sizeof(T);
                continue;
            }
            if (current == &state_data && !due_.after_ram()) {
                const std::size_t first = i;
                while (i < n && is_data_word(stream_word<T>(bytes, i))) ++i;
                if (i != first && counts_data()) state_data.operate_run(bytes + first * sizeof(T), i - first);
                if (i == n) break;
            }
            // A sign, or a word of a state that takes words whole; either may switch the state.
            const T word = stream_word<T>(bytes, i++);
            at.word_end = i * sizeof(T);
            operate_word(word);
            // The rest of the block after the measurement's close goes nowhere.
            if (this->gate && this->gate->closed()) break;
        }
        return n * sizeof(T);
    }

    // The words a sign takes whole (due_: a RAM block's values, a FLIM mark's durations, a pulse
    // identifier) are the stream's, as a block's rest is: cut by a mark, they are still taken
    // whole after it.
    void drop_partial(bool) override
    {
        const StatBlockPlace& block = *this->stat_block;
        if (!block.inside)
            current = &state_data;
        else if (block.full())
            current = &state_stat_end;
        else
            current = &state_stat;
    }
    std::size_t held_bytes() const override { return current == &state_subdevice ? sizeof(T) : 0; }
    void read_grammar() override { grammar_ = grammar_of_settings_.now(kBits); }
    void forget_due_words() override { due_.clear(); }
    // The words still due after the last sign that takes words whole.
    const DueWords& due() const { return due_; }
    void set_state_idle() override { current = &state_data; }
    void set_state_data() override { current = &state_data; }
    void set_state_stat() override
    {
        // The sign was the word just read.
        const StreamCursor* at = this->cursor;
        this->stat_block->begin(at && at->word_end >= sizeof(T) ? at->position() - sizeof(T) : StatBlockPlace::kNowhere);
        current = &state_stat;
    }
    void set_state_subdevice() override { current = &state_subdevice; }
    // Called by the camera table's frame-start and line-start signs, the camera loop's frame
    // start and frame end. The value in the next whole word (camera_words) is the grammar's.
    void set_state_line_start() override
    {
        state_line.select(&StateLineData::dispatched_on_event);
        current = &state_line;
    }
    void set_state_line_end() override
    {
        state_line.select(&StateLineData::dispatched_on_pixel);
        current = &state_data;
    }

protected:
    static constexpr unsigned kBits = 8 * sizeof(T);
    static constexpr unsigned kSlots = sizeof(T) / 4;  // the 32-bit slots of a word

    static constexpr bool is_data_word(T word)
    {
        if constexpr (sizeof(T) == 8) {
            if (is_subdevice_in_sign(word)) return false;
        }
        return !is_control_sign(word);
    }

    // One word through the state that is current now. The data state, where nearly every
    // word lands, is called directly.
    // After the measurement's close no word reaches the chain (the board delivers it again at
    // the next start), and a data word outside an exposure reaches none of its members.
    // The words due after a sign are asked first, whatever the state; a sign read where signs
    // are read (not inside a statistics block, not as a sub-device number) then arms the words it
    // takes whole.
    void operate_word(const T& word)
    {
        if (this->gate && this->gate->closed()) return;
        if (due_.pending()) return take_due(word);
        if (due_.after_ram()) after_ram_block(word);
        iStreamState* const was = current;
        if (current == &state_data) {
            if constexpr (sizeof(T) == 8) {
                if (is_subdevice_in_sign(word)) return subdevice_in_sign(word);
            }
            if (is_control_sign(word) || counts_data()) state_data.operate(word, *this);
        } else {
            current->operate(word, *this);
        }
        if (is_control_sign(word) && was != &state_stat && was != &state_stat_end && was != &state_subdevice)
            due_.arm(grammar_, sign_index(word));
    }

    // One word of those due: a RAM block's values go to the chain inside an exposure, with their
    // place in the block (two per 64-bit word, the low half first); every other kind is dropped.
    void take_due(const T& word)
    {
        const unsigned index = following_words::kRamValues - due_.left();
        if (due_.take(kSlots) != Due::kRamValues || !counts_data()) return;
        RamDataElement low{index, static_cast<std::uint32_t>(word)};
        state_data.output().accept_element(low);
        if constexpr (sizeof(T) == 8) {
            RamDataElement high{index + 1u, static_cast<std::uint32_t>(word >> 32)};
            state_data.output().accept_element(high);
        }
    }
    // The words due from word `i` of `bytes` on, up to word `n`: answers the word after the last.
    std::size_t take_due_words(const unsigned char* bytes, std::size_t i, std::size_t n)
    {
        if (due_.kind() == Due::kRamValues) {
            while (i < n && due_.pending()) take_due(stream_word<T>(bytes, i++));
            return i;
        }
        const std::size_t k = std::min<std::size_t>(n - i, (due_.left() + kSlots - 1) / kSlots);
        due_.take(static_cast<unsigned>(k * kSlots));
        return i + k;
    }
    // The word after a RAM block: the exposure's end sign. Any other word means the block's end
    // was lost: the exposure ends before the word, which is then read as usual.
    void after_ram_block(const T& word)
    {
        due_.ram_followed();
        if (is_control_sign(word) && state_data.sign_acceptor(sign_index(word)).ends_exposure()) return;
        log<Log1::Error>("RAM block broken: no end of exposure after its 2048 values, the exposure ends\n");
        supply_end();
    }
    // The end an exposure is given before the word just read.
    void supply_end()
    {
        this->cursor->word_end -= sizeof(T);
        state_data.sign_acceptor(SignEndOfMeasure).accept_sign(state_data.output(), *this);
        this->cursor->word_end += sizeof(T);
    }
    bool counts_data() const { return !this->gate || this->gate->counts_data(); }

    // The FPGA sends a 64-bit sub-device sign as 0x..F2 in the low half with the number in the
    // high half; the word as a whole is not a sign. The built-in loop reads it that way, and
    // so must this pipeline, or it decodes the sign as a hit and loses the number.
    static constexpr bool is_subdevice_in_sign(std::uint64_t word)
    {
        return static_cast<std::uint32_t>(word) == control_sign_word<std::uint32_t>(SignSubDeviceFollow) &&
               !is_control_sign(word);
    }
    void subdevice_in_sign(const T& word)
    {
        state_data.sign_acceptor(SignSubDeviceFollow).accept_sign(state_data.output(), *this);
        // A table without sub-device numbers leaves the data state current: the number is dropped.
        if (current == &state_subdevice) state_subdevice.operate(static_cast<T>(std::uint64_t{word} >> 32), *this);
    }

    // Whether the word after a statistics block closes it: the exposure's end, or a RAM block's begin.
    bool closes_block(const T& word)
    {
        if (!is_control_sign(word)) return false;
        const iControlSignAcceptor& a = state_data.sign_acceptor(sign_index(word));
        return a.ends_exposure() || a.begins_ram_block();
    }
    // The block-end state runs only at the word after a statistics block: `current` returns to
    // the data state before the word is read.
    void block_end(const T& word)
    {
        current = &state_data;
        this->stat_block->leave();
        // Else the supplied end comes before the word, which is then read as usual.
        if (!closes_block(word)) supply_end();
        operate_word(word);
    }

    StateData state_data;
    StateStat state_stat;
    StateBlockEnd state_stat_end;
    StateSubDeviceNumber state_subdevice;
    StateLineData state_line;
    iStreamState* current = &state_data;
    ChainGrammar grammar_of_settings_;
    WordGrammar grammar_;
    // The words still due after a sign, in every state and across marks.
    DueWords due_;
    // The statistics block being read reaches no member of the chain (the 16-bit re-assembler
    // reads blocks while it waits for a begin).
    bool quiet_block = false;
};

extern template class Unpacker<unsigned int>;
extern template class Unpacker<unsigned long long>;

}  // namespace dp
