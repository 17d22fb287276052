#pragma once
// The 16-bit stream re-assembler of device classes 1 and 3: their modules deliver the FPGA
// stream as 16-bit halves with 0xFFFF as an escape half. It rebuilds 32-bit words from the
// halves and runs each through the unpacker's word states, adding an idle state in which
// only an exposure begin is honoured, and traces every step to "cesys.txt". In a measurement
// (the sink's gate) the stream's end signs pass the chain while idle too, as they pass the word
// unpacker, and the re-assembler is idle exactly where the gate has no exposure under way.
//
// The trace is best effort: without the file the re-assembler works untraced, and it stops
// tracing (one log line) at a size cap so that a long run cannot fill the disk.
// Thread: decoding thread only.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "dp/chain/FpgaStreamUnpacker.h"

namespace dp {

// The half-word switches.
class iUnpackerControl2 {
public:
    virtual ~iUnpackerControl2() = default;
    virtual void setStateBegin() = 0;
    virtual void setStateDataFirst(unsigned short first) = 0;
    virtual void setStateFF1() = 0;
    virtual void setStateFX1(unsigned short v) = 0;
    virtual void setStateFF2(unsigned short v) = 0;
    virtual void setStateFX2(unsigned short u, unsigned short v) = 0;
    virtual void push(unsigned int word) = 0;
};

template <template <class> class U, class T>
class UnpackerCesys final : public U<T>, public iUnpackerControl2 {
    static_assert(std::is_same_v<T, unsigned int>, "the 16-bit re-assembler makes 32-bit words only");
    using Base = U<T>;

public:
    static constexpr const char* kTraceFile = "cesys.txt";
    static constexpr std::size_t kDefaultTraceCap = std::size_t{64} << 20;

    // Waits for an exposure begin: control signs other than 0x..FC, the sub-device sign and (in
    // a measurement) the end signs pass a Nop, data words are dropped.
    class StateIdle final : public Base::iStreamState,
                            public Base::template ControlSignDetector<StateIdle> {
    public:
        explicit StateIdle(iDataElementAcceptor& output);
        void operate(const T& word, iUnpackerControl& control) override
        {
            this->dispatch_control_sign(word, control);
        }
        iDataElementAcceptor& output() { return out_; }
        iControlSignAcceptor& sign_acceptor(unsigned i) { return *signs_[i]; }

    private:
        iDataElementAcceptor& out_;
        ControlSignAcceptorTable signs_;
    };

    class iHalfState {
    public:
        virtual ~iHalfState() = default;
        virtual void operate(const unsigned short& half, iUnpackerControl2& control) = 0;
    };
    class StateBegin final : public iHalfState {
    public:
        void operate(const unsigned short& h, iUnpackerControl2& c) override;
    };
    class StateDataFirst final : public iHalfState {
    public:
        void operate(const unsigned short& h, iUnpackerControl2& c) override;
        unsigned short first = 0;
    };
    class StateFF1 final : public iHalfState {
    public:
        void operate(const unsigned short& h, iUnpackerControl2& c) override;
    };
    class StateFX1 final : public iHalfState {
    public:
        void operate(const unsigned short& h, iUnpackerControl2& c) override;
        unsigned short v = 0;
    };
    class StateFF2 final : public iHalfState {
    public:
        void operate(const unsigned short& h, iUnpackerControl2& c) override;
        unsigned short v = 0;
    };
    class StateFX2 final : public iHalfState {
    public:
        void operate(const unsigned short& h, iUnpackerControl2& c) override;
        unsigned short v = 0;
        unsigned short u = 0;
    };

    // Opens the trace in the working directory; `trace_cap` bounds its size in bytes. Fed
    // directly, the exposure has ended, and the re-assembler goes idle, once every sub-device of
    // `subdevice_mask` has sent its end sign; in a measurement the gate says so.
    UnpackerCesys(iDataElementAcceptor& output, ControlSignAcceptorTable& signs, iDataSignAcceptor<T>& data,
                  std::size_t trace_cap = kDefaultTraceCap, std::uint32_t subdevice_mask = 1,
                  const ChainGrammar& grammar = {});
    ~UnpackerCesys() override;

    // Every whole half; an odd trailing byte stays with the caller.
    std::size_t unpack_and_process(const unsigned char* bytes, std::size_t length) override;
    void set_state_idle() override;
    void drop_partial(bool exposure_open) override;
    // A sub-device sign whose number has not come, and a half held for the half to come (the
    // escape halves it holds are whole words at a mark: drop_partial hands them on).
    std::size_t held_bytes() const override;
    bool reads_half_words() const override { return true; }

    void setStateBegin() override;
    void setStateDataFirst(unsigned short first) override;
    void setStateFF1() override;
    void setStateFX1(unsigned short v) override;
    void setStateFF2(unsigned short v) override;
    void setStateFX2(unsigned short u, unsigned short v) override;
    void push(unsigned int word) override;

