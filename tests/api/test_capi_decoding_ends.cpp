// Where a measurement's data end, seen from a user's program: the decoding alone decides it,
// and the simulated board resumes the next measurement where the decoding closed the last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/capture.h"
#include "support/held_counts.h"
#include "support/sim_device.h"
#include "support/stream_gen.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

// The exposure callbacks a measurement gave, counted.
struct Bounds {
    std::atomic<int> begins{0}, ends{0};
    static void som(void* p) { ++static_cast<Bounds*>(p)->begins; }
    static void eom(void* p) { ++static_cast<Bounds*>(p)->ends; }
    int open(int dd) {
        return capitest::open_callbacks(dd, *this);
    }
};

// The TDC event times of each measurement, in order.
struct Times {
    mt2::EndingMutex m;
    std::vector<std::vector<std::uint64_t>> per_measurement;
    static void tdc(void* p, const zt_tdc_event_t* e, std::uint64_t n) {
        auto* t = static_cast<Times*>(p);
        std::lock_guard<std::mutex> g(t->m);
        for (std::uint64_t i = 0; i < n; ++i) t->per_measurement.back().push_back(e[i].time);
    }
    int open(int dd) {
        return capitest::open_callbacks(dd, *this);
    }
    // Runs `count` measurements one after the other, each once the last has completed.
    void run(int dd, int count) {
        ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
        for (int k = 0; k < count; ++k) {
            {
                std::lock_guard<std::mutex> g(m);
                per_measurement.emplace_back();
            }
            ASSERT_EQ(zt_tdc_start_measure2(dd, 1000), 0);
            ASSERT_TRUE(done.wait_for(static_cast<std::size_t>(k) + 1));
        }
    }
    // Declared before the device's handle: the callback thread may still be in it while the
    // device is released.
    Completions done;
};

// A simulated device of `det_type` over the words of `s` (32 or 64 bits wide).
std::string write_device(const TempDir& dir, const std::string& det_type, const streamgen::StreamBuilder& s,
                         const std::string& tdc = "", int dp_type = 0) {
    dir.write("sim.txt", s.hex_text());
    dir.write("device.ini", "[device]\ndev_count=1\ndet_type=" + det_type +
                                "\n[control]\nSimulation=YES\nReaderPipeSize=1048576\niterations=1\ndpType=" +
                                std::to_string(dp_type) + "\n[TDC]\n"
                                "SimulationDataFile=" + dir.file("sim.txt") + "\n" + tdc);
    return dir.file("device.ini");
}

class CapiDecodingEndsThreads : public ::testing::Test {
protected:
    TempDir work;
    testcap::ScopedCwd cwd{work.path()};
};

// Exposures that close with a full statistics block and no end sign: the loop supplies the end
// at the word after the block and reads that word again, and the gate must judge it first; a
// one-exposure measurement has one exposure, not the next one's begin too.
TEST_F(CapiDecodingEndsThreads, TheWordAfterASuppliedEndAsksTheGateFirst) {
    for (const unsigned bits : {32u, 64u}) {
        SCOPED_TRACE(bits);
        streamgen::StreamBuilder s(bits, true);
        for (unsigned e = 0; e < 3; ++e) {
            s.begin();
            for (unsigned k = 0; k < 4; ++k) s.word(0x00100010u);
            s.sign(11);
            // 64 statistics values: one per 32-bit word, two per 64-bit word.
            for (unsigned k = 0; k < (bits == 64 ? 32u : 64u); ++k) s.word(k + 1);
        }
        TempDir dir;
        const std::string ini = write_device(dir, "2DDLDHR", s, bits == 64 ? "TimeTag=1\nNewSigns=1\n" : "");
        Bounds bounds;
        Completions done;
        {
            Handle h(zt_tdc_init_inifile(ini.c_str()));
            ASSERT_GE(h.dd, 0);
            ASSERT_GE(bounds.open(h.dd), 0);
            ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 1000), 0);
            ASSERT_TRUE(done.wait_for(1));
            EXPECT_EQ(h.release(), 0);
        }
        EXPECT_EQ(done.get(), std::vector<int>{1});
        EXPECT_EQ(bounds.begins.load(), 1);
        EXPECT_EQ(bounds.ends.load(), 1);
    }
}

