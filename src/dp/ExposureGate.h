#pragma once
// Where a word of the stream goes: the decoding's one answer, asked by every pipeline (the
// built-in loops and the configurable pipeline's unpacker and sink) before a word reaches any
// of its state. The marks that travel beside the stream (StreamMark) and the stream's own
// begin and end signs move the gate between five phases of the running measurement:
//
//   kExposure      an exposure of the measurement is under way
//   kBetween       the measurement runs, its last exposure has ended, the next has not begun
//   kWaitForBegin  after a start, in a stream that shows begin signs: the stream is inside or
//                  between exposures of its own that began before the start
//   kWaitForEnd    after a start that followed a cut inside an exposure of a stream without
//                  begin signs: the rest of that exposure is still to come
//   kClosed        the measurement's last exposure has ended, or a mark ended it
//
// What each word and mark does in each phase ("-": goes nowhere and changes nothing, not even
// what the gate knows of the stream):
//
//              | kExposure        | kBetween          | kWaitForBegin       | kWaitForEnd     | kClosed
//   data word  | counts           | nowhere (*)       | nowhere             | nowhere         | -
//   other sign | counts           | counts, no data   | only sub-device signs and numbers,    | -
//              |                  |                   | statistics blocks (the end supplied   |
//              |                  |                   | after a full one is an end sign)      |
//   begin sign | joins            | -> kExposure      | -> kExposure if no  | nowhere         | -
//              |                  |                   | exposure of the     |                 |
//              |                  |                   | stream is under way |                 |
//              |                  |                   | and the sub-device  |                 |
//              |                  |                   | is known (**)       |                 |
//   end sign   | ends it (****):  | ends nothing (***)| nowhere (the stream | -> kBetween,    | -
//              | kBetween, or     |                   | exposure's end)     | the next one    |
//              | kClosed at the   |                   |                     | opens (*)       |
//              | last exposure    |                   |                     |                 |
//   start mark | -> kBetween, and kExposure at once where the mark begins the exposure or the
//              | pipeline opens one (*); kWaitForEnd after a cut inside an exposure of a stream
//              | without begin signs; kWaitForBegin once the stream has shown begin signs
//   end mark   | ends the exposure under way (one whose begin never came as well); a final one
//              | closes the measurement, cut short where it comes before the measurement's
//              | count (no interrupt made the exposure under way the last)
//   last mark  | the exposure under way is the last; in any phase but kExposure it closes now
//   timer end  | (an end mark that begins the next exposure) ends the exposure under way, if
//              | any, and begins the next
//   replayed   | the board's learnt reading of its recording, said at the start mark: a
//   recording  | recording that, read through, brings no end is timed (the start mark begins the
//              | exposure and the board's timer ends them); one that brings ends but no begin
//              | has the board begin the exposures where the stream has shown begins, the first
//              | at the start mark, each next at the last one's end, ended by the stream's ends
//              | (StreamMark::no_begins). Nothing else of a recording is judged here
//
//   (*)   In a stream that has shown no begin sign an exposure is always under way: from the
//         start and from every end on (from every end on too where the board begins the
//         exposures of a recording without begins). Every pipeline reads such streams as one
//         exposure after another (Opening::kAfterEnds: the built-in loop, and through
//         dp::SignReader::opens_without_begin the chain's sink, whose 16-bit re-assembler then
//         reads the words as after a begin, the high-resolution, counter and camera loops and
//         the FLIM counting stream) and opens it at once, holding its pipes' buffers for it. A
//         stream without any sign (the board tells at the start) has no exposure of its own that
//         a measurement's end could cut.
//   (**)  The stream's own exposure is kept by its begin and end signs, per sub-device: an
//         interrupt or a timer ends the measurement's exposure, not the stream's, and the
//         board goes on from there at the next start. A begin inside the stream's exposure
//         under way (another sub-device's part, or the same sub-device's again where the
//         exposure has no end) joins it, after a start as read through, and goes nowhere
//         there. The bytes a pipeline drops undecoded at a mark (a word cut short, a sign whose
//         words never came) are not consumed: a close there is before them and the board
//         delivers them again. After a start that may have dropped a sub-device sign's number
//         (a device of several sub-devices, "TDC:SubdeviceMask", on a pipeline that does not
//         count the sign among those bytes), the words belong to no sub-device until
//         the next sign, and no begin is taken before it; such a begin is still a part of the
//         stream's exposure (it begins one where none is under way, else joins it), whose end
//         is the next end, and it stands for one sub-device of the mask that has not ended.
//         Only where the gate lost track of the stream's exposure (the end mark the control
//         thread gives when an interrupted measurement's end never came: the board may have
//         begun afresh) does the next begin of a sub-device that already began it begin a
//         new one. The high-resolution, counter and camera
//         loops and the FLIM counting stream keep no parts: every begin they take is a whole
//         exposure. They read the signs through dp::SignReader, which tells the gate every
//         begin and end (the one supplied after a full block too), every block and sub-device
//         sign, and the sign bytes dropped at a mark (the chain's sink reads the begins, ends
//         and sub-device numbers that reach it through the same reader, and keeps the parts).
//         Nor do they keep an exposure flag:
//         kExposure is their exposure under way, opened (exposure_opened) wherever they take
//         its buffers, and the end a mark brings ends one whose begin never came in any phase.
//   (***) Once the stream has shown a begin sign (and the board does not begin the exposures).
//         Before, an exposure was under way (*).
//   (****) An exposure the board begins (at a mark, or at the last end where the board begins
//         them) holds a word of its own before the stream's end ends it: the end of a
//         statistics block the begin fell in, or whose sign came right after it, is where that
//         exposure begins instead (once; the next end ends it whatever it holds).
//
// The chain's unpacker asks the gate before a word reaches the first stage (the 16-bit
// re-assembler's too, each word as it is rebuilt): after kClosed no word goes on, and a data
// word only where it counts.
//
// Where the stream stands in a statistics block is the gate's too (StatBlockPlace), kept across
// marks like the stream's exposure, and read by both pipelines: the rest of a block a start
// finds the stream in is read as that block's rest in the waiting phases, and its values count
// in no measurement.
//
// The words a measurement's decoding consumed are the stream up to its close (a close at a mark
// is before the bytes the pipeline dropped there undecoded): what the reader read past it is
// delivered again at the next start, so after kClosed nothing counts, and
// nothing changes the gate's knowledge of the stream. A stream without start marks (a
// pipeline fed directly) is in kExposure or kBetween throughout.
//
// Thread: the decoding thread only.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dp/SubdeviceEnds.h"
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
// every byte before it). A board that replays a recording resumes there.
struct EomReport {
    std::uint32_t measurement = 0;  // 0: a stream without start marks
    bool last = false;
    std::uint64_t stream_bytes = 0;
    // The measurement is cut short, never complete: the decoding gave it up, or the board's last
    // end came before the measurement had its exposures (a board whose timer counted ends the
    // decoding did not take), so it is not answered as finished with fewer than it counts.
    bool failed = false;
};

