// Which data a measurement gets, seen from a user's program: cycles of start, interrupt at a
// random moment and start again over a file whose exposures each carry their own hits, with a
// pipe callback slow enough that the decoding runs behind the board. Every measurement holds
// whole exposures of its own, none more than asked, and nothing reaches the pipes after its
// completion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/capture.h"
#include "support/sim_device.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using namespace std::chrono_literals;
using capitest::Completions;
using capitest::Handle;
using capitest::SimSetup;
using capitest::write_sim;
using testcap::TempDir;
using testwait::kSlowBuild;

// What the user's program saw, in the order it saw it: its own calls, the pipe callbacks of
// the decoding thread and the completions of the callback thread.
struct Seen {
    enum Kind { kStartCalled, kSom, kEom, kEvent, kComplete, kCallbackReturned };
    Kind kind;
    std::uint64_t value;  // kEvent: the event's fields; kComplete: the reason
};

class Journal {
public:
    void add(Seen::Kind k, std::uint64_t v = 0) {
        {
            std::lock_guard<std::mutex> g(m_);
            seen_.push_back({k, v});
            if (k == Seen::kComplete) ++completions_;
        }
        cv_.notify_all();
    }
    bool wait_completions(std::size_t n, std::chrono::milliseconds limit = testwait::kHang) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, limit, [&] { return completions_ >= n; });
    }
    std::size_t events_since_last_start() {
        std::lock_guard<std::mutex> g(m_);
        std::size_t n = 0;
        for (auto it = seen_.rbegin(); it != seen_.rend() && it->kind != Seen::kStartCalled; ++it)
            n += it->kind == Seen::kEvent;
        return n;
    }
    std::vector<Seen> take() {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }

    // The pipe callbacks; each batch of events costs the decoding a little time, so that it
    // lags behind the board while a measurement runs.
    // The user's callbacks, installed on a USER_CALLBACKS pipe of the device.
    int open_pipe(int dd, void (*tdc_cb)(void*, const zt_tdc_event_t*, std::uint64_t) = &Journal::tdc) {
        zt_pipe_callbacks cbs{};
        cbs.priv = this;
        cbs.start_of_measure = &Journal::som;
        cbs.end_of_measure = &Journal::eom;
        cbs.tdc_event = tdc_cb;
        cbs.dld_event = &Journal::dld;
        zt_pipe_callback_params_t params{&cbs};
        const int pd = zt_pipe_open2(dd, USER_CALLBACKS, &params);
        if (pd < 0) return pd;
        return zt_tdc_set_complete_callback2(dd, this, &Journal::completed);
    }

    static void som(void* p) { static_cast<Journal*>(p)->add(Seen::kSom); }
    static void eom(void* p) { static_cast<Journal*>(p)->add(Seen::kEom); }
    static void tdc(void* p, const zt_tdc_event_t* e, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) static_cast<Journal*>(p)->add(Seen::kEvent, e[i].time);
        std::this_thread::sleep_for(200us);
    }
    static void dld(void* p, const zt_dld_event_t* e, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t v = (static_cast<std::uint64_t>(e[i].x) & 0xFFFF) << 48 |
                                    (static_cast<std::uint64_t>(e[i].y) & 0xFFFF) << 32 | (e[i].time & 0xFFFFFFFFu);
            static_cast<Journal*>(p)->add(Seen::kEvent, v);
        }
        std::this_thread::sleep_for(200us);
    }
    static void completed(void* p, int reason) {
        static_cast<Journal*>(p)->add(Seen::kComplete, static_cast<std::uint64_t>(reason));
    }

private:
    mt2::EndingMutex m_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
    std::size_t completions_ = 0;
};

// A device type as the simulated board serves it, and a data word whose decoded event tells
// the exposure apart (k is the exposure's place in the file).
struct TypeRow {
    const char* det_type;
    bool configurable;  // dpType 1 serves the type
    bool subdevices;    // the type takes a second sub-device
    bool one_event;     // every data word of an exposure decodes to the same event
    std::uint32_t (*data)(unsigned k);
};

std::uint32_t time_word(unsigned k) { return 0x10000100u + k; }
std::uint32_t dif_word(unsigned k) { return 0x00100010u + (k << 8); }
std::uint32_t counter_word(unsigned k) { return 1u + k; }
std::uint32_t no_events(unsigned) { return 0; }

const TypeRow kTypes[] = {
    {"TDC", true, true, true, time_word},         {"1DDLD", true, true, true, dif_word},
    {"2DDLD", true, true, true, dif_word},        {"4QDLD", false, true, true, dif_word},
    {"8SDLD", false, true, false, dif_word},      {"2DDLDHR", false, true, true, dif_word},
    {"FLIM", true, true, true, time_word},        {"SRM", true, false, true, no_events},
    {"COUNTER1", false, false, false, counter_word},
};

