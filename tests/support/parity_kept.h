/*
 * Holds a compile-time table of tolerated differences and two lookups over it. A comparison asks
 * by id whether a difference is in the table, and can fetch the row for its text. Both lookups
 * scan the rows and compare ids, so the order of the table is free and need not follow the
 * enumeration. Everything is constexpr, so the answers can also be used in static_assert or if
 * constexpr.
 */
#pragma once
// The differences between the built-in loops (control:dpType 0) and the configurable pipeline
// (control:dpType 1) that are kept on purpose: each one is a behaviour the design asks of one
// pipeline and not of the other. The both-pipelines fuzz target and the parity tests read this
// one list: a comparison leaves out exactly what an entry names, and refers to the entry by
// its id, so removing an entry makes every place that relied on it fail to build.

#include <array>
#include <string_view>

namespace paritykept {

// Callers refer to a difference by enumerator, so deleting the enumerator is what stops their code
// from compiling. Deleting only the row in the table leaves them compiling, with kept() now
// answering false. The numeric values are no index into the table: RawHitsAsTdcEvents has the
// value 3, while the row at index 3 is SegmentTransformations.
enum class Id {
    BeginLookAhead,
    RamPixelsOutsideOneDimension,
    // Worked through with TimeDif1Min=-100 and TimeDif1Max=100: for odd end minus even end = 30
    // the loop has x = 30 + 100 = 130, and the chain, which sees -30, has x = -30 + 100 = 70. The
    // two lie equally far from 100, the x of a zero difference.
    PairDifferenceMirrored,
    RawHitsAsTdcEvents,
    QuadStartCounterTolerance,
    SoftBinningBeforeFinders,
    FlimScanMarks,
    // For example, two sub-devices whose blocks hold 10 and 7 at the same index: the loop reports
    // 17, the chain 7.
    StatisticsOfSeveralSubdevices,
    StatisticsCountWords,
    CameraFrames,
    CameraSubdeviceSign,
    // With three master resets in the first exposure and two in the second, both count up to 3 in
    // the first; in the second the loop goes on to 5 while the chain starts again and reaches 2.
    MasterResetCountScope,
    FlimCounters,
    // The 17 bits the chain keeps hold 0 to 131071, so whatever the loop adds from the pulse
    // identifier above that range is absent from the chain's tag.
    TimeTagPulseIdentifiers,
    CameraFrameEndSigns,
    HighResolutionLoopOnly,
    SegmentTransformations,
    // Say channel 1 names channel 0 as its reference, with a hit of channel 0 at 100 and hits of
    // channel 1 at 130 and 150. The loop gives 30 and 50, both relative to 100. The chain gives
    // 30, then 20, because the hit at 130 has become the recorded time of channel 0.
    ReferenceMeasurement,
    // With a maximum period of 50, a channel's first hit at 30 opens a burst in the loop but not
    // in the chain, which sees a gap of only 30 from time 0. A first hit at 80 is the reverse: the
    // loop drops it to synchronise, the chain opens a burst with it.
    BurstMode,
    // Data words between the sign and the real end sign belong to the exposure in the configurable
    // pipeline only, which is why the two agree when nothing lies between them.
    DummySignInExposure,
};

// One row of the table. The lookups read only the id; the name is the same identifier in lower
// case with underscores, and the reason is text for people. The string views point at string
// literals, which live as long as the program, so a row can be copied and kept freely.
struct Entry {
    Id id;
    std::string_view name;
    std::string_view reason;
};

// The element type and the size are deduced from the rows, so a row can be added or removed
// without touching a count. Being inline, the table is one object shared by all source files that
// include it, and references to its rows stay valid for the whole run. Each enumerator has exactly
// one row; with two rows for one id the lookups would stop at the first.
inline constexpr std::array kEntries = {
    Entry{Id::BeginLookAhead, "begin_look_ahead",
          "the built-in loop steps over up to two data words after an exposure begin whose time lies beyond "
          "twice the start period (left over from before the exposure; built-in loop, exposure begin step 3); "
          "the configurable pipeline has no such step"},
    Entry{Id::RamPixelsOutsideOneDimension, "ram_pixels_outside_one_dimension",
          "the built-in loop turns the values of a RAM block into pixels on every device but FLIM (built-in "
          "loop, RAM block); the configurable chain does so only on one-dimensional delay lines (chain "
          "builder, DLD pixel from RAM data decorator)"},
    Entry{Id::PairDifferenceMirrored, "pair_difference_mirrored",
          "a one-dimensional pair's difference is odd end minus even end in the built-in pair processor (pair "
          "processor) and even end minus odd end in the chain's pair finder (pair finder), each tested against "
          "[TimeDif1Min, TimeDif1Max), its lower bound kept and its upper bound dropped: the built-in loop keeps "
          "the pairs with TimeDif1Min <= odd - even < TimeDif1Max, the chain those with -TimeDif1Max < odd - even "
          "<= -TimeDif1Min. With TimeDif1Min=-100 TimeDif1Max=100 the loop keeps odd - even = -100 and drops +100, "
          "the chain drops -100 and keeps +100. A pair both keep has x = its difference - TimeDif1Min in each, so "
          "the two x are mirrored about -TimeDif1Min, the x of a zero difference"},
    Entry{Id::SegmentTransformations, "segment_transformations",
          "eight-segment delay lines: the built-in loop transforms an event whose sum-derived time is odd as "
          "boosted (the boost stretches, without DLD:ShiftX and DLD:ShiftY) through the eight-segment "
          "transformation (built-in data words step 7; table, four-quadrant and eight-segment transformations); "
          "the chain's transformation decorator is the standard one for every detector (transformation "
          "decorator), so the positions of those events differ and everything else agrees. The four-quadrant "
          "transformation's quadrant keys (4QDLD:Q<n>_) reach the built-in loop only; with their defaults "
          "four-quadrant positions agree"},
    Entry{Id::RawHitsAsTdcEvents, "raw_hits_as_tdc_events",
          "on raw delay-line devices the built-in loop reports every hit as a TDC event as well (built-in data "
          "words step 8); the chain's pair and quad finders consume the hits (pair finder, quad finder)"},
    Entry{Id::QuadStartCounterTolerance, "quad_start_counter_tolerance",
          "the built-in 2D quadruple processor takes its ends through the configured channel map and requires "
          "their start counters within the configured tolerance (quadruple processors); the chain's quad "
          "finder takes channels 0 to 3 and compares no start counters (quad finder)"},
    Entry{Id::SoftBinningBeforeFinders, "soft_binning_before_finders",
          "soft time binning of a raw delay-line stream: the chain bins the raw hits before its finders, so "
          "positions are binned too (chain builder order); only the number of events agrees"},
    Entry{Id::FlimScanMarks, "flim_scan_marks",
          "FLIM: the built-in loop places photons in pixels, pushes line ends, empty-pixel groups and "
          "corrections (built-in FLIM streams); the configurable front end skips the marks' words and turns "
          "no mark into an element (stream unpacker, control-sign acceptors)"},
    Entry{Id::StatisticsOfSeveralSubdevices, "statistics_of_several_subdevices",
          "an exposure of several sub-devices with a statistics block each: the built-in loop adds the blocks "
          "(statistics record, built-in step 2), the chain's sink keeps the last value of each index "
          "(statistics record, configurable step 2)"},
    Entry{Id::StatisticsCountWords, "statistics_count_words",
          "statistics words 64 to 67 and 136: the built-in loop's per-channel hit counts and event count, the "
          "sink's exposure-end counts and element count (statistics record)"},
    Entry{Id::CameraFrames, "camera_frames",
          "the camera loop assembles frames, blobs and marker pixels (camera frame loop); the chain drops line "
          "data (camera pixel decorator); only exposures are compared"},
    Entry{Id::CameraSubdeviceSign, "camera_subdevice_sign",
          "the camera loop takes the word after 0xFFFFFFF2 as a sub-device number; the camera table has no "
          "sub-device sign (control-sign words), so the configurable pipeline refuses a camera of several "
          "sub-devices at initialisation: camera streams are generated with one sub-device and no "
          "sub-device sign"},
    Entry{Id::MasterResetCountScope, "master_reset_count_scope",
          "both pipelines count master resets per stream sub-device; the built-in loop keeps the counts for the "
          "device's life (built-in loop data model and sign table), the chain's sink since the exposure begin "
          "(chain sink): the counts agree in a device's first exposure. The sink gives DLD events the count as "
          "the built-in loop does (built-in data words), where its own design gives them 0 (chain sink)"},
    Entry{Id::FlimCounters, "flim_counters",
          "FLIM: the built-in loop counts pixel, line and frame triggers for the device's counters and gives "
          "each TDC event the count of pixel signs (built-in FLIM streams); the configurable pipeline counts no "
          "trigger, and its TDC events carry the sink's master-reset count, the master-reset signs of the "
          "sub-device since the exposure begin (chain sink)"},
    Entry{Id::TimeTagPulseIdentifiers, "time_tag_pulse_identifiers",
          "time-tag format 7: the built-in loop takes the tag's high part from the pulse identifier that follows "
          "0xFFFFFFF6 (built-in data words); the configurable pipeline steps over the identifier as the loop does "
          "but reads no value from it and keeps the tag's low 17 bits (DLD time-tag decorator)"},
    Entry{Id::CameraFrameEndSigns, "camera_frame_end_signs",
          "the camera loop and the configurable pipeline's camera table read 0xFFFFFFF7 and 0xFFFFFFF8 the "
          "other way round (camera frame loop, control-sign words); the configurable pipeline makes no frame "
          "of either, so only exposures are compared"},
    Entry{Id::HighResolutionLoopOnly, "high_resolution_loop_only",
          "2DDLDHR has no configurable chain: with dpType 1 the initialisation fails with -9000 (pipeline "
          "fallback), so its streams run through the built-in loop alone and nothing is compared"},
    Entry{Id::ReferenceMeasurement, "reference_measurement",
          "TDC:ReferenceMeasurement with reference channels, within an exposure: the built-in loop takes a hit "
          "relative to its reference's last own hit and records the time in the hit's own channel only "
          "(built-in data words step 6); the chain's decorator records the time in the hit's channel and in its "
          "reference, so a reference's time is that of the last hit of it or of any channel naming it "
          "(reference measurement decorator). The loop also forgets a channel as a reference when a burst of it "
          "is cut short or taken to synchronise (built-in data words step 4), and passes channels from 16 up "
          "unchanged, which the chain consumes. Both start every exposure of the stream with no time recorded (at "
          "its first begin and its last end, not at a sub-device's own begin or end inside it) and drop a hit "
          "earlier than its reference's recorded time, so a channel that is its own reference and is named by no "
          "other gives the same times in both"},
    Entry{Id::BurstMode, "burst_mode",
          "TDC:BurstValue not 0, channels 0 to 3, a channel's first burst since the pipeline started: the built-in "
          "loop counts it from the channel's first hit when that hit lies within the maximum period of time 0, and "
          "otherwise takes it to synchronise and drops it (built-in data words step 4); the chain's decorator "
          "measures the channel's first hit from time 0, so it opens that burst only after a gap longer than the "
          "maximum period, and gives it (burst mode decorator). They differ by that one leading burst of either: "
          "from the channel's first gap longer than the maximum period on, or from the exposure's end on, both "
          "give the same bursts. Where the stream's exposure begins and ends both leave every burst, and a channel's first hit "
          "after that opens a burst in both whatever its time. Within an exposure the chain also ends a burst at a "
          "gap equal to the maximum period, where the loop counts the hit, and with value 1 sums a burst until a "
          "gap ends it, where the loop gives each burst's first hit, shifted (both as their designs ask). Channels "
          "from 4 up pass both unchanged"},
    Entry{Id::DummySignInExposure, "dummy_sign_in_exposure",
          "0xFFFFFFF3 on any device but FLIM, inside an exposure its sub-device began and has not ended: the "
          "built-in loop's acquisition check logs \"bad acquisition\" and ends that sub-device's exposure there, as "
          "its end sign would (built-in loop, acquisition check); the configurable pipeline reads it as the dummy "
          "sign, a filler that changes nothing (control-sign words, control-sign acceptors), and the exposure goes "
          "on to its end sign. They agree where the sign comes right before that end sign, and outside an exposure "
          "until the check has counted 10000 of them there"},
};

// True while the list names the difference; a comparison that leaves something out asks this.
constexpr bool kept(Id id) {
    // A linear search is enough for a table this small, and it keeps working however the rows are
    // ordered.
    for (const Entry& e : kEntries)
        if (e.id == id) return true;
    return false;
}

// Returns a reference into the table, not a copy. Ask kept() first when an id might have no row,
// because the result alone does not tell a match from the fallback.
constexpr const Entry& entry(Id id) {
    for (const Entry& e : kEntries)
        if (e.id == id) return e;
    // Reached only for an id without a row. A reference has to refer to something, so the first
    // row is returned, and its id then differs from the one asked for.
    return kEntries[0];
}

}  // namespace paritykept
