// The ends of one delay-line event in streams of two sub-devices, seen from a user's program:
// raw hits of a 2D detector (every multi-hit depth), of a four-quadrant one and of a line, in the
// built-in loop, the 2D detector loop and the configurable pipeline where it decodes them. No
// event joins two sub-devices' ends or two exposures' hits, and no sub-device's begin, end or
// whole set loses the event another sub-device has under way.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/capture.h"
#include "support/sim_device.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using capitest::Handle;
using capitest::hit;
using capitest::SimSetup;
using capitest::write_sim;
using testcap::TempDir;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kSub = 0xFFFFFFF2u, kBegin = 0xFFFFFFFCu, kEnd = 0xFFFFFFF0u;

// The DLD events of one measurement, each as "s<sub-device> t<time> x<x> y<y>".
class Events {
public:
    int open(int dd) {
        zt_pipe_callbacks cbs{};
        cbs.priv = this;
        cbs.dld_event = [](void* p, const zt_dld_event_t* e, std::uint64_t n) {
            auto* self = static_cast<Events*>(p);
            std::lock_guard<std::mutex> l(self->m_);
            for (std::uint64_t i = 0; i < n; ++i) {
                char t[96];
                std::snprintf(t, sizeof t, "s%u t%llu x%u y%u", e[i].subdevice,
                              static_cast<unsigned long long>(e[i].time), e[i].x, e[i].y);
                self->got_.emplace_back(t);
            }
        };
        zt_pipe_callback_params_t params{&cbs};
        const int pd = zt_pipe_open2(dd, USER_CALLBACKS, &params);
        if (pd < 0) return pd;
        return zt_tdc_set_complete_callback2(dd, this, [](void* p, int) {
            auto* self = static_cast<Events*>(p);
            {
                std::lock_guard<std::mutex> l(self->m_);
                ++self->completed_;
            }
            self->cv_.notify_all();
        });
    }
    // `n`: the measurements completed on the device so far.
    bool wait_completed(int n = 1) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, testwait::kHang, [&] { return completed_ >= n; });
    }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> l(m_);
        return got_;
    }

private:
    mt2::EndingMutex m_;
    std::condition_variable cv_;
    std::vector<std::string> got_;
    int completed_ = 0;
};

// The DLD events of each of `measurements` measurements over `words`, one after the other on
// one device (each of `s.iterations` exposures).
std::vector<std::vector<std::string>> measure_each(const SimSetup& s, const Words& words, int measurements) {
    TempDir dir;
    Handle h(zt_tdc_init_inifile(write_sim(dir, s, words).c_str()));
    EXPECT_GE(h.dd, 0);
    if (h.dd < 0) return {};
    Events events;  // outlives the device, whose callbacks write into it
    EXPECT_EQ(events.open(h.dd), 0);
    std::vector<std::vector<std::string>> got;
    std::size_t before = 0;
    for (int m = 1; m <= measurements; ++m) {
        EXPECT_EQ(zt_tdc_start_measure2(h.dd, 60000), 0);
        EXPECT_TRUE(events.wait_completed(m));
        const std::vector<std::string> all = events.got();
        got.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        before = all.size();
    }
    EXPECT_EQ(h.release(), 0);
    return got;
}

// One measurement over `words`; the DLD events it delivered.
std::vector<std::string> measure(const SimSetup& s, const Words& words) {
    auto got = measure_each(s, words, 1);
    return got.empty() ? std::vector<std::string>{} : got.front();
}

Words join(std::initializer_list<Words> parts) {
    Words w;
    for (const Words& p : parts) w.insert(w.end(), p.begin(), p.end());
    return w;
}
Words sub(std::uint32_t s) { return {kSub, s}; }

// End hits of one event (X1, X2, Y1, Y2 on channels 0 to 3) at time t; the set's event is
// "t<4t + 72> x4088 y4080" with the default windows.
Words ends(std::uint32_t t, unsigned first, unsigned last) {
    const std::uint32_t at[4] = {t, t + 8, t + 24, t + 40};
    Words w;
    for (unsigned c = first; c <= last; ++c) w.push_back(hit(c, at[c]));
    return w;
}

struct Case {
    const char* name;
    Words words;
    std::vector<std::string> events;
};

