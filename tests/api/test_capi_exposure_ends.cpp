// Where exposures end, seen from a user's program: simulated devices of every type over word
// files with and without their own ends, and virtual boards that stop sending. The decoding
// alone decides where an exposure ends; the board's timer and interrupt, a forced end after an
// interrupt and the ends supplied after a broken block all close the open exposure in order
// with the words, and a measurement holds only its own exposures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/sim_device.h"
#include "support/capture.h"
#include "support/stream_gen.h"
#include "support/wait.h"
#include "ztTDC.h"
#ifdef ZT_HAVE_FP_STANDIN
#include "fp_control.h"
#endif

namespace {

using namespace std::chrono_literals;
using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kTimeOut = -17;

using capitest::hex_words;
using capitest::SimSetup;
using capitest::write_sim;

int statistics_pipe(int dd) {
    zt_pipe_statistics_params_t p{};
    return zt_pipe_open2(dd, STATISTICS, &p);
}

// Buffers the pipe hands over until none comes within `quiet`.
int buffers_until_quiet(int dd, int pd, std::chrono::milliseconds quiet = 300ms) {
    int n = 0;
    for (;;) {
        void* buf = nullptr;
        const int rc = zt_pipe_read2(dd, pd, &buf, static_cast<int>(quiet.count()));
        if (rc == kTimeOut) return n;
        if (rc < 0) return -1000 + rc;
        ++n;
    }
}

struct Measured {
    std::vector<int> reasons;
    int exposures = -1;           // statistics buffers handed over
    Clock::duration took{};       // from the start (or the interrupt) to the completion
};

// One device, one measurement of `ms` (interrupted after `interrupt_after` when set).
Measured measure(const std::string& ini, int ms, std::chrono::milliseconds interrupt_after = -1ms,
                 int* init_code = nullptr) {
    Measured m;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    if (init_code) *init_code = h.dd;
    if (h.dd < 0) return m;
    const int dd = h.dd;
    const int pd = statistics_pipe(dd);
    EXPECT_GE(pd, 0);
    Completions done;
    EXPECT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(zt_tdc_start_measure2(dd, ms), 0);
    if (interrupt_after.count() >= 0) {
        std::this_thread::sleep_for(interrupt_after);
        t0 = Clock::now();
        EXPECT_EQ(zt_tdc_interrupt2(dd), 0);
    }
    if (!done.wait_for(1)) return m;
    m.took = Clock::now() - t0;
    m.exposures = buffers_until_quiet(dd, pd);
    m.reasons = done.get();
    EXPECT_EQ(h.release(), 0);
    return m;
}

// The decoding may write files of its own into the working directory (the 16-bit stream's
// trace): the tests run in a directory of their own.
class CapiExposureEndsThreads : public ::testing::Test {
protected:
    TempDir work;
    testcap::ScopedCwd cwd{work.path()};
};

using testwait::kHang;

// The words of one exposure per device type: its begin, data words and its end.
struct TypeRow {
    const char* det_type;
    bool configurable;  // the configurable pipeline (dpType 1) serves the type; it refuses the others
    std::uint32_t begin, end;
    std::uint32_t data;  // a data word of the type (no sign's form)
    std::string tdc, dld;
};

const TypeRow kTypes[] = {
    {"TDC", true, 0xFFFFFFFCu, 0xFFFFFFF0u, 0x10000100u, "", ""},
    {"1DDLD", true, 0xFFFFFFFCu, 0xFFFFFFF0u, 0x00100010u, "", ""},
    {"2DDLD", true, 0xFFFFFFFCu, 0xFFFFFFF0u, 0x00100010u, "", ""},
    {"4QDLD", false, 0xFFFFFFFCu, 0xFFFFFFF0u, 0x00100010u, "", ""},
    {"8SDLD", false, 0xFFFFFFFCu, 0xFFFFFFF0u, 0x00100010u, "", ""},
    {"2DDLDHR", false, 0xFFFFFFFCu, 0xFFFFFFF0u, 0x00100010u, "", ""},
    {"FLIM", true, 0xFFFFFFFCu, 0xFFFFFFF0u, 0x10000100u, "", ""},
    {"SRM", true, 0xFFFFFFFCu, 0xFFFFFFF0u, 0x00000000u, "", ""},
    {"COUNTER1", false, 0xFFFFFFFCu, 0xFFFFFFF0u, 0x00000001u, "", ""},
};

std::vector<std::uint32_t> exposures_with_ends(const TypeRow& t, unsigned exposures) {
    std::vector<std::uint32_t> w;
    for (unsigned e = 0; e < exposures; ++e) {
        w.push_back(t.begin);
        for (unsigned k = 0; k < 16; ++k) w.push_back(t.data);
        w.push_back(t.end);
    }
    return w;
}

std::vector<std::uint32_t> words_without_ends(const TypeRow& t) { return std::vector<std::uint32_t>(64, t.data); }

// The tests over every device type, one type a test: each type's measurements take a while (the
// board's timer ends their exposures), and the tests run side by side.
class CapiExposureEndsTypesThreads : public CapiExposureEndsThreads,
                                     public ::testing::WithParamInterface<std::size_t> {
protected:
    const TypeRow& type() const { return kTypes[GetParam()]; }
};

INSTANTIATE_TEST_SUITE_P(EveryType, CapiExposureEndsTypesThreads, ::testing::Range<std::size_t>(0, std::size(kTypes)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(kTypes[info.param].det_type);
                         });

// Every device type, both pipelines: a stream that holds its ends completes a measurement of
// three exposures by itself, with exactly three exposures in the pipes and none after the
// completion, although the replay goes on past them.
TEST_F(CapiExposureEndsThreads, AStreamWithItsEndsGivesExactlyTheExposuresAsked) {
    for (const TypeRow& t : kTypes) {
        for (const int dp_type : {0, 1}) {
            if (dp_type == 1 && !t.configurable) continue;
            SCOPED_TRACE(std::string(t.det_type) + " dpType " + std::to_string(dp_type));
            TempDir dir;
            SimSetup s{t.det_type, dp_type, 3, "", t.tdc, t.dld};
            int code = 0;
            const Measured m = measure(write_sim(dir, s, exposures_with_ends(t, 5)), 60000, -1ms, &code);
            ASSERT_GE(code, 0);
            EXPECT_EQ(m.reasons, std::vector<int>{1});
            EXPECT_EQ(m.exposures, 3);
        }
    }
}

// Every device type, both pipelines: a file without ends has its exposures ended by the
// board's timer, and an interrupted one ends at the interrupt. The file replays without end, so
// nothing else completes the timed measurement, and the interrupted one's timer runs an hour.
TEST_P(CapiExposureEndsTypesThreads, AFileWithoutEndsCompletesAtItsTimerOrItsInterrupt) {
    const TypeRow& t = type();
    for (const int dp_type : {0, 1}) {
        if (dp_type == 1 && !t.configurable) continue;
        SCOPED_TRACE(std::string(t.det_type) + " dpType " + std::to_string(dp_type));
        TempDir dir;
        SimSetup s{t.det_type, dp_type, 2, "", t.tdc, t.dld};
        const std::string ini = write_sim(dir, s, words_without_ends(t));
        const Measured timed = measure(ini, 100);
        EXPECT_EQ(timed.reasons, std::vector<int>{1});
        EXPECT_EQ(timed.exposures, 2);
        EXPECT_LT(timed.took, kHang);
        const Measured interrupted = measure(ini, 3600000, 50ms);
        EXPECT_EQ(interrupted.reasons, std::vector<int>{2});
        EXPECT_EQ(interrupted.exposures, 1);
        EXPECT_LT(interrupted.took, kHang);
    }
}

// Two sub-devices, neither with an end in the file: the timer or the interrupt ends both, so a
// timed measurement completes by itself and an interrupted one (its timer an hour) at the
// interrupt.
TEST_F(CapiExposureEndsThreads, TheBoardsEndEndsEverySubdevice) {
    std::vector<std::uint32_t> w{0xFFFFFFF2u, 0, 0xFFFFFFFCu, 0xFFFFFFF2u, 1, 0xFFFFFFFCu};
    for (std::uint32_t b = 0; b < 8; ++b) {
        w.push_back(0xFFFFFFF2u);
        w.push_back(b % 2);
        for (std::uint32_t k = 0; k < 64; ++k) w.push_back(capitest::hit(k % 4, 10 + k));
    }
    for (const int dp_type : {0, 1}) {
        SCOPED_TRACE(dp_type);
        TempDir dir;
        SimSetup s{"TDC", dp_type, 1, "", "SubdeviceMask=3\n", ""};
        const std::string ini = write_sim(dir, s, w);
        const Measured timed = measure(ini, 300);
        EXPECT_EQ(timed.reasons, std::vector<int>{1});
        EXPECT_EQ(timed.exposures, 1);
        EXPECT_LT(timed.took, kHang);
        const Measured interrupted = measure(ini, 3600000, 20ms);
        EXPECT_EQ(interrupted.reasons, std::vector<int>{2});
        EXPECT_LT(interrupted.took, kHang);
    }
}

// Every read of this file ends between a sub-device sign and its number: the board's end goes
// in beside the words, not at a sign position that never comes.
TEST_F(CapiExposureEndsThreads, AnEndBetweenASignAndItsNumberStillLands) {
    std::vector<std::uint32_t> w{0};
    for (std::uint32_t k = 0; k < 126; ++k) w.push_back(capitest::hit(k % 4, 10 + k));
    w.push_back(0xFFFFFFF2u);
    for (const int dp_type : {0, 1}) {
        SCOPED_TRACE(dp_type);
        TempDir dir;
        const std::string ini = write_sim(dir, SimSetup{"TDC", dp_type, 1, "", "", ""}, w);
        const Measured timed = measure(ini, 50);
        EXPECT_EQ(timed.reasons, std::vector<int>{1});
        EXPECT_EQ(timed.exposures, 1);
        const Measured interrupted = measure(ini, 3600000, 20ms);
        EXPECT_EQ(interrupted.reasons, std::vector<int>{2});
        EXPECT_EQ(interrupted.exposures, 1);
    }
}

// An end the pipelines supply after a broken block counts like any end: one exposure asked,
// one exposure in the pipes, and the measurement completes by itself.
TEST_F(CapiExposureEndsThreads, SuppliedEndsAfterABrokenBlockAreCounted) {
    std::vector<std::uint32_t> short_statistics{0xFFFFFFFCu, 0xFFFFFFFEu, 0xFFFFFFFEu, 0x00000064u, 0xFFFFFFFBu};
    for (std::uint32_t k = 0; k < 63; ++k) short_statistics.push_back(k);
    short_statistics.push_back(0xFFFFFFF0u);
    std::vector<std::uint32_t> short_ram{0xFFFFFFFCu, 0xFFFFFFFDu};
    for (std::uint32_t k = 0; k < 2047; ++k) short_ram.push_back(k);
    short_ram.push_back(0xFFFFFFF0u);
    struct Row {
        const char* name;
        SimSetup setup;
        const std::vector<std::uint32_t>& words;
    };
    const Row rows[] = {
        {"statistics block one value short", {"TDC", 0, 1, "", "", ""}, short_statistics},
        {"statistics block one value short, dpType 1", {"TDC", 1, 1, "", "", ""}, short_statistics},
        {"RAM block one value short", {"1DDLD", 0, 1, "", "", "SD_Format=-1\n"}, short_ram},
        {"RAM block one value short, dpType 1", {"1DDLD", 1, 1, "", "", "SD_Format=-1\n"}, short_ram},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const Measured m = measure(write_sim(dir, r.setup, r.words), 3600000);
        EXPECT_EQ(m.reasons, std::vector<int>{1});
        EXPECT_EQ(m.exposures, 1);
    }
}

// A measurement as long as a start takes (no end in sight) of a delay-line device over a file without ends: after the
// interrupt no new exposure is delivered and the measurement completes within a bounded time,
// also with a large reader pipe that the decoding may not have caught up with.
TEST_F(CapiExposureEndsThreads, AnInterruptOfAnEndlessMeasurementCompletesInBoundedTime) {
    const TypeRow& t = kTypes[2];  // 2DDLD
    for (const int dp_type : {0, 1}) {
        SCOPED_TRACE(dp_type);
        TempDir dir;
        SimSetup s{t.det_type, dp_type, 1, "", "", ""};
        write_sim(dir, s, words_without_ends(t));
        dir.write("device.ini", "[device]\ndev_count=1\ndet_type=2DDLD\n[control]\nSimulation=YES\ndpType=" +
                                    std::to_string(dp_type) + "\n[TDC]\nSimulationDataFile=" + dir.file("sim.txt") +
                                    "\n");
        const Measured m = measure(dir.file("device.ini"), std::numeric_limits<int>::max(), 200ms);
        EXPECT_EQ(m.reasons, std::vector<int>{2});
        EXPECT_EQ(m.exposures, 1);
        EXPECT_LT(m.took, kHang);
    }
}

#ifdef ZT_HAVE_FP_STANDIN

constexpr const char* kSerial = "VB-ENDS";

std::vector<unsigned char> bytes_of(const std::vector<std::uint32_t>& words) {
    std::vector<unsigned char> b(words.size() * 4);
    for (std::size_t k = 0; k < words.size(); ++k)
        for (unsigned j = 0; j < 4; ++j) b[4 * k + j] = static_cast<unsigned char>(words[k] >> (8 * j));
    return b;
}

void push_words(const std::vector<std::uint32_t>& words) {
    const auto b = bytes_of(words);
    fpsim_push_fifo(kSerial, b.data(), b.size());
}

std::vector<std::uint32_t> hits(unsigned n, std::uint32_t time) {
    std::vector<std::uint32_t> w;
    for (unsigned k = 0; k < n; ++k) w.push_back(capitest::hit(k % 4, time));
    return w;
}

// A virtual board of the stand-in, fresh, and the ini file of a device of this type on it.
std::string board_ini(TempDir& dir, const std::string& det_type, int dp_type, const std::string& tdc = "") {
    fpsim_reset();
    fpsim_add_board(kSerial, 0);
    fpsim_set_read_wait_ms(2);
    dir.write("board.ini", "[device]\ndev_count=1\ndet_type=" + det_type + "\ndev_class=6\nsn=" + kSerial +
                               "\n[control]\nReaderPipeSize=1048576\ndpType=" + std::to_string(dp_type) +
                               "\n[TDC]\nGpxCount=0\n" + tdc);
    return dir.file("board.ini");
}

// A device on the stand-in's board, with a 16-bin histogram pipe and its completions.
struct BoardDevice {
    explicit BoardDevice(const std::string& ini) : h(zt_tdc_init_inifile(ini.c_str())) {
        if (h.dd < 0) return;
        pd = capitest::histogram_pipe(h.dd, 16);
        callback = zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb);
    }
    bool ready() const { return h.dd >= 0 && pd >= 0 && callback == 0; }
    // Declared before the handle: the callback thread may still be in it while the device is
    // released.
    Completions done;
    Handle h;
    int pd = -1;
    int callback = -1;
};

