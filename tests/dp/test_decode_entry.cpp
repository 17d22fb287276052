// Entry of the decoding thread: pipeline selection, its log lines, the start report and
// the guard that keeps exceptions inside the thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>
#include <stdexcept>

#include "dp/DLD_dp_entry.h"
#include "api/Exception.h"
#include "api/Log.h"
#include "support/child.h"

namespace {

class FakeRunner final : public dp0::iPipelineRunner {
public:
    std::string ran;                 // the pipeline that ran
    bool dp1_throws = false;
    std::function<void()> during;    // what the running pipeline does after it reported
    bool throw_before_report = false;
    std::vector<dp::EomReport> ends;
    int drops = 0;
    dp0::StartReport report;
    // No source: the input is closed.
    std::function<IBytesProducer*()> source = [] { return static_cast<IBytesProducer*>(nullptr); };
    dp0::DecodingInput in{[this] { return source(); }};

    void dp1_64() override { dp1("dp1<64>"); }
    void dp1_32() override { dp1("dp1<32>"); }
    void dp_2ddld() override { go("2DDLD", 2); }
    void dp_2ddldhr_64() override { go("2DDLDHR<64>", 0); }
    void dp_2ddldhr_32() override { go("2DDLDHR<32>", 0); }
    void dp_srm() override { go("SRM", 0); }
    void dp_counter1() override { go("Counter1", 0); }
    void dp_zero() override { go("zero", 0); }
    dp0::StartReport& start_report() override { return report; }
    dp0::DecodingInput& input() override { return in; }
    void end_measurement(const dp::EomReport& r) override { ends.push_back(r); }
    void drop_pending_output() override { ++drops; }

private:
    void dp1(const char* name) {
        if (dp1_throws) throw dp::InitError("no chain");
        go(name, 1);
    }
    void go(const char* name, int number) {
        ran = name;
        if (throw_before_report) throw std::bad_alloc();
        report.report(number);
        if (during) during();
    }
};

struct Selection {
    int dp_type, device_type, bits;
    bool dp1_throws;
    const char* ran;   // "" when nothing ran
    int reported;
    const char* log;
};

const Selection kSelections[] = {
    {0, 0, 32, false, "zero", 0, "(II): data processing zero activated\n"},
    {0, 4, 64, false, "zero", 0, "(II): data processing zero activated\n"},
    {7, 3, 32, false, "zero", 0, "(II): data processing zero activated\n"},
    {0, 11, 32, false, "zero", 0, "(II): data processing zero activated\n"},
    {2, 0, 32, false, "zero", 0, "(II): data processing zero activated\n"},
    {2, 2, 32, false, "2DDLD", 2, "(II): data processing 2 activated\n"},
    {2, 7, 64, false, "2DDLD", 2, "(II): data processing 2 activated\n"},
    {2, 8, 32, false, "2DDLD", 2, "(II): data processing 2 activated\n"},
    {0, 2, 32, false, "zero", 0, ""},
    {0, 6, 32, false, "SRM", 0, ""},
    {2, 9, 32, false, "Counter1", 0, ""},
    {0, 10, 64, false, "2DDLDHR<64>", 0, ""},
    {0, 10, 32, false, "2DDLDHR<32>", 0, ""},
    {0, 10, 16, false, "", -1, "(EE): total bit length is not 64 nor 32\n"},
    {1, 0, 64, false, "dp1<64>", 1, ""},
    {1, 9, 32, false, "dp1<32>", 1, ""},
    {1, 2, 32, true, "zero", 0,
     "(II): dp::InitError no chain\n(II): could not activate data processing one\n"
     "(II): data processing zero activated\n"},
    {1, 9, 32, true, "Counter1", 0,
     "(II): dp::InitError no chain\n(II): could not activate data processing one\n"},
    {1, 10, 16, true, "", -1,
     "(II): unsupported detector type, failure\n(II): dp::InitError unsupported detector type, failure\n"
     "(II): could not activate data processing one\n(EE): total bit length is not 64 nor 32\n"},
    {1, 0, 16, false, "zero", 0,
     "(EE): total bit length is not 64 nor 32\n(II): dp::InitError with unknown reason\n"
     "(II): could not activate data processing one\n(II): data processing zero activated\n"},
    // Device types without a chain have no stream layout: the log says why the chain refused.
    {1, 3, 0, false, "zero", 0,
     "(II): 3ddld is not implemented, failure\n(II): dp::InitError 3ddld is not implemented, failure\n"
     "(II): could not activate data processing one\n(II): data processing zero activated\n"},
    {1, 9, 0, false, "Counter1", 0,
     "(II): unsupported detector type, failure\n(II): dp::InitError unsupported detector type, failure\n"
     "(II): could not activate data processing one\n"},
    {1, 5, 16, false, "zero", 0,
     "(II): src/dp/DataElementsAcceptorChainBuilder[139]: dca is unimplemented\n"
     "(II): dp::InitError src/dp/DataElementsAcceptorChainBuilder[139]: dca is unimplemented\n"
     "(II): could not activate data processing one\n(II): data processing zero activated\n"},
};

// The log level is fixed once per process: each row runs in a fresh child process, which
// writes what ran after the log lines.
TEST(DecodeEntry, PipelineSelectionTable) {
    for (const auto& s : kSelections) {
        SCOPED_TRACE(testing::Message() << "dpType " << s.dp_type << ", device type " << s.device_type << ", "
                                        << s.bits << " bits, InitError " << s.dp1_throws);
        EXPECT_CHILD_STDERR(
            {
                Log1::create_with_level(Log1::Level::Info);
                FakeRunner r;
                r.dp1_throws = s.dp1_throws;
                dp0::run_decoding_thread(s.dp_type, s.device_type, s.bits, r);
                std::fprintf(stderr, "ran %s|%d\n", r.ran.c_str(), r.report.wait());
            },
            std::string(s.log) + "ran " + s.ran + "|" + std::to_string(s.reported) + "\n");
    }
}

TEST(DecodeEntry, InitErrorTexts) {
    EXPECT_STREQ(dp::InitError("x y").what(), "dp::InitError x y\n");
    EXPECT_STREQ(dp::InitError().what(), "dp::InitError with unknown reason\n");
}

TEST(DecodeEntry, ExceptionBeforeTheReportReportsMinusOne) {
    EXPECT_CHILD_STDERR(
        {
            Log1::create_with_level(Log1::Level::Error);
            FakeRunner r;
            r.throw_before_report = true;
            dp0::run_decoding_thread(0, 0, 32, r);
            std::fprintf(stderr, "%d %zu\n", r.report.wait(), r.ends.size());
        },
        "(EE): dp_thread: std::bad_alloc\n-1 0\n");
}

TEST(DecodeEntry, ExceptionAfterTheReportEndsTheMeasurementAndEndsWithAClosedInput) {
    const std::function<void()> throwers[] = {
        [] { throw error::NotImplemented("src/x[1]: not here"); },
        [] { throw 42; },
        [] { throw dp::InitError("late"); },
    };
    for (const auto& t : throwers) {
        FakeRunner r;
        r.during = t;
        dp0::run_decoding_thread(0, 0, 32, r);
        EXPECT_EQ(r.report.wait(), 0);
        ASSERT_EQ(r.ends.size(), 1u);
        EXPECT_EQ(r.ends[0].measurement, 0u);
        EXPECT_TRUE(r.ends[0].last);
        EXPECT_TRUE(r.ends[0].failed);
        EXPECT_EQ(r.drops, 1);
    }
}

// A source of scripted reads and marks: each step is a byte count, a mark, or the end.
struct Script final : IBytesProducer {
    struct Step {
        int64_t bytes;  // read answer (0 with a mark: the mark waits)
        bool has_mark = false;
        StreamMark mark{};
    };
    std::vector<Step> steps;
    std::size_t at = 0;
    std::optional<StreamMark> waiting;
    size_t get_load() override { return 0; }
    int64_t read(unsigned char*, size_t, uint32_t) override {
        if (at >= steps.size()) return -10;
        const Step& s = steps[at++];
        if (s.has_mark) waiting = s.mark;
        return s.bytes;
    }
    bool take_mark(StreamMark& m) override {
        if (!waiting) return false;
        m = *waiting;
        waiting.reset();
        return true;
    }
};

StreamMark start_of(std::uint32_t measurement) {
    StreamMark m;
    m.kind = StreamMark::kStart;
    m.measurement = measurement;
    m.exposures = 2;
    return m;
}

StreamMark end_of(std::uint32_t measurement) {
    StreamMark m;
    m.kind = StreamMark::kEnd;
    m.measurement = measurement;
    return m;
}

// The pipeline fails in measurement 3: measurement 3 is ended, the rest of it (its end mark,
// its words, a failing source's answer) is skipped, and the pipeline runs afresh from the start
// of measurement 4, which it takes as its first mark. The thread ends when the input closes.
TEST(DecodeEntry, AFailureEndsItsMeasurementAndTheNextStartRunsAFreshPipeline) {
    Script src;
    src.steps = {{100, true, start_of(3)}, {100}, {40, true, end_of(3)}, {-90}, {-17}, {8}, {0, true, start_of(4)},
                 {12}};
    FakeRunner r;
    r.source = [&] { return static_cast<IBytesProducer*>(&src); };
    std::vector<std::string> seen;  // what each run of the pipeline read
    int runs = 0;
    r.during = [&] {
        ++runs;
        unsigned char buf[256];
        for (;;) {
            IBytesProducer* in = r.input().get();
            const int64_t n = in->read(buf, sizeof buf, 10);
            if (n == -10) return;
            seen.push_back(std::to_string(runs) + ":" + std::to_string(n));
            StreamMark m;
            while (in->take_mark(m)) seen.push_back(std::to_string(runs) + ":mark " + std::to_string(m.measurement));
            if (runs == 1 && seen.size() == 3) throw std::bad_alloc();
        }
    };
    EXPECT_CHILD_STDERR(
        {
            Log1::create_with_level(Log1::Level::Error);
            dp0::run_decoding_thread(0, 0, 32, r);
            for (const auto& x : seen) std::fprintf(stderr, "%s ", x.c_str());
            std::fprintf(stderr, "| %zu ends, measurement %u last %d, position %llu\n", r.ends.size(),
                         r.ends.empty() ? 0u : r.ends[0].measurement, r.ends.empty() ? 0 : int(r.ends[0].last),
                         static_cast<unsigned long long>(r.input().position()));
        },
        "(EE): dp_thread: measurement 3 ends on a decoding failure: std::bad_alloc\n"
        "1:100 1:mark 3 1:100 2:0 2:mark 4 2:12 | 1 ends, measurement 3 last 1, position 260\n");
}

// A pipeline that fails leaves its gate to the next one, cut where the decoding stood, and its
// measurement ends there: after the end the decoding was handing over when it failed, else after
// every word it decoded. The next start begins at the exposure after the last one the failed
// measurement took or cut, and keeps the stream's place in a statistics block.
TEST(DecodeEntry, AfterAFailureTheNextStartBeginsAtTheExposureAfterTheLastOneTakenOrCut) {
    using Phase = dp::ExposureGate::Phase;
    using Opening = dp::ExposureGate::Opening;
    struct Row {
        const char* name;
        Opening opening;
        bool begin_seen;
        std::uint64_t last_end_at;  // bytes since the start; 100 were decoded
        bool handing_over;          // the failure came while that end was handed over
        bool start_begins;
        Phase want;
        std::uint64_t want_close;
    };
    const Row rows[] = {
        {"begin signs shown", Opening::kAfterEnds, true, 40, false, false, Phase::kWaitForBegin, 100},
        {"no begin signs, cut inside an exposure", Opening::kAfterEnds, false, 40, false, false, Phase::kWaitForEnd,
         100},
        {"no begin signs, failed in the data right after an end", Opening::kAfterEnds, false, 100, false, false,
         Phase::kWaitForEnd, 100},
        {"no begin signs, failed handing an end over", Opening::kAfterEnds, false, 60, true, false, Phase::kBetween,
         60},
        {"begin signs shown, failed handing an end over", Opening::kAfterEnds, true, 60, true, false,
         Phase::kWaitForBegin, 60},
        {"a pipeline that opens exposures at begins only", Opening::kAtBegins, false, 40, false, false,
         Phase::kBetween, 100},
        {"the start begins an exposure", Opening::kAfterEnds, true, 40, false, true, Phase::kBetween, 100},
    };
    const auto none = [] {};
    const auto no_report = [](const dp::EomReport&) {};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Script src;
        StreamMark first = start_of(3);
        first.begins = false;
        StreamMark next = start_of(4);
        next.begins = row.start_begins;
        src.steps = {{0, true, first}, {0, true, next}};
        FakeRunner r;
        r.source = [&] { return static_cast<IBytesProducer*>(&src); };
        int runs = 0;
        std::optional<Phase> phase;
        bool in_block = false;
        r.during = [&] {
            dp::ExposureGate gate(row.opening);
            const dp0::GateCarrier carried(r.input(), gate);
            if (++runs == 1) {
                unsigned char byte;
                StreamMark m;
                if (r.input().read(&byte, 1, 10) != 0 || !r.input().take_mark(m)) return;
                gate.take(m, none, none, no_report);
                if (row.begin_seen) gate.begin_sign(0);
                gate.cursor.read = row.last_end_at;
                gate.end_sign();
                if (row.handing_over) throw std::runtime_error("a callback failed");
                // As a pipeline does: the exposure is reported, and one without begin signs
                // opens the next at once.
                gate.exposure_done();
                if (!row.begin_seen && row.opening == Opening::kAfterEnds) gate.exposure_opened();
                gate.cursor.read = 100;
                // The failure came inside a statistics block: the next pipeline reads its rest.
                gate.stat_block.begin();
                throw std::runtime_error("a callback failed");
            }
            StreamMark m;
            if (!r.input().take_mark(m)) return;
            gate.take(m, none, none, no_report);
            phase = gate.phase();
            in_block = gate.stat_block.inside;
        };
        dp0::run_decoding_thread(0, 0, 32, r);
        EXPECT_EQ(runs, 2);
        ASSERT_TRUE(phase.has_value());
        EXPECT_EQ(*phase, row.want);
        EXPECT_EQ(in_block, !row.handing_over);
        ASSERT_EQ(r.ends.size(), 1u);
        EXPECT_TRUE(r.ends[0].failed);
        EXPECT_EQ(r.ends[0].stream_bytes, row.want_close);
    }
}

