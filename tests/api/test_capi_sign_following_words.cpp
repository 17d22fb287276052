// The words a sign takes whole (a RAM block's 2,048 values, a FLIM mark's duration words) are
// taken whole by the built-in loop in every phase: inside an exposure, while a measurement waits
// for its begin, and after a mark that cut them. A word of a sign's form among them is no sign
// in any phase, and what is skipped outside an exposure leaves nothing behind. Seen from a
// user's program: a simulated device replays a hand-written recording, read through in one
// measurement and split over several; both must hand over the same exposures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/capture.h"
#include "support/exposure_log.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::ExposureLog;
using capitest::Handle;
using testcap::TempDir;

// A recording as a user writes it, one word a line: 32-bit words, or 64-bit ones whose signs
// are all ones but the index.
class Recording {
public:
    explicit Recording(unsigned bits) : bits_(bits) {}
    Recording& sign(unsigned index) {
        return word(bits_ == 64 ? 0xFFFFFFFFFFFFFFF0ull | index : 0xFFFFFFF0ull | index);
    }
    Recording& word(std::uint64_t w) {
        char t[24];
        std::snprintf(t, sizeof t, bits_ == 64 ? "%016llX\n" : "%08llX\n", static_cast<unsigned long long>(w));
        text += t;
        return *this;
    }
    Recording& words(std::initializer_list<std::uint64_t> ws) {
        for (std::uint64_t w : ws) word(w);
        return *this;
    }
    // A RAM block: its sign and the 2,048 32-bit values (a 64-bit word carries two, the low
    // half first).
    Recording& ram(const std::vector<std::uint32_t>& values) {
        sign(0xD);
        for (std::size_t k = 0; k < values.size(); k += bits_ == 64 ? 2 : 1)
            word(bits_ == 64 ? values[k] | static_cast<std::uint64_t>(values[k + 1]) << 32 : values[k]);
        return *this;
    }
    std::string text;

private:
    unsigned bits_;
};

// A RAM block's values with the end and the begin sign among them, at values `ends` and
// `begins` (in 64-bit words the value after each is all ones, so that the word is the sign).
std::vector<std::uint32_t> ram_with_signs(unsigned bits, const std::vector<unsigned>& ends,
                                          const std::vector<unsigned>& begins) {
    std::vector<std::uint32_t> v(2048);
    for (unsigned j = 0; j < v.size(); ++j) v[j] = 0x00100000u + j;
    for (unsigned j : ends) v[j] = 0xFFFFFFF0u;
    for (unsigned j : begins) v[j] = 0xFFFFFFFCu;
    if (bits == 64)
        for (unsigned j = 0; j < v.size(); j += 2)
            if ((v[j] | 0xFu) == 0xFFFFFFFFu) v[j + 1] = 0xFFFFFFFFu;
    return v;
}

// How the device is set up: its class, dpType (-1: no key), the new-signs key, the word width.
struct WordSetup {
    const char* name;
    int dev_class;
    int dp_type;
    bool new_signs;
    unsigned bits;
};

void PrintTo(const WordSetup& s, std::ostream* os) { *os << s.name; }

// The ini file of a simulated device of `det_type` replaying `rec`, with `more` added to its
// [TDC] section; its path.
std::string write_device(const TempDir& dir, const WordSetup& s, const std::string& det_type, const std::string& rec,
                         unsigned long reader_pipe, const std::string& more = "") {
    dir.write("sim.txt", rec);
    std::string ini = "[device]\ndev_count=1\ndet_type=" + det_type + "\n";
    if (s.dev_class >= 0) ini += "dev_class=" + std::to_string(s.dev_class) + "\n";
    ini += "[control]\nSimulation=YES\nReaderPipeSize=" + std::to_string(reader_pipe) + "\n";
    if (s.dp_type >= 0) ini += "dpType=" + std::to_string(s.dp_type) + "\n";
    ini += "[TDC]\nSimulationDataFile=" + dir.file("sim.txt") + "\n";
    if (s.bits == 64 && more.find("TimeTag=") == std::string::npos) ini += "TimeTag=1\n";
    if (s.new_signs || s.bits == 64) ini += "NewSigns=YES\n";
    dir.write("device.ini", ini + more);
    return dir.file("device.ini");
}

// The exposures of each measurement, in order.
std::vector<std::vector<std::uint64_t>> events_of(const std::vector<ExposureLog::Exposure>& all, int measurement) {
    std::vector<std::vector<std::uint64_t>> out;
    for (const auto& e : all)
        if (e.measurement == measurement) out.push_back(e.events);
    return out;
}

