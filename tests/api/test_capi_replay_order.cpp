// Which exposures of a recording each measurement gets, seen from a user's program. The
// decoding alone decides where an exposure and a measurement end; the simulated board only
// resumes where the decoding closed the last measurement. So measurements of N1, N2, ...
// exposures one after the other take exactly the exposures that one measurement of
// N1 + N2 + ... takes (the recording read as one endless stream), cut in turn, and the same run
// gives the same exposures every time. After an interrupt the next measurement starts with a
// whole exposure and goes on in the recording's order.
//
// Recordings are generated per device type and form: one and two sub-devices, 32- and 64-bit
// words, whole, closing and short statistics blocks, RAM blocks, stray ends, no begin signs,
// camera frames; both pipelines where the type has the configurable one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/capi_device.h"
#include "support/sim_device.h"
#include "support/capture.h"
#include "support/stream_gen.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

enum class Form {
    kPlain,           // begin, hits, end
    kTwoSubdevices,   // each exposure in two parts, each under its own sub-device sign
    kWholeStats,      // a statistics block before the end sign
    kClosingStats,    // a statistics block and no end sign: the decoding supplies the end
    kShortStats,      // a block one value short: the end sign is taken as its last value
    kRam,             // a RAM block before the end sign
    kStrayEnd,        // a second end sign after each exposure
    kNoBegins,        // hits and an end sign: no begin sign at all
    kStatsNoBegins,   // hits, a statistics block and an end sign: the block opens the exposure
    kFrames,          // camera frames between begin and end
    kBetween,         // hits between an end and the next begin: they belong to no exposure
    kLastWithoutEnd,  // the last exposure has no end: it runs on into the file's first one
    kBlocksOnly,      // hits and a statistics block: neither begin nor end sign
};

const char* form_name(Form f) {
    switch (f) {
    case Form::kPlain: return "plain";
    case Form::kTwoSubdevices: return "two sub-devices";
    case Form::kWholeStats: return "whole statistics blocks";
    case Form::kClosingStats: return "closing statistics blocks";
    case Form::kShortStats: return "statistics blocks one value short";
    case Form::kRam: return "RAM blocks";
    case Form::kStrayEnd: return "stray ends";
    case Form::kNoBegins: return "no begin signs";
    case Form::kStatsNoBegins: return "statistics blocks, no begin signs";
    case Form::kFrames: return "camera frames";
    case Form::kBetween: return "hits between exposures";
    case Form::kLastWithoutEnd: return "a last exposure without end";
    case Form::kBlocksOnly: return "closing statistics blocks, no begin or end signs";
    }
    return "?";
}

struct Row {
    const char* det_type;
    unsigned bits;
    int dp_type;
    Form form;
    int dev_class = 1;
};

