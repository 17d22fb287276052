// A simulated recording whose exposures the decoding never ends, seen from a user's program:
// the board's timer (or an interrupt) ends them. The board replays the file as fast as the
// reader reads it, far ahead of the decoding, so the end falls where the decoding stands: a
// short measurement completes soon after its time or its interrupt, and what the reader read
// ahead never becomes frames the pipes keep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/capture.h"
#include "support/exposure_log.h"
#include "support/sim_device.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

// Holds the decoding in the measurement's first start of measure until released, so that the
// reader fills its pipe with passes of the file meanwhile.
struct Hold {
    std::atomic<bool> held{true};
    std::atomic<bool> holding{false};
    static void som(void* p) {
        auto* h = static_cast<Hold*>(p);
        if (!h->held.load()) return;
        h->holding.store(true);
        while (h->held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        h->holding.store(false);
    }
};

// Reads the camera-frame pipe as a user's program does, counting the frames.
struct FrameReader {
    FrameReader(int dd, int pipe)
        : thread([this, dd, pipe] {
              void* buf = nullptr;
              while (!stop.load()) {
                  const int rc = zt_pipe_read2(dd, pipe, &buf, 20);
                  if (rc >= 0) frames.fetch_add(1);
                  else if (rc != -17) break;
              }
          }) {}
    ~FrameReader() {
        stop.store(true);
        thread.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    std::thread thread;
};

class CapiTimedReplayThreads : public ::testing::Test {
protected:
    TempDir work;
    testcap::ScopedCwd cwd{work.path()};
};

// A camera exposure of one frame that the camera loop never ends: its end is an old-style sign,
// which is empty with new signs. A reader pipe of 32 MiB holds nearly a million passes of it.
TEST_F(CapiTimedReplayThreads, AnEndlessCameraFileEndsWhereTheDecodingStands) {
    const std::string file = capitest::hex_words(
        {0xFFFFFFFCu, 0xFFFFFFF6u, 0x00000001u, 0xFFFFFFF7u, 0x01020304u, 0xFFFFFFF9u, 0xFFFFFFF8u, 0x00000001u,
         0xFFFFFFFFu});
    const auto limit = testwait::kHang;
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "10 ms");
        TempDir dir;
        dir.write("sim.txt", file);
        dir.write("device.ini", "[device]\ndev_count=1\ndet_type=SRM\n[control]\nSimulation=YES\n"
                                "ReaderPipeSize=33554432\ndpType=0\niterations=1\n[TDC]\nNewSigns=YES\n"
                                "SimulationDataFile=" +
                                    dir.file("sim.txt") + "\n");
        Hold hold;
        Completions done;
        Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
        ASSERT_GE(h.dd, 0);
        const int frames_pipe = zt_pipe_open2(h.dd, CAM_FRAMES, nullptr);
        ASSERT_GE(frames_pipe, 0);
        zt_pipe_callbacks cbs{};
        cbs.priv = &hold;
        cbs.start_of_measure = &Hold::som;
        zt_pipe_callback_params_t params{&cbs};
        ASSERT_GE(zt_pipe_open2(h.dd, USER_CALLBACKS, &params), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        {
            FrameReader reader(h.dd, frames_pipe);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, interrupted ? 3600000 : 10), 0);
            ASSERT_TRUE(testwait::eventually([&] { return hold.holding.load(); }, limit));
            // The reader fills its pipe while the decoding holds.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            hold.held.store(false);
            if (interrupted) {
                // Three frames: the decoding has found the file without ends (two passes) and told
                // the control thread before the interrupt reaches it.
                ASSERT_TRUE(testwait::eventually([&] { return reader.frames.load() >= 3; }, limit));
                ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
            }
            ASSERT_TRUE(testwait::eventually([&] { return !done.get().empty(); }, limit))
                << "no completion; " << reader.frames.load() << " frames so far";
            EXPECT_EQ(done.get().front(), interrupted ? ZT_COMPLETE_INTERRUPTED : ZT_COMPLETE_FINISHED);
            // Far fewer frames than the nearly a million passes the pipe holds: only those of the
            // exposure's 10 ms of words delivered (the board is read at the decoding's pace, some
            // ten thousand frames) and none of what was read past its end.
            EXPECT_LT(reader.frames.load(), 100000);
        }
        // The next measurement takes the file again, and ends as soon.
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
        ASSERT_TRUE(testwait::eventually([&] { return done.get().size() >= 2; }, limit));
        EXPECT_EQ(h.release(), 0);
    }
}

// Every exposure a user's callbacks saw, and what the tests ask of it.
struct Exposures : capitest::ExposureLog {
    std::size_t count() { return take().size(); }
    std::vector<std::uint64_t> exposure(std::size_t k) {
        const std::vector<Exposure> all = take();
        return k < all.size() ? all[k].events : std::vector<std::uint64_t>{};
    }
    std::vector<std::uint64_t> last() {
        const std::vector<Exposure> all = take();
        return all.empty() ? std::vector<std::uint64_t>{} : all.back().events;
    }
};

// A recording cut off inside its last statistics block: one exposure with its signs, then the
// block's sign and ten of its values. Read through, the block takes the words of the next passes
// as its values until it is full, so passes go by without an end and the decoding finds the file
// without ends in that measurement; after a start the block is gone and the exposure's own end
// ends it again.
std::vector<std::uint32_t> recording_cut_in_a_block(std::uint32_t data, unsigned hits, unsigned values = 10) {
    std::vector<std::uint32_t> w{0xFFFFFFFCu};
    for (unsigned k = 0; k < hits; ++k) w.push_back(data + k);
    w.push_back(0xFFFFFFF0u);
    w.push_back(0xFFFFFFFBu);
    for (unsigned k = 0; k < values; ++k) w.push_back(0x00000500u + k);
    return w;
}

// A simulated device replaying `words` in 32-bit words, or as 64-bit ones (`bits` 64: a sign's
// high half is all ones, a value's zero; tokens of 16 digits); answers its ini file's path.
std::string write_words_of_width(const TempDir& dir, capitest::SimSetup setup, unsigned bits,
                                 const std::vector<std::uint32_t>& words) {
    if (bits != 64) return capitest::write_sim(dir, setup, words);
    setup.tdc = "TimeTag=1\nNewSigns=1\n";
    std::string text;
    char token[24];
    for (const std::uint32_t w : words) {
        std::snprintf(token, sizeof token, "%08X%08X\n", (w & 0xFFFFFFF0u) == 0xFFFFFFF0u ? 0xFFFFFFFFu : 0u, w);
        text += token;
    }
    return capitest::write_sim_text(dir, setup, text);
}

// A pipeline reading a recording cut in a block, as a row of the tests below names it.
struct CutRecordingRow {
    const char* det_type;
    unsigned bits;
    int dp_type;
    int dev_class;
    std::uint32_t data;
};

// Measurements of `exposures` exposures each with an hour's timer, one after the other on one
// device that replays the recording cut in a block (`values` block values a pass, in
// `row.bits`-bit words): each must complete, by the stream's own ends and the board's timer alone
// (`hang` says what a hang would mean). `all` gets the exposures the pipes handed over, in turn.
void measure_cut_recording(const CutRecordingRow& row, unsigned hits, unsigned values, int exposures, int measurements,
                           const char* hang, std::vector<capitest::ExposureLog::Exposure>& all) {
    SCOPED_TRACE(std::string(row.det_type) + " " + std::to_string(row.bits) + " bits, dpType " +
                 std::to_string(row.dp_type) + ", class " + std::to_string(row.dev_class));
    TempDir dir;
    capitest::SimSetup setup;
    setup.det_type = row.det_type;
    setup.dp_type = row.dp_type;
    setup.dev_class = row.dev_class;
    setup.reader_pipe_size = 65536;
    const std::string ini = write_words_of_width(dir, setup, row.bits, recording_cut_in_a_block(row.data, hits, values));
    Exposures seen;
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    ASSERT_GE(h.dd, 0);
    ASSERT_GE(seen.open(h.dd), 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, exposures), 1);
    for (int m = 1; m <= measurements; ++m) {
        SCOPED_TRACE("measurement " + std::to_string(m));
        seen.next_measurement();
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(done.wait_for(static_cast<std::size_t>(m))) << hang;
        EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
    }
    EXPECT_EQ(h.release(), 0);
    all = seen.take();
}

