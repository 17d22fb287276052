// The pipe registry: batching of events, which operations flush first, ids, opens, reads and
// the connection-loss state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <algorithm>
#include <future>
#include <thread>

#include "udps/BufferPipe.h"
#include "api/Exception.h"
#include "support/recorder_pipe.h"
#include "support/tiff_fixture.h"
#include "support/wait.h"

using TdcEvent = iProcessorDataOutput::TdcEvent;
using DldEvent = iProcessorDataOutput::DldEvent;
using DldPixel = iProcessorDataOutput::DldPixel;
using Log = std::vector<std::string>;

namespace {

// The empty braces zero the fields a test does not name, so an event carries just its channel and
// time.
TdcEvent tdc(uint64_t time, uint32_t channel = 0) {
    TdcEvent e{};
    e.channel = channel;
    e.time = time;
    return e;
}
DldEvent dld(uint64_t time) {
    DldEvent e{};
    e.time = time;
    return e;
}
DldPixel pixel(int x, int y, uint64_t time, uint32_t count) {
    DldPixel p{};
    p.x = x;
    p.y = y;
    p.time = time;
    p.count = count;
    return p;
}

// Channel 0xFFFFFFFF takes the events of every channel. Binning stays 0, which a TDC histogram
// accepts. The size counts bins, so size 4 covers the times 0 to 3.
zt_pipe_tdc_histo_params_t tdc_params(uint32_t size, bitsize_t depth = BS32) {
    zt_pipe_tdc_histo_params_t p{};
    p.bitsize = depth;
    p.channel = 0xFFFFFFFFu;
    p.size = size;
    return p;
}

// gtest builds a new fixture object for each test, so every test here starts with an empty log and
// with ids counting from 0.
struct Registry : ::testing::Test {
    BufferPipeList reg;
    Log log;
    // The registry gets a shared pointer to the pipe. The raw pointer handed back does not own it
    // and is for tests that steer the recorder or ask its id while the registry still holds it.
    RecorderPipe* add_recorder(const std::string& name = "p") {
        auto p = std::make_shared<RecorderPipe>(reg.gen_id(), log, name);
        RecorderPipe* raw = p.get();
        reg.add_pipe(p);
        return raw;
    }
    // Ten events in all, well under the batch of 128, so nothing is flushed until the test asks
    // for it. The counts differ per kind, so a mixed-up cache would show in the log.
    void feed_5_3_2() {
        for (uint64_t t = 1; t <= 5; ++t)
            reg.PushTdcEvent(tdc(t));
        for (uint64_t t = 1; t <= 3; ++t)
            reg.PushDldEvent(dld(t));
        reg.PushDldPixel(pixel(1, 2, 3, 4));
        reg.PushDldPixel(pixel(5, 6, 0x1'0000'0007ull, 8)); // time passed on as its low 32 bits
    }
};

} // namespace

TEST_F(Registry, PushDeliversCachedEventsInTypeOrderThenHandsOver) {
    add_recorder();
    feed_5_3_2();
    EXPECT_TRUE(log.empty());
    reg.Push();
    // The second pixel was pushed with time 0x1'0000'0007 and arrives as 7. The hand-over line
    // comes last, so a pipe has all cached events before it is told to publish.
    EXPECT_EQ(log, (Log{"p:tdc 1", "p:tdc 2", "p:tdc 3", "p:tdc 4", "p:tdc 5", "p:dld 1", "p:dld 2", "p:dld 3",
                        "p:pixel 1 2 3 4", "p:pixel 5 6 7 8", "p:push"}));
}

TEST_F(Registry, EveryPipeSeesTheRecordsInTheirArrivalOrder) {
    add_recorder("a");
    add_recorder("b");
    for (uint64_t t = 1; t <= 3; ++t)
        reg.PushTdcEvent(tdc(t));
    reg.Push();
    // One batch per pipe: the relative order of two pipes' calls is not promised.
    Log a, b;
    // The first letter names the pipe; substr(2) cuts off that letter and the colon, which leaves
    // two logs that can be compared directly.
    for (const auto& l : log)
        (l[0] == 'a' ? a : b).push_back(l.substr(2));
    EXPECT_EQ(a, (Log{"tdc 1", "tdc 2", "tdc 3", "push"}));
    EXPECT_EQ(b, a);
}

