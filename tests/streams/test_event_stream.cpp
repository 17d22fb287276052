// The device's event byte stream as the facade holds it: open, close and read with their
// codes, word widths by format, the byte pipe's two holders, a connection loss, and reads
// racing a close.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <atomic>
#include <memory>
#include <vector>

#include "streams/EventStream.h"
#include "streams/Pipe.h"
#include "udps/BufferPipe.h"
#include "stream_fixture.h"
#include "support/wait.h"

using namespace streamtest;
using namespace std::chrono_literals;

namespace {

struct Device {
    BufferPipeList reg;
    TdcParams tdc = params_for("32: chan 28/4, time 0/28");
    EventStream stream;

    int open(size_t size, const zt_PipeCbf* cb1 = nullptr, const zt_PipeCbf* cb2 = nullptr)
    {
        return stream.set_tdc_event_pipe(reg, tdc, DEVTYPE_TDC, size, cb1, cb2);
    }
    int close() { return stream.set_tdc_event_pipe(reg, tdc, DEVTYPE_TDC, 0, nullptr, nullptr); }
    void events(int n, uint64_t first = 1)
    {
        for (int i = 0; i < n; ++i) {
            TdcEvent e{};
            e.time = first + i;
            reg.PushTdcEvent(e);
        }
        reg.Push();
    }
    int64_t read(std::vector<unsigned char>& buf, unsigned timeout_ms = 0)
    {
        return stream.read_tdc_event_pipe(buf.data(), buf.size(), timeout_ms);
    }
};

TEST(EventStream, OpenReadClose)
{
    Device d;
    std::vector<unsigned char> buf(64);
    EXPECT_EQ(d.read(buf), -10);  // no stream
    ASSERT_EQ(d.open(1024), 0);
    EXPECT_TRUE(d.stream.is_open());
    EXPECT_EQ(d.stream.event_pipe_id().get(), 0);
    EXPECT_EQ(d.read(buf), -17);
    d.events(3);
    ASSERT_EQ(d.read(buf), 12);
    uint32_t w[3];
    std::memcpy(w, buf.data(), 12);
    EXPECT_EQ(w[0], 1u);
    EXPECT_EQ(w[2], 3u);

    EXPECT_EQ(d.open(1024), -16);  // one stream per device; the first keeps working
    d.events(1, 9);
    EXPECT_EQ(d.read(buf), 4);

    EXPECT_EQ(d.close(), 0);
    EXPECT_FALSE(d.stream.is_open());
    EXPECT_EQ(d.stream.event_pipe_id().get(), -10);
    EXPECT_EQ(d.read(buf), -10);
    EXPECT_EQ(d.close(), -10);
    // The registry lets go too: the next pipe of the device gets id 0 again.
    EXPECT_EQ(d.open(1024), 0);
    EXPECT_EQ(d.stream.event_pipe_id().get(), 0);
}

TEST(EventStream, WordWidthFollowsTheFormat)
{
    const struct {
        const char* layout;
        size_t word;
        size_t words;  // two TDC events and one DLD event go in
    } rows[] = {{"32: chan 28/4, time 0/28", 4, 2},
                {"64: chan 60/4, time 0/60", 8, 2},
                {"32: dif1 0/10, dif2 10/10, sum 20/12", 4, 1},
                {"64: dif1 0/10, dif2 10/10, sum 20/44", 8, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.layout);
        Device d;
        d.tdc = params_for(r.layout);
        ASSERT_EQ(d.open(4096), 0);
        d.events(2);
        DldEvent e{};
        d.reg.PushDldEvent(e);
        d.reg.Push();
        std::vector<unsigned char> buf(64);
        EXPECT_EQ(d.read(buf), static_cast<int64_t>(r.words * r.word));
    }
}

TEST(EventStream, CallbackRecordsMakeAPipeWithCallbacks)
{
    struct Counter {
        int calls = 0;
        static void cb(void* p) { ++static_cast<Counter*>(p)->calls; }
    } c2;
    const zt_PipeCbf r2{&Counter::cb, &c2};
    Device d;
    ASSERT_EQ(d.open(16, nullptr, &r2), 0);
    d.events(4);  // 16 bytes: full
    EXPECT_EQ(c2.calls, 1);
}

TEST(EventStream, FailedOpenKeepsNoStream)
{
    Device d;
    // No power of two holds this size: the byte pipe cannot be made.
    EXPECT_THROW(d.open(SIZE_MAX), std::bad_alloc);
    EXPECT_FALSE(d.stream.is_open());
    EXPECT_EQ(d.close(), -10);
    ASSERT_EQ(d.open(64), 0);
    EXPECT_EQ(d.stream.event_pipe_id().get(), 0);  // nothing was registered before
}

TEST(EventStream, BytePipeLivesUntilBothHoldersLetGo)
{
    BufferPipeList reg;
    auto pipe = std::make_shared<Pipe>(64);
    std::weak_ptr<Pipe> watch = pipe;
    const PipeDesc id = create_tdc_event_pipe1(reg, pipe, params_for("32: time 0/32"), DEVTYPE_TDC);
    pipe.reset();  // the reading end lets go first
    EXPECT_FALSE(watch.expired());
    reg.Remove(id);  // then the stream pipe
    EXPECT_TRUE(watch.expired());

    pipe = std::make_shared<Pipe>(64);
    watch = pipe;
    reg.Remove(create_tdc_event_pipe1(reg, pipe, params_for("32: time 0/32"), DEVTYPE_TDC));
    EXPECT_FALSE(watch.expired());  // the other way round
    pipe.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(EventStream, ConnectionLossAnswersFailureAfterTheQueuedBytes)
{
    Device d;
    ASSERT_EQ(d.open(1024), 0);
    d.events(3);
    d.reg.set_failure_state();
    d.events(5);  // the retired stream pipe receives nothing more
    std::vector<unsigned char> buf(8);
    EXPECT_EQ(d.read(buf), 8);
    EXPECT_EQ(d.read(buf), 4);
    EXPECT_EQ(d.read(buf), -90);
    EXPECT_EQ(d.read(buf, 1000), -90);
    EXPECT_EQ(d.close(), 0);  // the stream can still be closed
    EXPECT_EQ(d.read(buf), -10);
}

// ---------------------------------------------------------------------------------------
// Reads on another thread

TEST(EventStreamThreads, WaitingReadGetsTheNextBatch)
{
    Device d;
    ASSERT_EQ(d.open(1 << 16), 0);
    std::vector<unsigned char> buf(1 << 16);
    auto reader = std::async(std::launch::async, [&] { return d.read(buf, 60000); });
    d.events(128);
    ASSERT_EQ(reader.wait_for(testwait::kHang), std::future_status::ready);
    const int64_t n = reader.get();
    // The reader may wake before the whole batch is in, never inside a word.
    EXPECT_GT(n, 0);
    EXPECT_EQ(n % 4, 0);
}

TEST(EventStreamThreads, LossWakesAWaitingRead)
{
    Device d;
    ASSERT_EQ(d.open(1024), 0);
    std::vector<unsigned char> buf(64);
    auto reader = std::async(std::launch::async, [&] { return d.read(buf, 60000); });
    d.reg.set_failure_state();
    ASSERT_EQ(reader.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(reader.get(), -90);
}

TEST(EventStreamThreads, CloseEndsAReadInAnyInterleaving)
{
    // Whether the read is waiting, about to wait on its own share of the pipe, or comes after
    // the close, it answers -10 and touches no freed pipe.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        Device d;
        ASSERT_EQ(d.open(1024), 0);
        std::vector<unsigned char> buf(64);
        auto reader = std::async(std::launch::async, [&] { return d.read(buf, 60000); });
        if (round % 2)
            std::this_thread::yield();
        EXPECT_EQ(d.close(), 0);
        ASSERT_EQ(reader.wait_for(testwait::kHang), std::future_status::ready);
        EXPECT_EQ(reader.get(), -10);
    }
}

TEST(EventStreamThreads, ReaderKeepsUpWithTheDecodingThread)
{
    // Through a small pipe while a reader drains it: words arrive whole, once and in order
    // (those that found the pipe full are missing, never cut).
    Device d;
    ASSERT_EQ(d.open(4096), 0);
    constexpr uint32_t total = 200000;
    std::atomic<bool> done{false};
    std::vector<uint32_t> got;
    auto reader = std::async(std::launch::async, [&] {
        std::vector<unsigned char> buf(1000);
        std::vector<unsigned char> pending;
        while (got.size() < total) {
            const int64_t n = d.read(buf, 100);
            if (n == -17 && done)
                break;
            if (n < 0)
                continue;
            pending.insert(pending.end(), buf.begin(), buf.begin() + n);
            const size_t whole = pending.size() / 4;
            for (size_t i = 0; i < whole; ++i) {
                uint32_t w;
                std::memcpy(&w, pending.data() + 4 * i, 4);
                got.push_back(w);
            }
            pending.erase(pending.begin(), pending.begin() + 4 * whole);
        }
    });
    for (uint32_t t = 0; t < total; ++t) {
        TdcEvent e{};
        e.time = t;
        d.reg.PushTdcEvent(e);
    }
    d.reg.Push();
    done = true;
    ASSERT_EQ(reader.wait_for(testwait::kHang), std::future_status::ready);
    reader.get();
    ASSERT_FALSE(got.empty());
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_LT(got[i - 1], got[i]) << i;
}

}  // namespace
