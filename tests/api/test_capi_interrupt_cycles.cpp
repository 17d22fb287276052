// Start / interrupt cycles over recordings without begin signs (and over recordings whose
// statistics blocks swallow their begins, and begins without ends), as an acquisition program
// that stops its measurements early runs them: every interrupted measurement completes, and so does
// the next one. The decoding holds at the interrupted measurement's first exposure for a random
// time (the board reads ahead meanwhile, as far as a small reader pipe takes) and the interrupt
// comes a random time after the start, so the board stops anywhere in the file and the marks of
// the start, the stop and the replay meet the decoding in every order.
//
// The default run makes a few cycles per recording. A longer run, best beside other load:
//   ZT_INTERRUPT_CYCLES=2000 ZT_INTERRUPT_SEED=7 zt_tests --gtest_filter='*CapiInterruptCycles*'
// (cycles per recording; the seed varies the times and the recordings). The same variables set
// the cycles over recordings of two sub-devices with begin signs, whose exposures are checked
// whole and in the file's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/exposure_log.h"
#include "support/interrupt_cycles.h"
#include "support/shared_recording.h"
#include "support/sign_shaped_words.h"
#include "support/sim_device.h"
#include "support/stream_gen.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::env_number;
using capitest::Handle;
using testcap::TempDir;

// What each exposure of a recording is beside its hits.
enum class Shape {
    kEnds,                // an end sign (and a begin sign before, where the row asks)
    kSwallowingStats,     // a begin, a statistics block two values short, an end sign: the end is
                          // the block's 63rd value, the next begin its 64th
    kBlockOverWrap,       // one exposure with its signs, then a block one value short that runs
                          // over the wrap and swallows the next pass's begin
    kBeginsWithoutEnds,   // a begin sign and no end: the board's timer ends the exposures
    // Words a sign takes whole, of signs' forms, inside each exposure and after its end (the
    // begin, hits, the words, hits, the end, the words):
    kSignShapedRam,        // RAM blocks (after the end: the block and an end)
    kSignShapedPulseIds,   // pulse identifiers ("TDC:PulseIdToStream")
    kSignShapedDurations,  // a FLIM scanner's pixel marks and their durations (set up as one)
};

bool sign_shaped(Shape s) {
    return s == Shape::kSignShapedRam || s == Shape::kSignShapedPulseIds || s == Shape::kSignShapedDurations;
}

struct Recording {
    const char* det_type;
    unsigned bits;
    unsigned parts;  // sub-devices each exposure comes in parts of (1: no sub-device signs)
    int dp_type = 0;
    int dev_class = 1;
    bool begins = false;  // a begin sign before each part's hits
    // Why the row waits for a mend of its loop (null: it runs).
    const char* pending = nullptr;
    Shape shape = Shape::kEnds;
    // A FLIM device whose words have no time field (the counting stream): its exposures end at
    // 0xFFFFFFFF only.
    bool counting = false;
    bool old_signs = false;  // the old end sign (0x..FF) and no "NewSigns" key
    // The recording repeated past four million words (the board reads it from the file, holding
    // no copy).
    bool long_file = false;
    // Each exposure a FLIM line whose pixel mark's duration word has a statistics block's form,
    // the device set up as a FLIM scanner after it is opened: the reading of the file changes
    // from the one the device was built with.
    bool flim_set_up = false;
};

// Whether the recording has no end as its pipeline reads it, so that the board's timer ends its
// exposures: begins without ends, and a camera's old end signs (a camera stream's 0xFFFFFFFF is
// the empty word, four saturated pixels, with old signs and new).
bool timer_ends(const Recording& r) {
    return r.shape == Shape::kBeginsWithoutEnds || (std::string(r.det_type) == "SRM" && r.old_signs);
}

// Hits and an end sign per exposure (per part, with sub-devices), no begin sign anywhere unless
// the row asks for them.
std::string recording_once(const Recording& r, std::mt19937& random);

// The device's ini file in `dir`, over the row's recording: over four million words the
// recording repeated (the board reads it from the file, holding no copy), written in blocks
// (not built as one string) into a file of the process's shared recordings.
std::string write_recording(const testcap::TempDir& dir, const capitest::SimSetup& setup, const Recording& r,
                            std::mt19937& random) {
    const std::string once = recording_once(r, random);
    if (!r.long_file) return capitest::write_sim_text(dir, setup, once);
    const std::size_t repeats = (std::size_t{1} << 22) / capitest::word_lines(once) + 1;
    return capitest::write_sim_ini(dir, setup, capitest::shared_recording({{once, repeats}}));
}

