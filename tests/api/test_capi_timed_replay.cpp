// A simulated recording whose exposures the decoding never ends, seen from a user's program:
// the board's timer (or an interrupt) ends them. The board replays the file as fast as the
// reader reads it, far ahead of the decoding, so the end falls where the decoding stands: a
// short measurement completes soon after its time or its interrupt, and what the reader read
// ahead never becomes frames the pipes keep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/sim_device.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

// Holds the decoding in the measurement's first start of measure until released, so that the
// reader fills its pipe with passes of the file meanwhile.
struct Hold {
    std::atomic<bool> held{true};
    std::atomic<bool> holding{false};
    static void som(void* p) {
        auto* h = static_cast<Hold*>(p);
        if (!h->held.load()) return;
        h->holding.store(true);
        while (h->held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        h->holding.store(false);
    }
};

// Reads the camera-frame pipe as a user's program does, counting the frames.
struct FrameReader {
    FrameReader(int dd, int pipe)
        : thread([this, dd, pipe] {
              void* buf = nullptr;
              while (!stop.load()) {
                  const int rc = zt_pipe_read2(dd, pipe, &buf, 20);
                  if (rc >= 0) frames.fetch_add(1);
                  else if (rc != -17) break;
              }
          }) {}
    ~FrameReader() {
        stop.store(true);
        thread.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    std::thread thread;
};

class CapiTimedReplayThreads : public ::testing::Test {
protected:
    TempDir work;
    testcap::ScopedCwd cwd{work.path()};
};

// A camera exposure of one frame that the camera loop never ends: its end is an old-style sign,
// which the camera reads as empty. A reader pipe of 32 MiB holds nearly a million passes of it.
TEST_F(CapiTimedReplayThreads, AnEndlessCameraFileEndsWhereTheDecodingStands) {
    const std::string file = capitest::hex_words(
        {0xFFFFFFFCu, 0xFFFFFFF6u, 0x00000001u, 0xFFFFFFF7u, 0x01020304u, 0xFFFFFFF9u, 0xFFFFFFF8u, 0x00000001u,
         0xFFFFFFFFu});
    const auto limit = std::chrono::seconds(20 * testwait::kSlowBuild);
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "10 ms");
        TempDir dir;
        dir.write("sim.txt", file);
        dir.write("device.ini", "[device]\ndev_count=1\ndet_type=SRM\n[control]\nSimulation=YES\n"
                                "ReaderPipeSize=33554432\ndpType=0\niterations=1\n[TDC]\nSimulationDataFile=" +
                                    dir.file("sim.txt") + "\n");
        Hold hold;
        Completions done;
        Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
        ASSERT_GE(h.dd, 0);
        const int frames_pipe = zt_pipe_open2(h.dd, CAM_FRAMES, nullptr);
        ASSERT_GE(frames_pipe, 0);
        zt_pipe_callbacks cbs{};
        cbs.priv = &hold;
        cbs.start_of_measure = &Hold::som;
        zt_pipe_callback_params_t params{&cbs};
        ASSERT_GE(zt_pipe_open2(h.dd, USER_CALLBACKS, &params), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        {
            FrameReader reader(h.dd, frames_pipe);
            ASSERT_EQ(zt_tdc_start_measure2(h.dd, interrupted ? 3600000 : 10), 0);
            ASSERT_TRUE(testwait::eventually([&] { return hold.holding.load(); }, limit));
            // The reader fills its pipe while the decoding holds.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            hold.held.store(false);
            if (interrupted) {
                // Three frames: the decoding has found the file without ends (two passes) and told
                // the control thread before the interrupt reaches it.
                ASSERT_TRUE(testwait::eventually([&] { return reader.frames.load() >= 3; }, limit));
                ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
            }
            ASSERT_TRUE(testwait::eventually([&] { return !done.get().empty(); }, limit))
                << "no completion; " << reader.frames.load() << " frames so far";
            EXPECT_EQ(done.get().front(), interrupted ? ZT_COMPLETE_INTERRUPTED : ZT_COMPLETE_FINISHED);
            // Far fewer frames than the passes read ahead: only those the decoding made before
            // the end.
            EXPECT_LT(reader.frames.load(), 10000);
        }
        // The next measurement takes the file again, and ends as soon.
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
        ASSERT_TRUE(testwait::eventually([&] { return done.get().size() >= 2; }, limit));
        EXPECT_EQ(h.release(), 0);
    }
}

}  // namespace
