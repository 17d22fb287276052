// The built-in loop's sign tables by stream kind: the dif-word rows, the FLIM rows of the
// time-word table, and RAM-block pixels for every aperture the configuration allows.
#include <gtest/gtest.h>

#include <climits>

#include "dp/loop/loop_fixture.h"

using namespace dptest;
using streamgen::StreamBuilder;

namespace {

// Records the data words and the hooks the sign tables call; the FLIM duration flag is set
// by the test.
struct HookWords : RecordingDataWords {
    bool duration_flag = false;
    template <class L> void flim_scanner_sign(L&, std::uint32_t w) { log->push_back("scanner " + hex(w)); }
    template <class L> void flim_pixel_overflow(L&) { log->push_back("overflow"); }
    template <class L> void drop_partial(L&) { log->push_back("partial sets dropped"); }
    template <class L> bool flim_duration_flag(L&) { return duration_flag; }
};

struct HookEnv {
    using Output = iProcessorDataOutput;
    using Eom = FakeEom;
    using DataWords = HookWords;
    using Pixel = iProcessorDataOutput::DldPixel;
};
using HookLoop = dp0::BuiltinLoop<HookEnv>;

// Runs s through a loop whose data-word stage records the hooks; answers that loop.
std::unique_ptr<HookLoop> run_hooks(LoopRig& rig, const StreamBuilder& s, bool duration_flag = false) {
    rig.reader.script(s.bytes(), {1u << 20});
    HookWords dw;
    dw.log = &rig.log;
    dw.duration_flag = duration_flag;
    auto loop = std::make_unique<HookLoop>(
        HookLoop::Refs{rig.tdc, rig.dev, rig.dld, rig.flim, rig.out, rig.eom, *rig.common, rig.state, rig.legacy,
                       rig.host, [&rig]() -> IBytesProducer* { return &rig.reader; }},
        rig.settings, dw);
    loop->run();
    return loop;
}

// The log from the exposure begin on, without the calls of the exposure frame (the loop's
// first block starts with empty words, before any exposure).
CallLog hooks(const LoopRig& rig) {
    CallLog r;
    bool begun = false;
    for (const auto& c : rig.log) {
        begun = begun || c == "Alloc";
        if (begun && c != "Alloc" && c != "PushStatistics" && c != "Push" && c != "eom") r.push_back(c);
    }
    return r;
}

std::vector<std::uint32_t> ram_values() {
    std::vector<std::uint32_t> v(2048);
    for (unsigned k = 0; k < 2048; ++k) v[k] = k + 1;
    return v;
}

} // namespace

// 0xFFFFFFFD right after the 64 stat words begins a RAM block in dif-word and time-word
// streams alike (as in the configurable pipeline): the exposure ends once, after the block.
TEST(DecodeLoopSigns, RamBlockRightAfterStatistics) {
    for (bool dif : {true, false}) {
        SCOPED_TRACE(dif ? "dif words" : "time words");
        DLDCommonData common;
        LoopRig rig(common);
        if (dif) rig.use_dif_words();
        StreamBuilder s;
        s.begin().stats_seq(0).ram(ram_values()).end();
        rig.run(s);
        EXPECT_EQ(rig.out.statistics.size(), 1u);
        ASSERT_EQ(rig.out.pixels.size(), 2048u);
        EXPECT_EQ(rig.out.pixels[2047].count, 2048u);
        EXPECT_EQ(rig.eom.count.load(), 1);
        EXPECT_FALSE(rig.state.error.load());
        EXPECT_TRUE(rig.data_words().empty());
    }
}

TEST(DecodeLoopSigns, DifStreamRamBlockPixels) {
    DLDCommonData common;
    LoopRig rig(common);
    rig.use_dif_words();
    rig.dld.aperture[0].dif1_min = -64;
    StreamBuilder s;
    s.begin().data(5).ram(ram_values()).end();
    rig.run(s);
    ASSERT_EQ(rig.out.pixels.size(), 2048u);
    const auto& p = rig.out.pixels[513];  // k mod 256 = 1, k div 256 = 2
    EXPECT_EQ(p.x, 1 - 128 + 64);
    EXPECT_EQ(p.y, 2 + 128);
    EXPECT_EQ(p.count, 514u);
    EXPECT_EQ(rig.data_words(), CallLog{"d0:5"});
    EXPECT_EQ(rig.eom.count.load(), 1);
}

