// Which exposures of a recording each measurement gets, seen from a user's program. The
// decoding alone decides where an exposure and a measurement end; the simulated board only
// resumes where the decoding closed the last measurement. So measurements of N1, N2, ...
// exposures one after the other take exactly the exposures that one measurement of
// N1 + N2 + ... takes (the recording read as one endless stream), cut in turn, and the same run
// gives the same exposures every time. A measurement interrupted at any exposure takes the
// stream up to where the board stopped, its last exposure perhaps cut; the next one takes the
// stream's exposures right after that last one, whole and in the recording's order.
//
// Recordings are generated per device type and form: one and two sub-devices, 32- and 64-bit
// words, whole, closing and short statistics blocks, RAM blocks, stray ends, no begin signs,
// camera frames, words between exposures, a last exposure without end, old and new end signs
// in turn, and the stages that keep state from word to word (counter edges, reference
// channels, bursts); both pipelines where the type has the configurable one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/capi_device.h"
#include "support/sim_device.h"
#include "support/capture.h"
#include "support/exposure_log.h"
#include "support/shared_recording.h"
#include "support/sign_shaped_words.h"
#include "support/stream_gen.h"
#include "support/wait.h"
#include "udps/CamFrameEvent.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

enum class Form {
    kPlain,           // begin, hits, end
    kTwoSubdevices,   // each exposure in two parts, each under its own sub-device sign
    kWholeStats,      // a statistics block before the end sign
    kClosingStats,    // a statistics block and no end sign: the decoding supplies the end
    kShortStats,      // a block one value short: the end sign is taken as its last value
    kRam,             // a RAM block before the end sign
    kStrayEnd,        // a second end sign after each exposure
    kNoBegins,        // hits and an end sign: no begin sign at all
    kStatsNoBegins,   // hits, a statistics block and an end sign: the block opens the exposure
    kFrames,          // camera frames between begin and end
    kFramesNoBegins,  // a camera frame and an end sign: no begin sign at all
    kBetween,         // hits between an end and the next begin: they belong to no exposure
    kLastWithoutEnd,  // the last exposure has no end: it runs on into the file's first one
    kBlocksOnly,      // hits and a statistics block: neither begin nor end sign
    // Forms for the stages that keep state from word to word ("keys" of the row), each with
    // words between exposures that would change that state where they reached it:
    kCounterEdges,         // counter edges inside and between exposures
    kCounterEdgesNoBegins, // a counter edge, hits and an end sign: the edges are never reset
    kReference,            // hits timed from a reference channel; reference hits between
    kBurst,                // bursts of four hits; hits between that would open a burst
    kMixedEnds,            // exposures ended by old (FF) and new (F0) end signs in turn
    // Forms every loop is run on:
    kThreeSubdevices,   // each exposure in three parts ("TDC:SubdeviceMask" 7)
    kFourSubdevices,    // each exposure in four parts (mask 15)
    kSignShapedStats,   // a statistics block whose values 30, 31 and 40 look like a begin, a hit
                        // and an end, before the end sign
    kBeginTwice,        // begin, hits, a second begin, hits, end
    kOldEnds,           // begin, hits, the old end sign (FF): the FLIM counting stream's exposures
    kOldEndsNoBegins,   // hits and the old end sign (FF): no begin sign at all
    // Forms whose statistics blocks swallow begins (read through, the passes after the first
    // bring ends but no begin: the board begins the exposures, at the start and at each end):
    kSwallowingStats,   // a block two values short: the end sign is its 63rd value, the next
                        // exposure's begin its 64th
    kBlockOverWrap,     // one exposure, then a block one value short after its end: the block
                        // runs over the wrap and swallows the next pass's begin
    kFlimLines,         // begin, hits, a FLIM pixel mark whose duration word has a block's form,
                        // hits, end
    // Forms whose words after a sign have a sign's form, inside an exposure and between an end
    // and the next begin:
    kSignShapedRam,        // begin, hits, a RAM block of signs' forms, end; between: such a block
                           // and an end
    kSignShapedPulseIds,   // begin, hits, a pulse identifier of signs' forms, hits, end; between:
                           // another identifier
    kSignShapedDurations,  // FLIM: begin, hits, a pixel mark whose duration has a sign's form,
                           // hits, end; between: another such mark
};

const char* form_name(Form f) {
    switch (f) {
    case Form::kPlain: return "plain";
    case Form::kTwoSubdevices: return "two sub-devices";
    case Form::kWholeStats: return "whole statistics blocks";
    case Form::kClosingStats: return "closing statistics blocks";
    case Form::kShortStats: return "statistics blocks one value short";
    case Form::kRam: return "RAM blocks";
    case Form::kStrayEnd: return "stray ends";
    case Form::kNoBegins: return "no begin signs";
    case Form::kStatsNoBegins: return "statistics blocks, no begin signs";
    case Form::kFrames: return "camera frames";
    case Form::kFramesNoBegins: return "camera frames, no begin signs";
    case Form::kBetween: return "hits between exposures";
    case Form::kLastWithoutEnd: return "a last exposure without end";
    case Form::kBlocksOnly: return "closing statistics blocks, no begin or end signs";
    case Form::kCounterEdges: return "counter edges";
    case Form::kCounterEdgesNoBegins: return "counter edges, no begin signs";
    case Form::kReference: return "reference hits";
    case Form::kBurst: return "bursts";
    case Form::kMixedEnds: return "old and new end signs in turn";
    case Form::kThreeSubdevices: return "three sub-devices";
    case Form::kFourSubdevices: return "four sub-devices";
    case Form::kSignShapedStats: return "statistics values shaped like signs";
    case Form::kBeginTwice: return "begins twice";
    case Form::kOldEnds: return "old end signs";
    case Form::kOldEndsNoBegins: return "old end signs, no begin signs";
    case Form::kSwallowingStats: return "statistics blocks that swallow the next begin";
    case Form::kBlockOverWrap: return "a statistics block over the wrap";
    case Form::kFlimLines: return "FLIM lines, a duration of a block's form";
    case Form::kSignShapedRam: return "RAM blocks of signs' forms, inside and between exposures";
    case Form::kSignShapedPulseIds: return "pulse identifiers of signs' forms, inside and between exposures";
    case Form::kSignShapedDurations: return "FLIM durations of signs' forms, inside and between exposures";
    }
    return "?";
}

struct Row {
    const char* det_type;
    unsigned bits;
    int dp_type;
    Form form;
    int dev_class = 1;
    const char* keys = "";  // more lines of the TDC section
    // The file padded with words between exposures past four million words (the board then
    // reads it from the file, holding no copy).
    bool long_file = false;
    // The device set up as a FLIM scanner after it is opened (zt_tdc_set_flim_scanner2ex): the
    // reading of the file changes from the one the device was built with.
    bool flim_set_up = false;
};

constexpr const char* kCountingKeys = "Ext_Gpx_Start=YES\nStartCounter=YES\nStartPeriod=3\n";
constexpr const char* kCountingNewSignsKeys = "NewSigns=YES\nExt_Gpx_Start=YES\nStartCounter=YES\nStartPeriod=3\n";

