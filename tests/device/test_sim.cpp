// The simulated GPX and FPGA: data file shapes, exposure counting driven by the iteration
// count and the read start, replay, empty words and the simulated register images.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device/DLD.h"
#include "api/Exception.h"
#include "device/GPX_Dummy.h"
#include "config/IConfiguration.h"

namespace {

class SimFile {
public:
    explicit SimFile(const std::string& text) {
        char name[] = "/tmp/zt_sim_XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        ::close(fd);
        std::ofstream(path_) << text;
    }
    ~SimFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Pair {
    CGPX_Dummy gpx{0, "sim"};
    std::unique_ptr<CGPX_Dummy::FpgaDummy> fpga;
    explicit Pair(const std::string& path) : fpga(std::make_unique<CGPX_Dummy::FpgaDummy>(gpx, path)) {}

    std::vector<std::uint32_t> read32(long bytes = 512) {
        std::vector<unsigned char> buf(static_cast<std::size_t>(bytes));
        const long n = fpga->ReadFromPipe(buf.data(), bytes);
        std::vector<std::uint32_t> out(static_cast<std::size_t>(n / 4));
        if (!out.empty()) std::memcpy(out.data(), buf.data(), out.size() * 4);
        return out;
    }
    std::vector<std::uint64_t> read64(long bytes = 512) {
        std::vector<unsigned char> buf(static_cast<std::size_t>(bytes));
        const long n = fpga->ReadFromPipe(buf.data(), bytes);
        std::vector<std::uint64_t> out(static_cast<std::size_t>(n / 8));
        if (!out.empty()) std::memcpy(out.data(), buf.data(), out.size() * 8);
        return out;
    }
    void start(unsigned iterations) {
        fpga->SetRegister(23u, iterations);
        gpx.StartReading();
    }
};

using V32 = std::vector<std::uint32_t>;
using V64 = std::vector<std::uint64_t>;

int code_of(const std::string& path, std::string* text) {
    CGPX_Dummy gpx(0, "");
    try {
        CGPX_Dummy::FpgaDummy f(gpx, path);
    } catch (const Exception& e) {
        *text = e.what();
        return e.code();
    }
    return 0;
}

}  // namespace

TEST(SimFileShape, FirstTokenDecidesTheWordWidth) {
    SimFile f8("0000000a\n"), f16("000000000000000a\n"), f3("abc\n"), empty("  \n"), f9("123456789\n");
    struct Row {
        std::string path;
        int code;
        const char* text;
    };
    const Row rows[] = {
        {f8.path(), 0, ""},
        {f16.path(), 0, ""},
        {f3.path(), -18, "src/GPX_Dummy[358]: FpgaDummy"},
        {f9.path(), -18, "src/GPX_Dummy[358]: FpgaDummy"},
        {empty.path(), -18, "src/GPX_Dummy[361]: FpgaDummy"},
        {"/nonexistent/zt_sim_input.txt", -18, "src/GPX_Dummy[333]: FpgaDummy"},
    };
    for (const Row& r : rows) {
        std::string text;
        EXPECT_EQ(code_of(r.path, &text), r.code) << r.path;
        if (r.code) {
            EXPECT_EQ(text, r.text);
        }
    }
    Pair p8(f8.path()), p16(f16.path());
    EXPECT_EQ(p8.fpga->GetRegister(29u), 0u);
    EXPECT_EQ(p16.fpga->GetRegister(29u), 0x5Au);
    EXPECT_EQ(p16.fpga->GetRegister(12u), 0u);
    EXPECT_EQ(p8.fpga->GetRequiredBufferSize(), 512u);
}

TEST(SimReplay, TwoIterationsOfThreeExposuresThenRestartContinues) {
    SimFile f("FFFFFFFC 00000001 FFFFFFF0\nFFFFFFFC 00000002 FFFFFFF0\nFFFFFFFC 00000003 FFFFFFF0\n");
    Pair p(f.path());
    p.start(2);
    EXPECT_EQ(p.gpx.iteration_number(), 2);
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFC, 1, 0xFFFFFFF0, 0xFFFFFFFC, 2, 0xFFFFFFF0}));
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFE}));
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFE}));
    p.gpx.StartReading();
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFC, 3, 0xFFFFFFF0, 0xFFFFFFFC, 1, 0xFFFFFFF0}));
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFE}));
}