// Pipes that select one channel get that channel's records only, in their order; pipes taking
// every channel (and pipes selecting a channel too high to route) get every record.
TEST(RegistryRouting, ChannelPipesSeeOnlyTheirChannelInOrder) {
    // A recorder that reports a chosen channel to the registry. It does no filtering of its own,
    // so its log shows exactly what the routing let through; -1 asks for every channel.
    struct Selective : RecorderPipe {
        Selective(GenId& g, Log& l, std::string n, int64_t tdc, int64_t dld)
            : RecorderPipe(g, l, std::move(n)), tdc_(tdc), dld_(dld) {}
        int64_t tdc_channel_routed() const override { return tdc_; }
        int64_t dld_channel_routed() const override { return dld_; }
        int64_t tdc_, dld_;
    };
    BufferPipeList reg;
    Log log;
    reg.add_pipe(std::make_shared<Selective>(reg.gen_id(), log, "all", -1, -1));
    // Ids count from 0 in the order of opening, so this pipe has id 1, the one closed at the end
    // of the test.
    reg.add_pipe(std::make_shared<Selective>(reg.gen_id(), log, "c1", 1, 1));
    reg.add_pipe(std::make_shared<Selective>(reg.gen_id(), log, "c2", 2, -1));
    reg.add_pipe(std::make_shared<Selective>(reg.gen_id(), log, "c1b", 1, -1));
    reg.add_pipe(std::make_shared<Selective>(reg.gen_id(), log, "high", 300, 300));
    // The index is also the event time. Channel 1 sits at 0, 2 and 6 and channel 2 at 1 and 5; the
    // events at 3 (channel 0) and 4 (channel 300) reach only "all" and "high".
    const uint32_t channels[] = {1, 2, 1, 0, 300, 2, 1};
    for (uint64_t i = 0; i < 7; ++i)
        reg.PushTdcEvent(tdc(i, channels[i]));
    // The DLD events take channels 1, 2 and 1 at times 10, 11 and 12. TDC and DLD routes are
    // separate: "c1" selects both and misses 11, while "c2" and "c1b" select TDC only and get all
    // three.
    for (uint64_t i = 0; i < 3; ++i) {
        DldEvent e = dld(10 + i);
        e.channel = channels[i];
        reg.PushDldEvent(e);
    }
    reg.Push();
    // The log is split by pipe name before comparing, because only the order within one pipe is
    // fixed.
    std::map<std::string, Log> per;
    for (const auto& l : log) {
        const auto colon = l.find(':');
        per[l.substr(0, colon)].push_back(l.substr(colon + 1));
    }
    const Log all{"tdc 0", "tdc 1", "tdc 2", "tdc 3", "tdc 4", "tdc 5", "tdc 6", "dld 10", "dld 11", "dld 12", "push"};
    EXPECT_EQ(per["all"], all);
    // A pipe on channel 300 is sent everything, so a pipe with such a channel has to do its own
    // filtering.
    EXPECT_EQ(per["high"], all);
    EXPECT_EQ(per["c1"], (Log{"tdc 0", "tdc 2", "tdc 6", "dld 10", "dld 12", "push"}));
    EXPECT_EQ(per["c2"], (Log{"tdc 1", "tdc 5", "dld 10", "dld 11", "dld 12", "push"}));
    EXPECT_EQ(per["c1b"], (Log{"tdc 0", "tdc 2", "tdc 6", "dld 10", "dld 11", "dld 12", "push"}));
    // A closed pipe leaves the routes at once.
    log.clear();
    reg.Remove(PipeDesc(1));
    // "c1" and "c1b" shared the route of channel 1. Closing one must take out that pipe alone, so
    // the event still reaches "c1b" exactly once.
    reg.PushTdcEvent(tdc(9, 1));
    reg.Push();
    EXPECT_EQ(std::count(log.begin(), log.end(), "c1:tdc 9"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "c1b:tdc 9"), 1);
}

// Channel histograms fed through the routes count exactly what a histogram of every channel
// filtered by hand counts.
TEST(RegistryRouting, RoutedHistogramsMatchTheirChannel) {
    BufferPipeList reg;
    std::vector<int> ids;
    // Channel 1 appears twice so that two histograms share one route. Channel 1000 is too high to
    // route: that histogram is sent every record and must pick out its own.
    for (uint32_t ch : {0xFFFFFFFFu, 0u, 1u, 2u, 3u, 1u, 1000u}) {
        zt_pipe_tdc_histo_params_t p = tdc_params(64);
        p.channel = ch;
        ids.push_back(reg.Add(TDC_HISTO, &p));
    }
    // The exposure has to begin before the events are pushed, since events cached when Alloc is
    // called are dropped.
    reg.Alloc();
    std::vector<TdcEvent> events;
    // A fixed seed and unsigned arithmetic, which wraps modulo 2^32, give the same events on every
    // run.
    uint32_t s = 12345;
    for (int i = 0; i < 1000; ++i) {
        s = s * 1103515245u + 12345u;
        // Times stay within 0 to 63, matching the 64 bins and keeping want[e.time] in range. Every
        // 97th event, 11 in all, goes to channel 1000; the rest spread over 0 to 4, where channel
        // 4 has no histogram of its own. The 1000 events fill seven batches of 128 and leave 104
        // for Push.
        events.push_back(tdc((s >> 8) % 64, i % 97 == 0 ? 1000u : (s >> 20) % 5));
        reg.PushTdcEvent(events.back());
    }
    reg.Push();
    // Must list the channels in the same order as the opening loop, since ids[k] is paired with
    // channels[k].
    const uint32_t channels[] = {0xFFFFFFFFu, 0u, 1u, 2u, 3u, 1u, 1000u};
    for (size_t k = 0; k < ids.size(); ++k) {
        std::vector<uint32_t> want(64, 0);
        for (const TdcEvent& e : events)
            if (channels[k] == 0xFFFFFFFFu || e.channel == channels[k])
                ++want[e.time];
        void* buf = nullptr;
        // A result of 0 means a buffer was read and no further one is waiting. The timeout of 0 is
        // enough because Push has already handed the buffer over.
        ASSERT_EQ(reg.Pull(PipeDesc(ids[k]), &buf, 0), 0);
        const uint32_t* b = static_cast<uint32_t*>(buf);
        EXPECT_EQ(std::vector<uint32_t>(b, b + 64), want) << "channel " << channels[k];
    }
}

