#pragma once
// The element-acceptor interface that every member of the configurable pipeline's
// processing chain implements, the forwarding base of hand-written decorators, and the
// framework on which the decorator families are written once as templates.
//
// Thread: everything here runs on the decoding thread only; nothing is thread-safe.

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "dp/chain/DataElements.h"

// The single-element types in the interface's slot order, split where the two four-element
// forms sit between them. X(type) is expanded once per type.
#define ZT_DP_ELEMENTS_BEFORE_QUADS(X) \
    X(ControlSignNop)                   \
    X(ControlSignExposureBegin)         \
    X(ControlSignStatBegin)             \
    X(ControlSignRamBegin)              \
    X(ControlSignExposureEnd)           \
    X(ControlSignMillisecondTick)       \
    X(ControlSignMasterRst)             \
    X(ControlSignDummyNop)              \
    X(ControlSignCounterFallingEdge)    \
    X(ControlSignCounterRisingEdge)     \
    X(ControlSignSubdeviceNumFollow)    \
    X(SubdeviceNumber)                  \
    X(TdcDataElement)                   \
    X(DldDataElement)

#define ZT_DP_ELEMENTS_AFTER_QUADS(X) \
    X(StatDataElement)                 \
    X(RamDataElement)                  \
    X(ErrorDataElement)                \
    X(ControlSignFrameStart)           \
    X(ControlSignFrameEnd)             \
    X(ControlSignLineStart)            \
    X(ControlSignLineEnd)              \
    X(LineDataElement)                 \
    X(DldPixelElement)                 \
    X(flim::PixelBeginWithMSB)         \
    X(flim::PixelBeginWithLSB)         \
    X(flim::LineEndWithMSB)            \
    X(flim::LineEndWithLSB)            \
    X(flim::PixelTimerOverflow)        \
    X(flim::FrameSign)                 \
    X(flim::EmptyPixel16)              \
    X(flim::Calibrate)                 \
    X(flim::Correct)                   \
    X(flim::EndOfLine)

#define ZT_DP_ELEMENTS(X)           \
    ZT_DP_ELEMENTS_BEFORE_QUADS(X) \
    ZT_DP_ELEMENTS_AFTER_QUADS(X)

namespace dp {

class NextLink;

class iDataElementAcceptor {
public:
    virtual ~iDataElementAcceptor() = default;

#define ZT_DP_PURE(T) virtual void accept_element(T& e) = 0;
    ZT_DP_ELEMENTS_BEFORE_QUADS(ZT_DP_PURE)

    // Four hits at once; unless a member says otherwise each goes through the member's own
    // single-element form, first to last.
    virtual void accept_element(TdcDataElement& a, TdcDataElement& b, TdcDataElement& c, TdcDataElement& d)
    {
        accept_element(a);
        accept_element(b);
        accept_element(c);
        accept_element(d);
    }
    virtual void accept_element(DldDataElement& a, DldDataElement& b, DldDataElement& c, DldDataElement& d)
    {
        accept_element(a);
        accept_element(b);
        accept_element(c);
        accept_element(d);
    }

    ZT_DP_ELEMENTS_AFTER_QUADS(ZT_DP_PURE)
#undef ZT_DP_PURE

    // A run of consecutive data elements, each handed on in order before anything else
    // arrives. Unless a member says otherwise each goes through the member's own
    // single-element form; a member that takes the run whole must do to every element
    // what its single form does, and hand the run on in the same order.
    virtual void accept_elements(TdcDataElement* e, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) accept_element(e[i]);
    }
    virtual void accept_elements(DldDataElement* e, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) accept_element(e[i]);
    }

    // The member's bracketed label, " -> " and the next member's description.
    virtual std::string get_description() = 0;

    // The member's link to the next one, for the chain builder; none for the chain's end.
    virtual NextLink* link() { return nullptr; }
};

// A member's link to the next member: it owns that member and hands it every element, or,
// while that member stands aside, the member it was routed to (the one after it). A member
// whose work is nothing under the settings in force (a modulo of 0) so costs the elements
// not even a call; it routes the link again when the settings change, which happens between
// elements, never within a run.
class NextLink {
public:
    explicit NextLink(std::unique_ptr<iDataElementAcceptor> next) : owned_(std::move(next)), to_(owned_.get()) {}

    iDataElementAcceptor* operator->() const { return to_; }
    iDataElementAcceptor& operator*() const { return *to_; }
    iDataElementAcceptor& owned() const { return *owned_; }
    // Elements go to `to` from now on; with nullptr to the owned member again.
    void route(iDataElementAcceptor* to) { to_ = to != nullptr ? to : owned_.get(); }

private:
    std::unique_ptr<iDataElementAcceptor> owned_;
    iDataElementAcceptor* to_;
};

// Base of hand-written decorators: owns the next member and hands every element on
// unchanged. A four-element call reaches the next member as four single calls without
// passing through this member's own single-element forms; a run passes through them one by
// one (the interface's run forms).
class DataElementAcceptorDeco : public iDataElementAcceptor {
public:
    explicit DataElementAcceptorDeco(std::unique_ptr<iDataElementAcceptor> next) : next_(std::move(next)) {}

#define ZT_DP_FORWARD(T) \
    void accept_element(T& e) override { next_->accept_element(e); }
    ZT_DP_ELEMENTS(ZT_DP_FORWARD)
#undef ZT_DP_FORWARD

