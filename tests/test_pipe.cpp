#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include "streams/Pipe.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

std::vector<unsigned char> seq(size_t n, unsigned char first = 0)
{
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// ---------------------------------------------------------------------------------------
// PipeCore

TEST(PipeCore, CapacityIsTheNextPowerOfTwo)
{
    const struct {
        size_t requested;
        uint64_t capacity;
    } rows[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {1024, 1024}, {1025, 2048}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.requested);
        PipeCore core(r.requested);
        EXPECT_EQ(core.capacity, r.capacity);
        EXPECT_EQ(core.write_count, 0u);
        EXPECT_EQ(core.read_count, 0u);
    }
    EXPECT_EQ(PipeCore::capacity_for(size_t{1} << 63), uint64_t{1} << 63);
}

TEST(PipeCore, SizeAboveTwoToThe63IsOutOfMemory)
{
    // No 64-bit power of two is large enough: refuse instead of looping or wrapping to 0.
    EXPECT_THROW(PipeCore::capacity_for((size_t{1} << 63) + 1), std::bad_alloc);
    EXPECT_THROW(PipeCore core(SIZE_MAX), std::bad_alloc);
    EXPECT_THROW(Pipe pipe(SIZE_MAX), std::bad_alloc);
}

// A ring of whole pages ends where its memory ends: a byte past either end is no byte of
// anything else, and touching it ends the process at once.
TEST(PipeCore, ATouchPastEitherEndOfTheRingFaults)
{
    PipeCore core(static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    volatile unsigned char* const ring = core.data;
    ring[0] = 1;
    ring[core.capacity - 1] = 1;
    EXPECT_DEATH(ring[core.capacity] = 1, "");
    EXPECT_DEATH(ring[-1] = 1, "");
}

TEST(PipeCore, WriteTakesWhatFits)
{
    PipeCore core(16);
    const auto src = seq(20);
    EXPECT_EQ(core.write(src.data(), 10), 10u);
    EXPECT_EQ(core.write(src.data(), 10), 6u);  // 6 free
    EXPECT_EQ(core.write(src.data(), 10), 0u);  // full
    EXPECT_EQ(core.unread(), 16u);
    EXPECT_EQ(core.free_space(), 0u);

    PipeCore one(1);
    EXPECT_EQ(one.write(src.data(), 10), 1u);
}

TEST(PipeCore, CopiesAcrossTheWrapKeepOrder)
{
    PipeCore core(16);
    std::vector<unsigned char> out(16);
    const auto a = seq(12, 0);
    ASSERT_EQ(core.write(a.data(), 12), 12u);
    ASSERT_EQ(core.read(out.data(), 12), 12u);
    // Position 12: a 10-byte write is split 4 + 6, and so is the read.
    const auto b = seq(10, 100);
    ASSERT_EQ(core.write(b.data(), 10), 10u);
    EXPECT_EQ(std::memcmp(core.data + 12, b.data(), 4), 0);
    EXPECT_EQ(std::memcmp(core.data, b.data() + 4, 6), 0);
    ASSERT_EQ(core.read(out.data(), 100), 10u);
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + 10), b);
    EXPECT_EQ(core.read(out.data(), 100), 0u);
}

TEST(PipeCore, CountersRunFreelyOverTheirWrap)
{
    PipeCore core(8);
    core.write_count = core.read_count = UINT64_MAX - 2;  // 3 bytes before the counters wrap
    const auto a = seq(8, 40);
    std::vector<unsigned char> out(8);
    ASSERT_EQ(core.write(a.data(), 8), 8u);
    EXPECT_EQ(core.unread(), 8u);
    EXPECT_EQ(core.write(a.data(), 1), 0u);
    ASSERT_EQ(core.read(out.data(), 8), 8u);
    EXPECT_EQ(out, a);
}

// ---------------------------------------------------------------------------------------
// Behaviour shared by Pipe and PipeCbf (without callbacks)

