// The data-word stage on time words of TDC-like devices: fields, the start-counter extension,
// burst averaging, binning, modulo, reference channels and DCA pairs, through the loop.
#include <gtest/gtest.h>

#include <random>

#include "dp/loop/words_fixture.h"

using namespace dptest;
using streamgen::StreamBuilder;
using TdcEvent = iProcessorDataOutput::TdcEvent;

namespace {

std::vector<std::uint64_t> times(const std::vector<TdcEvent>& ev) {
    std::vector<std::uint64_t> r;
    for (auto& e : ev) r.push_back(e.time);
    return r;
}

TEST(DecodeWordsTdc, GeneratedHitsComeOutAsGeneratedForEveryWidthAndSubdevice) {
    struct Case {
        streamgen::Layout layout;
        unsigned subdevices;
    };
    const Case cases[] = {{layouts::tdc32(), 1}, {layouts::tdc32(), 3}, {layouts::tdc64_tag(), 1}, {layouts::tdc64_tag(), 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.layout.bits << "-bit, " << c.subdevices << " sub-devices");
        DLDCommonData common;
        WordsRig rig(common, c.layout);
        rig.settings.subdevice_mask = (1u << c.subdevices) - 1;
        std::mt19937_64 rnd(c.layout.bits + c.subdevices);
        StreamBuilder s(c.layout.bits, true);
        std::vector<TdcEvent> want;
        for (int exposure = 0; exposure < 2; ++exposure) {
            for (unsigned d = 0; d < c.subdevices; ++d) s.subdevice_in_sign(d).begin();
            for (int k = 0; k < 300; ++k) {
                const unsigned d = static_cast<unsigned>(rnd() % c.subdevices);
                // Below twice the start period: no word is taken for a left-over of an earlier
                // exposure.
                const std::uint32_t ch = static_cast<std::uint32_t>(rnd() % 32);
                const std::uint64_t t = rnd() % 150000;
                const std::uint64_t tag = c.layout.tag.length ? rnd() % 0xF0000000u : 0;
                s.subdevice_in_sign(d).hit(c.layout, ch, t, tag);
                if (k % 50 == 49) s.millis();
                want.push_back(TdcEvent{d, ch, 0, tag, t, 0});
            }
            for (unsigned d = 0; d < c.subdevices; ++d) s.subdevice_in_sign(d).end();
        }
        rig.run(s, {4096});
        ASSERT_EQ(rig.out.tdc_events.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            const TdcEvent& g = rig.out.tdc_events[k];
            const TdcEvent& w = want[k];
            ASSERT_EQ(std::make_tuple(g.subdevice, g.channel, g.time_tag, g.time, g.start_counter),
                      std::make_tuple(w.subdevice, w.channel, w.time_tag, w.time, w.start_counter))
                << "event " << k;
        }
        EXPECT_EQ(rig.eom.count.load(), 2);
        EXPECT_TRUE(rig.out.dld_events.empty());
    }
}

TEST(DecodeWordsTdc, MasterResetsAreCountedIntoTheEvents) {
    DLDCommonData common;
    WordsRig rig(common);
    StreamBuilder s(32, true);
    s.begin().hit(rig.layout, 1, 10).master_reset().hit(rig.layout, 1, 20).master_reset().hit(rig.layout, 1, 30).end();
    rig.run(s);
    ASSERT_EQ(rig.out.tdc_events.size(), 3u);
    for (std::uint64_t k = 0; k < 3; ++k) EXPECT_EQ(rig.out.tdc_events[k].master_rst_counter, k);
}

// One step of a start-counter table: a sign index to send, or a hit to decode.
struct Step {
    int sign = -1;  // F5 high part + 1, F4 snapshot, F1 master reset
    std::uint64_t time = 0, sc = 0;
    std::uint64_t want_time = 0, want_sc = 0;
};

void run_steps(WordsRig& rig, const std::vector<Step>& steps) {
    StreamBuilder s(32, true);
    s.begin();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
    for (const Step& st : steps) {
        if (st.sign >= 0) {
            s.sign(static_cast<unsigned>(st.sign));
        } else {
            s.hit(rig.layout, 2, st.time, 0, st.sc);
            want.emplace_back(st.want_time, st.want_sc);
        }
    }
    s.end();
    rig.run(s);
    ASSERT_EQ(rig.out.tdc_events.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(rig.out.tdc_events[k].time, want[k].first) << "hit " << k;
        EXPECT_EQ(rig.out.tdc_events[k].start_counter, want[k].second) << "hit " << k;
    }
}

TEST(DecodeWordsTdc, HighPartOrSnapshotExtendsTheTimeWithoutAStartCounterField) {
    DLDCommonData common;
    WordsRig rig(common);
    const std::uint64_t upper = 1ull << 26, unit = 1ull << 27;  // time field of 27 bits
    run_steps(rig, {
                       {-1, 100, 0, 100, 0},
                       {5},                                       // high part 1
                       {-1, 200, 0, 200 + unit, 0},               // lower half: the high part
                       {-1, upper + 5, 0, upper + 5, 0},          // upper half: the snapshot (0)
                       {4},                                       // snapshot 1
                       {-1, upper + 5, 0, upper + 5 + unit, 0},
                       {5},
                       {5},                                       // high part 3
                       {-1, 7, 0, 7 + 3 * unit, 0},
                       {1},                                       // master reset: both 0
                       {-1, 7, 0, 7, 0},
                   });
}

TEST(DecodeWordsTdc, HighPartOrSnapshotExtendsAStartCounterField) {
    DLDCommonData common;
    WordsRig rig(common, layouts::raw_sc());
    rig.tdc.rd_format = 0;
    run_steps(rig, {
                       {-1, 10, 3, 10, 3},
                       {5},
                       {-1, 10, 3, 10, 3 + 256},
                       {-1, 10, 200, 10, 200},  // bit 7 set: the snapshot (0)
                       {4},
                       {-1, 10, 200, 10, 200 + 256},
                   });
}

// A read format wider than the word wraps the time field's length past 64 in the format's
// byte arithmetic: the whole word is the time, and it has no upper half to extend.
TEST(DecodeWordsTdc, ATimeFieldLongerThanTheWordIsNotExtended) {
    for (std::int32_t type : {DEVTYPE_TDC, DEVTYPE_DCA}) {  // the per-run and the per-word paths
        SCOPED_TRACE(type);
        DLDCommonData common;
        WordsRig rig(common);
        rig.dev.device_type = type;
        rig.tdc.stream_format.time_data_length = 233;  // 32 - 55
        CDLD::SetFormatMasks(rig.tdc);
        const std::uint64_t w = 100;  // channel 0: the time is the word either way
        StreamBuilder s(32, true);
        s.begin().data(w).sign(5).data(w).sign(4).data(w).end();
        rig.run(s);
        ASSERT_EQ(rig.out.tdc_events.size(), 3u);
        for (const auto& e : rig.out.tdc_events) EXPECT_EQ(e.time, w);
    }
}

TEST(DecodeWordsTdc, EightBitStartCounterWrapsAreTrackedForNegativeReadFormats) {
    DLDCommonData common;
    WordsRig rig(common, layouts::raw_sc());
    rig.tdc.rd_format = -1;
    rig.tdc.start_period = 1000;
    const std::uint64_t P = 1000;
    auto at = [&](std::uint64_t wraps, std::uint64_t c) { return 5 + (wraps * 256 + c) * P; };
    run_steps(rig, {
                       {-1, 5, 250, at(0, 250), 250},
                       {-1, 5, 5, at(1, 5), 5},      // wrap: A = 1; high values keep B = 0
                       {-1, 5, 240, at(0, 240), 240},  // a late word of the earlier turn: A = B
                       {-1, 5, 10, at(1, 10), 10},   // the wrap again
                       {-1, 5, 60, at(1, 60), 60},   // past 50: B = A
                       {-1, 5, 200, at(1, 200), 200},
                       {-1, 5, 250, at(1, 250), 250},
                       {-1, 5, 3, at(2, 3), 3},
                       // A master reset clears the previous value only; a high value then reads
                       // as a late word of the earlier turn (A = B = 1).
                       {1},
                       {-1, 5, 250, at(1, 250), 250},
                   });
    // Read formats -6 to -3 extend nothing.
    DLDCommonData common2;
    WordsRig none(common2, layouts::raw_sc());
    none.tdc.rd_format = -4;
    run_steps(none, {{-1, 5, 250, 5, 250}, {5}, {-1, 5, 5, 5, 5}});
}

TEST(DecodeWordsTdc, ExtendedTimeRangeSortsHitsWithinTheWindow) {
    struct Case {
        std::vector<std::int64_t> words;  // a time, or -1 for a millisecond mark, -2 for a filler
        std::vector<std::uint64_t> want;
    } cases[] = {
        {{100, 90, 5000, 95}, {90, 95, 100, 5000}},
        {{100, -1, 50}, {50, 100}},       // marks are passed over
        {{100, -2, 50}, {100, 50}},       // fillers end the look-ahead
        {{10000, 5000}, {10000, 5000}},   // 4096 or more below: not moved
        // 0 lies beyond the first word's window of 4, inside the second's.
        {{100, 1, 2, 3, 4, 0}, {1, 0, 2, 3, 4, 100}},
    };
    for (const auto& c : cases) {
        DLDCommonData common;
        WordsRig rig(common);
        rig.settings.extended_time_range = true;
        rig.tdc.sort_window = 4;
        StreamBuilder s(32, true);
        s.begin();
        for (std::int64_t w : c.words) {
            if (w == -1)
                s.millis();
            else if (w == -2)
                s.filler();
            else
                s.hit(rig.layout, 1, static_cast<std::uint64_t>(w));
        }
        s.end().filler(8);  // the look-ahead (8 bytes a window word) is carried
        rig.run(s);
        EXPECT_EQ(times(rig.out.tdc_events), c.want);
    }
}

TEST(DecodeWordsTdc, BurstsOfNHitsBecomeOneAtTheirMeanAfterTheFirstIsConsumed) {
    DLDCommonData common;
    WordsRig rig(common);
    rig.burst = BurstParams{4, 2, 500};
    StreamBuilder s(32, true);
    s.begin();
    // Channel 1: the first burst synchronises, the second gives its mean, the third too.
    for (std::uint64_t t : {1000u, 1010u, 1020u, 1030u}) s.hit(rig.layout, 1, t);
    for (std::uint64_t t : {3000u, 3010u, 3020u, 3031u}) s.hit(rig.layout, 1, t);
    for (std::uint64_t t : {9000u, 9100u, 9200u, 9300u}) s.hit(rig.layout, 1, t);
    // Channel 4 has no burst state: every hit passes.
    s.hit(rig.layout, 4, 77).hit(rig.layout, 4, 78);
    s.end();
    rig.run(s);
    EXPECT_EQ(times(rig.out.tdc_events), (std::vector<std::uint64_t>{(3000 + 3010 + 3020 + 3031) >> 2,
                                                                     (9000 + 9100 + 9200 + 9300) >> 2, 77, 78}));
}

TEST(DecodeWordsTdc, BinningThenModulo) {
    struct Case {
        int shift;
        std::int32_t modulo;
        std::uint64_t t, want;
    } cases[] = {
        {0, 0, 123456, 123456},
        {2, 0, 123456, 123456 >> 2},
        {0, 1000 * 32, 123456, 123456 % 1000},
        {0, 1000, 123456, ((123456ull << 5) % 1000) >> 5},
        {3, 640, 100001, (((100001ull >> 3) << 5) % 640) >> 5},
    };
    for (const auto& c : cases) {
        DLDCommonData common;
        WordsRig rig(common);
        rig.tdc.soft_binning_shift = c.shift;
        rig.tdc.modulo = c.modulo;
        StreamBuilder s(32, true);
        s.begin().hit(rig.layout, 0, c.t).millis().end();
        rig.run(s);
        ASSERT_EQ(rig.out.tdc_events.size(), 1u);
        EXPECT_EQ(rig.out.tdc_events[0].time, c.want) << c.shift << " " << c.modulo;
    }
}

TEST(DecodeWordsTdc, ReferenceChannelsAreConsumedAndOthersBecomeRelative) {
    DLDCommonData common;
    WordsRig rig(common);
    rig.tdc.ref_measurement = true;
    rig.tdc.ref_channel[0] = -1;   // channel 0 is a reference
    rig.tdc.ref_channel[3] = -1;   // channel 3 is one too
    rig.tdc.ref_channel[4] = 3;
    rig.tdc.ref_channel[5] = 40;   // outside the table: no reference handling
    StreamBuilder s(32, true);
    s.begin();
    s.hit(rig.layout, 1, 500);   // reference not seen yet: dropped
    s.hit(rig.layout, 0, 1000);  // reference: nothing
    s.hit(rig.layout, 1, 1300);  // 300
    s.hit(rig.layout, 2, 1250);  // 250
    s.hit(rig.layout, 2, 900);   // before the reference's last hit: dropped, no wrapped time
    s.hit(rig.layout, 3, 2000);
    s.hit(rig.layout, 4, 2100);  // 100 after channel 3
    s.hit(rig.layout, 5, 2200);  // unchanged
    s.hit(rig.layout, 20, 2300); // channels past the table: unchanged
    s.end();
    s.begin().hit(rig.layout, 1, 5000).end();  // seen flags cleared by the begin
    rig.run(s);
    EXPECT_EQ(times(rig.out.tdc_events), (std::vector<std::uint64_t>{300, 250, 100, 2200, 2300}));
}

TEST(DecodeWordsTdc, DcaPairsOfOneStartGiveAnEventAtTheFirstTime) {
    DLDCommonData common;
    WordsRig rig(common, layouts::raw_sc());
    rig.dev.device_type = DEVTYPE_DCA;
    rig.dev_settings.dca_max_delay = 1000;
    rig.dev_settings.dca_single_delay = 100;
    StreamBuilder s(32, true);
    s.begin();
    s.hit(rig.layout, 3, 500, 0, 7).hit(rig.layout, 3, 760, 0, 7);  // d 260: (260 + 50) / 100 - 1 = 2
    s.hit(rig.layout, 4, 500, 0, 7).hit(rig.layout, 4, 540, 0, 7);  // d 40: 0, not decreased
    s.hit(rig.layout, 5, 500, 0, 7).hit(rig.layout, 5, 1600, 0, 7); // beyond the maximum delay
    s.hit(rig.layout, 6, 500, 0, 7).hit(rig.layout, 6, 600, 0, 8);  // another start
    s.end();
    rig.run(s);
    EXPECT_EQ(rig.out.tdc_events.size(), 8u);
    ASSERT_EQ(rig.out.dld_events.size(), 2u);
    EXPECT_EQ(std::make_tuple(rig.out.dld_events[0].x, rig.out.dld_events[0].y, rig.out.dld_events[0].time),
              std::make_tuple(2, 3, 500ull));
    EXPECT_EQ(std::make_tuple(rig.out.dld_events[1].x, rig.out.dld_events[1].y, rig.out.dld_events[1].time),
              std::make_tuple(0, 4, 500ull));
}

TEST(DecodeWordsTdc, HitsGoPackedToTheLegacyBufferWithSubdeviceChannels) {
    DLDCommonData common;
    WordsRig rig(common);
    rig.settings.subdevice_mask = 3;
    std::vector<std::uint32_t> buf(64, 0);
    rig.legacy.install_buffer(buf.data(), buf.size(), rig.tdc.output_format);
    StreamBuilder s(32, true);
    s.subdevice(0).begin().subdevice(1).begin();
    s.subdevice(0).hit(rig.layout, 2, 100).subdevice(1).hit(rig.layout, 2, 200);
    s.subdevice(0).end().subdevice(1).end();
    rig.run(s);
    // The output format: time 0-26, channel 27-31 (5 bits); sub-device 1 adds 32 to the channel.
    EXPECT_EQ(common.buffer_count.load(), 2);
    EXPECT_EQ(buf[0], (2u << 27) | 100u);
    EXPECT_EQ(buf[1], ((34u & 31u) << 27) | 200u);
    EXPECT_EQ(rig.state.events_last.load(), 2);
}

}  // namespace
