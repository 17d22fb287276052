#pragma once
// The stream unpacker of the configurable pipeline: cuts the byte blocks read from the
// reader pipe into stream words (T = unsigned int or unsigned long long, machine byte
// order) and runs each through a small state machine. In the data state a word is a control
// sign, handed to the acceptor of its sign index, or a data word, handed to the data-sign
// acceptor; the signs switch into states that take the following words whole (statistics
// and RAM blocks, a sub-device number, camera line data, the duration words of a FLIM mark).
//
// The states are members, so a switch only moves the current-state pointer; nothing is
// allocated per word. Consecutive data words go to the data-sign acceptor as one run, cut off
// at the next word that is not data and at the end of each block, so every member of the
// chain still sees the elements and signs in stream order. The output, the sign table and
// the data-sign acceptor belong to the decoding thread and outlive the unpacker.
// Thread: decoding thread only.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "api/Log.h"
#include "dp/chain/ControlSignAcceptors.h"
#include "dp/chain/DataElementAcceptor.h"
#include "dp/chain/DataSignAcceptor.h"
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

    // A block of N 32-bit values taken whole: one per 32-bit word, two per 64-bit word (low
    // half first). The word after the block is checked by the owner's RAM-end state.
    template <class Element, std::size_t N>
    class StateTaggedData final : public iStreamState {
    public:
        StateTaggedData(iDataElementAcceptor& out, Unpacker& owner) : out_(out), owner_(owner) {}
        void operate(const T& word, iUnpackerControl&) override
        {
            emit(static_cast<std::uint32_t>(word));
            if constexpr (sizeof(T) == 8) emit(static_cast<std::uint32_t>(word >> 32));
            if (count_ > N - 1) {
                count_ = 0;
                owner_.current = &owner_.state_ram_end;
            }
        }
        void reset() { count_ = 0; }

    private:
        void emit(std::uint32_t v)
        {
            Element e{count_, v};
            out_.accept_element(e);
            ++count_;
        }
        iDataElementAcceptor& out_;
        Unpacker& owner_;
        std::uint64_t count_ = 0;
    };

    // The word after a statistics or RAM block: the exposure's end sign (after statistics also a
    // RAM block's begin). Any other word means the block was cut short or its end was lost: the
    // exposure ends there, as an end sign would end it, and the word is then read as usual, so
    // that a following exposure keeps its begin.
    template <bool Ram>
    class StateBlockEnd final : public iStreamState {
    public:
        explicit StateBlockEnd(Unpacker& owner) : owner_(owner) {}
        void operate(const T& word, iUnpackerControl&) override { owner_.block_end(word, Ram); }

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
            // The camera's frame signs are followed by their value: whatever its form, it is
            // never a sign (a value of the end's form ends nothing, as in the camera loop).
            if (value_next_) {
                value_next_ = false;
                return;
            }
            if (!this->dispatch_control_sign(word, control)) (this->*handler_)(word);
        }
        void expect_value() { value_next_ = true; }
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
        bool value_next_ = false;
    };

    // Drops a duration word that follows a FLIM pixel-begin or line-end mark, whatever its
    // value, then makes the switch Next. A most-significant-part mark is followed by a high
    // and a low word: its state drops the high one and hands the low one to the state of the
    // least-significant-part mark, so neither is ever decoded as a hit.
    template <int Mark, void (iUnpackerControl::*Next)()>
    class StateSkipDurationWord final : public iStreamState {
    public:
        void operate(const T&, iUnpackerControl& control) override { (control.*Next)(); }
    };
    using StateWaitForPixelBeginWithLSB = StateSkipDurationWord<0, &iUnpackerControl::set_state_data>;
    using StateWaitForPixelBeginWithMSB =
        StateSkipDurationWord<1, &iUnpackerControl::setState_waitForPixelBeginWithLSB>;
    using StateWaitForLineEndWithLSB = StateSkipDurationWord<2, &iUnpackerControl::set_state_data>;
    using StateWaitForLineEndWithMSB = StateSkipDurationWord<3, &iUnpackerControl::setState_waitForLineEndWithLSB>;

    // The words of a pulse identifier: a word the board leaves unused, then the identifier, low
    // half first; a 64-bit stream carries all of it in one word. None is a hit or a sign.
    class StateSkipPulseIdentifier final : public iStreamState {
    public:
        static constexpr unsigned kWords = sizeof(T) == 8 ? 1 : 3;
        void operate(const T&, iUnpackerControl& control) override
        {
            if (--left_ == 0) control.set_state_data();
        }
        void arm() { left_ = kWords; }

    private:
        unsigned left_ = 0;
    };

    Unpacker(iDataElementAcceptor& output, ControlSignAcceptorTable& signs, iDataSignAcceptor<T>& data)
        : state_data(output, signs, data),
          state_stat(output, *this),
          state_ram(output, *this),
          state_stat_end(*this),
          state_ram_end(*this),
          state_subdevice(output),
          state_line(output, signs)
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
            if (current == &state_data) {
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

    void drop_partial(bool) override
    {
        state_ram.reset();
        // The words a sign takes whole (a FLIM mark's durations, a pulse identifier) are the
        // stream's, as a block's rest is: cut by a mark, they are still taken whole after it.
        if (current == &wait_pixel_lsb || current == &wait_pixel_msb || current == &wait_line_lsb ||
            current == &wait_line_msb || current == &skip_pulse_id)
            return;
        const StatBlockPlace& block = *this->stat_block;
        if (!block.inside)
            current = &state_data;
        else if (block.full())
            current = &state_stat_end;
        else
            current = &state_stat;
    }
    std::size_t held_bytes() const override { return current == &state_subdevice ? sizeof(T) : 0; }
    void set_state_idle() override { current = &state_data; }
    void set_state_data() override { current = &state_data; }
    void set_state_stat() override
    {
        // The sign was the word just read.
        const StreamCursor* at = this->cursor;
        this->stat_block->begin(at && at->word_end >= sizeof(T) ? at->position() - sizeof(T) : StatBlockPlace::kNowhere);
        current = &state_stat;
    }
    void set_state_ram() override { current = &state_ram; }
    void set_state_subdevice() override { current = &state_subdevice; }
    // Called by the camera table's frame-start and line-start signs, the camera loop's frame
    // start and frame end, each followed by its value in the next whole word (camera_words).
    void set_state_line_start() override
    {
        state_line.select(&StateLineData::dispatched_on_event);
        state_line.expect_value();
        current = &state_line;
    }
    void set_state_line_end() override
    {
        state_line.select(&StateLineData::dispatched_on_pixel);
        current = &state_data;
    }
    void setState_waitForPixelBeginWithLSB() override { current = &wait_pixel_lsb; }
    void setState_waitForPixelBeginWithMSB() override { current = &wait_pixel_msb; }
    void setState_waitForLineEndWithLSB() override { current = &wait_line_lsb; }
    void setState_waitForLineEndWithMSB() override { current = &wait_line_msb; }
    void skip_pulse_identifier() override
    {
        skip_pulse_id.arm();
        current = &skip_pulse_id;
    }

protected:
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
    void operate_word(const T& word)
    {
        if (this->gate && this->gate->closed()) return;
        if (current == &state_data) {
            if constexpr (sizeof(T) == 8) {
                if (is_subdevice_in_sign(word)) return subdevice_in_sign(word);
            }
            if (is_control_sign(word) || counts_data()) state_data.operate(word, *this);
        } else {
            current->operate(word, *this);
        }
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

    // Both block-end states run only at the word after a block: `current` returns to the data
    // state before the word is read.
    void block_end(const T& word, bool ram)
    {
        current = &state_data;
        if (!ram) this->stat_block->leave();
        if (is_control_sign(word)) {
            const iControlSignAcceptor& a = state_data.sign_acceptor(sign_index(word));
            if (a.ends_exposure() || (!ram && a.begins_ram_block())) return operate_word(word);
        }
        if (ram) log<Log1::Error>("RAM block broken: no end of exposure after its 2048 values, the exposure ends\n");
        // The supplied end comes before the word, which is then read as usual.
        this->cursor->word_end -= sizeof(T);
        state_data.sign_acceptor(SignEndOfMeasure).accept_sign(state_data.output(), *this);
        this->cursor->word_end += sizeof(T);
        operate_word(word);
    }

    StateData state_data;
    StateStat state_stat;
    StateTaggedData<RamDataElement, 2048ul> state_ram;
    StateBlockEnd<false> state_stat_end;
    StateBlockEnd<true> state_ram_end;
    StateSubDeviceNumber state_subdevice;
    StateLineData state_line;
    StateWaitForPixelBeginWithLSB wait_pixel_lsb;
    StateWaitForPixelBeginWithMSB wait_pixel_msb;
    StateWaitForLineEndWithLSB wait_line_lsb;
    StateWaitForLineEndWithMSB wait_line_msb;
    StateSkipPulseIdentifier skip_pulse_id;
    iStreamState* current = &state_data;
    // The statistics block being read reaches no member of the chain (the 16-bit re-assembler
    // reads blocks while it waits for a begin).
    bool quiet_block = false;
};

extern template class Unpacker<unsigned int>;
extern template class Unpacker<unsigned long long>;

}  // namespace dp
