#pragma once
// Which words of the stream belong to a measurement: the decoding's side of the marks that
// travel beside the stream (StreamMark). Every pipeline keeps one and asks it before it decodes
// a word; the exposure's own handling stays with the pipeline.
//
// A measurement starts at its start mark. When the board gives its exposures no begin sign,
// the start itself begins the first one. While the stream has shown no begin sign an exposure
// is under way from the start on and from every end on, and a pipeline that reads such
// streams holds its pipes' buffers for it; once the stream has shown begin signs, the
// words before the first begin are the rest of an exposure that began before the start and
// count in no measurement. After the measurement's last exposure (its count comes with the
// start mark), after an end mark that ends the measurement, or after the exposure under way at
// an interrupt's last mark, every word is dropped until the next start. A stream without
// start marks (a pipeline fed directly) is open throughout.
//
// Thread: the decoding thread only.
#include <cstddef>
#include <cstdint>

#include "streams/Pipe.h"

namespace dp {

// What the decoding reports when it closes an exposure: the measurement it belongs to, and
// whether the measurement is over with it. The control thread ends a measurement only on the
// last report of its own number; a report of an earlier one (a decoding behind the control
// thread) ends nothing.
//
// With the last report comes where the decoding closed the measurement: the bytes of the stream
// it consumed after the start mark, up to and including the word that closed it (a word read
// again after an end the decoding supplied belongs to what follows; a close at a mark is after
// every byte before it). A board that replays a recording resumes there. A report that is no
// end at all (`endless`) says that one whole pass of a replayed recording closed no exposure.
struct EomReport {
    std::uint32_t measurement = 0;  // 0: a stream without start marks
    bool last = false;
    std::uint64_t stream_bytes = 0;
    bool endless = false;
    bool failed = false;  // the decoding gave the measurement up: it is cut short, never complete
};

// Where the decoding stands in the running measurement's stream. The pipeline counts the bytes
// it reads and, at the words that may close an exposure, says where in its block the word ends;
// a data word never closes one, so the per-word paths leave it alone.
struct StreamCursor {
    std::uint64_t read = 0;     // bytes read since the start mark, carried ones counted once
    std::size_t block = 0;      // bytes in the block being decoded (carried ones included)
    std::size_t word_end = 0;   // offset in that block after the word being decoded
    // The gate began an exposure at a replay mark, after which the board's timer ends them:
    // a reader of the words that keeps its own exposure state (the 16-bit re-assembler) takes
    // it as the start's begin. The feeding loop clears it.
    bool begun_at_mark = false;
    std::uint64_t position() const { return read - (block - word_end); }
};

class ExposureGate {
public:
    enum class State : std::uint8_t { kOpen, kWaitForBegin, kWaitForEnd, kClosed };

    // A start mark; `begins`: the first exposure begins with it.
    void start(std::uint32_t exposures, bool begins, std::uint32_t measurement = 0) {
        left_ = exposures;
        measurement_ = measurement;
        cursor = StreamCursor{};
        wrapped_ = false;
        closed_in_pass_ = false;
        ending_ = false;
        in_exposure_ = begins;
        state_ = begins || !seen_begin_ ? State::kOpen : State::kWaitForBegin;
        // In a stream without begin signs an exposure begins after an end: where the last
        // measurement was cut inside one, its rest belongs to no measurement.
        if (!begins && !seen_begin_ && cut_) state_ = State::kWaitForEnd;
        cut_ = false;
        end_at_ = state_ == State::kWaitForEnd ? kNowhere : 0;
    }
    State state() const { return state_; }
    bool open() const { return state_ == State::kOpen; }
    bool waits_for_begin() const { return state_ == State::kWaitForBegin; }
    bool waits_for_end() const { return state_ == State::kWaitForEnd; }
    bool closed() const { return state_ == State::kClosed; }

