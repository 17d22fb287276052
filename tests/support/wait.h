#pragma once
// Waiting in threaded tests: a condition polled until it holds or a time limit passes, and the
// error code of a call that may raise.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "api/Exception.h"

namespace testwait {

// How much longer a sanitizer build may take: its decoding is several times slower than the
// board's replay, so the words read before an end wait longer for it. The bounds are those of
// the plain build times this.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowBuild = 6;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kSlowBuild = 6;
#else
constexpr int kSlowBuild = 1;
#endif
#else
constexpr int kSlowBuild = 1;
#endif

// How long a test waits for what its own work brings about before it calls it a hang. Only a
// hang exceeds it, on a machine busy with other builds and tests and in a sanitizer build
// alike: a test proves what happens, never how fast (speed is the benchmarks' business). A
// test that proves an outcome comes by one path rather than a slower one makes the slower one
// take far longer than this (an hour's timer against an interrupt), not the bound tight.
constexpr std::chrono::seconds kHang{60 * kSlowBuild};
// The same in milliseconds, for the time-outs of pipe reads.
constexpr int kHangMs = 1000 * 60 * kSlowBuild;

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = kHang) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// 0, or the code of the Exception f raised (its text into *text).
inline int error_code(const std::function<void()>& f, std::string* text = nullptr) {
    try {
        f();
    } catch (const Exception& e) {
        if (text) *text = e.what();
        return e.code();
    }
    return 0;
}

}  // namespace testwait
