// External access library: the settings views and their queued commands, the I2C adapter, and
// devices lending both to the tests' stand-in library (in child processes, since the library
// is loaded once per process and found through the loader's search path).
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "api/Log.h"
#include "device/I2C.h"
#include "device/dld_device_rig.h"
#include "device/extlib_fake.h"
#include "support/stream_gen.h"

using namespace devtest;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<unsigned char>;

namespace {

// ---- result sinks as the external library gives them --------------------------------------

struct Status final : ext_lib_access::iExecutionStatus {
    void on_success() override { ++successes; }
    void on_failure() override { ++failures; }
    // "ok", "failed", or what was wrong with the calls.
    std::string outcome() const {
        // Both counters go into the check, so a setting call that reports twice, or not at all,
        // can't pass as "ok": one success plus one failure reads "called 2 times".
        if (successes + failures != 1) return "called " + std::to_string(successes + failures) + " times";
        return successes == 1 ? "ok" : "failed";
    }
    int successes = 0;
    int failures = 0;
};

// Typed counterpart of Status for the reading calls. Both callbacks raise calls, so one total
// tells whether the view answered exactly once, whichever way it answered.
template <class T>
struct Result final : ext_lib_access::iConfigChannels::iResult<T> {
    void on_value(T v) override {
        ++calls;
        value = v;
    }
    void on_failure() override { ++calls; }
    int calls = 0;
    std::optional<T> value;  // none after on_failure
};

// Runs one reading call against a fresh sink and checks that it answered exactly once. An empty
// optional therefore means the view reported failure, not that it stayed silent. Callers must name
// T, because it can't be deduced from a lambda.
template <class T>
std::optional<T> read_value(const std::function<void(Result<T>&)>& call) {
    Result<T> r;
    call(r);
    EXPECT_EQ(r.calls, 1);
    return r.value;
}

// ---- the views on their own ------------------------------------------------------------------

struct ViewsRig {
    ViewsRig() {
        // Sixteen channels need sixteen shifts but two mask bytes, at one bit per channel. This
        // body runs after views is built, so the views have to look at tdc when called rather than
        // keep what they saw at construction.
        tdc.channel_count = 16;
        tdc.channel_shifts.assign(16, 0);
        tdc.channel_masks.assign(2, 0);
    }
    TdcParams tdc;
    ExtCommandList commands;
    // Declared last because its initialiser uses tdc and commands: members are built in
    // declaration order and destroyed in reverse, so both outlive the views.
    ExtLibViews views{tdc, commands};
};

TEST(ExtLibViews, SettingChangesReportSuccessWhenQueuedAndApplyInOrderAtTheRun) {
    ViewsRig rig;
    ExtLibViews& v = rig.views;
    using Call = std::function<void(Status&)>;
    // The arguments differ from call to call so that a value stored in the wrong field shows up.
    // 0x10001 and -1 don't fit in 16 bits, and the common shift is set twice to test the order of
    // application.
    const Call calls[] = {
        [&](Status& s) { v.configRAdj0(11, s); },          [&](Status& s) { v.configRAdj1(-12, s); },
        [&](Status& s) { v.configRDN1Start(0x10001, s); }, [&](Status& s) { v.configRDN1Stop(2, s); },
        [&](Status& s) { v.configRDN2Start(3, s); },       [&](Status& s) { v.configRDN2Stop(4, s); },
        [&](Status& s) { v.configWRN1Start(5, s); },       [&](Status& s) { v.configWRN1Stop(6, s); },
        [&](Status& s) { v.configWRN2Start(7, s); },       [&](Status& s) { v.configWRN2Stop(-1, s); },
        [&](Status& s) { v.configCommonShift(100, s); },   [&](Status& s) { v.configCommonShift(200, s); },
        [&](Status& s) { v.configChannelShift(15, -7, s); },
    };
    for (const Call& c : calls) {
        Status s;
        c(s);
        EXPECT_EQ(s.outcome(), "ok");
    }
    // Nothing is stored before the run, and the reads show the stored values.
    EXPECT_EQ(rig.tdc.r_adj[0], 0);
    EXPECT_EQ(rig.tdc.common_shift, 0);
    // The overload that takes just a sink is the reading form. It answers with the stored 0
    // although 100 and 200 are already queued.
    EXPECT_EQ(read_value<int>([&](Result<int>& r) { v.configCommonShift(r); }), 0);
    EXPECT_EQ(read_value<int>([&](Result<int>& r) { v.configChannelShift(15, r); }), 0);
    // One command per call: the second common shift is queued behind the first and doesn't replace
    // it.
    EXPECT_EQ(rig.commands.commands.size(), std::size(calls));

    rig.commands.run();
    // A run uses up the list, so a second run can't apply the same settings again.
    EXPECT_TRUE(rig.commands.commands.empty());
    EXPECT_EQ(rig.tdc.r_adj[0], 11);
    EXPECT_EQ(rig.tdc.r_adj[1], -12);
    // Indexes follow the order RDN1, RDN2, WRN1, WRN2, start before stop. 0x10001 is cut to 1 and
    // -1 becomes 0xFFFF.
    const std::uint16_t rw[8] = {1, 2, 3, 4, 5, 6, 7, 0xFFFF};  // the low 16 bits
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rig.tdc.rw_values[i], rw[i]) << i;
    EXPECT_EQ(rig.tdc.common_shift, 200);  // the later of two commands
    EXPECT_EQ(read_value<int>([&](Result<int>& r) { v.configCommonShift(r); }), 200);
    EXPECT_EQ(read_value<int>([&](Result<int>& r) { v.configChannelShift(15, r); }), -7);
    EXPECT_EQ(v.configGetChannelCount(), 16u);