    void accept_element(TdcDataElement& a, TdcDataElement& b, TdcDataElement& c, TdcDataElement& d) override
    {
        next_->accept_element(a);
        next_->accept_element(b);
        next_->accept_element(c);
        next_->accept_element(d);
    }
    void accept_element(DldDataElement& a, DldDataElement& b, DldDataElement& c, DldDataElement& d) override
    {
        next_->accept_element(a);
        next_->accept_element(b);
        next_->accept_element(c);
        next_->accept_element(d);
    }

    NextLink* link() override { return &next_; }

protected:
    iDataElementAcceptor& next() { return *next_; }

private:
    NextLink next_;
};

// The base that a decorator family is instantiated with inside DataElementAcceptorUniversal:
// owns the next member and forwards every single element to it. The four-element forms stay
// the interface's, so each of the four passes through the family's own single form.
class DataElementAcceptorUniversalAdapter : public iDataElementAcceptor {
public:
    explicit DataElementAcceptorUniversalAdapter(std::unique_ptr<iDataElementAcceptor> next)
        : next_(std::move(next))
    {
    }

    using iDataElementAcceptor::accept_element;
#define ZT_DP_FORWARD(T) \
    void accept_element(T& e) override { next_->accept_element(e); }
    ZT_DP_ELEMENTS(ZT_DP_FORWARD)
#undef ZT_DP_FORWARD

    // Reached only from a family's own run form (see DataElementAcceptorUniversal).
    void accept_elements(TdcDataElement* e, std::size_t n) override { next_->accept_elements(e, n); }
    void accept_elements(DldDataElement* e, std::size_t n) override { next_->accept_elements(e, n); }

    NextLink* link() override { return &next_; }

protected:
    iDataElementAcceptor& next() { return *next_; }

private:
    NextLink next_;
};

// The class whose run form for E a name lookup in D finds: the adapter unless the family (or a
// base it is written on) declares its own.
template <class E, class C>
C* batch_owner(void (C::*)(E*, std::size_t));

template <class D, class E>
concept declares_batch = requires {
    { batch_owner<E>(&D::accept_elements) } -> std::convertible_to<DataElementAcceptorUniversalAdapter*>;
} && !std::same_as<decltype(batch_owner<E>(&D::accept_elements)), DataElementAcceptorUniversalAdapter*>;

// A decorator family written once as `template <class Base> class D final : public Base`,
// made concrete here. D<Adapter> declares `InitParam`, whose first field is the next member
// (an owning pointer) followed by the family's own parameters, and is constructed from it.
// The chain builder fills the parameters through `fill`.
//
// D<Adapter> is held by value and is final, so the forwarding calls below are direct. A run
// goes through the family's own run form when it has one; otherwise through its single form
// element by element, exactly as single elements do, since the adapter's run form would
// skip the family.
template <template <class> class D>
class DataElementAcceptorUniversal final : public iDataElementAcceptor {
public:
    using Adapter = DataElementAcceptorUniversalAdapter;
    using Decorator = D<Adapter>;
    using InitParam = typename Decorator::InitParam;

    DataElementAcceptorUniversal(std::unique_ptr<iDataElementAcceptor> next,
                                 const std::function<void(InitParam&)>& fill)
        : impl_(make_param(std::move(next), fill))
    {
    }

#define ZT_DP_DELEGATE(T) \
    void accept_element(T& e) override { impl_.accept_element(e); }
    ZT_DP_ELEMENTS(ZT_DP_DELEGATE)
#undef ZT_DP_DELEGATE

    void accept_element(TdcDataElement& a, TdcDataElement& b, TdcDataElement& c, TdcDataElement& d) override
    {
        impl_.accept_element(a, b, c, d);
    }
    void accept_element(DldDataElement& a, DldDataElement& b, DldDataElement& c, DldDataElement& d) override
    {
        impl_.accept_element(a, b, c, d);
    }
    void accept_elements(TdcDataElement* e, std::size_t n) override { run(e, n); }
    void accept_elements(DldDataElement* e, std::size_t n) override { run(e, n); }
    std::string get_description() override { return impl_.get_description(); }
    NextLink* link() override { return impl_.link(); }

    Decorator& decorator() { return impl_; }

private:
    template <class E>
    void run(E* e, std::size_t n)
    {
        if constexpr (declares_batch<Decorator, E>) {
            impl_.accept_elements(e, n);
        } else {
            for (std::size_t i = 0; i < n; ++i) impl_.accept_element(e[i]);
        }
    }

    static InitParam make_param(std::unique_ptr<iDataElementAcceptor> next,
                                const std::function<void(InitParam&)>& fill)
    {
        InitParam p{};
        p.next = std::move(next);
        if (fill) fill(p);
        return p;
    }

    Decorator impl_;
};

}  // namespace dp
