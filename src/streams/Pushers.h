#pragma once
// Control-word pushers: the default pusher (writes nothing) wrapped in the stages that write
// the millisecond (-6), statistics (-5 and the 1024-byte block), exposure-begin (-4) and FLIM
// (-3 end of line, -8 empty pixels) words. A stage derives from the one inside it and hides
// only the operation it writes, so the composed chain forwards without any virtual call.
// Control words are the negative values in the word's width (sign-extended in 64 bits).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "streams/StreamStages.h"

template <class Impl, class T>
struct BufferPusherDefault {
    using impl_type = Impl;
    using word_type = T;
    static constexpr size_t reserve = 0;

    static constexpr T control_word(int64_t value) { return static_cast<T>(value); }

    void push_millis(Impl&) const {}
    void push_stat(Impl&, const statistics_t&) const {}
    void push_begin(Impl&) const {}
    void push_flim_eol(Impl&) const {}
    void push_empty_pxls(Impl&) const {}
};

template <class Inner>
struct BufferPusherMillis : Inner {
    using typename Inner::impl_type;
    const typename Inner::word_type millis_word = Inner::control_word(-6);

    void push_millis(impl_type& impl) const { impl.push(millis_word); }
};

template <class Inner>
struct BufferPusherStat : Inner {
    using typename Inner::impl_type;
    using typename Inner::word_type;
    static constexpr size_t reserve = sizeof(word_type) + sizeof(statistics_t);
    const word_type stat_word = Inner::control_word(-5);

    void push_stat(impl_type& impl, const statistics_t& s) const { impl.push_statistics_item(stat_word, s); }
};

template <class Inner>
struct BufferPusherSeparators : Inner {
    using typename Inner::impl_type;
    const typename Inner::word_type begin_word = Inner::control_word(-4);

    void push_begin(impl_type& impl) const { impl.push(begin_word); }
};

template <class Inner>
struct BufferPusherFlim : Inner {
    using typename Inner::impl_type;
    const typename Inner::word_type eol_word = Inner::control_word(-3);
    const typename Inner::word_type empty_word = Inner::control_word(-8);

    void push_flim_eol(impl_type& impl) const { impl.push(eol_word); }
    void push_empty_pxls(impl_type& impl) const { impl.push(empty_word); }
};

// The one implementer of the pusher interface. It also keeps the last statistics, whether or
// not its chain writes them.
template <class P>
class BufferPusherWrapper final : public StreamPusher<typename P::impl_type, typename P::word_type> {
public:
    using Impl = typename P::impl_type;

    void push_millis(Impl& impl) override { chain_.push_millis(impl); }
    void push_stat(Impl& impl, const statistics_t& s) override
    {
        std::memcpy(&last_, &s, sizeof last_);
        chain_.push_stat(impl, s);
    }
    void push_begin(Impl& impl) override { chain_.push_begin(impl); }
    void push_flim_eol(Impl& impl) override { chain_.push_flim_eol(impl); }
    void push_empty_pxls(Impl& impl) override { chain_.push_empty_pxls(impl); }
    size_t get_buf_len_correction() const override { return P::reserve; }
    void get_last_stat(statistics_t& out) const override { std::memcpy(&out, &last_, sizeof out); }

private:
    P chain_;
    statistics_t last_{};
};