// Which operations pass the cached events on before their own call, which do not, and which
// drops them.
TEST_F(Registry, FlushTable) {
    statistics_t stat{};
    zt_tdc_channel_statistics_t cstat{};
    zt_dld_device_statistics_t dstat{};
    // One operation and its effect on cached events: with flushes they are delivered before the
    // call, with drops they are lost, and with neither they stay cached until the next flush. The
    // call field is the log line the operation itself leaves.
    struct Row {
        const char* name;
        std::function<void(BufferPipeList&)> op;
        bool flushes;
        const char* call;
        bool drops = false;
    };
    const std::vector<Row> rows = {
        {"PushStatistics", [&](BufferPipeList& r) { r.PushStatistics(&stat); }, true, "p:stat"},
        {"Push", [](BufferPipeList& r) { r.Push(); }, true, "p:push"},
        {"FlimCalibrate", [](BufferPipeList& r) { r.FlimCalibrate(1, 2, 3); }, true, "p:calibrate 1 2"},
        {"FlimCorrect", [](BufferPipeList& r) { r.FlimCorrect(1, 2, 3.0); }, true, "p:correct 1 2"},
        {"MillisecCountUp", [](BufferPipeList& r) { r.MillisecCountUp(true); }, true, "p:tick 1"},
        {"FlimPushEOL", [](BufferPipeList& r) { r.FlimPushEOL(); }, true, "p:eol"},
        {"FlimPushEmptyPixels16", [](BufferPipeList& r) { r.FlimPushEmptyPixels16(); }, true, "p:empty16"},
        // events still cached at an exposure begin came after the last hand-over, while no
        // exposure was under way: they go nowhere, neither into the fresh buffers nor into one a
        // reader already holds
        {"Alloc", [](BufferPipeList& r) { EXPECT_EQ(r.Alloc(), 0); }, false, "p:alloc", true},
        {"setCurrentTimeStamp", [](BufferPipeList& r) { r.setCurrentTimeStamp(77); }, false, "p:stamp 77"},
        {"PushDldSum", [](BufferPipeList& r) { r.PushDldSum(-4, 3); }, false, "p:sum -4 3"},
        {"PushCamFrame", [](BufferPipeList& r) { r.PushCamFrame(udps::CamFrameEvent{}); }, false, "p:frame"},
        {"PushCamBlobs", [](BufferPipeList& r) { r.PushCamBlobs(udps::CamBlobs{}, 2); }, false, "p:blobs 2"},
        {"ChannelStatistics", [&](BufferPipeList& r) { r.PushStatistics(&cstat, 4); }, false, "p:tdcstat 4"},
        {"DeviceStatistics", [&](BufferPipeList& r) { r.PushStatistics(&dstat, 2); }, false, "p:dldstat 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own registry and log, so events left cached by one operation cannot
        // leak into the next row.
        BufferPipeList r;
        Log l;
        r.add_pipe(std::make_shared<RecorderPipe>(r.gen_id(), l));
        r.PushTdcEvent(tdc(1));
        r.PushDldEvent(dld(2));
        r.PushDldPixel(pixel(0, 0, 3, 1));
        row.op(r);
        if (row.flushes) {
            EXPECT_EQ(l, (Log{"p:tdc 1", "p:dld 2", "p:pixel 0 0 3 1", row.call}));
        } else if (row.drops) {
            // An empty log before this Push would not tell dropped events from cached ones. Only
            // the extra Push shows that nothing was kept.
            r.Push();
            EXPECT_EQ(l, (Log{row.call, "p:push"}));
        } else {
            EXPECT_EQ(l, (Log{row.call}));
            r.Push(); // the cached events still arrive, after the call
            EXPECT_EQ(l, (Log{row.call, "p:tdc 1", "p:dld 2", "p:pixel 0 0 3 1", "p:push"}));
        }
    }
}

TEST_F(Registry, UsedMemReportDoesNotFlushAndReachesOnlyUsedMemPipes) {
    add_recorder();
    std::vector<unsigned> seen;
    // The first field comes back as the callback's priv argument, which is how a lambda without
    // captures reaches the vector.
    zt_pipe_used_mem_callbacks_params_t p{&seen, [](void* priv, unsigned kb) {
                                              static_cast<std::vector<unsigned>*>(priv)->push_back(kb);
                                          }};
    // The recorder already holds id 0.
    ASSERT_EQ(reg.Add(USED_MEM_CALLBACKS, &p), 1);
    reg.PushTdcEvent(tdc(1));
    reg.usedMemKb(512);
    EXPECT_EQ(seen, std::vector<unsigned>{512});
    // The log stays empty for two reasons: the TDC event is still cached, and the recorder is not
    // told about the memory report.
    EXPECT_TRUE(log.empty());
}

// A full batch is passed on by the push that fills it, without waiting for Push. The 127 events
// before it leave no trace in the log.
TEST_F(Registry, The128thEventFlushesTheBatch) {
    add_recorder();
    for (uint64_t t = 1; t <= 127; ++t)
        reg.PushTdcEvent(tdc(t));
    EXPECT_TRUE(log.empty());
    reg.PushTdcEvent(tdc(128));
    ASSERT_EQ(log.size(), 128u);
    EXPECT_EQ(log.front(), "p:tdc 1");
    EXPECT_EQ(log.back(), "p:tdc 128");
    for (int i = 0; i < 128; ++i)
        reg.PushDldEvent(dld(1));
    for (int i = 0; i < 128; ++i)
        reg.PushDldPixel(pixel(0, 0, 0, 1));
    // The DLD events and the pixels each fill a batch too, so the log holds 3 * 128 = 384 lines.
    // The Push below adds only its own line, which makes 385.
    EXPECT_EQ(log.size(), 384u);
    reg.Push(); // nothing left over
    EXPECT_EQ(log.size(), 385u);
}

TEST_F(Registry, WithoutPipesEventsAreDroppedAtTheFlush) {
    // With 130 events the 128th triggers a flush that has no pipe to go to, and two more stay
    // cached until Alloc drops them.
    for (uint64_t t = 1; t <= 130; ++t)
        reg.PushTdcEvent(tdc(t));
    EXPECT_EQ(reg.Alloc(), 0);
    reg.Push();
    // A pipe opened late must not receive events from before its time, so only the hand-over shows
    // up.
    add_recorder();
    reg.Push();
    EXPECT_EQ(log, Log{"p:push"});
}

// The exception leaves Push, and the batch counts as spent: neither event 2, which threw, nor
// event 3, which was never reached, is offered again.
TEST_F(Registry, APipeThrowingMidFlushDoesNotGetTheBatchAgain) {
    RecorderPipe* p = add_recorder();
    p->throw_on_tdc(2);
    reg.PushTdcEvent(tdc(1));
    reg.PushTdcEvent(tdc(2));
    reg.PushTdcEvent(tdc(3));
    EXPECT_THROW(reg.Push(), std::runtime_error);
    // Disarmed, so that a second delivery of event 2 would appear in the log instead of throwing
    // again.
    p->throw_on_tdc(0);
    reg.Push();
    EXPECT_EQ(log, (Log{"p:tdc 1", "p:push"}));
}

// The decoding gave the exposure up: neither its cached events nor its partly filled buffer are
// handed over, and the buffer goes back to the pool zeroed.
TEST_F(Registry, AnExposureDroppedHandsNothingOfItOver) {
    auto params = tdc_params(4);
    const int id = reg.Add(TDC_HISTO, &params);
    reg.Alloc();
    reg.PushTdcEvent(tdc(1));
    reg.MillisecCountUp(false); // flushes the event into the buffer
    reg.PushTdcEvent(tdc(2));
    // At this point event 1 is counted in the buffer and event 2 is still cached. Both have to go,
    // so the Push that follows has nothing to hand over.
    reg.DropPending();
    reg.Push();
    void* buf = nullptr;
    // -17 is the answer when no buffer is ready within the timeout.
    EXPECT_EQ(reg.Pull(PipeDesc(id), &buf, 0), -17);
    for (int exposure = 0; exposure < 4; ++exposure) { // more than the pool's three buffers
        reg.Alloc();
        reg.PushTdcEvent(tdc(3));
        reg.Push();
        ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0), 0);
        const auto* bins = static_cast<const uint32_t*>(buf);
        // A buffer returned to the pool without being zeroed would still hold event 1 and read {0,
        // 1, 0, 1}.
        EXPECT_EQ(std::vector<uint32_t>(bins, bins + 4), (std::vector<uint32_t>{0, 0, 0, 1}));
    }
}

