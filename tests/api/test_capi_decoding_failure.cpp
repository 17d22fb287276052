// A decoding that fails, seen from a user's program: a caller's allocator callback that throws
// std::bad_alloc when an exposure begins. The measurement under way completes with an Error
// line naming it, and the next measurement of the same device runs as if nothing had happened,
// on every pipeline.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/sim_device.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using capitest::SimSetup;
using testcap::TempDir;

constexpr int kTimeOut = -17;

// A caller's allocator that throws on the calls it is told to fail, as a C++ program's
// allocator does when memory runs out; the others get a buffer of its own, never freed
// while the device lives.
struct FailingAllocator {
    static int cb(void* priv, void** buf) {
        auto* a = static_cast<FailingAllocator*>(priv);
        std::lock_guard<std::mutex> l(a->m);
        if (a->fail_left > 0) {
            --a->fail_left;
            throw std::bad_alloc();
        }
        a->buffers.emplace_back(sizeof(statistics_t) / sizeof(std::uint64_t) + 1, 0);
        *buf = a->buffers.back().data();
        return 0;
    }
    std::mutex m;
    int fail_left = 0;
    std::vector<std::vector<std::uint64_t>> buffers;
};

struct Row {
    const char* det_type;
    int dp_type;
    std::vector<std::uint32_t> exposure;  // one exposure's words, new signs
};

// The buffers a pipe hands over until none comes within 300 ms.
int buffers_until_quiet(int dd, int pd) {
    int n = 0;
    for (;;) {
        void* buf = nullptr;
        const int rc = zt_pipe_read2(dd, pd, &buf, 300);
        if (rc == kTimeOut) return n;
        if (rc < 0) return -1000 + rc;
        ++n;
    }
}

// One device, two measurements of one exposure each; the first exposure's begin cannot
// allocate. Answers what the user saw, one line per measurement, and the log.
std::string two_measurements(const Row& row) {
    TempDir dir;
    SimSetup s;
    s.det_type = row.det_type;
    s.dp_type = row.dp_type;
    s.control = "Log1Level=ERROR\n";
    s.tdc = "NewSigns=YES\n";
    const std::string ini = capitest::write_sim(dir, s, row.exposure);
    // Before the device: its threads call both until it is released.
    FailingAllocator alloc;
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    if (h.dd < 0) return "init " + std::to_string(h.dd);
    zt_pipe_statistics_params_t p{};
    p.allocator_priv = &alloc;
    p.allocator_cb = &FailingAllocator::cb;
    const int pd = zt_pipe_open2(h.dd, STATISTICS, &p);
    if (pd < 0) return "pipe " + std::to_string(pd);
    zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb);
    std::string seen;
    for (std::size_t m = 1; m <= 2; ++m) {
        {
            std::lock_guard<std::mutex> l(alloc.m);
            alloc.fail_left = m == 1 ? 1 : 0;
        }
        const int rc = zt_tdc_start_measure2(h.dd, 100000);
        seen += "start " + std::to_string(rc);
        if (rc != 0) break;
        if (!done.wait_for(m)) {
            seen += ", no completion\n";
            zt_tdc_interrupt2(h.dd);
            break;
        }
        seen += ", completion " + std::to_string(done.last()) + ", " + std::to_string(buffers_until_quiet(h.dd, pd)) +
                " buffers\n";
    }
    return seen;
}

TEST(CapiDecodingFailureThreads, AThrowingAllocatorEndsItsMeasurementAndTheNextOneWorks) {
    const std::vector<std::uint32_t> tdc = {0xFFFFFFFC, 0x10000064, 0x00000065, 0xFFFFFFF0};
    const std::vector<std::uint32_t> camera = {0xFFFFFFFC, 0xFFFFFFF6, 1, 0xFFFFFFF7, 0x01020304,
                                               0xFFFFFFF9, 0xFFFFFFF8, 1, 0xFFFFFFF0};
    const Row rows[] = {
        {"TDC", 0, tdc},    {"TDC", 1, tdc},    {"2DDLD", 0, tdc},   {"2DDLD", 1, tdc},  {"2DDLD", 2, tdc},
        {"1DDLD", 0, tdc},  {"FLIM", 0, tdc},   {"SRM", 0, camera},  {"SRM", 1, camera}, {"2DDLDHR", 0, tdc},
        {"Counter1", 0, tdc},
    };
    // The log level is fixed once per process: each row runs in a fresh one, which writes what
    // the user saw after the log.
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.det_type << ", dpType " << row.dp_type);
        EXPECT_CHILD_STDERR_THAT(std::fputs(two_measurements(row).c_str(), stderr),
                                 testing::AllOf(testing::HasSubstr("(EE): dp_thread: measurement 1 ends on a decoding "
                                                                   "failure: std::bad_alloc\n"),
                                                testing::EndsWith("start 0, completion 1, 0 buffers\n"
                                                                  "start 0, completion 1, 1 buffers\n"),
                                                testing::Not(testing::HasSubstr("measurement 2"))));
    }
}

}  // namespace