// The finding that a file has no ends is the measurement's that made it: after a measurement
// whose second exposure the board's timer ended, the next measurements take the file's exposure
// ended by its own end (the timer, an hour, would never end it), on every pipeline.
TEST_F(CapiTimedReplayThreads, AfterATimedMeasurementTheFilesEndsEndItsExposuresAgain) {
    struct Case {
        const char* det_type;
        int dp_type;
        int dev_class;
        std::uint32_t data;
    };
    const Case cases[] = {
        {"TDC", 0, 0, capitest::hit(1, 0x100)},
        {"TDC", 1, 0, capitest::hit(1, 0x100)},
        {"2DDLDHR", 0, 1, capitest::hit(1, 0x100)},
        {"COUNTER1", 0, 1, 0x00000001u},
    };
    constexpr unsigned kHits = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.det_type) + " dpType " + std::to_string(c.dp_type));
        TempDir dir;
        capitest::SimSetup setup;
        setup.det_type = c.det_type;
        setup.dp_type = c.dp_type;
        setup.dev_class = c.dev_class;
        setup.reader_pipe_size = 65536;
        const std::string ini = capitest::write_sim(dir, setup, recording_cut_in_a_block(c.data, kHits));
        Exposures seen;
        Completions done;
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        ASSERT_GE(h.dd, 0);
        ASSERT_GE(seen.open(h.dd), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        // The file's exposure, then one the timer ends: the block swallowed the passes after it.
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 2), 1);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 20), 0);
        ASSERT_TRUE(done.wait_for(1));
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 1), 1);
        for (std::size_t m = 2; m <= 3; ++m) {
            SCOPED_TRACE("measurement " + std::to_string(m));
            const std::size_t before = seen.count();
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            ASSERT_TRUE(done.wait_for(m)) << "the file's end ended nothing";
            EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
            ASSERT_EQ(seen.count(), before + 1);
            if (std::string(c.det_type) == "TDC") {
                EXPECT_EQ(seen.last().size(), kHits);
            }
        }
        EXPECT_EQ(h.release(), 0);
    }
}

// A block that swallows a whole pass of the file makes the measurement timed where a pipeline
// has an exposure under way through it (one a block opens): the board's timer ends its exposures
// from there on, the first of them begun where the pass was found without an end. The stream's
// own ends end them as well: the end the decoding supplies after the full block ends that timed
// exposure, and the file's exposures after it, whose ends come only every few passes, are read
// by their own ends. A pipeline that waits for the file's begin through the pass finds nothing:
// the begin comes after it. So measurements of six exposures complete with an hour's timer,
// each exposure the file's or the one the block ended, on every pipeline.
TEST_F(CapiTimedReplayThreads, TheStreamsOwnEndsEndTimedExposuresToo) {
    const CutRecordingRow rows[] = {
        {"2DDLDHR", 32, 0, 1, capitest::hit(1, 0x100)}, {"2DDLDHR", 64, 0, 1, capitest::hit(1, 0x100)},
        {"COUNTER1", 32, 0, 1, 0x00000001u},           {"SRM", 32, 0, 1, 0x00000000u},
        {"TDC", 32, 0, 1, capitest::hit(1, 0x100)},     {"TDC", 32, 1, 0, capitest::hit(1, 0x100)},
        {"TDC", 32, 1, 1, capitest::hit(1, 0x100)},
    };
    constexpr unsigned kHits = 7;
    constexpr int kExposures = 6, kMeasurements = 2;
    for (const CutRecordingRow& c : rows) {
        // A 64-bit word of a block carries two values: eleven words after the block's sign make
        // its 32 words end with the pass after next, before that pass's begin, as the 64 values
        // of 32-bit words end before a begin too.
        std::vector<capitest::ExposureLog::Exposure> all;
        measure_cut_recording(c, kHits, c.bits == 64 ? 11 : 10, kExposures, kMeasurements,
                              "an end of the stream's ended no timed exposure", all);
        ASSERT_EQ(all.size(), static_cast<std::size_t>(kExposures * kMeasurements));
        if (std::string(c.det_type) == "TDC") {
            // Each measurement waits for the file's begin, after its start and between its
            // exposures alike (the block after an end swallows a pass while it waits, which
            // tells nothing: the begin comes after it), so every exposure is the file's, whole,
            // never two passes' hits in one; every pipeline reads the file alike.
            std::vector<std::size_t> sizes;
            for (const auto& e : all) sizes.push_back(e.events.size());
            EXPECT_EQ(sizes, std::vector<std::size_t>(kExposures * kMeasurements, kHits));
        }
    }
}

// A timed measurement of the configurable pipeline takes the same words from the 16-bit halves of
// device class 1 as from the words of class 0: every end sign, the one right after a full
// statistics block too, passes both unpackers alike, and the gate alone decides what it ends. A
// pass of the file: a begin, two hits A, a full block, its end, three hits X, and a block cut
// short whose values run on over the next pass's begin and hits up to its block sign. Read
// through, no pass after the first closes an exposure: the second exposure is timed, and in it
// each end follows a full block directly.
TEST_F(CapiTimedReplayThreads, ATimedMeasurementTakesTheSameWordsOnDeviceClasses0And1) {
    std::vector<std::uint32_t> words{0xFFFFFFFCu, capitest::hit(1, 0x100), capitest::hit(1, 0x100), 0xFFFFFFFBu};
    for (std::uint32_t k = 0; k < 64; ++k) words.push_back(0x00000600u + k);
    words.push_back(0xFFFFFFF0u);
    for (int k = 0; k < 3; ++k) words.push_back(capitest::hit(2, 0x200));
    words.push_back(0xFFFFFFFBu);
    for (std::uint32_t k = 0; k < 61; ++k) words.push_back(0x00000700u + k);
    std::set<std::uint64_t> taken[2];
    for (const int dev_class : {0, 1}) {
        SCOPED_TRACE("class " + std::to_string(dev_class));
        TempDir dir;
        capitest::SimSetup setup;
        setup.dp_type = 1;
        setup.dev_class = dev_class;
        setup.tdc = "NewSigns=YES\n";
        setup.reader_pipe_size = 65536;
        const std::string ini = capitest::write_sim(dir, setup, words);
        Exposures seen;
        Completions done;
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        ASSERT_GE(h.dd, 0);
        ASSERT_GE(seen.open(h.dd), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 2), 1);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 20), 0);
        ASSERT_TRUE(done.wait_for(1));
        EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
        EXPECT_EQ(h.release(), 0);
        for (const auto& e : seen.take()) taken[dev_class].insert(e.events.begin(), e.events.end());
    }
    EXPECT_EQ(taken[1], taken[0]);
}

