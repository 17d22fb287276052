// The quadruple processors of the built-in decoding loops.
#include "dp/loop/QuadrupleProcessors.h"

#include <cstdlib>

namespace dp0 {

namespace {

// Collects the end times of delay-line detectors hit by hit and tests a set once its ends are all
// present. The single-detector processor keeps a tag per end and accepts tags within a tolerance,
// while the four-quadrant and high-resolution ones keep a bit mask of channels that a new tag
// resets. These two share QuadrupleBase, where compute() must run before differences_fit() and
// passes() so that the windows see the current times. An accepted set goes to the shared cache and
// its presence bits are cleared, so its hits are not used twice.
inline std::int32_t cut32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
// Subtracts the smaller from the larger, since an unsigned 3 - 5 would wrap.
inline std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }
constexpr std::uint64_t kMaxDifference = 0x7FFFFFFFu;

// |a - b| of two signed 32-bit differences, without overflow.
inline std::int64_t dev(std::int32_t a, std::int32_t b) {
    return std::llabs(static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b));
}

// |d| of a difference of two sums taken as a signed 64-bit value.
inline std::uint64_t magnitude(std::uint64_t d) {
    // 5 - 8 arrives as a wrapped value that reads as -3; subtracting it from zero gives 3.
    return static_cast<std::int64_t>(d) < 0 ? std::uint64_t{0} - d : d;
}

}  // namespace

void QuadrupleBase::compute() {
    const std::uint64_t* t = hit_time;
    dif1 = cut32(t[0] - t[1]);
    dif2 = cut32(t[2] - t[3]);
    // The unsigned steps may wrap on the way without harm to the result. Times 100, 104, 90 and
    // 110 give dif1 -4, dif2 -20, sum_dif 4 and sum 404.
    sum_dif = cut32(t[0] + t[1] - t[2] - t[3]);
    sum = t[0] + t[1] + t[2] + t[3];
}

bool QuadrupleBase::differences_fit() const {
    // Works on the uncut times: a difference of 2^32 + 5 is cut to 5 in dif1 and could pass a
    // window there.
    return abs_diff(hit_time[0], hit_time[1]) <= kMaxDifference && abs_diff(hit_time[2], hit_time[3]) <= kMaxDifference;
}

// ---- one detector ----

QuadrupleProcessor2D::QuadrupleProcessor2D(std::uint8_t channel_length, const ChannelRoleTable& map,
                                           ToT_CorrectionTable& table, const DldParams& dld, ResultCache& cache)
    : map_(map),
      table_(table),
      tolerance_(static_cast<std::uint32_t>(dld.rawdata_mode_startctr_tolerance)),
      tot_mode_(channel_length == 6),
      ap_(dld.aperture[0]),
      cache_(cache) {}

bool QuadrupleProcessor2D::process_edge(std::uint32_t channel, std::uint64_t time, std::uint64_t tag) {
    // process_data() has already refused map entries above 3, so the mask changes no index.
    const unsigned i = static_cast<unsigned>(map_[channel]) & 3u;
    const auto bit = static_cast<std::uint8_t>(1u << i);
    Set& set = work_;
    Slot& s = set.slots[i];
    const std::uint32_t e = edge & 1u;
    const bool other_edge = e != ((set.edge_bits >> i) & 1u);
    if (other_edge && static_cast<std::uint32_t>(abs_diff(tag, s.tag)) <= tolerance_) {
        // The table entry is the end index, not the TDC channel.
        std::uint64_t corrected;
        if (table_.correct(i, s.time, time, corrected)) {
            // The slot keeps its first edge and tag; only the corrected time goes to the set, and
            // check_quadruples() compares the first edge's tag.
            set.end_time[i] = corrected;
            set.present |= bit;
        } else {
            // A refused correction makes the new edge the stored one, under the tag already there,
            // and leaves the end's presence bit as it was.
            s.time = time;
            set.edge_bits = static_cast<std::uint8_t>((set.edge_bits & ~bit) | (e << i));
        }
    } else {
        // The same edge again, or a tag beyond the tolerance, starts a new measurement of this
        // end.
        s = Slot{time, tag};
        set.edge_bits = static_cast<std::uint8_t>((set.edge_bits & ~bit) | (e << i));
    }
    return check_quadruples();
}

void QuadrupleProcessor2D::swap_in(std::uint32_t s) {
    // Parking comes first, because loading the other set overwrites work_.
    parked_[current_] = work_;
    work_ = parked_[s];
    current_ = s;
}

// ---- four quadrants ----

bool QuadrupleProcessor4Q::process_data(std::uint32_t channel, std::uint64_t time, std::uint64_t tag) {
    // Channel 21 becomes 5, which is end 1 of quadrant 1.
    const std::uint32_t c = channel % 16;
    QuadrupleBase* const quads = quads_.data() + 4 * sub_;
    std::uint32_t& present = present_[sub_];
    QuadrupleBase& q = quads[c / 4];
    // A new start drops the partial sets of every quadrant, not only this one.
    if (q.tag != tag) {
        q.tag = tag;
        present = 1u << c;
    } else {
        present |= 1u << c;
    }
    q.hit_time[c % 4] = time;

    for (std::uint32_t n = 0; n < 4; ++n) {
        const std::uint32_t bits = 15u << (4 * n);
        // All quadrants are looked at on each hit and the lowest one that passes wins. A complete
        // set that was refused keeps its bits and is tested again on the next hit.
        if ((present & bits) != bits) continue;
        QuadrupleBase& r = quads[n];
        r.compute();
        if (!r.differences_fit() || !r.passes(ap_[n])) continue;
        quadrant_ = n;
        // The event time is the sum of the four end times, not their mean.
        cache_.time = r.sum;
        cache_.dif1 = r.dif1;
        cache_.dif2 = r.dif2;
        cache_.sum_dif = r.sum_dif;
        for (int k = 0; k < 4; ++k) cache_.hit_time[k] = r.hit_time[k];
        // Only this quadrant's bits go; another quadrant's partial set stays.
        present &= ~bits;
        return true;
    }
    return false;
}

