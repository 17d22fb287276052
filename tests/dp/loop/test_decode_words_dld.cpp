// The data-word stage on delay-line detectors: pairs, raw quadruples with and without the
// multi-hit filter, four quadrants, eight segments, sum/difference words, the event output
// (time tags, bridges, legacy words) and random words that must stay inside every table.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "dp/loop/words_fixture.h"
#include "support/capture.h"
#include "support/fake_transformation.h"

using namespace dptest;
using streamgen::StreamBuilder;
using DldEvent = iProcessorDataOutput::DldEvent;

namespace {

using Key = std::tuple<std::uint32_t, std::uint32_t, std::int32_t, std::int32_t, std::uint64_t>;
// A tuple makes events comparable in one step and lets gtest print both sides of a mismatch.
// Members not in the key, such as the time tag, need their own checks.
Key key(std::uint32_t sub, std::uint32_t ch, std::int32_t x, std::int32_t y, std::uint64_t t) { return {sub, ch, x, y, t}; }
Key key(const DldEvent& e) { return {e.subdevice, e.channel, e.x, e.y, e.time}; }

// Keeps the output order, so comparing with an expected vector checks the order of the events as
// well as their values.
std::vector<Key> keys(const std::vector<DldEvent>& ev) {
    std::vector<Key> r;
    for (auto& e : ev) r.push_back(key(e));
    return r;
}

using layouts::raw64;

// ---- one-dimensional detectors ----

TEST(DecodeWordsDld, LinePairsGiveTheirDifferenceLineAndSum) {
    DLDCommonData common;
    WordsRig rig(common, layouts::raw_sc());
    rig.dev.device_type = DEVTYPE_1DDLD;
    FakeTransformation tr;
    // A shift the fake adds to x; the + 3 in the expected x shows that the transformation's result
    // is what gets output.
    tr.dx = 3;
    rig.transformation = &tr;
    std::mt19937 rnd(7);
    StreamBuilder s(32, true);
    s.begin();
    std::vector<Key> want;
    for (int k = 0; k < 200; ++k) {
        const std::uint32_t line = rnd() % 16;
        const std::uint64_t even = 20000 + rnd() % 100000;
        // From -4000 to 3999. The 4096 added to x keeps it positive, and with `even` at least
        // 20000 the other end stays positive too. For even = 20000 and dif = -4000, odd is 16000,
        // x is 99 and the time 36000.
        const std::int64_t dif = static_cast<std::int64_t>(rnd() % 8000) - 4000;
        const std::uint64_t odd = static_cast<std::uint64_t>(static_cast<std::int64_t>(even) + dif);
        s.pair(rig.layout, line, odd, even, static_cast<std::uint64_t>(k % 256));
        want.push_back(key(0, 0, static_cast<std::int32_t>(dif + 4096 + 3), static_cast<std::int32_t>(line + 4096), odd + even));
    }
    s.end();
    rig.run(s);
    EXPECT_EQ(keys(rig.out.dld_events), want);
    // Both ends of every pair also come out as TDC events: 2 * 200.
    EXPECT_EQ(rig.out.tdc_events.size(), 400u);
    ASSERT_EQ(tr.calls.size(), 200u);
    // A line detector has no quadrants, which the transformation is told by -1.
    EXPECT_EQ(tr.calls[0].quadrant, -1);
    EXPECT_FALSE(tr.calls[0].boosted);
    EXPECT_EQ(rig.state.events_last.load(), 200);
}

TEST(DecodeWordsDld, BridgeLinesSpreadTheirNeighboursEventsAndDropTheirOwn) {
    testcap::TempDir dir;
    dir.write("chan.txt", "0 1 2 3\n");
    dir.write("bridge.txt", "10\n");
    DLDCommonData common;
    WordsRig rig(common, layouts::raw_sc());
    rig.dev.device_type = DEVTYPE_1DDLD;
    // With the lower limit at 0 the 4096 seen in the test above is not added, so y can be compared
    // with line numbers directly.
    rig.dld.aperture[0].dif2_min = 0;  // y is the line number
    rig.settings.channel_file = dir.file("chan.txt");
    rig.settings.bridge_channel_file = dir.file("bridge.txt");
    StreamBuilder s(32, true);
    s.begin();
    const int n = 400;
    for (int k = 0; k < n; ++k)
        for (std::uint32_t line : {9u, 10u, 11u}) s.pair(rig.layout, line, 1000, 1000, static_cast<std::uint64_t>(k % 200));
    s.end();
    // The file reading reports on stdout and stderr; keep the test output clean.
    const auto got = testcap::run_captured([&] {
        // The counting happens inside the captured call, and the four numbers leave it as text
        // because the capture hands back a string result. The sscanf below takes them apart again.
        rig.run(s);
        int per_line[3] = {};
        // The range check also keeps the index inside the three counters.
        for (auto& e : rig.out.dld_events)
            if (e.y >= 9 && e.y <= 11) ++per_line[e.y - 9];
        return std::to_string(per_line[0]) + " " + std::to_string(per_line[1]) + " " + std::to_string(per_line[2]) +
               " " + std::to_string(rig.state.events_last.load());
    });
    int l9 = 0, l10 = 0, l11 = 0, counted = 0;
    ASSERT_EQ(std::sscanf(got.result.c_str(), "%d %d %d %d", &l9, &l10, &l11, &counted), 4) << got.err;
    EXPECT_EQ(l9, n);
    EXPECT_EQ(l11, n);
    // Line 10's own events are gone; each neighbour's event is offered to it with a draw of
    // one half: about n of 2n.
    EXPECT_GT(l10, n - 100);
    // 800 draws at one half have a mean of 400 and a standard deviation of about 14, so a margin
    // of 100 on either side leaves room for any ordinary run of draws.
    EXPECT_LT(l10, n + 100);
    EXPECT_EQ(counted, 3 * n);  // counted once each, as they were decoded
}

TEST(DecodeWordsDld, PairCountsAreReportedAndClearedAtEachExposureEnd) {
    DLDCommonData common;
    WordsRig rig(common, layouts::raw_sc());
    rig.dev.device_type = DEVTYPE_1DDLD;
    rig.settings.debug_level = 1;
    StreamBuilder s(32, true);
    s.begin();
    for (int k = 0; k < 3; ++k) s.pair(rig.layout, 2, 1000, 1010, static_cast<std::uint64_t>(k));
    s.pair(rig.layout, 5, 1000, 1010, 9);
    // The second exposure is empty, so a count that survived the first report would show up in it.
    s.end().begin().end();
    rig.run(s);
    // Returns the value reported for a channel at the given exposure, taking the channel's reports
    // in order as one per exposure. A missing report gives -1, which sets it apart from a reported
    // zero.
    auto sum_of = [&](int channel, std::size_t exposure) {
        std::vector<unsigned> v;
        for (auto& [c, value] : rig.out.sums)
            if (c == channel) v.push_back(value);
        return v.size() > exposure ? static_cast<int>(v[exposure]) : -1;
    };
    EXPECT_EQ(sum_of(602, 0), 3);
    EXPECT_EQ(sum_of(605, 0), 1);
    EXPECT_EQ(sum_of(603, 0), 0);
    EXPECT_EQ(sum_of(602, 1), 0);  // cleared by the report
}

// The hits a detector's event is made of all belong to one exposure: a half pair, a partial
// quadruple or the multi-hit filter's stored ends form no event with a hit after the exposure's
// end or begin.
TEST(DecodeWordsDld, NoEventJoinsHitsOfTwoExposures) {
    struct Case {
        const char* name;
        std::int32_t type, depth;
        std::vector<std::uint32_t> before, after;  // channels hit before and after the boundary
    };
    const Case cases[] = {
        {"a line's two ends", DEVTYPE_1DDLD, 0, {1}, {0}},
        {"a quadruple", DEVTYPE_2DDLD, 0, {0, 1, 2}, {3}},
        {"a quadruple through the multi-hit filter", DEVTYPE_2DDLD, 2, {0, 1, 2}, {3}},
    };
    // None is the control: the same hits without a boundary have to form an event, otherwise the
    // zeros of the other two would prove nothing. SecondBegin starts an exposure whose predecessor
    // had no end sign.
    enum Boundary { None, EndAndBegin, SecondBegin };
    for (const auto& c : cases) {
        for (const Boundary b : {None, EndAndBegin, SecondBegin}) {
            SCOPED_TRACE(testing::Message() << c.name << ", boundary " << b);
            DLDCommonData common;
            WordsRig rig(common, layouts::raw_sc());
            rig.dev.device_type = c.type;
            rig.dld_defaults();
            rig.dev_settings.multihit_depth = c.depth;
            StreamBuilder s(32, true);
            s.begin().millis();
            // All hits carry the same time, so they match perfectly and nothing but the boundary
            // can keep them apart.
            for (std::uint32_t ch : c.before) s.hit(rig.layout, ch, 1000);
            if (b == EndAndBegin) s.end().begin().millis();
            if (b == SecondBegin) s.begin().millis();
            for (std::uint32_t ch : c.after) s.hit(rig.layout, ch, 1000);
            s.end();
            rig.run(s);
            EXPECT_EQ(rig.out.dld_events.size(), b == None ? 1u : 0u);
        }
    }
}

// A mark ends the exposure whichever sub-devices ended: every sub-device's partial set and
// multi-hit hits go there, not only those of the sub-device whose sign came last. Sub-device
// 1's three ends before the mark and its fourth after it form no event; without the mark they
// form one.
TEST(DecodeWordsDld, AMarkEndingTheExposureDropsEverySubdevicesHits) {
    struct Case {
        const char* name;
        std::int32_t type, depth;
    };
    const Case cases[] = {
        {"a quadruple", DEVTYPE_2DDLD, 0},
        {"the multi-hit filter", DEVTYPE_2DDLD, 2},
        {"four quadrants", DEVTYPE_4QDLD, 0},
    };
    for (const auto& c : cases) {
        for (const bool mark : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (mark ? ", a mark ends the exposure" : ""));
            DLDCommonData common;
            WordsRig rig(common, layouts::raw_sc());
            rig.dev.device_type = c.type;
            rig.dld_defaults();
            rig.dev_settings.multihit_depth = c.depth;
            // Bits 0 and 1: both sub-devices take part.
            rig.settings.subdevice_mask = 3;
            // Two builders, because the mark has to fall between two separately scripted pieces of
            // the stream.
            StreamBuilder before(32, true), after(32, true);
            before.subdevice(0).begin().subdevice(1).begin();
            for (std::uint32_t ch : {0u, 1u, 2u}) before.hit(rig.layout, ch, 1000);
            // Leaves sub-device 0 selected last while the three stored hits belong to sub-device
            // 1. Clearing just the current sub-device would therefore keep them, and the fourth
            // end would complete an event.
            before.subdevice(0);
            after.begin().subdevice(1).hit(rig.layout, 3, 1000).subdevice(0).end().subdevice(1).end();
            rig.reader.script(before.bytes(), {before.bytes().size()});
            rig.reader.script(after.bytes(), {after.bytes().size()});
            if (mark) {
                StreamMark m;
                m.kind = StreamMark::kEnd;
                // The mark goes between the two pieces, after sub-device 1's three ends and before
                // its fourth.
                rig.reader.marks.push_back({1, m});
            }
            // The reader has been scripted by hand, so the loop is made and run directly instead
            // of through rig.run(), which takes a builder.
            rig.make().run();
            EXPECT_EQ(rig.out.dld_events.size(), mark ? 0u : 1u);
        }
    }
}

