// Every loop reads the stream's signs the same way, seen from a user's program: a begin inside
// the exposure under way joins it, a statistics block is read as one wherever it comes (its
// values are never signs, the end a full one supplies is the stream's), and a sub-device sign
// cut off at a close is delivered again. So after an interrupt every loop's next measurement
// takes the file's next exposure whole, as read through: the high-resolution, counter and
// camera loops, the FLIM counting stream, the built-in loop and the configurable pipeline on
// 32-bit words and through the 16-bit re-assembler.
//
// A longer run of the cycles: ZT_LOOP_CYCLES=200 ZT_LOOP_SEED=7 zt_tests --gtest_filter='CapiLoopsAskTheGateThreads.*'
#include <gtest/gtest.h>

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
#include "support/held_counts.h"
#include "support/interrupt_cycles.h"
#include "support/sim_device.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::env_number;
using capitest::Handle;
using testcap::TempDir;

// A pipeline over a 32-bit recording: the device type and how its words are decoded.
struct Loop {
    const char* name;
    const char* det_type;
    int dp_type;
    int dev_class;
};

const Loop kHighRes{"high-resolution loop", "2DDLDHR", 0, 1};
const Loop kCounter{"counter loop", "COUNTER1", 0, 1};
const Loop kBuiltin{"built-in loop", "TDC", 0, 1};
const Loop kChain{"configurable pipeline", "TDC", 1, 0};
const Loop kReassembler{"16-bit re-assembler", "TDC", 1, 1};

// A data word of exposure (or part) `e` whose first event tells it apart: a hit's time, a
// counter word that skips bins (protocol 1) before its count.
std::uint32_t data_word(const Loop& l, unsigned e, unsigned k) {
    if (std::string(l.det_type) == "COUNTER1") return (64u * e + 1u) << 16 | 1u;
    return capitest::hit(1, 1000 * e + k % 500);
}

std::string ini_for(const TempDir& dir, const Loop& l, const std::vector<std::uint32_t>& words,
                    const std::string& tdc = "NewSigns=YES\n") {
    capitest::SimSetup setup;
    setup.det_type = l.det_type;
    setup.dp_type = l.dp_type;
    setup.dev_class = l.dev_class;
    setup.reader_pipe_size = 65536;
    setup.tdc = tdc;
    setup.dld = "\n[Counter1]\nProtocol=1\n";
    return capitest::write_sim(dir, setup, words);
}

class CapiLoopsAskTheGateThreads : public ::testing::Test {
protected:
    TempDir work;
    testcap::ScopedCwd cwd{work.path()};
};

using Held = capitest::HeldCounts;

// Exposure A: a begin, 5 hits, the end. Exposure B: a begin, hits far more than the reader reads
// ahead, a second begin, 8 hits, the end. A measurement interrupted inside B's first hits ends
// the measurement's exposure, not the stream's: B's second begin joins B after the interrupt as
// read through, so the next one-exposure measurement takes A, and the one after it B whole.
TEST_F(CapiLoopsAskTheGateThreads, ABeginInsideTheExposureJoinsItAfterAnInterruptInEveryLoop) {
    constexpr unsigned kLong = 200000;  // far longer than what the reader reads ahead
    for (const Loop& l : {kHighRes, kCounter, kBuiltin, kChain, kReassembler}) {
        SCOPED_TRACE(l.name);
        std::vector<std::uint32_t> words{0xFFFFFFFCu};
        for (unsigned k = 0; k < 5; ++k) words.push_back(data_word(l, 0, k));
        words.insert(words.end(), {0xFFFFFFF0u, 0xFFFFFFFCu});
        for (unsigned k = 0; k < kLong; ++k) words.push_back(data_word(l, 1, k));
        words.push_back(0xFFFFFFFCu);
        for (unsigned k = 0; k < 8; ++k) words.push_back(data_word(l, 2, k));
        words.push_back(0xFFFFFFF0u);
        TempDir dir;
        const std::string ini = ini_for(dir, l, words);
        Held held;
        Completions done;
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        ASSERT_GE(h.dd, 0);
        ASSERT_GE(held.open(h.dd), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 1), 1);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(done.wait_for(1));
        // Interrupted while the decoding holds at B's begin: the board has read ahead as far as
        // the reader pipe takes, well inside B's first hits.
        held.hold_at.store(2);
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 65535), 1);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(testwait::eventually([&] { return held.holding.load(); }));
        ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
        held.release.store(true);
        ASSERT_TRUE(done.wait_for(2));
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 1), 1);
        for (std::size_t k = 3; k <= 4; ++k) {
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            ASSERT_TRUE(done.wait_for(k));
        }
        EXPECT_EQ(done.get(), (std::vector<int>{ZT_COMPLETE_FINISHED, ZT_COMPLETE_INTERRUPTED, ZT_COMPLETE_FINISHED,
                                                ZT_COMPLETE_FINISHED}));
        std::lock_guard<std::mutex> g(held.m);
        ASSERT_EQ(held.counts.size(), 4u);
        EXPECT_EQ(held.counts[0], 5u);
        EXPECT_LT(held.counts[1], std::uint64_t{kLong}) << "the interrupt came inside B's first hits";
        EXPECT_EQ(held.counts[2], 5u) << "the exposure after B";
        EXPECT_EQ(held.counts[3], kLong + 8u) << "B whole";
        EXPECT_EQ(h.release(), 0);
    }
}

