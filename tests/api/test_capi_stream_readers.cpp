// Two application threads reading one event byte stream while measurements fill it, through the
// public header alone: each read either brings bytes or waits out its whole time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/stream_gen.h"
#include "ztTDC.h"

namespace {

using namespace std::chrono_literals;
using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

constexpr unsigned kHits = 20000;
constexpr unsigned kMeasurements = 5;
constexpr unsigned kTimeoutMs = 20;

// What one reader saw: the bytes it got and the reads that came back empty-handed clearly
// before their time-out (half of it: a slow machine only makes a wait longer).
struct ReaderTally {
    std::uint64_t bytes = 0;
    unsigned reads = 0;
    unsigned early_empty = 0;
    std::int64_t first_early_answer = 1;
};

// Reads until all `expected` bytes have arrived over both readers, or the stream is closed.
ReaderTally read_until(int dd, std::atomic<std::uint64_t>& arrived, std::uint64_t expected) {
    ReaderTally t;
    std::vector<unsigned char> buf(1 << 16);  // long reads copy outside the stream's lock
    while (arrived.load() < expected) {
        const auto start = std::chrono::steady_clock::now();
        const std::int64_t n = zt_tdc_pipe_read2(dd, buf.data(), buf.size(), kTimeoutMs);
        const auto waited = std::chrono::steady_clock::now() - start;
        ++t.reads;
        if (n > 0) {
            t.bytes += static_cast<std::uint64_t>(n);
            arrived += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == -10) break;
        if ((n == 0 || n == -17) && waited < std::chrono::milliseconds(kTimeoutMs / 2)) {
            if (t.early_empty++ == 0) t.first_early_answer = n;
        }
    }
    return t;
}

TEST(CapiStreamReadersThreads, NoReadComesBackEmptyBeforeItsTimeOut) {
    TempDir dir;
    streamgen::StreamBuilder s;
    s.begin();
    for (std::uint32_t k = 0; k < kHits; ++k) s.data((k % 4) << 28 | (k * 7919u) % 100000u);
    s.end();
    dir.write("sim.txt", s.hex_text());
    const std::string ini = capitest::simulated_tdc_ini(dir, dir.file("sim.txt"));
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    zt_tdc_format f{};
    ASSERT_EQ(zt_tdc_get_format2(dd, &f), 0);
    ASSERT_EQ(f.total_bits_length, 32);
    ASSERT_EQ(f.flow_flags, 0);  // event words only: the byte count is known
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_pipe_open2(dd, 1 << 20, nullptr, nullptr), 0);

    const std::uint64_t expected = std::uint64_t{kMeasurements} * kHits * 4;
    std::atomic<std::uint64_t> arrived{0};
    auto first = std::async(std::launch::async, [&] { return read_until(dd, arrived, expected); });
    auto second = std::async(std::launch::async, [&] { return read_until(dd, arrived, expected); });
    // Whatever check fails, the stream is closed before the readers are waited for: a read still
    // waiting then ends with -10.
    struct CloseFirst {
        int dd;
        ~CloseFirst() { zt_tdc_pipe_close2(dd); }
    } close_first{dd};
    for (unsigned m = 1; m <= kMeasurements; ++m) {
        ASSERT_EQ(zt_tdc_start_measure2(dd, 10), 0);
        ASSERT_TRUE(done.wait_for(m));
    }
    const bool drained = first.wait_for(testwait::kHang) == std::future_status::ready &&
                         second.wait_for(testwait::kHang) == std::future_status::ready;
    ASSERT_TRUE(drained) << arrived.load() << " of " << expected << " bytes arrived";

    const ReaderTally a = first.get(), b = second.get();
    EXPECT_EQ(a.bytes + b.bytes, expected);
    EXPECT_EQ(a.early_empty + b.early_empty, 0u)
        << "of " << a.reads + b.reads << " reads; the first answered " << a.first_early_answer << " and "
        << b.first_early_answer;
    EXPECT_EQ(h.release(), 0);
}

}  // namespace
