// Entry of the decoding thread: pipeline selection, its log lines, the start report and
// the guard that keeps exceptions inside the thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <new>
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
    int failure_states = 0, drains = 0;
    dp0::StartReport report;

    void dp1_64() override { dp1("dp1<64>"); }
    void dp1_32() override { dp1("dp1<32>"); }
    void dp_2ddld() override { go("2DDLD", 2); }
    void dp_2ddldhr_64() override { go("2DDLDHR<64>", 0); }
    void dp_2ddldhr_32() override { go("2DDLDHR<32>", 0); }
    void dp_srm() override { go("SRM", 0); }
    void dp_counter1() override { go("Counter1", 0); }
    void dp_zero() override { go("zero", 0); }
    dp0::StartReport& start_report() override { return report; }
    void set_failure_state() override { ++failure_states; }
    void drain_input() override { ++drains; }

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
            std::fprintf(stderr, "%d %d\n", r.report.wait(), r.drains);
        },
        "(EE): dp_thread: std::bad_alloc\n-1 0\n");
}

TEST(DecodeEntry, ExceptionAfterTheReportSetsFailureStateAndDrains) {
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
        EXPECT_EQ(r.failure_states, 1);
        EXPECT_EQ(r.drains, 1);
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

TEST(DecodeEntry, DrainReadsUntilClosed) {
    struct Src : IBytesProducer {
        int n = 0;
        size_t get_load() override { return 0; }
        int64_t read(unsigned char*, size_t, uint32_t) override {
            ++n;
            return n < 3 ? 100 : n == 3 ? -17 : n == 4 ? -90 : -10;
        }
    } src;
    dp0::drain([&]() -> IBytesProducer* { return &src; });
    EXPECT_EQ(src.n, 5);
}

}  // namespace