// Where the decoding stands in the running measurement's stream. The pipeline counts the bytes
// it reads and, at the words that may close an exposure, says where in its block the word ends;
// a data word never closes one, so the per-word paths leave it alone.
struct StreamCursor {
    std::uint64_t read = 0;     // bytes read since the start mark, carried ones counted once
    std::size_t block = 0;      // bytes in the block being decoded (carried ones included)
    std::size_t word_end = 0;   // offset in that block after the word being decoded
    // The gate began an exposure at a mark without a begin sign of the stream's (a timed
    // measurement's start or timer end, or a start in a stream that has shown none): a
    // reader of the words that keeps its own exposure state (the 16-bit re-assembler) takes it
    // as the start's begin. The feeding loop clears it.
    bool begun_at_mark = false;
    // Set by the pipeline at a mark, until it reads again: the bytes at the end of what it read
    // that it drops there undecoded (a word cut short, a begin whose look-ahead never came, a
    // sub-device sign whose number never came). They are not consumed: a close at the mark is
    // before them, so the board delivers them again and the next measurement reads them whole.
    std::size_t dropped = 0;
    // A block read: no word of it decoded yet.
    void next_block(std::size_t bytes) {
        block = bytes;
        word_end = 0;
    }
    std::uint64_t position() const { return read - (block - word_end); }
    std::uint64_t consumed() const { return read - dropped; }
};

