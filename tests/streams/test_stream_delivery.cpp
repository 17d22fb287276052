// Event streams through the registry into a byte pipe: control words and their order, whole
// words and whole statistics items on a full pipe, fill-level callbacks per written block.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "streams/EventStream.h"
#include "streams/StreamDataPipeTdcEvents.h"
#include "udps/BufferPipe.h"
#include "stream_fixture.h"

using namespace streamtest;

namespace {

// The words a statistics item puts into a stream of T: the -5 word, then the block.
template <class T>
std::vector<T> stat_item(const statistics_t& s)
{
    std::vector<T> w{control<T>(-5)};
    std::vector<T> block(sizeof s / sizeof(T));
    std::memcpy(block.data(), &s, sizeof s);
    w.insert(w.end(), block.begin(), block.end());
    return w;
}

template <class T>
struct Stream {
    BufferPipeList reg;
    std::shared_ptr<Pipe> pipe;
    StreamDataPipeTdcEvents1<T>* raw = nullptr;

    Stream(uint8_t flags, int device_type, size_t pipe_size = 1 << 20) : pipe(std::make_shared<Pipe>(pipe_size))
    {
        const TdcParams tdc = params_for(sizeof(T) == 4 ? "32: chan 28/4, time 0/28" : "64: chan 60/4, time 0/60", flags);
        auto p = std::make_shared<StreamDataPipeTdcEvents1<T>>(reg.gen_id(), make_stream_init_params<T>(tdc, device_type),
                                                               pipe);
        raw = p.get();
        reg.add_pipe(p);
    }
    static T word(uint64_t time) { return static_cast<T>(time); }  // channel 0
    void event(uint64_t time)
    {
        TdcEvent e{};
        e.time = time;
        reg.PushTdcEvent(e);
    }
};

// One exposure with every kind of registry call, in the order the decoding thread makes them.
template <class T>
std::vector<T> one_exposure(Stream<T>& s, const statistics_t& st)
{
    s.reg.Alloc();
    s.event(1);
    s.event(2);
    s.reg.setCurrentTimeStamp(5);  // does not flush: the events stay cached
    s.reg.MillisecCountUp(false);  // flushes them, then the tick
    s.event(3);
    s.reg.FlimPushEOL();
    s.reg.FlimPushEmptyPixels16();
    s.event(4);
    s.reg.PushDldSum(1, 2);
    s.reg.PushStatistics(const_cast<statistics_t*>(&st));
    s.reg.Push();
    return drain_words<T>(*s.pipe);
}

template <class T>
void check_control_words()
{
    const statistics_t st = stats_seq(1000);
    // flags: bit 0 separators, bit 1 statistics, bit 2 milliseconds; FLIM marks on FLIM devices.
    const struct {
        uint8_t flags;
        int device_type;
        bool begin, millis, stat, flim;
    } rows[] = {
        {0x0, DEVTYPE_TDC, false, false, false, false},  {0x4, DEVTYPE_TDC, false, true, false, false},
        {0x3, DEVTYPE_TDC, true, false, true, false},    {0x7, DEVTYPE_TDC, true, true, true, false},
        {0x0, DEVTYPE_FLIM, false, false, false, true},  {0x4, DEVTYPE_FLIM, false, true, false, true},
        {0x3, DEVTYPE_FLIM, true, false, true, true},    {0x7, DEVTYPE_FLIM, true, true, true, true},
        {0x1, DEVTYPE_TDC, false, false, false, false},  {0x2, DEVTYPE_FLIM, false, false, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << sizeof(T) * 8 << " bits, flags " << unsigned{r.flags} << ", type "
                                        << r.device_type);
        Stream<T> s(r.flags, r.device_type);
        std::vector<T> expected;
        if (r.begin)
            expected.push_back(control<T>(-4));
        expected.push_back(Stream<T>::word(1));
        expected.push_back(Stream<T>::word(2));
        if (r.millis)
            expected.push_back(control<T>(-6));
        expected.push_back(Stream<T>::word(3));
        if (r.flim) {
            expected.push_back(control<T>(-3));
            expected.push_back(control<T>(-8));
        }
        expected.push_back(Stream<T>::word(4));
        if (r.stat) {
            const auto item = stat_item<T>(st);
            expected.insert(expected.end(), item.begin(), item.end());
        }
        EXPECT_EQ(one_exposure(s, st), expected);
        EXPECT_EQ(s.raw->dropped_words(), 0u);
    }
}

TEST(StreamDelivery, ControlWordsInOrderAroundEvents32)
{
    check_control_words<uint32_t>();
}

TEST(StreamDelivery, ControlWordsInOrderAroundEvents64)
{
    check_control_words<uint64_t>();
}

TEST(StreamDelivery, ControlWordValues)
{
    EXPECT_EQ(control<uint32_t>(-4), 0xFFFFFFFCu);
    EXPECT_EQ(control<uint32_t>(-6), 0xFFFFFFFAu);
    EXPECT_EQ(control<uint32_t>(-5), 0xFFFFFFFBu);
    EXPECT_EQ(control<uint32_t>(-3), 0xFFFFFFFDu);
    EXPECT_EQ(control<uint32_t>(-8), 0xFFFFFFF8u);
    EXPECT_EQ(control<uint64_t>(-8), 0xFFFFFFFFFFFFFFF8ull);
}

TEST(StreamDelivery, ExposuresFollowEachOther)
{
    Stream<uint32_t> s(0x7, DEVTYPE_TDC);
    const statistics_t a = stats_seq(1), b = stats_seq(7);
    auto first = one_exposure(s, a);
    auto second = one_exposure(s, b);
    EXPECT_EQ(first.front(), 0xFFFFFFFCu);
    EXPECT_EQ(second.front(), 0xFFFFFFFCu);
    EXPECT_EQ(first.size(), second.size());
    const auto tail = stat_item<uint32_t>(b);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), second.end() - tail.size()));
}

