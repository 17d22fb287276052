// Both pipelines through the public header, as a user's program sees them: a simulated device
// replays one hand-written word file once with "control:dpType" 0 and once with 1, and every
// field of every event that a USER_CALLBACKS pipe receives, the exposure calls and the
// completions must agree, apart from what a row names as kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/parity_kept.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;

// What a user's program received from one device.
struct Received {
    int init = 0;  // the initialisation's answer (a handle or an error code)
    bool completed = false;
    std::vector<zt_tdc_event_t> tdc;
    std::vector<zt_dld_event_t> dld;
    std::vector<std::string> calls;  // exposure begins and ends, millisecond marks, statistics
    zt_flimTriggersCounters flim{};
    std::vector<std::uint32_t> image;  // the xy image of the measurement's exposure, when asked
};

std::string text_of(const zt_tdc_event_t& e) {
    char t[200];
    std::snprintf(t, sizeof t, "sub %u ch %u sc %llu tag %llu t %llu mrc %llu", e.subdevice, e.channel,
                  static_cast<unsigned long long>(e.start_counter), static_cast<unsigned long long>(e.time_tag),
                  static_cast<unsigned long long>(e.time), static_cast<unsigned long long>(e.master_rst_counter));
    return t;
}

std::string text_of(const zt_dld_event_t& e) {
    char t[220];
    std::snprintf(t, sizeof t, "sub %u ch %u sc %llu tag %llu x %u y %u t %llu mrc %u adc %d flag %u", e.subdevice,
                  e.channel, static_cast<unsigned long long>(e.start_counter),
                  static_cast<unsigned long long>(e.time_tag), e.x, e.y, static_cast<unsigned long long>(e.time),
                  e.master_rst_counter, e.adc, e.flag_bit);
    return t;
}

struct Recorder {
    mt2::EndingMutex m;
    Received r;
    static Recorder& of(void* p) { return *static_cast<Recorder*>(p); }
    void call(const char* what) {
        std::lock_guard<std::mutex> l(m);
        r.calls.push_back(what);
    }
};

const zt_pipe_callbacks kCallbacks{
    nullptr,
    [](void* p) { Recorder::of(p).call("begin"); },
    [](void* p) { Recorder::of(p).call("end"); },
    [](void* p) { Recorder::of(p).call("ms"); },
    [](void* p, const statistics_t*) { Recorder::of(p).call("statistics"); },
    [](void* p, const zt_tdc_event_t* e, std::uint64_t n) {
        Recorder& rec = Recorder::of(p);
        std::lock_guard<std::mutex> l(rec.m);
        rec.r.tdc.insert(rec.r.tdc.end(), e, e + n);
    },
    [](void* p, const zt_dld_event_t* e, std::uint64_t n) {
        Recorder& rec = Recorder::of(p);
        std::lock_guard<std::mutex> l(rec.m);
        rec.r.dld.insert(rec.r.dld.end(), e, e + n);
    },
};

template <class E>
std::vector<std::string> texts(const std::vector<E>& events) {
    std::vector<std::string> t;
    for (const E& e : events) t.push_back(text_of(e));
    return t;
}

std::vector<std::uint64_t> dld_times(const Received& r) {
    std::vector<std::uint64_t> t;
    for (const auto& e : r.dld) t.push_back(e.time);
    return t;
}

using Settings = std::vector<std::pair<std::string, std::string>>;  // "Section:key", value

struct Row {
    const char* name;
    Settings settings;
    std::vector<std::uint64_t> words;
    unsigned bits = 32;
    int iterations = 1;
    int measurements = 1;
    // A FLIM scanner set-up before the measurement: pixels per line (0: none).
    unsigned short flim_pixels = 0;
    // A modulo set with zt_tdc_set_modulo2() between the first measurement and the second (0:
    // none).
    unsigned modulo_from_second = 0;
    // An xy image of kImageSide x kImageSide cells of kImageBin positions each, over times
    // below 2^16, read after the completion.
    bool image = false;
    // The kept differences the row shows (ids of the shared list): each turns what the built-in
    // loop gave into what the configurable pipeline gives.
    std::vector<paritykept::Id> kept = {};
    // Checks of what the built-in loop gave (the configurable pipeline gives the same).
    std::function<void(const Received&)> check = {};
    // The time each measurement is given (zt_tdc_start_measure2).
    int measure_ms = 10;
};

constexpr std::uint32_t kImageSide = 64;
constexpr std::uint32_t kImageBin = 64;

// Initialises a simulated device replaying the row's words with the given pipeline, runs one
// measurement of the row's exposures through a USER_CALLBACKS pipe and releases the device.
Received receive(const Row& row, int dp_type) {
    testcap::TempDir dir;
    std::string words;
    for (std::uint64_t w : row.words) {
        char t[24];
        std::snprintf(t, sizeof t, row.bits == 64 ? "%016llX\n" : "%08llX\n", static_cast<unsigned long long>(w));
        words += t;
    }
    dir.write("sim.txt", words);
    std::map<std::string, std::string> sections;
    Settings all = {{"device:dev_count", "1"}, {"control:Simulation", "YES"},
                    {"control:ReaderPipeSize", "1048576"}, {"control:dpType", std::to_string(dp_type)},
                    {"TDC:SimulationDataFile", dir.file("sim.txt")}};
    if (std::none_of(row.settings.begin(), row.settings.end(), [](const auto& kv) { return kv.first == "device:dev_class"; }))
        all.emplace_back("device:dev_class", "0");
    all.insert(all.end(), row.settings.begin(), row.settings.end());
    for (const auto& [key, value] : all) {
        const auto colon = key.find(':');
        sections[key.substr(0, colon)] += key.substr(colon + 1) + "=" + value + "\n";
    }
    std::string ini;
    for (const auto& [section, lines] : sections) ini += "[" + section + "]\n" + lines;
    dir.write("device.ini", ini);

    Recorder rec;
    Completions done;
    {
        Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
        rec.r.init = h.dd < 0 ? h.dd : 0;
        if (h.dd < 0) return rec.r;
        zt_pipe_callbacks cbs = kCallbacks;
        cbs.priv = &rec;
        const zt_pipe_callback_params_t p{&cbs};
        EXPECT_GE(zt_pipe_open2(h.dd, USER_CALLBACKS, &p), 0);
        EXPECT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        if (row.iterations != 1) {
            EXPECT_EQ(zt_tdc_set_iteration_number2(h.dd, row.iterations), 1);
        }
        if (row.flim_pixels) {
            EXPECT_EQ(zt_tdc_set_flim_scanner2ex(h.dd, 1, row.flim_pixels, 3, 0, 2, nullptr, 0), 0);
        }
        int image = -1;
        if (row.image) {
            zt_pipe_dld_image_xy_params_t ip{};
            ip.bitsize = BS32;
            ip.channel = -1;
            ip.binning = {kImageBin, kImageBin, 1u << 16};
            ip.roi.size = {kImageSide, kImageSide, 1};
            image = zt_pipe_open2(h.dd, DLD_IMAGE_XY, &ip);
            EXPECT_GE(image, 0);
        }
        for (int m = 1; m <= row.measurements; ++m) {
            if (m == 2 && row.modulo_from_second) {
                EXPECT_EQ(zt_tdc_set_modulo2(h.dd, row.modulo_from_second), 0);
            }
            EXPECT_EQ(zt_tdc_start_measure2(h.dd, row.measure_ms), 0);
            rec.r.completed = done.wait_for(static_cast<std::size_t>(m));
            if (!rec.r.completed) break;
        }
        void* buf = nullptr;
        if (image >= 0 && rec.r.completed && zt_pipe_read2(h.dd, image, &buf, testwait::kHangMs) >= 0 && buf) {
            const auto* px = static_cast<const std::uint32_t*>(buf);
            rec.r.image.assign(px, px + kImageSide * kImageSide);
        }
        EXPECT_EQ(zt_flim_get_counters(h.dd, &rec.r.flim), 0);
    }
    std::lock_guard<std::mutex> l(rec.m);
    return rec.r;
}

