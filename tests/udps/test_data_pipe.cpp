// The buffered pipe base: hand-over, accumulation interval, timed reads, the buffer pool and
// the user's allocator, binning shifts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "api/Exception.h"
#include "common/GenId.h"
#include "udps/HistoPipes.h"
#include "support/wait.h"

namespace {

using Histo = DataPipeTDCHisto<uint32_t>;

iProcessorDataOutput::TdcEvent at(uint64_t time) {
    iProcessorDataOutput::TdcEvent e{};
    e.time = time;
    return e;
}

// Four bins, so an event at time 0 to 3 counts in the bin of that number. The buffers must match:
// 4 * sizeof(uint32_t) = 16 bytes.
constexpr udps::TdcHistoSetup all_channels_4_bins{0xFFFFFFFFu, 0, 0, 0, 4};

struct PoolPipe : ::testing::Test {
    // gen and pool are declared before pipe because its initialiser uses them, and because gen
    // must still exist when the pipe gives its id back on destruction.
    GenId gen;
    DataAllocator_internal2* pool = new DataAllocator_internal2(4 * sizeof(uint32_t), 3);
    Histo pipe{gen, pool, 0, all_channels_4_bins};

    // One exposure with one event in `bin`.
    void exposure(uint64_t bin) {
        pipe.alloc();
        pipe.push_tdc_event(at(bin));
        pipe.push();
    }
    // On a read that times out buf is not written, so the result is null; a caller that expects
    // -17 must not use it.
    uint32_t* read(int expected_left) {
        void* buf = nullptr;
        EXPECT_EQ(pipe.read_data(&buf, 0), expected_left);
        return static_cast<uint32_t*>(buf);
    }
};

} // namespace

TEST(Log2Bin, Table) {
    struct Row {
        zt3du_t binning;
        Log2Shifts shifts;
        const char* error;
    };
    // Each binning must be a power of two and gives its exponent: 1024 becomes 10. A zero on any
    // axis is reported first, so {0, 3, 3} gives 101 and not 115; after that come x, y and t. The
    // last row has low 32 bits of 4, a power of two, so cutting t to 32 bits before the check
    // would let it through.
    const Row rows[] = {
        {{1, 1, 1}, {0, 0, 0}, nullptr},
        {{4, 2, 1024}, {2, 1, 10}, nullptr},
        {{1, 1, 1ull << 31}, {0, 0, 31}, nullptr},
        {{3, 1, 1}, {}, "src/udps/DataPipe[106]: Wrong binnig"},
        {{4, 0, 1}, {}, "src/udps/DataPipe[101]: Wrong binnig"},
        {{0, 3, 3}, {}, "src/udps/DataPipe[101]: Wrong binnig"},
        {{1, 6, 1}, {}, "src/udps/DataPipe[115]: Wrong binnig"},
        {{4, 4, 6}, {}, "src/udps/DataPipe[124]: Wrong binnig"},
        {{1, 1, 1ull << 32}, {}, "src/udps/DataPipe[124]: Wrong binnig"},
        {{1, 1, (1ull << 32) + 4}, {}, "src/udps/DataPipe[124]: Wrong binnig"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.binning.x << "," << r.binning.y << "," << r.binning.t);
        if (r.error) {
            try {
                DataPipe<uint32_t>::Log2Bin(r.binning);
                // Reached only if no exception came, so a wrong binning that is accepted fails the
                // test.
                ADD_FAILURE() << "accepted";
            } catch (const error::BinningSet& e) {
                EXPECT_EQ(e.code(), -41);
                EXPECT_STREQ(e.what(), r.error);
            }
        } else {
            const Log2Shifts s = DataPipe<uint32_t>::Log2Bin(r.binning);
            EXPECT_EQ(s.x, r.shifts.x);
            EXPECT_EQ(s.y, r.shifts.y);
            EXPECT_EQ(s.t, r.shifts.t);
        }
    }
}

TEST_F(PoolPipe, ReadWithNothingQueuedTimesOut) {
    // A value that no read would return, to show that a timeout leaves the caller's pointer alone.
    void* buf = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(pipe.read_data(&buf, 0), -17);
    EXPECT_EQ(buf, reinterpret_cast<void*>(0x1)); // nothing stored
}

TEST_F(PoolPipe, ReadsReturnTheOldestBufferAndTheCountLeft) {
    exposure(0);
    exposure(1);
    exposure(2);
    // The exposures used bins 0, 1 and 2 in turn, so the bin that is set tells which buffer came
    // out.
    uint32_t* b = read(2);
    EXPECT_EQ(b[0], 1u);
    EXPECT_EQ(b[1], 0u);
    EXPECT_EQ(read(1)[1], 1u);
    EXPECT_EQ(read(0)[2], 1u);
}

