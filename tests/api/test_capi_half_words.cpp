// Device classes 1 and 3 send their stream as 16-bit halves with escapes, which the configurable
// pipeline rebuilds into words: the simulated board of those classes sends a recording so, and a
// user's program gets the recording's words as written, as from any other class or pipeline,
// runs of 0xFFFFFFFF words and words whose low half is 0xFFFF included.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/exposure_log.h"
#include "support/sim_device.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

constexpr std::uint32_t FC = 0xFFFFFFFCu, FA = 0xFFFFFFFAu, FB = 0xFFFFFFFBu, FF = 0xFFFFFFFFu, F0 = 0xFFFFFFF0u;
constexpr const char* kNewSigns = "NewSigns=YES\n";

using Events = capitest::ExposureLog;

struct Board {
    int dev_class;
    int dp_type;
};

const Board kBoards[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {3, 1}};

std::string describe(const Board& s) {
    return "class " + std::to_string(s.dev_class) + ", dpType " + std::to_string(s.dp_type);
}

// The exposures of `measurements` measurements of `exposures` each, one after the other, over
// `words` (TDC section lines `tdc`).
std::vector<std::vector<std::uint64_t>> measure(const Board& s, const std::vector<std::uint32_t>& words,
                                                const std::string& tdc, int measurements, int exposures) {
    TempDir dir;
    testcap::ScopedCwd cwd(dir.path());  // the re-assembler's trace goes there
    capitest::SimSetup setup;
    setup.dev_class = s.dev_class;
    setup.dp_type = s.dp_type;
    setup.iterations = exposures;
    setup.tdc = tdc;
    setup.reader_pipe_size = 65536;
    const std::string ini = capitest::write_sim(dir, setup, words);
    Events log;
    Completions done;
    {
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        EXPECT_GE(h.dd, 0);
        if (h.dd < 0) return {};
        EXPECT_GE(log.open(h.dd), 0);
        EXPECT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        for (int m = 0; m < measurements; ++m) {
            EXPECT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            EXPECT_TRUE(done.wait_for(static_cast<std::size_t>(m) + 1)) << "measurement " << m;
            log.next_measurement();
        }
        EXPECT_EQ(h.release(), 0);
    }
    EXPECT_EQ(done.get(), std::vector<int>(static_cast<std::size_t>(measurements), 1));
    EXPECT_EQ(log.outside, 0);
    std::vector<std::vector<std::uint64_t>> out;
    for (const auto& e : log.take()) out.push_back(e.events);
    return out;
}

using Exposures = std::vector<std::vector<std::uint64_t>>;

// Exposures `pattern` repeated `times`.
Exposures repeated(const Exposures& pattern, int times) {
    Exposures out;
    for (int k = 0; k < times; ++k) out.insert(out.end(), pattern.begin(), pattern.end());
    return out;
}

struct Recording {
    const char* name;
    std::vector<std::uint32_t> words;
    const char* tdc;
    int exposures;  // a measurement's
    Exposures want;  // the measurements' exposures, in turn; empty: as class 0 reads them
};

// Three exposures of 2, 3 and 4 hits, each with a statistics block before its end: 63 values
// of `pattern` repeated, then 1.
std::vector<std::uint32_t> with_block(const std::vector<std::uint32_t>& pattern) {
    std::vector<std::uint32_t> w;
    for (std::uint32_t e = 0; e < 3; ++e) {
        w.push_back(FC);
        for (std::uint32_t k = 0; k < 2 + e; ++k) w.push_back(0x100 + 10 * e + k);
        w.push_back(FB);
        for (std::size_t k = 0; k < 63; ++k) w.push_back(pattern[k % pattern.size()]);
        w.push_back(1);
        w.push_back(F0);
    }
    return w;
}