constexpr unsigned kFileExposures = 5;
constexpr unsigned kHits = 16;  // per exposure, shared among the sub-devices
constexpr int kIterations = 3;

// kFileExposures exposures with begin and end signs; with two sub-devices each has its part
// under its own sub-device sign.
std::vector<std::uint32_t> numbered_exposures(const TypeRow& t, unsigned subdevices) {
    std::vector<std::uint32_t> w;
    for (unsigned k = 0; k < kFileExposures; ++k) {
        for (unsigned s = 0; s < subdevices; ++s) {
            if (subdevices > 1) w.insert(w.end(), {0xFFFFFFF2u, s});
            w.push_back(0xFFFFFFFCu);
            for (unsigned i = 0; i < kHits / subdevices; ++i) w.push_back(t.data(k));
            w.push_back(0xFFFFFFF0u);
        }
    }
    return w;
}

// Checks the journal of one device: measurement by measurement, no more exposures than asked,
// all of them when it completed normally, no event outside an exposure and nothing between a
// completion and the next start. With `whole_exposures`, each exposure also holds one file
// exposure whole (the interrupted measurement's last may be cut).
void check_journal(const std::vector<Seen>& seen, const std::string& what, bool whole_exposures = true) {
    SCOPED_TRACE(what);
    bool running = false, in_exposure = false;
    int exposures = 0, measurement = 0;
    std::size_t events = 0, whole = 0;  // whole: the event count of an exposure, once one completed
    std::uint64_t value = 0;
    std::vector<std::size_t> counts;  // this measurement's exposures
    for (const Seen& s : seen) {
        if (s.kind == Seen::kStartCalled) {
            ASSERT_FALSE(running) << "measurement " << measurement;
            running = true;
            ++measurement;
            exposures = 0;
            counts.clear();
            continue;
        }
        ASSERT_TRUE(running) << "data after the completion of measurement " << measurement;
        switch (s.kind) {
        case Seen::kSom:
            ASSERT_FALSE(in_exposure) << "measurement " << measurement;
            in_exposure = true;
            events = 0;
            break;
        case Seen::kEvent:
            ASSERT_TRUE(in_exposure) << "an event outside an exposure, measurement " << measurement;
            if (events++ == 0) value = s.value;
            if (whole_exposures) {
                ASSERT_EQ(s.value, value) << "two exposures mixed, measurement " << measurement;
            }
            break;
        case Seen::kEom:
            ASSERT_TRUE(in_exposure) << "measurement " << measurement;
            in_exposure = false;
            ++exposures;
            counts.push_back(events);
            break;
        case Seen::kComplete: {
            ASSERT_FALSE(in_exposure) << "completed inside an exposure, measurement " << measurement;
            running = false;
            const bool interrupted = s.value == 2;
            if (!interrupted) {
                ASSERT_EQ(s.value, 1u);
            }
            ASSERT_LE(exposures, kIterations) << "measurement " << measurement;
            if (!interrupted) {
                ASSERT_EQ(exposures, kIterations) << "measurement " << measurement;
            }
            for (std::size_t i = 0; whole_exposures && i < counts.size(); ++i) {
                const bool may_be_cut = interrupted && i + 1 == counts.size();
                if (may_be_cut) {
                    if (whole) {
                        ASSERT_LE(counts[i], whole) << "measurement " << measurement;
                    }
                    continue;
                }
                if (!whole) whole = counts[i];
                ASSERT_EQ(counts[i], whole) << "exposure " << i << " of measurement " << measurement;
            }
            break;
        }
        default: break;
        }
    }
    ASSERT_FALSE(running) << "measurement " << measurement << " never completed";
}

class CapiMeasurementIdentityThreads : public ::testing::Test {
protected:
    TempDir work;
    testcap::ScopedCwd cwd{work.path()};
};

