// A decoding that fails, seen from a user's program: a caller's allocator or event callback that
// throws. The measurement under way completes as interrupted, with an Error line naming it, and
// the next measurement of the same device runs as if nothing had happened, on every pipeline:
// nothing of the failed exposure reaches it, and it begins at the exposure after the last one the
// failed measurement took or cut, wherever the board had read ahead to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/sim_device.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using capitest::SimSetup;
using testcap::TempDir;

constexpr int kTimeOut = -17;

// A caller's allocator that throws on the calls it is told to fail, as a C++ program's
// allocator does when memory runs out; the others get a buffer of its own, never freed
// while the device lives.
struct FailingAllocator {
    static int cb(void* priv, void** buf) {
        auto* a = static_cast<FailingAllocator*>(priv);
        std::lock_guard<std::mutex> l(a->m);
        if (a->fail_left > 0) {
            --a->fail_left;
            throw std::bad_alloc();
        }
        a->buffers.emplace_back(sizeof(statistics_t) / sizeof(std::uint64_t) + 1, 0);
        *buf = a->buffers.back().data();
        return 0;
    }
    mt2::EndingMutex m;
    int fail_left = 0;
    std::vector<std::vector<std::uint64_t>> buffers;
};

struct Row {
    const char* det_type;
    int dp_type;
    std::vector<std::uint32_t> exposure;  // one exposure's words, new signs
};

// The buffers a pipe hands over until none comes within 300 ms.
int buffers_until_quiet(int dd, int pd) {
    int n = 0;
    for (;;) {
        void* buf = nullptr;
        const int rc = zt_pipe_read2(dd, pd, &buf, 300);
        if (rc == kTimeOut) return n;
        if (rc < 0) return -1000 + rc;
        ++n;
    }
}

// One device, two measurements of one exposure each; the first exposure's begin cannot
// allocate. Answers what the user saw, one line per measurement, and the log.
std::string two_measurements(const Row& row) {
    TempDir dir;
    SimSetup s;
    s.det_type = row.det_type;
    s.dp_type = row.dp_type;
    s.control = "Log1Level=ERROR\n";
    s.tdc = "NewSigns=YES\n";
    const std::string ini = capitest::write_sim(dir, s, row.exposure);
    // Before the device: its threads call both until it is released.
    FailingAllocator alloc;
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    if (h.dd < 0) return "init " + std::to_string(h.dd);
    zt_pipe_statistics_params_t p{};
    p.allocator_priv = &alloc;
    p.allocator_cb = &FailingAllocator::cb;
    const int pd = zt_pipe_open2(h.dd, STATISTICS, &p);
    if (pd < 0) return "pipe " + std::to_string(pd);
    zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb);
    std::string seen;
    for (std::size_t m = 1; m <= 2; ++m) {
        {
            std::lock_guard<std::mutex> l(alloc.m);
            alloc.fail_left = m == 1 ? 1 : 0;
        }
        const int rc = zt_tdc_start_measure2(h.dd, 100000);
        seen += "start " + std::to_string(rc);
        if (rc != 0) break;
        if (!done.wait_for(m)) {
            seen += ", no completion\n";
            zt_tdc_interrupt2(h.dd);
            break;
        }
        seen += ", completion " + std::to_string(done.last()) + ", " + std::to_string(buffers_until_quiet(h.dd, pd)) +
                " buffers\n";
    }
    return seen;
}

