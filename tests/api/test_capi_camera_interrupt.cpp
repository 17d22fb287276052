// An interrupt of a long camera measurement as an acquisition program meets it: a simulated
// camera replays small frames, the board has read ahead of the decoding, and the measurement is
// interrupted at its start. Whether the program reads the camera-frame pipe meanwhile, only
// after the completion, or has none, the completion comes within a bound a hang exceeds, and
// the frames queued meanwhile are what the recording holds, not megabytes each.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/stream_gen.h"
#include "support/wait.h"
#include "udps/CamFrameEvent.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

// Six exposures, each one 8 x 2 frame.
std::string six_small_exposures() {
    streamgen::StreamBuilder s(32);
    for (std::uint32_t e = 0; e < 6; ++e) {
        s.word(0xFFFFFFFCu).word(0xFFFFFFF6u).word(e);
        s.word(0x04030201u).word(0x08070605u).word(0xFFFFFFF9u);
        s.word(0xFFFFFFF7u).word(0x04030201u).word(0x08070605u).word(0xFFFFFFF9u);
        s.word(0xFFFFFFF8u).word(100 + e).word(0xFFFFFFF0u);
    }
    return s.hex_text();
}

enum class FramesPipe { kNone, kReadAfter, kReadByAThread };

struct Exposures {
    std::atomic<int> ended{0};
};

class CapiCameraInterruptThreads : public ::testing::TestWithParam<FramesPipe> {};

TEST_P(CapiCameraInterruptThreads, AnInterruptWithFramesQueuedCompletesWithinItsBound) {
    const FramesPipe setup = GetParam();
    TempDir dir;
    dir.write("sim.txt", six_small_exposures());
    dir.write("device.ini", "[device]\ndev_count=1\ndev_class=0\ndet_type=SRM\n[control]\nSimulation=YES\n"
                            "iterations=65535\n[TDC]\nSimulationDataFile=" +
                                dir.file("sim.txt") + "\n");
    Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    ASSERT_GE(h.dd, 0);
    Exposures exposures;
    zt_pipe_callbacks cbs{};
    cbs.priv = &exposures;
    cbs.end_of_measure = [](void* p) { ++static_cast<Exposures*>(p)->ended; };
    const zt_pipe_callback_params_t params{&cbs};
    ASSERT_GE(zt_pipe_open2(h.dd, USER_CALLBACKS, &params), 0);
    const int frames = setup == FramesPipe::kNone ? -1 : zt_pipe_open2(h.dd, CAM_FRAMES, nullptr);
    if (setup != FramesPipe::kNone) {
        ASSERT_GE(frames, 0);
    }
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);

    // The frames' pixel bytes, and how many there were.
    std::atomic<std::uint64_t> pixel_bytes{0};
    std::atomic<int> frames_read{0};
    const auto take = [&](void* buf) {
        const auto* header = static_cast<const udps::CamFrameHeader*>(buf);
        pixel_bytes += std::uint64_t{header->width} * header->height;
        ++frames_read;
    };
    std::atomic<bool> reading{true};
    std::thread reader;
    if (setup == FramesPipe::kReadByAThread)
        reader = std::thread([&] {
            void* buf = nullptr;
            while (reading.load())
                if (zt_pipe_read2(h.dd, frames, &buf, 20) >= 0 && buf != nullptr) take(buf);
        });

    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
    // The board has read ahead of the decoding by the time its first exposure ends.
    ASSERT_TRUE(testwait::eventually([&] { return exposures.ended.load() > 0; }));
    const auto interrupted = std::chrono::steady_clock::now();
    ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
    ASSERT_TRUE(done.wait_for(1));
    const auto took = std::chrono::steady_clock::now() - interrupted;
    EXPECT_EQ(done.last(), ZT_COMPLETE_INTERRUPTED);
    // A bound only a decoding that costs far more than its words exceeds, busy machine or not.
    EXPECT_LT(took, std::chrono::seconds(10 * testwait::kSlowBuild));

    reading.store(false);
    if (reader.joinable()) reader.join();
    if (setup != FramesPipe::kNone) {
        // What the thread has not taken yet, or everything when the program reads only now.
        void* buf = nullptr;
        while (zt_pipe_read2(h.dd, frames, &buf, 0) >= 0)
            if (buf != nullptr) take(buf);
        // Each exposure's frame, the one an interrupt cut aside; each 8 x 2 pixels.
        EXPECT_GE(frames_read.load(), exposures.ended.load() - 1);
        EXPECT_LE(frames_read.load(), exposures.ended.load());
        EXPECT_EQ(pixel_bytes.load(), 16u * static_cast<std::uint64_t>(frames_read.load()));
    }
    EXPECT_EQ(h.release(), 0);
}

INSTANTIATE_TEST_SUITE_P(FramesPipes, CapiCameraInterruptThreads,
                         ::testing::Values(FramesPipe::kNone, FramesPipe::kReadAfter, FramesPipe::kReadByAThread),
                         [](const ::testing::TestParamInfo<FramesPipe>& i) {
                             switch (i.param) {
                             case FramesPipe::kNone: return std::string("NoFramesPipe");
                             case FramesPipe::kReadAfter: return std::string("ReadAfterTheCompletion");
                             case FramesPipe::kReadByAThread: return std::string("ReadByAThread");
                             }
                             return std::string("?");
                         });

}  // namespace
