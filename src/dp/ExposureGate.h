#pragma once
// Which words of the stream belong to a measurement: the decoding's side of the marks that
// travel beside the stream (StreamMark). Every pipeline keeps one and asks it before it decodes
// a word; the exposure's own handling stays with the pipeline.
//
// A measurement starts at its start mark. When the board gives its exposures no begin sign,
// the start itself begins the first one; otherwise, once the stream has shown begin signs, the
// words before the first begin are the rest of an exposure that began before the start and
// count in no measurement. After the measurement's last exposure (its count comes with the
// start mark), or after an end mark that ends the measurement, every word is dropped until the
// next start. A stream without start marks (a pipeline fed directly) is open throughout.
//
// Thread: the decoding thread only.
#include <cstdint>

#include "streams/Pipe.h"

namespace dp {

class ExposureGate {
public:
    enum class State : std::uint8_t { kOpen, kWaitForBegin, kClosed };

    // A start mark; `begins`: the first exposure begins with it.
    void start(std::uint32_t exposures, bool begins) {
        left_ = exposures;
        state_ = begins || !seen_begin_ ? State::kOpen : State::kWaitForBegin;
    }
    State state() const { return state_; }
    bool open() const { return state_ == State::kOpen; }
    bool waits_for_begin() const { return state_ == State::kWaitForBegin; }
    bool closed() const { return state_ == State::kClosed; }

    // A begin sign the pipeline takes (open, or waiting for it).
    void begin_seen() {
        seen_begin_ = true;
        if (state_ == State::kWaitForBegin) state_ = State::kOpen;
    }
    // An exposure has ended and was reported; after the measurement's last one nothing counts
    // until the next start.
    void exposure_done() {
        if (left_ != 0 && --left_ == 0) state_ = State::kClosed;
    }
    // The measurement ended before its count (an interrupt, a forced end).
    void close() { state_ = State::kClosed; }

    // The gate's part of a mark, shared by every pipeline: `begin` and `end` are the pipeline's
    // own begin and end of an exposure. An end mark that finds the measurement over is no end.
    template <class Begin, class End>
    void take(const StreamMark& m, Begin&& begin, End&& end) {
        if (m.kind == StreamMark::kStart) {
            start(m.exposures, m.begins);
            if (m.begins) begin();
            return;
        }
        if (closed()) return;  // nothing open: an end of an exposure already counted
        end();
        if (m.final)
            close();
        else if (m.begins && open())
            begin();
    }

private:
    State state_ = State::kOpen;
    std::uint32_t left_ = 0;  // exposures still to come; 0: not known
    bool seen_begin_ = false;
};

}  // namespace dp