template <class P>
std::unique_ptr<P> make_pipe(size_t size);
template <>
std::unique_ptr<Pipe> make_pipe<Pipe>(size_t size)
{
    return std::make_unique<Pipe>(size);
}
template <>
std::unique_ptr<PipeCbf> make_pipe<PipeCbf>(size_t size)
{
    return std::make_unique<PipeCbf>(size, nullptr, nullptr);
}

template <class P>
class BytePipe : public ::testing::Test {};
using PipeTypes = ::testing::Types<Pipe, PipeCbf>;
TYPED_TEST_SUITE(BytePipe, PipeTypes);

TYPED_TEST(BytePipe, OneByteRingDropsEveryWord)
{
    auto p = make_pipe<TypeParam>(0);
    EXPECT_EQ(p->capacity(), 1u);
    EXPECT_FALSE(p->Push32(1));
    EXPECT_FALSE(p->Push64(1));
    const auto src = seq(10);
    EXPECT_EQ(p->write(src.data(), 10), 1u);
    EXPECT_EQ(p->get_load(), 1u);
}

TYPED_TEST(BytePipe, PushWritesWholeWordsOrNothing)
{
    auto p = make_pipe<TypeParam>(16);
    const auto src = seq(13);
    ASSERT_EQ(p->write(src.data(), 13), 13u);  // 3 free
    EXPECT_FALSE(p->Push32(0xAABBCCDDu));
    EXPECT_EQ(p->get_load(), 13u);
    unsigned char one;
    ASSERT_EQ(p->read(&one, 1, 0), 1);  // 4 free
    EXPECT_TRUE(p->Push32(0xAABBCCDDu));
    EXPECT_EQ(p->get_load(), 16u);
    EXPECT_FALSE(p->Push64(1));

    std::vector<unsigned char> out(16);
    ASSERT_EQ(p->read(out.data(), 16, 0), 16);
    uint32_t word;
    std::memcpy(&word, out.data() + 12, 4);  // host byte order
    EXPECT_EQ(word, 0xAABBCCDDu);

    // Ring position 1 now; move to 11 so that the next words cross the end of the ring.
    ASSERT_EQ(p->write(src.data(), 10), 10u);
    ASSERT_EQ(p->read(out.data(), 10, 0), 10);
    EXPECT_TRUE(p->Push64(0x0102030405060708ull));  // bytes 11..15, then 0..2
    EXPECT_TRUE(p->Push32(0xA1B2C3D4u));            // 3..6
    uint64_t w64;
    ASSERT_EQ(p->read(reinterpret_cast<unsigned char*>(&w64), 8, 0), 8);
    EXPECT_EQ(w64, 0x0102030405060708ull);
    ASSERT_EQ(p->read(reinterpret_cast<unsigned char*>(&word), 4, 0), 4);
    EXPECT_EQ(word, 0xA1B2C3D4u);
}

TYPED_TEST(BytePipe, ReadAnswersWhatIsThereAtOnce)
{
    auto p = make_pipe<TypeParam>(64);
    const auto src = seq(5);
    p->write(src.data(), 5);
    std::vector<unsigned char> out(100);
    EXPECT_EQ(p->read(out.data(), 100, 100000), 5);
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + 5), src);
    EXPECT_EQ(p->get_load(), 0u);
}

TYPED_TEST(BytePipe, ReadOnEmptyPipeTimesOut)
{
    auto p = make_pipe<TypeParam>(64);
    unsigned char b[4];
    EXPECT_EQ(p->read(b, 4, 0), -17);
    EXPECT_EQ(p->read(b, 4, 1), -17);
}

