// The simulated GPX and FPGA: data file shapes, the replay and where it resumes, empty words,
// the timer's ends and the simulated register images.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/DLD.h"
#include "api/Exception.h"
#include "device/GPX_Dummy.h"
#include "dp/RecordingReading.h"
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

// The C library's "%08x" conversions of the file at `path`, up to the first that fails.
std::vector<std::uint32_t> c_library_conversions(const std::string& path) {
    std::vector<std::uint32_t> out;
    if (std::FILE* c = std::fopen(path.c_str(), "r")) {
        unsigned v;
        while (std::fscanf(c, "%08x", &v) == 1) out.push_back(v);
        std::fclose(c);
    }
    return out;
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

// While a measurement runs the board replays the file endlessly. The decoding says where it closed the
// measurement: the board stops, and the next start continues right after the close, so what
// was read past it comes again.
TEST(SimReplay, EachStartResumesWhereTheDecodingClosedTheLast) {
    SimFile f("FFFFFFFC 00000001 FFFFFFF0\nFFFFFFFC 00000002 FFFFFFF0\nFFFFFFFC 00000003 FFFFFFF0\n");
    Pair p(f.path());
    p.start(2);
    EXPECT_EQ(p.gpx.iteration_number(), 2);
    EXPECT_EQ(p.read32(36), (V32{0xFFFFFFFC, 1, 0xFFFFFFF0, 0xFFFFFFFC, 2, 0xFFFFFFF0, 0xFFFFFFFC, 3, 0xFFFFFFF0}));
    EXPECT_EQ(p.read32(8), (V32{0xFFFFFFFC, 1}));
    p.fpga->measurement_closed(6 * 4);  // after the second end
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFE}));
    p.gpx.StartReading();
    EXPECT_EQ(p.read32(28), (V32{0xFFFFFFFC, 3, 0xFFFFFFF0, 0xFFFFFFFC, 1, 0xFFFFFFF0, 0xFFFFFFFC}));
    // A close past the file's end counts on from its start.
    p.fpga->measurement_closed(3 * 4 + 9 * 4 + 4);
    p.gpx.StartReading();
    EXPECT_EQ(p.read32(8), (V32{1, 0xFFFFFFF0}));
    EXPECT_EQ(p.fpga->take_exposure_end(), CFPGA::ExposureEnd::kNone);
}

// An interrupt stops the board where it is; the next start continues from there.
TEST(SimReplay, AfterAnInterruptTheNextStartContinuesWhereTheBoardStopped) {
    SimFile f("FFFFFFFC 00000001 00000002 FFFFFFF0\n");
    Pair p(f.path());
    p.start(5);
    EXPECT_EQ(p.read32(8), (V32{0xFFFFFFFC, 1}));
    p.gpx.InterruptTimer();
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFE}));
    p.fpga->measurement_closed(2 * 4);
    p.start(1);
    EXPECT_EQ(p.read32(8), (V32{2, 0xFFFFFFF0}));
    EXPECT_EQ(p.read32(16), (V32{0xFFFFFFFC, 1, 2, 0xFFFFFFF0}));
}

// Whether the recording has ends, as the running pipeline reads it through, is learnt by the
// board, and learnt again whenever the reading changes: with old signs 0xFFFFFFFF ends an
// exposure, with new ones it is empty, and the file then brings no end: the timer ends the
// exposures of every measurement from its start. A reading like the last one is not read again.
TEST(SimReplay, TheBoardLearnsWhetherItsRecordingHasEndsForEachReading) {
    SimFile f("FFFFFFFC 00000064 FFFFFFFF 00000065\n");
    Pair p(f.path());
    const dp::SignReading old_signs = dp::sign_reading_for(0, 0, false, 32, true);
    const dp::SignReading new_signs = dp::sign_reading_for(0, 0, true, 32, true);
    p.fpga->learn_reading(old_signs);
    EXPECT_FALSE(p.fpga->ends_exposures_by_time());
    EXPECT_EQ(p.fpga->reading_passes(), 1u);
    p.gpx.SetTimer(10);
    p.start(1);
    EXPECT_FALSE(p.fpga->begins_without_sign());
    EXPECT_EQ(p.read32(16), (V32{0xFFFFFFFC, 0x64, 0xFFFFFFFF, 0x65}));
    p.fpga->measurement_closed(3 * 4);
    p.fpga->learn_reading(new_signs);
    EXPECT_TRUE(p.fpga->ends_exposures_by_time());
    p.start(1);
    EXPECT_TRUE(p.fpga->begins_without_sign());
    EXPECT_EQ(p.read32(8), (V32{0x65, 0xFFFFFFFC})) << "the replay goes on where the last measurement closed";
    p.gpx.InterruptTimer();
    p.fpga->learn_reading(old_signs);
    p.start(1);
    EXPECT_FALSE(p.fpga->begins_without_sign());
}