TEST(CapiDecodingFailureThreads, AThrowingAllocatorEndsItsMeasurementAndTheNextOneWorks) {
    const std::vector<std::uint32_t> tdc = {0xFFFFFFFC, 0x10000064, 0x00000065, 0xFFFFFFF0};
    const std::vector<std::uint32_t> camera = {0xFFFFFFFC, 0xFFFFFFF6, 1, 0xFFFFFFF7, 0x01020304,
                                               0xFFFFFFF9, 0xFFFFFFF8, 1, 0xFFFFFFF0};
    const Row rows[] = {
        {"TDC", 0, tdc},    {"TDC", 1, tdc},    {"2DDLD", 0, tdc},   {"2DDLD", 1, tdc},  {"2DDLD", 2, tdc},
        {"1DDLD", 0, tdc},  {"FLIM", 0, tdc},   {"SRM", 0, camera},  {"SRM", 1, camera}, {"2DDLDHR", 0, tdc},
        {"Counter1", 0, tdc},
    };
    // The log level is fixed once per process: each row runs in a fresh one, which writes what
    // the user saw after the log.
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.det_type << ", dpType " << row.dp_type);
        EXPECT_CHILD_STDERR_THAT(std::fputs(two_measurements(row).c_str(), stderr),
                                 testing::AllOf(testing::HasSubstr("(EE): dp_thread: measurement 1 ends on a decoding "
                                                                   "failure: std::bad_alloc\n"),
                                                testing::EndsWith("start 0, completion 2, 0 buffers\n"
                                                                  "start 0, completion 1, 1 buffers\n"),
                                                testing::Not(testing::HasSubstr("measurement 2"))));
    }
}

// ---- what a failed exposure leaves behind ----

constexpr unsigned kHits = 300;  // hits of an exposure
constexpr unsigned kBins = 256;

// One exposure: three runs of 100 hits with a millisecond tick between two runs, with or
// without a begin sign, then its end.
std::vector<std::uint32_t> ticked_exposure(bool begin_sign) {
    std::vector<std::uint32_t> w;
    if (begin_sign) w.push_back(0xFFFFFFFC);
    for (unsigned k = 0; k < kHits; ++k) {
        if (k != 0 && k % 100 == 0) w.push_back(0xFFFFFFFA);
        w.push_back(capitest::hit(k % 4, k % kBins));
    }
    w.push_back(0xFFFFFFF0);
    return w;
}

// A C++ program's pipes: user callbacks whose event handler throws at its n-th call, and a
// histogram handed over at every tick from buffers of the program's allocator, which throws at
// its n-th call; both only in the first measurement. Each measurement's calls are kept as
// "S" (exposure begin), "+n" (n events, runs summed) and "E" (exposure end).
struct Program {
    static void start(void* priv) { static_cast<Program*>(priv)->note("S"); }
    static void end(void* priv) { static_cast<Program*>(priv)->note("E"); }
    static void events(void* priv, const zt_tdc_event_t*, std::uint64_t n) {
        auto* p = static_cast<Program*>(priv);
        {
            std::lock_guard<std::mutex> l(p->m);
            if (p->measurement == 1 && ++p->event_calls == p->throw_at_event_call)
                throw std::runtime_error("the program's event handler failed");
        }
        p->note("+" + std::to_string(n));
    }
    static int alloc(void* priv, void** buf) {
        auto* p = static_cast<Program*>(priv);
        std::lock_guard<std::mutex> l(p->m);
        if (p->measurement == 1 && ++p->alloc_calls == p->throw_at_alloc_call) throw std::bad_alloc();
        p->buffers.emplace_back(kBins, 0u);
        *buf = p->buffers.back().data();
        return 0;
    }
    void note(const std::string& what) {
        std::lock_guard<std::mutex> l(m);
        std::string& seen = calls[measurement];
        if (what[0] == '+' && !seen.empty() && seen.back() != 'S' && seen.back() != 'E') {
            // A run of events: one sum.
            const std::size_t at = seen.rfind('+');
            seen = seen.substr(0, at) + "+" + std::to_string(std::stoul(seen.substr(at + 1)) + std::stoul(what.substr(1)));
            return;
        }
        seen += what;
    }

    mt2::EndingMutex m;
    unsigned measurement = 0;
    std::string calls[4];
    int throw_at_event_call = 0, event_calls = 0;
    int throw_at_alloc_call = 0, alloc_calls = 0;
    std::vector<std::vector<std::uint32_t>> buffers;  // never freed while the device lives
};

