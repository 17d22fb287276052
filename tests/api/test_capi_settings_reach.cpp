// Settings as a user's program meets them, through the public header: a simulated device replays
// a hand-written word file, and what the configuration asks for, or what a call sets while the
// device is idle, must reach every exposure it concerns, the same with either decoding pipeline.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/exposure_log.h"
#include "support/sim_device.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using capitest::SimSetup;
using capitest::write_sim;
using testcap::TempDir;

constexpr int kLongMeasurementMs = 3600000;  // the stream's own ends finish it
constexpr std::uint32_t kBegin = 0xFFFFFFFCu, kEnd = 0xFFFFFFF0u, kMillisecond = 0xFFFFFFFAu;

// Each measurement's exposures as their event times: "t9 t16 | t9 t16".
std::vector<std::string> by_measurement(const std::vector<capitest::ExposureLog::Exposure>& all, int measurements) {
    std::vector<std::string> out(static_cast<std::size_t>(measurements));
    for (const capitest::ExposureLog::Exposure& e : all) {
        std::string& m = out.at(static_cast<std::size_t>(e.measurement));
        if (!m.empty()) m += " | ";
        // An exposure that never ends (a measurement that never completes) shows its start.
        std::string times;
        for (std::size_t k = 0; k < e.events.size() && k < 16; ++k)
            times += (times.empty() ? "t" : " t") + std::to_string(e.events[k]);
        if (e.events.size() > 16) times += " and " + std::to_string(e.events.size() - 16) + " more";
        m += times;
    }
    return out;
}

// Runs `measurements` measurements of a simulated device over `words`; `between` runs while the
// device is idle before every measurement but the first. Answers what each delivered.
std::vector<std::string> measure(const SimSetup& s, const std::vector<std::uint32_t>& words, int measurements,
                                 const std::function<void(int)>& between = {}) {
    TempDir dir;
    capitest::ExposureLog log;  // outlives the device, whose callbacks write into it
    Completions done;
    Handle h(zt_tdc_init_inifile(write_sim(dir, s, words).c_str()));
    EXPECT_GE(h.dd, 0);
    if (h.dd < 0) return {};
    EXPECT_GE(log.open(h.dd), 0);
    EXPECT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    for (int m = 0; m < measurements; ++m) {
        if (m != 0 && between) between(h.dd);
        EXPECT_EQ(zt_tdc_start_measure2(h.dd, kLongMeasurementMs), 0);
        EXPECT_TRUE(done.wait_for(static_cast<std::size_t>(m) + 1));
        log.next_measurement();
    }
    EXPECT_EQ(h.release(), 0);
    EXPECT_EQ(log.outside, 0);
    return by_measurement(log.take(), measurements);
}

// The counter loop (the only pipeline of counter devices): the words before the stream's first
// begin count into its first exposure, which the start opens; the begin still counts the bins
// from itself, as every begin does, so the first exposure's times are those of the others.
TEST(CapiSettingsReachThreads, CounterBinsCountFromTheFirstBegin) {
    SimSetup s;
    s.det_type = "COUNTER1";
    s.iterations = 2;
    s.tdc = "NewSigns=YES\n";
    s.dld = "[Counter1]\nProtocol=0\n";
    // Three empty bins, the begin, one count in bin 1 of position 1 and one in bin 0 of position 2.
    const std::vector<std::uint32_t> words{0, 0, 0, kBegin, 0x00000010u, 0x00000001u, kEnd};
    EXPECT_EQ(measure(s, words, 1), std::vector<std::string>{"t9 t16 | t9 t16"});
}

// Reference channels named with gaps, as a user writes them: a channel whose key is missing has
// no reference, and the keys of the channels after it count all the same.
TEST(CapiSettingsReachThreads, ReferenceKeysWithGapsCountEachOnItsOwn) {
    struct Case {
        const char* name;
        std::string keys;
        std::vector<std::uint32_t> words;
        std::string want;
    };
    const std::vector<std::uint32_t> two_channels{kBegin, kMillisecond, capitest::hit(0, 100), capitest::hit(1, 150),
                                                  kEnd};
    const Case cases[] = {
        {"channel 1 refers to 0, no key for 0", "ReferenceChannel1=0\n", two_channels, "t50"},
        {"channel 3 refers to 2, none for 0 to 2", "ReferenceChannel3=2\n",
         {kBegin, capitest::hit(2, 100), capitest::hit(3, 170), capitest::hit(1, 180), kEnd}, "t70"},
        {"a key that is no number", "ReferenceChannel0=none\nReferenceChannel1=0\n", two_channels, "t50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int dp_type = 0; dp_type < 2; ++dp_type) {
            SCOPED_TRACE("dpType " + std::to_string(dp_type));
            SimSetup s;
            s.dp_type = dp_type;
            s.tdc = "NewSigns=YES\nReferenceMeasurement=YES\n" + c.keys;
            EXPECT_EQ(measure(s, c.words, 1), std::vector<std::string>{c.want});
        }
    }
}

// A modulo set while the device is idle reaches the next measurement: each exposure folds its
// times with the modulo it began with, whether a begin sign opens it or the start; a modulo set
// back to 0 leaves the times of the measurement after it alone again.
TEST(CapiSettingsReachThreads, AModuloSetBetweenMeasurementsReachesTheNextOne) {
    const std::vector<std::uint32_t> hits{kMillisecond, capitest::hit(0, 100), capitest::hit(0, 1500),
                                          capitest::hit(0, 2500), kEnd};
    std::vector<std::uint32_t> with_begin{kBegin};
    with_begin.insert(with_begin.end(), hits.begin(), hits.end());
    for (const auto& words : {with_begin, hits}) {
        SCOPED_TRACE(words.front() == kBegin ? "with a begin sign" : "without a begin sign");
        for (int dp_type = 0; dp_type < 2; ++dp_type) {
            SCOPED_TRACE("dpType " + std::to_string(dp_type));
            SimSetup s;
            s.dp_type = dp_type;
            // A board of 32-bit words: the 16-bit modules' re-assembler waits for a begin sign.
            s.dev_class = 0;
            s.tdc = "NewSigns=YES\nExt_Gpx_Start=YES\n";
            // 32000 is a period of 1000 time units (five fractional bits).
            int set = 0;
            const auto set_modulo = [&set](int dd) { EXPECT_EQ(zt_tdc_set_modulo2(dd, set++ == 0 ? 32000 : 0), 0); };
            EXPECT_EQ(measure(s, words, 3, set_modulo),
                      (std::vector<std::string>{"t100 t1500 t2500", "t100 t500 t500", "t100 t1500 t2500"}));
        }
    }
}

}  // namespace
