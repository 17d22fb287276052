// The 16-bit re-assembler: half-word fixtures in, elements out; the idle state; the trace
// file, its absence and its size cap.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dp/chain/HalfWordEscape.h"
#include "dp/chain/UnpackerCesys.h"
#include "support/capture.h"
#include "support/element_recorder.h"
#include "support/unpacker_rig.h"

namespace {

using dptest::AnyElement;
using Cesys = dp::UnpackerCesys<dp::Unpacker, unsigned int>;

std::vector<unsigned char> bytes_of(const std::vector<unsigned short>& halves)
{
    std::vector<unsigned char> b;
    for (auto h : halves) {
        b.push_back(static_cast<unsigned char>(h));
        b.push_back(static_cast<unsigned char>(h >> 8));
    }
    return b;
}

// A re-assembler over a recording chain, running in a fresh working directory.
struct CesysRig {
    testcap::TempDir dir;
    testcap::ScopedCwd cwd{dir.path()};
    dptest::ElementRecorder rec;
    dptest::WordAsTime<unsigned int> data;
    dp::ControlSignAcceptorTable signs = dp::build_control_sign_table(0, false, dptest::NoSignCaps{});
    std::unique_ptr<Cesys> cesys;

    explicit CesysRig(std::size_t cap = Cesys::kDefaultTraceCap)
    {
        cesys = std::make_unique<Cesys>(rec, signs, data, cap);
    }
    void halves(const std::vector<unsigned short>& hs)
    {
        const auto b = bytes_of(hs);
        EXPECT_EQ(cesys->unpack_and_process(b.data(), b.size()), b.size());
    }
    std::string trace()
    {
        cesys.reset();
        return dir.read("cesys.txt");
    }
};

AnyElement word(unsigned w) { return dp::TdcDataElement{0, 0, w, 0}; }

TEST(UnpackerCesys, HalvesMakeWords)
{
    struct Case {
        std::vector<unsigned short> halves;
        std::vector<AnyElement> want;
    };
    const std::vector<Case> cases = {
        {{0x1234, 0x5678}, {word(0x56781234)}},
        {{0xFFFF, 0x0012}, {word(0x0012FFFF)}},
        // An escape before a sign-like half that does not go on as a sign: paired as halves,
        // and the next half starts the next word.
        {{0xFFFF, 0xFFFC, 0x0001, 0x0002}, {word(0xFFFCFFFF), word(0x00020001)}},
        {{0xFFFF, 0xFFFC, 0xFFFF, 0x0003}, {word(0xFFFCFFFF), word(0x0003FFFF)}},
        {{0xFFFF, 0xFFF5, 0xFFFF, 0xFFF4, 0x0007, 0x0008},
         {word(0xFFF5FFFF), word(0xFFF4FFFF), word(0x00080007)}},
        // The five-half escape: two signs and the end of the exposure.
        {{0xFFFF, 0xFFFA, 0xFFFF, 0xFFF1, 0xFFFF},
         {dp::ControlSignMillisecondTick{}, dp::ControlSignMasterRst{}, dp::ControlSignExposureEnd{}}},
        // A plain little-endian sign word is two ordinary halves.
        {{0xFFFA, 0xFFFF}, {dp::ControlSignMillisecondTick{}}},
    };
    for (const auto& c : cases) {
        CesysRig r;
        r.halves({0xFFFC, 0xFFFF});  // exposure begin, out of idle
        r.rec.clear();
        r.halves(c.halves);
        EXPECT_EQ(r.rec.elements, c.want);
    }
}

TEST(UnpackerCesys, IdleUntilExposureBeginAndAgainAfterItsEnd)
{
    CesysRig r;
    r.halves({0x0001, 0x0000});               // data: dropped
    r.halves({0xFFFA, 0xFFFF});               // a millisecond mark: Nop while idle
    r.halves({0xFFFC, 0xFFFF});               // exposure begin
    r.halves({0x0002, 0x0000});               // data
    r.halves({0xFFFF, 0xFFFF});               // end (no new signs): idle again
    r.halves({0x0003, 0x0000});               // dropped
    // A statistics block: a Nop while idle, its values (one of a begin's form) and the end
    // after it reach no member, and the re-assembler stays idle.
    r.halves({0xFFFB, 0xFFFF});
    for (unsigned short k = 0; k < 64; ++k) r.halves(k == 30 ? std::vector<unsigned short>{0xFFFC, 0xFFFF} : std::vector<unsigned short>{k, 0x0000});
    r.halves({0xFFFF, 0xFFFF});               // its end: a Nop while idle
    r.halves({0x0004, 0x0000});               // dropped
    r.halves({0xFFFC, 0xFFFF, 0x0005, 0x0000});
    EXPECT_EQ(r.rec.elements, (std::vector<AnyElement>{dp::ControlSignNop{}, dp::ControlSignExposureBegin{},
                                                       word(2), dp::ControlSignExposureEnd{}, dp::ControlSignNop{},
                                                       dp::ControlSignNop{}, dp::ControlSignExposureBegin{}, word(5)}));
}

// With two sub-devices the re-assembler stays active until both have ended: sub-device 1's
// words after sub-device 0's end are data of the same exposure.
TEST(UnpackerCesys, StaysActiveUntilEverySubdeviceHasEnded)
{
    CesysRig r;
    r.cesys = std::make_unique<Cesys>(r.rec, r.signs, r.data, Cesys::kDefaultTraceCap, 3u);
    r.halves({0xFFFC, 0xFFFF});                          // exposure begin (sub-device 0)
    r.halves({0xFFF2, 0xFFFF, 0x0001, 0x0000});          // sub-device 1
    r.halves({0xFFFC, 0xFFFF, 0x0002, 0x0000});          // its begin, a word
    r.halves({0xFFF2, 0xFFFF, 0x0000, 0x0000});          // sub-device 0
    r.halves({0xFFFF, 0xFFFF});                          // its end
    r.halves({0xFFF2, 0xFFFF, 0x0001, 0x0000});          // sub-device 1
    r.halves({0x0003, 0x0000, 0xFFFF, 0xFFFF});          // a word, its end: idle
    r.halves({0x0004, 0x0000});                          // dropped
    const AnyElement follow = dp::ControlSignSubdeviceNumFollow{};
    EXPECT_EQ(r.rec.elements,
              (std::vector<AnyElement>{dp::ControlSignExposureBegin{}, follow, dp::SubdeviceNumber{1},
                                       dp::ControlSignExposureBegin{}, word(2), follow, dp::SubdeviceNumber{0},
                                       dp::ControlSignExposureEnd{}, follow, dp::SubdeviceNumber{1}, word(3),
                                       dp::ControlSignExposureEnd{}}));
}

TEST(UnpackerCesys, HalvesSplitAcrossReads)
{
    CesysRig r;
    const auto b = bytes_of({0xFFFC, 0xFFFF, 0x1234, 0x5678});
    // An odd trailing byte stays with the caller; a half state survives between calls.
    EXPECT_EQ(r.cesys->unpack_and_process(b.data(), 3), 2u);
    EXPECT_EQ(r.cesys->unpack_and_process(b.data() + 2, 5), 4u);
    EXPECT_EQ(r.cesys->unpack_and_process(b.data() + 6, 2), 2u);
    EXPECT_EQ(r.rec.elements, (std::vector<AnyElement>{dp::ControlSignExposureBegin{}, word(0x56781234)}));
}

TEST(UnpackerCesys, TraceFile)
{
    CesysRig r;
    r.halves({0xFFFC, 0xFFFF, 0x1234, 0x0001, 0xFFFF, 0xFFFA, 0xFFFF, 0xFFF1, 0xFFFF, 0xFFFF, 0x0042});
    EXPECT_EQ(r.trace(),
              "started\n"
              "data first with fffc\n"
              "push with fffffffc\n"
              "begin\n"
              "data first with 1234\n"
              "push with 00011234\n"
              "begin\n"
              "ff1\n"
              "fx1 with fffa\n"
              "fx2 with fff1 fffa\n"
              "push with fffffffa\n"
              "push with fffffff1\n"
              "push with ffffffff\n"
              "begin\n"
              "ff1\n"
              "push with 0042ffff\n"
              "begin\n"
              "finish\n");
}

TEST(UnpackerCesys, TraceStopsAtItsCap)
{
    CesysRig r(200);
    std::vector<unsigned short> hs = {0xFFFC, 0xFFFF};
    for (unsigned short k = 0; k < 1000; ++k) hs.insert(hs.end(), {k, 0});
    r.halves(hs);
    EXPECT_FALSE(r.cesys->tracing());
    EXPECT_EQ(r.rec.elements.size(), 1001u);  // decoding goes on untraced
    const std::string t = r.trace();
    EXPECT_GE(t.size(), 200u);
    EXPECT_LT(t.size(), 240u);
    EXPECT_EQ(t.find("finish"), std::string::npos);
}

// Runs of plain words in one read give the elements and the trace, to the byte, of the same
// halves read one at a time, with and without a cap that falls inside a run.
TEST(UnpackerCesys, OneReadDecodesAndTracesAsHalfByHalf)
{
    std::vector<unsigned short> hs = {0x0001, 0x0000, 0xFFFC, 0xFFFF};  // a dropped word, the begin
    for (unsigned short k = 0; k < 40; ++k) {
        hs.insert(hs.end(), {static_cast<unsigned short>(0x100 + k), static_cast<unsigned short>(k * 0x1111)});
        if (k % 7 == 3) hs.insert(hs.end(), {0xFFFA, 0xFFFF});              // a sign as plain halves
        if (k % 9 == 4) hs.insert(hs.end(), {0xFFFF, 0x0012});              // an escape as data
        if (k % 11 == 5) hs.insert(hs.end(), {0xFFFF, 0xFFFA, 0xFFFF, 0x0003});  // a broken escape
        if (k % 13 == 6) hs.insert(hs.end(), {0x0042, 0xFFFF});             // a data word ending in FFFF
    }
    hs.insert(hs.end(), {0xFFFF, 0xFFF0, 0xFFFF, 0xFFF0, 0xFFFF});          // end: idle
    hs.insert(hs.end(), {0x0005, 0x0000, 0xFFFC, 0xFFFF, 0x0006, 0x0000, 0x0007});
    for (std::size_t cap : {Cesys::kDefaultTraceCap, std::size_t{700}, std::size_t{1003}}) {
        CesysRig whole(cap);
        whole.halves(hs);
        CesysRig one_by_one(cap);
        for (unsigned short h : hs) one_by_one.halves({h});
        EXPECT_EQ(whole.rec.elements, one_by_one.rec.elements) << cap;
        EXPECT_GT(whole.rec.elements.size(), 50u);
        EXPECT_EQ(whole.trace(), one_by_one.trace()) << cap;
    }
}

TEST(UnpackerCesys, WorksWithoutTraceFile)
{
    testcap::TempDir dir;
    testcap::ScopedCwd cwd(dir.path());
    ASSERT_EQ(mkdir("cesys.txt", 0700), 0);  // the name is taken by a directory
    dptest::ElementRecorder rec;
    dptest::WordAsTime<unsigned int> data;
    auto signs = dp::build_control_sign_table(0, false, dptest::NoSignCaps{});
    Cesys c(rec, signs, data);
    EXPECT_FALSE(c.tracing());
    const auto b = bytes_of({0xFFFC, 0xFFFF, 0x0009, 0x0000});
    c.unpack_and_process(b.data(), b.size());
    EXPECT_EQ(rec.elements, (std::vector<AnyElement>{dp::ControlSignExposureBegin{}, word(9)}));
}

// The words the re-assembler rebuilt, in order, from its trace.
std::vector<unsigned> pushed_words(const std::string& trace)
{
    std::vector<unsigned> out;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("push with ", 0) == 0) out.push_back(static_cast<unsigned>(std::stoul(line.substr(10), nullptr, 16)));
    return out;
}

