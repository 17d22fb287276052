#pragma once
// Reference measurement of the processing chain: a TDC element of a channel that names a
// reference channel leaves with the time since the last time recorded for that reference;
// elements of channels without one only record their time. A decorator family for
// DataElementAcceptorUniversal.
//
// Thread: decoding thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "dp/chain/DataElementAcceptor.h"
#include "dp/chain/ExposureFollower.h"

namespace dp2 {

template <class Base>
class DataElementAcceptorDecoRefMeasurement final : public Base, public dp::iExposureFollower {
public:
    static constexpr std::uint32_t kChannels = 16;

    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::uint32_t channels;                     // always 16; more are not kept
        std::map<std::uint32_t, std::int32_t> pairs;  // channel -> its reference channel
    };

    // Only references 0 to 15 count; anything else leaves the channel without reference.
    explicit DataElementAcceptorDecoRefMeasurement(InitParam p) : Base(std::move(p.next))
    {
        const std::uint32_t n = p.channels < kChannels ? p.channels : kChannels;
        for (std::uint32_t c = 0; c < n; ++c) {
            const auto it = p.pairs.find(c);
            if (it != p.pairs.end() && it->second >= 0 && static_cast<std::uint32_t>(it->second) < kChannels)
                refs[c].reference = it->second;
        }
    }

    using Base::accept_element;

    // A time recorded in one exposure times no element of another: every reference starts
    // empty again where the stream's exposure begins and ends (the sink tells).
    void exposure_bound() override { forget_times(); }

    // The element records its time both in its own channel and in its reference, so a
    // reference's recorded time is that of the last element of it or of any channel naming
    // it.
    void accept_element(dp::TdcDataElement& e) override
    {
        // No channel above 15 has a reference: consumed without a trace.
        if (e.channel >= kChannels) return;
        Ref& own = refs[e.channel];
        const std::int32_t r = own.reference;
        if (static_cast<std::uint64_t>(r) != e.channel) own.record(e.time);
        if (r < 0) return;
        Ref& ref = refs[r];
        const std::uint64_t t = e.time;
        // The first element routed to a reference that has recorded nothing only records.
        if (!ref.filled) {
            ref.record(t);
            return;
        }
        // An element before the recorded time has no time since it (the difference would
        // wrap to about 2^64): it records its time and goes no further.
        const bool before = t < ref.value;
        e.time = t - ref.value;
        ref.value = t;
        if (before) return;
        Base::accept_element(e);
    }

    std::string get_description() override { return "[ref measurement] -> " + Base::next().get_description(); }

private:
    struct Ref {
        std::int32_t reference = -1;  // channel whose recorded time this channel's elements use
        bool filled = false;          // a time has been recorded
        std::uint64_t value = 0;      // the recorded time

        void record(std::uint64_t t)
        {
            value = t;
            filled = true;
        }
    };

    void forget_times()
    {
        for (Ref& r : refs) {
            r.filled = false;
            r.value = 0;
        }
    }

    Ref refs[kChannels];
};

using RefMeasurement = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoRefMeasurement>;

}  // namespace dp2