// The counts of the histograms each of two pipes hands over, until neither hands one over
// within 300 ms: both are watched through the same quiet time, which follows the last
// histogram of either.
std::pair<std::string, std::string> histogram_counts(int dd, int first, int second) {
    std::string counts[2];
    bool open[2] = {true, true};
    const int pipes[2] = {first, second};
    auto last = std::chrono::steady_clock::now();
    while ((open[0] || open[1]) && std::chrono::steady_clock::now() - last < std::chrono::milliseconds(300)) {
        for (int k = 0; k < 2; ++k) {
            if (!open[k]) continue;
            void* buf = nullptr;
            const int rc = zt_pipe_read2(dd, pipes[k], &buf, 10);
            if (rc == kTimeOut) continue;
            if (rc < 0) {
                counts[k] += "read " + std::to_string(rc);
                open[k] = false;
                continue;
            }
            const auto* bins = static_cast<const std::uint32_t*>(buf);
            counts[k] += (counts[k].empty() ? "" : " ") + std::to_string(std::accumulate(bins, bins + kBins, 0u));
            last = std::chrono::steady_clock::now();
        }
    }
    return {counts[0], counts[1]};
}

// Where the first measurement fails: the program's event handler at its n-th call, or its
// allocator at its n-th call (the first is at the exposure's begin, the next at each tick).
struct LeftoverRow {
    int dp_type;
    bool begin_signs;
    int handler_fails_at;
    int allocator_fails_at;
};

// Three measurements of one exposure each; the first fails inside its exposure. One line per
// measurement: its completion reason, the calls, the end-of-exposure histograms and the ticked
// histograms.
std::string three_measurements(const LeftoverRow& row) {
    TempDir dir;
    SimSetup s;
    s.dp_type = row.dp_type;
    s.tdc = "NewSigns=YES\n";
    // Less than an exposure: the decoding reads it in pieces, and the failure leaves the
    // replay inside an exposure.
    s.reader_pipe_size = 1024;
    s.dev_class = 0;  // words as they come: the 16-bit re-assembler waits for a begin sign
    const std::string ini = capitest::write_sim(dir, s, ticked_exposure(row.begin_signs));
    Program program;  // before the device: its threads call the program until it is released
    program.throw_at_event_call = row.handler_fails_at;
    program.throw_at_alloc_call = row.allocator_fails_at;
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    if (h.dd < 0) return "init " + std::to_string(h.dd);
    zt_pipe_callbacks cb{};
    cb.priv = &program;
    cb.start_of_measure = &Program::start;
    cb.end_of_measure = &Program::end;
    cb.tdc_event = &Program::events;
    zt_pipe_callback_params_t cp{&cb};
    if (const int pd = zt_pipe_open2(h.dd, USER_CALLBACKS, &cp); pd < 0) return "callbacks " + std::to_string(pd);
    const int at_end = capitest::histogram_pipe(h.dd, kBins);
    zt_pipe_tdc_histo_params_t hp{};
    hp.bitsize = BS32;
    hp.channel = 0xFFFFFFFFu;
    hp.size = kBins;
    hp.accu_ms = 1;
    hp.allocator_priv = &program;
    hp.allocator_cb = &Program::alloc;
    const int ticked = zt_pipe_open2(h.dd, TDC_HISTO, &hp);
    if (at_end < 0 || ticked < 0) return "histograms " + std::to_string(at_end) + " " + std::to_string(ticked);
    zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb);
    std::string seen;
    for (unsigned m = 1; m <= 3; ++m) {
        {
            std::lock_guard<std::mutex> l(program.m);
            program.measurement = m;
        }
        if (const int rc = zt_tdc_start_measure2(h.dd, 100000); rc != 0) return seen + "start " + std::to_string(rc);
        if (!done.wait_for(m)) {
            zt_tdc_interrupt2(h.dd);
            return seen + "no completion";
        }
        const auto [end_counts, tick_counts] = histogram_counts(h.dd, at_end, ticked);
        std::lock_guard<std::mutex> l(program.m);
        seen += std::to_string(done.last()) + " " + program.calls[m] + " | " + end_counts + " | " + tick_counts + "\n";
    }
    return seen;
}