TEST(SimReplay, BeforeAnyStartOnlyEmptyWords) {
    SimFile f("FFFFFFFC 00000001 FFFFFFF0\n");
    Pair p(f.path());
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFE}));
}

TEST(SimReplay, ReadsStopAtTheBufferLengthAndShortBuffersGetNothing) {
    SimFile f("FFFFFFFC 00000001 00000002 00000003 FFFFFFF0\n");
    Pair p(f.path());
    p.start(1);
    EXPECT_TRUE(p.read32(3).empty());
    EXPECT_EQ(p.read32(9), (V32{0xFFFFFFFC, 1}));
    EXPECT_EQ(p.read32(), (V32{2, 3, 0xFFFFFFF0}));
}

TEST(SimReplay, EndWithoutBeginCountsAsAnEnd) {
    SimFile f("00000005 FFFFFFFF 00000006 FFFFFFFF\n");
    Pair p(f.path());
    p.start(1);
    EXPECT_EQ(p.read32(), (V32{5, 0xFFFFFFFF}));
}

TEST(SimReplay, ExposureEndsWhenEverySubdeviceEnded) {
    // Sub-devices 1 and 2 open; the exposure ends at the second end sign.
    SimFile f("FFFFFFF2 00000001 FFFFFFFC FFFFFFF2 00000002 FFFFFFFC 0000000A "
              "FFFFFFF2 00000001 FFFFFFF0 0000000B FFFFFFF2 00000002 FFFFFFFF 0000000C\n");
    Pair p(f.path());
    p.start(1);
    const V32 words = p.read32();
    ASSERT_EQ(words.size(), 14u);
    EXPECT_EQ(words.back(), 0xFFFFFFFFu);
}

TEST(SimReplay, FileIsReplayedEndlesslyAndResetRewinds) {
    SimFile f("FFFFFFFC 00000007 FFFFFFF0\n");
    Pair p(f.path());
    p.start(3);
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFC, 7, 0xFFFFFFF0, 0xFFFFFFFC, 7, 0xFFFFFFF0, 0xFFFFFFFC, 7, 0xFFFFFFF0}));
    p.start(1);
    EXPECT_EQ(p.read32(8), (V32{0xFFFFFFFC, 7}));
    EXPECT_TRUE(p.fpga->ResetFPGA());
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFC, 7, 0xFFFFFFF0}));
}

TEST(SimReplay, UnconvertibleFileAnswersWithoutLooping) {
    SimFile bad("ZZZZZZZZ ZZZZZZZZ\n");
    Pair p(bad.path());
    p.start(1);
    EXPECT_TRUE(p.read32().empty());
    EXPECT_TRUE(p.read32().empty());

    // A sign without digits fails the file's first conversion: every later read fails the same
    // way instead of going on after the sign.
    SimFile sign("--FFFF0+FF1yFF00\n");
    Pair r(sign.path());
    r.start(1);
    EXPECT_TRUE(r.read32().empty());
    EXPECT_TRUE(r.read32().empty());

    // A file that breaks off: what converted is replayed, the rest is never reached.
    SimFile partial("FFFFFFFC 00000001 zz FFFFFFF0\n");
    Pair q(partial.path());
    q.start(1);
    EXPECT_EQ(q.read32(16), (V32{0xFFFFFFFC, 1, 0xFFFFFFFC, 1}));
}

