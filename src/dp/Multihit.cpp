// The multi-hit filter of the built-in decoding loops.
#include "dp/Multihit.h"

#include <algorithm>

namespace dp0 {

// The buffers are sized from the clamped members, not the arguments, so the class must declare
// channels_ and depth_ before them. The pair tables hold two squares of depth_ by depth_, one for
// each channel pair of a group of four.
Multihit::Multihit(const DldParams::Aperture& aperture, ResultCache& cache, std::uint64_t channels,
                   std::uint64_t depth)
    : ap_(aperture),
      cache_(cache),
      channels_(std::max<std::uint64_t>(channels, 4)),
      depth_(std::clamp<std::uint64_t>(depth, 1, 10)),
      active_(static_cast<std::int32_t>(depth_)),
      count_(new std::int32_t[channels_]()),
      times_(new std::uint64_t[channels_ * depth_]()),
      pair_sum_(new std::uint64_t[2 * depth_ * depth_]()),
      pair_dif_(new std::int32_t[2 * depth_ * depth_]()) {}

// Changes only how many slots are in use; depth_ stays the stride and the upper limit, so nothing
// is reallocated. Going from 5 to 3 cuts a count of 4 to 3, which drops the oldest hit.
void Multihit::setDepth(std::int32_t depth) {
    active_ = std::clamp<std::int32_t>(depth, 1, static_cast<std::int32_t>(depth_));
    for (std::uint64_t c = 0; c < channels_; ++c) count_[c] = std::min(count_[c], active_);
}

void Multihit::fill_pairs(std::uint64_t first, std::uint64_t* sums, std::int32_t* difs) {
    // Every active slot, filled or not: the search below reads only filled ones.
    const auto a = static_cast<std::uint64_t>(active_);
    for (std::uint64_t i = 0; i < a; ++i) {
        const std::uint64_t ti = slot(first, i);
        for (std::uint64_t j = 0; j < a; ++j) {
            const std::uint64_t tj = slot(first + 1, j);
            sums[i * depth_ + j] = ti + tj;
            // The low halves are subtracted modulo 2^32 and read as signed: 100 and 130 give -30.
            difs[i * depth_ + j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(ti) - static_cast<std::uint32_t>(tj));
        }
    }
}

void Multihit::remove(std::uint64_t c, std::int32_t i) {
    std::int32_t& n = count_[c];
    // Older hits close the gap, which keeps the order; i must be below the count.
    for (std::int32_t k = i; k + 1 < n; ++k) slot(c, static_cast<std::uint64_t>(k)) = slot(c, static_cast<std::uint64_t>(k) + 1);
    --n;
}

bool Multihit::process(std::uint32_t c, std::int32_t g, std::uint64_t t) {
    // Bounding g by whole groups of four keeps x1 + 3 a valid channel.
    if (c >= channels_ || g < 0 || static_cast<std::uint64_t>(g) >= channels_ / 4) return false;

    // Store newest first. One old hit at most leaves per call, by age or by the depth.
    std::int32_t& n = count_[c];
    if (n == 0) {
        n = 1;
    } else {
        const std::uint64_t oldest = slot(c, static_cast<std::uint64_t>(n) - 1);
        // With active_ 3 and three hits held, keep is 2: the shift overwrites the oldest, running
        // from the far end so that no kept hit is lost.
        const std::int32_t keep = (t - oldest >= kMaxAge || n >= active_) ? n - 1 : n;
        for (std::int32_t k = keep; k > 0; --k) slot(c, static_cast<std::uint64_t>(k)) = slot(c, static_cast<std::uint64_t>(k) - 1);
        n = keep + 1;
    }
    slot(c, 0) = t;

    const std::uint64_t x1 = 4 * static_cast<std::uint64_t>(g);
    const std::uint64_t dd = depth_ * depth_;
    fill_pairs(x1, pair_sum_.get(), pair_dif_.get());
    fill_pairs(x1 + 2, pair_sum_.get() + dd, pair_dif_.get() + dd);
    if (count_[x1] == 0) return false;

    // Every combination, newest hits first; on equal totals the first met stays.
    const std::int32_t na = count_[x1], nb = count_[x1 + 1], nc = count_[x1 + 2], nd = count_[x1 + 3];
    std::uint64_t best = ~std::uint64_t{0};
    bool found = false;
    for (std::int32_t a = 0; a < na; ++a) {
        for (std::int32_t b = 0; b < nb; ++b) {
            const std::uint64_t xi = static_cast<std::uint64_t>(a) * depth_ + static_cast<std::uint64_t>(b);
            if (!in_window(pair_dif_[xi], ap_.dif1_min, ap_.dif1_max)) continue;
            const std::uint64_t xs = pair_sum_[xi];
            for (std::int32_t cc = 0; cc < nc; ++cc) {
                for (std::int32_t d = 0; d < nd; ++d) {
                    // The second pair's square starts at dd: with depth_ 3, cc 1 and d 2 this is 9
                    // + 3 + 2 = 14.
                    const std::uint64_t yi = dd + static_cast<std::uint64_t>(cc) * depth_ + static_cast<std::uint64_t>(d);
                    if (!in_window(pair_dif_[yi], ap_.dif2_min, ap_.dif2_max)) continue;
                    const std::uint64_t ys = pair_sum_[yi];
                    const auto sum_dif = static_cast<std::int32_t>(static_cast<std::uint32_t>(xs) - static_cast<std::uint32_t>(ys));
                    if (!in_window(sum_dif, ap_.sum_dif_min, ap_.sum_dif_max)) continue;
                    const std::uint64_t total = xs + ys;
                    // The smallest sum of the four times wins, so an older combination met later
                    // can still replace a newer one.
                    if (total < best) {
                        best = total;
                        found = true;
                        chosen_[0] = a;
                        chosen_[1] = b;
                        chosen_[2] = cc;
                        chosen_[3] = d;
                    }
                }
            }
        }
    }
    // The hits stay stored, so a later call can still complete a combination.
    if (!found) return false;

    for (std::uint64_t k = 0; k < 4; ++k) {
        // Read before remove(), which moves the next older hit into this slot. Only the four hits
        // used leave their channels.
        cache_.hit_time[k] = slot(x1 + k, static_cast<std::uint64_t>(chosen_[k]));
        remove(x1 + k, chosen_[k]);
    }
    return true;
}

}  // namespace dp0
