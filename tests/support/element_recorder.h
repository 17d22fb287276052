#pragma once
// A recording member of the configurable pipeline's processing chain: it stands at the end
// of a chain under test (as the sink would) and keeps every element it receives, in order.
// The elements print readably in test failures.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "dp/chain/DataElementAcceptor.h"

namespace dptest {

#define ZT_DPTEST_ALT(T) , dp::T
using AnyElement = std::variant<std::monostate ZT_DP_ELEMENTS(ZT_DPTEST_ALT)>;
#undef ZT_DPTEST_ALT

class ElementRecorder final : public dp::iDataElementAcceptor {
public:
    std::vector<AnyElement> elements;
    int tdc_quad_calls = 0;  // four-element calls that reached this member as such
    int dld_quad_calls = 0;

#define ZT_DPTEST_RECORD(T) \
    void accept_element(dp::T& e) override { elements.emplace_back(e); }
    ZT_DP_ELEMENTS(ZT_DPTEST_RECORD)
#undef ZT_DPTEST_RECORD

    void accept_element(dp::TdcDataElement& a, dp::TdcDataElement& b, dp::TdcDataElement& c,
                        dp::TdcDataElement& d) override
    {
        ++tdc_quad_calls;
        iDataElementAcceptor::accept_element(a, b, c, d);
    }
    void accept_element(dp::DldDataElement& a, dp::DldDataElement& b, dp::DldDataElement& c,
                        dp::DldDataElement& d) override
    {
        ++dld_quad_calls;
        iDataElementAcceptor::accept_element(a, b, c, d);
    }
    // Answers as the sink does, so that a chain's description can be checked in full.
    std::string get_description() override { return "[data element acceptor]"; }

    // The elements of one type, in order.
    template <class E>
    std::vector<E> only() const
    {
        std::vector<E> out;
        for (const auto& a : elements)
            if (const E* e = std::get_if<E>(&a)) out.push_back(*e);
        return out;
    }
    void clear() { elements.clear(); }
};

// A decorator of type Universal (a DataElementAcceptorUniversal) in front of a recorder; `fill`
// sets the family's parameters.
template <class Universal>
struct DecoratorRig {
    ElementRecorder* rec;
    std::unique_ptr<Universal> deco;

    template <class Fill>
    explicit DecoratorRig(Fill fill)
    {
        auto r = std::make_unique<ElementRecorder>();
        rec = r.get();
        deco = std::make_unique<Universal>(std::move(r), fill);
    }
};

// Hands a copy of `e` to `a` and answers the copy as the member left it.
template <class E>
E feed(dp::iDataElementAcceptor& a, E e)
{
    a.accept_element(e);
    return e;
}

// Every element type once, with distinct field values, in slot order.
std::vector<AnyElement> one_of_each();

// Passes a recorded element to an acceptor.
void replay(dp::iDataElementAcceptor& a, const AnyElement& e);

// The elements of one_of_each() but those of the given types, in slot order.
template <class... Skipped>
std::vector<AnyElement> all_but()
{
    std::vector<AnyElement> out;
    for (const auto& e : one_of_each())
        if (!(std::holds_alternative<Skipped>(e) || ...)) out.push_back(e);
    return out;
}

// Every sample element but those of the rewritten types goes through `deco` unchanged and
// in order.
template <class... Rewritten>
void expect_others_pass(dp::iDataElementAcceptor& deco, ElementRecorder& rec)
{
    const std::vector<AnyElement> others = all_but<Rewritten...>();
    rec.clear();
    for (const auto& e : others) replay(deco, e);
    EXPECT_EQ(rec.elements, others);
}

std::string describe(const AnyElement& e);

}  // namespace dptest

// For gtest's failure messages (found by argument-dependent lookup).
namespace dp {
#define ZT_DPTEST_PRINT(T) \
    inline void PrintTo(const T& e, std::ostream* os) { *os << dptest::describe(dptest::AnyElement(e)); }
ZT_DP_ELEMENTS(ZT_DPTEST_PRINT)
#undef ZT_DPTEST_PRINT
}  // namespace dp