// Total of a TDC histogram buffer of 16 bins.
std::uint64_t histogram_total(int dd, int pd) {
    void* buf = nullptr;
    if (zt_pipe_read2(dd, pd, &buf, testwait::kHangMs) < 0) return ~0ull;
    std::uint64_t sum = 0;
    for (unsigned k = 0; k < 16; ++k) sum += static_cast<const std::uint32_t*>(buf)[k];
    return sum;
}

// A board that sends no end after an interrupt: the forced end closes the open exposure in
// order with its words (its 100 hits handed over), and the rest of that exposure, which the
// board sends later, counts in no measurement: the next measurement runs on until its own
// exposure has ended, and holds only that exposure's hits.
TEST_F(CapiExposureEndsThreads, AForcedEndKeepsTheNextMeasurementToItsOwnData) {
    for (const int dp_type : {0, 1}) {
        SCOPED_TRACE(dp_type);
        TempDir dir;
        const std::string ini = board_ini(dir, "TDC", dp_type);
        {
            BoardDevice d(ini);
            ASSERT_TRUE(d.ready());
            const int dd = d.h.dd, pd = d.pd;

            ASSERT_EQ(zt_tdc_start_measure2(dd, 3600000), 0);
            std::vector<std::uint32_t> first{0xFFFFFFFCu};
            for (auto w : hits(100, 3)) first.push_back(w);
            push_words(first);
            std::this_thread::sleep_for(50ms);
            ASSERT_EQ(zt_tdc_interrupt2(dd), 0);
            ASSERT_TRUE(d.done.wait_for(1));
            EXPECT_EQ(d.done.get(), std::vector<int>{2});
            EXPECT_EQ(histogram_total(dd, pd), 100u) << "the open exposure is handed over at the forced end";

            // The rest of the interrupted exposure arrives, then the next measurement's own.
            ASSERT_EQ(zt_tdc_start_measure2(dd, 3600000), 0);
            std::vector<std::uint32_t> rest = hits(50, 5);
            rest.push_back(0xFFFFFFF0u);
            push_words(rest);
            std::this_thread::sleep_for(300ms);
            int status = -1;
            ASSERT_EQ(zt_tdc_get_status2(dd, &status), 0);
            EXPECT_EQ(status, 0) << "the late end sign does not complete the next measurement";
            std::vector<std::uint32_t> own{0xFFFFFFFCu};
            for (auto w : hits(7, 9)) own.push_back(w);
            own.push_back(0xFFFFFFF0u);
            push_words(own);
            ASSERT_TRUE(d.done.wait_for(2));
            EXPECT_EQ(d.done.get(), (std::vector<int>{2, 1}));
            EXPECT_EQ(histogram_total(dd, pd), 7u);
            EXPECT_EQ(d.h.release(), 0);
        }
        fpsim_reset();
    }
}

