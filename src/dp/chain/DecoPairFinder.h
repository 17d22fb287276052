#pragma once
// Pair finder of the processing chain: turns the TDC hits of the two ends of a one-dimensional
// delay line into DLD elements, x the time difference (even slot minus odd slot) and time the
// sum of the two hit times. A decorator family for DataElementAcceptorUniversal.
//
// The sign is the opposite of the built-in loop's pair processor (odd minus even).
//
// Each stream sub-device has pairs of its own, numbered on from the previous sub-device's as
// the built-in loop numbers them (16 pairs per sub-device of 32 channels), so the lines of
// several sub-devices stay apart in y and never pair with each other. A sub-device's half
// pairs go at its own exposure begin and end, and every sub-device's where the stream's
// exposure begins and ends (the sink tells), so no pair joins two exposures' hits.
//
// Thread: decoding thread only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dp/chain/DataElementAcceptor.h"
#include "dp/chain/ExposureFollower.h"

namespace dp2 {

template <class Base>
class DataElementAcceptorDecoPairFinder final : public Base, public dp::iExposureFollower {
public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::vector<std::uint32_t> channel_map;  // slot of each TDC channel of a sub-device
        std::int32_t lower;                      // window of the difference: lower <= d < upper
        std::int32_t upper;
    };
    explicit DataElementAcceptorDecoPairFinder(InitParam p)
        : Base(std::move(p.next)),
          channel_map(std::move(p.channel_map)),
          times(kSubdevices * channel_map.size(), 0),
          flags(kSubdevices * (channel_map.size() / 2), 0),
          lower(p.lower),
          upper(p.upper)
    {
    }

    using Base::accept_element;

    // Numbers from 16 up stand for sub-device 0, as in the sink.
    void accept_element(dp::SubdeviceNumber& e) override
    {
        subdevice = e.number < kSubdevices ? e.number : 0;
        Base::accept_element(e);
    }

    // A half pair of the sub-device pairs with no hit from the other side of its exposure's
    // begin or end.
    void accept_element(dp::ControlSignExposureBegin& e) override
    {
        drop_half_pairs();
        Base::accept_element(e);
    }
    void accept_element(dp::ControlSignExposureEnd& e) override
    {
        drop_half_pairs();
        Base::accept_element(e);
    }
    void exposure_bound() override { std::fill(flags.begin(), flags.end(), std::uint8_t{0}); }

    // Hits are consumed; only accepted pairs go on.
    void accept_element(dp::TdcDataElement& e) override
    {
        if (e.channel >= channel_map.size()) return;
        const std::uint32_t s = channel_map[e.channel];
        const std::size_t pairs = channel_map.size() / 2;
        // A slot without a partner (past the last full pair) has nowhere to go.
        if (s / 2 >= pairs) return;
        const std::size_t k = subdevice * pairs + s / 2;
        const std::size_t even_slot = 2 * k;
        times[even_slot + s % 2] = e.time;
        flags[k] |= static_cast<std::uint8_t>(1u << (s % 2));
        if (flags[k] != 3) return;
        const std::uint64_t even = times[even_slot];
        const std::uint64_t odd = times[even_slot + 1];
        const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(even - odd));
        // Outside the window both slots stay marked: the next hit on either is tested again
        // against the other's stored time.
        if (d < lower || d >= upper) return;
        flags[k] = 0;
        const auto y = static_cast<std::int32_t>(subdevice * kPairsPerSubdevice + s / 2);
        // The completing hit gives the event its start counter and tag, as in the quad finder.
        dp::DldDataElement out{e.start_counter, 0, even + odd, d, y, e.time_tag};
        Base::accept_element(out);
    }

    std::string get_description() override { return "[pair finder] -> " + Base::next().get_description(); }

private:
    static constexpr std::uint32_t kSubdevices = 16;
    static constexpr std::uint32_t kPairsPerSubdevice = 16;

    void drop_half_pairs()
    {
        const std::size_t pairs = channel_map.size() / 2;
        std::fill_n(flags.begin() + static_cast<std::ptrdiff_t>(subdevice * pairs), pairs, std::uint8_t{0});
    }

    std::vector<std::uint32_t> channel_map;
    std::uint32_t subdevice = 0;
    std::vector<std::uint64_t> times;  // latest hit time per slot, sub-device by sub-device
    std::vector<std::uint8_t> flags;   // per pair: bit 0 even slot hit, bit 1 odd slot hit
    std::int32_t lower;
    std::int32_t upper;
};

using PairFinder = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoPairFinder>;

}  // namespace dp2
