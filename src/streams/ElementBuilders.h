#pragma once
// Event word builders: a base builder (TDC or DLD layout) wrapped in field stages, composed at
// compile time so that packing an event makes no virtual call and tests no format flag. Each
// field is ORed into the word as (value & mask) << shift; fields never clear each other.

#include <cstddef>
#include <string>
#include <utility>

#include "streams/StreamStages.h"
#include "streams/StreamWordFields.h"

using StreamTdcEvent = iProcessorDataOutput::TdcEvent;
using StreamDldEvent = iProcessorDataOutput::DldEvent;

// Time and channel of a TDC event.
template <class T>
class BufferTdcElementBuilder {
public:
    using word_type = T;
    static constexpr bool for_tdc = true;

    BufferTdcElementBuilder(ShiftMask<T> time, ShiftMask<T> channel) : time_(time), channel_(channel) {}
    T word(const StreamTdcEvent& e) const
    {
        return time_.place(static_cast<T>(e.time)) | channel_.place(static_cast<T>(e.channel));
    }
    std::string get_description() const { return "tdc"; }

private:
    ShiftMask<T> time_;
    ShiftMask<T> channel_;
};

// x into dif1, y into dif2, time into sum. The coordinates enter as their 32-bit two's
// complement, never sign-extended into a 64-bit word.
template <class T>
class BufferDldElementBuilder {
public:
    using word_type = T;
    static constexpr bool for_tdc = false;

    BufferDldElementBuilder(ShiftMask<T> dif1, ShiftMask<T> dif2, ShiftMask<T> sum)
        : dif1_(dif1), dif2_(dif2), sum_(sum)
    {
    }
    T word(const StreamDldEvent& e) const
    {
        return dif1_.place(static_cast<T>(static_cast<uint32_t>(e.x))) |
               dif2_.place(static_cast<T>(static_cast<uint32_t>(e.y))) | sum_.place(static_cast<T>(e.time));
    }
    std::string get_description() const { return "dld"; }

private:
    ShiftMask<T> dif1_;
    ShiftMask<T> dif2_;
    ShiftMask<T> sum_;
};

// One field stage over an inner builder; Field says which event member goes into the field
// and the stage's text.
template <class Inner, class Field>
class BufferElementFieldBuilder {
public:
    using word_type = typename Inner::word_type;
    static constexpr bool for_tdc = Inner::for_tdc;

    BufferElementFieldBuilder(Inner inner, ShiftMask<word_type> field) : inner_(std::move(inner)), field_(field) {}
    template <class Event>
    word_type word(const Event& e) const
    {
        return inner_.word(e) | Field::template contribute<word_type>(field_, e);
    }
    std::string get_description() const { return Field::text + inner_.get_description(); }

private:
    Inner inner_;
    ShiftMask<word_type> field_;
};

namespace stream_fields {

struct StartCounter {
    static constexpr const char* text = "start counter | ";
    template <class T, class Event>
    static T contribute(ShiftMask<T> f, const Event& e)
    {
        return f.place(static_cast<T>(e.start_counter));
    }
};

// The master-reset count of a TDC event (only TDC chains carry this stage).
struct SignCounter {
    static constexpr const char* text = "sign counter | ";
    template <class T>
    static T contribute(ShiftMask<T> f, const StreamTdcEvent& e)
    {
        return f.place(static_cast<T>(e.master_rst_counter));
    }
};

// DLD words carry no time tag, as the other producer of event words packs them: in a DLD
// chain the stage adds nothing.
struct TimeTag {
    static constexpr const char* text = "time tag | ";
    template <class T>
    static T contribute(ShiftMask<T> f, const StreamTdcEvent& e)
    {
        return f.place(static_cast<T>(e.time_tag));
    }
    template <class T>
    static T contribute(ShiftMask<T>, const StreamDldEvent&)
    {
        return 0;
    }
};

// The master-reset count of a DLD event, in the format's sign-counter field (only DLD chains).
struct RstCounter {
    static constexpr const char* text = "rst counter | ";
    template <class T>
    static T contribute(ShiftMask<T> f, const StreamDldEvent& e)
    {
        return f.place(static_cast<T>(e.master_rst_counter));
    }
};

}  // namespace stream_fields

template <class Inner>
using BufferElementStartCounterBuilder = BufferElementFieldBuilder<Inner, stream_fields::StartCounter>;
template <class Inner>
using BufferElementSignCounterBuilder = BufferElementFieldBuilder<Inner, stream_fields::SignCounter>;
template <class Inner>
using BufferElementTimeTagBuilder = BufferElementFieldBuilder<Inner, stream_fields::TimeTag>;
template <class Inner>
using BufferElementRstCounterBuilder = BufferElementFieldBuilder<Inner, stream_fields::RstCounter>;

// The one implementer of the builder interface: a composed chain behind one virtual call.
template <class Impl, class B>
class BufferElementBuilderWrapper final : public StreamElementBuilder<Impl, typename B::word_type> {
public:
    explicit BufferElementBuilderWrapper(B b) : b_(std::move(b)) {}

    void build_element(const StreamTdcEvent& e, Impl& impl) const override
    {
        if constexpr (B::for_tdc)
            impl.push(b_.word(e));
    }
    void build_element(const StreamDldEvent& e, Impl& impl) const override
    {
        if constexpr (!B::for_tdc)
            impl.push(b_.word(e));
    }
    void build_elements(const StreamTdcEvent* e, size_t n, Impl& impl) const override
    {
        if constexpr (B::for_tdc)
            build_batch(e, n, impl);
    }
    void build_elements(const StreamDldEvent* e, size_t n, Impl& impl) const override
    {
        if constexpr (!B::for_tdc)
            build_batch(e, n, impl);
    }
    std::string get_description() const override { return b_.get_description(); }

private:
    using T = typename B::word_type;

    // A pipe that lends its word stage (stage_room, commit_staged) gets the words written there
    // directly. The builder is copied first: words stored through a T* could otherwise be the
    // descriptors' own T members, and the compiler would read those again for every event.
    template <class Event>
    void build_batch(const Event* e, size_t n, Impl& impl) const
    {
        const B b = b_;
        if constexpr (requires(size_t room) { impl.stage_room(room); }) {
            while (n != 0) {
                size_t room;
                T* out = impl.stage_room(room);
                const size_t m = n < room ? n : room;
                for (size_t i = 0; i < m; ++i)
                    out[i] = b.word(e[i]);
                impl.commit_staged(m);
                e += m;
                n -= m;
            }
        } else {
            for (size_t i = 0; i < n; ++i)
                impl.push(b.word(e[i]));
        }
    }

    B b_;
};
