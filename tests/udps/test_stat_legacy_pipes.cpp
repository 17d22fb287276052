// Statistics pipes and the legacy TDC histogram pipes, fed through the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "support/pipe_events.h"
#include "common/GenId.h"
#include "udps/BufferPipe.h"
#include "udps/StatPipes.h"

using namespace pipe_events;

using TdcEvent = iProcessorDataOutput::TdcEvent;

namespace {

// Fills the record as 256 consecutive 32-bit words counting up from base, so a shifted or partly
// copied record differs from the expected one. With base 5, the last word is 5 + 255 = 260.
statistics_t numbered(uint32_t base) {
    statistics_t s;
    for (uint32_t i = 0; i < 256; ++i)
        reinterpret_cast<uint32_t*>(&s)[i] = base + i;
    return s;
}

// A user allocator handing out buffers it keeps, filled with a marker.
template <class T>
struct UserBuffers {
    // When the outer vector grows, it moves the inner vectors and their storage stays where it
    // was. Pointers handed out earlier therefore remain valid for the pipe.
    std::vector<std::vector<T>> buffers;
    size_t elements;
    T marker;
    // priv must be the address of this object, which is how a plain function pointer reaches its
    // state. Each call adds one more buffer, so the size of buffers also counts the allocations
    // made.
    static int cb(void* priv, T** out) {
        auto* self = static_cast<UserBuffers*>(priv);
        self->buffers.emplace_back(self->elements, self->marker);
        *out = self->buffers.back().data();
        return 0;
    }
};

} // namespace

TEST(StatisticsPipe, OneRecordPerExposureAsProduced) {
    BufferPipeList reg;
    zt_pipe_statistics_params_t p{};
    const int id = reg.Add(STATISTICS, &p);
    ASSERT_EQ(id, 0);
    // Both exposures are finished before anything is read, so the pulls below also check that
    // buffers queue up in the order they were produced.
    for (uint32_t exposure : {1u, 2u}) {
        reg.Alloc();
        reg.MillisecCountUp(true); // no interval: ticks hand nothing over
        // Bases 9999 and 19998 lie apart from the expected 1000 and 2000, so a record left over
        // from the first push would fail the comparison.
        statistics_t early = numbered(exposure * 9999);
        reg.PushStatistics(&early);
        statistics_t s = numbered(exposure * 1000);
        reg.PushStatistics(&s); // a later push overwrites the earlier one
        reg.PushStatistics(nullptr); // nothing copied
        reg.Push();
    }
    void* buf = nullptr;
    for (uint32_t exposure : {1u, 2u}) {
        // A successful pull returns how many finished buffers still wait behind the one it
        // delivers: 1 for the first of two, then 0.
        ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0), exposure == 1 ? 1 : 0);
        const statistics_t want = numbered(exposure * 1000);
        EXPECT_EQ(std::memcmp(buf, &want, sizeof want), 0);
    }
    // Both buffers have been taken, and with a wait of 0 an empty queue answers -17 at once.
    EXPECT_EQ(reg.Pull(PipeDesc(id), &buf, 0), -17);
}

TEST(StatisticsPipe, AUserBufferIsNotCleared) {
    BufferPipeList reg;
    UserBuffers<uint32_t> user{{}, 256, 0xABABABABu};
    // The pipe's callback type passes a void**, while the shared helper expects a uint32_t**. The
    // lambda converts through a local pointer instead of casting the function itself.
    zt_pipe_statistics_params_t p{&user, [](void* priv, void** out) {
                                      uint32_t* b = nullptr;
                                      UserBuffers<uint32_t>::cb(priv, &b);
                                      *out = b;
                                      return 0;
                                  }};
    const int id = reg.Add(STATISTICS, &p);
    reg.Alloc();
    reg.Push(); // no statistics this exposure: the user's bytes stay
    reg.Alloc();
    statistics_t s = numbered(5);
    reg.PushStatistics(&s);
    reg.Push();
    void* buf = nullptr;
    ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0), 1);
    // The marker survives because the pipe neither clears a user's buffer nor writes to it when no
    // statistics arrived.
    EXPECT_EQ(static_cast<uint32_t*>(buf)[0], 0xABABABABu);
    ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0), 0);
    // The second Alloc asked the callback again, so this exposure sits in the second user buffer
    // and not in a reused first one.
    EXPECT_EQ(buf, user.buffers[1].data());
    EXPECT_EQ(static_cast<uint32_t*>(buf)[255], 260u);
}

TEST(StatisticsPipe, PerChannelAndPerDeviceRecords) {
    GenId gen;
    // Four channels with a 64-byte record each share one buffer, and channel n starts at byte n *
    // 64.
    DataPipeTdcStat pipe(gen, new DataAllocator_internal2(4 * 64, 3), 4);
    pipe.alloc();
    zt_tdc_channel_statistics_t r;
    std::memset(&r, 0x5A, sizeof r);
    // Valid indexes are 0 to 3. The two refused pushes come first, so anything they wrote would
    // show up in the zero count below.
    pipe.push_statistics(&r, 4);  // beyond the count
    pipe.push_statistics(&r, -1); // negative
    pipe.push_statistics(&r, 3);
    pipe.push();
    void* buf = nullptr;
    ASSERT_EQ(pipe.read_data(&buf, 0), 0);
    const auto* b = static_cast<const uint8_t*>(buf);
    // Channel 3 starts at byte 3 * 64 = 192, so the 192 bytes before it must still be zero and the
    // last 64 must carry the pattern.
    EXPECT_EQ(std::count(b, b + 192, 0), 192);
    EXPECT_EQ(std::count(b + 192, b + 256, 0x5A), 64);

    DataPipeDldStat dev(gen, new DataAllocator_internal2(2 * 64, 3), 2);
    dev.alloc();
    zt_dld_device_statistics_t d;
    std::memset(&d, 0x11, sizeof d);
    dev.push_statistics(&d, 0);
    dev.push_statistics(&d, 2);
    dev.push();
    ASSERT_EQ(dev.read_data(&buf, 0), 0);
    b = static_cast<const uint8_t*>(buf);
    EXPECT_EQ(std::count(b, b + 64, 0x11), 64);
    // Only index 0 was accepted. Index 2 is beyond the two devices, so the second device's block
    // stays zero.
    EXPECT_EQ(std::count(b + 64, b + 128, 0), 64);
}