// 0xFFFFFFF7 to 0xFFFFFFF9 are data words of a dif stream and FLIM scanner signs of a
// time-word stream; 0xFFFFFFFE drops the partial sets of a dif stream only.
TEST(DecodeLoopSigns, ScannerSignsAndEmptyWordsByStreamKind) {
    struct Case {
        bool dif;
        CallLog hooks;
    };
    const Case cases[] = {
        {true, {"d0:FFFFFFF7", "d0:FFFFFFF8", "d0:FFFFFFF9", "partial sets dropped", "d0:7"}},
        {false,
         {"partial sets dropped", "scanner FFFFFFF7", "scanner FFFFFFF8", "scanner FFFFFFF9", "t0:7",
          "partial sets dropped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dif ? "dif words" : "time words");
        DLDCommonData common;
        LoopRig rig(common);
        if (c.dif) rig.use_dif_words();
        StreamBuilder s;
        s.begin().sign(7).sign(8).sign(9).sign(14).data(7).end();
        run_hooks(rig, s);
        // Time-word streams drop the partial sets at the begin and the end of the exposure
        // instead.
        EXPECT_EQ(hooks(rig), c.hooks);
    }
}

// 0xFFFFFFF6 arms the three pulse-identifier words in dif streams whenever the device asks
// for them; in time-word streams only while the FLIM duration flag is clear. With it set, the
// line end takes its two duration words whole instead (high part first), and the words after
// them are data.
TEST(DecodeLoopSigns, PulseIdentifierWordsAfterF6) {
    struct Case {
        const char* name;
        bool dif;
        bool flim;
        bool duration_flag;
        bool armed;
        std::size_t data_words;
    };
    const Case cases[] = {
        {"dif stream", true, false, false, true, 1},
        {"dif stream, duration flag set", true, false, true, true, 1},
        {"FLIM time words", false, true, false, true, 1},
        {"FLIM time words, duration flag set", false, true, true, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DLDCommonData common;
        LoopRig rig(common);
        if (c.dif) rig.use_dif_words();
        if (c.flim) rig.dev.device_type = DEVTYPE_FLIM;
        // The scanner set-up's flag: the grammar of the words the signs take is read from it.
        rig.flim.table_from_data_flow = c.duration_flag;
        rig.tdc.pulse_id_to_stream = true;
        StreamBuilder s;
        s.begin().sign(6).data(0x11).data(0x22).data(0x33).data(0x44).end();
        auto loop = run_hooks(rig, s, c.duration_flag);
        EXPECT_EQ(rig.data_words().size(), c.data_words);
        EXPECT_EQ(loop->extra_value, c.armed ? 0x0000003300000022ull : 0u);
    }
}

// A pulse identifier the measurement does not take (armed while it waits for its begin, or cut
// by a measurement's start) is still taken whole after the start, its words never signs, and
// nothing of it becomes the identifier: the low half has the begin sign's form, the next
// exposure is the stream's next, and the identifier stays the one taken before.
TEST(DecodeLoopSigns, PulseIdentifierNotTakenLeavesNothing) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> first, second;  // the words before and after the start
    };
    const Case cases[] = {
        {"armed while waiting", {0xFFFFFFFCu, 5, 0xFFFFFFF0u}, {0xFFFFFFF6u, 0, 0xFFFFFFFCu, 0x44, 0xFFFFFFFCu, 6, 0xFFFFFFF0u}},
        {"cut by the start", {0xFFFFFFFCu, 5, 0xFFFFFFF0u, 0xFFFFFFF6u, 0}, {0xFFFFFFFCu, 0x44, 0xFFFFFFFCu, 6, 0xFFFFFFF0u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DLDCommonData common;
        LoopRig rig(common, 32, true);
        rig.tdc.pulse_id_to_stream = true;
        StreamBuilder first(32, true), second(32, true);
        for (std::uint32_t w : c.first) first.word(w);
        for (std::uint32_t w : c.second) second.word(w);
        rig.reader.script(first.bytes(), {1u << 20});
        rig.reader.script(second.bytes(), {1u << 20});
        StreamMark start;
        start.kind = StreamMark::kStart;
        start.exposures = 1;
        start.measurement = 2;
        rig.reader.marks.push_back({1, start});
        HookWords dw;
        dw.log = &rig.log;
        HookLoop loop(HookLoop::Refs{rig.tdc, rig.dev, rig.dld, rig.flim, rig.out, rig.eom, *rig.common, rig.state,
                                     rig.legacy, rig.host, [&rig]() -> IBytesProducer* { return &rig.reader; }},
                      rig.settings, dw);
        loop.run();
        EXPECT_EQ(rig.data_words(), (CallLog{"t0:5", "t0:6"}));
        EXPECT_EQ(rig.eom.count.load(), 2);
        EXPECT_EQ(loop.extra_value, 0u);
    }
}

// FLIM time-word streams: 0xFFFFFFFD counts a frame and puts the -3 word into the legacy
// buffer (no RAM block); 0xFFFFFFF3 and, without new signs, 0xFFFFFFF5 are pixel overflows.
TEST(DecodeLoopSigns, FlimFrameSignAndPixelOverflows) {
    for (bool new_signs : {false, true}) {
        SCOPED_TRACE(new_signs ? "new signs" : "old signs");
        DLDCommonData common;
        LoopRig rig(common, 32, new_signs);
        rig.dev.device_type = DEVTYPE_FLIM;
        std::vector<std::uint32_t> buf(64, 0);
        ASSERT_EQ(rig.legacy.install_buffer(buf.data(), buf.size(), rig.tdc.output_format), 0);
        StreamBuilder s(32, new_signs);
        s.begin().sign(13).data(1).sign(3).sign(5).sign(13).data(2);
        auto loop = run_hooks(rig, s);
        EXPECT_EQ(rig.state.flim_counters[2].load(), 2u);
        EXPECT_TRUE(rig.out.pixels.empty());
        EXPECT_EQ(buf[0], 0xFFFFFFFDu);
        EXPECT_EQ(buf[1], 0xFFFFFFFDu);
        EXPECT_EQ(rig.data_words(), (CallLog{"t0:1", "t0:2"}));
        const CallLog overflows = new_signs ? CallLog{"overflow"} : CallLog{"overflow", "overflow"};
        CallLog got;
        for (const auto& h : hooks(rig))
            if (h == "overflow") got.push_back(h);
        EXPECT_EQ(got, overflows);
        // With new signs 0xFFFFFFF5 is the start counter's high part, as for other devices.
        EXPECT_EQ(loop->sc_high[0], new_signs ? 1u : 0u);
    }
}

// The RAM-block pixel's x for every aperture the configuration allows: computed without
// overflow and kept as its low 32 bits.
TEST(DecodeLoopSigns, RamPixelXForExtremeApertures) {
    struct Case {
        std::int32_t dif1_min;
        std::uint32_t bin_x;
        std::int32_t x_of_255;  // pixel k = 255: 127 - (dif1_min >> bin_x)
    };
    const Case cases[] = {
        {INT_MIN, 0, static_cast<std::int32_t>(static_cast<std::uint32_t>(127) + 0x80000000u)},
        {INT_MAX, 0, static_cast<std::int32_t>(static_cast<std::uint32_t>(127) - 0x7FFFFFFFu)},
        {INT_MIN, 40, 128},  // shifts are capped at 31
        {-256, 1, 127 + 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dif1_min << " >> " << c.bin_x);
        DLDCommonData common;
        LoopRig rig(common);
        rig.dld.aperture[0].dif1_min = c.dif1_min;
        rig.dld.bin.x = c.bin_x;
        StreamBuilder s;
        s.begin().ram(ram_values()).end();
        rig.run(s);
        ASSERT_EQ(rig.out.pixels.size(), 2048u);
        EXPECT_EQ(rig.out.pixels[255].x, c.x_of_255);
    }
}

// Every word of a statistics block is a value: one of the sub-device sign's form takes no
// word after it for a number, one of the end sign's form ends nothing; the end sign after the
// block ends the exposure, and the next exposure decodes as usual.
TEST(DecodeLoopSigns, StatisticsValuesOfASignsFormAreValues) {
    for (unsigned bits : {32u, 64u}) {
        for (bool dif : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (dif ? " bits, dif words" : " bits, time words"));
            DLDCommonData common;
            LoopRig rig(common, bits, true);
            if (dif) rig.use_dif_words();
            std::uint32_t values[64];
            for (unsigned k = 0; k < 64; ++k) values[k] = 100 + k;
            values[5] = 0xFFFFFFF2u;
            values[6] = 0xFFFFFFF0u;
            values[63] = 0xFFFFFFF2u;
            StreamBuilder s(bits, true);
            s.begin().stats(values).end().begin().stats_seq(7).end();
            rig.run(s);
            EXPECT_EQ(rig.eom.count.load(), 2);
            ASSERT_EQ(rig.out.statistics.size(), 2u);
            EXPECT_EQ(rig.out.statistics[0].counters[4], 104u);
            EXPECT_EQ(rig.out.statistics[0].counters[5], 0xFFFFFFF2u);
            EXPECT_EQ(rig.out.statistics[0].counters[6], 0xFFFFFFF0u);
            EXPECT_EQ(rig.out.statistics[0].counters[7], 107u);
            EXPECT_EQ(rig.out.statistics[1].counters[0], 7u);
            EXPECT_EQ(rig.loop->subdevice, 0u);
        }
    }
}

// A RAM block carries 2048 values: one a word in 32-bit streams, two a word (low half first)
// in 64-bit streams, 1024 words; the end sign follows the block.
TEST(DecodeLoopSigns, RamBlockOfEveryWidthHas2048Values) {
    for (unsigned bits : {32u, 64u}) {
        for (bool dif : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (dif ? " bits, dif words" : " bits, time words"));
            DLDCommonData common;
            LoopRig rig(common, bits, bits == 64);
            if (dif) rig.use_dif_words();
            StreamBuilder s(bits, bits == 64);
            s.begin().ram(ram_values()).end().begin().end();
            rig.run(s);
            ASSERT_EQ(rig.out.pixels.size(), 2048u);
            for (unsigned k = 0; k < 2048; ++k) ASSERT_EQ(rig.out.pixels[k].count, k + 1) << k;
            EXPECT_EQ(rig.calls(), (CallLog{"Alloc", "PushStatistics", "Push", "eom", "Alloc", "PushStatistics",
                                            "Push", "eom"}));
            EXPECT_FALSE(rig.state.error.load());
            EXPECT_TRUE(rig.data_words().empty());
        }
    }
}

// A RAM block one word short (its end sign taken for the last value), or with a data word
// in place of its end sign, ends the exposure there: the measurement completes, a log line
// says why, and the word after the block is read as usual (a data word there belongs to no
// exposure), so the next exposure keeps its begin.
TEST(DecodeLoopSigns, BrokenRamBlockEndsTheExposure) {
    for (unsigned bits : {32u, 64u}) {
        for (bool short_block : {true, false}) {
            SCOPED_TRACE(std::to_string(bits) + (short_block ? " bits, one value short" : " bits, no end sign"));
            DLDCommonData common;
            LoopRig rig(common, bits, bits == 64);
            std::vector<std::uint32_t> values = ram_values();
            StreamBuilder s(bits, bits == 64);
            s.begin();
            if (short_block) {
                // One word short: the end sign's word holds the last value(s).
                values.resize(bits == 64 ? 2046 : 2047);
                s.ram(values).end();
            } else {
                s.ram(values).data(7);
            }
            s.begin().data(5).end();
            rig.run(s);
            EXPECT_EQ(rig.calls(), (CallLog{"Alloc", "PushStatistics", "Push", "eom", "Alloc", "PushStatistics",
                                            "Push", "eom"}));
            EXPECT_TRUE(rig.state.error.load());
            EXPECT_EQ(rig.data_words(), CallLog{"t0:5"});
        }
    }
}

// A statistics block one value short: its end sign is the 64th value, and the word after it
// is the next exposure's begin. The missing end is supplied and the begin is kept.
TEST(DecodeLoopSigns, ShortStatisticsBlockKeepsTheNextBegin) {
    for (unsigned bits : {32u, 64u}) {
        for (bool dif : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (dif ? " bits, dif words" : " bits, time words"));
            DLDCommonData common;
            LoopRig rig(common, bits, bits == 64);
            if (dif) rig.use_dif_words();
            StreamBuilder s(bits, bits == 64);
            s.begin().data(3).sign(11);
            for (std::uint32_t k = 0; k < 63; ++k) s.word(k);
            s.end().begin().data(5).end();
            rig.run(s);
            EXPECT_EQ(rig.calls(), (CallLog{"Alloc", "PushStatistics", "Push", "eom", "Alloc", "PushStatistics",
                                            "Push", "eom"}));
            const char* d = dif ? "d0:" : "t0:";
            EXPECT_EQ(rig.data_words(), (CallLog{std::string(d) + "3", std::string(d) + "5"}));
            ASSERT_EQ(rig.out.statistics.size(), 2u);
            EXPECT_EQ(rig.out.statistics[0].counters[15], 15u);
        }
    }
}