// What a kept difference of the shared list makes of the built-in loop's output.
void as_configurable_gives(paritykept::Id id, Received& r) {
    using paritykept::Id;
    switch (id) {
    case Id::RawHitsAsTdcEvents:
        EXPECT_FALSE(r.tdc.empty());
        r.tdc.clear();
        break;
    case Id::PairDifferenceMirrored:
        // Mirrored about the window's zero, 4096.
        for (auto& e : r.dld) e.x = static_cast<std::uint16_t>(2 * 4096 - e.x);
        break;
    case Id::FlimScanMarks:
        r.dld.clear();
        break;
    case Id::FlimCounters:
        for (auto& e : r.tdc) e.master_rst_counter = 0;
        r.flim = {};
        break;
    default:
        ADD_FAILURE() << "no row shows " << paritykept::entry(id).name;
    }
}

class ParityChainThreads : public ::testing::TestWithParam<Row> {};

TEST_P(ParityChainThreads, BothPipelinesGiveTheUserTheSame) {
    const Row& row = GetParam();
    const Received zero = receive(row, 0);
    const Received one = receive(row, 1);
    ASSERT_EQ(zero.init, 0);
    ASSERT_EQ(one.init, 0);
    EXPECT_TRUE(zero.completed);
    EXPECT_TRUE(one.completed);
    if (row.check) row.check(zero);
    Received want = zero;
    for (paritykept::Id id : row.kept) as_configurable_gives(id, want);
    EXPECT_EQ(texts(one.tdc), texts(want.tdc));
    EXPECT_EQ(texts(one.dld), texts(want.dld));
    EXPECT_EQ(one.calls, want.calls);
    EXPECT_EQ(one.image, want.image);
    EXPECT_EQ(one.flim.pixel_triggers, want.flim.pixel_triggers);
    EXPECT_EQ(one.flim.line_triggers, want.flim.line_triggers);
    EXPECT_EQ(one.flim.frame_triggers, want.flim.frame_triggers);
}

constexpr std::uint64_t kS64 = 0xFFFFFFFFFFFFFFF0ull;
const std::pair<std::string, std::string> kNewSigns{"TDC:NewSigns", "YES"};
const std::pair<std::string, std::string> kRawFormat{"DLD:SD_Format", "-1"};
const std::pair<std::string, std::string> kSingleHit{"DLD:MultiHitDepth", "0"};

// The sum's time 100 before an edge, after a falling edge and after the rising one, and after
// a master reset, which is counted in that event.
void extended_at_12_bits(const Received& r) {
    EXPECT_EQ(dld_times(r), (std::vector<std::uint64_t>{100, 100 + 4096, 100 + 4096, 100}));
    ASSERT_EQ(r.dld.size(), 4u);
    EXPECT_EQ(r.dld[2].master_rst_counter, 0u);
    EXPECT_EQ(r.dld[3].master_rst_counter, 1u);
}

std::vector<std::uint64_t> tdc_times(const Received& r) {
    std::vector<std::uint64_t> t;
    for (const auto& e : r.tdc) t.push_back(e.time);
    return t;
}

std::vector<std::uint32_t> dld_subdevices(const Received& r) {
    std::vector<std::uint32_t> s;
    for (const auto& e : r.dld) s.push_back(e.subdevice);
    return s;
}

// One raw set, x1 - x2 = -800 and y1 - y2 = -795, with the window offsets 4096: the position
// is binned after the offset is added, and the image counts the event in its cell.
std::function<void(const Received&)> binned_at(unsigned exponent) {
    return [exponent](const Received& r) {
        const std::uint32_t x = (4096u - 800u) >> exponent, y = (4096u - 795u) >> exponent;
        ASSERT_EQ(r.dld.size(), 1u);
        EXPECT_EQ(r.dld[0].x, x);
        EXPECT_EQ(r.dld[0].y, y);
        ASSERT_EQ(r.image.size(), kImageSide * kImageSide);
        EXPECT_EQ(r.image[y / kImageBin * kImageSide + x / kImageBin], 1u);
    };
}

Row hardware_binning(const char* name, const char* factor, unsigned exponent) {
    return {.name = name,
            .settings = {{"device:det_type", "2DDLD"}, kRawFormat, kSingleHit, {"DLD:HardwareBinningX", factor},
                         {"DLD:HardwareBinningY", factor}},
            .words = {0xFFFFFFFC, 0xFFFFFFFA, 0x000003E8, 0x10000708, 0x200003ED, 0x30000708, 0xFFFFFFF0},
            .image = true,
            .kept = {paritykept::Id::RawHitsAsTdcEvents},
            .check = binned_at(exponent)};
}

// Exposures of eight hits each on one end of a line, the ends taking turns (channel 1 first),
// every pair of consecutive hits inside the window.
std::vector<std::uint64_t> ends_in_turns(unsigned exposures) {
    std::vector<std::uint64_t> w;
    for (unsigned e = 0; e < exposures; ++e) {
        w.insert(w.end(), {0xFFFFFFFC, 0xFFFFFFFA});
        const std::uint64_t channel = e % 2 == 0 ? 1 : 0;
        for (std::uint64_t k = 0; k < 8; ++k) w.push_back(channel << 28 | (1000 + 10 * k));
        w.push_back(0xFFFFFFF0);
    }
    return w;
}

