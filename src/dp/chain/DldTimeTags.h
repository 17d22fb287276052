#pragma once
// The time tag that a DLD event of the configurable pipeline carries, by the stream's time-tag
// format ("TDC:TimeTag" 0 to 7), with the two extra values that some formats fill: the same
// tags the built-in loop gives its DLD events, so a user's program reads the same event from
// either pipeline.
//
// Thread: decoding thread only (the chain sink's member).

#include <cstdint>

#include "udps/iProcessorDataOutput.h"

namespace dp {

class DldTimeTags {
public:
    // No tag: every event carries 0.
    DldTimeTags() = default;
    // `has_tag`: the stream's layout has a tag field; `format`: "TDC:TimeTag"; `raw_format`:
    // the detector's sd format is negative (raw words), which widens the wrap of formats 2 and 6.
    DldTimeTags(bool has_tag, int format, bool raw_format)
    {
        if (!has_tag || format < 0 || format > 7) return;
        format_ = format;
        const bool accumulates = format == 2 || format == 6;
        if (!raw_format) {
            increment_ = accumulates ? 1u << 17 : 1u << 16;
            mask_ = format == 6 ? 0xFFFFu : 0x1FFFFu;
        } else {
            increment_ = accumulates ? 1ull << 32 : 1ull << 31;
            mask_ = format == 6 ? 0x7FFFFFFFu : 0xFFFFFFFFu;
        }
    }

    // The wrap tracking starts again with every exposure.
    void exposure_begin() { events_ = previous_ = accumulated_ = 0; }

    // The tag and extra values of the next event output, from its element's raw tag.
    void apply(std::uint64_t raw, iProcessorDataOutput::DldEvent& e)
    {
        e.time_tag = 0;
        e.adc = 0;
        e.flag_bit = 0;
        if (format_ < 0) return;
        // From the fifth event of an exposure on, a tag below the previous one has wrapped.
        if (++events_ >= 5 && raw < previous_) accumulated_ += increment_;
        previous_ = raw;
        switch (format_) {
        case 0:
        case 1: e.time_tag = raw; break;
        case 2: e.time_tag = raw + accumulated_; break;
        case 3:
        case 4:
            e.time_tag = raw >> 17;
            e.flag_bit = static_cast<std::uint16_t>((raw >> 16) & 1);
            e.adc = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw));
            break;
        case 5:
        case 6:
            e.time_tag = ((raw >> 1) & mask_) + (format_ == 6 ? accumulated_ : 0);
            e.flag_bit = static_cast<std::uint16_t>(raw & 1);
            break;
        default:
            // The high part comes from pulse identifiers, which this pipeline does not read.
            e.time_tag = raw & 0x1FFFF;
            break;
        }
    }

private:
    int format_ = -1;
    std::uint64_t increment_ = 0;
    std::uint64_t mask_ = 0;
    std::uint64_t events_ = 0;       // events output since the exposure began
    std::uint64_t previous_ = 0;     // the previous event's raw tag
    std::uint64_t accumulated_ = 0;  // wraps of formats 2 and 6
};

}  // namespace dp
