// The control and callback threads against a recording reader: scripted sequences of starts,
// interrupts, hardware notices and ends of measurement, and the reasons the callback sees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/Exception.h"
#include "common/EndingMutex.h"
#include "device/ControlThread.h"
#include "device/FpgaReader.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testwait::eventually;

// Records what the control thread asks of the reader; a stop answers `counter`, or waits for
// release() while `hold_stop` is set. A forced end is answered as the decoding answers it, with
// the last report of the measurement, unless `decoding_stuck` is set.
class FakeReader : public iFpgaReaderControl {
public:
    void start_requested(int ms, int exposures, std::uint32_t number) override {
        rec("start " + std::to_string(ms));
        last_exposures = exposures;
        measurement = number;
    }
    void end_now() override {
        rec("end now");
        if (!decoding_stuck && eom_to) eom_to->eom({measurement.load(), true});
    }
    int stop_requested() override {
        rec("stop");
        std::unique_lock<std::mutex> l(m_);
        stopping_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return !hold_stop; });
        stopping_ = false;
        return counter;
    }
    void idle() override { rec("idle"); }
    std::uint64_t decoding_position() override {
        ++position_looks;
        return 0;
    }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    bool wait_stopping() {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, testwait::kHang, [&] { return stopping_; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m_);
        hold_stop = false;
        cv_.notify_all();
    }

    std::atomic<int> counter{static_cast<int>(0xFFFFFFFFu)};
    std::atomic<int> last_exposures{0};
    std::atomic<std::uint32_t> measurement{0};  // the number of the last start
    std::atomic<bool> decoding_stuck{false};
    std::atomic<int> position_looks{0};
    iControlRunningIdle* eom_to = nullptr;  // set before the threads start
    bool hold_stop = false;  // set before the threads start, cleared by release()

private:
    void rec(const std::string& s) {
        std::lock_guard<std::mutex> g(m_);
        calls_.push_back(s);
    }
    mt2::EndingMutex m_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    bool stopping_ = false;
};

struct Rig {
    Rig() {
        cbf.set_cb([this](int r) {
            std::lock_guard<std::mutex> g(m);
            reasons.push_back(r);
        });
        cbf.thread.start(cbf, "cbf_thread");
        reader->eom_to = &ctl;
        ctl.implementationSpecificInit();
    }
    ~Rig() {
        ctl.terminate();
        ctl.implementationSpecificDeinit();
        cbf.terminate();
        cbf.thread.join();
    }
    std::vector<int> seen() {
        std::lock_guard<std::mutex> g(m);
        return reasons;
    }
    std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
    CbfThread cbf;
    ControlThread ctl{reader, cbf};
    mt2::EndingMutex m;
    std::vector<int> reasons;
};

using testwait::error_code;

// Steps: S start (100 ms), I user interrupt, B buffer-full interrupt, E the decoding's last
// report of the running measurement, e a report of one of its exposures before the last, O a
// last report of the measurement before, N hardware notice, R still running, W wait until not
// running, Cn wait for n reasons, s/i a start/interrupt that must be refused with -11.
struct Case {
    const char* name;
    int iterations;
    int counter;
    const char* steps;
    std::vector<int> reasons;
    std::vector<std::string> reader_calls;
};

