// Data words into elements: the field-extractor chains for raw time words and for
// sum-and-difference words, and the refusals of the chain builder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/Exception.h"
#include "api/Log.h"
#include "device/Capabilities.h"
#include "device/Params.h"
#include "dp/DLD_dp_entry.h"
#include "dp/chain/DataSignAcceptor.h"
#include "support/child.h"
#include "support/dld_fixture.h"
#include "support/element_recorder.h"

namespace {

using dptest::AnyElement;
using dptest::ElementRecorder;

class FakeCaps final : public Fpga_::CapabilitiesBase {
public:
    // sd_type_ is inherited from CapabilitiesBase, so it is assigned in the body; a member
    // initialiser cannot name it.
    explicit FakeCaps(int sd_type = 0) { sd_type_ = sd_type; }
    int sd_type() const override
    {
        ++sd_type_asked;
        return sd_type_;
    }
    // Mutable because sd_type() is const yet has to count its calls; the refusal test uses the
    // count to show that the builder did not ask.
    mutable int sd_type_asked = 0;
};

// A layout: offset and length of time, channel, tag and start counter.
struct Layout {
    // A length of 0 means that the field is absent. A time length of 0 also selects the
    // sum-and-difference form instead of raw time.
    unsigned bits;
    unsigned t_off, t_len, ch_off, ch_len, tag_off, tag_len, sc_off, sc_len;
};

// Nothing is checked here, so the cases can describe fields that reach past the word. Values must
// fit in 8 bits, or the casts cut them.
zt_tdc_format format_of(const Layout& l)
{
    zt_tdc_format f{};
    f.total_bits_length = static_cast<std::uint8_t>(l.bits);
    f.time_data_offset = static_cast<std::uint8_t>(l.t_off);
    f.time_data_length = static_cast<std::uint8_t>(l.t_len);
    f.channel_offset = static_cast<std::uint8_t>(l.ch_off);
    f.channel_length = static_cast<std::uint8_t>(l.ch_len);
    f.time_tag_offset = static_cast<std::uint8_t>(l.tag_off);
    f.time_tag_length = static_cast<std::uint8_t>(l.tag_len);
    f.start_counter_offset = static_cast<std::uint8_t>(l.sc_off);
    f.start_counter_length = static_cast<std::uint8_t>(l.sc_len);
    return f;
}

// The elements that one acceptor makes of a sequence of words.
template <class T>
std::vector<AnyElement> decode(const zt_tdc_format& f, std::vector<unsigned long long> words, int sd_format = 0,
                               int sd_type = 0, int device_type = DEVTYPE_TDC)
{
    // One acceptor takes the whole sequence, so what it keeps from one word acts on the next; the
    // secondary form depends on that.
    FakeCaps caps(sd_type);
    auto acc = dp::build_data_sign_acceptor<T>(f, device_type, sd_format, caps);
    ElementRecorder rec;
    for (auto w : words) acc->accept_data(static_cast<T>(w), rec);
    return rec.elements;
}

std::vector<AnyElement> decode_any(const zt_tdc_format& f, std::vector<unsigned long long> words, int sd_format = 0,
                                   int sd_type = 0)
{
    // The word type has to match the layout's width: 64 bits take the 64-bit acceptor, anything
    // else the 32-bit one.
    if (f.total_bits_length == 64) return decode<unsigned long long>(f, words, sd_format, sd_type);
    return decode<unsigned int>(f, words, sd_format, sd_type);
}

struct RdCase {
    const char* name;
    Layout layout;
    unsigned long long word;
    // Values in the order start counter, channel, time, tag.
    dp::TdcDataElement element;
};

TEST(DataSignAcceptor, RawTimeWordsToTdcElements)
{
    // In the first case, the low 20 bits of 0xABA00123 are 0x123 = 291 and the next four are 0xA =
    // 10. Where the length runs past the word, 0xEFFFFFF5 is shifted right by 4 to 0x0EFFFFFF and
    // nothing is masked off. The wide tag is 0xABCDEF0123 after its shift by 8, of which the low
    // 32 bits, 0xCDEF0123, remain.
    const RdCase cases[] = {
        {"time 0/20, channel 20/4", {32, 0, 20, 20, 4, 0, 0, 0, 0}, 0xABA00123ull, {0, 10, 291, 0}},
        {"tag 24/8 and start counter 20/4 are masked",
         {32, 0, 20, 20, 4, 24, 8, 20, 4},
         0xABCDE123ull,
         {0xC, 0xC, 0xDE123, 0xAB}},
        {"time as long as the word", {32, 0, 32, 0, 0, 0, 0, 0, 0}, 0xEFFFFFFFull, {0, 0, 0xEFFFFFFF, 0}},
        {"a length past the word is the whole word", {32, 4, 40, 0, 4, 0, 0, 0, 0}, 0xEFFFFFF5ull, {0, 5, 0x0EFFFFFF, 0}},
        {"a field starting past the word reads 0", {32, 0, 20, 20, 4, 40, 8, 32, 4}, 0xABA00123ull, {0, 10, 291, 0}},
        {"64-bit fields", {64, 0, 32, 32, 8, 56, 8, 40, 16}, 0xAB12345612345678ull, {0x1234, 0x56, 0x12345678, 0xAB}},
        {"64-bit: a wide tag keeps its low 32 bits",
         {64, 0, 8, 8, 4, 8, 48, 0, 0},
         0x0000ABCDEF012345ull,
         {0, 3, 0x45, 0xCDEF0123}},
        {"64-bit time as long as the word", {64, 0, 64, 0, 0, 0, 0, 0, 0}, 0xFFFFFFFFFFFFFFEEull, {0, 0, 0xFFFFFFFFFFFFFFEEull, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_any(format_of(c.layout), {c.word}), std::vector<AnyElement>{c.element});
    }
}

struct SdCase {
    const char* name;
    unsigned bits;
    int sd_format;
    unsigned long long word;
    // Values in the order start counter, a field that stays 0 here, sum, low difference, high
    // difference, tag.
    dp::DldDataElement element;
};

TEST(DataSignAcceptor, PrimarySumAndDifferenceWordsToDldElements)
{
    // The two differences are 9, 10, 11 or 12 bits wide in formats 0 to 3, and the sum takes all
    // bits above them: from bit 18, 20, 22 or 24 to the top of the word. In format 0, 32 bits
    // leave 14 for the sum (0x3FFF) and 64 bits leave 46.
    const SdCase cases[] = {
        {"format 0", 32, 0, (1ull << 18) | (80ull << 9) | 197, {0, 0, 1, 197, 80, 0}},
        {"format 0, all bits", 32, 0, 0xFFFFFFFFull, {0, 0, 0x3FFF, 0x1FF, 0x1FF, 0}},
        {"format 1", 32, 1, (0xABCull << 20) | (0x155ull << 10) | 0x2AA, {0, 0, 0xABC, 0x2AA, 0x155, 0}},
        {"format 2", 32, 2, (0x3FFull << 22) | (5ull << 11) | 6, {0, 0, 0x3FF, 6, 5, 0}},
        {"format 3", 32, 3, (0xC3ull << 24) | (0xFEDull << 12) | 0x123, {0, 0, 0xC3, 0x123, 0xFED, 0}},
        {"format 0, 64-bit sum to the top", 64, 0, (0x2ABCDEF01234ull << 18) | (3ull << 9) | 4,
         {0, 0, 0x2ABCDEF01234ull, 4, 3, 0}},
        {"format 3, 64-bit", 64, 3, (0xFFFFFFFFFFull << 24) | (1ull << 12) | 2, {0, 0, 0xFFFFFFFFFFull, 2, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout no_time{c.bits, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(decode_any(format_of(no_time), {c.word}, c.sd_format, 0), std::vector<AnyElement>{c.element});
    }
    // Tag and start counter beside sd fields.
    const Layout tagged{32, 0, 0, 0, 0, 28, 4, 24, 4};
    // The fields may overlap: the top byte 0xA5 is the whole sum of format 3, while its upper half
    // is also the tag (0xA) and its lower half the start counter (5).
    EXPECT_EQ(decode<unsigned int>(format_of(tagged), {0xA5000000ull | (3ull << 12) | 4}, 3, 0),
              (std::vector<AnyElement>{dp::DldDataElement{5, 0, 0xA5, 4, 3, 0xA}}));
}

TEST(DataSignAcceptor, SecondaryFormCarriesTheHighPartOfTheSum)
{
    const zt_tdc_format f = format_of({32, 0, 0, 0, 0, 0, 0, 0, 0});
    // Bit 31 marks a word that yields an element; it holds the low 13 bits of the sum above two
    // 9-bit differences. A word with bit 31 clear yields nothing and only sets the high part for
    // the words after it.
    const auto flagged = [](unsigned long long low, unsigned long long d2, unsigned long long d1) {
        return 0x80000000ull | (low << 18) | (d2 << 9) | d1;
    };
    // Five words make three elements: 5 sets the high part for the next two, whose sums are 3 +
    // 40960 and 4 + 40960, until 0x7FFFFFFF replaces it for the last.
    const auto out = decode<unsigned int>(
        f, {5, flagged(3, 2, 1), flagged(4, 0, 0), 0x7FFFFFFFull, flagged(0x1FFF, 0x1FF, 0x1FF)}, 0, 1);
    const std::uint64_t high1 = 5ull << 13;
    const std::uint64_t high2 = (0x7FFFFFFFull << 13) & 0xFFFFFFFFull;  // truncated to 32 bits
    EXPECT_EQ(out, (std::vector<AnyElement>{dp::DldDataElement{0, 0, 3 + high1, 1, 2, 0},
                                            dp::DldDataElement{0, 0, 4 + high1, 0, 0, 0},
                                            dp::DldDataElement{0, 0, 0x1FFF + high2, 0x1FF, 0x1FF, 0}}));

    // The low part and shift of each sd format.
    const struct {
        int format;
        unsigned low_off, shift;
    } formats[] = {{0, 18, 13}, {1, 20, 11}, {2, 22, 9}, {3, 24, 7}};
    for (const auto& s : formats) {
        SCOPED_TRACE(s.format);
        // The low part lies between low_off and the flag in bit 31, so it is as wide as the shift
        // and never overlaps the high part. In format 3 that is 7 bits: 127 + 128 = 255.
        const unsigned long long low_max = (1ull << (31 - s.low_off)) - 1;
        const auto e = decode<unsigned int>(f, {1, 0x80000000ull | (low_max << s.low_off)}, s.format, 1);
        EXPECT_EQ(e, (std::vector<AnyElement>{dp::DldDataElement{0, 0, low_max + (1ull << s.shift), 0, 0, 0}}));
    }
}

TEST(DataSignAcceptor, RefusalsOfTheBuilder)
{
    const zt_tdc_format f32 = format_of({32, 0, 0, 0, 0, 0, 0, 0, 0});
    const zt_tdc_format f64 = format_of({64, 0, 0, 0, 0, 0, 0, 0, 0});
    // Returns the message, or a text that matches no expectation when nothing is thrown. An
    // exception of another type escapes and fails the test.
    auto init_error = [](auto&& build) -> std::string {
        try {
            build();
        } catch (const dp::InitError& e) {
            return e.what();
        }
        return "no InitError";
    };
    auto not_implemented = [](auto&& build) -> std::string {
        try {
            build();
        } catch (const error::NotImplemented& e) {
            EXPECT_EQ(e.code(), -9000);
            return e.what();
        }
        return "no NotImplemented";
    };
    FakeCaps primary(0), secondary(1), unknown(2);

    // The capabilities are acceptable here; the FLIM device type alone causes the refusal.
    EXPECT_EQ(init_error([&] { dp::build_data_sign_acceptor<unsigned int>(f32, DEVTYPE_FLIM, 0, primary); }),
              "dp::InitError with unknown reason\n");
    EXPECT_EQ(init_error([&] { dp::build_data_sign_acceptor<unsigned int>(f32, DEVTYPE_2DDLD, 0, unknown); }),
              "dp::InitError with unknown reason\n");
    // Formats 0 to 3 exist, so 4 and -1 lie just outside the range. The whole message is compared,
    // including the path and the number in brackets.
    EXPECT_EQ(not_implemented([&] { dp::build_data_sign_acceptor<unsigned int>(f32, DEVTYPE_2DDLD, 4, primary); }),
              std::string("src/dp/FpgaStreamUnpacker[46]: sd format is not supported"));
    EXPECT_EQ(not_implemented([&] { dp::build_data_sign_acceptor<unsigned long long>(f64, DEVTYPE_2DDLD, -1, primary); }),
              std::string("src/dp/FpgaStreamUnpacker[89]: sd format is not supported"));
    EXPECT_EQ(not_implemented([&] { dp::build_data_sign_acceptor<unsigned int>(f32, DEVTYPE_2DDLD, 4, secondary); }),
              std::string("src/dp/FpgaStreamUnpacker[136]: sd format is not supported"));
    // Format 0 is valid for the secondary form in 32 bits; here the 64-bit word is the reason.
    EXPECT_EQ(not_implemented([&] { dp::build_data_sign_acceptor<unsigned long long>(f64, DEVTYPE_2DDLD, 0, secondary); }),
              std::string("src/dp/FpgaStreamUnpacker[144]: No device supports sd secunda in 64 bit mode"));
    // Calls the constructor function directly, with both flags false, to reach its own refusal.
    dp::DataSignAcceptor<unsigned int>::ParamSd neither(0, false, false);
    EXPECT_EQ(not_implemented([&] { dp::DataSignAcceptor<unsigned int>::sd_rd_ctor(neither); }),
              std::string("src/dp/FpgaStreamUnpacker[325]: unknown data format"));

    // A layout with a time field never asks the firmware for its sd form.
    FakeCaps asked(7);
    // The FLIM type was refused above for a layout without a time field, and format 9 is outside 0
    // to 3; with a 20-bit time field neither matters and the build succeeds.
    dp::build_data_sign_acceptor<unsigned int>(format_of({32, 0, 20, 20, 4, 0, 0, 0, 0}), DEVTYPE_FLIM, 9, asked);
    EXPECT_EQ(asked.sd_type_asked, 0);
}

TEST(DataSignAcceptor, RefusalsAreLoggedAtInfo)
{
    const zt_tdc_format f32 = format_of({32, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_CHILD_STDERR(
        {
            Log1::create_with_level(Log1::Level::Info);
            FakeCaps caps(2);
            try {
                // The sd type 2 is unsupported as well, yet only the FLIM message is expected: the
                // device type is judged first.
                dp::build_data_sign_acceptor<unsigned int>(f32, DEVTYPE_FLIM, 0, caps);
            } catch (const dp::InitError&) {
            }
            try {
                // The exception before this one must be caught, or this build and its log line
                // would not be reached.
                dp::build_data_sign_acceptor<unsigned int>(f32, DEVTYPE_2DDLD, 0, caps);
            } catch (const dp::InitError&) {
            }
        },
        "(II): flim is unimplemented, failure\n(II): unsupported sd type, failure\n");
}

TEST(DataSignAcceptor, DeviceCoreBuildsFromItsRecords)
{
    fake::DldRig rig;
    CDLD& d = *rig.dld;
    // No time field, so the device type, iFormat and the capabilities decide the form of the
    // words.
    d.tdc_params.stream_format = format_of({32, 0, 0, 0, 0, 0, 0, 0, 0});
    d.dev_params.device_type = DEVTYPE_2DDLD;
    d.dld_params.iFormat = 2;
    FakeCaps caps(0);
    auto acc = d.dp1_build_data_sign_acceptor<unsigned int>(caps);
    ElementRecorder rec;
    // Format 2 puts the sum at bit 22 and the high difference at bit 11, hence 7, 6, 5 in the
    // element.
    acc->accept_data((7u << 22) | (5u << 11) | 6u, rec);
    EXPECT_EQ(rec.elements, (std::vector<AnyElement>{dp::DldDataElement{0, 0, 7, 6, 5, 0}}));

    // A 40-bit time field now turns the same device to raw time words, although its type and
    // iFormat are unchanged: channel 3 is read from bit 40, time 9 from the bits below.
    d.tdc_params.stream_format = format_of({64, 0, 40, 40, 8, 0, 0, 0, 0});
    auto acc64 = d.dp1_build_data_sign_acceptor<unsigned long long>(caps);
    // Without this the element of the first acceptor would still be in the list.
    rec.clear();
    acc64->accept_data(0x0000030000000009ull, rec);
    EXPECT_EQ(rec.elements, (std::vector<AnyElement>{dp::TdcDataElement{0, 3, 9, 0}}));
}

}  // namespace