std::string recording_once(const Recording& r, std::mt19937& random) {
    streamgen::StreamBuilder s(r.bits, !r.old_signs);
    const std::string type = r.det_type;
    const bool tdc = type == "TDC" || r.flim_set_up;
    // The high-resolution loop takes two values from a 64-bit block word.
    const unsigned block_words = type == "2DDLDHR" && r.bits == 64 ? 32 : 64;
    const auto hits = [&](unsigned k) {
        const unsigned n = 1 + random() % 60;
        for (unsigned i = 0; i < n; ++i)
            s.word(tdc ? (1u << 28 | (0x100u + k)) : type == "COUNTER1" ? 1u + k : 0x00100010u + (k << 8));
    };
    const auto block = [&](unsigned words) {
        s.sign(11);
        for (unsigned i = 0; i < words; ++i) s.word(0x600u + i);
    };
    if (sign_shaped(r.shape)) {
        const std::vector<std::uint32_t> ram = signshaped::ram_values(r.bits);
        const auto words = [&](bool inside) {
            if (r.shape == Shape::kSignShapedRam) {
                s.ram(ram);
                if (!inside) s.end();
            } else if (r.shape == Shape::kSignShapedPulseIds) {
                signshaped::pulse_identifier(s, inside);
            } else {
                signshaped::pixel_marks(s, inside, true);
            }
        };
        for (unsigned k = 0; k < 12; ++k) {
            s.begin();
            hits(k);
            words(true);
            hits(k);
            s.end();
            words(false);
        }
        return s.hex_text();
    }
    if (r.shape != Shape::kEnds) {
        for (unsigned k = 0; k < (r.shape == Shape::kBlockOverWrap ? 1u : 12u); ++k) {
            s.begin();
            hits(k);
            if (r.shape == Shape::kSwallowingStats) block(block_words - 2);
            if (r.shape != Shape::kBeginsWithoutEnds) s.end();
            if (r.shape == Shape::kBlockOverWrap) block(block_words - 1);
        }
        return s.hex_text();
    }
    for (unsigned k = 0; k < 12; ++k) {
        for (unsigned part = 0; part < r.parts; ++part) {
            if (r.parts > 1) {
                if (r.bits == 64)
                    s.subdevice_in_sign(part);
                else
                    s.subdevice(part);
            }
            if (r.begins) s.begin();
            const unsigned n = 1 + random() % 60;
            for (unsigned i = 0; i < n; ++i)
                s.word(tdc ? (1u << 28 | (0x100u + k)) : type == "COUNTER1" ? 1u + k : 0x00100010u + (k << 8));
            if (r.flim_set_up) {
                s.sign(8);
                s.sign(11);  // the pixel's duration
                s.word(1u << 28 | (0x100u + k));
            }
            if (r.counting)
                s.sign(15);
            else
                s.end();
        }
    }
    return s.hex_text();
}

