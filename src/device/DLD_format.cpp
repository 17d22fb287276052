// The two event-word layouts of a device: the stream format (words as the FPGA sends them)
// and the output format (event words handed to the user), with their field masks.
//
// Offsets and lengths are bytes and all arithmetic on them is modulo 256 on purpose: some
// 64-bit layouts are reached through an intermediate value that wraps.

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "device/DLD.h"
#include "api/Exception.h"
#include "api/Log.h"

namespace {

using u8 = uint8_t;

// All 2^n - 1 for n = 0..N.
template <class T, size_t N>
constexpr std::array<T, N> mask_table()
{
    std::array<T, N> t{};
    // Shifting by the full width of T is undefined in C++, so an index at or past the width gets
    // all ones directly; below it, n = 9 gives 0x1FF and n = 0 gives 0.
    for (size_t n = 0; n < N; ++n)
        t[n] = n >= sizeof(T) * 8 ? static_cast<T>(~T{0}) : static_cast<T>((T{1} << n) - 1);
    return t;
}
// The size is the widest field plus one, so that a field filling the whole word (length 32 here,
// 64 below) still has an entry.
constexpr auto mask32 = mask_table<uint32_t, 33>();
constexpr auto mask64 = mask_table<uint64_t, 65>();

// 3DDLD is not in this list, so DefineFormat gives it neither a stream nor an output layout. A
// type listed here still streams plain TDC words when its iFormat is negative.
bool is_dld_type(int type)
{
    return type == DEVTYPE_1DDLD || type == DEVTYPE_2DDLD || type == DEVTYPE_8SDLD || type == DEVTYPE_4QDLD ||
           type == DEVTYPE_2DDLDHR;
}

// Receives the answer of fpga_reg_size, which reports the register width by calling one of the two
// methods. If neither is called, is32 stays false and the 16-bit layout is chosen.
struct RegSize32 final : Fpga_::iRegSizeAcceptor {
    bool is32 = false;
    void acceptRS16() override { is32 = false; }
    void acceptRS32() override { is32 = true; }
};

// Lengths of dif1/dif2 and the sum field of the DLD layouts for an SD format.
struct DldFields {
    // The rows keep sum_off = 2 * dif_len and sum_off + sum_len = 32, so dif1, dif2 and sum fill a
    // 32-bit word without a gap: 9 + 9 + 14. The 64-bit layouts start from these values and
    // lengthen the sum.
    u8 dif_len, sum_off, sum_len;
};
// Values other than 0, 1 and 2 all get the 12-bit split; callers keep negative formats away from
// here because those select the raw layouts.
DldFields dld_fields(int iFormat)
{
    switch (iFormat) {
    case 0: return {9, 18, 14};
    case 1: return {10, 20, 12};
    case 2: return {11, 22, 10};
    default: return {12, 24, 8};
    }
}

// Places dif1 at bit 0, dif2 right above it and the sum above both. Channel, start counter and
// total length are left to the caller, which also corrects sum_length afterwards.
void set_dld_fields(zt_tdc_format& f, int iFormat)
{
    const DldFields d = dld_fields(iFormat);
    f.dif1_offset = 0;
    f.dif1_length = d.dif_len;
    f.dif2_offset = d.dif_len;
    f.dif2_length = d.dif_len;
    f.sum_offset = d.sum_off;
    f.sum_length = d.sum_len;
}

// Expects S zeroed except for start_counter_offset, which DefineFormat presets to the number of
// trailing zero bits of the start period. A negative rd_format selects one of the fixed 32-bit
// layouts, and start_period then plays no part. Otherwise rd_format is the number of channel bits
// at the top of the low word.
void stream_tdc_layout(zt_tdc_format& S, const TdcParams& tdc, bool start_period)
{
    const int r = tdc.rd_format;
    if (r < 0) {
        S.total_bits_length = 32;
        S.time_data_offset = 0;
        // The GPX mode is tested before the range of r, so R, M and G words look the same for
        // every negative rd_format. Their start counter has length 0, and the bits between time
        // data and channel belong to no field.
        if (tdc.gpx_mode == 1 || tdc.gpx_mode == 3) {  // R, M
            S.channel_offset = 28;
            S.channel_length = 4;
            S.time_data_length = 23;
            S.start_counter_offset = 23;
            S.start_counter_length = 0;
        } else if (tdc.gpx_mode == 2) {  // G
            S.channel_offset = 28;
            S.channel_length = 4;
            S.time_data_length = 22;
            S.start_counter_offset = 22;
            S.start_counter_length = 0;
        } else if (r >= -6 && r <= -3) {  // I
            // The three fields fill the word for each r in this range. With r = -4 the time data
            // takes bits 0-15, the start counter 16-27 and the channel 28-31.
            S.channel_offset = static_cast<u8>(r + 32);
            S.channel_length = static_cast<u8>(-r);
            S.time_data_length = static_cast<u8>(r + 20);
            S.start_counter_offset = static_cast<u8>(r + 20);
            S.start_counter_length = 12;
        } else {
            // Reached for -1, -2 and anything below -6. Time data ends at bit 16 and the start
            // counter covers 18-25, which leaves bit 17 and bits 30-31 without a field.
            S.channel_offset = 26;
            S.channel_length = 4;
            S.time_data_length = 17;
            S.start_counter_offset = 18;
            S.start_counter_length = 8;
        }
        return;
    }
    // The time tag fills the upper word, so the lower word is laid out the same with or without
    // it.
    if (tdc.time_tag) {
        S.total_bits_length = 64;
        S.time_tag_offset = 32;
        S.time_tag_length = 32;
    } else {
        S.total_bits_length = 32;
    }
    // With r = 0 there is no channel: the offset becomes 32, one past the word's last bit, and the
    // time data can use all 32 bits.
    S.channel_offset = static_cast<u8>(32 - r);
    S.channel_length = static_cast<u8>(r);
    S.time_data_offset = 0;
    if (!start_period) {
        S.time_data_length = static_cast<u8>(32 - r);
        S.start_counter_length = 0;
    } else {
        // The time data keeps the low bits that the start period leaves free, and the start
        // counter takes the rest up to the channel. A start period of 16 with r = 4 gives 4 time
        // bits at 0-3 and 28 - 4 = 24 start counter bits at 4-27.
        S.time_data_length = S.start_counter_offset;
        S.start_counter_length = static_cast<u8>(static_cast<u8>(32 - r) - S.start_counter_offset);
    }
}

// Until the last two statements start_counter_offset is relative to the start of the sum, not to
// the word. Every branch must keep to that, because the end of the function adds sum_offset for
// all of them. dld_word_bits is set for 8-byte events and left as it was for 4-byte ones.
void stream_dld_layout(zt_tdc_format& S, TdcParams& tdc, const DldParams& dld, bool regs32, bool start_period)
{
    set_dld_fields(S, dld.iFormat);
    if (tdc.n_bytes == 8) {
        if (!regs32) {
            S.total_bits_length = 32;
            S.sum_length -= 1;
            // The word is capped at 40 bits. Format 0 has 13 + 31 = 44 and is cut to 40, while
            // format 3 has 7 + 31 = 38 and stays.
            const u8 bits = S.sum_length + 31;
            tdc.dld_word_bits = bits > 40 ? 40 : bits;
            if (start_period) {
                S.start_counter_offset += 2;
                S.start_counter_length = static_cast<u8>(S.sum_length + 31) - S.start_counter_offset;
            }
        } else {
            // With 32-bit registers the whole upper word goes to the sum: format 0 gets 14 + 32 =
            // 46 bits, and 18 + 46 = 64.
            S.total_bits_length = 64;
            tdc.dld_word_bits = 64;
            S.sum_length += 32;
            // The tag takes the top 17 bits from the sum. In format 0 the sum shrinks to 29 bits
            // and the tag starts at 29 + 18 = 47, ending at bit 63. This has to come before the
            // start counter is sized, which would otherwise run over the tag.
            if (tdc.time_tag) {
                S.time_tag_length = 17;
                S.sum_length -= 17;
                S.time_tag_offset = S.sum_length + S.sum_offset;
            }
            if (start_period) {
                // The start counter begins two bits above the preset offset and moves down by
                // bin.t bits. With a preset of 4, bin.t = 1 and a 46-bit sum, the relative offset
                // is 5 and the length 41.
                S.start_counter_offset += 2;
                S.start_counter_offset -= static_cast<u8>(dld.bin.t);
                S.start_counter_length = S.sum_length - S.start_counter_offset;
            }
        }
    } else {
        S.total_bits_length = 32;
        // A 4-byte DLD word has no channel; offset 32 with length 0 marks an empty field at the
        // end of the word.
        S.channel_offset = 32;
        S.channel_length = 0;
        if (start_period) {
            S.start_counter_offset += 2;
            S.start_counter_length = S.sum_length - S.start_counter_offset;
        }
    }
    // The start counter is cut out of the sum's upper part, then its offset is made absolute.
    // Format 0 in a 4-byte word with a preset of 4: relative offset 6, length 14 - 6 = 8, sum 14 -
    // 8 = 6 bits at 18-23, start counter at 24-31.
    S.sum_length -= S.start_counter_length;
    S.start_counter_offset += S.sum_offset;
}

// Needs the finished stream layout S, since it copies channel, start counter and time tag fields
// from it. A sign_counter_length set in O beforehand is honoured, which is how the FLIM case
// passes its 4 bits. The layout is first built in 32 bits, then widened for 8-byte events, with
// intermediate values that may wrap below zero.
void output_tdc_layout(zt_tdc_format& O, const zt_tdc_format& S, TdcParams& tdc, const DevParams& dev)
{
    const int r = tdc.rd_format;
    if (r < 0) {
        if (r >= -6 && r <= -3) {
            // The 16-bit sign counter goes below the channel, into the time data. In I mode a
            // 4-byte word has no room for it beside the 12-bit start counter: such a word keeps
            // channel, time and start counter and no sign counter but the FLIM device's own 4
            // bits. R, G and M words have no start counter here and keep 7 bits of time.
            if (tdc.n_bytes == 8 || tdc.gpx_mode != 0)
                O.sign_counter_length = 16;
            O.channel_length = 9;
            O.channel_offset = 23;
        } else {
            // Negative formats outside -6..-3 take their channel width straight from r: -2 gives 2
            // bits at offset 30.
            O.channel_length = static_cast<u8>(-r);
            O.channel_offset = static_cast<u8>(r + 32);
        }
        O.start_counter_length = S.start_counter_length;
        O.start_counter_offset = O.channel_offset - S.start_counter_length;
        O.time_data_length = O.start_counter_offset;
        O.time_data_offset = 0;
    } else {
        O.channel_offset = S.channel_offset;
        O.channel_length = S.channel_length;
        O.time_data_offset = S.time_data_offset;
        O.time_data_length = S.time_data_length;
        O.start_counter_offset = S.start_counter_offset;
        O.start_counter_length = S.start_counter_length;
    }
    // Taken before the loop below widens the channel, so it holds the channel width without the
    // sub-device bits.
    tdc.index_ch_pos = O.channel_length;
    O.time_tag_offset = S.time_tag_offset;
    O.time_tag_length = S.time_tag_length;

    // One more channel bit per doubling of the sub-devices, taken from the start counter
    // while it has bits, then from the time data. Doubled in 64 bits: the count is any int.
    for (std::int64_t u = 1; u < dev.device_count; u *= 2) {
        // Three sub-devices run this body for u = 1 and u = 2, so a channel of 9 bits at 23
        // becomes 11 bits at 21. A 12-bit start counter at 11 shrinks to 10 bits and still ends
        // right below the channel. One device adds nothing.
        O.channel_offset -= 1;
        O.channel_length += 1;
        if (O.start_counter_length != 0)
            O.start_counter_length -= 1;
        else
            O.time_data_length -= 1;
    }

    // The sign counter lies directly below the channel in both cases. Without a start counter it
    // replaces the top of the time data; with one, the start counter slides down by the same
    // number of bits.
    const u8 sign_len = O.sign_counter_length;
    O.time_data_length -= sign_len;
    if (O.start_counter_length == 0) {
        O.sign_counter_offset = O.time_data_offset + O.time_data_length;
    } else {
        O.start_counter_offset -= sign_len;
        O.sign_counter_offset = O.channel_offset - sign_len;
    }

    if (tdc.n_bytes == 8) {
        O.total_bits_length = 64;
        // When a time tag occupies the upper word, the other fields stay where they are in the
        // lower one. Otherwise channel and sign counter move up by 32 and the bits gained are
        // shared out below them.
        if (S.time_tag_length == 0) {
            O.channel_offset += 32;
            O.sign_counter_offset += 32;
            if (O.start_counter_length == 0) {
                O.time_data_length += 32;
            } else {
                O.time_data_length += 6 + sign_len;
                O.start_counter_length = O.start_counter_length - sign_len + 26;
                O.start_counter_offset += sign_len + 6;
            }
        }
    } else {
        O.total_bits_length = 32;
    }
}

void output_dld_layout(zt_tdc_format& O, TdcParams& tdc, const DldParams& dld, bool start_period)
{
    set_dld_fields(O, dld.iFormat);
    if (tdc.n_bytes == 8) {
        // The top two bits are the channel and the sum grows up to them, 44 bits in format 0. No
        // hardware channel bits lie below the sub-device index, hence position 0.
        O.channel_length = 2;
        O.channel_offset = 62;
        O.total_bits_length = 64;
        O.sum_length = 62 - O.sum_offset;
        tdc.index_ch_pos = 0;
    } else {
        O.channel_length = 0;
        O.channel_offset = 32;
        O.total_bits_length = 32;
    }
    if (start_period) {
        // channel_offset serves as the upper end of the usable bits, 62 or 32, so it must be set
        // before this. Format 0 with a preset of 4 and 8-byte events: start counter at 18 + 4 + 2
        // = 24 with 38 bits, sum 44 - 38 = 6 bits.
        O.start_counter_offset = O.sum_offset + O.start_counter_offset + 2;
        O.start_counter_length = O.channel_offset - O.start_counter_offset;
        O.sum_length -= O.start_counter_length;
    }
}

void output_dca_layout(zt_tdc_format& O, TdcParams& tdc, bool start_period)
{
    O.dif1_offset = 0;
    O.dif1_length = 4;
    O.dif2_offset = 4;
    O.dif2_length = 4;
    O.sum_offset = 8;
    O.sum_length = 24;
    if (tdc.n_bytes == 8) {
        O.sum_length = 54;
        O.total_bits_length = 64;
        O.channel_offset = 62;
        O.channel_length = 2;
        tdc.index_ch_pos = 0;
    } else {
        O.channel_length = 0;
        O.channel_offset = 32;
        O.total_bits_length = 32;
    }
    if (start_period) {
        // The preset offset is read as the sum's new length before it is made absolute, so the
        // order matters. A preset of 4 with 8-byte events leaves the sum 4 bits at 8-11 and the
        // start counter 50 bits at 12-61.
        O.sum_length = O.start_counter_offset;
        O.start_counter_offset += 8;
        O.start_counter_length = O.channel_offset - O.start_counter_offset;
    }
}

void fill_masks(const zt_tdc_format& f, uint64_t* m64, uint32_t* m32)
{
    // The position in this list is the index into the mask arrays, so the order is fixed by
    // whoever reads them. Masks depend on the length alone; the offset has to be applied
    // separately.
    const u8 len[FF_COUNT] = {f.channel_length,       f.time_data_length,    f.time_tag_length,
                              f.start_counter_length, f.sign_counter_length, f.dif1_length,
                              f.dif2_length,          f.sum_length};
    for (int i = 0; i < FF_COUNT; ++i) {
        m64[i] = CDLD::format_mask64(len[i]);
        m32[i] = CDLD::format_mask32(len[i]);
    }
}

// The layouts the debug level asks for, one line per field.
void print_format(const char* title, const zt_tdc_format& f, const int* index_ch_pos)
{
    log_asked("%s\n", title);
    log_asked(" total bits len:%u\n", unsigned{f.total_bits_length});
    log_asked(" channel off:%u\n", unsigned{f.channel_offset});
    log_asked(" channel len:%u\n", unsigned{f.channel_length});
    // The stream layout is printed with a null pointer, which also drops the sign counter lines
    // further down.
    if (index_ch_pos) log_asked(" index_ch pos:%u\n", static_cast<unsigned>(*index_ch_pos));
    log_asked(" time data off:%u\n", unsigned{f.time_data_offset});
    log_asked(" time data len:%u\n", unsigned{f.time_data_length});
    log_asked(" time tag off:%u\n", unsigned{f.time_tag_offset});
    log_asked(" time tag len:%u\n", unsigned{f.time_tag_length});
    log_asked(" start counter off:%u\n", unsigned{f.start_counter_offset});
    log_asked(" start counter len:%u\n", unsigned{f.start_counter_length});
    if (index_ch_pos) {
        log_asked(" sign counter off:%u\n", unsigned{f.sign_counter_offset});
        log_asked(" sign counter len:%u\n", unsigned{f.sign_counter_length});
    }
    log_asked(" dif1 off:%u\n", unsigned{f.dif1_offset});
    log_asked(" dif1 len:%u\n", unsigned{f.dif1_length});
    log_asked(" dif2 off:%u\n", unsigned{f.dif2_offset});
    log_asked(" dif2 len:%u\n", unsigned{f.dif2_length});
    log_asked(" sum off:%u\n", unsigned{f.sum_offset});
    log_asked(" sum len:%u\n", unsigned{f.sum_length});
    log_asked(" flow flags:%u\n", unsigned{f.flow_flags});
}

}  // namespace