// Once handed over, a buffer is its reader's: an event before the next alloc goes nowhere, and
// a second hand-over (a loss, a millisecond hand-over between exposures) queues nothing.
TEST_F(PoolPipe, AHandedOverBufferIsNeitherWrittenNorHandedOverAgain) {
    pipe.alloc();
    pipe.push();
    pipe.push_tdc_event(at(3));
    pipe.push();
    // One buffer is read and none is left, so the second push queued nothing; bin 3 is still 0, so
    // the late event was not counted.
    EXPECT_EQ(read(0)[3], 0u);
    void* buf = nullptr;
    EXPECT_EQ(pipe.read_data(&buf, 0), -17);
}

TEST_F(PoolPipe, AReadBufferStaysValidUntilTheNextReadThenIsZeroedForReuse) {
    exposure(0);
    exposure(1);
    uint32_t* a = read(1);
    // Two of the three pool buffers are in use. The one just read is not back yet, since the user
    // may still be looking at it.
    EXPECT_EQ(pool->free_count(), 1u);
    uint32_t* b = read(0);
    EXPECT_EQ(b[1], 1u);
    EXPECT_EQ(pool->free_count(), 2u); // A is back in the pool...
    EXPECT_EQ(a[0], 0u);               // ...zeroed
    pipe.alloc();
    pipe.push();
    EXPECT_EQ(read(0), a); // the most recently returned buffer is handed out first
}

TEST_F(PoolPipe, ABufferMadeOnDemandIsFreedOnceReadPast) {
    for (uint64_t i = 0; i < 4; ++i)
        exposure(i); // the fourth exposure finds the pool empty
    EXPECT_EQ(pool->free_count(), 0u);
    // The count is 4 while all four buffers are queued. It falls to 0 once they have been read,
    // even though the user still holds the last one.
    EXPECT_EQ(pool->handed_out_count(), 4u);
    for (int left = 3; left >= 0; --left)
        EXPECT_EQ(read(left)[3 - left], 1u);
    read(-17);
    EXPECT_EQ(pool->handed_out_count(), 0u);
    EXPECT_EQ(pool->free_count(), 3u); // the three pool buffers; the user holds the fourth
    exposure(0);
    // One of the three pool buffers was taken for this exposure, so 2 are free. Had the on-demand
    // buffer been pooled there would be 3.
    read(0); // reading past the on-demand buffer drops it instead of pooling it
    EXPECT_EQ(pool->free_count(), 2u);
    EXPECT_EQ(pool->handed_out_count(), 0u);
}

