// The configurable pipeline against the built-in loop: a simulated device decodes the same
// generated stream once with "control:dpType" 0 and once with 1, and the events that reach
// the output must agree, apart from the differences of the shared kept list
// (support/parity_kept.h) that each case names.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/DLD.h"
#include "device/DLDCommonData.h"
#include "device/dld_device_rig.h"
#include "dp/loop/loop_fixture.h"
#include "support/capture.h"
#include "support/parity_kept.h"
#include "support/stream_gen.h"

namespace {

using dptest::CallLog;
using dptest::RecordingOutput;

struct Decoded {
    int code = 0;  // the construction's error code
    std::vector<iProcessorDataOutput::TdcEvent> tdc;
    std::vector<iProcessorDataOutput::DldEvent> dld;
    std::size_t statistics = 0;
    int flim_eol = 0;
    int flim_empty16 = 0;
    int flim_corrections = 0;
    zt_tdc_format format{};
    CallLog calls;  // allocations, statistics and hand-overs, in order
    std::vector<iProcessorDataOutput::DldPixel> pixels;
};

// The device's data-word layout as the generator takes it.
streamgen::Layout layout_of(const zt_tdc_format& f) {
    streamgen::Layout l;
    l.bits = f.total_bits_length;
    l.channel = {f.channel_offset, f.channel_length};
    l.time = {f.time_data_offset, f.time_data_length};
    l.tag = {f.time_tag_offset, f.time_tag_length};
    l.start_counter = {f.start_counter_offset, f.start_counter_length};
    l.dif1 = {f.dif1_offset, f.dif1_length};
    l.dif2 = {f.dif2_offset, f.dif2_length};
    l.sum = {f.sum_offset, f.sum_length};
    return l;
}

struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    // The exposure's data words from the device's layout.
    std::function<void(streamgen::StreamBuilder&, const streamgen::Layout&)> words;
    bool dld_events;  // events arrive as DLD events (else TDC events)
    std::size_t events;
    // The documented difference: turns a built-in loop's event into the configurable
    // pipeline's (none: the same).
    std::function<void(iProcessorDataOutput::DldEvent&)> differs = {};
    // Runs on the constructed device before the exposure (a FLIM scanner set-up).
    std::function<void(CDLD&)> setup = {};
    // FLIM: the configurable pipeline's front end turns no scan mark into an element, so it
    // places no photon in a pixel and passes no line-end, empty-pixel or correction marks on;
    // the built-in loop gives `pixel_events` pixel events beside the same TDC events, and
    // corrections when `corrections` (a measured or a known table).
    std::size_t pixel_events = 0;
    bool corrections = false;
    // Statistics records both pipelines give (0: not checked).
    std::size_t statistics = 0;
    // Soft time binning of a raw DLD stream: the configurable chain bins the raw hits before
    // the quad and pair finders, so positions are binned too and only the number of events
    // is compared; its chain forwards no TDC events, where the built-in loop reports every hit.
    bool hits_binned_before_finders = false;
    // `words` writes the whole stream, exposure signs included.
    bool whole_stream = false;
    // The calls on the output (allocations, statistics, hand-overs) and the pixels agree too.
    bool exact = false;
    // Checks the built-in loop's result (both pipelines agree on it).
    std::function<void(const Decoded&)> check = {};
};

// Builds a simulated device over `hex_text`, runs one measurement and releases the device,
// so the decoding thread has ended before the recording is read.
Decoded decode(const Case& c, const std::string& hex_text, int dp_type) {
    Decoded d;
    devtest::DeviceRig rig;
    for (const auto& [k, v] : c.settings) rig.set(k, v);
    rig.set("control:dpType", std::to_string(dp_type));
    if (std::none_of(c.settings.begin(), c.settings.end(), [](const auto& kv) { return kv.first == "device:dev_class"; }))
        rig.set("device:dev_class", "0");
    rig.simulate(hex_text);
    CallLog log;
    RecordingOutput out(log);
    DLDCommonData common;
    std::unique_ptr<CDLD> dld;
    try {
        dld = std::make_unique<CDLD>(rig.cfg, common, rig.facade, out, 0);
    } catch (const Exception& e) {
        d.code = e.code();
        return d;
    }
    d.format = dld->tdc_params.stream_format;
    if (c.setup) c.setup(*dld);
    devtest::Reasons reasons;
    dld->SetCompleteCallback(&reasons, &devtest::Reasons::cb);
    if (dld->StartExposure(10) == 0) {
        EXPECT_TRUE(reasons.wait_for(1)) << c.name;
    }
    auto done = std::async(std::launch::async, [&] { dld.reset(); });
    EXPECT_EQ(done.wait_for(testwait::kHang), std::future_status::ready) << c.name;
    done.wait();
    d.tdc = out.tdc_events;
    d.dld = out.dld_events;
    d.statistics = out.statistics.size();
    d.flim_eol = out.flim_eol;
    d.flim_empty16 = out.flim_empty16;
    d.flim_corrections = out.flim_corrections;
    for (const auto& call : log)
        if (call == "Alloc" || call == "PushStatistics" || call == "Push") d.calls.push_back(call);
    d.pixels = out.pixels;
    return d;
}