// Measurements of `counts` exposures each, one after another on a fresh device of `ini`; each
// must finish. The exposures each handed over, by measurement.
std::vector<std::vector<std::vector<std::uint64_t>>> measure(const std::string& ini, const std::vector<int>& counts) {
    std::vector<std::vector<std::vector<std::uint64_t>>> out;
    ExposureLog log;
    Completions done;
    {
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        if (h.dd < 0 || log.open(h.dd) < 0 || zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb) != 0) {
            ADD_FAILURE() << "the device did not open";
            return out;
        }
        for (std::size_t m = 0; m < counts.size(); ++m) {
            log.next_measurement();
            EXPECT_EQ(zt_tdc_set_iteration_number2(h.dd, counts[m]), 1);
            EXPECT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            if (!done.wait_for(m + 1)) {
                ADD_FAILURE() << "measurement " << m + 1 << " never completed";
                return out;
            }
            EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
        }
        EXPECT_EQ(h.release(), 0);
    }
    const auto all = log.take();
    for (int m = 1; m <= static_cast<int>(counts.size()); ++m) out.push_back(events_of(all, m));
    return out;
}

using Exposures = std::vector<std::vector<std::uint64_t>>;

// The built-in loop on each device class, the defaults (class 1, no dpType, no NewSigns key)
// among them, in 32- and 64-bit words.
const WordSetup kSetups[] = {
    {"class0_32bit", 0, 0, true, 32},  {"defaults_32bit", -1, -1, false, 32}, {"class1_32bit", 1, 0, true, 32},
    {"class3_32bit", 3, 0, true, 32},  {"class0_64bit", 0, 0, true, 64},      {"class1_64bit", 1, 0, true, 64},
    {"class3_64bit", 3, 0, true, 64},
};

class CapiSignFollowingWordsThreads : public ::testing::TestWithParam<WordSetup> {};

// A RAM block between two exposures holds the end and the begin sign as values 100 and 200: a
// measurement that waits for its begin there takes them as values, not as an end and a begin
// (which handed the block's values after them over as the next measurement's exposure).
TEST_P(CapiSignFollowingWordsThreads, RamBlockWhileWaitingForTheBegin) {
    const WordSetup s = GetParam();
    Recording rec(s.bits);
    rec.sign(0xC).words({1, 0x10000002u}).sign(0x0);
    rec.ram(ram_with_signs(s.bits, {100}, {200}));
    rec.sign(0x0).sign(0xC).words({3, 0x10000004u}).sign(0x0);
    TempDir dir;
    const std::string ini = write_device(dir, s, "TDC", rec.text, 65536);
    const Exposures pairs = {{1, 2}, {3, 4}, {1, 2}, {3, 4}};
    const auto through = measure(ini, {4});
    ASSERT_EQ(through.size(), 1u);
    EXPECT_EQ(through[0], pairs) << "read through";
    const auto split = measure(ini, {1, 1, 1, 1});
    ASSERT_EQ(split.size(), 4u);
    for (std::size_t m = 0; m < split.size(); ++m)
        EXPECT_EQ(split[m], Exposures{pairs[m]}) << "measurement " << m + 1 << " of four";
}

// Every exposure the user's callbacks saw; the decoding holds in the start of measure of a
// chosen exposure while the board reads ahead, as far as the reader pipe takes.
struct Held : ExposureLog {
    std::atomic<bool> hold{false};
    std::atomic<bool> holding{false};
    std::atomic<int> hold_at{1};
    void began(int n) override {
        if (!hold.load() || n != hold_at.load()) return;
        holding.store(true);
        while (hold.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        holding.store(false);
    }
};

// Exposures of 1 to 20 hits, each followed by a RAM block that holds the end and the begin sign
// over and over; a small reader pipe (64 KiB, eight exposures) puts the interrupt's mark inside
// one of the blocks after the exposure the decoding holds at. After it the block's rest is
// taken whole and skipped: every exposure of the measurements that follow is one of the
// recording's, never one the block's values made up between a value of the begin sign's form
// and one of the end sign's.
TEST_P(CapiSignFollowingWordsThreads, RamBlockCutByAMark) {
    const WordSetup s = GetParam();
    constexpr unsigned kExposures = 40;
    std::vector<unsigned> ends, begins;
    for (unsigned j = 0; j + 2 < 2048; j += 64) {
        ends.push_back(j + 10);
        begins.push_back(j + 40);
    }
    const auto values = ram_with_signs(s.bits, ends, begins);
    Recording rec(s.bits);
    std::set<std::vector<std::uint64_t>> file_exposures;
    for (unsigned k = 0; k < kExposures; ++k) {
        rec.sign(0xC);
        std::vector<std::uint64_t> hits;
        for (unsigned n = 0; n <= k % 20; ++n) {
            rec.word(0x10 + k);
            hits.push_back(0x10 + k);
        }
        file_exposures.insert(hits);
        rec.ram(values).sign(0x0);
    }
    TempDir dir;
    const std::string ini = write_device(dir, s, "TDC", rec.text, 65536);

    Held seen;
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    ASSERT_GE(h.dd, 0);
    ASSERT_GE(seen.open(h.dd), 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    std::set<int> interrupted;
    std::size_t completions = 0;
    for (int cycle = 0; cycle < 6; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        seen.next_measurement();
        interrupted.insert(seen.measurement);
        seen.hold_at.store(1 + cycle % 3);
        seen.hold.store(true);
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 65535), 1);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(testwait::eventually([&] { return seen.holding.load(); }));
        const int rc = zt_tdc_interrupt2(h.dd);
        seen.hold.store(false);
        ASSERT_TRUE(rc == 0 || rc == -11) << rc;
        ASSERT_TRUE(done.wait_for(++completions)) << "the interrupted measurement did not complete";
        for (int m = 0; m < 2; ++m) {
            seen.next_measurement();
            ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 1 + (cycle + m) % 4), 1);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            ASSERT_TRUE(done.wait_for(++completions)) << "a measurement after an interrupt did not complete";
            EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
        }
    }
    EXPECT_EQ(h.release(), 0);
    std::size_t checked = 0;
    for (const auto& e : seen.take()) {
        if (interrupted.count(e.measurement)) continue;
        ++checked;
        EXPECT_EQ(file_exposures.count(e.events), 1u)
            << "measurement " << e.measurement << " handed over an exposure of " << e.events.size()
            << " events that is none of the recording's";
    }
    EXPECT_GE(checked, 12u);
}

