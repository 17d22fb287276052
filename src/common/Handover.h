#pragma once
// A value that one thread replaces while another reads it, without a lock: calibration
// tables and transformation settings reloaded at an exposure start while the decoding
// thread may still be using the old ones.
//
// Thread use: read() is thread-bound to one reader (the decoding thread); publish() may be
// called from any other thread. A published value is built aside and handed over whole; the
// reader adopts it at its next read(), between two of its own uses, so it never sees a
// half-written value and never loses the one it is reading. A value published twice before
// the reader came by is replaced, the first one never seen.
#include <atomic>
#include <memory>
#include <utility>

template <class T>
class Handover {
public:
    explicit Handover(std::unique_ptr<T> initial) : current_(initial.release()) {}
    ~Handover() {
        delete pending_.load(std::memory_order_acquire);
        delete current_;
    }
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;

    void publish(std::unique_ptr<T> value) {
        delete pending_.exchange(value.release(), std::memory_order_acq_rel);
    }

    // Reader only. A reference stays valid until the reader's next read().
    const T& read() noexcept {
        if (pending_.load(std::memory_order_relaxed) != nullptr) [[unlikely]]
            adopt();
        return *current_;
    }

private:
    void adopt() noexcept {
        T* fresh = pending_.exchange(nullptr, std::memory_order_acq_rel);
        if (fresh) {
            delete current_;
            current_ = fresh;
        }
    }

    std::atomic<T*> pending_{nullptr};
    T* current_;  // owned by the reader once the reader runs
};
