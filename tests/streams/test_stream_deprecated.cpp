// The older buffer interface's stream pipe: one exposure packed into a library buffer, the
// room kept for the statistics item, one interrupt request per exposure when full.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "api/Exception.h"
#include "streams/EventStream.h"
#include "streams/StreamDataPipeAllocateDeprecated.h"
#include "support/fake_control.h"
#include "udps/BufferPipe.h"
#include "stream_fixture.h"

using namespace streamtest;

namespace {

struct Legacy {
    BufferPipeList reg;
    FakeControl control;
    std::shared_ptr<iAllocateBufferDeprecated> buf;

    Legacy(const char* layout, uint8_t flags, size_t size, int device_type = DEVTYPE_TDC)
        : buf(create_deprecated_buffer_pipe(reg, params_for(layout, flags), device_type, control, size))
    {
    }
    void events(int n, uint64_t first = 1)
    {
        for (int i = 0; i < n; ++i) {
            TdcEvent e{};
            e.time = first + i;
            reg.PushTdcEvent(e);
        }
    }
    void end(uint32_t stat_base = 0)
    {
        statistics_t s = stats_seq(stat_base);
        reg.PushStatistics(&s);
        reg.Push();
    }
    template <class T>
    std::vector<T> words()
    {
        std::vector<T> w(buf->get_events_count());
        std::memcpy(w.data(), buf->get_buffer(), w.size() * sizeof(T));
        return w;
    }
};

constexpr const char* k32 = "32: chan 28/4, time 0/28";
constexpr const char* k64 = "64: chan 60/4, time 0/60";

TEST(StreamDeprecated, SizeMustExceedTheStatisticsReserve)
{
    const struct {
        const char* layout;
        uint8_t flags;
        size_t size;
        bool accepted;
    } rows[] = {
        {k32, 0x3, 1028, false}, {k32, 0x3, 1029, true}, {k64, 0x3, 1032, false}, {k64, 0x3, 1033, true},
        {k32, 0x0, 0, false},    {k32, 0x0, 1, true},    {k64, 0x4, 1, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.layout << " flags " << unsigned{r.flags} << " size " << r.size);
        BufferPipeList reg;
        FakeControl control;
        if (r.accepted) {
            auto b = create_deprecated_buffer_pipe(reg, params_for(r.layout, r.flags), DEVTYPE_TDC, control, r.size);
            EXPECT_EQ(b->get_id(), 0);
            EXPECT_EQ(b->get_events_count(), 0u);
            continue;
        }
        try {
            create_deprecated_buffer_pipe(reg, params_for(r.layout, r.flags), DEVTYPE_TDC, control, r.size);
            ADD_FAILURE() << "accepted";
        } catch (const error::SmallBuffer& e) {
            EXPECT_EQ(e.code(), -8);
            EXPECT_STREQ(e.what(), "src/StreamDataPipeAllocateDeprecated[86]: Buffer too small\n");
        }
        // Nothing registered, the id free again.
        EXPECT_EQ(create_tdc_event_pipe1(reg, std::make_shared<Pipe>(64), params_for(k32), DEVTYPE_TDC).get(), 0);
    }
}

template <class T>
void check_full_exposure(const char* layout)
{
    SCOPED_TRACE(sizeof(T) * 8);
    Legacy l(layout, 0x7, 1 << 16);
    statistics_t before;
    std::memset(&before, 0xAB, sizeof before);
    EXPECT_EQ(l.buf->get_statistics(&before), 0);
    EXPECT_EQ(before.counters[0], 0u);
    EXPECT_EQ(before.counters[255], 0u);

    l.reg.Alloc();
    l.events(3);
    l.reg.MillisecCountUp(true);
    l.events(2, 10);
    l.end(40);
    const auto w = l.words<T>();
    ASSERT_EQ(w.size(), 1 + 3 + 1 + 2 + 1 + 1024 / sizeof(T));
    EXPECT_EQ(w[0], control<T>(-4));
    EXPECT_EQ(w[1], T{1});
    EXPECT_EQ(w[3], T{3});
    EXPECT_EQ(w[4], control<T>(-6));
    EXPECT_EQ(w[6], T{11});
    EXPECT_EQ(w[7], control<T>(-5));
    statistics_t in_buffer;
    std::memcpy(&in_buffer, &w[8], sizeof in_buffer);
    EXPECT_EQ(in_buffer.counters[255], 40u + 255);
    statistics_t last;
    EXPECT_EQ(l.buf->get_statistics(&last), 0);
    EXPECT_EQ(std::memcmp(&last, &in_buffer, sizeof last), 0);
    EXPECT_TRUE(l.control.reasons.empty());

    // The next exposure starts at the beginning of the buffer.
    l.reg.Alloc();
    EXPECT_EQ(l.buf->get_events_count(), 1u);
}

TEST(StreamDeprecated, OneExposurePacked)
{
    check_full_exposure<uint32_t>(k32);
    check_full_exposure<uint64_t>(k64);
}

TEST(StreamDeprecated, WithoutFlagsOnlyEventsAndTheStatisticsAreKept)
{
    Legacy l(k32, 0, 64);
    l.reg.Alloc();
    l.events(2);
    l.end(3);
    EXPECT_EQ(l.words<uint32_t>(), (std::vector<uint32_t>{1, 2}));
    statistics_t last;
    l.buf->get_statistics(&last);
    EXPECT_EQ(last.counters[1], 4u);
}

TEST(StreamDeprecated, FullBufferInterruptsOncePerExposure)
{
    // 1028 reserved + 40 bytes: the begin word and 9 events fit.
    Legacy l(k32, 0x3, 1068);
    for (int exposure = 0; exposure < 2; ++exposure) {
        SCOPED_TRACE(exposure);
        l.reg.Alloc();
        l.events(2000);
        l.end(exposure);
        EXPECT_EQ(l.control.reasons.size(), size_t(exposure + 1));
        EXPECT_EQ(l.control.reasons.back(), iControlRunningIdle::BufferFull);
        const auto w = l.words<uint32_t>();
        ASSERT_EQ(w.size(), 1 + 9 + 1 + 256u);  // the statistics still find their room
        EXPECT_EQ(w[9], 9u);
        EXPECT_EQ(w[10], 0xFFFFFFFBu);
    }
}

TEST(StreamDeprecated, BufferOneByteAboveTheReserve)
{
    // The begin word eats into the reserve: the first event interrupts, the statistics are
    // dropped too, and the request is made only once.
    Legacy l(k32, 0x3, 1029);
    l.reg.Alloc();
    l.events(1);
    l.end(5);
    EXPECT_EQ(l.words<uint32_t>(), (std::vector<uint32_t>{0xFFFFFFFCu}));
    EXPECT_EQ(l.control.reasons.size(), 1u);
    statistics_t last;
    l.buf->get_statistics(&last);
    EXPECT_EQ(last.counters[1], 0u);
}

TEST(StreamDeprecated, SizeBelowOneWordHoldsNone)
{
    Legacy l(k64, 0, 7);
    l.reg.Alloc();
    l.events(1);
    l.reg.Push();
    EXPECT_EQ(l.buf->get_events_count(), 0u);
    EXPECT_EQ(l.control.reasons.size(), 1u);
}

TEST(StreamDeprecated, FlimMarksNeverPassTheEnd)
{
    // 12 bytes and no reserve: three words. A mark that finds less than a word free is not
    // stored and asks for the interrupt like an event.
    Legacy l(k32, 0, 12, DEVTYPE_FLIM);
    l.reg.Alloc();
    l.events(2);
    l.reg.FlimPushEOL();
    l.reg.FlimPushEmptyPixels16();
    l.reg.FlimPushEOL();
    EXPECT_EQ(l.words<uint32_t>(), (std::vector<uint32_t>{1, 2, 0xFFFFFFFDu}));
    EXPECT_EQ(l.control.reasons.size(), 1u);
}

TEST(StreamDeprecated, RefusedInterruptStaysOnTheDecodingSide)
{
    // An idle control, or one with an interrupt pending, refuses with -11: the pipe swallows
    // it and stops asking for this exposure.
    Legacy l(k32, 0, 8);
    l.control.refuse = true;
    l.reg.Alloc();
    EXPECT_NO_THROW({
        l.events(300);
        l.reg.Push();
    });
    EXPECT_EQ(l.control.reasons.size(), 1u);
    EXPECT_EQ(l.words<uint32_t>(), (std::vector<uint32_t>{1, 2}));
}

TEST(StreamDeprecated, RegistryAndCallerShareThePipe)
{
    BufferPipeList reg;
    FakeControl control;
    auto buf = create_deprecated_buffer_pipe(reg, params_for(k32), DEVTYPE_TDC, control, 64);
    std::weak_ptr<iAllocateBufferDeprecated> watch = buf;
    const int id = buf->get_id();
    buf.reset();
    EXPECT_FALSE(watch.expired());  // still fed by the registry
    reg.Remove(PipeDesc(id));
    EXPECT_TRUE(watch.expired());
}

}  // namespace
