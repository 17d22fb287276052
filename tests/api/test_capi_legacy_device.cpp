// The single-device interface as an old application uses it, through the public header alone:
// a simulated TDC device opened with zt_tdc_init, the legacy event buffer, the event words read
// one at a time, the legacy histogram pipe through both of its opens, and the release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/capture.h"
#include "support/stream_gen.h"
#include "ztTDC.h"

namespace {

using namespace std::chrono_literals;
using capitest::Completions;
using testcap::TempDir;

constexpr unsigned kBins = 256;
constexpr unsigned kHits = 3000;
constexpr std::uint32_t kBegin = 0xFFFFFFFCu, kMillis = 0xFFFFFFFAu, kStats = 0xFFFFFFFBu;
constexpr std::size_t kStatWords = 1024 / 4;

// A plain TDC device with 32-bit words: channel in bits 28..31, time in bits 0..27.
std::uint32_t hit(std::uint32_t channel, std::uint32_t time) { return channel << 28 | time; }
std::uint32_t hit_channel(unsigned k) { return k % 4; }
std::uint32_t hit_time(unsigned k) { return (k * 37u) % 300u; }

// One exposure of kHits hits on four channels, with a millisecond mark after every 500.
std::string recorded_stream() {
    streamgen::StreamBuilder s;
    s.begin();
    for (unsigned k = 0; k < kHits; ++k) {
        s.data(hit(hit_channel(k), hit_time(k)));
        if (k % 500 == 499) s.millis();
    }
    s.end();
    return s.hex_text();
}

// What the device's event words of one exposure are: the begin marker, every hit in stream
// order with the millisecond marks between, then the statistics marker (its block follows).
std::vector<std::uint32_t> expected_words() {
    std::vector<std::uint32_t> w{kBegin};
    for (unsigned k = 0; k < kHits; ++k) {
        w.push_back(hit(hit_channel(k), hit_time(k)));
        if (k % 500 == 499) w.push_back(kMillis);
    }
    w.push_back(kStats);
    return w;
}

// The event words of `words` with the statistics blocks taken out.
std::vector<std::uint32_t> without_stat_blocks(const std::vector<std::uint32_t>& words) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        out.push_back(words[i]);
        if (zt_tdc_is_event(ZT_EVENT_STATISTICS, &words[i], 4)) i += kStatWords;
    }
    return out;
}

class CapiLegacyDeviceThreads : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("sim.txt", recorded_stream());
        dir.write("device.ini", "[device]\ndev_count=1\ndet_type=TDC\n[control]\nSimulation=YES\n"
                                "ReaderPipeSize=1048576\n[TDC]\nStatistics_to_flow=YES\nMilliseconds_to_flow=YES\n"
                                "SimulationDataFile=" +
                                    dir.file("sim.txt") + "\n");
        dd = zt_tdc_init(dir.file("device.ini").c_str());
        ASSERT_GE(dd, 0);
        ASSERT_EQ(zt_tdc_set_complete_callback(&done, &Completions::cb), 0);
    }
    void TearDown() override {
        zt_tdc_close_histo_pipe();
        zt_tdc_deinit();
    }
    // One measurement to its end; answers the completion reason.
    int measure() {
        const std::size_t before = done.reasons.size();
        if (zt_tdc_start_measure(10) != 0) return 0;
        if (!done.wait_for(before + 1)) return 0;
        return done.last();
    }
    TempDir dir;
    Completions done;
    int dd = -1;
};

TEST_F(CapiLegacyDeviceThreads, TheBufferHoldsOneExposureOfEventWords) {
    int count = -1;
    statistics_t stats{};
    EXPECT_EQ(zt_tdc_get_events_count(&count), -10);
    EXPECT_EQ(zt_tdc_get_statistics(&stats), -10);

    const std::size_t words = 2 * kHits;
    void* buf = nullptr;
    ASSERT_EQ(zt_tdc_alloc_buffer(static_cast<int>(words), &buf), 0);
    ASSERT_NE(buf, nullptr);
    // The buffer's pipe is the library's own: the pipe exports close nothing of it, and answer 0
    // as for any handle that names no pipe of the caller.
    for (int pd = 0; pd < 4; ++pd) EXPECT_EQ(zt_pipe_close2(dd, pd), 0) << pd;
    for (int m = 1; m <= 2; ++m) {
        SCOPED_TRACE(m);
        ASSERT_EQ(measure(), ZT_COMPLETE_FINISHED);
        ASSERT_EQ(zt_tdc_get_events_count(&count), 0);
        const auto* w = static_cast<const std::uint32_t*>(buf);
        const std::vector<std::uint32_t> got(w, w + count);
        // Each exposure starts the buffer anew.
        EXPECT_EQ(without_stat_blocks(got), expected_words());
        EXPECT_EQ(got.size(), expected_words().size() + kStatWords);
    }
    EXPECT_EQ(zt_tdc_get_statistics(&stats), 0);

    EXPECT_EQ(zt_tdc_dealloc_buffer(), 0);
    EXPECT_EQ(zt_tdc_get_events_count(&count), -10);
    EXPECT_EQ(zt_tdc_dealloc_buffer(), 0);
}