// Freed ids come back last in, first out: closing 1 and then 0 yields 0, then 1, and only then the
// new id 3.
TEST_F(Registry, IdsCountFromZeroAndTheLastClosedIsReusedFirst) {
    auto params = tdc_params(4);
    EXPECT_EQ(reg.Add(TDC_HISTO, &params), 0);
    EXPECT_EQ(reg.Add(TDC_HISTO, &params), 1);
    EXPECT_EQ(reg.Add(TDC_HISTO, &params), 2);
    reg.Remove(PipeDesc(1));
    reg.Remove(PipeDesc(0));
    EXPECT_EQ(reg.Add(TDC_HISTO, &params), 0);
    EXPECT_EQ(reg.Add(TDC_HISTO, &params), 1);
    EXPECT_EQ(reg.Add(TDC_HISTO, &params), 3);
    reg.Remove(PipeDesc(2));
    // If the second close put id 2 on the free list again, two later pipes could be given the same
    // id.
    reg.Remove(PipeDesc(2)); // twice: ignored
    reg.Remove(PipeDesc(42));
    EXPECT_EQ(reg.Add(TDC_HISTO, &params), 2);
}

TEST_F(Registry, UsedMemPipeIdsAreNeverReused) {
    zt_pipe_used_mem_callbacks_params_t p{nullptr, nullptr}; // a null callback is accepted
    EXPECT_EQ(reg.Add(USED_MEM_CALLBACKS, &p), 0);
    reg.usedMemKb(1);
    void* buf = nullptr;
    EXPECT_EQ(reg.Pull(PipeDesc(0), &buf, 0), -10); // not a readable pipe
    reg.Remove(PipeDesc(0));
    auto params = tdc_params(4);
    // Id 0 was closed just above, yet the next open gets 1; a histogram's id would have come back
    // here.
    EXPECT_EQ(reg.Add(TDC_HISTO, &params), 1);
}

