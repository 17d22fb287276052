// The loader of device-class modules and its proxies, driven through fake modules
// (tests/devclass/fake_module.cpp): class 90 has no version, 91 no table, 92 the index table
// only (0.1.5), 93 index and handle tables, 94 all three tables, 95 a handle table whose init
// always answers -10.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/Exception.h"
#include "device/FPGA.h"
#include "device/FpgaProxy.h"
#include "device/Library.h"
#include "api/Log.h"
#include "devclass/fake_module_state.h"

namespace {

constexpr int kNoVersion = 90, kNoTable = 91, kIndexOnly = 92, kIndexAndHandle = 93, kAllTables = 94,
              kInitFails = 95;

class FpgaLoader : public ::testing::Test {
protected:
    // The fakes' state outlives a module's unloading, so settings of an earlier test would
    // otherwise leak into this one. A new fake class outside 90 to 95 needs this range widened.
    void SetUp() override {
        for (int c = 90; c <= 95; ++c) fakemod_reset(c);
    }
    // Hands out a reference: tests write to it to script the fake and read its counters from it,
    // even after the module is unloaded.
    static FakeModuleState& st(int c) { return *fakemod_state(c); }
    // The serial and firmware name given here are expected again in last_serial, last_firmware and
    // the log lines.
    static std::unique_ptr<CFPGA> create(int c) { return CFPGA::create(c, "SN-1", "fw.bit"); }
    // RTLD_NOLOAD finds a library without loading it, but a hit still adds a reference, which
    // dlclose gives back so that asking does not keep the module in memory.
    static bool loaded(int c) {
        const std::string name = "libztDeviceClass" + std::to_string(c) + ".so";
        void* h = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (h) dlclose(h);
        return h != nullptr;
    }
};

// Runs f and answers the Exception it raised (code and text); fails when none.
struct Raised {
    int code = 0;
    std::string text;
};
// When f raises nothing, the failure is recorded without ending the test, and the caller goes on
// with code 0 and an empty text. Exceptions of other types are not caught here.
Raised raised(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return {e.code(), e.what()};
    }
    ADD_FAILURE() << "nothing raised";
    return {};
}

// The richest table decides: 93 exports the index table too and still gets FpgaProxy1, and 94,
// which has all three, gets FpgaProxy2.
TEST_F(FpgaLoader, ProxyFollowsTheTablesTheModuleExports) {
    auto p = create(kIndexOnly);
    EXPECT_NE(dynamic_cast<FpgaProxy*>(p.get()), nullptr);
    p = create(kIndexAndHandle);
    EXPECT_NE(dynamic_cast<FpgaProxy1*>(p.get()), nullptr);
    p = create(kAllTables);
    EXPECT_NE(dynamic_cast<FpgaProxy2*>(p.get()), nullptr);
    EXPECT_TRUE(p->initialized);
    EXPECT_EQ(st(kAllTables).last_serial, "SN-1");
    EXPECT_EQ(st(kAllTables).last_firmware, "fw.bit");
}

struct VersionCase {
    int module;
    // Printed as v[0].v[1].v[2] in the refusal. Signed, so that negative parts can be tried.
    int v[3];
    const char* refusal;  // null: accepted
};