std::vector<Row> rows() {
    using F = Form;
    std::vector<Row> r;
    const auto add = [&r](const char* type, unsigned bits, std::initializer_list<int> dp_types,
                          std::initializer_list<Form> forms) {
        for (int dp : dp_types)
            for (Form f : forms) r.push_back({type, bits, dp, f});
    };
    add("TDC", 32, {0, 1},
        {F::kPlain, F::kTwoSubdevices, F::kWholeStats, F::kClosingStats, F::kShortStats, F::kRam, F::kStrayEnd});
    // The 16-bit re-assembler of the configurable pipeline (device class 1) waits for a begin
    // sign; the 32-bit unpacker of class 0 does not.
    add("TDC", 32, {0}, {F::kNoBegins, F::kStatsNoBegins});
    r.push_back({"TDC", 32, 1, F::kNoBegins, 0});
    add("TDC", 64, {0},
        {F::kPlain, F::kTwoSubdevices, F::kWholeStats, F::kClosingStats, F::kShortStats, F::kStrayEnd, F::kNoBegins});
    // The configurable pipeline reads 64-bit words on device class 0.
    for (Form f : {F::kPlain, F::kTwoSubdevices, F::kClosingStats, F::kShortStats, F::kNoBegins})
        r.push_back({"TDC", 64, 1, f, 0});
    add("1DDLD", 32, {0, 1}, {F::kPlain, F::kTwoSubdevices, F::kClosingStats, F::kStrayEnd});
    add("2DDLD", 32, {0, 1}, {F::kPlain, F::kTwoSubdevices, F::kClosingStats});
    add("4QDLD", 32, {0}, {F::kPlain, F::kTwoSubdevices});
    add("8SDLD", 32, {0}, {F::kPlain});
    add("FLIM", 32, {0, 1}, {F::kPlain, F::kTwoSubdevices, F::kClosingStats});
    add("2DDLDHR", 32, {0}, {F::kPlain, F::kTwoSubdevices, F::kClosingStats, F::kShortStats, F::kStatsNoBegins});
    add("2DDLDHR", 64, {0}, {F::kPlain, F::kClosingStats, F::kShortStats, F::kStatsNoBegins});
    add("COUNTER1", 32, {0}, {F::kPlain, F::kClosingStats, F::kStatsNoBegins});
    add("SRM", 32, {0, 1}, {F::kPlain, F::kFrames});
    // Words outside any exposure, and ends the decoding finds only after a full block.
    add("TDC", 32, {0}, {F::kBlocksOnly});
    r.push_back({"TDC", 32, 1, F::kBlocksOnly, 0});
    add("TDC", 32, {0, 1}, {F::kBetween, F::kLastWithoutEnd});
    add("2DDLD", 32, {0, 1}, {F::kBetween});
    return r;
}

std::string describe(const Row& r) {
    return std::string(r.det_type) + " " + std::to_string(r.bits) + " bits, dpType " + std::to_string(r.dp_type) +
           ", class " + std::to_string(r.dev_class) + ", " + form_name(r.form);
}

bool time_words(const std::string& type) { return type == "TDC" || type == "FLIM"; }

// A data word that tells exposure k (and its part) apart once decoded.
std::uint64_t data_word(const Row& r, unsigned k) {
    const std::string type = r.det_type;
    if (time_words(type)) return 1u << 28 | (0x100u + k);
    if (type == "COUNTER1") return 1u + k;
    return 0x00100010u + (k << 8);
}

// A recording of `exposures` exposures of the row's form, its hit counts drawn from `random`.
streamgen::StreamBuilder recording(const Row& r, unsigned exposures, std::mt19937& random) {
    streamgen::StreamBuilder s(r.bits, true);
    const bool hr64 = r.bits == 64 && std::string(r.det_type) == "2DDLDHR";
    const unsigned block_words = hr64 ? 32 : 64;  // the high-resolution loop takes two values a word
    const auto hits = [&](unsigned value) {
        // Files longer than a FIFO read (512 bytes), so an interrupt can stop the board anywhere.
        const unsigned n = 1 + random() % 40;
        for (unsigned i = 0; i < n; ++i) s.word(data_word(r, value));
    };
    const auto block = [&](unsigned words, unsigned base) {
        s.sign(11);
        for (unsigned i = 0; i < words; ++i) s.word(base + i);
    };
    for (unsigned k = 0; k < exposures; ++k) {
        switch (r.form) {
        case Form::kPlain:
            s.begin();
            if (std::string(r.det_type) != "SRM") hits(k);
            s.end();
            break;
        case Form::kTwoSubdevices:
            for (unsigned sd = 0; sd < 2; ++sd) {
                if (r.bits == 64)
                    s.subdevice_in_sign(sd);
                else
                    s.subdevice(sd);
                s.begin();
                hits(2 * k + sd);
                s.end();
            }
            break;
        case Form::kWholeStats:
            s.begin();
            hits(k);
            block(block_words, 100 * k);
            s.end();
            break;
        case Form::kClosingStats:
            s.begin();
            hits(k);
            block(block_words, 100 * k);
            break;
        case Form::kShortStats:
            s.begin();
            hits(k);
            block(block_words - 1, 100 * k);
            s.end();
            break;
        case Form::kRam:
            s.begin();
            hits(k);
            s.ram(std::vector<std::uint32_t>(2048, 7 + k));
            s.end();
            break;
        case Form::kStrayEnd:
            s.begin();
            hits(k);
            s.end();
            s.end();
            break;
        case Form::kNoBegins:
            hits(k);
            s.end();
            break;
        case Form::kStatsNoBegins:
            hits(k);
            block(block_words, 100 * k);
            s.end();
            break;
        case Form::kBetween:
            s.begin();
            hits(k);
            s.end();
            hits(200 + k);
            break;
        case Form::kLastWithoutEnd:
            s.begin();
            hits(k);
            if (k + 1 < exposures) s.end();
            break;
        case Form::kBlocksOnly:
            hits(k);
            block(block_words, 100 * k);
            break;
        case Form::kFrames: {
            streamgen::SlotStream frame;
            frame.camera_frame(k, {{k, k + 1, k + 2, k + 3}, {k + 4, k + 5, k + 6, k + 7}}, 100 + k);
            s.begin();
            for (std::uint32_t w : frame.slots()) s.word(w);
            s.end();
            break;
        }
        }
    }
    return s;
}

