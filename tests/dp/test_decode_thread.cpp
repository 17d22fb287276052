// The decoding thread as the device core runs it: "dp_thread" over the device core's
// records and links, reading a generated stream until its input closes.
#include <gtest/gtest.h>

// While the device core had no constructor it was built member by member; the members not
// named keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <pthread.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "device/DLD.h"
#include "config/IConfiguration.h"
#include "dp/loop/loop_fixture.h"

using namespace dptest;

namespace {

// A device core without hardware: the decoding thread needs none.
template <class D>
std::unique_ptr<D> make_device_core(IConfiguration& cfg) {
    if constexpr (requires(IConfiguration& c) { D(c, nullptr, nullptr); })
        return std::make_unique<D>(cfg, nullptr, nullptr);
    else if constexpr (requires(IConfiguration& c) { D{c}; })
        return std::unique_ptr<D>(new D{cfg});
    else
        return nullptr;
}

// Runs the thread body on a device core whose decoding links are bound to test doubles.
template <class D>
void run_device_core_thread(const std::string& dp_type, int device_type, CallLog& log, int& reported) {
    IConfiguration cfg;
    cfg.add_to_overrides("control:dpType", dp_type);
    auto core = make_device_core<D>(cfg);
    if (!core) GTEST_SKIP() << "no way to build a device core without hardware";
    D& d = *core;
    d.dev_params.device_type = device_type;
    set_layout(d.tdc_params.stream_format, d.tdc_params.stream_mask64, d.tdc_params.stream_mask32, 32, 0, 27, 27, 5);
    d.tdc_params.exposure_end_sign = 0xFFFFFFFFu;
    d.settings.subdevice_mask = 1;
    DLDCommonData common;
    RecordingOutput out(log);
    ScriptedProducer reader;
    streamgen::StreamBuilder s;
    s.exposure(2, 5, true, 3).exposure(1, 1, false);
    reader.script(s.bytes(), {37});
    d.dp_links.input = &reader;
    d.dp_links.output = &out;
    d.dp_links.common = &common;
    d.dp_links.eom = [&](const dp::EomReport&) { log.push_back("eom"); };
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, &D::DataProcessingThread_s, &d), 0);
    reported = d.dp_start.wait();
    pthread_join(th, nullptr);
}

TEST(DecodeThreadThreads, BuiltInLoopReportsZeroAndDeliversEveryExposure) {
    CallLog log;
    int reported = -5;
    run_device_core_thread<CDLD>("0", 0, log, reported);
    if (testing::Test::IsSkipped()) return;
    EXPECT_EQ(reported, 0);
    EXPECT_EQ(log, (CallLog{"Alloc", "ms", "ms", "PushStatistics", "Push", "eom", "Alloc", "ms", "PushStatistics",
                            "Push", "eom"}));
}

TEST(DecodeThreadThreads, TwoDLoopReportsTwoAndDeliversEveryExposure) {
    // dpType 2 on each 2D detector kind runs the 2D loop when no link overrides it; it
    // reports pipeline 2 and ends every exposure as the built-in loop does.
    for (int type : {DEVTYPE_2DDLD, DEVTYPE_8SDLD, DEVTYPE_4QDLD}) {
        SCOPED_TRACE(type);
        CallLog log;
        int reported = -5;
        run_device_core_thread<CDLD>("2", type, log, reported);
        if (testing::Test::IsSkipped()) return;
        EXPECT_EQ(reported, 2);
        EXPECT_EQ(log, (CallLog{"Alloc", "ms", "ms", "PushStatistics", "Push", "eom", "Alloc", "ms",
                                "PushStatistics", "Push", "eom"}));
    }
}