std::vector<Row> rows() {
    using F = Form;
    std::vector<Row> r;
    const auto add = [&r](const char* type, unsigned bits, std::initializer_list<int> dp_types,
                          std::initializer_list<Form> forms) {
        for (int dp : dp_types)
            for (Form f : forms) r.push_back({type, bits, dp, f});
    };
    add("TDC", 32, {0, 1},
        {F::kPlain, F::kTwoSubdevices, F::kWholeStats, F::kClosingStats, F::kShortStats, F::kRam, F::kStrayEnd});
    // The 16-bit re-assembler of the configurable pipeline (device class 1) waits for a begin
    // sign; the 32-bit unpacker of class 0 does not.
    add("TDC", 32, {0}, {F::kNoBegins, F::kStatsNoBegins});
    r.push_back({"TDC", 32, 1, F::kNoBegins, 0});
    add("TDC", 64, {0},
        {F::kPlain, F::kTwoSubdevices, F::kWholeStats, F::kClosingStats, F::kShortStats, F::kStrayEnd, F::kNoBegins});
    // The configurable pipeline reads 64-bit words on device class 0.
    for (Form f : {F::kPlain, F::kTwoSubdevices, F::kClosingStats, F::kShortStats, F::kNoBegins})
        r.push_back({"TDC", 64, 1, f, 0});
    add("1DDLD", 32, {0, 1}, {F::kPlain, F::kTwoSubdevices, F::kClosingStats, F::kStrayEnd});
    add("2DDLD", 32, {0, 1}, {F::kPlain, F::kTwoSubdevices, F::kClosingStats});
    add("4QDLD", 32, {0}, {F::kPlain, F::kTwoSubdevices});
    add("8SDLD", 32, {0}, {F::kPlain});
    add("FLIM", 32, {0, 1}, {F::kPlain, F::kTwoSubdevices, F::kClosingStats});
    add("2DDLDHR", 32, {0}, {F::kPlain, F::kTwoSubdevices, F::kClosingStats, F::kShortStats, F::kStatsNoBegins});
    add("2DDLDHR", 64, {0}, {F::kPlain, F::kClosingStats, F::kShortStats, F::kStatsNoBegins});
    add("COUNTER1", 32, {0}, {F::kPlain, F::kClosingStats, F::kStatsNoBegins});
    add("SRM", 32, {0, 1}, {F::kPlain, F::kFrames});
    // Words outside any exposure, and ends the decoding finds only after a full block.
    add("TDC", 32, {0}, {F::kBlocksOnly});
    r.push_back({"TDC", 32, 1, F::kBlocksOnly, 0});
    add("TDC", 32, {0, 1}, {F::kBetween, F::kLastWithoutEnd});
    add("2DDLD", 32, {0, 1}, {F::kBetween});
    // Every loop on the forms above and on three and four sub-devices, statistics values shaped
    // like signs and begins twice: the built-in loop, the configurable pipeline on class 1 (the
    // 16-bit re-assembler) and on class 0, the high-resolution and counter loops, which keep no
    // sub-devices' parts (each part is an exposure of theirs).
    add("TDC", 32, {0, 1}, {F::kThreeSubdevices, F::kFourSubdevices, F::kSignShapedStats, F::kBeginTwice});
    for (Form f : {F::kThreeSubdevices, F::kFourSubdevices, F::kSignShapedStats, F::kBeginTwice, F::kClosingStats})
        r.push_back({"TDC", 32, 1, f, 0});
    add("TDC", 32, {1}, {F::kNoBegins, F::kStatsNoBegins, F::kBlocksOnly});
    add("2DDLDHR", 32, {0},
        {F::kWholeStats, F::kStrayEnd, F::kThreeSubdevices, F::kFourSubdevices, F::kSignShapedStats, F::kBeginTwice,
         F::kBetween, F::kLastWithoutEnd, F::kNoBegins, F::kBlocksOnly});
    add("2DDLDHR", 64, {0}, {F::kWholeStats, F::kStrayEnd, F::kBeginTwice, F::kNoBegins});
    add("COUNTER1", 32, {0},
        {F::kTwoSubdevices, F::kThreeSubdevices, F::kFourSubdevices, F::kWholeStats, F::kShortStats, F::kStrayEnd,
         F::kSignShapedStats, F::kBeginTwice, F::kBetween, F::kLastWithoutEnd, F::kNoBegins, F::kBlocksOnly});
    // The FLIM counting stream (no time field: its exposures end at the old end sign only).
    r.push_back({"FLIM", 32, 0, F::kOldEnds, 1, kCountingKeys});
    r.push_back({"FLIM", 32, 0, F::kBeginTwice, 1, kCountingKeys});
    // A camera's stream without begin signs: an exposure is under way from the start and from
    // every end on, in the camera loop and in the configurable pipeline on both classes.
    add("SRM", 32, {0, 1}, {F::kNoBegins, F::kFramesNoBegins});
    for (Form f : {F::kNoBegins, F::kFramesNoBegins}) r.push_back({"SRM", 32, 1, f, 0});
    // The FLIM counting stream without begin signs, as every loop reads such a file: an exposure
    // is under way from the start and from every end on; its end is the old sign under either
    // setting. (The configurable pipeline refuses the counting stream at initialisation.)
    for (const char* keys : {kCountingKeys, kCountingNewSignsKeys}) r.push_back({"FLIM", 32, 0, F::kOldEndsNoBegins, 1, keys});
    // Blocks that swallow begins, read through: in every loop that reads statistics blocks.
    // (Begins without ends are read by no loop to a count here: the board's timer alone ends
    // their exposures, and these measurements are untimed. CapiTimedReplayThreads'
    // BeginsWithoutEndsGoOnAfterTheLastHitTaken takes such a recording through timed ones.)
    for (Form f : {F::kSwallowingStats, F::kBlockOverWrap}) {
        add("TDC", 32, {0, 1}, {f});
        r.push_back({"TDC", 32, 1, f, 0});
        add("2DDLDHR", 32, {0}, {f});
        add("2DDLDHR", 64, {0}, {f});
        add("COUNTER1", 32, {0}, {f});
        add("SRM", 32, {0}, {f});
    }
    return r;
}

// Rows that wait for a mend of their loop: what goes wrong there. They are kept out of the
// rows that run and run only in the pending rows' test, which says why it is skipped.
const char* pending_reason(const Row&) {
    return nullptr;  // every loop takes every form now
}

std::vector<Row> running(const std::vector<Row>& all) {
    std::vector<Row> out;
    for (const Row& r : all)
        if (!pending_reason(r)) out.push_back(r);
    return out;
}

std::vector<Row> pending(const std::vector<Row>& all) {
    std::vector<Row> out;
    for (const Row& r : all)
        if (pending_reason(r)) out.push_back(r);
    return out;
}

// Stages that keep state from word to word (the counter-edge time extension, burst pairing,
// reference channels), and old and new end signs in one file, through both pipelines.
constexpr const char* kNewSigns = "NewSigns=YES\n";
constexpr const char* kReferenceKeys = "NewSigns=YES\nReferenceMeasurement=YES\nReferenceChannel0=1\n";
constexpr const char* kBurstKeys = "NewSigns=YES\nBurstValue=4\nBurstShift=2\nBurstMaxPeriod=500\n";

std::vector<Row> stateful_rows() {
    using F = Form;
    std::vector<Row> r;
    for (int dp : {0, 1}) {
        r.push_back({"TDC", 32, dp, F::kCounterEdges, 1, kNewSigns});
        // The 16-bit re-assembler of class 1 waits for a begin sign.
        r.push_back({"TDC", 32, dp, F::kCounterEdgesNoBegins, dp == 1 ? 0 : 1, kNewSigns});
        r.push_back({"TDC", 32, dp, F::kReference, 1, kReferenceKeys});
        r.push_back({"TDC", 32, dp, F::kBurst, 1, kBurstKeys});
    }
    // Without new signs both end an exposure; with them the old one is an empty word, and the
    // exposure it would have ended runs on into the next, whose begin joins it.
    for (const char* keys : {"", kNewSigns}) {
        for (int dp : {0, 1}) {
            r.push_back({"TDC", 32, dp, F::kMixedEnds, 1, keys});
            r.push_back({"2DDLD", 32, dp, F::kMixedEnds, 1, keys});
        }
        r.push_back({"2DDLDHR", 32, 0, F::kMixedEnds, 1, keys});
        r.push_back({"COUNTER1", 32, 0, F::kMixedEnds, 1, keys});
        // A camera stream's old sign is the empty word under either setting (four saturated
        // pixels), in the camera loop and the camera table alike: as with new signs elsewhere.
        for (int dp : {0, 1}) r.push_back({"SRM", 32, dp, F::kMixedEnds, 1, keys});
    }
    return r;
}

std::string describe(const Row& r) {
    std::string keys = r.keys;
    std::replace(keys.begin(), keys.end(), '\n', ' ');
    return std::string(r.det_type) + " " + std::to_string(r.bits) + " bits, dpType " + std::to_string(r.dp_type) +
           ", class " + std::to_string(r.dev_class) + ", " + form_name(r.form) + (keys.empty() ? "" : ", " + keys) +
           (r.long_file ? ", over four million words" : "") + (r.flim_set_up ? ", set up as a FLIM scanner" : "");
}

// Forms whose stages carry state from one exposure into the next: after an interrupt cut an
// exposure, what its rest would have left there is missing (its words reach no stage).
bool carries_state(const Row& r) {
    return r.form == Form::kCounterEdgesNoBegins || r.form == Form::kReference || r.form == Form::kBurst;
}

// Whether the recording has begin signs.
bool begins_in_file(const Row& r) {
    return r.form != Form::kNoBegins && r.form != Form::kStatsNoBegins && r.form != Form::kBlocksOnly &&
           r.form != Form::kCounterEdgesNoBegins && r.form != Form::kFramesNoBegins &&
           r.form != Form::kOldEndsNoBegins;
}

