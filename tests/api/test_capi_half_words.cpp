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
#include "support/exposure_log.h"
#include "support/sim_device.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

constexpr std::uint32_t FC = 0xFFFFFFFCu, FB = 0xFFFFFFFBu, FF = 0xFFFFFFFFu, F0 = 0xFFFFFFF0u;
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
