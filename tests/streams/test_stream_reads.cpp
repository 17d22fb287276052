// Reads of the event stream while the decoding thread writes it: long reads that copy outside
// the byte pipe's lock, short ones that copy under it, and two readers sharing one pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "streams/EventStream.h"
#include "streams/Pipe.h"
#include "streams/StreamDataPipeTdcEvents.h"
#include "udps/BufferPipe.h"
#include "stream_fixture.h"
#include "support/wait.h"

using namespace streamtest;
using namespace std::chrono_literals;

namespace {

// Collects what one reader gets until `expected` (bytes, -1 while unknown) have arrived in
// total over all readers; a read that fails ends it with the code.
struct Collector {
    IBytesProducer& pipe;
    const std::atomic<int64_t>& expected;
    std::atomic<int64_t>& arrived;

    // Cycles through read lengths below and above the length that copies under the lock.
    int64_t collect(std::vector<unsigned char>& out, const std::vector<size_t>& lengths) const
    {
        std::vector<unsigned char> buf(*std::max_element(lengths.begin(), lengths.end()));
        for (size_t i = 0;; ++i) {
            const int64_t want = expected.load();
            if (want >= 0 && arrived.load() >= want)
                return 0;
            const int64_t n = pipe.read(buf.data(), lengths[i % lengths.size()], 100);
            if (n == -17)
                continue;
            if (n < 0)
                return n;
            out.insert(out.end(), buf.begin(), buf.begin() + n);
            arrived += n;
        }
    }
};

template <class T>
std::vector<T> as_words(const std::vector<unsigned char>& bytes)
{
    EXPECT_EQ(bytes.size() % sizeof(T), 0u) << "a read ended inside a word";
    std::vector<T> words(bytes.size() / sizeof(T));
    if (!words.empty())
        std::memcpy(words.data(), bytes.data(), words.size() * sizeof(T));
    return words;
}

// The decoding thread fills a small pipe in batches while a reader drains it with odd read
// lengths: every word the pipe took arrives whole, once and in order, and the words missing
// are exactly those the stream counted as dropped.
template <class T>
void check_every_taken_word_arrives()
{
    SCOPED_TRACE(testing::Message() << sizeof(T) * 8 << "-bit words");
    constexpr uint32_t total = 400000;
    BufferPipeList reg;
    auto pipe = std::make_shared<Pipe>(1 << 13);
    const TdcParams tdc = params_for(sizeof(T) == 4 ? "32: chan 28/4, time 0/28" : "64: chan 60/4, time 0/60");
    auto stream = std::make_shared<StreamDataPipeTdcEvents1<T>>(reg.gen_id(),
                                                                make_stream_init_params<T>(tdc, DEVTYPE_TDC), pipe);
    reg.add_pipe(stream);

    std::atomic<int64_t> expected{-1}, arrived{0};
    std::vector<unsigned char> bytes;
    auto reader = std::async(std::launch::async, [&] {
        return Collector{*pipe, expected, arrived}.collect(bytes, {8192, 3, 4099, 777, 6001, 4096, 9});
    });
    uint32_t batch = 1;
    for (uint32_t t = 0; t < total;) {
        batch = batch * 1103515245u + 12345u;
        for (uint32_t end = std::min(total, t + 1 + (batch >> 16) % 3000); t < end; ++t) {
            TdcEvent e{};
            e.time = t;
            reg.PushTdcEvent(e);
        }
        reg.Push();
    }
    const uint64_t dropped = stream->dropped_words();
    expected = static_cast<int64_t>((total - dropped) * sizeof(T));
    ASSERT_EQ(reader.wait_for(testwait::kHang), std::future_status::ready);
    ASSERT_EQ(reader.get(), 0);

    const std::vector<T> words = as_words<T>(bytes);
    EXPECT_EQ(words.size() + dropped, total);
    for (size_t i = 1; i < words.size(); ++i)
        ASSERT_LT(words[i - 1], words[i]) << "word " << i;
    EXPECT_EQ(pipe->get_load(), 0u);
}

TEST(StreamReadThreads, EveryTakenWordArrivesInOrderAndDropsAreCounted)
{
    check_every_taken_word_arrives<uint32_t>();
    check_every_taken_word_arrives<uint64_t>();
}

// Two threads reading one pipe at once (the stream has one reader, but nothing stops a second):
// no word is handed out twice or lost, and each reader's words are in order.
template <class T>
void check_two_readers_share_the_words()
{
    SCOPED_TRACE(testing::Message() << sizeof(T) * 8 << "-bit words");
    constexpr uint64_t total = 300000;
    Pipe pipe(1 << 13);
    std::atomic<int64_t> expected{-1}, arrived{0};
    std::vector<unsigned char> bytes[2];
    const Collector collector{pipe, expected, arrived};
    // Whole-word read lengths, so that no read ends inside a word.
    auto first = std::async(std::launch::async, [&] { return collector.collect(bytes[0], {1100 * sizeof(T), sizeof(T)}); });
    auto second = std::async(std::launch::async, [&] { return collector.collect(bytes[1], {3 * sizeof(T), 1500 * sizeof(T)}); });

    std::vector<T> batch(2000);
    std::vector<T> sent;
    uint64_t next = 0;
    unsigned step = 1;
    while (next < total) {
        step = step * 1103515245u + 12345u;
        const size_t n = std::min<uint64_t>(1 + (step >> 16) % batch.size(), total - next);
        for (size_t i = 0; i < n; ++i)
            batch[i] = static_cast<T>(next + i);
        const size_t took = pipe.write_words(reinterpret_cast<const unsigned char*>(batch.data()), n, sizeof(T));
        sent.insert(sent.end(), batch.begin(), batch.begin() + took);
        next += n;
    }
    expected = static_cast<int64_t>(sent.size() * sizeof(T));
    ASSERT_EQ(first.wait_for(testwait::kHang), std::future_status::ready);
    ASSERT_EQ(second.wait_for(testwait::kHang), std::future_status::ready);
    ASSERT_EQ(first.get(), 0);
    ASSERT_EQ(second.get(), 0);

    std::vector<T> all;
    for (const auto& b : bytes) {
        const std::vector<T> words = as_words<T>(b);
        EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
        all.insert(all.end(), words.begin(), words.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, sent);
}

TEST(StreamReadThreads, TwoReadersShareTheWordsWithoutDoublingAny)
{
    check_two_readers_share_the_words<uint32_t>();
    check_two_readers_share_the_words<uint64_t>();
}

}  // namespace