// Forms with words between exposures: the same recording without them gives the same.
// (A FLIM scanner's pixel marks between exposures move its scan: they are no such words.)
bool has_between(const Row& r) {
    return r.form == Form::kBetween || r.form == Form::kCounterEdges || r.form == Form::kReference ||
           r.form == Form::kBurst || r.form == Form::kSignShapedRam || r.form == Form::kSignShapedPulseIds;
}

bool time_words(const std::string& type) { return type == "TDC" || type == "FLIM"; }

// The sub-devices each exposure comes in parts of (one: no sub-device signs).
unsigned subdevice_parts(const Row& r) {
    switch (r.form) {
    case Form::kTwoSubdevices: return 2;
    case Form::kThreeSubdevices: return 3;
    case Form::kFourSubdevices: return 4;
    default: return 1;
    }
}

// A data word that tells exposure k (and its part) apart once decoded.
std::uint64_t data_word(const Row& r, unsigned k) {
    const std::string type = r.det_type;
    if (time_words(type)) return 1u << 28 | (0x100u + k);
    if (type == "COUNTER1") return 1u + k;
    return 0x00100010u + (k << 8);
}

// A recording of `exposures` exposures of the row's form, its hit counts drawn from `random`;
// without `between`, the words between exposures are left out (the same numbers are drawn).
// A long file's words after its exposures are the draws' `padding`.
streamgen::StreamBuilder recording(const Row& r, unsigned exposures, std::mt19937& random, bool between = true) {
    streamgen::StreamBuilder s(r.bits, true);
    const bool hr64 = r.bits == 64 && std::string(r.det_type) == "2DDLDHR";
    const unsigned block_words = hr64 ? 32 : 64;  // the high-resolution loop takes two values a word
    // Files longer than a FIFO read (512 bytes), so an interrupt can stop the board anywhere.
    const auto count = [&] { return 1 + static_cast<unsigned>(random() % 40); };
    const auto hits = [&](unsigned value) {
        const unsigned n = count();
        for (unsigned i = 0; i < n; ++i) s.word(data_word(r, value));
    };
    const auto between_hits = [&](unsigned value) {
        const unsigned n = count();
        for (unsigned i = 0; i < n && between; ++i) s.word(data_word(r, value));
    };
    const auto tdc = [&](std::uint32_t channel, std::uint32_t time) { s.word(capitest::hit(channel, time)); };
    const auto block = [&](unsigned words, unsigned base) {
        s.sign(11);
        for (unsigned i = 0; i < words; ++i) s.word(base + i);
    };
    for (unsigned k = 0; k < exposures; ++k) {
        switch (r.form) {
        case Form::kPlain:
            s.begin();
            if (std::string(r.det_type) != "SRM") hits(k);
            s.end();
            break;
        case Form::kTwoSubdevices:
        case Form::kThreeSubdevices:
        case Form::kFourSubdevices: {
            const unsigned parts = subdevice_parts(r);
            for (unsigned sd = 0; sd < parts; ++sd) {
                if (r.bits == 64)
                    s.subdevice_in_sign(sd);
                else
                    s.subdevice(sd);
                s.begin();
                hits(parts * k + sd);
                s.end();
            }
            break;
        }
        case Form::kSignShapedStats:
            s.begin();
            hits(k);
            s.sign(11);
            for (unsigned i = 0; i < block_words; ++i)
                s.word(i == 30 ? 0xFFFFFFFCu : i == 31 ? 0x1000004Du : i == 40 ? 0xFFFFFFF0u : 100 * k + i);
            s.end();
            break;
        case Form::kBeginTwice:
            s.begin();
            hits(k);
            s.begin();
            hits(k);
            if (std::string(r.keys) == kCountingKeys)
                s.sign(15);
            else
                s.end();
            break;
        case Form::kOldEnds:
            s.begin();
            hits(k);
            s.sign(15);
            break;
        case Form::kOldEndsNoBegins:
            hits(k);
            s.sign(15);
            break;
        case Form::kWholeStats:
            s.begin();
            hits(k);
            block(block_words, 100 * k);
            s.end();
            break;
        case Form::kClosingStats:
            s.begin();
            hits(k);
            block(block_words, 100 * k);
            break;
        case Form::kShortStats:
            s.begin();
            hits(k);
            block(block_words - 1, 100 * k);
            s.end();
            break;
        case Form::kSwallowingStats:
            s.begin();
            hits(k);
            block(block_words - 2, 100 * k);
            s.end();
            break;
        case Form::kBlockOverWrap:
            // One exposure a file, whatever the draw: each pass's begin is the block's last value.
            if (k == 0) {
                s.begin();
                hits(k);
                s.end();
                block(block_words - 1, 100 * k);
            }
            break;
        case Form::kRam:
            s.begin();
            hits(k);
            s.ram(std::vector<std::uint32_t>(2048, 7 + k));
            s.end();
            break;
        case Form::kStrayEnd:
            s.begin();
            hits(k);
            s.end();
            s.end();
            break;
        case Form::kNoBegins:
            hits(k);
            s.end();
            break;
        case Form::kStatsNoBegins:
            hits(k);
            block(block_words, 100 * k);
            s.end();
            break;
        case Form::kBetween:
            s.begin();
            hits(k);
            s.end();
            between_hits(200 + k);
            break;
        case Form::kLastWithoutEnd:
            s.begin();
            hits(k);
            if (k + 1 < exposures) s.end();
            break;
        case Form::kBlocksOnly:
            hits(k);
            block(block_words, 100 * k);
            break;
        case Form::kCounterEdges:
            // Each falling edge (F5) adds a period of the time field to the later hits, the
            // rising edge (F4) takes the count over for hits in the field's upper half; the
            // counts start again at each begin.
            s.begin();
            hits(k);
            s.sign(5);
            hits(k);
            s.sign(4).sign(5);
            tdc(1, 0x8000000u | (0x100u + k));
            s.end();
            if (between) s.sign(5).sign(4).sign(5);
            between_hits(200 + k);
            break;
        case Form::kCounterEdgesNoBegins:
            // Nothing starts the counts again: every edge since the stream's start counts.
            s.sign(5);
            hits(k);
            s.end();
            break;
        case Form::kReference: {
            // Channel 0 is timed from channel 1's last time (or channel 0's own): the first hit
            // from the last exposure's, the rest from this exposure's reference hit, so each
            // exposure tells itself apart by its hits' spacing.
            s.begin();
            tdc(0, 0x10000u + k);
            tdc(1, 0x20000u);
            const unsigned n = count();
            for (unsigned i = 1; i <= n; ++i) tdc(0, 0x20000u + i * (0x10u + k));
            s.end();
            if (between) tdc(1, 0x30000u + k);
            between_hits(200 + k);
            break;
        }
        case Form::kBurst: {
            // Bursts of four hits 10 apart, far from each other and from the last exposure's;
            // each leaves as its mean. A hit between exposures would open a burst that the
            // next exposure's first hit closes unfinished, losing that exposure's first burst.
            s.begin();
            const unsigned n = 1 + static_cast<unsigned>(random() % 8);
            for (unsigned b = 0; b < n; ++b)
                for (unsigned i = 0; i < 4; ++i) tdc(0, 0x10000u * (b + 1) + 1024u * k + 10u * i);
            s.end();
            if (between) tdc(0, 0x8000u + k);
            break;
        }
        case Form::kMixedEnds:
            s.begin();
            hits(k);
            s.sign(k % 2 == 0 ? 0 : 15);
            break;
        case Form::kFlimLines:
            s.begin();
            hits(k);
            s.sign(8);
            s.sign(11);
            hits(k);
            s.end();
            break;
        case Form::kSignShapedRam: {
            const std::vector<std::uint32_t> values = signshaped::ram_values(r.bits);
            s.begin();
            hits(k);
            s.ram(values);
            s.end();
            if (between) s.ram(values).end();
            break;
        }
        case Form::kSignShapedPulseIds:
            s.begin();
            hits(k);
            signshaped::pulse_identifier(s, true);
            hits(k);
            s.end();
            if (between) signshaped::pulse_identifier(s, false);
            break;
        case Form::kSignShapedDurations:
            // Marks with the low part only: after a mark with the high part (0x...F9) the built-in
            // loop's exposure an interrupt cuts is no prefix of the whole one (the interrupt
            // cycles' rows with those marks wait for that mend).
            s.begin();
            hits(k);
            signshaped::pixel_marks(s, true, false);
            hits(k);
            s.end();
            signshaped::pixel_marks(s, false, false);
            break;
        case Form::kFrames:
        case Form::kFramesNoBegins: {
            streamgen::SlotStream frame;
            frame.camera_frame(k, {{k, k + 1, k + 2, k + 3}, {k + 4, k + 5, k + 6, k + 7}}, 100 + k);
            if (r.form == Form::kFrames) s.begin();
            for (std::uint32_t w : frame.slots()) s.word(w);
            s.end();
            break;
        }
        }
    }
    return s;
}