    // A begin sign the pipeline takes (open, or waiting for it).
    void begin_seen() {
        seen_begin_ = true;
        in_exposure_ = true;
        if (state_ == State::kWaitForBegin) state_ = State::kOpen;
    }
    // A pipeline that reads streams without begin signs as one exposure after another tells the
    // gate every end of the stream's own (stream_end); only then does a measurement cut inside
    // such an exposure have the next start wait for its end.
    void follow_stream_ends() { follows_ends_ = true; }
    // An end sign of the stream's own (or one the pipeline supplies for it), not a mark's, at
    // the cursor. While the gate waits for an end, this is the one it waits for: the gate opens
    // after it, and the pipeline then opens the exposure under way.
    void stream_end() {
        end_at_ = cursor.position();
        if (state_ == State::kWaitForEnd) state_ = State::kOpen;
    }
    // Whether the stream has shown a begin sign: from then on an exposure is under way only
    // between a begin and its end.
    bool seen_begin() const { return seen_begin_; }
    // An exposure the pipeline opened without a begin sign (an end in a stream that has shown
    // none): it is under way as one a begin opened.
    void exposure_opened() { in_exposure_ = true; }
    // The report of the exposure end being made now; asked before exposure_done().
    EomReport report() const { return {measurement_, ending_ || left_ == 1, cursor.position(), false}; }
    // An exposure has ended and was reported; after the measurement's last one nothing counts
    // until the next start.
    void exposure_done() {
        if (ending_ || (left_ != 0 && --left_ == 0)) state_ = State::kClosed;
        closed_in_pass_ = true;
        ending_ = false;
        in_exposure_ = false;
    }
    // The decoding failed inside the measurement, which ends after every byte read, as at an
    // interrupt's final mark: the next start then begins at a whole exposure.
    void cut() {
        if (closed()) return;
        cut_ = cuts_exposure();
        close();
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
        if (m.kind == StreamMark::kWrap) {
            // A replayed recording starts again: a whole pass since the last such mark that
            // closed nothing is a recording without ends as this pipeline reads it.
            if (wrapped_ && !closed_in_pass_) {
                report(EomReport{measurement_, false, cursor.read, true});
                if (waits_for_end()) state_ = State::kOpen;
                // The board's timer ends the exposures from now on, each end beginning the next
                // one: the first of them begins here, as at the start of a timed measurement. An
                // exposure under way without a begin sign (the start's own) is joined by it.
                if (open() && (!in_exposure_ || !seen_begin_)) {
                    in_exposure_ = true;
                    cursor.begun_at_mark = true;
                    begin();
                }
            }
            wrapped_ = true;
            closed_in_pass_ = false;
            return;
        }
        // Without begin signs every word after an end may be the next exposure's: one is always
        // under way.
        if ((seen_begin_ || waits_for_end()) && !in_exposure_ && (m.kind == StreamMark::kLast || m.final)) {
            cut_ = waits_for_end();
            report(EomReport{measurement_, true, cursor.read, false});
            close();
            return;
        }
        if (m.kind == StreamMark::kLast) {
            // An interrupt: the exposure under way is the last.
            left_ = 1;
            return;
        }
        ending_ = m.final;
        // An exposure without a begin sign that this end cuts goes on in the stream.
        if (m.final) cut_ = cuts_exposure();
        // The end is at the mark, after every byte read.
        cursor.block = cursor.word_end = 0;
        end();
        if (m.final)
            close();
        else if (m.begins && open())
            begin();
    }

    StreamCursor cursor;

private:
    // An end after every byte read cuts an exposure without a begin sign that goes on in the
    // stream.
    bool cuts_exposure() const { return follows_ends_ && !seen_begin_ && end_at_ != cursor.read; }

    State state_ = State::kOpen;
    std::uint32_t left_ = 0;  // exposures still to come; 0: not known
    std::uint32_t measurement_ = 0;
    bool ending_ = false;  // the end under way is the measurement's last (a final mark)
    bool in_exposure_ = false;  // an exposure has begun and not yet ended
    bool seen_begin_ = false;
    bool wrapped_ = false;         // a replay mark came in this measurement
    bool closed_in_pass_ = false;  // an exposure closed since the last replay mark
    // Where the stream's last end sign was (cursor bytes; kNowhere: none since the start), and
    // whether the last measurement ended inside an exposure of a stream without begin signs.
    static constexpr std::uint64_t kNowhere = ~std::uint64_t{0};
    std::uint64_t end_at_ = 0;
    bool cut_ = false;
    bool follows_ends_ = false;
};

}  // namespace dp