// What a sender writes with the escape rule comes back as the words it sent, in reads of any
// size and with the stream cut (a start, a board's end) wherever a sender starting afresh would
// send the same (where it holds nothing, or where what it holds does not change what follows): runs
// of 0xFFFFFFFF, words of a sign's half before the escape, signs and plain words in any order.
// The only words left out are those no 16-bit stream can carry: a word with the escape as its
// low half after two held words other than two 0xFFFFFFFF.
TEST(UnpackerCesys, WordsSentByTheEscapeRuleComeBackAsSent)
{
    std::mt19937 random(73);
    const auto draw = [&random]() -> unsigned {
        const unsigned kind = random() % 10;
        const unsigned r = static_cast<unsigned>(random());
        switch (kind) {
        case 0:
        case 1:
        case 2: return 0xFFFFFFFFu;
        case 3: return 0xFFF0FFFFu | (r & 0xF) << 16;  // a sign's half before the escape
        case 4: return (r & 0xFFFF0000u) | 0xFFFFu;    // the escape as the low half
        case 5: return 0xFFFFFFF0u | (r & 0xF);        // a sign
        case 6: return 0xFFFF0000u | (r & 0xFFFF);     // the escape as the high half
        default: return r;
        }
    };
    // Whether a sender that goes on from `sender` and one that starts afresh send the same halves
    // for words[i...] up to where neither holds a word: a cut there reads the same.
    const auto cut_alike = [](dp::half_words::Encoder going_on, const std::vector<unsigned>& words, std::size_t i) {
        dp::half_words::Encoder afresh;
        for (; i < words.size(); ++i) {
            if (going_on.at_cut() && afresh.at_cut()) return true;
            if (going_on.halves(words[i]) != afresh.halves(words[i])) return false;
        }
        return going_on.at_cut() && afresh.at_cut();
    };
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<unsigned> words(1 + random() % 200);
        for (unsigned& w : words) w = draw();
        dp::half_words::Encoder sender;
        std::vector<unsigned short> halves;
        std::vector<unsigned> sent;
        std::vector<std::size_t> cuts;  // halves before which the stream is cut
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (random() % 6 == 0 && cut_alike(sender, words, i)) cuts.push_back(halves.size());
            const unsigned w = words[i];
            const unsigned k = sender.halves(w);
            if (k == 0) {
                // Left out only after two held words, unless all three are 0xFFFFFFFF.
                EXPECT_EQ(w & 0xFFFFu, 0xFFFFu);
                continue;
            }
            sent.push_back(w);
            halves.push_back(static_cast<unsigned short>(w));
            if (k == 2) halves.push_back(static_cast<unsigned short>(w >> 16));
        }
        cuts.push_back(halves.size());  // the stream's end: what is held is handed on
        CesysRig r;
        const auto bytes = bytes_of(halves);
        std::size_t at = 0;
        std::vector<unsigned char> carry;
        for (std::size_t cut : cuts) {
            while (2 * cut > at) {
                const std::size_t len = std::min<std::size_t>(2 * cut - at, 1 + random() % 9);
                carry.insert(carry.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at + len));
                at += len;
                const std::size_t used = r.cesys->unpack_and_process(carry.data(), carry.size());
                carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(used));
            }
            // A cut falls between whole words: no byte is left over.
            EXPECT_TRUE(carry.empty());
            r.cesys->drop_partial(random() % 2 == 0);
        }
        EXPECT_EQ(pushed_words(r.trace()), sent);
    }
}

}  // namespace