std::string tdc_section(const Row& r) {
    std::string t;
    if (r.bits == 64) t += "TimeTag=1\nNewSigns=1\n";
    if (r.form == Form::kTwoSubdevices) t += "NewSigns=YES\nSubdeviceMask=3\n";
    return t;
}

// Every exposure the user's callbacks saw, in order: its events (a TDC event's time, a DLD
// event's x, y and time together), with the measurement it came in.
struct Seen {
    struct Exposure {
        int measurement;
        std::vector<std::uint64_t> events;
        bool operator==(const Exposure& o) const { return events == o.events; }
    };
    std::mutex m;
    std::vector<Exposure> exposures;
    int measurement = 0;
    bool in_exposure = false;
    int outside = 0;  // events or ends outside an exposure

    // While set, the next exposure's start of measure waits for it to be cleared: the board
    // reads ahead meanwhile, as far as the reader pipe takes.
    std::atomic<bool> hold{false};
    std::atomic<bool> holding{false};

    static void som(void* p) {
        auto* s = static_cast<Seen*>(p);
        if (s->hold.load()) {
            s->holding.store(true);
            while (s->hold.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
            s->holding.store(false);
        }
        std::lock_guard<std::mutex> g(s->m);
        if (s->in_exposure) ++s->outside;
        s->in_exposure = true;
        s->exposures.push_back({s->measurement, {}});
    }
    static void eom(void* p) {
        auto* s = static_cast<Seen*>(p);
        std::lock_guard<std::mutex> g(s->m);
        if (!s->in_exposure) ++s->outside;
        s->in_exposure = false;
    }
    void add(std::uint64_t v) {
        std::lock_guard<std::mutex> g(m);
        if (!in_exposure) {
            ++outside;
            return;
        }
        exposures.back().events.push_back(v);
    }
    static void tdc(void* p, const zt_tdc_event_t* e, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) static_cast<Seen*>(p)->add(e[i].time);
    }
    static void dld(void* p, const zt_dld_event_t* e, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i)
            static_cast<Seen*>(p)->add((static_cast<std::uint64_t>(e[i].x) & 0xFFFF) << 48 |
                                       (static_cast<std::uint64_t>(e[i].y) & 0xFFFF) << 32 |
                                       (e[i].time & 0xFFFFFFFFu));
    }
    int open(int dd) {
        zt_pipe_callbacks cbs{};
        cbs.priv = this;
        cbs.start_of_measure = &Seen::som;
        cbs.end_of_measure = &Seen::eom;
        cbs.tdc_event = &Seen::tdc;
        cbs.dld_event = &Seen::dld;
        zt_pipe_callback_params_t params{&cbs};
        return zt_pipe_open2(dd, USER_CALLBACKS, &params);
    }
    void next_measurement() {
        std::lock_guard<std::mutex> g(m);
        ++measurement;
    }
    std::vector<Exposure> take() {
        std::lock_guard<std::mutex> g(m);
        return exposures;
    }
};