// Where the stream stands in a statistics block: among its values, or at the word after a full
// block (the exposure's end, supplied where another word stands there). The place is the
// stream's, as its exposure is: a mark ends the measurement's exposure, not the block, so after
// a start the block's rest is read as its rest, in whatever phase the gate is, and the end a
// full block supplies is the stream's exposure's end. A decoding that fails ends where it
// stood, so it keeps the place too. Only where the stream's place is not known (the end mark
// of an interrupted measurement whose end never came) is it forgotten.
struct StatBlockPlace {
    static constexpr unsigned kValues = 64;
    bool inside = false;  // in a block, or at the word after it
    unsigned values = 0;  // values of the block read so far
    // Where the block's sign began (cursor bytes since the measurement's start; kNowhere: not
    // known in this measurement): the gate tells from it whether an exposure the board began
    // holds a word before the block.
    static constexpr std::uint64_t kNowhere = ~std::uint64_t{0};
    std::uint64_t from = kNowhere;
    void begin(std::uint64_t at = kNowhere) {
        inside = true;
        values = 0;
        from = at;
    }
    bool full() const { return values >= kValues; }
    void leave() { inside = false; }
};

class ExposureGate {
public:
    // The order matters: the first two are the phases in which the measurement takes signs.
    enum class Phase : std::uint8_t { kExposure, kBetween, kWaitForBegin, kWaitForEnd, kClosed };
    // How the pipeline opens exposures in a stream that has shown no begin sign (*).
    enum class Opening : std::uint8_t { kAtBegins, kAfterEnds };

    explicit ExposureGate(Opening o = Opening::kAtBegins, std::uint32_t subdevice_mask = 1)
        : after_ends_(o == Opening::kAfterEnds), several_subdevices_((subdevice_mask & (subdevice_mask - 1)) != 0) {}

    Phase phase() const { return phase_; }
    // The measurement of the last start taken (0: none).
    std::uint32_t measurement() const { return measurement_; }
    bool open() const { return phase_ <= Phase::kBetween; }
    bool in_exposure() const { return phase_ == Phase::kExposure; }
    bool waits_for_begin() const { return phase_ == Phase::kWaitForBegin; }
    bool waits_for_end() const { return phase_ == Phase::kWaitForEnd; }
    bool closed() const { return phase_ == Phase::kClosed; }
    // Whether a data word counts, or goes nowhere (the table's first row).
    bool counts_data() const { return phase_ == Phase::kExposure || (phase_ == Phase::kBetween && !reads_begins()); }
    // Whether the measurement reads the stream by its begin signs: the stream has shown one, and
    // the measurement has not found its recording without them. Only then is an exposure under
    // way only between a begin and its end.
    bool seen_begin() const { return reads_begins(); }
    // Whether the stream has shown neither a begin nor an end of an exposure yet: its words so
    // far belong to its first exposure, whatever opens it.
    bool before_first_exposure() const { return !seen_begin_ && !seen_end_; }
    // The stream's begin and end signs (and ends supplied after full blocks) the readers told the
    // gate of, in whatever phase: what a probe of a recording reads (dp::read_recording).
    std::uint64_t begins_told() const { return begins_told_; }
    std::uint64_t ends_told() const { return ends_told_; }

