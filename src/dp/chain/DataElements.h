#pragma once
// Data elements of the configurable decoding pipeline: the small records that the unpacker
// and the sign acceptors make from the word stream and that every member of the processing
// chain receives by reference. They live on the producer's stack for one call; a member may
// rewrite one in place before handing it on.
//
// Field widths and order are part of the contract between the chain members; the checks
// at the end of this file keep them from drifting.

#include <cstddef>
#include <cstdint>

namespace dp {

struct ControlSignNop {
    bool operator==(const ControlSignNop&) const = default;
};
struct ControlSignExposureBegin {
    bool operator==(const ControlSignExposureBegin&) const = default;
};
struct ControlSignStatBegin {
    bool operator==(const ControlSignStatBegin&) const = default;
};
struct ControlSignRamBegin {
    bool operator==(const ControlSignRamBegin&) const = default;
};
// The sign acceptors make it with all counts 0; the quad finder fills in its per-channel hit
// counts, which the sink copies into the statistics.
struct ControlSignExposureEnd {
    std::uint32_t counts[4];
    // Set by a mark of the stream: the exposure ends here whichever of its sub-devices ended.
    bool forced = false;
    bool operator==(const ControlSignExposureEnd&) const = default;
};
struct ControlSignMillisecondTick {
    bool operator==(const ControlSignMillisecondTick&) const = default;
};
struct ControlSignMasterRst {
    bool operator==(const ControlSignMasterRst&) const = default;
};
struct ControlSignDummyNop {
    bool operator==(const ControlSignDummyNop&) const = default;
};
struct ControlSignCounterFallingEdge {
    bool operator==(const ControlSignCounterFallingEdge&) const = default;
};
struct ControlSignCounterRisingEdge {
    bool operator==(const ControlSignCounterRisingEdge&) const = default;
};
struct ControlSignSubdeviceNumFollow {
    bool operator==(const ControlSignSubdeviceNumFollow&) const = default;
};
struct SubdeviceNumber {
    std::uint32_t number;
    bool operator==(const SubdeviceNumber&) const = default;
};
// One TDC hit. Shares its three leading fields with DldDataElement.
struct TdcDataElement {
    std::uint64_t start_counter;
    std::uint64_t channel;
    std::uint64_t time;
    std::uint32_t time_tag;
    bool operator==(const TdcDataElement&) const = default;
};
// One detector event: x and y start as time differences and hold the position once the
// position decorators have run; time is the sum of the hit times.
struct DldDataElement {
    std::uint64_t start_counter;
    std::uint64_t channel;
    std::uint64_t time;
    std::int32_t x;
    std::int32_t y;
    std::uint32_t time_tag;
    bool operator==(const DldDataElement&) const = default;
};
struct StatDataElement {
    std::uint64_t index;
    std::uint32_t value;
    bool operator==(const StatDataElement&) const = default;
};
struct RamDataElement {
    std::uint64_t index;
    std::uint32_t word;
    bool operator==(const RamDataElement&) const = default;
};
struct ErrorDataElement {
    bool operator==(const ErrorDataElement&) const = default;
};
struct ControlSignFrameStart {
    bool operator==(const ControlSignFrameStart&) const = default;
};
struct ControlSignFrameEnd {
    bool operator==(const ControlSignFrameEnd&) const = default;
};
struct ControlSignLineStart {
    bool operator==(const ControlSignLineStart&) const = default;
};
struct ControlSignLineEnd {
    bool operator==(const ControlSignLineEnd&) const = default;
};
struct LineDataElement {
    std::uint32_t word;
    bool operator==(const LineDataElement&) const = default;
};
struct DldPixelElement {
    std::uint64_t time;
    std::int32_t x;
    std::int32_t y;
    std::uint32_t count;
    bool operator==(const DldPixelElement&) const = default;
};

namespace flim {

struct PixelBeginWithMSB {
    std::uint8_t value;
    bool operator==(const PixelBeginWithMSB&) const = default;
};
struct PixelBeginWithLSB {
    std::uint8_t value;
    bool operator==(const PixelBeginWithLSB&) const = default;
};
struct LineEndWithMSB {
    std::uint8_t value;
    bool operator==(const LineEndWithMSB&) const = default;
};
struct LineEndWithLSB {
    std::uint8_t value;
    bool operator==(const LineEndWithLSB&) const = default;
};
struct PixelTimerOverflow {
    bool operator==(const PixelTimerOverflow&) const = default;
};
struct FrameSign {
    bool operator==(const FrameSign&) const = default;
};
struct EmptyPixel16 {
    bool operator==(const EmptyPixel16&) const = default;
};
// Arguments of a scanner calibration: pixel position and measured pixel duration.
struct Calibrate {
    std::int32_t x;
    std::int32_t y;
    std::uint32_t time;
    bool operator==(const Calibrate&) const = default;
};
// Arguments of a scanner correction: pixel position and intensity factor.
struct Correct {
    std::int32_t x;
    std::int32_t y;
    double factor;
    bool operator==(const Correct&) const = default;
};
struct EndOfLine {
    bool operator==(const EndOfLine&) const = default;
};

}  // namespace flim

static_assert(offsetof(TdcDataElement, channel) == 8 && offsetof(TdcDataElement, time) == 16 &&
              offsetof(TdcDataElement, time_tag) == 24);
static_assert(offsetof(DldDataElement, channel) == 8 && offsetof(DldDataElement, time) == 16 &&
              offsetof(DldDataElement, x) == 24 && offsetof(DldDataElement, y) == 28 &&
              offsetof(DldDataElement, time_tag) == 32);
static_assert(offsetof(StatDataElement, value) == 8 && offsetof(RamDataElement, word) == 8);
static_assert(offsetof(DldPixelElement, x) == 8 && offsetof(DldPixelElement, y) == 12 &&
              offsetof(DldPixelElement, count) == 16);
static_assert(offsetof(flim::Calibrate, time) == 8 && offsetof(flim::Correct, factor) == 8);

}  // namespace dp
