// A recorded file replayed measurement after measurement, as a user testing an acquisition
// program against it sees it through the public header: each start of N exposures gets the
// file's next N exposures, continuing where the last measurement stopped, whatever the reader
// pipe's size and the pipeline; and the board agrees with the decoding on whether a file has
// ends at all, so a file whose words of an end's form are values still completes at its timer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/sim_device.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using capitest::hit;
using capitest::SimSetup;
using capitest::write_sim;
using testcap::TempDir;

constexpr unsigned kBins = 256;
constexpr std::uint32_t kBegin = 0xFFFFFFFCu, kEnd = 0xFFFFFFF0u;

// The hit time of each exposure's histogram, in the order the exposures are handed over;
// -1 for a histogram without exactly one hit, -2 when none came.
std::vector<int> exposure_times(int dd, int pipe, int exposures) {
    std::vector<int> times;
    for (int k = 0; k < exposures; ++k) {
        void* buf = nullptr;
        if (zt_pipe_read2(dd, pipe, &buf, testwait::kHangMs) < 0 || buf == nullptr) {
            times.push_back(-2);
            continue;
        }
        const auto* bins = static_cast<const std::uint32_t*>(buf);
        int time = -1, hits = 0;
        for (unsigned t = 0; t < kBins; ++t) {
            hits += static_cast<int>(bins[t]);
            if (bins[t]) time = static_cast<int>(t);
        }
        times.push_back(hits == 1 ? time : -1);
    }
    return times;
}

struct ReplayCase {
    int dp_type;
    long reader_pipe;
};

class CapiReplayThreads : public ::testing::TestWithParam<ReplayCase> {
protected:
    TempDir work;
    testcap::ScopedCwd cwd{work.path()};
};

// Iterations 2 over a file of three exposures (hits at 100, 101, 102), four starts.
TEST_P(CapiReplayThreads, EachStartContinuesWhereTheLastMeasurementStopped) {
    SimSetup s;
    s.dp_type = GetParam().dp_type;
    s.reader_pipe_size = GetParam().reader_pipe;
    s.iterations = 2;
    const std::string ini = write_sim(work, s,
                                         {kBegin, hit(0, 100), kEnd, kBegin, hit(0, 101), kEnd, kBegin, hit(0, 102), kEnd});
    Completions done;  // outlives the device, whose callbacks write into it
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    ASSERT_GE(h.dd, 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    const int pipe = capitest::histogram_pipe(h.dd, kBins);
    ASSERT_GE(pipe, 0);
    std::vector<int> times;
    for (std::size_t m = 1; m <= 4; ++m) {
        SCOPED_TRACE(m);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
        ASSERT_TRUE(done.wait_for(m)) << "the measurement never completed";
        const std::vector<int> got = exposure_times(h.dd, pipe, 2);
        times.insert(times.end(), got.begin(), got.end());
    }
    EXPECT_EQ(times, (std::vector<int>{100, 101, 102, 100, 101, 102, 100, 101}));
    EXPECT_EQ(done.get(), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(zt_pipe_close2(h.dd, pipe), 0);
    EXPECT_EQ(h.release(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pipelines, CapiReplayThreads,
                         ::testing::Values(ReplayCase{0, 65536}, ReplayCase{0, 134217728}, ReplayCase{1, 65536},
                                           ReplayCase{1, 134217728}),
                         [](const ::testing::TestParamInfo<ReplayCase>& i) {
                             return "dpType" + std::to_string(i.param.dp_type) + "_pipe" +
                                    std::to_string(i.param.reader_pipe);
                         });

// Files whose words of an end's form are values (or fillers) for the decoding: the board must
// read them so too, so a file without ends has its exposures ended by the timer, and one whose
// only end is the one the decoding supplies after a block is framed at that end.
TEST(CapiReplayEndsThreads, AFileWhoseEndFormsAreValuesCompletesInBothPipelines) {
    std::vector<std::uint32_t> ram = {kBegin, hit(0, 100), 0xFFFFFFFDu};
    for (std::uint32_t k = 0; k < 2048; ++k) ram.push_back(k == 5 ? kEnd : k);
    struct Row {
        const char* name;
        std::string det_type;
        std::string sections;
        std::vector<std::uint32_t> words;
        std::vector<int> dp_types;
        std::function<void(int)> set_up = [](int) {};
    };
    const Row rows[] = {
        {"new signs: the old end sign is a filler", "TDC", "NewSigns=YES\n",
         {kBegin, hit(0, 100), 0xFFFFFFFFu, hit(0, 101)}, {0, 1}},
        {"a FLIM line's duration of an end's form", "FLIM", "NewSigns=YES\n[FLIM]\nPixelTriggerMode=2\n",
         {kBegin, 0xFFFFFFF7u, kEnd, hit(0, 100)}, {0, 1},
         [](int dd) { EXPECT_EQ(zt_tdc_set_flim_scanner2(dd, 0, 4, 4, 0, 2, nullptr), 0); }},
        {"a camera frame value of an end's form", "SRM", "NewSigns=YES\n",
         {kBegin, 0xFFFFFFF6u, kEnd, 5, 0xFFFFFFF8u, 7, kEnd}, {0, 1}},
        {"a RAM value of an end's form, the block followed by the next exposure's begin", "TDC", "", ram, {0, 1}},
    };
    for (const Row& r : rows) {
        for (const int dp : r.dp_types) {
            SCOPED_TRACE(std::string(r.name) + ", dpType " + std::to_string(dp));
            TempDir dir;
            testcap::ScopedCwd cwd(dir.path());
            SimSetup s;
            s.det_type = r.det_type;
            s.dp_type = dp;
            s.tdc = r.sections;
            // A small reader pipe: these files replay at the board's full rate for the whole
            // measurement time, and the measurement completes only once the decoding took it all.
            s.reader_pipe_size = 65536;
            Completions done;  // outlives the device, whose callbacks write into it
            Handle h(zt_tdc_init_inifile(write_sim(dir, s, r.words).c_str()));
            ASSERT_GE(h.dd, 0);
            r.set_up(h.dd);
            ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
            for (std::size_t m = 1; m <= 2; ++m) {
                ASSERT_EQ(zt_tdc_start_measure2(h.dd, 100), 0);
                ASSERT_TRUE(done.wait_for(m)) << "measurement " << m << " never completed";
            }
            EXPECT_EQ(done.get(), (std::vector<int>{1, 1}));
            EXPECT_EQ(h.release(), 0);
        }
    }
}

}  // namespace