// The row's keys last: they may open a section of their own.
std::string tdc_section(const Row& r) {
    std::string t;
    if (r.bits == 64) t += "TimeTag=1\nNewSigns=1\n";
    const unsigned parts = subdevice_parts(r);
    if (parts > 1) t += "NewSigns=YES\nSubdeviceMask=" + std::to_string((1u << parts) - 1) + "\n";
    return t + r.keys;
}

// Every exposure the user's callbacks saw; the decoding holds at a chosen exposure's start.
struct Seen : capitest::ExposureLog {
    // While set, the start of measure of the measurement's exposure numbered `hold_at` (from 1)
    // waits for it to be cleared: the board reads ahead meanwhile, as far as the reader pipe
    // takes.
    std::atomic<bool> hold{false};
    std::atomic<bool> holding{false};
    std::atomic<int> hold_at{1};

    void began(int n) override {
        if (hold.load() && n == hold_at.load()) {
            holding.store(true);
            while (hold.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
            holding.store(false);
        }
    }
};

// A camera frame as the pipe hands it over: its number in the exposure, its tag (the value
// after its end sign), its start value, its flags and the first four pixels of its two rows.
using Frame = std::tuple<std::uint32_t, std::uint64_t, std::uint16_t, std::uint8_t, std::vector<unsigned>>;

// A simulated device over the recording; the seen exposures outlive it, since its callbacks
// write into them until it is released.
struct Device {
    Device(const std::string& ini, Seen& seen, bool flim_set_up = false) : h(zt_tdc_init_inifile(ini.c_str())) {
        if (h.dd < 0) return;
        if (flim_set_up && zt_tdc_set_flim_scanner2ex(h.dd, 1, 8, 4, 0, 1, nullptr, 0) != 0) return;
        pipe = seen.open(h.dd);
        callback = zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb);
    }
    bool ready() const { return h.dd >= 0 && pipe >= 0 && callback == 0; }
    // A camera-frame pipe beside the callbacks; its frames are read by take_frames.
    bool open_frames() {
        frames = zt_pipe_open2(h.dd, CAM_FRAMES, nullptr);
        return frames >= 0;
    }
    // Every frame the pipe holds, in order, appended to `out`; the number appended. The
    // decoding hands a frame over before it reports the exposure's end, so after a completion
    // its frames wait in the pipe.
    std::size_t take_frames(std::vector<Frame>& out) {
        if (frames < 0) return 0;
        const std::size_t before = out.size();
        void* buf = nullptr;
        for (int rc; (rc = zt_pipe_read2(h.dd, frames, &buf, 20)) >= 0 && buf != nullptr;) {
            const auto* f = static_cast<const udps::CamFrameHeader*>(buf);
            std::vector<unsigned> pixels;
            const auto* image = static_cast<const std::uint8_t*>(buf) + f->header_size;
            if ((f->flags & udps::CamFrameEvent::flag_pixels) != 0 && f->pixel_format == ZT_CAM_PIXELFORMAT_8BIT)
                for (unsigned row = 0; row < 2 && row < f->height; ++row)
                    for (unsigned c = 0; c < 4 && c < f->width; ++c) pixels.push_back(image[row * f->width + c]);
            out.emplace_back(f->frame_number, f->frame_tag, f->reserved0, f->flags, std::move(pixels));
        }
        return out.size() - before;
    }
    // Whether `n` measurements have completed. Before a start can take the board's words, the
    // decoding works through what the reader read past the last close (up to the reader pipe,
    // 128 MiB here): the sanitizer builds take many times longer for that.
    bool completed(std::size_t n) {
        return testwait::eventually([&] { return done.get().size() >= n; });
    }
    // A measurement of `n` exposures, run to its completion; its completion reason.
    int measure(Seen& seen, int n) {
        seen.next_measurement();
        const std::size_t before = done.get().size();
        if (zt_tdc_set_iteration_number2(h.dd, n) != 1) return -1;
        if (zt_tdc_start_measure2(h.dd, 3600000) != 0) return -2;
        if (!completed(before + 1)) return -3;
        return done.last();
    }
    // Starts a measurement too long to end by itself and interrupts it once the decoding holds
    // at its exposure numbered `at` (or after two seconds without one): the board stops anywhere
    // in the file. The interrupt's answer: 0, or -11 when the measurement had already ended.
    int interrupt_at_hold(Seen& seen, int at = 1) {
        seen.next_measurement();
        if (zt_tdc_set_iteration_number2(h.dd, 65535) != 1) return -1;
        seen.hold_at.store(at);
        seen.hold.store(true);
        if (zt_tdc_start_measure2(h.dd, 3600000) != 0) return -2;
        testwait::eventually([&] { return seen.holding.load(); }, std::chrono::seconds(2));
        const int rc = zt_tdc_interrupt2(h.dd);
        seen.hold.store(false);
        return rc;
    }
    Completions done;
    Handle h;
    int pipe = -1;
    int callback = -1;
    int frames = -1;
};

// The exposures of the measurement numbered `measurement`, in order.
std::vector<Seen::Exposure> of_measurement(const std::vector<Seen::Exposure>& all, int measurement) {
    std::vector<Seen::Exposure> out;
    for (const auto& e : all)
        if (e.measurement == measurement) out.push_back(e);
    return out;
}

// The eight-segment detector's transformation places its events with a random offset: only
// their number tells its exposures apart.
std::vector<Seen::Exposure> comparable(const Row& r, std::vector<Seen::Exposure> all) {
    if (std::string(r.det_type) == "8SDLD")
        for (auto& e : all) std::fill(e.events.begin(), e.events.end(), 0);
    return all;
}

// The period of the endless stream, in exposures: it repeats with the file once every
// pipeline's exposures are in step (within two passes). Its second half holds more than a pass
// (a loop that keeps no sub-devices' parts makes two exposures of each of the file's).
std::size_t stream_period(const std::vector<Seen::Exposure>& want) {
    for (std::size_t p = 1; p < want.size(); ++p) {
        bool repeats = true;
        for (std::size_t i = std::max(p, want.size() / 2); i < want.size() && repeats; ++i) repeats = want[i] == want[i - p];
        if (repeats) return p;
    }
    return want.size();
}

std::string show(const std::vector<std::uint64_t>& events) {
    return std::to_string(events.size()) + "@" + (events.empty() ? std::string("-") : std::to_string(events.front()));
}

// Whether `got` is `want`, but for what the stages may have lost after a cut: what the rest of
// the cut exposure would have left in them (the reference time or the burst its first hit
// ends: `first` allows the first event to differ or be missing); `masked`: times compare
// within the time field's 28 bits.
bool same_exposure(std::vector<std::uint64_t> got, std::vector<std::uint64_t> want, bool first, bool masked) {
    if (masked) {
        for (auto& t : got) t &= 0x0FFFFFFFu;
        for (auto& t : want) t &= 0x0FFFFFFFu;
    }
    if (got == want) return true;
    if (!first || want.empty()) return false;
    if (got.size() == want.size()) got.erase(got.begin());
    want.erase(want.begin());
    return got == want;
}

// What a row draws from `random`: its recording (and the same without the words between
// exposures), and measurements of 1 to 3 exposures that together go at least three times
// round the file.
struct Draws {
    unsigned file_exposures = 0;
    std::string recording, without;
    // A long file's words after the recording's exposures: a word repeated past four million
    // words (between exposures, so they belong to none).
    capitest::RecordingPiece padding{"", 0};
    std::vector<int> counts;
    int total = 0;
};

Draws draw(const Row& r, std::mt19937& random) {
    Draws d;
    d.file_exposures = 3 + random() % 3;
    if (r.form == Form::kBlockOverWrap) d.file_exposures = 1;
    std::mt19937 same_draws = random;
    d.recording = recording(r, d.file_exposures, random).hex_text();
    if (has_between(r)) d.without = recording(r, d.file_exposures, same_draws, false).hex_text();
    if (r.long_file) {
        streamgen::StreamBuilder word(r.bits, true);
        word.word(data_word(r, 300));
        d.padding = {word.hex_text(), (std::size_t{1} << 22) + 1000};
    }
    // A loop that keeps no sub-devices' parts makes an exposure of each part.
    const std::string type = r.det_type;
    const bool parts_whole = type != "2DDLDHR" && type != "COUNTER1" && type != "SRM";
    const int exposures = static_cast<int>(d.file_exposures * (parts_whole ? 1 : subdevice_parts(r)));
    // A file of over four million words goes round twice and a little: the endless stream
    // repeats within that, and each pass costs.
    const int rounds = r.long_file ? 2 : 3;
    while (d.total < rounds * exposures + (r.long_file ? 1 : 0)) {
        d.counts.push_back(1 + static_cast<int>(random() % 3));
        d.total += d.counts.back();
    }
    return d;
}