TYPED_TEST(BytePipe, FailedPipeHandsOutWhatIsUnreadThenFails)
{
    // A reader loses no byte written before (or after) the failure; then every read fails.
    auto p = make_pipe<TypeParam>(64);
    const auto src = seq(8);
    p->write(src.data(), 8);
    p->set_failure();
    unsigned char b[8];
    EXPECT_EQ(p->read(b, 5, 0), 5);
    EXPECT_EQ(p->write(src.data(), 8), 8u);  // writes are still taken
    EXPECT_TRUE(p->Push32(1));
    EXPECT_EQ(p->read(b, 8, 0), 8);
    EXPECT_EQ(p->read(b, 8, 0), 7);
    EXPECT_EQ(p->read(b, 8, 0), -90);
    EXPECT_EQ(p->read(b, 8, 1000), -90);
}

TYPED_TEST(BytePipe, ClosedPipeAnswersClosedWhateverItHolds)
{
    auto p = make_pipe<TypeParam>(64);
    const auto src = seq(8);
    p->write(src.data(), 8);
    p->close();
    unsigned char b[8];
    EXPECT_EQ(p->read(b, 8, 0), -10);
    EXPECT_EQ(p->read(b, 8, 1000), -10);
    p->set_failure();  // bytes still held: the failure comes after them, the close stands
    EXPECT_EQ(p->read(b, 8, 0), -10);
}

TYPED_TEST(BytePipe, WriteWordsTakesTheWholeWordsThatFit)
{
    auto p = make_pipe<TypeParam>(16);
    const auto src = seq(40);
    const unsigned char one = 0;
    ASSERT_EQ(p->write(&one, 1), 1u);  // 15 free
    EXPECT_EQ(p->write_words(src.data(), 5, 4), 3u);  // 12 bytes of 20
    EXPECT_EQ(p->get_load(), 13u);
    EXPECT_EQ(p->write_words(src.data(), 1, 4), 0u);  // 3 free
    EXPECT_EQ(p->write_words(src.data(), 0, 4), 0u);
    std::vector<unsigned char> out(16);
    ASSERT_EQ(p->read(out.data(), 16, 0), 13);
    EXPECT_EQ(std::vector<unsigned char>(out.begin() + 1, out.begin() + 13), seq(12));
    // Across the end of the ring (position 13): in order.
    EXPECT_EQ(p->write_words(src.data(), 2, 8), 2u);
    ASSERT_EQ(p->read(out.data(), 16, 0), 16);
    EXPECT_EQ(out, seq(16));
}

TYPED_TEST(BytePipe, WriteWholeIsAllOrNothing)
{
    auto p = make_pipe<TypeParam>(16);
    const auto src = seq(16);
    const unsigned char one = 0;
    ASSERT_EQ(p->write(&one, 1), 1u);
    EXPECT_FALSE(p->write_whole(src.data(), 16));  // 15 free
    EXPECT_EQ(p->get_load(), 1u);
    EXPECT_TRUE(p->write_whole(src.data(), 15));
    EXPECT_EQ(p->get_load(), 16u);
    EXPECT_TRUE(p->write_whole(src.data(), 0));
}

// ---------------------------------------------------------------------------------------
// Waiting readers

// Either pipe kind, reached through its two ends.
struct AnyPipe {
    std::unique_ptr<Pipe> plain;
    std::unique_ptr<PipeCbf> cbf;
    IBytesConsumer* in = nullptr;
    IBytesProducer* out = nullptr;

    AnyPipe(bool with_cbf, size_t size)
    {
        if (with_cbf) {
            cbf = std::make_unique<PipeCbf>(size, nullptr, nullptr);
            in = cbf.get();
            out = cbf.get();
        } else {
            plain = std::make_unique<Pipe>(size);
            in = plain.get();
            out = plain.get();
        }
    }
    unsigned waiting_readers() { return plain ? plain->waiting_readers() : cbf->waiting_readers(); }
    void destroy()
    {
        plain.reset();
        cbf.reset();
    }
};

