// The "fpga_reader" thread over the FPGA register model's FIFO script and a GPX access on it:
// command answers, timer writes, a stalled pipe, and the hand-over of a lost board.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "config/IConfiguration.h"
#include "device/FpgaReader.h"
#include "device/GPX.h"
#include "device/Pipe3.h"
#include "support/fake_fpga.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testwait::eventually;

constexpr int kNoCounter = static_cast<int>(0xFFFFFFFFu);
constexpr std::uint32_t kTimerLo = 32, kCounter = 46;

struct LossRecorder : iFpgaErrorAcceptor {
    void accept_fpga_error(int code) override {
        std::lock_guard<std::mutex> g(m);
        codes.push_back(code);
    }
    std::vector<int> seen() {
        std::lock_guard<std::mutex> g(m);
        return codes;
    }
    std::mutex m;
    std::vector<int> codes;
};

// A reader over the register model; the pipe is read by the test itself.
struct ReaderRig {
    explicit ReaderRig(bool counter_firmware = true, unsigned long pipe_size = 1 << 16) : pipe(pipe_size) {
        if (counter_firmware) cfg.add_to_overrides("firmware_features:measurement_counter", "1");
        fpga->preset(kCounter, 7);
        fpga->fail = [this](const fake::Access& a) { return fail_counter.load() && !a.write && a.reg == kCounter; };
        gpx = std::make_unique<CGPX>(fpga, cfg);
    }
    void start() {
        reader = std::make_unique<FpgaReader>(fpga, *gpx, pipe, [this](int arg) { hooks.push_back(arg); }, losses);
        reader->thread.start(*reader, "fpga_reader");
    }
    ~ReaderRig() {
        if (reader) {
            reader->terminate();
            reader->thread.join();
        }
    }
    // Reads n bytes; the marks met on the way are kept with the bytes read before them.
    std::vector<unsigned char> drain(std::size_t n) {
        std::vector<unsigned char> out(n);
        std::size_t got = 0;
        while (got < n) {
            const auto r = pipe.read(out.data() + got, n - got, 2000);
            if (r < 0) break;
            got += static_cast<std::size_t>(r);
            StreamMark m;
            bool any = false;
            while (pipe.take_mark(m)) {
                marks.push_back({got, m});
                any = true;
            }
            if (r == 0 && !any) break;
        }
        out.resize(got);
        return out;
    }
    struct SeenMark {
        std::size_t at;
        StreamMark mark;
    };
    std::vector<SeenMark> marks;

    IConfiguration cfg;
    std::shared_ptr<fake::FakeFpga> fpga = std::make_shared<fake::FakeFpga>();
    std::unique_ptr<CGPX> gpx;
    Pipe3 pipe;
    LossRecorder losses;
    std::vector<int> hooks;  // reader thread only until it is joined
    std::atomic<bool> fail_counter{false};
    std::unique_ptr<FpgaReader> reader;
};

std::vector<unsigned char> pattern(std::size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 13 + seed);
    return v;
}

TEST(FpgaReaderThreads, StopAnswersZeroWhileIdleAndTheCounterWhileRunning) {
    struct Case {
        bool counter_firmware;
        int running_answer;
    };
    for (const Case c : {Case{true, 7}, Case{false, kNoCounter}}) {
        SCOPED_TRACE(c.counter_firmware);
        ReaderRig rig(c.counter_firmware);
        rig.start();
        EXPECT_EQ(rig.reader->stop_requested(), 0);
        EXPECT_EQ(rig.fpga->fifo_reads(), 0);  // an idle reader leaves the FIFO alone
        rig.reader->start_requested(100);
        EXPECT_EQ(rig.reader->stop_requested(), c.running_answer);
        EXPECT_TRUE(eventually([&] { return rig.fpga->fifo_reads() > 1; }));  // it keeps draining
    }
}

TEST(FpgaReaderThreads, EqualExposureTimesWriteTheTimerOnce) {
    ReaderRig rig;
    rig.start();
    for (int ms : {100, 100, 250, 250, 100}) {
        rig.reader->start_requested(ms);
        rig.reader->stop_requested();  // waits until the start before it was handled
        rig.reader->idle();
    }
    rig.reader->stop_requested();
    EXPECT_EQ(rig.fpga->writes_to(kTimerLo), (std::vector<std::uint32_t>{100, 250, 100}));
    rig.reader->terminate();
    rig.reader->thread.join();
    EXPECT_EQ(rig.hooks, (std::vector<int>{1, 1, 1, 1, 1}));  // the start hook runs at every start
}