constexpr int kCycles = 3;  // interrupts a row goes through, each at an exposure `where` draws

// The property for one row (see the head of the file); `where` draws the exposure at which each
// interrupt comes.
void cut_in_turn(const Row& r, const Draws& draws, std::mt19937& where, bool small_pipe) {
    // The reader reads ahead of the decoding by up to its pipe: 64 KiB and 128 MiB in turn.
    const std::string pipe_size = small_pipe ? "65536" : "134217728";
    const std::string what = describe(r) + ", reader pipe " + pipe_size;
    SCOPED_TRACE(what);
    const unsigned file_exposures = draws.file_exposures;
    const std::vector<int>& counts = draws.counts;
    const int total = draws.total;
    TempDir dir;
    // A long file is written once in the process: each row of it replays the same file.
    std::string sim = dir.file("sim.txt");
    if (draws.padding.repeats > 0)
        sim = capitest::shared_recording({{draws.recording, 1}, draws.padding});
    else
        dir.write("sim.txt", draws.recording);
    if (has_between(r)) dir.write("without.txt", draws.without);
    const auto device_ini = [&](const std::string& name, const std::string& pipe, const std::string& file) {
        dir.write(name, "[device]\ndev_count=1\ndev_class=" + std::to_string(r.dev_class) +
                            "\ndet_type=" + std::string(r.det_type) + "\n[control]\nSimulation=YES\nReaderPipeSize=" +
                            pipe + "\ndpType=" + std::to_string(r.dp_type) +
                            "\n[TDC]\nSimulationDataFile=" + file + "\n" + tdc_section(r));
        return dir.file(name);
    };
    const std::string ini = device_ini("device.ini", pipe_size, sim);

    // The camera loop's frames, compared beside the exposures: those of measurements one after
    // the other are the endless stream's, in turn, each exposure's one frame in the measurement
    // that holds the exposure. The configurable pipeline on a camera drops the lines' data and
    // hands over no frames: its rows compare the exposures alone.
    const bool camera = std::string(r.det_type) == "SRM";
    const bool frames = r.form == Form::kFrames || r.form == Form::kFramesNoBegins;
    const std::size_t frames_per_exposure = camera && frames && r.dp_type == 0 ? 1 : 0;
    std::vector<Frame> endless_frames;
    const auto endless_over = [&](const std::string& device) {
        endless_frames.clear();
        Seen endless;
        {
            Device d(device, endless, r.flim_set_up);
            EXPECT_TRUE(d.ready());
            if (camera) {
                EXPECT_TRUE(d.open_frames());
            }
            if (d.ready()) {
                EXPECT_EQ(d.measure(endless, total), 1);
                EXPECT_EQ(d.take_frames(endless_frames), frames_per_exposure * static_cast<std::size_t>(total));
            }
            EXPECT_EQ(d.h.release(), 0);
        }
        EXPECT_EQ(endless.outside, 0);
        return comparable(r, endless.take());
    };
    const std::vector<Seen::Exposure> want = endless_over(ini);
    ASSERT_EQ(want.size(), static_cast<std::size_t>(total));
    if (frames_per_exposure > 0) {
        // Each of the file's exposures is one frame of its own pixels and values.
        ASSERT_EQ(endless_frames.size(), static_cast<std::size_t>(total));
        std::set<std::vector<unsigned>> images;
        for (const Frame& f : endless_frames) {
            EXPECT_EQ(std::get<0>(f), 0u);
            EXPECT_EQ(std::get<4>(f).size(), 8u);
            images.insert(std::get<4>(f));
        }
        EXPECT_EQ(images.size(), std::min<std::size_t>(file_exposures, endless_frames.size()));
    }
    // Words between exposures belong to none: the recording without them reads the same.
    if (has_between(r)) {
        // (A small reader pipe: the board's read-ahead costs much in the sanitizer builds.)
        const auto without = endless_over(device_ini("without.ini", "65536", dir.file("without.txt")));
        EXPECT_TRUE(without == want) << "the words between exposures changed the stream";
    }

    // Twice, the same each time (once over a file of over four million words: each pass costs).
    for (int run = 0; run < (r.long_file ? 1 : 2); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Seen seen;
        std::vector<Frame> frames;
        {
            Device d(ini, seen, r.flim_set_up);
            ASSERT_TRUE(d.ready());
            if (camera) {
                ASSERT_TRUE(d.open_frames());
            }
            for (std::size_t m = 0; m < counts.size(); ++m) {
                ASSERT_EQ(d.measure(seen, counts[m]), 1);
                EXPECT_EQ(d.take_frames(frames), frames_per_exposure * static_cast<std::size_t>(counts[m]))
                    << "measurement " << m + 1;
            }
            EXPECT_EQ(d.h.release(), 0);
        }
        EXPECT_EQ(frames, endless_frames);
        const std::vector<Seen::Exposure> got = comparable(r, seen.take());
        EXPECT_EQ(seen.outside, 0);
        ASSERT_EQ(got.size(), want.size());
        std::size_t at = 0;
        for (std::size_t m = 0; m < counts.size(); ++m) {
            const auto mine = of_measurement(got, static_cast<int>(m) + 1);
            ASSERT_EQ(mine.size(), static_cast<std::size_t>(counts[m])) << "measurement " << m + 1;
            for (const auto& e : mine) {
                EXPECT_EQ(e.events, want[at].events) << "exposure " << at << ", measurement " << m + 1;
                ++at;
            }
        }
    }

    // Interrupted while the decoding holds at an exposure drawn at random (or after two seconds
    // without one) and the board has read ahead, as far as a small reader pipe takes so that the
    // decoding of it stays short in the sanitizer builds: the board stops anywhere in the file,
    // and the interrupted measurement takes the stream up to there, its last exposure perhaps
    // cut. The next measurement's exposures are whole ones of the endless stream, the ones right
    // after the interrupted one's last (with two sub-devices, never the second part of the
    // exposure the interrupt cut with the first of the next, and without begin signs never the
    // rest of the exposure it cut).
    Seen seen;
    std::vector<int> held_at;
    std::vector<std::vector<Frame>> cycle_frames;  // each measurement's, in turn
    {
        Device d(device_ini("interrupted.ini", "65536", sim), seen, r.flim_set_up);
        ASSERT_TRUE(d.ready());
        if (camera) {
            ASSERT_TRUE(d.open_frames());
        }
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            held_at.push_back(1 + static_cast<int>(where() % (2 * file_exposures)));
            const int rc = d.interrupt_at_hold(seen, held_at.back());
            ASSERT_TRUE(rc == 0 || rc == -11) << rc;
            // The interrupted measurement takes what the board read ahead: some thousand
            // exposures, each with its frame, read while they come rather than held in the pipe.
            auto& cut = cycle_frames.emplace_back();
            ASSERT_TRUE(testwait::eventually([&] {
                d.take_frames(cut);
                return d.done.get().size() >= static_cast<std::size_t>(2 * cycle + 1);
            }));
            d.take_frames(cut);
            ASSERT_EQ(d.measure(seen, static_cast<int>(file_exposures)), 1);
            d.take_frames(cycle_frames.emplace_back());
        }
        EXPECT_EQ(d.h.release(), 0);
    }
    const std::vector<Seen::Exposure> got = comparable(r, seen.take());
    // The camera's exposures hold no events: the frames tell which exposures a measurement
    // took. Frame k of the file holds the pixel k first. Each exposure has its frame, but for an
    // interrupted measurement's last one when the interrupt cut it before its frame ended; the
    // frames go on through the file in turn, across the interrupts.
    // In a stream without begin signs the frameless last exposure may also be one the interrupt
    // came before any word of (right after an end): nothing of it was cut, and the next
    // measurement takes it whole.
    if (frames_per_exposure > 0) {
        std::size_t at = 0;
        bool taken_whole_or_cut = false;
        for (std::size_t m = 0; m < cycle_frames.size(); ++m) {
            const bool interrupted = m % 2 == 0;
            const auto& mine = cycle_frames[m];
            const std::size_t exposures = of_measurement(got, static_cast<int>(m) + 1).size();
            EXPECT_TRUE(mine.size() == exposures || (interrupted && mine.size() + 1 == exposures))
                << "measurement " << m + 1 << ": " << mine.size() << " frames, " << exposures << " exposures";
            for (const Frame& f : mine) {
                const auto& pixels = std::get<4>(f);
                ASSERT_FALSE(pixels.empty()) << "measurement " << m + 1;
                if (taken_whole_or_cut && pixels.front() == (at + 1) % file_exposures) ++at;
                taken_whole_or_cut = false;
                EXPECT_EQ(pixels.front(), at % file_exposures) << "measurement " << m + 1;
                at = pixels.front() + 1u;
            }
            // The cut exposure whose frame never ended.
            if (interrupted && mine.size() < exposures) {
                if (begins_in_file(r))
                    ++at;
                else
                    taken_whole_or_cut = true;
            }
        }
    }
    EXPECT_EQ(seen.outside, 0);
    // Counter edges that nothing starts again make every exposure's times later than the
    // last's: the stream repeats within the time field, and an interrupted measurement, which
    // takes far more exposures than the endless one, is compared there.
    bool masked = r.form == Form::kCounterEdgesNoBegins;
    std::vector<Seen::Exposure> repeating = want;
    if (masked)
        for (auto& e : repeating)
            for (auto& t : e.events) t &= 0x0FFFFFFFu;
    const std::size_t period = stream_period(repeating);
    ASSERT_LT(period, want.size()) << "the endless stream does not repeat";
    const auto want_at = [&](std::size_t i) -> const std::vector<std::uint64_t>& {
        if (i >= want.size()) i = want.size() - period + (i - want.size()) % period;
        return want[i].events;
    };
    std::size_t at = 0;       // the place in the endless stream
    bool after_cut = false;   // the last exposure was cut, and the stages carry state
    bool empty_cut = false;   // the last exposure was cut before any of its events
    std::string cut_one;      // the interrupted measurement's last exposure, and the stream's
    // Whether `mine` are the stream's exposures from `from` on (the last one's start only, for
    // an interrupted measurement).
    const auto matches = [&](const std::vector<Seen::Exposure>& mine, std::size_t from, bool interrupted) {
        for (std::size_t j = 0; j < mine.size(); ++j) {
            const auto& w = want_at(from + j);
            const auto& g = mine[j].events;
            const bool first = j == 0 && after_cut;
            if (interrupted && j + 1 == mine.size()) {
                if (g.size() > w.size()) return false;
                const std::vector<std::uint64_t> prefix(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(g.size()));
                if (!same_exposure(g, prefix, first, masked)) return false;
            } else if (!same_exposure(g, w, first, masked)) {
                return false;
            }
        }
        return true;
    };
    for (int m = 1; m <= 2 * kCycles; ++m) {
        const int cycle = (m - 1) / 2;
        const bool interrupted = m % 2 == 1;
        SCOPED_TRACE("cycle " + std::to_string(cycle) + (interrupted ? ", interrupted at exposure " : ", after it, ") +
                     std::to_string(held_at[static_cast<std::size_t>(cycle)]));
        const auto mine = of_measurement(got, m);
        if (!interrupted) {
            ASSERT_EQ(mine.size(), file_exposures);
        }
        // Right after the last measurement's exposures; in a stream without begin signs, where
        // the interrupt came before any word of the exposure under way (right after an end), that
        // exposure was not cut and the next measurement takes it whole.
        bool ok = matches(mine, at, interrupted);
        if (!ok && empty_cut && at > 0 && !begins_in_file(r) && matches(mine, at - 1, interrupted)) {
            ok = true;
            --at;
        }
        if (!ok) {
            // Where the stream has them, to say how far off they are and go on from there.
            std::ptrdiff_t off = 0;
            for (std::ptrdiff_t d = 1; d <= static_cast<std::ptrdiff_t>(period) && off == 0; ++d)
                if (matches(mine, at + static_cast<std::size_t>(d), interrupted))
                    off = d;
                else if (static_cast<std::ptrdiff_t>(at) >= d && matches(mine, at - static_cast<std::size_t>(d), interrupted))
                    off = -d;
            std::ostringstream text;
            text << "measurement " << m << " (" << mine.size() << " exposures, the first " << show(mine.front().events)
                 << ") is not the stream's from exposure " << at << " (" << show(want_at(at)) << ") on, but "
                 << (off == 0 ? std::string("nowhere") : std::to_string(off) + " exposures off") << "; " << cut_one;
            ADD_FAILURE() << text.str();
            at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + off);
        }
        if (interrupted && !mine.empty()) {
            const auto& g = mine.back().events;
            const auto& w = want_at(at + mine.size() - 1);
            cut_one = "after " + show(g) + " of the stream's " + show(w) + ", " + show(want_at(at + mine.size())) + " next";
            empty_cut = g.empty() && !w.empty();
            after_cut = g.size() < w.size() && carries_state(r);
        } else {
            empty_cut = after_cut = false;
        }
        at += mine.size();
    }
}