// ---- raw quadruples ----

struct QuadCase {
    streamgen::Layout layout;
    std::int32_t depth;
    unsigned subdevices;
    // Rows that name no type use the 2D detector.
    std::int32_t type = DEVTYPE_2DDLD;
};

TEST(DecodeWordsDld, RawQuadruplesComeOutAsGeneratedWithAndWithoutMultihit) {
    const QuadCase cases[] = {{layouts::raw_sc(), 0, 1}, {layouts::raw_sc(), 2, 1}, {layouts::raw_sc(), 5, 2},
                              {raw64(), 0, 2}, {raw64(), 2, 1}, {layouts::raw_sc(), 0, 1, DEVTYPE_8SDLD},
                              {raw64(), 2, 2, DEVTYPE_8SDLD}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.layout.bits << "-bit, depth " << c.depth
                                        << ", " << c.subdevices << " sub-devices");
        DLDCommonData common;
        WordsRig rig(common, c.layout);
        rig.dev.device_type = c.type;
        rig.dld_defaults();
        // Taken off each of the four times, which is the 40 missing from the expected sum.
        rig.dld.iTimeOffset = 10;
        rig.dld.shift_x = 100;
        // Halves y, seen as the >> 1 in the expected value; x stays unbinned.
        rig.dld.bin.y = 1;
        rig.dev_settings.multihit_depth = c.depth;
        rig.settings.subdevice_mask = (1u << c.subdevices) - 1;
        std::mt19937 rnd(c.depth + c.layout.bits);
        StreamBuilder s(c.layout.bits, true);
        for (unsigned d = 0; d < c.subdevices; ++d) s.subdevice_in_sign(d).begin();
        std::vector<Key> want;
        std::uint64_t base = 3000;
        for (int k = 0; k < 300; ++k) {
            const unsigned d = static_cast<unsigned>(rnd() % c.subdevices);
            const std::int64_t dx = static_cast<std::int64_t>(rnd() % 4000) - 2000;
            const std::int64_t dy = static_cast<std::int64_t>(rnd() % 4000) - 2000;
            // How far the x pair's sum and the y pair's sum lie apart. Both pairs stem from one
            // particle hit, so the processors are given small differences, -100 to 100.
            std::int64_t sd = static_cast<std::int64_t>(rnd() % 200) - 100;  // sum difference
            const auto b = static_cast<std::int64_t>(base);
            // y2 has to be a whole number, so an odd numerator is made even by raising the sum
            // difference by one. With b = 3000, dx = 5, dy = 2 and sd = 0 it is 6003; sd becomes 1
            // and y2 3001.
            if ((2 * b + dx - sd - dy) % 2 != 0) ++sd;
            const std::int64_t y2 = (2 * b + dx - sd - dy) / 2;
            // Ends in the order x1, x2, y1, y2. The example above gives 3005, 3000, 3003, 3001:
            // differences 5 and 2, and pair sums 6005 and 6004, which are sd = 1 apart.
            const std::uint64_t q[4] = {static_cast<std::uint64_t>(b + dx), base, static_cast<std::uint64_t>(y2 + dy),
                                        static_cast<std::uint64_t>(y2)};
            const std::uint32_t ch[4] = {0, 1, 2, 3};
            s.subdevice_in_sign(d).quad(c.layout, ch, q, static_cast<std::uint64_t>(k % 200));
            want.push_back(key(d, 0, static_cast<std::int32_t>(dx + 4096 + 100), static_cast<std::int32_t>((dy + 4096) >> 1),
                               q[0] + q[1] + q[2] + q[3] - 40));
            // Steps of 10000 keep the hits of successive quadruples well apart, as no end strays
            // much more than 2000 from its base. After 193000 the next step passes 200000 and the
            // base returns to 3000, which is still large enough to keep all four times positive.
            base += 10000;
            if (base > 200000) base = 3000;
        }
        for (unsigned d = 0; d < c.subdevices; ++d) s.subdevice_in_sign(d).end();
        rig.run(s, {4096});
        // Sub-devices are mixed at random, and their events still have to come out in the order
        // their quadruples were written.
        EXPECT_EQ(keys(rig.out.dld_events), want);
        EXPECT_EQ(rig.stage()->multihit_on(), c.depth != 0);
    }
}