// Indexed by field length in bits, 0 to 32.
const uint32_t CDLD::format_mask32_table[33] = {
    mask32[0],  mask32[1],  mask32[2],  mask32[3],  mask32[4],  mask32[5],  mask32[6],  mask32[7],  mask32[8],
    mask32[9],  mask32[10], mask32[11], mask32[12], mask32[13], mask32[14], mask32[15], mask32[16], mask32[17],
    mask32[18], mask32[19], mask32[20], mask32[21], mask32[22], mask32[23], mask32[24], mask32[25], mask32[26],
    mask32[27], mask32[28], mask32[29], mask32[30], mask32[31], mask32[32]};

const uint64_t CDLD::format_mask64_table[65] = {
    mask64[0],  mask64[1],  mask64[2],  mask64[3],  mask64[4],  mask64[5],  mask64[6],  mask64[7],  mask64[8],
    mask64[9],  mask64[10], mask64[11], mask64[12], mask64[13], mask64[14], mask64[15], mask64[16], mask64[17],
    mask64[18], mask64[19], mask64[20], mask64[21], mask64[22], mask64[23], mask64[24], mask64[25], mask64[26],
    mask64[27], mask64[28], mask64[29], mask64[30], mask64[31], mask64[32], mask64[33], mask64[34], mask64[35],
    mask64[36], mask64[37], mask64[38], mask64[39], mask64[40], mask64[41], mask64[42], mask64[43], mask64[44],
    mask64[45], mask64[46], mask64[47], mask64[48], mask64[49], mask64[50], mask64[51], mask64[52], mask64[53],
    mask64[54], mask64[55], mask64[56], mask64[57], mask64[58], mask64[59], mask64[60], mask64[61], mask64[62],
    mask64[63], mask64[64]};