class CapiReplayOrderThreads : public ::testing::Test {
protected:
    TempDir work;
    testcap::ScopedCwd cwd{work.path()};
};

// The rows of `all` that `mine` picks (by their place), each as it runs among all of them: the
// draws of the other rows are made and left, so that a row's recording and measurements are the
// same however the rows are split among tests (which run side by side).
template <class Mine>
void cut_in_turn(const std::vector<Row>& all, Mine mine, std::uint32_t seed, std::uint32_t where_seed) {
    std::mt19937 random(seed), where(where_seed);
    for (std::size_t k = 0; k < all.size(); ++k) {
        const Draws d = draw(all[k], random);
        // The reader pipe alternates, the first row's small.
        if (mine(k))
            cut_in_turn(all[k], d, where, k % 2 == 0);
        else
            where.discard(kCycles);
    }
}

void cut_in_turn(const std::vector<Row>& all, std::uint32_t seed, std::uint32_t where_seed) {
    cut_in_turn(all, [](std::size_t) { return true; }, seed, where_seed);
}

// The rows, every fifteenth in one test: the tests run side by side (in shards of a sanitizer
// build), and rows of one kind, which take alike long (camera frames, the configurable pipeline
// over a file whose last exposure has no end), stand next to each other, so each test takes
// some of them. The reader pipe alternates from row to row, and a row of the large one takes
// many times longer in the sanitizer builds (the decoding works through what the board read
// ahead): an odd number of tests gives each as many rows of either.
constexpr std::size_t kRowShares = 15;

class CapiReplayOrderRowsThreads : public CapiReplayOrderThreads,
                                   public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CapiReplayOrderRowsThreads, ConsecutiveMeasurementsCutTheEndlessStreamInTurn) {
    const std::vector<Row> all = running(rows());
    const std::size_t share = GetParam();
    cut_in_turn(all, [share](std::size_t k) { return k % kRowShares == share; }, 20261216u, 61u);
}

INSTANTIATE_TEST_SUITE_P(EveryFifteenthRow, CapiReplayOrderRowsThreads,
                         ::testing::Range<std::size_t>(0, kRowShares));

// The same property over stages that keep state from word to word, and over old and new end
// signs in one file: every fifth row in one test, as above.
constexpr std::size_t kStatefulRowShares = 5;

class CapiReplayOrderStatefulThreads : public CapiReplayOrderThreads,
                                       public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CapiReplayOrderStatefulThreads, StatefulStagesAndMixedEndsCutTheEndlessStreamInTurn) {
    const std::vector<Row> all = running(stateful_rows());
    const std::size_t share = GetParam();
    cut_in_turn(all, [share](std::size_t k) { return k % kStatefulRowShares == share; }, 61061u, 6161u);
}

INSTANTIATE_TEST_SUITE_P(EveryFifthRow, CapiReplayOrderStatefulThreads,
                         ::testing::Range<std::size_t>(0, kStatefulRowShares));

// The same property where the board's reading of the file is not the one the device was built
// with: a file of more than four million words (read from the file, no copy held); a TDC or FLIM device set up as a FLIM scanner after it is opened, its file's pixel
// marks followed by a duration word of a statistics block's form, on both pipelines (the
// configurable pipeline keeps the sign table it was built with: a TDC's reads the word as a
// block).
constexpr const char* kFlimKeys = "NewSigns=YES\n[FLIM]\nPixelTriggerMode=2\n";

std::vector<Row> reading_rows() {
    using F = Form;
    std::vector<Row> r;
    // Each pass of such a file costs (most under the sanitizers): the built-in loop and the
    // configurable pipeline here; the interrupt cycles run such a file on every loop.
    for (const Row& base : {Row{"TDC", 32, 0, F::kPlain}, Row{"TDC", 32, 1, F::kPlain, 0}}) {
        Row row = base;
        row.long_file = true;
        r.push_back(row);
    }
    for (const char* type : {"TDC", "FLIM"})
        for (const int dp : {0, 1}) {
            Row row{type, 32, dp, F::kFlimLines, dp == 1 ? 0 : 1, kFlimKeys};
            row.flim_set_up = true;
            r.push_back(row);
        }
    return r;
}