// A recording rewritten in place, or another file put at its path, is found changed at the next
// reading: the board reads it again from its start and learns it anew, the reading being the
// same. A file unchanged, or gone, leaves the recording as it was read.
TEST(SimReplay, TheBoardReadsAChangedFileAgain) {
    SimFile f("FFFFFFFC 00000064 FFFFFFF0 00000065\n");
    Pair p(f.path());
    const dp::SignReading how = dp::sign_reading_for(0, 0, true, 32, true);
    p.fpga->learn_reading(how);
    EXPECT_FALSE(p.fpga->ends_exposures_by_time());
    p.start(1);
    EXPECT_EQ(p.read32(8), (V32{0xFFFFFFFC, 0x64}));
    p.fpga->measurement_closed(2 * 4);
    // In place: the same file, other words (and a later modification time).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(f.path()) << "00000066 00000067 00000068\n";
    p.fpga->learn_reading(how);
    EXPECT_TRUE(p.fpga->ends_exposures_by_time());
    p.start(1);
    EXPECT_EQ(p.read32(16), (V32{0x66, 0x67, 0x68, 0x66})) << "the new recording, from its start";
    p.gpx.InterruptTimer();
    // Another file put at the path.
    SimFile other("FFFFFFFC 00000069 FFFFFFF0\n");
    ASSERT_EQ(std::rename(other.path().c_str(), f.path().c_str()), 0);
    p.fpga->learn_reading(how);
    EXPECT_FALSE(p.fpga->ends_exposures_by_time());
    p.start(1);
    EXPECT_EQ(p.read32(16), (V32{0xFFFFFFFC, 0x69, 0xFFFFFFF0, 0xFFFFFFFC}));
    p.gpx.InterruptTimer();
    p.fpga->measurement_closed(0);
    // Gone: the recording stays as it was read.
    ASSERT_EQ(std::remove(f.path().c_str()), 0);
    p.fpga->learn_reading(how);
    EXPECT_FALSE(p.fpga->ends_exposures_by_time());
    p.start(1);
    EXPECT_EQ(p.read32(8), (V32{0xFFFFFFFC, 0x69}));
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
    EXPECT_EQ(p.read32(12), (V32{2, 3, 0xFFFFFFF0}));
    p.start(100);
    EXPECT_EQ(p.read32().size(), 128u);
}

TEST(SimReplay, FileIsReplayedEndlesslyAndResetRewinds) {
    SimFile f("FFFFFFFC 00000007 FFFFFFF0\n");
    Pair p(f.path());
    p.start(3);
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(p.read32(12), (V32{0xFFFFFFFC, 7, 0xFFFFFFF0}));
    p.start(1);
    EXPECT_EQ(p.read32(8), (V32{0xFFFFFFFC, 7}));
    EXPECT_TRUE(p.fpga->ResetFPGA());
    EXPECT_EQ(p.read32(12), (V32{0xFFFFFFFC, 7, 0xFFFFFFF0}));
}

TEST(SimReplay, UnconvertibleFileAnswersWithoutLooping) {
    SimFile bad("ZZZZZZZZ ZZZZZZZZ\n");
    Pair p(bad.path());
    // No word the decoding could ever end an exposure in: the timer ends them.
    EXPECT_TRUE(p.fpga->ends_exposures_by_time());
    p.start(1);
    EXPECT_TRUE(p.fpga->ends_exposures_by_time());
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
        const std::vector<std::uint32_t> want = c_library_conversions(f.path());
        Pair p(f.path());
        p.start(100);  // -1 is an end sign: room for every exposure the file holds
        const V32 got = p.read32(static_cast<long>(want.size() * 4));
        EXPECT_EQ(got, want);
    }
}