std::string describe(const iProcessorDataOutput::TdcEvent& e) {
    return "ch " + std::to_string(e.channel) + " sc " + std::to_string(e.start_counter) + " tag " +
           std::to_string(e.time_tag) + " t " + std::to_string(e.time) + " sub " + std::to_string(e.subdevice);
}

std::string describe(const iProcessorDataOutput::DldPixel& p) {
    return "x " + std::to_string(p.x) + " y " + std::to_string(p.y) + " count " + std::to_string(p.count) + " sub " +
           std::to_string(p.subdevice);
}

std::string describe(const iProcessorDataOutput::DldEvent& e) {
    return "ch " + std::to_string(e.channel) + " sc " + std::to_string(e.start_counter) + " tag " +
           std::to_string(e.time_tag) + " x " + std::to_string(e.x) + " y " + std::to_string(e.y) + " t " +
           std::to_string(e.time);
}

template <class E>
std::vector<std::string> describe_all(const std::vector<E>& v) {
    std::vector<std::string> s;
    for (const auto& e : v) s.push_back(describe(e));
    return s;
}

// Hits on channels 0 to 3 with rising times and start counters.
void tdc_hits(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    for (std::uint64_t k = 0; k < 40; ++k) {
        streamgen::WordFields f;
        f.channel = k % 4;
        f.time = 100 + 7 * k;
        f.start_counter = k / 8;
        f.tag = 1000 + k;
        s.data(streamgen::pack_word(l, f));
        if (k % 10 == 9) s.millis();
    }
}

// TDC hits of sub-devices 0 and 2 in one exposure; in 64-bit streams the sub-device sign carries
// its number in its own high half, as the FPGA sends it.
void subdevice_hits(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    tdc_hits(s, l);
    s.subdevice_in_sign(2);
    for (std::uint64_t k = 0; k < 5; ++k) s.hit(l, k % 4, 500 + k, 2000 + k, 9);
    s.subdevice_in_sign(0);
    s.hit(l, 1, 700, 3000, 10);
}

// Sub-devices 0 and 1 in one exposure ("TDC:SubdeviceMask" 3): sub-device 1 begins after 0 and
// sends hits after sub-device 0 has ended; the exposure ends with sub-device 1's end.
void two_subdevice_hits(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    s.subdevice_in_sign(1).begin();
    tdc_hits(s, l);
    s.subdevice_in_sign(0).stats_seq(100).end();
    s.subdevice_in_sign(1);
    for (std::uint64_t k = 0; k < 6; ++k) s.hit(l, k % 4, 900 + k, 4000 + k, 11);
    s.stats_seq(200);
}

// A statistics block whose values have the forms of the sub-device sign and the end sign.
void hits_then_sign_valued_statistics(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    tdc_hits(s, l);
    std::uint32_t values[64];
    for (std::uint32_t k = 0; k < 64; ++k) values[k] = 300 + k;
    values[2] = 0xFFFFFFF2u;
    values[3] = 0xFFFFFFF0u;
    values[63] = 0xFFFFFFF2u;
    s.stats(values);
}

// Sets of four hits (x ends, then y ends) close enough to form one event each.
void quad_hits(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    for (std::uint64_t k = 0; k < 10; ++k) {
        const std::uint64_t t = 1000 + 100 * k;
        for (std::uint64_t ch = 0; ch < 4; ++ch) {
            streamgen::WordFields f;
            f.channel = ch;
            f.time = t + (ch == 0 ? k : ch == 2 ? 2 * k : 0);
            f.start_counter = 1;
            s.data(streamgen::pack_word(l, f));
        }
    }
    s.millis();
}