// Starts a reader that waits with a long time-out and returns once it really waits.
std::future<int64_t> waiting_reader(AnyPipe& pipe, unsigned char* buf, size_t len)
{
    IBytesProducer* out = pipe.out;
    auto f = std::async(std::launch::async, [out, buf, len] { return out->read(buf, len, 60000); });
    const auto give_up = std::chrono::steady_clock::now() + testwait::kHang;
    while (pipe.waiting_readers() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    EXPECT_EQ(pipe.waiting_readers(), 1u);
    return f;
}

// Parameter: true for PipeCbf (no callbacks), false for Pipe.
class BytePipeThreads : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Kinds, BytePipeThreads, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "PipeCbf" : "Pipe"); });

TEST_P(BytePipeThreads, WaitingReaderGetsData)
{
    AnyPipe p(GetParam(), 64);
    unsigned char b[16];
    auto f = waiting_reader(p, b, sizeof b);
    EXPECT_TRUE(p.in->Push32(0x11223344u));
    ASSERT_EQ(f.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(f.get(), 4);
}

// A wake-up that brings no bytes is no answer: the reader waits on for its time-out, so an
// empty answer always means the time-out passed.
TEST_P(BytePipeThreads, EmptyWriteLeavesTheReaderWaiting)
{
    AnyPipe p(GetParam(), 64);
    unsigned char b[16];
    auto f = waiting_reader(p, b, sizeof b);
    EXPECT_EQ(p.in->write(b, 0), 0u);
    // The reader's time-out is a minute: it cannot have answered within this wait.
    EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout) << "answered without bytes";
    EXPECT_TRUE(p.in->Push32(0x11223344u));
    ASSERT_EQ(f.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(f.get(), 4);
}

// Two readers wait; each write of one word wakes one of them, and one that finds the words
// taken by the other waits on instead of answering 0 bytes.
TEST_P(BytePipeThreads, AReaderThatFindsTheBytesTakenWaitsOn)
{
    AnyPipe p(GetParam(), 64);
    unsigned char b1[16], b2[16];
    IBytesProducer* out = p.out;
    auto first = std::async(std::launch::async, [out, &b1] { return out->read(b1, sizeof b1, 60000); });
    auto second = std::async(std::launch::async, [out, &b2] { return out->read(b2, sizeof b2, 60000); });
    const auto give_up = std::chrono::steady_clock::now() + testwait::kHang;
    while (p.waiting_readers() < 2 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    ASSERT_EQ(p.waiting_readers(), 2u);
    ASSERT_TRUE(p.in->Push32(1));
    ASSERT_TRUE(p.in->Push32(2));
    size_t written = 8;
    std::future<int64_t>* readers[] = {&first, &second};
    while (first.wait_for(1ms) != std::future_status::ready && second.wait_for(1ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
    }
    // Time for the other one to answer, were it to answer without bytes.
    for (auto* r : readers)
        r->wait_for(50ms);
    int64_t got = 0;
    for (auto* r : readers) {
        if (r->wait_for(0s) != std::future_status::ready) {
            ASSERT_TRUE(p.in->Push32(3));  // one reader waits on: this word is for it
            written += 4;
            ASSERT_EQ(r->wait_for(testwait::kHang), std::future_status::ready);
        }
        const int64_t n = r->get();
        EXPECT_GT(n, 0) << "a read answered " << n << " before its time-out";
        got += std::max<int64_t>(n, 0);
    }
    EXPECT_EQ(static_cast<size_t>(got) + p.out->get_load(), written);
}

TEST_P(BytePipeThreads, FailureWakesWaitingReader)
{
    AnyPipe p(GetParam(), 64);
    unsigned char b[16];
    auto f = waiting_reader(p, b, sizeof b);
    p.in->set_failure();
    ASSERT_EQ(f.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(f.get(), -90);
    EXPECT_EQ(p.out->read(b, sizeof b, 0), -90);
}

TEST_P(BytePipeThreads, DestroyWhileReaderWaitsAnswersClosed)
{
    AnyPipe p(GetParam(), 64);
    unsigned char b[16];
    auto f = waiting_reader(p, b, sizeof b);
    p.destroy();  // returns only once the reader has left read()
    ASSERT_EQ(f.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(f.get(), -10);
}

TEST_P(BytePipeThreads, FailureOutranksClosedForAWaitingReader)
{
    // Whichever of the two the woken reader sees first, a failed pipe answers -90.
    AnyPipe p(GetParam(), 64);
    unsigned char b[16];
    auto f = waiting_reader(p, b, sizeof b);
    p.in->set_failure();
    p.destroy();
    ASSERT_EQ(f.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(f.get(), -90);
}

TEST_P(BytePipeThreads, FailureAfterDataLetsTheWaitingReaderDrainFirst)
{
    AnyPipe p(GetParam(), 64);
    unsigned char b[16];
    auto f = waiting_reader(p, b, 4);
    EXPECT_TRUE(p.in->Push64(7));
    p.in->set_failure();
    ASSERT_EQ(f.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(f.get(), 4);
    EXPECT_EQ(p.out->read(b, sizeof b, 0), 4);
    EXPECT_EQ(p.out->read(b, sizeof b, 0), -90);
}

TEST_P(BytePipeThreads, CloseWakesWaitingReader)
{
    AnyPipe p(GetParam(), 64);
    unsigned char b[16];
    auto f = waiting_reader(p, b, sizeof b);
    p.out->close();
    ASSERT_EQ(f.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(f.get(), -10);
    EXPECT_EQ(p.out->read(b, sizeof b, 0), -10);
}

TEST_P(BytePipeThreads, DroppedWordWakesNobody)
{
    AnyPipe p(GetParam(), 4);
    ASSERT_TRUE(p.in->Push32(1));
    unsigned char b[4];
    ASSERT_EQ(p.out->read(b, 4, 0), 4);
    auto f = waiting_reader(p, b, sizeof b);
    EXPECT_FALSE(p.in->Push64(2));  // does not fit: nothing written, nothing signalled
    EXPECT_TRUE(p.in->Push32(3));
    ASSERT_EQ(f.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(f.get(), 4);
}

// One writer and one reader through a small ring: every byte arrives, in order.
TEST_P(BytePipeThreads, WriterAndReaderMoveEveryByteInOrder)
{
    constexpr size_t total = 4u << 20;
    AnyPipe p(GetParam(), 4096);
    std::thread writer([&] {
        std::vector<unsigned char> chunk(3000);
        size_t sent = 0;
        unsigned step = 1;
        while (sent < total) {
            // Odd chunk sizes and word pushes mixed, so copies cross the wrap at every offset.
            step = step * 1103515245u + 12345u;
            if (step & 0x100) {
                const uint32_t word = (sent & 0xFF) | ((sent + 1) & 0xFF) << 8 |
                                      ((sent + 2) & 0xFF) << 16 | uint32_t((sent + 3) & 0xFF) << 24;
                if (total - sent >= 4 && p.in->Push32(word))
                    sent += 4;
                else
                    std::this_thread::yield();
                continue;
            }
            const size_t n = std::min<size_t>(1 + (step >> 16) % chunk.size(), total - sent);
            for (size_t i = 0; i < n; ++i)
                chunk[i] = static_cast<unsigned char>(sent + i);
            const size_t took = p.in->write(chunk.data(), n);
            sent += took;
            if (took == 0)
                std::this_thread::yield();
        }
    });
    std::vector<unsigned char> buf(1000);
    size_t got = 0;
    bool in_order = true;
    while (got < total) {
        const int64_t n = p.out->read(buf.data(), buf.size(), 30000);
        if (n < 0) {
            ADD_FAILURE() << "read answered " << n;
            break;
        }
        for (int64_t i = 0; i < n; ++i)
            in_order &= buf[i] == static_cast<unsigned char>(got + i);
        got += static_cast<size_t>(n);
    }
    writer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(got, total);
    EXPECT_EQ(p.out->get_load(), 0u);
}

// ---------------------------------------------------------------------------------------
// Fill-level callbacks

struct Counter {
    int calls = 0;
    static void cb(void* priv) { ++static_cast<Counter*>(priv)->calls; }
};

TEST(PipeCbf, FillLevelsPickTheCallback)
{
    const struct {
        size_t unread;
        int cb1, cb2;
    } rows[] = {
        {932, 1, 0},   // 0.910
        {1016, 0, 1},  // 0.992
        {1024, 0, 1},  // full
        {922, 1, 0},   // 0.9004
        {921, 0, 0},   // 0.8994
        {0, 0, 0},
    };
    const auto src = seq(1024);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.unread);
        Counter c1, c2;
        const zt_PipeCbf rec1{&Counter::cb, &c1}, rec2{&Counter::cb, &c2};
        PipeCbf p(1024, &rec1, &rec2);
        ASSERT_EQ(p.write(src.data(), r.unread), r.unread);
        EXPECT_EQ(c1.calls, r.cb1);
        EXPECT_EQ(c2.calls, r.cb2);
    }
}

TEST(PipeCbf, EveryWriteAndPushReportsIncludingDroppedOnes)
{
    Counter c1, c2;
    const zt_PipeCbf rec1{&Counter::cb, &c1}, rec2{&Counter::cb, &c2};
    PipeCbf p(1024, &rec1, &rec2);
    const auto src = seq(1024);
    p.write(src.data(), 928);      // 0.906
    EXPECT_TRUE(p.Push32(1));      // 932
    EXPECT_TRUE(p.Push64(1));      // 940
    EXPECT_EQ(c1.calls, 3);
    EXPECT_EQ(c2.calls, 0);
    p.write(src.data(), 84);       // full
    EXPECT_FALSE(p.Push32(1));     // dropped on a full ring: still reported
    EXPECT_FALSE(p.Push64(1));
    EXPECT_EQ(p.write(src.data(), 1), 0u);
    EXPECT_EQ(c1.calls, 3);
    EXPECT_EQ(c2.calls, 4);
    // Item writes report once each, taken or not.
    EXPECT_EQ(p.write_words(src.data(), 4, 4), 0u);
    EXPECT_FALSE(p.write_whole(src.data(), 8));
    EXPECT_EQ(c2.calls, 6);
    unsigned char out[64];
    ASSERT_EQ(p.read(out, 64, 0), 64);  // 0.9375
    EXPECT_EQ(p.write_words(src.data(), 4, 4), 4u);  // 0.953
    EXPECT_TRUE(p.write_whole(src.data(), 32));      // 0.984
    EXPECT_EQ(c1.calls, 5);
    EXPECT_EQ(c2.calls, 6);
}

TEST(PipeCbf, NullRecordIsSkipped)
{
    Counter c2;
    const zt_PipeCbf rec2{&Counter::cb, &c2};
    PipeCbf p(1024, nullptr, &rec2);
    const auto src = seq(1024);
    p.write(src.data(), 932);  // cb1 level, but no record
    p.write(src.data(), 92);   // full
    EXPECT_EQ(c2.calls, 1);
}

TEST(PipeCbf, CallbackMayReadTheSamePipe)
{
    // Called outside the lock: reading here must not deadlock.
    struct Drain {
        PipeCbf* pipe = nullptr;
        int64_t got = 0;
        static void cb(void* priv)
        {
            auto* d = static_cast<Drain*>(priv);
            unsigned char buf[2048];
            d->got = d->pipe->read(buf, sizeof buf, 0);
        }
    } drain;
    const zt_PipeCbf rec{&Drain::cb, &drain};
    PipeCbf p(1024, nullptr, &rec);
    drain.pipe = &p;
    const auto src = seq(1024);
    p.write(src.data(), 1024);
    EXPECT_EQ(drain.got, 1024);
    EXPECT_EQ(p.get_load(), 0u);
}

}  // namespace