TEST_F(CapiLegacyDeviceThreads, AFullBufferEndsTheMeasurementAsBufferFull) {
    void* buf = nullptr;
    // The statistics item (its word and 1024 bytes) is always kept free.
    EXPECT_EQ(zt_tdc_alloc_buffer_v(1028, &buf), -8);
    EXPECT_EQ(buf, nullptr);
    ASSERT_EQ(zt_tdc_alloc_buffer_v(1028 + 4 * 100, &buf), 0);
    ASSERT_NE(buf, nullptr);
    // A refused replacement keeps the buffer in place.
    void* again = buf;
    EXPECT_EQ(zt_tdc_alloc_buffer_v(1000, &again), -8);
    EXPECT_EQ(again, buf);

    EXPECT_EQ(measure(), ZT_COMPLETE_BUFFER_FULL);
    int count = 0;
    ASSERT_EQ(zt_tdc_get_events_count(&count), 0);
    // 100 words of room plus the statistics item.
    EXPECT_EQ(count, static_cast<int>(100 + 1 + kStatWords));
    const auto* w = static_cast<const std::uint32_t*>(buf);
    EXPECT_EQ(zt_tdc_is_event(ZT_EVENT_EXPOSURE_BEGIN, &w[0], 4), 1);
    EXPECT_EQ(w[1], hit(hit_channel(0), hit_time(0)));
    EXPECT_EQ(zt_tdc_is_event(ZT_EVENT_STATISTICS, &w[100], 4), 1);
}

TEST_F(CapiLegacyDeviceThreads, NegativeSizesAreRefused) {
    void* buf = nullptr;
    EXPECT_EQ(zt_tdc_alloc_buffer(-1, &buf), -51);
    EXPECT_EQ(zt_tdc_alloc_buffer_v(-4000, &buf), -51);
    EXPECT_EQ(zt_tdc_open_pipe(-1), -51);
    EXPECT_EQ(buf, nullptr);
    int count = 0;
    EXPECT_EQ(zt_tdc_get_events_count(&count), -10);
}

// A progress display polls the count while the program re-allocates the buffer between
// measurements: every read sees the old buffer or the new one, never a freed one.
TEST_F(CapiLegacyDeviceThreads, CountPolledBesideReallocationsReadsALiveBuffer) {
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0}, bad{0};
    std::thread poller([&] {
        while (!stop.load()) {
            int count = -1;
            const int rc = zt_tdc_get_events_count(&count);
            // No measurement ran: a buffer in place counts nothing, none in place is -10.
            if (!((rc == 0 && count == 0) || rc == -10)) bad.fetch_add(1);
            polls.fetch_add(1);
        }
    });
    // The reallocations begin once the poller runs.
    const auto until = std::chrono::steady_clock::now() + testwait::kHang;
    while (polls.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    for (int i = 0; i < 20000; ++i) {
        void* buf = nullptr;
        if (zt_tdc_alloc_buffer_v(2048, &buf) != 0 || !buf) {
            ADD_FAILURE() << "allocation " << i;
            break;
        }
        if (i % 2 == 1 && zt_tdc_dealloc_buffer() != 0) {
            ADD_FAILURE() << "release " << i;
            break;
        }
    }
    stop.store(true);
    poller.join();
    EXPECT_GT(polls.load(), 0);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(zt_tdc_dealloc_buffer(), 0);
}

