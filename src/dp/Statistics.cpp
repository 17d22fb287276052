/*
 * Fills the per-exposure statistics record, summing blocks for a device index or placing single
 * elements for index 0.
 */
#include "dp/Statistics.h"

namespace stats {

void add_stats(std::uint32_t* r, unsigned d, const std::uint32_t* stat, const std::uint32_t* counts,
               std::uint32_t event_count) {
    if (d > kMaxDeviceIndex) return;
    for (unsigned k = 0; k < 16; ++k) r[16 * d + k] += stat[k];
    for (unsigned k = 0; k < 4; ++k) r[64 + 16 * d + k] += counts[k];
    r[128 + d] += stat[17];
    r[132 + d] += stat[16];
    // The count and words 20 to 28 are replaced, not summed: after two calls for one d they hold
    // the second call's values.
    r[136 + d] = event_count;
    for (unsigned k = 0; k < 9; ++k) r[140 + 16 * d + k] = stat[20 + k];
}

void set_stat(std::uint32_t* r, unsigned i, std::uint32_t v) {
    if (i < 16)
        r[i] = v;
    else if (i == 16)
        r[132] = v;
    else if (i == 17)
        r[128] = v;
    else if (i >= 20 && i <= 28)
        r[140 + (i - 20)] = v;
}

void set_exposure_end(std::uint32_t* r, const std::uint32_t* counts, std::uint32_t element_count) {
    for (unsigned k = 0; k < 4; ++k) r[64 + k] = counts[k];
    r[136] = element_count;
}

}  // namespace stats