    // ---- the stream's own words ----
    // A sub-device sign's number was read.
    void subdevice_number_seen() {
        ending_ = Ending::kNone;
        subdevice_signs_ = true;
        subdevice_known_ = true;
        // A part of no known sub-device whose end never came ends before the sign's part.
        if (unnamed_part_ == Part::kBegun) unnamed_part_ = Part::kEnded;
    }
    bool subdevice_known() const { return subdevice_known_; }
    // The pipeline counts a sub-device sign whose number never came among the bytes it drops at
    // a mark (cursor.dropped): after a close there the board delivers the sign again, so a start
    // drops no number, and the sub-device is the one the stream named last.
    void signs_delivered_again() { signs_again_ = true; }
    // A begin sign of the stream's own, of sub-device `number`: whether the measurement takes it
    // (the phase is then kExposure). Asked in every phase but kClosed.
    bool begin_sign(std::uint32_t number) {
        if (phase_ == Phase::kClosed || phase_ == Phase::kWaitForEnd) return false;
        ending_ = Ending::kNone;
        ++begins_told_;
        // The stream shows its begins again: an exposure is under way from its begin on. A
        // recording the board found to bring no begin in the passes that repeat (a begin in its
        // first pass only, the later ones swallowed by statistics blocks) is read by the
        // board's begins all the same, as read through it brings none again.
        timer_begins_ = no_begins_known_;
        if (phase_ == Phase::kWaitForBegin && !subdevice_known_) {
            // A part of the stream's exposure all the same: it begins one where none is under
            // way, and the measurement takes no part whose sub-device it cannot name.
            if (!stream_under_way()) forget_stream_exposure();
            unnamed_part_ = Part::kBegun;
            seen_begin_ = true;
            return false;
        }
        const bool anew = !stream_under_way() || (lost_track_ && (stream_begun_ & subdevice_bit(number)) != 0);
        if (anew) forget_stream_exposure();
        lost_track_ = false;
        stream_begun_ |= subdevice_bit(number);
        seen_begin_ = true;
        if (phase_ == Phase::kWaitForBegin && !anew) return false;
        phase_ = Phase::kExposure;
        return true;
    }
    // A begin the pipeline takes as the board's, not the stream's (one a mark stands for):
    // taken wherever the measurement waits for one.
    void begin_seen() {
        ending_ = Ending::kNone;
        seen_begin_ = true;
        if (phase_ == Phase::kWaitForBegin || phase_ == Phase::kBetween) phase_ = Phase::kExposure;
    }
    // An end sign of the stream's own (or one the pipeline supplies for it), not a mark's, of
    // sub-device `number`, at the cursor: whether it is the measurement's to end an exposure
    // (kExposure, kBetween). While the gate waits for an end, this is the one it waits for: an
    // exposure is under way after it, and the pipeline then opens it.
    bool end_sign(std::uint32_t number = 0, std::uint32_t mask = 1) {
        if (phase_ == Phase::kClosed) return false;
        ending_ = Ending::kNone;
        ++ends_told_;
        const bool block_only = board_begun_block_only();
        board_begun_ = false;
        if (stream_under_way()) {
            if (!subdevice_known_ && unnamed_part_ == Part::kBegun) {
                unnamed_part_ = Part::kEnded;
            } else {
                stream_begun_ |= subdevice_bit(number);
                stream_ended_ |= subdevice_bit(number);
            }
            if (stream_exposure_complete(mask)) forget_stream_exposure();
        }
        end_at_ = cursor.position();
        seen_end_ = true;
        if (phase_ == Phase::kWaitForEnd) {
            phase_ = Phase::kBetween;
            return false;
        }
        if (phase_ == Phase::kWaitForBegin) return false;
        if (block_only) {
            // The end of a statistics block the board's begin fell in, or that came right after
            // it: the exposure holds no word but the block's, and it begins here instead (once:
            // a recording whose exposures hold nothing else still has them end).
            return false;
        }
        ending_ = Ending::kSign;
        return true;
    }
    // An exposure the pipeline opened without a begin sign (an end or a start in a stream that
    // has shown none, a block or frame that opens one).
    void exposure_opened() {
        if (!open()) return;
        phase_ = Phase::kExposure;
        // In a recording read by the board's begins this is one: it begins at the last end.
        if (timer_begins_) board_began();
    }
    // The report of the exposure end being made now; asked before exposure_done().
    EomReport report() const { return {measurement_, left_ == 1, cursor.position(), left_ == 1 && short_}; }
    // An exposure has ended and was reported; after the measurement's last one nothing counts
    // until the next start.
    void exposure_done() {
        ending_ = Ending::kNone;
        board_begun_ = false;
        seen_end_ = true;
        if (left_ != 0 && --left_ == 0)
            phase_ = Phase::kClosed;
        else if (open())
            phase_ = Phase::kBetween;
    }
    // The decoding failed inside the measurement: it ends where the decoding stood, as at an
    // interrupt's final mark, and the answer is that place (bytes since the start; a board that
    // replays a recording resumes there). An exposure whose end was being handed over is the
    // failed measurement's own: it ends after that end. Otherwise it ends after the last word
    // decoded that is no data word: the data words after it belong to the exposure under way,
    // which the measurement cut where it had opened it, and go nowhere at the next start. The
    // next start then begins at the exposure after the last one the failed measurement took or
    // cut.
    std::uint64_t cut() {
        if (closed()) return cursor.position();
        std::uint64_t at = cursor.position();
        if (ending_ == Ending::kSign) {
            at = end_at_;
            cut_ = false;
        } else if (ending_ == Ending::kMark) {
            cut_ = cuts_exposure();
        } else {
            cut_ = waits_for_end() || (in_exposure() && !timed_ && after_ends_ && !reads_begins());
        }
        close();
        return at;
    }
    // The measurement ended before its count (an interrupt, a forced end).
    void close() { phase_ = Phase::kClosed; }