// The distinct values of each measurement's times, in the order they came (a run of equal
// times is one value).
std::vector<std::vector<std::uint64_t>> runs(const std::vector<std::vector<std::uint64_t>>& per_measurement) {
    std::vector<std::vector<std::uint64_t>> out;
    for (const auto& m : per_measurement) {
        out.emplace_back();
        for (std::uint64_t t : m)
            if (out.back().empty() || out.back().back() != t) out.back().push_back(t);
    }
    return out;
}

// Measurements of one exposure each, one after the other, over a file: each takes the next
// exposure of the file as the decoding reads it, whichever form the file gives its ends.
TEST_F(CapiDecodingEndsThreads, OneExposureMeasurementsTakeTheFilesExposuresInTurn) {
    using V = std::vector<std::uint64_t>;
    const auto hit = [](unsigned t) { return capitest::hit(1, t); };
    struct Row {
        const char* name;
        std::string tdc;
        std::vector<std::uint32_t> words;
        int measurements;
        std::vector<V> want;
    };
    std::vector<Row> rows;
    {
        // Two sub-devices: an exposure is both parts; a start never falls between them.
        Row r{"two sub-devices", "NewSigns=YES\nSubdeviceMask=3\n", {}, 10, {}};
        for (unsigned e = 0; e < 8; ++e)
            for (unsigned sd = 0; sd < 2; ++sd) {
                r.words.insert(r.words.end(), {0xFFFFFFF2u, sd, 0xFFFFFFFCu});
                r.words.insert(r.words.end(), 8, hit(100 * e + 10 * sd));
                r.words.push_back(0xFFFFFFF0u);
            }
        for (unsigned e = 0; e < 10; ++e) r.want.push_back(V{100 * (e % 8), 100 * (e % 8) + 10});
        rows.push_back(r);
    }
    {
        // Exposures closed by a full statistics block and no end sign: the end is supplied.
        Row r{"closing statistics blocks", "", {}, 5, {}};
        for (unsigned e = 0; e < 4; ++e) {
            r.words.insert(r.words.end(), {0xFFFFFFFCu, hit(100 + e), 0xFFFFFFFBu});
            for (unsigned k = 0; k < 64; ++k) r.words.push_back(k + 1);
        }
        r.want = {V{100}, V{101}, V{102}, V{103}, V{100}};
        rows.push_back(r);
    }
    {
        // A block one value short takes the end sign as its last value: the next begin closes
        // the exposure, and the file's only ends are such blocks.
        Row r{"statistics blocks one value short", "", {}, 4, {}};
        for (unsigned e = 0; e < 3; ++e) {
            r.words.insert(r.words.end(), {0xFFFFFFFCu, hit(200 + e), 0xFFFFFFFBu});
            for (unsigned k = 0; k < 63; ++k) r.words.push_back(k + 1);
            r.words.push_back(0xFFFFFFF0u);
        }
        r.want = {V{200}, V{201}, V{202}, V{200}};
        rows.push_back(r);
    }
    for (const Row& r : rows)
        for (const int dp_type : {0, 1}) {
            SCOPED_TRACE(std::string(r.name) + ", dpType " + std::to_string(dp_type));
            TempDir dir;
            capitest::SimSetup setup;
            setup.dp_type = dp_type;
            setup.tdc = r.tdc;
            const std::string ini = capitest::write_sim(dir, setup, r.words);
            for (int run = 0; run < 2; ++run) {  // the same run twice gives the same
                Times times;
                Handle h(zt_tdc_init_inifile(ini.c_str()));
                ASSERT_GE(h.dd, 0);
                ASSERT_GE(times.open(h.dd), 0);
                times.run(h.dd, r.measurements);
                EXPECT_EQ(h.release(), 0);
                EXPECT_EQ(runs(times.per_measurement), r.want) << "run " << run;
            }
        }
}