// Files without ends (hits only; a begin, then hits; the begins of two sub-devices, then hits),
// measured again and again on one device: each measurement finds the file without ends anew and
// completes by the board's timer with the exposures it asked for, also where the stream's
// exposure begun in an earlier measurement never ended.
TEST_F(CapiTimedReplayThreads, EachMeasurementOfAFileWithoutEndsIsTimedAnew) {
    std::vector<std::uint32_t> hits;
    for (std::uint32_t k = 0; k < 64; ++k) hits.push_back(capitest::hit(k % 4, 10 + k));
    std::vector<std::uint32_t> begun{0xFFFFFFFCu};
    begun.insert(begun.end(), hits.begin(), hits.end());
    std::vector<std::uint32_t> two{0xFFFFFFF2u, 0, 0xFFFFFFFCu, 0xFFFFFFF2u, 1, 0xFFFFFFFCu};
    for (std::uint32_t b = 0; b < 4; ++b) {
        two.push_back(0xFFFFFFF2u);
        two.push_back(b % 2);
        two.insert(two.end(), hits.begin(), hits.end());
    }
    struct Case {
        const char* what;
        const std::vector<std::uint32_t>* words;
        std::string tdc;
    };
    const Case cases[] = {
        {"hits only", &hits, ""},
        {"a begin, then hits", &begun, ""},
        {"two sub-devices' begins, then hits", &two, "SubdeviceMask=3\n"},
    };
    constexpr int kExposures = 2, kMeasurements = 3;
    for (const Case& c : cases)
        for (const int dp_type : {0, 1})
            for (const int dev_class : {0, 1}) {
                SCOPED_TRACE(std::string(c.what) + ", dpType " + std::to_string(dp_type) + ", class " +
                             std::to_string(dev_class));
                TempDir dir;
                capitest::SimSetup setup;
                setup.dp_type = dp_type;
                setup.dev_class = dev_class;
                setup.tdc = c.tdc;
                setup.reader_pipe_size = 65536;
                const std::string ini = capitest::write_sim(dir, setup, *c.words);
                Exposures seen;
                Completions done;
                Handle h(zt_tdc_init_inifile(ini.c_str()));
                ASSERT_GE(h.dd, 0);
                ASSERT_GE(seen.open(h.dd), 0);
                ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
                ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, kExposures), 1);
                for (int m = 1; m <= kMeasurements; ++m) {
                    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 20), 0);
                    ASSERT_TRUE(done.wait_for(static_cast<std::size_t>(m))) << "measurement " << m;
                    ASSERT_EQ(seen.count(), static_cast<std::size_t>(kExposures * m)) << "measurement " << m;
                    // Hits only, on a pipeline that reads them as one exposure: each measurement
                    // judges the file anew from where the last one ended, so its first exposure
                    // holds at least the whole pass before the finding.
                    if (c.words == &hits && (dp_type == 0 || dev_class == 0)) {
                        EXPECT_GE(seen.exposure(kExposures * (m - 1)).size(), hits.size()) << "measurement " << m;
                    }
                }
                EXPECT_EQ(done.get(), std::vector<int>(kMeasurements, ZT_COMPLETE_FINISHED));
                EXPECT_EQ(h.release(), 0);
            }
}

}  // namespace

namespace {

// A recording without any sign, each hit told apart by its time: hit k at time 0x100 + k.
constexpr std::uint32_t kSignlessHits = 5000;
std::vector<std::uint32_t> signless_recording() {
    std::vector<std::uint32_t> w;
    for (std::uint32_t k = 0; k < kSignlessHits; ++k) w.push_back(capitest::hit(1, 0x100 + k));
    return w;
}

// Where the events of measurements one after the other break the recording's order: each
// event is the hit after the one before it, the recording replayed endlessly. Empty when they
// keep it, else the first break.
std::string signless_order_fault(const std::vector<capitest::ExposureLog::Exposure>& seen) {
    bool first = true;
    std::uint64_t last = 0;
    int last_measurement = 0;
    for (std::size_t i = 0; i < seen.size(); ++i)
        for (std::size_t j = 0; j < seen[i].events.size(); ++j) {
            const std::uint64_t v = seen[i].events[j];
            if (!first && v != (last + 1 - 0x100) % kSignlessHits + 0x100)
                return "exposure " + std::to_string(i) + " (measurement " + std::to_string(seen[i].measurement) +
                       "), event " + std::to_string(j) + ": hit " + std::to_string(v - 0x100) + " after hit " +
                       std::to_string(last - 0x100) + " (measurement " + std::to_string(last_measurement) + ")";
            first = false;
            last = v;
            last_measurement = seen[i].measurement;
        }
    return "";
}

}  // namespace