// The same where the decoding cannot see an exposure begin right after the start: the second
// part of a two-sub-device exposure has a begin of its own, and in a stream without begin
// signs an exposure begins after the end before it. What is left of the exposure the interrupt
// cut counts in no measurement; the next measurement holds one whole exposure.
TEST_F(CapiExposureEndsThreads, AfterAForcedEndTheNextMeasurementTakesAWholeExposure) {
    struct Row {
        const char* name;
        std::string tdc;
        std::vector<std::uint32_t> cut, rest, own;
        std::uint64_t own_hits;
    };
    const auto join = [](std::initializer_list<std::vector<std::uint32_t>> parts) {
        std::vector<std::uint32_t> w;
        for (const auto& p : parts) w.insert(w.end(), p.begin(), p.end());
        return w;
    };
    const std::vector<std::uint32_t> begin0{0xFFFFFFF2u, 0, 0xFFFFFFFCu}, begin1{0xFFFFFFF2u, 1, 0xFFFFFFFCu},
        end{0xFFFFFFF0u};
    const Row rows[] = {
        {"two sub-devices", "NewSigns=YES\nSubdeviceMask=3\n", join({begin0, hits(100, 3)}),
         join({hits(50, 5), end, begin1, hits(60, 5), end}),
         join({begin0, hits(7, 9), end, begin1, hits(8, 9), end}), 15},
        {"no begin signs", "", hits(100, 3), join({hits(50, 5), end}), join({hits(7, 9), end}), 7},
    };
    for (const Row& r : rows)
        for (const int dp_type : {0, 1}) {
            SCOPED_TRACE(std::string(r.name) + ", dpType " + std::to_string(dp_type));
            TempDir dir;
            const std::string ini = board_ini(dir, "TDC", dp_type, r.tdc);
            {
                BoardDevice d(ini);
                ASSERT_TRUE(d.ready());
                const int dd = d.h.dd, pd = d.pd;

                ASSERT_EQ(zt_tdc_start_measure2(dd, 3600000), 0);
                push_words(r.cut);
                ASSERT_TRUE(testwait::eventually([] { return fpsim_fifo_size(kSerial) == 0; }));
                ASSERT_EQ(zt_tdc_interrupt2(dd), 0);
                ASSERT_TRUE(d.done.wait_for(1));
                EXPECT_EQ(d.done.get(), std::vector<int>{2});
                EXPECT_EQ(histogram_total(dd, pd), 100u);

                ASSERT_EQ(zt_tdc_start_measure2(dd, 3600000), 0);
                push_words(join({r.rest, r.own}));
                ASSERT_TRUE(d.done.wait_for(2));
                EXPECT_EQ(d.done.get(), (std::vector<int>{2, 1}));
                EXPECT_EQ(histogram_total(dd, pd), r.own_hits);
                EXPECT_EQ(d.h.release(), 0);
            }
            fpsim_reset();
        }
}

