// The reader pipe: its answers, the terminate hand-shake, bytes crossing between two threads
// through a small ring, and marks taken where they were placed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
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

// A mark that drops what is unread before it: the reader's next read passes over those bytes
// and the replay marks among them, takes the other marks there in their order, and goes on
// after the mark. A start mark is never passed over.
TEST(Pipe3, AMarkDroppingUnreadBytesIsTakenAtTheReadersNextRead) {
    const auto mark = [](StreamMark::Kind k, std::uint32_t n) {
        StreamMark m;
        m.kind = k;
        m.measurement = n;
        return m;
    };
    struct Row {
        const char* what;
        StreamMark::Kind before;  // a mark written inside the unread bytes
        bool passed_over;
        std::vector<std::uint32_t> marks;  // taken at the drop, in order
    };
    const Row rows[] = {
        {"a last mark among them is taken there", StreamMark::kLast, true, {1, 2}},
        {"a start among them stops the drop", StreamMark::kStart, false, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Pipe3 p(256);
        unsigned char buf[64] = {};
        ASSERT_TRUE(p.Push32(10));
        ASSERT_EQ(p.read(buf, 4, 0), 4);  // read before the drop: kept
        ASSERT_TRUE(p.Push32(11));
        p.push_mark(mark(r.before, 1));
        ASSERT_TRUE(p.Push32(12));
        p.push_mark_dropping_unread(mark(StreamMark::kEnd, 2));
        ASSERT_TRUE(p.Push32(13));
        std::vector<std::uint32_t> taken, words;
        for (int k = 0; k < 10; ++k) {
            const std::int64_t n = p.read(buf, sizeof buf, 0);
            for (std::int64_t i = 0; i + 4 <= n; i += 4) words.push_back(buf[i]);
            StreamMark m;
            while (p.take_mark(m)) taken.push_back(m.measurement);
        }
        if (r.passed_over) {
            EXPECT_EQ(words, std::vector<std::uint32_t>{13});
            EXPECT_EQ(taken, r.marks);
        } else {
            EXPECT_EQ(words, (std::vector<std::uint32_t>{11, 12, 13}));
            EXPECT_EQ(taken, (std::vector<std::uint32_t>{1, 2}));
        }
    }
}

// Once the reader has read everything, the writer starts the ring over at its front (the
// pages it touched last): bytes written in any sizes and read in others, the ring often emptied
// and often wrapping, come out whole and in order, and marks, also ones that drop the unread
// bytes before them, are taken where they were placed.
TEST(Pipe3, AnEmptiedRingStartsOverAndKeepsEveryByteAndMarkInPlace) {
    Pipe3 p(64);
    std::uint64_t written = 0, expected = 0;
    std::vector<std::uint64_t> mark_at;  // stream positions of the marks placed, in order
    std::size_t marks_taken = 0;
    unsigned char in[64], out[64];
    const auto read_some = [&](std::size_t len) {
        const std::int64_t n = p.read(out, len, 0);
        ASSERT_TRUE(n >= 0 || n == -17) << n;  // -17: nothing to read
        for (std::int64_t i = 0; i < n; ++i, ++expected)
            ASSERT_EQ(out[i], static_cast<unsigned char>(expected * 5 + 1)) << "byte " << expected;
        StreamMark m;
        while (p.take_mark(m)) {
            ASSERT_LT(marks_taken, mark_at.size());
            EXPECT_EQ(m.measurement, marks_taken);
            EXPECT_EQ(p.read_position(), mark_at[marks_taken]);
            ++marks_taken;
        }
    };
    for (unsigned step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        const std::size_t len = 1 + (step * 37) % 64;
        for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<unsigned char>((written + i) * 5 + 1);
        written += p.write(in, len);
        if (step % 7 == 0) {
            StreamMark m;
            m.kind = StreamMark::kLast;
            m.measurement = static_cast<std::uint32_t>(mark_at.size());
            if (step % 5 == 0 && marks_taken == mark_at.size()) {
                // The bytes still unread in front of it are passed over at the next read.
                p.push_mark_dropping_unread(m);
                expected = written;
            } else {
                p.push_mark(m);
            }
            mark_at.push_back(written);
        }
        // Every third step the reader reads all (the ring empties), else a part.
        if (step % 3 == 0) {
            for (int k = 0; k < 4; ++k) read_some(sizeof out);
            ASSERT_EQ(p.get_load(), 0u);
        } else {
            read_some(1 + (step * 11) % 40);
        }
    }
    for (int k = 0; k < 4; ++k) read_some(sizeof out);
    EXPECT_EQ(expected, written);
    EXPECT_EQ(marks_taken, mark_at.size());
}

// A writer that waits for the reader to have taken most of what it wrote (not only for room):
// an answer at once where the load is already that low, a time-out where nothing is read, and
// a wake-up once a read leaves no more than the level asked for.
TEST(Pipe3Threads, AWriterWaitingForTheLoadToFallIsWokenOnceAReadLeavesNoMore) {
    Pipe3 p(4096);
    const std::vector<unsigned char> data(3000, 7);
    ASSERT_EQ(p.write(data.data(), data.size()), 3000u);
    EXPECT_TRUE(p.wait_for_load(3000, 0));
    EXPECT_FALSE(p.wait_for_load(1000, 1));
    auto writer = std::async(std::launch::async, [&] {
        while (!p.wait_for_load(1000, 10000)) {
        }
        return p.get_load();
    });
    unsigned char buf[1500];
    ASSERT_EQ(p.read(buf, 1500, 0), 1500);
    ASSERT_EQ(p.read(buf, 600, 0), 600);
    ASSERT_EQ(writer.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(writer.get(), 900u);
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

// A waiting reader woken by a write of no bytes (a FIFO read that brought none) has nothing to
// take: it waits on and answers the time-out, never 0, which tells of a mark; bytes written
// afterwards within its time are still its answer.
TEST(Pipe3Threads, AWakeUpWithNothingToReadWaitsOn) {
    Pipe3 p(64);
    for (const bool bytes_later : {false, true}) {
        SCOPED_TRACE(bytes_later ? "bytes after the empty writes" : "only empty writes");
        std::atomic<bool> done{false};
        auto reader = std::async(std::launch::async, [&] {
            unsigned char buf[8];
            const std::int64_t r = p.read(buf, sizeof buf, bytes_later ? 2147483647u : 300u);
            done.store(true);
            return r;
        });
        ASSERT_TRUE(eventually([&] { return p.reader_waiting(); }));
        const unsigned char b = 5;
        // Wakes it as long as it waits (and a while after: a write of nothing is harmless).
        for (int i = 0; i < 20 && !done.load(); ++i) {
            EXPECT_EQ(p.write(&b, 0), 0u);
            std::this_thread::yield();
        }
        if (bytes_later) {
            EXPECT_EQ(p.write(&b, 1), 1u);
        }
        ASSERT_EQ(reader.wait_for(testwait::kHang), std::future_status::ready);
        EXPECT_EQ(reader.get(), bytes_later ? 1 : -17);
    }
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

// Marks placed between words while the reader keeps catching up with the writer (so it waits
// and is woken again and again): each is taken exactly where it was placed, none is read past.
// A mark read past would hold every later one back for good, and a measurement whose start or
// end mark it is would never begin or end.
TEST(Pipe3Threads, EveryMarkIsTakenWhereItWasPlaced) {
    constexpr std::uint32_t kWords = 200000;
    Pipe3 p(1 << 16);
    auto reader = std::async(std::launch::async, [&]() -> std::string {
        std::uint64_t bytes = 0;
        std::uint32_t marks = 0;
        unsigned char buf[64];
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (marks < kWords) {
            if (std::chrono::steady_clock::now() > give_up)
                return "stuck after " + std::to_string(marks) + " marks and " + std::to_string(bytes) + " bytes";
            const std::int64_t n = p.read(buf, sizeof buf, 10);
            if (n < 0 && n != -17) return "read " + std::to_string(n);
            if (n > 0) bytes += static_cast<std::uint64_t>(n);
            StreamMark m;
            while (p.take_mark(m)) {
                if (m.measurement != marks || bytes != 4ull * (marks + 1))
                    return "mark " + std::to_string(m.measurement) + " taken after " + std::to_string(bytes) +
                           " bytes, " + std::to_string(marks) + " marks";
                ++marks;
            }
        }
        return "";
    });
    for (std::uint32_t k = 0; k < kWords; ++k) {
        ASSERT_TRUE(p.Push32(k));
        StreamMark m;
        m.kind = StreamMark::kLast;
        m.measurement = k;
        p.push_mark(m);
        while (p.get_load() > 4096) std::this_thread::yield();
    }
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reader.get(), "");
}

}  // namespace