TEST(DecodeWordsDld, FourQuadrantHitsGiveTheQuadrantAndSwitchMultihitOffForGood) {
    DLDCommonData common;
    WordsRig rig(common, layouts::raw_sc());
    rig.dev.device_type = DEVTYPE_4QDLD;
    rig.dld_defaults();
    rig.dev_settings.multihit_depth = 3;
    FakeTransformation tr;
    rig.transformation = &tr;
    StreamBuilder s(32, true);
    s.begin();
    // Four channels per quadrant: 8-11 belong to quadrant 2 and 4-7 to quadrant 1.
    const std::uint32_t q2[4] = {8, 9, 10, 11}, q1[4] = {4, 5, 6, 7};
    // Gives x = 5010 - 5000 = 10, y = 5003 - 5007 = -4 and the sum 20020, the same for each of the
    // three quadruples.
    const std::uint64_t t[4] = {5010, 5000, 5003, 5007};
    s.quad(rig.layout, q2, t, 1).quad(rig.layout, q1, t, 2);
    s.end();
    s.begin().quad(rig.layout, q1, t, 3).end();
    rig.run(s);
    EXPECT_EQ(keys(rig.out.dld_events), (std::vector<Key>{key(0, 2, 10 + 4096, -4 + 4096, 20020),
                                                          key(0, 1, 10 + 4096, -4 + 4096, 20020),
                                                          key(0, 1, 10 + 4096, -4 + 4096, 20020)}));
    ASSERT_EQ(tr.calls.size(), 3u);
    EXPECT_EQ(tr.calls[0].quadrant, 2);
    EXPECT_EQ(tr.calls[1].quadrant, 1);
    EXPECT_TRUE(rig.state.multihit_off.load());
    // The setting itself is put back to 0, in addition to the flag in the state. The flag is what
    // keeps the filter off once the setting is raised again.
    EXPECT_EQ(rig.dev_settings.multihit_depth, 0);
    // A later reload of the depth does not bring it back: the device's next loop reads it
    // at its start and the stage at every exposure.
    rig.dev_settings.multihit_depth = 2;
    rig.run(StreamBuilder(32, true).begin().quad(rig.layout, q1, t, 4).end());
    EXPECT_FALSE(rig.stage()->multihit_on());
}