// A high-resolution 2D device: the device core runs its own loop with the real quadruple
// processor, for either word width, with the time source read from the configuration.
TEST(DecodeThreadThreads, HighResolution2DRunsItsOwnLoopForBothWidths) {
    struct Case {
        unsigned bits;
        const char* time_source;
        std::uint64_t time;  // the event time the processor forms
    } cases[] = {{32, "0", (4010 + 4012 + 4014) / 3}, {64, "0", (4010 + 4012 + 4014) / 3}, {64, "1", 34}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        IConfiguration cfg;
        cfg.add_to_overrides("2DDLDHR:TimeSource", c.time_source);
        auto core = make_device_core<CDLD>(cfg);
        if (!core) GTEST_SKIP() << "no way to build a device core without hardware";
        CDLD& d = *core;
        d.dev_params.device_type = DEVTYPE_2DDLDHR;
        set_layout(d.tdc_params.stream_format, d.tdc_params.stream_mask64, d.tdc_params.stream_mask32, c.bits, 0,
                   20, 24, 4);
        std::vector<std::uint64_t> words{~std::uint64_t{0xF} | 0xC};
        const std::uint64_t quads[4][4] = {
            {1010, 1000, 1000, 1000}, {1011, 1000, 1000, 1001}, {1012, 1000, 1000, 1002}, {7, 8, 9, 10}};
        for (unsigned q = 0; q < 4; ++q)
            for (unsigned k = 0; k < 4; ++k) words.push_back((std::uint64_t{4 * q + k} << 24) | quads[q][k]);
        words.push_back(~std::uint64_t{0xF});
        std::vector<unsigned char> bytes;
        for (auto w : words)
            for (unsigned b = 0; b < c.bits / 8; ++b) bytes.push_back(static_cast<unsigned char>(w >> (8 * b)));

        CallLog log;
        DLDCommonData common;
        RecordingOutput out(log);
        ScriptedProducer reader;
        reader.script(bytes, {13});
        d.dp_links.input = &reader;
        d.dp_links.output = &out;
        d.dp_links.common = &common;
        d.dp_links.eom = [&](const dp::EomReport&) { log.push_back("eom"); };
        pthread_t th;
        ASSERT_EQ(pthread_create(&th, nullptr, &CDLD::DataProcessingThread_s, &d), 0);
        EXPECT_EQ(d.dp_start.wait(), 0);
        pthread_join(th, nullptr);

        EXPECT_EQ(out.tdc_events.size(), 16u);
        ASSERT_EQ(out.dld_events.size(), 1u);
        EXPECT_EQ(out.dld_events[0].x, 11 + 4096);
        EXPECT_EQ(out.dld_events[0].y, -1 + 4096);
        EXPECT_EQ(out.dld_events[0].time, c.time);
        ASSERT_EQ(out.statistics.size(), 1u);
        EXPECT_EQ(out.statistics[0].counters[136], 1u);
        EXPECT_EQ(log.back(), "eom");
    }
}


// Notes, for every integer key read once it is armed, whether the decoding thread had
// already released the constructing thread; `failing` makes that key's read throw.
class ReportWatchingConfiguration : public IConfiguration {
public:
    const dp0::StartReport* report = nullptr;
    std::map<std::string, bool> read_after_report;
    std::string failing;

    int get_int(const std::string& key, int def) override {
        if (report) {
            read_after_report[key] = report->reported();
            if (key == failing) throw std::runtime_error("configuration unreadable");
        }
        return IConfiguration::get_int(key, def);
    }
};

struct DedicatedLoop {
    const char* name;
    int device_type;
    unsigned bits;
    std::vector<std::string> keys;  // what the loop reads of the configuration at start
};

const DedicatedLoop kDedicatedLoops[] = {
    {"camera", DEVTYPE_SRM, 32, {"CMOS:BitTransferMode", "CMOS:CropTopMargin", "CMOS:CropLeftMargin"}},
    {"counter", DEVTYPE_COUNTER1, 32, {}},
    {"high-resolution 64", DEVTYPE_2DDLDHR, 64, {"2DDLDHR:TimeSource"}},
    {"high-resolution 32", DEVTYPE_2DDLDHR, 32, {"2DDLDHR:TimeSource"}},
};