// The replay converts what "%08x" converts: signs, 0x prefixes, up to 8 characters per
// conversion. The file is compared with the C library's own conversions of it.
TEST(SimReplay, TokensConvertAsTheCLibraryConvertsThem) {
    const char* files[] = {
        "0000000A 0x1f 0X2E -1 +5 -0x12345678 0x123456789 12345678 fFfFfFfF\n",
        "0000000A 0x 1-2 +0x10 0x0 -0 +12345678 ff\n",
        "0000000A -0x1 0xg\n",  // the conversion after 0x stops at g: the rest is not reached
        "0000000A 0x0x1\n",
    };
    for (const char* text : files) {
        SCOPED_TRACE(text);
        SimFile f(text);
        std::vector<std::uint32_t> want;
        if (std::FILE* c = std::fopen(f.path().c_str(), "r")) {
            unsigned v;
            while (std::fscanf(c, "%08x", &v) == 1) want.push_back(v);
            std::fclose(c);
        }
        Pair p(f.path());
        p.start(1000);  // -1 is an end sign: many exposures, so that no end stops the read
        const V32 got = p.read32(static_cast<long>(want.size() * 4));
        EXPECT_EQ(got, want);
    }
}

TEST(SimReplay, SixtyFourBitWordsAreLittleEndianLowHalfFirst) {
    SimFile f("FFFFFFFFFFFFFFFC 0000000100000002\nFFFFFFFFFFFFFFFF 0000000300000004 FFFFFFFFFFFFFFF0\n");
    Pair p(f.path());
    EXPECT_TRUE(p.read64(7).empty());
    EXPECT_EQ(p.read64(), (V64{0xFFFFFFFFFFFFFFFEull}));
    p.start(1);
    // The old end sign does not end an exposure in 64-bit files.
    EXPECT_EQ(p.read64(), (V64{0xFFFFFFFFFFFFFFFCull, 0x0000000100000002ull, 0xFFFFFFFFFFFFFFFFull,
                               0x0000000300000004ull, 0xFFFFFFFFFFFFFFF0ull}));
    EXPECT_EQ(p.read64(), (V64{0xFFFFFFFFFFFFFFFEull}));
}

// Sub-device numbers of 16 and more are sub-device 0, as the decoders read them: 17 begins and
// 33 ends the same exposure.
TEST(SimReplay, SubdeviceNumbersFromSixteenUpAreSubdeviceZero) {
    SimFile f("FFFFFFFFFFFFFFF2 0000000000000011 FFFFFFFFFFFFFFFC 0000000000000009 FFFFFFFFFFFFFFF2 "
              "0000000000000021 FFFFFFFFFFFFFFF0 0000000000000001\n");
    Pair p(f.path());
    p.start(1);
    EXPECT_EQ(p.read64().size(), 7u);
}

// A sign is a whole 64-bit word: a data word's high half followed by the next word's low half
// must neither open nor end an exposure, nor cut a word in two.
TEST(SimReplay, SixtyFourBitSignsAreWholeWordsNotStraddlingHalves) {
    SimFile f("FFFFFFFFFFFFFFFC FFFFFFF000000001 12345678FFFFFFFF FFFFFFFC00000002 00000003FFFFFFFF "
              "FFFFFFFFFFFFFFF0 0000000000000005\n");
    Pair p(f.path());
    p.start(1);
    EXPECT_EQ(p.read64(), (V64{0xFFFFFFFFFFFFFFFCull, 0xFFFFFFF000000001ull, 0x12345678FFFFFFFFull,
                               0xFFFFFFFC00000002ull, 0x00000003FFFFFFFFull, 0xFFFFFFFFFFFFFFF0ull}));
    EXPECT_EQ(p.read64(), (V64{0xFFFFFFFFFFFFFFFEull}));
    // A read that stopped between the halves of a word, then a reset: the file starts again
    // with a whole word and the exposure is found as before.
    p.fpga->ResetFPGA();
    p.start(1);
    EXPECT_EQ(p.read64(12).size(), 1u);
    p.fpga->ResetFPGA();
    EXPECT_EQ(p.read64().size(), 6u);
    EXPECT_EQ(p.read64(), (V64{0xFFFFFFFFFFFFFFFEull}));
}