void no_dld_events(const Received& r) { EXPECT_TRUE(r.dld.empty()); }

const std::pair<std::string, std::string> kPulseIds{"TDC:PulseIdToStream", "YES"};
const std::pair<std::string, std::string> kTwoSubdevices{"TDC:SubdeviceMask", "3"};
const std::pair<std::string, std::string> kExternalStart{"TDC:Ext_Gpx_Start", "YES"};
// Three photons, each in a pixel of the line the pixel signs open.
const std::vector<std::uint64_t> kFlimPhotons = {0xFFFFFFFC, 0xFFFFFFF8, 0x00000064, 0xFFFFFFF8,
                                                 0x000005DC, 0xFFFFFFF8, 0x000009C4, 0xFFFFFFF0};

const Row kRows[] = {
    // Four falling counter edges put the pair's times past 2^30: their sum passes 2^31 and is
    // still a time, not a number near 2^64.
    {.name = "ddld1raw_times_past_2_31",
     .settings = {{"device:det_type", "1DDLD"}, kRawFormat, kNewSigns},
     .words = {0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFF5, 0xFFFFFFF5, 0xFFFFFFF5, 0xFFFFFFF5, 0x10000064,
               0x000000C8, 0xFFFFFFF0},
     .kept = {paritykept::Id::RawHitsAsTdcEvents, paritykept::Id::PairDifferenceMirrored},
     .check = [](const Received& r) { EXPECT_EQ(dld_times(r), (std::vector<std::uint64_t>{2147483948ull})); }},
    {.name = "ddld2raw_times_past_2_31",
     .settings = {{"device:det_type", "2DDLD"}, kRawFormat, kSingleHit, kNewSigns},
     .words = {0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFF5, 0xFFFFFFF5, 0x000003E8, 0x10000708, 0x200003ED,
               0x30000708, 0xFFFFFFF0},
     .kept = {paritykept::Id::RawHitsAsTdcEvents},
     .check = [](const Received& r) { EXPECT_EQ(dld_times(r), (std::vector<std::uint64_t>{2147489253ull})); }},
    // Counter edges around sum-and-difference words: both pipelines extend the time above the
    // bits it keeps; a master reset clears the extension and is counted in the event.
    {.name = "ddld2dif_counter_edges",
     .settings = {{"device:det_type", "2DDLD"}, kSingleHit},
     .words = {0xFFFFFFFC, 0x06401405, 0xFFFFFFF5, 0x06401405, 0xFFFFFFF4, 0x06401405, 0xFFFFFFF1, 0x06401405,
               0xFFFFFFFF},
     .check = extended_at_12_bits},
    // 64-bit words keep 12 bits of their 27-bit sum, the detector's time range: the edges
    // extend the time above those 12 bits, not above the sum's 27.
    {.name = "ddld2dif64_counter_edges",
     .settings = {{"device:det_type", "2DDLD"}, kSingleHit, {"TDC:TimeTag", "1"}, kNewSigns},
     .words = {kS64 | 0xC, 0x06401405, kS64 | 5, 0x06401405, kS64 | 4, 0x06401405, kS64 | 1, 0x06401405, kS64},
     .bits = 64,
     .check = extended_at_12_bits},
    {.name = "ddld2dif64_time_tags",
     .settings = {{"device:det_type", "2DDLD"}, kSingleHit, {"TDC:TimeTag", "1"}, kNewSigns},
     .words = {kS64 | 0xC, 0x0000800006401405, 0x0001000006401405, kS64},
     .bits = 64,
     .check =
         [](const Received& r) {
             ASSERT_EQ(r.dld.size(), 2u);
             EXPECT_EQ(r.dld[0].time_tag, 1u);
             EXPECT_EQ(r.dld[1].time_tag, 2u);
         }},
    {.name = "ddld2raw64_time_tags_and_master_reset",
     .settings = {{"device:det_type", "2DDLD"}, kRawFormat, kSingleHit, {"TDC:TimeTag", "1"}, kNewSigns},
     .words = {kS64 | 0xC, kS64 | 1, 0x00000007000003E8, 0x0000000710000708, 0x00000007200003ED,
               0x0000000930000708, kS64},
     .bits = 64,
     .kept = {paritykept::Id::RawHitsAsTdcEvents},
     .check =
         [](const Received& r) {
             ASSERT_EQ(r.dld.size(), 1u);
             EXPECT_EQ(r.dld[0].time_tag, 9u);
             EXPECT_EQ(r.dld[0].master_rst_counter, 1u);
         }},
    // Raw sets with hardware binning: the positions of both pipelines are binned alike.
    hardware_binning("ddld2raw_hardware_binning_1", "1", 0),
    hardware_binning("ddld2raw_hardware_binning_2", "2", 1),
    hardware_binning("ddld2raw_hardware_binning_4", "4", 2),
    // Sub-devices of a FLIM board: the number after the sub-device sign is no photon, and the
    // exposure ends with the second sub-device's end.
    {.name = "flim_two_subdevices",
     .settings = {{"device:det_type", "FLIM"}, kNewSigns, {"FLIM:PixelTriggerMode", "2"}, {"TDC:SubdeviceMask", "3"}},
     .words = {0xFFFFFFF2, 0, 0xFFFFFFFC, 0x10000064, 0xFFFFFFF0, 0xFFFFFFF2, 1, 0xFFFFFFFC, 0x10000065, 0xFFFFFFF0},
     .flim_pixels = 20},
    // Without new signs the same board ends each sub-device with 0xFFFFFFFF.
    {.name = "flim_two_subdevices_old_end",
     .settings = {{"device:det_type", "FLIM"}, {"FLIM:PixelTriggerMode", "2"}, {"TDC:SubdeviceMask", "3"}},
     .words = {0xFFFFFFF2, 0, 0xFFFFFFFC, 0x10000064, 0xFFFFFFFF, 0xFFFFFFF2, 1, 0xFFFFFFFC, 0x10000065, 0xFFFFFFFF},
     .flim_pixels = 20,
     .check =
         [](const Received& r) {
             ASSERT_EQ(r.tdc.size(), 2u);
             EXPECT_EQ(r.tdc[0].subdevice, 0u);
             EXPECT_EQ(r.tdc[1].subdevice, 1u);
             EXPECT_EQ(r.calls, (std::vector<std::string>{"begin", "statistics", "end"}));
         }},
    // The configurable pipeline's FLIM marks make no elements: no photon in a pixel, no
    // trigger counts, and the TDC events' count is the master-reset count.
    {.name = "flim_marks",
     .settings = {{"device:det_type", "FLIM"}, kNewSigns, {"FLIM:PixelTriggerMode", "1"}},
     .words = {0xFFFFFFFC, 0xFFFFFFF8, 0x10000064, 0xFFFFFFF8, 0x10000065, 0xFFFFFFF7, 0xFFFFFFFD, 0x10000066,
               0xFFFFFFF0},
     .flim_pixels = 20,
     .kept = {paritykept::Id::FlimScanMarks, paritykept::Id::FlimCounters},
     .check =
         [](const Received& r) {
             EXPECT_EQ(r.dld.size(), 2u);
             EXPECT_EQ(r.flim.pixel_triggers, 2u);
             EXPECT_EQ(r.flim.line_triggers, 1u);
             EXPECT_EQ(r.flim.frame_triggers, 1u);
         }},
    // A FLIM board with an external start and a modulo of 1000 time units (in 1/32 units):
    // both pipelines fold the photons' TDC times, and the built-in loop its pixel events' alike.
    {.name = "flim_modulo",
     .settings = {{"device:det_type", "FLIM"}, kNewSigns, {"FLIM:PixelTriggerMode", "1"}, kExternalStart,
                  {"TDC:Modulo", "32000"}},
     .words = kFlimPhotons,
     .flim_pixels = 8,
     .kept = {paritykept::Id::FlimScanMarks, paritykept::Id::FlimCounters},
     .check =
         [](const Received& r) {
             EXPECT_EQ(tdc_times(r), (std::vector<std::uint64_t>{100, 500, 500}));
             EXPECT_EQ(dld_times(r), (std::vector<std::uint64_t>{100, 500, 500}));
         }},
    // The same modulo set between two measurements: the second one folds, the first does not.
    {.name = "flim_modulo_set_between_measurements",
     .settings = {{"device:det_type", "FLIM"}, kNewSigns, {"FLIM:PixelTriggerMode", "1"}, kExternalStart},
     .words = kFlimPhotons,
     .measurements = 2,
     .flim_pixels = 8,
     .modulo_from_second = 32000,
     .kept = {paritykept::Id::FlimScanMarks, paritykept::Id::FlimCounters},
     .check =
         [](const Received& r) {
             EXPECT_EQ(tdc_times(r), (std::vector<std::uint64_t>{100, 1500, 2500, 100, 500, 500}));
             EXPECT_EQ(dld_times(r), (std::vector<std::uint64_t>{100, 1500, 2500, 100, 500, 500}));
         }},
    // Camera frames: words outside the lines the configurable pipeline's camera table knows
    // (it reads 0xFFFFFFF7 as a frame end) are camera data too, never hits; no statistics.
    // A pulse identifier follows 0xFFFFFFF6: a word the board leaves unused, then the
    // identifier's two halves. None of them is a hit, and one of the end's form ends nothing.
    {.name = "tdc_pulse_identifiers",
     .settings = {{"device:det_type", "TDC"}, kNewSigns, kPulseIds},
     .words = {0xFFFFFFFC, 0x64, 0xFFFFFFF6, 0, 0xFFFFFFF0, 1, 0x65, 0xFFFFFFF0, 0xFFFFFFFC, 0x66, 0xFFFFFFF0},
     .iterations = 2,
     .check =
         [](const Received& r) {
             EXPECT_EQ(tdc_times(r), (std::vector<std::uint64_t>{100, 101, 102}));
             EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "end"), 2);
         }},
    // In 64-bit streams the identifier is the one word after the sign.
    {.name = "ddld2dif64_pulse_identifier",
     .settings = {{"device:det_type", "2DDLD"}, kSingleHit, {"TDC:TimeTag", "1"}, kNewSigns, kPulseIds},
     .words = {kS64 | 0xC, 0x06401405, kS64 | 6, kS64, 0x06401405, kS64},
     .bits = 64,
     .check = [](const Received& r) { EXPECT_EQ(r.dld.size(), 2u); }},
    // Two sub-devices' raw sets interleaved: each sub-device's four ends form its own event.
    {.name = "ddld2raw_interleaved_subdevices",
     .settings = {{"device:det_type", "2DDLD"}, kRawFormat, kSingleHit, kNewSigns, kTwoSubdevices},
     .words = {0xFFFFFFF2, 0, 0xFFFFFFFC, 0xFFFFFFF2, 1, 0xFFFFFFFC, 0xFFFFFFFA, 0xFFFFFFF2, 0, 0x000003E8,
               0x10000708, 0xFFFFFFF2, 1, 0x00000500, 0x10000600, 0x200003ED, 0x30000708, 0xFFFFFFF2, 0,
               0x200003ED, 0x30000708, 0xFFFFFFF0, 0xFFFFFFF2, 1, 0xFFFFFFF0},
     .kept = {paritykept::Id::RawHitsAsTdcEvents},
     .check = [](const Received& r) { EXPECT_EQ(dld_subdevices(r), (std::vector<std::uint32_t>{1, 0})); }},
    // Each sub-device's counter has its own edges: sub-device 0's edge shifts none of
    // sub-device 1's times.
    {.name = "ddld2dif_counter_edges_per_subdevice",
     .settings = {{"device:det_type", "2DDLD"}, kSingleHit, kNewSigns, kTwoSubdevices},
     .words = {0xFFFFFFF2, 0, 0xFFFFFFFC, 0xFFFFFFF2, 1, 0xFFFFFFFC, 0xFFFFFFFA, 0xFFFFFFF2, 0, 0xFFFFFFF5,
               0xFFFFFFF4, 0x06401405, 0xFFFFFFF2, 1, 0x06401405, 0xFFFFFFF0, 0xFFFFFFF2, 0, 0x06401405, 0xFFFFFFF0},
     .check =
         [](const Received& r) {
             EXPECT_EQ(dld_times(r), (std::vector<std::uint64_t>{100 + 4096, 100, 100 + 4096}));
             EXPECT_EQ(dld_subdevices(r), (std::vector<std::uint32_t>{0, 1, 0}));
         }},
    // And its own master resets: sub-device 0's reset is not counted in sub-device 1's events.
    {.name = "ddld2dif_master_reset_per_subdevice",
     .settings = {{"device:det_type", "2DDLD"}, kSingleHit, kNewSigns, kTwoSubdevices},
     .words = {0xFFFFFFF2, 0, 0xFFFFFFFC, 0xFFFFFFF2, 1, 0xFFFFFFFC, 0xFFFFFFF2, 0, 0xFFFFFFF1, 0x06401405,
               0xFFFFFFF2, 1, 0x06401405, 0xFFFFFFF0, 0xFFFFFFF2, 0, 0x06401405, 0xFFFFFFF0},
     .check =
         [](const Received& r) {
             ASSERT_EQ(r.dld.size(), 3u);
             EXPECT_EQ(r.dld[0].master_rst_counter, 1u);
             EXPECT_EQ(r.dld[1].master_rst_counter, 0u);
             EXPECT_EQ(r.dld[2].master_rst_counter, 1u);
         }},
    // A second line on channels 2 and 3 gives its events as the first does.
    {.name = "ddld1raw_second_line",
     .settings = {{"device:det_type", "1DDLD"}, kRawFormat, kNewSigns},
     .words = {0xFFFFFFFC, 0x00000064, 0x100000C8, 0x20000064, 0x300000C8, 0xFFFFFFF0},
     .kept = {paritykept::Id::RawHitsAsTdcEvents, paritykept::Id::PairDifferenceMirrored},
     .check = [](const Received& r) { EXPECT_EQ(r.dld.size(), 2u); }},
    // Sum-and-difference words of every detector but FLIM and the high-resolution one go
    // through the configurable pipeline's delay-line chain.
    {.name = "ddld4q_dif",
     .settings = {{"device:det_type", "4QDLD"}, kSingleHit},
     .words = {0xFFFFFFFC, 0x06401405, 0x06401406, 0xFFFFFFF5, 0x06401407, 0xFFFFFFFF}},
    {.name = "ddld8s_dif",
     .settings = {{"device:det_type", "8SDLD"}, kSingleHit},
     .words = {0xFFFFFFFC, 0x06401405, 0x06401406, 0xFFFFFFF5, 0x06401407, 0xFFFFFFFF}},
    {.name = "camera32_frame",
     .settings = {{"device:det_type", "SRM"}},
     .words = {0xFFFFFFFC, 0xFFFFFFF6, 0x1234, 0x04030201, 0x08070605, 0xFFFFFFF9, 0xFFFFFFF7, 0x0C0B0A09, 0x100F0E0D,
               0xFFFFFFF9, 0xFFFFFFF8, 0x77, 0xFFFFFFFA, 0xFFFFFFF0}},
    {.name = "camera64_frame",
     .settings = {{"device:det_type", "SRM"}, {"TDC:TimeTag", "1"}, kNewSigns},
     .words = {kS64 | 0xC, kS64 | 6, 0x1234, 0x0807060504030201, kS64 | 9, kS64 | 7, 0x100F0E0D0C0B0A09,
               0x00000001FFFFFFF9, kS64 | 8, 0x77, kS64 | 0xA, kS64},
     .bits = 64},
    // No event joins words of two exposures, in one measurement or in two: a line's ends hit
    // in turns, eight times on one end an exposure, form no pair, nor does a burst of two hits
    // or a reference time span an exposure's end.
    {.name = "ddld1raw_no_pair_across_exposures",
     .settings = {{"device:det_type", "1DDLD"}, kRawFormat, kNewSigns},
     .words = ends_in_turns(4),
     .iterations = 4,
     .kept = {paritykept::Id::RawHitsAsTdcEvents},
     .check = no_dld_events},
    {.name = "ddld1raw_no_pair_across_measurements",
     .settings = {{"device:det_type", "1DDLD"}, kRawFormat, kNewSigns},
     .words = ends_in_turns(4),
     .measurements = 4,
     .kept = {paritykept::Id::RawHitsAsTdcEvents},
     .check = no_dld_events},
    {.name = "tdc_no_burst_across_exposures",
     .settings = {{"device:det_type", "TDC"},
                  kNewSigns,
                  {"TDC:BurstValue", "2"},
                  {"TDC:BurstShift", "1"},
                  {"TDC:BurstMaxPeriod", "500"}},
     .words = {0xFFFFFFFC, 0xFFFFFFFA, 0x00002710, 0xFFFFFFF0, 0xFFFFFFFC, 0xFFFFFFFA, 0x00002774, 0xFFFFFFF0},
     .iterations = 2,
     .check = [](const Received& r) { EXPECT_TRUE(r.tdc.empty()); }},
    // Channel 0 measured from channel 1: its first hit in the second exposure has no reference
    // hit of its own exposure yet.
    {.name = "tdc_no_reference_across_exposures",
     .settings = {{"device:det_type", "TDC"},
                  kNewSigns,
                  {"TDC:ReferenceMeasurement", "YES"},
                  {"TDC:ReferenceChannel0", "1"}},
     .words = {0xFFFFFFFC, 0xFFFFFFFA, 0x10000064, 0xFFFFFFF0, 0xFFFFFFFC, 0xFFFFFFFA, 0x000000FA, 0x10000190,
               0x000001C2, 0xFFFFFFF0},
     .iterations = 2,
     .check = [](const Received& r) { EXPECT_EQ(tdc_times(r), (std::vector<std::uint64_t>{50})); }},
    // Two sub-devices: the reference hit (100) and the measured hit (150) are both sub-device
    // 0's, in its one exposure; sub-device 1's begin or end between them wipes no reference.
    {.name = "tdc_reference_over_another_subdevices_begin",
     .settings = {{"device:det_type", "TDC"},
                  kNewSigns,
                  kTwoSubdevices,
                  {"TDC:ReferenceMeasurement", "YES"},
                  {"TDC:ReferenceChannel0", "-1"},
                  {"TDC:ReferenceChannel1", "0"}},
     .words = {0xFFFFFFF2, 0, 0xFFFFFFFC, 0xFFFFFFFA, 0x00000064, 0xFFFFFFF2, 1, 0xFFFFFFFC, 0xFFFFFFFA, 0xFFFFFFF2,
               0, 0x10000096, 0xFFFFFFF2, 0, 0xFFFFFFF0, 0xFFFFFFF2, 1, 0xFFFFFFF0},
     .check =
         [](const Received& r) {
             EXPECT_EQ(tdc_times(r), (std::vector<std::uint64_t>{50}));
             ASSERT_EQ(r.tdc.size(), 1u);
             EXPECT_EQ(r.tdc[0].subdevice, 0u);
         }},
    {.name = "tdc_reference_over_another_subdevices_end",
     .settings = {{"device:det_type", "TDC"},
                  kNewSigns,
                  kTwoSubdevices,
                  {"TDC:ReferenceMeasurement", "YES"},
                  {"TDC:ReferenceChannel0", "-1"},
                  {"TDC:ReferenceChannel1", "0"}},
     .words = {0xFFFFFFF2, 0, 0xFFFFFFFC, 0xFFFFFFF2, 1, 0xFFFFFFFC, 0xFFFFFFFA, 0xFFFFFFF2, 0, 0x00000064,
               0xFFFFFFF2, 1, 0xFFFFFFF0, 0xFFFFFFF2, 0, 0x10000096, 0xFFFFFFF0},
     .check = [](const Received& r) { EXPECT_EQ(tdc_times(r), (std::vector<std::uint64_t>{50})); }},
    // Device class 1 (16-bit halves): a statistics block after the exposure's last end is a block
    // there too, whatever its values: one of the begin sign's form begins nothing, and the data
    // words after it are values, no hits; the next exposure is the next begin's.
    {.name = "class1_statistics_block_after_the_exposure",
     .settings = {{"device:det_type", "TDC"}, {"device:dev_class", "1"}, kNewSigns},
     .words =
         [] {
             std::vector<std::uint64_t> v{0xFFFFFFFC, 0xFFFFFFFA, 0x10000064, 0xFFFFFFF0, 0xFFFFFFFB};
             for (std::uint64_t k = 0; k < 64; ++k)
                 v.push_back(k == 10 ? 0xFFFFFFFC : k == 11 ? 0x100000C8 : k == 12 ? 0x2000012C : k);
             v.insert(v.end(), {0xFFFFFFF0, 0xFFFFFFFC, 0xFFFFFFFA, 0x10000190, 0xFFFFFFF0});
             return v;
         }(),
     .measurements = 2,
     .check =
         [](const Received& r) {
             EXPECT_EQ(tdc_times(r), (std::vector<std::uint64_t>{100, 400}));
             EXPECT_EQ(r.calls, (std::vector<std::string>{"begin", "ms", "statistics", "end", "begin", "ms",
                                                         "statistics", "end"}));
         }},
    // A channel that is its own reference gives the time since its previous hit.
    {.name = "tdc_reference_channel_of_its_own",
     .settings = {{"device:det_type", "TDC"}, {"TDC:ReferenceMeasurement", "YES"}, {"TDC:ReferenceChannel0", "0"}},
     .words = {0xFFFFFFFC, 0xFFFFFFFA, 0x00000064, 0x000000C8, 0x0000012C, 0xFFFFFFF0},
     .check = [](const Received& r) { EXPECT_EQ(tdc_times(r), (std::vector<std::uint64_t>{100, 100})); }},
};