// Pairs of hits on channels 0 and 1 of a one-dimensional detector.
void pair_hits(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    for (std::uint64_t k = 0; k < 10; ++k) {
        for (std::uint64_t ch = 0; ch < 2; ++ch) {
            streamgen::WordFields f;
            f.channel = ch;
            f.time = 1000 + 50 * k + ch * (k + 1);
            f.start_counter = 1;
            s.data(streamgen::pack_word(l, f));
        }
    }
    s.millis();
}

// Sum-and-difference words: the FPGA formed the events already.
void dif_words(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    for (std::uint64_t k = 0; k < 12; ++k) {
        streamgen::WordFields f;
        f.dif1 = 10 + 3 * k;
        f.dif2 = 20 + 5 * k;
        f.sum = 200 + k;
        f.start_counter = k / 4;
        s.data(streamgen::pack_word(l, f));
    }
    s.millis();
}

// Hits on channel 1 at time 100 around two falling counter edges and a master reset: the
// start counter's high part counts the edges and the reset clears it.
void hits_around_master_reset(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    s.hit(l, 1, 100).sign(5).hit(l, 1, 100).sign(5).hit(l, 1, 100).master_reset().hit(l, 1, 100);
}

// Sum-and-difference words whose sums pass the time's field and 32 bits.
void dif_words_wide_sums(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    for (std::uint64_t sum : {100ull, 0x7FFFFFFFull, 0x80000000ull, 0x123456789ull}) {
        streamgen::WordFields f;
        f.dif1 = 40;
        f.dif2 = 50;
        f.sum = sum;
        s.data(streamgen::pack_word(l, f));
    }
}

// Sum-and-difference words across the detector's edges: with the positions shifted by -3600,
// x = dif1 - 3088 and y = dif2 - 3088, so the first four fall left of the detector and the
// last five below it.
void dif_words_across_edges(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    for (std::uint64_t k = 0; k < 16; ++k) {
        streamgen::WordFields f;
        f.dif1 = 3080 + 2 * k;
        f.dif2 = 3120 - 3 * k;
        f.sum = 200 + k;
        s.data(streamgen::pack_word(l, f));
    }
}

// A statistics block one value short (its 64th value is the end sign), then an exposure.
void short_statistics_then_exposure(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    s.begin().hit(l, 1, 100).sign(11);
    for (std::uint64_t k = 0; k < 63; ++k) s.word(k);
    s.end().begin().hit(l, 1, 101).end();
}

std::vector<std::uint32_t> ram_values() {
    std::vector<std::uint32_t> v(2048);
    for (std::uint32_t k = 0; k < v.size(); ++k) v[k] = 3 * k + 1;
    return v;
}

// An exposure with a RAM block, and one with hits.
void ram_block_then_exposure(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    s.begin().ram(ram_values()).end().begin().hit(l, 1, 101).end();
}

// A RAM block one word short (the end sign's word holds its last values), then an exposure.
void short_ram_block_then_exposure(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    std::vector<std::uint32_t> v = ram_values();
    v.resize(s.bits() == 64 ? 2046 : 2047);
    s.begin().ram(v).end().begin().hit(l, 1, 101).end();
}

// A RAM block whose end sign was lost, then an exposure.
void ram_block_without_end_then_exposure(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    s.begin().ram(ram_values()).begin().hit(l, 1, 101).end();
}

// FLIM scanner lines: a hit before the first line, then three lines of 20 pixels, the first
// two with hits right after some pixel marks (a hit restarts the built-in loop's count towards
// an empty-pixel mark, so the last line has none), and a frame mark. With `durations` (pixel
// trigger modes 2 to 4) each mark carries the duration of the pixel it ends; with
// `long_pixels` every odd pixel lasts more than 256 ticks, so its mark is a most-significant-
// part one followed by a high and a low word (the line ends too, as pixel 19 is odd).
constexpr std::uint16_t kFlimPixels = 20;
std::function<void(streamgen::StreamBuilder&, const streamgen::Layout&)> flim_lines(bool durations, bool long_pixels) {
    return [=](streamgen::StreamBuilder& s, const streamgen::Layout& l) {
        s.hit(l, 0, 50);
        for (std::uint64_t line = 0; line < 3; ++line) {
            std::vector<std::uint32_t> d(kFlimPixels);
            std::vector<std::vector<std::uint64_t>> hits(kFlimPixels);
            for (std::uint64_t p = 0; p < kFlimPixels; ++p) {
                d[p] = static_cast<std::uint32_t>(10 + (p * 7 + line) % 200);
                if (long_pixels && p % 2 == 1) d[p] += 257 + static_cast<std::uint32_t>(p * 613 % 4000);
                if (line == 2) continue;
                if (p % 3 == 0) hits[p] = {100 + 11 * p + line};
                if (p == 5) hits[p].push_back(900 + line);
            }
            s.flim_line(d, durations, &l, hits);
            s.hit(l, 0, 60 + line);  // between a line end and the next pixel mark: no pixel
        }
        s.flim_frame();
    };
}

