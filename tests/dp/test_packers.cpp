#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dp/Packers.h"

namespace {

// Records every word with its width, so a test sees which of the two outputs was used.
struct RecordingOutput : dp::iPackedOutput {
    struct Word {
        int bits;
        unsigned long long value;
        bool operator==(const Word&) const = default;
    };
    std::vector<Word> words;
    void out_u32(unsigned int w) override { words.push_back({32, w}); }
    void out_u64(unsigned long long w) override { words.push_back({64, w}); }
};

TEST(Packers, ControlSignPackerWritesItsWordWhateverTheValue)
{
    RecordingOutput out;
    dp::ControlSignPacker<unsigned int> p32(0xFFFFFFFCu);
    dp::ControlSignPacker<unsigned long long> p64(0xFFFFFFFFFFFFFFFCull);
    p32.pack(out, 0);
    p32.pack(out, 0x12345678u);
    p64.pack(out, 7);
    const std::vector<RecordingOutput::Word> want{
        {32, 0xFFFFFFFCu}, {32, 0xFFFFFFFCu}, {64, 0xFFFFFFFFFFFFFFFCull}};
    EXPECT_EQ(out.words, want);
}

TEST(Packers, ValuePackerOrsTheZeroExtendedValue)
{
    RecordingOutput out;
    dp::ValuePackerWithOred<unsigned int> v32(0xFFFFFFF0u);
    dp::ValuePackerWithOred<unsigned long long> v64(0xFFFFFF00ull);
    v32.pack(out, 5);
    // The value is unsigned 32-bit: a top bit set must not spread into the upper half.
    v64.pack(out, 0x80000001u);
    // Bits already in the base stay set.
    v32.pack(out, 0x3);
    const std::vector<RecordingOutput::Word> want{
        {32, 0xFFFFFFF5u}, {64, 0x00000000FFFFFF01ull | 0x80000000ull}, {32, 0xFFFFFFF3u}};
    EXPECT_EQ(out.words, want);
}

TEST(Packers, PackedOutputTemplatePicksTheWidth)
{
    RecordingOutput out;
    out.out<unsigned int>(1u);
    out.out<unsigned long long>(2ull);
    const std::vector<RecordingOutput::Word> want{{32, 1}, {64, 2}};
    EXPECT_EQ(out.words, want);
}

}  // namespace