// Holds the decoding in the first start of measure after hold_ms is set, for that long.
struct Holder {
    std::atomic<int> hold_ms{-1};
    std::atomic<int> exposures{0};
    static void som(void* p) {
        auto* h = static_cast<Holder*>(p);
        h->exposures.fetch_add(1);
        const int ms = h->hold_ms.exchange(-1);
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    int open(int dd) {
        return capitest::open_callbacks(dd, *this);
    }
};

// A simulated device of `det_type` whose stream the decoding reads as `dp_type` and `dev_class`
// say, with a small reader pipe.
capitest::SimSetup device(const char* det_type, int dp_type, int dev_class) {
    capitest::SimSetup setup;
    setup.det_type = det_type;
    setup.dp_type = dp_type;
    setup.dev_class = dev_class;
    setup.reader_pipe_size = 65536;
    return setup;
}

class CapiInterruptCyclesThreads : public ::testing::Test {
protected:
    TempDir work;
    testcap::ScopedCwd cwd{work.path()};
};

// The cycles over one recording.
void cycle_recording(const Recording& r, unsigned cycles, unsigned seed, std::mt19937& random) {
    // A completion that only a hang misses.
    const auto limit = testwait::kHang;
    const std::string what = std::string(r.det_type) + " " + std::to_string(r.bits) + " bits, " +
                             std::to_string(r.parts) + " sub-devices, dpType " + std::to_string(r.dp_type) +
                             ", class " + std::to_string(r.dev_class) + (r.begins ? ", begin signs" : "") +
                             (r.counting ? ", counting stream" : "") + (r.old_signs ? ", old end signs" : "") +
                             (r.long_file ? ", over four million words" : "") +
                             (r.flim_set_up ? ", set up as a FLIM scanner" : "") +
                             ", shape " + std::to_string(static_cast<int>(r.shape)) + ", seed " + std::to_string(seed);
    SCOPED_TRACE(what);
    TempDir dir;
    capitest::SimSetup setup = device(r.det_type, r.dp_type, r.dev_class);
    setup.tdc = r.old_signs ? "" : r.bits == 64 ? "TimeTag=1\nNewSigns=1\n" : "NewSigns=YES\n";
    if (r.shape == Shape::kSignShapedPulseIds) setup.tdc += "PulseIdToStream=YES\n";
    if (r.parts > 1) setup.tdc += "SubdeviceMask=" + std::to_string((1u << r.parts) - 1) + "\n";
    if (r.counting) setup.tdc += "Ext_Gpx_Start=YES\nStartCounter=YES\nStartPeriod=3\n";
    if (r.flim_set_up) setup.tdc += "[FLIM]\nPixelTriggerMode=2\n";
    const std::string ini = write_recording(dir, setup, r, random);
    Holder holder;
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    ASSERT_GE(h.dd, 0);
    if (r.flim_set_up) {
        ASSERT_EQ(zt_tdc_set_flim_scanner2ex(h.dd, 1, 8, 4, 0, 1, nullptr, 0), 0);
    }
    ASSERT_GE(holder.open(h.dd), 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    std::size_t completions = 0;
    for (unsigned cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const int hold = static_cast<int>(random() % 41);
        const int wait_us = static_cast<int>(random() % 6001);
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 65535), 1);
        holder.hold_ms.store(hold);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
        ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
        ++completions;
        ASSERT_TRUE(testwait::eventually([&] { return done.get().size() >= completions; }, limit))
            << "the interrupted measurement did not complete (hold " << hold << " ms, interrupt after " << wait_us
            << " us)";
        EXPECT_EQ(done.last(), ZT_COMPLETE_INTERRUPTED);
        holder.hold_ms.store(-1);
        // Every few cycles a measurement that runs to its count (the board's timer ends the
        // exposures of a recording without ends).
        if (cycle % 4 == 3) {
            ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 3), 1);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, timer_ends(r) ? 20 : 3600000), 0);
            ++completions;
            ASSERT_TRUE(testwait::eventually([&] { return done.get().size() >= completions; }, limit))
                << "a measurement after interrupts did not complete";
            EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
        }
    }
    EXPECT_EQ(h.release(), 0);
}