// Every word of a statistics block is a value: neither a value of the sub-device sign's form
// nor one of an end sign's form changes where the exposure ends (at the end sign after the
// block: word 68, not the data word after it).
TEST(SimReplay, StatisticsValuesOfASignsFormAreValues) {
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "64-bit words" : "32-bit words");
        auto word = [wide](std::uint64_t w32, std::uint64_t w64) {
            char text[24];
            std::snprintf(text, sizeof text, wide ? " %016llX" : " %08llX",
                          static_cast<unsigned long long>(wide ? w64 : w32));
            return std::string(text);
        };
        std::string text = word(0xFFFFFFFC, ~0xFull | 0xC) + word(1, 1) + word(0xFFFFFFFB, ~0xFull | 0xB);
        for (unsigned k = 0; k < 64; ++k)
            text += k == 5 ? word(0xFFFFFFF2, 0xFFFFFFF2) : k == 6 ? word(0xFFFFFFF0, ~0xFull) : word(k, k);
        text += word(0xFFFFFFF0, ~0xFull) + word(9, 9) + "\n";
        SimFile f(text);
        Pair p(f.path());
        p.start(1);
        const std::size_t width = wide ? 8 : 4;
        std::vector<unsigned char> buf(2048);
        const long n = p.fpga->ReadFromPipe(buf.data(), static_cast<long>(buf.size()));
        ASSERT_EQ(n, static_cast<long>(68 * width));
        EXPECT_EQ(buf[static_cast<std::size_t>(n) - width], 0xF0);
    }
}

// The end search frames the words as the decoders do: after the end of a measurement of one
// exposure only empty words follow, so no further exposure reaches the pipes.
TEST(SimReplay, TheEndIsFoundWhereTheDecodersFindIt) {
    struct Row {
        const char* name;
        bool wide;
        std::vector<std::uint64_t> words;
        std::size_t until_end;  // words up to and including the end sign
        CGPX_Dummy::FpgaDummy::Framing framing{};
    };
    auto ram_block = [](std::uint64_t last) {
        std::vector<std::uint64_t> w{0xFFFFFFFCu, 0xFFFFFFFDu};
        for (unsigned k = 0; k < 2047; ++k) w.push_back(k);
        w.push_back(last);
        w.push_back(0xFFFFFFFFu);
        w.push_back(5);
        return w;
    };
    auto ram_block64 = [](std::uint64_t value) {
        std::vector<std::uint64_t> w{~0xFull | 0xC, ~0xFull | 0xD};
        for (unsigned k = 0; k < 1024; ++k) w.push_back(k == 9 ? value : k);
        w.push_back(~0xFull);
        w.push_back(5);
        return w;
    };
    CGPX_Dummy::FpgaDummy::Framing hr;
    hr.stat_words64 = 32;
    hr.ram_blocks = false;
    hr.subdevices = false;
    std::vector<std::uint64_t> hr_stats{~0xFull | 0xC, 1, ~0xFull | 0xB};
    for (unsigned k = 0; k < 32; ++k) hr_stats.push_back(k == 3 ? ~0xFull : k);
    hr_stats.push_back(~0xFull);
    hr_stats.push_back(7);
    CGPX_Dummy::FpgaDummy::Framing durations;
    durations.flim_durations = true;
    const std::vector<Row> rows = {
        // A hit whose time tag has the sub-device sign's form.
        {"tag of the sub-device sign's form", true, {~0xFull | 0xC, 0xFFFFFFF200000001ull, ~0xFull, 5}, 3},
        {"sub-devices 17 and 33", false, {0xFFFFFFF2u, 17, 0xFFFFFFFCu, 10, 0xFFFFFFF2u, 33, 0xFFFFFFF0u, 11}, 7},
        {"the last RAM value of the sub-device sign's form", false, ram_block(0xFFFFFFF2u), 2051},
        {"a RAM value of the end sign's form", false, ram_block(0xFFFFFFF0u), 2051},
        {"a 64-bit RAM value of the end sign's form", true, ram_block64(~0xFull), 1027},
        {"a 64-bit statistics block of 32 words", true, hr_stats, 36, hr},
        // A FLIM mark's duration word of the sub-device sign's and of the end sign's form.
        {"FLIM durations", false, {0xFFFFFFFCu, 0xFFFFFFF8u, 0xFFFFFFF2u, 3, 0xFFFFFFF9u, 0xFFFFFF01u, 0xFFFFFFF0u,
                                   0xFFFFFFF7u, 0xFFFFFFF0u, 0xFFFFFFFFu, 4}, 10, durations},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string text;
        for (std::uint64_t w : r.words) {
            char t[24];
            std::snprintf(t, sizeof t, r.wide ? "%016llX\n" : "%08llX\n", static_cast<unsigned long long>(w));
            text += t;
        }
        SimFile f(text);
        Pair p(f.path());
        p.fpga->set_framing_source([&r] { return r.framing; });
        p.start(1);
        const std::size_t width = r.wide ? 8 : 4;
        std::vector<unsigned char> buf(r.words.size() * 2 * width);
        const long n = p.fpga->ReadFromPipe(buf.data(), static_cast<long>(buf.size()));
        EXPECT_EQ(n, static_cast<long>(r.until_end * width));
        if (r.wide)
            EXPECT_EQ(p.read64(), (V64{0xFFFFFFFFFFFFFFFEull}));
        else
            EXPECT_EQ(p.read32(), (V32{0xFFFFFFFE}));
    }
}