// The same over files longer than the replay's read buffer (64 KiB), of every form of token
// and blank, the first token shifted by 0 to 8 blanks: the buffer's ends fall at every place
// in a token and between tokens.
TEST(SimReplay, TokensAcrossTheReadBuffersEndsConvertAsTheCLibraryConvertsThem) {
    std::mt19937 random(2026);
    const char* blanks[] = {" ", "\n", "\t", "\r\n", "  ", "\v", "\f", "\n\n\n"};
    const auto digits = [&random](int n) {
        static const char kDigits[] = "0123456789abcdefABCDEF";
        std::string t;
        for (int k = 0; k < n; ++k) t += kDigits[random() % 22];
        return t;
    };
    std::string tokens;
    while (tokens.size() < (std::size_t{3} << 16)) {
        const unsigned form = random() % 16;
        if (form < 8)
            tokens += digits(8);
        else if (form == 8)
            tokens += digits(16);
        else if (form == 9)
            tokens += digits(1 + static_cast<int>(random() % 7));
        else if (form == 10)
            tokens += digits(9 + static_cast<int>(random() % 8));
        else if (form == 11)
            tokens += (random() % 2 ? "0x" : "0X") + digits(1 + static_cast<int>(random() % 8));
        else if (form == 12)
            tokens += (random() % 2 ? "-" : "+") + digits(1 + static_cast<int>(random() % 8));
        else if (form == 13)
            tokens += (random() % 2 ? "-0x" : "+0X") + digits(1 + static_cast<int>(random() % 6));
        else
            tokens += "0" + digits(7);
        tokens += blanks[random() % std::size(blanks)];
    }
    for (const int shift : {0, 1, 2, 3, 4, 5, 6, 7, 8}) {
        SCOPED_TRACE("shifted by " + std::to_string(shift));
        // The file's last token without a blank after it.
        SimFile f(std::string(static_cast<std::size_t>(shift), ' ') + tokens + digits(shift));
        const std::vector<std::uint32_t> want = c_library_conversions(f.path());
        Pair p(f.path());
        p.start(0xFFFFFFFFu);  // no end sign stops the reads
        V32 got;
        while (got.size() < want.size()) {
            const V32 more = p.read32(1 << 16);
            if (more.empty()) break;
            got.insert(got.end(), more.begin(), more.end());
        }
        got.resize(std::min(got.size(), want.size()));
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) ASSERT_EQ(got[k], want[k]) << "conversion " << k;
    }
}

// 64-bit files deliver whole words, low half first, and a read of a length that is no multiple
// of 8 bytes still ends on a whole word: an end reported between two reads never falls inside
// a word. A reset starts again with a whole word.
TEST(SimReplay, SixtyFourBitWordsAreLittleEndianLowHalfFirstAndNeverCut) {
    SimFile f("FFFFFFFFFFFFFFFC 0000000100000002\nFFFFFFFFFFFFFFFF FFFFFFFFFFFFFFFC 0000000300000004 "
              "FFFFFFFFFFFFFFF0\n");
    Pair p(f.path());
    EXPECT_TRUE(p.read64(7).empty());
    EXPECT_EQ(p.read64(), (V64{0xFFFFFFFFFFFFFFFEull}));
    p.start(2);
    EXPECT_EQ(p.read64(48), (V64{0xFFFFFFFFFFFFFFFCull, 0x0000000100000002ull, 0xFFFFFFFFFFFFFFFFull,
                                 0xFFFFFFFFFFFFFFFCull, 0x0000000300000004ull, 0xFFFFFFFFFFFFFFF0ull}));
    p.fpga->measurement_closed(6 * 8);
    EXPECT_EQ(p.read64(), (V64{0xFFFFFFFFFFFFFFFEull}));
    p.start(1);
    EXPECT_EQ(p.read64(12), (V64{0xFFFFFFFFFFFFFFFCull}));
    EXPECT_EQ(p.read64(12), (V64{0x0000000100000002ull}));
    p.fpga->ResetFPGA();
    EXPECT_EQ(p.read64(8), (V64{0xFFFFFFFFFFFFFFFCull}));
}