// A pipeline that fails again before it took the start of the measurement the input is in ends
// that measurement after every byte read since its start: the place the gate it took over holds
// is the measurement before's.
TEST(DecodeEntry, AFailureBeforeTheStartWasTakenEndsTheMeasurementAfterEveryByteRead) {
    const auto none = [] {};
    const auto no_report = [](const dp::EomReport&) {};
    Script src;
    src.steps = {{0, true, start_of(3)}, {0, true, start_of(4)}, {24}, {0, true, start_of(5)}};
    FakeRunner r;
    r.source = [&] { return static_cast<IBytesProducer*>(&src); };
    int runs = 0;
    r.during = [&] {
        dp::ExposureGate gate(dp::ExposureGate::Opening::kAfterEnds);
        const dp0::GateCarrier carried(r.input(), gate);
        if (++runs > 2) return;
        if (runs == 1) {
            unsigned char byte;
            StreamMark m;
            if (r.input().read(&byte, 1, 10) != 0 || !r.input().take_mark(m)) return;
            gate.take(m, none, none, no_report);
            gate.cursor.read = 500;
        }
        throw std::runtime_error("a callback failed");
    };
    dp0::run_decoding_thread(0, 0, 32, r);
    ASSERT_EQ(r.ends.size(), 2u);
    EXPECT_EQ(r.ends[0].measurement, 3u);
    EXPECT_EQ(r.ends[0].stream_bytes, 500u);
    EXPECT_EQ(r.ends[1].measurement, 4u);
    EXPECT_EQ(r.ends[1].stream_bytes, 0u);
}