TEST(LegacyHisto, PerChannelBlocks) {
    struct Row {
        const char* name;
        // Bit n selects channel n. The selected channels get blocks of size bins each, packed in
        // ascending channel order with no gaps for the others.
        uint64_t mask;
        uint32_t size;
        std::vector<TdcEvent> events;
        size_t elements;
        std::vector<size_t> hits;
    };
    // In the first row channel 1 owns elements 0 to 99 and channel 3 owns 100 to 199. Time 1007 on
    // channel 3 gives 100 + 1007 - 1000 = 107, time 1099 on channel 1 gives 99, and channel 2 is
    // not selected. In the second row, 127 modulo 64 is 63, so a shift that wraps would wrongly
    // count that event in bin 3.
    const Row rows[] = {
        {"channels 1 and 3, size 100", 0b1010, 100, {tdc(1007, 3), tdc(1000, 2), tdc(1099, 1)}, 200, {107, 99}},
        {"only bit 63", 1ull << 63, 10, {tdc(1000, 63), tdc(1001, 62), tdc(1002, 64), tdc(1003, 127)}, 10, {0}},
        {"range test before channel: 999 dropped, 1100 dropped", 0b10, 100, {tdc(999, 1), tdc(1100, 1)}, 100, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        BufferPipeList reg;
        // The first value is the time of bin 0 and the third the hand-over interval in
        // milliseconds, where 0 leaves a single buffer per exposure. The null pair means no user
        // allocator.
        const DataPipeTDCLegacyHistoParams p{1000, r.size, 0, nullptr, nullptr, r.mask};
        const int id = reg.add(&p).get();
        ASSERT_EQ(id, 0);
        reg.Alloc();
        for (const TdcEvent& e : r.events)
            reg.PushTdcEvent(e);
        reg.Push();
        void* buf = nullptr;
        ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0, BufferPipeList::Opener::Legacy), 0);
        const auto* b = static_cast<const uint32_t*>(buf);
        for (size_t i = 0; i < r.elements; ++i) {
            const bool hit = std::find(r.hits.begin(), r.hits.end(), i) != r.hits.end();
            EXPECT_EQ(b[i], hit ? 1u : 0u) << i;
        }
    }
}

TEST(LegacyHisto, AllChannelsTogetherWithTheUsersAllocator) {
    BufferPipeList reg;
    UserBuffers<unsigned int> user{{}, 10, 0};
    const DataPipeTDCLegacyHistoAllChannelsTogetherParams p{1000, 10, 0, &user, &UserBuffers<unsigned int>::cb};
    const int id = reg.add(&p).get();
    reg.Alloc();
    // Twelve times are sent. 999 and 1010 fall just outside the ten bins, and 1000 to 1009 fill
    // each bin once. The channels run from 19 to 30, so the result cannot depend on a single
    // channel.
    for (uint64_t t = 999; t <= 1010; ++t)
        reg.PushTdcEvent(tdc(t, static_cast<uint32_t>(t % 70)));
    reg.Push();
    void* buf = nullptr;
    ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0, BufferPipeList::Opener::Legacy), 0);
    ASSERT_EQ(user.buffers.size(), 1u);
    EXPECT_EQ(buf, user.buffers[0].data());
    EXPECT_EQ(user.buffers[0], std::vector<unsigned int>(10, 1));
}

// A hand-over every 100 ms: ten histograms over a second, each of its own interval.
TEST(LegacyHisto, AccumulationInterval) {
    BufferPipeList reg;
    const DataPipeTDCLegacyHistoParams p{0, 10, 100, nullptr, nullptr, 0b1};
    const int id = reg.add(&p).get();
    reg.Alloc();
    // The event goes in before its tick, so the event of millisecond 99 still belongs to the first
    // interval, which the 100th tick then closes.
    for (int ms = 0; ms < 1000; ++ms) {
        reg.PushTdcEvent(tdc(static_cast<uint64_t>(ms / 100), 0));
        reg.MillisecCountUp(true);
    }
    reg.Push();
    void* buf = nullptr;
    for (int k = 0; k < 10; ++k) {
        // Eleven buffers are waiting, ten from the intervals and one from the final Push, so the
        // first pull leaves 10 behind and the tenth leaves 1.
        ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0, BufferPipeList::Opener::Legacy), 10 - k);
        const auto* b = static_cast<const uint32_t*>(buf);
        EXPECT_EQ(b[k], 100u) << k;
        // Bin k already holds 100, so a total of 100 proves that no count from a neighbouring
        // interval leaked in.
        EXPECT_EQ(std::accumulate(b, b + 10, 0u), 100u) << k;
    }
    ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0, BufferPipeList::Opener::Legacy), 0); // the exposure end's buffer, empty
    EXPECT_EQ(std::accumulate(static_cast<uint32_t*>(buf), static_cast<uint32_t*>(buf) + 10, 0u), 0u);
}