TEST(DecodeWordsDld, AChannelPastTheFilterSwitchesMultihitOffAndIsDropped) {
    DLDCommonData common;
    streamgen::Layout l = layouts::raw_sc();
    // A shorter time field makes room for 11 channel bits, so channel 1500 fits into the word. The
    // times used here have to stay below 4096.
    l.time = {0, 12};
    l.start_counter = {12, 8};
    l.channel = {20, 11};
    WordsRig rig(common, l);
    rig.dev.device_type = DEVTYPE_2DDLD;
    rig.dld_defaults();
    rig.dev_settings.multihit_depth = 2;
    const std::uint32_t ch[4] = {0, 1, 2, 3};
    const std::uint64_t t[4] = {1000, 1000, 1000, 1000};
    StreamBuilder s(32, true);
    // The stray channel comes first, so the filter is already off when the quadruple arrives and
    // all four of its hits go to the 2D processor.
    s.begin().hit(l, 1500, 77).quad(l, ch, t, 5).end();
    rig.run(s);
    EXPECT_EQ(rig.out.tdc_events.size(), 4u);  // not the dropped hit
    EXPECT_EQ(rig.out.dld_events.size(), 1u);  // the 2D processor took over
    EXPECT_TRUE(rig.state.multihit_off.load());
    // The four real channels are counted once each, so the switch neither loses their hits nor
    // decodes them twice.
    for (std::uint32_t k = 0; k < 4; ++k) EXPECT_EQ(rig.state.hit_counts[k].load(), 1u) << k;
}

// Reads like ScriptedProducer and runs `between` before the read of chunk `at`.
struct SteppedProducer final : IBytesProducer {
    ScriptedProducer inner;
    std::size_t at = 0, reads = 0;
    std::function<void()> between;
    size_t get_load() override { return inner.get_load(); }
    int64_t read(unsigned char* d, size_t n, uint32_t t) override {
        // The count is compared before it goes up, so at = 1 acts before the second call. Calls
        // are counted, not chunks; `at` names a chunk as long as one read takes it whole. The
        // callback runs on the reading thread.
        if (reads++ == at && between) between();
        return inner.read(d, n, t);
    }
};

TEST(DecodeWordsDld, ADepthLoweredBetweenExposuresIsAppliedAndLeavesNoStaleHits) {
    DLDCommonData common;
    WordsRig rig(common, layouts::raw_sc());
    rig.dev.device_type = DEVTYPE_2DDLD;
    rig.dld_defaults();
    rig.dev_settings.multihit_depth = 5;
    // Exposure 1 leaves four X1 hits, which its end drops; exposure 2, at depth 2, brings the
    // other ends, which match none of them.
    StreamBuilder first(32, true), second(32, true);
    first.begin();
    // Four hits are more than the later depth of 2 can hold, and the first one, at time 100, is
    // the one the second exposure's hits would match if it were left over.
    for (std::uint64_t t : {100u, 700u, 1300u, 1900u}) first.hit(rig.layout, 0, t, 0, 1);
    first.end();
    second.begin().hit(rig.layout, 1, 100, 0, 1).hit(rig.layout, 2, 100, 0, 1).hit(rig.layout, 3, 100, 0, 1).end();
    SteppedProducer in;
    in.inner.script(first.bytes(), {first.bytes().size()});
    in.inner.script(second.bytes(), {second.bytes().size()});
    in.at = 1;
    // The new depth is in place before any word of exposure 2 is read, but after exposure 1 has
    // been handed over.
    in.between = [&] { rig.dev_settings.multihit_depth = 2; };
    auto& loop = rig.make();
    // Replaces the rig's own reader for this loop. The lambda returns the address of a local, so
    // `in` has to live until run() is back.
    loop.refs().input = [&]() -> IBytesProducer* { return &in; };
    loop.run();
    EXPECT_EQ(rig.stage()->multihit()->depth(), 2);
    // Channels 0 and 3 stand for ends hit before and after the change; both stores are empty after
    // the last exposure end.
    EXPECT_EQ(rig.stage()->multihit()->hit_count(0), 0);
    EXPECT_EQ(rig.stage()->multihit()->hit_count(3), 0);
    EXPECT_TRUE(rig.out.dld_events.empty());
}

