// The 2D detector loop (dpType 2): every hit a TDC event, channels spread by the sub-device
// stride, time tags without wrap accumulator, no RAM blocks or pulse-identifier words, and the
// same DLD events as the built-in loop on the same raw stream.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>

#include "dp/Statistics.h"
#include "dp/loop/words_fixture.h"
#include "support/capture.h"
#include "support/fake_transformation.h"

using namespace dptest;
using streamgen::StreamBuilder;
using DldEvent = iProcessorDataOutput::DldEvent;
using TdcEvent = iProcessorDataOutput::TdcEvent;

namespace {

// Records the order in which TDC ('T') and DLD ('D') events arrive.
struct OrderOutput : RecordingOutput {
    using RecordingOutput::RecordingOutput;
    std::string order;
    void PushTdcEvent(const TdcEvent& e) override {
        order += 'T';
        RecordingOutput::PushTdcEvent(e);
    }
    void PushDldEvent(const DldEvent& e) override {
        order += 'D';
        RecordingOutput::PushDldEvent(e);
    }
};
using OrderRig = BasicWordsRig<Dld2DEnv, OrderOutput>;

using TdcKey = std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
std::vector<TdcKey> tdc_keys(const std::vector<TdcEvent>& ev) {
    std::vector<TdcKey> r;
    for (auto& e : ev) r.emplace_back(e.subdevice, e.channel, e.start_counter, e.time_tag, e.time, e.master_rst_counter);
    return r;
}
using DldKey = std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::int32_t, std::int32_t,
                          std::uint64_t, std::uint32_t, std::int32_t, std::uint16_t>;
std::vector<DldKey> dld_keys(const std::vector<DldEvent>& ev) {
    std::vector<DldKey> r;
    for (auto& e : ev)
        r.emplace_back(e.subdevice, e.channel, e.start_counter, e.time_tag, e.x, e.y, e.time, e.master_rst_counter,
                       e.adc, e.flag_bit);
    return r;
}

const std::uint32_t kQuad[4] = {0, 1, 2, 3};

template <class Rig>
void two_d_device(Rig& rig, std::int32_t type, std::int32_t depth) {
    rig.dev.device_type = type;
    rig.dld_defaults();
    rig.dev_settings.multihit_depth = depth;
}

TEST(Decode2D, EveryHitIsATdcEventBeforeTheDldEventItCompletes) {
    struct Case {
        std::int32_t depth;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> hits;  // channel, time
        std::string order;
        std::int32_t x, y;
        std::uint64_t time;
    } cases[] = {
        {0, {{0, 5010}, {1, 5000}, {2, 5003}, {3, 5007}}, "TTTTD", 10, -4, 20020},
        // X2 holds 5000 and 5020: the combination with the smaller total wins.
        {2, {{1, 5000}, {1, 5020}, {2, 5010}, {3, 5010}, {0, 5010}}, "TTTTTD", 10, 0, 20030},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        DLDCommonData common;
        OrderRig rig(common, layouts::raw_sc());
        two_d_device(rig, DEVTYPE_2DDLD, c.depth);
        StreamBuilder s(32, true);
        s.begin();
        for (auto [ch, t] : c.hits) s.hit(rig.layout, ch, t, 0, 7);
        s.end();
        rig.run(s);
        EXPECT_EQ(rig.out.order, c.order);
        ASSERT_EQ(rig.out.dld_events.size(), 1u);
        const DldEvent& e = rig.out.dld_events[0];
        EXPECT_EQ(e.x, c.x + 4096);
        EXPECT_EQ(e.y, c.y + 4096);
        EXPECT_EQ(e.time, c.time);
        EXPECT_EQ(e.start_counter, 7u);
        for (std::size_t k = 0; k < c.hits.size(); ++k) {
            EXPECT_EQ(rig.out.tdc_events[k].channel, c.hits[k].first) << k;
            EXPECT_EQ(rig.out.tdc_events[k].time, c.hits[k].second) << k;
        }
        EXPECT_EQ(rig.eom.count.load(), 1);
    }
}

// With a stride, a hit of stream sub-device s is TDC channel (ch | index bits | edge) + s *
// stride, and the DLD event it completes has channel s * stride (+ the quadrant on 4QDLD).
TEST(Decode2D, SubDeviceStrideSpreadsTdcAndDldChannels) {
    struct Case {
        std::int32_t type;
        unsigned bits;
        std::uint32_t stride;
        unsigned index, shift;
        std::uint32_t channels[4];
        std::uint32_t tdc_ch3_s1;  // TDC channel of the fourth hit on sub-device 1
        std::uint32_t dld_s1;      // DLD channel on sub-device 1
    } cases[] = {
        {DEVTYPE_2DDLD, 32, 64, 0, 0, {0, 1, 2, 3}, 67, 64},
        {DEVTYPE_2DDLD, 64, 64, 0, 0, {0, 1, 2, 3}, 67, 64},
        {DEVTYPE_8SDLD, 32, 32, 0, 0, {0, 1, 2, 3}, 35, 32},
        {DEVTYPE_2DDLD, 32, 0, 0, 0, {0, 1, 2, 3}, 3, 0},
        // The first hit switches multi-hit off; quadrant 2 is channels 8 to 11.
        {DEVTYPE_4QDLD, 32, 64, 0, 0, {8, 9, 10, 11}, 75, 66},
        {DEVTYPE_4QDLD, 64, 16, 0, 0, {4, 5, 6, 7}, 23, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.bits << "-bit, stride " << c.stride);
        DLDCommonData common;
        Dld2DRig rig(common, c.bits == 64 ? layouts::raw64() : layouts::raw_sc());
        two_d_device(rig, c.type, 2);
        rig.tdc.subdev_to_channel_stride = c.stride;
        rig.settings.subdevice_mask = 3;
        FakeTransformation tr;
        rig.transformation = &tr;
        const std::uint64_t t[4] = {5010, 5000, 5003, 5007};
        StreamBuilder s(c.bits, true);
        s.subdevice_in_sign(0).begin().subdevice_in_sign(1).begin();
        s.subdevice_in_sign(0).quad(rig.layout, c.channels, t, 1);
        s.subdevice_in_sign(1).quad(rig.layout, c.channels, t, 2);
        s.subdevice_in_sign(0).end().subdevice_in_sign(1).end();
        rig.run(s);
        ASSERT_EQ(rig.out.tdc_events.size(), 8u);
        EXPECT_EQ(rig.out.tdc_events[3].channel, c.channels[3]);
        EXPECT_EQ(rig.out.tdc_events[7].channel, c.tdc_ch3_s1);
        EXPECT_EQ(rig.out.tdc_events[7].subdevice, 1u);
        ASSERT_EQ(rig.out.dld_events.size(), 2u);
        EXPECT_EQ(rig.out.dld_events[0].channel, c.dld_s1 - c.stride);
        EXPECT_EQ(rig.out.dld_events[1].channel, c.dld_s1);
        EXPECT_EQ(rig.out.dld_events[1].x, 10 + 4096);
        EXPECT_EQ(rig.out.dld_events[1].y, -4 + 4096);
        EXPECT_EQ(rig.stage()->multihit_on(), c.type != DEVTYPE_4QDLD);
        if (c.type == DEVTYPE_4QDLD) {
            EXPECT_EQ(tr.calls.at(0).quadrant, static_cast<std::int32_t>((c.channels[0] >> 2) & 3));
            EXPECT_EQ(rig.dev_settings.multihit_depth, 0);
        } else {
            EXPECT_EQ(tr.calls.at(0).quadrant, -1);
        }
        EXPECT_EQ(rig.eom.count.load(), 1);
    }
}

// Hit counts are kept for channels 0 to 3 only; a quadruple-map entry outside 0 to 3 takes
// its low two bits.
TEST(Decode2D, HitCountsAndChannelRolesStayInsideTheirFourEntries) {
    DLDCommonData common;
    Dld2DRig rig(common, layouts::raw_sc());
    two_d_device(rig, DEVTYPE_2DDLD, 0);
    rig.dev_settings.channel_roles[3] = CHANNEL_ROLE_NONE;
    rig.dev_settings.channel_roles[9] = 3;  // Y2
    rig.dev_settings.channel_roles[10] = 7;  // no end: its hit replaces none
    const std::uint32_t ch[4] = {0, 1, 2, 9};
    const std::uint64_t t[4] = {5010, 5000, 5003, 5007};
    StreamBuilder s(32, true);
    s.begin().hit(rig.layout, 10, 9000, 1).quad(rig.layout, ch, t, 1).hit(rig.layout, 17, 100).end();
    rig.run(s);
    ASSERT_EQ(rig.out.dld_events.size(), 1u);
    EXPECT_EQ(rig.out.dld_events[0].y, -4 + 4096);
    EXPECT_EQ(rig.out.tdc_events.size(), 6u);
    const std::uint32_t counts[4] = {1, 1, 1, 0};
    for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(rig.state.hit_counts[k].load(), counts[k]) << k;
}

// Multi-hit processing gives up at a channel past its tables; the 2D loop still reports the
// hit as a TDC event.
TEST(Decode2D, AChannelPastTheMultihitTablesIsATdcEventOnly) {
    DLDCommonData common;
    streamgen::Layout l = layouts::raw_sc();
    l.time = {0, 12};
    l.start_counter = {12, 8};
    l.channel = {20, 11};
    Dld2DRig rig(common, l);
    two_d_device(rig, DEVTYPE_2DDLD, 2);
    const std::uint64_t t[4] = {1000, 1000, 1000, 1000};
    StreamBuilder s(32, true);
    s.begin().hit(l, 1500, 77).quad(l, kQuad, t, 5).end();
    rig.run(s);
    ASSERT_EQ(rig.out.tdc_events.size(), 5u);
    EXPECT_EQ(rig.out.tdc_events[0].channel, 1500u);
    EXPECT_EQ(rig.out.dld_events.size(), 1u);
    EXPECT_TRUE(rig.state.multihit_off.load());
    EXPECT_EQ(rig.dev_settings.multihit_depth, 0);
}

TEST(Decode2D, TimeTagFormatsHaveNoWrapAccumulator) {
    const TimeTagCase cases[] = {
        {0, {5, 3, 9, 2, 1, 7}, {5, 3, 9, 2, 1, 7}, {}, {}},
        {1, {5, 3, 9, 2, 1, 7}, {5, 3, 9, 2, 1, 7}, {}, {}},
        {2, {5, 3, 9, 2, 1, 7}, {5, 3, 9, 2, 1, 7}, {}, {}},
        {3, {0x38001, 0x7FFFF}, {1, 3}, {1, 1}, {-32767, -1}},
        {4, {0x20005}, {1}, {0}, {5}},
        {5, {3, 0x1FFFF}, {1, 0x7FFF}, {1, 1}, {}},
        {6, {10, 8, 6, 4, 2, 0x20}, {5, 4, 3, 2, 1, 0x10}, {0, 0, 0, 0, 0, 0}, {}},
        // No format above 6: the fields keep what they held (nothing yet).
        {7, {0x38001, 5}, {0, 0}, {0, 0}, {0, 0}},
    };
    for (const auto& c : cases) check_time_tags<Dld2DRig>(c);
}

// A format above 6 leaves the fields of the last event with a format as they were.
TEST(Decode2D, TimeTagFieldsOfEarlierEventsStayUnderAFormatAboveSix) {
    DLDCommonData common;
    Dld2DRig rig(common, layouts::raw64());
    two_d_device(rig, DEVTYPE_2DDLD, 0);
    rig.tdc.time_tag = 5;
    const std::uint64_t t[4] = {5010, 5000, 5003, 5007};
    rig.run(StreamBuilder(64, true).begin().quad(rig.layout, kQuad, t, 1, 0x3).end());
    rig.tdc.time_tag = 9;
    rig.run(StreamBuilder(64, true).begin().quad(rig.layout, kQuad, t, 1, 0x3).end());
    ASSERT_EQ(rig.out.dld_events.size(), 2u);
    EXPECT_EQ(rig.out.dld_events[0].time_tag, 1u);
    EXPECT_EQ(rig.out.dld_events[0].flag_bit, 1u);
}

// 0xFFFFFFFD starts no RAM block (and takes its whole word in 64-bit streams); 0xFFFFFFF6 to
// 0xFFFFFFF9 are data words, and no pulse-identifier words follow 0xFFFFFFF6.
TEST(Decode2D, NoRamBlocksAndNoPulseIdentifierWords) {
    for (unsigned bits : {32u, 64u}) {
        SCOPED_TRACE(bits);
        DLDCommonData common;
        Dld2DRig rig(common, bits == 64 ? layouts::raw64() : layouts::raw_sc());
        two_d_device(rig, DEVTYPE_2DDLD, 0);
        rig.tdc.pulse_id_to_stream = true;
        const std::uint64_t t[4] = {5010, 5000, 5003, 5007};
        StreamBuilder s(bits, true);
        s.begin();
        // In 64-bit streams the high half of the 0x..FD word is consumed with it.
        s.word(bits == 64 ? 0x00000003FFFFFFFDull : 0xFFFFFFFDu);
        s.quad(rig.layout, kQuad, t, 1);
        s.word(bits == 64 ? 0x0000000AFFFFFFF6ull : 0xFFFFFFF6u);
        s.quad(rig.layout, kQuad, t, 2);
        s.end();
        rig.run(s);
        EXPECT_TRUE(rig.out.pixels.empty());
        ASSERT_EQ(rig.out.dld_events.size(), 2u);
        EXPECT_EQ(rig.out.dld_events[1].start_counter, 2u);
        // The four hits of each quadruple and the 0x..F6 word as a hit.
        ASSERT_EQ(rig.out.tdc_events.size(), 9u);
        const TdcEvent& f6 = rig.out.tdc_events[4];
        if (bits == 32)
            EXPECT_EQ(f6.channel, 31u);  // bits 26-30 of 0xFFFFFFF6
        else
            EXPECT_EQ(f6.channel, 0u);
        EXPECT_EQ(rig.eom.count.load(), 1);
    }
}

// The statistics go to the words of the device core's index, whatever the stream sub-device.
TEST(Decode2D, StatisticsUseTheDeviceCoreIndexNotTheSubDevice) {
    DLDCommonData common;
    Dld2DRig rig(common, layouts::raw_sc());
    two_d_device(rig, DEVTYPE_2DDLD, 0);
    rig.settings.index = 1;  // a slave: the statistics stay in the shared record
    rig.tdc.index_ch_pos = 4;
    rig.tdc.subdev_to_channel_stride = 64;
    rig.settings.subdevice_mask = 1u << 2;
    const std::uint64_t t[4] = {5010, 5000, 5003, 5007};
    StreamBuilder s(32, true);
    s.subdevice_in_sign(2).begin().quad(rig.layout, kQuad, t, 1).stats_seq(100).end();
    rig.run(s);
    ASSERT_EQ(rig.out.tdc_events.size(), 4u);
    EXPECT_EQ(rig.out.tdc_events[3].channel, (3u | 1u << 4) + 2 * 64);
    ASSERT_EQ(rig.out.dld_events.size(), 1u);
    EXPECT_EQ(rig.out.dld_events[0].channel, 128u);
    const std::uint32_t* w = stats::words(common.statistics);
    std::uint32_t want[256] = {};
    for (unsigned k = 0; k < 16; ++k) want[16 + k] = 100 + k;
    for (unsigned k = 0; k < 4; ++k) want[64 + 16 + k] = 1;
    want[132 + 1] = 116;
    want[128 + 1] = 117;
    want[136 + 1] = 1;
    for (unsigned k = 0; k < 9; ++k) want[140 + 16 + k] = 120 + k;
    for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(w[i], want[i]) << "word " << i;
}

// Time-word streams drop the partial set at every exposure end: three hits before it and
// one after make no event.
TEST(Decode2D, APartialSetDoesNotOutliveItsExposure) {
    for (bool end_between : {false, true}) {
        SCOPED_TRACE(end_between);
        DLDCommonData common;
        Dld2DRig rig(common, layouts::raw_sc());
        two_d_device(rig, DEVTYPE_2DDLD, 0);
        StreamBuilder s(32, true);
        s.begin().hit(rig.layout, 0, 5010, 0, 1).hit(rig.layout, 1, 5000, 0, 1).hit(rig.layout, 2, 5003, 0, 1);
        if (end_between) s.end().begin();
        s.hit(rig.layout, 3, 5007, 0, 1).end();
        rig.run(s);
        EXPECT_EQ(rig.out.tdc_events.size(), 4u);
        EXPECT_EQ(rig.out.dld_events.size(), end_between ? 0u : 1u);
    }
}

// On a 2DDLD raw stream without stride the 2D loop gives exactly what the built-in loop
// gives: events, statistics and the exposure calls.
TEST(Decode2D, SameEventsAsTheBuiltInLoopOnARawStream) {
    struct Case {
        streamgen::Layout layout;
        std::int32_t depth;
        unsigned subdevices;
    } cases[] = {{layouts::raw_sc(), 0, 1}, {layouts::raw_sc(), 2, 2}, {layouts::raw64(), 0, 2},
                 {layouts::raw64(), 3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.layout.bits << "-bit, depth " << c.depth);
        std::mt19937 rnd(c.depth * 31 + c.layout.bits);
        StreamBuilder s(c.layout.bits, true);
        for (int e = 0; e < 3; ++e) {
            for (unsigned d = 0; d < c.subdevices; ++d) s.subdevice_in_sign(d).begin();
            for (int k = 0; k < 400; ++k) {
                const unsigned d = static_cast<unsigned>(rnd() % c.subdevices);
                // Inside the windows: X and Y differences within +-2000, a small sum difference.
                const auto b = static_cast<std::int64_t>(5000 + rnd() % 100000);
                const std::int64_t dx = static_cast<std::int64_t>(rnd() % 4000) - 2000;
                const std::int64_t dy = static_cast<std::int64_t>(rnd() % 4000) - 2000;
                std::int64_t sd = static_cast<std::int64_t>(rnd() % 200) - 100;
                if ((2 * b + dx - sd - dy) % 2 != 0) ++sd;
                const std::int64_t y2 = (2 * b + dx - sd - dy) / 2;
                const auto base = static_cast<std::uint64_t>(b);
                const std::uint64_t q[4] = {static_cast<std::uint64_t>(b + dx), base,
                                            static_cast<std::uint64_t>(y2 + dy), static_cast<std::uint64_t>(y2)};
                s.subdevice_in_sign(d);
                if (rnd() % 8 == 0) {
                    // A lone hit, now and then a stray set member.
                    s.hit(c.layout, rnd() % 4, base, rnd() % 1000, k % 200);
                } else {
                    s.quad(c.layout, kQuad, q, static_cast<std::uint64_t>(k % 200), rnd() % 1000);
                }
                if (k % 50 == 0) s.millis();
                if (k % 97 == 0) s.filler(2);
                if (k == 300) s.master_reset();
            }
            for (unsigned d = 0; d < c.subdevices; ++d) s.subdevice_in_sign(d).stats_seq(10 * d).end();
        }

        DLDCommonData common_a, common_b;
        WordsRig builtin(common_a, c.layout);
        Dld2DRig two_d(common_b, c.layout);
        two_d_device(builtin, DEVTYPE_2DDLD, c.depth);
        two_d_device(two_d, DEVTYPE_2DDLD, c.depth);
        builtin.settings.subdevice_mask = two_d.settings.subdevice_mask = (1u << c.subdevices) - 1;
        builtin.run(s, {4096, 333});
        two_d.run(s, {4096, 333});
        EXPECT_GT(builtin.out.dld_events.size(), 1000u);
        EXPECT_EQ(dld_keys(two_d.out.dld_events), dld_keys(builtin.out.dld_events));
        EXPECT_EQ(tdc_keys(two_d.out.tdc_events), tdc_keys(builtin.out.tdc_events));
        ASSERT_EQ(two_d.out.statistics.size(), 3u);
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_EQ(std::memcmp(&two_d.out.statistics[k], &builtin.out.statistics[k], sizeof(statistics_t)), 0);
        EXPECT_EQ(two_d.log, builtin.log);
        EXPECT_EQ(two_d.eom.count.load(), 3);
        EXPECT_EQ(two_d.log.back(), "eom");
    }
}

TEST(Decode2D, RandomWordsStayInsideEveryTable) {
    for (std::int32_t type : {DEVTYPE_2DDLD, DEVTYPE_8SDLD, DEVTYPE_4QDLD}) {
        for (const auto& l : {layouts::raw_sc(6), layouts::raw64(6), layouts::dif32(), layouts::dif64()}) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", " << l.bits << "-bit");
            DLDCommonData common;
            Dld2DRig rig(common, l);
            two_d_device(rig, type, 2);
            rig.tdc.subdev_to_channel_stride = 1000;
            rig.tdc.time_tag = 6;
            rig.settings.subdevice_mask = 0xFFFF;
            std::mt19937 rnd(static_cast<unsigned>(type) * 7 + l.bits);
            StreamBuilder s(l.bits, true);
            for (int k = 0; k < 20000; ++k) {
                const std::uint64_t w = (static_cast<std::uint64_t>(rnd()) << 32) | rnd();
                // Signs often, to reach every state.
                s.word(rnd() % 4 == 0 ? (w | 0xFFFFFFF0u) : w);
            }
            // The stray 0x..F3 words print "bad acquisition".
            testcap::run_captured([&] {
                rig.run(s, {1000, 4096});
                return std::string();
            });
        }
    }
}

}  // namespace