// ---- start / interrupt cycles over recordings of each form, every loop ----

enum class Form {
    kSignsInBlocks,  // begin, hits, a statistics block whose values 30 and 31 are a begin's and a hit's form, end
    kClosingBlocks,  // begin, hits, a statistics block, no end sign: the decoding supplies it
    kBeginsTwice,    // begin, hits, a second begin, hits, end
    kParts,          // each exposure in parts, each under its own sub-device sign with begin and end,
                     // empty words between the sign and the begin
};
// The camera loop's exposures are frames and the FLIM counting stream's carry no events: the
// exposure record compares neither; their loops' own tests read these forms.

struct Row {
    Loop loop;
    Form form;
    unsigned subdevices = 1;  // kParts: 3 or 4 ("TDC:SubdeviceMask" 7 or 15)
};

std::string describe(const Row& r) {
    const char* form = r.form == Form::kSignsInBlocks  ? "statistics values shaped like signs"
                       : r.form == Form::kClosingBlocks ? "exposures a statistics block closes without end sign"
                       : r.form == Form::kBeginsTwice   ? "begins twice"
                                                        : "parts of sub-devices";
    return std::string(r.loop.name) + ", " + form +
           (r.form == Form::kParts ? ", " + std::to_string(r.subdevices) + " sub-devices" : "");
}

// The loops that keep no sub-devices' parts (each part is an exposure for them).
bool parts_are_exposures(const Loop& l) {
    const std::string type = l.det_type;
    return type == "2DDLDHR" || type == "COUNTER1";
}

void statistics_block(std::vector<std::uint32_t>& w, bool signs_inside) {
    w.push_back(0xFFFFFFFBu);
    for (std::uint32_t k = 0; k < 64; ++k) {
        if (signs_inside && k == 30)
            w.push_back(0xFFFFFFFCu);
        else if (signs_inside && k == 31)
            w.push_back(0x1000004Du);
        else
            w.push_back(k + 1);
    }
}