TEST(FpgaReaderThreads, FifoBlocksReachThePipeInOrder) {
    ReaderRig rig;
    rig.fpga->set_buffer_size(600);
    const auto a = pattern(1000, 1), b = pattern(300, 2);
    rig.fpga->script_fifo(a);
    rig.fpga->script_fifo(b);
    rig.start();
    rig.reader->start_requested(10, 3);
    auto got = rig.drain(1300);
    std::vector<unsigned char> want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(got, want);
    // The measurement starts in front of its first word; a real board's start begins nothing.
    ASSERT_EQ(rig.marks.size(), 1u);
    EXPECT_EQ(rig.marks[0].at, 0u);
    EXPECT_EQ(rig.marks[0].mark.kind, StreamMark::kStart);
    EXPECT_EQ(rig.marks[0].mark.exposures, 3u);
    EXPECT_FALSE(rig.marks[0].mark.begins);
}

// A forced end stops the reading: the decoding gets the end at once, the words still unread in
// front of it dropped, and nothing the board sends later.
TEST(FpgaReaderThreads, AForcedEndStopsReadingAndOvertakesUnreadWords) {
    ReaderRig rig(true, 1024);
    rig.fpga->set_buffer_size(1000);
    for (unsigned k = 0; k < 4; ++k) rig.fpga->script_fifo(pattern(1000, k));
    rig.start();
    rig.reader->start_requested(10);
    ASSERT_TRUE(eventually([&] { return rig.pipe.get_load() == 1024; }));
    rig.reader->end_now();
    rig.reader->stop_requested();  // once answered, the end was taken too
    EXPECT_EQ(rig.fpga->fifo_reads(), 2);
    std::vector<unsigned char> buf(4096);
    StreamMark m;
    EXPECT_EQ(rig.pipe.read(buf.data(), buf.size(), 100), 0);  // the start, at the first word
    ASSERT_TRUE(rig.pipe.take_mark(m));
    EXPECT_EQ(m.kind, StreamMark::kStart);
    EXPECT_EQ(rig.pipe.read(buf.data(), buf.size(), 100), 0);  // the forced end, overtaking
    ASSERT_TRUE(rig.pipe.take_mark(m));
    EXPECT_EQ(m.kind, StreamMark::kEnd);
    EXPECT_TRUE(m.final);
    EXPECT_EQ(rig.pipe.get_load(), 0u);
    EXPECT_EQ(rig.pipe.read(buf.data(), buf.size(), 50), -17);
}

TEST(FpgaReaderThreads, AFullPipeStallsTheReaderWithoutLossAndCommandsStillGetAnswers) {
    ReaderRig rig(true, 1024);
    rig.fpga->set_buffer_size(1000);
    std::vector<unsigned char> want;
    for (unsigned k = 0; k < 4; ++k) {
        auto block = pattern(1000, k);
        want.insert(want.end(), block.begin(), block.end());
        rig.fpga->script_fifo(std::move(block));
    }
    rig.start();
    rig.reader->start_requested(10);
    ASSERT_TRUE(eventually([&] { return rig.pipe.get_load() == 1024; }));
    // The stop is answered while the second block waits for room; no further FIFO read.
    EXPECT_EQ(rig.reader->stop_requested(), 7);
    EXPECT_EQ(rig.fpga->fifo_reads(), 2);
    EXPECT_EQ(rig.fpga->fifo_entries_left(), 2u);
    EXPECT_EQ(rig.drain(4000), want);
}

TEST(FpgaReaderThreads, FailedFifoReadHandsTheLossOverAndEndsTheThread) {
    ReaderRig rig;
    rig.fpga->script_fifo(pattern(100, 0));
    rig.fpga->script_fifo_failure(-12);
    rig.fpga->script_fifo(pattern(100, 1));
    rig.start();
    rig.reader->start_requested(10);
    ASSERT_TRUE(eventually([&] { return !rig.losses.seen().empty(); }));
    EXPECT_EQ(rig.losses.seen(), std::vector<int>{-12});
    EXPECT_EQ(rig.fpga->fifo_entries_left(), 1u);  // nothing read after the failure
    // A thread that is over answers a stop at once rather than never.
    auto stop = std::async(std::launch::async, [&] { return rig.reader->stop_requested(); });
    ASSERT_EQ(stop.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(stop.get(), kNoCounter);
    EXPECT_EQ(rig.drain(100), pattern(100, 0));
}

TEST(FpgaReaderThreads, FailedCounterReadStillAnswersTheStopAndCountsAsLoss) {
    ReaderRig rig;
    rig.start();
    rig.reader->start_requested(10);
    rig.fail_counter = true;
    auto stop = std::async(std::launch::async, [&] { return rig.reader->stop_requested(); });
    ASSERT_EQ(stop.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(stop.get(), kNoCounter);
    ASSERT_TRUE(eventually([&] { return !rig.losses.seen().empty(); }));
    EXPECT_EQ(rig.losses.seen(), std::vector<int>{-90});
}

}  // namespace