// The open after the refusal gets 2, directly after 1, so a failed Add leaves no gap in the ids.
TEST_F(Registry, RefusedOpensTakeNoId) {
    auto params = tdc_params(4);
    ASSERT_EQ(reg.Add(TDC_HISTO, &params), 0);
    ASSERT_EQ(reg.Add(TDC_HISTO, &params), 1);
    auto bad = params;
    bad.binning = 3;
    EXPECT_THROW(reg.Add(TDC_HISTO, &bad), error::BinningSet);
    EXPECT_EQ(reg.Add(TDC_HISTO, &params), 2);
}

TEST_F(Registry, PullOfAnUnknownIdIsMinus10) {
    void* buf = nullptr;
    EXPECT_EQ(reg.Pull(PipeDesc(0), &buf, 0), -10);
    // A negative id gets the same answer as an unused one, so the lookup must not use it as an
    // index unchecked.
    EXPECT_EQ(reg.Pull(PipeDesc(-1), &buf, 0), -10);
}

TEST_F(Registry, ReadsReturnHistogramBuffersInOrder) {
    auto params = tdc_params(4);
    const int id = reg.Add(TDC_HISTO, &params);
    void* buf = nullptr;
    // Opening a pipe does not produce a buffer; there is nothing to read until an exposure has
    // been handed over.
    EXPECT_EQ(reg.Pull(PipeDesc(id), &buf, 0), -17);
    // Two exposures with one event each, at time 1 and then time 2, so the filled bin tells which
    // buffer was read.
    for (uint64_t t : {1, 2}) {
        reg.Alloc();
        reg.PushTdcEvent(tdc(t));
        reg.Push();
    }
    // The return value counts the buffers still waiting after this one. The oldest comes first:
    // bin 1 is set and bin 2 is still empty, so the exposures were not added together.
    ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0), 1);
    EXPECT_EQ(static_cast<uint32_t*>(buf)[1], 1u);
    EXPECT_EQ(static_cast<uint32_t*>(buf)[2], 0u);
    ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0), 0);
    EXPECT_EQ(static_cast<uint32_t*>(buf)[2], 1u);
}

TEST_F(Registry, AfterAConnectionLossEveryReadIsMinus90AndPipesGetNothing) {
    RecorderPipe* p = add_recorder();
    auto params = tdc_params(4);
    const int id = reg.Add(TDC_HISTO, &params);
    reg.Alloc();
    reg.PushTdcEvent(tdc(1)); // stays cached: the failure path leaves the caches alone
    // Removes the line left by Alloc, so that what follows in the log comes from the failure
    // alone.
    log.clear();
    reg.set_failure_state();
    // The loss gives each pipe one last hand-over call, and the cached TDC event is not delivered
    // with it.
    EXPECT_EQ(log, Log{"p:push"});
    void* buf = nullptr;
    EXPECT_EQ(reg.Pull(PipeDesc(id), &buf, 0), -90);
    // Id 77 was never opened, but the lost connection outranks the unknown id: -90 instead of -10.
    EXPECT_EQ(reg.Pull(PipeDesc(77), &buf, 0), -90);
    reg.Push();
    reg.Alloc();
    // Unchanged, because neither Push nor Alloc reaches a pipe after the loss.
    EXPECT_EQ(log, Log{"p:push"});
    reg.Remove(PipeDesc(p->get_id())); // retired pipes are not found
    // The recorder held id 0 and the histogram id 1. As Remove found no pipe to close, id 0 was
    // not freed and the count goes on to 2.
    EXPECT_EQ(reg.Add(TDC_HISTO, &params), 2);
}