// Every loop: the built-in one, the configurable pipeline on class 1 (the 16-bit re-assembler)
// and class 0, the high-resolution, counter and camera loops; with one to four sub-devices.
std::vector<Recording> recordings() {
    return {
        {"2DDLD", 32, 1},
        {"4QDLD", 32, 1},
        {"TDC", 64, 1},
        {"2DDLD", 32, 2},
        {"4QDLD", 32, 2},
        {"TDC", 64, 2},
        {"TDC", 32, 3},
        {"2DDLD", 32, 4},
        {"TDC", 32, 4, 1, 0},
        {"TDC", 32, 1, 1, 1, true},
        {"TDC", 32, 3, 1, 1, true},
        {"2DDLDHR", 32, 1, 0, 1, true},
        {"2DDLDHR", 32, 3, 0, 1, true},
        {"2DDLDHR", 64, 1, 0, 1, true},
        {"COUNTER1", 32, 1, 0, 1, true},
        {"COUNTER1", 32, 4, 0, 1, true},
        {"SRM", 32, 1, 0, 1, true},
        {"TDC", 32, 1, 1, 1},
        {"TDC", 32, 3, 1, 1},
        {"2DDLDHR", 32, 1, 0, 1},
        {"2DDLDHR", 32, 3, 0, 1},
        {"COUNTER1", 32, 4, 0, 1},
        {"SRM", 32, 1, 0, 1},
        // The configurable pipeline on a camera: class 1 (the 16-bit re-assembler) and class 0.
        {"SRM", 32, 1, 1, 1, true},
        {"SRM", 32, 1, 1, 0},
        {"SRM", 32, 1, 1, 1},
        // The FLIM counting stream, with begin signs and without.
        {"FLIM", 32, 1, 0, 1, true, nullptr, Shape::kEnds, true},
        {"FLIM", 32, 1, 0, 1, false, nullptr, Shape::kEnds, true},
        // Blocks that swallow begins, and begins without ends, in every loop that reads them.
        {"TDC", 32, 1, 0, 0, true, nullptr, Shape::kSwallowingStats},
        {"TDC", 32, 1, 1, 1, true, nullptr, Shape::kSwallowingStats},
        {"TDC", 32, 1, 1, 0, true, nullptr, Shape::kSwallowingStats},
        {"2DDLDHR", 32, 1, 0, 1, true, nullptr, Shape::kSwallowingStats},
        {"2DDLDHR", 64, 1, 0, 1, true, nullptr, Shape::kSwallowingStats},
        {"COUNTER1", 32, 1, 0, 1, true, nullptr, Shape::kSwallowingStats},
        {"SRM", 32, 1, 0, 1, true, nullptr, Shape::kSwallowingStats},
        {"TDC", 32, 1, 0, 0, true, nullptr, Shape::kBlockOverWrap},
        {"TDC", 32, 1, 1, 1, true, nullptr, Shape::kBlockOverWrap},
        {"TDC", 32, 1, 1, 0, true, nullptr, Shape::kBlockOverWrap},
        {"2DDLDHR", 32, 1, 0, 1, true, nullptr, Shape::kBlockOverWrap},
        {"COUNTER1", 32, 1, 0, 1, true, nullptr, Shape::kBlockOverWrap},
        {"SRM", 32, 1, 0, 1, true, nullptr, Shape::kBlockOverWrap},
        {"TDC", 32, 1, 0, 0, true, nullptr, Shape::kBeginsWithoutEnds},
        {"TDC", 32, 1, 1, 1, true, nullptr, Shape::kBeginsWithoutEnds},
        {"TDC", 32, 1, 1, 0, true, nullptr, Shape::kBeginsWithoutEnds},
        {"2DDLDHR", 32, 1, 0, 1, true, nullptr, Shape::kBeginsWithoutEnds},
        {"COUNTER1", 32, 1, 0, 1, true, nullptr, Shape::kBeginsWithoutEnds},
        // A recording over four million words, in every loop; a device set up as a FLIM scanner
        // after it is opened, its file's duration words of a block's form (the configurable
        // pipeline keeps the sign table it was built with).
        {"TDC", 32, 1, 0, 1, true, nullptr, Shape::kSwallowingStats, false, false, true},
        {"TDC", 32, 1, 1, 0, true, nullptr, Shape::kSwallowingStats, false, false, true},
        {"2DDLDHR", 32, 1, 0, 1, true, nullptr, Shape::kSwallowingStats, false, false, true},
        {"COUNTER1", 32, 1, 0, 1, true, nullptr, Shape::kSwallowingStats, false, false, true},
        {"SRM", 32, 1, 0, 1, true, nullptr, Shape::kSwallowingStats, false, false, true},
        {"FLIM", 32, 1, 0, 1, true, nullptr, Shape::kEnds, true, false, true},
        {"TDC", 32, 1, 0, 1, true, nullptr, Shape::kEnds, false, false, false, true},
        {"TDC", 32, 1, 1, 0, true, nullptr, Shape::kEnds, false, false, false, true},
        {"FLIM", 32, 1, 0, 1, true, nullptr, Shape::kEnds, false, false, false, true},
        {"FLIM", 32, 1, 1, 0, true, nullptr, Shape::kEnds, false, false, false, true},
        // A recording of a camera's old end signs (the default setting) has no ends as a camera
        // stream is read: its measurements complete, timed, in both pipelines.
        {"SRM", 32, 1, 0, 1, true, nullptr, Shape::kEnds, false, true},
        {"SRM", 32, 1, 0, 1, false, nullptr, Shape::kEnds, false, true},
        {"SRM", 32, 1, 1, 0, true, nullptr, Shape::kEnds, false, true},
        {"SRM", 32, 1, 1, 0, false, nullptr, Shape::kEnds, false, true},
        {"SRM", 32, 1, 1, 1, true, nullptr, Shape::kEnds, false, true},
        // Words a sign takes whole, of signs' forms, inside exposures and between them: the
        // built-in loop and the configurable pipeline on classes 0, 1 and 3 (its 16-bit
        // re-assembler on classes 1 and 3, 32-bit words only).
        {"TDC", 32, 1, 0, 1, true, nullptr, Shape::kSignShapedRam},
        {"TDC", 32, 1, 0, 3, true, nullptr, Shape::kSignShapedRam},
        {"TDC", 32, 1, 1, 0, true, nullptr, Shape::kSignShapedRam},
        {"TDC", 32, 1, 1, 1, true, nullptr, Shape::kSignShapedRam},
        {"TDC", 32, 1, 1, 3, true, nullptr, Shape::kSignShapedRam},
        {"TDC", 64, 1, 0, 0, true, nullptr, Shape::kSignShapedRam},
        {"TDC", 64, 1, 1, 0, true, nullptr, Shape::kSignShapedRam},
        {"TDC", 32, 1, 0, 0, true, nullptr, Shape::kSignShapedPulseIds},
        {"TDC", 32, 1, 0, 3, true, nullptr, Shape::kSignShapedPulseIds},
        {"TDC", 32, 1, 1, 0, true, nullptr, Shape::kSignShapedPulseIds},
        {"TDC", 32, 1, 1, 1, true, nullptr, Shape::kSignShapedPulseIds},
        {"TDC", 32, 1, 1, 3, true, nullptr, Shape::kSignShapedPulseIds},
        {"TDC", 64, 1, 0, 1, true, nullptr, Shape::kSignShapedPulseIds},
        {"TDC", 64, 1, 1, 0, true, nullptr, Shape::kSignShapedPulseIds},
        {"FLIM", 32, 1, 0, 1, true, nullptr, Shape::kSignShapedDurations, false, false, false, true},
        {"FLIM", 32, 1, 0, 3, true, nullptr, Shape::kSignShapedDurations, false, false, false, true},
        {"FLIM", 32, 1, 1, 0, true, nullptr, Shape::kSignShapedDurations, false, false, false, true},
        {"FLIM", 32, 1, 1, 1, true, nullptr, Shape::kSignShapedDurations, false, false, false, true},
        {"FLIM", 32, 1, 1, 3, true, nullptr, Shape::kSignShapedDurations, false, false, false, true},
        {"FLIM", 64, 1, 0, 0, true, nullptr, Shape::kSignShapedDurations, false, false, false, true},
        {"FLIM", 64, 1, 1, 0, true, nullptr, Shape::kSignShapedDurations, false, false, false, true},
    };
}