// A 64-bit file of an odd number of conversions: the word after the last whole one takes its
// high half from the file's end and its low half from its start, so the replay repeats after
// two passes; a close resumes within that period.
TEST(SimReplay, SixtyFourBitWordsPairConversionsAcrossTheFilesEnd) {
    SimFile f("0000000100000002 00000003\n");
    Pair p(f.path());
    p.start(1);
    const V64 period{0x0000000100000002ull, 0x0000000300000001ull, 0x0000000200000003ull};
    EXPECT_EQ(p.read64(24), period);
    EXPECT_EQ(p.read64(24), period);
    p.fpga->measurement_closed(4 * 8);  // four words: one period and one word
    p.start(1);
    EXPECT_EQ(p.read64(16), (V64{0x0000000300000001ull, 0x0000000200000003ull}));
}

// A close far into a long file seeks there: the word after it is the one the replay read
// through gives, before, at and after each point the board keeps, across the file's end, in
// files whose tokens are spread unevenly over lines, and in a 64-bit file of an odd number of
// conversions (a period of two passes).
TEST(SimReplay, ACloseAnywhereInALongFileResumesAtTheRightWord) {
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "64-bit words" : "32-bit words");
        std::vector<std::uint32_t> conv;
        for (std::uint32_t i = 0; i < 5201; ++i) conv.push_back(0x10000000u + i * 7u);
        std::string text;
        char tok[24];
        for (std::size_t i = 0; i < conv.size(); ++i) {
            if (wide && i + 1 < conv.size()) {
                std::snprintf(tok, sizeof tok, "%08X%08X", conv[i], conv[i + 1]);
                ++i;
            } else {
                std::snprintf(tok, sizeof tok, "%08x", conv[i]);
            }
            text += tok;
            text += i % 7 == 3 ? "\n\n" : (i % 5 == 0 ? "  " : "\n");
        }
        SimFile f(text);
        const std::uint64_t c = conv.size();
        const std::uint64_t period = wide ? 2 * c : c;
        // The slot the replay delivers at position s of its period: in 64-bit files the low
        // half (the second conversion of the word) first.
        auto slot = [&](std::uint64_t s) {
            if (!wide) return conv[s % c];
            const std::uint64_t first = (s & ~std::uint64_t{1}) % c;
            return s & 1 ? conv[first] : conv[(first + 1) % c];
        };
        Pair p(f.path());
        std::uint64_t at = 0;  // where the running measurement started, in slots of the period
        for (const std::uint64_t close : {std::uint64_t{2046}, std::uint64_t{2048}, std::uint64_t{2050},
                                          std::uint64_t{0}, std::uint64_t{8190}, period - 2, period + 1024,
                                          3 * period + 2, std::uint64_t{1022}}) {
            SCOPED_TRACE(close);
            p.start(1);
            std::vector<unsigned char> buf(512);
            ASSERT_GT(p.fpga->ReadFromPipe(buf.data(), 512), 0);
            p.fpga->measurement_closed(4 * close);
            at = (at + close) % period;
            p.start(1);
            const V32 got = p.read32(16);
            ASSERT_EQ(got.size(), 4u);
            for (std::uint64_t k = 0; k < 4; ++k) EXPECT_EQ(got[k], slot(at + k)) << k;
            p.fpga->measurement_closed(16);
            at = (at + 4) % period;
        }
    }
}