// A high-resolution detector's stream with the configurable pipeline: no chain decodes it, so
// the initialisation fails at once (kept: high-resolution loop only); the built-in choice
// completes both exposures.
TEST(ParityChainRefusalThreads, HighResolutionDetectorIsRefused) {
    static_assert(paritykept::kept(paritykept::Id::HighResolutionLoopOnly));
    std::vector<std::uint64_t> words = {kS64 | 0xC, kS64 | 0xE, kS64 | 0xE, 1, 2, 3, kS64 | 0xB};
    for (std::uint64_t k = 0; k < 32; ++k) words.push_back(k);
    words.insert(words.end(), {kS64, kS64 | 0xC, kS64 | 0xE, kS64 | 0xE});
    for (std::uint64_t k = 1; k <= 5; ++k) words.push_back(0x4000000000000000ull | k);
    words.push_back(kS64);
    const Row row{.name = "2ddldhr",
                  .settings = {{"device:det_type", "2DDLDHR"}, {"TDC:TimeTag", "1"}, kNewSigns},
                  .words = words,
                  .bits = 64,
                  .iterations = 2};
    const Received zero = receive(row, 0);
    EXPECT_EQ(zero.init, 0);
    EXPECT_TRUE(zero.completed);
    EXPECT_EQ(receive(row, 1).init, -9000);
}