// Runs a dedicated loop's thread over `bytes`; `after_report` runs on the constructing side
// once the start report arrived, while the loop may be decoding.
int run_dedicated_loop(const DedicatedLoop& l, ReportWatchingConfiguration& cfg, const std::vector<unsigned char>& bytes,
                       CallLog& log, bool bind_output = true, const std::function<void(CDLD&)>& after_report = {}) {
    CDLD d(cfg, nullptr, nullptr);
    d.dev_params.device_type = l.device_type;
    set_layout(d.tdc_params.stream_format, d.tdc_params.stream_mask64, d.tdc_params.stream_mask32, l.bits, 0, 20,
               24, 4);
    d.tdc_params.exposure_end_sign = 0xFFFFFFF0u;
    DLDCommonData common;
    RecordingOutput out(log);
    ScriptedProducer reader;
    reader.script(bytes, {1024});
    d.dp_links.input = &reader;
    if (bind_output) d.dp_links.output = &out;
    d.dp_links.common = &common;
    d.dp_links.eom = [&](const dp::EomReport&) { log.push_back("eom"); };
    cfg.report = &d.dp_start;
    pthread_t th;
    if (pthread_create(&th, nullptr, &CDLD::DataProcessingThread_s, &d) != 0) return -100;
    const int reported = d.dp_start.wait();
    if (after_report) after_report(d);
    pthread_join(th, nullptr);
    cfg.report = nullptr;
    return reported;
}

// A measurement may be started (and the records and configuration rewritten) as soon as
// the construction is released: every dedicated loop has read its settings by then.
TEST(DecodeThreadThreads, DedicatedLoopsReadTheirSettingsBeforeTheyReport) {
    for (const auto& l : kDedicatedLoops) {
        SCOPED_TRACE(l.name);
        ReportWatchingConfiguration cfg;
        CallLog log;
        EXPECT_EQ(run_dedicated_loop(l, cfg, {}, log), 0);
        for (const auto& key : l.keys) {
            ASSERT_EQ(cfg.read_after_report.count(key), 1u) << key;
            EXPECT_FALSE(cfg.read_after_report[key]) << key;
        }
    }
}

// The counter loop reads no configuration; it takes the end sign from the device's records.
// Rewriting it after the report must not change what the loop does with the stream (this
// also gives the thread checker a write to catch if the loop read it later).
TEST(DecodeThreadThreads, CounterLoopKeepsTheEndSignItReadBeforeTheReport) {
    streamgen::SlotStream s;
    s.sign(12).slot(streamgen::counter_word0({1, 2})).stats_seq(100).slot(5).align(64);
    ReportWatchingConfiguration cfg;
    CallLog log;
    std::vector<unsigned char> bytes = s.bytes();
    EXPECT_EQ(run_dedicated_loop(kDedicatedLoops[1], cfg, bytes, log, true,
                                 [](CDLD& d) { d.tdc_params.exposure_end_sign = 0xFFFFFFFFu; }),
              0);
    // The slot after the statistics block is taken as the end sign read at start (F0).
    EXPECT_EQ(log, (CallLog{"Alloc", "PushStatistics", "Push", "eom"}));
}

// A loop that cannot start releases the construction with -1 (and only that report), so the
// device is refused instead of running a thread that decodes nothing.
TEST(DecodeThreadThreads, DedicatedLoopThatCannotStartReportsMinusOne) {
    for (const auto& l : kDedicatedLoops) {
        SCOPED_TRACE(l.name);
        {
            ReportWatchingConfiguration cfg;
            CallLog log;
            EXPECT_EQ(run_dedicated_loop(l, cfg, {}, log, false), -1);
            EXPECT_TRUE(log.empty());
        }
        for (const auto& key : l.keys) {
            SCOPED_TRACE(key);
            ReportWatchingConfiguration cfg;
            cfg.failing = key;
            CallLog log;
            EXPECT_EQ(run_dedicated_loop(l, cfg, {}, log), -1);
            EXPECT_TRUE(log.empty());
        }
    }
}

}  // namespace