    // What is queued after a run waits for the next; a discarded list runs nothing.
    Status s;
    v.configRAdj0(99, s);
    rig.commands.discard();
    // The run after the discard finds nothing to do, so the 99 is lost and the 11 from the first
    // run stays.
    rig.commands.run();
    EXPECT_EQ(rig.tdc.r_adj[0], 11);
}

// With 16 channels the valid indexes are 0 to 15. The test tries a setting, both reads and both
// activation calls beyond that range.
TEST(ExtLibViews, ChannelsOutOfRangeFailAndChangeNothing) {
    ViewsRig rig;
    ExtLibViews& v = rig.views;
    Status shift;
    v.configChannelShift(16, 5, shift);  // one past the last channel
    EXPECT_EQ(shift.outcome(), "failed");
    // The range check comes before queuing: the caller learns of the failure at once, and a later
    // run has no command that would index past the shifts.
    EXPECT_TRUE(rig.commands.commands.empty());
    EXPECT_EQ(read_value<int>([&](Result<int>& r) { v.configChannelShift(16, r); }), std::nullopt);
    EXPECT_EQ(read_value<bool>([&](Result<bool>& r) { v.configIsActivated(16, r); }), std::nullopt);
    Status on, off;
    v.configActivateTdcChannel(16, on);
    // The largest index catches a check written as channel + 1 <= count, where the sum would wrap
    // to 0 and pass.
    v.configDeactivateTdcChannel(UINT_MAX, off);
    EXPECT_EQ(on.outcome(), "failed");
    EXPECT_EQ(off.outcome(), "failed");
    EXPECT_EQ(rig.tdc.channel_masks, (std::vector<std::uint8_t>{0, 0}));
}

// Unlike the shifts, activation writes the mask directly. Channel n lives in byte n / 8 at bit n %
// 8, and the neighbouring bits must survive.
TEST(ExtLibViews, ActivationActsAtOnceOnItsBitOnly) {
    ViewsRig rig;
    ExtLibViews& v = rig.views;
    // 0x80 in the second byte is channel 15, already active before the first call.
    rig.tdc.channel_masks = {0x00, 0x80};
    Status s1, s2, s3;
    // Channel 9 is byte 1, bit 1, so 0x02 joins the existing 0x80 to give 0x82.
    v.configActivateTdcChannel(9, s1);
    EXPECT_EQ(s1.outcome(), "ok");
    EXPECT_EQ(rig.tdc.channel_masks, (std::vector<std::uint8_t>{0x00, 0x82}));
    EXPECT_EQ(read_value<bool>([&](Result<bool>& r) { v.configIsActivated(9, r); }), true);
    EXPECT_EQ(read_value<bool>([&](Result<bool>& r) { v.configIsActivated(8, r); }), false);
    v.configActivateTdcChannel(0, s2);
    v.configDeactivateTdcChannel(15, s3);
    // Channel 0 sets 0x01 in the first byte; clearing channel 15 takes 0x80 out of 0x82 and leaves
    // channel 9's 0x02.
    EXPECT_EQ(rig.tdc.channel_masks, (std::vector<std::uint8_t>{0x01, 0x02}));
    EXPECT_TRUE(rig.commands.commands.empty());
}