// A file with end signs but no begin signs, or one whose first word does not convert:
// whatever the pipeline makes of it (the 16-bit re-assembler waits for a begin that never
// comes), a timed measurement completes.
TEST_F(CapiDecodingEndsThreads, ATimedMeasurementCompletesWhateverThePipelineFinds) {
    std::vector<std::uint32_t> words(16, capitest::hit(1, 5));
    words.push_back(0xFFFFFFF0u);
    words.push_back(0xFFFFFFFDu);
    words.insert(words.end(), 2048, 7);
    for (const int dp_type : {0, 1})
        for (const bool converts : {true, false}) {
            SCOPED_TRACE(std::to_string(dp_type) + (converts ? "" : ", a file whose first word does not convert"));
            TempDir dir;
            capitest::SimSetup setup;
            setup.dp_type = dp_type;
            const std::string ini = capitest::write_sim(dir, setup, words);
            if (!converts) dir.write("sim.txt", "0000000g\n");
            Completions done;
            Handle h(zt_tdc_init_inifile(ini.c_str()));
            ASSERT_GE(h.dd, 0);
            ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
            for (int k = 0; k < 2; ++k) {
                ASSERT_EQ(zt_tdc_start_measure2(h.dd, 100), 0);
                ASSERT_TRUE(done.wait_for(static_cast<std::size_t>(k) + 1)) << "measurement " << k;
            }
            EXPECT_EQ(done.get(), (std::vector<int>{1, 1}));
            EXPECT_EQ(h.release(), 0);
        }
}

// A file with end signs but no begin signs: an exposure is under way from the start and from
// every end on, so the pipes hold its buffers before its first event. Exposures of far more
// events than the pipes' cache holds reach a user's callbacks whole, each between its start
// and end of measure, in every pipeline that reads such a stream.
TEST_F(CapiDecodingEndsThreads, ExposuresWithoutBeginSignsReachThePipesWhole) {
    struct Count {
        mt2::EndingMutex m;
        std::vector<std::size_t> events;  // per exposure
        bool in = false;
        int outside = 0;
        static void som(void* p) {
            auto* c = static_cast<Count*>(p);
            std::lock_guard<std::mutex> g(c->m);
            c->outside += c->in;
            c->in = true;
            c->events.push_back(0);
        }
        static void eom(void* p) {
            auto* c = static_cast<Count*>(p);
            std::lock_guard<std::mutex> g(c->m);
            c->outside += !c->in;
            c->in = false;
        }
        void add(std::uint64_t n) {
            std::lock_guard<std::mutex> g(m);
            if (in)
                events.back() += n;
            else
                ++outside;
        }
        static void tdc(void* p, const zt_tdc_event_t*, std::uint64_t n) { static_cast<Count*>(p)->add(n); }
        static void dld(void* p, const zt_dld_event_t*, std::uint64_t n) { static_cast<Count*>(p)->add(n); }
    };
    struct Row {
        const char* det_type;
        int dev_class;
        int dp_type;
        std::uint32_t word;
    };
    const Row rows[] = {
        {"TDC", 1, 0, capitest::hit(1, 300)},
        {"TDC", 0, 1, capitest::hit(1, 300)},
        {"FLIM", 1, 0, capitest::hit(1, 300)},
        {"1DDLD", 1, 0, 0x00100010u},
        {"2DDLD", 1, 0, 0x00100010u},
    };
    constexpr std::size_t kHits = 1000;
    std::vector<std::uint32_t> words;
    for (int e = 0; e < 3; ++e) {
        words.insert(words.end(), kHits, 0);
        words.push_back(0xFFFFFFF0u);
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.det_type) + " dpType " + std::to_string(r.dp_type));
        for (auto& w : words)
            if (w != 0xFFFFFFF0u) w = r.word;
        TempDir dir;
        capitest::SimSetup setup;
        setup.det_type = r.det_type;
        setup.dp_type = r.dp_type;
        setup.dev_class = r.dev_class;
        setup.iterations = 2;
        const std::string ini = capitest::write_sim(dir, setup, words);
        Count count;
        Completions done;
        {
            Handle h(zt_tdc_init_inifile(ini.c_str()));
            ASSERT_GE(h.dd, 0);
            ASSERT_GE(capitest::open_callbacks(h.dd, count), 0);
            ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
            for (int m = 0; m < 2; ++m) {
                ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
                ASSERT_TRUE(done.wait_for(static_cast<std::size_t>(m) + 1)) << "measurement " << m;
            }
            EXPECT_EQ(h.release(), 0);
        }
        EXPECT_EQ(done.get(), (std::vector<int>{1, 1}));
        EXPECT_EQ(count.outside, 0);
        EXPECT_EQ(count.events, std::vector<std::size_t>(4, kHits));
    }
}