std::vector<Recording> recordings() {
    std::vector<Recording> r;
    // Fillers in runs of two and three.
    r.push_back({"runs of fillers", {FC, 0x64, FF, FF, 0x65, F0, FC, 0x66, FF, FF, FF, 0x67, F0}, kNewSigns, 2,
                 repeated({{100, 101}, {102, 103}}, 3)});
    // A run of fillers over the recording's end and start.
    r.push_back({"fillers over the replay's start",
                 {FF, FC, 0x64, FF, FF, FF, FF, 0x65, F0, FC, 0x66, FF, FF, FF, FF, FF, 0x67, F0, FF, FF},
                 kNewSigns, 2, repeated({{100, 101}, {102, 103}}, 3)});
    // Statistics blocks of 0xFFFFFFFF values under the old signs, where that word also ends an
    // exposure, and of values whose low half is the escape.
    const Exposures blocks = {{0x100, 0x101}, {0x10A, 0x10B, 0x10C}, {0x114, 0x115, 0x116, 0x117}};
    r.push_back({"statistics blocks of 0xFFFFFFFF, old signs", with_block({FF}), "", 3, repeated(blocks, 2)});
    r.push_back({"statistics blocks of escape-form values, old signs",
                 with_block({FF, FF, FF, 0xFFF5FFFFu, 0x1234FFFFu}), "", 3, repeated(blocks, 2)});
    // The old end sign 0xFFFFFFFF followed by more of it: one measurement of one exposure after
    // another, each closed at that end, the next starting right after it.
    r.push_back({"old ends in runs",
                 {FC, 0x64, FF, FF, 0x65, F0, FC, 0x66, FF, FF, FF, 0x67, F0, FC, 0x68, 0x1234FFFF, FF, 0x69}, "", 1,
                 {}});
    // Hits whose low half is the escape, alone and after hits of a sign's half; fillers after
    // such a hit (the second is one no 16-bit stream carries there: a filler left out changes
    // nothing).
    r.push_back({"hits of the escape's form",
                 {FC, 0x0001FFFF, 0xFFF3FFFF, 0x0002FFFF, 0xFFF3FFFF, 0xFFF4FFFF, 0x00000005, F0, FC, 0x0003FFFF,
                  0x7FFFFFFF, 0xFFF3FFFF, FF, FF, 0x00000006, F0},
                 kNewSigns, 2, {}});
    return r;
}

// Every recording gives what it holds, on every device class and pipeline that reads it.
TEST(CapiHalfWords, EveryClassAndPipelineReadsTheRecordingAsWritten) {
    for (const Recording& rec : recordings()) {
        Exposures want = rec.want;
        constexpr int kMeasurements = 6;
        const int measurements = want.empty() ? kMeasurements : static_cast<int>(want.size()) / rec.exposures;
        if (want.empty()) {
            want = measure(kBoards[0], rec.words, rec.tdc, measurements, rec.exposures);
            ASSERT_EQ(want.size(), static_cast<std::size_t>(measurements * rec.exposures)) << rec.name;
        }
        for (const Board& s : kBoards) {
            SCOPED_TRACE(std::string(rec.name) + ", " + describe(s));
            EXPECT_EQ(measure(s, rec.words, rec.tdc, measurements, rec.exposures), want);
        }
    }
}

// A replay that is not the recording as written is told in the log, once per recording at
// Log1Level=INFO: the first word the 16-bit stream cannot carry and how many are left out, or
// a recording sent as plain halves. A faithful replay, and every board that sends words whole,
// tells nothing.
struct Untold {
    const char* name;
    std::vector<std::uint32_t> words;
    Board board;
    std::vector<std::string> said;  // parts of what the log says of the replay; none: nothing
    // Instead of `words`: one exposure of this many words (made only by the child that
    // replays it: every child builds the cases again).
    std::size_t long_words = 0;
};

// The log of a device replaying `words` on `board` over one measurement, then what the user saw.
std::string replay_told(const std::vector<std::uint32_t>& words, const Board& board) {
    TempDir dir;
    testcap::ScopedCwd cwd(dir.path());  // the re-assembler's trace goes there
    capitest::SimSetup setup;
    setup.dev_class = board.dev_class;
    setup.dp_type = board.dp_type;
    setup.control = "Log1Level=INFO\n";
    setup.tdc = kNewSigns;
    const std::string ini = capitest::write_sim(dir, setup, words);
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    if (h.dd < 0) return "init " + std::to_string(h.dd) + "\n";
    zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb);
    // A recording without an end has its exposure ended by the timer.
    const int rc = zt_tdc_start_measure2(h.dd, 200);
    const bool completed = rc == 0 && done.wait_for(1);
    return "measured " + std::to_string(rc) + (completed ? ", completed\n" : ", no completion\n") + "released " +
           std::to_string(h.release()) + "\n";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One exposure of `words` words, hits between its begin and its end.
std::vector<std::uint32_t> long_recording(std::size_t words) {
    std::vector<std::uint32_t> w(words, 0x100);
    w.front() = FC;
    w.back() = F0;
    return w;
}