// Two sub-devices' begins and ends around `body`.
Words exposure(const Words& body) {
    return join({sub(0), {kBegin}, sub(1), {kBegin}, body, sub(0), {kEnd}, sub(1), {kEnd}});
}

std::vector<Case> two_subdevice_cases() {
    return {
        // Ends 0 and 1 of sub-device 0 and ends 2 and 3 of sub-device 1: no event.
        {"halves of two sub-devices", exposure(join({sub(0), ends(5000, 0, 1), sub(1), ends(5000, 2, 3)})), {}},
        // Sub-device 1 begins while sub-device 0's set is half in: sub-device 0's set still
        // completes, and sub-device 1's own set after its begin is its event.
        {"a begin inside the other's set",
         join({sub(0), {kBegin}, ends(5000, 0, 1), sub(1), {kBegin}, sub(0), ends(5000, 2, 3), sub(1),
               ends(6000, 0, 3), sub(0), {kEnd}, sub(1), {kEnd}}),
         {"s0 t20072 x4088 y4080", "s1 t24072 x4088 y4080"}},
        // A whole set of sub-device 1 between the halves of sub-device 0's: both events.
        {"a whole set inside the other's set",
         exposure(join({sub(0), ends(5000, 0, 1), sub(1), ends(5100, 0, 3), sub(0), ends(5000, 2, 3)})),
         {"s1 t20472 x4088 y4080", "s0 t20072 x4088 y4080"}},
        // Sub-device 1 ends while sub-device 0's set is half in: sub-device 0's still completes.
        {"an end inside the other's set",
         join({sub(0), {kBegin}, sub(1), {kBegin}, ends(6000, 0, 3), sub(0), ends(5000, 0, 1), sub(1), {kEnd},
               sub(0), ends(5000, 2, 3), {kEnd}}),
         {"s1 t24072 x4088 y4080", "s0 t20072 x4088 y4080"}},
    };
}

struct Detector {
    const char* name;
    const char* det_type;
    const char* dld;
    bool chain = false;  // the configurable pipeline decodes it too (it refuses the others)
};

const Detector kDetectors[] = {
    {"2DDLD, depth 0", "2DDLD", "SD_Format=-1\nMultiHitDepth=0\n", true},
    {"2DDLD, depth 1", "2DDLD", "SD_Format=-1\nMultiHitDepth=1\n"},
    {"2DDLD, depth 2", "2DDLD", "SD_Format=-1\nMultiHitDepth=2\n"},
    {"2DDLD, depth 3", "2DDLD", "SD_Format=-1\nMultiHitDepth=3\n"},
    {"4QDLD", "4QDLD", "SD_Format=-1\n"},
    {"8SDLD, depth 2", "8SDLD", "SD_Format=-1\nMultiHitDepth=2\n"},
};

// The detectors, one a test: the tests run side by side (in shards of a sanitizer build), and
// each case is a device of its own.
class CapiSubdeviceSetsOfEachDetector : public ::testing::TestWithParam<std::size_t> {};

// Each sub-device's four ends make its event, whatever the other sub-device's signs and hits
// do in between: every multi-hit depth and the four-quadrant processor, in the built-in loop
// and the 2D detector loop, and the configurable pipeline's quad finder.
TEST_P(CapiSubdeviceSetsOfEachDetector, EachSubdevicesEndsMakeItsOwnEvents) {
    const Detector& d = kDetectors[GetParam()];
    for (const int dp_type : {0, 1, 2}) {
        if (dp_type == 1 && !d.chain) continue;
        for (const Case& c : two_subdevice_cases()) {
            SCOPED_TRACE(std::string(d.name) + ", dpType " + std::to_string(dp_type) + ": " + c.name);
            SimSetup s;
            s.det_type = d.det_type;
            s.dp_type = dp_type;
            s.tdc = "NewSigns=YES\nSubdeviceMask=3\n";
            s.dld = d.dld;
            EXPECT_EQ(measure(s, c.words), c.events);
        }
    }
}