INSTANTIATE_TEST_SUITE_P(BuiltinLoop, CapiSignFollowingWordsThreads, ::testing::ValuesIn(kSetups),
                         [](const ::testing::TestParamInfo<WordSetup>& i) { return std::string(i.param.name); });

// The time tags of the pixel events each exposure of a FLIM device gave.
struct PixelTags {
    static void som(void* p) {
        auto* t = static_cast<PixelTags*>(p);
        std::lock_guard<std::mutex> g(t->m);
        t->exposures.emplace_back();
    }
    static void dld(void* p, const zt_dld_event_t* e, std::uint64_t n) {
        auto* t = static_cast<PixelTags*>(p);
        std::lock_guard<std::mutex> g(t->m);
        if (t->exposures.empty()) t->exposures.emplace_back();
        for (std::uint64_t i = 0; i < n; ++i) t->exposures.back().push_back(e[i].time_tag);
    }
    mt2::EndingMutex m;
    std::vector<std::vector<std::uint64_t>> exposures;
};

class CapiFlimDurationsThreads : public ::testing::TestWithParam<int> {};

// A FLIM device that measures pixel durations (trigger mode 2), its pixel events tagged with the
// pulse identifier's high part (TimeTag=7): a pixel mark's two duration words between two
// exposures are skipped while the next measurement waits for its begin, and nothing of them
// becomes the identifier the later pixels are tagged with.
TEST_P(CapiFlimDurationsThreads, DurationsSkippedWhileWaitingLeaveNothing) {
    const WordSetup s{"flim", GetParam(), 0, true, 64};
    Recording rec(64);
    rec.sign(0xC).sign(0x8).words({0x10, 0x0000000500000064ull}).sign(0x0);
    rec.sign(0x9).words({0xAAAAAAAA00000001ull, 0xBBBBBBBB00000002ull});
    rec.sign(0xC).sign(0x8).words({0x10, 0x0000000600000065ull}).sign(0x0);
    TempDir dir;
    const std::string ini = write_device(dir, s, "FLIM", rec.text, 65536, "TimeTag=7\n[FLIM]\nPixelTriggerMode=2\n");
    PixelTags tags;
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    ASSERT_GE(h.dd, 0);
    ASSERT_EQ(zt_tdc_set_flim_scanner2(h.dd, 1, 8, 4, 0, 1, nullptr), 0);
    ASSERT_GE(capitest::open_callbacks(h.dd, tags), 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    for (std::size_t m = 1; m <= 3; ++m) {
        ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 1), 1);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        ASSERT_TRUE(done.wait_for(m)) << "measurement " << m << " never completed";
        EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
    }
    EXPECT_EQ(h.release(), 0);
    std::lock_guard<std::mutex> g(tags.m);
    EXPECT_EQ(tags.exposures, (std::vector<std::vector<std::uint64_t>>{{5}, {6}, {5}}));
}

INSTANTIATE_TEST_SUITE_P(BuiltinLoop, CapiFlimDurationsThreads, ::testing::Values(0, 1, 3),
                         [](const ::testing::TestParamInfo<int>& i) { return "class" + std::to_string(i.param); });

}  // namespace