// Seeded cycles of start, an interrupt after a random wait (or none), over every device type,
// both pipelines where the type allows the configurable one, one and two sub-devices.
TEST_F(CapiMeasurementIdentityThreads, EveryMeasurementHoldsOnlyItsOwnWholeExposures) {
    const int cycles = kSlowBuild > 1 ? 6 : 24;
    std::mt19937 random(20261216u);
    for (const TypeRow& t : kTypes) {
        for (const int dp_type : {0, 1}) {
            if (dp_type == 1 && !t.configurable) continue;
            for (const unsigned subdevices : {1u, 2u}) {
                if (subdevices > 1 && !t.subdevices) continue;
                const std::string what = std::string(t.det_type) + " dpType " + std::to_string(dp_type) + ", " +
                                         std::to_string(subdevices) + " sub-devices";
                SCOPED_TRACE(what);
                TempDir dir;
                SimSetup s;
                s.det_type = t.det_type;
                s.dp_type = dp_type;
                s.iterations = kIterations;
                s.reader_pipe_size = 128ul << 20;
                if (subdevices > 1) s.tdc = "NewSigns=YES\nSubdeviceMask=3\n";
                const std::string ini = write_sim(dir, s, numbered_exposures(t, subdevices));
                Journal journal;
                {
                    Handle h(zt_tdc_init_inifile(ini.c_str()));
                    ASSERT_GE(h.dd, 0);
                    ASSERT_EQ(journal.open_pipe(h.dd), 0);
                    for (int c = 0; c < cycles; ++c) {
                        journal.add(Seen::kStartCalled);
                        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 1000), 0) << "cycle " << c;
                        const unsigned wait_us = random() % 4000;
                        if (random() % 4 != 0) {
                            std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
                            // -11: the measurement completed first.
                            const int rc = zt_tdc_interrupt2(h.dd);
                            ASSERT_TRUE(rc == 0 || rc == -11) << rc;
                        }
                        ASSERT_TRUE(journal.wait_completions(static_cast<std::size_t>(c) + 1)) << "cycle " << c;
                        // Idle now means the decoding has closed the measurement.
                        int status = 0;
                        ASSERT_EQ(zt_tdc_get_status2(h.dd, &status), 0);
                        ASSERT_EQ(status, 1) << "cycle " << c;
                    }
                    EXPECT_EQ(h.release(), 0);
                }
                // A start lands where the board's replay happens to be, with two sub-devices
                // between the parts of one exposure too: the measurement still holds whole ones.
                check_journal(journal.take(), what, t.one_event);
            }
        }
    }
}

// A pipe callback that reads another pipe of its device with a 3 s time-out, as the header
// allows, holds the decoding long past the interrupt's time for an end. The interrupted
// measurement completes once the decoding has closed it, and an hour-long measurement after it
// gets none of its data and does not complete by itself.
struct HeldJournal : Journal {
    int dd = -1;
    int other_pipe = -1;
    std::atomic<bool> hold{true};
    std::atomic<bool> entered{false};
    static void tdc(void* p, const zt_tdc_event_t* e, std::uint64_t n) {
        auto* j = static_cast<HeldJournal*>(p);
        if (j->hold.exchange(false)) {
            j->entered.store(true);
            void* buf = nullptr;
            zt_pipe_read2(j->dd, j->other_pipe, &buf, 3000);
            j->add(Seen::kCallbackReturned);
        }
        Journal::tdc(p, e, n);
    }
};

TEST_F(CapiMeasurementIdentityThreads, ALateEndOfAnInterruptedMeasurementEndsNoOther) {
    for (const int dp_type : {0, 1}) {
        SCOPED_TRACE(dp_type);
        TempDir dir;
        SimSetup s;
        s.dp_type = dp_type;
        // Hits without signs: only the timer (an hour) or the interrupt ends an exposure.
        const std::string ini = write_sim(dir, s, std::vector<std::uint32_t>(2000, capitest::hit(1, 100)));
        HeldJournal journal;
        {
            Handle h(zt_tdc_init_inifile(ini.c_str()));
            ASSERT_GE(h.dd, 0);
            journal.dd = h.dd;
            zt_pipe_statistics_params_t stats{};
            journal.other_pipe = zt_pipe_open2(h.dd, STATISTICS, &stats);
            ASSERT_GE(journal.other_pipe, 0);
            ASSERT_EQ(journal.open_pipe(h.dd, &HeldJournal::tdc), 0);
            journal.add(Seen::kStartCalled);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            ASSERT_TRUE(testwait::eventually([&] { return journal.entered.load(); }));
            ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
            ASSERT_TRUE(journal.wait_completions(1));
            journal.add(Seen::kStartCalled);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            ASSERT_TRUE(testwait::eventually([&] { return journal.events_since_last_start() > 0; }));
            EXPECT_FALSE(journal.wait_completions(2, 1500ms)) << "the hour-long measurement completed";
            ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
            ASSERT_TRUE(journal.wait_completions(2));
            EXPECT_EQ(h.release(), 0);
        }
        const std::vector<Seen> seen = journal.take();
        // The held callback returned before the interrupted measurement completed.
        std::vector<Seen::Kind> order;
        for (const Seen& e : seen)
            if (e.kind == Seen::kCallbackReturned || e.kind == Seen::kComplete) order.push_back(e.kind);
        EXPECT_EQ(order, (std::vector<Seen::Kind>{Seen::kCallbackReturned, Seen::kComplete, Seen::kComplete}));
        for (const Seen& e : seen)
            if (e.kind == Seen::kComplete) {
                EXPECT_EQ(e.value, 2u);
            }
        check_journal(seen, "dpType " + std::to_string(dp_type));
    }
}