// A deallocation from inside a pipe callback, of the default device or of another device, is
// refused as the allocation is there: the buffer stays in place and goes on filling.
TEST_F(CapiLegacyDeviceThreads, DeallocationInsideACallbackIsRefusedAndTheBufferFills) {
    struct Attempt {
        std::atomic<bool> tried{false};
        std::atomic<int> answer{1};
        static void run(void* p) {
            auto* a = static_cast<Attempt*>(p);
            if (!a->tried.exchange(true)) a->answer.store(zt_tdc_dealloc_buffer());
        }
    };
    TempDir other_dir;
    other_dir.write("sim.txt", recorded_stream());
    const std::string other_ini = capitest::simulated_tdc_ini(other_dir, other_dir.file("sim.txt"));
    const std::size_t filled = expected_words().size() + kStatWords;
    void* buf = nullptr;
    ASSERT_EQ(zt_tdc_alloc_buffer(static_cast<int>(2 * kHits), &buf), 0);
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "the default device's callback" : "another device's callback");
        Attempt attempt;
        zt_pipe_callbacks callbacks{};
        callbacks.priv = &attempt;
        callbacks.end_of_measure = &Attempt::run;
        const zt_pipe_callback_params_t params{&callbacks};
        Completions other_done;
        capitest::Handle other(own ? -1 : zt_tdc_init_inifile(other_ini.c_str()));
        const int caller = own ? dd : other.dd;
        ASSERT_GE(caller, 0);
        const int pipe = zt_pipe_open2(caller, USER_CALLBACKS, &params);
        ASSERT_GE(pipe, 0);
        if (!own) {
            ASSERT_EQ(zt_tdc_set_complete_callback2(other.dd, &other_done, &Completions::cb), 0);
            ASSERT_EQ(zt_tdc_start_measure2(other.dd, 10), 0);
            ASSERT_TRUE(other_done.wait_for(1));
        }
        ASSERT_EQ(measure(), ZT_COMPLETE_FINISHED);
        ASSERT_TRUE(attempt.tried.load());
        EXPECT_EQ(attempt.answer.load(), -11);
        // The next exposure still fills the buffer, at the same address.
        ASSERT_EQ(measure(), ZT_COMPLETE_FINISHED);
        int count = -1;
        ASSERT_EQ(zt_tdc_get_events_count(&count), 0);
        EXPECT_EQ(count, static_cast<int>(filled));
        const auto* w = static_cast<const std::uint32_t*>(buf);
        EXPECT_EQ(without_stat_blocks(std::vector<std::uint32_t>(w, w + count)), expected_words());
        EXPECT_EQ(zt_pipe_close2(caller, pipe), 0);
    }
    EXPECT_EQ(zt_tdc_dealloc_buffer(), 0);
    int count = 0;
    EXPECT_EQ(zt_tdc_get_events_count(&count), -10);
}

TEST_F(CapiLegacyDeviceThreads, EventWordsAreReadOneAtATime) {
    std::uint32_t word = 0;
    EXPECT_EQ(zt_tdc_get_next_data(&word), -10);
    ASSERT_EQ(zt_tdc_open_pipe(1 << 20), 0);
    EXPECT_EQ(zt_tdc_get_next_data(&word), -1);
    ASSERT_EQ(measure(), ZT_COMPLETE_FINISHED);

    std::vector<std::uint32_t> got;
    const std::size_t total = expected_words().size() + kStatWords;
    // Every answer tells how many bytes are still queued.
    for (std::size_t i = 0; i < total; ++i) {
        const int rc = i == 0 ? zt_tdc_get_next_data_b(&word) : zt_tdc_get_next_data(&word);
        ASSERT_EQ(rc, static_cast<int>(4 * (total - i - 1))) << "word " << i;
        got.push_back(word);
    }
    EXPECT_EQ(zt_tdc_get_next_data(&word), -1);
    EXPECT_EQ(without_stat_blocks(got), expected_words());

    EXPECT_EQ(zt_tdc_close_pipe(), 0);
    EXPECT_EQ(zt_tdc_get_next_data(&word), -10);
    EXPECT_EQ(zt_tdc_close_pipe(), -10);
}

// The histogram of kHits hits over `channels` (bit k: channel k), one bin per time unit.
std::vector<std::uint32_t> histogram(std::uint32_t channels, std::uint64_t offset) {
    std::vector<std::uint32_t> h(kBins, 0);
    for (unsigned k = 0; k < kHits; ++k) {
        const std::uint64_t d = hit_time(k) - offset;
        if ((channels >> hit_channel(k) & 1) && d < kBins) ++h[d];
    }
    return h;
}

// Hands out buffers of its own to the legacy histogram pipe.
struct UserBuffers {
    static int next(void* priv, std::uint32_t** buf) {
        auto* u = static_cast<UserBuffers*>(priv);
        std::lock_guard<std::mutex> l(u->m);
        u->pool.emplace_back(2 * kBins, 0u);
        *buf = u->pool.back().data();
        return 0;
    }
    mt2::EndingMutex m;
    std::vector<std::vector<std::uint32_t>> pool;
};

