// Start-counter clean-up decorators, levels 0 to 2, on worked element sequences.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "dp/chain/DecoStartCounter.h"
#include "support/element_recorder.h"

namespace {

using dptest::ElementRecorder;
using dptest::feed;

template <class Universal>
struct Rig : dptest::DecoratorRig<Universal> {
    using dptest::DecoratorRig<Universal>::DecoratorRig;
    void begin() { feed(*this->deco, dp::ControlSignExposureBegin{}); }
    void rising() { feed(*this->deco, dp::ControlSignCounterRisingEdge{}); }
    void falling() { feed(*this->deco, dp::ControlSignCounterFallingEdge{}); }
};

// One step of an edge-counting sequence: a sign, or an element with field value `in`
// expected to leave with `out`.
struct Step {
    char what;  // 'b' begin, 'r' rising, 'f' falling, 'e' element
    std::uint64_t in = 0, out = 0;
};

// The worked sequence for a 4-bit field (top bit 8).
const std::vector<Step> kEdgeSequence = {
    {'b'}, {'r'}, {'e', 9, 9}, {'f'}, {'e', 2, 18}, {'e', 14, 14}, {'r'}, {'e', 10, 26}, {'f'}, {'e', 1, 33},
};

template <class Universal>
void run_edges(Rig<Universal>& rig, const std::vector<Step>& steps, bool on_time)
{
    for (const Step& s : steps) {
        switch (s.what) {
        case 'b': rig.begin(); break;
        case 'r': rig.rising(); break;
        case 'f': rig.falling(); break;
        default: {
            SCOPED_TRACE(::testing::Message() << "field " << s.in);
            // The other field carries a value with the top bit set that must not change.
            dp::TdcDataElement e = on_time ? dp::TdcDataElement{12, 1, s.in, 0} : dp::TdcDataElement{s.in, 1, 12, 0};
            const auto out = feed(*rig.deco, e);
            EXPECT_EQ(on_time ? out.time : out.start_counter, s.out);
            EXPECT_EQ(on_time ? out.start_counter : out.time, 12u);
            ASSERT_FALSE(rig.rec->elements.empty());
            EXPECT_EQ(std::get<dp::TdcDataElement>(rig.rec->elements.back()), out);
        }
        }
    }
}

TEST(StartCounterDecorator, Level0WidensTheTimeByCounterEdges)
{
    Rig<dp2::StartCounterSCL0> rig([](auto& p) { p.bits = 4; });
    run_edges(rig, kEdgeSequence, true);
    EXPECT_EQ(rig.deco->get_description(), "[start counter 0] -> [data element acceptor]");
}

TEST(StartCounterDecorator, Level1WidensTheStartCounterByCounterEdges)
{
    Rig<dp2::StartCounterSCL1> rig([](auto& p) { p.bits = 4; });
    run_edges(rig, kEdgeSequence, false);
    EXPECT_EQ(rig.deco->get_description(), "[start counter 1] -> [data element acceptor]");
}

TEST(StartCounterDecorator, EdgeLevelsKeepTheRisingCountForTheUpperHalfAndResetAtExposureBegin)
{
    Rig<dp2::StartCounterSCL0> rig([](auto& p) { p.bits = 4; });
    // Three falling edges, no rising edge: the lower half advances, the upper half stays.
    run_edges(rig, {{'b'}, {'r'}, {'f'}, {'f'}, {'f'}, {'e', 3, 51}, {'e', 12, 12}}, true);
    // A new exposure starts from count 0.
    run_edges(rig, {{'b'}, {'e', 3, 3}, {'e', 12, 12}}, true);
    // Signs and DLD elements pass unchanged, in order.
    rig.rec->clear();
    std::vector<dptest::AnyElement> others;
    for (const auto& e : dptest::one_of_each())
        if (!std::holds_alternative<dp::TdcDataElement>(e)) others.push_back(e);
    for (const auto& e : others) dptest::replay(*rig.deco, e);
    EXPECT_EQ(rig.rec->elements, others);
}

TEST(StartCounterDecorator, EdgeLevelsLeaveFieldsAloneForWidthsWithoutTopBit)
{
    for (std::uint32_t bits : {0u, 64u, 100u}) {
        SCOPED_TRACE(::testing::Message() << "bits " << bits);
        Rig<dp2::StartCounterSCL1> rig([bits](auto& p) { p.bits = bits; });
        run_edges(rig, {{'b'}, {'f'}, {'r'}, {'f'}, {'e', 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull}, {'e', 5, 5}},
                  false);
    }
    // The widest field with a top bit: 63 bits, adding one period wraps past 2^64.
    Rig<dp2::StartCounterSCL0> rig([](auto& p) { p.bits = 63; });
    run_edges(rig, {{'b'}, {'f'}, {'f'}, {'e', 7, 7}}, true);  // 7 + (2 << 63) wraps to 7
}

struct Scl2Step {
    std::uint64_t counter;
    std::uint64_t added;
};

TEST(StartCounterDecorator, Level2AddsEpochAndCounterTimesTheStartPeriod)
{
    Rig<dp2::StartCounterSCL2> rig([](auto& p) { p.start_period = 1000; });
    rig.begin();
    const Scl2Step steps[] = {
        {100, 100000}, {250, 250000}, {3, 259000}, {252, 252000}, {5, 261000}, {60, 316000}, {200, 456000},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::Message() << "start counter " << s.counter);
        const auto out = feed(*rig.deco, dp::TdcDataElement{s.counter, 2, 7, 4});
        EXPECT_EQ(out, (dp::TdcDataElement{s.counter, 2, 7 + s.added, 4}));
    }
    // Counter edges do not matter to this level; an exposure begin resets the epochs.
    rig.falling();
    rig.rising();
    rig.begin();
    EXPECT_EQ(feed(*rig.deco, dp::TdcDataElement{3, 0, 0, 0}).time, 3000u);
    // A counter past 8 bits takes the last row and adds its full value.
    EXPECT_EQ(feed(*rig.deco, dp::TdcDataElement{300, 0, 0, 0}).time, 300000u);
    EXPECT_EQ(rig.deco->get_description(), "[start counter 2] -> [data element acceptor]");
}