// A row a test: the long files' rows take longest.
class CapiReplayOrderReadingThreads : public CapiReplayOrderThreads,
                                      public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CapiReplayOrderReadingThreads, ARecordingReadAnotherWayThanBuiltCutsTheEndlessStreamInTurn) {
    const std::size_t row = GetParam();
    cut_in_turn(reading_rows(), [row](std::size_t k) { return k == row; }, 78078u, 7878u);
}

INSTANTIATE_TEST_SUITE_P(EachRow, CapiReplayOrderReadingThreads,
                         ::testing::Range<std::size_t>(0, reading_rows().size()));

// The same property where the words a sign takes whole have signs' forms, inside exposures and
// between an end and the next begin (while a measurement waits for its begin, and where an
// interrupt's mark cuts them): RAM blocks in the built-in loop and the configurable pipeline,
// pulse identifiers ("TDC:PulseIdToStream"), and a FLIM scanner's pixel durations. Device
// classes 0, 1 and 3: the configurable pipeline reads class 0's words with its word unpacker
// and those of classes 1 and 3 with its 16-bit re-assembler (32-bit words only).
constexpr const char* kPulseIdKeys = "NewSigns=YES\nPulseIdToStream=YES\n";

std::vector<Row> following_rows() {
    using F = Form;
    std::vector<Row> r;
    const auto add = [&r](const char* type, unsigned bits, int dp, Form form, std::initializer_list<int> classes,
                          const char* keys = "") {
        for (int c : classes) {
            Row row{type, bits, dp, form, c, keys};
            row.flim_set_up = form == F::kSignShapedDurations;
            r.push_back(row);
        }
    };
    for (int dp : {0, 1}) {
        add("TDC", 32, dp, F::kSignShapedRam, {0, 1, 3});
        add("1DDLD", 32, dp, F::kSignShapedRam, {1});
        add("TDC", 32, dp, F::kSignShapedPulseIds, {0, 1, 3}, kPulseIdKeys);
        add("FLIM", 32, dp, F::kSignShapedDurations, {0, 1, 3}, kFlimKeys);
    }
    add("2DDLD", 32, 0, F::kSignShapedRam, {1});
    add("TDC", 64, 0, F::kSignShapedRam, {0, 3});
    add("TDC", 64, 0, F::kSignShapedPulseIds, {1}, kPulseIdKeys);
    add("FLIM", 64, 0, F::kSignShapedDurations, {0}, kFlimKeys);
    // The configurable pipeline reads 64-bit words on device class 0.
    add("TDC", 64, 1, F::kSignShapedRam, {0});
    add("TDC", 64, 1, F::kSignShapedPulseIds, {0}, kPulseIdKeys);
    add("FLIM", 64, 1, F::kSignShapedDurations, {0}, kFlimKeys);
    return r;
}

// Every seventh row in one test, as above.
constexpr std::size_t kFollowingRowShares = 7;

class CapiReplayOrderFollowingWordsThreads : public CapiReplayOrderThreads,
                                             public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CapiReplayOrderFollowingWordsThreads, SignShapedWordsASignTakesCutTheEndlessStreamInTurn) {
    const std::vector<Row> all = running(following_rows());
    const std::size_t share = GetParam();
    cut_in_turn(all, [share](std::size_t k) { return k % kFollowingRowShares == share; }, 82082u, 8282u);
}

INSTANTIATE_TEST_SUITE_P(EverySeventhRow, CapiReplayOrderFollowingWordsThreads,
                         ::testing::Range<std::size_t>(0, kFollowingRowShares));

// The rows that wait for a mend of their loop (pending_reason says which).
TEST_F(CapiReplayOrderThreads, ConsecutiveMeasurementsCutTheEndlessStreamInTurnPendingRows) {
    std::vector<Row> all = pending(rows());
    for (const Row& r : pending(stateful_rows())) all.push_back(r);
    for (const Row& r : pending(following_rows())) all.push_back(r);
    if (all.empty()) GTEST_SKIP() << "no row waits for a mend";
    std::string reasons;
    for (const Row& r : all) {
        const char* why = pending_reason(r);
        reasons += "\n" + describe(r) + ": " + (why ? why : "");
    }
    GTEST_SKIP() << reasons;
    cut_in_turn(all, 20261216u, 61u);
}

// A file without begin signs is read as the built-in loop reads it, on every pipeline: an
// exposure is under way from the start and from every end on, so the file's own ends end the
// exposures, and a measurement of three completes without the board's timer (an hour), each
// exposure one of the file's.
void reads_a_file_without_begins_by_its_ends(const std::vector<Row>& rows) {
    constexpr unsigned kFileExposures = 4;
    constexpr int kExposures = 3, kMeasurements = 3;
    std::mt19937 random(61u);
    for (const Row& r : rows) {
        SCOPED_TRACE(describe(r));
        TempDir dir;
        capitest::SimSetup setup;
        setup.det_type = r.det_type;
        setup.dp_type = r.dp_type;
        setup.dev_class = r.dev_class;
        setup.reader_pipe_size = 65536;
        setup.tdc = tdc_section(r);
        const std::string ini = capitest::write_sim_text(dir, setup, recording(r, kFileExposures, random).hex_text());
        // The camera loop hands over each exposure's frame: frame k of the file holds the pixel
        // k first. The configurable pipeline drops a camera's line data by design: its
        // exposures hold nothing, and the file's ends alone complete the measurements.
        const bool camera = std::string(r.det_type) == "SRM";
        const bool frames = camera && r.form == Form::kFramesNoBegins && r.dp_type == 0;
        Seen seen;
        std::vector<std::vector<Frame>> measured;
        {
            Device d(ini, seen);
            ASSERT_TRUE(d.ready());
            if (camera) {
                ASSERT_TRUE(d.open_frames());
            }
            ASSERT_EQ(zt_tdc_set_iteration_number2(d.h.dd, kExposures), 1);
            for (int m = 0; m < kMeasurements; ++m) {
                seen.next_measurement();
                ASSERT_EQ(zt_tdc_start_measure2(d.h.dd, 3600000), 0);
                ASSERT_TRUE(d.completed(static_cast<std::size_t>(m) + 1)) << "measurement " << m + 1;
                d.take_frames(measured.emplace_back());
            }
            EXPECT_EQ(d.done.get(), std::vector<int>(kMeasurements, 1));
            EXPECT_EQ(d.h.release(), 0);
        }
        const std::vector<Seen::Exposure> got = seen.take();
        EXPECT_EQ(seen.outside, 0);
        unsigned next_frame = 0;
        for (int m = 0; m < kMeasurements; ++m) {
            const auto mine = of_measurement(got, m + 1);
            ASSERT_EQ(mine.size(), static_cast<std::size_t>(kExposures)) << "measurement " << m + 1;
            if (camera) {
                // no event callbacks; the camera loop's frames tell the exposures apart
                const auto& f = measured[static_cast<std::size_t>(m)];
                ASSERT_EQ(f.size(), frames ? static_cast<std::size_t>(kExposures) : 0u) << "measurement " << m + 1;
                for (const Frame& one : f) {
                    ASSERT_FALSE(std::get<4>(one).empty()) << "measurement " << m + 1;
                    EXPECT_EQ(std::get<4>(one).front(), next_frame % kFileExposures) << "measurement " << m + 1;
                    ++next_frame;
                }
                continue;
            }
            // One file exposure each: at least one hit, at most 40 (a counter word holds several
            // counts).
            for (const auto& e : mine) {
                EXPECT_GE(e.events.size(), 1u) << "measurement " << m + 1;
                if (std::string(r.det_type) != "COUNTER1") {
                    EXPECT_LE(e.events.size(), 40u) << "measurement " << m + 1;
                }
            }
        }
    }
}

// The configurable pipeline on device class 1 (the 16-bit re-assembler).
TEST_F(CapiReplayOrderThreads, AFileWithoutBeginsIsReadByItsEndsOnDeviceClass1) {
    reads_a_file_without_begins_by_its_ends({
        {"TDC", 32, 1, Form::kNoBegins, 1},
        {"1DDLD", 32, 1, Form::kNoBegins, 1},
        {"2DDLD", 32, 1, Form::kNoBegins, 1},
        {"FLIM", 32, 1, Form::kNoBegins, 1},
    });
}