TEST(DecodeWordsDld, TimeOverThresholdEdgesAreCorrectedAndFallingEdgesShifted) {
    for (bool falling : {false, true}) {
        SCOPED_TRACE(falling ? "falling-edge shift" : "no shift");
        DLDCommonData common;
        // Six channel bits, since the edge is carried in bit 5 above the channel number.
        WordsRig rig(common, layouts::raw_sc(6));
        rig.dev.device_type = DEVTYPE_2DDLD;
        rig.dld_defaults();
        rig.dev_settings.multihit_depth = 0;
        rig.dld.rawdata_mode_falling_edge_workaround = falling;
        // A falling edge on channel k is shifted by the common 5 plus its own k + 1, so channel 0
        // moves by 6.
        rig.tdc.common_shift = 5;
        rig.tdc.channel_shifts = {1, 2, 3, 4};
        StreamBuilder s(32, true);
        s.begin();
        // Each end: rising edge (channel k) at 1000 + k, falling edge (bit 5) 50 later.
        for (std::uint32_t k = 0; k < 4; ++k) s.hit(rig.layout, k, 1000 + k, 0, 9).hit(rig.layout, k | 0x20, 1050 + k, 0, 9);
        s.end();
        rig.run(s);
        ASSERT_EQ(rig.out.tdc_events.size(), 8u);
        EXPECT_EQ(rig.out.tdc_events[1].channel, 0x20u);  // the edge stays in the TDC event
        const std::uint64_t shift = falling ? 5 + 1 : 0;
        // Event 1 is channel 0's falling edge: 1050 without the shift, 1056 with it.
        EXPECT_EQ(rig.out.tdc_events[1].time, 1050u + shift);
        ASSERT_EQ(rig.out.dld_events.size(), 1u);
        // Each end: its rising edge plus 0.3 per tick over threshold (50 + shift).
        std::uint64_t sum = 0;
        for (std::uint64_t k = 0; k < 4; ++k) {
            const std::uint64_t tot = 50 + (falling ? 5 + k + 1 : 0);
            // The correction is cut to whole ticks for each end before the sum is formed. Without
            // the shift each end gains 15 and the sum is 4066. With it the ends are 56 to 59 over
            // threshold and gain 16, 17, 17 and 17, which makes 4073.
            sum += 1000 + k + static_cast<std::uint64_t>(0.3 * static_cast<double>(tot));
        }
        EXPECT_EQ(rig.out.dld_events[0].time, sum);
    }
}

// ---- sum/difference words ----

TEST(DecodeWordsDld, DifWordsOfDeviceClassesOneAndThreeTakeTheSumModuloItsField) {
    DLDCommonData common;
    WordsRig rig(common, layouts::dif32());
    rig.use_dif_words();
    rig.use_layout(layouts::dif32());
    rig.dev.device_type = DEVTYPE_2DDLD;
    rig.dev.device_class = 3;
    // Split points for x, y and the sum. A difference below its split point is taken as wrapped
    // and gets its field's range, 2^12 = 4096, added; the sum has its value subtracted.
    rig.dld.formatSplitter = {100, 200, 10};
    rig.dld.formatFieldLength = {12, 12, 7};
    rig.dld.roiZeroOffset = {50, 60, 0};
    rig.dld.shift_x = 8;
    rig.dld.offset_x = 40;
    // Bins x by two. The difference arrives as it is, while the shift and the offset are halved to
    // match: 8 becomes 4 and 40 becomes 20.
    rig.dld.bin.x = 1;
    StreamBuilder s(32, true);
    s.begin();
    s.dif(rig.layout, 500, 300, 20);  // x = 500 - 50 + 4 + 20, y = 300 - 60, time 10
    s.dif(rig.layout, 99, 199, 5);    // below the split points: + 4096; time (5 - 10) mod 128
    s.end();
    rig.run(s);
    // The first event is 474, 240 at time 10. The second is 4169, 4235, and its time 5 - 10 wraps
    // in the 7-bit field to 123.
    EXPECT_EQ(keys(rig.out.dld_events), (std::vector<Key>{key(0, 0, 500 - 50 + 4 + 20, 300 - 60, 10),
                                                          key(0, 0, 99 + 4096 - 50 + 4 + 20, 199 + 4096 - 60, 123)}));
    // Outside the sum/difference timing modes dif words are not decoded.
    DLDCommonData common2;
    WordsRig raw(common2, layouts::dif32());
    raw.gpx_mode = iGpx::TMODE_RAW;
    raw.run(StreamBuilder(32, true).begin().dif(raw.layout, 500, 300, 20).end());
    EXPECT_TRUE(raw.out.dld_events.empty());
}