TEST(DataPipeInterval, Table) {
    struct Row {
        const char* name;
        unsigned accu_ms;
        std::vector<bool> ticks; // hand_over flag of each tick
        int queued;              // buffers handed over by the ticks
    };
    // Ticks are counted up to the interval. 12 ticks with an interval of 5 hand over at 5 and 10
    // and leave 2. When the fifth tick does not allow it, the count starts again and the next
    // chance is the tenth tick.
    const Row rows[] = {
        {"interval 0: ticks never hand over", 0, std::vector<bool>(20, true), 0},
        {"interval 5: at 5 and 10", 5, std::vector<bool>(12, true), 2},
        {"interval 5: 4 ticks", 5, std::vector<bool>(4, true), 0},
        {"a tick without hand-over at 5 restarts the count", 5,
         {true, true, true, true, false, true, true, true, true}, 0},
        {"...and the next hand-over comes 5 ticks later", 5,
         {true, true, true, true, false, true, true, true, true, true}, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        GenId gen;
        int allocs = 0;
        auto* ext = new DataAllocator_external(&allocs, [](void* priv, void** buf) {
            // Static, so the lambda needs no capture and can be passed as a plain function
            // pointer; the counter comes in through priv.
            static uint32_t storage[64][4];
            int& n = *static_cast<int*>(priv);
            *buf = storage[n++ % 64];
            return 0;
        });
        Histo pipe(gen, ext, r.accu_ms, all_channels_4_bins);
        pipe.alloc();
        for (bool h : r.ticks)
            pipe.millis_count_up(h);
        int queued = 0;
        void* buf;
        while (pipe.read_data(&buf, 0) >= 0)
            ++queued;
        EXPECT_EQ(queued, r.queued);
        // One call for alloc and one for each hand-over, because the pipe needs a new buffer to go
        // on accumulating.
        EXPECT_EQ(allocs, 1 + r.queued); // the user's function: once per exposure and per interval
    }
}

TEST(DataPipeUserAllocator, ANullBufferDropsEventsAndIsNeverHandedOver) {
    GenId gen;
    auto* ext = new DataAllocator_external(nullptr, [](void*, void** buf) {
        *buf = nullptr;
        return 0;
    });
    // The time-stamp pipe has two writes into the buffer, the event and the stamp. Both have to be
    // skipped when the user's function gives a null buffer.
    DataPipeTDCHistoTmStamp<uint32_t> pipe(gen, ext, 0, all_channels_4_bins);
    pipe.alloc();
    pipe.push_tdc_event(at(1));
    pipe.set_current_time_stamp(5);
    pipe.push();
    void* buf = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(pipe.read_data(&buf, 0), -17);
    EXPECT_EQ(buf, reinterpret_cast<void*>(0x1));
}

// Millisecond hand-overs that come before the first exposure begin find no buffer: nothing is
// queued, and the exposure's own buffer is the first a read returns.
TEST(DataPipeInterval, HandOverBeforeTheFirstBufferQueuesNothing) {
    GenId gen;
    // With an interval of 1 the very first tick is due for a hand-over, and it comes before any
    // alloc.
    Histo pipe(gen, new DataAllocator_internal2(4 * sizeof(uint32_t), 3), 1, all_channels_4_bins);
    pipe.millis_count_up(true);
    void* buf = nullptr;
    EXPECT_EQ(pipe.read_data(&buf, 0), -17);
    pipe.alloc();
    pipe.push_tdc_event(at(2));
    pipe.push();
    // The return value 0 shows that no empty entry was queued ahead of this buffer.
    ASSERT_EQ(pipe.read_data(&buf, 0), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(static_cast<uint32_t*>(buf)[2], 1u);
}

TEST(DataPipeIds, TakenAtConstructionAndGivenBackAtDestruction) {
    GenId gen;
    auto make = [&] { return std::make_unique<Histo>(gen, new DataAllocator_internal2(16, 3), 0, all_channels_4_bins); };
    auto a = make(), b = make(), c = make();
    EXPECT_EQ(a->get_id(), 0);
    EXPECT_EQ(b->get_id(), 1);
    EXPECT_EQ(c->get_id(), 2);
    b.reset();
    a.reset();
    // Id 1 was given back first, yet 0 is handed out, so ids are not reused in the order of their
    // return. The third pipe still holds 2.
    EXPECT_EQ(make()->get_id(), 0);
}

TEST(DataPipeThreads, ShutdownWakesEveryWaitingRead) {
    GenId gen;
    auto pipe = std::make_shared<Histo>(gen, new DataAllocator_internal2(16, 3), 0, all_channels_4_bins);
    std::vector<std::future<int>> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(std::async(std::launch::async, [pipe] {
            void* buf = nullptr;
            // The readers need not be waiting yet when shutdown runs: one that starts later gets
            // -10 as well. Each holds a share of the pipe, which keeps it alive until the read
            // returns.
            return pipe->read_data(&buf, 20000);
        }));
    pipe->shutdown();
    for (auto& r : readers) {
        ASSERT_EQ(r.wait_for(testwait::kHang), std::future_status::ready);
        EXPECT_EQ(r.get(), -10);
    }
    void* buf = nullptr;
    EXPECT_EQ(pipe->read_data(&buf, 0), -10); // later reads too
}

TEST(DataPipeThreads, AReaderGetsEveryBufferTheProducerHandsOver) {
    GenId gen;
    Histo pipe(gen, new DataAllocator_internal2(16, 3), 0, all_channels_4_bins);
    // Far more exposures than the 3 pooled buffers. The producer does not wait for the reader, so
    // further buffers may be made on demand.
    constexpr int exposures = 500;
    auto reader = std::async(std::launch::async, [&] {
        int got = 0;
        void* buf = nullptr;
        // The timeout ends the loop if a buffer goes missing, and the count returned is then too
        // small.
        while (got < exposures && pipe.read_data(&buf, 10000) >= 0) {
            const auto* b = static_cast<const uint32_t*>(buf);
            // Each exposure puts one event in bins 0, 1 and 2, so a whole buffer sums to 3. Any
            // other sum means that the buffer was zeroed or written while the reader held it.
            EXPECT_EQ(b[0] + b[1] + b[2] + b[3], 3u); // never a half-zeroed or reused buffer
            ++got;
        }
        return got;
    });
    for (int i = 0; i < exposures; ++i) {
        pipe.alloc();
        for (uint64_t t : {0, 1, 2})
            pipe.push_tdc_event(at(t));
        pipe.push();
    }
    ASSERT_EQ(reader.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(reader.get(), exposures);
}
