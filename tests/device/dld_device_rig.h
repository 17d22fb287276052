#pragma once
// A whole device core as the facade builds it: configuration, shared state block, a recording
// facade, the pipe registry; in simulation from a generated data file, or on a board given by
// the test (the FPGA register model, or a device-class module over the board stand-in).
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/Exception.h"
#include "common/EndingMutex.h"
#include "config/IConfiguration.h"
#include "device/DLD.h"
#include "device/DLDCommonData.h"
#include "support/capture.h"
#include "support/fake_fpga.h"
#include "support/wait.h"
#include "udps/BufferPipe.h"

namespace devtest {

using namespace std::chrono_literals;

// Threads of this process right now. A sanitizer runtime starts a helper thread of its own
// with the first thread the process creates; one is created and joined first, so that counts
// taken before and after a device are comparable.
inline int thread_count() {
    static const bool helper_started = (std::thread([] {}).join(), true);
    (void)helper_started;
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

using testwait::eventually;

struct FakeFacade : iDLDStateControl {
    void set_state_connection_lost() override { ++lost; }
    std::atomic<int> lost{0};
};

// Completion reasons as the user's callback receives them.
struct Reasons {
    static void cb(void* priv, int reason) {
        auto* r = static_cast<Reasons*>(priv);
        std::lock_guard<std::mutex> g(r->m);
        r->seen.push_back(reason);
    }
    std::vector<int> get() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
    bool wait_for(std::size_t n) {
        return eventually([&] { return get().size() >= n; });
    }
    mt2::EndingMutex m;
    std::vector<int> seen;
};

struct DeviceRig {
    // A small reader pipe unless the test asks for the configured size.
    explicit DeviceRig(bool small_pipe = true) {
        set("device:det_type", "TDC");
        set("TDC:GpxCount", "2");
        if (small_pipe) set("control:ReaderPipeSize", "1048576");
    }
    void set(const std::string& key, const std::string& value) { cfg.add_to_overrides(key, value); }

    // Simulation from the given stream text, written to a data file of the rig's own.
    void simulate(const std::string& hex_text) {
        dir.write("sim.txt", hex_text);
        set("control:Simulation", "1");
        set("TDC:SimulationDataFile", dir.file("sim.txt"));
    }

    // Builds the device core; answers the construction's error code, 0 on success.
    int build(const BoardOpener& open_board = {}, std::string* text = nullptr) {
        try {
            dld = std::make_unique<CDLD>(cfg, common, facade, pipes, 0, open_board);
        } catch (const Exception& e) {
            if (text) *text = e.what();
            return e.code();
        }
        dld->SetCompleteCallback(&reasons, &Reasons::cb);
        return 0;
    }
    // The teardown, which must complete.
    bool release() {
        auto done = std::async(std::launch::async, [this] { dld.reset(); });
        return done.wait_for(testwait::kHang) == std::future_status::ready;
    }

    int histogram(std::uint32_t bins) {
        zt_pipe_tdc_histo_params_t p{};
        p.bitsize = BS32;
        p.channel = 0xFFFFFFFFu;
        p.size = bins;
        return pipes.Add(TDC_HISTO, &p);
    }

    testcap::TempDir dir;
    IConfiguration cfg;
    DLDCommonData common;
    FakeFacade facade;
    BufferPipeList pipes;
    Reasons reasons;
    std::unique_ptr<CDLD> dld;
};

// A board over the FPGA register model: set up, GPX chips that reset and lock.
inline BoardOpener model_board(const std::shared_ptr<fake::FakeFpga>& fpga, std::vector<std::string>* opened = nullptr) {
    return [fpga, opened](int cls, const std::string& serial, const std::string& firmware) -> std::shared_ptr<CFPGA> {
        if (opened) *opened = {std::to_string(cls), serial, firmware};
        fpga->initialized = true;
        return fpga;
    };
}

}  // namespace devtest