// The lines above, then a line whose marks carry their durations in the packer's form
// (0xFFFFFF00 | byte): a pixel of 243 ticks gives the byte 0xF2, a word of the sub-device
// sign's form that is a duration, not a sign; each mark is followed by a hit.
void flim_lines_then_packed_durations(streamgen::StreamBuilder& s, const streamgen::Layout& l) {
    flim_lines(true, false)(s, l);
    const std::uint32_t ended[] = {0, 10, 243, 10};
    for (std::uint64_t p = 0; p < 4; ++p) {
        s.sign(8).word(0xFFFFFF00u | (ended[p] ? ended[p] - 1 : 0));
        s.hit(l, 0, 300 + p);
    }
    s.sign(7).word(0xFFFFFF00u | 9u);
    s.flim_frame();
}

void flim_setup(CDLD& d) { d.SetFlimScannerEx(1, kFlimPixels, 3, 0, 2, nullptr, 0); }

// A known correction table (pixel trigger mode 6).
void flim_setup_with_table(CDLD& d) {
    static double table[2 * kFlimPixels];
    for (std::size_t k = 0; k < 2 * kFlimPixels; ++k) table[k] = 1.0 + 0.01 * static_cast<double>(k);
    d.SetFlimScannerEx(1, kFlimPixels, 3, 0, 2, table, 0);
}

class ParityThreads : public ::testing::TestWithParam<Case> {};

TEST_P(ParityThreads, BothPipelinesGiveTheSameEvents) {
    const Case& c = GetParam();
    // A first device tells the layout; its stream holds an empty exposure.
    auto setting = [&](const char* key) -> std::string {
        for (const auto& [k, v] : c.settings)
            if (k == key) return v;
        return "";
    };
    const bool wide = !setting("TDC:TimeTag").empty() && setting("TDC:TimeTag") != "0";
    const bool new_signs = wide || setting("TDC:NewSigns") == "YES";
    streamgen::StreamBuilder probe(wide ? 64 : 32, new_signs);
    probe.begin().millis().end();
    // The probe's exposure has sub-device 0 only: it must end without the others of a mask.
    Case probe_case = c;
    std::erase_if(probe_case.settings, [](const auto& kv) { return kv.first == "TDC:SubdeviceMask"; });
    const Decoded layout = decode(probe_case, probe.hex_text(), 0);
    ASSERT_EQ(layout.code, 0) << c.name;
    const streamgen::Layout l = layout_of(layout.format);
    ASSERT_EQ(l.bits, wide ? 64u : 32u);

    streamgen::StreamBuilder s(l.bits, new_signs);
    if (c.whole_stream) {
        c.words(s, l);
    } else {
        s.begin();
        c.words(s, l);
        s.end();
    }
    const Decoded zero = decode(c, s.hex_text(), 0);
    const Decoded one = decode(c, s.hex_text(), 1);
    ASSERT_EQ(zero.code, 0);
    ASSERT_EQ(one.code, 0);
    if (c.hits_binned_before_finders) {
        static_assert(paritykept::kept(paritykept::Id::SoftBinningBeforeFinders));
        static_assert(paritykept::kept(paritykept::Id::RawHitsAsTdcEvents));
        EXPECT_EQ(zero.dld.size(), c.events);
        EXPECT_EQ(one.dld.size(), c.events);
        EXPECT_FALSE(zero.tdc.empty());
        EXPECT_TRUE(one.tdc.empty());
    } else if (c.dld_events) {
        EXPECT_EQ(zero.dld.size(), c.events);
        auto want = zero.dld;
        if (c.differs)
            for (auto& e : want) c.differs(e);
        EXPECT_EQ(describe_all(one.dld), describe_all(want));
    } else {
        EXPECT_EQ(zero.tdc.size(), c.events);
        EXPECT_EQ(describe_all(one.tdc), describe_all(zero.tdc));
    }
    if (c.statistics) {
        EXPECT_EQ(zero.statistics, c.statistics);
        EXPECT_EQ(one.statistics, c.statistics);
    }
    if (c.pixel_events) {
        static_assert(paritykept::kept(paritykept::Id::FlimScanMarks));
        EXPECT_EQ(zero.dld.size(), c.pixel_events);
        EXPECT_GT(zero.flim_eol, 0);
        EXPECT_GT(zero.flim_empty16, 0);
        if (c.corrections)
            EXPECT_GT(zero.flim_corrections, 0);
        else
            EXPECT_EQ(zero.flim_corrections, 0);
        EXPECT_TRUE(one.dld.empty());
        EXPECT_EQ(one.flim_eol, 0);
        EXPECT_EQ(one.flim_empty16, 0);
        EXPECT_EQ(one.flim_corrections, 0);
    }
    if (c.exact) {
        EXPECT_EQ(one.calls, zero.calls);
        EXPECT_EQ(describe_all(one.pixels), describe_all(zero.pixels));
    }
    if (c.check) c.check(zero);
}