namespace {

// A recording without any sign, measured in turn by timed measurements and interrupted ones (an
// interrupt right after the start, before the decoding has read a pass and found the recording
// without ends, and one after the decoding held in the start of measure while the reader read
// ahead): each measurement goes on with the hit after the last one the measurement before took,
// on every pipeline.
TEST_F(CapiTimedReplayThreads, ARecordingWithoutSignsGoesOnAfterTheLastHitTaken) {
    struct Case {
        int dp_type;
        int dev_class;
    };
    const Case cases[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    enum class Ending { kTimed, kInterruptAtOnce, kInterruptAfterHold };
    const Ending plan[] = {Ending::kInterruptAtOnce, Ending::kTimed,           Ending::kInterruptAtOnce,
                           Ending::kInterruptAfterHold, Ending::kInterruptAtOnce, Ending::kTimed,
                           Ending::kInterruptAfterHold, Ending::kTimed};
    for (const Case& c : cases) {
        SCOPED_TRACE("dpType " + std::to_string(c.dp_type) + ", class " + std::to_string(c.dev_class));
        TempDir dir;
        capitest::SimSetup setup;
        setup.dp_type = c.dp_type;
        setup.dev_class = c.dev_class;
        setup.reader_pipe_size = 65536;
        const std::string ini = capitest::write_sim(dir, setup, signless_recording());
        struct Held : capitest::ExposureLog {
            std::atomic<bool> hold{false};
            void began(int) override {
                if (hold.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        } seen;
        Completions done;
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        ASSERT_GE(h.dd, 0);
        ASSERT_GE(seen.open(h.dd), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        std::size_t completions = 0;
        for (const Ending e : plan) {
            seen.next_measurement();
            SCOPED_TRACE("measurement " + std::to_string(seen.measurement));
            seen.hold.store(e == Ending::kInterruptAfterHold);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, e == Ending::kTimed ? 20 : 3600000), 0);
            if (e == Ending::kInterruptAfterHold) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (e != Ending::kTimed) {
                ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
            }
            ASSERT_TRUE(done.wait_for(++completions));
            EXPECT_EQ(done.last(), e == Ending::kTimed ? ZT_COMPLETE_FINISHED : ZT_COMPLETE_INTERRUPTED);
        }
        EXPECT_EQ(h.release(), 0);
        EXPECT_EQ(seen.outside, 0);
        EXPECT_EQ(signless_order_fault(seen.take()), "");
    }
}

}  // namespace

namespace {

// Interrupted measurements of a recording with end signs and no begin sign: the exposure the
// interrupt ends holds the words after the last end the measurement read; an interrupt opens
// no exposure it then ends empty.
TEST_F(CapiTimedReplayThreads, AnInterruptEndsNoEmptyExposure) {
    struct Case {
        const char* det_type;
        int dp_type;
        int dev_class;
    };
    // The pipelines that read such a file by its ends and hand its hits to the callbacks as
    // events (the camera loop makes frames of its words, not events).
    const Case cases[] = {{"TDC", 0, 0}, {"TDC", 0, 1}, {"TDC", 1, 0}, {"TDC", 1, 1}, {"2DDLDHR", 0, 1}, {"COUNTER1", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.det_type) + ", dpType " + std::to_string(c.dp_type) + ", class " +
                     std::to_string(c.dev_class));
        const bool counter = std::string(c.det_type) == "COUNTER1";
        // Periods of 128 words, an end sign in the middle of each: the board delivers blocks of
        // 128 words and the interrupt's end follows a whole block, so no end sign is the last
        // word before it.
        std::vector<std::uint32_t> words;
        for (std::uint32_t k = 0; k < 12; ++k)
            for (std::uint32_t i = 0; i < 128; ++i)
                words.push_back(i == 63 ? 0xFFFFFFF0u : counter ? 0x00000001u : capitest::hit(1, 0x100 + k));
        TempDir dir;
        capitest::SimSetup setup;
        setup.det_type = c.det_type;
        setup.dp_type = c.dp_type;
        setup.dev_class = c.dev_class;
        setup.tdc = "NewSigns=YES\n";
        setup.reader_pipe_size = 65536;
        const std::string ini = capitest::write_sim(dir, setup, words);
        struct Held : capitest::ExposureLog {
            std::atomic<int> hold_ms{0};
            void began(int) override {
                if (const int ms = hold_ms.exchange(0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
        } seen;
        Completions done;
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        ASSERT_GE(h.dd, 0);
        ASSERT_GE(seen.open(h.dd), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 65535), 1);
        for (std::size_t m = 1; m <= 6; ++m) {
            seen.next_measurement();
            // The decoding held in the first exposure while the board reads ahead, or not.
            seen.hold_ms.store(m % 2 ? 0 : static_cast<int>(10 * m));
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            // At once (before the decoding read a whole pass), or later.
            if (m > 2) std::this_thread::sleep_for(std::chrono::milliseconds(2 * m));
            ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
            ASSERT_TRUE(done.wait_for(m));
        }
        EXPECT_EQ(h.release(), 0);
        const auto all = seen.take();
        for (std::size_t i = 0; i < all.size(); ++i) {
            const bool last_of_measurement = i + 1 == all.size() || all[i + 1].measurement != all[i].measurement;
            if (last_of_measurement) {
                EXPECT_FALSE(all[i].events.empty())
                    << "measurement " << all[i].measurement << " ends with an empty exposure";
            }
            // The file's ends end every exposure, after an interrupt too: none is one the board's
            // timer ends that holds passes of the file (a file exposure is 127 hits).
            if (std::string(c.det_type) == "TDC") {
                EXPECT_LE(all[i].events.size(), 127u) << "measurement " << all[i].measurement;
            }
        }
    }
}

}  // namespace

namespace {

// Timed exposures of a recording without any sign that is slow to decode (a counter word of
// many counts): the reader waits on a full pipe far longer than an exposure's time. The board's
// timer runs in wall time from an exposure's first word and ends none with no word delivered
// since the last, so each exposure of a measurement holds words and none is empty. With a reader pipe that holds many exposures'
// words, the decoding is several exposures behind the board when the measurement's last end
// comes (the timer's, or an interrupt's): the exposures whose ends it has not read yet keep
// their words all the same.
TEST_F(CapiTimedReplayThreads, EveryTimedExposureHoldsTheWordsOfItsTime) {
    // The events of each exposure, counted only: an exposure holds millions.
    struct Counts {
        mt2::EndingMutex m;
        std::vector<std::uint64_t> events;
        bool in_exposure = false;
        static void som(void* p) {
            auto* c = static_cast<Counts*>(p);
            std::lock_guard<std::mutex> g(c->m);
            c->events.push_back(0);
            c->in_exposure = true;
        }
        static void eom(void* p) {
            auto* c = static_cast<Counts*>(p);
            std::lock_guard<std::mutex> g(c->m);
            c->in_exposure = false;
        }
        static void tdc(void* p, const zt_tdc_event_t*, std::uint64_t n) {
            auto* c = static_cast<Counts*>(p);
            std::lock_guard<std::mutex> g(c->m);
            if (c->in_exposure) c->events.back() += n;
        }
        std::size_t begun() {
            std::lock_guard<std::mutex> g(m);
            return events.size();
        }
    };
    struct Case {
        unsigned long pipe;
        bool interrupted;
        int measurements;
        int ms;
    };
    const Case cases[] = {{65536, false, 3, 2}, {2u << 20, false, 1, 1}, {2u << 20, true, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pipe) + " bytes of reader pipe, " + (c.interrupted ? "interrupted" : "timed"));
        Counts counts;
        TempDir dir;
        capitest::SimSetup setup;
        setup.det_type = "COUNTER1";
        setup.reader_pipe_size = c.pipe;
        // 56 counts a word: the decoding of a full pipe takes longer than an exposure's time.
        const std::string ini = capitest::write_sim(dir, setup, std::vector<std::uint32_t>(3000, 0x77777777u));
        const int exposures = c.interrupted ? 1000 : 3;
        Completions done;
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        ASSERT_GE(h.dd, 0);
        zt_pipe_callbacks cbs{};
        cbs.priv = &counts;
        cbs.start_of_measure = &Counts::som;
        cbs.end_of_measure = &Counts::eom;
        cbs.tdc_event = &Counts::tdc;
        zt_pipe_callback_params_t params{&cbs};
        ASSERT_GE(zt_pipe_open2(h.dd, USER_CALLBACKS, &params), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, exposures), 1);
        for (int m = 1; m <= c.measurements; ++m) {
            const std::size_t before = counts.begun();
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, c.ms), 0);
            if (c.interrupted) {
                // Once the decoding is in the measurement's third exposure, the board is further
                // ahead still.
                ASSERT_TRUE(testwait::eventually([&] { return counts.begun() >= before + 3; }));
                ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
            }
            ASSERT_TRUE(done.wait_for(static_cast<std::size_t>(m)));
            EXPECT_EQ(done.last(), c.interrupted ? ZT_COMPLETE_INTERRUPTED : ZT_COMPLETE_FINISHED);
        }
        EXPECT_EQ(h.release(), 0);
        if (!c.interrupted) {
            ASSERT_EQ(counts.events.size(), static_cast<std::size_t>(exposures * c.measurements));
        }
        std::string sizes;
        for (std::uint64_t n : counts.events) sizes += " " + std::to_string(n);
        for (std::uint64_t n : counts.events) EXPECT_NE(n, 0u) << "events per exposure:" << sizes;
    }
}

}  // namespace

namespace {

// The recording cut in a block, its block values so many that every block ends inside the next
// pass but one, after that pass's begin and before its block sign: as the pipeline reads it, no
// pass after the first brings a begin, and each brings an end. A measurement waits for a begin
// that never comes, after a start or, where it began at the file's own begin, after its first
// exposure; it finds the recording without begins, and the board's timer begins its exposures,
// which the stream's ends (and the ends after full blocks) end. A block of 64-bit words holds 32
// values, one of 32-bit words 64.
std::vector<CutRecordingRow> swallowed_begin_rows() {
    return {
        {"2DDLDHR", 64, 0, 1, capitest::hit(1, 0x100)},
        {"2DDLDHR", 32, 0, 1, capitest::hit(1, 0x100)},
        {"COUNTER1", 32, 0, 1, 0x00000001u},
        {"SRM", 32, 0, 1, 0x00000000u},
        {"TDC", 32, 0, 0, capitest::hit(1, 0x100)},
        {"TDC", 32, 0, 1, capitest::hit(1, 0x100)},
        {"TDC", 32, 1, 0, capitest::hit(1, 0x100)},
        {"TDC", 32, 1, 1, capitest::hit(1, 0x100)},
    };
}

TEST_F(CapiTimedReplayThreads, AWaitForABeginThatEveryBlockSwallowsEnds) {
    constexpr unsigned kHits = 7;
    constexpr int kExposures = 3, kMeasurements = 3;
    for (const CutRecordingRow& c : swallowed_begin_rows()) {
        // A pass is the begin, the hits, the end, the block sign and the values: 10 values of
        // 64-bit words end a block of 32 at the 31st word after its sign (the next pass's first
        // hit), 12 of 32-bit words a block of 64 at the 57th (the first hit two passes on).
        std::vector<capitest::ExposureLog::Exposure> all;
        measure_cut_recording(c, kHits, c.bits == 64 ? 10 : 12, kExposures, kMeasurements,
                              "the measurement waits for a begin forever", all);
        EXPECT_EQ(all.size(), static_cast<std::size_t>(kExposures * kMeasurements));
    }
}

}  // namespace

