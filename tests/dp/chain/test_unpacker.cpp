// The stream unpacker on hand-made byte streams of both word widths.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/ControlRunningIdle.h"
#include "dp/chain/ChainSink.h"
#include "support/element_recorder.h"
#include "support/output_recorder.h"
#include "support/stream_gen.h"
#include "support/unpacker_rig.h"

namespace {

using dptest::AnyElement;
using dptest::UnpackerRig;
using Elements = std::vector<AnyElement>;

template <class T>
class Unpacker : public ::testing::Test {
protected:
    static constexpr unsigned kBits = sizeof(T) * 8;
    static unsigned long long sign(unsigned i) { return streamgen::StreamBuilder(kBits).sign_word(i); }
};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(Unpacker, WordTypes);

dp::TdcDataElement word_element(unsigned long long w) { return {0, 0, w, 0}; }

TYPED_TEST(Unpacker, StreamCutAcrossReadsDecodesEveryWordOnce)
{
    streamgen::StreamBuilder s(this->kBits);
    s.begin().data(0x123).data(0x456).millis().subdevice(3).master_reset().dummy().data(0x789).stats_seq(500).end();
    s.word(s.sign_word(14)).word(0x55);

    Elements expected = {dp::ControlSignExposureBegin{}, word_element(0x123), word_element(0x456),
                         dp::ControlSignMillisecondTick{}, dp::ControlSignSubdeviceNumFollow{},
                         dp::SubdeviceNumber{3}, dp::ControlSignMasterRst{}, dp::ControlSignDummyNop{},
                         word_element(0x789), dp::ControlSignStatBegin{}};
    for (std::uint64_t k = 0; k < 64; ++k) expected.push_back(dp::StatDataElement{k, static_cast<std::uint32_t>(500 + k)});
    expected.push_back(dp::ControlSignExposureEnd{});
    expected.push_back(dp::ControlSignNop{});
    expected.push_back(word_element(0x55));

    const auto bytes = s.bytes();
    for (const std::vector<std::size_t>& reads :
         {std::vector<std::size_t>{bytes.size()}, {1}, {3}, {5, 7, 2}, {sizeof(TypeParam) + 1}}) {
        SCOPED_TRACE(::testing::Message() << "first read " << reads[0]);
        UnpackerRig<TypeParam> rig;
        EXPECT_EQ(rig.bytes_in_reads(bytes, reads), 0u);
        EXPECT_EQ(rig.rec.elements, expected);
    }
}

TYPED_TEST(Unpacker, OnlyWholeWordsAreConsumed)
{
    UnpackerRig<TypeParam> rig;
    const unsigned char b[17] = {0x21, 0x43, 0x65, 0x07, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x04,
                                 0x00, 0x00, 0x00, 0x00, 0x99};
    const std::size_t w = sizeof(TypeParam);
    EXPECT_EQ(rig.unpacker.unpack_and_process(b, w - 1), 0u);
    EXPECT_TRUE(rig.rec.elements.empty());
    EXPECT_EQ(rig.unpacker.unpack_and_process(b, 2 * w + 1), 2 * w);
    // Little-endian words: 0x07654321 then 0 (32-bit), or the two 8-byte halves (64-bit).
    const unsigned long long second = w == 4 ? 0x0ull : 0x04332211ull;
    EXPECT_EQ(rig.rec.elements, (Elements{word_element(0x07654321ull), word_element(second)}));
}

TYPED_TEST(Unpacker, StatisticsBlockTakesSignsAsValuesAndEndsAfter64Words)
{
    UnpackerRig<TypeParam> rig;
    std::vector<unsigned long long> ws = {this->sign(11)};
    for (unsigned k = 0; k < 64; ++k) ws.push_back(k == 5 ? this->sign(12) : k == 6 ? this->sign(0) : 0xAB000000ull + k);
    if (this->kBits == 64) ws[10] = 0x1234567800000009ull;  // the high half is dropped
    // The 65th word is no end sign: the exposure ends before it, and it is then read in the
    // data state again (an exposure begin is kept).
    ws.push_back(this->sign(12));
    rig.words(ws);

    const auto stats = rig.rec.template only<dp::StatDataElement>();
    ASSERT_EQ(stats.size(), 64u);
    for (std::uint64_t k = 0; k < 64; ++k) EXPECT_EQ(stats[k].index, k);
    EXPECT_EQ(stats[5].value, 0xFFFFFFFCu);
    EXPECT_EQ(stats[6].value, 0xFFFFFFF0u);
    EXPECT_EQ(stats[9].value, this->kBits == 64 ? 9u : 0xAB000009u);
    ASSERT_EQ(rig.rec.elements.size(), 67u);
    EXPECT_EQ(rig.rec.elements.front(), AnyElement(dp::ControlSignStatBegin{}));
    EXPECT_EQ(rig.rec.elements[65], AnyElement(dp::ControlSignExposureEnd{}));
    EXPECT_EQ(rig.rec.elements.back(), AnyElement(dp::ControlSignExposureBegin{}));

    // A second block counts from 0 again.
    rig.rec.clear();
    rig.words({this->sign(11), 77});
    EXPECT_EQ(rig.rec.elements, (Elements{dp::ControlSignStatBegin{}, dp::StatDataElement{0, 77}}));
}

TYPED_TEST(Unpacker, RamBlockHolds2048ValuesLowHalfFirst)
{
    UnpackerRig<TypeParam> rig;
    const unsigned words = this->kBits == 64 ? 1024 : 2048;
    std::vector<unsigned long long> ws = {this->sign(13)};
    for (unsigned k = 0; k < words; ++k) {
        if (this->kBits == 64)
            ws.push_back((static_cast<unsigned long long>(2 * k + 1) << 32) | (2 * k));
        else
            ws.push_back(k == 3 ? this->sign(0) : k);
    }
    ws.push_back(this->sign(0));  // the end sign follows the block
    ws.push_back(0x42);
    rig.words(ws);

    const auto ram = rig.rec.template only<dp::RamDataElement>();
    ASSERT_EQ(ram.size(), 2048u);
    for (std::uint64_t k = 0; k < 2048; ++k) {
        EXPECT_EQ(ram[k].index, k);
        // In 32-bit words value 3 is a sign word, taken whole as a value.
        EXPECT_EQ(ram[k].word, this->kBits == 32 && k == 3 ? 0xFFFFFFF0u : k);
    }
    EXPECT_EQ(rig.rec.elements.front(), AnyElement(dp::ControlSignRamBegin{}));
    ASSERT_EQ(rig.rec.elements.size(), 2051u);
    EXPECT_EQ(rig.rec.elements[2049], AnyElement(dp::ControlSignExposureEnd{}));
    EXPECT_EQ(rig.rec.elements.back(), AnyElement(word_element(0x42)));
}

// The word after a block must end the exposure (after statistics it may begin a RAM block);
// any other word, a block one value short or one whose end sign was lost, ends the exposure
// before it is read as usual.
TYPED_TEST(Unpacker, WordAfterABlockEndsTheExposureOrTheEndIsSupplied)
{
    struct Case {
        const char* name;
        unsigned block_sign;  // 11 statistics, 13 RAM
        unsigned long long after;
        Elements tail;  // the elements from the word after the block on
    };
    const Case cases[] = {
        {"statistics, end sign", 11, this->sign(0), {dp::ControlSignExposureEnd{}}},
        {"statistics, RAM block", 11, this->sign(13), {dp::ControlSignRamBegin{}}},
        {"statistics, begin", 11, this->sign(12), {dp::ControlSignExposureEnd{}, dp::ControlSignExposureBegin{}}},
        {"statistics, data word", 11, 0x42, {dp::ControlSignExposureEnd{}, word_element(0x42)}},
        {"RAM, end sign", 13, this->sign(0), {dp::ControlSignExposureEnd{}}},
        {"RAM, RAM block", 13, this->sign(13), {dp::ControlSignExposureEnd{}, dp::ControlSignRamBegin{}}},
        {"RAM, begin", 13, this->sign(12), {dp::ControlSignExposureEnd{}, dp::ControlSignExposureBegin{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnpackerRig<TypeParam> rig;
        const unsigned values = c.block_sign == 11 ? 64 : 2048;
        std::vector<unsigned long long> ws = {this->sign(c.block_sign)};
        for (unsigned k = 0; k < values / (c.block_sign == 13 && this->kBits == 64 ? 2 : 1); ++k) ws.push_back(k);
        ws.push_back(c.after);
        rig.words(ws);
        ASSERT_EQ(rig.rec.elements.size(), 1 + values + c.tail.size());
        EXPECT_EQ(Elements(rig.rec.elements.begin() + 1 + values, rig.rec.elements.end()), c.tail);
    }
}

TYPED_TEST(Unpacker, WordAfterSubdeviceSignIsTheNumberEvenWhenItIsASign)
{
    UnpackerRig<TypeParam> rig;
    rig.words({this->sign(2), this->sign(12), 0x10});
    EXPECT_EQ(rig.rec.elements,
              (Elements{dp::ControlSignSubdeviceNumFollow{}, dp::SubdeviceNumber{0xFFFFFFFC}, word_element(0x10)}));
}

// The FPGA's 64-bit sub-device sign: 0x..F2 in the low half, the number in the high half.
// It gives the number and no hit; the full-width sign still takes the next word.
TEST(Unpacker64, SubdeviceSignWithTheNumberInItsHighHalf)
{
    struct Case {
        const char* name;
        std::vector<unsigned long long> words;
        Elements want;
    };
    const Case cases[] = {
        {"number in the high half", {0x00000005FFFFFFF2ull, 0x10},
         {dp::ControlSignSubdeviceNumFollow{}, dp::SubdeviceNumber{5}, word_element(0x10)}},
        {"number 0", {0x00000000FFFFFFF2ull, 0x10},
         {dp::ControlSignSubdeviceNumFollow{}, dp::SubdeviceNumber{0}, word_element(0x10)}},
        {"full-width sign", {0xFFFFFFFFFFFFFFF2ull, 0x7, 0x10},
         {dp::ControlSignSubdeviceNumFollow{}, dp::SubdeviceNumber{7}, word_element(0x10)}},
        // Only the low half of the sub-device sign's form makes one.
        {"low half of another sign", {0x00000005FFFFFFF1ull}, {word_element(0x00000005FFFFFFF1ull)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnpackerRig<unsigned long long> rig;
        rig.words(c.words);
        EXPECT_EQ(rig.rec.elements, c.want);
    }
}

TYPED_TEST(Unpacker, OnlyTheFullWidthFormIsASign)
{
    UnpackerRig<TypeParam> rig;
    rig.words({0xFFFFFFEFull, 0x00000000FFFFFFFCull});
    if (this->kBits == 64)
        EXPECT_EQ(rig.rec.elements, (Elements{word_element(0xFFFFFFEFull), word_element(0xFFFFFFFCull)}));
    else
        EXPECT_EQ(rig.rec.elements, (Elements{word_element(0xFFFFFFEFull), dp::ControlSignExposureBegin{}}));
}

// Where durations are measured, a least-significant-part mark (0x..F7, 0x..F8) is followed by
// one duration word and a most-significant-part mark (0x..F6, 0x..F9) by a high and a low one;
// each is dropped whatever its value.
TYPED_TEST(Unpacker, FlimMarksSkipTheirDurationWordsWhateverTheyAre)
{
    UnpackerRig<TypeParam> rig(4, false, true);
    rig.words({this->sign(6), this->sign(12), 0x3, 0x10, this->sign(7), 0x1, 0x11, this->sign(8), this->sign(11),
               0x12, this->sign(9), this->sign(0), 0x4, 0x2});
    EXPECT_EQ(rig.rec.elements, (Elements{word_element(0x10), word_element(0x11), word_element(0x12), word_element(0x2)}));
}

// Where no durations are measured no word follows a mark: the next word is a hit.
TYPED_TEST(Unpacker, FlimMarksWithoutDurationsDropNothing)
{
    UnpackerRig<TypeParam> rig(4);
    rig.words({this->sign(6), 0x1, this->sign(7), 0x2, this->sign(8), 0x3, this->sign(9), 0x4});
    EXPECT_EQ(rig.rec.elements, (Elements{word_element(0x1), word_element(0x2), word_element(0x3), word_element(0x4)}));
}

TYPED_TEST(Unpacker, CameraLinesPassTheirSignsAndDropTheirWords)
{
    UnpackerRig<TypeParam> rig(6);
    rig.words({this->sign(6), 0x1, this->sign(8), 0x2, this->sign(10), 0x3, this->sign(9), 0x4, this->sign(7), 0x5});
    EXPECT_EQ(rig.rec.elements,
              (Elements{dp::ControlSignFrameStart{}, dp::ControlSignLineStart{}, dp::ControlSignMillisecondTick{},
                        dp::ControlSignLineEnd{}, word_element(0x4), dp::ControlSignFrameEnd{}, word_element(0x5)}));
}

}  // namespace

namespace {

// Arbitrary bytes through every sign table, both widths and each kind of data word, into the
// real sink: nothing may fault (the sanitizer builds check), and every whole word is consumed.
class NoEom final : public dp::EOMAcceptor {
public:
    void eom(const dp::EomReport&) override {}
};

template <class T>
void arbitrary_bytes(int device_type, const zt_tdc_format& layout, int sd_type)
{
    struct Caps final : Fpga_::CapabilitiesBase {
        explicit Caps(int t) { sd_type_ = t; }
    } caps(sd_type);
    dptest::OutputRecorder out;
    NoEom eom;
    dp::DataElementAcceptor sink(out, eom);
    auto signs = dp::build_control_sign_table(device_type, false, caps);
    auto data = dp::build_data_sign_acceptor<T>(layout, device_type, 1, caps);
    dp::Unpacker<T> unpacker(sink, signs, *data);

    std::uint32_t x = 0x9E3779B9u;
    std::vector<unsigned char> bytes(1 << 14);
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Mostly ones, so that signs and the blocks they open come up often.
        b = (x & 3) != 0 ? 0xFF : static_cast<unsigned char>(x >> 8);
    }
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t n = std::min<std::size_t>(1 + (x = x * 1103515245u + 12345u) % 97, bytes.size() - pos);
        EXPECT_EQ(unpacker.unpack_and_process(bytes.data() + pos, n) % sizeof(T), 0u);
        pos += n;
    }
}

TEST(UnpackerArbitraryBytes, NeverFault)
{
    zt_tdc_format rd{};
    rd.time_data_length = 20;
    rd.channel_offset = 20;
    rd.channel_length = 4;
    rd.time_tag_offset = 24;
    rd.time_tag_length = 8;
    zt_tdc_format sd{};
    for (int device_type : {0, 4, 6}) {
        arbitrary_bytes<unsigned int>(device_type, rd, 0);
        arbitrary_bytes<unsigned long long>(device_type, rd, 0);
        if (device_type == 4) continue;  // FLIM refuses words without a time field
        arbitrary_bytes<unsigned int>(device_type, sd, 0);
        arbitrary_bytes<unsigned int>(device_type, sd, 1);
        arbitrary_bytes<unsigned long long>(device_type, sd, 0);
    }
}

}  // namespace
