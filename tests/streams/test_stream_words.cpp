// Event words: field places from the output format, the words of every layout row read back
// from a byte pipe field by field, the builder chains and their descriptions, and refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/Exception.h"
#include "streams/EventStream.h"
#include "streams/StreamDataPipeTdcEvents.h"
#include "support/child.h"
#include "support/fake_caps.h"
#include "udps/BufferPipe.h"
#include "stream_fixture.h"

using namespace streamtest;

namespace {

// ---------------------------------------------------------------------------------------
// Field places

TEST(StreamWordFields, ShiftMaskPlacesAndGuardsTheShift)
{
    // Each value is masked first and shifted afterwards. 0x1234 with mask 0xF and shift 8 keeps
    // the 4 and gives 0x400. One row serves both word widths, so a shift of 32 or 33 has to give
    // different results in in32 and in64.
    const struct {
        uint64_t value;
        uint64_t shift, mask;
        uint32_t in32;
        uint64_t in64;
    } rows[] = {
        {0x1234, 8, 0xF, 0x400, 0x400},                              // high bits of the value lost
        {0xFFFF, 4, 0, 0, 0},                                        // absent field adds nothing
        {0x5, 32, 0xF, 0x5, 0x5'0000'0000},                          // 32 acts as 0 in 32 bits
        {0x5, 33, 0xF, 0xA, 0xA'0000'0000},                          // 33 acts as 1
        {0x5, 64, 0xF, 0x5, 0x5},                                    // 64 acts as 0 in 64 bits
        {0x5, 65, 0xF, 0xA, 0xA},                                    // 65 acts as 1
        {0xFFFF'FFFF'FFFF'FFFF, 30, 0xF, 0xC000'0000, 0x3'C000'0000},  // bits past the top are lost
        {0xFFFF'FFFF'FFFF'FFFF, 0, ~0ull, 0xFFFF'FFFF, ~0ull},         // full-width field
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.value << " shift " << std::dec << r.shift);
        // The casts cut the mask and the value to 32 bits, so the ~0ull mask of the last row
        // becomes 0xFFFFFFFF here. The shift keeps its full number, because reducing it to the
        // word width is the job of place().
        const ShiftMask<uint32_t> f32{static_cast<uint32_t>(r.shift), static_cast<uint32_t>(r.mask)};
        const ShiftMask<uint64_t> f64{r.shift, r.mask};
        EXPECT_EQ(f32.place(static_cast<uint32_t>(r.value)), r.in32);
        EXPECT_EQ(f64.place(r.value), r.in64);
    }
}

TEST(StreamWordFields, GettersReadOffsetAndMaskOfTheOutputFormat)
{
    // The time field is left out and the tag has length 0. Both must come back as shift 0 and mask
    // 0, so a field that is not in the layout adds no bits to a word.
    const TdcParams p = params_for("64: chan 61/3, start 33/12, dif1 0/12, dif2 12/8, sum 20/13, sign 45/16, tag 0/0");
    using namespace event_word;
    const struct {
        const char* name;
        ShiftMask<uint32_t> m32;
        ShiftMask<uint64_t> m64;
        // One shift is expected for both widths: the getters hand the offset on unreduced, so the
        // 32-bit channel still reports 61. The masks are the length in ones, for example 13 bits
        // for the sum give 0x1FFF.
        uint32_t shift, mask32;
        uint64_t mask64;
    } rows[] = {
        {"channel", channel<uint32_t>(p), channel<uint64_t>(p), 61, 0x7, 0x7},
        {"time data", time_data<uint32_t>(p), time_data<uint64_t>(p), 0, 0, 0},
        {"time tag", time_tag<uint32_t>(p), time_tag<uint64_t>(p), 0, 0, 0},
        {"start counter", start_counter<uint32_t>(p), start_counter<uint64_t>(p), 33, 0xFFF, 0xFFF},
        {"dif1", dif1<uint32_t>(p), dif1<uint64_t>(p), 0, 0xFFF, 0xFFF},
        {"dif2", dif2<uint32_t>(p), dif2<uint64_t>(p), 12, 0xFF, 0xFF},
        {"sum", sum<uint32_t>(p), sum<uint64_t>(p), 20, 0x1FFF, 0x1FFF},
        {"sign counter", sign_counter<uint32_t>(p), sign_counter<uint64_t>(p), 45, 0xFFFF, 0xFFFF},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.m32.shift, r.shift);
        EXPECT_EQ(r.m64.shift, r.shift);
        EXPECT_EQ(r.m32.mask, r.mask32);
        EXPECT_EQ(r.m64.mask, r.mask64);
    }

    // Full-width fields and lengths beyond the word: all ones, never a shift by the width.
    const TdcParams wide = params_for("64: time 0/32, sum 0/64, dif1 0/70");
    // A length of 32 in a 32-bit word is the case where (1 << length) - 1 would shift by the full
    // width, which C++ leaves undefined.
    EXPECT_EQ(time_data<uint32_t>(wide).mask, 0xFFFFFFFFu);
    EXPECT_EQ(sum<uint64_t>(wide).mask, ~uint64_t{0});
    // The same 64-bit sum is also asked for as a 32-bit field. The mask has to stop at the word's
    // own width instead of wrapping to 0.
    EXPECT_EQ(sum<uint32_t>(wide).mask, 0xFFFFFFFFu);
    // A length of 70 is longer than the widest word and must still end as 64 ones.
    EXPECT_EQ(dif1<uint64_t>(wide).mask, ~uint64_t{0});
}