// A simulated device over the recording; the seen exposures outlive it, since its callbacks
// write into them until it is released.
struct Device {
    Device(const std::string& ini, Seen& seen) : h(zt_tdc_init_inifile(ini.c_str())) {
        if (h.dd < 0) return;
        pipe = seen.open(h.dd);
        callback = zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb);
    }
    bool ready() const { return h.dd >= 0 && pipe >= 0 && callback == 0; }
    // Whether `n` measurements have completed. Before a start can take the board's words, the
    // decoding works through what the reader read past the last close (up to the reader pipe,
    // 128 MiB here): the sanitizer builds take many times longer for that.
    bool completed(std::size_t n) {
        return testwait::eventually([&] { return done.get().size() >= n; });
    }
    // A measurement of `n` exposures, run to its completion; its completion reason.
    int measure(Seen& seen, int n) {
        seen.next_measurement();
        const std::size_t before = done.get().size();
        if (zt_tdc_set_iteration_number2(h.dd, n) != 1) return -1;
        if (zt_tdc_start_measure2(h.dd, 3600000) != 0) return -2;
        if (!completed(before + 1)) return -3;
        return done.last();
    }
    // Starts a measurement too long to end by itself and interrupts it once the decoding holds
    // at its first exposure (or after two seconds without one): the board stops anywhere in the
    // file. The interrupt's answer: 0, or -11 when the measurement had already ended.
    int interrupt_at_hold(Seen& seen) {
        seen.next_measurement();
        if (zt_tdc_set_iteration_number2(h.dd, 65535) != 1) return -1;
        seen.hold.store(true);
        if (zt_tdc_start_measure2(h.dd, 3600000) != 0) return -2;
        testwait::eventually([&] { return seen.holding.load(); }, std::chrono::seconds(2));
        const int rc = zt_tdc_interrupt2(h.dd);
        seen.hold.store(false);
        return rc;
    }
    Completions done;
    Handle h;
    int pipe = -1;
    int callback = -1;
};

// The exposures of the measurement numbered `measurement`, in order.
std::vector<Seen::Exposure> of_measurement(const std::vector<Seen::Exposure>& all, int measurement) {
    std::vector<Seen::Exposure> out;
    for (const auto& e : all)
        if (e.measurement == measurement) out.push_back(e);
    return out;
}

// The eight-segment detector's transformation places its events with a random offset: only
// their number tells its exposures apart.
std::vector<Seen::Exposure> comparable(const Row& r, std::vector<Seen::Exposure> all) {
    if (std::string(r.det_type) == "8SDLD")
        for (auto& e : all) std::fill(e.events.begin(), e.events.end(), 0);
    return all;
}

class CapiReplayOrderThreads : public ::testing::Test {
protected:
    TempDir work;
    testcap::ScopedCwd cwd{work.path()};
};