// The board keeps the file it opened: removing it, or putting another in its place, changes
// nothing of the replay.
TEST_F(CapiDecodingEndsThreads, TheBoardKeepsTheFileItOpened) {
    for (const int dp_type : {0, 1}) {
        SCOPED_TRACE(dp_type);
        streamgen::StreamBuilder s(32, true);
        for (unsigned e = 0; e < 3; ++e) s.begin().word(capitest::hit(1, 100 + e)).end();
        TempDir dir;
        const std::string ini = write_device(dir, "TDC", s, "", dp_type);
        Times times;
        {
            Handle h(zt_tdc_init_inifile(ini.c_str()));
            ASSERT_GE(h.dd, 0);
            ASSERT_EQ(std::remove(dir.file("sim.txt").c_str()), 0);
            ASSERT_GE(times.open(h.dd), 0);
            times.run(h.dd, 4);
            EXPECT_EQ(h.release(), 0);
        }
        using V = std::vector<std::uint64_t>;
        EXPECT_EQ(times.per_measurement, (std::vector<V>{{100}, {101}, {102}, {100}}));
    }
}

// Runs `measurements` of `exposures` each over `words`, one after the other: the TDC event
// times of each measurement.
std::vector<std::vector<std::uint64_t>> measure_in_turn(const std::string& tdc, int dp_type, int dev_class,
                                                        const std::vector<std::uint32_t>& words, int measurements,
                                                        int exposures) {
    TempDir dir;
    capitest::SimSetup setup;
    setup.dp_type = dp_type;
    setup.dev_class = dev_class;
    setup.iterations = exposures;
    setup.tdc = tdc;
    const std::string ini = capitest::write_sim(dir, setup, words);
    Times times;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    EXPECT_GE(h.dd, 0);
    EXPECT_GE(times.open(h.dd), 0);
    times.run(h.dd, measurements);
    EXPECT_EQ(h.release(), 0);
    return times.per_measurement;
}

}  // namespace

// Words that count in no measurement reach no stage of either pipeline: what the reader read
// past a close (the board delivers it again at the next start) and the words between an end
// and the next begin. The stages that keep state from word to word (the counter-edge time
// extension, the reference channels) then see exactly the words whose events count: the
// measurements one after the other give what the file read through gives, and a word between
// two exposures changes nothing.
TEST_F(CapiDecodingEndsThreads, WordsOutsideAMeasurementReachNoStage) {
    using V = std::vector<std::uint64_t>;
    using W = std::vector<std::uint32_t>;
    const std::string reference = "NewSigns=YES\nReferenceMeasurement=YES\nReferenceChannel0=1\n";
    const auto measure = [](const std::string& tdc, int dp_type, const W& words, int measurements, int exposures) {
        return measure_in_turn(tdc, dp_type, 0, words, measurements, exposures);
    };
    struct Row {
        const char* name;
        std::string tdc;
        std::vector<int> dp_types;
        W words;
        int measurements, exposures;
        W same_as;  // a file that gives the same measurements (empty: `want` is given)
        std::vector<V> want;
    };
    const Row rows[] = {
        // A counter edge after the close would extend the next measurement's times once per
        // pass of the read-ahead.
        {"counter edges, no begin signs", "NewSigns=YES\n", {0, 1}, {0xFFFFFFFAu, 0x00000064u, 0xFFFFFFF5u, 0xFFFFFFF0u},
         2, 1, {}, {V{100}, V{0x10000064u}}},
        // Every exposure starts with no reference time recorded: the read-ahead's reference hit
        // (the first exposure's, delivered again) must not time the second exposure's hit.
        {"reference hits after a close", reference, {1},
         {0xFFFFFFFCu, 0xFFFFFFFAu, 0x10000064u, 0xFFFFFFF0u, 0xFFFFFFFCu, 0xFFFFFFFAu, 0x0000012Cu, 0xFFFFFFF0u}, 2, 1,
         {}, {V{}, V{}}},
        // A reference hit between two exposures of a measurement belongs to neither.
        {"a reference hit between exposures", reference, {0, 1},
         {0xFFFFFFFCu, 0xFFFFFFFAu, 0x10000064u, 0x00000096u, 0xFFFFFFF0u, 0x10001388u, 0xFFFFFFFCu, 0xFFFFFFFAu,
          0x000013ECu, 0xFFFFFFF0u},
         1, 2,
         {0xFFFFFFFCu, 0xFFFFFFFAu, 0x10000064u, 0x00000096u, 0xFFFFFFF0u, 0xFFFFFFFCu, 0xFFFFFFFAu, 0x000013ECu,
          0xFFFFFFF0u},
         {}},
    };
    for (const Row& r : rows)
        for (const int dp_type : r.dp_types) {
            SCOPED_TRACE(std::string(r.name) + ", dpType " + std::to_string(dp_type));
            const auto want =
                r.same_as.empty() ? r.want : measure(r.tdc, dp_type, r.same_as, r.measurements, r.exposures);
            EXPECT_EQ(measure(r.tdc, dp_type, r.words, r.measurements, r.exposures), want);
        }
}