// ---- the I2C adapter -------------------------------------------------------------------------

struct AdapterRig {
    AdapterRig() {
        fpga->add_i2c_device(0x50);
        // The two seeded bytes sit at neighbouring addresses, so a two-byte read shows that the
        // position advances from the one that was set.
        fpga->eeprom[0x0102] = 0xA1;
        fpga->eeprom[0x0103] = 0xA2;
    }
    // Each member below is built from an earlier one, so their order matters. fpga and board share
    // one object: the fake's own type gives the tests its log and failure hook, the base type is
    // what the bus takes.
    std::shared_ptr<fake::FakeFpga> fpga = std::make_shared<fake::FakeFpga>();
    std::shared_ptr<CFPGA> board = fpga;
    std::shared_ptr<CI2C> i2c = std::make_shared<CI2C>(board);
    IICAdapterForExternal adapter{i2c};
};

TEST(ExtLibI2cAdapter, WholeTransfersOnTheLowAddressByte) {
    AdapterRig rig;
    EXPECT_EQ(rig.adapter.get_version(), 0);
    Bytes data{1, 2, 3};
    // 0x150 & 0xFF is 0x50, the address that t[0] must show.
    rig.adapter.write(0x150, data);  // only the low byte names the device
    Bytes pointer{0x01, 0x02};
    // The two bytes form the EEPROM position, high byte first: 0x01, 0x02 selects 0x0102, where
    // the rig stored 0xA1. The read that follows starts there.
    rig.adapter.write(0x57, pointer);
    EXPECT_EQ(rig.adapter.read(0x57, 2), (Bytes{0xA1, 0xA2}));
    // A read of no bytes gives an empty result without an error, yet it still counts as the fourth
    // transfer below.
    EXPECT_EQ(rig.adapter.read(0x50, 0), Bytes{});
    const auto t = rig.fpga->i2c();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].address, 0x50);
    EXPECT_EQ(t[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    // Every transfer must end with a stop, the empty read included; otherwise the bus would stay
    // claimed for the next user.
    for (const auto& x : t) EXPECT_TRUE(x.stopped);
    EXPECT_TRUE(t[2].read);
}

// Two causes are tried, an address that nobody answers and a register access that fails. Either
// must arrive as the library interface's own exception type, since that is what its callers catch.
TEST(ExtLibI2cAdapter, BusFailuresReachTheLibraryAsItsErrors) {
    AdapterRig rig;
    Bytes data{7};
    EXPECT_THROW(rig.adapter.write(0x33, data), ext_lib_access::iIICBusAccess::WriteError);  // no acknowledge
    EXPECT_THROW(rig.adapter.read(0x33, 1), ext_lib_access::iIICBusAccess::ReadError);
    // From here every register access fails, so even the present device at 0x50 can't be reached.
    rig.fpga->fail = [](const fake::Access&) { return true; };
    EXPECT_THROW(rig.adapter.write(0x50, data), ext_lib_access::iIICBusAccess::WriteError);
    EXPECT_THROW(rig.adapter.read(0x50, 1), ext_lib_access::iIICBusAccess::ReadError);
}

TEST(ExtLibI2cAdapter, ReadLongerThanOneTransferIsRefusedBeforeTheBus) {
    AdapterRig rig;
    // 0x80000000 is 2147483648, one more than a signed 32-bit length can hold. The empty transfer
    // log shows that the length is checked before any bus activity.
    EXPECT_THROW(rig.adapter.read(0x50, 0x80000000u), ext_lib_access::iIICBusAccess::ReadError);
    EXPECT_TRUE(rig.fpga->i2c().empty());
}

// ---- devices and the stand-in library, each in a child process ------------------------------

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
public:
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv. The name is kept as a bare pointer, so it must outlive the object, as a
    // literal does.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was absent is removed again, not left empty: set-but-empty and unset are
        // different states.
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

const std::string kFullLibrary = std::string(ZT_EXTLIB_DIR) + "/full";
const std::string kNoEntryLibrary = std::string(ZT_EXTLIB_DIR) + "/noentry";
const std::string kNoLibrary = std::string(ZT_EXTLIB_DIR) + "/absent";

// Runs body in a child process at log level Info whose dynamic loader searches library_dir;
// the child fails on any failed expectation, and its stderr must match.
template <class Body, class Matcher>
void in_child(const std::string& library_dir, Body body, Matcher stderr_matcher) {
    // The threadsafe style starts the test program afresh for the child instead of just forking.
    // That matters here because the loader takes LD_LIBRARY_PATH at program start; a forked child
    // would keep the parent's search path.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnv path("LD_LIBRARY_PATH", library_dir);
    // Failures inside the child don't reach the parent's results. They are intercepted from all
    // threads, the library's too, then printed to stderr and turned into exit code 1. An ASSERT in
    // body leaves only body, so the reporting loop still runs afterwards.
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray results;
            bool failed = false;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                Log1::create_with_level(Log1::Level::Info);
                body();
            }
            // The parent shows the child's stderr only.
            for (int i = 0; i < results.size(); ++i) {
                const ::testing::TestPartResult& r = results.GetTestPartResult(i);
                // The array can also hold results that aren't failures, and these must not affect
                // the exit code.
                if (!r.failed()) continue;
                failed = true;
                std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
            }
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(failed ? 1 : 0);
        },
        // The child leaves by _exit, before a sanitizer's exit check: its reports count here.
        ::testing::ExitedWithCode(0), ::testing::AllOf(stderr_matcher, Not(HasSubstr("ThreadSanitizer"))));
}

