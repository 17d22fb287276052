// Element packers built from the event-word format model, and the bulk file's output.
#include "dp/chain/DataElementPacker.h"

#include <cstdint>
#include <type_traits>

#include "api/Exception.h"
#include "dp/chain/EventFormat.h"

namespace dp {

// Turns decoded elements back into event words of 32 or 64 bits and appends such words to a text
// file as hex. The create functions walk the format model twice by visitor: the first visit fixes
// the word type T from the width, the second builds a linked chain with one packer per stored
// field. Packing an element then starts from a zero word, lets each link OR in its bits and hands
// the finished word to the output. Masks and offsets are copied into the links, so packing no
// longer consults the format.
PackedOutputToFile::PackedOutputToFile(const char* name) : file_(std::fopen(name, "a"))
{
    // A throw here leaves the object unconstructed, so the destructor does not run and fclose is
    // not called with a null file.
    if (!file_) throw error::NoSimFile("src/dp/DataElementPacker[179]: cannot open bulk file for writing");
}

PackedOutputToFile::~PackedOutputToFile() { std::fclose(file_); }

void PackedOutputToFile::out_u32(unsigned int word) { std::fprintf(file_, "%08x\n", word); }

void PackedOutputToFile::out_u64(unsigned long long word)
{
    // The second cast keeps the low 32 bits. Zero padding holds the halves apart: 0x100000002 is
    // written as 0000000100000002.
    std::fprintf(file_, "%08x%08x\n", static_cast<unsigned>(word >> 32), static_cast<unsigned>(word));
}

namespace {

// What a field of the format takes from an element, widened or cut to T. A TDC element has
// no position: its dif fields stay 0.
struct FieldExtractorChannel {
    template <class T, class E>
    static T get(const E& e) { return static_cast<T>(e.channel); }
};
struct FieldExtractorTime {
    template <class T, class E>
    static T get(const E& e) { return static_cast<T>(e.time); }
};
struct FieldExtractorTimeTag {
    template <class T, class E>
    static T get(const E& e) { return static_cast<T>(e.time_tag); }
};
struct FieldExtractorStartCounter {
    template <class T, class E>
    static T get(const E& e) { return static_cast<T>(e.start_counter); }
};
struct FieldExtractorDif1 {
    template <class T, class E>
    static T get(const E& e)
    {
        // The branch is discarded at compile time for TDC elements, which have no member x. A
        // negative x is sign-extended to T, and the packer's mask then keeps its low two's
        // complement bits: -3 under mask 0x1FF becomes 0x1FD.
        if constexpr (std::is_same_v<E, DldDataElement>)
            return static_cast<T>(static_cast<std::int64_t>(e.x));
        else
            return T{0};
    }
};
struct FieldExtractorDif2 {
    template <class T, class E>
    static T get(const E& e)
    {
        if constexpr (std::is_same_v<E, DldDataElement>)
            return static_cast<T>(static_cast<std::int64_t>(e.y));
        else
            return T{0};
    }
};

template <class T, class E>
class iPacker {
public:
    virtual ~iPacker() = default;
    // Implementations add their bits to word and must leave those set by earlier links alone.
    virtual void pack(const E& e, T& word) const = 0;
};

template <class T, class E>
class EndPacker final : public iPacker<T, E> {
public:
    void pack(const E&, T&) const override {}
};

template <class T, class E, class X>
class OneFieldPacker final : public iPacker<T, E> {
public:
    OneFieldPacker(T mask, T offset, std::unique_ptr<iPacker<T, E>> next)
        : mask_(mask), offset_(offset), next_(std::move(next))
    {
    }
    // The format model keeps offsets below the word width.
    void pack(const E& e, T& word) const override
    {
        // The mask applies before the shift, so it is right-aligned and an oversized value loses
        // its high bits instead of spilling into the next field: channel 5 with mask 3 and offset
        // 8 adds 0x100. OR cannot clear bits, so the word must come in with this field at 0.
        word |= (X::template get<T>(e) & mask_) << offset_;
        next_->pack(e, word);
    }

private:
    T mask_;
    T offset_;
    std::unique_ptr<iPacker<T, E>> next_;
};

template <class T, class I, class E>
class DataElementPacker final : public I {
public:
    explicit DataElementPacker(std::unique_ptr<iPacker<T, E>> head) : head_(std::move(head)) {}
    void pack(const E& e, iPackedOutput& out) override
    {
        T word = 0;
        head_->pack(e, word);
        out.out<T>(word);
    }

private:
    std::unique_ptr<iPacker<T, E>> head_;
};

// Puts one packer per field in front of the chain; the model is walked from the last field
// to the first, so the packer chain ends up in the layout's byte order.
template <class T, class E>
class FieldAcceptor final : public format::iFieldAcceptor<T> {
public:
    // Starting with the end link keeps the chain non-null, so a format without stored fields packs
    // to 0.
    std::unique_ptr<iPacker<T, E>> head = std::make_unique<EndPacker<T, E>>();

    void accept(format::FieldChannel<T>& f) override { add<FieldExtractorChannel>(f); }
    void accept(format::FieldTimeData<T>& f) override { add<FieldExtractorTime>(f); }
    void accept(format::FieldTimeTag<T>& f) override { add<FieldExtractorTimeTag>(f); }
    void accept(format::FieldStartCounter<T>& f) override { add<FieldExtractorStartCounter>(f); }
    void accept(format::FieldDif1<T>& f) override { add<FieldExtractorDif1>(f); }
    void accept(format::FieldDif2<T>& f) override { add<FieldExtractorDif2>(f); }
    // The sum has no member of its own; a DLD element carries it in time.
    void accept(format::FieldSum<T>& f) override { add<FieldExtractorTime>(f); }
    // This field and the three flags below add no link, so they contribute no bits to the packed
    // word.
    void accept(format::FieldSignCounter<T>&) override {}
    void accept(format::FlagStatToFlow<T>&) override {}
    void accept(format::FlagSeparatorsToFlow<T>&) override {}
    void accept(format::FlagMillisecondsToFlow<T>&) override {}

private:
    template <class X>
    void add(format::Field<T>& f)
    {
        // The old chain moves into the new link before head is replaced, so the field visited last
        // is packed first.
        head = std::make_unique<OneFieldPacker<T, E, X>>(f.mask, f.offset, std::move(head));
    }
};

template <class I, class E>
class PackerMaker final : public format::iBitLengthAcceptor {
public:
    std::unique_ptr<I> result;
    void accept(format::Length32& l) override { make<unsigned int>(l.head()); }
    void accept(format::Length64& l) override { make<unsigned long long>(l.head()); }

private:
    template <class T>
    void make(format::iField<T>& head)
    {
        FieldAcceptor<T, E> fields;
        head.accept(fields);
        result = std::make_unique<DataElementPacker<T, I, E>>(std::move(fields.head));
    }
};

template <class I, class E>
std::unique_ptr<I> create_packer(const zt_tdc_format& fmt)
{
    PackerMaker<I, E> maker;
    format::action(fmt, maker);
    // The explicit move is needed because result is a member, which a return statement would try
    // to copy.
    return std::move(maker.result);
}

}  // namespace

std::unique_ptr<iTdcDataElementPacker> iTdcDataElementPacker::create(const zt_tdc_format& fmt)
{
    return create_packer<iTdcDataElementPacker, TdcDataElement>(fmt);
}

std::unique_ptr<iDldDataElementPacker> iDldDataElementPacker::create(const zt_tdc_format& fmt)
{
    return create_packer<iDldDataElementPacker, DldDataElement>(fmt);
}

}  // namespace dp