// A begin inside the stream's exposure under way joins it, read through as after a start. The
// file's last exposure has no end: read through, it runs on into the file's first one, whose
// begin joins it and whose end ends it. A measurement interrupted inside that long exposure
// leaves its rest (the first exposure's begin and hits among it) to no measurement; the next
// one takes the long exposure again, whole, not the first exposure's hits as an exposure.
TEST_F(CapiDecodingEndsThreads, ABeginInsideAnExposureJoinsItAfterAStartAsReadThrough) {
    constexpr std::uint32_t kLong = 200000;  // far longer than what the reader reads ahead
    std::vector<std::uint32_t> words{0xFFFFFFFCu};
    for (std::uint32_t k = 0; k < 5; ++k) words.push_back(capitest::hit(1, 100 + k));
    words.insert(words.end(), {0xFFFFFFF0u, 0xFFFFFFFCu});
    for (std::uint32_t k = 0; k < kLong; ++k) words.push_back(capitest::hit(1, 1000 + k % 1000));
    struct Held {
        std::atomic<int> begins{0};
        std::atomic<bool> hold{false}, holding{false};
        std::atomic<std::uint64_t> events{0};
        mt2::EndingMutex m;
        std::vector<std::uint64_t> first_time;  // per exposure
        static void som(void* p) {
            auto* s = static_cast<Held*>(p);
            ++s->begins;
            if (!s->hold.load()) return;
            s->holding.store(true);
            // Until the test interrupts, or a hang's worth of time.
            for (int k = 0; k < 100000 && s->hold.load(); ++k) std::this_thread::sleep_for(std::chrono::microseconds(100));
            s->holding.store(false);
        }
        static void tdc(void* p, const zt_tdc_event_t* e, std::uint64_t n) {
            auto* s = static_cast<Held*>(p);
            std::lock_guard<std::mutex> g(s->m);
            if (s->first_time.size() < static_cast<std::size_t>(s->begins.load())) s->first_time.push_back(e[0].time);
            s->events += n;
        }
    };
    for (const int dp_type : {0, 1}) {
        SCOPED_TRACE("dpType " + std::to_string(dp_type));
        TempDir dir;
        capitest::SimSetup setup;
        setup.dp_type = dp_type;
        setup.dev_class = 0;
        setup.reader_pipe_size = 65536;
        const std::string ini = capitest::write_sim(dir, setup, words);
        Held held;
        Completions done;
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        ASSERT_GE(h.dd, 0);
        ASSERT_GE(capitest::open_callbacks(h.dd, held), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        // The first exposure, whole.
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(done.wait_for(1));
        ASSERT_EQ(held.events.load(), 5u);
        // Interrupted inside the long exposure, while the decoding holds at its begin.
        held.hold.store(true);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(testwait::eventually([&] { return held.holding.load(); }));
        ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
        held.hold.store(false);
        ASSERT_TRUE(done.wait_for(2));
        const std::uint64_t before = held.events.load();
        ASSERT_LT(before - 5, kLong) << "the interrupt came inside the long exposure";
        // The next measurement's exposure is the long one again, joined by the first one.
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(done.wait_for(3));
        EXPECT_EQ(held.events.load() - before, kLong + 5);
        std::lock_guard<std::mutex> g(held.m);
        ASSERT_EQ(held.first_time.size(), 3u);
        EXPECT_EQ(held.first_time[2], 1000u);
        EXPECT_EQ(h.release(), 0);
    }
}

// The counter loop ends exposures on the new end sign only: an exposure the old one
// (0xFFFFFFFF) follows runs on past it, and the begin after it joins it. After an interrupt
// inside that exposure, the next measurement takes the stream's next exposure whole, as read
// through, not the piece from the begin inside it to its end.
TEST_F(CapiDecodingEndsThreads, AfterAnInterruptTheCounterLoopJoinsABeginInsideTheExposureAsReadThrough) {
    constexpr std::uint32_t kLong = 200000;  // far longer than what the reader reads ahead
    struct Row {
        const char* name;
        const char* det_type;
        int dp_type, dev_class;
        std::vector<std::uint32_t> words;
        std::uint64_t first, second;  // the events of the stream's first two exposures
    };
    // A counter word counts its nibbles: 0x1 one event, 0x3 three.
    std::vector<std::uint32_t> counter{0xFFFFFFFCu};
    counter.insert(counter.end(), 5, 0x1u);
    counter.insert(counter.end(), {0xFFFFFFF0u, 0xFFFFFFFCu});
    counter.insert(counter.end(), kLong, 0x1u);
    counter.insert(counter.end(), {0xFFFFFFFFu, 0xFFFFFFFCu});
    counter.insert(counter.end(), 5, 0x3u);
    counter.push_back(0xFFFFFFF0u);
    const Row rows[] = {
        {"counter loop", "COUNTER1", 0, 1, counter, 5, kLong + 15},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        capitest::SimSetup setup;
        setup.det_type = r.det_type;
        setup.dp_type = r.dp_type;
        setup.dev_class = r.dev_class;
        setup.iterations = 2;
        setup.reader_pipe_size = 65536;
        const std::string ini = capitest::write_sim(dir, setup, r.words);
        capitest::HeldCounts held(std::chrono::seconds(10));
        Completions done;
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        ASSERT_GE(h.dd, 0);
        ASSERT_GE(capitest::open_callbacks(h.dd, held), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        // Two exposures, interrupted while the decoding holds at the second one's begin.
        held.hold_at.store(2);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(testwait::eventually([&] { return held.holding.load(); }));
        ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
        held.release.store(true);
        ASSERT_TRUE(done.wait_for(1));
        // The stream's next exposure is the file's first again.
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 1), 1);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(done.wait_for(2));
        std::lock_guard<std::mutex> g(held.m);
        ASSERT_EQ(held.counts.size(), 3u);
        EXPECT_EQ(held.counts[0], r.first);
        EXPECT_LE(held.counts[1], r.second);
        EXPECT_EQ(held.counts[2], r.first);
        EXPECT_EQ(h.release(), 0);
    }
}