// The recording of a row; *exposures: how many exposures the row's loop reads in it.
std::vector<std::uint32_t> recording(const Row& r, std::mt19937& random, unsigned* exposures) {
    std::vector<std::uint32_t> w;
    const Loop& l = r.loop;
    switch (r.form) {
    case Form::kSignsInBlocks:
    case Form::kClosingBlocks:
        *exposures = r.form == Form::kClosingBlocks ? 7 : 3;
        for (unsigned e = 0; e < *exposures; ++e) {
            w.push_back(0xFFFFFFFCu);
            // Sizes that tell the exposures apart too.
            const unsigned n = r.form == Form::kClosingBlocks ? 1 + 5 * e + random() % 5 : 300 + 50 * e;
            for (unsigned k = 0; k < n; ++k) w.push_back(data_word(l, e, k));
            statistics_block(w, r.form == Form::kSignsInBlocks);
            if (r.form == Form::kSignsInBlocks) w.push_back(0xFFFFFFF0u);
        }
        break;
    case Form::kBeginsTwice:
        *exposures = 4;
        for (unsigned e = 0; e < *exposures; ++e) {
            w.push_back(0xFFFFFFFCu);
            for (unsigned k = 0, n = 1 + 40 * e + random() % 20; k < n; ++k) w.push_back(data_word(l, e, k));
            w.push_back(0xFFFFFFFCu);
            for (unsigned k = 0, n = 1 + random() % 20; k < n; ++k) w.push_back(data_word(l, e, 500 + k));
            w.push_back(0xFFFFFFF0u);
        }
        break;
    case Form::kParts: {
        const unsigned file_exposures = 3;
        *exposures = parts_are_exposures(l) ? file_exposures * r.subdevices : file_exposures;
        for (unsigned e = 0; e < file_exposures; ++e) {
            for (unsigned sd = 0; sd < r.subdevices; ++sd) {
                // Empty words between the sub-device sign and the begin: a close often falls there.
                w.insert(w.end(), {0xFFFFFFF2u, sd});
                w.insert(w.end(), 100, 0xFFFFFFFEu);
                w.push_back(0xFFFFFFFCu);
                const unsigned part = e * r.subdevices + sd;
                for (unsigned k = 0; k <= part; ++k) w.push_back(data_word(l, part, k));
                w.push_back(0xFFFFFFF0u);
            }
        }
        break;
    }
    }
    return w;
}

using Exposures = capitest::HeldExposures;

// Whole exposures of the file in its order; the last exposure of an interrupted measurement
// may be cut (a prefix of its file exposure). An exposure is told by its first event, or where
// the events carry no such mark (the high-resolution hits' times here), by its size. An empty
// report when they hold, else what went wrong first.
std::string order_fault(const std::vector<Exposures::Exposure>& ref, const std::vector<Exposures::Exposure>& seen,
                        const std::set<int>& interrupted) {
    std::map<std::uint64_t, std::size_t> first;
    for (std::size_t j = 0; j < ref.size(); ++j)
        if (!ref[j].events.empty()) first[ref[j].events.front()] = j;
    const bool by_first = first.size() == ref.size();
    std::size_t expected = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto& e = seen[i];
        const bool cut = interrupted.count(e.measurement) &&
                         (i + 1 == seen.size() || seen[i + 1].measurement != e.measurement);
        std::size_t j = expected;
        if (by_first && !e.events.empty()) {
            const auto p = first.find(e.events.front());
            if (p == first.end())
                return "exposure " + std::to_string(i) + " (measurement " + std::to_string(e.measurement) + ", " +
                       std::to_string(e.events.size()) + " events): it begins with no file exposure's first event";
            j = p->second;
        }
        const auto prefix_of = [&e](const std::vector<std::uint64_t>& want) {
            return e.events.size() <= want.size() && std::equal(e.events.begin(), e.events.end(), want.begin());
        };
        // Told by its size: a cut exposure is the one expected where it can be.
        if (!by_first && !(cut && prefix_of(ref[expected].events)))
            for (std::size_t k = 0; k < ref.size(); ++k)
                if (ref[k].events == e.events) j = k;
        const auto& want = ref[j].events;
        const bool whole = e.events == want;
        const bool prefix = prefix_of(want);
        if (j != expected || !(whole || (cut && prefix)))
            return "exposure " + std::to_string(i) + " (measurement " + std::to_string(e.measurement) +
                   (cut ? ", cut by the interrupt" : "") + "): file exposure " + std::to_string(expected) + " of " +
                   std::to_string(ref[expected].events.size()) + " events expected, got " +
                   std::to_string(e.events.size()) + " events of file exposure " + std::to_string(j);
        expected = (j + 1) % ref.size();
    }
    return "";
}

