#pragma once
// Start-counter clean-up decorators of the processing chain: they widen a wrapping counter of
// every TDC element to 64 bits so that it keeps growing across wrap-arounds.
//   level 0: the time field, wrap count from the counter-edge signs
//   level 1: the start counter, wrap count from the counter-edge signs
//   level 2: the time, by (epoch * 256 + start counter) * start period, for 8-bit counters
// Each is a decorator family for DataElementAcceptorUniversal. Thread: decoding thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "dp/CounterEdges.h"
#include "dp/chain/DataElementAcceptor.h"

namespace dp2 {

// The counter edges each stream sub-device has sent: every sub-device's counter is its own,
// restarted at that sub-device's exposure begin and master reset, as in the built-in loop.
// Every falling edge counts one period of the field; the rising edge between two falling
// edges takes the count over for the field's upper half, so a late element with its top bit
// set still gets the count of its period.
class SubdeviceCounterEdges {
public:
    // Numbers from 16 up stand for sub-device 0, as in the sink.
    void select(std::uint32_t number) { current_ = number < kSubdevices ? number : 0; }
    void restart() { falling_[current_] = rising_[current_] = 0; }
    void falling() { ++falling_[current_]; }
    void rising() { rising_[current_] = falling_[current_]; }
    // False until the current sub-device's first falling edge: the field is then left as it is.
    bool any() const { return falling_[current_] != 0; }
    std::uint64_t widen(std::uint64_t v, unsigned bits) const
    {
        return dp::widen_by_counter_edges(v, bits, falling_[current_], rising_[current_]);
    }

private:
    static constexpr std::uint32_t kSubdevices = 16;
    std::uint64_t falling_[kSubdevices] = {};
    std::uint64_t rising_[kSubdevices] = {};
    std::uint32_t current_ = 0;
};

// The sign handling shared by the edge wideners: they keep the counts in `edges` and widen
// their own element type with them.
template <class Base>
class CounterEdgeWidenerBase : public Base {
public:
    using Base::Base;
    using Base::accept_element;
    using Base::accept_elements;
    void accept_element(dp::SubdeviceNumber& e) override
    {
        edges.select(e.number);
        Base::accept_element(e);
    }
    void accept_element(dp::ControlSignExposureBegin& e) override
    {
        edges.restart();
        Base::accept_element(e);
    }
    // A master reset restarts the counter from 0 in the middle of an exposure.
    void accept_element(dp::ControlSignMasterRst& e) override
    {
        edges.restart();
        Base::accept_element(e);
    }
    void accept_element(dp::ControlSignCounterFallingEdge& e) override
    {
        edges.falling();
        Base::accept_element(e);
    }
    void accept_element(dp::ControlSignCounterRisingEdge& e) override
    {
        edges.rising();
        Base::accept_element(e);
    }

protected:
    SubdeviceCounterEdges edges;
};

// Levels 0 and 1: one mechanism over two fields.
template <class Base, std::uint64_t dp::TdcDataElement::*Field>
class StartCounterEdgeWidener : public CounterEdgeWidenerBase<Base> {
    using Widener = CounterEdgeWidenerBase<Base>;

public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::uint32_t bits;
    };
    // A width of 0 or of 64 and more has no top bit to test or no room above it: such a field
    // is left as it comes.
    explicit StartCounterEdgeWidener(InitParam p) : Widener(std::move(p.next)), bits(p.bits) {}

    using Widener::accept_element;
    using Widener::accept_elements;
    void accept_element(dp::TdcDataElement& e) override
    {
        if (this->edges.any()) e.*Field = this->edges.widen(e.*Field, bits);
        Base::accept_element(e);
    }
    void accept_elements(dp::TdcDataElement* e, std::size_t n) override
    {
        if (this->edges.any())
            for (std::size_t i = 0; i < n; ++i) e[i].*Field = this->edges.widen(e[i].*Field, bits);
        Base::accept_elements(e, n);
    }

protected:
    std::uint32_t bits;
};

template <class Base>
class DataElementAcceptorDecoStartCounterSCL0 final : public StartCounterEdgeWidener<Base, &dp::TdcDataElement::time> {
public:
    using StartCounterEdgeWidener<Base, &dp::TdcDataElement::time>::StartCounterEdgeWidener;
    std::string get_description() override { return "[start counter 0] -> " + Base::next().get_description(); }
};