const std::pair<std::string, std::string> kBurstOfTwo[] = {
    {"TDC:BurstValue", "2"}, {"TDC:BurstShift", "1"}, {"TDC:BurstMaxPeriod", "500"}};

Settings burst_of_two(Settings more = {}) {
    Settings s = {{"device:det_type", "TDC"}, kNewSigns};
    s.insert(s.end(), std::begin(kBurstOfTwo), std::end(kBurstOfTwo));
    s.insert(s.end(), more.begin(), more.end());
    return s;
}

// Reference measurement and burst averaging follow different designs in the two pipelines
// (kept entries) inside an exposure; both start afresh where the stream's exposure begins and
// ends. The TDC times each pipeline gives. Neither gives a time that wrapped below its
// reference's (about 2^64).
TEST(ParityChainKeptThreads, ReferenceMeasurementAndBurstModeFollowTheirOwnDesigns) {
    static_assert(paritykept::kept(paritykept::Id::ReferenceMeasurement));
    static_assert(paritykept::kept(paritykept::Id::BurstMode));
    struct Case {
        Row row;
        std::vector<std::uint64_t> builtin, configurable;
    };
    const Case cases[] = {
        // Channel 0 measured from channel 1: the loop from channel 1's last own hit (150), the
        // chain from the last hit recorded in channel 1, channel 0's own at 200 (50). The second
        // exposure's first hit of channel 0 has no reference yet in either.
        {{.name = "reference_measurement",
          .settings = {{"device:det_type", "TDC"},
                       kNewSigns,
                       {"TDC:ReferenceMeasurement", "YES"},
                       {"TDC:ReferenceChannel0", "1"},
                       {"TDC:ReferenceChannel1", "-1"}},
          .words = {0xFFFFFFFC, 0x10000064, 0x000000C8, 0x000000FA, 0xFFFFFFF0, 0xFFFFFFFC, 0x00000032, 0x10000190,
                    0x000001F4, 0xFFFFFFF0},
          .iterations = 2},
         {100, 150, 100},
         {100, 50, 100}},
        // Bursts of two hits averaged: a channel's first burst since the start begins at its first
        // hit in the loop, within 500 of time 0, and in the chain only after a gap longer than 500
        // from time 0. In the second exposure the first hit opens a burst in both.
        {{.name = "burst_mode",
          .settings = burst_of_two(),
          .words = {0xFFFFFFFC, 0x64, 0x66, 0x68, 0x6A, 0x1000, 0x1002, 0xFFFFFFF0, 0xFFFFFFFC, 0x64, 0x66,
                    0xFFFFFFF0},
          .iterations = 2},
         {101, 4097, 101},
         {4097, 101}},
        // The loop takes its first burst (1000, 1100) to synchronise, the chain gives it; in the
        // second exposure both give every burst, the first one too.
        {{.name = "burst_mode_synchronising_burst_is_the_starts_alone",
          .settings = burst_of_two(),
          .words = {0xFFFFFFFC, 0x3E8, 0x44C, 0xBB8, 0xC1C, 0xFFFFFFF0, 0xFFFFFFFC, 0x2710, 0x2774, 0x32C8, 0x332C,
                    0xFFFFFFF0},
          .iterations = 2},
         {3050, 10050, 13050},
         {1050, 3050, 10050, 13050}},
        // One burst an exposure: only the first exposure's differs.
        {{.name = "burst_mode_one_burst_an_exposure",
          .settings = burst_of_two(),
          .words = {0xFFFFFFFC, 0x3E8, 0x44C, 0xFFFFFFF0},
          .iterations = 3},
         {1050, 1050},
         {1050, 1050, 1050}},
        // A first burst within 500 of time 0, in every exposure of a replayed file: the chain's
        // first-element rule drops it in the first exposure only.
        {{.name = "burst_mode_first_element_rule_is_the_first_exposures",
          .settings = burst_of_two(),
          .words = {0xFFFFFFFC, 0x64, 0x96, 0xBB8, 0xBEA, 0xFFFFFFF0},
          .iterations = 3},
         {125, 3025, 125, 3025, 125, 3025},
         {3025, 125, 3025, 125, 3025}},
        // Two sub-devices: sub-device 1's begin inside sub-device 0's exposure cuts none of its
        // bursts (20000 and 20100 average to 20050).
        {{.name = "burst_mode_another_subdevices_begin",
          .settings = burst_of_two({kTwoSubdevices}),
          .words = {0xFFFFFFF2, 0, 0xFFFFFFFC, 0xFFFFFFFA, 0x2710, 0x2774, 0x4E20, 0xFFFFFFF2, 1, 0xFFFFFFFC,
                    0xFFFFFFF2, 0, 0x4E84, 0x7530, 0x7594, 0xFFFFFFF0, 0xFFFFFFF2, 1, 0xFFFFFFF0}},
         {20050, 30050},
         {10050, 20050, 30050}},
        // ... nor its end.
        {{.name = "burst_mode_another_subdevices_end",
          .settings = burst_of_two({kTwoSubdevices}),
          .words = {0xFFFFFFF2, 0, 0xFFFFFFFC, 0xFFFFFFF2, 1, 0xFFFFFFFC, 0xFFFFFFFA, 0xFFFFFFF2, 0, 0x2710, 0x2774,
                    0x4E20, 0xFFFFFFF2, 1, 0xFFFFFFF0, 0xFFFFFFF2, 0, 0x4E84, 0x7530, 0x7594, 0xFFFFFFF0}},
         {20050, 30050},
         {10050, 20050, 30050}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row.name);
        const Received zero = receive(c.row, 0);
        const Received one = receive(c.row, 1);
        ASSERT_EQ(zero.init, 0);
        ASSERT_EQ(one.init, 0);
        EXPECT_TRUE(zero.completed);
        EXPECT_TRUE(one.completed);
        EXPECT_EQ(tdc_times(zero), c.builtin);
        EXPECT_EQ(tdc_times(one), c.configurable);
        // Everything but the TDC events agrees.
        EXPECT_EQ(one.calls, zero.calls);
    }
}