// One sub-device, no sub-device signs: the processors find the sets they always found. A set,
// then two events whose ends interleave: depth 0, depth 1 and the four-quadrant processor keep
// the newest end of each line and find the second only; from depth 2 on the filter finds both.
TEST(CapiSubdeviceSets, OneSubdeviceGivesWhatItGave) {
    Words interleaved;
    for (unsigned c = 0; c < 4; ++c) interleaved = join({interleaved, ends(7000, c, c), ends(8000, c, c)});
    const Words words = join({{kBegin}, ends(5000, 0, 3), interleaved, {kEnd}});
    const std::vector<std::string> newest{"s0 t20072 x4088 y4080", "s0 t32072 x4088 y4080"};
    const std::vector<std::string> both{"s0 t20072 x4088 y4080", "s0 t28072 x4088 y4080", "s0 t32072 x4088 y4080"};
    struct Row {
        const Detector& d;
        const std::vector<std::string>& events;
    };
    const Row rows[] = {{kDetectors[0], newest}, {kDetectors[1], newest}, {kDetectors[2], both},
                        {kDetectors[3], both},   {kDetectors[4], newest}};
    for (const Row& r : rows) {
        for (const int dp_type : {0, 1, 2}) {
            if (dp_type == 1 && !r.d.chain) continue;
            SCOPED_TRACE(std::string(r.d.name) + ", dpType " + std::to_string(dp_type));
            SimSetup s;
            s.det_type = r.d.det_type;
            s.dp_type = dp_type;
            s.tdc = "NewSigns=YES\n";
            s.dld = r.d.dld;
            EXPECT_EQ(measure(s, words), r.events);
        }
    }
}

constexpr std::uint32_t kMillisecond = 0xFFFFFFFAu;

// A detector whose event is made of hits that a sub-device sends in two parts: `first` and
// `rest`, sent in one exposure by sub-device s, give `event[p][s]` in the pipeline dp_types[p].
struct SplitSet {
    const char* name;
    const char* det_type;
    const char* dld;
    Words first, rest;
    std::vector<int> dp_types;  // the pipelines that decode the detector with these settings
    std::vector<std::array<const char*, 2>> event;
};

std::vector<SplitSet> split_sets() {
    // Ends 0 and 1, then 2 and 3, of the set "t20072 x4088 y4080"; a line's odd end at 100 and
    // its even end at 112 (the two pipelines take the difference with opposite signs; each
    // sub-device's first line has a y of its own).
    const Words quad_first = ends(5000, 0, 1), quad_rest = ends(5000, 2, 3);
    const Words line_first{hit(1, 100)}, line_rest{hit(0, 112)};
    const std::array<const char*, 2> quad{"s0 t20072 x4088 y4080", "s1 t20072 x4088 y4080"};
    return {
        {"2DDLD, depth 0", "2DDLD", "SD_Format=-1\nMultiHitDepth=0\n", quad_first, quad_rest, {0, 1, 2},
         {quad, quad, quad}},
        {"2DDLD, depth 1", "2DDLD", "SD_Format=-1\nMultiHitDepth=1\n", quad_first, quad_rest, {0, 2}, {quad, quad}},
        {"2DDLD, depth 2", "2DDLD", "SD_Format=-1\nMultiHitDepth=2\n", quad_first, quad_rest, {0, 2}, {quad, quad}},
        {"2DDLD, depth 3", "2DDLD", "SD_Format=-1\nMultiHitDepth=3\n", quad_first, quad_rest, {0, 2}, {quad, quad}},
        {"4QDLD", "4QDLD", "SD_Format=-1\n", quad_first, quad_rest, {0, 2}, {quad, quad}},
        {"8SDLD, depth 2", "8SDLD", "SD_Format=-1\nMultiHitDepth=2\n", quad_first, quad_rest, {0, 2}, {quad, quad}},
        {"1DDLD", "1DDLD", "SD_Format=-1\n", line_first, line_rest, {0, 1},
         {{{"s0 t212 x4084 y4096", "s1 t212 x4084 y4112"}, {"s0 t212 x4108 y4096", "s1 t212 x4108 y4112"}}}},
    };
}

// How a stream carries the hits `a` of sub-device `subdevice` in its first exposure and `b` in
// its second.
struct Form {
    const char* name;
    const char* tdc;
    unsigned subdevice;
    Words (*words)(const Words& a, const Words& b);
};