// The place in a statistics block is the stream's: an interrupt's marks and the next start keep
// it, so the block's rest is read as its rest; an end mark after which the stream's place is not
// known forgets it.
TEST(DecodeEntry, TheGateKeepsTheStreamsPlaceInAStatisticsBlockAcrossAStart) {
    const auto none = [] {};
    const auto no_report = [](const dp::EomReport&) {};
    for (const bool abandoned : {false, true}) {
        SCOPED_TRACE(abandoned ? "an abandoned end" : "an interrupt's end");
        dp::ExposureGate gate(dp::ExposureGate::Opening::kAfterEnds);
        StreamMark first = start_of(3);
        first.begins = false;
        gate.take(first, none, none, no_report);
        gate.begin_sign(0);
        gate.stat_block.begin();
        gate.stat_block.values = 10;
        StreamMark last;
        last.kind = StreamMark::kLast;
        last.measurement = first.measurement;
        gate.take(last, none, none, no_report);
        StreamMark end;
        end.kind = StreamMark::kEnd;
        end.final = true;
        end.abandoned = abandoned;
        end.measurement = first.measurement;
        gate.take(end, none, none, no_report);
        StreamMark next = start_of(1);
        next.begins = false;
        gate.take(next, none, none, no_report);
        EXPECT_EQ(gate.stat_block.inside, !abandoned);
        if (!abandoned) {
            EXPECT_EQ(gate.stat_block.values, 10u);
        }
    }
}

TEST(DecodeEntry, StartReportPostsOnceAndKeepsTheFirstNumber) {
    dp0::StartReport r;
    EXPECT_FALSE(r.reported());
    r.report(2);
    r.report(-1);
    EXPECT_EQ(r.wait(), 2);
    EXPECT_EQ(r.wait(), 2);
}

}  // namespace