// The first number must be 0: 1.0.0 is refused although it is above the minimum. Within 0.x the
// index proxy takes 0.1.0 and up and the other two 0.2.0 and up, so 0.1.5 passes for module 92 and
// is refused for 93 and 94. A negative last part, as in 0.2.-1, counts as below the minimum.
TEST_F(FpgaLoader, VersionGateOfEachProxy) {
    const VersionCase cases[] = {
        {kIndexOnly, {0, 3, 3}, nullptr},
        {kIndexOnly, {0, 2, 0}, nullptr},
        {kIndexOnly, {0, 1, 5}, nullptr},
        {kIndexOnly, {0, 1, 0}, nullptr},
        {kIndexOnly, {0, 1, -1}, "src/FpgaProxy[140]: library version [0.1.-1] is not supported. please use >= v0.1.0 device modules"},
        {kIndexOnly, {0, 0, 9}, "src/FpgaProxy[140]: library version [0.0.9] is not supported. please use >= v0.1.0 device modules"},
        {kIndexOnly, {1, 0, 0}, "src/FpgaProxy[140]: library version [1.0.0] is not supported. please use >= v0.1.0 device modules"},
        {kIndexAndHandle, {0, 3, 3}, nullptr},
        {kIndexAndHandle, {0, 2, 0}, nullptr},
        {kIndexAndHandle, {0, 1, 5}, "src/FpgaProxy1[140]: library version [0.1.5] is not supported. please use >= v0.2.0 device modules"},
        {kIndexAndHandle, {0, 2, -1}, "src/FpgaProxy1[140]: library version [0.2.-1] is not supported. please use >= v0.2.0 device modules"},
        {kIndexAndHandle, {1, 0, 0}, "src/FpgaProxy1[140]: library version [1.0.0] is not supported. please use >= v0.2.0 device modules"},
        {kAllTables, {0, 3, 3}, nullptr},
        {kAllTables, {0, 2, 0}, nullptr},
        {kAllTables, {0, 1, 5}, "src/FpgaProxy2[133]: library version [0.1.5] is not supported. please use >= v0.2.0 device modules"},
        {kAllTables, {1, 3, 3}, "src/FpgaProxy2[133]: library version [1.3.3] is not supported. please use >= v0.2.0 device modules"},
        {kAllTables, {-1, 3, 3}, "src/FpgaProxy2[133]: library version [-1.3.3] is not supported. please use >= v0.2.0 device modules"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.module) + " v" + std::to_string(c.v[0]) + "." + std::to_string(c.v[1]) +
                     "." + std::to_string(c.v[2]));
        // Several cases use the same module, so the version and the init count of the case before
        // must be cleared.
        fakemod_reset(c.module);
        st(c.module).version_set = true;
        for (int i = 0; i < 3; ++i) st(c.module).version[i] = c.v[i];
        if (c.refusal == nullptr) {
            // The proxy is a temporary that dies at the end of this statement, so its device is
            // closed before the next case resets the fake.
            EXPECT_NE(create(c.module), nullptr);
            continue;
        }
        const Raised r = raised([&] { create(c.module); });
        EXPECT_EQ(r.code, -13);
        EXPECT_EQ(r.text, c.refusal);
        EXPECT_EQ(st(c.module).inits, 0);  // refused before the board is touched
        EXPECT_FALSE(loaded(c.module));    // and nothing keeps the module
    }
}

TEST_F(FpgaLoader, MissingModuleOrExportsAreLoadErrors) {
    Raised r = raised([] { CFPGA::create(77, "SN", "fw"); });
    // The factory reports a missing library as -12, while the Library constructor used directly
    // raises -96 with the same opening text.
    EXPECT_EQ(r.code, -12);
    // rfind with position 0 is a starts-with test. What follows the line break is the dynamic
    // loader's own wording, which differs between systems, so it is just required to be non-empty.
    EXPECT_EQ(r.text.rfind("src/Library[23]: Could not load library ztDeviceClass77\n", 0), 0u) << r.text;
    EXPECT_GT(r.text.size(), std::string("src/Library[23]: Could not load library ztDeviceClass77\n").size());

    // The version is needed before a table is chosen, so this module fails on its version text and
    // the next one on its table.
    r = raised([] { create(kNoVersion); });
    EXPECT_EQ(r.code, -12);
    EXPECT_EQ(r.text, "src/FpgaProxy[130]: Could not get version string of library");

    r = raised([] { create(kNoTable); });
    EXPECT_EQ(r.code, -12);
    EXPECT_EQ(r.text, "src/FpgaProxy[150]: could not get fpga iface from the library");
}