namespace {

// A timed measurement with a slow consumer: a tdc_event callback that sleeps 10 us a call over a
// recording of hits only. The board's timer runs in wall time from an exposure's first word, as
// a board's does while its reader keeps it waiting, so the measurement ends about its time after
// its first word, plus the decoding of what the board had delivered by then (the reader reads
// it 64 KiB ahead). Were the time the reader holds the words back not counted, each exposure
// would hold millions of words and last as long as their decoding (tens of seconds).
TEST_F(CapiTimedReplayThreads, ATimedMeasurementWithASlowConsumerEndsInWallTime) {
    struct Slow {
        std::atomic<std::uint64_t> events{0};
        static void tdc(void* p, const zt_tdc_event_t*, std::uint64_t n) {
            static_cast<Slow*>(p)->events.fetch_add(n);
            std::this_thread::sleep_for(std::chrono::microseconds(10));
        }
    };
    for (const int dev_class : {0, 1}) {
        SCOPED_TRACE("class " + std::to_string(dev_class));
        TempDir dir;
        capitest::SimSetup setup;
        setup.dev_class = dev_class;
        setup.reader_pipe_size = 65536;
        const std::string ini = capitest::write_sim(dir, setup, signless_recording());
        Slow slow;
        Completions done;
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        ASSERT_GE(h.dd, 0);
        zt_pipe_callbacks cbs{};
        cbs.priv = &slow;
        cbs.tdc_event = &Slow::tdc;
        zt_pipe_callback_params_t params{&cbs};
        ASSERT_GE(zt_pipe_open2(h.dd, USER_CALLBACKS, &params), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 2), 1);
        for (std::size_t m = 1; m <= 2; ++m) {
            const auto from = std::chrono::steady_clock::now();
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 20), 0);
            ASSERT_TRUE(done.wait_for(m));
            const auto took = std::chrono::steady_clock::now() - from;
            EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
            EXPECT_LT(took, std::chrono::seconds(4))
                << "measurement " << m << ": " << slow.events.load() << " events so far";
        }
        EXPECT_EQ(h.release(), 0);
    }
}

}  // namespace

namespace {

// Recordings whose statistics blocks run on past a pass's end and swallow the next pass's begin:
// read through, only the first pass brings a begin, and every pass brings ends (the end supplied
// after each full block, and the recording's own). The board learns that once, so measurements
// after the first take what the recording gives read through, and no exposure the board begins
// ends with no word of its own: each holds its hits.
struct SwallowedRow {
    const char* det_type;
    int dp_type;
    int dev_class;
    bool timed;
};

std::vector<SwallowedRow> swallowed_rows() {
    std::vector<SwallowedRow> rows;
    for (const bool timed : {false, true}) {
        rows.push_back({"TDC", 0, 0, timed});
        rows.push_back({"TDC", 0, 1, timed});
        rows.push_back({"TDC", 1, 0, timed});
        rows.push_back({"TDC", 1, 1, timed});
        rows.push_back({"2DDLDHR", 0, 1, timed});
    }
    return rows;
}

std::string describe(const SwallowedRow& r) {
    return std::string(r.det_type) + ", dpType " + std::to_string(r.dp_type) + ", class " +
           std::to_string(r.dev_class) + (r.timed ? ", 20 ms" : ", an hour");
}

// Measurements of `plan` exposures in turn over `words`; the sizes of the exposures each took.
std::vector<std::vector<std::size_t>> measure_in_turn(const SwallowedRow& r, const std::vector<std::uint32_t>& words,
                                                      const std::vector<int>& plan) {
    TempDir dir;
    capitest::SimSetup setup;
    setup.det_type = r.det_type;
    setup.dp_type = r.dp_type;
    setup.dev_class = r.dev_class;
    setup.tdc = "NewSigns=YES\n";
    setup.reader_pipe_size = 65536;
    const std::string ini = capitest::write_sim(dir, setup, words);
    Exposures seen;
    Completions done;
    std::vector<std::vector<std::size_t>> sizes;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    EXPECT_GE(h.dd, 0);
    if (h.dd < 0) return sizes;
    EXPECT_GE(seen.open(h.dd), 0);
    EXPECT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    std::size_t m = 0;
    for (const int exposures : plan) {
        seen.next_measurement();
        EXPECT_EQ(zt_tdc_set_iteration_number2(h.dd, exposures), 1);
        EXPECT_EQ(zt_tdc_start_measure2(h.dd, r.timed ? 20 : 3600000), 0);
        if (!done.wait_for(++m)) {
            ADD_FAILURE() << "measurement " << m << " never completes";
            break;
        }
        EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED) << "measurement " << m;
    }
    EXPECT_EQ(h.release(), 0);
    for (const auto& e : seen.take()) {
        const auto taken_in = static_cast<std::size_t>(e.measurement);
        if (sizes.size() < taken_in) sizes.resize(taken_in);
        sizes[taken_in - 1].push_back(e.events.size());
    }
    return sizes;
}

std::string show(const std::vector<std::vector<std::size_t>>& sizes) {
    std::string s;
    for (const auto& m : sizes) {
        if (!s.empty()) s += " |";
        for (const std::size_t n : m) s += " " + std::to_string(n);
    }
    return s;
}

// Three exposures of 5, 6 and 7 hits, each with a block two values short: its end is read as
// the block's 63rd value and the next begin as its 64th. Read through, the recording gives
// 5, 6, 7, 5, 6, 7, ...: the first begin, then the board's begins at each end.
TEST_F(CapiTimedReplayThreads, ABlockThatSwallowsTheNextBeginLeavesNoMeasurementWithoutItsHits) {
    std::vector<std::uint32_t> words;
    for (std::uint32_t e = 0; e < 3; ++e) {
        words.push_back(0xFFFFFFFCu);
        for (std::uint32_t k = 0; k < 5 + e; ++k) words.push_back(capitest::hit(1, 0x100 * (e + 1) + k));
        words.push_back(0xFFFFFFFBu);
        for (std::uint32_t k = 0; k < 62; ++k) words.push_back(0x00000600u + k);
        words.push_back(0xFFFFFFF0u);
    }
    const std::vector<int> plan{1, 1, 1, 1, 1, 3, 3, 2};
    const std::vector<std::vector<std::size_t>> want{{5}, {6}, {7}, {5}, {6}, {7, 5, 6}, {7, 5, 6}, {7, 5}};
    for (const SwallowedRow& r : swallowed_rows()) {
        SCOPED_TRACE(describe(r));
        const auto sizes = measure_in_turn(r, words, plan);
        if (std::string(r.det_type) == "TDC") {
            EXPECT_EQ(show(sizes), show(want));
        } else {
            ASSERT_EQ(sizes.size(), plan.size()) << show(sizes);
            for (const auto& m : sizes)
                for (const std::size_t n : m) EXPECT_NE(n, 0u) << show(sizes);
        }
    }
}

