// Legacy event buffer and output byte pipe of the built-in loop, and the end of
// measurement's statistics block and line-correction file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "dp/loop/loop_fixture.h"
#include "support/capture.h"
#include "support/child.h"

using namespace dptest;
using streamgen::StreamBuilder;

namespace {

// Drives the legacy outputs either directly through a writer or through a whole decoding run, then
// checks the buffer words, the shared index buffer_count, the capacity and the signals raised at
// the host double. install_buffer has to come first, because it derives the capacity from the word
// width and flow flags that this helper packs into a format. After that, streams from
// StreamBuilder pass through the rig's loop, or hits go straight to store_hit. The last tests
// select FLIM mode 4 and look at the line_cor.txt handling at the end of an exposure.
zt_tdc_format format(unsigned bits, std::uint8_t flags) {
    zt_tdc_format f{};
    f.total_bits_length = static_cast<std::uint8_t>(bits);
    f.flow_flags = flags;
    return f;
}

// Capacity counts output words, not 32-bit words, and is what remains after the reserve: one word
// for separators and 256 32-bit words for statistics, while milliseconds reserve nothing. With
// 1000 words at 64 bits that gives 1000 / 2 - 1 - 256 / 2 = 371. A reserve that exactly fills the
// buffer is accepted with capacity 0; one word more is refused with -8.
TEST(DecodeLegacy, CapacityRule) {
    struct Case {
        std::size_t words32;
        unsigned bits;
        std::uint8_t flags;
        int result;
        int capacity;
    };
    const Case cases[] = {
        {1000, 32, ZT_FORMAT_FLOW_SEPARATORS | ZT_FORMAT_FLOW_STATISTICS | ZT_FORMAT_FLOW_MILLISECONDS, 0, 743},
        {1000, 64, ZT_FORMAT_FLOW_SEPARATORS | ZT_FORMAT_FLOW_STATISTICS, 0, 371},
        {1000, 32, 0, 0, 1000},
        {1000, 64, ZT_FORMAT_FLOW_SEPARATORS, 0, 499},
        {256, 32, ZT_FORMAT_FLOW_STATISTICS, 0, 0},
        {256, 32, ZT_FORMAT_FLOW_SEPARATORS | ZT_FORMAT_FLOW_STATISTICS, -8, 0},
        {100, 64, ZT_FORMAT_FLOW_STATISTICS, -8, 0},
        // No room at all: nothing is reserved, so nothing is refused.
        {0, 32, ZT_FORMAT_FLOW_SEPARATORS | ZT_FORMAT_FLOW_STATISTICS, 0, 0},
        {1, 64, ZT_FORMAT_FLOW_SEPARATORS | ZT_FORMAT_FLOW_STATISTICS, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> buf(c.words32);
        dp0::LegacyOutputs o;
        EXPECT_EQ(o.install_buffer(buf.data(), buf.size(), format(c.bits, c.flags)), c.result);
        EXPECT_EQ(o.capacity, c.capacity) << c.words32 << " words, " << c.bits << " bits, flags " << int(c.flags);
    }
}

// Rig with an installed buffer and optional guard words behind it. The whole vector starts as
// 0xDEADBEEF, but just the first `words` entries are announced to install_buffer, so a store past
// them shows up in the guard. The installed pointer refers to the vector's storage, so buf must
// not be resized afterwards.
struct LegacyRig : LoopRig {
    std::vector<std::uint32_t> buf;
    explicit LegacyRig(DLDCommonData& c, std::size_t words, std::uint8_t flags, std::size_t guard = 0)
        : LoopRig(c), buf(words + guard, 0xDEADBEEFu) {
        // The flags must be set before install_buffer, which takes them from this format to work
        // out the reserve.
        tdc.output_format.flow_flags = flags;
        legacy.install_buffer(buf.data(), words, tdc.output_format);
    }
    dp0::LegacyWriter writer() { return dp0::LegacyWriter(legacy, *common, state, host, tdc, settings.index); }
};

TEST(DecodeLegacy, SignsGoToTheBufferWithoutUsingUpRoomForEvents) {
    DLDCommonData common;
    LegacyRig rig(common, 1000, ZT_FORMAT_FLOW_SEPARATORS | ZT_FORMAT_FLOW_STATISTICS | ZT_FORMAT_FLOW_MILLISECONDS);
    ASSERT_EQ(rig.legacy.capacity, 743);
    StreamBuilder s;
    s.begin().millis(2).stats_seq(500).end();
    rig.run(s);
    EXPECT_EQ(rig.buf[0], 0xFFFFFFFCu);
    EXPECT_EQ(rig.buf[1], 0xFFFFFFFAu);
    EXPECT_EQ(rig.buf[2], 0xFFFFFFFAu);
    EXPECT_EQ(rig.buf[3], 0xFFFFFFFBu);
    EXPECT_EQ(rig.buf[4], 500u);       // statistics word 0 of the record
    // Word 132 of the record carries stat word 16 of index 0, and the sequence starts at 500,
    // hence 516.
    EXPECT_EQ(rig.buf[4 + 132], 516u); // word 132: stat word 16
    // One separator, two millisecond signs and one statistics sign come before the 256 record
    // words.
    EXPECT_EQ(common.buffer_count.load(), 4 + 256);
    // The two millisecond signs had no reserved room, so storing them moves the limit from 743 to
    // 745 and hits keep the room they had.
    EXPECT_EQ(rig.legacy.capacity, 745);
    EXPECT_EQ(rig.host.buffer_full_signals, 0);
    // The 32-bit sign is remembered in 64-bit form, with the upper half filled with ones.
    EXPECT_EQ(rig.loop->last_word, 0xFFFFFFFFFFFFFFFBull);
}

// If the index ran on, the three signs of the first exposure and the one of the second would leave
// a count of 4. The second begin sets it back, so the last sign lands in slot 0 again and the
// count is 1.
TEST(DecodeLegacy, WithoutSeparatorsEachExposureRestartsTheIndex) {
    DLDCommonData common;
    LegacyRig rig(common, 100, ZT_FORMAT_FLOW_MILLISECONDS);
    StreamBuilder s;
    s.begin().millis(3).end().begin().millis(1);
    rig.run(s);
    EXPECT_EQ(common.buffer_count.load(), 1);
    EXPECT_EQ(rig.buf[0], 0xFFFFFFFAu);
}

TEST(DecodeLegacy, HitsFillTheBufferThenSignalFull) {
    DLDCommonData common;
    LegacyRig rig(common, 3, 0);
    auto w = rig.writer();
    // Five hits meet three slots: the first three are stored and counted, and the other two raise
    // one full signal apiece.
    for (std::uint32_t k = 0; k < 5; ++k) w.store_hit(w.pack_hit(k % 32, 100 + k, 0, 0, 0));
    EXPECT_EQ(rig.buf[0], 100u);
    // The first argument of pack_hit lands at bit 27, above the second, so k = 2 gives 2 << 27
    // combined with 102.
    EXPECT_EQ(rig.buf[2], (2u << 27) | 102u);
    EXPECT_EQ(common.buffer_count.load(), 3);
    EXPECT_EQ(rig.state.events_current.load(), 3);
    EXPECT_EQ(rig.host.buffer_full_signals, 2);
    EXPECT_TRUE(w.buffer_full());

    // After the exposure has ended, or on another device core, the full buffer stays quiet.
    rig.state.ended.store(true);
    w.store_hit(1);
    dp0::LegacyWriter other(rig.legacy, common, rig.state, rig.host, rig.tdc, 1);
    rig.state.ended.store(false);
    // The exposure is running again here, so it is the index 1 of this writer that keeps it quiet.
    other.store_hit(1);
    EXPECT_EQ(rig.host.buffer_full_signals, 2);
    // DLD words ask for an interrupt instead.
    w.store_dld(7);
    EXPECT_EQ(rig.host.interrupts, 1);
}

TEST(DecodeLegacy, EmptyWordRaisesBufferFullOnlyWhenFullAndRunning) {
    DLDCommonData common;
    LegacyRig rig(common, 2, 0);
    // Setting the count to the capacity makes the buffer full without decoding a hit.
    common.buffer_count.store(2);
    auto& loop = rig.make();
    (void)loop;
    rig.reader.script(StreamBuilder{}.filler(2).bytes(), {64});
    rig.loop->run();
    // The 16 initial empty words and the two of the stream.
    EXPECT_EQ(rig.host.buffer_full_signals, 18);
}

TEST(DecodeLegacy, HitReachingBothOutputsCountsTwice) {
    DLDCommonData common;
    LegacyRig rig(common, 10, 0);
    Pipe pipe(64);
    rig.legacy.pipe = &pipe;
    auto w = rig.writer();
    w.store_hit(0x1234);
    EXPECT_EQ(rig.state.events_current.load(), 2);
    std::uint32_t got = 0;
    ASSERT_EQ(pipe.read(reinterpret_cast<unsigned char*>(&got), 4, 0), 4);
    EXPECT_EQ(got, 0x1234u);

    // Neither output: nothing is counted.
    dp0::LegacyOutputs none;
    dp0::LegacyWriter nw(none, common, rig.state, rig.host, rig.tdc, 0);
    EXPECT_FALSE(nw.active());
}

TEST(DecodeLegacy, SixtyFourBitWordsAndSignsInBufferAndPipe) {
    DLDCommonData common;
    LoopRig rig(common);
    set_layout(rig.tdc.output_format, rig.tdc.output_mask64, rig.tdc.output_mask32, 64, 0, 40, 40, 8);
    rig.tdc.output_format.flow_flags = ZT_FORMAT_FLOW_SEPARATORS | ZT_FORMAT_FLOW_MILLISECONDS;
    std::vector<std::uint64_t> buf(8, 0);
    // Sixteen 32-bit words make eight 64-bit slots, one of which is reserved for the separator.
    ASSERT_EQ(rig.legacy.install_buffer(reinterpret_cast<std::uint32_t*>(buf.data()), 16, rig.tdc.output_format), 0);
    Pipe pipe(256);
    rig.legacy.pipe = &pipe;
    auto w = dp0::LegacyWriter(rig.legacy, common, rig.state, rig.host, rig.tdc, 0);
    unsigned long long last = 0;
    w.write_separators(last);
    // In 64-bit two's complement, -6 is all ones down to a final FA, the wide form of the
    // millisecond sign 0xFFFFFFFA.
    w.store_sign(-6);
    w.store_hit(w.pack_hit(3, 0x123456789Aull, 0, 0, 0));
    EXPECT_EQ(buf[0], 0xFFFFFFFFFFFFFFFCull);
    EXPECT_EQ(buf[1], 0xFFFFFFFFFFFFFFFAull);
    EXPECT_EQ(buf[2], (3ull << 40) | 0x123456789Aull);
    // `last` was handed to write_separators alone, so it still holds the separator after the later
    // sign and hit.
    EXPECT_EQ(last, 0xFFFFFFFFFFFFFFFCull);
    std::uint64_t got[3] = {};
    ASSERT_EQ(pipe.read(reinterpret_cast<unsigned char*>(got), sizeof got, 0), 24);
    EXPECT_EQ(got[0], buf[0]);
    EXPECT_EQ(got[1], buf[1]);
    EXPECT_EQ(got[2], buf[2]);
}

TEST(DecodeLegacy, StoresNeverPassTheRealArray) {
    // Sign words raise the capacity past the array; a statistics block at the end needs more
    // room than is left. Nothing may be written past the installed words.
    DLDCommonData common;
    const std::size_t words = 260, guard = 40;
    LegacyRig rig(common, words, ZT_FORMAT_FLOW_STATISTICS | ZT_FORMAT_FLOW_MILLISECONDS, guard);
    // The statistics reserve leaves 260 - 256 = 4 words.
    ASSERT_EQ(rig.legacy.capacity, 4);
    StreamBuilder s;
    // The 300 signs alone outnumber the 260 installed words, and stored signs raise the capacity
    // as they go. Comparing the index with the capacity is therefore not enough to protect the
    // guard; the array's real length has to limit the stores too.
    s.begin().millis(300).stats_seq(1).end();
    rig.run(s);
    for (std::size_t k = words; k < words + guard; ++k) ASSERT_EQ(rig.buf[k], 0xDEADBEEFu) << k;
    EXPECT_LE(common.buffer_count.load(), static_cast<int>(words));
    EXPECT_GE(rig.host.buffer_full_signals, 1);
    EXPECT_EQ(rig.eom.count.load(), 1);
}

TEST(DecodeLegacy, LineCorrectionFileInFlimModeFour) {
    testcap::TempDir dir;
    auto c = testcap::run_captured([&] {
        // The correction file is looked for in the working directory, so the run moves into the
        // temporary directory to keep it from landing elsewhere.
        testcap::ScopedCwd cwd(dir.path());
        DLDCommonData common;
        LoopRig rig(common);
        rig.flim.pixel_trigger_mode = 4;
        rig.flim.pixels_per_line = 256;
        // Scanning both ways doubles the number of factors written: 2 * 256 = 512, which is why
        // the array below has 512 entries.
        rig.flim.both_way_scan = true;
        rig.flim.pixel_factors.reset(new double[512]);
        for (int k = 0; k < 512; ++k) rig.flim.pixel_factors[k] = k * 0.5;
        StreamBuilder s;
        s.begin().end();
        rig.run(s);
        return std::to_string(rig.out.statistics.size());
    });
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.result, "1");
    const std::string text = dir.read("line_cor.txt");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 512);
    // Factors are printed with six decimals, nine characters including the newline, so the first
    // three lines take 27 characters.
    EXPECT_EQ(text.substr(0, 27), "0.000000\n0.500000\n1.000000\n");
}