TEST_F(CapiLoopsAskTheGateThreads, AfterInterruptsEveryLoopTakesTheFilesExposuresWholeAndInOrder) {
    const unsigned cycles = env_number("ZT_LOOP_CYCLES", 10);
    const unsigned seed = env_number("ZT_LOOP_SEED", 67);
    std::mt19937 random(seed);
    std::vector<Row> rows;
    for (const Form f : {Form::kSignsInBlocks, Form::kClosingBlocks, Form::kBeginsTwice})
        for (const Loop& l : {kHighRes, kCounter, kBuiltin, kChain, kReassembler}) rows.push_back({l, f});
    for (const unsigned n : {3u, 4u})
        for (const Loop& l : {kHighRes, kCounter, kBuiltin}) rows.push_back({l, Form::kParts, n});
    for (const Row& r : rows) {
        const std::string what = describe(r) + ", seed " + std::to_string(seed);
        SCOPED_TRACE(what);
        unsigned exposures = 0;
        TempDir dir;
        const std::string mask = r.form == Form::kParts ? "SubdeviceMask=" + std::to_string((1u << r.subdevices) - 1) + "\n" : "";
        const std::string ini = ini_for(dir, r.loop, recording(r, random, &exposures), "NewSigns=YES\n" + mask);

        // The file read through, from a fresh device: the reference each later exposure is told by.
        Exposures reference;
        ASSERT_NO_FATAL_FAILURE(capitest::read_through(ini, exposures, reference));
        const auto ref = reference.take();
        ASSERT_EQ(ref.size(), exposures);
        {
            // Each file exposure told apart, by its first event or its size.
            std::set<std::uint64_t> firsts, sizes;
            for (const auto& e : ref) {
                ASSERT_FALSE(e.events.empty());
                firsts.insert(e.events.front());
                sizes.insert(e.events.size());
            }
            ASSERT_TRUE(firsts.size() == ref.size() || sizes.size() == ref.size());
        }

        Exposures seen;
        std::set<int> interrupted;
        const unsigned row_cycles = r.form == Form::kParts ? 2 * cycles : cycles;
        ASSERT_NO_FATAL_FAILURE(capitest::interrupt_cycles(ini, row_cycles, {21, 4001}, random, seen, interrupted));
        EXPECT_EQ(seen.outside, 0);
        EXPECT_EQ(order_fault(ref, seen.take(), interrupted), "");
    }
}

// ---- the FLIM counting stream (a FLIM device whose words have no time field) ----

// Its exposures begin at 0xFFFFFFFC and end at 0xFFFFFFFF only; its data words give no events.
std::string counting_ini(const TempDir& dir, const std::vector<std::uint32_t>& words) {
    capitest::SimSetup setup;
    setup.det_type = "FLIM";
    setup.reader_pipe_size = 65536;
    setup.tdc = "NewSigns=YES\nExt_Gpx_Start=YES\nStartCounter=YES\nStartPeriod=3\n";
    return capitest::write_sim(dir, setup, words);
}

// The exposures a measurement gave: starts and ends of measure, and whether one came outside
// its pair.
struct Pairs {
    std::atomic<int> begins{0}, ends{0}, unpaired{0};
    std::atomic<bool> open{false};
    static void som(void* p) {
        auto* s = static_cast<Pairs*>(p);
        ++s->begins;
        if (s->open.exchange(true)) ++s->unpaired;
    }
    static void eom(void* p) {
        auto* s = static_cast<Pairs*>(p);
        ++s->ends;
        if (!s->open.exchange(false)) ++s->unpaired;
    }
    int open_pipe(int dd) {
        return capitest::open_callbacks(dd, *this);
    }
};