TEST_F(CapiLegacyDeviceThreads, HistogramsThroughBothOpens) {
    std::uint32_t* buf = nullptr;
    // All channels in one histogram, the pipe's own buffers.
    ASSERT_EQ(zt_tdc_open_histo_pipe(10, kBins, 0, 0), 0);
    EXPECT_EQ(zt_tdc_open_histo_pipe(0, kBins, 0, 0), -11);
    ASSERT_EQ(measure(), ZT_COMPLETE_FINISHED);
    ASSERT_GE(zt_tdc_get_next_histo_b(&buf, 2000), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::vector<std::uint32_t>(buf, buf + kBins), histogram(0xF, 10));
    EXPECT_EQ(zt_tdc_get_next_histo(&buf), -17);
    EXPECT_EQ(zt_tdc_close_histo_pipe(), 0);
    EXPECT_EQ(zt_tdc_close_histo_pipe(), -10);

    // Channels 0 and 2, one histogram each, in the application's buffers.
    UserBuffers user;
    ASSERT_EQ(zt_tdc_open_histo_pipe_b(0, kBins, 0x5, 0, &user, &UserBuffers::next), 0);
    EXPECT_EQ(zt_tdc_open_histo_pipe_b(0, kBins, 0x5, 0, &user, &UserBuffers::next), -11);
    ASSERT_EQ(measure(), ZT_COMPLETE_FINISHED);
    ASSERT_GE(zt_tdc_get_next_histo_b(&buf, 2000), 0);
    {
        std::lock_guard<std::mutex> l(user.m);
        bool ours = false;
        for (auto& b : user.pool) ours = ours || b.data() == buf;
        EXPECT_TRUE(ours);
    }
    EXPECT_EQ(std::vector<std::uint32_t>(buf, buf + kBins), histogram(0x1, 0));
    EXPECT_EQ(std::vector<std::uint32_t>(buf + kBins, buf + 2 * kBins), histogram(0x4, 0));
    EXPECT_EQ(zt_tdc_close_histo_pipe(), 0);
}

// The legacy histogram pipe goes with the device it was opened on: on the next default device
// the legacy calls neither read nor close a pipe the application opened itself (which may get
// the same id), and a legacy pipe can be opened again.
TEST_F(CapiLegacyDeviceThreads, TheHistogramPipeGoesWithItsDevice) {
    ASSERT_EQ(zt_tdc_open_histo_pipe(0, kBins, 0, 0), 0);
    ASSERT_EQ(zt_tdc_deinit(), 0);
    dd = zt_tdc_init(dir.file("device.ini").c_str());
    ASSERT_GE(dd, 0);
    ASSERT_EQ(zt_tdc_set_complete_callback(&done, &Completions::cb), 0);
    const int own = capitest::histogram_pipe(dd, kBins);
    ASSERT_GE(own, 0);

    std::uint32_t* buf = nullptr;
    EXPECT_EQ(zt_tdc_get_next_histo(&buf), -10);
    EXPECT_EQ(zt_tdc_close_histo_pipe(), -10);
    ASSERT_EQ(zt_tdc_open_histo_pipe(10, kBins, 0, 0), 0);
    ASSERT_EQ(measure(), ZT_COMPLETE_FINISHED);

    ASSERT_GE(zt_tdc_get_next_histo_b(&buf, 2000), 0);
    EXPECT_EQ(std::vector<std::uint32_t>(buf, buf + kBins), histogram(0xF, 10));
    EXPECT_EQ(zt_tdc_close_histo_pipe(), 0);
    // The application's pipe kept its histogram and stays open.
    void* mine = nullptr;
    ASSERT_GE(zt_pipe_read2(dd, own, &mine, testwait::kHangMs), 0);
    const auto* h = static_cast<const std::uint32_t*>(mine);
    EXPECT_EQ(std::vector<std::uint32_t>(h, h + kBins), histogram(0xF, 0));
    EXPECT_EQ(zt_pipe_read2(dd, own, &mine, 0), -17);
    EXPECT_EQ(zt_pipe_close2(dd, own), 0);
}

TEST(CapiLegacyKindTwoThreads, TheBufferCallsBelongToTheLegacyDevice) {
    TempDir dir;
    dir.write("sim.txt", recorded_stream());
    dir.write("device.ini", "[device]\ndev_count=1\ndet_type=TDC\n[control]\nSimulation=YES\n"
                            "ReaderPipeSize=1048576\n[TDC]\nSimulationDataFile=" +
                                dir.file("sim.txt") + "\n");
    const int dd = zt_tdc_init_inifile(dir.file("device.ini").c_str());
    ASSERT_GE(dd, 0);
    int count = 0;
    statistics_t stats{};
    EXPECT_EQ(zt_tdc_get_events_count2(dd, &count), -9000);
    EXPECT_EQ(zt_tdc_get_statistics2(dd, &stats), -9000);
    EXPECT_EQ(zt_tdc_deinit2(dd), 0);
}

}  // namespace