// The loops that open exposures at begin signs where the stream shows them: the high-resolution
// loop (on 64-bit words too), the counter and the camera loop.
TEST_F(CapiReplayOrderThreads, AFileWithoutBeginsIsReadByItsEndsOnLoopsThatOpenAtBegins) {
    reads_a_file_without_begins_by_its_ends({
        {"2DDLDHR", 32, 0, Form::kNoBegins, 1},
        {"COUNTER1", 32, 0, Form::kNoBegins, 1},
        {"SRM", 32, 0, Form::kNoBegins, 1},
        {"2DDLDHR", 64, 0, Form::kNoBegins, 1},
    });
}

// A camera's file of frames and end signs without begin signs, on the camera loop and on the
// configurable pipeline (class 1, the 16-bit re-assembler, and class 0).
TEST_F(CapiReplayOrderThreads, ACameraFileWithoutBeginsIsReadByItsEndsOnEveryPipeline) {
    reads_a_file_without_begins_by_its_ends({
        {"SRM", 32, 0, Form::kFramesNoBegins, 1},
        {"SRM", 32, 1, Form::kFramesNoBegins, 1},
        {"SRM", 32, 1, Form::kFramesNoBegins, 0},
        {"SRM", 32, 1, Form::kNoBegins, 1},
        {"SRM", 32, 1, Form::kNoBegins, 0},
    });
}


// Exposures a full statistics block closes, with no other sign, after interrupts: whatever a
// measurement found while it waited after a cut, the next ones take the file's exposures whole
// and in turn, ended by the file (the board's timer, an hour, never ends one).
TEST_F(CapiReplayOrderThreads, AfterInterruptsTheFilesEndsEndTheExposuresAgain) {
    constexpr unsigned kFileExposures = 6;
    std::vector<std::uint32_t> words;
    for (unsigned k = 0; k < kFileExposures; ++k) {
        words.insert(words.end(), 20 + 10 * k, capitest::hit(1, 0x100 + k));
        words.push_back(0xFFFFFFFBu);
        for (unsigned i = 0; i < 64; ++i) words.push_back(1000 * k + i);
    }
    TempDir dir;
    capitest::SimSetup setup;
    setup.tdc = "NewSigns=YES\n";
    setup.reader_pipe_size = 65536;
    setup.dev_class = 0;
    const std::string ini = capitest::write_sim(dir, setup, words);
    Seen seen;
    std::vector<int> checked;
    {
        Device d(ini, seen);
        ASSERT_TRUE(d.ready());
        std::size_t completions = 0;
        for (int cycle = 0; cycle < 4; ++cycle) {
            for (int k = 0; k < 2; ++k) {
                ASSERT_EQ(d.measure(seen, 2), 1) << "cycle " << cycle;
                checked.push_back(seen.measurement);
                ++completions;
            }
            const int rc = d.interrupt_at_hold(seen);
            ASSERT_TRUE(rc == 0 || rc == -11) << rc;
            ASSERT_TRUE(d.completed(++completions)) << "cycle " << cycle;
        }
        EXPECT_EQ(d.h.release(), 0);
    }
    const std::vector<Seen::Exposure> got = seen.take();
    EXPECT_EQ(seen.outside, 0);
    for (int m : checked) {
        const auto mine = of_measurement(got, m);
        ASSERT_EQ(mine.size(), 2u) << "measurement " << m;
        for (std::size_t e = 0; e < 2; ++e) {
            ASSERT_FALSE(mine[e].events.empty()) << "measurement " << m << ", exposure " << e + 1;
            const std::uint64_t k = mine[e].events.front() - 0x100;
            EXPECT_EQ(mine[e].events, std::vector<std::uint64_t>(20 + 10 * k, 0x100 + k))
                << "measurement " << m << ", exposure " << e + 1;
        }
    }
}


// A file without begin signs whose one end is near its start, after an interrupt cut the
// exposure under way: the next measurement waits for the rest of the cut exposure to end, and
// the pass in which it waited holds that end, so it is no evidence that the file has none. The
// next measurements each take the exposure read through (the file's end to its end sign), ended
// by the file, never by the board's timer (an hour).
TEST_F(CapiReplayOrderThreads, APassThatWaitedForTheCutExposuresEndFindsNoFileWithoutEnds) {
    std::vector<std::uint32_t> words(2, capitest::hit(1, 0x100));
    words.push_back(0xFFFFFFF0u);
    words.insert(words.end(), 100, capitest::hit(1, 0x200));
    TempDir dir;
    capitest::SimSetup setup;
    setup.reader_pipe_size = 65536;
    setup.dev_class = 0;  // both pipelines read such a file as one exposure after another
    const std::string ini = capitest::write_sim(dir, setup, words);
    for (const int dp_type : {0, 1}) {
        SCOPED_TRACE("dpType " + std::to_string(dp_type));
        setup.dp_type = dp_type;
        capitest::write_sim(dir, setup, words);
        Seen seen;
        {
            Device d(ini, seen);
            ASSERT_TRUE(d.ready());
            const int rc = d.interrupt_at_hold(seen);
            ASSERT_TRUE(rc == 0 || rc == -11) << rc;
            ASSERT_TRUE(d.completed(1));
            for (int m = 0; m < 3; ++m) ASSERT_EQ(d.measure(seen, 1), 1) << "measurement " << m + 2;
            EXPECT_EQ(d.h.release(), 0);
        }
        const std::vector<Seen::Exposure> got = seen.take();
        EXPECT_EQ(seen.outside, 0);
        std::vector<std::uint64_t> whole(100, 0x200);
        whole.insert(whole.end(), 2, 0x100);
        for (int m = 3; m <= 4; ++m) {
            const auto mine = of_measurement(got, m);
            ASSERT_EQ(mine.size(), 1u) << "measurement " << m;
            EXPECT_EQ(mine[0].events, whole) << "measurement " << m;
        }
    }
}

// Exposures that a full statistics block closes (no end sign), each of one hit, so that an
// interrupt's cut falls in a block most of the time. Whatever the cut, the measurement after
// the interrupt takes the stream's exposure right after the interrupted one's last, not the
// one after that.
//
// Fails at 4933ce1 (both pipelines): the decoding dropped its place in a statistics block at the
// interrupt's marks, so after the start the block's rest was read as words between exposures and
// the end the block gives never came; the gate kept the stream's exposure under way, the next
// begin joined it and the next measurement started one exposure late.
TEST_F(CapiReplayOrderThreads, AfterACutInAClosingBlockTheNextMeasurementTakesTheNextExposure) {
    constexpr unsigned kFileExposures = 4;
    std::vector<std::uint32_t> words;
    for (unsigned k = 0; k < kFileExposures; ++k) {
        words.insert(words.end(), {0xFFFFFFFCu, capitest::hit(1, 0x100 + k), 0xFFFFFFFBu});
        for (unsigned i = 0; i < 64; ++i) words.push_back(1000 * k + i);
    }
    for (const int dp_type : {0, 1}) {
        SCOPED_TRACE("dpType " + std::to_string(dp_type));
        TempDir dir;
        capitest::SimSetup setup;
        setup.dp_type = dp_type;
        setup.reader_pipe_size = 65536;
        const std::string ini = capitest::write_sim(dir, setup, words);
        Seen seen;
        std::mt19937 where(7u);
        {
            Device d(ini, seen);
            ASSERT_TRUE(d.ready());
            for (int cycle = 0; cycle < 8; ++cycle) {
                const int rc = d.interrupt_at_hold(seen, 1 + static_cast<int>(where() % kFileExposures));
                ASSERT_TRUE(rc == 0 || rc == -11) << rc;
                ASSERT_TRUE(d.completed(static_cast<std::size_t>(2 * cycle + 1)));
                ASSERT_EQ(d.measure(seen, 1), 1);
            }
            EXPECT_EQ(d.h.release(), 0);
        }
        const std::vector<Seen::Exposure> got = seen.take();
        for (int cycle = 0; cycle < 8; ++cycle) {
            const auto interrupted = of_measurement(got, 2 * cycle + 1);
            const auto next = of_measurement(got, 2 * cycle + 2);
            ASSERT_FALSE(interrupted.empty());
            ASSERT_EQ(next.size(), 1u);
            // An exposure cut before its hit tells not which it was.
            if (interrupted.back().events.empty()) continue;
            const std::uint64_t last = interrupted.back().events.front() - 0x100;
            EXPECT_EQ(next[0].events, std::vector<std::uint64_t>{0x100 + (last + 1) % kFileExposures})
                << "cycle " << cycle << ", after exposure " << last;
        }
    }
}

}  // namespace