TEST_F(CapiReplayOrderThreads, ConsecutiveMeasurementsCutTheEndlessStreamInTurn) {
    std::mt19937 random(20261216u);
    bool small_pipe = false;
    for (const Row& r : rows()) {
        // The reader reads ahead of the decoding by up to its pipe: 64 KiB and 128 MiB in turn.
        small_pipe = !small_pipe;
        const std::string pipe_size = small_pipe ? "65536" : "134217728";
        const std::string what = describe(r) + ", reader pipe " + pipe_size;
        SCOPED_TRACE(what);
        const unsigned file_exposures = 3 + random() % 3;
        TempDir dir;
        dir.write("sim.txt", recording(r, file_exposures, random).hex_text());
        const auto device_ini = [&](const std::string& name, const std::string& pipe) {
            dir.write(name, "[device]\ndev_count=1\ndev_class=" + std::to_string(r.dev_class) +
                                "\ndet_type=" + std::string(r.det_type) +
                                "\n[control]\nSimulation=YES\nReaderPipeSize=" + pipe + "\ndpType=" +
                                std::to_string(r.dp_type) + "\n[TDC]\nSimulationDataFile=" + dir.file("sim.txt") +
                                "\n" + tdc_section(r));
            return dir.file(name);
        };
        const std::string ini = device_ini("device.ini", pipe_size);

        // Measurements of 1 to 3 exposures that together go at least three times round the file.
        std::vector<int> counts;
        int total = 0;
        while (total < 3 * static_cast<int>(file_exposures)) {
            counts.push_back(1 + static_cast<int>(random() % 3));
            total += counts.back();
        }

        Seen endless;
        {
            Device d(ini, endless);
            ASSERT_TRUE(d.ready());
            ASSERT_EQ(d.measure(endless, total), 1);
            EXPECT_EQ(d.h.release(), 0);
        }
        const std::vector<Seen::Exposure> want = comparable(r, endless.take());
        ASSERT_EQ(want.size(), static_cast<std::size_t>(total));
        EXPECT_EQ(endless.outside, 0);

        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            Seen seen;
            {
                Device d(ini, seen);
                ASSERT_TRUE(d.ready());
                for (int n : counts) ASSERT_EQ(d.measure(seen, n), 1);
                EXPECT_EQ(d.h.release(), 0);
            }
            const std::vector<Seen::Exposure> got = comparable(r, seen.take());
            EXPECT_EQ(seen.outside, 0);
            ASSERT_EQ(got.size(), want.size());
            std::size_t at = 0;
            for (std::size_t m = 0; m < counts.size(); ++m) {
                const auto mine = of_measurement(got, static_cast<int>(m) + 1);
                ASSERT_EQ(mine.size(), static_cast<std::size_t>(counts[m])) << "measurement " << m + 1;
                for (const auto& e : mine) {
                    EXPECT_EQ(e.events, want[at].events) << "exposure " << at << ", measurement " << m + 1;
                    ++at;
                }
            }
        }

        // Interrupted while the decoding holds at its first exposure (or after two seconds
        // without one) and the board has read ahead, as far as a small reader pipe takes so that
        // the decoding of it stays short in the sanitizer builds: the board stops anywhere in
        // the file. The next measurement's exposures are whole ones of the endless stream, one
        // after the other (with two sub-devices, never the second part of the exposure the
        // interrupt cut with the first of the next, and without begin signs never the rest of
        // the exposure it cut).
        Seen seen;
        {
            Device d(device_ini("interrupted.ini", "65536"), seen);
            ASSERT_TRUE(d.ready());
            for (int cycle = 0; cycle < 3; ++cycle) {
                const int rc = d.interrupt_at_hold(seen);
                ASSERT_TRUE(rc == 0 || rc == -11) << rc;
                ASSERT_TRUE(d.completed(static_cast<std::size_t>(2 * cycle + 1)));
                ASSERT_EQ(d.measure(seen, static_cast<int>(file_exposures)), 1);
            }
            EXPECT_EQ(d.h.release(), 0);
        }
        const std::vector<Seen::Exposure> got = comparable(r, seen.take());
        EXPECT_EQ(seen.outside, 0);
        for (int cycle = 0; cycle < 3; ++cycle) {
            const auto mine = of_measurement(got, 2 * cycle + 2);
            ASSERT_EQ(mine.size(), file_exposures) << "cycle " << cycle;
            // The endless stream repeats with the file (every pipeline's exposures within two
            // passes), and it is long enough that every place of its period has a file's worth
            // of exposures after it.
            bool found = false;
            for (std::size_t j = 0; j + mine.size() <= want.size() && !found; ++j)
                found = std::equal(mine.begin(), mine.end(), want.begin() + static_cast<std::ptrdiff_t>(j));
            EXPECT_TRUE(found) << "cycle " << cycle << ": not whole exposures in the file's order";
        }
    }
}