// The stand-in's state; the device's first create() has loaded it, or this loads it now.
FakeExtLibState& fake_library() {
    // dlopen on a library that is already loaded returns the same instance, so the tests and the
    // device see one state. The handle is not closed, which keeps the returned reference valid
    // even after the device lets go of the library.
    void* h = dlopen("libextlibaccess.so", RTLD_LAZY);
    if (h == nullptr) {
        std::fprintf(stderr, "stand-in library not found: %s\n", dlerror());
        // Codes 3 and 4 differ from the 1 of a failed expectation, so the parent's message tells a
        // set-up problem from a test failure.
        _exit(3);
    }
    auto state = reinterpret_cast<fake_state_fn>(dlsym(h, kFakeStateSymbol));
    if (state == nullptr) _exit(4);
    return *state();
}

// The simulated device takes its stream as hex text, whereas one_exposure gives raw bytes for the
// fake board's FIFO.
std::string short_stream() {
    streamgen::StreamBuilder s;
    s.exposure(1, 2, true, 10);
    return s.hex_text();
}

void simulate(DeviceRig& rig) { rig.simulate(short_stream()); }

std::vector<unsigned char> one_exposure() {
    streamgen::StreamBuilder s;
    s.exposure(1, 4, true, 0);
    return s.bytes();
}

// A board over the FPGA register model with the I2C master configured.
BoardOpener i2c_board(DeviceRig& rig, const std::shared_ptr<fake::FakeFpga>& fpga) {
    // Settings must be in place before the rig builds the device, so callers use this ahead of
    // build. The device at 0x50 gives bus writes something that acknowledges.
    rig.set("I2C:I2C", "1");
    fpga->add_i2c_device(0x50);
    return model_board(fpga);
}

using Events = std::vector<std::string>;

