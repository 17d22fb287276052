#pragma once
// The differences between the built-in loops (control:dpType 0) and the configurable pipeline
// (control:dpType 1) that are kept on purpose: each one is a behaviour the design asks of one
// pipeline and not of the other. The both-pipelines fuzz target and the parity tests read this
// one list: a comparison leaves out exactly what an entry names, and refers to the entry by
// its id, so removing an entry makes every place that relied on it fail to build.
//
// The second section lists differences that the configurable chain's pending mends remove;
// once those mends are in, its entries are deleted (with the masks that name them).

#include <array>
#include <string_view>

namespace paritykept {

enum class Id {
    // ---- kept: the design asks for the difference ----
    BeginLookAhead,
    RamPixelsOutsideOneDimension,
    PairDifferenceMirrored,
    PairChannelsAboveOne,
    RawHitsAsTdcEvents,
    QuadStartCounterTolerance,
    SoftBinningBeforeFinders,
    FlimScanMarks,
    StatisticsOfSeveralSubdevices,
    StatisticsCountWords,
    CameraFrames,
    CameraSubdeviceSign,
    MasterResetCountScope,
    CameraSlotSigns,
    StartCounterExtensionScope,

    // ---- pending chain fix: delete once the configurable chain's mends are merged ----
    PendingRawDldTimes32Bit,
    PendingHighResolutionRunsDifChain,
    PendingDifStartCounterEdges,
    PendingDldMasterResetAndTag,
    PendingFlimSubdeviceSign,
    PendingFlimCounters,
    PendingCameraLineDataAndStatistics,
};

struct Entry {
    Id id;
    std::string_view name;
    std::string_view reason;
    bool pending_chain_fix;
};

inline constexpr std::array kEntries = {
    Entry{Id::BeginLookAhead, "begin_look_ahead",
          "the built-in loop steps over up to two data words after an exposure begin whose time lies beyond "
          "twice the start period (left over from before the exposure; built-in loop, exposure begin step 3); "
          "the configurable pipeline has no such step",
          false},
    Entry{Id::RamPixelsOutsideOneDimension, "ram_pixels_outside_one_dimension",
          "the built-in loop turns the values of a RAM block into pixels on every device but FLIM (built-in "
          "loop, RAM block); the configurable chain does so only on one-dimensional delay lines (chain "
          "builder, DLD pixel from RAM data decorator)",
          false},
    Entry{Id::PairDifferenceMirrored, "pair_difference_mirrored",
          "a one-dimensional pair's x is odd end minus even end in the built-in pair processor and even minus "
          "odd in the chain's pair finder: the same events, mirrored about the window's zero",
          false},
    Entry{Id::PairChannelsAboveOne, "pair_channels_above_one",
          "the chain's pair finder is built with the channel map {0, 1} and drops hits of channels 2 and up; "
          "the built-in pair processor pairs every channel through the channel file (pair finder decorator, "
          "chain builder; built-in data words step 7)",
          false},
    Entry{Id::RawHitsAsTdcEvents, "raw_hits_as_tdc_events",
          "on raw delay-line devices the built-in loop reports every hit as a TDC event as well (built-in data "
          "words step 8); the chain's pair and quad finders consume the hits (pair finder, quad finder)",
          false},
    Entry{Id::QuadStartCounterTolerance, "quad_start_counter_tolerance",
          "the built-in 2D quadruple processor takes its ends through the configured channel map and requires "
          "their start counters within the configured tolerance (quadruple processors); the chain's quad "
          "finder takes channels 0 to 3 and compares no start counters (quad finder)",
          false},
    Entry{Id::SoftBinningBeforeFinders, "soft_binning_before_finders",
          "soft time binning of a raw delay-line stream: the chain bins the raw hits before its finders, so "
          "positions are binned too (chain builder order); only the number of events agrees",
          false},
    Entry{Id::FlimScanMarks, "flim_scan_marks",
          "FLIM: the built-in loop places photons in pixels, pushes line ends, empty-pixel groups and "
          "corrections (built-in FLIM streams); the configurable front end skips the marks' words and turns "
          "no mark into an element (stream unpacker, control-sign acceptors)",
          false},
    Entry{Id::StatisticsOfSeveralSubdevices, "statistics_of_several_subdevices",
          "an exposure of several sub-devices with a statistics block each: the built-in loop adds the blocks "
          "(statistics record, built-in step 2), the chain's sink keeps the last value of each index "
          "(statistics record, configurable step 2)",
          false},
    Entry{Id::StatisticsCountWords, "statistics_count_words",
          "statistics words 64 to 67 and 136: the built-in loop's per-channel hit counts and event count, the "
          "sink's exposure-end counts and element count (statistics record)",
          false},
    Entry{Id::CameraFrames, "camera_frames",
          "the camera loop assembles frames, blobs and marker pixels (camera frame loop); the chain drops line "
          "data (camera pixel decorator); only exposures are compared",
          false},
    Entry{Id::CameraSubdeviceSign, "camera_subdevice_sign",
          "the camera loop takes the word after 0xFFFFFFF2 as a sub-device number; the camera table has no "
          "sub-device sign (control-sign words), so streams with it are not generated for the camera",
          false},
    Entry{Id::MasterResetCountScope, "master_reset_count_scope",
          "the built-in loop counts master resets per stream sub-device for the device's life (built-in loop "
          "data model and sign table); the chain's sink counts them for all sub-devices since the exposure "
          "begin (chain sink): the counts agree in a first exposure of one sub-device only",
          false},
    Entry{Id::StartCounterExtensionScope, "start_counter_extension_scope",
          "counter edges extend times per stream sub-device in the built-in loop, whose high part and snapshot "
          "restart at each sub-device's begin (built-in data words step 3, sign table); the chain's "
          "start-counter clean-up keeps one state for the whole stream (start-counter clean-up decorators): "
          "the times agree in a first exposure of one sub-device only",
          false},
    Entry{Id::CameraSlotSigns, "camera_slot_signs",
          "64-bit camera streams: the camera loop reads 32-bit slots (camera frame loop), so a half of a data "
          "word that has a sign's form is a sign to it (only whole end words end an exposure in both); the "
          "camera table reads whole words (control-sign words): such words are not generated",
          false},

    Entry{Id::PendingRawDldTimes32Bit, "pending_raw_dld_times_32bit",
          "raw delay-line times after start-counter edges are cut to signed 32 bits in the chain's finders",
          true},
    Entry{Id::PendingHighResolutionRunsDifChain, "pending_high_resolution_runs_dif_chain",
          "2DDLDHR with dpType 1 runs the sum-and-difference chain instead of falling back to its loop", true},
    Entry{Id::PendingDifStartCounterEdges, "pending_dif_start_counter_edges",
          "sum-and-difference words: the chain does not extend times by start-counter edges", true},
    Entry{Id::PendingDldMasterResetAndTag, "pending_dld_master_reset_and_tag",
          "DLD events of the chain carry no master-reset count, and no time tag for 64-bit dif and raw 2D words",
          true},
    Entry{Id::PendingFlimSubdeviceSign, "pending_flim_subdevice_sign",
          "FLIM and camera streams with sub-devices: the chain reads the number word after a sub-device sign "
          "as a hit, and with a mask of several sub-devices it never completes an exposure (the tables have no "
          "sub-device sign)",
          true},
    Entry{Id::PendingFlimCounters, "pending_flim_counters",
          "FLIM counters and the pixel-sign count in each TDC event are 0 in the chain", true},
    Entry{Id::PendingCameraLineDataAndStatistics, "pending_camera_line_data_and_statistics",
          "camera streams in the chain: a statistics record the camera loop never pushes, and line data turned "
          "into TDC events",
          true},
};

// True while the list names the difference; a comparison that leaves something out asks this.
constexpr bool kept(Id id) {
    for (const Entry& e : kEntries)
        if (e.id == id) return true;
    return false;
}

constexpr const Entry& entry(Id id) {
    for (const Entry& e : kEntries)
        if (e.id == id) return e;
    return kEntries[0];
}

}  // namespace paritykept
