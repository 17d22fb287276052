// The event-word format model: node order, offsets and masks, flags, refused widths; and
// the element packers and the bulk file built on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/Exception.h"
#include "dp/chain/DataElementPacker.h"
#include "dp/chain/EventFormat.h"
#include "support/capture.h"

namespace {

// One visited node of the format walk. Offset and mask are held as unsigned long long whatever the
// word width, so the expected lists of 32-bit and 64-bit formats share one type. Flags have no bit
// position and are recorded with zeros.
struct Node {
    std::string kind;
    unsigned long long offset;
    unsigned long long mask;
    bool operator==(const Node&) const = default;
};

// Lets a failed comparison print its nodes readably. The stream is put back to decimal at the end,
// or the offset of the next node would come out in hex.
std::ostream& operator<<(std::ostream& os, const Node& n)
{
    return os << "{" << n.kind << " " << n.offset << " 0x" << std::hex << n.mask << std::dec << "}";
}

// Appends one node per accept call, so the vector's order is the visiting order. It only refers to
// the caller's vector, which must outlive it.
template <class T>
class NodeRecorder final : public format::iFieldAcceptor<T> {
public:
    std::vector<Node>& out;
    explicit NodeRecorder(std::vector<Node>& o) : out(o) {}
    void accept(format::FieldChannel<T>& f) override { field("channel", f); }
    void accept(format::FieldTimeData<T>& f) override { field("time", f); }
    void accept(format::FieldTimeTag<T>& f) override { field("tag", f); }
    void accept(format::FieldStartCounter<T>& f) override { field("sc", f); }
    void accept(format::FieldDif1<T>& f) override { field("dif1", f); }
    void accept(format::FieldDif2<T>& f) override { field("dif2", f); }
    void accept(format::FieldSum<T>& f) override { field("sum", f); }
    void accept(format::FieldSignCounter<T>& f) override { field("signctr", f); }
    void accept(format::FlagStatToFlow<T>&) override { out.push_back({"stat", 0, 0}); }
    void accept(format::FlagSeparatorsToFlow<T>&) override { out.push_back({"sep", 0, 0}); }
    void accept(format::FlagMillisecondsToFlow<T>&) override { out.push_back({"ms", 0, 0}); }

private:
    void field(const char* k, format::Field<T>& f) { out.push_back({k, f.offset, f.mask}); }
};

// The overload that format::action picks tells the word width. A single accept on the head fills
// the whole node list, since the nodes pass the visitor along themselves. A width still 0 means
// that neither overload ran.
struct Walk final : public format::iBitLengthAcceptor {
    int width = 0;
    std::vector<Node> nodes;
    void accept(format::Length32& l) override
    {
        width = 32;
        NodeRecorder<unsigned int> r(nodes);
        l.head().accept(r);
    }
    void accept(format::Length64& l) override
    {
        width = 64;
        NodeRecorder<unsigned long long> r(nodes);
        l.head().accept(r);
    }
};

// Value-initialised, so every field has length 0 and no flag is set. A field of length 0 gives no
// node, so a test sees just the fields it sets.
zt_tdc_format fmt(std::uint8_t bits)
{
    zt_tdc_format f{};
    f.total_bits_length = bits;
    return f;
}

Walk walk(const zt_tdc_format& f)
{
    Walk w;
    format::action(f, w);
    return w;
}

// The mask is the unshifted one, counted from bit 0 of the value: 26 bits give 0x3FFFFFF and 6
// bits give 0x3F, whatever the offset.
TEST(EventFormat, ChannelAndTimeAreVisitedLastFieldFirst)
{
    auto f = fmt(32);
    f.channel_offset = 26, f.channel_length = 6;
    f.time_data_offset = 0, f.time_data_length = 26;
    const Walk w = walk(f);
    EXPECT_EQ(w.width, 32);
    EXPECT_EQ(w.nodes, (std::vector<Node>{{"time", 0, 0x3FFFFFF}, {"channel", 26, 0x3F}}));
}

// Each field has its own offset and length, so a mix-up between two fields would show in the list.
// The ranges overlap on purpose or not at no cost: the walk reports them as given, for example
// length 14 at offset 13 as mask 0x3FFF.
TEST(EventFormat, EveryFieldAndFlagInReverseOrder)
{
    auto f = fmt(64);
    f.channel_offset = 1, f.channel_length = 2;
    f.time_data_offset = 3, f.time_data_length = 4;
    f.time_tag_offset = 5, f.time_tag_length = 6;
    f.start_counter_offset = 7, f.start_counter_length = 8;
    f.dif1_offset = 9, f.dif1_length = 10;
    f.dif2_offset = 11, f.dif2_length = 12;
    f.sum_offset = 13, f.sum_length = 14;
    f.sign_counter_offset = 15, f.sign_counter_length = 16;
    f.flow_flags = 0x7;
    const Walk w = walk(f);
    EXPECT_EQ(w.width, 64);
    EXPECT_EQ(w.nodes, (std::vector<Node>{{"ms", 0, 0},
                                          {"stat", 0, 0},
                                          {"sep", 0, 0},
                                          {"signctr", 15, 0xFFFF},
                                          {"sum", 13, 0x3FFF},
                                          {"dif2", 11, 0xFFF},
                                          {"dif1", 9, 0x3FF},
                                          {"sc", 7, 0xFF},
                                          {"tag", 5, 0x3F},
                                          {"time", 3, 0xF},
                                          {"channel", 1, 0x3}}));
}

// Bits 0 and 2 are set and "stat" is absent, so bit 1 is the one that stands for it. With no field
// lengths set, the flags alone make up the walk.
TEST(EventFormat, FlagsSeparatorsAndMillisecondsOnly)
{
    auto f = fmt(32);
    f.flow_flags = 0b101;
    EXPECT_EQ(walk(f).nodes, (std::vector<Node>{{"ms", 0, 0}, {"sep", 0, 0}}));
}

// Lengths and offsets at or past the word width never make a shift of the full width: the
// full mask for a long field, no bits at all for a field that starts outside the word.
TEST(EventFormat, WidthEdgesAreClamped)
{
    struct Case {
        std::uint8_t bits, offset, length;
        Node want;
    };
    // A field that starts outside the word is still visited: its node stays in the list with
    // offset and mask both 0, so it can add no bits. A length past the width, such as 40 in 32
    // bits, gives the same mask as the full width.
    const std::vector<Case> cases = {
        {32, 0, 32, {"time", 0, 0xFFFFFFFFull}},
        {32, 0, 40, {"time", 0, 0xFFFFFFFFull}},
        {32, 31, 1, {"time", 31, 0x1}},
        {32, 32, 4, {"time", 0, 0}},
        {32, 200, 255, {"time", 0, 0}},
        {64, 0, 64, {"time", 0, ~0ull}},
        {64, 0, 255, {"time", 0, ~0ull}},
        {64, 63, 1, {"time", 63, 0x1}},
        {64, 64, 1, {"time", 0, 0}},
    };
    for (const auto& c : cases) {
        auto f = fmt(c.bits);
        f.time_data_offset = c.offset, f.time_data_length = c.length;
        // The casts to int matter for the message, because a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(walk(f).nodes, std::vector<Node>{c.want}) << int(c.bits) << " " << int(c.offset) << " " << int(c.length);
    }
}

TEST(EventFormat, OtherWidthsAreRefused)
{
    for (std::uint8_t bits : {0, 16, 48, 128}) {
        try {
            walk(fmt(bits));
            // Reached only if the walk did not throw; FAIL then leaves the test function at once.
            FAIL() << int(bits);
        } catch (const error::NotImplemented& e) {
            EXPECT_EQ(e.code(), -9000);
            EXPECT_STREQ(e.what(), "src/iFormatAcceptor[190]: requested total bit length is not supported");
        }
    }
}

// ---- packers ----

class StringOutput final : public dp::iPackedOutput {
public:
    // One entry per packed word, in the order written.
    std::vector<std::string> lines;
    void out_u32(unsigned int w) override
    {
        char b[16];
        std::snprintf(b, sizeof b, "%08x", w);
        lines.emplace_back(b);
    }
    void out_u64(unsigned long long w) override
    {
        char b[24];
        // The word is printed as two zero-padded halves of eight digits. The conversion to
        // unsigned keeps the low 32 bits, and the 16 digits with their terminator fit the buffer.
        std::snprintf(b, sizeof b, "%08x%08x", unsigned(w >> 32), unsigned(w));
        lines.emplace_back(b);
    }
};

zt_tdc_format tdc32()
{
    auto f = fmt(32);
    f.channel_offset = 26, f.channel_length = 6;
    f.time_data_offset = 0, f.time_data_length = 26;
    return f;
}

zt_tdc_format tdc64()
{
    auto f = fmt(64);
    f.channel_offset = 58, f.channel_length = 6;
    f.time_data_offset = 0, f.time_data_length = 58;
    return f;
}

// Returns the first word written. at(0) throws if the packer wrote nothing, so a silent packer
// fails the test instead of reading past the end.
std::string pack_tdc(const zt_tdc_format& f, dp::TdcDataElement e)
{
    StringOutput out;
    dp::iTdcDataElementPacker::create(f)->pack(e, out);
    return out.lines.at(0);
}

std::string pack_dld(const zt_tdc_format& f, dp::DldDataElement e)
{
    StringOutput out;
    dp::iDldDataElementPacker::create(f)->pack(e, out);
    return out.lines.at(0);
}

TEST(ElementPacker, TdcWordsIn32And64Bits)
{
    // The members are start counter, channel, time and tag. In 32 bits channel 3 moves up by 26 to
    // 0x0C000000, and time 4096 adds 0x1000.
    const dp::TdcDataElement e{0, 3, 4096, 0};
    EXPECT_EQ(pack_tdc(tdc32(), e), "0c001000");
    EXPECT_EQ(pack_tdc(tdc64(), e), "0c00000000001000");
    // Values wider than their field are cut by the mask.
    EXPECT_EQ(pack_tdc(tdc32(), dp::TdcDataElement{0, 0x41, 0x4000001, 0}), "04000001");
}

TEST(ElementPacker, EveryFieldTakesItsValue)
{
    auto f = fmt(64);
    f.channel_offset = 60, f.channel_length = 4;
    f.time_tag_offset = 52, f.time_tag_length = 8;
    f.start_counter_offset = 44, f.start_counter_length = 8;
    f.dif1_offset = 32, f.dif1_length = 12;
    f.dif2_offset = 20, f.dif2_length = 12;
    f.sum_offset = 0, f.sum_length = 20;
    f.sign_counter_offset = 0, f.sign_counter_length = 8;  // overlaps the sum, adds nothing
    // Read from the top, the word is channel 7, tag c3, start counter 5a, dif1 fff (-1 in 12
    // bits), dif2 002 and 12345. The last part shows that the sum field is filled from the
    // element's time.
    const dp::DldDataElement d{0x5A, 0x7, 0x12345, -1, 2, 0xC3};
    EXPECT_EQ(pack_dld(f, d), "7c35afff00212345");
    // A TDC element has no position: its dif bits stay 0.
    const dp::TdcDataElement t{0x5A, 0x7, 0x12345, 0xC3};
    EXPECT_EQ(pack_tdc(f, t), "7c35a00000012345");
}

// A negative dif is masked before it is shifted: -1 in 12 bits is 0xFFF, and at offset 20 it gives
// 0xFFF00000. Without the mask the sign bits would fill everything above the field. Likewise -2 in
// 16 bits is 0xFFFE.
TEST(ElementPacker, DifFieldsCutTheSignExtension)
{
    auto f = fmt(64);
    f.dif1_offset = 20, f.dif1_length = 12;
    EXPECT_EQ(pack_dld(f, dp::DldDataElement{0, 0, 0, -1, 0, 0}), "00000000fff00000");
    auto g = fmt(32);
    g.dif2_offset = 16, g.dif2_length = 16;
    EXPECT_EQ(pack_dld(g, dp::DldDataElement{0, 0, 0, 0, -2, 0}), "fffe0000");
}

// Both fields cover bits 4 to 7. Channel 0x0F stays in place, time 0xF0 moves up by 4 to 0xF00,
// and together they give 0xF0F.
TEST(ElementPacker, OverlappingFieldsAreOred)
{
    auto f = fmt(32);
    f.channel_offset = 0, f.channel_length = 8;
    f.time_data_offset = 4, f.time_data_length = 8;
    EXPECT_EQ(pack_tdc(f, dp::TdcDataElement{0, 0x0F, 0xF0, 0}), "00000f0f");
}

// The refusal comes from create itself, before there is any packer to use.
TEST(ElementPacker, UnsupportedWidthIsRefused)
{
    EXPECT_THROW(dp::iTdcDataElementPacker::create(fmt(16)), error::NotImplemented);
    EXPECT_THROW(dp::iDldDataElementPacker::create(fmt(0)), error::NotImplemented);
}

// The value packer ORs its argument into the constant, so 0xFFFFFFF0 with 5 ends in f5. The
// control sign packer ignores its argument and writes the constant alone. The template type sets
// the width written, hence the eight leading zeros of the third line.
TEST(ElementPacker, SignPackersWriteTheirWords)
{
    StringOutput out;
    dp::ValuePackerWithOred<unsigned int>(0xFFFFFFF0u).pack(out, 5);
    dp::ControlSignPacker<unsigned int>(0xFFFFFFFCu).pack(out, 1234);
    dp::ValuePackerWithOred<unsigned long long>(0xFFFFFF00ull).pack(out, 0x2A);
    dp::ControlSignPacker<unsigned long long>(~0ull - 3).pack(out, 7);
    EXPECT_EQ(out.lines, (std::vector<std::string>{"fffffff5", "fffffffc", "00000000ffffff2a", "fffffffffffffffc"}));
}

TEST(BulkFile, AppendsLinesInBothWidths)
{
    testcap::TempDir dir;
    // This line must survive, which shows that the output appends to an existing file and does not
    // truncate it.
    dir.write("bulk.txt", "0000abcd\n");
    {
        // The inner scope destroys the output before the file is read back, so no line can still
        // be held in a buffer.
        dp::PackedOutputToFile out(dir.file("bulk.txt").c_str());
        out.out_u32(0xFFFFFFFCu);
        out.out_u64(0x0123456789ABCDEFull);
        out.out_u32(7);
    }
    EXPECT_EQ(dir.read("bulk.txt"), "0000abcd\nfffffffc\n0123456789abcdef\n00000007\n");
}

TEST(BulkFile, MissingDirectoryIsNoSimFile)
{
    testcap::TempDir dir;
    try {
        // The constructor opens the file, so the error comes here and not at the first word
        // written.
        dp::PackedOutputToFile out(dir.file("no/such/bulk.txt").c_str());
        FAIL();
    } catch (const error::NoSimFile& e) {
        EXPECT_EQ(e.code(), -18);
        EXPECT_STREQ(e.what(), "src/dp/DataElementPacker[179]: cannot open bulk file for writing");
    }
}

}  // namespace