const Form kForms[] = {
    // Sub-device 1 never begins: its hits come inside sub-device 0's exposures.
    {"inside the only sub-device's exposures", "NewSigns=YES\n", 1,
     [](const Words& a, const Words& b) {
         return join({sub(0), {kBegin, kMillisecond}, sub(1), a, sub(0), {kEnd}, sub(0), {kBegin, kMillisecond},
                      sub(1), b, sub(0), {kEnd}});
     }},
    // No begin signs: sub-device 1's hits come after its own end, before sub-device 0's.
    {"after its own end, without begins", "NewSigns=YES\nSubdeviceMask=3\n", 1,
     [](const Words& a, const Words& b) {
         return join({sub(1), {kEnd}, sub(1), a, sub(0), {kEnd}, sub(1), b, sub(1), {kEnd}, sub(0), {kEnd}});
     }},
    // With begins: after its own end in the first exposure, before its own begin in the second.
    {"between its own end and begin", "NewSigns=YES\nSubdeviceMask=3\n", 1,
     [](const Words& a, const Words& b) {
         return join({sub(0), {kBegin}, sub(1), {kBegin}, sub(1), {kEnd}, a, sub(0), {kEnd}, sub(0), {kBegin}, sub(1),
                      b, sub(1), {kBegin}, sub(1), {kEnd}, sub(0), {kEnd}});
     }},
    // One sub-device without sub-device signs, with begins and without: its own signs end its
    // sets, as they always did.
    {"one sub-device", "NewSigns=YES\n", 0,
     [](const Words& a, const Words& b) { return join({{kBegin}, a, {kEnd}, {kBegin}, b, {kEnd}}); }},
    {"one sub-device, without begins", "NewSigns=YES\n", 0,
     [](const Words& a, const Words& b) { return join({a, {kEnd}, b, {kEnd}}); }},
};

// Each form with its hits split over two exposures and in one exposure, detector `detector` (of
// split_sets) in each pipeline that decodes it: `check` runs one case, with `first` the events of
// the first exposure.
template <class Check>
void for_each_split_set(std::size_t detector, Check check) {
    const SplitSet d = split_sets()[detector];
    for (std::size_t p = 0; p < d.dp_types.size(); ++p) {
        for (const Form& f : kForms) {
            for (const bool split : {true, false}) {
                SCOPED_TRACE(std::string(d.name) + ", dpType " + std::to_string(d.dp_types[p]) + ", " + f.name +
                             (split ? ", split over two exposures" : ", in one exposure"));
                SimSetup s;
                s.det_type = d.det_type;
                s.dp_type = d.dp_types[p];
                s.tdc = f.tdc;
                s.dld = d.dld;
                const Words words = split ? f.words(d.first, d.rest) : f.words(join({d.first, d.rest}), {});
                const std::string event = d.event[p][f.subdevice];
                check(s, words, split ? std::vector<std::string>{} : std::vector{event});
            }
        }
    }
}

// The detectors of split_sets, one a test.
class CapiSubdeviceSetsOfEachSplitSet : public ::testing::TestWithParam<std::size_t> {};

// A set that a sub-device sends half in one exposure and half in the next forms no event:
// wherever the stream's exposure begins or ends, every sub-device's partial sets, half pairs and
// multi-hit hits go. The same halves in one exposure make the set's event, so each form decodes
// sets at all. In one measurement of two exposures ...
TEST_P(CapiSubdeviceSetsOfEachSplitSet, NoSetJoinsHitsOfTwoExposures) {
    for_each_split_set(GetParam(), [](SimSetup s, const Words& words, const std::vector<std::string>& first) {
        s.iterations = 2;
        EXPECT_EQ(measure_each(s, words, 1), (std::vector<std::vector<std::string>>{first}));
    });
}

// ... and over two measurements of one exposure each: the first one's hits join none of the
// second's.
TEST_P(CapiSubdeviceSetsOfEachSplitSet, NoSetJoinsHitsOfTwoMeasurements) {
    for_each_split_set(GetParam(), [](SimSetup s, const Words& words, const std::vector<std::string>& first) {
        s.iterations = 1;
        EXPECT_EQ(measure_each(s, words, 2), (std::vector<std::vector<std::string>>{first, {}}));
    });
}

INSTANTIATE_TEST_SUITE_P(EachDetector, CapiSubdeviceSetsOfEachDetector,
                         ::testing::Range<std::size_t>(0, std::size(kDetectors)));
INSTANTIATE_TEST_SUITE_P(EachDetector, CapiSubdeviceSetsOfEachSplitSet,
                         ::testing::Range<std::size_t>(0, split_sets().size()));

}  // namespace
