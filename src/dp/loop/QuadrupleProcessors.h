#pragma once
// Quadruple processors of the built-in decoding loops: they collect the four end hits of a
// two-dimensional delay-line detector (X1, X2, Y1, Y2), delivered as separate TDC hits, and
// turn one complete, consistent set into differences and a time in the shared ResultCache.
// Decoding thread only.

#include <cstdint>
#include <vector>

#include "device/Params.h"
#include "dp/loop/Multihit.h"
#include "dp/calib/ToTCorrection.h"

namespace dp0 {

// One detector of four channels, found through the quadruple channel map, with an optional
// time-over-threshold correction of each end.
class QuadrupleProcessor2D {
public:
    // channel_length: bits of the stream's channel field; 6 selects time-over-threshold mode.
    // The map gives each TDC channel its end (0 X1, 1 X2, 2 Y1, 3 Y2); any other entry marks
    // a channel of no end, whose hits belong to no set.
    QuadrupleProcessor2D(std::uint8_t channel_length, const ChannelRoleTable& map, ToT_CorrectionTable& table,
                         const DldParams& dld, ResultCache& cache);

    // Stores the hit and tests the set; true when a complete set passed the windows. A
    // channel outside the map, or of no end, is dropped: taking it as an end would replace a
    // real end's time with a stray hit.
    bool process_data(std::uint32_t channel, std::uint64_t time, std::uint64_t tag) {
        if (channel >= map_.size() || static_cast<std::uint32_t>(map_[channel]) > 3u) return false;
        if (tot_mode_) return process_edge(channel, time, tag);
        // Inline: three hits of four only store themselves.
        const unsigned i = static_cast<unsigned>(map_[channel]);
        Set& set = work_;
        set.end_time[i] = time;
        set.slots[i].tag = tag;
        set.present = static_cast<std::uint8_t>(set.present | (1u << i));
        return set.present == 15 && check_quadruples();
    }
    // Inline as well: it runs once per complete set, and the hit that completes it has the
    // set's fields at hand.
    bool check_quadruples() {
        Set& set = work_;
        if (set.present != 15) return false;
        const std::uint64_t tag0 = set.slots[0].tag;
        for (int k = 1; k < 4; ++k) {
            const std::uint64_t tag = set.slots[k].tag;
            if ((tag > tag0 ? tag - tag0 : tag0 - tag) > tolerance_) return false;
        }
        const std::uint64_t t0 = set.end_time[0], t1 = set.end_time[1], t2 = set.end_time[2], t3 = set.end_time[3];
        const auto dif1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(t0 - t1));
        const auto dif2 = static_cast<std::int32_t>(static_cast<std::uint32_t>(t2 - t3));
        const auto sum_dif = static_cast<std::int32_t>(static_cast<std::uint32_t>(t0 + t1 - t2 - t3));
        cache_.dif1 = dif1;
        cache_.dif2 = dif2;
        cache_.sum_dif = sum_dif;
        // A refused set stays complete: the next hit on any end replaces that end and it is
        // tested again.
        if (!in_window(sum_dif, ap_.sum_dif_min, ap_.sum_dif_max) || !in_window(dif1, ap_.dif1_min, ap_.dif1_max) ||
            !in_window(dif2, ap_.dif2_min, ap_.dif2_max))
            return false;
        // Only an accepted set's times are read from the cache.
        cache_.hit_time[0] = t0;
        cache_.hit_time[1] = t1;
        cache_.hit_time[2] = t2;
        cache_.hit_time[3] = t3;
        drop_partial();
        return true;
    }
    // Drops the current sub-device's partial set: no end present, and stored first edges
    // match no later start.
    void drop_partial() {
        work_.present = 0;
        for (auto& s : work_.slots) s.tag = ~std::uint64_t{0};
    }
    // The stream sub-device whose hits follow (numbers from 16 up are sub-device 0): each has
    // a set of its own, so that the ends of two sub-devices never form one event. Hits go to
    // the set last chosen; a caller chooses once per run of hits of one sub-device.
    void select_subdevice(std::uint32_t s) {
        s = s < kSubdevices ? s : 0;
        if (s != current_) swap_in(s);
    }

    // The edge (0 or 1) of the hit about to be processed, in time-over-threshold mode.
    std::uint32_t edge = 0;
    bool tot_mode() const { return tot_mode_; }
    std::uint8_t present() const { return work_.present; }
    // The time end i gives the current sub-device's set (the cache takes the four when the
    // set is complete).
    std::uint64_t end_time(unsigned i) const { return work_.end_time[i & 3u]; }

private:
    static constexpr std::uint32_t kSubdevices = 16;
    struct Slot {
        std::uint64_t time = 0;
        std::uint64_t tag = 0;
    };
    // One sub-device's ends: the time each end gives the set (corrected in time-over-threshold
    // mode) and the first edge stored for it.
    struct Set {
        std::uint64_t end_time[4] = {};
        Slot slots[4];
        std::uint8_t present = 0;    // bit i: end i has a time
        std::uint8_t edge_bits = 0;  // bit i: the edge of the one stored in slot i
    };

