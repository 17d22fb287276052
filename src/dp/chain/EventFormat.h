#pragma once
// Object model of an event-word layout (zt_tdc_format): a chain of field and flag nodes
// behind a bit-length object that tells 32-bit from 64-bit words, walked by visitors. The
// element packers of the bulk file read layouts through it.
//
// Built, used and released inside one call of format::action. Thread: any; nothing shared.

#include <memory>
#include <type_traits>

#include "ztTDC.h"

namespace format {

template <class T>
class iFieldAcceptor;

template <class T>
class iField {
public:
    virtual ~iField() = default;
    virtual void accept(iFieldAcceptor<T>& visitor) = 0;
};

// A field of the word: bits (value & mask) << offset. The model keeps every shift below the
// word width: a length at or beyond the width gives the full mask, and a field that starts
// at or beyond the width can hold no bit, so it gets mask 0 and offset 0.
template <class T>
class Field : public iField<T> {
    static_assert(std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long long>);

public:
    Field(unsigned offset_bits, unsigned length_bits, std::unique_ptr<iField<T>> next_node)
        : offset(offset_bits < kWidth ? static_cast<T>(offset_bits) : T{0}),
          mask(offset_bits >= kWidth ? T{0} : length_bits >= kWidth ? ~T{0} : (T{1} << length_bits) - 1),
          next(std::move(next_node))
    {
    }

    static constexpr unsigned kWidth = sizeof(T) * 8;
    T offset;
    T mask;
    std::unique_ptr<iField<T>> next;
};

template <class T>
class Flag : public iField<T> {
public:
    explicit Flag(std::unique_ptr<iField<T>> next_node) : next(std::move(next_node)) {}
    std::unique_ptr<iField<T>> next;
};

#define ZT_FORMAT_NODE(Kind, Base)                                                 \
    template <class T>                                                             \
    class Kind final : public Base<T> {                                            \
    public:                                                                        \
        using Base<T>::Base;                                                       \
        void accept(iFieldAcceptor<T>& visitor) override                           \
        {                                                                          \
            visitor.accept(*this);                                                 \
            this->next->accept(visitor);                                           \
        }                                                                          \
    };

ZT_FORMAT_NODE(FieldChannel, Field)
ZT_FORMAT_NODE(FieldTimeData, Field)
ZT_FORMAT_NODE(FieldTimeTag, Field)
ZT_FORMAT_NODE(FieldStartCounter, Field)
ZT_FORMAT_NODE(FieldDif1, Field)
ZT_FORMAT_NODE(FieldDif2, Field)
ZT_FORMAT_NODE(FieldSum, Field)
ZT_FORMAT_NODE(FieldSignCounter, Field)
ZT_FORMAT_NODE(FlagSeparatorsToFlow, Flag)
ZT_FORMAT_NODE(FlagStatToFlow, Flag)
ZT_FORMAT_NODE(FlagMillisecondsToFlow, Flag)
#undef ZT_FORMAT_NODE

template <class T>
class iFieldAcceptor {
public:
    virtual ~iFieldAcceptor() = default;
    virtual void accept(FieldChannel<T>&) = 0;
    virtual void accept(FieldTimeData<T>&) = 0;
    virtual void accept(FieldTimeTag<T>&) = 0;
    virtual void accept(FieldStartCounter<T>&) = 0;
    virtual void accept(FieldDif1<T>&) = 0;
    virtual void accept(FieldDif2<T>&) = 0;
    virtual void accept(FieldSum<T>&) = 0;
    virtual void accept(FieldSignCounter<T>&) = 0;
    virtual void accept(FlagStatToFlow<T>&) = 0;
    virtual void accept(FlagSeparatorsToFlow<T>&) = 0;
    virtual void accept(FlagMillisecondsToFlow<T>&) = 0;
};

class Length32;
class Length64;

class iBitLengthAcceptor {
public:
    virtual ~iBitLengthAcceptor() = default;
    virtual void accept(Length32&) = 0;
    virtual void accept(Length64&) = 0;
};

class iBitLength {
public:
    virtual ~iBitLength() = default;
    virtual void accept(iBitLengthAcceptor& acceptor) = 0;
};

// The word width with the head of its field chain. Nodes are prepended while the layout is
// read, so a visitor meets the flags first (milliseconds, statistics, separators), then the
// fields from sign counter back to channel.
template <class T>
class LengthOf : public iBitLength {
public:
    explicit LengthOf(const zt_tdc_format& fmt);
    iField<T>& head() { return *head_; }

private:
    std::unique_ptr<iField<T>> head_;
};

class Length32 final : public LengthOf<unsigned int> {
public:
    using LengthOf::LengthOf;
    void accept(iBitLengthAcceptor& acceptor) override { acceptor.accept(*this); }
};

class Length64 final : public LengthOf<unsigned long long> {
public:
    using LengthOf::LengthOf;
    void accept(iBitLengthAcceptor& acceptor) override { acceptor.accept(*this); }
};

extern template class LengthOf<unsigned int>;
extern template class LengthOf<unsigned long long>;

// Builds the model of `fmt`, hands it to `acceptor` and releases it. A total bit length
// other than 32 or 64 throws error::NotImplemented (-9000) before anything is built.
void action(const zt_tdc_format& fmt, iBitLengthAcceptor& acceptor);

}  // namespace format