// One exposure of 277 hits whose last statistics block runs past the recording's end and
// swallows the next pass's begin: every measurement of one exposure takes the 277 hits.
TEST_F(CapiTimedReplayThreads, ABlockRunningOverTheWrapLeavesEveryMeasurementItsHits) {
    std::vector<std::uint32_t> words{0xFFFFFFFCu};
    for (std::uint32_t k = 0; k < 277; ++k) words.push_back(capitest::hit(1, 0x100 + k));
    words.push_back(0xFFFFFFF0u);
    words.push_back(0xFFFFFFFBu);
    for (std::uint32_t k = 0; k < 63; ++k) words.push_back(0x00000600u + k);
    const std::vector<int> plan{1, 1, 1, 1};
    for (const SwallowedRow& r : swallowed_rows()) {
        SCOPED_TRACE(describe(r));
        const auto sizes = measure_in_turn(r, words, plan);
        if (std::string(r.det_type) == "TDC") {
            EXPECT_EQ(show(sizes), " 277 | 277 | 277 | 277");
        } else {
            ASSERT_EQ(sizes.size(), plan.size()) << show(sizes);
            for (const auto& m : sizes) {
                ASSERT_EQ(m.size(), 1u) << show(sizes);
                EXPECT_NE(m[0], 0u) << show(sizes);
            }
        }
    }
}

// Four timed measurements of two exposures one after the other on a recording of begins and
// hits 0x100 + k % `times`, no end: each event is the hit after the one before.
void timed_measurements_go_on_after_the_last_hit(const std::vector<std::uint32_t>& words, std::uint32_t times,
                                                 int dp_type, int dev_class) {
    TempDir dir;
    capitest::SimSetup setup;
    setup.dp_type = dp_type;
    setup.dev_class = dev_class;
    setup.tdc = "NewSigns=YES\n";
    setup.reader_pipe_size = 65536;
    const std::string ini = capitest::write_sim(dir, setup, words);
    Exposures seen;
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    ASSERT_GE(h.dd, 0);
    ASSERT_GE(seen.open(h.dd), 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 2), 1);
    for (std::size_t m = 1; m <= 4; ++m) {
        seen.next_measurement();
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 20), 0);
        ASSERT_TRUE(done.wait_for(m));
        EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
    }
    EXPECT_EQ(h.release(), 0);
    const auto all = seen.take();
    ASSERT_EQ(all.size(), 8u);
    bool first = true;
    std::uint64_t last = 0;
    for (const auto& e : all)
        for (const std::uint64_t v : e.events) {
            if (!first) {
                ASSERT_EQ(v, (last + 1 - 0x100) % times + 0x100)
                    << "measurement " << e.measurement << ": hit " << v - 0x100 << " after hit " << last - 0x100;
            }
            first = false;
            last = v;
        }
}

// Ten exposures of a begin and 500 hits, no end sign: read through, the recording brings no end,
// and the board's timer ends the exposures of every measurement from its start. Timed
// measurements one after the other go on after the last hit taken, as with a recording without
// any sign: each event is the hit after the one before.
TEST_F(CapiTimedReplayThreads, BeginsWithoutEndsGoOnAfterTheLastHitTaken) {
    constexpr std::uint32_t kHits = 5000;
    std::vector<std::uint32_t> words;
    for (std::uint32_t k = 0; k < kHits; ++k) {
        if (k % 500 == 0) words.push_back(0xFFFFFFFCu);
        words.push_back(capitest::hit(1, 0x100 + k));
    }
    struct Case {
        int dp_type;
        int dev_class;
    };
    for (const Case c : {Case{0, 0}, Case{0, 1}, Case{1, 0}, Case{1, 1}}) {
        SCOPED_TRACE("dpType " + std::to_string(c.dp_type) + ", class " + std::to_string(c.dev_class));
        timed_measurements_go_on_after_the_last_hit(words, kHits, c.dp_type, c.dev_class);
    }
}

}  // namespace

namespace {

// Recordings longer than the board holds (over four million 32-bit words): it reads them from
// the file, piece by piece, as it reads a short one from the words it holds, and measurements
// one after the other take what the recording gives read through.

// The three exposures of the block that swallows the next begin, again and again: 60,000
// exposures, 4,260,000 words.
TEST_F(CapiTimedReplayThreads, ARecordingOfMoreThanFourMillionWordsIsReadThroughAsAShortOne) {
    std::vector<std::uint32_t> words;
    constexpr std::uint32_t kRepeats = 20000;
    words.reserve(kRepeats * 3 * 71);
    for (std::uint32_t r = 0; r < kRepeats; ++r)
        for (std::uint32_t e = 0; e < 3; ++e) {
            words.push_back(0xFFFFFFFCu);
            for (std::uint32_t k = 0; k < 5 + e; ++k) words.push_back(capitest::hit(1, 0x100 * (e + 1) + k));
            words.push_back(0xFFFFFFFBu);
            for (std::uint32_t k = 0; k < 62; ++k) words.push_back(0x00000600u + k);
            words.push_back(0xFFFFFFF0u);
        }
    ASSERT_GT(words.size(), std::size_t{1} << 22);
    const std::vector<int> plan{1, 1, 1, 1, 1, 3, 3, 2};
    const std::vector<std::vector<std::size_t>> want{{5}, {6}, {7}, {5}, {6}, {7, 5, 6}, {7, 5, 6}, {7, 5}};
    for (const SwallowedRow& r : {SwallowedRow{"TDC", 0, 1, false}, SwallowedRow{"TDC", 1, 0, true}}) {
        SCOPED_TRACE(describe(r));
        EXPECT_EQ(show(measure_in_turn(r, words, plan)), show(want));
    }
}

// 64 x 65,536 hits with a begin before every 512th and no end (4,202,496 words, a capture of a
// few seconds): read through, the recording brings no end, and timed measurements one after the
// other go on after the last hit taken. (The hits' times go round 0x100 to 0x4FF: the built-in
// loop steps over the first hits after a begin whose times are far past the start period.)
TEST_F(CapiTimedReplayThreads, BeginsWithoutEndsOfMoreThanFourMillionWordsGoOnAfterTheLastHitTaken) {
    constexpr std::uint32_t kHits = 64u * 65536u, kTimes = 1024;
    std::vector<std::uint32_t> words;
    words.reserve(kHits + kHits / 512);
    for (std::uint32_t k = 0; k < kHits; ++k) {
        if (k % 512 == 0) words.push_back(0xFFFFFFFCu);
        words.push_back(capitest::hit(1, 0x100 + k % kTimes));
    }
    ASSERT_GT(words.size(), std::size_t{1} << 22);
    timed_measurements_go_on_after_the_last_hit(words, kTimes, 0, 1);
}

// A FLIM line (pixel durations measured, "PixelTriggerMode" 2): begin, a hit, a pixel mark, its
// duration word, a hit, end, then five hits between exposures. Each exposure holds its own words
// only, whatever form the duration word has: the pipelines take it whole, and so does the
// board's reading of the recording (a duration of a block's form swallows nothing).
std::vector<std::uint32_t> flim_line(std::uint32_t duration) {
    return {0xFFFFFFFCu, 0x00000101u, 0xFFFFFFF8u, duration,    0x10000201u, 0xFFFFFFF0u,
            0x00000777u, 0x10000778u, 0x20000779u, 0x3000077Au, 0x0000077Bu};
}

constexpr const char* kFlimDurations = "NewSigns=YES\n[FLIM]\nPixelTriggerMode=2\n";

// Three measurements of two exposures on a device of `det_type` set up as a FLIM scanner after
// `before` measurements of two exposures; the exposures after the set-up.
std::vector<capitest::ExposureLog::Exposure> flim_exposures(const std::string& det_type, int dp_type,
                                                            std::uint32_t duration, int before) {
    TempDir dir;
    capitest::SimSetup setup;
    setup.det_type = det_type;
    setup.dp_type = dp_type;
    setup.tdc = kFlimDurations;
    setup.reader_pipe_size = 65536;
    Exposures seen;
    Completions done;
    Handle h(zt_tdc_init_inifile(capitest::write_sim(dir, setup, flim_line(duration)).c_str()));
    EXPECT_GE(h.dd, 0);
    if (h.dd < 0) return {};
    EXPECT_GE(seen.open(h.dd), 0);
    EXPECT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    EXPECT_EQ(zt_tdc_set_iteration_number2(h.dd, 2), 1);
    std::size_t m = 0;
    const auto measure = [&] {
        seen.next_measurement();
        EXPECT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        const bool ended = done.wait_for(++m);
        EXPECT_TRUE(ended) << "measurement " << m << " never completes";
        EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
        return ended;
    };
    for (int k = 0; k < before; ++k)
        if (!measure()) return {};
    EXPECT_EQ(zt_tdc_set_flim_scanner2ex(h.dd, 1, 8, 4, 0, 1, nullptr, 0), 0);
    const int first = seen.measurement + 1;
    for (int k = 0; k < 3; ++k)
        if (!measure()) break;
    EXPECT_EQ(h.release(), 0);
    std::vector<capitest::ExposureLog::Exposure> out;
    for (const auto& e : seen.take())
        if (e.measurement >= first) out.push_back(e);
    return out;
}

TEST_F(CapiTimedReplayThreads, AFlimDurationWordOfABlocksFormIsTakenWhole) {
    for (const int dp : {0, 1}) {
        SCOPED_TRACE("dpType " + std::to_string(dp));
        const auto want = flim_exposures("FLIM", dp, 0xFFFFFFFEu, 0);
        ASSERT_EQ(want.size(), 6u);
        for (const auto& e : want) EXPECT_EQ(e, want[0]) << "the control's exposures differ";
        EXPECT_EQ(flim_exposures("FLIM", dp, 0xFFFFFFFBu, 0), want);
    }
}

// The same recording on a TDC device, measured as one first (the duration word is then a
// statistics block's sign), then set up as a FLIM scanner: the board reads the recording again
// as the pipeline now reads it, and each exposure holds its own words only.
TEST_F(CapiTimedReplayThreads, ASettingThatChangesTheReadingHasTheBoardReadTheRecordingAgain) {
    const auto control = flim_exposures("FLIM", 0, 0xFFFFFFFEu, 0);
    ASSERT_FALSE(control.empty());
    const auto got = flim_exposures("TDC", 0, 0xFFFFFFFBu, 1);
    ASSERT_EQ(got.size(), 6u);
    for (const auto& e : got) EXPECT_EQ(e.events, control[0].events) << "measurement " << e.measurement;
}

}  // namespace