// Must run again after any change to either layout, or the masks describe the old field lengths.
void CDLD::SetFormatMasks(TdcParams& tdc)
{
    fill_masks(tdc.stream_format, tdc.stream_mask64, tdc.stream_mask32);
    fill_masks(tdc.output_format, tdc.output_mask64, tdc.output_mask32);
}

// Rebuilds both layouts and their masks from the parameters. The stream layout comes first because
// the TDC output layout copies from it, and the masks come last. A type without an output layout
// ends with total_bits_length 0, which GetFormat reports as -10.
int CDLD::DefineFormat(Fpga_::iCapabilities const& caps, TdcParams& tdc, DevParams& dev, DldParams& dld,
                       int debug_level)
{
    zt_tdc_format& S = tdc.stream_format;
    zt_tdc_format& O = tdc.output_format;

    // The output flow flags come from the configuration and survive.
    const u8 flags = O.flow_flags;
    // The layout functions add to and subtract from fields and skip those they do not use, so
    // values left from an earlier call would end up in the new layout.
    std::memset(&S, 0, sizeof S);
    std::memset(&O, 0, sizeof O);
    O.flow_flags = flags;

    const int32_t p = tdc.configured_start_period;
    // A configured period counts only together with the external start; the trailing zero count
    // below is taken in either case.
    const bool start_period = tdc.external_gpx_start && p != 0;
    // An even start period frees its trailing zero bits for the start counter's low end.
    const u8 c = p != 0 ? static_cast<u8>(std::countr_zero(static_cast<uint32_t>(p))) : 0;
    // The layout functions read this preset as an input before overwriting it. A period of 48 is 3
    // * 16 and gives 4; a period of 0 gives 0 rather than the 32 that countr_zero returns.
    S.start_counter_offset = c;
    O.start_counter_offset = c;

    RegSize32 regs;
    caps.fpga_reg_size(regs);

    const int type = dev.device_type;
    if (type == DEVTYPE_TDC || type == DEVTYPE_FLIM || type == DEVTYPE_DCA || (is_dld_type(type) && dld.iFormat < 0))
        stream_tdc_layout(S, tdc, start_period);
    else if (is_dld_type(type))
        stream_dld_layout(S, tdc, dld, regs.is32, start_period);
    else if (type == DEVTYPE_SRM) {
        // Channel and start counter take 9 bits together, so the time data has 23 bits in a 4-byte
        // word and 55 in an 8-byte one.
        S.channel_length = 4;
        S.start_counter_length = 5;
        S.total_bits_length = static_cast<u8>(tdc.n_bytes * 8);
        S.time_data_length = S.total_bits_length - 9;
    }

    switch (type) {
    case DEVTYPE_FLIM:
        // Has to be set before the call, which makes room for it. rd_format -6..-3 replaces it
        // with 16, except for 4-byte words in GPX mode 0.
        O.sign_counter_length = 4;
        output_tdc_layout(O, S, tdc, dev);
        break;
    case DEVTYPE_TDC:
    case DEVTYPE_SRM:
    case DEVTYPE_COUNTER1:
        output_tdc_layout(O, S, tdc, dev);
        break;
    case DEVTYPE_1DDLD:
        if (dld.iFormat >= 0) {
            // Only the raw layout carries a sign counter; the DLD word has no room for one.
            output_dld_layout(O, tdc, dld, start_period);
        } else {
            // Raw 1D word from the bottom: dif1 0-11, dif2 12-19, sum from 20, sign counter 45-60,
            // channel 61-63. The sum has 25 bits without a start counter and 13 with one at 33-44.
            O.sign_counter_length = 16;
            O.total_bits_length = 64;
            O.channel_offset = 61;
            O.channel_length = 3;
            O.dif1_offset = 0;
            O.dif1_length = 12;
            O.dif2_offset = 12;
            O.dif2_length = 8;
            O.sum_offset = 20;
            O.sign_counter_offset = 45;
            // The sum reaches up to the start counter, or without one up to the sign counter.
            if (start_period) {
                O.start_counter_offset = 33;
                O.start_counter_length = 12;
                O.sum_length = O.start_counter_offset - O.sum_offset;
            } else {
                O.sum_length = O.sign_counter_offset - O.sum_offset;
            }
        }
        break;
    case DEVTYPE_2DDLD:
    case DEVTYPE_8SDLD:
    case DEVTYPE_4QDLD:
    case DEVTYPE_2DDLDHR:
        if (dld.iFormat >= 0) {
            output_dld_layout(O, tdc, dld, start_period);
        } else {
            O.total_bits_length = 64;
            O.channel_offset = 61;
            O.channel_length = 3;
            O.dif1_offset = 0;
            O.dif1_length = 12;
            O.dif2_offset = 12;
            O.dif2_length = 12;
            O.sum_offset = 24;
            O.sum_length = 37;
            if (start_period) {
                // The sum length is derived from the preset before the next line changes it. A
                // preset of 4 gives a sum of 6 bits at 24-29 and a start counter of 31 bits at
                // 30-60.
                O.sum_length = O.start_counter_offset + 2;
                O.start_counter_offset = O.start_counter_offset + 26;
                O.start_counter_length = 61 - O.start_counter_offset;
            }
            // sign_counter_length stays 0 in this layout, so the offset describes an empty field.
            if (O.start_counter_length == 0)
                O.sign_counter_offset = O.time_data_offset + O.time_data_length;
            else
                O.sign_counter_offset = O.start_counter_length + O.start_counter_offset;
        }
        break;
    case DEVTYPE_DCA:
        output_dca_layout(O, tdc, start_period);
        break;
    default:  // 3DDLD and others: no output layout
        break;
    }

    SetFormatMasks(tdc);

    if (debug_level >= 4)
        print_format("Input Format:", S, nullptr);
    if (debug_level >= 1)
        print_format("Output Format", O, &tdc.index_ch_pos);
    return 0;
}