// A begin inside the counting stream's exposure under way joins it: no fresh buffers, no second
// start of measure. On a file whose exposures end with 0xFFFFFFFF each is one exposure whatever
// begins it holds; on a file whose ends (0xFFFFFFF0) this stream does not read, its begins all
// join one exposure, which the board's timer ends once a whole pass ended none.
TEST_F(CapiLoopsAskTheGateThreads, TheFlimCountingStreamTakesBuffersOnlyWhereAnExposureOpens) {
    struct Case {
        const char* name;
        std::uint32_t end;
        int exposures, time_ms;
    };
    for (const Case& c : {Case{"ends it reads", 0xFFFFFFFFu, 2, 3600000}, Case{"ends it does not read", 0xFFFFFFF0u, 4, 20}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> words;
        for (unsigned e = 0; e < 3; ++e) {
            words.push_back(0xFFFFFFFCu);
            words.insert(words.end(), 40, 0x00010001u);
            words.push_back(0xFFFFFFFCu);
            words.insert(words.end(), 40, 0x00010001u);
            words.push_back(c.end);
        }
        TempDir dir;
        const std::string ini = counting_ini(dir, words);
        Pairs pairs;
        Completions done;
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        ASSERT_GE(h.dd, 0);
        ASSERT_GE(pairs.open_pipe(h.dd), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, c.exposures), 1);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, c.time_ms), 0);
        ASSERT_TRUE(done.wait_for(1));
        EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
        EXPECT_EQ(h.release(), 0);
        EXPECT_EQ(pairs.begins.load(), c.exposures);
        EXPECT_EQ(pairs.ends.load(), c.exposures);
        EXPECT_EQ(pairs.unpaired.load(), 0);
    }
}

// A file without begin signs, two exposures of two and one data words, is read by every loop as
// one exposure after another: an exposure is under way from the start and from every end on, so
// the file's own ends end the exposures, in a timed measurement too (the board's timer never
// steps in), and measurements one after the other each complete at their count with the file's
// exposures in turn. None completes as finished with fewer exposures than it counts. The FLIM
// counting stream (its end is 0xFFFFFFFF; its words give no event) is one of these loops.
//
// Fails at 0f730bf for the counting stream: it opened its exposures at begins only; a timed
// measurement of three completed "finished" after one exposure (the board's timer counted the
// rest), an untimed one never completed.
TEST_F(CapiLoopsAskTheGateThreads, EveryLoopReadsAFileWithoutBeginsByItsEnds) {
    struct Row {
        Loop loop;
        bool counting;  // the FLIM counting stream
    };
    const Row rows[] = {
        {{"FLIM counting stream", "FLIM", 0, 1}, true},
        {kBuiltin, false},
        {kChain, false},
        {kReassembler, false},
        {kHighRes, false},
        {kCounter, false},
    };
    struct Case {
        const char* name;
        int exposures, time_ms;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.loop.name);
        // File exposure e holds 2 - e data words.
        const std::uint32_t end = r.counting ? 0xFFFFFFFFu : 0xFFFFFFF0u;
        const auto word = [&](unsigned e, unsigned k) { return r.counting ? 0x00010001u : data_word(r.loop, e, k); };
        const std::vector<std::uint32_t> words{word(0, 0), word(0, 1), end, word(1, 0), end};
        for (const Case& c : {Case{"timed", 3, 100}, Case{"untimed", 2, 3600000}}) {
            SCOPED_TRACE(c.name);
            TempDir dir;
            const std::string ini = r.counting ? counting_ini(dir, words) : ini_for(dir, r.loop, words);
            capitest::ExposureLog seen;
            Completions done;
            Handle h(zt_tdc_init_inifile(ini.c_str()));
            ASSERT_GE(h.dd, 0);
            ASSERT_GE(seen.open(h.dd), 0);
            ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
            ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, c.exposures), 1);
            constexpr std::size_t kMeasurements = 3;
            for (std::size_t m = 1; m <= kMeasurements; ++m) {
                seen.next_measurement();
                ASSERT_EQ(zt_tdc_start_measure2(h.dd, c.time_ms), 0);
                ASSERT_TRUE(done.wait_for(m)) << "measurement " << m << " never completed";
            }
            EXPECT_EQ(h.release(), 0);
            EXPECT_EQ(done.get(), std::vector<int>(kMeasurements, ZT_COMPLETE_FINISHED));
            EXPECT_EQ(seen.outside, 0);
            const auto all = seen.take();
            std::size_t at = 0;  // the place in the file read through, in exposures
            for (int m = 1; m <= static_cast<int>(kMeasurements); ++m) {
                std::size_t mine = 0;
                for (const auto& e : all) {
                    if (e.measurement != m) continue;
                    ++mine;
                    const std::size_t want = r.counting ? 0 : 2 - at++ % 2;
                    EXPECT_EQ(e.events.size(), want) << "measurement " << m << ", exposure " << mine;
                }
                EXPECT_EQ(mine, static_cast<std::size_t>(c.exposures)) << "measurement " << m;
            }
        }
    }
}