std::vector<std::int32_t> QuadrupleProcessor4Q::get_sum_difs() const {
    std::vector<std::int32_t> r;
    // Includes values of sets that were refused, and 0 for a quadruple not computed yet.
    for (std::uint32_t n = 0; n < 4; ++n) r.push_back(quads_[4 * sub_ + n].sum_dif);
    return r;
}

// ---- high resolution ----

void QuadrupleProcessor2DHR::store(std::uint32_t channel, std::uint64_t time, std::uint64_t tag) {
    const std::uint32_t c = channel % 16;
    QuadrupleBase& q = quads_[c / 4];
    if (q.tag == tag) {
        present_ |= 1u << c;
    } else {
        // All four quadruples carry the same tag, so comparing the one that was hit is enough to
        // notice a new start.
        for (auto& each : quads_) each.tag = tag;
        present_ = 1u << c;
    }
    q.hit_time[c % 4] = time;
}

bool QuadrupleProcessor2DHR::process_data(std::uint32_t channel, std::uint64_t time, std::uint64_t tag) {
    store(channel, time, tag);
    // With the mean as time source only channels 0 to 11 are required; hits on 12 to 15 are stored
    // but not waited for.
    if ((present_ & required_) != required_) return false;

    QuadrupleBase* q = quads_.data();
    for (int n = 0; n < 3; ++n) {
        q[n].compute();
        if (!q[n].differences_fit()) return false;
    }
    for (int n = 0; n < 3; ++n)
        if (!q[n].passes(ap_)) return false;
    // Both deviations are taken from quadruple 0: values 100, 500 and 600 give 400 + 500 = 900 and
    // pass, while 100, 600 and 700 give 1100 and fail.
    if (dev(q[0].dif1, q[1].dif1) + dev(q[0].dif1, q[2].dif1) > kMaxDifDeviation) return false;
    if (dev(q[0].dif2, q[1].dif2) + dev(q[0].dif2, q[2].dif2) > kMaxDifDeviation) return false;
    const std::uint64_t s2 = magnitude(q[0].sum - q[2].sum), s1 = magnitude(q[0].sum - q[1].sum);
    const auto max_sum = static_cast<std::uint64_t>(kMaxSumDeviation);
    // Testing each deviation alone first keeps s1 + s2 from wrapping.
    if (s2 > max_sum || s1 > max_sum || s1 + s2 > max_sum) return false;

    // The mean of three values of one sign range; formed wide so it cannot overflow, and
    // rounded toward zero as the integer division does.
    const auto mean = [](std::int32_t a, std::int32_t b, std::int32_t c) {
        return static_cast<std::int32_t>((static_cast<std::int64_t>(a) + b + c) / 3);
    };
    // Neither process_data() nor process_data1() writes hit_time, so the cache keeps its earlier
    // values there.
    cache_.dif1 = mean(q[0].dif1, q[1].dif1, q[2].dif1);
    cache_.dif2 = mean(q[0].dif2, q[1].dif2, q[2].dif2);
    cache_.sum_dif = mean(q[0].sum_dif, q[1].sum_dif, q[2].sum_dif);
    if (source_ == FourthQuadruple) {
        q[3].compute();
        // The fourth quadruple gives only its sum; its differences are not held against the
        // windows.
        cache_.time = q[3].sum;
    } else {
        cache_.time = (q[0].sum + q[1].sum + q[2].sum) / 3;
    }
    // Reached only on success. After a refusal the bits stay, so a further hit with the same tag
    // replaces one end and the set is tested again.
    present_ = 0;
    return true;
}

bool QuadrupleProcessor2DHR::process_data1(std::uint32_t channel, std::uint64_t time, std::uint64_t tag) {
    store(channel, time, tag);
    // Hits of the other quadruples are stored too but do not count towards completion.
    if ((present_ & 0xFu) != 0xFu) return false;
    QuadrupleBase& q = quads_[0];
    q.compute();
    if (!q.differences_fit() || !q.passes(ap_)) return false;
    cache_.dif1 = q.dif1;
    cache_.dif2 = q.dif2;
    cache_.sum_dif = q.sum_dif;
    cache_.time = q.sum;
    present_ = 0;
    return true;
}

std::vector<std::int32_t> QuadrupleProcessor2DHR::get_sum_difs() const {
    std::vector<std::int32_t> r{quads_[0].sum_dif, quads_[1].sum_dif, quads_[2].sum_dif};
    // The fourth sum difference is listed only when that quadruple is the time source, since it is
    // not computed otherwise.
    if (source_ == FourthQuadruple) r.push_back(quads_[3].sum_dif);
    return r;
}

}  // namespace dp0