// The FLIM set-up after an interrupted measurement of a delay-line detector: the device is idle
// only once the decoding closed the measurement and the reader stopped writing, so the set-up
// never changes the device type under a decoding that still works.
TEST_F(CapiMeasurementIdentityThreads, FlimSetUpAfterAnInterruptWaitsForTheDecoding) {
    TempDir dir;
    SimSetup s;
    s.det_type = "1DDLD";
    s.dld = "SD_Format=-1\n";  // time words: the FLIM set-up needs times
    s.reader_pipe_size = 128ul << 20;
    const std::string ini = write_sim(dir, s, std::vector<std::uint32_t>(2000, 0x00100010u));
    Journal journal;  // outlives the device, whose callbacks write into it
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    ASSERT_GE(h.dd, 0);
    ASSERT_EQ(journal.open_pipe(h.dd), 0);
    for (int c = 0; c < 6; ++c) {
        SCOPED_TRACE(c);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(c));
        ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
        ASSERT_TRUE(journal.wait_completions(static_cast<std::size_t>(c) + 1));
        EXPECT_EQ(zt_tdc_set_flim_scanner2(h.dd, 0, 4, 4, 0, 0, nullptr), 0);
    }
}

// A pipe callback held well past the time after which the control thread used to give an
// interrupted measurement up: the measurement completes only once the decoding has closed it,
// so the next one holds its own two exposures and nothing of the one before.
struct SlowJournal : Journal {
    std::atomic<bool> hold{true};
    std::atomic<bool> entered{false};
    static void tdc(void* p, const zt_tdc_event_t* e, std::uint64_t n) {
        auto* j = static_cast<SlowJournal*>(p);
        if (j->hold.exchange(false)) {
            j->entered.store(true);
            // The user's callback simply takes this long; nothing here waits on the device.
            std::this_thread::sleep_for(std::chrono::milliseconds(7000));
            j->add(Seen::kCallbackReturned);
        }
        Journal::tdc(p, e, n);
    }
};

TEST_F(CapiMeasurementIdentityThreads, AMeasurementCompletesOnlyOnceTheDecodingClosedIt) {
    constexpr unsigned kExposures = 200, kPerExposure = 512;
    std::vector<std::uint32_t> words;
    for (unsigned e = 0; e < kExposures; ++e) {
        words.push_back(0xFFFFFFFCu);
        for (unsigned k = 0; k < kPerExposure; ++k) words.push_back(capitest::hit(1, 1000 + 4 * e));
        words.push_back(0xFFFFFFF0u);
    }
    for (const int dp_type : {0, 1}) {
        SCOPED_TRACE(dp_type);
        TempDir dir;
        SimSetup s;
        s.dp_type = dp_type;
        const std::string ini = write_sim(dir, s, words);
        SlowJournal journal;
        {
            Handle h(zt_tdc_init_inifile(ini.c_str()));
            ASSERT_GE(h.dd, 0);
            ASSERT_EQ(journal.open_pipe(h.dd, &SlowJournal::tdc), 0);
            ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 100), 1);
            journal.add(Seen::kStartCalled);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            ASSERT_TRUE(testwait::eventually([&] { return journal.entered.load(); }));
            ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
            ASSERT_TRUE(journal.wait_completions(1));
            ASSERT_EQ(zt_tdc_set_iteration_number2(h.dd, 2), 1);
            journal.add(Seen::kStartCalled);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            ASSERT_TRUE(journal.wait_completions(2));
            EXPECT_EQ(h.release(), 0);
        }
        const std::vector<Seen> seen = journal.take();
        std::vector<std::uint64_t> second;  // the events of measurement 2, in order
        int starts = 0, completions = 0;
        bool returned_before_completion = false;
        for (const Seen& e : seen) {
            if (e.kind == Seen::kStartCalled) ++starts;
            if (e.kind == Seen::kComplete) ++completions;
            if (e.kind == Seen::kCallbackReturned && completions == 0) returned_before_completion = true;
            if (e.kind == Seen::kEvent && starts == 2) {
                ASSERT_EQ(completions, 1) << "an event after the second completion";
                second.push_back(e.value);
            }
        }
        EXPECT_TRUE(returned_before_completion);
        ASSERT_EQ(second.size(), 2u * kPerExposure);
        EXPECT_EQ(second[kPerExposure], second[0] + 4) << "two consecutive exposures of the file";
        for (std::size_t i = 0; i < second.size(); ++i)
            ASSERT_EQ(second[i], second[i / kPerExposure * kPerExposure]) << "event " << i;
    }
}

}  // namespace