template <class Base>
class DataElementAcceptorDecoStartCounterSCL1 final
    : public StartCounterEdgeWidener<Base, &dp::TdcDataElement::start_counter> {
public:
    using StartCounterEdgeWidener<Base, &dp::TdcDataElement::start_counter>::StartCounterEdgeWidener;
    std::string get_description() override { return "[start counter 1] -> " + Base::next().get_description(); }
};

// Sum-and-difference words: the counter edges extend the time above the bits it keeps, or
// the start counter where the words carry one, by the same rule as levels 0 and 1, so that
// these events keep growing across the hardware's wraps as hits do. Until a sub-device's
// first falling edge a run of elements passes untouched.
template <class Base>
class DataElementAcceptorDecoStartCounterDif final : public CounterEdgeWidenerBase<Base> {
    using Widener = CounterEdgeWidenerBase<Base>;

public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::uint32_t bits;          // width of the widened field
        bool start_counter = false;  // widen the start counter, not the time
    };
    explicit DataElementAcceptorDecoStartCounterDif(InitParam p)
        : Widener(std::move(p.next)), bits(p.bits), start_counter(p.start_counter)
    {
    }

    using Widener::accept_element;
    using Widener::accept_elements;
    void accept_element(dp::DldDataElement& e) override
    {
        if (this->edges.any()) widen(e);
        Base::accept_element(e);
    }
    void accept_elements(dp::DldDataElement* e, std::size_t n) override
    {
        if (this->edges.any())
            for (std::size_t i = 0; i < n; ++i) widen(e[i]);
        Base::accept_elements(e, n);
    }
    std::string get_description() override { return "[start counter dif] -> " + Base::next().get_description(); }

private:
    void widen(dp::DldDataElement& e) const
    {
        std::uint64_t& f = start_counter ? e.start_counter : e.time;
        f = this->edges.widen(f, bits);
    }

    std::uint32_t bits;
    bool start_counter;
};

// Level 2: two epochs, one for each half of an 8-bit start counter, so that elements arriving
// late across a wrap still land in their own epoch. Each row of the rule looks at the
// previous counter value as it was before this element.
template <class Base>
class DataElementAcceptorDecoStartCounterSCL2 final : public Base {
public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::uint32_t start_period;
    };
    explicit DataElementAcceptorDecoStartCounterSCL2(InitParam p)
        : Base(std::move(p.next)), start_period(p.start_period)
    {
    }

    using Base::accept_element;
    using Base::accept_elements;
    void accept_element(dp::ControlSignExposureBegin& e) override
    {
        high_epoch = 0;
        low_epoch = 0;
        previous = 0;
        Base::accept_element(e);
    }
    // A master reset restarts the counter from 0: the value before it is no wrap's evidence.
    void accept_element(dp::ControlSignMasterRst& e) override
    {
        previous = 0;
        Base::accept_element(e);
    }
    void accept_element(dp::TdcDataElement& e) override
    {
        place(e);
        Base::accept_element(e);
    }
    void accept_elements(dp::TdcDataElement* e, std::size_t n) override
    {
        for (std::size_t i = 0; i < n; ++i) place(e[i]);
        Base::accept_elements(e, n);
    }
    std::string get_description() override { return "[start counter 2] -> " + Base::next().get_description(); }

private:
    void place(dp::TdcDataElement& e)
    {
        const std::uint64_t c = e.start_counter;
        std::uint64_t epoch;
        if (c < 20) {
            if (previous > 230) ++low_epoch;
            epoch = low_epoch;
        } else if (c < 50) {
            epoch = low_epoch;
        } else if (c < 128) {
            if (previous <= 49) high_epoch = low_epoch;
            epoch = low_epoch;
        } else if (c <= 230) {
            if (previous <= 49) high_epoch = low_epoch;
            epoch = high_epoch;
        } else {
            if (previous <= 19)
                low_epoch = high_epoch;
            else if (previous <= 49)
                high_epoch = low_epoch;
            epoch = high_epoch;
        }
        e.time += ((epoch << 8) + c) * std::uint64_t{start_period};
        previous = c;
    }

    std::uint64_t high_epoch = 0;
    std::uint64_t low_epoch = 0;
    std::uint64_t previous = 0;
    std::uint32_t start_period;
};

using StartCounterSCL0 = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoStartCounterSCL0>;
using StartCounterSCL1 = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoStartCounterSCL1>;
using StartCounterSCL2 = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoStartCounterSCL2>;
using StartCounterDif = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoStartCounterDif>;

}  // namespace dp2