TEST(ControlThreadThreads, ScriptedMeasurementsEndWithTheirReasons) {
    const int none = static_cast<int>(0xFFFFFFFFu);
    const Case cases[] = {
        {"three exposures with notices", 3, none, "SNNNeReREW", {4, 4, 4, 1}, {"start 100", "idle"}},
        {"two exposures without notices", 2, none, "SeREW", {1}, {"start 100", "idle"}},
        {"user interrupt in the first of three", 3, none, "SINEW", {4, 2}, {"start 100", "stop", "idle"}},
        {"buffer full and a user interrupt", 3, none, "SBIEW", {3}, {"start 100", "stop", "stop", "idle"}},
        // The hardware's notices end nothing: the decoding's last report does.
        {"interrupt after the hardware ended", 2, 1, "SNNIC2REW", {4, 4, 2}, {"start 100", "stop", "idle"}},
        {"refusals", 1, none, "iSsEW", {1}, {"start 100", "idle"}},
        {"notice while idle", 1, none, "NSEW", {1}, {"start 100", "idle"}},
        {"interrupt queued behind the last end", 1, none, "SEBWSEC2W", {1, 1}, {"start 100", "idle", "start 100", "idle"}},
        // No end of measurement comes by itself: the reader is told to end the measurement, and
        // the decoding's end of it completes the measurement.
        {"interrupt without an end", 1, none, "SIC1WSEC2W", {2, 1},
         {"start 100", "stop", "end now", "idle", "start 100", "idle"}},
        {"buffer full without an end", 1, none, "SBC1W", {3}, {"start 100", "stop", "end now", "idle"}},
        // A late report of the measurement before ends nothing: the notice after it still
        // counts in the running measurement, which its own last report ends.
        {"late report of the measurement before", 3, none, "SIEC1WSONC2EC3W", {2, 4, 1},
         {"start 100", "stop", "idle", "start 100", "idle"}},
        // The decoding's one end after the forced end completes it, whatever notices came.
        {"interrupt while the last data drain", 2, none, "SNNRIC3W", {4, 4, 2}, {"start 100", "stop", "end now", "idle"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.reader->counter = c.counter;
        rig.ctl.set_iter_num(c.iterations);
        for (const char* p = c.steps; *p; ++p) {
            switch (*p) {
            case 'S': EXPECT_EQ(error_code([&] { rig.ctl.start_req(100); }), 0); break;
            case 'I': EXPECT_EQ(error_code([&] { rig.ctl.interrupt(iControlRunningIdle::InterruptedByUser); }), 0); break;
            case 'B': rig.ctl.interrupt(iControlRunningIdle::BufferFull); break;
            case 'E': rig.ctl.eom({rig.reader->measurement.load(), true}); break;
            case 'e': rig.ctl.eom({rig.reader->measurement.load(), false}); break;
            case 'O': rig.ctl.eom({rig.reader->measurement.load() - 1, true}); break;
            case 'N': rig.ctl.cb4(); break;
            case 'R': EXPECT_TRUE(rig.ctl.is_running()); break;
            case 'W': EXPECT_TRUE(eventually([&] { return !rig.ctl.is_running(); })); break;
            case 'C': {
                const std::size_t n = static_cast<std::size_t>(*++p - '0');
                EXPECT_TRUE(eventually([&] { return rig.seen().size() >= n; }));
                break;
            }
            case 's': {
                std::string text;
                EXPECT_EQ(error_code([&] { rig.ctl.start_req(100); }, &text), -11);
                EXPECT_EQ(text, "src/ControlThread[150]: Not ready");
                break;
            }
            case 'i': {
                std::string text;
                EXPECT_EQ(error_code([&] { rig.ctl.interrupt(iControlRunningIdle::InterruptedByUser); }, &text), -11);
                EXPECT_EQ(text, "src/ControlThread[173]: Not ready");
                break;
            }
            }
        }
        EXPECT_TRUE(eventually([&] { return rig.seen().size() >= c.reasons.size(); }));
        EXPECT_EQ(rig.seen(), c.reasons);
        EXPECT_TRUE(eventually([&] { return rig.reader->calls().size() >= c.reader_calls.size(); }));
        EXPECT_EQ(rig.reader->calls(), c.reader_calls);
    }
}

// An interrupted measurement whose end never comes is ended through the reader (and so in
// order with the words the decoding still has to read); a decoding that takes nothing more of
// its input for a long time (a pipe callback held) is waited for all the same: its words must
// not reach the next measurement.
TEST(ControlThreadThreads, AnInterruptedMeasurementEndsOnlyWithTheDecodingsEnd) {
    Rig rig;
    rig.reader->decoding_stuck = true;
    rig.ctl.set_iter_num(7);
    rig.ctl.start_req(100);
    EXPECT_EQ(rig.reader->last_exposures.load(), 7);
    rig.ctl.interrupt(iControlRunningIdle::InterruptedByUser);
    EXPECT_TRUE(eventually([&] { return rig.reader->calls().size() >= 3; }));
    EXPECT_EQ(rig.reader->calls(), (std::vector<std::string>{"start 100", "stop", "end now"}));
    // The second look at a decoding position that did not move is where the measurement used
    // to be given up; the control thread holds its state lock over it.
    ASSERT_TRUE(eventually([&] { return rig.reader->position_looks.load() >= 2; },
                           std::chrono::milliseconds(ControlThread::kInterruptedEndMs + ControlThread::kDecodingStuckMs) + testwait::kHang));
    EXPECT_TRUE(rig.ctl.is_running());
    EXPECT_FALSE(rig.ctl.accepts_start());
    EXPECT_EQ(error_code([&] { rig.ctl.start_req(100); }), -11);
    EXPECT_TRUE(rig.seen().empty());
    rig.ctl.eom({rig.reader->measurement.load(), true});
    EXPECT_TRUE(eventually([&] { return !rig.ctl.is_running(); }));
    EXPECT_TRUE(eventually([&] { return rig.seen().size() == 1; }));
    EXPECT_EQ(rig.seen(), std::vector<int>{2});
}

// The hardware counter says the last exposure ran: the measurement still ends only with the
// decoding's last report, once the data have drained.
TEST(ControlThreadThreads, AnInterruptAfterTheLastExposureRanWaitsForTheDecoding) {
    Rig rig;
    rig.reader->counter = 1;
    rig.ctl.set_iter_num(2);
    testing::internal::CaptureStdout();
    rig.ctl.start_req(5);
    rig.ctl.cb4();
    rig.ctl.cb4();
    rig.ctl.interrupt(iControlRunningIdle::InterruptedByUser);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(rig.ctl.is_running());
    rig.ctl.eom({rig.reader->measurement.load(), true});
    EXPECT_TRUE(eventually([&] { return rig.seen().size() == 3; }));
    EXPECT_EQ(rig.seen(), (std::vector<int>{4, 4, 2}));
    EXPECT_FALSE(rig.ctl.is_running());
}

TEST(ControlThreadThreads, BufferFullNeverWaitsForABusyControlThread) {
    Rig rig;
    rig.reader->hold_stop = true;
    rig.ctl.set_iter_num(1);
    rig.ctl.start_req(5);
    // The user's interrupt keeps the control thread waiting for the reader.
    auto user = std::async(std::launch::async, [&] { rig.ctl.interrupt(iControlRunningIdle::InterruptedByUser); });
    ASSERT_TRUE(rig.reader->wait_stopping());
    auto full = std::async(std::launch::async, [&] {
        rig.ctl.interrupt(iControlRunningIdle::BufferFull);
        rig.ctl.interrupt(iControlRunningIdle::BufferFull);
    });
    EXPECT_EQ(full.wait_for(testwait::kHang), std::future_status::ready);
    rig.reader->release();
    ASSERT_EQ(user.wait_for(testwait::kHang), std::future_status::ready);
    rig.ctl.eom({rig.reader->measurement.load(), true});
    EXPECT_TRUE(eventually([&] { return rig.seen().size() == 1; }));
    EXPECT_EQ(rig.seen(), std::vector<int>{3});
    // The second buffer-full request was folded into the first one still queued.
    EXPECT_TRUE(eventually([&] { return rig.reader->calls().size() == 4; }));
    EXPECT_EQ(rig.reader->calls(), (std::vector<std::string>{"start 5", "stop", "stop", "idle"}));
}

TEST(ControlThreadThreads, CallbackRunsOutsideTheQueueAndTerminateDropsTheRest) {
    CbfThread cbf;
    std::promise<void> entered, leave;
    auto leave_f = leave.get_future().share();
    std::atomic<int> calls{0};
    cbf.set_cb([&](int) {
        if (calls++ == 0) {
            entered.set_value();
            leave_f.wait();
        }
    });
    cbf.thread.start(cbf, "cbf_thread");
    cbf.push_cb_arg(1);
    entered.get_future().wait();
    cbf.push_cb_arg(2);  // taken while the callback runs: the queue is not held
    cbf.terminate();
    leave.set_value();
    cbf.thread.join();
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace

namespace {

TEST(ControlThreadThreads, NothingIsReportedAfterTheLastReason) {
    CbfThread cbf;
    mt2::EndingMutex m;
    std::vector<int> seen;
    cbf.set_cb([&](int r) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(r);
    });
    cbf.thread.start(cbf, "cbf_thread");
    cbf.push_cb_arg(4);
    cbf.push_last(-90);
    cbf.push_cb_arg(1);  // an end of measurement counted after the board was lost
    cbf.push_last(-90);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(m);
        return seen.size() >= 2;
    }));
    cbf.terminate();
    cbf.thread.join();
    EXPECT_EQ(seen, (std::vector<int>{4, -90}));
}

}  // namespace