// As a board does, an interrupt ends the running exposure and stops the board: the end is
// reported beside the words (after those delivered so far), then only empty words come until
// the next start, which goes on where the file stopped.
TEST(SimReplay, AnInterruptStopsTheBoardAndItsEndIsReportedBesideTheWords) {
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "64-bit words" : "32-bit words");
        SimFile f(wide ? "FFFFFFFFFFFFFFFC 0000000000000001 0000000000000002 0000000000000003 FFFFFFFFFFFFFFF0\n"
                       : "FFFFFFFC 00000001 00000002 00000003 FFFFFFF0\n");
        const long w = wide ? 8 : 4;
        Pair p(f.path());
        p.gpx.InterruptTimer();  // nothing runs: nothing to end, nothing kept for later
        EXPECT_EQ(p.fpga->take_exposure_end(), CFPGA::ExposureEnd::kNone);
        p.start(5);
        std::vector<unsigned char> buf(512);
        EXPECT_EQ(p.fpga->ReadFromPipe(buf.data(), 2 * w), 2 * w);
        p.gpx.InterruptTimer();
        EXPECT_EQ(p.fpga->take_exposure_end(), CFPGA::ExposureEnd::kFinal);
        EXPECT_EQ(p.fpga->take_exposure_end(), CFPGA::ExposureEnd::kNone);
        EXPECT_EQ(p.fpga->ReadFromPipe(buf.data(), 512), w);
        EXPECT_EQ(buf[0], 0xFE);
        p.start(1);
        EXPECT_EQ(p.fpga->ReadFromPipe(buf.data(), 3 * w), 3 * w);
        EXPECT_EQ(buf[2 * w], 0xF0);
        EXPECT_EQ(p.fpga->take_exposure_end(), CFPGA::ExposureEnd::kNone);
    }
}

// A file the board found without ends as the pipeline reads it: each exposure of every
// measurement ends, reported beside the words, when its time has passed (counted from its first
// word), the next beginning at that end, and the start begins the first without a sign.
TEST(SimReplay, AFileWithoutEndsHasItsExposuresEndedByTheTimer) {
    SimFile hits("00000001 00000002\n");
    Pair p(hits.path());
    p.fpga->learn_reading(dp::sign_reading_for(0, 0, true, 32, true));
    EXPECT_TRUE(p.fpga->ends_exposures_by_time());
    EXPECT_FALSE(p.fpga->begins_without_sign()) << "no timer set";
    p.gpx.SetTimer(0);
    p.start(2);
    EXPECT_TRUE(p.fpga->begins_without_sign());
    EXPECT_EQ(p.read32(8), (V32{1, 2}));
    EXPECT_EQ(p.fpga->take_exposure_end(), CFPGA::ExposureEnd::kNone);
    EXPECT_TRUE(p.read32().empty());
    EXPECT_EQ(p.fpga->take_exposure_end(), CFPGA::ExposureEnd::kNextBegins);
    // The next exposure's time runs from its first word on: it delivers words before it ends.
    EXPECT_EQ(p.read32(8), (V32{1, 2}));
    EXPECT_EQ(p.fpga->take_exposure_end(), CFPGA::ExposureEnd::kNone);
    EXPECT_TRUE(p.read32().empty());
    EXPECT_EQ(p.fpga->take_exposure_end(), CFPGA::ExposureEnd::kFinal);
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFE}));
    EXPECT_EQ(p.fpga->take_exposure_end(), CFPGA::ExposureEnd::kNone);
    // A long exposure replays the hits until its time has passed (or an interrupt); from the
    // file's start again.
    ASSERT_TRUE(p.fpga->ResetFPGA());
    p.gpx.SetTimer(3600000);
    p.start(1);
    EXPECT_EQ(p.read32(16), (V32{1, 2, 1, 2}));
    EXPECT_EQ(p.fpga->take_exposure_end(), CFPGA::ExposureEnd::kNone);
    p.gpx.InterruptTimer();
    EXPECT_EQ(p.fpga->take_exposure_end(), CFPGA::ExposureEnd::kFinal);
    EXPECT_EQ(p.read32(), (V32{0xFFFFFFFE}));

    SimFile hits64("0000000000000001\n");
    Pair q(hits64.path());
    q.fpga->learn_reading(dp::sign_reading_for(0, 0, true, 64, true));
    q.gpx.SetTimer(0);
    q.start(1);
    EXPECT_EQ(q.read64(8), (V64{1}));
    EXPECT_TRUE(q.read64().empty());
    EXPECT_EQ(q.fpga->take_exposure_end(), CFPGA::ExposureEnd::kFinal);
    EXPECT_EQ(q.read64(), (V64{0xFFFFFFFFFFFFFFFEull}));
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
