// The "fpga_reader" thread over the FPGA register model's FIFO script and a GPX access on it:
// command answers, timer writes, a stalled pipe, and the hand-over of a lost board.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "api/Exception.h"
#include "common/EndingMutex.h"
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
    mt2::EndingMutex m;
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
            // A read also answers 0 when a mark came while it waited, with the bytes in front
            // of the mark still to read.
            if (r == 0 && !any && pipe.get_load() == 0) break;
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
    rig.reader->start_requested(10, 3, 1);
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

// A start comes once the decoding has closed the last measurement: what the reader read past
// that close and the decoding has not read yet is passed over, not handed to the decoding in
// front of the new start (a slow decoding would otherwise work through all the board read
// ahead, and the board reads the further ahead the slower it is). Marks among it are kept.
TEST(FpgaReaderThreads, AStartPassesOverWhatTheDecodingLeftUnread) {
    ReaderRig rig;
    rig.fpga->set_buffer_size(1000);
    const auto first = pattern(1000, 1), second = pattern(600, 2);
    rig.fpga->script_fifo(first);
    rig.start();
    rig.reader->start_requested(10, 1, 1);
    ASSERT_TRUE(eventually([&] { return rig.pipe.get_load() == 1000; }));
    // The decoding closes measurement 1 after 100 bytes; the reader goes idle.
    EXPECT_EQ(rig.drain(100), std::vector<unsigned char>(first.begin(), first.begin() + 100));
    rig.reader->stop_requested();
    rig.reader->idle();
    ASSERT_TRUE(eventually([&] { return !rig.reader->reading(); }));
    rig.fpga->script_fifo(second);
    rig.reader->start_requested(10, 1, 2);
    EXPECT_EQ(rig.drain(600), second);
    // The stop's last mark of measurement 1 is taken where the start is, before it.
    ASSERT_EQ(rig.marks.size(), 3u);
    EXPECT_EQ(rig.marks[0].mark.kind, StreamMark::kStart);
    EXPECT_EQ(rig.marks[1].mark.kind, StreamMark::kLast);
    EXPECT_EQ(rig.marks[1].mark.measurement, 1u);
    EXPECT_EQ(rig.marks[2].mark.kind, StreamMark::kStart);
    EXPECT_EQ(rig.marks[2].mark.measurement, 2u);
    EXPECT_EQ(rig.marks[2].at, 0u);  // in front of the second measurement's first byte
}

// A stop and a forced end while a block waits for room: every word read before them reaches
// the decoding first, then the stop's last mark and the forced end, all of the measurement
// started; the board is read no more.
TEST(FpgaReaderThreads, AForcedEndFollowsEveryWordReadAndStopsReading) {
    ReaderRig rig(true, 1024);
    rig.fpga->set_buffer_size(1000);
    for (unsigned k = 0; k < 4; ++k) rig.fpga->script_fifo(pattern(1000, k));
    rig.start();
    rig.reader->start_requested(10, 2, 5);
    ASSERT_TRUE(eventually([&] { return rig.pipe.get_load() == 1024; }));
    rig.reader->end_now();
    rig.reader->stop_requested();
    std::vector<unsigned char> want = pattern(1000, 0);
    const auto second = pattern(1000, 1);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(rig.drain(2000), want);
    ASSERT_TRUE(eventually([&] {
        StreamMark m;
        while (rig.pipe.take_mark(m)) rig.marks.push_back({2000, m});
        return rig.marks.size() >= 3;
    }));
    ASSERT_EQ(rig.marks.size(), 3u);
    EXPECT_EQ(rig.marks[0].at, 0u);
    EXPECT_EQ(rig.marks[0].mark.kind, StreamMark::kStart);
    EXPECT_EQ(rig.marks[1].at, 2000u);
    EXPECT_EQ(rig.marks[1].mark.kind, StreamMark::kLast);
    EXPECT_EQ(rig.marks[2].at, 2000u);
    EXPECT_EQ(rig.marks[2].mark.kind, StreamMark::kEnd);
    EXPECT_TRUE(rig.marks[2].mark.final);
    for (const auto& m : rig.marks) EXPECT_EQ(m.mark.measurement, 5u);
    std::vector<unsigned char> buf(4096);
    EXPECT_EQ(rig.pipe.read(buf.data(), buf.size(), 50), -17);
    EXPECT_EQ(rig.fpga->fifo_reads(), 2);
}

// A timer that cannot be set still leaves the measurement its start mark, so that the words
// that come are decoded as its own.
TEST(FpgaReaderThreads, AFailedTimerStillStartsTheMeasurementInTheStream) {
    struct FailingTimer final : CGPX {
        using CGPX::CGPX;
        int SetTimer(std::uint64_t) override { throw error::ConnectionLost("timer not set"); }
    };
    ReaderRig rig;
    rig.gpx = std::make_unique<FailingTimer>(rig.fpga, rig.cfg);
    rig.start();
    rig.reader->start_requested(10, 4, 9);
    rig.reader->stop_requested();  // answered after the start was handled
    std::vector<unsigned char> buf(16);
    EXPECT_EQ(rig.pipe.read(buf.data(), buf.size(), 100), 0);
    StreamMark m;
    ASSERT_TRUE(rig.pipe.take_mark(m));
    EXPECT_EQ(m.kind, StreamMark::kStart);
    EXPECT_EQ(m.exposures, 4u);
    EXPECT_EQ(m.measurement, 9u);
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

// A board that need be read no further ahead of the decoding than it says (one that replays a
// recording): the reader stops reading it once that much waits unread, answers its commands
// meanwhile, reads on as the decoding takes the bytes, and every byte arrives, in order.
TEST(FpgaReaderThreads, ABoardIsReadNoFurtherAheadOfTheDecodingThanItAsks) {
    ReaderRig rig;
    rig.fpga->set_buffer_size(1000);
    rig.fpga->set_read_ahead(4000);
    std::vector<unsigned char> want;
    for (unsigned k = 0; k < 10; ++k) {
        auto block = pattern(1000, k);
        want.insert(want.end(), block.begin(), block.end());
        rig.fpga->script_fifo(std::move(block));
    }
    rig.start();
    rig.reader->start_requested(10, 1, 1);
    ASSERT_TRUE(eventually([&] { return rig.pipe.get_load() == 4000; }));
    EXPECT_EQ(rig.reader->stop_requested(), 7);
    EXPECT_EQ(rig.fpga->fifo_reads(), 4);
    EXPECT_EQ(rig.pipe.get_load(), 4000u);
    EXPECT_EQ(rig.drain(10000), want);
    EXPECT_EQ(rig.fpga->fifo_entries_left(), 0u);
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
    ASSERT_EQ(stop.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(stop.get(), kNoCounter);
    EXPECT_EQ(rig.drain(100), pattern(100, 0));
}

TEST(FpgaReaderThreads, FailedCounterReadStillAnswersTheStopAndCountsAsLoss) {
    ReaderRig rig;
    rig.start();
    rig.reader->start_requested(10);
    rig.fail_counter = true;
    auto stop = std::async(std::launch::async, [&] { return rig.reader->stop_requested(); });
    ASSERT_EQ(stop.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(stop.get(), kNoCounter);
    ASSERT_TRUE(eventually([&] { return !rig.losses.seen().empty(); }));
    EXPECT_EQ(rig.losses.seen(), std::vector<int>{-90});
}

}  // namespace