// An interrupt that comes while a sub-device sign waits for its number ends the exposure after
// the number, never in between: here the sign fills the last slot of a 512-byte read.
TEST(SimReplay, AnInterruptNeverSplitsASignFromItsNumber) {
    std::string text = "FFFFFFFC\n";
    for (unsigned k = 0; k < 126; ++k) text += "00000007\n";
    text += "FFFFFFF2\n00000001\n00000008\n00000009\nFFFFFFF0\n";
    SimFile f(text);
    Pair p(f.path());
    p.start(1);
    const V32 first = p.read32();
    ASSERT_EQ(first.size(), 128u);
    EXPECT_EQ(first.back(), 0xFFFFFFF2u);
    p.gpx.InterruptTimer();
    const V32 next = p.read32(8);
    EXPECT_EQ(next, (V32{1, 8}));
}

// As a board does: an interrupt of the timer ends the running exposure with the new end sign,
// in the file's word width, and no further exposure follows until the next start.
TEST(SimReplay, AnInterruptEndsTheRunningExposureWithAnEndSign) {
    SimFile f32("FFFFFFFC 00000001 00000002 00000003 FFFFFFF0\n");
    Pair p(f32.path());
    p.gpx.InterruptTimer();  // nothing runs: nothing to end, nothing kept for later
    p.start(5);
    EXPECT_EQ(p.read32(8), (V32{0xFFFFFFFC, 1}));
    p.gpx.InterruptTimer();
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFF0}));
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFE}));
    // The next start goes on where the file stopped; its end sign ends an exposure.
    p.start(1);
    EXPECT_EQ(p.read32(), (V32{2, 3, 0xFFFFFFF0}));

    SimFile f64("FFFFFFFFFFFFFFFC 0000000000000001 FFFFFFFFFFFFFFF0\n");
    Pair q(f64.path());
    q.start(1);
    EXPECT_EQ(q.read64(8), (V64{0xFFFFFFFFFFFFFFFCull}));
    q.gpx.InterruptTimer();
    EXPECT_EQ(q.read64(), (V64{0xFFFFFFFFFFFFFFF0ull}));
    EXPECT_EQ(q.read64(), (V64{0xFFFFFFFFFFFFFFFEull}));
}