// Sum-and-difference events: the same edge sequence widens their time, or their start counter
// where the words carry one; a master reset starts the count again, and a run of events is
// widened as single ones are.
TEST(StartCounterDecorator, DifEventsWidenedByCounterEdges)
{
    for (const bool on_start_counter : {false, true}) {
        SCOPED_TRACE(on_start_counter);
        Rig<dp2::StartCounterDif> rig([&](auto& p) {
            p.bits = 4;
            p.start_counter = on_start_counter;
        });
        auto event = [&](std::uint64_t v) {
            return on_start_counter ? dp::DldDataElement{v, 0, 12, 1, 2, 0} : dp::DldDataElement{12, 0, v, 1, 2, 0};
        };
        auto field = [&](const dp::DldDataElement& e) { return on_start_counter ? e.start_counter : e.time; };
        auto other = [&](const dp::DldDataElement& e) { return on_start_counter ? e.time : e.start_counter; };
        for (const Step& s : kEdgeSequence) {
            if (s.what == 'b') rig.begin();
            if (s.what == 'r') rig.rising();
            if (s.what == 'f') rig.falling();
            if (s.what != 'e') continue;
            const auto out = feed(*rig.deco, event(s.in));
            EXPECT_EQ(field(out), s.out) << s.in;
            EXPECT_EQ(other(out), 12u);
        }
        dp::DldDataElement run[] = {event(1), event(14)};
        rig.deco->accept_elements(run, 2);
        EXPECT_EQ(field(run[0]), 33u);
        EXPECT_EQ(field(run[1]), 14u + 16u * 1);
        feed(*rig.deco, dp::ControlSignMasterRst{});
        EXPECT_EQ(field(feed(*rig.deco, event(1))), 1u);
        EXPECT_EQ(rig.deco->get_description(), "[start counter dif] -> [data element acceptor]");
    }
}

TEST(StartCounterDecorator, Level2WithStartPeriod0LeavesTimes)
{
    Rig<dp2::StartCounterSCL2> rig([](auto& p) { p.start_period = 0; });
    rig.begin();
    for (std::uint64_t c : {100u, 250u, 3u, 252u})
        EXPECT_EQ(feed(*rig.deco, dp::TdcDataElement{c, 0, 55, 0}).time, 55u);
}

}  // namespace
