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

// Levels 0 and 1: one mechanism over two fields. Every falling edge counts one period of the
// field; the rising edge between two falling edges takes the count over for the field's
// upper half, so a late element with its top bit set still gets the count of its period.
template <class Base, std::uint64_t dp::TdcDataElement::*Field>
class StartCounterEdgeWidener : public Base {
public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::uint32_t bits;
    };
    explicit StartCounterEdgeWidener(InitParam p)
        : Base(std::move(p.next)),
          bits(p.bits),
          // A width of 0 or of 64 and more has no top bit to test or no room above it: such a
          // field is left as it comes.
          half(p.bits >= 1 && p.bits < 64 ? std::uint64_t{1} << (p.bits - 1) : 0)
    {
    }

    using Base::accept_element;
    using Base::accept_elements;
    void accept_element(dp::ControlSignExposureBegin& e) override
    {
        rising_count = 0;
        falling_count = 0;
        Base::accept_element(e);
    }
    // A master reset restarts the counter from 0 in the middle of an exposure.
    void accept_element(dp::ControlSignMasterRst& e) override
    {
        rising_count = 0;
        falling_count = 0;
        Base::accept_element(e);
    }
    void accept_element(dp::ControlSignCounterFallingEdge& e) override
    {
        ++falling_count;
        Base::accept_element(e);
    }
    void accept_element(dp::ControlSignCounterRisingEdge& e) override
    {
        rising_count = falling_count;
        Base::accept_element(e);
    }
    // Until the first falling edge both counts are 0 and widening adds nothing: a stream that
    // carries no edge passes its batches through untouched.
    void accept_element(dp::TdcDataElement& e) override
    {
        if (half != 0 && falling_count != 0) widen(e);
        Base::accept_element(e);
    }
    void accept_elements(dp::TdcDataElement* e, std::size_t n) override
    {
        if (half != 0 && falling_count != 0)
            for (std::size_t i = 0; i < n; ++i) widen(e[i]);
        Base::accept_elements(e, n);
    }

protected:
    void widen(dp::TdcDataElement& e) const
    {
        std::uint64_t& f = e.*Field;
        f = dp::widen_by_counter_edges(f, bits, falling_count, rising_count);
    }

    std::uint64_t rising_count = 0;
    std::uint64_t falling_count = 0;
    std::uint32_t bits;
    std::uint64_t half;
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
// these events keep growing across the hardware's wraps as hits do.
template <class Base>
class DataElementAcceptorDecoStartCounterDif final : public Base {
public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::uint32_t bits;          // width of the widened field
        bool start_counter = false;  // widen the start counter, not the time
    };
    explicit DataElementAcceptorDecoStartCounterDif(InitParam p)
        : Base(std::move(p.next)), bits(p.bits), start_counter(p.start_counter)
    {
    }

    using Base::accept_element;
    using Base::accept_elements;
    void accept_element(dp::ControlSignExposureBegin& e) override
    {
        rising_count = falling_count = 0;
        Base::accept_element(e);
    }
    void accept_element(dp::ControlSignMasterRst& e) override
    {
        rising_count = falling_count = 0;
        Base::accept_element(e);
    }
    void accept_element(dp::ControlSignCounterFallingEdge& e) override
    {
        ++falling_count;
        Base::accept_element(e);
    }
    void accept_element(dp::ControlSignCounterRisingEdge& e) override
    {
        rising_count = falling_count;
        Base::accept_element(e);
    }
    void accept_element(dp::DldDataElement& e) override
    {
        widen(e);
        Base::accept_element(e);
    }
    void accept_elements(dp::DldDataElement* e, std::size_t n) override
    {
        if (falling_count != 0)
            for (std::size_t i = 0; i < n; ++i) widen(e[i]);
        Base::accept_elements(e, n);
    }
    std::string get_description() override { return "[start counter dif] -> " + Base::next().get_description(); }

private:
    void widen(dp::DldDataElement& e) const
    {
        std::uint64_t& f = start_counter ? e.start_counter : e.time;
        f = dp::widen_by_counter_edges(f, bits, falling_count, rising_count);
    }

    std::uint64_t rising_count = 0;
    std::uint64_t falling_count = 0;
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