// A file with end signs but no begin signs, on a pipeline that opens exposures at begins only:
// it is found without ends once per measurement, the board's timer ends its exposures from the
// replay mark on, and the file's own ends no longer do. Measurements of several exposures one
// after the other each complete with that many exposures, each holding what the stream gave in
// its time (every exposure of the file), not the file's first exposure again at each pass.
TEST_F(CapiReplayOrderThreads, AFileWithoutBeginsOnPipelinesThatOpenAtBeginsIsTimed) {
    const Row rows[] = {
        {"TDC", 32, 1, Form::kNoBegins, 1},
        {"2DDLDHR", 32, 0, Form::kNoBegins, 1},
        {"COUNTER1", 32, 0, Form::kNoBegins, 1},
        {"SRM", 32, 0, Form::kNoBegins, 1},
    };
    constexpr unsigned kFileExposures = 4;
    constexpr int kExposures = 3, kMeasurements = 3;
    std::mt19937 random(61u);
    for (const Row& r : rows) {
        SCOPED_TRACE(describe(r));
        TempDir dir;
        dir.write("sim.txt", recording(r, kFileExposures, random).hex_text());
        dir.write("device.ini", "[device]\ndev_count=1\ndev_class=" + std::to_string(r.dev_class) +
                                    "\ndet_type=" + std::string(r.det_type) +
                                    "\n[control]\nSimulation=YES\nReaderPipeSize=65536\ndpType=" +
                                    std::to_string(r.dp_type) + "\n[TDC]\nSimulationDataFile=" +
                                    dir.file("sim.txt") + "\n");
        Seen seen;
        {
            Device d(dir.file("device.ini"), seen);
            ASSERT_TRUE(d.ready());
            ASSERT_EQ(zt_tdc_set_iteration_number2(d.h.dd, kExposures), 1);
            for (int m = 0; m < kMeasurements; ++m) {
                seen.next_measurement();
                ASSERT_EQ(zt_tdc_start_measure2(d.h.dd, 30), 0);
                ASSERT_TRUE(d.completed(static_cast<std::size_t>(m) + 1)) << "measurement " << m + 1;
            }
            EXPECT_EQ(d.done.get(), std::vector<int>(kMeasurements, 1));
            EXPECT_EQ(d.h.release(), 0);
        }
        const std::vector<Seen::Exposure> got = seen.take();
        EXPECT_EQ(seen.outside, 0);
        for (int m = 0; m < kMeasurements; ++m) {
            const auto mine = of_measurement(got, m + 1);
            EXPECT_EQ(mine.size(), static_cast<std::size_t>(kExposures)) << "measurement " << m + 1;
            if (std::string(r.det_type) == "SRM") continue;  // no event callbacks
            // The measurement holds more events than a whole pass of the file (at most 40 hits an
            // exposure): the stream went on through its time, the file's first exposure was not
            // taken again at each pass. How the events fall into its timed exposures depends on
            // how far the decoding is behind the reader at each end (a measurement's last end
            // falls where the decoding stands), which a busy machine changes.
            std::size_t events = 0;
            for (const auto& e : mine) events += e.events.size();
            EXPECT_GT(events, 40 * kFileExposures) << "measurement " << m + 1;
        }
    }
}


