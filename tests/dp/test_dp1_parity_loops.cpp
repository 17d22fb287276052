// Both pipelines over hand-written word files on simulated devices of every kind the built-in
// loops decode: delay lines, the high-resolution detector, FLIM and camera. Each row is a
// stream on which the two once differed; the events (every field), the statistics and the
// completed exposures must now agree, apart from what the shared list of kept differences
// names.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "device/DLD.h"
#include "device/DLDCommonData.h"
#include "device/dld_device_rig.h"
#include "dp/loop/loop_fixture.h"
#include "support/parity_kept.h"

namespace {

using dptest::CallLog;
using dptest::RecordingOutput;
using Settings = std::vector<std::pair<std::string, std::string>>;

struct Decoded {
    int code = 0;
    std::vector<iProcessorDataOutput::TdcEvent> tdc;
    std::vector<iProcessorDataOutput::DldEvent> dld;
    std::vector<statistics_t> statistics;
    std::size_t completions = 0;
    std::vector<std::string> calls;  // allocations, statistics and hand-overs, in order
    zt_tdc_format format{};
};

std::string hex_text(const std::vector<std::uint64_t>& words, unsigned bits) {
    std::string text;
    for (std::uint64_t x : words) {
        char t[24];
        std::snprintf(t, sizeof t, bits == 64 ? "%016llX\n" : "%08llX\n", static_cast<unsigned long long>(x));
        text += t;
    }
    return text;
}

// A simulated device over the words, one measurement of `exposures` exposures, then released so
// that the decoding thread has ended before the recording is read.
Decoded decode(const Settings& settings, const std::string& text, int dp_type, int exposures = 1) {
    Decoded d;
    devtest::DeviceRig rig;
    for (const auto& [k, v] : settings) rig.set(k, v);
    rig.set("control:dpType", std::to_string(dp_type));
    rig.set("device:dev_class", "0");
    rig.simulate(text);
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
    devtest::Reasons reasons;
    dld->SetCompleteCallback(&reasons, &devtest::Reasons::cb);
    dld->SetIterations(static_cast<unsigned short>(exposures));
    if (dld->StartExposure(10) == 0) {
        EXPECT_TRUE(reasons.wait_for(1)) << "dpType " << dp_type << ": no completion";
    }
    auto done = std::async(std::launch::async, [&] { dld.reset(); });
    EXPECT_EQ(done.wait_for(testwait::kHang), std::future_status::ready);
    done.wait();
    d.tdc = out.tdc_events;
    d.dld = out.dld_events;
    d.statistics = out.statistics;
    d.completions = reasons.get().size();
    for (const auto& call : log)
        if (call == "Alloc" || call == "PushStatistics" || call == "Push") d.calls.push_back(call);
    return d;
}

std::string describe(const iProcessorDataOutput::TdcEvent& e) {
    return "sub " + std::to_string(e.subdevice) + " ch " + std::to_string(e.channel) + " sc " +
           std::to_string(e.start_counter) + " tag " + std::to_string(e.time_tag) + " t " + std::to_string(e.time) +
           " mrc " + std::to_string(e.master_rst_counter);
}

std::string describe(const iProcessorDataOutput::DldEvent& e) {
    return "sub " + std::to_string(e.subdevice) + " ch " + std::to_string(e.channel) + " sc " +
           std::to_string(e.start_counter) + " tag " + std::to_string(e.time_tag) + " x " + std::to_string(e.x) +
           " y " + std::to_string(e.y) + " t " + std::to_string(e.time) + " mrc " +
           std::to_string(e.master_rst_counter);
}

template <class E>
std::vector<std::string> describe_all(const std::vector<E>& v) {
    std::vector<std::string> s;
    for (const auto& e : v) s.push_back(describe(e));
    return s;
}

// The statistics words both pipelines fill from the stream's block (the count words aside).
std::vector<std::uint32_t> block_words(const statistics_t& r) {
    std::vector<std::uint32_t> v(r.counters, r.counters + 16);
    v.push_back(r.counters[128]);
    v.push_back(r.counters[132]);
    for (unsigned k = 140; k < 149; ++k) v.push_back(r.counters[k]);
    return v;
}

constexpr std::uint32_t kBegin = 0xFFFFFFFCu, kEnd = 0xFFFFFFF0u, kFill = 0xFFFFFFFEu, kStat = 0xFFFFFFFBu,
                        kSub = 0xFFFFFFF2u;

struct Row {
    const char* name;
    Settings settings;
    std::vector<std::uint64_t> words;
    unsigned bits = 32;
    std::size_t tdc_events;  // in the built-in loop (the chain's finders consume raw hits)
    std::size_t dld_events;
    std::size_t exposures = 1;
    // The built-in loop's DLD events as the chain gives them (a kept difference), or none.
    void (*kept)(iProcessorDataOutput::DldEvent&) = nullptr;
    bool raw_hits = false;  // raw delay-line hits: TDC events from the built-in loop only
    // FLIM: pixel events come from the built-in loop only, and the pixel-sign count of each TDC
    // event is the chain's to give.
    bool flim = false;
    // Camera: frames come from the camera loop only; exposures and statistics agree.
    bool camera = false;
    void (*check)(const Decoded&) = nullptr;
};

class ParityLoopsThreads : public ::testing::TestWithParam<Row> {};

TEST_P(ParityLoopsThreads, BothPipelinesGiveTheSameEventsStatisticsAndExposures) {
    const Row& r = GetParam();
    const std::string text = hex_text(r.words, r.bits);
    const Decoded zero = decode(r.settings, text, 0, static_cast<int>(r.exposures));
    const Decoded one = decode(r.settings, text, 1, static_cast<int>(r.exposures));
    ASSERT_EQ(zero.code, 0);
    ASSERT_EQ(one.code, 0);
    EXPECT_EQ(zero.completions, 1u);
    EXPECT_EQ(one.completions, 1u);
    EXPECT_EQ(zero.dld.size(), r.dld_events);
    EXPECT_EQ(zero.tdc.size(), r.tdc_events);
    auto want = zero.dld;
    if (r.kept)
        for (auto& e : want) r.kept(e);
    if (r.flim && paritykept::kept(paritykept::Id::FlimScanMarks))
        EXPECT_TRUE(one.dld.empty());
    else
        EXPECT_EQ(describe_all(one.dld), describe_all(want));
    auto want_tdc = zero.tdc;
    if (r.flim && paritykept::kept(paritykept::Id::FlimCounters))
        for (auto& e : want_tdc) e.master_rst_counter = 0;
    if (r.raw_hits && paritykept::kept(paritykept::Id::RawHitsAsTdcEvents))
        EXPECT_TRUE(one.tdc.empty());
    else
        EXPECT_EQ(describe_all(one.tdc), describe_all(want_tdc));
    if (r.camera) {
        static_assert(paritykept::kept(paritykept::Id::CameraFrames));
        static_assert(paritykept::kept(paritykept::Id::CameraFrameEndSigns));
        EXPECT_EQ(std::count(zero.calls.begin(), zero.calls.end(), "Push"), static_cast<long>(r.exposures));
    }
    EXPECT_EQ(one.calls, zero.calls);
    ASSERT_EQ(one.statistics.size(), zero.statistics.size());
    if (!r.camera) {
        EXPECT_EQ(zero.statistics.size(), r.exposures);
    }
    for (std::size_t k = 0; k < zero.statistics.size(); ++k)
        EXPECT_EQ(block_words(one.statistics[k]), block_words(zero.statistics[k])) << "record " << k;
    if (r.check) r.check(zero);
}

const std::pair<std::string, std::string> kRaw{"DLD:SD_Format", "-1"};

void mirror_pair(iProcessorDataOutput::DldEvent& e) {
    static_assert(paritykept::kept(paritykept::Id::PairDifferenceMirrored));
    e.x = 2 * 4096 - e.x;
}

const Row kRows[] = {
    // A hit of a channel that is none of the four ends, inside a set, belongs to no set: the
    // set of the four ends is an event.
    {.name = "ddld2raw_channel_of_no_end_inside_a_set",
     .settings = {{"device:det_type", "2DDLD"}, kRaw, {"DLD:MultiHitDepth", "0"}},
     .words = {kBegin, kFill, kFill, 0x000003E8u, 0x10000708u, 0x200003EDu, 0x500005DCu, 0x30000708u, kEnd},
     .tdc_events = 5,
     .dld_events = 1,
     .raw_hits = true},
    // A second begin splits a set: the ends before it and those after it are of different
    // starts and make no event; the next whole set does.
    {.name = "ddld2raw_set_split_by_a_second_begin",
     .settings = {{"device:det_type", "2DDLD"}, kRaw, {"DLD:MultiHitDepth", "0"}},
     .words = {kBegin, kFill, kFill, 0x000003E8u, 0x10000708u, kBegin, kFill, kFill, 0x200003EDu, 0x30000708u,
               0x000003E8u, 0x10000708u, 0x200003EDu, 0x30000708u, kEnd},
     .tdc_events = 8,
     .dld_events = 1,
     .raw_hits = true},
    // Sub-devices 0 and 1 of a one-dimensional line: pair 0 of sub-device s is line 16 s.
    {.name = "ddld1raw_pairs_of_two_subdevices",
     .settings = {{"device:det_type", "1DDLD"}, kRaw, {"TDC:SubdeviceMask", "3"}},
     .words = {kSub, 0, kBegin, kFill, kFill, 0x10000064u, 0x000000C8u, kEnd, kSub, 1, kBegin, kFill, kFill,
               0x10000064u, 0x000000C8u, kEnd},
     .tdc_events = 4,
     .dld_events = 2,
     .kept = mirror_pair,
     .raw_hits = true,
     .check =
         [](const Decoded& d) {
             ASSERT_EQ(d.dld.size(), 2u);
             EXPECT_EQ(d.dld[0].y, 4096);
             EXPECT_EQ(d.dld[1].y, 4096 + 16);
             EXPECT_EQ(d.dld[1].subdevice, 1u);
         }},
    // Ends of different sub-devices never pair.
    {.name = "ddld1raw_ends_of_different_subdevices_do_not_pair",
     .settings = {{"device:det_type", "1DDLD"}, kRaw, {"TDC:SubdeviceMask", "3"}},
     .words = {kSub, 0, kBegin, kFill, kFill, 0x10000064u, kSub, 1, kBegin, kFill, kFill, 0x000000C8u, kEnd, kSub, 0,
               kEnd},
     .tdc_events = 2,
     .dld_events = 0,
     .raw_hits = true},
    // An exposure without a statistics block reports none, not the previous exposure's block.
    {.name = "tdc32_exposure_without_statistics_block",
     .settings = {{"device:det_type", "TDC"}},
     .words =
         [] {
             std::vector<std::uint64_t> w{kBegin, kFill, kFill, 0x10000064u, kStat};
             for (std::uint32_t k = 0; k < 64; ++k) w.push_back(500 + k);
             for (std::uint64_t x : {std::uint64_t{kEnd}, std::uint64_t{kBegin}, std::uint64_t{kFill},
                                     std::uint64_t{kFill}, std::uint64_t{0x10000065u}, std::uint64_t{kEnd}})
                 w.push_back(x);
             return w;
         }(),
     .tdc_events = 2,
     .dld_events = 0,
     .exposures = 2,
     .check =
         [](const Decoded& d) {
             ASSERT_EQ(d.statistics.size(), 2u);
             EXPECT_EQ(d.statistics[0].counters[0], 500u);
             for (std::uint32_t w : block_words(d.statistics[1])) EXPECT_EQ(w, 0u);
         }},
    // FLIM without new signs, no durations: 0xFFFFFFFF ends the exposure in both.
    {.name = "flim_mode1_old_signs_end",
     .settings = {{"device:det_type", "FLIM"}, {"FLIM:PixelTriggerMode", "1"}},
     .words = {kBegin, kFill, kFill, 0x00000064u, 0xFFFFFFFFu},
     .tdc_events = 1,
     .dld_events = 0,
     .flim = true},
    // Camera: 0xFFFFFFFF is empty in the camera loop and in the camera table, also without new
    // signs, so neither ends the exposure (and its frame) there.
    {.name = "camera_all_ones_is_empty",
     .settings = {{"device:det_type", "SRM"}},
     .words = {kBegin, 0xFFFFFFF6u, 1, 0xFFFFFFFFu, 0x01020304u, 0xFFFFFFF9u, 0xFFFFFFF8u, 2, 0xFFFFFFFFu, kEnd},
     .tdc_events = 0,
     .dld_events = 0,
     .camera = true},
    // Camera: an end with no exposure begun ends nothing in either pipeline, so the second
    // exposure is the stream's second one.
    {.name = "camera_end_without_begin",
     .settings = {{"device:det_type", "SRM"}},
     .words = {kBegin, 0xFFFFFFF6u, 1, 0xFFFFFFF8u, 2, kEnd, kEnd, kBegin, 0xFFFFFFF6u, 3, 0xFFFFFFF8u, 4, kEnd},
     .tdc_events = 0,
     .dld_events = 0,
     .exposures = 2,
     .camera = true},
    // Camera: a frame start begins an exposure when none has begun, in both pipelines.
    {.name = "camera_frame_start_begins",
     .settings = {{"device:det_type", "SRM"}},
     .words = {0xFFFFFFF6u, 1, 0xFFFFFFF8u, 2, kEnd, 0xFFFFFFF6u, 3, 0xFFFFFFF8u, 4, kEnd},
     .tdc_events = 0,
     .dld_events = 0,
     .exposures = 2,
     .camera = true},
    // 64-bit camera words: a sign is a whole word, a frame value the whole word after its sign;
    // pixel words with halves of a sign's form (a statistics begin, a frame end, an end) and
    // values of the end's form end nothing.
    {.name = "camera64_signs_are_whole_words",
     .settings = {{"device:det_type", "SRM"}, {"TDC:TimeTag", "1"}, {"TDC:NewSigns", "YES"}},
     .words = {0xFFFFFFFFFFFFFFFCull, 0xFFFFFFFFFFFFFFF6ull, 0x00000000FFFFFFF0ull, 0x0102030405060708ull,
               0x00000000FFFFFFFBull, 0x00000005FFFFFFF8ull, 0xFFFFFFF0FFFFFFF0ull, 0xFFFFFFFFFFFFFFF9ull,
               0xFFFFFFFFFFFFFFF8ull, 0x00000000FFFFFFF0ull, 0xFFFFFFFFFFFFFFF0ull, 0xFFFFFFFFFFFFFFFCull,
               0xFFFFFFFFFFFFFFF6ull, 0x00000000FFFFFFF0ull, 0xFFFFFFFFFFFFFFF8ull, 0x0000000000000007ull,
               0xFFFFFFFFFFFFFFF0ull},
     .bits = 64,
     .tdc_events = 0,
     .dld_events = 0,
     .exposures = 2,
     .camera = true},
};

INSTANTIATE_TEST_SUITE_P(Words, ParityLoopsThreads, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// The high-resolution detector (its loop in both pipelines once the chain refuses it): a
// statistics block one value short does not swallow the next exposure, and both forms of the
// 64-bit sub-device sign are signs.
std::uint64_t field(unsigned off, unsigned len, std::uint64_t v) {
    const std::uint64_t m = len >= 64 ? ~0ull : (1ull << len) - 1;
    return (v & m) << off;
}

std::uint64_t hr_hit(const zt_tdc_format& f, std::uint64_t channel, std::uint64_t time) {
    return field(f.channel_offset, f.channel_length, channel) | field(f.time_data_offset, f.time_data_length, time);
}

TEST(HighResolutionLoopThreads, ShortStatisticsBlockAndBoardSubdeviceSigns) {
    const Settings settings = {{"device:det_type", "2DDLDHR"}, kRaw, {"TDC:TimeTag", "1"}, {"TDC:NewSigns", "YES"}};
    const Decoded probe = decode(settings, hex_text({0xFFFFFFFFFFFFFFFCull, 0xFFFFFFFFFFFFFFF0ull}, 64), 0);
    ASSERT_EQ(probe.code, 0);
    ASSERT_EQ(probe.format.total_bits_length, 64);
    const zt_tdc_format& f = probe.format;
    constexpr std::uint64_t S = 0xFFFFFFFFFFFFFFF0ull, kBoardSub1 = 0x00000001FFFFFFF2ull;
    std::vector<std::uint64_t> w{S | 0xC, S | 0xE, S | 0xE, hr_hit(f, 1, 11), 0x00000000FFFFFFF2ull, hr_hit(f, 2, 12),
                                 S | 0xB};
    for (std::uint64_t k = 0; k < 31; ++k) w.push_back(k);
    for (std::uint64_t x : {S, S | 0xC, S | 0xE, S | 0xE, hr_hit(f, 3, 13), kBoardSub1, hr_hit(f, 4, 14), S})
        w.push_back(x);
    const Decoded d = decode(settings, hex_text(w, 64), 0, 2);

    ASSERT_EQ(d.code, 0);
    std::vector<std::uint64_t> times;
    for (const auto& e : d.tdc) times.push_back(e.time);
    EXPECT_EQ(times, (std::vector<std::uint64_t>{11, 12, 13, 14}));
    EXPECT_EQ(d.statistics.size(), 2u);
}

}  // namespace
