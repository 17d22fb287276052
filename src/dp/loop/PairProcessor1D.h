#pragma once
// The pair processor of one-dimensional delay-line detectors: pairs the two ends of a line
// (TDC channels 2k and 2k + 1, pair k) into one result in the shared ResultCache. In
// time-over-threshold mode each end is measured on both edges and its time corrected through
// the correction table first. Decoding thread only.

#include <cstdint>
#include <memory>

#include "device/Params.h"
#include "dp/loop/Multihit.h"
#include "dp/calib/ToTCorrection.h"

namespace dp0 {

class PairProcessor1D {
public:
    static constexpr unsigned kSlots = 1024;
    static constexpr unsigned kHitCounts = 2048;
    static constexpr unsigned kPairCounts = 512;

    // channel_length: bits of the stream's channel field; 6 selects time-over-threshold mode.
    PairProcessor1D(std::uint8_t channel_length, ToT_CorrectionTable& table, const DldParams::Aperture& aperture,
                    ResultCache& cache);

    // Stores the hit and tries to complete its pair; true when a pair was written to the
    // cache. A channel without a slot is dropped.
    bool process_data(std::uint32_t channel, std::uint64_t time, std::uint64_t tag) {
        if (channel >= kSlots) return false;
        return tot_mode_ ? process_data_tot(channel, time, tag) : process_data_no_tot(channel, time, tag);
    }
    bool process_data_tot(std::uint32_t channel, std::uint64_t time, std::uint64_t tag);
    bool process_data_no_tot(std::uint32_t channel, std::uint64_t time, std::uint64_t tag);
    // Pairs channel c with c ^ 1. The cache is written before the window test, also when the
    // pair is then refused.
    bool process_pairs(std::uint32_t channel, std::uint64_t tag);
    // Forgets the hit stored for a channel: a hit of an earlier exposure pairs with none of a
    // later one.
    void drop(std::uint32_t channel) {
        if (channel < kSlots) slots_[channel].state = Empty;
    }

    bool tot_mode() const { return tot_mode_; }
    // The edge (0 or 1) of the hit about to be processed; set by the loop in
    // time-over-threshold mode.
    std::uint32_t edge = 0;

    // Diagnostics the loop reports and clears.
    std::uint32_t hit_counts[kHitCounts] = {};
    std::uint32_t pair_counts[kPairCounts] = {};
    void clear_counts();

private:
    enum : std::uint32_t { Empty = 0, Edge0 = 1, Edge1 = 2, Complete = 3 };
    struct Slot {
        std::uint64_t time = 0;
        std::uint64_t tag = 0;
        std::uint32_t state = Empty;
    };

    ToT_CorrectionTable& table_;
    const DldParams::Aperture& ap_;
    ResultCache& cache_;
    bool tot_mode_;
    std::unique_ptr<Slot[]> slots_;
};

}  // namespace dp0