TEST(ExtLibAccessDevice, WithoutAUsableLibraryTheDeviceIsBuiltAndSaysSo) {
    struct Case {
        const char* what;
        // A reference is enough, since it is bound to the directory constants above, which outlive
        // the table.
        const std::string& dir;
        bool null_registrar;
    };
    const Case cases[] = {
        {"no library file", kNoLibrary, false},
        {"no entry symbol", kNoEntryLibrary, false},
        {"null registrar", kFullLibrary, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        in_child(
            c.dir,
            [&] {
                // The flag must be set before build, when the device asks the library for its
                // registrar. The other two cases must not come here: without a usable library
                // fake_library ends the child with code 3 or 4.
                if (c.null_registrar) fake_library().null_registrar = true;
                DeviceRig rig;
                simulate(rig);
                // One export is requested, so the missing loader below can't be put down to there
                // being nothing to export.
                rig.set("control:export_RAdj", "1");
                std::string text;
                ASSERT_EQ(rig.build({}, &text), 0) << text;
                EXPECT_EQ(rig.dld->ext_loader, nullptr);
                // A missing library must not cost the device its main job: an exposure still
                // starts, ends and is reported, and the release succeeds.
                EXPECT_EQ(rig.dld->StartExposure(10), 0);
                EXPECT_TRUE(rig.reasons.wait_for(1));
                EXPECT_TRUE(rig.release());
            },
            ::testing::AllOf(HasSubstr("Could not initialize ExtLibAccess\n"), Not(HasSubstr("ExtLibAccess activated"))));
    }
}

// Compares the complete event list, so a surplus or misplaced registration fails as well. The
// order is bus, R adjust, channels, RW values, then activation.
TEST(ExtLibAccessDevice, RegistrationsFollowTheSwitchesTheVersionAndTheSerial) {
    struct Case {
        const char* what;
        bool board;
        const char* serial;  // null: none configured
        int version;
        bool export_i2c;
        Events expected;
    };
    // A simulated device has no bus to lend, so its list lacks the i2c entry although the switch
    // is on. Version 1 drops the three views although their switches are on.
    const Case cases[] = {
        {"simulated, no serial, every switch", false, nullptr, 2, true,
         {"radj RAdj:no-serial", "channels ChannelShifts:no-serial", "rw RWValues:no-serial", "activate"}},
        {"board with I2C", true, "SN-7", 2, true,
         {"i2c fpga:SN-7", "radj RAdj:SN-7", "channels ChannelShifts:SN-7", "rw RWValues:SN-7", "activate"}},
        {"board, bus not exported", true, "", 2, false,
         {"radj RAdj:no-serial", "channels ChannelShifts:no-serial", "rw RWValues:no-serial", "activate"}},
        {"version 1 registers the bus only", true, "SN-7", 1, true, {"i2c fpga:SN-7", "activate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string version_line = "ext lib iface version " + std::to_string(c.version) + "\n";
        in_child(
            kFullLibrary,
            [&] {
                FakeExtLibState& lib = fake_library();
                // Set before the device is built, because the version decides what gets registered
                // during build.
                lib.version = c.version;
                DeviceRig rig;
                auto fpga = std::make_shared<fake::FakeFpga>();
                BoardOpener opener;
                if (c.board)
                    opener = i2c_board(rig, fpga);
                else
                    simulate(rig);
                // A null serial leaves the key out, whereas "" writes an empty one. Both must end
                // up as "no-serial".
                if (c.serial) rig.set("device:sn", c.serial);
                // The bus switch is written just to turn it off; the board cases that leave it
                // alone still expect the bus, so it is on by default.
                if (!c.export_i2c) rig.set("control:export_i2c", "0");
                for (const char* key : {"control:export_RAdj", "control:export_ChannelShifts", "control:export_RWValues"})
                    rig.set(key, "1");
                std::string text;
                ASSERT_EQ(rig.build(opener, &text), 0) << text;
                EXPECT_EQ(lib.get_events(), c.expected);
                ASSERT_TRUE(rig.release());
                // Release adds two events to those of the build: deactivate has to come before
                // destroy. The state can still be read afterwards because fake_library holds its
                // own handle.
                Events after = c.expected;
                after.push_back("deactivate");  // the views are still alive while it runs
                after.push_back("destroy");
                EXPECT_EQ(lib.get_events(), after);
            },
            ::testing::AllOf(HasSubstr(version_line), HasSubstr("ExtLibAccess activated\n")));
    }
}

TEST(ExtLibAccessDeviceThreads, LibraryThreadUsesTheBusAndViewsAndSettingsWaitForTheNextStart) {
    in_child(
        kFullLibrary,
        [] {
            FakeExtLibState& lib = fake_library();
            DeviceRig rig;
            auto fpga = std::make_shared<fake::FakeFpga>();
            BoardOpener opener = i2c_board(rig, fpga);
            rig.set("control:export_ChannelShifts", "1");
            rig.set("control:export_RWValues", "1");
            std::string text;
            ASSERT_EQ(rig.build(opener, &text), 0) << text;
            // These pointers are filled in by the registrations during build. Stopping here avoids
            // calling through a null pointer on the library's thread later.
            ASSERT_NE(lib.bus, nullptr);
            ASSERT_NE(lib.channels, nullptr);
            ASSERT_NE(lib.rw, nullptr);
            CDLD& d = *rig.dld;
            const unsigned count = d.tdc_params.channel_count;
            // Channel 9 is used below and count - 1 must be a different channel.
            ASSERT_GT(count, 9u);

            // The bus, from the library's thread.
            fpga->clear_log();
            bool write_refused = false;
            // run_on_library_thread returns once the job has ended, so the locals captured by
            // reference stay alive and write_refused can be read straight after.
            ASSERT_TRUE(lib.run_on_library_thread([&] {
                Bytes data{9, 8};
                lib.bus->write(0x50, data);
                try {
                    lib.bus->write(0x33, data);
                } catch (const ext_lib_access::iIICBusAccess::WriteError&) {
                    write_refused = true;
                }
            }));
            EXPECT_TRUE(write_refused);
            const auto transfers = fpga->i2c();
            ASSERT_FALSE(transfers.empty());
            // The refused write is the last transfer in the log: it got as far as the bus and
            // failed there for want of an acknowledge.
            EXPECT_EQ(transfers.back().address, 0x33);

            // Settings queued while a measurement runs wait for the next accepted start.
            ASSERT_EQ(d.StartExposure(1000), 0);
            Status first, second, channel, beyond, timing, on;
            ASSERT_TRUE(lib.run_on_library_thread([&] {
                lib.channels->configCommonShift(5, first);
                lib.channels->configCommonShift(6, second);
                lib.channels->configChannelShift(count - 1, -3, channel);
                // count is one past the last channel. It is refused when queued, even though the
                // other settings have yet to be applied.
                lib.channels->configChannelShift(count, 4, beyond);
                lib.rw->configWRN2Stop(0x12345, timing);
                lib.channels->configActivateTdcChannel(9, on);
            }));
            for (Status* s : {&first, &second, &channel, &timing, &on}) EXPECT_EQ(s->outcome(), "ok");
            EXPECT_EQ(beyond.outcome(), "failed");
            // Activation is at once; the rest waits for the next start, and a start refused
            // because the measurement runs is one: it applies them, in order.
            EXPECT_NE(d.tdc_params.channel_masks.at(1) & 0x02, 0);
            EXPECT_EQ(d.tdc_params.common_shift, 0);
            fpga->script_fifo(one_exposure(), true);  // the measurement ends
            ASSERT_TRUE(eventually([&] { return d.GetStatus() == 1; }));
            // The end of a measurement applies nothing; the queue waits for a call to
            // StartExposure.
            EXPECT_EQ(d.tdc_params.common_shift, 0);
            ASSERT_EQ(d.StartExposure(1000), 0);
            // 5 and 6 were both queued and run in order, so 6 remains. The timing value 0x12345
            // keeps its low 16 bits, 0x2345.
            EXPECT_EQ(d.tdc_params.common_shift, 6);
            EXPECT_EQ(d.tdc_params.channel_shifts[count - 1], -3);
            EXPECT_EQ(d.tdc_params.rw_values[7], 0x2345);

            ASSERT_TRUE(lib.run_on_library_thread([&] {
                // first and channel are reused and now count two successes, so outcome() would
                // read "called 2 times". They serve just as sinks here.
                lib.channels->configCommonShift(8, first);
                lib.channels->configChannelShift(count - 1, 2, channel);
            }));
            EXPECT_EQ(d.tdc_params.common_shift, 6);
            // The start is refused because the second measurement still runs, yet the queue is
            // applied before the exception leaves: 6 becomes 8 and -3 becomes 2.
            EXPECT_THROW(d.StartExposure(10), error::NotReady);
            EXPECT_EQ(d.tdc_params.common_shift, 8);
            EXPECT_EQ(d.tdc_params.channel_shifts[count - 1], 2);
            std::optional<int> seen;
            ASSERT_TRUE(lib.run_on_library_thread([&] {
                Result<int> r;
                lib.channels->configChannelShift(count - 1, r);
                seen = r.value;
            }));
            EXPECT_EQ(seen, 2);
            // Ends the second measurement so that the device is idle when it is released.
            fpga->script_fifo(one_exposure(), true);
            ASSERT_TRUE(eventually([&] { return d.GetStatus() == 1; }));
            EXPECT_TRUE(rig.release());
        },
        HasSubstr("ExtLibAccess activated\n"));
}

// With control:DebugLevel 2 every start reads the configuration again and writes the channel
// masks back to the chips while the library's thread reads and changes them: the masks stay in
// place, each byte stored whole, and the library's activation survives the starts.
TEST(ExtLibAccessDeviceThreads, ChannelMasksBesideStartsThatReadTheConfigurationAgain) {
    in_child(
        kFullLibrary,
        [] {
            FakeExtLibState& lib = fake_library();
            DeviceRig rig;
            auto fpga = std::make_shared<fake::FakeFpga>();
            BoardOpener opener = i2c_board(rig, fpga);
            rig.set("control:export_ChannelShifts", "1");
            rig.set("control:DebugLevel", "2");
            std::string text;
            ASSERT_EQ(rig.build(opener, &text), 0) << text;
            ASSERT_NE(lib.channels, nullptr);
            CDLD& d = *rig.dld;
            // Kept to compare after the starts. If reading the configuration replaced the buffer,
            // the library's thread could be using the old one at that moment.
            const std::uint8_t* const masks = d.tdc_params.channel_masks.data();

            std::atomic<bool> stop{false};
            std::atomic<unsigned> reads{0};
            bool ran = false;
            // run_on_library_thread blocks until the job ends, and this job loops until stop is
            // set. It therefore needs a thread of its own, leaving this one free to start
            // measurements.
            std::thread library([&] {
                ran = lib.run_on_library_thread([&] {
                    while (!stop.load()) {
                        Result<bool> active;
                        Status on;
                        lib.channels->configActivateTdcChannel(9, on);
                        lib.channels->configIsActivated(9, active);
                        ++reads;
                    }
                });
            });
            // Waits for the first pass of the loop, so that the starts really overlap with the
            // library's calls.
            bool measured = eventually([&] { return reads.load() > 0; });
            // Failures are gathered in measured instead of asserted: an ASSERT would return with
            // the thread still joinable, and destroying it then ends the process.
            for (int k = 0; measured && k < 50; ++k) {
                measured = d.StartExposure(1000) == 0;
                fpga->script_fifo(one_exposure(), true);  // the measurement ends
                measured = measured && eventually([&] { return d.GetStatus() == 1; });
            }
            // Must come before the join, which would otherwise wait for ever. The join also makes
            // the plain bool ran readable here without a race.
            stop = true;
            library.join();
            EXPECT_TRUE(measured);
            EXPECT_TRUE(ran);
            EXPECT_EQ(d.tdc_params.channel_masks.data(), masks);
            EXPECT_NE(d.tdc_params.channel_masks.at(1) & 0x02, 0);
            EXPECT_TRUE(rig.release());
        },
        HasSubstr("ExtLibAccess activated\n"));
}

}  // namespace
