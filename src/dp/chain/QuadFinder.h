#pragma once
// Quad finder of the processing chain: turns the TDC hits of a two-dimensional delay-line
// detector (channels 0 and 1 the ends of the x line, 2 and 3 those of the y line) into one
// DLD element whenever the latest four hits lie inside the detector's aperture. Each stream
// sub-device has a set of its own, as in the built-in quadruple processor, so that the ends
// of two sub-devices never form one event; the sink tells it where the stream's exposure
// begins and ends, where every sub-device's set goes, so that no event joins two exposures'
// hits either.
//
// Thread: decoding thread only.

#include <cstdint>
#include <string>
#include <utility>

#include "device/Params.h"
#include "dp/chain/DataElementAcceptor.h"
#include "dp/chain/ExposureFollower.h"

namespace dp {

// The chain builder instantiates it over a small local callable type; nothing here depends
// on it.
template <class Hook>
class DataElementAcceptorDecoQuadFinder final : public DataElementAcceptorDeco, public iExposureFollower {
public:
    DataElementAcceptorDecoQuadFinder(std::unique_ptr<iDataElementAcceptor> next, const DldParams::Aperture& a)
        : DataElementAcceptorDeco(std::move(next)),
          dif1_min(a.dif1_min),
          dif1_max(a.dif1_max),
          dif2_min(a.dif2_min),
          dif2_max(a.dif2_max),
          sum_dif_min(a.sum_dif_min),
          sum_dif_max(a.sum_dif_max)
    {
    }

    using DataElementAcceptorDeco::accept_element;
    void accept_element(ControlSignExposureBegin& e) override
    {
        sets[subdevice].mask = 0;
        for (auto& c : counts) c = 0;
        next().accept_element(e);
    }
    // As at a begin, the set of the sub-device forms no event with a hit after its end.
    void accept_element(ControlSignExposureEnd& e) override
    {
        sets[subdevice].mask = 0;
        for (int k = 0; k < 4; ++k) e.counts[k] = counts[k];
        next().accept_element(e);
    }
    // Where the stream's exposure begins or ends, every sub-device's set goes: one that never
    // begins or ends, or that sends hits after its own end, keeps none into the next exposure
    // or measurement.
    void exposure_bound() override
    {
        for (Set& s : sets) s.mask = 0;
    }
    // Numbers from 16 up stand for sub-device 0, as in the sink.
    void accept_element(SubdeviceNumber& e) override
    {
        subdevice = e.number < kSubdevices ? e.number : 0;
        next().accept_element(e);
    }
    // The hit itself never goes on; only a complete, accepted set does.
    void accept_element(TdcDataElement& e) override
    {
        if (e.channel > 3) return;
        const auto c = static_cast<unsigned>(e.channel);
        Set& set = sets[subdevice];
        set.times[c] = e.time;
        set.mask |= 1u << c;
        ++counts[c];
        if (set.mask != 0xF) return;

        const std::uint64_t* times = set.times;
        const auto t0 = static_cast<std::uint32_t>(times[0]);
        const auto t1 = static_cast<std::uint32_t>(times[1]);
        const auto t2 = static_cast<std::uint32_t>(times[2]);
        const auto t3 = static_cast<std::uint32_t>(times[3]);
        const auto dif1 = static_cast<std::int32_t>(t0 - t1);
        const auto dif2 = static_cast<std::int32_t>(t2 - t3);
        const auto sum = static_cast<std::int32_t>(t0 + t1 - t2 - t3);
        // On failure the mask stays full: every later hit replaces its channel's time and the
        // four latest times are tested again.
        if (dif1 < dif1_min || dif1 >= dif1_max) return;
        if (dif2 < dif2_min || dif2 >= dif2_max) return;
        if (sum < sum_dif_min || sum >= sum_dif_max) return;

        set.mask = 0;
        // The completing hit gives the event its start counter and tag.
        DldDataElement out{e.start_counter, 0, times[0] + times[1] + times[2] + times[3], dif1, dif2, e.time_tag};
        next().accept_element(out);
    }
    std::string get_description() override { return "[quad finder] -> " + next().get_description(); }

private:
    static constexpr std::uint32_t kSubdevices = 16;
    struct Set {
        std::uint64_t times[4] = {};  // latest hit time per channel
        std::uint32_t mask = 0;       // bit k: channel k has a time not used yet
    };

    std::int32_t dif1_min, dif1_max, dif2_min, dif2_max, sum_dif_min, sum_dif_max;
    std::uint32_t counts[4] = {};   // hits per channel since the exposure began
    Set sets[kSubdevices];
    std::uint32_t subdevice = 0;
};

}  // namespace dp