TEST(DecodeWordsDld, ExtendedSumsOfOtherDeviceClassesTrackTheirWraps) {
    DLDCommonData common;
    WordsRig rig(common, layouts::dif32());
    rig.dev.device_type = DEVTYPE_2DDLD;
    rig.dev.device_class = 6;
    rig.settings.extended_time_range = true;
    // Each event now takes two words: one with the high part of the sum, then the sum/difference
    // word.
    rig.tdc.extended_sum_width = 38;
    // k37 is half of the 38-bit range and `unit` the whole of it, which is what every wrap adds to
    // the time.
    const std::uint64_t k37 = 1ull << 37, unit = 1ull << 38;
    struct Step {
        std::uint32_t high;  // the word before: bit 31 clear, the high sum part >> 7
        std::uint64_t s0, want;
    } steps[] = {
        {0x40000000u, 5, k37 + 5 + 0 * unit},              // above 2^37 from 0: C = D = 0
        {0, 5, 5 + 1 * unit},                               // below 2^36 after above 2^37: C = 1
        {0x30000000u, 5, 0x1800000005ull + 1 * unit},       // past 0x17FFFFFFFF: D = C
        {0x40000000u, 7, k37 + 7 + 1 * unit},               // bit 37 set: D
    };
    StreamBuilder s(32, true);
    s.begin();
    for (const auto& st : steps) {
        // The high part is shifted up by the 7 bits the sum field holds: 0x40000000 << 7 is 2^37
        // and 0x30000000 << 7 is 0x1800000000. Bit 31 tells the two words apart, clear here and
        // set in the next.
        s.word(st.high);
        s.word(streamgen::pack_word(rig.layout, {0, 0, 0, 0, 100, 100, st.s0}) | 0x80000000u);
    }
    s.end();
    rig.run(s);
    ASSERT_EQ(rig.out.dld_events.size(), 4u);
    // The steps depend on each other, because the wrap count carries over from one event to the
    // next; their order is part of the test.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(rig.out.dld_events[k].time, steps[k].want) << k;
}

TEST(DecodeWordsDld, SixtyFourBitDifWordsAndTheSegmentAndQuadrantRules) {
    struct Case {
        std::int32_t type;
        // The low bits of the sum choose the part of the detector. Four quadrants use the lowest
        // two: 1002 & 3 = 2. Eight segments use bits 1-2 with bit 0 above them: 1001 gives ((1001
        // >> 1) & 3) | (1 << 2) = 4.
        std::uint64_t sum;
        bool boosted;
        int quadrant;
        std::int32_t x;  // 100 - 0, then the shifts
    } cases[] = {
        {DEVTYPE_2DDLD, 1000, false, -1, 100 + 8 + 40},
        {DEVTYPE_4QDLD, 1002, false, 2, 100 + 8 + 40},
        {DEVTYPE_8SDLD, 1002, false, 1, 100 + 8 + 40},  // sector ((1002 >> 1) & 3) | (0 << 2) = 1
        {DEVTYPE_8SDLD, 1001, true, 4, 100 + 40},       // odd time: boosted, no ShiftX
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sum);
        DLDCommonData common;
        WordsRig rig(common, layouts::dif64());
        rig.dev.device_type = c.type;
        rig.dld.formatFieldLength = {12, 12, 32};
        // Left out for boosted events, so their x is 140 where the others have 148. Binning is not
        // set, so both shifts count in full.
        rig.dld.shift_x = 8;
        rig.dld.offset_x = 40;
        FakeTransformation tr;
        rig.transformation = &tr;
        rig.run(StreamBuilder(64, true).begin().dif(rig.layout, 100, 100, c.sum).end());
        ASSERT_EQ(tr.calls.size(), 1u);
        EXPECT_EQ(tr.calls[0].boosted, c.boosted);
        EXPECT_EQ(tr.calls[0].quadrant, c.quadrant);
        ASSERT_EQ(rig.out.dld_events.size(), 1u);
        EXPECT_EQ(rig.out.dld_events[0].x, c.x);
        // The bits used for the quadrant or sector are not removed from the time.
        EXPECT_EQ(rig.out.dld_events[0].time, c.sum);
    }
}

TEST(DecodeWordsDld, SumsOf64BitDifWordsAreKeptModuloTheirFieldLength) {
    DLDCommonData common;
    WordsRig rig(common, layouts::dif64());
    rig.dev.device_type = DEVTYPE_2DDLD;
    // The sum is kept to 20 bits although the word's field can carry more, so bits 20 and 21 of
    // 0x300005 have to fall away.
    rig.dld.formatFieldLength = {12, 12, 20};
    rig.dld.formatSplitter = {0, 0, 100};
    rig.run(StreamBuilder(64, true).begin().dif(rig.layout, 1, 1, 50).dif(rig.layout, 1, 1, 0x300005).end());
    ASSERT_EQ(rig.out.dld_events.size(), 2u);
    // The offset is subtracted before the mask: 50 - 100 wraps to 0xFFFCE. The second sum gives
    // 0x2FFFA1, which is cut to 0xFFFA1.
    EXPECT_EQ(rig.out.dld_events[0].time, (50u - 100u) & 0xFFFFFu);
    EXPECT_EQ(rig.out.dld_events[1].time, (0x300005u - 100u) & 0xFFFFFu);
}