namespace {

// The control thread measures the reader pipe: a decoding that hands a block's words to a slow
// pipe callback reads nothing from it meanwhile, however many events it hands over. So the line
// it logs once the pipe stood still for five seconds after an interrupt says that, and not that
// the decoding took nothing: here one call of the callback takes six and a half seconds, so the
// line comes whatever the timing. The log level is fixed once per process, so the case runs in
// a child and reports what it saw.
TEST(CapiSlowConsumerThreads, TheLineOnADecodingThatReadsNothingSaysWhatWasMeasured) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(2 * testwait::kHang.count());
            struct Slow {
                std::atomic<std::uint64_t> events{0};
                static void tdc(void* p, const zt_tdc_event_t*, std::uint64_t n) {
                    if (static_cast<Slow*>(p)->events.fetch_add(n) == 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(6500));
                }
            };
            TempDir dir;
            capitest::SimSetup setup;
            setup.reader_pipe_size = 65536;
            setup.control = "Log1Level=ERROR\n";
            std::vector<std::uint32_t> words{0xFFFFFFFCu};
            for (std::uint32_t k = 0; k < 100000; ++k) words.push_back(capitest::hit(1, 0x100 + k % 1000));
            words.push_back(0xFFFFFFF0u);
            const std::string ini = capitest::write_sim(dir, setup, words);
            static Slow slow;
            static Completions done;
            const int dd = zt_tdc_init_inifile(ini.c_str());
            zt_pipe_callbacks cbs{};
            cbs.priv = &slow;
            cbs.tdc_event = &Slow::tdc;
            zt_pipe_callback_params_t params{&cbs};
            zt_pipe_open2(dd, USER_CALLBACKS, &params);
            zt_tdc_set_complete_callback2(dd, &done, &Completions::cb);
            zt_tdc_start_measure2(dd, 3600000);
            testwait::eventually([] { return slow.events.load() > 0; });
            const int interrupted = zt_tdc_interrupt2(dd);
            // Once the held call returns, the decoding works through what was read before the
            // interrupt.
            const bool ended = done.wait_for(1);
            std::fprintf(stderr, "interrupt %d ended %d\n", interrupted, ended ? 1 : 0);
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(::testing::HasSubstr("interrupt 0 ended 1\n"),
                         ::testing::HasSubstr("The decoding has read nothing from the reader pipe for 5000 ms"),
                         ::testing::Not(::testing::HasSubstr("The decoding has taken nothing"))));
}

}  // namespace

