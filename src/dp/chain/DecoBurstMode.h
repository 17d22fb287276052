#pragma once
// Burst mode of the processing chain: reduces each burst of TDC hits on channels 0 to 3 to one
// element carrying the shifted sum of the burst's first `value` times (for a power-of-two
// count and matching shift, their mean). A decorator family for DataElementAcceptorUniversal.
//
// Thread: decoding thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "dp/chain/DataElementAcceptor.h"
#include "dp/chain/ExposureFollower.h"

namespace dp2 {

template <class Base>
class DataElementAcceptorDecoBurstMode final : public Base, public dp::iExposureFollower {
public:
    static constexpr std::uint32_t kChannels = 4;

    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::uint32_t max_period;
        std::uint32_t value;
        std::uint32_t shift;
    };
    explicit DataElementAcceptorDecoBurstMode(InitParam p)
        : Base(std::move(p.next)), max_period(p.max_period), value(p.value), shift(p.shift % 64)
    {
    }

    using Base::accept_element;

    // No burst joins hits of two exposures: where the stream's exposure begins or ends (the
    // sink tells), every channel leaves its burst, and one that has had a hit opens a burst
    // with its next one, whatever its time. Only a channel's first hit since the chain was
    // built is measured from time 0.
    void exposure_bound() override
    {
        for (Channel& c : channels) c = Channel{.opens = c.received, .received = c.received};
    }

    // Hits on channels 0 to 3 are consumed; only the burst elements made from them go on.
    void accept_element(dp::TdcDataElement& e) override
    {
        last_start_counter = e.start_counter;
        last_time_tag = e.time_tag;
        // Channels without burst state pass untouched, as in the built-in loop.
        if (e.channel >= kChannels) {
            Base::accept_element(e);
            return;
        }
        Channel& s = channels[e.channel];
        const std::uint64_t diff = e.time - s.last_time;  // the first hit is measured from 0
        s.last_time = e.time;
        s.received = true;
        if (!s.in_burst) {
            // Strictly longer than the period opens a burst ...
            if (diff > max_period || s.opens) {
                s.in_burst = true;
                s.opens = false;
                s.sum = e.time;
            }
            return;
        }
        // ... while a gap of exactly the period already ends one; the closing hit is not
        // counted and opens nothing. A cut-short burst is dropped unless one hit was asked for.
        if (diff >= max_period) {
            if (value == 1)
                emit(static_cast<std::uint32_t>(e.channel), s);
            else
                end_burst(s);
            return;
        }
        s.sum += e.time;
        if (++s.hits == value) emit(static_cast<std::uint32_t>(e.channel), s);
    }

    std::string get_description() override { return "[burst] -> " + Base::next().get_description(); }

private:
    struct Channel {
        bool in_burst = false;
        bool opens = false;     // the next hit opens a burst, whatever its time
        bool received = false;  // a hit has come since the chain was built
        std::uint32_t hits = 1;        // hits of the open burst, its opening hit included
        std::uint64_t last_time = 0;
        std::uint64_t sum = 0;         // set when the burst opens
    };

    static void end_burst(Channel& s)
    {
        s.hits = 1;
        s.in_burst = false;
    }

    // Carries the start counter and tag of the last TDC element of any channel.
    void emit(std::uint32_t channel, Channel& s)
    {
        dp::TdcDataElement out{last_start_counter, channel, s.sum >> shift, last_time_tag};
        end_burst(s);
        Base::accept_element(out);
    }

    std::uint32_t max_period;
    std::uint32_t value;
    std::uint32_t shift;  // already taken modulo 64
    Channel channels[kChannels];
    std::uint64_t last_start_counter = 0;
    std::uint32_t last_time_tag = 0;
};

using BurstMode = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoBurstMode>;

}  // namespace dp2