// A statistics block between exposures (after an end, before the next begin) opens no exposure
// in any loop: its values are the stream's, and the end a full one supplies finds none under
// way. Six exposures, each followed by a block: read through, the exposures are the file's six
// a pass; measurements of one, two and three exposures take the same ones in the same order.
TEST_F(CapiLoopsAskTheGateThreads, AStatisticsBlockBetweenExposuresOpensNoneInAnyLoop) {
    constexpr unsigned kFileExposures = 6;
    const std::vector<int> split{1, 1, 1, 1, 1, 1, 2, 3, 1, 1};
    const auto classZero = [](Loop l) {
        l.dev_class = 0;
        return l;
    };
    for (const Loop& l : {kHighRes, kCounter, kBuiltin, kChain, kReassembler, classZero(kHighRes), classZero(kCounter)}) {
        SCOPED_TRACE(std::string(l.name) + ", class " + std::to_string(l.dev_class));
        std::vector<std::uint32_t> words;
        for (unsigned e = 0; e < kFileExposures; ++e) {
            words.push_back(0xFFFFFFFCu);
            for (unsigned k = 0; k <= e; ++k) words.push_back(data_word(l, e, k));
            words.push_back(0xFFFFFFF0u);
            statistics_block(words, false);
        }
        TempDir dir;
        const std::string ini = ini_for(dir, l, words);
        int total = 0;
        for (int n : split) total += n;
        capitest::ExposureLog through;
        ASSERT_NO_FATAL_FAILURE(capitest::read_through(ini, static_cast<unsigned>(total), through));
        const auto ref = through.take();
        ASSERT_EQ(ref.size(), static_cast<std::size_t>(total));
        for (std::size_t k = 0; k < ref.size(); ++k)
            EXPECT_EQ(ref[k].events.size(), k % kFileExposures + 1) << "exposure " << k << " read through";

        capitest::ExposureLog seen;
        Completions done;
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        ASSERT_GE(h.dd, 0);
        ASSERT_GE(seen.open(h.dd), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        for (std::size_t m = 0; m < split.size(); ++m) {
            seen.next_measurement();
            ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, split[m]), 1);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            ASSERT_TRUE(done.wait_for(m + 1)) << "measurement " << m << " never completed";
        }
        EXPECT_EQ(h.release(), 0);
        const auto all = seen.take();
        ASSERT_EQ(all.size(), ref.size());
        for (std::size_t k = 0; k < all.size(); ++k)
            EXPECT_EQ(all[k].events, ref[k].events) << "exposure " << k << " (measurement " << all[k].measurement << ")";
    }
}

// The configurable pipeline decodes no FLIM stream without a time field: it refuses the
// counting stream at initialisation, on either device class, rather than read its signs some
// other way than the built-in loop does.
TEST_F(CapiLoopsAskTheGateThreads, TheConfigurablePipelineRefusesTheFlimCountingStream) {
    for (int dev_class : {0, 1}) {
        SCOPED_TRACE("class " + std::to_string(dev_class));
        TempDir dir;
        capitest::SimSetup setup;
        setup.det_type = "FLIM";
        setup.dp_type = 1;
        setup.dev_class = dev_class;
        setup.reader_pipe_size = 65536;
        setup.tdc = "NewSigns=YES\nExt_Gpx_Start=YES\nStartCounter=YES\nStartPeriod=3\n";
        const std::string ini = capitest::write_sim(dir, setup, {0x00010001u, 0xFFFFFFFFu});
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        EXPECT_EQ(h.dd, -9000);
    }
}

}  // namespace