namespace {

// How long a timed measurement of some tens of milliseconds may take before the test calls it a
// hang: far more than its time and the decoding of what the reader read ahead, in a sanitizer
// build too. A measurement that the board's timer does not end never completes.
constexpr std::chrono::seconds kTimedHang{10 * testwait::kSlowBuild};

// The exposures a user's callbacks saw begin, counted only (an exposure that never ends holds
// millions of events), and the channels of the events they saw, a bit each.
struct Begun {
    std::atomic<int> exposures{0};
    std::atomic<std::uint32_t> channels{0};
    static void som(void* p) { static_cast<Begun*>(p)->exposures.fetch_add(1); }
    static void tdc(void* p, const zt_tdc_event_t* e, std::uint64_t n) {
        std::uint32_t bits = 0;
        for (std::uint64_t i = 0; i < n; ++i) bits |= 1u << (e[i].channel & 31);
        static_cast<Begun*>(p)->channels.fetch_or(bits);
    }
};

// A device replaying `words` as `setup` says, with the exposures it begins counted.
struct TimedDevice {
    TimedDevice(const capitest::SimSetup& setup, const std::vector<std::uint32_t>& words)
        : TimedDevice(setup, capitest::hex_words(words)) {}
    TimedDevice(const capitest::SimSetup& setup, const std::string& text)
        : h(zt_tdc_init_inifile(capitest::write_sim_text(dir, setup, text).c_str())) {
        if (h.dd < 0) return;
        EXPECT_GE(capitest::open_callbacks(h.dd, begun), 0);
        EXPECT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    }
    // A measurement of `exposures` exposures of `ms` each: whether it completed, finished, with
    // its exposures, within kTimedHang (else it is interrupted, so that the device can go).
    ::testing::AssertionResult measure(int exposures, int ms) {
        const std::size_t before = done.get().size();
        const int begun_before = begun.exposures.load();
        if (zt_tdc_set_iteration_number2(h.dd, static_cast<unsigned short>(exposures)) != 1)
            return ::testing::AssertionFailure() << "the exposures are not set";
        if (zt_tdc_start_measure2(h.dd, ms) != 0) return ::testing::AssertionFailure() << "the start is refused";
        const auto completed = [&] { return done.get().size() > before; };
        if (!testwait::eventually(completed, kTimedHang)) {
            zt_tdc_interrupt2(h.dd);
            testwait::eventually(completed);
            return ::testing::AssertionFailure() << "a measurement of " << exposures << " x " << ms
                                                 << " ms does not complete; its exposures begun: "
                                                 << begun.exposures.load() - begun_before;
        }
        if (done.last() != ZT_COMPLETE_FINISHED) return ::testing::AssertionFailure() << "completed " << done.last();
        if (const int n = begun.exposures.load() - begun_before; n != exposures)
            return ::testing::AssertionFailure() << n << " exposures begun of " << exposures;
        return ::testing::AssertionSuccess();
    }
    TempDir dir;
    Begun begun;
    Completions done;
    Handle h;
};

// Recordings of sub-devices on a device set up for several ("TDC:SubdeviceMask") whose
// exposures the decoding never ends: one sub-device's exposures where the mask names more, and
// ones where sub-device 1 begins and never ends (an exposure waits for every sub-device that
// began it, whatever the mask). The board reads the recording as the decoding does, with the
// mask and the rule of the sub-devices that began, finds no end, and its timer ends the
// exposures: timed measurements of one exposure and of two complete, on both pipelines.
TEST_F(CapiTimedReplayThreads, ASubdeviceThatNeverEndsLeavesTheExposuresToTheTimer) {
    const std::vector<std::uint32_t> one{0xFFFFFFF2u, 0, 0xFFFFFFFCu, 0x64, 0xFFFFFFF2u, 0, 0xFFFFFFF0u};
    const std::vector<std::uint32_t> unended{0xFFFFFFF2u, 0,    0xFFFFFFFCu, 0xFFFFFFF2u, 1,
                                             0xFFFFFFFCu, 0xFFFFFFF2u, 0,    0x64,        0xFFFFFFF2u,
                                             1,           0x65, 0xFFFFFFF2u, 0,           0xFFFFFFF0u};
    struct Row {
        const char* what;
        const std::vector<std::uint32_t>* words;
        const char* mask;
    };
    const Row rows[] = {
        {"one sub-device's recording", &one, "3"},
        {"one sub-device's recording", &one, "0xF"},
        {"sub-device 1 never ends", &unended, "3"},
        {"sub-device 1 never ends", &unended, "1"},
    };
    struct Pipeline {
        int dp_type, dev_class;
    };
    for (const Row& r : rows)
        for (const Pipeline p : {Pipeline{0, 1}, Pipeline{1, 0}}) {
            SCOPED_TRACE(std::string(r.what) + ", SubdeviceMask=" + r.mask + ", dpType " + std::to_string(p.dp_type) +
                         ", class " + std::to_string(p.dev_class));
            capitest::SimSetup setup;
            setup.dp_type = p.dp_type;
            setup.dev_class = p.dev_class;
            setup.tdc = std::string("NewSigns=YES\nSubdeviceMask=") + r.mask + "\n";
            setup.reader_pipe_size = 65536;
            TimedDevice d(setup, *r.words);
            ASSERT_GE(d.h.dd, 0);
            EXPECT_TRUE(d.measure(1, 20));
            EXPECT_TRUE(d.measure(2, 20));
            EXPECT_EQ(d.h.release(), 0);
        }
}

// A camera device set up as a FLIM scanner runs the camera loop it was built with, so the board
// reads its recording as the camera loop does: three blocks of 200 words, each followed by
// 0xFFFFFFFF, which a camera takes for pixels under either setting of new signs. Read so, the
// recording brings no end, and the timer ends the exposures of timed measurements after the
// set-up as before it, on every device class.
TEST_F(CapiTimedReplayThreads, ACameraSetUpAsAFlimScannerKeepsTheCamerasReading) {
    std::vector<std::uint32_t> words;
    for (std::uint32_t b = 0; b < 3; ++b) {
        for (std::uint32_t k = 0; k < 200; ++k) words.push_back(0x01010101u * (b + 1) + k);
        words.push_back(0xFFFFFFFFu);
    }
    for (const char* new_signs : {"NO", "YES"})
        for (const int dev_class : {0, 1, 3}) {
            SCOPED_TRACE(std::string("NewSigns=") + new_signs + ", class " + std::to_string(dev_class));
            capitest::SimSetup setup;
            setup.det_type = "SRM";
            setup.dev_class = dev_class;
            setup.tdc = std::string("NewSigns=") + new_signs + "\n";
            setup.reader_pipe_size = 65536;
            TimedDevice d(setup, words);
            ASSERT_GE(d.h.dd, 0);
            EXPECT_TRUE(d.measure(3, 7)) << "before the set-up";
            ASSERT_EQ(zt_tdc_set_flim_scanner2(d.h.dd, 1, 8, 8, 0, 0, nullptr), 0);
            for (int m = 1; m <= 3; ++m) EXPECT_TRUE(d.measure(3, 7)) << "measurement " << m << " after the set-up";
            EXPECT_EQ(d.h.release(), 0);
        }
}

// Recordings rewritten in place between measurements, as exposures first (a begin, five hits,
// an end) and then as 700 hits: the board finds the file changed at the next start and reads it
// again from its start, so the measurements after the rewrite take the new recording and,
// finding it without ends, have the timer end their exposures. One recording of 4,194,305
// words, more than the board holds (it reads it from the file piece by piece), and one of as
// many words as the hits, whose words it holds (rewritten, the file keeps its size).
TEST_F(CapiTimedReplayThreads, ARecordingRewrittenBetweenMeasurementsIsReadAgain) {
    // `n` words of `period` again and again, written as a user writes them; the text of a period
    // is made once, so a recording of millions of words costs a copy of it.
    const auto repeated = [](const std::vector<std::uint32_t>& period, std::size_t n) {
        const std::string once = capitest::hex_words(period);
        const std::size_t line = once.size() / period.size();
        std::string text;
        text.reserve(n * line);
        for (; n >= period.size(); n -= period.size()) text += once;
        text.append(once, 0, n * line);
        return text;
    };
    std::vector<std::uint32_t> exposure{0xFFFFFFFCu};
    for (std::uint32_t k = 1; k <= 5; ++k) exposure.push_back(capitest::hit(1, 0x100 + k));
    exposure.push_back(0xFFFFFFF0u);
    std::vector<std::uint32_t> hits;
    for (std::uint32_t k = 0; k < 64; ++k) hits.push_back(capitest::hit(2, 0x200 + k));
    for (const std::size_t words : {std::size_t{4194305}, std::size_t{700}}) {
        SCOPED_TRACE(std::to_string(words) + " words");
        capitest::SimSetup setup;
        setup.dev_class = 0;
        setup.tdc = "NewSigns=YES\n";
        setup.reader_pipe_size = 65536;
        TimedDevice d(setup, repeated(exposure, words));
        ASSERT_GE(d.h.dd, 0);
        EXPECT_TRUE(d.measure(3, 50)) << "before the rewrite";
        d.dir.write("sim.txt", repeated(hits, 700));
        d.begun.channels.store(0);
        EXPECT_TRUE(d.measure(3, 50)) << "after the rewrite";
        EXPECT_TRUE(d.measure(2, 20)) << "again";
        // The hits of the new recording only.
        EXPECT_EQ(d.begun.channels.load(), 1u << 2);
        EXPECT_EQ(d.h.release(), 0);
    }
}

}  // namespace