// The rows, every kRowShares-th in one test: the tests run side by side (in shards of a
// sanitizer build), and the rows over four million words, which take longest, stand next to
// each other, so no test takes two of them. Each row draws from its own generator
// (the seed and its place), so a row runs alike however the rows are split.
constexpr std::size_t kRowShares = 12;

class CapiInterruptCyclesRowsThreads : public CapiInterruptCyclesThreads,
                                       public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CapiInterruptCyclesRowsThreads, EveryInterruptedMeasurementCompletes) {
    const unsigned cycles = env_number("ZT_INTERRUPT_CYCLES", 8);
    const unsigned seed = env_number("ZT_INTERRUPT_SEED", 61);
    const std::vector<Recording> all = recordings();
    for (std::size_t k = GetParam(); k < all.size(); k += kRowShares) {
        if (all[k].pending) continue;
        SCOPED_TRACE("row " + std::to_string(k));
        std::seed_seq row_seed{seed, static_cast<unsigned>(k)};
        std::mt19937 random(row_seed);
        cycle_recording(all[k], cycles, seed, random);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTwelfthRow, CapiInterruptCyclesRowsThreads,
                         ::testing::Range<std::size_t>(0, kRowShares));

// The rows that wait for a mend of their loop (each says which).
TEST_F(CapiInterruptCyclesThreads, EveryInterruptedMeasurementCompletesPendingRows) {
    std::string reasons;
    for (const Recording& r : recordings())
        if (r.pending) reasons += std::string("\n") + r.det_type + " " + std::to_string(r.parts) + " sub-devices: " + r.pending;
    if (reasons.empty()) GTEST_SKIP() << "no row waits for a mend";
    GTEST_SKIP() << reasons;
    const unsigned cycles = env_number("ZT_INTERRUPT_CYCLES", 8);
    const unsigned seed = env_number("ZT_INTERRUPT_SEED", 61);
    std::mt19937 random(seed);
    for (const Recording& r : recordings())
        if (r.pending) cycle_recording(r, cycles, seed, random);
}

// An interrupt that cuts an exposure of a recording without begin signs: the rest of that
// exposure belongs to no measurement, and the next measurement takes the file's whole exposures
// after it and completes at its count, on every pipeline. A period of 128 words, the end sign in
// its middle: the board delivers whole periods, so the interrupt's end always cuts an exposure.
// Each file exposure is 64 hits of one period and 63 of the next.
TEST_F(CapiInterruptCyclesThreads, AfterAnInterruptInsideAnExposureTheNextMeasurementTakesWholeExposures) {
    struct Case {
        int dp_type;
        int dev_class;
    };
    const Case cases[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("dpType " + std::to_string(c.dp_type) + ", class " + std::to_string(c.dev_class));
        std::vector<std::uint32_t> words;
        for (std::uint32_t k = 0; k < 12; ++k)
            for (std::uint32_t i = 0; i < 128; ++i) words.push_back(i == 63 ? 0xFFFFFFF0u : capitest::hit(1, 0x100 + k));
        TempDir dir;
        capitest::SimSetup setup;
        setup.dp_type = c.dp_type;
        setup.dev_class = c.dev_class;
        setup.tdc = "NewSigns=YES\n";
        setup.reader_pipe_size = 65536;
        const std::string ini = capitest::write_sim(dir, setup, words);
        capitest::ExposureLog seen;
        Completions done;
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        ASSERT_GE(h.dd, 0);
        ASSERT_GE(seen.open(h.dd), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        // Interrupted once the board has delivered a few exposures.
        seen.next_measurement();
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 65535), 1);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(testwait::eventually([&] { return seen.take().size() >= 3; }));
        ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
        ASSERT_TRUE(done.wait_for(1));
        seen.next_measurement();
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 3), 1);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(done.wait_for(2)) << "the measurement after the interrupt did not complete";
        EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
        EXPECT_EQ(h.release(), 0);
        std::vector<std::vector<std::uint64_t>> after;
        for (const auto& e : seen.take())
            if (e.measurement == 2) after.push_back(e.events);
        ASSERT_EQ(after.size(), 3u);
        for (std::size_t j = 0; j < after.size(); ++j) {
            SCOPED_TRACE("exposure " + std::to_string(j));
            const auto& ev = after[j];
            ASSERT_EQ(ev.size(), 127u);
            EXPECT_EQ(std::count(ev.begin(), ev.begin() + 64, ev.front()), 64);
            EXPECT_EQ(std::count(ev.begin() + 64, ev.end(), ev.back()), 63);
            EXPECT_NE(ev.front(), ev.back());
            if (j > 0) {
                EXPECT_EQ(ev.front(), after[j - 1].back()) << "not the file's next exposure";
            }
        }
        EXPECT_EQ(seen.outside, 0);
    }
}

