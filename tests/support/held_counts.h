#pragma once
// Events per exposure as a user's callbacks count them; the decoding holds in the start of
// measure of the exposure numbered hold_at (from 1) until the test releases it, so a test can
// interrupt a measurement at a known exposure.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "ztTDC.h"

namespace capitest {

struct HeldCounts {
    // How long the hold lasts at the most when no release comes: a hang's worth of time.
    explicit HeldCounts(std::chrono::milliseconds limit = std::chrono::seconds(60)) : hold_steps(limit.count() * 10) {}

    std::atomic<int> begins{0}, hold_at{0};
    std::atomic<bool> holding{false}, release{false};
    mt2::EndingMutex m;
    std::vector<std::uint64_t> counts;  // events per exposure

    static void som(void* p) {
        auto* s = static_cast<HeldCounts*>(p);
        {
            std::lock_guard<std::mutex> g(s->m);
            s->counts.push_back(0);
        }
        if (++s->begins != s->hold_at.load()) return;
        s->holding.store(true);
        // Until the test interrupts, or a hang's worth of time.
        for (long long k = 0; k < s->hold_steps && !s->release.load(); ++k)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        s->holding.store(false);
    }
    static void tdc(void* p, const zt_tdc_event_t*, std::uint64_t n) {
        auto* s = static_cast<HeldCounts*>(p);
        std::lock_guard<std::mutex> g(s->m);
        if (!s->counts.empty()) s->counts.back() += n;
    }
    int open(int dd) { return open_callbacks(dd, *this); }

private:
    const long long hold_steps;  // of 100 µs
};

}  // namespace capitest