// A file whose replay reaches no end sign would never end an exposure: once the timer is set,
// each exposure gets a begin sign and, when its time has passed, an end sign.
TEST(SimReplay, AFileWithoutEndSignHasItsExposuresFramedByTheTimer) {
    SimFile hits("00000001 00000002\n");
    Pair p(hits.path());
    EXPECT_TRUE(p.fpga->ends_exposures_by_time());
    p.gpx.SetTimer(0);
    p.start(2);
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFC}));
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFF0}));
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFC}));
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFF0}));
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFE}));
    // A long exposure replays the hits until its time has passed (or an interrupt).
    p.gpx.SetTimer(3600000);
    p.start(1);
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFC}));
    EXPECT_EQ(p.read32(16), (V32{1, 2, 1, 2}));
    p.gpx.InterruptTimer();
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFF0}));

    SimFile hits64("0000000000000001\n");
    Pair q(hits64.path());
    q.gpx.SetTimer(0);
    q.start(1);
    EXPECT_EQ(q.read64(), (V64{0xFFFFFFFFFFFFFFFCull}));
    EXPECT_EQ(q.read64(), (V64{0xFFFFFFFFFFFFFFF0ull}));
    EXPECT_EQ(q.read64(), (V64{0xFFFFFFFFFFFFFFFEull}));

    // Only an end sign the replay reaches counts; a file with one replays as it always did.
    const struct {
        const char* text;
        bool timed;
    } rows[] = {
        {"FFFFFFFC 00000001 FFFFFFF0\n", false},
        {"00000001 FFFFFFFF\n", false},
        {"FFFFFFFC 00000001 zz FFFFFFF0\n", true},
        {"FFFFFFFFFFFFFFFC FFFFFFFFFFFFFFF0\n", false},
        {"FFFFFFF0FFFFFFFF\n", true},  // an end sign's halves the wrong way round
    };
    for (const auto& r : rows) {
        SimFile f(r.text);
        Pair e(f.path());
        EXPECT_EQ(e.fpga->ends_exposures_by_time(), r.timed) << r.text;
    }
}

TEST(SimGpx, RegisterImages) {
    CGPX_Dummy g(0, "x");
    EXPECT_EQ(g.ReadRegister(16), 0x80u);
    EXPECT_EQ(g.ReadRegister(0), 0x80u);
    EXPECT_EQ(g.ReadRegister(12), 0u);
    EXPECT_TRUE(g.WriteRegister(12, 0x400));
    EXPECT_EQ(g.ReadRegister(12), 0x400u);
    EXPECT_FALSE(g.WriteRegister(8, 1));
    EXPECT_FALSE(g.WriteRegister(9, 1));
    EXPECT_FALSE(g.WriteRegister(3, 0x10000000));
    EXPECT_FALSE(g.WriteRegister(32, 1));
    EXPECT_TRUE(g.WriteRegister(13, 5));
    EXPECT_EQ(g.ReadRegister(13), 0u);
    EXPECT_TRUE(g.WriteRegister(15, 0x12));  // bit 1: every GPX register back to 0
    EXPECT_EQ(g.ReadFlags(), 0x12u);
    EXPECT_EQ(g.ReadRegister(12), 0u);
    EXPECT_TRUE(g.WriteFlags(0x33));
    EXPECT_EQ(g.ReadFlags(), 0x33u);
}