    // The gate's part of a mark, shared by every pipeline: `begin` and `end` are the pipeline's
    // own begin and end of an exposure, `report` hands an EomReport to the control thread. An
    // end mark that finds the measurement over, or that belongs to another measurement, is no
    // end. A mark that ends the measurement between two exposures ends no exposure: the
    // measurement is reported over without one.
    template <class Begin, class End, class Report>
    void take(const StreamMark& m, Begin&& begin, End&& end, Report&& report) {
        if (m.kind == StreamMark::kStart) {
            start(m);
            // Where the board begins the exposures (timer_begins_), the pipeline opens the first
            // as in a stream without begin signs (exposure_opened).
            if (m.begins) begin_at_mark(begin);
            return;
        }
        if (closed() || m.measurement != measurement_) return;
        // The end of the measurement's last exposure never came: the board may have restarted
        // the stream's exposure under way, and its next begin of a sub-device that began it
        // begins a new one.
        if (abandons(m)) {
            lost_track_ = true;
            stat_block.leave();
        }
        if (ignores(m)) return;
        // Where no exposure is under way the board's timer only begins the next.
        if (m.kind == StreamMark::kEnd && m.begins && !m.final) {
            if (!in_exposure()) {
                if (open()) begin_at_mark(begin);
                return;
            }
        }
        // No exposure of the measurement is under way (a pipeline that opens exposures after
        // ends has opened one at the start and at every end of a stream without begin signs):
        // the measurement is over without one, and no exposure is opened only to end empty.
        if (phase_ != Phase::kExposure && (m.kind == StreamMark::kLast || m.final)) {
            cut_ = waits_for_end();
            // An interrupt's last mark closed the measurement already: a final end here is the
            // board's own, before the measurement's count when one is known.
            report(EomReport{measurement_, true, cursor.consumed(), m.final && left_ != 0});
            close();
            return;
        }
        if (m.kind == StreamMark::kLast) {
            // An interrupt: the exposure under way is the last.
            left_ = 1;
            return;
        }
        if (m.final) {
            // The exposure under way is the last only where an interrupt made it so or the
            // count says so; else the board ended the measurement short of its count.
            short_ = left_ > 1;
            left_ = 1;
            // An exposure without a begin sign that this end cuts goes on in the stream.
            cut_ = cuts_exposure();
        }
        // The end is at the mark, after every byte the pipeline decoded.
        cursor.block = cursor.dropped;
        cursor.word_end = 0;
        ending_ = Ending::kMark;
        end();
        ending_ = Ending::kNone;
        if (m.final)
            close();
        else if (m.begins && open())
            begin_at_mark(begin);
    }
    // Whether a mark goes nowhere for the measurement: the board's timer end where the stream
    // brings its own ends. Every pipeline asks this before its state meets a mark: a mark that
    // goes nowhere cuts nothing, so a word, a sign's number, a block or a frame under way at it
    // goes on as if it had not come.
    // A mark after which where the board's stream stands is not known (the end of the
    // measurement's last exposure never came after an interrupt): what the stream still owed
    // (a statistics block's rest, the words a sign takes whole) is forgotten, in every pipeline
    // alike, since the board may have restarted it.
    bool abandons(const StreamMark& m) const {
        return m.abandoned && !closed() && m.measurement == measurement_;
    }
    bool ignores(const StreamMark& m) {
        return m.kind == StreamMark::kEnd && m.begins && !m.final && !closed() && m.measurement == measurement_ &&
               !timed_;
    }
    // take() for a pipeline that opens its exposures itself and holds their buffers (the
    // high-resolution, counter and camera loops).
    template <class Begin, class End, class Report>
    void take_joining(const StreamMark& m, Begin&& begin, End&& end, Report&& report) {
        take(m, std::forward<Begin>(begin), std::forward<End>(end), std::forward<Report>(report));
    }