TEST_F(FpgaLoader, LibraryRaisesNoLibraryWithTheLoadersReason) {
    const Raised r = raised([] { Library lib("ztNoSuchThing"); });
    EXPECT_EQ(r.code, -96);
    EXPECT_EQ(r.text.rfind("src/Library[23]: Could not load library ztNoSuchThing\n", 0), 0u) << r.text;
    Library lib("ztDeviceClass92");
    // A symbol that is absent gives null instead of an exception, and that is how module 92 shows
    // it has no module_entry1.
    EXPECT_NE(lib.sym("module_version"), nullptr);
    EXPECT_EQ(lib.sym("module_entry1"), nullptr);
}

struct InitCase {
    int module;
    // What the fake's init answers; error below is the code the proxy raises for it.
    int init_code;
    int error;
    const char* text;
};

// The proxy decides both the code and the text. Failure of the index proxy is -14, of the others
// -98, and the module's own number survives just as words. The same -15 reads "selected status
// info not supported" through FpgaProxy2 and "unkown error" through the other two.
TEST_F(FpgaLoader, InitFailuresCarryTheModulesReason) {
    const InitCase cases[] = {
        {kIndexOnly, -10, -14, "src/FpgaProxy[158]: could not initialize module iface: device with a given serial is not found"},
        {kIndexOnly, -11, -14, "src/FpgaProxy[158]: could not initialize module iface: descriptor table is full. no device could be opened"},
        {kIndexOnly, -15, -14, "src/FpgaProxy[158]: could not initialize module iface: unkown error"},
        {kIndexOnly, -17, -14, "src/FpgaProxy[158]: could not initialize module iface: unkown error"},
        {kIndexAndHandle, -10, -98, "src/FpgaProxy1[158]: could not initialize module iface: device with a given serial is not found"},
        {kIndexAndHandle, -1, -98, "src/FpgaProxy1[158]: could not initialize module iface: unknown error"},
        {kIndexAndHandle, -15, -98, "src/FpgaProxy1[158]: could not initialize module iface: unkown error"},
        {kIndexAndHandle, -20, -98, "src/FpgaProxy1[158]: could not initialize module iface: connection to the device lost"},
        {kAllTables, -15, -98, "src/FpgaProxy2[150]: could not initialize module iface: selected status info not supported"},
        {kAllTables, -17, -98, "src/FpgaProxy2[150]: could not initialize module iface: unkown error"},
        {kAllTables, -21, -98, "src/FpgaProxy2[150]: could not initialize module iface: unkown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fakemod_reset(c.module);
        st(c.module).init_code = c.init_code;
        const Raised r = raised([&] { create(c.module); });
        EXPECT_EQ(r.code, c.error);
        // Compared letter for letter: -1 has an entry of its own, "unknown error", whereas codes
        // without an entry get "unkown error".
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(st(c.module).exits, 0);  // nothing was opened, nothing to close
        EXPECT_FALSE(loaded(c.module));
    }
    // A failure built into the module itself.
    const Raised r = raised([] { create(kInitFails); });
    EXPECT_EQ(r.code, -98);
    EXPECT_EQ(r.text, "src/FpgaProxy1[158]: could not initialize module iface: device with a given serial is not found");
}

TEST_F(FpgaLoader, ModuleCodeTextsCoverTheWholeTable) {
    const char* texts[] = {"unknown error",
                           "entity is not initialized",
                           "fpga init stage1 failed",
                           "fpga init stage2 failed",
                           "fpga init stage3 failed",
                           "fpga reset failed",
                           "could not write fpga register",
                           "could not read fpga register",
                           "device is already open",
                           "device with a given serial is not found",
                           "descriptor table is full. no device could be opened",
                           "communication timeout",
                           "low level library 1",
                           "low level library 2"};
    // Entry i belongs to code -1 - i: i = 0 is -1, i = 9 is -10 (serial not found) and i = 13 is
    // -14. Inserting a text in the middle would shift all codes after it.
    for (int i = 0; i < 14; ++i) EXPECT_STREQ(fpga::module_code_text(-1 - i, false), texts[i]);
    // -20 lies apart from the run -1 to -14 and so is checked on its own.
    EXPECT_STREQ(fpga::module_code_text(-20, false), "connection to the device lost");
    // Gaps, far-out codes, zero and positive values all fall back to the same text instead of
    // reading past the table.
    for (int code : {-16, -19, -21, -1000, 0, 3}) EXPECT_STREQ(fpga::module_code_text(code, true), "unkown error");
}

// Here the module's init succeeded and the device is open when the firmware step fails, so unlike
// the init failures above exactly one exit must follow before the module is unloaded.
TEST_F(FpgaLoader, FailedFpgaInitClosesTheDeviceAndUnloads) {
    const struct {
        int module;
        const char* text;
    } cases[] = {
        {kIndexOnly, "src/FpgaProxy[169]: Could not initialize fpga"},
        {kIndexAndHandle, "src/FpgaProxy1[168]: Could not initialize fpga"},
        {kAllTables, "src/FpgaProxy2[160]: Could not initialize fpga"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fakemod_reset(c.module);
        st(c.module).fpga_init_code = -4;
        // A recognisable index, so that the exit can be shown to name the device that init handed
        // out.
        st(c.module).next_index = 7;
        const Raised r = raised([&] { create(c.module); });
        EXPECT_EQ(r.code, -15);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(st(c.module).exits, 1);
        // Checked for the index table alone, where a device is named by its number.
        if (c.module == kIndexOnly) {
            EXPECT_EQ(st(c.module).last_exit_device, 7);
        }
        EXPECT_FALSE(loaded(c.module));
        // Equal counts show that each load was undone, with no reference left behind by the raised
        // exception.
        EXPECT_EQ(st(c.module).loads, st(c.module).unloads);
    }
}

TEST_F(FpgaLoader, DevicesOfOneClassShareOneLoad) {
    // The count is compared with its value at the start, so the test does not depend on it being
    // zero.
    const int loads0 = st(kIndexAndHandle).loads;
    auto a = create(kIndexAndHandle);
    auto b = create(kIndexAndHandle);
    EXPECT_EQ(st(kIndexAndHandle).loads, loads0 + 1);
    // Both calls answer the instance that a and b already hold. The temporaries end with the
    // statement and so do not keep the module loaded later.
    EXPECT_EQ(Library::create(kIndexAndHandle), Library::create(kIndexAndHandle));
    // Closing a device and unloading the module are separate: the first release gives one exit but
    // b still needs the code, and the second gives the other exit and the unload.
    a.reset();
    EXPECT_TRUE(loaded(kIndexAndHandle));
    EXPECT_EQ(st(kIndexAndHandle).exits, 1);
    b.reset();
    EXPECT_FALSE(loaded(kIndexAndHandle));
    EXPECT_EQ(st(kIndexAndHandle).unloads, st(kIndexAndHandle).loads);
    EXPECT_EQ(st(kIndexAndHandle).exits, 2);
    // Building the class again loads it anew.
    auto c = create(kIndexAndHandle);
    EXPECT_EQ(st(kIndexAndHandle).loads, loads0 + 2);
}

TEST_F(FpgaLoader, ReleasedProxyClosesItsDevice) {
    // Init will hand out index 3, and releasing the proxy must pass the same 3 to the module's
    // exit.
    st(kIndexOnly).next_index = 3;
    auto p = create(kIndexOnly);
    p.reset();
    EXPECT_EQ(st(kIndexOnly).exits, 1);
    EXPECT_EQ(st(kIndexOnly).last_exit_device, 3);
}

// Register and FIFO operations that every proxy offers alike.
TEST_F(FpgaLoader, RegisterAccessThroughEveryProxy) {
    for (int m : {kIndexOnly, kIndexAndHandle, kAllTables}) {
        SCOPED_TRACE(m);
        fakemod_reset(m);
        auto p = create(m);
        EXPECT_TRUE(p->SetRegister(5u, 0xDEADBEEFu));
        // The RegData overload must land in the same registers as the plain one: 4096 written to
        // register 10 comes back from GetTotalMemKb.
        EXPECT_TRUE(p->SetRegister(10u, Fpga_::RegData(4096)));
        // Starts with a value that is not expected, so a read that leaves v alone is noticed.
        unsigned v = 1;
        EXPECT_TRUE(p->GetRegister(5u, v));
        EXPECT_EQ(v, 0xDEADBEEFu);
        EXPECT_EQ(p->GetRegister(5u), 0xDEADBEEFu);
        EXPECT_EQ(p->GetTotalMemKb(), 4096u);

        // From here on the module reports failures. Each accessor shows them its own way: the
        // two-argument forms answer false, GetTotalMemKb answers 0, and the one-argument
        // GetRegister raises -90.
        st(m).reg_set_code = -7;
        EXPECT_FALSE(p->SetRegister(5u, 1u));
        st(m).reg_get_code = -8;
        v = 99;
        EXPECT_FALSE(p->GetRegister(5u, v));
        EXPECT_EQ(v, 0u);  // a failed read leaves 0, not the old value
        EXPECT_EQ(p->GetTotalMemKb(), 0u);
        const Raised r = raised([&] { p->GetRegister(5u); });
        EXPECT_EQ(r.code, -90);
        EXPECT_EQ(r.text, "src/FPGA[69]: Could not get fpga register");

        st(m).buffer_size = 8388608;
        EXPECT_EQ(p->GetRequiredBufferSize(), 8388608u);
        std::vector<unsigned char> buf(100);
        st(m).read_result = 64;
        EXPECT_EQ(p->ReadFromPipe(buf.data(), 100), 64);
        // Byte 63 is the last of the 64 the fake delivered, so the data went into the caller's
        // buffer.
        EXPECT_EQ(buf[63], 0xA5);
        st(m).read_result = -12;
        // A negative answer is passed on unchanged; callers can tell the module's code from a byte
        // count by its sign.
        EXPECT_EQ(p->ReadFromPipe(buf.data(), 100), -12);

        // true for a non-zero module answer, as the device core has always been told
        st(m).fpga_reset_code = 0;
        EXPECT_FALSE(p->ResetFPGA());
        st(m).fpga_reset_code = -6;
        EXPECT_TRUE(p->ResetFPGA());
        st(m).fpga_init_code = -3;
        // InitFPGA follows the same rule as ResetFPGA, so true here goes with the failing answer
        // -3.
        EXPECT_TRUE(p->InitFPGA("x.bit"));
        EXPECT_EQ(st(m).last_firmware, "x.bit");
    }
}

void count_cbf(void* priv, int code) { static_cast<std::vector<int>*>(priv)->push_back(code); }

TEST_F(FpgaLoader, CallbackRegistrationAndStatusPerProxy) {
    std::vector<int> codes;
    auto p0 = create(kIndexOnly);
    // -9000 is the index proxy's own answer, as its table offers no registration. The proxies with
    // a registration answer -1 or 0 below.
    EXPECT_EQ(p0->register_cbf(&codes, count_cbf, 0), -9000);
    EXPECT_EQ(p0->GetUsedMemKb(), 0u);

    auto p1 = create(kIndexAndHandle);
    // The last argument matters: 1 is refused with -1 and 0 is accepted.
    EXPECT_EQ(p1->register_cbf(&codes, count_cbf, 1), -1);
    EXPECT_EQ(p1->register_cbf(&codes, count_cbf, 0), 0);
    st(kIndexAndHandle).read_result = 8;
    st(kIndexAndHandle).read_fires_cbf = true;
    unsigned char buf[16];
    EXPECT_EQ(p1->ReadFromPipe(buf, sizeof buf), 8);
    // A single 4 shows that the accepted registration is the one in force and that the refused
    // ones added no calls.
    EXPECT_EQ(codes, std::vector<int>{4});
    // Set so that a proxy that did ask for the status would answer 77 instead of 0.
    st(kIndexAndHandle).status_value = 77;
    EXPECT_EQ(p1->GetUsedMemKb(), 0u);  // this proxy asks no status

    auto p2 = create(kAllTables);
    st(kAllTables).status_value = 1234;
    st(kAllTables).status_code = -15;  // the answer is not looked at
    EXPECT_EQ(p2->GetUsedMemKb(), 1234u);
    // GetStatus is reached through FpgaProxy2 itself, hence the cast; unlike GetUsedMemKb it hands
    // the module's code back along with the value.
    auto* proxy2 = dynamic_cast<FpgaProxy2*>(p2.get());
    ASSERT_NE(proxy2, nullptr);
    uint32_t out = 0;
    EXPECT_EQ(proxy2->GetStatus(0, &out), -15);
    EXPECT_EQ(out, 1234u);
}

TEST_F(FpgaLoader, EmptyOptionalSlotsAnswerMinusOne) {
    std::vector<int> codes;
    // Emptied before create, so the proxy finds the slot null no matter when it reads the table.
    // The proxy must still come up, since these slots are optional.
    st(kIndexAndHandle).null_register_cbf_slot = true;
    auto p1 = create(kIndexAndHandle);
    EXPECT_EQ(p1->register_cbf(&codes, count_cbf, 0), -1);

    st(kAllTables).null_register_cbf_slot = true;
    st(kAllTables).null_status_slot = true;
    st(kAllTables).status_value = 55;
    auto p2 = create(kAllTables);
    EXPECT_EQ(p2->register_cbf(&codes, count_cbf, 0), -1);
    // Must still be 9 afterwards: with no function to call, the output is left untouched.
    uint32_t out = 9;
    EXPECT_EQ(dynamic_cast<FpgaProxy2&>(*p2).GetStatus(0, &out), -1);
    EXPECT_EQ(out, 9u);
    // The 55 set above must not show through; without a status function the used memory is 0.
    EXPECT_EQ(p2->GetUsedMemKb(), 0u);
}

// The binding's log lines at level Debug. The log level is fixed once per process, so each
// child re-executes the test program rather than inheriting a log that an earlier test made.
TEST_F(FpgaLoader, BindingIsLoggedAtDebugLevel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passes when the child exits with 0 and its stderr matches the pattern. The ".*" in front of
    // each later line leaves room for whatever the log puts before its text, and the order of the
    // lines is part of the check.
    EXPECT_EXIT(
        {
            Log1::create_with_level(Log1::Level::Debug);
            create(kAllTables);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "fpga_factory: trying to load dev class 94 library\\.\\.\\.\n"
        ".*fpga_factory: \\.\\.\\.ok\n"
        ".*fpga_factory: trying to create fpgaproxy2\\.\\.\\.\n"
        ".*FpgaProxy2: trying to initialize module iface with \\[SN-1\\]\n"
        ".*FpgaProxy2: module iface initialized\n"
        ".*FpgaProxy2: trying to initialize fpga with \\[fw\\.bit\\]\n"
        ".*FpgaProxy2: fpga initialized\n"
        ".*fpga_factory: \\.\\.\\.ok\n");
    // The index proxy logs under the lower-case name "fpgaproxy", unlike FpgaProxy2 above, and a
    // pattern for log lines has to follow that.
    EXPECT_EXIT(
        {
            Log1::create_with_level(Log1::Level::Debug);
            create(kIndexOnly);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "fpgaproxy: trying to initialize module iface with \\[SN-1\\]\n");
}

TEST(FpgaLoaderThreads, ConcurrentRequestsForAClassShareOneModule) {
    // A plain TEST has no fixture to reset the fakes, so it is done here.
    fakemod_reset(kIndexAndHandle);
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    // One slot per thread, sized before the threads start, so they can store their results without
    // a lock.
    std::vector<std::shared_ptr<Library>> libs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Threads wait until all eight have arrived, so that the requests for the not yet
            // loaded class really meet.
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            libs[static_cast<size_t>(i)] = Library::create(kIndexAndHandle);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& l : libs) EXPECT_EQ(l, libs[0]);
    // Exactly the eight entries of libs own the library. A registry holding a counted reference of
    // its own would make it nine, and the module would never be unloaded.
    EXPECT_EQ(libs[0].use_count(), kThreads);
}

}  // namespace
