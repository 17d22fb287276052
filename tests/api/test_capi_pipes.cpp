// The device's pipes through the public header alone: the event byte stream of a simulated
// TDC device read word for word, an xy image of a simulated delay-line detector, and the
// answers of opening, reading and closing both kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/capture.h"
#include "support/stream_gen.h"
#include "support/wait.h"
#include "ztTDC.h"
#ifdef ZT_HAVE_FP_STANDIN
#include "fp_control.h"
#endif

namespace {

using namespace std::chrono_literals;
using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

constexpr int kNotOpen = -10, kTimeOut = -17, kStreamOpen = -16, kBusy = -11, kNoMemory = -4, kBadArguments = -51;

std::string sim_ini(const std::string& det_type, const std::string& stream_file) {
    return "[device]\ndev_count=1\ndet_type=" + det_type +
           "\n[control]\nSimulation=YES\nReaderPipeSize=1048576\n[TDC]\nSimulationDataFile=" + stream_file + "\n";
}

// Reads the event stream until `bytes` bytes arrived or a read answers a code; the bytes read
// and that code (0 when all arrived).
std::vector<unsigned char> read_stream(int dd, std::size_t bytes, std::int64_t* last) {
    std::vector<unsigned char> got(bytes);
    std::size_t have = 0;
    *last = 0;
    while (have < bytes) {
        const std::int64_t n = zt_tdc_pipe_read2(dd, got.data() + have, bytes - have, 2000);
        if (n < 0) {
            *last = n;
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    got.resize(have);
    return got;
}

std::vector<std::uint32_t> words32(const std::vector<unsigned char>& bytes) {
    std::vector<std::uint32_t> w(bytes.size() / 4);
    std::memcpy(w.data(), bytes.data(), w.size() * 4);
    return w;
}

// ---------------------------------------------------------------------------------------
// The event byte stream of a plain TDC device: 32-bit words, channel in bits 28..31 and
// time in bits 0..27 (checked against the device's format), no control words.

constexpr unsigned kChannelOffset = 28;

std::uint32_t hit(std::uint32_t channel, std::uint32_t time) { return channel << kChannelOffset | time; }

class CapiEventStreamThreads : public ::testing::Test {
protected:
    void SetUp() override {
        streamgen::StreamBuilder s;
        s.begin();
        for (std::uint32_t k = 0; k < 3000; ++k) {
            const std::uint32_t w = hit(k % 4, (k * 7919u) % 100000u);
            s.data(w);
            want.push_back(w);
            if (k % 500 == 499) s.millis();
        }
        s.end();
        dir.write("sim.txt", s.hex_text());
        dir.write("device.ini", sim_ini("TDC", dir.file("sim.txt")));
    }
    TempDir dir;
    std::vector<std::uint32_t> want;
};

TEST_F(CapiEventStreamThreads, EveryMeasurementArrivesWordForWord) {
    Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    zt_tdc_format f{};
    ASSERT_EQ(zt_tdc_get_format2(dd, &f), 0);
    ASSERT_EQ(f.total_bits_length, 32);
    ASSERT_EQ(f.channel_offset, kChannelOffset);
    ASSERT_EQ(f.time_data_offset, 0);
    ASSERT_GE(f.time_data_length, 17);  // room for the generated times
    ASSERT_EQ(f.flow_flags, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_pipe_open2(dd, 1 << 20, nullptr, nullptr), 0);

    // The stream stays open across measurements: each delivers the recording once more.
    for (std::size_t m = 1; m <= 2; ++m) {
        SCOPED_TRACE(m);
        ASSERT_EQ(zt_tdc_start_measure2(dd, 10), 0);
        ASSERT_TRUE(done.wait_for(m));
        EXPECT_EQ(done.get().back(), 1);
        std::int64_t last = 0;
        const auto got = read_stream(dd, want.size() * 4, &last);
        EXPECT_EQ(last, 0);
        EXPECT_EQ(words32(got), want);
        unsigned char extra[4];
        EXPECT_EQ(zt_tdc_pipe_read2(dd, extra, sizeof extra, 0), kTimeOut);
    }
    EXPECT_EQ(zt_tdc_pipe_close2(dd), 0);
    unsigned char b[4];
    EXPECT_EQ(zt_tdc_pipe_read2(dd, b, sizeof b, 0), kNotOpen);
    EXPECT_EQ(h.release(), 0);
}

TEST_F(CapiEventStreamThreads, OpenCloseAndReadAnswers) {
    Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    unsigned char b[8];
    EXPECT_EQ(zt_tdc_pipe_read2(dd, b, sizeof b, 0), kNotOpen);
    EXPECT_EQ(zt_tdc_pipe_close2(dd), kNotOpen);

    ASSERT_EQ(zt_tdc_pipe_open2(dd, 4096, nullptr, nullptr), 0);
    EXPECT_EQ(zt_tdc_pipe_open2(dd, 4096, nullptr, nullptr), kStreamOpen);
    // Nowhere to put the bytes, or the buffer's address: refused rather than written through.
    EXPECT_EQ(zt_tdc_pipe_read2(dd, nullptr, sizeof b, 0), kBadArguments);
    EXPECT_EQ(zt_tdc_pipe_read2(dd, nullptr, 0, 0), kTimeOut);
    EXPECT_EQ(zt_pipe_read2(dd, 0, nullptr, 0), kBadArguments);
    EXPECT_EQ(zt_tdc_pipe_read2(dd, b, sizeof b, 0), kTimeOut);  // the first stream still works
    EXPECT_EQ(zt_tdc_pipe_open2(dd, 0, nullptr, nullptr), 0);    // size 0 closes
    EXPECT_EQ(zt_tdc_pipe_read2(dd, b, sizeof b, 0), kNotOpen);
    EXPECT_EQ(zt_tdc_pipe_close2(dd), kNotOpen);
    EXPECT_EQ(zt_tdc_pipe_open2(dd, 0, nullptr, nullptr), kNotOpen);  // as the close: none open

    // A size no byte pipe can have: out of memory, and still no stream.
    EXPECT_EQ(zt_tdc_pipe_open2(dd, SIZE_MAX, nullptr, nullptr), kNoMemory);
    EXPECT_EQ(zt_tdc_pipe_close2(dd), kNotOpen);

    // A close ends a read waiting on the stream: -10 whether the read was already waiting or
    // came after the close.
    ASSERT_EQ(zt_tdc_pipe_open2(dd, 4096, nullptr, nullptr), 0);
    auto reader = std::async(std::launch::async, [dd] {
        unsigned char w[8];
        return zt_tdc_pipe_read2(dd, w, sizeof w, 20000);
    });
    EXPECT_EQ(zt_tdc_pipe_close2(dd), 0);
    ASSERT_EQ(reader.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(reader.get(), kNotOpen);

    // Releasing the device with a stream open closes it; the handle then names nothing.
    ASSERT_EQ(zt_tdc_pipe_open2(dd, 4096, nullptr, nullptr), 0);
    EXPECT_EQ(h.release(), 0);
    EXPECT_EQ(zt_tdc_pipe_open2(dd, 4096, nullptr, nullptr), kNotOpen);
    EXPECT_EQ(zt_tdc_pipe_read2(dd, b, sizeof b, 0), kNotOpen);
    EXPECT_EQ(zt_tdc_pipe_close2(dd), kNotOpen);
}

// With time tags the device's words are 64 bits wide: tag in the high half, channel and
// time as before; the stream carries 8-byte words. Such firmware sends the newer sign set
// ("TDC:NewSigns").
class CapiEventStream64Threads : public ::testing::Test {
protected:
    // One exposure of `count` hits, a millisecond mark after every `per_ms` of them.
    void write_device(std::uint32_t count, std::uint32_t per_ms) {
        streamgen::Layout l;
        l.bits = 64;
        l.channel = {kChannelOffset, 4};
        l.time = {0, 28};
        l.tag = {32, 32};
        streamgen::StreamBuilder s(64, true);
        s.begin();
        for (std::uint32_t k = 0; k < count; ++k) {
            s.hit(l, k % 4, (k * 7919u) % 100000u, 5 + 3 * k);
            want.push_back(s.words().back());
            if (k % per_ms == per_ms - 1) s.millis();
        }
        s.end();
        dir.write("sim.txt", s.hex_text());
        dir.write("device.ini", sim_ini("TDC", dir.file("sim.txt")) + "TimeTag=1\nNewSigns=1\n");
    }

    static std::vector<std::uint64_t> words64(const std::vector<unsigned char>& bytes) {
        std::vector<std::uint64_t> w(bytes.size() / 8);
        std::memcpy(w.data(), bytes.data(), w.size() * 8);
        return w;
    }

    TempDir dir;
    std::vector<std::uint64_t> want;
};

TEST_F(CapiEventStream64Threads, ATimeTaggedDeviceStreamsEightByteWords) {
    write_device(500, 1000);
    Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    zt_tdc_format f{};
    ASSERT_EQ(zt_tdc_get_format2(dd, &f), 0);
    ASSERT_EQ(f.total_bits_length, 64);
    ASSERT_EQ(f.time_tag_offset, 32);
    ASSERT_EQ(f.time_tag_length, 32);
    ASSERT_EQ(zt_tdc_pipe_open2(dd, 1 << 16, nullptr, nullptr), 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_start_measure2(dd, 10), 0);
    ASSERT_TRUE(done.wait_for(1));
    std::int64_t last = 0;
    const auto got = read_stream(dd, want.size() * 8, &last);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(words64(got), want);
    EXPECT_EQ(h.release(), 0);
}

// Long exposures, measured again and again on one open stream and read in pieces that cut
// words: every measurement delivers the whole recording once, and nothing follows it. Words
// still in the FIFO when an exposure ends too early are lost here nearly every time.
TEST_F(CapiEventStream64Threads, LongExposuresArriveWholeMeasurementAfterMeasurement) {
    write_device(20000, 997);
    Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_pipe_open2(dd, 1 << 20, nullptr, nullptr), 0);
    for (std::size_t m = 1; m <= 4; ++m) {
        SCOPED_TRACE(m);
        ASSERT_EQ(zt_tdc_start_measure2(dd, 10), 0);
        ASSERT_TRUE(done.wait_for(m));
        std::vector<unsigned char> got(want.size() * 8);
        std::size_t have = 0;
        std::int64_t n = 0;
        while (have < got.size()) {
            n = zt_tdc_pipe_read2(dd, got.data() + have, std::min<std::size_t>(1001, got.size() - have), 2000);
            if (n < 0) break;
            have += static_cast<std::size_t>(n);
        }
        EXPECT_GE(n, 0);
        got.resize(have);
        const auto words = words64(got);
        ASSERT_EQ(words.size(), want.size());
        EXPECT_TRUE(words == want);
        unsigned char extra[8];
        EXPECT_EQ(zt_tdc_pipe_read2(dd, extra, sizeof extra, 0), kTimeOut);
    }
    EXPECT_EQ(zt_tdc_pipe_close2(dd), 0);
    EXPECT_EQ(h.release(), 0);
}

// A stream too small for the measurement fills up to its last whole word, keeps the first
// words, drops the rest, and calls the 99 % callback.
TEST_F(CapiEventStreamThreads, AFullStreamKeepsTheFirstWholeWordsAndCallsItsFullCallback) {
    Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    std::atomic<int> full{0};
    const zt_PipeCbf cb2{[](void* p) { ++*static_cast<std::atomic<int>*>(p); }, &full};
    constexpr std::size_t kSize = 4096;
    ASSERT_LT(kSize, want.size() * 4);
    ASSERT_EQ(zt_tdc_pipe_open2(dd, kSize, nullptr, &cb2), 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_start_measure2(dd, 10), 0);
    ASSERT_TRUE(done.wait_for(1));

    std::vector<unsigned char> got(2 * kSize);
    const std::int64_t n = zt_tdc_pipe_read2(dd, got.data(), got.size(), 2000);
    ASSERT_EQ(n, static_cast<std::int64_t>(kSize));
    got.resize(kSize);
    EXPECT_EQ(words32(got), std::vector<std::uint32_t>(want.begin(), want.begin() + kSize / 4));
    EXPECT_GE(full.load(), 1);
    EXPECT_EQ(zt_tdc_pipe_read2(dd, got.data(), got.size(), 0), kTimeOut);
    EXPECT_EQ(zt_tdc_pipe_close2(dd), 0);
    EXPECT_EQ(h.release(), 0);
}

// A fill record without a function asks for no notification: the stream fills and reads as
// with no record at all.
TEST_F(CapiEventStreamThreads, AFillRecordWithoutAFunctionNotifiesNothing) {
    Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    int untouched = 0;
    const zt_PipeCbf no_function{nullptr, &untouched};
    constexpr std::size_t kSize = 4096;
    ASSERT_LT(kSize, want.size() * 4);
    ASSERT_EQ(zt_tdc_pipe_open2(dd, kSize, &no_function, &no_function), 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_start_measure2(dd, 10), 0);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(done.get(), std::vector<int>{ZT_COMPLETE_FINISHED});
    std::vector<unsigned char> got(kSize);
    ASSERT_EQ(zt_tdc_pipe_read2(dd, got.data(), got.size(), 2000), static_cast<std::int64_t>(kSize));
    EXPECT_EQ(words32(got), std::vector<std::uint32_t>(want.begin(), want.begin() + kSize / 4));
    EXPECT_EQ(zt_tdc_pipe_close2(dd), 0);
    EXPECT_EQ(h.release(), 0);
}

// The stream's own pipe is registered beside the user's pipes and may take the id a closed
// pipe gave back: a stale pipe handle closes nothing of it (and its close answers 0, as for any
// handle that names no pipe of the caller).
TEST_F(CapiEventStreamThreads, AStalePipeHandleLeavesTheEventStreamAlone) {
    Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    const int pd = capitest::histogram_pipe(dd, 16);
    ASSERT_GE(pd, 0);
    EXPECT_EQ(zt_pipe_close2(dd, pd), 0);
    ASSERT_EQ(zt_tdc_pipe_open2(dd, 1 << 20, nullptr, nullptr), 0);
    EXPECT_EQ(zt_pipe_close2(dd, pd), 0);  // closed already
    EXPECT_EQ(zt_pipe_close2(dd, pd + 1), 0);  // never opened
    EXPECT_EQ(zt_pipe_close2(dd, -1), 0);

    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_start_measure2(dd, 10), 0);
    ASSERT_TRUE(done.wait_for(1));
    std::int64_t last = 0;
    EXPECT_EQ(words32(read_stream(dd, want.size() * 4, &last)), want);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(zt_tdc_pipe_close2(dd), 0);
    EXPECT_EQ(h.release(), 0);
}

// ---------------------------------------------------------------------------------------
// Words after the end of a measurement's last exposure count in no measurement: a recording of
// one hit at time 1 in the exposure and one at time 2 after its end, replayed once per
// measurement. The next measurement begins with the next begin sign.

class CapiExposureBeginThreads : public ::testing::Test {
protected:
    void SetUp() override { dir.write("sim.txt", "fffffffc\n00000001\nffffffff\n00000002\n"); }
    int open(const std::string& tdc_lines = "") {
        dir.write("device.ini", sim_ini("TDC", dir.file("sim.txt")) + tdc_lines);
        return zt_tdc_init_inifile(dir.file("device.ini").c_str());
    }
    TempDir dir;
};

TEST_F(CapiExposureBeginThreads, AHistogramHandedOverNeverChangesWhileItsReaderHoldsIt) {
    Handle h(open());
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    zt_pipe_tdc_histo_params_t p{};
    p.bitsize = BS32;
    p.channel = 0xFFFFFFFFu;
    p.size = 4;
    const int pd = zt_pipe_open2(dd, TDC_HISTO, &p);
    ASSERT_GE(pd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);

    ASSERT_EQ(zt_tdc_start_measure2(dd, 10), 0);
    ASSERT_TRUE(done.wait_for(1));
    void* held = nullptr;
    ASSERT_GE(zt_pipe_read2(dd, pd, &held, testwait::kHangMs), 0);
    const auto* first = static_cast<const std::uint32_t*>(held);
    using Bins = std::vector<std::uint32_t>;
    EXPECT_EQ(Bins(first, first + 4), (Bins{0, 1, 0, 0}));

    // The second measurement's begin takes a fresh buffer; the late hit is in neither.
    ASSERT_EQ(zt_tdc_start_measure2(dd, 10), 0);
    ASSERT_TRUE(done.wait_for(2));
    EXPECT_EQ(Bins(first, first + 4), (Bins{0, 1, 0, 0}));
    void* next = nullptr;
    ASSERT_GE(zt_pipe_read2(dd, pd, &next, testwait::kHangMs), 0);
    const auto* second = static_cast<const std::uint32_t*>(next);
    EXPECT_EQ(Bins(second, second + 4), (Bins{0, 1, 0, 0}));
    EXPECT_EQ(h.release(), 0);
}

TEST_F(CapiExposureBeginThreads, TheLateWordIsInNeitherMeasurementOfTheEventStream) {
    Handle h(open("Statistics_to_flow=1\n"));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    ASSERT_EQ(zt_tdc_pipe_open2(dd, 1 << 16, nullptr, nullptr), 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    for (std::size_t m = 1; m <= 2; ++m) {
        ASSERT_EQ(zt_tdc_start_measure2(dd, 10), 0);
        ASSERT_TRUE(done.wait_for(m));
    }
    // Every word read, each statistics block skipped (the -5 word stands for it).
    std::vector<unsigned char> bytes(1 << 16);
    const std::int64_t n = zt_tdc_pipe_read2(dd, bytes.data(), bytes.size(), 2000);
    ASSERT_GT(n, 0);
    bytes.resize(static_cast<std::size_t>(n));
    const auto all = words32(bytes);
    constexpr std::uint32_t kBegin = 0xFFFFFFFCu, kStatistics = 0xFFFFFFFBu;
    std::vector<std::uint32_t> words;
    for (std::size_t k = 0; k < all.size(); ++k) {
        words.push_back(all[k]);
        if (all[k] == kStatistics) k += sizeof(statistics_t) / 4;
    }
    EXPECT_EQ(words, (std::vector<std::uint32_t>{kBegin, 1, kStatistics, kBegin, 1, kStatistics}));
    EXPECT_EQ(h.release(), 0);
}

#ifdef ZT_HAVE_FP_STANDIN

// Each test on a virtual TDC board of its own: once its device is released, no handle on the
// board is left open.
class CapiBoardPipesThreads : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(fpsim_live_handles(), 0);
        fpsim_reset();
    }
    // The ini file of the device on the board named `serial`.
    std::string board(const char* serial) { return capitest::virtual_tdc_board(dir, serial); }
    // Sends the board named `serial` a begin and `hits`, and an end after them when `end`.
    static void send(const char* serial, const std::vector<std::uint32_t>& hits, bool end) {
        streamgen::StreamBuilder s;
        s.begin();
        for (const std::uint32_t w : hits) s.data(w);
        if (end) s.end();
        const auto bytes = s.bytes();
        fpsim_push_fifo(serial, bytes.data(), bytes.size());
    }

    TempDir dir;
};

// A board lost during a measurement: the words decoded before the loss are still read, then
// the stream answers -90.
TEST_F(CapiBoardPipesThreads, AfterALossTheQueuedWordsAreReadThenMinus90) {
    constexpr const char* kSerial = "VB-J16";
    Handle h(zt_tdc_init_inifile(board(kSerial).c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    zt_tdc_format f{};
    ASSERT_EQ(zt_tdc_get_format2(dd, &f), 0);
    ASSERT_EQ(f.total_bits_length, 32);
    ASSERT_EQ(f.channel_offset, kChannelOffset);

    // The stream is exactly as large as the words sent, so its 99 % callback says they
    // have all arrived.
    struct Flag {
        mt2::EndingMutex m;
        std::condition_variable cv;
        bool set = false;
    } full;
    const zt_PipeCbf cb2{[](void* p) {
                             auto* fl = static_cast<Flag*>(p);
                             std::lock_guard<std::mutex> l(fl->m);
                             fl->set = true;
                             fl->cv.notify_all();
                         },
                         &full};
    constexpr std::size_t kWords = 128;
    ASSERT_EQ(zt_tdc_pipe_open2(dd, kWords * 4, nullptr, &cb2), 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_start_measure2(dd, 60000), 0);
    std::vector<std::uint32_t> sent;
    for (std::uint32_t k = 0; k < kWords; ++k) sent.push_back(hit(k % 3, 1000 + 17 * k));
    send(kSerial, sent, false);
    {
        std::unique_lock<std::mutex> l(full.m);
        ASSERT_TRUE(full.cv.wait_for(l, testwait::kHang, [&] { return full.set; }));
    }
    fpsim_unplug(kSerial);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(done.get(), std::vector<int>{-90});

    std::vector<unsigned char> got(2 * kWords * 4);
    const std::int64_t n = zt_tdc_pipe_read2(dd, got.data(), got.size(), 2000);
    ASSERT_EQ(n, static_cast<std::int64_t>(kWords * 4));
    got.resize(kWords * 4);
    EXPECT_EQ(words32(got), sent);
    EXPECT_EQ(zt_tdc_pipe_read2(dd, got.data(), got.size(), 2000), -90);
    EXPECT_EQ(zt_tdc_pipe_close2(dd), 0);
    EXPECT_EQ(h.release(), 0);
}

// A measurement on a board runs until the board sends its end: meanwhile no pipe opens, while
// the event stream may open and sees the rest of the measurement.
TEST_F(CapiBoardPipesThreads, PipesOpenOnlyWhileIdle) {
    constexpr const char* kSerial = "VB-J16B";
    Handle h(zt_tdc_init_inifile(board(kSerial).c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_start_measure2(dd, 60000), 0);
    int status = -1;
    ASSERT_EQ(zt_tdc_get_status2(dd, &status), 0);
    ASSERT_EQ(status, 0);
    zt_pipe_tdc_histo_params_t p{};
    p.bitsize = BS32;
    p.channel = 0xFFFFFFFFu;
    p.size = 16;
    EXPECT_EQ(zt_pipe_open2(dd, TDC_HISTO, &p), kBusy);
    ASSERT_EQ(zt_tdc_pipe_open2(dd, 4096, nullptr, nullptr), 0);

    std::vector<std::uint32_t> sent;
    for (std::uint32_t k = 0; k < 50; ++k) sent.push_back(hit(k % 4, 500 + k));
    send(kSerial, sent, true);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(done.get(), std::vector<int>{1});
    ASSERT_EQ(zt_tdc_get_status2(dd, &status), 0);
    EXPECT_EQ(status, 1);
    std::int64_t last = 0;
    EXPECT_EQ(words32(read_stream(dd, sent.size() * 4, &last)), sent);
    const int pipe = zt_pipe_open2(dd, TDC_HISTO, &p);
    EXPECT_GE(pipe, 0);
    EXPECT_EQ(zt_pipe_close2(dd, pipe), 0);
    EXPECT_EQ(h.release(), 0);
}

// A board's statistics block is 64 values, whatever their form: values that look like the
// sub-device sign must not swallow the end sign after the block, or the measurement never ends.
TEST_F(CapiBoardPipesThreads, StatisticsValuesShapedLikeSignsEndTheExposure) {
    constexpr const char* kSerial = "VB-J16C";
    Handle h(zt_tdc_init_inifile(board(kSerial).c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_pipe_open2(dd, 1 << 16, nullptr, nullptr), 0);
    for (int measurement = 0; measurement < 2; ++measurement) {
        SCOPED_TRACE(measurement);
        ASSERT_EQ(zt_tdc_start_measure2(dd, 60000), 0);
        std::uint32_t values[64];
        for (std::uint32_t k = 0; k < 64; ++k) values[k] = k;
        values[10] = values[62] = values[63] = 0xFFFFFFF2u;  // the last one just before the end sign
        streamgen::StreamBuilder s;
        s.begin();
        for (std::uint32_t k = 0; k < 20; ++k) s.data(hit(k % 4, 700 + k));
        s.stats(values);
        s.end();
        const auto bytes = s.bytes();
        fpsim_push_fifo(kSerial, bytes.data(), bytes.size());
        ASSERT_TRUE(done.wait_for(static_cast<std::size_t>(measurement) + 1));
        EXPECT_EQ(done.last(), 1);
    }
    EXPECT_EQ(zt_tdc_pipe_close2(dd), 0);
    EXPECT_EQ(h.release(), 0);
}

#endif  // ZT_HAVE_FP_STANDIN

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// A simulated 2D delay-line detector fed with sum/difference words: dif1 in bits 0..9, dif2
// in 10..19 and the time sum in 20..31 (the device's default layout). With the default
// aperture the device centres the 10-bit differences (-512) and moves them to the detector's
// middle (+4096): an event lies at (dif1 + 3584, dif2 + 3584) and at time sum.

struct DldEvent {
    std::uint32_t dif1, dif2, sum;
};

std::string dld_stream(const std::vector<DldEvent>& events, bool with_end) {
    streamgen::Layout l;
    l.dif1 = {0, 10};
    l.dif2 = {10, 10};
    l.sum = {20, 12};
    streamgen::StreamBuilder s;
    s.begin();
    for (std::size_t k = 0; k < events.size(); ++k) {
        s.dif(l, events[k].dif1, events[k].dif2, events[k].sum);
        if (k % 400 == 399) s.millis();
    }
    if (with_end) s.end();
    return s.hex_text();
}

class CapiDldPipesThreads : public ::testing::Test {
protected:
    static constexpr std::uint32_t kCentre = 512, kOrigin = 4096 - kCentre, kSide = 256, kBin = 2, kTimes = 1500;

    void SetUp() override {
        std::uint32_t r = 12345;
        auto next = [&r] { return r = r * 1103515245u + 12345u, (r >> 8) & 0x3FFu; };
        for (int k = 0; k < 2000; ++k) events.push_back({next(), next(), next() % 2048u});
        dir.write("sim.txt", dld_stream(events, true));
        dir.write("device.ini", sim_ini("2DDLD", dir.file("sim.txt")));
    }

    // An xy image of kSide x kSide pixels of kBin x kBin positions from position kOrigin on
    // both axes (the offset counts binned pixels), times below kTimes.
    static zt_pipe_dld_image_xy_params_t image_params() {
        zt_pipe_dld_image_xy_params_t p{};
        p.bitsize = BS32;
        p.channel = -1;
        p.binning = {kBin, kBin, 1};
        p.roi.size = {kSide, kSide, kTimes};
        p.roi.offset = {kOrigin / kBin, kOrigin / kBin, 0};
        return p;
    }

    std::vector<std::uint32_t> expected_image() const {
        std::vector<std::uint32_t> img(kSide * kSide, 0);
        for (const DldEvent& e : events) {
            if (e.sum >= kTimes) continue;
            const std::uint32_t x = e.dif1 / kBin, y = e.dif2 / kBin;
            if (x < kSide && y < kSide) ++img[y * kSide + x];
        }
        return img;
    }

    TempDir dir;
    std::vector<DldEvent> events;
};

TEST_F(CapiDldPipesThreads, AnXyImageAndTheEventStreamShowTheGeneratedPositions) {
    Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    zt_tdc_format f{};
    ASSERT_EQ(zt_tdc_get_format2(dd, &f), 0);
    ASSERT_EQ(f.total_bits_length, 32);
    ASSERT_EQ(f.time_data_length, 0);
    ASSERT_EQ(f.dif1_length, 10);
    ASSERT_EQ(f.dif2_length, 10);
    ASSERT_GE(f.sum_length, 11);
    ASSERT_EQ(f.flow_flags, 0);

    const zt_pipe_dld_image_xy_params_t p = image_params();
    const int image = zt_pipe_open2(dd, DLD_IMAGE_XY, &p);
    ASSERT_GE(image, 0);
    ASSERT_EQ(zt_tdc_pipe_open2(dd, 1 << 20, nullptr, nullptr), 0);
    // The callbacks run on the decoding thread; the completion callback comes after them.
    std::vector<zt_dld_event_t> seen;
    zt_pipe_callbacks cbs{};
    cbs.priv = &seen;
    cbs.dld_event = [](void* priv, const zt_dld_event_t* e, std::uint64_t n) {
        static_cast<std::vector<zt_dld_event_t>*>(priv)->insert(static_cast<std::vector<zt_dld_event_t>*>(priv)->end(),
                                                                 e, e + n);
    };
    const zt_pipe_callback_params_t cp{&cbs};
    const int callbacks = zt_pipe_open2(dd, USER_CALLBACKS, &cp);
    ASSERT_GE(callbacks, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_start_measure2(dd, 10), 0);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(done.get().back(), 1);
    EXPECT_EQ(zt_pipe_close2(dd, callbacks), 0);
    ASSERT_EQ(seen.size(), events.size());
    for (std::size_t k = 0; k < events.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(seen[k].x, events[k].dif1 + kOrigin);
        EXPECT_EQ(seen[k].y, events[k].dif2 + kOrigin);
        EXPECT_EQ(seen[k].time, events[k].sum);
        if (HasFailure()) break;
    }

    void* buf = nullptr;
    ASSERT_GE(zt_pipe_read2(dd, image, &buf, testwait::kHangMs), 0);
    ASSERT_NE(buf, nullptr);
    const auto* px = static_cast<const std::uint32_t*>(buf);
    const std::vector<std::uint32_t> want = expected_image();
    std::uint64_t counted = 0;
    for (std::uint32_t v : want) counted += v;
    ASSERT_GT(counted, 200u);  // the roi holds a fair share of the events
    EXPECT_EQ(std::vector<std::uint32_t>(px, px + want.size()), want);

    // The stream carries every event, centred and cut to the output fields.
    std::int64_t last = 0;
    const auto got = read_stream(dd, events.size() * 4, &last);
    EXPECT_EQ(last, 0);
    std::vector<std::uint32_t> words;
    for (const DldEvent& e : events)
        words.push_back(((e.dif1 - kCentre) & 0x3FFu) << f.dif1_offset | ((e.dif2 - kCentre) & 0x3FFu) << f.dif2_offset |
                        e.sum << f.sum_offset);
    EXPECT_EQ(words32(got), words);

    EXPECT_EQ(zt_pipe_close2(dd, image), 0);
    EXPECT_EQ(zt_pipe_read2(dd, image, &buf, 0), kNotOpen);
    EXPECT_EQ(zt_pipe_close2(dd, image), 0);  // a closed handle names no pipe: nothing to close
    EXPECT_EQ(zt_tdc_pipe_close2(dd), 0);
    EXPECT_EQ(h.release(), 0);
}

}  // namespace