TEST(SimGpx, StoredSettings) {
    CGPX_Dummy g(0, "x");
    g.SetMode(1, 32, 2);
    g.SetMode(std::uint16_t{4});
    EXPECT_EQ(g.StartReading(), 0);
    EXPECT_EQ(g.fpga_register(22), 0x30C);
    EXPECT_EQ(g.fpga_register(20), 9);
    EXPECT_EQ(g.fpga_register(21), 4);
    EXPECT_EQ(g.SetTimer(0x123456), 0);
    EXPECT_EQ(g.fpga_register(32), 0x3456);
    EXPECT_EQ(g.fpga_register(33), 0x12);
    EXPECT_TRUE(g.SetLaserTimer(1, 2, 3, 0x50004, 6));
    EXPECT_EQ(g.fpga_register(54), 5);
    EXPECT_EQ(g.fpga_register(55), 6);
    EXPECT_EQ(g.SetTimeRangeExtender(0x10002, 3, 4), 0);
    EXPECT_EQ(g.fpga_register(60), 1);
    std::uint32_t a = 0, b = 9;
    EXPECT_EQ(g.GetStartPeriod(a, b), 0);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(g.getStartMeasureCounter(), 0xFFFFFFFFu);
}

TEST(SimGpx, CorrectionsKeepTwentyThreeBits) {
    CGPX_Dummy g(0, "x");
    EXPECT_TRUE(g.SetCorrections({0x12345678, 5}));
    std::vector<std::uint32_t> v;
    EXPECT_TRUE(g.GetCorrections(v));
    EXPECT_EQ(v, (std::vector<std::uint32_t>{0x00345678, 5}));
    std::uint16_t seg[4] = {};
    EXPECT_TRUE(g.ReadSegments(seg, 2, false));
    EXPECT_EQ(seg[0], 0x5678);
    EXPECT_EQ(seg[1], 0x34);
    EXPECT_EQ(seg[2], 5);
}


TEST(SimDevice, GpxAndTdcInitialisePassOnTheSimulatedPair) {
    SimFile f("FFFFFFFC 00000001 FFFFFFF0\n");
    IConfiguration cfg;
    auto gpx = std::make_unique<CGPX_Dummy>(0, "sim");
    auto fpga = std::make_shared<CGPX_Dummy::FpgaDummy>(*gpx, f.path());
    CGPX_Dummy& g = *gpx;
    CDLD d(cfg, fpga, std::move(gpx));
    d.settings.simulation = true;
    d.tdc_params.gpx_count = 2;
    d.tdc_params.channel_count = 4;
    d.tdc_params.channel_shifts.assign(4, 3);
    d.tdc_params.channel_masks.assign(2, 0x0F);
    d.tdc_params.stream_format.total_bits_length = 32;
    EXPECT_EQ(d.InitializeGPX(), 0);
    EXPECT_NO_THROW(d.InitializeTDC());
    EXPECT_EQ(g.ReadRegister(18) & 0xFF0, 0x0F0u);
    std::vector<int> shifts;
    EXPECT_EQ(d.GetCorrections(shifts), 0);
    EXPECT_EQ(shifts, (std::vector<int>{3, 3, 3, 3}));
    // The iteration count reaches the simulated GPX through register 23.
    fpga->SetRegister(23u, 4u);
    EXPECT_EQ(g.iteration_number(), 4);
    EXPECT_EQ(g.mode_word(), 0x100);
}

TEST(SimReplayThreads, StartsAndIterationCountsWhileTheReaderReads) {
    SimFile f("FFFFFFFC 00000001 00000002 FFFFFFF0\n");
    Pair p(f.path());
    std::atomic<bool> done{false};
    long words = 0;
    std::thread reader([&] {
        std::vector<unsigned char> buf(512);
        while (!done.load()) {
            const long n = p.fpga->ReadFromPipe(buf.data(), 512);
            ASSERT_GE(n, 0);
            words += n / 4;
        }
    });
    for (unsigned i = 0; i < 200; ++i) {
        p.fpga->SetRegister(23u, 1 + i % 3);
        p.gpx.StartReading();
        p.gpx.SetTimer(i);
    }
    done = true;
    reader.join();
    EXPECT_GT(words, 0);
    EXPECT_EQ(p.gpx.iteration_number(), 2);  // the last count written: 1 + 199 % 3
}
