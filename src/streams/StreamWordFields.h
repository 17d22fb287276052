#pragma once
// Where each field of a packed event word lies (ShiftMask), the construction record of the
// stream pipes (StreamInitParams) and the getters that read both from the device's output
// format in TdcParams.

#include <cstdint>
#include <type_traits>

#include "device/Params.h"

// A value v goes into a word as (v & mask) << shift; mask is the unshifted all-ones mask of
// the field's length, 0 for an absent field.
template <class T>
struct ShiftMask {
    static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);
    T shift = 0;
    T mask = 0;

    bool present() const noexcept { return mask != 0; }

    // A shift at or beyond the word width is taken modulo the width: a plain shift there
    // would be undefined.
    T place(T value) const noexcept { return (value & mask) << (shift & (sizeof(T) * 8 - 1)); }
};

// Filled by the device facade from the output format, read once by a stream pipe's
// constructor. Only the field group of `type` is meaningful; the other stays zero.
template <class T>
struct StreamInitParams {
    struct Tdc {
        ShiftMask<T> time_data;
        ShiftMask<T> channel;
        ShiftMask<T> sign_counter;
    };
    struct Dld {
        ShiftMask<T> dif1;
        ShiftMask<T> dif2;
        ShiftMask<T> sum;
        ShiftMask<T> sign_counter;
    };

    static constexpr int32_t TDC = 0;
    static constexpr int32_t DLD = 1;

    ShiftMask<T> time_tag;
    ShiftMask<T> start_counter;
    int32_t type = TDC;  // TDC or DLD; anything else is refused by the pipe
    Tdc tdc;
    Dld dld;
    bool millis = false;           // a word per millisecond tick
    bool stat_separators = false;  // exposure-begin words and statistics items
    bool flim = false;             // FLIM end-of-line and empty-pixel words
};

// The getters: offset byte of the output format, the field's precomputed mask of width T.
namespace event_word {
namespace detail {
template <class T>
ShiftMask<T> get(const TdcParams& p, uint8_t offset, FormatField f)
{
    if constexpr (std::is_same_v<T, uint32_t>)
        return {offset, p.output_mask32[f]};
    else
        return {offset, p.output_mask64[f]};
}
}  // namespace detail

template <class T>
ShiftMask<T> channel(const TdcParams& p)
{
    return detail::get<T>(p, p.output_format.channel_offset, FF_CHANNEL);
}
template <class T>
ShiftMask<T> time_data(const TdcParams& p)
{
    return detail::get<T>(p, p.output_format.time_data_offset, FF_TIME_DATA);
}
template <class T>
ShiftMask<T> time_tag(const TdcParams& p)
{
    return detail::get<T>(p, p.output_format.time_tag_offset, FF_TIME_TAG);
}
template <class T>
ShiftMask<T> start_counter(const TdcParams& p)
{
    return detail::get<T>(p, p.output_format.start_counter_offset, FF_START_COUNTER);
}
template <class T>
ShiftMask<T> dif1(const TdcParams& p)
{
    return detail::get<T>(p, p.output_format.dif1_offset, FF_DIF1);
}
template <class T>
ShiftMask<T> dif2(const TdcParams& p)
{
    return detail::get<T>(p, p.output_format.dif2_offset, FF_DIF2);
}
template <class T>
ShiftMask<T> sum(const TdcParams& p)
{
    return detail::get<T>(p, p.output_format.sum_offset, FF_SUM);
}
template <class T>
ShiftMask<T> sign_counter(const TdcParams& p)
{
    return detail::get<T>(p, p.output_format.sign_counter_offset, FF_SIGN_COUNTER);
}

}  // namespace event_word