// A one-dimensional pair at each bound of the window [-100, 100) (kept: pair difference
// mirrored): the loop takes odd end minus even end and keeps -100 (1100 - 1200, the first
// exposure), the chain takes even minus odd and keeps the other pair (1200 - 1300 = -100, the
// second exposure); each drops the pair the other keeps. Both place the kept pair at x 0.
TEST(ParityChainKeptThreads, PairDifferenceAtTheWindowsBounds) {
    static_assert(paritykept::kept(paritykept::Id::PairDifferenceMirrored));
    const Row row{.name = "pair_difference_at_the_bounds",
                  .settings = {{"device:det_type", "1DDLD"},
                               kRawFormat,
                               kNewSigns,
                               {"DLD:TimeDif1Min", "-100"},
                               {"DLD:TimeDif1Max", "100"}},
                  .words = {0xFFFFFFFC, 0xFFFFFFFA, 0x000004B0, 0x1000044C, 0xFFFFFFF0, 0xFFFFFFFC, 0xFFFFFFFA,
                            0x000004B0, 0x10000514, 0xFFFFFFF0},
                  .iterations = 2};
    const Received zero = receive(row, 0);
    const Received one = receive(row, 1);
    ASSERT_EQ(zero.init, 0);
    ASSERT_EQ(one.init, 0);
    EXPECT_TRUE(zero.completed);
    EXPECT_TRUE(one.completed);
    EXPECT_EQ(dld_times(zero), (std::vector<std::uint64_t>{2300}));
    EXPECT_EQ(dld_times(one), (std::vector<std::uint64_t>{2500}));
    for (const Received* r : {&zero, &one})
        for (const auto& e : r->dld) EXPECT_EQ(e.x, 0u);
    EXPECT_EQ(one.calls, zero.calls);
}

