#pragma once
// For tests that drive a device through the public header: the completion reasons the
// callback thread delivers, and a device handle released when a failed assertion leaves.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capture.h"
#include "support/wait.h"
#include "ztTDC.h"
#ifdef ZT_HAVE_FP_STANDIN
#include "fp_control.h"
#endif

namespace capitest {

struct Completions {
    static void cb(void* priv, int reason) {
        auto* c = static_cast<Completions*>(priv);
        {
            std::lock_guard<std::mutex> l(c->m);
            c->reasons.push_back(reason);
        }
        c->cv.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, testwait::kHang, [&] { return reasons.size() >= n; });
    }
    std::vector<int> get() {
        std::lock_guard<std::mutex> l(m);
        return reasons;
    }
    int last() {
        std::lock_guard<std::mutex> l(m);
        return reasons.empty() ? 0 : reasons.back();
    }
    mt2::EndingMutex m;
    std::condition_variable cv;
    std::vector<int> reasons;
};

struct Handle {
    explicit Handle(int d) : dd(d) {}
    ~Handle() {
        if (dd >= 0) zt_tdc_deinit2(dd);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    int release() {
        const int rc = zt_tdc_deinit2(dd);
        dd = -1;
        return rc;
    }
    int dd;
};

// A user callback pipe of device `dd` that calls the static members of `t` named for the
// callbacks: som (start of measure), eom (end of measure), tdc (TDC events) and dld (DLD
// events), those it has; its answer.
template <class T>
int open_callbacks(int dd, T& t) {
    zt_pipe_callbacks cbs{};
    cbs.priv = &t;
    if constexpr (requires { &T::som; }) cbs.start_of_measure = &T::som;
    if constexpr (requires { &T::eom; }) cbs.end_of_measure = &T::eom;
    if constexpr (requires { &T::tdc; }) cbs.tdc_event = &T::tdc;
    if constexpr (requires { &T::dld; }) cbs.dld_event = &T::dld;
    zt_pipe_callback_params_t params{&cbs};
    return zt_pipe_open2(dd, USER_CALLBACKS, &params);
}

// The public header's text, for tests that check a table of theirs covers its exports.
inline std::string public_header_text() {
    std::ifstream in(std::string(ZT_SOURCE_DIR) + "/include/ztTDC.h");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The comment of the public header that documents `name`: the last one before its declaration
// (declarations grouped under one comment share it); empty when the header has none.
inline std::string header_comment_of(const std::string& name) {
    const std::string header = public_header_text();
    const std::string call = " " + name + "(";
    std::size_t decl = header.find(call);
    // The name followed by "(" on a line of its declaration, not in another export's comment.
    auto declares = [&](std::size_t at) { return header.compare(header.rfind('\n', at) + 1, 6, "ZT_API") == 0; };
    while (decl != std::string::npos && !declares(decl)) decl = header.find(call, decl + 1);
    if (decl == std::string::npos) return "";
    const std::size_t end = header.rfind("*/", decl);
    const std::size_t begin = end == std::string::npos ? std::string::npos : header.rfind("/*", end);
    return begin == std::string::npos ? "" : header.substr(begin, end + 2 - begin);
}

// Writes the ini file of a simulated TDC device replaying `sim_file` into `dir` and answers its
// path; `control` adds lines to its control section.
inline std::string simulated_tdc_ini(const testcap::TempDir& dir, const std::string& sim_file,
                                     const std::string& control = "") {
    dir.write("device.ini", "[device]\ndev_count=1\ndet_type=TDC\n[control]\nSimulation=YES\n"
                            "ReaderPipeSize=1048576\n" +
                                control + "[TDC]\nSimulationDataFile=" + sim_file + "\n");
    return dir.file("device.ini");
}

// A TDC histogram pipe of `bins` 32-bit bins over every channel.
inline int histogram_pipe(int dd, unsigned bins) {
    zt_pipe_tdc_histo_params_t p{};
    p.bitsize = BS32;
    p.channel = 0xFFFFFFFFu;
    p.size = bins;
    return zt_pipe_open2(dd, TDC_HISTO, &p);
}

#ifdef ZT_HAVE_FP_STANDIN
// One virtual TDC board without GPX chips, named `serial`, whose reads wait a little so a test
// can act while a measurement runs; answers the ini file (written into `dir`) that opens it.
inline std::string virtual_tdc_board(const testcap::TempDir& dir, const char* serial) {
    fpsim_reset();
    fpsim_add_board(serial, 0);
    fpsim_set_read_wait_ms(2);
    dir.write("board.ini", std::string("[device]\ndev_count=1\ndet_type=TDC\ndev_class=6\nsn=") + serial +
                               "\n[control]\nReaderPipeSize=1048576\n[TDC]\nGpxCount=0\n");
    return dir.file("board.ini");
}
#endif

}  // namespace capitest
