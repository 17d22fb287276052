// The element-acceptor interface: forwarding of the two decorator bases, the routing of the
// four-element forms, and chain descriptions.
#include <gtest/gtest.h>

#include <memory>

#include "dp/chain/DataElementAcceptor.h"
#include "dp/chain/DecoArithmetic.h"
#include "support/element_recorder.h"

namespace {

using dptest::AnyElement;
using dptest::ElementRecorder;

// Hand-written decorator that marks every single TDC and DLD element it handles itself.
class MarkingDeco final : public dp::DataElementAcceptorDeco {
public:
    using DataElementAcceptorDeco::DataElementAcceptorDeco;
    using DataElementAcceptorDeco::accept_element;
    // The added 1000 is a trace that this override ran: a time that reaches the sink without it
    // took another route.
    void accept_element(dp::TdcDataElement& e) override
    {
        e.time += 1000;
        next().accept_element(e);
    }
    void accept_element(dp::DldDataElement& e) override
    {
        e.time += 1000;
        next().accept_element(e);
    }
    std::string get_description() override { return "[marking] -> " + next().get_description(); }
};

// The same marking as a family of the universal framework.
template <class Base>
class Marking final : public Base {
public:
    // The filler handed to DataElementAcceptorUniversal sets add in this struct, and the
    // constructor then copies it to add_, so the filling has to come before construction.
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::uint64_t add;
    };
    explicit Marking(InitParam p) : Base(std::move(p.next)), add_(p.add) {}
    using Base::accept_element;
    void accept_element(dp::TdcDataElement& e) override
    {
        e.time += add_;
        Base::accept_element(e);
    }
    void accept_element(dp::DldDataElement& e) override
    {
        e.time += add_;
        Base::accept_element(e);
    }
    // Base is a template parameter, so next() needs the qualifier: an unqualified call would not
    // be looked up in the base class.
    std::string get_description() override { return "[marking] -> " + Base::next().get_description(); }

private:
    std::uint64_t add_;
};

template <class Base>
class Silent final : public Base {
public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
    };
    explicit Silent(InitParam p) : Base(std::move(p.next)) {}
    std::string get_description() override { return "[silent] -> " + Base::next().get_description(); }
};

class SilentDeco final : public dp::DataElementAcceptorDeco {
public:
    using DataElementAcceptorDeco::DataElementAcceptorDeco;
    std::string get_description() override { return "[silent] -> " + next().get_description(); }
};

// The four times are consecutive from t0, so a lost, doubled or swapped element shows in the
// recorded list; the other fields stay zero.
template <class E>
void send_four(dp::iDataElementAcceptor& a, std::uint64_t t0)
{
    E e[4] = {};
    for (int k = 0; k < 4; ++k) e[k].time = t0 + static_cast<std::uint64_t>(k);
    a.accept_element(e[0], e[1], e[2], e[3]);
}

// Picks the elements of one type in arrival order; how they were interleaved with other types is
// not visible here.
template <class E>
std::vector<std::uint64_t> times(const ElementRecorder& r)
{
    std::vector<std::uint64_t> t;
    for (const auto& e : r.only<E>()) t.push_back(e.time);
    return t;
}

TEST(DataElementAcceptor, FourElementCallOnDecoBypassesTheMembersOwnSingleForm)
{
    auto rec = std::make_unique<ElementRecorder>();
    // Taken before the move below, because rec is null afterwards. The recorder then belongs to
    // the chain, so r may be used only while deco lives.
    ElementRecorder& r = *rec;
    MarkingDeco deco(std::move(rec));

    send_four<dp::TdcDataElement>(deco, 10);
    send_four<dp::DldDataElement>(deco, 20);

    // The inherited four-element form hands each element straight to the next acceptor, so the
    // times stay 10 to 13. Had it gone through the override above, they would be 1010 to 1013.
    EXPECT_EQ(times<dp::TdcDataElement>(r), (std::vector<std::uint64_t>{10, 11, 12, 13}));
    EXPECT_EQ(times<dp::DldDataElement>(r), (std::vector<std::uint64_t>{20, 21, 22, 23}));
    // Arrived as single calls.
    EXPECT_EQ(r.tdc_quad_calls, 0);
    EXPECT_EQ(r.dld_quad_calls, 0);
}

TEST(DataElementAcceptor, FourElementCallOnUniversalPassesEachThroughTheFamily)
{
    auto rec = std::make_unique<ElementRecorder>();
    ElementRecorder& r = *rec;
    int fills = 0;
    // The filler takes auto& because InitParam is nested in Marking<Base>, and the framework
    // chooses that Base.
    dp::DataElementAcceptorUniversal<Marking> deco(std::move(rec), [&fills](auto& p) {
        ++fills;
        p.add = 1000;
    });
    EXPECT_EQ(fills, 1);

    send_four<dp::TdcDataElement>(deco, 10);
    send_four<dp::DldDataElement>(deco, 20);

    // Each element is marked exactly once: 10 becomes 1010, not 2010, although the four-element
    // call is split into single ones on the way.
    EXPECT_EQ(times<dp::TdcDataElement>(r), (std::vector<std::uint64_t>{1010, 1011, 1012, 1013}));
    EXPECT_EQ(times<dp::DldDataElement>(r), (std::vector<std::uint64_t>{1020, 1021, 1022, 1023}));
    EXPECT_EQ(r.tdc_quad_calls, 0);
    EXPECT_EQ(r.dld_quad_calls, 0);
}

TEST(DataElementAcceptor, DecoratorsThatOverrideNothingPassEveryElementInOrder)
{
    const std::vector<AnyElement> all = dptest::one_of_each();
    // Pins the size of the list, so that a list that lost entries cannot pass the comparisons
    // below unnoticed.
    ASSERT_EQ(all.size(), 33u);

    auto rec1 = std::make_unique<ElementRecorder>();
    ElementRecorder& r1 = *rec1;
    SilentDeco deco(std::move(rec1));

    auto rec2 = std::make_unique<ElementRecorder>();
    ElementRecorder& r2 = *rec2;
    // Silent has no parameter besides next, so a null filler is enough.
    dp::DataElementAcceptorUniversal<Silent> universal(std::move(rec2), nullptr);

    for (const auto& e : all) {
        dptest::replay(deco, e);
        dptest::replay(universal, e);
    }
    EXPECT_EQ(r1.elements, all);
    EXPECT_EQ(r2.elements, all);
}

TEST(DataElementAcceptor, ChainDescriptionEndsWithTheSinksText)
{
    std::unique_ptr<dp::iDataElementAcceptor> chain = std::make_unique<ElementRecorder>();
    // The chain grows from the sink outwards: each step moves the present chain into a new head,
    // so the decorator added last is described first.
    chain = std::make_unique<SilentDeco>(std::move(chain));
    chain = std::make_unique<dp2::ModuloApplier>(std::move(chain), [](auto& p) { p.modulo = 100; });
    EXPECT_EQ(chain->get_description(), "[modulo] -> [silent] -> [data element acceptor]");
}

}  // namespace
