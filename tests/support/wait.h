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

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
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
