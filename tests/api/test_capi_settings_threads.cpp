// Settings and read-backs beside measurements, and releases beside the device's own callbacks
// calling exports, all through the public header. Run under the thread sanitizer these show
// any field that a user's call writes while the decoding thread reads it, and any export that
// runs on a device a release is tearing down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/capture.h"
#include "support/sim_device.h"
#include "support/stream_gen.h"
#include "support/wait.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using capitest::SimDevice;
using capitest::exposure_file;
using testcap::TempDir;

constexpr int kRounds = 20;

// Starts a 10 ms measurement and waits for its completion (the n-th of `done`).
bool measure_once(int dd, Completions& done, std::size_t n) {
    return zt_tdc_start_measure2(dd, 10) == 0 && done.wait_for(n);
}

// Runs `call` over and over on a second thread while `rounds` measurements run on this one;
// answers the calls' answers that are not in `allowed`, and whether every measurement ended.
struct Beside {
    std::vector<int> unexpected;
    bool measured = true;
    unsigned calls = 0;
};
Beside call_beside_measurements(int dd, Completions& done, const std::function<int()>& call,
                                const std::vector<int>& allowed) {
    Beside b;
    std::atomic<bool> stop{false};
    mt2::EndingMutex m;
    std::thread caller([&] {
        while (!stop.load()) {
            const int rc = call();
            std::lock_guard<std::mutex> l(m);
            ++b.calls;
            bool ok = false;
            for (int a : allowed) ok = ok || a == rc;
            if (!ok && b.unexpected.size() < 8) b.unexpected.push_back(rc);
        }
    });
    const std::size_t before = done.get().size();
    for (int r = 1; r <= kRounds && b.measured; ++r) b.measured = measure_once(dd, done, before + r);
    stop = true;
    caller.join();
    return b;
}

// ---------------------------------------------------------------------------------------------
// Settings and read-backs beside the decoding thread

// The status turns idle before the decoding thread has finished the measurement's last blocks
// (here, many words follow the exposure's end): a scanner set-up right then must not change
// what those words are decoded with.
TEST(CapiSettingsThreads, FlimScannerSetAsSoonAsTheStatusSaysIdle) {
    streamgen::StreamBuilder s;
    s.begin();
    for (unsigned k = 0; k < 2000; ++k) s.data(capitest::hit(k % 4, (k * 37u) % 300u));
    s.end();
    for (unsigned k = 0; k < 60000; ++k) s.data(capitest::hit(k % 4, k % 256));
    SimDevice sim(s.hex_text());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    ASSERT_GE(capitest::histogram_pipe(h.dd, 256), 0);
    for (int r = 1; r <= kRounds; ++r) {
        SCOPED_TRACE(r);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
        int status = 0;
        ASSERT_TRUE(testwait::eventually([&] { return zt_tdc_get_status2(h.dd, &status) == 0 && status == 1; }));
        EXPECT_EQ(zt_tdc_set_flim_scanner2(h.dd, 0, 16, 16, 0, 2, nullptr), 0);
        ASSERT_TRUE(done.wait_for(static_cast<std::size_t>(r)));
    }
    EXPECT_EQ(h.release(), 0);
}

