#pragma once
// The result record the event-reconstruction processors of the built-in loops share, and the
// multi-hit filter: when several particles hit a delay-line detector close together, it picks
// the one combination of end hits (X1, X2, Y1, Y2) that passes the windows with the smallest
// total time. Decoding thread only.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "device/Params.h"

namespace dp0 {

// Written by a processor on success and read by the loop right after the call.
struct ResultCache {
    std::uint64_t hit_time[4] = {};  // X1, X2, Y1, Y2 (the pair processor: see PairProcessor1D)
    std::int32_t dif1 = 0;           // X1 - X2
    std::int32_t dif2 = 0;           // Y1 - Y2
    std::int32_t sum_dif = 0;        // (X1 + X2) - (Y1 + Y2)
    std::uint32_t quadrant = 0;      // quadrant of a four-quadrant result
    std::uint64_t time = 0;          // event time
};

// Window test of the processors: min <= v < max, signed.
inline bool in_window(std::int32_t v, std::int32_t min, std::int32_t max) { return min <= v && v < max; }

class Multihit {
public:
    // Hits older than this (in time ticks) than the oldest stored hit of a channel push it out.
    static constexpr std::uint64_t kMaxAge = 2000;

    // channels: at least 4; depth: 1 to 10 slots per channel; subdevices: at least 1, each with
    // hit tables of its own. Every table is made here.
    Multihit(const DldParams::Aperture& aperture, ResultCache& cache, std::uint64_t channels,
             std::uint64_t depth, std::uint64_t subdevices = 1);

    // The active depth, kept between 1 and the depth made for. Lowering it also lowers the
    // stored hit counts, so that no search reaches slots the pair tables did not refresh.
    void setDepth(std::int32_t depth);
    std::int32_t depth() const { return active_; }
    // The stream sub-device whose hits the following calls store, search and forget (a number
    // past the tables is sub-device 0): the ends of two sub-devices never form one combination,
    // and one sub-device's begin or end forgets none of another's hits. A caller chooses once
    // per run of hits of one sub-device.
    void select_subdevice(std::uint64_t s) {
        s = s < subdevices_ ? s : 0;
        count_ = count_all_.get() + s * channels_;
        times_ = times_all_.get() + s * channels_ * depth_;
    }
    // Forgets the chosen sub-device's stored hits: hits of an earlier exposure join no
    // combination of a later one.
    void clear();

    // Stores the hit in channel c and searches group g (channels 4g .. 4g+3); true when a
    // combination was written to the cache's hit_time and its hits were removed. A channel
    // or group outside the tables is refused (false, nothing stored).
    bool process(std::uint32_t c, std::int32_t g, std::uint64_t t);

    std::uint64_t channel_count() const { return channels_; }
    std::uint64_t max_depth() const { return depth_; }
    std::uint64_t subdevice_count() const { return subdevices_; }
    // Of the chosen sub-device.
    std::int32_t hit_count(std::uint32_t c) const { return c < channels_ ? count_[c] : 0; }

private:
    std::uint64_t& slot(std::uint64_t c, std::uint64_t i) { return times_[c * depth_ + i]; }
    void remove(std::uint64_t c, std::int32_t i);

    // A Y pair of slots whose difference passed its window, with its sum.
    struct YPair {
        std::uint64_t sum;
        std::int32_t c, d;
    };

    const DldParams::Aperture& ap_;
    ResultCache& cache_;
    std::uint64_t channels_;
    std::uint64_t depth_;
    std::uint64_t subdevices_;
    std::int32_t active_;
    // Every sub-device's counts and slots, one block of channels after the other; count_ and
    // times_ point at the chosen sub-device's block.
    std::unique_ptr<std::int32_t[]> count_all_;
    std::unique_ptr<std::uint64_t[]> times_all_;
    std::int32_t* count_;
    std::uint64_t* times_;
    std::int32_t chosen_[4] = {};
    // The Y pairs of the group being searched (depth x depth at most). Only the group of the
    // current hit is ever read, so one list serves every group.
    std::unique_ptr<YPair[]> y_pairs_;
};

}  // namespace dp0