// The rows of words a sign takes whole, of signs' forms: besides completing, every measurement
// takes the file's exposures whole and in the file's order (the last one an interrupt cut
// perhaps a part), none made up of the words, and the one after an interrupt goes on right after
// the interrupted one's last exposure. Every fourth row in one test.
constexpr std::size_t kSignShapedRowShares = 4;

std::string file_order_fault(const std::vector<capitest::HeldExposures::Exposure>& ref,
                             const std::vector<capitest::HeldExposures::Exposure>& seen,
                             const std::set<int>& interrupted, unsigned parts);

// Rows whose exposures wait for a mend before their order is checked: why (null: checked).
const char* order_pending(const Recording& r) {
    if (r.shape == Shape::kSignShapedDurations && r.dp_type == 0)
        return "the built-in FLIM loop's last exposure of an interrupted measurement is no prefix of its file "
               "exposure: pixel events of photons after the marks come without the TDC events of the photons "
               "before them (e.g. 1 pixel event where the whole exposure is 17 TDC events, then 25 pixel "
               "events), with durations of any form and without marks between exposures alike";
    return nullptr;
}

class CapiInterruptCyclesSignShapedThreads : public CapiInterruptCyclesThreads,
                                             public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CapiInterruptCyclesSignShapedThreads, WordsOfSignsFormsKeepTheFilesExposuresWholeAndInOrder) {
    const unsigned cycles = env_number("ZT_INTERRUPT_CYCLES", 8);
    const unsigned seed = env_number("ZT_INTERRUPT_SEED", 61);
    std::vector<Recording> rows;
    for (const Recording& r : recordings())
        if (sign_shaped(r.shape) && !r.pending && !order_pending(r)) rows.push_back(r);
    for (std::size_t k = GetParam(); k < rows.size(); k += kSignShapedRowShares) {
        const Recording& r = rows[k];
        SCOPED_TRACE(std::string(r.det_type) + " " + std::to_string(r.bits) + " bits, dpType " +
                     std::to_string(r.dp_type) + ", class " + std::to_string(r.dev_class) + ", shape " +
                     std::to_string(static_cast<int>(r.shape)) + ", seed " + std::to_string(seed) + ", row " +
                     std::to_string(k));
        std::seed_seq row_seed{seed, static_cast<unsigned>(k), 82u};
        std::mt19937 random(row_seed);
        TempDir dir;
        capitest::SimSetup setup = device(r.det_type, r.dp_type, r.dev_class);
        setup.tdc = r.bits == 64 ? "TimeTag=1\nNewSigns=1\n" : "NewSigns=YES\n";
        if (r.shape == Shape::kSignShapedPulseIds) setup.tdc += "PulseIdToStream=YES\n";
        if (r.flim_set_up) setup.tdc += "[FLIM]\nPixelTriggerMode=2\n";
        const std::string ini = write_recording(dir, setup, r, random);
        capitest::Prepare prepare;
        if (r.flim_set_up) prepare = [](int dd) { return zt_tdc_set_flim_scanner2ex(dd, 1, 8, 4, 0, 1, nullptr, 0); };

        constexpr unsigned kFileExposures = 12;
        capitest::HeldExposures reference;
        ASSERT_NO_FATAL_FAILURE(capitest::read_through(ini, kFileExposures, reference, prepare));
        const auto ref = reference.take();
        ASSERT_EQ(ref.size(), kFileExposures);
        EXPECT_EQ(reference.outside, 0);
        for (const auto& e : ref) {
            std::map<std::uint64_t, unsigned> counts;
            for (std::uint64_t v : e.events) ++counts[v];
            std::string values;
            for (const auto& [v, n] : counts) values += " " + std::to_string(n) + " x " + std::to_string(v);
            // (A FLIM scanner's photon is a TDC event and, once a pixel mark placed it, a pixel's.)
            ASSERT_LE(e.events.size(), r.flim_set_up ? 240u : 120u) << "the words read as hits:" << values;
        }

        capitest::HeldExposures seen;
        std::set<int> interrupted;
        ASSERT_NO_FATAL_FAILURE(capitest::interrupt_cycles(ini, cycles, {41, 6001}, random, seen, interrupted, prepare));
        EXPECT_EQ(seen.outside, 0);
        EXPECT_EQ(file_order_fault(ref, seen.take(), interrupted, 1), "");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFourthRow, CapiInterruptCyclesSignShapedThreads,
                         ::testing::Range<std::size_t>(0, kSignShapedRowShares));

// The rows whose order waits for a mend (order_pending says why); they complete all the same
// (EveryInterruptedMeasurementCompletes runs them).
TEST_F(CapiInterruptCyclesThreads, WordsOfSignsFormsKeepTheFilesExposuresWholeAndInOrderPendingRows) {
    std::string reasons;
    for (const Recording& r : recordings())
        if (sign_shaped(r.shape) && order_pending(r))
            reasons += std::string("\n") + r.det_type + " " + std::to_string(r.bits) + " bits, dpType " +
                       std::to_string(r.dp_type) + ", class " + std::to_string(r.dev_class) + ": " + order_pending(r);
    if (reasons.empty()) GTEST_SKIP() << "no row waits for a mend";
    GTEST_SKIP() << reasons;
}

// The same cycles over recordings whose exposures come in two parts, each under its own
// sub-device sign with its begin and end: an interrupt ends the measurement's exposure, not the
// stream's, so every exposure after it is both parts of one file exposure, and the next
// measurement goes on right after the interrupted one's last exposure, in the file's order.
// The decoding holds at a random exposure of the interrupted measurement, not only its first.
struct SubdeviceRow {
    const char* det_type;
    unsigned bits;
    int dp_type;
    int dev_class;
    unsigned parts = 2;  // sub-devices ("TDC:SubdeviceMask" of as many bits)
};

// A data word that tells part p (parts × k + sub-device) apart once decoded.
std::uint64_t part_word(const SubdeviceRow& r, unsigned p) {
    const std::string type = r.det_type;
    if (type == "TDC" || type == "FLIM") return 1u << 28 | (0x100u + p);
    return 0x00100010u + (p << 8);
}

// File exposure k: for each sub-device sd, its sign, begin, hits of part parts × k + sd, end.
std::string part_recording(const SubdeviceRow& r, unsigned exposures, std::mt19937& random) {
    streamgen::StreamBuilder s(r.bits, true);
    for (unsigned k = 0; k < exposures; ++k) {
        for (unsigned sd = 0; sd < r.parts; ++sd) {
            s.subdevice_in_sign(sd);
            s.begin();
            const unsigned n = 1 + random() % 40;
            for (unsigned i = 0; i < n; ++i) s.word(part_word(r, r.parts * k + sd));
            s.end();
        }
    }
    return s.hex_text();
}

using Exposures = capitest::HeldExposures;

// The first measurement of a fresh device takes the file's exposures from its start: the
// reference each later exposure is told by. Whole exposures in the file's order from exposure
// `expected` on; the last exposure of an interrupted measurement may be cut (a prefix of its
// file exposure). An empty report when they hold, else what went wrong first.
std::string file_order_fault(const std::vector<Exposures::Exposure>& ref, const std::vector<Exposures::Exposure>& seen,
                             const std::set<int>& interrupted, unsigned parts) {
    // Each event's part: the values of file exposure j come in its sub-devices' order (part
    // parts × j + sd).
    std::map<std::uint64_t, std::size_t> part;
    for (std::size_t j = 0; j < ref.size(); ++j) {
        std::size_t next = parts * j;
        for (std::uint64_t v : ref[j].events)
            if (!part.count(v)) part[v] = next++;
    }
    const auto describe = [&](const std::vector<std::uint64_t>& events) {
        std::string d = std::to_string(events.size()) + " events:";
        for (std::size_t a = 0, b = 0; a < events.size(); a = b) {
            while (b < events.size() && events[b] == events[a]) ++b;
            const auto p = part.find(events[a]);
            d += " " + std::to_string(b - a) + " of " +
                 (p == part.end() ? std::string("no part") : "part " + std::to_string(p->second));
        }
        return d;
    };
    std::size_t expected = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto& e = seen[i];
        const bool cut = interrupted.count(e.measurement) &&
                         (i + 1 == seen.size() || seen[i + 1].measurement != e.measurement);
        std::size_t j = expected;
        if (!e.events.empty()) {
            const auto p = part.find(e.events.front());
            if (p == part.end()) return "exposure " + std::to_string(i) + ": events of no file exposure";
            j = p->second / parts;
        }
        const auto& want = ref[j].events;
        const bool whole = e.events == want;
        const bool prefix = e.events.size() <= want.size() && std::equal(e.events.begin(), e.events.end(), want.begin());
        if (j != expected || !(whole || (cut && prefix)))
            return "exposure " + std::to_string(i) + " (measurement " + std::to_string(e.measurement) +
                   (cut ? ", cut by the interrupt" : "") + "): file exposure " + std::to_string(expected) +
                   " expected (" + describe(ref[expected].events) + "), got " + describe(e.events);
        expected = (j + 1) % ref.size();
    }
    return "";
}

