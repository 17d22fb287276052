// The pair processor of one-dimensional delay-line detectors.
#include "dp/loop/PairProcessor1D.h"

#include <cstring>

namespace dp0 {

// Keeps one slot per channel and, after each hit, checks whether the channel and its neighbour
// hold complete times with the same tag. Without time over threshold a hit completes its slot at
// once; otherwise the slot waits on one edge until the correction table yields a time. Both paths
// end in process_pairs(), which fills the cache and empties the two slots on acceptance. Only
// process_data() checks the channel range, and edge must be set before it is called in
// time-over-threshold mode.
PairProcessor1D::PairProcessor1D(std::uint8_t channel_length, ToT_CorrectionTable& table,
                                 const DldParams::Aperture& aperture, ResultCache& cache)
    : table_(table), ap_(aperture), cache_(cache), tot_mode_(channel_length == 6), slots_(new Slot[kSlots]) {}

// Clears the diagnostics only; half-finished pairs in the slots survive.
void PairProcessor1D::clear_counts() {
    std::memset(hit_counts, 0, sizeof hit_counts);
    std::memset(pair_counts, 0, sizeof pair_counts);
}

bool PairProcessor1D::process_data_no_tot(std::uint32_t c, std::uint64_t t, std::uint64_t tag) {
    slots_[c] = Slot{t, tag, Complete};
    ++hit_counts[c];
    return process_pairs(c, tag);
}

bool PairProcessor1D::process_data_tot(std::uint32_t c, std::uint64_t t, std::uint64_t tag) {
    const std::uint32_t e = edge & 1u;
    // Edge 0 counts from entry 0, edge 1 from 512 and both together from 1024: channel 5 on edge 1
    // raises entries 517 and 1029.
    ++hit_counts[e * 512 + c];
    ++hit_counts[1024 + c];
    const std::uint32_t b = e == 0 ? Edge0 : Edge1;
    Slot& s = slots_[c];
    if ((s.state | b) == Complete && s.tag == tag) {
        // The other edge of this start is stored: the corrected time replaces it; a time over
        // threshold outside both ranges leaves the slot as it was.
        std::uint64_t corrected;
        if (table_.correct(c, s.time, t, corrected)) {
            s.time = corrected;
            s.state = Complete;
        }
    } else {
        s = Slot{t, tag, b};
    }
    return process_pairs(c, tag);
}

bool PairProcessor1D::process_pairs(std::uint32_t c, std::uint64_t tag) {
    const Slot& mine = slots_[c];
    const Slot& partner = slots_[c ^ 1u];
    // The tag of mine needs no test: both callers leave a slot Complete only with this tag.
    if (mine.state != Complete || partner.state != Complete || partner.tag != tag) return false;

    // The roles follow the channel number, not the order of arrival: channels 6 and 7 both give
    // odd = 7, even = 6 and pair 3.
    const std::uint64_t odd = slots_[c | 1u].time;
    const std::uint64_t even = slots_[c & ~1u].time;
    const std::uint32_t p = c / 2;
    cache_.hit_time[0] = odd;
    cache_.hit_time[1] = even;
    cache_.dif1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(odd - even));
    cache_.dif2 = static_cast<std::int32_t>(p);
    const std::int64_t mean = static_cast<std::int64_t>(odd + even) >> 1;
    // Builds a Y pair whose difference is p and whose sum stays within one of odd + even. For pair
    // 3 with times 1006 and 1000, the mean is 1003, hit_time[3] is 1002 and hit_time[2] is 1005.
    cache_.hit_time[3] = static_cast<std::uint64_t>(mean - static_cast<std::int64_t>(c / 4));
    cache_.hit_time[2] = cache_.hit_time[3] + p;
    // A refused pair keeps both slots, so a later hit with the same tag on either channel is
    // tested again.
    if (!in_window(cache_.dif1, ap_.dif1_min, ap_.dif1_max)) return false;

    ++pair_counts[p];
    slots_[c].state = Empty;
    slots_[c ^ 1u].state = Empty;
    return true;
}

}  // namespace dp0