// Call it after DefineFormat, as it judges the stream layout found there and throws if the device
// cannot deliver that width.
void CDLD::CheckStreamWidth(Fpga_::iCapabilities const& caps, TdcParams const& tdc)
{
    const zt_tdc_format& S = tdc.stream_format;
    // stream_dld_layout leaves time_data_length at 0, which is what tells DLD streams from TDC
    // streams here.
    if (S.time_data_length != 0) {
        // Whether a 64-bit TDC stream is supported is asked of no one: such streams pass.
        if (S.total_bits_length == 32 && !caps.tdcStream32BitSupport())
            throw error::NotSupported("src/DLD[263]: 32 bit tdc stream is not supported");
    } else {
        if (S.total_bits_length == 32 && !caps.dldStream32BitSupport())
            throw error::NotSupported("src/DLD[273]: 32 bit dld stream is not supported");
        if (S.total_bits_length == 64 && !caps.dldStream64BitSupport())
            throw error::NotSupported("src/DLD[277]: 64 bit dld stream is not supported");
    }
}

// On -10 the caller's structure is left untouched; that is the answer until DefineFormat has
// produced an output layout.
int CDLD::GetFormat(TdcParams const& tdc, zt_tdc_format* format)
{
    if (tdc.output_format.total_bits_length == 0)
        return -10;
    std::memcpy(format, &tdc.output_format, sizeof *format);
    return 0;
}

int CDLD::GetFormat(zt_tdc_format* format) { return GetFormat(tdc_params, format); }
