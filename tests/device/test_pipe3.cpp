// The reader pipe: its answers, the terminate hand-shake and bytes crossing between two
// threads through a small ring.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "device/Pipe3.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testwait::eventually;

TEST(Pipe3, AnswersOfAnEmptyFailedOrTerminatedPipe) {
    Pipe3 p(64);
    unsigned char buf[16];
    EXPECT_EQ(p.read(buf, sizeof buf, 5), -17);

    const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(p.write(data, 8), 8u);
    EXPECT_EQ(p.get_load(), 8u);
    p.setTerminated();
    EXPECT_EQ(p.read(buf, sizeof buf, 5), -10);  // bytes are left, the pipe is closed all the same
    EXPECT_EQ(p.write(data, 8), 8u);             // writes are still taken
    EXPECT_EQ(p.get_load(), 16u);

    Pipe3 f(64);
    f.write(data, 8);
    f.set_failure();
    EXPECT_EQ(f.read(buf, sizeof buf, 5), -90);
}

TEST(Pipe3, CapacityWrapAndWholeWords) {
    EXPECT_EQ(Pipe3(100000000).capacity(), 134217728u);
    Pipe3 p(10);
    ASSERT_EQ(p.capacity(), 16u);
    std::vector<unsigned char> in(16);
    for (unsigned i = 0; i < 16; ++i) in[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(p.write(in.data(), 12), 12u);
    unsigned char out[16] = {};
    EXPECT_EQ(p.read(out, 10, 0), 10);
    // 14 bytes of room, split at the ring's end.
    EXPECT_EQ(p.write(in.data(), 16), 14u);
    EXPECT_EQ(p.read(out, 16, 0), 16);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[1], 11);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[15], 13);
    ASSERT_EQ(p.write(in.data(), 13), 13u);
    EXPECT_FALSE(p.Push32(0xAABBCCDDu));  // 3 bytes free: the word is dropped whole
    EXPECT_EQ(p.get_load(), 13u);
    EXPECT_TRUE(p.wait_for_room(1));
    EXPECT_EQ(p.write(in.data(), 16), 3u);
    EXPECT_FALSE(p.wait_for_room(1));
}

TEST(Pipe3Threads, TerminateWakesAWaitingReaderAndWaitsForIt) {
    Pipe3 p(64);
    auto reader = std::async(std::launch::async, [&] {
        unsigned char buf[8];
        return p.read(buf, sizeof buf, 2147483647u);
    });
    ASSERT_TRUE(eventually([&] { return p.reader_waiting(); }));
    p.setTerminated();
    EXPECT_FALSE(p.reader_waiting());  // the reader acknowledged before setTerminated returned
    ASSERT_EQ(reader.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(reader.get(), -10);
}

TEST(Pipe3Threads, BytesCrossInOrderThroughASmallRing) {
    constexpr std::size_t kTotal = 3u << 20;
    Pipe3 p(4096);
    std::vector<unsigned char> got;
    got.reserve(kTotal);
    auto reader = std::async(std::launch::async, [&] {
        std::vector<unsigned char> buf(3001);
        std::size_t k = 0;
        while (got.size() < kTotal) {
            const std::int64_t n = p.read(buf.data(), 1 + k++ % buf.size(), 1000);
            if (n < 0 && n != -17) return n;
            for (std::int64_t i = 0; i < n; ++i) got.push_back(buf[static_cast<std::size_t>(i)]);
        }
        return std::int64_t{0};
    });
    std::vector<unsigned char> chunk(5000);
    std::size_t sent = 0, k = 0;
    while (sent < kTotal) {
        const std::size_t len = std::min<std::size_t>(1 + (k++ * 977) % chunk.size(), kTotal - sent);
        for (std::size_t i = 0; i < len; ++i) chunk[i] = static_cast<unsigned char>((sent + i) * 7 / 3);
        std::size_t done = 0;
        while (done < len) {
            done += p.write(chunk.data() + done, len - done);
            if (done < len) p.wait_for_room(10);
        }
        sent += len;
    }
    ASSERT_EQ(reader.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
    ASSERT_EQ(got.size(), kTotal);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < kTotal; ++i) bad += got[i] != static_cast<unsigned char>(i * 7 / 3);
    EXPECT_EQ(bad, 0u);
}

}  // namespace
