// The quad finder on complete, incomplete and interleaved quadruples of hits.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dp/chain/QuadFinder.h"
#include "support/element_recorder.h"

namespace {

using dptest::ElementRecorder;
using dptest::feed;

struct NoHook {};
using QuadFinder = dp::DataElementAcceptorDecoQuadFinder<NoHook>;

DldParams::Aperture aperture(int d1min, int d1max, int d2min, int d2max, int smin, int smax)
{
    DldParams::Aperture a;
    a.dif1_min = d1min;
    a.dif1_max = d1max;
    a.dif2_min = d2min;
    a.dif2_max = d2max;
    a.sum_dif_min = smin;
    a.sum_dif_max = smax;
    return a;
}

// The finder owns the recorder, and rec is a plain pointer into it, valid as long as qf lives. It
// has to be taken before the move, which leaves r empty.
struct Rig {
    ElementRecorder* rec;
    std::unique_ptr<QuadFinder> qf;
    explicit Rig(const DldParams::Aperture& a = DldParams::Aperture{})
    {
        auto r = std::make_unique<ElementRecorder>();
        rec = r.get();
        qf = std::make_unique<QuadFinder>(std::move(r), a);
    }
    // A hit; its start counter and tag are 100 + channel and 200 + channel.
    void hit(std::uint64_t ch, std::uint64_t t) { feed(*qf, dp::TdcDataElement{100 + ch, ch, t, 200 + static_cast<std::uint32_t>(ch)}); }
};

struct Hit {
    std::uint64_t ch, t;
};

// One row: the hits are fed in order through a fresh finder, and events lists everything it must
// send on.
struct QuadCase {
    const char* name;
    DldParams::Aperture ap;
    std::vector<Hit> hits;
    std::vector<dp::DldDataElement> events;
};

// dif1 is t0 - t1, dif2 is t2 - t3, and the sum check uses (t0 + t1) - (t2 + t3). Bounds include
// the minimum and exclude the maximum. In the first row 1900 - 4100 = -2200 is refused but the set
// is kept, so channel 3 at 50 replaces 2100 and gives 1900 - 2050 = -150. The event's time is the
// sum of all four, 3950, and its start counter and tag come from the completing hit.
TEST(QuadFinder, HitSequencesToEvents)
{
    const DldParams::Aperture standard;  // -4096, 4095, -4096, 4095, -256, 255
    // The sum bounds are wide here so that only the dif bounds can refuse a set.
    const DldParams::Aperture narrow = aperture(-10, 10, -10, 10, -100, 100);
    const QuadCase cases[] = {
        {"sum fails, then a new channel-3 hit completes",
         standard,
         {{0, 1000}, {1, 900}, {2, 2000}, {3, 2100}, {3, 50}},
         {{103, 0, 3950, 100, 1950, 203}}},
        {"dif1 at its upper bound is refused, at its lower bound accepted",
         narrow,
         {{0, 10}, {1, 0}, {2, 0}, {3, 0}, {1, 20}},
         {{101, 0, 30, -10, 0, 201}}},
        {"dif2 at its upper bound is refused", narrow, {{2, 10}, {3, 0}, {0, 0}, {1, 0}}, {}},
        {"sum at its upper bound is refused, at its lower bound accepted",
         aperture(-1000, 1000, -1000, 1000, -4, 4),
         {{0, 2}, {1, 2}, {2, 0}, {3, 0}, {2, 8}},
         {{102, 0, 12, 0, 8, 202}}},
        {"a channel above 3 is dropped", standard, {{0, 5}, {1, 5}, {4, 5}, {2, 5}, {7, 1}}, {}},
        {"a repeated channel keeps its latest time",
         standard,
         {{0, 7000}, {0, 500}, {1, 400}, {2, 500}, {3, 400}},
         {{103, 0, 1800, 100, 100, 203}}},
        {"two quadruples in a row, in mixed channel order",
         standard,
         {{3, 10}, {1, 20}, {0, 30}, {2, 40}, {2, 1}, {0, 2}, {3, 3}, {1, 4}},
         {{102, 0, 100, 10, 30, 202}, {101, 0, 10, -2, -2, 201}}},
        {"incomplete quadruple", standard, {{0, 1}, {1, 2}, {2, 3}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, so no hits are left over from the row before.
        Rig rig(c.ap);
        for (const auto& h : c.hits) rig.hit(h.ch, h.t);
        EXPECT_EQ(rig.rec->only<dp::DldDataElement>(), c.events);
        // The hits themselves never go on.
        EXPECT_TRUE(rig.rec->only<dp::TdcDataElement>().empty());
    }
}

TEST(QuadFinder, ExposureEndCarriesHitCountsSinceTheBegin)
{
    Rig rig;
    rig.hit(0, 1);  // before the begin: cleared
    feed(*rig.qf, dp::ControlSignExposureBegin{});
    // The first five hits complete one quadruple. Channels 4 and 9 are not counted, while the late
    // hit on channel 3 is, although it belongs to no event: the counts are of hits, not of
    // quadruples.
    for (const Hit& h : std::vector<Hit>{{0, 1}, {0, 2}, {1, 1}, {2, 5}, {3, 5}, {4, 1}, {9, 1}, {3, 9000}})
        rig.hit(h.ch, h.t);
    // The sevens are placeholders that the finder must overwrite. feed hands back the element as
    // the finder left it, and the recorder must have received the same counts.
    const auto end = feed(*rig.qf, dp::ControlSignExposureEnd{{7, 7, 7, 7}});
    const std::uint32_t expected[4] = {2, 1, 1, 2};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(end.counts[k], expected[k]) << "channel " << k;
    ASSERT_EQ(rig.rec->only<dp::ControlSignExposureEnd>().size(), 1u);
    EXPECT_EQ(rig.rec->only<dp::ControlSignExposureEnd>()[0], end);
    EXPECT_EQ(rig.rec->only<dp::DldDataElement>().size(), 1u);
}

// A begin or an end (in a stream without begin signs the next exposure starts at it) forgets
// the hits of the set.
TEST(QuadFinder, ExposureBeginOrEndForgetsHitsNotYetUsed)
{
    for (const bool at_end : {false, true}) {
        SCOPED_TRACE(at_end ? "end" : "begin");
        Rig rig;
        rig.hit(0, 10);
        rig.hit(1, 10);
        rig.hit(2, 10);
        if (at_end)
            feed(*rig.qf, dp::ControlSignExposureEnd{{0, 0, 0, 0}});
        else
            feed(*rig.qf, dp::ControlSignExposureBegin{});
        // Had the three earlier hits been kept, this one would complete a quadruple. Instead it
        // opens a new set, which the next three hits complete, so exactly one event follows.
        rig.hit(3, 10);
        EXPECT_TRUE(rig.rec->only<dp::DldDataElement>().empty());
        rig.hit(0, 10);
        rig.hit(1, 10);
        rig.hit(2, 10);
        EXPECT_EQ(rig.rec->only<dp::DldDataElement>().size(), 1u);
    }
}

// Two kinds are left out because they do not pass unchanged: hits are used up by the finder, and
// an exposure end has its counts rewritten.
TEST(QuadFinder, OtherElementsPassInOrderAndDescription)
{
    Rig rig;
    std::vector<dptest::AnyElement> others;
    for (const auto& e : dptest::one_of_each())
        if (!std::holds_alternative<dp::TdcDataElement>(e) && !std::holds_alternative<dp::ControlSignExposureEnd>(e))
            others.push_back(e);
    for (const auto& e : others) dptest::replay(*rig.qf, e);
    EXPECT_EQ(rig.rec->elements, others);
    EXPECT_EQ(rig.qf->get_description(), "[quad finder] -> [data element acceptor]");
}

}  // namespace