// Each row names a kind or depth that Add must refuse, with the exact code and text a caller sees.
// The text is compared character by character, so rewording a message breaks this test.
TEST(RegistryOpen, DispatchRefusalsTable) {
    struct Row {
        const char* name;
        int type;
        bitsize_t depth;
        int code;
        const char* text;
    };
    const Row rows[] = {
        {"kind 8", 8, BS32, -9000, "src/udps/PipeTypeDispatcher[110]: Pipe type is not implemented"},
        {"kind 9", 9, BS32, -9000, "src/udps/PipeTypeDispatcher[110]: Pipe type is not implemented"},
        {"kind 15", 15, BS32, -9000, "src/udps/PipeTypeDispatcher[110]: Pipe type is not implemented"},
        {"kind 101", 101, BS32, -9000, "src/udps/PipeTypeDispatcher[110]: Pipe type is not implemented"},
        {"depth 6", TDC_HISTO, bitsize_t(6), -7, "src/udps/ParamsDepthDispatcher[23]: Could not create BitSize object\n"},
        {"float tdc", TDC_HISTO, BSF32, -7, "src/BufferPipe[991]: float tdc histo not supported"},
        {"double tdc", TDC_HISTO, BSF64, -7, "src/BufferPipe[998]: double tdc histo not supported"},
        {"double stamped", TDC_HISTO_TIMESTAMP, BSF64, -7, "src/BufferPipe[1436]: double tdc histo not supported"},
        {"float stamped", TDC_HISTO_TIMESTAMP, BSF32, -7, "src/BufferPipe: float time stamp tdc histo not supported"},
        {"double sum", DLD_SUM_HISTO, BSF64, -7, "src/BufferPipe[1364]: Double sum histo not supported"},
        {"float sum", DLD_SUM_HISTO, BSF32, -7, "src/BufferPipe: Float sum histo not supported"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BufferPipeList reg;
        // Big enough for either record kind; the depth is the first field of both.
        zt_pipe_dld_sum_histo_params_t p{};
        p.bitsize = row.depth;
        // Binning and region are valid, which leaves the kind or the depth as the only cause for a
        // refusal.
        p.binning = {1, 1, 1};
        p.roi.size = {1, 1, 4};
        try {
            reg.Add(static_cast<zt_pipe_type_t>(row.type), &p);
            ADD_FAILURE() << "not refused";
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), row.code);
            EXPECT_STREQ(e.what(), row.text);
        }
        auto ok = tdc_params(4);
        EXPECT_EQ(reg.Add(TDC_HISTO, &ok), 0); // nothing was consumed
    }
}

TEST(RegistryOpen, BinningRefusals) {
    BufferPipeList reg;
    auto p = tdc_params(8);
    // For a TDC histogram 0 is accepted as well as powers of two, up to 2^31, the largest that
    // fits 32 bits.
    for (uint32_t good : {0u, 1u, 2u, 0x80000000u}) {
        p.binning = good;
        EXPECT_GE(reg.Add(TDC_HISTO, &p), 0) << good;
    }
    p.binning = 3;
    try {
        reg.Add(TDC_HISTO, &p);
        ADD_FAILURE();
    } catch (const error::BinningSet& e) {
        EXPECT_STREQ(e.what(), "src/udps/DataPipe[138]: Wrong binnig");
    }
    zt_pipe_dld_image_3d_params_t d{};
    d.bitsize = BS16;
    // Unlike the TDC record, a DLD record with a binning of 0 is refused, here on the t axis.
    d.binning = {1, 1, 0};
    d.roi.size = {2, 2, 2};
    EXPECT_THROW(reg.Add(DLD_IMAGE_3D, &d), error::BinningSet);
    EXPECT_THROW(reg.Add(DLD_SUM_HISTO, &d), error::BinningSet);
    d.binning = {1, 1, 1ull << 32}; // a t binning beyond 32 bits is refused, not cut
    EXPECT_THROW(reg.Add(DLD_IMAGE_3D, &d), error::BinningSet);
}

TEST(RegistryOpen, SizeRefusals) {
    BufferPipeList reg;
    // a time-stamped histogram needs room for at least one bin behind the stamp
    auto p = tdc_params(2, BS32);
    // At 32 bits per bin, size 2 is used up by the stamp; size 3 leaves one bin and is accepted.
    EXPECT_THROW(reg.Add(TDC_HISTO_TIMESTAMP, &p), error::Parameter);
    p.size = 3;
    EXPECT_EQ(reg.Add(TDC_HISTO_TIMESTAMP, &p), 0);
    // the cube's x*y plane must stay below 2^32, and its element count within 64 bits
    zt_pipe_dld_image_3d_params_t d{};
    d.bitsize = BS8;
    d.binning = {1, 1, 1};
    // 0x10000 * 0x10000 is exactly 2^32, the first plane size that is refused.
    d.roi.size = {0x10000, 0x10000, 1};
    EXPECT_THROW(reg.Add(DLD_IMAGE_3D, &d), error::Parameter);
    // The plane of 2^24 is fine here, but 2^24 * 2^40 = 2^64 elements would wrap to 0 in 64 bits.
    d.roi.size = {0x1000, 0x1000, 1ull << 40};
    EXPECT_THROW(reg.Add(DLD_IMAGE_3D, &d), error::Parameter);
    // The first accepted open took id 0, so 1 shows that the two refused cubes used no id.
    EXPECT_EQ(reg.Add(TDC_HISTO_TIMESTAMP, &p), 1);
}

TEST(RegistryOpen, OneRecordLayoutForTheDldKinds) {
    BufferPipeList reg;
    zt_pipe_dld_image_xy_params_t xy{}; // a sum histogram opened through the xy record type
    xy.bitsize = BS32;
    xy.channel = -1;
    xy.binning = {1, 1, 1};
    xy.roi.size = {10, 10, 4};
    const int id = reg.Add(DLD_SUM_HISTO, &xy);
    ASSERT_EQ(id, 0);
    reg.Alloc();
    DldEvent e{};
    e.x = 3;
    e.y = 3;
    e.time = 2;
    // The event at x = 3, y = 3 lies inside the 10 by 10 region. A sum histogram keeps only the
    // time axis, so it is counted in bin 2 of 4.
    reg.PushDldEvent(e);
    reg.Push();
    void* buf = nullptr;
    ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0), 0);
    EXPECT_EQ(static_cast<uint32_t*>(buf)[2], 1u);
}