    StreamCursor cursor;
    StatBlockPlace stat_block;

private:
    bool reads_begins() const { return seen_begin_ && !timer_begins_; }
    bool stream_under_way() const { return stream_begun_ != 0 || unnamed_part_ != Part::kNone; }
    void forget_stream_exposure() {
        stream_begun_ = stream_ended_ = 0;
        unnamed_part_ = Part::kNone;
    }
    // The rule of the named parts; an ended part whose sub-device was not known stands for one
    // sub-device of the mask that has not ended.
    bool stream_exposure_complete(std::uint32_t mask) const {
        if (unnamed_part_ == Part::kBegun) return false;
        if (exposure_complete(stream_begun_, stream_ended_, mask)) return true;
        const std::uint32_t missing = mask & ~stream_ended_;
        return unnamed_part_ == Part::kEnded && (stream_begun_ & ~stream_ended_) == 0 && missing != 0 &&
               (missing & (missing - 1)) == 0;
    }

    // An end after every byte read cuts an exposure without a begin sign that goes on in the
    // stream to the stream's next end. A stream without any sign has no exposure of its own to
    // cut, nor has one whose exposures the board's timer ends: the next measurement goes on with
    // the word after the last one this one took.
    bool cuts_exposure() const {
        return !timed_ && !signless_ && after_ends_ && !reads_begins() && end_at_ != cursor.consumed();
    }

