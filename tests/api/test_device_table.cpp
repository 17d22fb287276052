/*
 * Checks how the device table numbers, looks up, leases and destroys the facades it owns, and how
 * the export frame turns a handle into a call and whatever that call throws into an int code. The
 * table tests use a local DeviceTable each, while the export tests and the exit test go through
 * the process-wide one and its free functions. Most of them plant a FakeFacade whose destructor
 * runs a hook, which lets a test act on the table in the middle of a destruction. Handles that are
 * unknown, released or refused are answered with -10 throughout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "api/DeviceTable.h"
#include "api/Exception.h"
#include "api/ExportFrame.h"
#include "api/iFacade.h"
#include "config/IConfiguration.h"
#include "support/child.h"
#include "support/null_facade.h"
#include "support/wait.h"

namespace {

// A facade stand-in: runs a hook when destroyed and an action when the frame calls it.
struct FakeFacade : NullFacade {
    std::function<void()> on_destroy;
    // The default answer 7 is what the released-handle test expects while its device is still
    // open.
    std::function<int()> action = [] { return 7; };
    ~FakeFacade() override {
        // Calling an empty std::function throws, and a throw out of a destructor ends the process,
        // so facades without a hook need this check.
        if (on_destroy) on_destroy();
    }
    int run() { return action(); }
};

// The cast is unchecked, so this may only be passed for handles whose facade is a FakeFacade,
// never for a LoggingFacade.
int call(iSuperFacade& f) { return static_cast<FakeFacade&>(f).run(); }

} // namespace

// Freed numbers come back last in, first out: after releasing 1 and then 0, the inserts get 0,
// then 1, and only then the new number 3. Together with 2, which stayed, that makes four devices.
TEST(DeviceTable, LastReleasedNumberIsReusedFirst) {
    DeviceTable t;
    EXPECT_EQ(t.insert(new FakeFacade), 0);
    EXPECT_EQ(t.insert(new FakeFacade), 1);
    EXPECT_EQ(t.insert(new FakeFacade), 2);
    EXPECT_EQ(t.release(DevDesc(1)), 0);
    EXPECT_EQ(t.release(DevDesc(0)), 0);
    EXPECT_EQ(t.insert(new FakeFacade), 0);
    EXPECT_EQ(t.insert(new FakeFacade), 1);
    EXPECT_EQ(t.insert(new FakeFacade), 3);
    EXPECT_EQ(t.size(), 4u);
}

TEST(DeviceTable, LookupAndReleaseOfUnknownHandles) {
    DeviceTable t;
    auto* f = new FakeFacade;
    const int h = t.insert(f);
    EXPECT_EQ(t.get(DevDesc(h)), f);
    for (int bad : {-1, -10, h + 1, 12345}) {
        EXPECT_EQ(t.get(DevDesc(bad)), nullptr) << bad;
        EXPECT_EQ(t.release(DevDesc(bad)), -10) << bad;
    }
    EXPECT_EQ(t.release(DevDesc(h)), 0);
    EXPECT_EQ(t.release(DevDesc(h)), -10);
    EXPECT_EQ(t.get(DevDesc(h)), nullptr);
}

TEST(DeviceTable, ReleaseDestroysTheFacadeAndTableDestroysTheRest) {
    // Declared outside the table's scope because the hooks still write to it when the table's
    // destructor runs.
    int destroyed = 0;
    {
        DeviceTable t;
        for (int i = 0; i < 3; ++i) {
            auto* f = new FakeFacade;
            f->on_destroy = [&] { ++destroyed; };
            t.insert(f);
        }
        EXPECT_EQ(t.release(DevDesc(1)), 0);
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 3);
}

// The exit closes the table: every device is destroyed, and one handed over afterwards (also
// while the close still destroys the others) is destroyed at once and answered -10.
TEST(DeviceTable, AClosedTableDestroysEveryDeviceAndTakesNoMore) {
    DeviceTable t;
    int destroyed = 0;
    int during = 0;
    auto* first = new FakeFacade;
    // Runs inside close(): the late device is refused and deleted by insert itself, so the count
    // is 2 once close returns, one for each facade. The caller must not touch a pointer after
    // insert has refused it.
    first->on_destroy = [&] {
        ++destroyed;
        auto* late = new FakeFacade;
        late->on_destroy = [&] { ++destroyed; };
        during = t.insert(late);
    };
    ASSERT_EQ(t.insert(first), 0);
    t.close();
    EXPECT_EQ(during, DeviceTable::kClosed);
    EXPECT_EQ(destroyed, 2);
    auto* after = new FakeFacade;
    after->on_destroy = [&] { ++destroyed; };
    EXPECT_EQ(t.insert(after), -10);
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.get(DevDesc(0)), nullptr);
}

TEST(DeviceTable, NumberOfADeviceBeingDestroyedIsNotHandedOut) {
    DeviceTable t;
    // A start value that no insert returns, so a hook that never ran cannot pass for an answer.
    int during = -100;
    auto* f = new FakeFacade;
    // Number 0 is still taken while its facade is in its destructor, so this insert gets 1. Once
    // release has returned, 0 is free again and goes to the next insert.
    f->on_destroy = [&] { during = t.insert(new FakeFacade); };
    ASSERT_EQ(t.insert(f), 0);
    EXPECT_EQ(t.release(DevDesc(0)), 0);
    EXPECT_EQ(during, 1);
    EXPECT_EQ(t.insert(new FakeFacade), 0);
}

// A facade whose teardown waits for another thread that uses the table (as a callback thread
// calling an export while its device is released) must not deadlock.
TEST(DeviceTableThreads, ReleaseDoesNotHoldTheTableLockWhileDestroying) {
    DeviceTable t;
    const int other = t.insert(new FakeFacade);
    bool other_seen = false;
    bool finished_in_time = false;
    auto* f = new FakeFacade;
    f->on_destroy = [&] {
        // The lookup must run on another thread: made from this one, it would not show whether
        // release blocks other users of the table during the destruction.
        auto fut = std::async(std::launch::async, [&] { return t.get(DevDesc(other)) != nullptr; });
        finished_in_time = fut.wait_for(testwait::kHang) == std::future_status::ready;
        // Giving up has to be an abort: the destructor of a future from std::async waits for its
        // thread, so merely returning from the hook would hang as well.
        if (finished_in_time) other_seen = fut.get();
        else std::abort();  // the lookup is stuck behind the table lock
    };
    const int h = t.insert(f);
    EXPECT_EQ(t.release(DevDesc(h)), 0);
    EXPECT_TRUE(finished_in_time);
    EXPECT_TRUE(other_seen);
}

// A call in progress (a lease) holds the destruction back, and from the moment the release
// begins no lookup finds the device; the facade goes once the call has returned.
TEST(DeviceTableThreads, ReleaseWaitsForTheCallsInProgress) {
    DeviceTable t;
    // Atomic because the releasing thread sets it while the test thread reads it.
    std::atomic<bool> destroyed{false};
    auto* f = new FakeFacade;
    f->on_destroy = [&] { destroyed = true; };
    const int h = t.insert(f);
    // Declared before the lease's scope on purpose. If an assertion leaves the test early, the
    // lease is dropped first and the release can finish; the other way round, the future's
    // destructor would wait for a release that waits for the lease.
    std::future<int> released;
    {
        const DeviceTable::Lease call = t.lease(DevDesc(h));
        ASSERT_TRUE(call);
        EXPECT_EQ(call.get(), f);
        released = std::async(std::launch::async, [&] { return t.release(DevDesc(h)); });
        // The lookup turning null is the sign that the release has begun; without this wait the
        // checks below could run before the other thread had started.
        ASSERT_TRUE(testwait::eventually([&] { return t.get(DevDesc(h)) == nullptr; }));
        EXPECT_FALSE(t.lease(DevDesc(h)));
        // The short timeout shows the release still blocked by the lease, although the number is
        // already hidden from lookups.
        EXPECT_EQ(released.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        EXPECT_FALSE(destroyed.load());
    }
    EXPECT_EQ(released.get(), 0);
    EXPECT_TRUE(destroyed.load());
}

TEST(DeviceTableThreads, ConcurrentInsertAndReleaseNeverShareANumber) {
    DeviceTable t;
    constexpr int kThreads = 4, kRounds = 500;
    std::vector<std::future<bool>> fs;
    for (int i = 0; i < kThreads; ++i)
        fs.push_back(std::async(std::launch::async, [&] {
            for (int r = 0; r < kRounds; ++r) {
                auto* f = new FakeFacade;
                const int h = t.insert(f);
                // If two threads were given the same number, one of them would find the other's
                // facade here.
                if (t.get(DevDesc(h)) != f) return false;
                if (t.release(DevDesc(h)) != 0) return false;
            }
            return true;
        }));
    for (auto& f : fs) EXPECT_TRUE(f.get());
    EXPECT_EQ(t.size(), 0u);
    // Never more numbers in use than threads: the counter stays small.
    EXPECT_LT(t.insert(new FakeFacade), kThreads);
}

TEST(FacadeFactory, UnknownKindsAreNotImplemented) {
    for (int kind : {0, 3, -1}) {
        try {
            facade_factory(kind, std::make_unique<IConfiguration>());
            // Reached only when no exception came; without it, a kind that did build a facade
            // would pass unnoticed.
            ADD_FAILURE() << "kind " << kind << " built a facade";
        } catch (const error::NotImplemented& e) {
            EXPECT_EQ(e.code(), -9000);
            EXPECT_STREQ(e.what(), "src/iFacade[15]: Not implemented");
        }
    }
}

TEST(DefaultDevice, StartsAsNoHandle) {
    // -10 is not a valid handle, as the Desc test below shows.
    EXPECT_EQ(get_default_device().id, -10);
    EXPECT_EQ(get_legacy_histo_pipe().id, -10);
}

// ---- the export frame, on the process-wide table ----

namespace {

// Keeps one facade in the process-wide table for the length of a scope, so later tests do not find
// it there. Member order matters: f is created first because h is initialised from it. The table
// owns the facade, and the destructor only gives back the handle.
struct Inserted {
    FakeFacade* f = new FakeFacade;
    int h = insert_and_get_index(f);
    ~Inserted() { release_device(DevDesc(h)); }
};

} // namespace

TEST(ExportFrame, UnknownHandlesAnswerMinus10WithoutCallingAnything) {
    bool called = false;
    for (int bad : {-1, -10, 1000000}) {
        EXPECT_EQ(export_frame(bad, LogForm::Line, [&](iSuperFacade&) {
                      called = true;
                      return 0;
                  }),
                  -10);
    }
    EXPECT_FALSE(called);
}

// Each action runs through the frame in both log forms and through the guard, which takes no
// handle, and all three must agree. std::bad_alloc is itself a std::exception, so its -4 shows
// that it is told apart before the general -1. Thrown values outside that hierarchy, an int or a
// text, also end as -1 instead of leaving the call.
TEST(ExportFrame, AnswersTheCallOrTheCodeOfWhatItThrew) {
    Inserted dev;
    const struct {
        const char* what;
        std::function<int()> action;
        int expected;
    } cases[] = {
        {"plain result", [] { return 42; }, 42},
        {"negative result", [] { return -17; }, -17},
        {"Exception", []() -> int { throw error::NotReady("busy"); }, -11},
        {"base Exception", []() -> int { throw Exception("odd", -123); }, -123},
        {"bad_alloc", []() -> int { throw std::bad_alloc(); }, -4},
        {"std exception", []() -> int { throw std::runtime_error("x"); }, -1},
        {"int", []() -> int { throw 5; }, -1},
        {"text", []() -> int { throw "boom"; }, -1},
    };
    for (const auto& c : cases) {
        dev.f->action = c.action;
        EXPECT_EQ(export_frame(dev.h, LogForm::Line, call), c.expected) << c.what;
        EXPECT_EQ(export_frame(dev.h, LogForm::Bare, call), c.expected) << c.what;
        EXPECT_EQ(export_guard(LogForm::Bare, c.action), c.expected) << c.what;
    }
}

TEST(ExportFrame, ReleasedHandleAnswersMinus10) {
    auto* f = new FakeFacade;
    const int h = insert_and_get_index(f);
    EXPECT_EQ(export_frame(h, LogForm::Line, call), 7);
    EXPECT_EQ(release_device(DevDesc(h)), 0);
    EXPECT_EQ(release_device(DevDesc(h)), -10);
    EXPECT_EQ(export_frame(h, LogForm::Line, call), -10);
}

TEST(ExportFrame, LogsTextVerbatimInLineAndBareForm) {
    // The percent signs would be read as conversions if the text were used as a format string. The
    // bars separate the steps: Bare adds no newline, Line adds one, and nothing follows the last
    // bar because neither the bad_alloc nor the unknown handle writes a line at this level.
    EXPECT_CHILD_STDERR(
        {
            Log1::create_with_level("ERROR");
            Inserted dev;
            dev.f->action = []() -> int { throw error::Parameter("50% %s %n bad"); };
            export_frame(dev.h, LogForm::Bare, call);
            std::fputs("|", stderr);
            export_frame(dev.h, LogForm::Line, call);
            std::fputs("|", stderr);
            export_guard(LogForm::Line, []() -> int { throw std::bad_alloc(); });
            export_frame(-1, LogForm::Line, call);
        },
        "(EE): 50% %s %n bad|(EE): 50% %s %n bad\n|");
}

namespace {
struct LoggingFacade : NullFacade {
    ~LoggingFacade() override { log<Log1::Info>("facade torn down\n"); }
};
} // namespace

// Devices still open at exit are destroyed with the table; their teardown may still log.
TEST(DeviceTable, FacadesOpenAtExitCanLogWhileDestroyed) {
    // The threadsafe style starts the test program anew for the child, so table and log do not
    // exist yet from earlier tests and the order in which they are created below is the real one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Static objects are destroyed in reverse order of construction, so creating the table first
    // is the harder order: a log of ordinary static lifetime would be gone before the table
    // destroys its facades.
    EXPECT_EXIT(
        {
            get_device_by_index(DevDesc(-1));  // the table exists before the log singleton
            Log1::create_with_level("INFO");
            insert_and_get_index(new LoggingFacade);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), exact_regex("(II): facade torn down\n"));
}

TEST(Desc, DeviceAndPipeHandlesDoNotMix) {
    // Both handles wrap a plain int of the same size, so only the missing conversions keep a pipe
    // from being passed as a device.
    static_assert(!std::is_convertible_v<PipeDesc, DevDesc>);
    static_assert(!std::is_convertible_v<DevDesc, PipeDesc>);
    static_assert(sizeof(DevDesc) == sizeof(int) && sizeof(PipeDesc) == sizeof(int));
    const struct {
        int v;
        bool valid;
    } cases[] = {{0, true}, {5, true}, {-1, false}, {-10, false}};
    for (const auto& c : cases) EXPECT_EQ(DevDesc(c.v).isValid(), c.valid) << c.v;
    // Comparing a device with a pipe by number takes this explicit functor.
    EXPECT_TRUE(DescEqual()(DevDesc(3), PipeDesc(3)));
    EXPECT_TRUE(DevDesc(-1) < DevDesc(0));
    EXPECT_FALSE(DevDesc(2) < DevDesc(2));
}