// The handler's first call comes with the second tick's flush (72 events then wait in the
// callbacks' batch), its second at the exposure's end; the allocator's third call at the second
// tick. The replay goes on after what the decoding had read, mostly inside an exposure: the next
// measurement begins at the next whole one all the same, and nothing of the failed one reaches it.
TEST(CapiDecodingFailureThreads, NothingOfAFailedExposureReachesTheNextMeasurementWhichBeginsAtAWholeExposure) {
    const LeftoverRow rows[] = {
        {0, true, 1, 0},  {1, true, 1, 0},  {0, false, 1, 0}, {1, false, 1, 0}, {0, true, 2, 0},
        {1, false, 2, 0}, {0, true, 0, 3}, {1, true, 0, 3},  {0, false, 0, 3}, {1, false, 0, 3},
    };
    for (const LeftoverRow& row : rows) {
        SCOPED_TRACE(testing::Message() << "dpType " << row.dp_type << (row.begin_signs ? ", begin signs" : ", no begin signs")
                                        << ", handler fails at " << row.handler_fails_at << ", allocator at "
                                        << row.allocator_fails_at);
        const std::string seen = three_measurements(row);
        const std::string whole = "1 S+300E | 300 | 100 100 100\n";
        EXPECT_THAT(seen, testing::StartsWith("2 S"));
        EXPECT_THAT(seen, testing::EndsWith("\n" + whole + whole));
    }
}

// The camera loop likewise: a statistics buffer that cannot be had at the first exposure's begin
// fails the first measurement inside its exposure, and the replay goes on inside it; the next
// measurements hold whole exposures, each with all its frames.
TEST(CapiDecodingFailureThreads, AfterAFailureTheCameraLoopBeginsAtAWholeExposure) {
    constexpr unsigned kFrames = 40;
    std::vector<std::uint32_t> exposure{0xFFFFFFFC};
    for (std::uint32_t n = 1; n <= kFrames; ++n)
        for (std::uint32_t w : {0xFFFFFFF6u, n, 0x01020304u, 0xFFFFFFF9u, 0xFFFFFFF8u, n}) exposure.push_back(w);
    exposure.push_back(0xFFFFFFF0);
    TempDir dir;
    SimSetup s;
    s.det_type = "SRM";
    s.dev_class = 0;
    s.tdc = "NewSigns=YES\n";
    s.reader_pipe_size = 256;  // a quarter of the exposure
    const std::string ini = capitest::write_sim(dir, s, exposure);
    FailingAllocator alloc;
    Program program;
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    ASSERT_GE(h.dd, 0);
    zt_pipe_statistics_params_t sp{};
    sp.allocator_priv = &alloc;
    sp.allocator_cb = &FailingAllocator::cb;
    ASSERT_GE(zt_pipe_open2(h.dd, STATISTICS, &sp), 0);
    const int frames = zt_pipe_open2(h.dd, CAM_FRAMES, nullptr);
    ASSERT_GE(frames, 0);
    zt_pipe_callbacks cb{};
    cb.priv = &program;
    cb.start_of_measure = &Program::start;
    cb.end_of_measure = &Program::end;
    const zt_pipe_callback_params_t cp{&cb};
    ASSERT_GE(zt_pipe_open2(h.dd, USER_CALLBACKS, &cp), 0);
    zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb);
    std::string seen;
    for (unsigned m = 1; m <= 3; ++m) {
        {
            std::lock_guard<std::mutex> l(program.m);
            program.measurement = m;
        }
        {
            std::lock_guard<std::mutex> l(alloc.m);
            alloc.fail_left = m == 1 ? 1 : 0;
        }
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 100000), 0);
        if (!done.wait_for(m)) {
            zt_tdc_interrupt2(h.dd);
            FAIL() << seen << "no completion";
        }
        const int got = buffers_until_quiet(h.dd, frames);
        std::lock_guard<std::mutex> l(program.m);
        seen += std::to_string(done.last()) + " " + program.calls[m] + " " + std::to_string(got) + "\n";
    }
    EXPECT_THAT(seen, testing::StartsWith("2 S"));
    const std::string whole = "1 SE " + std::to_string(kFrames) + "\n";
    EXPECT_THAT(seen, testing::EndsWith("\n" + whole + whole));
}

}  // namespace