    void start(const StreamMark& m) {
        ending_ = Ending::kNone;
        left_ = m.exposures;
        measurement_ = m.measurement;
        short_ = false;
        cursor = StreamCursor{};
        stat_block.from = StatBlockPlace::kNowhere;
        board_begun_ = false;
        // The board found the recording, as this pipeline reads it through, to bring ends but
        // no begin: where the stream has shown begins, the measurement waits for none, and the
        // board begins the exposures, the first here, each next at the last one's end. A
        // stream that has shown none is read by its ends as ever.
        no_begins_known_ = m.no_begins;
        timer_begins_ = no_begins_known_ && seen_begin_;
        // A board that begins the exposure without a sign ends it by its timer: it found the
        // recording, read through, to bring no end.
        timed_ = m.begins;
        signless_ = m.signless;
        if (subdevice_signs_ && !m.begins && several_subdevices_ && !signs_again_) subdevice_known_ = false;
        if (m.begins || !reads_begins())
            phase_ = Phase::kBetween;  // the pipeline opens the exposure under way
        else
            phase_ = Phase::kWaitForBegin;
        // In a stream without begin signs an exposure begins after an end: where the last
        // measurement was cut inside one, its rest belongs to no measurement.
        if (!m.begins && !reads_begins() && cut_) phase_ = Phase::kWaitForEnd;
        cut_ = false;
        end_at_ = waits_for_end() ? kNowhere : 0;
    }
    // A begin the board makes without a sign of the stream's: what the gate knows of the stream
    // stays as it was (a pipeline takes it as it takes a begin sign).
    template <class Begin>
    void begin_at_mark(Begin& begin) {
        const bool seen = seen_begin_;
        begin();
        seen_begin_ = seen;
        if (in_exposure()) board_began();
    }
    // The exposure under way is one the board began (at a mark, or at the last end where its
    // timer begins them): where it stands in the stream, and whether inside a statistics block.
    void board_began() {
        board_begun_ = true;
        board_in_block_ = stat_block.inside;
        board_at_ = cursor.position();
    }
    // Whether the end now ending the exposure under way is that of a statistics block the
    // board's begin fell in, or whose sign came right after that begin: the exposure then holds
    // no word of its own (an end inside a block is a value, so the first end after it is the
    // block's). Nothing on the per-word paths: the block says where it began.
    bool board_begun_block_only() const {
        if (!board_begun_ || phase_ != Phase::kExposure) return false;
        return board_in_block_ || (stat_block.from != StatBlockPlace::kNowhere && stat_block.from == board_at_);
    }
    Phase phase_ = Phase::kBetween;
    bool after_ends_;
    bool several_subdevices_;
    bool timed_ = false;  // the board's timer ends the measurement's exposures
    // The board begins the exposures, each at the last one's end (the board's learnt reading:
    // its recording brings ends but no begin).
    bool timer_begins_ = false;
    // The board found the recording, read through, to bring no begin (StreamMark::no_begins).
    bool no_begins_known_ = false;
    // The exposure under way is the board's (board_began): where it began, and whether inside a
    // statistics block. Cleared at every end.
    bool board_begun_ = false;
    bool board_in_block_ = false;
    std::uint64_t board_at_ = 0;
    // The stream's own begins and ends the gate was told of (a reading of a recording counts
    // them).
    std::uint64_t begins_told_ = 0, ends_told_ = 0;
    bool signless_ = false;       // the board told at the start: its stream holds no sign
    std::uint32_t left_ = 0;  // exposures still to come; 0: not known
    bool short_ = false;      // the board's last end came before the count: the report says so
    std::uint32_t measurement_ = 0;
    // What the gate knows of the stream, whatever the measurements make of it.
    bool seen_begin_ = false;
    bool seen_end_ = false;
    bool subdevice_signs_ = false;  // the stream has shown a sub-device sign
    bool subdevice_known_ = true;
    bool signs_again_ = false;
    std::uint32_t stream_begun_ = 0, stream_ended_ = 0;  // the stream's exposure's sub-devices
    // A part of the stream's exposure that began while the sub-device was not known (after a
    // start that dropped a sign's number): its end is the next end before a sign names one.
    enum class Part : std::uint8_t { kNone, kBegun, kEnded };
    Part unnamed_part_ = Part::kNone;
    // The gate lost track of the stream's exposure since its last begin: the end of an
    // interrupted measurement never came.
    bool lost_track_ = false;
    // Where the stream's last end sign was (cursor bytes; kNowhere: none since the start), and
    // whether the last measurement ended inside an exposure of a stream without begin signs.
    static constexpr std::uint64_t kNowhere = ~std::uint64_t{0};
    std::uint64_t end_at_ = 0;
    bool cut_ = false;
    // The end of an exposure the measurement took is being handed over (a stream's end sign at
    // end_at_, or a mark's end), until the exposure is reported done or the stream goes on with
    // a begin or a sub-device's part: a failure then belongs to that exposure.
    enum class Ending : std::uint8_t { kNone, kSign, kMark };
    Ending ending_ = Ending::kNone;
};

}  // namespace dp
