// The multi-hit filter of the built-in decoding loops.
#include "dp/loop/Multihit.h"

#include <algorithm>

namespace dp0 {

// Keeps a newest-first list of hit times for each channel of each sub-device and, after storing a
// hit, searches one group of four channels for the combination with the smallest total. process()
// drives this: it stores the hit, lists the Y pairs that pass their window, matches the X pairs
// against that list, writes the winner to the cache and has remove() take its four hits out. All
// of this goes through count_ and times_, which start at sub-device 0 and move only with
// select_subdevice(), while setDepth() works on all sub-devices at once.
Multihit::Multihit(const DldParams::Aperture& aperture, ResultCache& cache, std::uint64_t channels,
                   std::uint64_t depth, std::uint64_t subdevices)
    : ap_(aperture),
      cache_(cache),
      channels_(std::max<std::uint64_t>(channels, 4)),
      depth_(std::clamp<std::uint64_t>(depth, 1, 10)),
      subdevices_(std::max<std::uint64_t>(subdevices, 1)),
      active_(static_cast<std::int32_t>(depth_)),
      count_all_(new std::int32_t[subdevices_ * channels_]()),
      times_all_(new std::uint64_t[subdevices_ * channels_ * depth_]()),
      count_(count_all_.get()),
      times_(times_all_.get()),
      y_pairs_(new YPair[depth_ * depth_]) {}

void Multihit::setDepth(std::int32_t depth) {
    // The row length of the slot table stays depth_, so a new active depth moves no stored hit.
    active_ = std::clamp<std::int32_t>(depth, 1, static_cast<std::int32_t>(depth_));
    std::int32_t* const counts = count_all_.get();
    // Lists run newest first, so cutting a count drops the oldest hits: a count of 7 at depth 3
    // keeps slots 0 to 2.
    for (std::uint64_t c = 0; c < subdevices_ * channels_; ++c) counts[c] = std::min(counts[c], active_);
}

// Resetting the counts is enough, because slots at or beyond a channel's count are not read as
// hits.
void Multihit::clear() { std::fill_n(count_, channels_, 0); }

void Multihit::remove(std::uint64_t c, std::int32_t i) {
    std::int32_t& n = count_[c];
    // Closes the gap and keeps the order: with n = 4 and i = 1, slots 2 and 3 move to 1 and 2. i
    // must be below n, since the count drops in any case.
    for (std::int32_t k = i; k + 1 < n; ++k) slot(c, static_cast<std::uint64_t>(k)) = slot(c, static_cast<std::uint64_t>(k) + 1);
    --n;
}

bool Multihit::process(std::uint32_t c, std::int32_t g, std::uint64_t t) {
    if (c >= channels_ || g < 0 || static_cast<std::uint64_t>(g) >= channels_ / 4) return false;

    // Store newest first. One old hit at most leaves per call, by age or by the depth.
    std::int32_t& n = count_[c];
    if (n == 0) {
        n = 1;
    } else {
        const std::uint64_t oldest = slot(c, static_cast<std::uint64_t>(n) - 1);
        // The age is unsigned, so a time before the oldest stored one wraps to a huge age and
        // pushes that one out too. With three hits at active depth 3, keep is 2 and the count ends
        // at 3 again.
        const std::int32_t keep = (t - oldest >= kMaxAge || n >= active_) ? n - 1 : n;
        // Runs from the top down so that each slot is copied before it is overwritten.
        for (std::int32_t k = keep; k > 0; --k) slot(c, static_cast<std::uint64_t>(k)) = slot(c, static_cast<std::uint64_t>(k) - 1);
        n = keep + 1;
    }
    slot(c, 0) = t;

    // A group with an empty channel has no combination.
    const std::uint64_t x1 = 4 * static_cast<std::uint64_t>(g);
    const std::int32_t na = count_[x1], nb = count_[x1 + 1], nc = count_[x1 + 2], nd = count_[x1 + 3];
    // The new hit stays stored on this and the later false returns, ready for a partner that
    // arrives afterwards.
    if (na == 0 || nb == 0 || nc == 0 || nd == 0) return false;
    const std::uint64_t* const tx1 = &slot(x1, 0);
    const std::uint64_t* const tx2 = &slot(x1 + 1, 0);
    const std::uint64_t* const ty1 = &slot(x1 + 2, 0);
    const std::uint64_t* const ty2 = &slot(x1 + 3, 0);

    // The Y pairs inside their window, in the order the search meets them: each X pair is
    // then matched against these only.
    YPair* const ys = y_pairs_.get();
    std::size_t ny = 0;
    for (std::int32_t cc = 0; cc < nc; ++cc) {
        for (std::int32_t d = 0; d < nd; ++d) {
            const auto dif = static_cast<std::int32_t>(static_cast<std::uint32_t>(ty1[cc]) - static_cast<std::uint32_t>(ty2[d]));
            // No count exceeds depth_, so ny stays within the depth_ * depth_ entries of the list.
            if (in_window(dif, ap_.dif2_min, ap_.dif2_max)) ys[ny++] = YPair{ty1[cc] + ty2[d], cc, d};
        }
    }
    if (ny == 0) return false;

    // Every combination, newest hits first; on equal totals the first met stays.
    std::uint64_t best = ~std::uint64_t{0};
    bool found = false;
    for (std::int32_t a = 0; a < na; ++a) {
        for (std::int32_t b = 0; b < nb; ++b) {
            const auto dif = static_cast<std::int32_t>(static_cast<std::uint32_t>(tx1[a]) - static_cast<std::uint32_t>(tx2[b]));
            if (!in_window(dif, ap_.dif1_min, ap_.dif1_max)) continue;
            const std::uint64_t xs = tx1[a] + tx2[b];
            for (std::size_t k = 0; k < ny; ++k) {
                const YPair& y = ys[k];
                // X times 1000 and 1010 with Y times 990 and 1015 give sums 2010 and 2005: sum_dif
                // is 5 and the total 4015.
                const auto sum_dif = static_cast<std::int32_t>(static_cast<std::uint32_t>(xs) - static_cast<std::uint32_t>(y.sum));
                if (!in_window(sum_dif, ap_.sum_dif_min, ap_.sum_dif_max)) continue;
                const std::uint64_t total = xs + y.sum;
                if (total < best) {
                    best = total;
                    found = true;
                    chosen_[0] = a;
                    chosen_[1] = b;
                    chosen_[2] = y.c;
                    chosen_[3] = y.d;
                }
            }
        }
    }
    if (!found) return false;

    for (std::uint64_t k = 0; k < 4; ++k) {
        // The time is read before remove() shifts the list. The hits not chosen stay for later
        // combinations.
        cache_.hit_time[k] = slot(x1 + k, static_cast<std::uint64_t>(chosen_[k]));
        remove(x1 + k, chosen_[k]);
    }
    return true;
}

}  // namespace dp0