TEST(StreamWordFields, InitParamsFromTheOutputFormat)
{
    const struct {
        const char* layout;
        uint8_t flags;
        // The device type only decides the flim flag. The event kind follows from the fields of
        // the layout, as later tests build DLD streams from dif1/dif2 layouts while passing
        // DEVTYPE_TDC.
        int device_type;
        int32_t type;
        // Flag bit 0x4 alone sets millis, while stat_separators needs both 0x1 and 0x2. So 0x3
        // gives only the separators, 0x6 only millis, and 0x7 both.
        bool millis, stat_separators, flim;
    } rows[] = {
        {"32: chan 28/4, time 0/28", 0, DEVTYPE_TDC, 0, false, false, false},
        {"32: chan 28/4, time 0/28", 0x4, DEVTYPE_TDC, 0, true, false, false},
        {"32: chan 28/4, time 0/28", 0x3, DEVTYPE_TDC, 0, false, true, false},
        {"32: chan 28/4, time 0/28", 0x1, DEVTYPE_TDC, 0, false, false, false},  // separators alone: neither
        {"32: chan 28/4, time 0/28", 0x2, DEVTYPE_TDC, 0, false, false, false},  // statistics alone: neither
        {"32: chan 28/4, time 0/24, sign 24/4", 0x7, DEVTYPE_FLIM, 0, true, true, true},
        {"32: dif1 0/10, dif2 10/10, sum 20/12", 0x6, DEVTYPE_2DDLD, 1, true, false, false},
        {"64: chan 62/2, dif1 0/4, dif2 4/4, sum 8/54", 0, DEVTYPE_DCA, 1, false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.layout << " flags " << unsigned{r.flags});
        const TdcParams tdc = params_for(r.layout, r.flags);
        // The 64-bit parameters are used for the 32-bit layouts too, so that the masks below can
        // be compared directly with output_mask64.
        const auto p = make_stream_init_params<uint64_t>(tdc, r.device_type);
        EXPECT_EQ(p.type, r.type);
        EXPECT_EQ(p.millis, r.millis);
        EXPECT_EQ(p.stat_separators, r.stat_separators);
        EXPECT_EQ(p.flim, r.flim);
        // Only the group that belongs to the record's own kind is compared: tdc for type 0, dld
        // for type 1. Nothing is expected of the other group here.
        if (r.type == 0) {
            EXPECT_EQ(p.tdc.time_data.mask, tdc.output_mask64[FF_TIME_DATA]);
            EXPECT_EQ(p.tdc.channel.shift, tdc.output_format.channel_offset);
            EXPECT_EQ(p.tdc.sign_counter.mask, tdc.output_mask64[FF_SIGN_COUNTER]);
        } else {
            EXPECT_EQ(p.dld.sum.mask, tdc.output_mask64[FF_SUM]);
            EXPECT_EQ(p.dld.dif2.shift, tdc.output_format.dif2_offset);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Words of every layout row

// What the format says each field carries, for the event kind of the layout.
struct FieldValue {
    const char* name;
    // Both are bit counts taken straight from the output format. A length of 0 means that the
    // layout has no such field, and check_word then ignores the entry.
    uint8_t offset, length;
    uint64_t value;  // 0 for a field the chain of this kind does not fill
};

std::vector<FieldValue> tdc_fields(const zt_tdc_format& f, const TdcEvent& e)
{
    // The dif and sum fields are listed with value 0 rather than left out. If a TDC layout
    // reserves bits for them, those bits count as field bits and are checked to be empty. The sign
    // field carries the event's master_rst_counter.
    return {{"chan", f.channel_offset, f.channel_length, e.channel},
            {"time", f.time_data_offset, f.time_data_length, e.time},
            {"tag", f.time_tag_offset, f.time_tag_length, e.time_tag},
            {"start", f.start_counter_offset, f.start_counter_length, e.start_counter},
            {"sign", f.sign_counter_offset, f.sign_counter_length, e.master_rst_counter},
            {"dif1", f.dif1_offset, f.dif1_length, 0},
            {"dif2", f.dif2_offset, f.dif2_length, 0},
            {"sum", f.sum_offset, f.sum_length, 0}};
}

// DLD words: x and y as 32-bit two's complement; no channel and no time tag.
std::vector<FieldValue> dld_fields(const zt_tdc_format& f, const DldEvent& e)
{
    // The cast to uint32_t comes before the widening to 64 bits. Without it x = -1 would turn into
    // 64 ones, and a field longer than 32 bits would expect ones in its upper part. The sum field
    // carries the event's time.
    return {{"chan", f.channel_offset, f.channel_length, 0},
            {"tag", f.time_tag_offset, f.time_tag_length, 0},
            {"start", f.start_counter_offset, f.start_counter_length, e.start_counter},
            {"sign", f.sign_counter_offset, f.sign_counter_length, e.master_rst_counter},
            {"dif1", f.dif1_offset, f.dif1_length, static_cast<uint32_t>(e.x)},
            {"dif2", f.dif2_offset, f.dif2_length, static_cast<uint32_t>(e.y)},
            {"sum", f.sum_offset, f.sum_length, e.time}};
}

uint64_t ones(unsigned n)
{
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. ones(4) is 0xF and
    // ones(0) is 0.
    return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

// Decodes every field of `word` that shares no bit with another field and compares it with
// the event's value; a layout with overlapping fields is compared as the OR of its fields.
// Bits outside every field must be 0.
template <class T>
void check_word(T word, const std::vector<FieldValue>& fields)
{
    constexpr unsigned W = sizeof(T) * 8;
    auto bits_of = [&](const FieldValue& fv) -> uint64_t {
        // The offset is reduced by the word width in the same way as ShiftMask::place does it, and
        // the cast to T drops whatever part of the field runs past the top bit.
        return fv.length == 0 ? 0 : static_cast<T>(ones(fv.length) << (fv.offset % W));
    };
    // These must be complete before any field is compared, because a later field can overlap an
    // earlier one. With chan 32/4, time 0/61 and start 6/31, time meets chan at bits 32 to 35,
    // then start adds bits 6 to 36, so all three fields count as overlapping.
    uint64_t all = 0, overlap = 0, expected = 0;
    for (const auto& fv : fields) {
        overlap |= all & bits_of(fv);
        all |= bits_of(fv);
        if (fv.length)
            expected |= static_cast<T>((static_cast<T>(fv.value) & static_cast<T>(ones(fv.length))) << (fv.offset % W));
    }
    // This catches stray bits that no comparison of single fields would see, such as a value that
    // was shifted without being masked first.
    EXPECT_EQ(word & ~static_cast<T>(all), T{0}) << "bits outside the fields";
    for (const auto& fv : fields) {
        if (fv.length == 0 || (bits_of(fv) & overlap) != 0)
            continue;
        // A field that runs past the top keeps only its low bits: offset 60 with length 8 in a
        // 64-bit word leaves 4 bits to compare.
        const unsigned len = std::min<unsigned>(fv.length, W - fv.offset % W);
        EXPECT_EQ((word >> (fv.offset % W)) & ones(len), static_cast<T>(fv.value) & ones(len)) << fv.name;
    }
    // Fields sharing bits were skipped above, since their values can't be separated again. The
    // whole word is compared with the OR of the masked and shifted values instead.
    if (overlap != 0) {
        EXPECT_EQ(word, static_cast<T>(expected));
    }
}

struct StreamOverRegistry {
    // The order of the members matters: the constructor passes reg and pipe on to create id, and
    // members are initialised in the order of their declaration, so id has to stay last.
    BufferPipeList reg;
    // Tests using this fill the pipe first and drain it afterwards, with no reader running
    // meanwhile. The size leaves ample room for 300 words of 8 bytes, 2400 bytes in all, so that
    // no word is dropped.
    std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>(1 << 20);
    PipeDesc id;

    StreamOverRegistry(const TdcParams& tdc, int device_type = DEVTYPE_TDC)
        : id(create_tdc_event_pipe1(reg, pipe, tdc, device_type))
    {
    }
};

// A new row must start with 32 or 64, since the first character picks the word type. A time field
// of non-zero length makes it a TDC row; without one it is checked as a DLD row.
const char* const kLayouts[] = {
    // TDC words
    "32: chan 28/4, time 0/28",
    "64: chan 60/4, time 0/60",
    "64: chan 28/4, time 0/28, tag 32/32",
    "32: chan 28/4, time 0/3, start 3/25",
    "32: chan 31/1, time 0/23, start 23/8",
    "64: chan 55/9, time 0/17, start 17/22, sign 39/16",
    "32: chan 26/6, time 0/26",
    "32: chan 28/4, time 0/24, sign 24/4",
    "32: time 0/32",
    "64: chan 32/4, time 0/61, start 6/31",  // overlapping fields are ORed
    // DLD words
    "32: dif1 0/10, dif2 10/10, sum 20/12",
    "32: start 22/10, dif1 0/9, dif2 9/9, sum 18/4",
    "64: chan 62/2, dif1 0/10, dif2 10/10, sum 20/42",
    "64: chan 61/3, dif1 0/12, dif2 12/12, sum 24/37",
    "64: chan 61/3, start 33/12, dif1 0/12, dif2 12/8, sum 20/13, sign 45/16",
    "32: dif1 0/4, dif2 4/4, sum 8/24",
    "64: chan 62/2, dif1 0/4, dif2 4/4, sum 8/54",
    "64: chan 62/2, start 25/37, dif1 0/10, dif2 10/10, sum 20/5",
    "64: tag 47/17, dif1 0/10, dif2 10/10, sum 20/27",  // DLD words carry no time tag
    "64: dif1 0/40, dif2 40/24",                        // x and y never sign-extended
};

// Sends both kinds of event through one stream and compares word i with event i of the kind the
// layout asks for. This relies on the stream keeping the order of the events.
template <class T>
void check_layout(const char* layout)
{
    SCOPED_TRACE(layout);
    const TdcParams tdc = params_for(layout);
    const bool is_tdc = tdc.output_format.time_data_length != 0;
    StreamOverRegistry s(tdc);
    EventSource src;
    std::vector<TdcEvent> tdcs;
    std::vector<DldEvent> dlds;
    // 300 of each kind: two full batches flushed on the way, the rest by the exposure end;
    // the other kind gives no word.
    for (int i = 0; i < 300; ++i) {
        tdcs.push_back(src.tdc());
        dlds.push_back(src.dld());
        // The negative x has to be set before the event is pushed, so that the stored copy and the
        // pushed event agree. In a 10-bit dif1 field it must show up as 0x3FF.
        if (i % 7 == 0)
            dlds.back().x = -1;
        s.reg.PushTdcEvent(tdcs.back());
        s.reg.PushDldEvent(dlds.back());
    }
    s.reg.Push();
    const auto words = drain_words<T>(*s.pipe);
    // The exact count shows that events of the other kind left no word and that none was lost. It
    // also keeps the indexes into tdcs and dlds below within range.
    ASSERT_EQ(words.size(), 300u);
    for (size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(i);
        check_word<T>(words[i], is_tdc ? tdc_fields(tdc.output_format, tdcs[i]) : dld_fields(tdc.output_format, dlds[i]));
        // Stops at the first bad word instead of reporting hundreds. HasFailure looks at the whole
        // running test, so once one layout has failed, later ones stop after their first word.
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(StreamWords, EveryLayoutRowDecodesFieldByField)
{
    for (const char* layout : kLayouts) {
        if (layout[0] == '3')
            check_layout<uint32_t>(layout);
        else
            check_layout<uint64_t>(layout);
    }
}

TEST(StreamWords, NegativeXFillsOnly32BitsOfA64BitField)
{
    StreamOverRegistry s(params_for("64: dif1 0/40, dif2 40/24"));
    DldEvent e{};
    e.x = -1;
    e.y = -2;
    s.reg.PushDldEvent(e);
    s.reg.Push();
    const auto words = drain_words<uint64_t>(*s.pipe);
    ASSERT_EQ(words.size(), 1u);
    // dif1 takes the 32 ones of x = -1 and leaves its bits 32 to 39 at 0. dif2 keeps the low 24
    // bits of 0xFFFFFFFE, which is 0xFFFFFE, so the whole word is 0xFFFFFE00FFFFFFFF.
    EXPECT_EQ(words[0], 0x00FFFF'FFFFull | (uint64_t{0xFFFFFE} << 40));
}

// The stream follows the layouts the device core computes (FLIM puts the sign counter into
// the TDC words; I mode with 8-byte words too).
TEST(StreamWords, LayoutsOfTheDeviceCore)
{
    struct Row {
        int device_type, gpx_mode, rd_format, n_bytes;
    } rows[] = {{DEVTYPE_FLIM, 1, 4, 4}, {DEVTYPE_TDC, 0, -4, 8}, {DEVTYPE_TDC, 1, 4, 8}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.device_type << " rd " << r.rd_format);
        TdcParams tdc;
        DevParams dev;
        DldParams dld;
        dev.device_type = r.device_type;
        dev.device_count = 1;
        tdc.gpx_mode = r.gpx_mode;
        tdc.rd_format = r.rd_format;
        tdc.n_bytes = r.n_bytes;
        // This has to succeed before the stream is built, because the stream takes its shifts and
        // masks from the output format computed here.
        ASSERT_EQ(CDLD::DefineFormat(FakeCaps(false), tdc, dev, dld, 0), 0);
        StreamOverRegistry s(tdc, r.device_type);
        EventSource src;
        const TdcEvent e = src.tdc();
        s.reg.PushTdcEvent(e);
        s.reg.Push();
        // The word type for reading back follows the computed format and not the n_bytes of the
        // row, so the test uses the width the layout really has.
        if (tdc.output_format.total_bits_length == 32) {
            const auto w = drain_words<uint32_t>(*s.pipe);
            ASSERT_EQ(w.size(), 1u);
            check_word<uint32_t>(w[0], tdc_fields(tdc.output_format, e));
        } else {
            const auto w = drain_words<uint64_t>(*s.pipe);
            ASSERT_EQ(w.size(), 1u);
            check_word<uint64_t>(w[0], tdc_fields(tdc.output_format, e));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Chains, descriptions, refusals

TEST(StreamWords, ChainDescriptions)
{
    // Stages are listed from the outermost to the base, in an order fixed for each kind and
    // independent of the offsets. The channel is part of the base and gets no stage. The same
    // reset counter field is called "sign counter" in a TDC chain and "rst counter" in a DLD
    // chain.
    GenId ids;
    const struct {
        const char* layout;
        const char* description;
    } rows[] = {
        {"32: chan 28/4, time 0/3, start 3/25", "start counter | tdc"},
        {"64: chan 28/4, time 0/20, start 20/12, tag 32/32", "time tag | start counter | tdc"},
        {"32: chan 28/4, time 0/24, sign 24/4", "sign counter | tdc"},
        {"64: chan 28/4, time 0/10, start 10/10, sign 20/8, tag 32/32", "time tag | sign counter | start counter | tdc"},
        {"32: time 0/32", "tdc"},
        {"32: dif1 0/10, dif2 10/10, sum 20/12", "dld"},
        {"64: chan 61/3, start 33/12, dif1 0/12, dif2 12/8, sum 20/13, sign 45/16", "rst counter | start counter | dld"},
        {"64: tag 47/17, start 40/7, dif1 0/10, dif2 10/10, sum 20/20, sign 27/13",
         "rst counter | time tag | start counter | dld"},
        {"64: tag 0/17, dif1 0/10", "time tag | dld"},  // a field at offset 0 is present
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.layout);
        const TdcParams tdc = params_for(r.layout);
        // 64-bit words serve the 32-bit layouts as well, since the description depends on which
        // fields are present and not on the width. No event is pushed, so a tiny pipe is enough.
        StreamDataPipeTdcEvents1<uint64_t> p(ids, make_stream_init_params<uint64_t>(tdc, DEVTYPE_TDC),
                                             std::make_shared<Pipe>(64));
        EXPECT_EQ(p.get_description(), r.description);
    }
}

TEST(StreamWords, TheOtherGroupNeverAddsAStage)
{
    // Whatever the storage of the other kind's group holds, only the own kind's stages count.
    GenId ids;
    // The record is filled by hand because make_stream_init_params would not set a field in the
    // group of the other kind for such a layout.
    StreamInitParams<uint32_t> p;
    p.type = StreamInitParams<uint32_t>::DLD;
    p.dld.dif1 = {0, 0xFF};
    p.tdc.sign_counter = {8, 0xF};  // a TDC sign counter in a DLD record
    StreamDataPipeTdcEvents1<uint32_t> dld(ids, p, std::make_shared<Pipe>(64));
    EXPECT_EQ(dld.get_description(), "dld");

    StreamInitParams<uint32_t> q;
    q.type = StreamInitParams<uint32_t>::TDC;
    q.tdc.time_data = {0, 0xFF};
    q.dld.sign_counter = {8, 0xF};  // a DLD reset counter in a TDC record
    StreamDataPipeTdcEvents1<uint32_t> tdc(ids, q, std::make_shared<Pipe>(64));
    EXPECT_EQ(tdc.get_description(), "tdc");
}

TEST(StreamWords, UnknownEventTypeIsRefusedAndItsIdFreed)
{
    BufferPipeList reg;
    StreamInitParams<uint32_t> p;
    // Only 0 (TDC) and 1 (DLD) are known kinds, so 2 is the first value that has to be refused.
    p.type = 2;
    try {
        reg.add_tdc_event_pipe<uint32_t>(std::make_shared<Pipe>(64), p);
        FAIL() << "type 2 accepted";
    } catch (const error::NotImplemented& e) {
        EXPECT_EQ(e.code(), -9000);
        EXPECT_STREQ(e.what(), "src/StreamDataPipe[564]: Only TDC and DLD implemented");
    }
    p.type = StreamInitParams<uint32_t>::TDC;
    // The same record with a valid type now gets id 0, the first one of a fresh registry. Had the
    // refused attempt kept its id, this one would get another.
    EXPECT_EQ(reg.add_tdc_event_pipe<uint32_t>(std::make_shared<Pipe>(64), p).get(), 0);
}

TEST(StreamWords, ReadingTheStreamPipeAsAPipeIsRefused)
{
    BufferPipeList reg;
    const PipeDesc id = create_tdc_event_pipe1(reg, std::make_shared<Pipe>(64), params_for("32: time 0/32"), 0);
    void* buf = nullptr;
    try {
        // The words of a stream are read from the byte pipe it was given. Pull goes to the stream
        // object itself, which holds no data to hand out and must throw instead of returning an
        // empty buffer.
        reg.Pull(id, &buf, 0);
        FAIL() << "read_data answered";
    } catch (const error::NotInitialized& e) {
        EXPECT_EQ(e.code(), -10);
        EXPECT_STREQ(e.what(), "src/StreamDataPipe[756]: This should not be called");
    }
}

TEST(StreamWords, ConstructionLogsTheChainAtDebug1)
{
    const struct {
        const char* layout;
        // The number in brackets is the word size in bytes, 4 for a 32-bit layout and 8 for a
        // 64-bit one. The text after it is the same chain that get_description returns.
        const char* line;
    } rows[] = {
        {"32: chan 28/4, time 0/20, start 20/4, tag 24/4", "(D1): output format (4) time tag | start counter | tdc\n"},
        {"64: tag 47/17, start 40/7, dif1 0/10, dif2 10/10, sum 20/20, sign 27/13",
         "(D1): output format (8) rst counter | time tag | start counter | dld\n"},
    };
    // In a fresh process: the log level is fixed by the first message of a process.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.layout);
        // The level is set before the registry and the stream exist, so that the message from the
        // stream's construction is already let through. Each row gets its own child process.
        EXPECT_CHILD_STDERR(
            {
                Log1::create_with_level(Log1::Level::Debug1);
                BufferPipeList reg;
                create_tdc_event_pipe1(reg, std::make_shared<Pipe>(64), params_for(r.layout), 0);
            },
            r.line);
    }
}

}  // namespace