// ---- threads ----

TEST(RegistryThreads, CloseWakesAWaitingReadWithMinus10) {
    BufferPipeList reg;
    auto p = tdc_params(4);
    const int id = reg.Add(TDC_HISTO, &p);
    std::promise<void> started;
    auto reader = std::async(std::launch::async, [&] {
        void* buf = nullptr;
        // Signalled before the read begins, so the main thread knows the reader is running but not
        // whether it is already waiting.
        started.set_value();
        return reg.Pull(PipeDesc(id), &buf, testwait::kHangMs);
    });
    started.get_future().wait(); // the close may come before or during the wait: -10 either way
    reg.Remove(PipeDesc(id));
    // The wait is bounded so that a missed wake-up fails the test. A future from std::async blocks
    // in its destructor until the thread ends, and the read's own timeout lets it end.
    ASSERT_EQ(reader.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(reader.get(), -10);
}

TEST(RegistryThreads, ConnectionLossWakesEveryWaitingReadWithMinus90) {
    BufferPipeList reg;
    auto p = tdc_params(4);
    const int id = reg.Add(TDC_HISTO, &p);
    // An exposure is begun but not handed over, so none of the three readers can find a buffer and
    // only the loss can end their reads.
    reg.Alloc();
    std::vector<std::future<int>> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(std::async(std::launch::async, [&] {
            void* buf = nullptr;
            return reg.Pull(PipeDesc(id), &buf, testwait::kHangMs);
        }));
    std::thread loss([&] { reg.set_failure_state(); });
    loss.join();
    for (auto& r : readers) {
        ASSERT_EQ(r.wait_for(testwait::kHang), std::future_status::ready);
        // A reader that gets to Pull only after the loss sees -90 as well, so the test does not
        // depend on timing.
        EXPECT_EQ(r.get(), -90);
    }
}

// Three threads share the registry: one feeds exposures, one reads them, and the test thread
// declares the connection lost while both are running.
TEST(RegistryThreads, DecodingFeedsWhileReadersPullAndTheConnectionIsLost) {
    BufferPipeList reg;
    auto p = tdc_params(16);
    const int id = reg.Add(TDC_HISTO, &p);
    std::atomic<bool> stop{false};
    std::thread decoding([&] {
        uint64_t t = 0;
        while (!stop.load()) {
            reg.Alloc();
            // 300 events fill two batches of 128, and the tick flushes the remaining 44. The time
            // modulo 16 stays within the histogram's 16 bins.
            for (int i = 0; i < 300; ++i)
                reg.PushTdcEvent(tdc(t++ % 16));
            reg.MillisecCountUp(true);
            reg.Push();
        }
    });
    std::atomic<int> reads{0};
    std::thread reader([&] {
        void* buf = nullptr;
        int rc;
        // Any result of 0 or more is a buffer read, so the loop ends with the first error, and
        // that has to be the connection loss.
        while ((rc = reg.Pull(PipeDesc(id), &buf, testwait::kHangMs)) >= 0)
            ++reads;
        EXPECT_EQ(rc, -90);
    });
    const auto until = std::chrono::steady_clock::now() + testwait::kHang;
    while (reads.load() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    // Does not abort the test on failure, because both threads must still be joined: destroying a
    // joinable std::thread ends the program.
    EXPECT_GE(reads.load(), 3);
    reg.set_failure_state();
    reader.join();
    // Decoding is stopped only after the reader has finished, so feeding goes on during and after
    // the loss.
    stop = true;
    decoding.join();
}

TEST(RegistryThreads, OpenCloseAndPullRaceWithoutLosingIds) {
    BufferPipeList reg;
    auto p = tdc_params(4);
    std::atomic<bool> stop{false};
    std::thread puller([&] {
        void* buf = nullptr;
        while (!stop.load())
            for (int id = 0; id < 4; ++id) {
                // The short wait of 1 ms makes the reader hold a pipe again and again while the
                // main thread closes it. Ids 0 to 3 cover more than can be in use.
                const int rc = reg.Pull(PipeDesc(id), &buf, 1);
                // The pipe may be closed or not open (-10) or open without a buffer (-17); any
                // other negative result is an error.
                EXPECT_TRUE(rc == -10 || rc == -17 || rc >= 0) << rc;
            }
    });
    for (int round = 0; round < 200; ++round) {
        const int a = reg.Add(TDC_HISTO, &p);
        const int b = reg.Add(TDC_HISTO, &p);
        // A read may still hold a closed pipe, whose id comes back when the read ends: at most
        // one id beyond the two open pipes is ever in use.
        EXPECT_NE(a, b);
        EXPECT_LE(a, 2);
        EXPECT_LE(b, 2);
        reg.Remove(PipeDesc(b));
        reg.Remove(PipeDesc(a));
    }
    stop = true;
    puller.join();
    // After 200 rounds the ids are still within 0 to 2, so none was lost when a close met a
    // running read.
    EXPECT_LE(reg.Add(TDC_HISTO, &p), 2);
}

// ---- calibrated cubes ----

TEST(RegistryCube, ChoosesTheCalibratedGeneratorWhenTheTableLoads) {
    TempDir dir;
    // float image 1.0 and 0.5, not normalised: weights 1 and 2 (fixed point 2^21 and 2^22)
    write_tiff<float>(dir.file("cal_i.tif"), 2, 1, {1.0f, 0.5f});
    struct Row {
        const char* name;
        bitsize_t depth;
        bool with_table;
        double at0, at1; // element of x = 0 and x = 1 after one event each
    };
    const Row rows[] = {
        {"u32 calibrated", BS32, true, 1, 2},
        {"double calibrated", BSF64, true, 1, 2},
        {"float calibrated", BSF32, true, 1, 2},
        {"u16 without a table", BS16, false, 1, 1},
        {"double without a table", BSF64, false, 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        BufferPipeList reg;
        if (r.with_table)
            reg.set_cal_intensity_provider(std::make_shared<cal::CalIntensProvider>(dir.file("cal_i.tif").c_str()));
        else
            reg.set_cal_intensity_provider(std::make_shared<cal::CalIntensProvider>(dir.file("none.tif").c_str()));
        zt_pipe_dld_image_3d_params_t p{};
        p.bitsize = r.depth;
        p.channel = -1;
        p.binning = {1, 1, 1};
        p.roi.size = {2, 1, 1};
        const int id = reg.Add(DLD_IMAGE_3D, &p);
        ASSERT_EQ(id, 0);
        reg.Alloc();
        // The fifth value is x. One event goes to x = 0 and one to x = 1, so each of the two
        // elements shows the weight of its own pixel.
        reg.PushDldEvent(DldEvent{0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        reg.PushDldEvent(DldEvent{0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
        reg.Push();
        void* buf = nullptr;
        ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0), 0);
        // The buffer is untyped, so it has to be read with the element type that belongs to the
        // row's depth.
        auto element = [&](int i) -> double {
            switch (r.depth) {
            case BS16: return static_cast<uint16_t*>(buf)[i];
            case BS32: return static_cast<uint32_t*>(buf)[i];
            case BSF32: return static_cast<float*>(buf)[i];
            default: return static_cast<double*>(buf)[i];
            }
        };
        EXPECT_DOUBLE_EQ(element(0), r.at0);
        EXPECT_DOUBLE_EQ(element(1), r.at1);
    }
}

// An open calibrated cube keeps weighting with its table after the provider is replaced; the
// old tables go only when the last cube using them closes.
TEST(RegistryCube, ReplacingTheProviderKeepsTheTablesOfOpenCubes) {
    TempDir dir;
    write_tiff<float>(dir.file("cal_i.tif"), 2, 1, {1.0f, 0.5f});
    write_tiff<float>(dir.file("other.tif"), 2, 1, {0.25f, 0.25f});
    for (bitsize_t depth : {BS32, BSF32, BSF64}) {
        SCOPED_TRACE(depth);
        BufferPipeList reg;
        auto first = std::make_shared<cal::CalIntensProvider>(dir.file("cal_i.tif").c_str());
        // Watches the provider without keeping it alive.
        std::weak_ptr<cal::CalIntensProvider> watch = first;
        // Moved in, so the test itself holds no reference; otherwise the provider could not expire
        // at the end.
        reg.set_cal_intensity_provider(std::move(first));
        zt_pipe_dld_image_3d_params_t p{};
        p.bitsize = depth;
        p.channel = -1;
        p.binning = {1, 1, 1};
        p.roi.size = {2, 1, 1};
        const int id = reg.Add(DLD_IMAGE_3D, &p);
        ASSERT_EQ(id, 0);
        // The registry drops its reference to the first provider here, which leaves the open cube
        // as the one keeping it alive.
        reg.set_cal_intensity_provider(std::make_shared<cal::CalIntensProvider>(dir.file("other.tif").c_str()));
        EXPECT_FALSE(watch.expired());
        reg.Alloc();
        reg.PushDldEvent(DldEvent{0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
        reg.Push();
        void* buf = nullptr;
        ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0), 0);
        const double at1 = depth == BS32    ? static_cast<uint32_t*>(buf)[1]
                           : depth == BSF32 ? static_cast<float*>(buf)[1]
                                            : static_cast<double*>(buf)[1];
        // The second table holds 0.25 and would give a weight of 4, so 2 can only come from the
        // first.
        EXPECT_DOUBLE_EQ(at1, 2.0);  // the first table's weight
        reg.Remove(PipeDesc(id));
        // Closing the cube releases the last reference, even though its buffer was read just
        // before.
        EXPECT_TRUE(watch.expired());
    }
}

TEST(RegistryCube, TheDefaultProviderReadsCalITifOncePerRegistry) {
    BufferPipeList reg;
    auto a = reg.get_cal_intensity_provider();
    // Two calls return the same object, so the second one reuses the provider instead of building
    // another.
    EXPECT_EQ(a, reg.get_cal_intensity_provider());
}
