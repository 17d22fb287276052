// How far a simulated board is read ahead of the decoding: what an interrupt still has to
// decode. A consumer slower than the board keeps the reader at its bound; the exposures whose
// end comes after the interrupt hold no more bytes than the header names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/sim_device.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

// What zt_tdc_interrupt2 says a simulated board is read ahead of the decoding: 64 KiB in the
// reader pipe (topped up a board's block of 512 bytes at a time) and as much again that the
// decoding took from the pipe in one read and has not decoded yet.
constexpr std::uint64_t kReadAheadBytes = 2 * (64 * 1024 + 512);
constexpr std::uint64_t kExposureBytes = 3 * 4;  // begin, one hit, end

// An end_of_measure callback that takes a while (a consumer that writes each exposure out):
// the decoding is slower than the board's replay, and the reader waits at its bound.
struct SlowEnds {
    static void eom(void* p) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
        while (std::chrono::steady_clock::now() < until) {
        }
        ++static_cast<SlowEnds*>(p)->count;
    }
    std::atomic<std::uint64_t> count{0};
};

struct Case {
    int dev_class;
    int dp_type;
};

class CapiReadAheadThreads : public ::testing::TestWithParam<Case> {};

TEST_P(CapiReadAheadThreads, AnInterruptDecodesNoMoreThanTheBoardWasReadAhead) {
    TempDir dir;
    capitest::SimSetup s;
    s.dev_class = GetParam().dev_class;
    s.dp_type = GetParam().dp_type;
    s.iterations = 65535;
    s.tdc = "NewSigns=YES\n";
    std::vector<std::uint32_t> words;
    for (std::uint32_t k = 0; k < 1000; ++k) {
        words.push_back(0xFFFFFFFCu);
        words.push_back(capitest::hit(k % 4, 0x100 + k));
        words.push_back(0xFFFFFFF0u);
    }
    Completions done;
    SlowEnds ends;
    Handle h(zt_tdc_init_inifile(capitest::write_sim(dir, s, words).c_str()));
    ASSERT_GE(h.dd, 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    ASSERT_GE(capitest::open_callbacks(h.dd, ends), 0);
    ASSERT_EQ(zt_tdc_start_measure2(h.dd, -1), 0);
    // Past the first reads: the reader has long been at its bound.
    ASSERT_TRUE(testwait::eventually([&] { return ends.count.load() >= 6000; }));
    ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
    const std::uint64_t at_interrupt = ends.count.load();
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(done.last(), ZT_COMPLETE_INTERRUPTED);
    const std::uint64_t after = ends.count.load() - at_interrupt;
    // The exposure under way at the interrupt may end at the board's end of it.
    EXPECT_LE(after, kReadAheadBytes / kExposureBytes + 1);
}

INSTANTIATE_TEST_SUITE_P(Boards, CapiReadAheadThreads,
                         ::testing::Values(Case{0, 0}, Case{0, 1}, Case{1, 0}, Case{1, 1}, Case{3, 0}, Case{3, 1}),
                         [](const auto& info) {
                             return "class" + std::to_string(info.param.dev_class) + "dpType" +
                                    std::to_string(info.param.dp_type);
                         });

}  // namespace