TEST(CapiSettingsThreads, ModuloReadBackBesideMeasurements) {
    SimDevice sim(exposure_file());
    Handle h(zt_tdc_init_inifile(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    ASSERT_GE(capitest::histogram_pipe(h.dd, 256), 0);
    unsigned modulo = 0;
    const Beside b = call_beside_measurements(h.dd, done, [&] { return zt_tdc_get_modulo2(h.dd, &modulo); }, {0});
    EXPECT_TRUE(b.measured);
    EXPECT_TRUE(b.unexpected.empty()) << b.unexpected.front();
    EXPECT_GT(b.calls, 0u);
    EXPECT_EQ(h.release(), 0);
}

// While idle the read-back runs the start-period set-up, which puts back the configured modulo
// in place of one set; during a measurement it answers the modulo in effect and stores nothing.
TEST(CapiSettingsThreads, ModuloReadBackRecomputesOnlyWhileIdle) {
    TempDir dir;
    dir.write("sim.txt", capitest::hits_only_file());
    dir.write("device.ini", "[device]\ndev_count=1\ndet_type=TDC\n[control]\nSimulation=YES\n"
                            "ReaderPipeSize=1048576\n[TDC]\nSimulationDataFile=" + dir.file("sim.txt") +
                                "\nExt_Gpx_Start=YES\nModulo=7\n");
    Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    ASSERT_GE(h.dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    unsigned modulo = 0;
    ASSERT_EQ(zt_tdc_get_modulo2(h.dd, &modulo), 0);
    EXPECT_EQ(modulo, 7u);
    ASSERT_EQ(zt_tdc_set_modulo2(h.dd, 5), 0);
    ASSERT_EQ(zt_tdc_get_modulo2(h.dd, &modulo), 0);
    EXPECT_EQ(modulo, 7u);

    ASSERT_EQ(zt_tdc_start_measure2(h.dd, -1), 0);  // runs until interrupted
    ASSERT_EQ(zt_tdc_set_modulo2(h.dd, 5), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(zt_tdc_get_modulo2(h.dd, &modulo), 0);
        EXPECT_EQ(modulo, 5u);
    }
    ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
    ASSERT_TRUE(done.wait_for(1));
    ASSERT_EQ(zt_tdc_get_modulo2(h.dd, &modulo), 0);
    EXPECT_EQ(modulo, 7u);
    EXPECT_EQ(zt_tdc_get_modulo2(h.dd, nullptr), -51);
    EXPECT_EQ(h.release(), 0);
}

// The legacy event count is read while the decoding thread fills the legacy buffer and resets
// its count at each exposure begin.
TEST(CapiSettingsThreads, LegacyEventsCountBesideMeasurements) {
    SimDevice sim(exposure_file());
    const int dd = zt_tdc_init(sim.ini().c_str());
    ASSERT_GE(dd, 0);
    Handle h(dd);
    void* buffer = nullptr;
    ASSERT_EQ(zt_tdc_alloc_buffer(1 << 20, &buffer), 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    int count = 0;
    const Beside b = call_beside_measurements(dd, done, [&] { return zt_tdc_get_events_count(&count); }, {0});
    EXPECT_TRUE(b.measured);
    EXPECT_TRUE(b.unexpected.empty()) << b.unexpected.front();
    // After the last exposure: its begin word, its hits and its end's words.
    ASSERT_EQ(zt_tdc_get_events_count(&count), 0);
    EXPECT_GE(count, 2000);
    EXPECT_EQ(h.release(), 0);
}

// A delay-line device decodes with the binning it is given between measurements; one given
// while it measures applies to the exposures that begin after it.
TEST(CapiSettingsThreads, HardwareBinningBesideMeasurements) {
    TempDir dir;
    dir.write("sim.txt", exposure_file());
    dir.write("device.ini", "[device]\ndev_count=1\ndet_type=2DDLD\n[control]\nSimulation=YES\n"
                            "ReaderPipeSize=1048576\n[TDC]\nSimulationDataFile=" + dir.file("sim.txt") + "\n");
    Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    ASSERT_GE(h.dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    zt_pipe_dld_image_xy_params_t image{};
    image.bitsize = BS32;
    image.binning = {1, 1, 1};
    image.roi.size = {64, 64, 1ull << 30};
    ASSERT_GE(zt_pipe_open2(h.dd, DLD_IMAGE_XY, &image), 0);
    unsigned k = 0;
    const Beside b = call_beside_measurements(h.dd, done, [&] {
        const zt3du_t bin{k % 3, (k + 1) % 3, k % 2};
        ++k;
        return zt_dld_set_hardware_binning(h.dd, &bin);
    }, {0});
    EXPECT_TRUE(b.measured);
    EXPECT_TRUE(b.unexpected.empty()) << b.unexpected.front();
    EXPECT_EQ(h.release(), 0);
}

// A callback of one device allocates the legacy event buffer of the default device while the
// application sets the default device up for FLIM: the allocation is refused (-11) before it
// reads anything of the default device, whose type the set-up changes meanwhile.
TEST(CapiSettingsThreads, LegacyBufferRefusedInACallbackBesideAFlimSetUp) {
    SimDevice legacy_sim(exposure_file());
    SimDevice other_sim(exposure_file());
    struct Allocations {
        std::atomic<unsigned> calls{0};
        mt2::EndingMutex m;
        std::vector<int> unexpected;
        void run() {
            static void* buf = nullptr;
            for (const int rc : {zt_tdc_alloc_buffer(16, &buf), zt_tdc_alloc_buffer_v(64, &buf)}) {
                std::lock_guard<std::mutex> l(m);
                if (rc != -11 && unexpected.size() < 8) unexpected.push_back(rc);
            }
            calls.fetch_add(1);
        }
    } allocations;
    zt_pipe_buf_callbacks_params_t params{};
    params.priv = &allocations;
    params.data = [](void* p, const zt_pipe_buf_callback_data_t*) { static_cast<Allocations*>(p)->run(); };
    params.field_mask = ZT_BUF_FIELD_CHANNEL;
    params.max_buffered_data_len = 1;  // a callback per event
    Handle legacy(zt_tdc_init(legacy_sim.ini().c_str()));
    ASSERT_GE(legacy.dd, 0);
    Handle other(zt_tdc_init_inifile(other_sim.ini().c_str()));
    ASSERT_GE(other.dd, 0);
    ASSERT_GE(zt_pipe_open2(other.dd, BUFFERED_DATA_CALLBACKS, &params), 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(other.dd, &done, &Completions::cb), 0);
    // Set-ups over and over, on a thread of their own, until the other device's measurement
    // (its stream's one exposure) has completed.
    std::vector<int> flim_answers;
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        while (!stop.load()) {
            const int rc = zt_tdc_set_flim_scanner2(legacy.dd, 0, 16, 16, 0, 2, nullptr);
            if (rc != 0 && flim_answers.size() < 8) flim_answers.push_back(rc);
        }
    });
    EXPECT_EQ(zt_tdc_start_measure2(other.dd, 100000), 0);
    EXPECT_TRUE(done.wait_for(1));
    stop = true;
    setter.join();
    EXPECT_GT(allocations.calls.load(), 1000u);
    EXPECT_EQ(other.release(), 0);
    EXPECT_EQ(flim_answers, std::vector<int>{});
    std::lock_guard<std::mutex> l(allocations.m);
    EXPECT_EQ(allocations.unexpected, std::vector<int>{});
}

// ---------------------------------------------------------------------------------------------
// A release while the device's own callbacks call exports

// Calls its export from every callback of one kind, counting the calls.
struct Caller {
    int dd = -1;
    int (*call)(int) = nullptr;
    std::atomic<unsigned> calls{0};
    void run() {
        call(dd);
        calls.fetch_add(1);
    }
    // The completion callback: calls, then starts the next measurement (-10 once released).
    static void on_complete(void* p, int) {
        auto* c = static_cast<Caller*>(p);
        c->run();
        zt_tdc_start_measure2(c->dd, 10);
    }
    static Caller* current;
};
Caller* Caller::current = nullptr;

// One export a callback calls over and over on its own device. The release waits for `before`
// calls: one for a call that ends the measurement, after which a fill or buffered-data
// callback may not come again.
struct CallbackCall {
    const char* name;
    int (*call)(int dd);
    unsigned before = 3;
};

const std::vector<CallbackCall>& callback_calls() {
    static void* buf = nullptr;
    static int status = 0;
    static unsigned modulo = 0;
    static double binsize = 0;
    static zt_tdc_format format;
    static unsigned char bytes[64];
    static const std::vector<CallbackCall> calls = {
        {"zt_tdc_get_status2", [](int dd) { return zt_tdc_get_status2(dd, &status); }},
        {"zt_tdc_alloc_buffer", [](int) { return zt_tdc_alloc_buffer(16, &buf); }},
        {"zt_tdc_open_pipe", [](int) { return zt_tdc_open_pipe(4096); }},
        {"zt_tdc_set_complete_callback2",
         [](int dd) { return zt_tdc_set_complete_callback2(dd, Caller::current, &Caller::on_complete); }},
        {"zt_tdc_get_modulo2", [](int dd) { return zt_tdc_get_modulo2(dd, &modulo); }},
        {"zt_tdc_get_binsize2", [](int dd) { return zt_tdc_get_binsize2(dd, &binsize); }},
        {"zt_tdc_get_format2", [](int dd) { return zt_tdc_get_format2(dd, &format); }},
        {"zt_pipe_read2", [](int dd) { return zt_pipe_read2(dd, 0, &buf, 1); }},
        {"zt_tdc_pipe_read2", [](int dd) { return static_cast<int>(zt_tdc_pipe_read2(dd, bytes, sizeof bytes, 1)); }},
        {"zt_tdc_interrupt2", [](int dd) { return zt_tdc_interrupt2(dd); }, 1},
        {"zt_tdc_start_measure2", [](int dd) { return zt_tdc_start_measure2(dd, 10); }},
    };
    return calls;
}


enum class Kind { Completion, BufferedData, Fill };

const char* kind_name(Kind k) {
    switch (k) {
    case Kind::Completion: return " (completion)";
    case Kind::BufferedData: return " (buffered data)";
    case Kind::Fill: return " (stream fill)";
    }
    return "?";
}

// The release runs while callbacks of the device call `row` on it: from the completion callback
// (whose measurement the callback starts again), from a buffered-data callback or from a fill
// callback of the event stream.
void release_beside(const CallbackCall& row, Kind kind) {
    SCOPED_TRACE(std::string(row.name) + kind_name(kind));
    SimDevice sim(exposure_file());
    // Declared before the device: the records outlive it.
    Caller caller;
    zt_pipe_buf_callbacks_params_t params{};
    zt_PipeCbf fill{};
    // The legacy default device, so that the calls without a handle reach it too.
    Handle h(zt_tdc_init(sim.ini().c_str()));
    ASSERT_GE(h.dd, 0);
    caller.dd = h.dd;
    caller.call = row.call;
    Caller::current = &caller;
    if (kind == Kind::Completion) {
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &caller, &Caller::on_complete), 0);
    } else if (kind == Kind::Fill) {
        // Far smaller than an exposure: full at once, then every write calls the second record.
        fill = {[](void* p) { static_cast<Caller*>(p)->run(); }, &caller};
        ASSERT_EQ(zt_tdc_pipe_open2(h.dd, 256, &fill, &fill), 0);
    } else {
        params.priv = &caller;
        params.data = [](void* p, const zt_pipe_buf_callback_data_t*) { static_cast<Caller*>(p)->run(); };
        params.end_of_measure = [](void* p) {
            static_cast<Caller*>(p)->run();
            return true;
        };
        params.field_mask = ZT_BUF_FIELD_CHANNEL;
        params.max_buffered_data_len = 64;
        ASSERT_GE(zt_pipe_open2(h.dd, BUFFERED_DATA_CALLBACKS, &params), 0);
    }
    ASSERT_EQ(zt_tdc_start_measure2(h.dd, kind == Kind::Completion ? 10 : 100000), 0);
    ASSERT_TRUE(testwait::eventually([&] { return caller.calls.load() >= row.before; }))
        << caller.calls.load() << " calls";
    std::future<int> released = std::async(std::launch::async, [&] { return h.release(); });
    ASSERT_EQ(released.wait_for(testwait::kHang), std::future_status::ready);
    EXPECT_EQ(released.get(), 0);
}

TEST(CapiReleaseBesideCallbacksThreads, EveryCallOfACallbackFinishesBeforeItsDeviceIsTornDown) {
    for (const CallbackCall& row : callback_calls())
        for (Kind kind : {Kind::Completion, Kind::BufferedData, Kind::Fill}) release_beside(row, kind);
}

}  // namespace