const Case kCases[] = {
    {"tdc32", {{"device:det_type", "TDC"}}, tdc_hits, false, 40},
    {"tdc64tag", {{"device:det_type", "TDC"}, {"TDC:TimeTag", "1"}, {"TDC:NewSigns", "YES"}}, tdc_hits, false, 40},
    {"tdc32_subdevices", {{"device:det_type", "TDC"}}, subdevice_hits, false, 46},
    // Soft time binning (by 4): the same binned hits from both pipelines.
    {"tdc32_soft_binning", {{"device:det_type", "TDC"}, {"TDC:SoftTimeBinning", "4"}}, tdc_hits, false, 40},
    {"ddld2raw_soft_binning",
     {{"device:det_type", "2DDLD"}, {"DLD:SD_Format", "-1"}, {"DLD:MultiHitDepth", "0"}, {"TDC:SoftTimeBinning", "4"}},
     quad_hits, true, 10, {}, {}, 0, false, 0, true},
    {"ddld1raw_soft_binning", {{"device:det_type", "1DDLD"}, {"DLD:SD_Format", "-1"}, {"TDC:SoftTimeBinning", "4"}},
     pair_hits, true, 10, {}, {}, 0, false, 0, true},
    {"tdc64tag_subdevices", {{"device:det_type", "TDC"}, {"TDC:TimeTag", "1"}, {"TDC:NewSigns", "YES"}},
     subdevice_hits, false, 46},
    {"tdc32_two_subdevices_one_exposure", {{"device:det_type", "TDC"}, {"TDC:SubdeviceMask", "3"}},
     two_subdevice_hits, false, 46, {}, {}, 0, false, 1},
    {"tdc64tag_two_subdevices_one_exposure",
     {{"device:det_type", "TDC"}, {"TDC:TimeTag", "1"}, {"TDC:NewSigns", "YES"}, {"TDC:SubdeviceMask", "3"}},
     two_subdevice_hits, false, 46, {}, {}, 0, false, 1},
    {"tdc32_statistics_of_sign_values", {{"device:det_type", "TDC"}}, hits_then_sign_valued_statistics, false, 40,
     {}, {}, 0, false, 1},
    {"tdc64tag_statistics_of_sign_values",
     {{"device:det_type", "TDC"}, {"TDC:TimeTag", "1"}, {"TDC:NewSigns", "YES"}}, hits_then_sign_valued_statistics,
     false, 40, {}, {}, 0, false, 1},
    // The built-in pair processor takes the difference odd end minus even end, the chain's
    // pair finder even minus odd: the same events, mirrored about the window's zero (4096).
    {"ddld1raw", {{"device:det_type", "1DDLD"}, {"DLD:SD_Format", "-1"}}, pair_hits, true, 10,
     [](iProcessorDataOutput::DldEvent& e) {
         static_assert(paritykept::kept(paritykept::Id::PairDifferenceMirrored));
         e.x = 2 * 4096 - e.x;
     }},
    {"ddld2raw", {{"device:det_type", "2DDLD"}, {"DLD:SD_Format", "-1"}, {"DLD:MultiHitDepth", "0"}}, quad_hits, true, 10},
    {"ddld2dif", {{"device:det_type", "2DDLD"}, {"DLD:MultiHitDepth", "0"}}, dif_words, true, 12},
    // FLIM, 1 + 2 * (7 + 1) + 3 hits, of which 2 * 8 fall inside scan lines, by pixel trigger
    // mode: durations measured (2) with one duration word after each mark, and with a high and
    // a low word after the marks of long pixels; no durations (1, and 6 with a known table):
    // no word follows a mark, and the hit after it is a photon in both pipelines.
    {"flim_mode2", {{"device:det_type", "FLIM"}, {"TDC:NewSigns", "YES"}, {"FLIM:PixelTriggerMode", "2"}},
     flim_lines(true, false), false, 20, {}, flim_setup, 16, true},
    {"flim_mode2_long_pixels", {{"device:det_type", "FLIM"}, {"TDC:NewSigns", "YES"}, {"FLIM:PixelTriggerMode", "2"}},
     flim_lines(true, true), false, 20, {}, flim_setup, 16, true},
    {"flim_mode2_duration_of_sign_form",
     {{"device:det_type", "FLIM"}, {"TDC:NewSigns", "YES"}, {"FLIM:PixelTriggerMode", "2"}},
     flim_lines_then_packed_durations, false, 24, {}, flim_setup, 20, true},
    {"flim_mode1", {{"device:det_type", "FLIM"}, {"TDC:NewSigns", "YES"}, {"FLIM:PixelTriggerMode", "1"}},
     flim_lines(false, false), false, 20, {}, flim_setup, 16, false},
    // The table given to the scanner set-up makes the mode 6.
    {"flim_mode6", {{"device:det_type", "FLIM"}, {"TDC:NewSigns", "YES"}, {"FLIM:PixelTriggerMode", "1"}},
     flim_lines(false, false), false, 20, {}, flim_setup_with_table, 16, true},
};