TEST(CapiHalfWords, AReplayThatIsNotTheRecordingIsToldInTheLog) {
    const std::vector<std::uint32_t> cut = {FC, FA, 0xFFF1FFFFu, 0xFFF2FFFFu, 0x1234FFFFu, 0x100, F0};
    const std::vector<std::string> cut_said = {
        "(II): src/GPX_Dummy: The 16-bit stream cannot carry word 5 of 7 (1234FFFF) of the simulation data file ",
        ": the board leaves it out; words left out: 1 of the first pass, 1 of every later one\n"};
    const std::string plain = " goes to the 16-bit stream as plain halves (";
    const std::string out_of_step = "): runs of FFFFFFFF and words whose low half is FFFF are read out of step\n";
    const std::vector<Untold> cases = {
        {"a word left out", cut, {1, 1}, cut_said},
        {"a word left out", cut, {3, 1}, cut_said},
        {"class 0 sends it", cut, {0, 1}, {}},
        {"the built-in pipeline reads words whole", cut, {1, 0}, {}},
        // Words of sign halves at the end hold the sender into the next pass, whose first word
        // is then left out: never in the first pass.
        {"left out of later passes only",
         {0x1234FFFFu, FC, 0x100, F0, 0xFFF1FFFFu, 0xFFF2FFFFu},
         {1, 1},
         {"(II): src/GPX_Dummy: The 16-bit stream cannot carry word 1 of 6 (1234FFFF) of the simulation data file ",
          ": the board leaves it out; words left out: 0 of the first pass, 1 of every later one\n"}},
        {"escape forms a stream carries",
         {FC, 0x0001FFFFu, 0xFFF3FFFFu, 0x0002FFFFu, FF, FF, FF, 0x100, F0},
         {1, 1},
         {}},
        {"every low half FFFF",
         {0x0001FFFFu, 0x0002FFFFu, FF},
         {3, 1},
         {"(II): src/GPX_Dummy: The simulation data file ",
          plain + "the low half of every word is FFFF" + out_of_step}},
        {"more than 4194304 words",
         {},
         {1, 1},
         {"(II): src/GPX_Dummy: The simulation data file ", plain + "it holds more than 4194304 words" + out_of_step},
         4194305},
        {"4194304 words", {}, {1, 1}, {}, 4194304},
    };
    for (const Untold& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + describe(c.board));
        // Said once, or not at all, and the measurement goes on as ever.
        const std::size_t lines = c.said.empty() ? 0 : 1;
        std::vector<testing::Matcher<const std::string&>> parts = {
            testing::Truly([lines](const std::string& err) { return occurrences(err, "src/GPX_Dummy") == lines; }),
            testing::EndsWith("measured 0, completed\nreleased 0\n")};
        for (const std::string& p : c.said) parts.push_back(testing::HasSubstr(p));
        EXPECT_CHILD_STDERR_THAT(
            std::fputs(replay_told(c.long_words > 0 ? long_recording(c.long_words) : c.words, c.board).c_str(), stderr),
            testing::AllOfArray(parts));
    }
}

// Recordings drawn at random from hits, runs of fillers, hits whose low half is the escape and
// hits of a sign's half before the escape, every one of them a recording a 16-bit stream carries:
// measurements one after the other give the same exposures on every class and pipeline.
TEST(CapiHalfWords, RandomRecordingsOfEscapeFormsReadAsWritten) {
    std::mt19937 random(6);
    for (int trial = 0; trial < 8; ++trial) {
        std::vector<std::uint32_t> words;
        const unsigned exposures = 1 + random() % 4;
        for (unsigned e = 0; e < exposures; ++e) {
            words.push_back(FC);
            const unsigned items = 1 + random() % 12;
            for (unsigned i = 0; i < items; ++i) {
                const std::uint32_t hit = 0x100u + static_cast<std::uint32_t>(random() % 0x1000);
                switch (random() % 4) {
                case 0: words.insert(words.end(), 1 + random() % 5, FF); break;
                case 1: words.push_back((static_cast<std::uint32_t>(random() % 0xFFF0) << 16) | 0xFFFFu); break;
                case 2: words.push_back(0xFFF0FFFFu | static_cast<std::uint32_t>(random() % 16) << 16); break;
                default: break;
                }
                words.push_back(hit);  // a hit of a plain low half after each
            }
            words.push_back(F0);
        }
        const int per = 1 + static_cast<int>(random() % 3);
        // Each pipeline against itself on class 0 (the two pipelines differ, whatever the class,
        // on a hit whose low half is 0xFFFF right after a begin).
        for (const int dp_type : {0, 1}) {
            const Exposures want = measure({0, dp_type}, words, kNewSigns, 4, per);
            ASSERT_EQ(want.size(), static_cast<std::size_t>(4 * per)) << trial;
            for (const int dev_class : {1, 3}) {
                SCOPED_TRACE("trial " + std::to_string(trial) + ", " + describe({dev_class, dp_type}));
                EXPECT_EQ(measure({dev_class, dp_type}, words, kNewSigns, 4, per), want);
            }
        }
    }
}

}  // namespace