// Exposures a full statistics block closes, with no other sign, after interrupts: whatever a
// measurement found while it waited after a cut, the next ones take the file's exposures whole
// and in turn, ended by the file (the board's timer, an hour, never ends one).
TEST_F(CapiReplayOrderThreads, AfterInterruptsTheFilesEndsEndTheExposuresAgain) {
    constexpr unsigned kFileExposures = 6;
    std::vector<std::uint32_t> words;
    for (unsigned k = 0; k < kFileExposures; ++k) {
        words.insert(words.end(), 20 + 10 * k, capitest::hit(1, 0x100 + k));
        words.push_back(0xFFFFFFFBu);
        for (unsigned i = 0; i < 64; ++i) words.push_back(1000 * k + i);
    }
    TempDir dir;
    capitest::SimSetup setup;
    setup.tdc = "NewSigns=YES\n";
    setup.reader_pipe_size = 65536;
    setup.dev_class = 0;
    const std::string ini = capitest::write_sim(dir, setup, words);
    Seen seen;
    std::vector<int> checked;
    {
        Device d(ini, seen);
        ASSERT_TRUE(d.ready());
        std::size_t completions = 0;
        for (int cycle = 0; cycle < 4; ++cycle) {
            for (int k = 0; k < 2; ++k) {
                ASSERT_EQ(d.measure(seen, 2), 1) << "cycle " << cycle;
                checked.push_back(seen.measurement);
                ++completions;
            }
            const int rc = d.interrupt_at_hold(seen);
            ASSERT_TRUE(rc == 0 || rc == -11) << rc;
            ASSERT_TRUE(d.completed(++completions)) << "cycle " << cycle;
        }
        EXPECT_EQ(d.h.release(), 0);
    }
    const std::vector<Seen::Exposure> got = seen.take();
    EXPECT_EQ(seen.outside, 0);
    for (int m : checked) {
        const auto mine = of_measurement(got, m);
        ASSERT_EQ(mine.size(), 2u) << "measurement " << m;
        for (std::size_t e = 0; e < 2; ++e) {
            ASSERT_FALSE(mine[e].events.empty()) << "measurement " << m << ", exposure " << e + 1;
            const std::uint64_t k = mine[e].events.front() - 0x100;
            EXPECT_EQ(mine[e].events, std::vector<std::uint64_t>(20 + 10 * k, 0x100 + k))
                << "measurement " << m << ", exposure " << e + 1;
        }
    }
}


// A file without begin signs whose one end is near its start, after an interrupt cut the
// exposure under way: the next measurement waits for the rest of the cut exposure to end, and
// the pass in which it waited holds that end, so it is no evidence that the file has none. The
// next measurements each take the exposure read through (the file's end to its end sign), ended
// by the file, never by the board's timer (an hour).
TEST_F(CapiReplayOrderThreads, APassThatWaitedForTheCutExposuresEndFindsNoFileWithoutEnds) {
    std::vector<std::uint32_t> words(2, capitest::hit(1, 0x100));
    words.push_back(0xFFFFFFF0u);
    words.insert(words.end(), 100, capitest::hit(1, 0x200));
    TempDir dir;
    capitest::SimSetup setup;
    setup.reader_pipe_size = 65536;
    setup.dev_class = 0;  // both pipelines read such a file as one exposure after another
    const std::string ini = capitest::write_sim(dir, setup, words);
    for (const int dp_type : {0, 1}) {
        SCOPED_TRACE("dpType " + std::to_string(dp_type));
        setup.dp_type = dp_type;
        capitest::write_sim(dir, setup, words);
        Seen seen;
        {
            Device d(ini, seen);
            ASSERT_TRUE(d.ready());
            const int rc = d.interrupt_at_hold(seen);
            ASSERT_TRUE(rc == 0 || rc == -11) << rc;
            ASSERT_TRUE(d.completed(1));
            for (int m = 0; m < 3; ++m) ASSERT_EQ(d.measure(seen, 1), 1) << "measurement " << m + 2;
            EXPECT_EQ(d.h.release(), 0);
        }
        const std::vector<Seen::Exposure> got = seen.take();
        EXPECT_EQ(seen.outside, 0);
        std::vector<std::uint64_t> whole(100, 0x200);
        whole.insert(whole.end(), 2, 0x100);
        for (int m = 3; m <= 4; ++m) {
            const auto mine = of_measurement(got, m);
            ASSERT_EQ(mine.size(), 1u) << "measurement " << m;
            EXPECT_EQ(mine[0].events, whole) << "measurement " << m;
        }
    }
}

}  // namespace