// ---- where the measurement after a failed one begins ----

// A program whose callbacks fail in its first measurement: a USER_CALLBACKS pipe that keeps
// every event time it is handed per measurement, and throws in its end of measure, its
// statistics or its n-th event batch; or beside it a BUFFERED_DATA_CALLBACKS pipe whose n-th
// delivery throws, or a histogram whose allocator throws at its n-th call.
struct Thrower {
    enum Where { kEndOfMeasure, kStatistics, kEvents, kBufferedData, kAllocator };

    static void end(void* priv) {
        auto* t = static_cast<Thrower*>(priv);
        if (t->fails_now(kEndOfMeasure)) throw std::runtime_error("the program's end of measure failed");
    }
    static void statistics(void* priv, const statistics_t*) {
        auto* t = static_cast<Thrower*>(priv);
        if (t->fails_now(kStatistics)) throw std::runtime_error("the program's statistics failed");
    }
    static void events(void* priv, const zt_tdc_event_t* e, std::uint64_t n) {
        auto* t = static_cast<Thrower*>(priv);
        if (t->fails_now(kEvents)) throw std::runtime_error("the program's event handler failed");
        std::lock_guard<std::mutex> l(t->m);
        for (std::uint64_t i = 0; i < n; ++i) t->times[t->measurement].push_back(e[i].time);
    }
    static void data(void* priv, const zt_pipe_buf_callback_data_t*) {
        auto* t = static_cast<Thrower*>(priv);
        if (t->fails_now(kBufferedData)) throw std::runtime_error("the program's data handler failed");
    }
    static bool deliver(void*) { return true; }
    static int alloc(void* priv, void** buf) {
        auto* t = static_cast<Thrower*>(priv);
        if (t->fails_now(kAllocator)) throw std::bad_alloc();
        std::lock_guard<std::mutex> l(t->m);
        t->buffers.emplace_back(kBins, 0u);
        *buf = t->buffers.back().data();
        return 0;
    }
    // Counts the calls of `w` in the failing measurement; true at the one that is to fail.
    bool fails_now(Where w) {
        std::lock_guard<std::mutex> l(m);
        return where == w && measurement == fails_in && ++calls == fail_at;
    }
    // The times a measurement was handed, as runs of consecutive times ("t2000..2299").
    std::string runs(unsigned of) {
        std::lock_guard<std::mutex> l(m);
        std::string s;
        const std::vector<std::uint64_t>& t = times[of];
        for (std::size_t i = 0; i < t.size();) {
            std::size_t j = i + 1;
            while (j < t.size() && t[j] == t[j - 1] + 1) ++j;
            s += " t" + std::to_string(t[i]) + (j - i > 1 ? ".." + std::to_string(t[j - 1]) : "");
            i = j;
        }
        return s;
    }

    mt2::EndingMutex m;
    Where where = kEvents;
    int fail_at = 1, calls = 0;
    unsigned fails_in = 1;
    unsigned measurement = 0;
    std::vector<std::uint64_t> times[8];
    std::vector<std::vector<std::uint32_t>> buffers;  // never freed while the device lives
};

struct FailureRow {
    int dp_type;
    Thrower::Where where;
    int fail_at;
    bool begin_signs;
    unsigned fails_in;       // the measurement that fails
    unsigned next_exposure;  // the exposure the measurement after it begins at
};

