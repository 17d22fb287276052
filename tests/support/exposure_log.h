#pragma once
// Every exposure a user's callbacks saw, in order: its events (a TDC event's time, a DLD event's
// x, y and time together) and the measurement it came in. Events and ends outside an exposure
// are counted, not recorded. A test that holds the decoding in a start of measure does so in
// began(), which runs on the decoding thread outside the log's lock.
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/EndingMutex.h"
#include "ztTDC.h"

namespace capitest {

class ExposureLog {
public:
    struct Exposure {
        int measurement;
        std::vector<std::uint64_t> events;
        bool operator==(const Exposure& o) const { return events == o.events; }
    };

    virtual ~ExposureLog() = default;

    // A callback pipe of device `dd` that writes here; its answer.
    int open(int dd) {
        zt_pipe_callbacks cbs{};
        cbs.priv = this;
        cbs.start_of_measure = &ExposureLog::som;
        cbs.end_of_measure = &ExposureLog::eom;
        cbs.tdc_event = &ExposureLog::tdc;
        cbs.dld_event = &ExposureLog::dld;
        zt_pipe_callback_params_t params{&cbs};
        return zt_pipe_open2(dd, USER_CALLBACKS, &params);
    }
    // The exposures from now on belong to the next measurement.
    void next_measurement() {
        std::lock_guard<std::mutex> g(m_);
        ++measurement;
        in_measurement_ = 0;
    }
    std::vector<Exposure> take() {
        std::lock_guard<std::mutex> g(m_);
        return all_;
    }

    // Written under the lock by the callbacks; read once the device is released.
    int measurement = 0;
    int outside = 0;

protected:
    // The start of measure of the current measurement's exposure numbered `n` (from 1).
    virtual void began(int /*n*/) {}

private:
    static void som(void* p) {
        auto* s = static_cast<ExposureLog*>(p);
        int n;
        {
            std::lock_guard<std::mutex> g(s->m_);
            if (s->in_exposure_) ++s->outside;
            s->in_exposure_ = true;
            s->all_.push_back({s->measurement, {}});
            n = ++s->in_measurement_;
        }
        s->began(n);
    }
    static void eom(void* p) {
        auto* s = static_cast<ExposureLog*>(p);
        std::lock_guard<std::mutex> g(s->m_);
        if (!s->in_exposure_) ++s->outside;
        s->in_exposure_ = false;
    }
    void add(std::uint64_t v) {
        std::lock_guard<std::mutex> g(m_);
        if (!in_exposure_) {
            ++outside;
            return;
        }
        all_.back().events.push_back(v);
    }
    static void tdc(void* p, const zt_tdc_event_t* e, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) static_cast<ExposureLog*>(p)->add(e[i].time);
    }
    static void dld(void* p, const zt_dld_event_t* e, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i)
            static_cast<ExposureLog*>(p)->add((static_cast<std::uint64_t>(e[i].x) & 0xFFFF) << 48 |
                                              (static_cast<std::uint64_t>(e[i].y) & 0xFFFF) << 32 |
                                              (e[i].time & 0xFFFFFFFFu));
    }

    mt2::EndingMutex m_;
    std::vector<Exposure> all_;
    bool in_exposure_ = false;
    int in_measurement_ = 0;
};

}  // namespace capitest