TEST(DecodeWordsDld, TheStartCounterHighPartExtendsDifWordTimes) {
    DLDCommonData common;
    WordsRig rig(common, layouts::dif32());
    rig.dev.device_type = DEVTYPE_2DDLD;
    rig.dev.device_class = 1;
    rig.dld.formatFieldLength = {12, 12, 7};
    StreamBuilder s(32, true);
    // Sign 5 raises the high part to 1 and sign 4 takes the snapshot. So 5 after sign 5 becomes 5
    // + 128, while 70, with bit 6 set, still uses the old snapshot of 0. Once sign 4 has come, the
    // same 70 becomes 198.
    s.begin().dif(rig.layout, 1, 1, 5).sign(5).dif(rig.layout, 1, 1, 5).dif(rig.layout, 1, 1, 70).sign(4);
    s.dif(rig.layout, 1, 1, 70).end();
    rig.run(s);
    std::vector<std::uint64_t> t;
    for (auto& e : rig.out.dld_events) t.push_back(e.time);
    // Sum length 7: the lower half takes the high part, the upper (bit 6) the snapshot.
    EXPECT_EQ(t, (std::vector<std::uint64_t>{5, 5 + 128, 70, 70 + 128}));
}

// ---- the event output ----

TEST(DecodeWordsDld, TimeTagFormats) {
    // Each row starts with the format, the tags put in and the tags expected. In format 2 the
    // drops 5 to 3 and 9 to 2 come too early to count; the drop 2 to 1 at the fifth event adds
    // 2^17, which the sixth keeps. Format 6 also halves the tag, so 2 becomes 1 and 0x20 becomes
    // 0x10.
    const TimeTagCase cases[] = {
        {0, {5, 3, 9, 2, 1, 7}, {5, 3, 9, 2, 1, 7}, {}, {}},
        // The wrap accumulator counts from the fifth event on.
        {2, {5, 3, 9, 2, 1, 7}, {5, 3, 9, 2, 1 + (1u << 17), 7 + (1u << 17)}, {}, {}},
        {3, {0x38001}, {1}, {1}, {-32767}},
        {5, {3}, {1}, {1}, {}},
        {6, {10, 8, 6, 4, 2, 0x20}, {5, 4, 3, 2, 1 + (1u << 17), 0x10 + (1u << 17)}, {0, 0, 0, 0, 0, 0}, {}},
    };
    for (const auto& c : cases) check_time_tags<WordsRig>(c);
}

TEST(DecodeWordsDld, TimeTagFormat7TakesTheHighBitsFromThePulseIdentifier) {
    DLDCommonData common;
    streamgen::Layout l = layouts::dif32();
    l.sum = {24, 4};
    l.tag = {28, 3};
    WordsRig rig(common, l);
    rig.dev.device_type = DEVTYPE_2DDLD;
    rig.tdc.time_tag = 7;
    rig.tdc.pulse_id_to_stream = true;
    StreamBuilder s(32, true);
    // Sign 6 is followed by three words. The second and third form the identifier, low word first:
    // 0x77ABC60001. The first does not appear in the tag.
    s.begin().sign(6).word(0x12345).word(0xABC60001u).word(0x77).dif(l, 1, 1, 2, 5).end();
    rig.run(s);
    ASSERT_EQ(rig.out.dld_events.size(), 1u);
    // The identifier's low 21 bits are cleared and the event's own tag takes their place:
    // 0x77ABC00000 | 5 = 0x77ABC00005.
    EXPECT_EQ(rig.out.dld_events[0].time_tag, (0x77ABC60001ull & ~0x1FFFFull) | 5u);
}

TEST(DecodeWordsDld, EventsLeftOfOrBelowTheImageAreNotOutput) {
    DLDCommonData common;
    WordsRig rig(common, layouts::dif32());
    rig.dev.device_type = DEVTYPE_2DDLD;
    // Moves the image's origin to 100, 100. A difference of 99 gives -1 and is dropped, while 100
    // gives 0, the first coordinate inside.
    rig.dld.roiZeroOffset = {100, 100, 0};
    rig.dld.formatFieldLength = {12, 12, 7};
    rig.run(StreamBuilder(32, true).begin().dif(rig.layout, 99, 500, 1).dif(rig.layout, 500, 99, 1)
                .dif(rig.layout, 100, 100, 1).end());
    EXPECT_EQ(keys(rig.out.dld_events), (std::vector<Key>{key(0, 0, 0, 0, 1)}));
    // Events outside the image are missing from the event count as well as from the output.
    EXPECT_EQ(rig.state.events_last.load(), 1);
}

TEST(DecodeWordsDld, DebugLevelFiveReplacesTheTimeBySumDifferencePlus2000) {
    DLDCommonData common;
    WordsRig rig(common, layouts::raw_sc());
    rig.dev.device_type = DEVTYPE_2DDLD;
    rig.dld_defaults();
    rig.dev_settings.multihit_depth = 0;
    rig.settings.debug_level = 5;
    const std::uint32_t ch[4] = {0, 1, 2, 3};
    const std::uint64_t t[4] = {1000, 1000, 1010, 1000};
    rig.run(StreamBuilder(32, true).begin().quad(rig.layout, ch, t, 1).end());
    ASSERT_EQ(rig.out.dld_events.size(), 1u);
    // The x pair sums to 2000 and the y pair to 2010, so the time becomes 2000 - 10 = 1990 instead
    // of the sum 4010. The offset of 2000 keeps small negative differences positive in an unsigned
    // time.
    EXPECT_EQ(rig.out.dld_events[0].time, 2000u - 10u);
}