std::string describe(const FailureRow& r) {
    static const char* const names[] = {"end of measure", "statistics", "event batch", "buffered data", "allocator"};
    return "dpType " + std::to_string(r.dp_type) + ", " + names[r.where] + " fails at call " +
           std::to_string(r.fail_at) + " in measurement " + std::to_string(r.fails_in) +
           (r.begin_signs ? "" : ", no begin signs");
}

// `measurements` measurements of one exposure each over `words`; a callback fails in one of them
// as the row says. One line per measurement: its completion reason, the times it was handed and
// the counts of the histograms it was handed.
std::string measurements_after_a_failure(const FailureRow& row, const std::vector<std::uint32_t>& words,
                                         unsigned measurements) {
    TempDir dir;
    SimSetup s;
    s.dp_type = row.dp_type;
    s.tdc = "NewSigns=YES\n";
    // Without begin signs, words as they come: the 16-bit re-assembler waits for a begin sign.
    if (!row.begin_signs) s.dev_class = 0;
    const std::string ini = capitest::write_sim(dir, s, words);
    Thrower program;  // before the device: its threads call the program until it is released
    program.where = row.where;
    program.fail_at = row.fail_at;
    program.fails_in = row.fails_in;
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    if (h.dd < 0) return "init " + std::to_string(h.dd);
    // A histogram of each exposure, wide enough for every time of the files.
    zt_pipe_tdc_histo_params_t hp{};
    hp.bitsize = BS32;
    hp.channel = 0xFFFFFFFFu;
    hp.binning = 512;
    hp.size = kBins;
    if (row.where == Thrower::kAllocator) {
        hp.allocator_priv = &program;
        hp.allocator_cb = &Thrower::alloc;
    }
    const int histogram = zt_pipe_open2(h.dd, TDC_HISTO, &hp);
    if (histogram < 0) return "histogram " + std::to_string(histogram);
    zt_pipe_callbacks cb{};
    cb.priv = &program;
    cb.end_of_measure = &Thrower::end;
    cb.statistics = &Thrower::statistics;
    cb.tdc_event = &Thrower::events;
    zt_pipe_callback_params_t cp{&cb};
    if (const int pd = zt_pipe_open2(h.dd, USER_CALLBACKS, &cp); pd < 0) return "callbacks " + std::to_string(pd);
    if (row.where == Thrower::kBufferedData) {
        zt_pipe_buf_callbacks_params_t bp{};
        bp.priv = &program;
        bp.data = &Thrower::data;
        bp.end_of_measure = &Thrower::deliver;
        bp.field_mask = ZT_BUF_FIELD_TIME;
        bp.max_buffered_data_len = 100;
        if (const int pd = zt_pipe_open2(h.dd, BUFFERED_DATA_CALLBACKS, &bp); pd < 0)
            return "buffered " + std::to_string(pd);
    }
    zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb);
    std::string seen;
    for (unsigned m = 1; m <= measurements; ++m) {
        {
            std::lock_guard<std::mutex> l(program.m);
            program.measurement = m;
        }
        if (const int rc = zt_tdc_start_measure2(h.dd, 100000); rc != 0) return seen + "start " + std::to_string(rc);
        if (!done.wait_for(m)) {
            zt_tdc_interrupt2(h.dd);
            return seen + "no completion";
        }
        // Every buffer of the measurement was handed over before its completion.
        std::string counts;
        void* buf = nullptr;
        while (zt_pipe_read2(h.dd, histogram, &buf, 0) >= 0) {
            const auto* bins = static_cast<const std::uint32_t*>(buf);
            counts += " " + std::to_string(std::accumulate(bins, bins + kBins, 0u));
        }
        seen += std::to_string(done.last()) + program.runs(m) + " |" + counts + "\n";
    }
    return seen;
}