// The 16-bit re-assembler (dpType 1 on class 1) rebuilds the old end sign (0xFFFFFFFF without
// new signs) only once the half after it is read. The board delivers the file's end, where that
// sign is, at the end of a read, so a measurement interrupted in the file's last exposure often
// ends right after it: the sign still ends that exposure, for the measurement and for what the
// gate knows of the stream. Whatever the cut, the next measurement's exposure is the one after
// the interrupted measurement's last in the stream (read through, the file's first).
TEST_F(CapiDecodingEndsThreads, AfterInterruptsTheReassemblersNextMeasurementFollowsTheLast) {
    std::vector<std::uint32_t> words{0xFFFFFFFCu};
    words.insert(words.end(), 5, capitest::hit(1, 100));
    words.insert(words.end(), {0xFFFFFFF0u, 0xFFFFFFFCu});
    words.insert(words.end(), 7, capitest::hit(1, 200));
    words.push_back(0xFFFFFFFFu);
    struct Seen {
        mt2::EndingMutex m;
        std::vector<std::uint64_t> first_time;  // per exposure, 0 while it has no event
        static void som(void* p) {
            auto* s = static_cast<Seen*>(p);
            std::lock_guard<std::mutex> g(s->m);
            s->first_time.push_back(0);
        }
        static void tdc(void* p, const zt_tdc_event_t* e, std::uint64_t n) {
            auto* s = static_cast<Seen*>(p);
            std::lock_guard<std::mutex> g(s->m);
            if (n != 0 && !s->first_time.empty() && s->first_time.back() == 0) s->first_time.back() = e[0].time;
        }
        std::size_t exposures() {
            std::lock_guard<std::mutex> g(m);
            return first_time.size();
        }
    };
    TempDir dir;
    capitest::SimSetup setup;
    setup.dp_type = 1;
    setup.dev_class = 1;
    setup.reader_pipe_size = 65536;
    const std::string ini = capitest::write_sim(dir, setup, words);
    Seen seen;
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    ASSERT_GE(h.dd, 0);
    ASSERT_GE(capitest::open_callbacks(h.dd, seen), 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    std::size_t completions = 0;
    int checked = 0;
    for (int cycle = 0; cycle < 30; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 65535), 1);
        const std::size_t before = seen.exposures();
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        const std::size_t some = before + 1 + static_cast<std::size_t>(cycle % 7) * 50;
        ASSERT_TRUE(testwait::eventually([&] { return seen.exposures() >= some; }));
        ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
        ASSERT_TRUE(done.wait_for(++completions));
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 1), 1);
        const std::size_t last = seen.exposures() - 1;
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(done.wait_for(++completions));
        std::lock_guard<std::mutex> g(seen.m);
        ASSERT_EQ(seen.first_time.size(), last + 2);
        if (seen.first_time[last] == 0) continue;  // the interrupt left the last exposure empty
        ++checked;
        EXPECT_EQ(seen.first_time[last + 1], seen.first_time[last] == 100 ? 200u : 100u);
    }
    EXPECT_GT(checked, 0);
    EXPECT_EQ(h.release(), 0);
}