// The dummy sign inside an exposure (kept: dummy sign in exposure): the built-in loop's
// acquisition check ends the exposure there, so the hit after it belongs to no exposure and the
// end sign after it ends nothing; the configurable pipeline's filler leaves the exposure to its
// end sign. Right before the end sign it ends the same exposure in both. The check's line goes
// to the log, at level Error, and nothing to standard output.
TEST(ParityChainKeptThreads, DummySignInsideAnExposureFollowsEachPipelinesDesign) {
    static_assert(paritykept::kept(paritykept::Id::DummySignInExposure));
    const struct {
        const char* name;
        std::vector<std::uint64_t> words;
        std::vector<std::uint64_t> builtin, configurable;
    } cases[] = {
        {"inside", {0xFFFFFFFC, 0x64, 0xFFFFFFF3, 0x65, 0xFFFFFFFF}, {100}, {100, 101}},
        {"before_the_end", {0xFFFFFFFC, 0x64, 0x65, 0xFFFFFFF3, 0xFFFFFFFF}, {100, 101}, {100, 101}},
        {"between_exposures", {0xFFFFFFF3, 0xFFFFFFFC, 0x64, 0xFFFFFFFF, 0xFFFFFFF3}, {100}, {100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Row row{.name = c.name,
                      .settings = {{"device:det_type", "TDC"}, {"control:Log1Level", "ERROR"}},
                      .words = c.words};
        const std::string check_line = std::string(c.name) == "between_exposures" ? "" : "(EE): bad acquisition\n";
        for (int dp_type = 0; dp_type < 2; ++dp_type) {
            SCOPED_TRACE(dp_type);
            const std::vector<std::uint64_t>& want = dp_type == 0 ? c.builtin : c.configurable;
            // Standard output joins the log here: nothing may reach it.
            EXPECT_CHILD_STDERR_THAT(
                {
                    std::fflush(stdout);
                    dup2(2, 1);
                    const Received r = receive(row, dp_type);
                    std::fflush(stdout);
                    if (!r.completed || tdc_times(r) != want) _exit(3);
                },
                ::testing::Eq(dp_type == 0 ? check_line : std::string()));
        }
    }
}

// A camera of two sub-devices: the camera table has no sub-device sign, so the configurable
// pipeline would wait for a second end that never comes; it refuses such a device at once,
// while the built-in choice completes.
TEST(ParityChainRefusalThreads, CameraOfSeveralSubdevicesIsRefused) {
    static_assert(paritykept::kept(paritykept::Id::CameraSubdeviceSign));
    const Row row{.name = "camera_two_subdevices",
                  .settings = {{"device:det_type", "SRM"}, {"TDC:SubdeviceMask", "3"}},
                  .words = {0xFFFFFFF2, 0, 0xFFFFFFFC, 0xFFFFFFF6, 0x1234, 0xFFFFFFF8, 0x77, 0xFFFFFFF0, 0xFFFFFFF2, 1,
                            0xFFFFFFFC, 0xFFFFFFF0}};
    const Received zero = receive(row, 0);
    EXPECT_EQ(zero.init, 0);
    EXPECT_TRUE(zero.completed);
    EXPECT_EQ(receive(row, 1).init, -9000);
}

// Four measurements of one exposure each over two sub-devices. The reader drops what it read
// ahead before each start, so a measurement may begin right after a sub-device's number whose
// sign was dropped: its words belong to no sub-device until the next sign, and every
// measurement holds sub-device 1's hit 100 and sub-device 0's hit 101, each labelled with its
// own sub-device.
class SubdevicesAfterDroppedWordsThreads : public ::testing::TestWithParam<int> {};

TEST_P(SubdevicesAfterDroppedWordsThreads, EveryHitKeepsItsSubdevice) {
    const Row row{.name = "tdc_two_subdevices",
                  .settings = {{"device:det_type", "TDC"}, kNewSigns, kTwoSubdevices},
                  .words = {0xFFFFFFF2, 1, 0xFFFFFFFC, 0x64, 0xFFFFFFF0, 0xFFFFFFF2, 0, 0xFFFFFFFC, 0x65, 0xFFFFFFF0},
                  .measurements = 4};
    for (int run = 0; run < 3; ++run) {
        const Received r = receive(row, GetParam());
        ASSERT_EQ(r.init, 0);
        EXPECT_TRUE(r.completed);
        ASSERT_EQ(r.tdc.size(), 8u) << "run " << run;
        for (std::size_t m = 0; m < 4; ++m) {
            std::vector<std::pair<std::uint32_t, std::uint64_t>> hits;
            for (std::size_t k = 2 * m; k < 2 * m + 2; ++k) hits.emplace_back(r.tdc[k].subdevice, r.tdc[k].time);
            std::sort(hits.begin(), hits.end());
            EXPECT_EQ(hits, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0, 101}, {1, 100}}))
                << "run " << run << ", measurement " << m + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothPipelines, SubdevicesAfterDroppedWordsThreads, ::testing::Values(0, 1));

// A sub-device outside the mask takes part in the exposure that the mask's sub-device began,
// which then waits for every sub-device that began it. Both pipelines say so in the log; a
// recorded file without ends still completes its measurement at the timer.
class SubdeviceOutsideMaskThreads : public ::testing::TestWithParam<int> {};

TEST_P(SubdeviceOutsideMaskThreads, LogSaysWhatHappensAndTheTimerCompletes) {
    const int dp_type = GetParam();
    const Row row{.name = "tdc_outside_mask",
                  .settings = {{"device:det_type", "TDC"}, kNewSigns, {"control:Log1Level", "ERROR"}},
                  .words = {0xFFFFFFFC, 0xFFFFFFFA, 0x64, 0xFFFFFFF2, 2, 0x65},
                  // The board's timer runs in wall time from the exposure's first word: on a busy
                  // machine 10 ms can pass before the board sends the sub-device's sign, which
                  // the log then never meets.
                  .measure_ms = 1000};
    EXPECT_CHILD_STDERR_THAT(
        {
            if (!receive(row, dp_type).completed) _exit(3);
        },
        ::testing::HasSubstr("Sub-device 2 is outside TDC:SubdeviceMask 0x1: an exposure it takes part in ends only "
                             "when every sub-device that began it has sent its end\n"));
}

INSTANTIATE_TEST_SUITE_P(BothPipelines, SubdeviceOutsideMaskThreads, ::testing::Values(0, 1));

// Device types whose hits no chain decodes: the configurable pipeline's initialisation fails
// with -9000, and the log says why the chain refused, then that the built-in choice took over.
TEST(ParityChainRefusalThreads, RefusedDevicesLogWhyAndFallBack) {
    const struct {
        const char* type;
        const char* why;
    } cases[] = {
        {"DCA", "(II): src/dp/DataElementsAcceptorChainBuilder[139]: dca is unimplemented\n"},
        {"3DDLD", "(II): 3ddld is not implemented, failure\n"},
        {"Counter1", "(II): unsupported detector type, failure\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const Row row{.name = "refused",
                      .settings = {{"device:det_type", c.type}, {"DLD:SD_Format", "-1"}, {"control:Log1Level", "INFO"}},
                      .words = {0xFFFFFFFC, 0x64, 0xFFFFFFFF}};
        EXPECT_CHILD_STDERR_THAT(
            {
                if (receive(row, 1).init != -9000) _exit(3);
            },
            // Lines of other threads (the external library's) may come between the two.
            ::testing::AllOf(::testing::Truly([why = std::string(c.why)](const std::string& log) {
                                 const auto at = log.find(why);
                                 return at != std::string::npos &&
                                        log.find("(II): dp::InitError ", at + why.size()) != std::string::npos;
                             }),
                             ::testing::HasSubstr("(II): could not activate data processing one\n"),
                             ::testing::Not(::testing::HasSubstr("total bit length"))));
    }
}

INSTANTIATE_TEST_SUITE_P(Chain, ParityChainThreads, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