TEST(DecodeLegacy, LineCorrectionFileFailuresAreLoggedAndStatisticsStillDelivered) {
    struct Case {
        const char* what;
        std::string message;
    };
    const Case cases[] = {
        {"directory", "(EE): ERROR: Cannot open line_cor.txt\n"},
        {"full device", "(EE): ERROR: Cannot write to line_cor.txt\n"},
    };
    for (const auto& cs : cases) {
        testcap::TempDir dir;
        // A directory of that name makes the opening fail. A link to /dev/full can be opened but
        // refuses the data, which leads to the second message.
        if (std::string(cs.what) == "directory")
            std::filesystem::create_directory(dir.file("line_cor.txt"));
        else
            std::filesystem::create_symlink("/dev/full", dir.file("line_cor.txt"));
        // This body is run twice per case, once to check the log and once to capture output and
        // result, so it builds its whole state afresh each time.
        auto decode = [&] {
            testcap::ScopedCwd cwd(dir.path());
            DLDCommonData common;
            LoopRig rig(common);
            rig.flim.pixel_trigger_mode = 4;
            rig.flim.pixels_per_line = 2000;
            rig.flim.pixel_factors.reset(new double[2000]());
            StreamBuilder s;
            s.begin().end();
            rig.run(s);
            return std::to_string(rig.out.statistics.size()) + " " + std::to_string(rig.eom.count.load());
        };
        EXPECT_CHILD_LOG("ERROR", decode(), cs.message);
        auto c = testcap::run_captured(decode);
        EXPECT_EQ(c.out, "") << cs.what;
        EXPECT_EQ(c.result, "1 1") << cs.what;
    }
}

}  // namespace