// Exposures that a full statistics block closes, with neither begin nor end signs: after an
// interrupt cut one, the next measurement waits for the stream's next end, which is the one
// supplied after a block, and then takes the file's exposures in turn again, whole.
TEST_F(CapiDecodingEndsThreads, AfterAnInterruptClosingBlocksWithoutSignsStillEndTheExposures) {
    constexpr unsigned kExposures = 6;
    std::vector<std::uint32_t> words;
    for (unsigned e = 0; e < kExposures; ++e) {
        for (unsigned k = 0; k < 20 + 10 * e; ++k) words.push_back(capitest::hit(1, 100 * e + k));
        words.push_back(0xFFFFFFFBu);
        for (std::uint32_t k = 0; k < 64; ++k) words.push_back(k + 1);
    }
    struct Seen {
        std::atomic<bool> hold{false}, holding{false};
        mt2::EndingMutex m;
        std::vector<std::uint64_t> counts;  // events per exposure
        static void som(void* p) {
            auto* s = static_cast<Seen*>(p);
            {
                std::lock_guard<std::mutex> g(s->m);
                s->counts.push_back(0);
            }
            if (!s->hold.load()) return;
            s->holding.store(true);
            for (int k = 0; k < 100000 && s->hold.load(); ++k) std::this_thread::sleep_for(std::chrono::microseconds(100));
            s->holding.store(false);
        }
        static void tdc(void* p, const zt_tdc_event_t*, std::uint64_t n) {
            auto* s = static_cast<Seen*>(p);
            std::lock_guard<std::mutex> g(s->m);
            if (!s->counts.empty()) s->counts.back() += n;
        }
    };
    for (const int dp_type : {0, 1}) {
        SCOPED_TRACE("dpType " + std::to_string(dp_type));
        TempDir dir;
        capitest::SimSetup setup;
        setup.dp_type = dp_type;
        setup.dev_class = 0;
        setup.iterations = 2;
        setup.reader_pipe_size = 65536;
        setup.tdc = "NewSigns=YES\n";
        const std::string ini = capitest::write_sim(dir, setup, words);
        Seen seen;
        Completions done;
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        ASSERT_GE(h.dd, 0);
        ASSERT_GE(capitest::open_callbacks(h.dd, seen), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        std::size_t completions = 0;
        const auto measure = [&] {
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            ASSERT_TRUE(done.wait_for(++completions));
        };
        measure();
        // A measurement of many exposures, interrupted while the decoding holds at its first
        // one: the reader has read far ahead, and the measurement ends where the board stopped.
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 65535), 1);
        seen.hold.store(true);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(testwait::eventually([&] { return seen.holding.load(); }));
        ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
        seen.hold.store(false);
        ASSERT_TRUE(done.wait_for(++completions));
        std::size_t interrupted_end;
        {
            std::lock_guard<std::mutex> g(seen.m);
            interrupted_end = seen.counts.size();
        }
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 2), 1);
        for (int k = 0; k < 4; ++k) measure();
        std::lock_guard<std::mutex> g(seen.m);
        ASSERT_EQ(seen.counts.size(), interrupted_end + 8);
        EXPECT_EQ(std::vector<std::uint64_t>(seen.counts.begin(), seen.counts.begin() + 2),
                  (std::vector<std::uint64_t>{20, 30}));
        // After the interrupt: whole exposures of the file, one after the other.
        const std::uint64_t first = seen.counts[interrupted_end];
        ASSERT_TRUE(first >= 20 && first < 20 + 10 * kExposures && first % 10 == 0) << first;
        for (std::size_t k = 0; k < 8; ++k)
            EXPECT_EQ(seen.counts[interrupted_end + k], 20 + 10 * (((first - 20) / 10 + k) % kExposures)) << k;
        EXPECT_EQ(h.release(), 0);
    }
}

