#pragma once
// Which words of the stream belong to a measurement: the decoding's side of the marks that
// travel beside the stream (StreamMark). Every pipeline keeps one and asks it before it decodes
// a word; the exposure's own handling stays with the pipeline.
//
// A measurement starts at its start mark. When the board gives its exposures no begin sign,
// the start itself begins the first one; otherwise, once the stream has shown begin signs, the
// words before the first begin are the rest of an exposure that began before the start and
// count in no measurement. After the measurement's last exposure (its count comes with the
// start mark), after an end mark that ends the measurement, or after the exposure under way at
// an interrupt's last mark, every word is dropped until the next start. A stream without
// start marks (a pipeline fed directly) is open throughout.
//
// Thread: the decoding thread only.
#include <cstdint>

#include "streams/Pipe.h"

namespace dp {

// What the decoding reports when it closes an exposure: the measurement it belongs to, and
// whether the measurement is over with it. The control thread ends a measurement only on the
// last report of its own number; a report of an earlier one (a decoding behind the control
// thread) ends nothing.
struct EomReport {
    std::uint32_t measurement = 0;  // 0: a stream without start marks
    bool last = false;
};

class ExposureGate {
public:
    enum class State : std::uint8_t { kOpen, kWaitForBegin, kClosed };

    // A start mark; `begins`: the first exposure begins with it.
    void start(std::uint32_t exposures, bool begins, std::uint32_t measurement = 0) {
        left_ = exposures;
        measurement_ = measurement;
        ending_ = false;
        in_exposure_ = begins;
        state_ = begins || !seen_begin_ ? State::kOpen : State::kWaitForBegin;
    }
    State state() const { return state_; }
    bool open() const { return state_ == State::kOpen; }
    bool waits_for_begin() const { return state_ == State::kWaitForBegin; }
    bool closed() const { return state_ == State::kClosed; }

    // A begin sign the pipeline takes (open, or waiting for it).
    void begin_seen() {
        seen_begin_ = true;
        in_exposure_ = true;
        if (state_ == State::kWaitForBegin) state_ = State::kOpen;
    }
    // Whether the stream has shown a begin sign: from then on an exposure is under way only
    // between a begin and its end.
    bool seen_begin() const { return seen_begin_; }
    // An exposure the pipeline opened without a begin sign (an end in a stream that has shown
    // none): it is under way as one a begin opened.
    void exposure_opened() { in_exposure_ = true; }
    // The report of the exposure end being made now; asked before exposure_done().
    EomReport report() const { return {measurement_, ending_ || left_ == 1}; }
    // An exposure has ended and was reported; after the measurement's last one nothing counts
    // until the next start.
    void exposure_done() {
        if (ending_ || (left_ != 0 && --left_ == 0)) state_ = State::kClosed;
        ending_ = false;
        in_exposure_ = false;
    }
    // The measurement ended before its count (an interrupt, a forced end).
    void close() {
        state_ = State::kClosed;
        ending_ = false;
        in_exposure_ = false;
    }

    // The gate's part of a mark, shared by every pipeline: `begin` and `end` are the pipeline's
    // own begin and end of an exposure, `report` hands an EomReport to the control thread. An
    // end mark that finds the measurement over, or that belongs to another measurement, is no
    // end. A mark that ends the measurement between two exposures ends no exposure: the
    // measurement is reported over without one.
    template <class Begin, class End, class Report>
    void take(const StreamMark& m, Begin&& begin, End&& end, Report&& report) {
        if (m.kind == StreamMark::kStart) {
            start(m.exposures, m.begins, m.measurement);
            if (m.begins) begin();
            return;
        }
        if (closed() || m.measurement != measurement_) return;
        // Without begin signs every word after an end may be the next exposure's: one is always
        // under way.
        if (seen_begin_ && !in_exposure_ && (m.kind == StreamMark::kLast || m.final)) {
            report(EomReport{measurement_, true});
            close();
            return;
        }
        if (m.kind == StreamMark::kLast) {
            // An interrupt: the exposure under way is the last.
            left_ = 1;
            return;
        }
        ending_ = m.final;
        end();
        if (m.final)
            close();
        else if (m.begins && open())
            begin();
    }

private:
    State state_ = State::kOpen;
    std::uint32_t left_ = 0;  // exposures still to come; 0: not known
    std::uint32_t measurement_ = 0;
    bool ending_ = false;  // the end under way is the measurement's last (a final mark)
    bool in_exposure_ = false;  // an exposure has begun and not yet ended
    bool seen_begin_ = false;
};

}  // namespace dp