    bool tracing() const { return trace_ != nullptr; }

private:
    // The trace's lines are written into a block of its own, which goes to the file when full:
    // it writes several lines for every word, and formatted output cost more than rebuilding
    // the word. The block is large: the file grows by some 46 bytes a word, and the system's
    // work for each write of new file pages is less the larger the write (a write of 16 KiB
    // cost it more than twice what one of 256 KiB costs per byte). A line: trace_line() gives
    // room for it (null without a trace), the put_ helpers fill it, trace_done() takes it.
    static constexpr std::size_t kTraceLineMax = 32;
    static constexpr std::size_t kTraceBlock = std::size_t{1} << 18;
    char* trace_line()
    {
        if (!trace_) return nullptr;
        if (trace_held_ + kTraceLineMax > kTraceBlock) flush_trace();
        return trace_buf_.get() + trace_held_;
    }
    void trace_done(const char* end);
    template <std::size_t N>
    static char* put(char* at, const char (&s)[N])
    {
        std::memcpy(at, s, N - 1);
        return at + N - 1;
    }
    // `Digits` (even) lower-case hexadecimal digits of v, two from the table at a time.
    template <int Digits>
    static char* put_hex(char* at, unsigned v)
    {
        static_assert(Digits % 2 == 0);
        for (int k = Digits / 2 - 1; k >= 0; --k) {
            std::memcpy(at, kHexPairs.digits + 2 * ((v >> (8 * k)) & 0xFF), 2);
            at += 2;
        }
        return at;
    }
    struct HexPairs {
        char digits[512];
    };
    static constexpr HexPairs hex_pairs()
    {
        HexPairs t{};
        for (unsigned b = 0; b < 256; ++b) {
            t.digits[2 * b] = "0123456789abcdef"[b >> 4];
            t.digits[2 * b + 1] = "0123456789abcdef"[b & 0xF];
        }
        return t;
    }
    static constexpr HexPairs kHexPairs = hex_pairs();
    // The three lines of a word made of two plain halves: its first half, the word, the next begin.
    void trace_data_word(unsigned short first, unsigned int word)
    {
        static constexpr char kLines[] = "data first with ....\npush with ........\nbegin\n";
        constexpr std::size_t kBytes = sizeof kLines - 1;
        if (!trace_) return;
        if (trace_bytes_ + kBytes >= trace_cap_) {
            // Near the cap, line by line: the trace stops after the line that reaches it.
            if (char* at = trace_line()) trace_done(put(put_hex<4>(put(at, "data first with "), first), "\n"));
            trace_push(word);
            trace("begin\n");
            return;
        }
        if (trace_held_ + kBytes > kTraceBlock) flush_trace();
        char* at = trace_buf_.get() + trace_held_;
        std::memcpy(at, kLines, kBytes);
        put_hex<4>(at + 16, first);
        put_hex<8>(at + 31, word);
        trace_held_ += kBytes;
        trace_bytes_ += kBytes;
    }
    template <std::size_t N>
    void trace(const char (&s)[N])
    {
        if (char* at = trace_line()) trace_done(put(at, s));
    }
    void trace_push(unsigned int word)
    {
        if (char* at = trace_line()) trace_done(put(put_hex<8>(put(at, "push with "), word), "\n"));
    }
    void flush_trace();
    void push_word(unsigned int word);
    void idle_end(unsigned int word);
    void idle_block_end(unsigned int word);

    StateBegin begin_;
    StateDataFirst data_first_;
    StateFF1 ff1_;
    StateFX1 fx1_;
    StateFF2 ff2_;
    StateFX2 fx2_;
    iHalfState* half_ = &begin_;
    StateIdle state_idle_;
    std::FILE* trace_ = nullptr;
    std::unique_ptr<char[]> trace_buf_;  // kTraceBlock bytes while there is a trace
    std::size_t trace_held_ = 0;         // bytes of trace_buf_ not written yet
    std::size_t trace_bytes_ = 0;
    std::size_t trace_cap_;
    std::uint32_t subdevice_mask_;
    std::uint32_t subdevice_bit_ = 1;  // the sub-device whose words come now (0 at first)
    // Fed directly (no gate): the sub-devices whose begin and end signs came in this exposure.
    std::uint32_t begun_ = 0;
    std::uint32_t ended_ = 0;
    bool number_while_idle_ = false;   // the sub-device sign came while idle
    // The words pushed since the last half-state switch, and whether drop_partial hands on the
    // words held (no half after them read).
    unsigned pushed_in_step_ = 0;
    bool flushing_ = false;
};

extern template class UnpackerCesys<Unpacker, unsigned int>;

}  // namespace dp