TEST(DecodeWordsDld, AFullLegacyBufferAsksForTheInterruptOncePerMeasurement) {
    DLDCommonData common;
    WordsRig rig(common, layouts::dif32());
    rig.dev.device_type = DEVTYPE_2DDLD;
    // Room for 3 of the 10 events. The installer gets a plain pointer, so the vector must not be
    // resized or destroyed while a loop runs.
    std::vector<std::uint32_t> buf(3, 0);
    rig.legacy.install_buffer(buf.data(), buf.size(), rig.tdc.output_format);
    StreamBuilder s(32, true);
    s.begin();
    for (int k = 0; k < 10; ++k) s.dif(rig.layout, 10, 10, 1);
    s.end();
    rig.run(s);
    EXPECT_EQ(rig.out.dld_events.size(), 10u);
    // Filling stops at the buffer's end, yet all ten events still reach the normal output, and the
    // seven that found no room ask for no further interrupt.
    EXPECT_EQ(common.buffer_count.load(), 3);
    EXPECT_EQ(rig.host.interrupts, 1);
    // The next measurement may ask again.
    rig.state.clear_for_measurement();
    // The fill count lives in the common data and is reset here separately from the state. The
    // buffer itself stays installed for the second run.
    common.buffer_count.store(0);
    rig.run(s);
    EXPECT_EQ(rig.host.interrupts, 2);
}

// Random words of every device type and layout: nothing may be read or written outside a
// table (the sanitizer build checks), and the loop must reach every exposure end.
TEST(DecodeWordsDld, RandomWordsStayInsideEveryTable) {
    struct Case {
        std::int32_t type;
        streamgen::Layout layout;
        std::int32_t depth;
    };
    // A layout that uses all 32 bits and has 14 of them for the channel, so random words reach
    // channel numbers up to 16383, far above what a detector has.
    streamgen::Layout wide_ch = layouts::raw_sc();
    wide_ch.time = {0, 10};
    wide_ch.start_counter = {10, 8};
    wide_ch.channel = {18, 14};
    const Case cases[] = {
        {DEVTYPE_TDC, layouts::tdc32(), 0},       {DEVTYPE_TDC, layouts::tdc64_tag(), 0},
        {DEVTYPE_1DDLD, layouts::raw_sc(6), 0},   {DEVTYPE_1DDLD, wide_ch, 0},
        {DEVTYPE_2DDLD, layouts::raw_sc(6), 0},   {DEVTYPE_2DDLD, wide_ch, 5},
        {DEVTYPE_2DDLD, raw64(6), 2},             {DEVTYPE_8SDLD, wide_ch, 0},
        {DEVTYPE_4QDLD, wide_ch, 2},              {DEVTYPE_DCA, wide_ch, 0},
        {DEVTYPE_3DDLD, layouts::raw_sc(), 0},    {DEVTYPE_2DDLD, layouts::dif32(), 0},
        {DEVTYPE_8SDLD, layouts::dif64(), 0},     {DEVTYPE_4QDLD, layouts::dif64(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.layout.bits << "-bit");
        DLDCommonData common;
        WordsRig rig(common, c.layout);
        rig.dev.device_type = c.type;
        rig.dld_defaults();
        rig.dev_settings.multihit_depth = c.depth;
        rig.burst = BurstParams{3, 1, 100};
        rig.tdc.ref_measurement = true;
        // The values run from -2 to 16 and include two negative ones, so the reference channels
        // are themselves tried as table indices out of range.
        for (int k = 0; k < 16; ++k) rig.tdc.ref_channel[k] = (k * 7) % 20 - 2;
        rig.tdc.rd_format = c.type == DEVTYPE_DCA ? -1 : 0;
        rig.tdc.time_tag = 6;
        rig.dev_settings.dca_max_delay = 500;
        rig.dev_settings.dca_single_delay = 3;
        rig.settings.extended_time_range = true;
        rig.tdc.sort_window = 4;
        rig.dld.rawdata_mode_falling_edge_workaround = true;
        rig.tdc.channel_shifts = {1, 2, 3};
        // The seed follows from the type and the word width, so a failure repeats on every run.
        // Cases that share both get the same words and differ in how these are taken apart.
        std::mt19937_64 rnd(static_cast<std::uint64_t>(c.type) * 131 + c.layout.bits);
        StreamBuilder s(c.layout.bits, true);
        for (int e = 0; e < 3; ++e) {
            s.begin();
            for (int k = 0; k < 20000; ++k) {
                std::uint64_t w = rnd();
                if (c.layout.bits == 32) w &= 0xFFFFFFFFu;
                // Keep exposures framed: no random word may begin, end or fill one.
                if (dp::is_control_sign32(w)) w &= ~0x10ull;
                // Both signs also come at k = 0, so each exposure starts with them. Sign 5 then
                // recurs every 997 words and sign 4 every 1999, which keeps the high part and its
                // snapshot changing among the random words.
                if (k % 997 == 0) s.sign(5);
                if (k % 1999 == 0) s.sign(4);
                s.word(w);
            }
            s.end();
        }
        s.filler(8);  // the sort window's look-ahead is carried, never decoded at the close
        // 4093 is no multiple of a 4- or 8-byte word, so reads end in the middle of words and the
        // loop has to join the pieces.
        rig.run(s, {4093});
        EXPECT_EQ(rig.eom.count.load(), 3);
    }
}

}  // namespace