// The same on device class 1, whose configurable pipeline rebuilds the words from 16-bit halves
// and opens exposures at begin signs only: neither the halves the re-assembler holds at a close
// nor the words after it or between two exposures reach a stage. The board's old end sign is
// rebuilt only once the half after it is read, so the measurement closes inside the next word:
// the next measurement still takes that word whole.
TEST_F(CapiDecodingEndsThreads, WordsOutsideAMeasurementReachNoStageOfThe16BitReassembler) {
    using V = std::vector<std::uint64_t>;
    using W = std::vector<std::uint32_t>;
    const std::string reference = "NewSigns=YES\nReferenceMeasurement=YES\nReferenceChannel0=1\n";
    struct Row {
        const char* name;
        std::string tdc;
        W words;
        int measurements, exposures;
        std::vector<V> want;
    };
    const Row rows[] = {
        {"counter edges", "NewSigns=YES\n", {0xFFFFFFFCu, 0xFFFFFFFAu, 0xFFFFFFF5u, 0x00000064u, 0xFFFFFFF0u}, 3, 1,
         {V{0x10000064u}, V{0x10000064u}, V{0x10000064u}}},
        {"reference hits after a close", reference,
         {0xFFFFFFFCu, 0xFFFFFFFAu, 0x10000064u, 0xFFFFFFF0u, 0xFFFFFFFCu, 0xFFFFFFFAu, 0x0000012Cu, 0xFFFFFFF0u}, 2, 1,
         {V{}, V{}}},
        {"a reference hit between exposures", reference,
         {0xFFFFFFFCu, 0xFFFFFFFAu, 0x10000064u, 0x00000096u, 0xFFFFFFF0u, 0x10001388u, 0xFFFFFFFCu, 0xFFFFFFFAu,
          0x000013ECu, 0xFFFFFFF0u},
         1, 2, {V{50}}},
        {"old end signs", "", {0xFFFFFFFCu, 0x00000064u, 0xFFFFFFFFu, 0xFFFFFFFCu, 0x000000C8u, 0xFFFFFFFFu}, 4, 1,
         {V{100}, V{200}, V{100}, V{200}}},
        {"escape halves between exposures", "NewSigns=YES\n",
         {0xFFFFFFFCu, 0x00000064u, 0xFFFFFFF0u, 0xFFFCFFFFu, 0xFFFFFFFCu, 0x000000C8u, 0xFFFFFFF0u}, 3, 1,
         {V{100}, V{200}, V{100}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(measure_in_turn(r.tdc, 1, 1, r.words, r.measurements, r.exposures), r.want);
    }
}