// Three exposures of one hit each. The failure comes while the first exposure's end is handed to
// the program: the failed measurement took that end, so the exposure is its own and the next
// measurement begins at the exposure after it.
TEST(CapiDecodingFailureThreads, AnExposureWhoseEndTheFailedMeasurementTookComesInNoOtherMeasurement) {
    const std::vector<std::uint32_t> words = {0xFFFFFFFC, 0x10000064, 0xFFFFFFF0, 0xFFFFFFFC, 0x10000065,
                                              0xFFFFFFF0, 0xFFFFFFFC, 0x10000066, 0xFFFFFFF0};
    const FailureRow rows[] = {
        {0, Thrower::kEndOfMeasure, 1, true, 1, 2}, {1, Thrower::kEndOfMeasure, 1, true, 1, 2},
        {0, Thrower::kStatistics, 1, true, 1, 2},   {1, Thrower::kStatistics, 1, true, 1, 2},
        {0, Thrower::kEvents, 1, true, 1, 2},       {1, Thrower::kEvents, 1, true, 1, 2},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(describe(row));
        const std::string seen = measurements_after_a_failure(row, words, 4);
        // The event batch is handed over before the statistics and the end of measure; the
        // histogram of the exposure whose end failed is handed over where its pipe came before
        // the failing call (the pipes are served in no set order).
        const std::string first = row.where == Thrower::kEvents ? "2 |" : "2 t100 |";
        EXPECT_THAT(seen, testing::AnyOf(testing::Eq(first + "\n1 t101 | 1\n1 t102 | 1\n1 t100 | 1\n"),
                                         testing::Eq(first + " 1\n1 t101 | 1\n1 t102 | 1\n1 t100 | 1\n")));
    }
}

// A hundred exposures of 300 hits, the n-th at times n*1000 on. The first measurement fails
// inside its exposure, while the board has read far ahead: the next measurement begins at the
// exposure after the one the failure cut, whole and in order, and every one after it follows.
TEST(CapiDecodingFailureThreads, AfterAFailureInsideAnExposureTheNextMeasurementBeginsAtTheExposureAfterIt) {
    auto exposure = [](unsigned n) {
        return " t" + std::to_string(1000 * n) + ".." + std::to_string(1000 * n + 299) + " | 300\n";
    };
    auto file = [](bool begin_signs) {
        std::vector<std::uint32_t> w;
        for (std::uint32_t n = 1; n <= 100; ++n) {
            if (begin_signs) w.push_back(0xFFFFFFFC);
            for (std::uint32_t k = 0; k < 300; ++k) w.push_back(capitest::hit(1, 1000 * n + k));
            w.push_back(0xFFFFFFF0);
        }
        return w;
    };
    // The allocator is called where the buffers of an exposure are taken: in a measurement after
    // the stream has shown begin signs at the begin, in the first one at the start, before a word
    // is read; a measurement that failed there took no exposure, and the next one begins there.
    const FailureRow rows[] = {
        {0, Thrower::kEvents, 2, true, 1, 2},        {1, Thrower::kEvents, 2, true, 1, 2},
        {0, Thrower::kEvents, 2, false, 1, 2},       {1, Thrower::kEvents, 2, false, 1, 2},
        {0, Thrower::kBufferedData, 2, true, 1, 2},  {1, Thrower::kBufferedData, 2, true, 1, 2},
        {0, Thrower::kBufferedData, 2, false, 1, 2}, {1, Thrower::kBufferedData, 2, false, 1, 2},
        {0, Thrower::kAllocator, 1, true, 2, 3},     {1, Thrower::kAllocator, 1, true, 2, 3},
        {0, Thrower::kAllocator, 1, true, 1, 1},     {1, Thrower::kAllocator, 1, true, 1, 1},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(describe(row));
        const std::string seen = measurements_after_a_failure(row, file(row.begin_signs), row.fails_in + 2);
        // The measurements before the failed one, the failed one (no histogram of the exposure
        // it cut), and the two after it.
        std::string before;
        for (unsigned n = 1; n < row.fails_in; ++n) before += "1" + exposure(n);
        const unsigned n = row.next_exposure;
        EXPECT_THAT(seen, testing::StartsWith(before + "2"));
        EXPECT_THAT(seen, testing::EndsWith(" |\n1" + exposure(n) + "1" + exposure(n + 1)));
    }
}
