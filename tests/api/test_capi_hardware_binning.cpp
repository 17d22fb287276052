// The hardware binning a user's program sets between two measurements, through the public
// header: a simulated delay-line detector replays one exposure per measurement with each
// decoding pipeline, and the second measurement's positions must be those of the new binning,
// the same in every pipeline.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/capture.h"
#include "support/sim_device.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using capitest::Handle;
using capitest::SimSetup;
using capitest::write_sim;
using testcap::TempDir;

using Position = std::pair<std::int32_t, std::int32_t>;

// The positions of the DLD events each measurement delivered, and its completions.
class Positions {
public:
    int open(int dd) {
        zt_pipe_callbacks cbs{};
        cbs.priv = this;
        cbs.dld_event = [](void* p, const zt_dld_event_t* e, std::uint64_t n) {
            auto* self = static_cast<Positions*>(p);
            std::lock_guard<std::mutex> l(self->m_);
            for (std::uint64_t i = 0; i < n; ++i) self->got_.emplace_back(e[i].x, e[i].y);
        };
        zt_pipe_callback_params_t params{&cbs};
        const int pd = zt_pipe_open2(dd, USER_CALLBACKS, &params);
        if (pd < 0) return pd;
        return zt_tdc_set_complete_callback2(dd, this, [](void* p, int) {
            auto* self = static_cast<Positions*>(p);
            {
                std::lock_guard<std::mutex> l(self->m_);
                ++self->completed_;
            }
            self->cv_.notify_all();
        });
    }
    // Runs one measurement to its completion; answers the positions it delivered.
    std::vector<Position> measure(int dd) {
        int before;
        {
            std::lock_guard<std::mutex> l(m_);
            got_.clear();
            before = completed_;
        }
        EXPECT_EQ(zt_tdc_start_measure2(dd, 3600000), 0);
        std::unique_lock<std::mutex> l(m_);
        EXPECT_TRUE(cv_.wait_for(l, testwait::kHang, [&] { return completed_ > before; }));
        return got_;
    }

private:
    mt2::EndingMutex m_;
    std::condition_variable cv_;
    std::vector<Position> got_;
    int completed_ = 0;
};

struct BinningCase {
    const char* name;
    std::string dld_lines;
    std::vector<std::uint32_t> words;  // one exposure
    // Positions found in raw hits are binned whole; the board bins sum-and-difference words
    // itself, and the decoding bins only the window offset it adds.
    bool halved;
};

constexpr std::uint32_t kBegin = 0xFFFFFFFCu, kEnd = 0xFFFFFFFFu;

// Raw hits: the four ends of one event on channels 0 to 3 (channel in bits 28 to 31).
std::vector<std::uint32_t> raw_exposure() {
    std::vector<std::uint32_t> w{kBegin};
    for (std::uint32_t k = 0; k < 4; ++k) {
        const std::uint32_t t[4] = {20000 + 40 * k, 20300, 20100 + 25 * k, 20200};
        for (std::uint32_t c = 0; c < 4; ++c) w.push_back(c << 28 | t[c]);
    }
    w.push_back(kEnd);
    return w;
}

// The same hits in a stream that shows no begin sign: an exposure opens at the start and after
// each end.
std::vector<std::uint32_t> raw_exposure_without_begin() {
    std::vector<std::uint32_t> w = raw_exposure();
    w.erase(w.begin());
    return w;
}

// Sum-and-difference words of SD format 0: dif1 in bits 0 to 8, dif2 in 9 to 17, the sum above.
std::vector<std::uint32_t> dif_exposure() {
    std::vector<std::uint32_t> w{kBegin};
    for (std::uint32_t k = 0; k < 4; ++k) w.push_back((100 + 37 * k) | (60 + 51 * k) << 9 | (1000 + k) << 18);
    w.push_back(kEnd);
    return w;
}

class CapiHardwareBinningThreads : public ::testing::Test {
protected:
    TempDir work;
    testcap::ScopedCwd cwd{work.path()};
};

// Measurement 1 at the initial binning, then zt_dld_set_hardware_binning(1, 1, 0) while the
// device is idle, then measurement 2: with every pipeline (the built-in loop, the configurable
// one, the 2D detector loop), measurement 2 has the positions of the new binning, the same in
// all, whether a begin sign opens its exposure or the start.
TEST_F(CapiHardwareBinningThreads, ABinningSetBetweenMeasurementsReachesTheNextOne) {
    const BinningCase cases[] = {
        {"raw hits", "SD_Format=-1\nMultiHitDepth=0\n", raw_exposure(), true},
        {"raw hits without a begin sign", "SD_Format=-1\nMultiHitDepth=0\n", raw_exposure_without_begin(), true},
        {"sum and difference words", "SD_Format=0\nMultiHitDepth=0\n", dif_exposure(), false},
    };
    for (const BinningCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Position> first[3], second[3];
        for (int dp_type = 0; dp_type < 3; ++dp_type) {
            SCOPED_TRACE("dpType " + std::to_string(dp_type));
            TempDir dir;
            SimSetup s;
            s.det_type = "2DDLD";
            s.dp_type = dp_type;
            s.dev_class = 0;
            s.dld = c.dld_lines;
            Positions positions;  // outlives the device, whose callbacks write into it
            Handle h(zt_tdc_init_inifile(write_sim(dir, s, c.words).c_str()));
            ASSERT_GE(h.dd, 0);
            ASSERT_EQ(positions.open(h.dd), 0);
            first[dp_type] = positions.measure(h.dd);
            const zt3du_t halved{1, 1, 0};
            ASSERT_EQ(zt_dld_set_hardware_binning(h.dd, &halved), 0);
            second[dp_type] = positions.measure(h.dd);
            ASSERT_EQ(first[dp_type].size(), 4u);
            ASSERT_EQ(second[dp_type].size(), 4u);
            for (std::size_t k = 0; k < 4; ++k) {
                const Position& a = first[dp_type][k];
                const Position& b = second[dp_type][k];
                EXPECT_NE(a, b) << k;
                if (c.halved) {
                    EXPECT_EQ(b, Position(a.first >> 1, a.second >> 1)) << k;
                }
            }
        }
        for (int dp_type = 1; dp_type < 3; ++dp_type) {
            EXPECT_EQ(first[0], first[dp_type]) << dp_type;
            EXPECT_EQ(second[0], second[dp_type]) << dp_type;
        }
    }
}

}  // namespace