    // process_data in time-over-threshold mode.
    bool process_edge(std::uint32_t channel, std::uint64_t time, std::uint64_t tag);
    // Parks the chosen sub-device's set and takes sub-device s's.
    void swap_in(std::uint32_t s);

    const ChannelRoleTable& map_;
    ToT_CorrectionTable& table_;
    std::uint64_t tolerance_;
    bool tot_mode_;
    const DldParams::Aperture& ap_;
    ResultCache& cache_;
    // The chosen sub-device's set is worked on in place, so that a hit costs what it costs
    // with a single set; the others wait in `parked_` (entry `current_` is stale meanwhile).
    Set work_;
    std::uint32_t current_ = 0;
    Set parked_[kSubdevices];
};

// One quadruple of the four-quadrant and high-resolution processors. Channel c (taken modulo
// 16) is end c % 4 of quadruple c / 4.
struct QuadrupleBase {
    std::uint64_t hit_time[4] = {};
    std::uint64_t tag = 0;
    std::uint64_t sum = 0;
    std::int32_t dif1 = 0;
    std::int32_t dif2 = 0;
    std::int32_t sum_dif = 0;

    // Differences and sums of the four times, formed in 64-bit unsigned arithmetic and cut to
    // signed 32 bits.
    void compute();
    // Both line differences fit a signed 32-bit value.
    bool differences_fit() const;
    bool passes(const DldParams::Aperture& a) const {
        return in_window(sum_dif, a.sum_dif_min, a.sum_dif_max) && in_window(dif1, a.dif1_min, a.dif1_max) &&
               in_window(dif2, a.dif2_min, a.dif2_max);
    }
};

// A four-quadrant detector: four independent quadruples on 16 channels, each with its own
// window set. Each stream sub-device has quadruples of its own.
class QuadrupleProcessor4Q {
public:
    // apertures: the detector's first four apertures, one per quadrant.
    QuadrupleProcessor4Q(const DldParams::Aperture* apertures, ResultCache& cache)
        : ap_(apertures), quads_(4 * kSubdevices), cache_(cache) {}

    bool process_data(std::uint32_t channel, std::uint64_t time, std::uint64_t tag);
    // The sum difference last computed for each quadruple of the chosen sub-device, in
    // quadrant order.
    std::vector<std::int32_t> get_sum_difs() const;
    void end_of_measurement() {}

    // The stream sub-device whose hits follow (numbers from 16 up are sub-device 0), so that
    // the ends of two sub-devices never form one event and one sub-device's start counter drops
    // none of another's partial sets. A caller chooses once per run of hits of one sub-device.
    void select_subdevice(std::uint32_t s) { sub_ = s < kSubdevices ? s : 0; }
    // The loops drop the chosen sub-device's partial sets at its exposure's begin and end and
    // after every success.
    void clear_present() { present_[sub_] = 0; }
    std::uint32_t present() const { return present_[sub_]; }
    // Quadrant of the last result.
    std::uint32_t quadrant() const { return quadrant_; }

private:
    static constexpr std::uint32_t kSubdevices = 16;

    const DldParams::Aperture* ap_;
    std::vector<QuadrupleBase> quads_;  // sub-device s's four at 4s
    ResultCache& cache_;
    std::uint32_t sub_ = 0;
    std::uint32_t present_[kSubdevices] = {};  // bit c per channel
    std::uint32_t quadrant_ = 0;
};

// A high-resolution detector: three quadruples measure one position, the time comes from
// their mean or from a fourth quadruple.
class QuadrupleProcessor2DHR {
public:
    enum TimeSource : int { MeanOfPositionQuadruples = 0, FourthQuadruple = 1 };

    QuadrupleProcessor2DHR(const DldParams::Aperture& aperture, ResultCache& cache, TimeSource source)
        : ap_(aperture), quads_(4), cache_(cache), source_(source),
          required_(source == FourthQuadruple ? 0xFFFFu : 0x0FFFu) {}

    // The three position quadruples (and the fourth for its time), checked for consistency.
    bool process_data(std::uint32_t channel, std::uint64_t time, std::uint64_t tag);
    // Quadruple 0 alone.
    bool process_data1(std::uint32_t channel, std::uint64_t time, std::uint64_t tag);
    std::vector<std::int32_t> get_sum_difs() const;
    void end_of_measurement() {}

    // Tolerated deviations between the three measurements (sums of two absolute deviations).
    static constexpr std::int64_t kMaxDifDeviation = 999;
    static constexpr std::int64_t kMaxSumDeviation = 1999;

private:
    void store(std::uint32_t channel, std::uint64_t time, std::uint64_t tag);

    const DldParams::Aperture& ap_;
    std::vector<QuadrupleBase> quads_;
    ResultCache& cache_;
    TimeSource source_;
    std::uint32_t present_ = 0;  // bit c per channel
    std::uint32_t required_;
};

}  // namespace dp0