// A counter board delivers what it has: an exposure of three words, its end sign the last,
// completes at once, without waiting for a fourth word that never comes.
TEST_F(CapiExposureEndsThreads, ACounterBoardsDeliveryOfOddLengthCompletes) {
    TempDir dir;
    const std::string ini = board_ini(dir, "COUNTER1", 0);
    {
        BoardDevice d(ini);
        ASSERT_TRUE(d.ready());
        ASSERT_EQ(zt_tdc_start_measure2(d.h.dd, 3600000), 0);
        push_words({0xFFFFFFFCu, 0x00000021u, 0xFFFFFFF0u});  // counts 1 at bin 8, 2 at bin 9
        ASSERT_TRUE(d.done.wait_for(1));
        EXPECT_EQ(d.done.get(), std::vector<int>{1});
        EXPECT_EQ(histogram_total(d.h.dd, d.pd), 3u);
        EXPECT_EQ(d.h.release(), 0);
    }
    fpsim_reset();
}

#endif  // ZT_HAVE_FP_STANDIN

}  // namespace

// Every device type, both pipelines, files without ends (no sign at all, or begins only): the
// board's timer ends the exposures. The replay mark at which the decoding finds the file
// endless joins an exposure under way (the counter loop opens one at the start), and the
// measurement's last exposure, begun where the timer ended the one before, ends at the final
// mark also in a stream that has shown begins: each exposure reaches a user's callbacks once,
// between its start and end of measure, measurement after measurement.
TEST_P(CapiExposureEndsTypesThreads, AFileFoundEndlessOpensEachExposureOnce) {
    struct Seen {
        mt2::EndingMutex m;
        int begins = 0, ends = 0, outside = 0;
        bool in = false;
        static void som(void* p) {
            auto* s = static_cast<Seen*>(p);
            std::lock_guard<std::mutex> g(s->m);
            ++s->begins;
            s->outside += s->in;
            s->in = true;
        }
        static void eom(void* p) {
            auto* s = static_cast<Seen*>(p);
            std::lock_guard<std::mutex> g(s->m);
            ++s->ends;
            s->outside += !s->in;
            s->in = false;
        }
    };
    const TypeRow& t = type();
    std::vector<std::uint32_t> begins_only;
    for (unsigned e = 0; e < 4; ++e) {
        begins_only.push_back(t.begin);
        begins_only.insert(begins_only.end(), 16, t.data);
    }
    for (const bool with_begins : {false, true})
        for (const int dp_type : {0, 1}) {
            if (dp_type == 1 && !t.configurable) continue;
            SCOPED_TRACE(std::string(t.det_type) + " dpType " + std::to_string(dp_type) +
                         (with_begins ? ", begins only" : ", no signs"));
            TempDir dir;
            SimSetup s{t.det_type, dp_type, 2, "", t.tdc + "NewSigns=YES\n", t.dld};
            const std::string ini = write_sim(dir, s, with_begins ? begins_only : words_without_ends(t));
            Seen seen;
            Completions done;
            {
                Handle h(zt_tdc_init_inifile(ini.c_str()));
                ASSERT_GE(h.dd, 0);
                ASSERT_GE(capitest::open_callbacks(h.dd, seen), 0);
                ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
                for (std::size_t k = 1; k <= 2; ++k) {
                    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 100), 0);
                    ASSERT_TRUE(done.wait_for(k));
                }
                EXPECT_EQ(h.release(), 0);
            }
            EXPECT_EQ(done.get(), (std::vector<int>{1, 1}));
            std::lock_guard<std::mutex> g(seen.m);
            EXPECT_EQ(seen.begins, 4);
            EXPECT_EQ(seen.ends, 4);
            EXPECT_EQ(seen.outside, 0);
        }
}
