/*
 * Checks how CDLD::DefineFormat turns a device setup into two bit layouts, one for the words of
 * the input stream and one for the output event words. A Setting goes through define() into fresh
 * Records, DefineFormat fills in the formats and masks of the TDC record, and layout() renders a
 * format as text for comparison with the tables. Further tests pass such records on to GetFormat,
 * CheckStreamWidth and LegacyWriter, so the layout, the format query and the packing have to
 * agree. Tests that preset a field before the call fill their own Records instead of using
 * define().
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "device/DLD.h"
#include "api/Exception.h"
#include "dp/loop/loop_fixture.h"
#include "support/fake_caps.h"
#include "support/child.h"

namespace {

// Inputs of one format definition. The defaults describe the simplest case, a single TDC device
// with 4-byte words and 16-bit registers, so a table row states only what differs. start_period
// counts only together with external_start: period 8 without it still gives the plain time 0/28.
struct Setting {
    int device_type = DEVTYPE_TDC;
    int gpx_mode = 1;  // R
    int rd_format = 4;
    int n_bytes = 4;
    int time_tag = 0;
    bool external_start = false;
    int start_period = 0;
    int iFormat = 0;
    int device_count = 1;
    bool regs32 = false;
    unsigned bin_t = 0;
};

// The parameter blocks DefineFormat works on, kept together so that a test can preset and read
// them. The results land in tdc: both formats, their masks, index_ch_pos and dld_word_bits.
struct Records {
    TdcParams tdc;
    DevParams dev;
    DldParams dld;
};

// Begins with new Records on each call, so nothing carries over from one row to the next and
// values set beforehand cannot be passed in. regs32 has no place in the records; it reaches
// DefineFormat through FakeCaps.
Records define(const Setting& s, int debug_level = 0)
{
    Records r;
    r.dev.device_type = s.device_type;
    r.dev.device_count = s.device_count;
    r.tdc.gpx_mode = s.gpx_mode;
    r.tdc.rd_format = s.rd_format;
    r.tdc.n_bytes = s.n_bytes;
    r.tdc.time_tag = s.time_tag;
    r.tdc.external_gpx_start = s.external_start;
    r.tdc.configured_start_period = s.start_period;
    r.dld.iFormat = s.iFormat;
    r.dld.bin.t = s.bin_t;
    // A device type without a layout, such as DEVTYPE_3DDLD, has to return 0 here too. ASSERT_EQ
    // cannot be used, because it needs a function returning void; with EXPECT_EQ the records are
    // returned even after a failure and the caller's comparisons still run.
    EXPECT_EQ(CDLD::DefineFormat(FakeCaps(s.regs32), r.tdc, r.dev, r.dld, debug_level), 0);
    return r;
}

// "64: chan 61/3, time 0/17, ..." with the fields of non-zero length in a fixed order.
std::string layout(const zt_tdc_format& f)
{
    std::ostringstream os;
    // The conversion to unsigned is needed because a one-byte integer is streamed as a character:
    // a length of 32 would print as a space.
    os << unsigned{f.total_bits_length} << ":";
    const char* sep = " ";
    auto field = [&](const char* name, uint8_t off, uint8_t len) {
        // An empty field is dropped along with its offset, so comparisons of this text do not
        // cover where an empty field was placed. RdFormatZeroHasNoChannel reads such an offset
        // directly.
        if (len == 0)
            return;
        os << sep << name << " " << unsigned{off} << "/" << unsigned{len};
        // sep is captured by reference, so whichever field is printed first follows the colon
        // after a space and the later ones get a comma, as in "32: dif1 0/10, dif2 10/10, sum
        // 20/12", where the channel is empty.
        sep = ", ";
    };
    field("chan", f.channel_offset, f.channel_length);
    field("time", f.time_data_offset, f.time_data_length);
    field("tag", f.time_tag_offset, f.time_tag_length);
    field("start", f.start_counter_offset, f.start_counter_length);
    field("dif1", f.dif1_offset, f.dif1_length);
    field("dif2", f.dif2_offset, f.dif2_length);
    field("sum", f.sum_offset, f.sum_length);
    field("sign", f.sign_counter_offset, f.sign_counter_length);
    return os.str();
}


// One setup with its expected stream and output layouts, each field given as offset/length. With
// external start and period 8 = 2^3 the time keeps the low 3 bits and the start counter takes the
// rest below the channel, 28 - 3 = 25. Period 12 is divisible by 4 but not by 8, so there the
// counter begins at bit 2 and has 26 bits. Four devices widen only the output channel, from 4 to 6
// bits, which cuts the time from 28 to 26.
struct LayoutRow {
    const char* name;
    Setting s;
    const char* stream;
    const char* output;
};

// Base for the table rows, returned by value so that a row's lambda can change its own copy inside
// the initialiser. DLD, DCA, FLIM and SRM rows start here too and then replace device_type. rd
// sets rd_format; the SD in the row names is iFormat, a separate setting.
Setting tdc(int rd = 4)
{
    Setting s;
    s.rd_format = rd;
    return s;
}

// The layouts of common settings (R mode, RD_Format 4, 4-byte words unless named).
const LayoutRow layout_rows[] = {
    {"TDC, RD 4", tdc(), "32: chan 28/4, time 0/28", "32: chan 28/4, time 0/28"},
    {"TDC, RD 4, nBytes 8", [] { auto s = tdc(); s.n_bytes = 8; return s; }(), "32: chan 28/4, time 0/28",
     "64: chan 60/4, time 0/60"},
    {"TDC, RD 4, time tag", [] { auto s = tdc(); s.time_tag = 1; s.n_bytes = 8; return s; }(),
     "64: chan 28/4, time 0/28, tag 32/32", "64: chan 28/4, time 0/28, tag 32/32"},
    {"TDC, RD 4, external start, period 8",
     [] { auto s = tdc(); s.external_start = true; s.start_period = 8; return s; }(),
     "32: chan 28/4, time 0/3, start 3/25", "32: chan 28/4, time 0/3, start 3/25"},
    {"TDC, I mode, RD -1", [] { auto s = tdc(-1); s.gpx_mode = 0; return s; }(),
     "32: chan 26/4, time 0/17, start 18/8", "32: chan 31/1, time 0/23, start 23/8"},
    {"TDC, I mode, RD -4, nBytes 8", [] { auto s = tdc(-4); s.gpx_mode = 0; s.n_bytes = 8; return s; }(),
     "32: chan 28/4, time 0/16, start 16/12", "64: chan 55/9, time 0/17, start 17/22, sign 39/16"},
    {"TDC, RD 4, 4 devices", [] { auto s = tdc(); s.device_count = 4; return s; }(), "32: chan 28/4, time 0/28",
     "32: chan 26/6, time 0/26"},
    {"FLIM, RD 4", [] { auto s = tdc(); s.device_type = DEVTYPE_FLIM; return s; }(), "32: chan 28/4, time 0/28",
     "32: chan 28/4, time 0/24, sign 24/4"},
    {"2DDLD, SD 1", [] { auto s = tdc(); s.device_type = DEVTYPE_2DDLD; s.iFormat = 1; return s; }(),
     "32: dif1 0/10, dif2 10/10, sum 20/12", "32: dif1 0/10, dif2 10/10, sum 20/12"},
    {"2DDLD, SD 1, nBytes 8, 16-bit registers",
     [] { auto s = tdc(); s.device_type = DEVTYPE_2DDLD; s.iFormat = 1; s.n_bytes = 8; return s; }(),
     "32: dif1 0/10, dif2 10/10, sum 20/11", "64: chan 62/2, dif1 0/10, dif2 10/10, sum 20/42"},
    {"2DDLD, SD 1, nBytes 8, 32-bit registers",
     [] { auto s = tdc(); s.device_type = DEVTYPE_2DDLD; s.iFormat = 1; s.n_bytes = 8; s.regs32 = true; return s; }(),
     "64: dif1 0/10, dif2 10/10, sum 20/44", "64: chan 62/2, dif1 0/10, dif2 10/10, sum 20/42"},
    {"2DDLD, SD -1", [] { auto s = tdc(); s.device_type = DEVTYPE_2DDLD; s.iFormat = -1; return s; }(),
     "32: chan 28/4, time 0/28", "64: chan 61/3, dif1 0/12, dif2 12/12, sum 24/37"},
    {"1DDLD, SD -1, external start, period 8",
     [] { auto s = tdc(); s.device_type = DEVTYPE_1DDLD; s.iFormat = -1; s.external_start = true; s.start_period = 8; return s; }(),
     "32: chan 28/4, time 0/3, start 3/25",
     "64: chan 61/3, start 33/12, dif1 0/12, dif2 12/8, sum 20/13, sign 45/16"},
    {"DCA", [] { auto s = tdc(); s.device_type = DEVTYPE_DCA; return s; }(), "32: chan 28/4, time 0/28",
     "32: dif1 0/4, dif2 4/4, sum 8/24"},
    {"DCA, nBytes 8", [] { auto s = tdc(); s.device_type = DEVTYPE_DCA; s.n_bytes = 8; return s; }(),
     "32: chan 28/4, time 0/28", "64: chan 62/2, dif1 0/4, dif2 4/4, sum 8/54"},
    // Further layouts worked out from the rules.
    {"start period 12: counter at bit 2",
     [] { auto s = tdc(); s.external_start = true; s.start_period = 12; return s; }(),
     "32: chan 28/4, time 0/2, start 2/26", "32: chan 28/4, time 0/2, start 2/26"},
    {"start period without external start is ignored", [] { auto s = tdc(); s.start_period = 8; return s; }(),
     "32: chan 28/4, time 0/28", "32: chan 28/4, time 0/28"},
    {"3 devices take 2 channel bits from the start counter",
     [] { auto s = tdc(); s.external_start = true; s.start_period = 8; s.device_count = 3; return s; }(),
     "32: chan 28/4, time 0/3, start 3/25", "32: chan 26/6, time 0/3, start 3/23"},
    {"G mode, RD -1", [] { auto s = tdc(-1); s.gpx_mode = 2; return s; }(), "32: chan 28/4, time 0/22",
     "32: chan 31/1, time 0/31"},
    {"DLD SD 0, 4-byte words, external start, period 4",
     [] { auto s = tdc(); s.device_type = DEVTYPE_4QDLD; s.iFormat = 0; s.external_start = true; s.start_period = 4; return s; }(),
     "32: start 22/10, dif1 0/9, dif2 9/9, sum 18/4", "32: start 22/10, dif1 0/9, dif2 9/9, sum 18/4"},
    {"DLD SD 1, 32-bit registers, time tag and start period",
     [] {
         // Puts a time tag, a start counter and the DLD fields into one word. In the stream the
         // sum 20/4 ends at bit 24, the counter 24/23 at 47, and the tag fills the remaining 17
         // bits. The output has no tag: its sum is 5 bits wide, the counter 25/37 ends at 62, and
         // the channel takes the top 2 bits. No other row of the table sets bin_t.
         auto s = tdc(); s.device_type = DEVTYPE_2DDLD; s.iFormat = 1; s.n_bytes = 8; s.regs32 = true;
         s.time_tag = 1; s.external_start = true; s.start_period = 8; s.bin_t = 1; return s;
     }(),
     "64: tag 47/17, start 24/23, dif1 0/10, dif2 10/10, sum 20/4",
     "64: chan 62/2, start 25/37, dif1 0/10, dif2 10/10, sum 20/5"},
    {"1DDLD, SD 1: DLD words without a sign counter",
     [] { auto s = tdc(); s.device_type = DEVTYPE_1DDLD; s.iFormat = 1; return s; }(),
     "32: dif1 0/10, dif2 10/10, sum 20/12", "32: dif1 0/10, dif2 10/10, sum 20/12"},
    {"DCA, external start, period 8",
     [] { auto s = tdc(); s.device_type = DEVTYPE_DCA; s.external_start = true; s.start_period = 8; return s; }(),
     "32: chan 28/4, time 0/3, start 3/25", "32: start 11/21, dif1 0/4, dif2 4/4, sum 8/3"},
    {"SRM, 8-byte words", [] { auto s = tdc(); s.device_type = DEVTYPE_SRM; s.n_bytes = 8; return s; }(),
     "64: chan 0/4, time 0/55, start 0/5", "64: chan 32/4, time 0/61, start 6/31"},
};

TEST(Format, LayoutTable)
{
    for (const auto& r : layout_rows) {
        // Names the row in failure messages, including those raised inside define().
        SCOPED_TRACE(r.name);
        const Records rec = define(r.s);
        EXPECT_EQ(layout(rec.tdc.stream_format), r.stream);
        EXPECT_EQ(layout(rec.tdc.output_format), r.output);
    }
}

// With RD_Format 0 the whole 32-bit word is time. The empty channel sits just past the word at
// offset 32, a distance by which C++ does not allow a 32-bit value to be shifted, so that offset
// is usable only with a wider type or after a look at the length.
TEST(Format, RdFormatZeroHasNoChannel)
{
    const Records r = define(tdc(0));
    const zt_tdc_format& S = r.tdc.stream_format;
    EXPECT_EQ(S.channel_offset, 32);
    EXPECT_EQ(S.channel_length, 0);
    EXPECT_EQ(S.time_data_offset, 0);
    EXPECT_EQ(S.time_data_length, 32);
    // A field as wide as the word is the edge case for a mask: computing it as (1u << 32) - 1
    // would be undefined, yet the result has to be all ones.
    EXPECT_EQ(r.tdc.stream_mask32[FF_TIME_DATA], 0xFFFFFFFFu);
    EXPECT_EQ(r.tdc.stream_mask64[FF_CHANNEL], 0u);
}

TEST(Format, IndexChannelPositionAndDldWordBits)
{
    const struct {
        const char* name;
        Setting s;
        // With 4 devices the output channel has 6 bits, but the position stays at 4, where the
        // device bits begin. dld_word_bits remains 0 for the TDC rows.
        int index_ch_pos;
        unsigned dld_word_bits;
    } rows[] = {
        {"TDC RD 4", tdc(), 4, 0},
        {"TDC RD 4, 4 devices: before the extra bits", [] { auto s = tdc(); s.device_count = 4; return s; }(), 4, 0},
        {"TDC I mode RD -1", [] { auto s = tdc(-1); s.gpx_mode = 0; return s; }(), 1, 0},
        {"DLD 16-bit registers: at most 40 bits",
         [] { auto s = tdc(); s.device_type = DEVTYPE_2DDLD; s.iFormat = 1; s.n_bytes = 8; return s; }(), 0, 40},
        {"DLD 16-bit registers, SD 3",
         [] { auto s = tdc(); s.device_type = DEVTYPE_2DDLD; s.iFormat = 3; s.n_bytes = 8; return s; }(), 0, 38},
        {"DLD 32-bit registers",
         [] { auto s = tdc(); s.device_type = DEVTYPE_2DDLD; s.iFormat = 1; s.n_bytes = 8; s.regs32 = true; return s; }(),
         0, 64},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // define() would start from new Records and lose the 99. The marker shows that the 0
        // expected for the DLD rows is written by DefineFormat and is not just an initial value.
        Records rec;
        rec.tdc.index_ch_pos = 99;  // the DLD layouts with 8-byte words clear it
        // Copies only the settings these rows vary. A new row that uses time_tag, external_start,
        // start_period or bin_t needs them copied here as well, or they would have no effect.
        rec.dev.device_type = r.s.device_type;
        rec.dev.device_count = r.s.device_count;
        rec.tdc.gpx_mode = r.s.gpx_mode;
        rec.tdc.rd_format = r.s.rd_format;
        rec.tdc.n_bytes = r.s.n_bytes;
        rec.dld.iFormat = r.s.iFormat;
        CDLD::DefineFormat(FakeCaps(r.s.regs32), rec.tdc, rec.dev, rec.dld, 0);
        EXPECT_EQ(rec.tdc.index_ch_pos, r.index_ch_pos);
        EXPECT_EQ(rec.tdc.dld_word_bits, r.dld_word_bits);
    }
}

// Both formats are filled before the call because DefineFormat rewrites them: the output's 7 has
// to be carried across the clearing, the stream's 5 must not be. A plain TDC layout uses neither
// dif1 nor sum, so a non-zero length there afterwards could only be the preset one.
TEST(Format, FlowFlagsSurviveOnlyInTheOutputFormat)
{
    Records r;
    r.tdc.output_format.flow_flags = 7;
    r.tdc.stream_format.flow_flags = 5;
    r.tdc.stream_format.dif1_length = 3;  // stale fields are cleared
    r.tdc.output_format.sum_length = 9;
    r.tdc.rd_format = 4;
    r.tdc.n_bytes = 4;
    r.dev.device_count = 1;
    CDLD::DefineFormat(FakeCaps(false), r.tdc, r.dev, r.dld, 0);
    EXPECT_EQ(r.tdc.output_format.flow_flags, 7);
    EXPECT_EQ(r.tdc.stream_format.flow_flags, 0);
    EXPECT_EQ(r.tdc.stream_format.dif1_length, 0);
    EXPECT_EQ(r.tdc.output_format.sum_length, 0);
}

TEST(Format, EmptyFormatsAndGetFormat)
{
    // Neither of these device types gets a layout, even with 32-bit registers. The elements of a
    // braced list must share one type, hence the int{}.
    for (int type : {int{DEVTYPE_3DDLD}, 11}) {
        Records r;
        r.tdc.output_format.flow_flags = 3;
        r.dev.device_type = type;
        r.tdc.rd_format = 4;
        CDLD::DefineFormat(FakeCaps(true), r.tdc, r.dev, r.dld, 0);
        EXPECT_EQ(r.tdc.stream_format.total_bits_length, 0);
        EXPECT_EQ(r.tdc.output_format.total_bits_length, 0);
        EXPECT_EQ(r.tdc.output_format.flow_flags, 3);
        zt_tdc_format out;
        // The pattern makes a write by the failing GetFormat visible. A zeroed target would not,
        // since an empty format has a total length of 0 as well.
        std::memset(&out, 0xAB, sizeof out);
        EXPECT_EQ(CDLD::GetFormat(r.tdc, &out), -10);
        EXPECT_EQ(out.total_bits_length, 0xAB);  // untouched
    }
    Records r = define(tdc());
    // Set after define(), so the comparison also shows that GetFormat takes the flags from the
    // record as it stands at the call. memcmp covers the whole struct, not just the fields that
    // layout() prints.
    r.tdc.output_format.flow_flags = 4;
    zt_tdc_format out{};
    EXPECT_EQ(CDLD::GetFormat(r.tdc, &out), 0);
    EXPECT_EQ(std::memcmp(&out, &r.tdc.output_format, sizeof out), 0);
}

// Masks are right-aligned: they have as many low bits set as the field is long, whatever its
// offset. The FLIM channel at 28/4 therefore has mask 0xF, not 0xF0000000, and a value must be
// masked before it is shifted into place. The time mask is 28 bits wide for the stream but 24 for
// the output, where the sign counter takes the other 4.
TEST(Format, MaskBlock)
{
    Setting s = tdc();
    s.device_type = DEVTYPE_FLIM;
    const Records r = define(s);
    // Field order: channel, time data, time tag, start counter, sign counter, dif1, dif2, sum.
    const uint32_t out32[FF_COUNT] = {0xF, 0xFFFFFF, 0, 0, 0xF, 0, 0, 0};
    const uint32_t in32[FF_COUNT] = {0xF, 0xFFFFFFF, 0, 0, 0, 0, 0, 0};
    // The expected arrays are indexed by the FF_ constants, so a change in their order has to be
    // made in both arrays too. No field here is longer than 32 bits, so one array serves the
    // 32-bit and the 64-bit masks.
    for (int i = 0; i < FF_COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.tdc.output_mask32[i], out32[i]);
        EXPECT_EQ(r.tdc.output_mask64[i], out32[i]);
        EXPECT_EQ(r.tdc.stream_mask32[i], in32[i]);
        EXPECT_EQ(r.tdc.stream_mask64[i], in32[i]);
    }
}

// A length at or beyond the word width gives all ones, where a plain shift by that length would be
// undefined. Length 33 thus saturates the 32-bit mask while the 64-bit one still grows to
// 0x1FFFFFFFF. The rows go up to 255, the largest length a uint8_t field can hold.
TEST(Format, MaskLookupsClampAtTheWordWidth)
{
    const struct {
        unsigned length;
        uint32_t m32;
        uint64_t m64;
    } rows[] = {
        {0, 0, 0},
        {1, 1, 1},
        {31, 0x7FFFFFFF, 0x7FFFFFFF},
        {32, 0xFFFFFFFF, 0xFFFFFFFF},
        {33, 0xFFFFFFFF, 0x1FFFFFFFF},
        {54, 0xFFFFFFFF, 0x3FFFFFFFFFFFFF},
        {63, 0xFFFFFFFF, 0x7FFFFFFFFFFFFFFF},
        {64, 0xFFFFFFFF, ~uint64_t{0}},
        {65, 0xFFFFFFFF, ~uint64_t{0}},
        {236, 0xFFFFFFFF, ~uint64_t{0}},
        {255, 0xFFFFFFFF, ~uint64_t{0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.length);
        EXPECT_EQ(CDLD::format_mask32(r.length), r.m32);
        EXPECT_EQ(CDLD::format_mask64(r.length), r.m64);
    }
    // The 64-bit DCA sum (54 bits) has all 32 low bits in its 32-bit mask.
    Setting s = tdc();
    s.device_type = DEVTYPE_DCA;
    s.n_bytes = 8;
    const Records r = define(s);
    EXPECT_EQ(r.tdc.output_mask32[FF_SUM], 0xFFFFFFFFu);
    EXPECT_EQ(r.tdc.output_mask64[FF_SUM], 0x3FFFFFFFFFFFFFull);
}

// The layouts the rules leave open: every field fits its word and none overlaps another, and
// the packed event words put each field exactly where the format query says it is.
TEST(Format, OpenLayoutsFitTheirWordAndMatchThePackedWords)
{
    struct Row {
        const char* name;
        Setting s;
        // Null where no exact layout is given; such a row is still checked for fit, overlap and
        // packing.
        const char* output;
    };
    std::vector<Row> rows = {
        {"1DDLD, SD -1, no start period: the sum reaches the sign counter",
         [] { auto s = tdc(); s.device_type = DEVTYPE_1DDLD; s.iFormat = -1; return s; }(),
         "64: chan 61/3, dif1 0/12, dif2 12/8, sum 20/25, sign 45/16"},
        {"TDC, I mode, RD -4, 4-byte words: no sign counter",
         [] { auto s = tdc(-4); s.gpx_mode = 0; return s; }(), "32: chan 23/9, time 0/11, start 11/12"},
        {"FLIM, I mode, RD -4, 4-byte words: its own 4-bit sign counter",
         [] { auto s = tdc(-4); s.gpx_mode = 0; s.device_type = DEVTYPE_FLIM; return s; }(),
         "32: chan 23/9, time 0/7, start 7/12, sign 19/4"},
        // Without a start counter the 16-bit sign counter fits a 4-byte word.
        {"TDC, R mode, RD -4, 4-byte words", tdc(-4), "32: chan 23/9, time 0/7, sign 7/16"},
        {"TDC, G mode, RD -3, 4-byte words", [] { auto s = tdc(-3); s.gpx_mode = 2; return s; }(),
         "32: chan 23/9, time 0/7, sign 7/16"},
        {"TDC, M mode, RD -6, 4-byte words", [] { auto s = tdc(-6); s.gpx_mode = 3; return s; }(),
         "32: chan 23/9, time 0/7, sign 7/16"},
        {"FLIM, R mode, RD -5, 4-byte words: the 16-bit counter in place of its own",
         [] { auto s = tdc(-5); s.device_type = DEVTYPE_FLIM; return s; }(), "32: chan 23/9, time 0/7, sign 7/16"},
        {"TDC, R mode, RD -4, nBytes 8", [] { auto s = tdc(-4); s.n_bytes = 8; return s; }(),
         "64: chan 55/9, time 0/39, sign 39/16"},
    };
    // Every format that carries the 16-bit counter, in each GPX mode (0 I, 1 R, 2 G, 3 M), and
    // sub-devices.
    for (int mode = 0; mode <= 3; ++mode)
        for (int rd = -6; rd <= -3; ++rd)
            for (int type : {int{DEVTYPE_TDC}, int{DEVTYPE_FLIM}})
                for (int n_bytes : {4, 8})
                    for (int devices : {1, 2, 5}) {
                        // The loops add 4 modes x 4 formats x 2 types x 2 word sizes x 3 device
                        // counts = 192 rows. They share one name, so the trace below prints the
                        // settings to tell them apart.
                        Setting s = tdc(rd);
                        s.gpx_mode = mode;
                        s.device_type = type;
                        s.n_bytes = n_bytes;
                        s.device_count = devices;
                        rows.push_back({"mode sweep", s, nullptr});
                    }

    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.name << ": type " << r.s.device_type << ", mode " << r.s.gpx_mode
                                        << ", RD " << r.s.rd_format
                                        << ", " << r.s.n_bytes << " bytes, " << r.s.device_count << " devices");
        const Records rec = define(r.s);
        zt_tdc_format f{};
        // Fatal on purpose: without a format f would stay zero, and the field loop would skip each
        // field and pass without having checked anything.
        ASSERT_EQ(CDLD::GetFormat(rec.tdc, &f), 0);
        if (r.output) {
            EXPECT_EQ(layout(f), r.output);
        }

        const struct {
            uint8_t off, len;
        } fields[] = {{f.channel_offset, f.channel_length},    {f.time_data_offset, f.time_data_length},
                      {f.time_tag_offset, f.time_tag_length},  {f.start_counter_offset, f.start_counter_length},
                      {f.dif1_offset, f.dif1_length},          {f.dif2_offset, f.dif2_length},
                      {f.sum_offset, f.sum_length},            {f.sign_counter_offset, f.sign_counter_length}};
        // Collects the bits already taken. For "chan 23/9, time 0/7, sign 7/16" the fields occupy
        // 0xFF800000, 0x7F and 0x7FFF80, which share no bit and together fill the 32-bit word.
        uint64_t used = 0;
        for (const auto& x : fields) {
            if (x.len == 0)
                continue;
            // Comes before the shift and ends the test on failure: with a length of at least 1 and
            // a total of at most 64, the offset is below 64 and the shift is defined. The sum is
            // computed as int, so it cannot wrap around at 256.
            ASSERT_LE(x.off + x.len, f.total_bits_length) << "field at " << unsigned{x.off};
            const uint64_t bits = CDLD::format_mask64(x.len) << x.off;
            EXPECT_EQ(used & bits, 0u) << "overlap at " << unsigned{x.off};
            used |= bits;
        }

        // What the decoding packs: all ones in one field at a time lands on that field's bits.
        DLDCommonData common;
        dp0::DecodeState state;
        dp0::LegacyOutputs outs;
        dptest::FakeHost host;
        // The writer is built from the same record that GetFormat read, so a difference between
        // the two shows up as bits in the wrong place.
        const dp0::LegacyWriter w(outs, common, state, host, rec.tdc, 0);
        const uint64_t ones = ~uint64_t{0};
        // An absent field yields 0, so all ones passed for a field the layout lacks must leave no
        // trace in the packed word.
        auto bits = [](uint8_t off, uint8_t len) { return len ? CDLD::format_mask64(len) << off : 0; };
        // The 1DDLD row is packed as a DLD event; the TDC and FLIM rows go through pack_hit. In
        // the 1DDLD row the sum 20/25 ends exactly at bit 45, where the sign counter starts, so
        // one bit too many in the sum would spill into the counter.
        if (r.s.device_type == DEVTYPE_1DDLD) {
            EXPECT_EQ(w.pack_dld(0, 0, 0, 0, ones, 0), bits(f.sum_offset, f.sum_length));
            EXPECT_EQ(w.pack_dld(0, 0, 0, 0, 0, ones), bits(f.sign_counter_offset, f.sign_counter_length));
            // Channel, dif1 and dif2 are set in one call, so this compares their combined bits.
            // The differences are given as -1, which has all bits set in two's complement and must
            // be cut to the field length.
            EXPECT_EQ(w.pack_dld(ones, 0, -1, -1, 0, 0),
                      bits(f.channel_offset, f.channel_length) | bits(f.dif1_offset, f.dif1_length) |
                          bits(f.dif2_offset, f.dif2_length));
        } else {
            EXPECT_EQ(w.pack_hit(ones, 0, 0, 0, 0), bits(f.channel_offset, f.channel_length));
            EXPECT_EQ(w.pack_hit(0, ones, 0, 0, 0), bits(f.time_data_offset, f.time_data_length));
            EXPECT_EQ(w.pack_hit(0, 0, 0, ones, 0), bits(f.start_counter_offset, f.start_counter_length));
            EXPECT_EQ(w.pack_hit(0, 0, 0, 0, ones), bits(f.sign_counter_offset, f.sign_counter_length));
        }
    }
}

TEST(Format, StreamWidthCheck)
{
    const struct {
        const char* name;
        Setting s;
        // What the firmware is said to support, handed to FakeCaps in this order after regs32. A
        // refused row clears just the flag for its own stream kind and sets the other two, while a
        // supported DLD row sets only its own, so consulting the wrong flag would fail in either
        // direction.
        bool tdc32, dld32, dld64;
        // Null means that the check must not throw.
        const char* error;
    } rows[] = {
        {"32-bit TDC stream supported", tdc(), true, false, false, nullptr},
        {"32-bit TDC stream refused", tdc(), false, true, true, "src/DLD[263]: 32 bit tdc stream is not supported"},
        {"64-bit TDC stream passes whatever the firmware says",
         [] { auto s = tdc(); s.time_tag = 1; s.n_bytes = 8; return s; }(), false, false, false, nullptr},
        {"32-bit DLD stream refused",
         [] { auto s = tdc(); s.device_type = DEVTYPE_2DDLD; s.iFormat = 1; return s; }(), true, false, true,
         "src/DLD[273]: 32 bit dld stream is not supported"},
        {"32-bit DLD stream supported",
         [] { auto s = tdc(); s.device_type = DEVTYPE_2DDLD; s.iFormat = 1; return s; }(), false, true, false, nullptr},
        {"64-bit DLD stream refused",
         [] { auto s = tdc(); s.device_type = DEVTYPE_2DDLD; s.iFormat = 1; s.n_bytes = 8; s.regs32 = true; return s; }(),
         true, true, false, "src/DLD[277]: 64 bit dld stream is not supported"},
        {"64-bit DLD stream supported",
         [] { auto s = tdc(); s.device_type = DEVTYPE_2DDLD; s.iFormat = 1; s.n_bytes = 8; s.regs32 = true; return s; }(),
         false, false, true, nullptr},
        {"no stream format: nothing to refuse",
         [] { auto s = tdc(); s.device_type = DEVTYPE_3DDLD; return s; }(), false, false, false, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The layout is defined first, since CheckStreamWidth judges the finished record. The
        // support flags play no part in define(), which passes only regs32.
        const Records rec = define(r.s);
        const FakeCaps caps(r.s.regs32, r.tdc32, r.dld32, r.dld64);
        if (!r.error) {
            EXPECT_NO_THROW(CDLD::CheckStreamWidth(caps, rec.tdc));
            continue;
        }
        // A try block instead of EXPECT_THROW, because the message and the code are compared as
        // well. ADD_FAILURE covers the case where nothing is thrown; an exception of another type
        // leaves the test body and googletest reports it as a failure.
        try {
            CDLD::CheckStreamWidth(caps, rec.tdc);
            ADD_FAILURE() << "no error";
        } catch (const error::NotSupported& e) {
            EXPECT_STREQ(e.what(), r.error);
            EXPECT_EQ(e.code(), -9001);
        }
    }
}

// FLIM makes the two printed blocks differ: the time has 28 bits in the input and 24 in the
// output, which also has a sign counter. The input block contains no lines for index_ch pos or the
// sign counter.
TEST(Format, DebugPrints)
{
    Setting s = tdc();
    s.device_type = DEVTYPE_FLIM;
    const std::string input =
        "Input Format:\n"
        " total bits len:32\n channel off:28\n channel len:4\n"
        " time data off:0\n time data len:28\n time tag off:0\n time tag len:0\n"
        " start counter off:0\n start counter len:0\n"
        " dif1 off:0\n dif1 len:0\n dif2 off:0\n dif2 len:0\n sum off:0\n"
        " sum len:0\n flow flags:0\n";
    const std::string output =
        "Output Format\n"
        " total bits len:32\n channel off:28\n channel len:4\n index_ch pos:4\n"
        " time data off:0\n time data len:24\n time tag off:0\n time tag len:0\n"
        " start counter off:0\n start counter len:0\n sign counter off:24\n"
        " sign counter len:4\n"
        " dif1 off:0\n dif1 len:0\n dif2 off:0\n dif2 len:0\n sum off:0\n"
        " sum len:0\n flow flags:0\n";
    const struct {
        int level;
        std::string text;
    } rows[] = {{0, ""}, {1, output}, {3, output}, {4, input + output}};
    // The debug level (control:DebugLevel) asks for the layouts: printed whatever the log level.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.level);
        for (const char* level : {"SILENT", "DEBUG1"}) EXPECT_CHILD_LOG(level, define(s, r.level), r.text);
    }
}

}  // namespace