// A timer end where the measurement is not timed (the board found its recording to bring
// ends: the start began no exposure) goes nowhere. Such a mark cuts nothing: the loop's calls
// are those of the stream without it, wherever it falls (between a sub-device sign and its
// number, inside a word), on one sub-device and on three.
TEST(DecodeLoopSigns, ATimerEndTheGateIgnoresCutsNothing) {
    StreamBuilder s;
    s.begin().data(1);
    for (int k = 0; k < 24; ++k) s.data(2);
    s.end().subdevice(1).begin().data(5).end();
    const auto run = [&s](std::uint32_t mask, std::vector<std::size_t> sizes, bool timer) {
        DLDCommonData common;
        LoopRig rig(common);
        rig.settings.subdevice_mask = mask;
        const auto mark = [](StreamMark::Kind kind, bool begins) {
            StreamMark m;
            m.kind = kind;
            m.begins = begins;
            return m;
        };
        if (timer) rig.reader.marks.push_back({3, mark(StreamMark::kEnd, true)});
        rig.run(s, std::move(sizes));
        return rig.log;
    };
    for (const std::uint32_t mask : {1u, 7u}) {
        const auto through = run(mask, {8, 96, 1u << 20}, false);
        for (const std::size_t cut : {8, 10, 14, 18}) {
            SCOPED_TRACE("mask " + std::to_string(mask) + ", cut at byte " + std::to_string(cut));
            EXPECT_EQ(run(mask, {8, 96, cut, 1u << 20}, true), through);
        }
    }
}