std::vector<std::uint64_t> tdc_times(const Decoded& d) {
    std::vector<std::uint64_t> t;
    for (const auto& e : d.tdc) t.push_back(e.time);
    return t;
}

std::vector<std::uint64_t> dld_times(const Decoded& d) {
    std::vector<std::uint64_t> t;
    for (const auto& e : d.dld) t.push_back(e.time);
    return t;
}

const std::pair<std::string, std::string> kTdc{"device:det_type", "TDC"};
const std::pair<std::string, std::string> kWide{"TDC:TimeTag", "1"};
const std::pair<std::string, std::string> kNewSigns{"TDC:NewSigns", "YES"};
const std::pair<std::string, std::string> kRaw1D{"device:det_type", "1DDLD"};
const std::pair<std::string, std::string> kRawFormat{"DLD:SD_Format", "-1"};

// Streams on which the pipelines once differed, each now decoded alike.
const Case kAgreedCases[] = {
    {.name = "tdc32_master_reset",
     .settings = {kTdc},
     .words = hits_around_master_reset,
     .dld_events = false,
     .events = 4,
     .statistics = 1,
     .exact = true,
     .check =
         [](const Decoded& d) {
             EXPECT_EQ(tdc_times(d), (std::vector<std::uint64_t>{100, 100 + (1ull << 28), 100 + (2ull << 28), 100}));
         }},
    {.name = "ddld2dif64_sums_past_the_time_field",
     .settings = {{"device:det_type", "2DDLD"}, {"DLD:MultiHitDepth", "0"}, kWide, kNewSigns},
     .words = dif_words_wide_sums,
     .dld_events = true,
     .events = 4,
     .exact = true,
     .check = [](const Decoded& d) { EXPECT_EQ(dld_times(d), (std::vector<std::uint64_t>{100, 4095, 0, 1929})); }},
    {.name = "ddld2dif_positions_off_the_detector",
     .settings = {{"device:det_type", "2DDLD"}, {"DLD:MultiHitDepth", "0"}, {"DLD:ShiftX", "-3600"},
                  {"DLD:ShiftY", "-3600"}},
     .words = dif_words_across_edges,
     .dld_events = true,
     .events = 7,
     .exact = true,
     .check =
         [](const Decoded& d) {
             for (const auto& e : d.dld) EXPECT_TRUE(e.x >= 0 && e.y >= 0) << describe(e);
         }},
    // Two exposures asked: the end supplied after the short block counts as the first one's.
    {.name = "tdc32_short_statistics_block",
     .settings = {kTdc, {"control:iterations", "2"}},
     .words = short_statistics_then_exposure,
     .dld_events = false,
     .events = 2,
     .statistics = 2,
     .whole_stream = true,
     .exact = true},
    {.name = "tdc64tag_short_statistics_block",
     .settings = {kTdc, kWide, kNewSigns, {"control:iterations", "2"}},
     .words = short_statistics_then_exposure,
     .dld_events = false,
     .events = 2,
     .statistics = 2,
     .whole_stream = true,
     .exact = true},
    {.name = "ddld1raw32_ram_block",
     .settings = {kRaw1D, kRawFormat},
     .words = ram_block_then_exposure,
     .dld_events = true,
     .events = 0,
     .whole_stream = true,
     .exact = true,
     .check = [](const Decoded& d) { EXPECT_EQ(d.pixels.size(), 2048u); }},
    {.name = "ddld1raw64tag_ram_block",
     .settings = {kRaw1D, kRawFormat, kWide, kNewSigns},
     .words = ram_block_then_exposure,
     .dld_events = true,
     .events = 0,
     .whole_stream = true,
     .exact = true,
     .check = [](const Decoded& d) { EXPECT_EQ(d.pixels.size(), 2048u); }},
    {.name = "ddld1raw32_short_ram_block",
     .settings = {kRaw1D, kRawFormat},
     .words = short_ram_block_then_exposure,
     .dld_events = true,
     .events = 0,
     .whole_stream = true,
     .exact = true,
     .check = [](const Decoded& d) { EXPECT_EQ(d.pixels.size(), 2048u); }},
    {.name = "ddld1raw64tag_short_ram_block",
     .settings = {kRaw1D, kRawFormat, kWide, kNewSigns},
     .words = short_ram_block_then_exposure,
     .dld_events = true,
     .events = 0,
     .whole_stream = true,
     .exact = true,
     .check = [](const Decoded& d) { EXPECT_EQ(d.pixels.size(), 2048u); }},
    {.name = "ddld1raw32_ram_block_without_end",
     .settings = {kRaw1D, kRawFormat},
     .words = ram_block_without_end_then_exposure,
     .dld_events = true,
     .events = 0,
     .whole_stream = true,
     .exact = true,
     .check = [](const Decoded& d) { EXPECT_EQ(d.pixels.size(), 2048u); }},
    {.name = "ddld1raw64tag_ram_block_without_end",
     .settings = {kRaw1D, kRawFormat, kWide, kNewSigns},
     .words = ram_block_without_end_then_exposure,
     .dld_events = true,
     .events = 0,
     .whole_stream = true,
     .exact = true,
     .check = [](const Decoded& d) { EXPECT_EQ(d.pixels.size(), 2048u); }},
};

