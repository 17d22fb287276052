#pragma once
// Waiting in threaded tests: a condition polled until it holds or a time limit passes, and the
// error code of a call that may raise.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "api/Exception.h"

namespace testwait {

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
