#pragma once
// The stream unpacker's two faces: what the configurable decoding thread feeds bytes into,
// and the state switches that the control-sign acceptors call while a word is handled.

#include <cstddef>
#include <cstdint>

#include "dp/ExposureGate.h"
#include "dp/FollowingWords.h"

namespace dp {

// What decides which signs take words whole in the configurable pipeline (dp::word_grammar): the
// device type its sign table was built for, and the device's settings an application may change
// between measurements (the scanner's duration flag, the pulse identifiers' set-up), read at every
// start as they stand then. Null: the setting is off. The fields outlive the unpacker.
struct ChainGrammar {
    int device_type = 0;
    const bool* flim_durations = nullptr;       // "table from data flow" of the FLIM set-up
    const bool* pulse_id_to_stream = nullptr;   // "TDC:PulseIdToStream"
    const std::int32_t* pulse_id_latency = nullptr;  // "TDC:PulseIdLatency" (-1: off)
    // The grammar of a stream of `bits`-bit words as the settings stand now (the simulated board's
    // reading of its recording is built from the same, dp::sign_reading_for).
    WordGrammar now(unsigned bits) const;
};

class iUnpacker {
public:
    virtual ~iUnpacker() = default;
    // Processes every whole word of `bytes` and answers the bytes consumed; the caller keeps
    // the rest for the next call.
    virtual std::size_t unpack_and_process(const unsigned char* bytes, std::size_t length) = 0;
    // At a mark of the stream: a sign's number, a RAM block or a word whose rest never came is
    // forgotten; the next word is read as at the start of the stream, inside an exposure when
    // `exposure_open` (the mark begins one). The place in a statistics block is the stream's
    // and stays where the gate keeps it (`stat_block`).
    virtual void drop_partial(bool /*exposure_open*/) {}
    // The last bytes it was given that it holds undecoded and drop_partial forgets: a sign whose
    // number has not come yet, a half word of the 16-bit re-assembler. (The bytes of a word cut
    // short, which it did not consume, are the caller's.)
    virtual std::size_t held_bytes() const { return 0; }
    // Whether it reads the stream as 16-bit halves with escapes (device classes 1 and 3).
    virtual bool reads_half_words() const { return false; }
    // At a measurement's start: the words signs take whole are read from the settings as they
    // stand now. The words still due stay due.
    virtual void read_grammar() {}
    // The board may have restarted its stream (dp::ExposureGate::abandons): the words a sign
    // takes whole that were still due are forgotten, as the gate forgets a block's rest.
    virtual void forget_due_words() {}

    // Where the sink's gate keeps its place in the stream: the feeding loop counts the bytes
    // read there, the unpacker says where the word it hands on ends.
    StreamCursor* cursor = &own_cursor_;
    // The sink's gate, where the chain has a sink: the unpacker asks it before a word reaches
    // any member of the chain, so that no stage keeps state from words that count in no
    // measurement (null: every word goes on).
    ExposureGate* gate = nullptr;
    // Where the stream stands in a statistics block: the sink's gate's, where the chain has a
    // sink.
    StatBlockPlace* stat_block = &own_stat_block_;

private:
    StreamCursor own_cursor_;
    StatBlockPlace own_stat_block_;
};

// A switch made while one word is handled takes effect from the next word.
class iUnpackerControl {
public:
    virtual ~iUnpackerControl() = default;
    virtual void set_state_idle() = 0;
    virtual void set_state_data() = 0;
    virtual void set_state_stat() = 0;
    virtual void set_state_subdevice() = 0;
    virtual void set_state_line_start() = 0;
    virtual void set_state_line_end() = 0;
};

}  // namespace dp