TEST(StreamDelivery, NoWordWaitsForTheNextBatch)
{
    // A full batch of 128 reaches the byte pipe before the 129th event arrives.
    Stream<uint32_t> s(0, DEVTYPE_TDC);
    for (uint64_t t = 0; t < 127; ++t)
        s.event(t);
    EXPECT_EQ(s.pipe->get_load(), 0u);
    s.event(127);
    EXPECT_EQ(s.pipe->get_load(), 128u * 4);
}

// ---------------------------------------------------------------------------------------
// A full byte pipe

TEST(StreamDelivery, FullPipeDropsWholeWordsOnly)
{
    // 64 bytes: 16 words of 32 bits, 8 of 64; 20 events: the last ones are dropped whole.
    Stream<uint32_t> s32(0, DEVTYPE_TDC, 64);
    Stream<uint64_t> s64(0, DEVTYPE_TDC, 64);
    for (uint64_t t = 1; t <= 20; ++t) {
        s32.event(t);
        s64.event(t);
    }
    s32.reg.Push();
    s64.reg.Push();
    std::vector<uint32_t> w32;
    std::vector<uint64_t> w64;
    for (uint64_t t = 1; t <= 16; ++t)
        w32.push_back(static_cast<uint32_t>(t));
    for (uint64_t t = 1; t <= 8; ++t)
        w64.push_back(t);
    EXPECT_EQ(drain_words<uint32_t>(*s32.pipe), w32);
    EXPECT_EQ(drain_words<uint64_t>(*s64.pipe), w64);
    EXPECT_EQ(s32.raw->dropped_words(), 4u);
    EXPECT_EQ(s64.raw->dropped_words(), 12u);
}

TEST(StreamDelivery, StatisticsItemGoesWholeOrNotAtAll)
{
    // 2048 bytes; 32-bit words. With fewer than 1028 bytes free neither the -5 word nor any
    // byte of its block goes in, and the words after it keep their boundaries.
    Stream<uint32_t> s(0x3, DEVTYPE_TDC, 2048);
    const statistics_t st = stats_seq(50);
    s.reg.Alloc();                      // -4: 4 bytes
    for (uint64_t t = 1; t <= 255; ++t)  // 1020 bytes: 1024 free, one short of the item
        s.event(t);
    s.reg.PushStatistics(const_cast<statistics_t*>(&st));
    EXPECT_EQ(s.pipe->get_load(), 1024u);
    EXPECT_EQ(s.raw->dropped_words(), 257u);
    s.reg.Push();
    s.reg.Alloc();  // the next exposure's begin word follows the events directly
    auto words = drain_words<uint32_t>(*s.pipe);
    ASSERT_EQ(words.size(), 257u);
    EXPECT_EQ(words.front(), 0xFFFFFFFCu);
    EXPECT_EQ(words[255], 255u);
    EXPECT_EQ(words.back(), 0xFFFFFFFCu);

    // With room for the item it goes in whole.
    s.reg.PushStatistics(const_cast<statistics_t*>(&st));
    EXPECT_EQ(drain_words<uint32_t>(*s.pipe), stat_item<uint32_t>(st));
}

// ---------------------------------------------------------------------------------------
// Fill-level callbacks

struct Counter {
    int calls = 0;
    static void cb(void* priv) { ++static_cast<Counter*>(priv)->calls; }
};

TEST(StreamDelivery, FillCallbacksOncePerWrittenBatch)
{
    // 8192 bytes; a batch of 128 32-bit words is 1/16 of it. The byte pipe is written once
    // per batch, so each threshold crossed by one batch is reported once, not once per word.
    Counter c1, c2;
    const zt_PipeCbf r1{&Counter::cb, &c1}, r2{&Counter::cb, &c2};
    BufferPipeList reg;
    auto pipe = std::make_shared<PipeCbf>(8192, &r1, &r2);
    create_tdc_event_pipe1(reg, pipe, params_for("32: chan 28/4, time 0/28"), DEVTYPE_TDC);
    auto batch = [&] {
        for (int i = 0; i < 128; ++i)
            reg.PushTdcEvent(TdcEvent{});
    };
    for (int b = 0; b < 14; ++b)  // 0.875
        batch();
    EXPECT_EQ(c1.calls, 0);
    EXPECT_EQ(c2.calls, 0);
    batch();  // 0.9375: crosses 0.9
    EXPECT_EQ(c1.calls, 1);
    EXPECT_EQ(c2.calls, 0);
    batch();  // full: crosses 0.99
    EXPECT_EQ(c1.calls, 1);
    EXPECT_EQ(c2.calls, 1);
    batch();  // dropped whole on the full pipe: still one report
    EXPECT_EQ(c1.calls, 1);
    EXPECT_EQ(c2.calls, 2);
    EXPECT_EQ(pipe->get_load(), 8192u);
}

}  // namespace
