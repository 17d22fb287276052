/*
 * Exercises the levelled log, the unconditional log_asked and the user logger with its replaceable
 * sink. The log's level is fixed by its first use, so those tests run their statements through the
 * child macros and compare the captured output. The user logger is a single shared object, so
 * tests that replace its sink in this process put the default back at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/Log.h"
#include "support/child.h"

namespace {

// Prints one line per tag in the order of kAllLines; the two must change together.
void log_every_tag() {
    log<Log1::Error>("e%d\n", 1);
    log<Log1::Info>("i%d\n", 2);
    log<Log1::Debug1>("d1\n");
    log<Log1::Debug2>("d2 %u %u\n", 3u, 4u);
    log<Log1::Debug3>("d3\n");
    log<Log1::Debug>("d4\n");
}

const char* const kAllLines[] = {"(EE): e1\n", "(II): i2\n", "(D1): d1\n",
                                 "(D2): d2 3 4\n", "(D3): d3\n", "(D4): d4\n"};

// Relies on each level adding one more tag: first_lines(3) is the error, info and first debug
// line. n must not exceed 6.
std::string first_lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += kAllLines[i];
    return s;
}

} // namespace

// Words must match exactly: lower case, a trailing space or an unknown word all silence the log,
// errors included.
TEST(Log1Level, LevelWordDecidesWhichTagsPrint) {
    const struct {
        const char* word;
        int printed;  // how many of Error, Info, Debug1, Debug2, Debug3, Debug appear
    } cases[] = {
        {"SILENT", 0}, {"ERROR", 1},  {"INFO", 2},   {"DEBUG1", 3}, {"DEBUG2", 4},
        {"DEBUG3", 5}, {"DEBUG", 6},  {"debug", 0},  {"Debug2", 0}, {"", 0},
        {"DEBUG4", 0}, {"ERROR ", 0}, {"VERBOSE", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_CHILD_STDERR({
            Log1::create_with_level(c.word);
            log_every_tag();
        }, first_lines(c.printed));
    }
}

// The early message is itself dropped, and it settles the level, so the later DEBUG has no effect.
TEST(Log1Level, FirstUseFixesQuiet) {
    EXPECT_CHILD_STDERR({
        log<Log1::Error>("before any initialisation\n");
        Log1::create_with_level("DEBUG");
        log_every_tag();
    }, "");
}

TEST(Log1Level, FirstLevelSettingWins) {
    EXPECT_CHILD_STDERR({
        Log1::create_with_level("ERROR");
        Log1::create_with_level("DEBUG");
        log_every_tag();
    }, first_lines(1));
}

// An argument containing "%d" is not formatted again, and no line break is added, so the second
// message continues on the same line.
TEST(Log1Level, TagObjectFormAndVerbatimArguments) {
    EXPECT_CHILD_STDERR({
        Log1::create_with_level(Log1::Level::Debug);
        log<Log1::Info>(Log1::Info{}, "%s|", "100%d");
        log<Log1::Debug>(Log1::Debug{}, "no line break");
    }, "(II): 100%d|(D4): no line break");
}

// A print a key asks for is written as given, beside the log's lines, at every level.
TEST(LogAsked, VerbatimWhateverTheLevel) {
    for (const char* level : {"SILENT", "ERROR", "DEBUG"}) {
        SCOPED_TRACE(level);
        // Only the middle line depends on the level; both asked lines must appear around it
        // regardless.
        const std::string error = std::string(level) == "SILENT" ? "" : "(EE): e\n";
        EXPECT_CHILD_LOG(level, {
            log_asked("asked %d\n", 1);
            log<Log1::Error>("e\n");
            log_asked("%s\n", "100%d");
        }, "asked 1\n" + error + "100%d\n");
    }
}

// Formatting "%s %n" without arguments would be undefined, so the text must not be interpreted.
// The exit codes 3 and 4 tell which call answered wrongly.
TEST(LogMessage, WritesNothingAndAnswersZero) {
    EXPECT_CHILD_STDERR({
        Log1::create_with_level("DEBUG");
        if (log_message("tag", "text %s %n") != 0) _exit(3);
        if (log_message(nullptr, nullptr) != 0) _exit(4);
        Log l;
        l << "composed and dropped";
    }, "");
}

TEST(UserLogger, SharedAndDefaultSinkFormat) {
    auto a = Log_::gen();
    auto b = create_logger();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_CHILD_STDERR({
        auto l = Log_::gen();
        l->set_default_sink();
        (*l)("first", "second");
    }, "first: second\n");
}

TEST(UserLoggerThreads, ConcurrentSinkReplacement) {
    auto logger = Log_::gen();
    std::atomic<int> calls{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 2)
                    logger->set_sink([&](const char*, const char*) { ++calls; });
                else
                    logger->set_sink([&](const char*, const char*) { calls += 2; });
                (*logger)("a", "b");
            }
        });
    for (auto& th : ts) th.join();
    // Four threads make 2000 calls each, and each adds 1 or 2 depending on whose sink is installed
    // at that moment, so only the lower bound of 8000 is certain.
    EXPECT_GE(calls.load(), 8000);
    // The installed sinks refer to the local counter, so they must be gone before it is.
    logger->set_default_sink();
}

namespace {

struct SinkRecord {
    int calls = 0;
    std::string first, second;
};

void record_sink(void* priv, const char* a, const char* b) {
    auto* r = static_cast<SinkRecord*>(priv);
    ++r->calls;
    r->first = a;
    r->second = b;
}

void other_sink(void*, const char*, const char*) {}

} // namespace

TEST(UserLogger, ExportsInstallTheApplicationsSinkWithoutADevice) {
    EXPECT_EQ(zt_dbg_set_logger(nullptr), 0);

    SinkRecord rec;
    zt_Logger l{&rec, record_sink};
    EXPECT_EQ(zt_dbg_set_logger(&l), 0);
    // The record is copied: changing it afterwards changes nothing.
    l.fn = other_sink;
    l.priv = nullptr;
    (*Log_::gen())("one", "two");
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.first, "one");
    EXPECT_EQ(rec.second, "two");

    SinkRecord rec2;
    zt_Logger l2{&rec2, record_sink};
    // Replaces the first sink rather than adding to it, so rec stays at one call. No device is
    // open, yet -1 and later 12345 are accepted.
    EXPECT_EQ(zt_dbg_set_logger2(-1, &l2), 0);
    (*Log_::gen())("x", "y");
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec2.calls, 1);

    // Null brings the default sink back, which also drops the pointer to the local rec2.
    EXPECT_EQ(zt_dbg_set_logger2(12345, nullptr), 0);
    (*Log_::gen())("back to", "default");  // written to stderr, not to a record
    EXPECT_EQ(rec2.calls, 1);
}

TEST(UserLogger, FilterExportsAreNotImplemented) {
    for (int dd : {-1, 0, 7}) EXPECT_EQ(zt_dbg_set_logger_filter2(dd, 3), -9000);
    EXPECT_EQ(zt_dbg_set_logger_filter(0), -9000);
}