INSTANTIATE_TEST_SUITE_P(Agreed, ParityThreads, ::testing::ValuesIn(kAgreedCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Streams, ParityThreads, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Hand-written streams that both pipelines must read alike: the hits each gives, with their
// sub-devices, and the exposure completes in each (a stream that never completes fails the
// wait in decode()).
struct WordsCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::uint64_t> words;
    unsigned bits;
    // channel, time and sub-device of each hit, in order
    std::vector<std::array<std::uint64_t, 3>> hits;
};

class ParityWordsThreads : public ::testing::TestWithParam<WordsCase> {};

TEST_P(ParityWordsThreads, BothPipelinesReadTheWordsAlike) {
    const WordsCase& w = GetParam();
    std::string text;
    for (std::uint64_t x : w.words) {
        char t[24];
        std::snprintf(t, sizeof t, w.bits == 64 ? "%016llX\n" : "%08llX\n", static_cast<unsigned long long>(x));
        text += t;
    }
    Case c{w.name, w.settings, tdc_hits, false, 0};
    c.settings.emplace_back("device:det_type", "TDC");
    testcap::TempDir dir;
    testcap::ScopedCwd cwd(dir.path());  // the half-word re-assembler traces into it
    for (int dp_type : {0, 1}) {
        SCOPED_TRACE(dp_type);
        const Decoded d = decode(c, text, dp_type);
        ASSERT_EQ(d.code, 0);
        std::vector<std::array<std::uint64_t, 3>> got;
        for (const auto& e : d.tdc) got.push_back({e.channel, e.time, e.subdevice});
        EXPECT_EQ(got, w.hits);
        EXPECT_EQ(d.statistics, 1u);
    }
}

constexpr std::uint64_t kS64 = 0xFFFFFFFFFFFFFFF0ull;
const std::pair<std::string, std::string> kTag64[] = {{"TDC:TimeTag", "1"}, {"TDC:NewSigns", "YES"}};

const WordsCase kWordsCases[] = {
    // A sub-device outside the mask (1) ends the exposure of the sub-devices that began.
    {"subdevice_outside_the_mask", {}, {0xFFFFFFF2u, 1, 0xFFFFFFFCu, 0x10000064u, 0x20000065u, 0xFFFFFFFAu, 0xFFFFFFFFu},
     32, {{1, 100, 1}, {2, 101, 1}}},
    {"mask_3_with_subdevices_0_1_2", {{"TDC:SubdeviceMask", "3"}},
     {0xFFFFFFF2u, 0, 0xFFFFFFFCu, 0x10000064u, 0xFFFFFFFFu, 0xFFFFFFF2u, 1, 0xFFFFFFFCu, 0x10000065u, 0xFFFFFFFFu,
      0xFFFFFFF2u, 2, 0xFFFFFFFCu, 0x10000066u, 0xFFFFFFFFu},
     32, {{1, 100, 0}, {1, 101, 1}}},
    // Numbers of 16 and more, and a sign in the number's place, are sub-device 0.
    {"subdevice_numbers_from_16", {},
     {0xFFFFFFFCu, 0xFFFFFFF2u, 17, 0x10000064u, 0xFFFFFFF2u, 1, 0x10000065u, 0xFFFFFFF2u, 0xFFFFFFF2u, 1,
      0xFFFFFFF2u, 0, 0xFFFFFFFFu},
     32, {{1, 100, 0}, {1, 101, 1}, {0, 1, 0}}},
    // A RAM value of the sub-device sign's form is a value.
    {"ram_value_of_the_subdevice_sign", {},
     [] {
         std::vector<std::uint64_t> v{0xFFFFFFFCu, 0x10000064u, 0xFFFFFFFDu};
         for (unsigned k = 0; k < 2048; ++k) v.push_back(k == 5 ? 0xFFFFFFF2u : k);
         v.push_back(0xFFFFFFFFu);
         return v;
     }(),
     32, {{1, 100, 0}}},
    // Device class 1 (16-bit halves): the sub-device before the begin is that of the exposure.
    {"class1_subdevice_before_the_begin", {{"device:dev_class", "1"}, {"TDC:SubdeviceMask", "2"}},
     {0xFFFFFFF2u, 1, 0xFFFFFFFCu, 0x10000064u, 0xFFFFFFFFu}, 32, {{1, 100, 1}}},
    // 64 bits: the full-width sub-device sign with a number word, and the board's form.
    {"subdevice_signs_in_64_bits", {std::begin(kTag64), std::end(kTag64)},
     {kS64 | 0xC, kS64 | 0x2, 1, 0x10000064u, kS64 | 0x2, 17, 0x10000065u, 0x00000002FFFFFFF2ull, 0x10000066u,
      0x00000000FFFFFFF2ull, kS64},
     64, {{1, 100, 1}, {1, 101, 0}, {1, 102, 2}}},
    // 64 bits: a hit whose low half has a sign's form; its high half tells it from one.
    {"hit_with_a_sign_shaped_low_half", {std::begin(kTag64), std::end(kTag64)},
     {kS64 | 0xC, kS64 | 0xA, 0x00000005FFFFFFF0ull, 0x10000064u, kS64}, 64, {{15, 0x0FFFFFF0u, 0}, {1, 100, 0}}},
};

INSTANTIATE_TEST_SUITE_P(Words, ParityWordsThreads, ::testing::ValuesIn(kWordsCases),
                         [](const ::testing::TestParamInfo<WordsCase>& i) { return std::string(i.param.name); });

// A refused configurable pipeline (the built-in loop runs and reports 0) makes the construction
// fail instead of hanging or running the wrong pipeline.
TEST(ConfigurableRefusalThreads, RefusedSetUpsFailTheConstruction) {
    streamgen::StreamBuilder s;
    s.begin().millis().end();
    const std::vector<Case> cases = {
        {"2ddld with the default multihit depth", {{"device:det_type", "2DDLD"}, {"DLD:SD_Format", "-1"}}, tdc_hits,
         true, 0},
        {"dca", {{"device:det_type", "DCA"}}, tdc_hits, true, 0},
        {"4qdld", {{"device:det_type", "4QDLD"}, {"DLD:SD_Format", "-1"}}, tdc_hits, true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c, s.hex_text(), 0).code, 0) << c.name;
        EXPECT_EQ(decode(c, s.hex_text(), 1).code, -9000) << c.name;
    }
}

}  // namespace