// The configurable pipeline reads the stream's words on device class 0 and through the 16-bit
// re-assembler on class 1 (32-bit streams only).
std::vector<SubdeviceRow> subdevice_rows() {
    return {
        {"TDC", 32, 0, 1},   {"TDC", 32, 1, 0},   {"TDC", 64, 0, 1},   {"TDC", 64, 1, 0},
        {"1DDLD", 32, 0, 1}, {"1DDLD", 32, 1, 0}, {"2DDLD", 32, 0, 1}, {"2DDLD", 32, 1, 0},
        {"4QDLD", 32, 0, 1}, {"FLIM", 32, 0, 1},  {"FLIM", 32, 1, 0},  {"TDC", 32, 1, 1},
        {"2DDLD", 32, 1, 1},
        // Three and four sub-devices.
        {"TDC", 32, 0, 1, 3}, {"TDC", 32, 1, 1, 3}, {"TDC", 32, 1, 0, 4}, {"2DDLD", 32, 0, 1, 4},
        {"FLIM", 32, 0, 1, 3},
    };
}

// The rows, every third in one test, each drawing from its own generator as above.
constexpr std::size_t kSubdeviceRowShares = 3;

class CapiInterruptCyclesSubdevicesThreads : public CapiInterruptCyclesThreads,
                                             public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CapiInterruptCyclesSubdevicesThreads, TwoSubdevicesKeepTheFilesExposuresWholeAndInOrder) {
    const unsigned cycles = env_number("ZT_INTERRUPT_CYCLES", 10);
    const unsigned seed = env_number("ZT_INTERRUPT_SEED", 61);
    const std::vector<SubdeviceRow> rows = subdevice_rows();
    for (std::size_t k = GetParam(); k < rows.size(); k += kSubdeviceRowShares) {
        const SubdeviceRow& r = rows[k];
        std::seed_seq row_seed{seed, static_cast<unsigned>(k)};
        std::mt19937 random(row_seed);
        const std::string what = std::string(r.det_type) + " " + std::to_string(r.bits) + " bits, dpType " +
                                 std::to_string(r.dp_type) + ", class " + std::to_string(r.dev_class) + ", " +
                                 std::to_string(r.parts) + " sub-devices, seed " + std::to_string(seed) + ", row " +
                                 std::to_string(k);
        SCOPED_TRACE(what);
        const unsigned file_exposures = 3 + random() % 4;
        TempDir dir;
        capitest::SimSetup setup = device(r.det_type, r.dp_type, r.dev_class);
        setup.tdc = "NewSigns=YES\nSubdeviceMask=" + std::to_string((1u << r.parts) - 1) + "\n";
        if (r.bits == 64) setup.tdc += "TimeTag=1\n";
        const std::string ini = capitest::write_sim_text(dir, setup, part_recording(r, file_exposures, random));

        Exposures reference;
        ASSERT_NO_FATAL_FAILURE(capitest::read_through(ini, file_exposures, reference));
        const auto ref = reference.take();
        ASSERT_EQ(ref.size(), file_exposures);
        EXPECT_EQ(reference.outside, 0);

        Exposures seen;
        std::set<int> interrupted;
        ASSERT_NO_FATAL_FAILURE(
            capitest::interrupt_cycles(ini, cycles, {41, 6001}, random, seen, interrupted));
        EXPECT_EQ(seen.outside, 0);
        EXPECT_EQ(file_order_fault(ref, seen.take(), interrupted, r.parts), "");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryThirdRow, CapiInterruptCyclesSubdevicesThreads,
                         ::testing::Range<std::size_t>(0, kSubdeviceRowShares));

}  // namespace
