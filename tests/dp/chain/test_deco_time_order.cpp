// The TDC time decorators of the processing chain on hand-made element sequences: the chrono
// stack, the reference measurement and the burst mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dp/DLD_dp_entry.h"
#include "dp/chain/DecoBurstMode.h"
#include "dp/chain/DecoChronoStack.h"
#include "dp/chain/DecoRefMeasurement.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/element_recorder.h"

namespace {

using dptest::AnyElement;
using dptest::expect_others_pass;
using dptest::feed;

template <class Universal>
using Rig = dptest::DecoratorRig<Universal>;

// A TDC hit; the start counter tells equal times apart, the tag follows it.
dp::TdcDataElement hit(std::uint64_t time, std::uint64_t sc = 0, std::uint64_t channel = 0)
{
    // The tag is derived from the start counter, so a test can tell that both still belong
    // together: hit(5, 2) carries tag 1002.
    return dp::TdcDataElement{sc, channel, time, static_cast<std::uint32_t>(sc + 1000)};
}

void replay_all(dp::iDataElementAcceptor& a, const std::vector<AnyElement>& in)
{
    for (const auto& e : in) dptest::replay(a, e);
}

// ---- chrono stack

struct ChronoCase {
    const char* name;
    std::uint64_t depth;
    // Signs and hits share one list on each side, so a case also fixes where a sign leaves
    // relative to the hits.
    std::vector<AnyElement> in;
    std::vector<AnyElement> out;
};

TEST(ChronoStackDecorator, OrdersWithinTheWindowAndFlushesAtBoundaries)
{
    const dp::ControlSignExposureEnd end{{0, 0, 0, 0}};
    // In the first case 50, 10 and 30 fill the window. The arrival of 20 pushes out 10, and the
    // arrival of 5 pushes out 20 before 5 is compared, so 5 leaves after 20. The end sign then
    // flushes 5, 30, 50. The output is thus sorted just as far as the window reaches.
    const ChronoCase cases[] = {
        {"the worked sequence: the earliest leaves before the new one is placed",
         3,
         {hit(50), hit(10), hit(30), hit(20), hit(5), end},
         {hit(10), hit(20), hit(5), hit(30), hit(50), end}},
        {"depth 1 releases the element before",
         1,
         {hit(7), hit(3), hit(9), end},
         {hit(7), hit(3), hit(9), end}},
        {"equal times leave in arrival order, also through a full window",
         2,
         {hit(5, 1), hit(5, 2), hit(5, 3), hit(5, 4), end},
         {hit(5, 1), hit(5, 2), hit(5, 3), hit(5, 4), end}},
        {"a tick and a counter edge overtake the held elements",
         3,
         {hit(20), dp::ControlSignMillisecondTick{}, hit(10), dp::ControlSignCounterRisingEdge{},
          dp::ControlSignNop{}},
         {dp::ControlSignMillisecondTick{}, dp::ControlSignCounterRisingEdge{}, hit(10), hit(20),
          dp::ControlSignNop{}}},
        {"an empty flush forwards the sign alone", 3, {dp::ControlSignExposureBegin{}}, {dp::ControlSignExposureBegin{}}},
        {"a statistics begin releases first; its data pass straight through",
         4,
         {hit(30), hit(10), dp::ControlSignStatBegin{}, dp::StatDataElement{0, 7}, hit(1),
          dp::StatDataElement{1, 8}, dp::ControlSignDummyNop{}},
         {hit(10), hit(30), dp::ControlSignStatBegin{}, dp::StatDataElement{0, 7}, dp::StatDataElement{1, 8}, hit(1),
          dp::ControlSignDummyNop{}}},
        {"raw times that wrapped inside the window leave before the large ones",
         3,
         {hit(0xFFF0), hit(0xFFF8), hit(0x0005), dp::ControlSignRamBegin{}},
         {hit(0x0005), hit(0xFFF0), hit(0xFFF8), dp::ControlSignRamBegin{}}},
        {"a deeper window sorts fully until it is full",
         6,
         {hit(60), hit(20), hit(40), hit(10), hit(50), hit(30), hit(35), hit(5), end},
         {hit(10), hit(20), hit(5), hit(30), hit(35), hit(40), hit(50), hit(60), end}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decorator for each case, so hits held by one cannot leak into the next.
        Rig<dp2::ChronoStack> rig([&c](auto& p) { p.depth = c.depth; });
        replay_all(*rig.deco, c.in);
        EXPECT_EQ(rig.rec->elements, c.out);
    }
}

TEST(ChronoStackDecorator, OnlyTheSixBoundarySignsFlush)
{
    // The exposure end carries four different values here to show that the sign itself arrives
    // unchanged behind the flushed hits.
    const std::vector<AnyElement> flushing = {
        dp::ControlSignNop{},       dp::ControlSignExposureBegin{},         dp::ControlSignStatBegin{},
        dp::ControlSignRamBegin{},  dp::ControlSignExposureEnd{{1, 2, 3, 4}}, dp::ControlSignDummyNop{},
    };
    for (const auto& sign : flushing) {
        SCOPED_TRACE(dptest::describe(sign));
        Rig<dp2::ChronoStack> rig([](auto& p) { p.depth = 4; });
        replay_all(*rig.deco, {hit(9), hit(8)});
        dptest::replay(*rig.deco, sign);
        // The hits went in as 9, 8 and must come out sorted and ahead of the sign, since they
        // belong to what the sign closes.
        EXPECT_EQ(rig.rec->elements, (std::vector<AnyElement>{hit(8), hit(9), sign}));
    }

    // Everything else passes at once while the two hits stay held.
    Rig<dp2::ChronoStack> rig([](auto& p) { p.depth = 4; });
    replay_all(*rig.deco, {hit(9), hit(8)});
    // The types listed are those the stack acts on, the hit it holds and the six signs that flush,
    // and are therefore left out of the pass-through check.
    expect_others_pass<dp::TdcDataElement, dp::ControlSignNop, dp::ControlSignExposureBegin, dp::ControlSignStatBegin,
                       dp::ControlSignRamBegin, dp::ControlSignExposureEnd, dp::ControlSignDummyNop>(*rig.deco,
                                                                                                 *rig.rec);
    EXPECT_EQ(rig.deco->get_description(), "[chrono stack] -> [data element acceptor]");
}

TEST(ChronoStackDecorator, DepthsOutsideOneToTwoToTheTwentyAreRefused)
{
    struct Row {
        std::uint64_t depth;
        bool accepted;
    };
    // 0xFFFFFFFF is TDC:ChronoDepth -1 read as the device core's unsigned depth.
    const Row rows[] = {{0, false}, {1, true}, {dp2::kMaxChronoDepth, true}, {dp2::kMaxChronoDepth + 1, false},
                        {0xFFFFFFFFull, false}, {~std::uint64_t{0}, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.depth);
        // A refused decorator releases the next member with itself (the sanitizer build
        // would report it otherwise).
        auto build = [&r] {
            // The returned pointer is a temporary at each call, so an accepted decorator, even the
            // deepest, is destroyed at once.
            return std::make_unique<dp2::ChronoStack>(std::make_unique<dptest::ElementRecorder>(),
                                                      [&r](auto& p) { p.depth = r.depth; });
        };
        if (r.accepted) {
            EXPECT_NO_THROW(build());
        } else {
            // The exception is caught by hand because its text is checked as well as its type;
            // reaching ADD_FAILURE means that nothing was thrown.
            try {
                build();
                ADD_FAILURE() << "not refused";
            } catch (const dp::InitError& e) {
                // The text repeats the refused depth as an unsigned number and ends with a
                // newline, which is part of the comparison.
                EXPECT_EQ(std::string(e.what()), "dp::InitError TDC:ChronoDepth " + std::to_string(r.depth) +
                                                     " is outside 1 to 1048576\n");
            }
        }
    }
}

TEST(ChronoStackDecorator, RefusalIsLoggedAtInfo)
{
    // The log is created inside the child process, so its level and output do not carry over to
    // the other tests.
    EXPECT_CHILD_STDERR(
        {
            Log1::create_with_level("INFO");
            try {
                // The exception is expected and swallowed, since the subject here is the line
                // written to the log before it leaves the constructor.
                dp2::ChronoStack s(std::make_unique<dptest::ElementRecorder>(), [](auto& p) { p.depth = 0; });
            } catch (const dp::InitError&) {
            }
        },
        "(II): TDC:ChronoDepth 0 is outside 1 to 1048576, failure\n");
}

// ---- reference measurement

struct Hit {
    std::uint64_t channel, time;
    // Needed to compare whole vectors of hits with EXPECT_EQ.
    bool operator==(const Hit&) const = default;
};
struct RefCase {
    const char* name;
    // Maps a channel to its reference: {1, 0} times channel 1 against the record of channel 0.
    std::map<std::uint32_t, std::int32_t> pairs;
    std::vector<Hit> in;
    std::vector<Hit> out;  // channel and time of what leaves
};

TEST(RefMeasurementDecorator, TimesSinceTheReferenceRecord)
{
    // In the first case 100 is recorded for reference 0, then 130 leaves as 30 and becomes the new
    // record, so 150 leaves as 20. The record belongs to the reference and not to the measured
    // channel: in the last case channel 2's 125 gives 15, counted from channel 1's 110, and not 25
    // from channel 0's 100.
    const RefCase cases[] = {
        {"channel 1 measured from channel 0, and from its own last element",
         {{1, 0}},
         {{0, 100}, {1, 130}, {1, 150}, {0, 200}, {1, 210}},
         {{1, 30}, {1, 20}, {1, 10}}},
        {"a channel that is its own reference", {{2, 2}}, {{2, 1000}, {2, 1600}, {2, 1650}}, {{2, 600}, {2, 50}}},
        {"the first element to an empty reference only records there",
         {{1, 0}},
         {{1, 500}, {1, 520}},
         {{1, 20}}},
        // The difference would wrap to about 2^64.
        {"an element before the recorded time only records", {{1, 0}}, {{0, 130}, {1, 100}, {1, 120}}, {{1, 20}}},
        {"channels that neither have nor are a reference are consumed", {{1, 0}}, {{3, 10}, {4, 20}, {3, 30}}, {}},
        {"references of 16 or more, or negative, count as none",
         {{1, 16}, {2, -5}, {3, 0}},
         {{1, 10}, {1, 20}, {2, 30}, {2, 40}},
         {}},
        {"channels of 16 or more are consumed", {{1, 0}}, {{16, 10}, {99, 20}, {0, 5}, {1, 7}}, {{1, 2}}},
        {"several channels share one reference",
         {{1, 0}, {2, 0}},
         {{0, 100}, {1, 110}, {2, 125}, {0, 140}, {2, 150}},
         {{1, 10}, {2, 15}, {2, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<dp2::RefMeasurement> rig([&c](auto& p) {
            p.channels = 16;
            p.pairs = c.pairs;
        });
        std::uint64_t sc = 0;
        // Numbers the hits from 1, so that each one carries its own start counter and tag.
        for (const auto& h : c.in) feed(*rig.deco, hit(h.time, ++sc, h.channel));
        std::vector<Hit> got;
        for (const auto& e : rig.rec->only<dp::TdcDataElement>()) {
            // Start counter and tag stay as they came; the time alone changes.
            EXPECT_EQ(e.time_tag, e.start_counter + 1000);
            got.push_back({e.channel, e.time});
        }
        EXPECT_EQ(got, c.out);
        // The list above holds hits alone; equal sizes show that nothing else left and that
        // consumed hits put nothing in their place.
        EXPECT_EQ(rig.rec->elements.size(), c.out.size());
    }
}

// What comes between two hits of one measurement: where the stream's exposure ends and begins
// (the sink tells the decorators, `boundary`) they start afresh; a sub-device's own begin or end
// inside the exposure, a millisecond tick or a sub-device sign passes and changes nothing.
struct Between {
    const char* name;
    std::vector<AnyElement> signs;
    // Tells pass_between whether to call exposure_bound after the signs.
    bool boundary;
};
// The same exposure begin appears with boundary true and false. The signs alone thus cannot tell a
// decorator where the stream's exposure changes; the separate call does.
const Between kBetween[] = {
    {"the stream's exposure ends and the next begins",
     {dp::ControlSignExposureEnd{{0, 0, 0, 0}}, dp::ControlSignExposureBegin{}},
     true},
    {"the stream's exposure begins", {dp::ControlSignExposureBegin{}}, true},
    {"a sub-device's begin inside the exposure", {dp::SubdeviceNumber{1}, dp::ControlSignExposureBegin{}}, false},
    {"a sub-device's end inside the exposure", {dp::SubdeviceNumber{1}, dp::ControlSignExposureEnd{{0, 0, 0, 0}}}, false},
    {"a millisecond tick", {dp::ControlSignMillisecondTick{}}, false},
    {"a sub-device sign", {dp::SubdeviceNumber{0}}, false},
};

template <class Universal>
void pass_between(Universal& deco, const Between& b)
{
    replay_all(deco, b.signs);
    // Called on the inner decorator after the signs have gone through, as a direct call and not as
    // an element of the chain, so it leaves no trace in the recorder.
    if (b.boundary) deco.decorator().exposure_bound();
}

// Builds the expected stream as signs first, then hits. This fits because the hits sent before the
// signs in both tests using it produce no output of their own.
std::vector<AnyElement> with(std::vector<AnyElement> signs, const std::vector<AnyElement>& after)
{
    signs.insert(signs.end(), after.begin(), after.end());
    return signs;
}

// A recorded time belongs to its exposure: the first element of the next one to reach the
// reference only records there.
TEST(RefMeasurementDecorator, ExposureBoundariesForgetTheTimesAndOthersPass)
{
    for (const auto& b : kBetween) {
        SCOPED_TRACE(b.name);
        Rig<dp2::RefMeasurement> rig([](auto& p) {
            p.channels = 16;
            p.pairs = {{1, 0}, {2, 2}};
        });
        // Each of these hits is the first to reach its reference, so they leave the records 100
        // for channel 0 and 50 for channel 2 and emit nothing.
        replay_all(*rig.deco, {hit(100, 1, 0), hit(50, 2, 2)});
        pass_between(*rig.deco, b);
        replay_all(*rig.deco, {hit(130, 3, 1), hit(150, 4, 1), hit(90, 5, 2)});
        // With the records kept, 130 - 100 = 30, 150 - 130 = 20 and 90 - 50 = 40. After a boundary
        // 130 and 90 merely record anew, and just 150 - 130 = 20 leaves.
        const std::vector<AnyElement> timed =
            b.boundary ? std::vector<AnyElement>{dp::TdcDataElement{4, 1, 20, 1004}}
                       : std::vector<AnyElement>{dp::TdcDataElement{3, 1, 30, 1003}, dp::TdcDataElement{4, 1, 20, 1004},
                                                 dp::TdcDataElement{5, 2, 40, 1005}};
        EXPECT_EQ(rig.rec->elements, with(b.signs, timed));
        expect_others_pass<dp::TdcDataElement>(*rig.deco, *rig.rec);
        EXPECT_EQ(rig.deco->get_description(), "[ref measurement] -> [data element acceptor]");
    }
}

// ---- burst mode

struct BurstCase {
    const char* name;
    // A gap greater than max_period separates bursts, value is the number of hits that completes
    // one, and shift moves their sum to the right, so value 4 with shift 2 gives the mean.
    std::uint32_t max_period, value, shift;
    std::vector<Hit> in;                        // the k-th hit has start counter k (from 1)
    std::vector<dp::TdcDataElement> out;
};

TEST(BurstModeDecorator, BurstsToOneElement)
{
    // In the first case 10000 is more than 500 after time 0 and opens a burst; the four times add
    // up to 40600, and shifted by 2 that is 10150. With value 1 the sum 1000 + 1100 + 1200 = 3300
    // waits for the gap, so it leaves with the start counter of the closing hit, 4.
    const BurstCase cases[] = {
        {"four hits averaged; the fifth dropped; a long gap opens the next",
         500, 4, 2,
         {{0, 10000}, {0, 10100}, {0, 10200}, {0, 10300}, {0, 10400}, {0, 20000}, {0, 20100}, {0, 20200}, {0, 20300}},
         {{4, 0, 10150, 1004}, {9, 0, 20150, 1009}}},
        {"the shift is taken modulo 64",
         500, 4, 66,
         {{0, 10000}, {0, 10100}, {0, 10200}, {0, 10300}},
         {{4, 0, 10150, 1004}}},
        {"a short burst is discarded; its closing hit opens nothing",
         500, 4, 2,
         {{0, 10000}, {0, 10100}, {0, 11100}, {0, 11400}, {0, 12000}, {0, 12100}, {0, 12200}, {0, 12300}},
         {{8, 0, 12150, 1008}}},
        {"value 1 sums the burst until a gap ends it",
         500, 1, 0,
         {{0, 1000}, {0, 1100}, {0, 1200}, {0, 5000}},
         {{4, 0, 3300, 1004}}},
        {"a gap of exactly the period opens no burst but ends one",
         500, 2, 0,
         {{0, 500}, {0, 1001}, {0, 1501}, {0, 2002}, {0, 2100}},
         {{5, 0, 4102, 1005}}},
        {"channels keep their own bursts; the start counter is that of the last hit",
         500, 2, 1,
         {{0, 1000}, {1, 2000}, {0, 1100}, {1, 2100}, {3, 600}, {3, 700}},
         {{3, 0, 1050, 1003}, {4, 1, 2050, 1004}, {6, 3, 650, 1006}}},
        {"channels of 4 and more pass unchanged",
         500, 2, 0,
         {{4, 1000}, {0, 1000}, {17, 3}},
         {{1, 4, 1000, 1001}, {3, 17, 3, 1003}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<dp2::BurstMode> rig([&c](auto& p) {
            p.max_period = c.max_period;
            p.value = c.value;
            p.shift = c.shift;
        });
        std::uint64_t sc = 0;
        for (const auto& h : c.in) feed(*rig.deco, hit(h.time, ++sc, h.channel));
        EXPECT_EQ(rig.rec->only<dp::TdcDataElement>(), c.out);
        // Shows that dropped hits and discarded bursts leave nothing behind, not even an element
        // of another type.
        EXPECT_EQ(rig.rec->elements.size(), c.out.size());
    }
}

// A burst open where the stream's exposure ends or begins is dropped, and the next hit of a
// channel that has had one opens a burst whatever its time (channel 1's 400 lies within the
// period of time 0). A channel without a hit before keeps the first-element rule: its first
// hit is measured from time 0 (channel 2's 200 opens nothing).
TEST(BurstModeDecorator, ExposureBoundariesRestartEveryChannelAndOthersPass)
{
    for (const auto& b : kBetween) {
        SCOPED_TRACE(b.name);
        // Value 2 with shift 1 makes each output the mean of two hits, so it shows which two were
        // joined.
        Rig<dp2::BurstMode> rig([](auto& p) {
            p.max_period = 500;
            p.value = 2;
            p.shift = 1;
        });
        // Channel 0 now has an open burst with one hit. Channel 1's 300 lies within 500 of time 0
        // and opens nothing, but it counts as an earlier hit of that channel.
        replay_all(*rig.deco, {hit(10000, 1), hit(300, 2, 1)});
        pass_between(*rig.deco, b);
        replay_all(*rig.deco,
                   {hit(10100, 3), hit(10200, 4), hit(400, 5, 1), hit(450, 6, 1), hit(200, 7, 2), hit(250, 8, 2)});
        // After a boundary 10100 opens afresh and gives (10100 + 10200) / 2 = 10150, and channel 1
        // gives (400 + 450) / 2 = 425. Otherwise the open burst is completed by 10100, giving
        // (10000 + 10100) / 2 = 10050; 10200 is dropped, and channel 1 opens nothing, as its gaps
        // stay within the period.
        const std::vector<AnyElement> bursts =
            b.boundary ? std::vector<AnyElement>{dp::TdcDataElement{4, 0, 10150, 1004},
                                                 dp::TdcDataElement{6, 1, 425, 1006}}
                       : std::vector<AnyElement>{dp::TdcDataElement{3, 0, 10050, 1003}};
        EXPECT_EQ(rig.rec->elements, with(b.signs, bursts));
        expect_others_pass<dp::TdcDataElement>(*rig.deco, *rig.rec);
        EXPECT_EQ(rig.deco->get_description(), "[burst] -> [data element acceptor]");
    }
}

}  // namespace
