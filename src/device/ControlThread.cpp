#include "device/ControlThread.h"

#include <cstdio>
#include <exception>

#include "api/Exception.h"
#include "api/Log.h"
#include "device/FpgaReader.h"

// ---------------------------------------------------------------------------------------------
// CbfThread

CbfThread::~CbfThread() {
    if (thread.started()) {
        terminate();
        thread.join();
    }
}

void CbfThread::push_cb_arg(int reason) {
    {
        udps::SemLocker l(lock_);
        if (closed_) return;
        reasons_.push_back(reason);
    }
    count_.post();
}

void CbfThread::push_last(int reason) {
    {
        udps::SemLocker l(lock_);
        if (closed_) return;
        reasons_.push_back(reason);
        closed_ = true;
    }
    count_.post();
}

void CbfThread::terminate() {
    terminated_.store(true);
    count_.post();
}

void CbfThread::run() {
    for (;;) {
        count_.wait();
        if (terminated_.load()) return;
        int reason;
        {
            udps::SemLocker l(lock_);
            if (reasons_.empty()) continue;
            reason = reasons_.front();
            reasons_.pop_front();
        }
        try {
            cb_(reason);
        } catch (const std::exception& e) {
            log<Log1::Error>("cbf_thread: %s\n", e.what());
        } catch (...) {
            log<Log1::Error>("cbf_thread: unknown exception\n");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// ControlThread

ControlThread::ControlThread(std::shared_ptr<iFpgaReaderControl> reader, iCbfCaller& cbf)
    : cbf_(cbf),
      normal_(cbf),
      interrupted_(cbf),
      buffer_full_(cbf),
      current_pusher_(&normal_),
      reader_(std::move(reader)) {}

ControlThread::~ControlThread() {
    if (thread.started()) {
        terminate();
        thread.join();
    }
}

void ControlThread::queue(const Command& c) {
    {
        std::lock_guard<std::mutex> g(cmd_mutex_);
        cmds_.push_back(c);
    }
    cmd_count_.post();
}

void ControlThread::eom() { queue({kEom}); }
void ControlThread::cb4() { queue({kNotice}); }
void ControlThread::terminate() { queue({kTerminate}); }

void ControlThread::request_and_wait(const Command& c) {
    request_pending_ = true;
    request_taken_ = false;
    queue(c);
    // Woken for other reasons too; only the control thread's mark ends the wait.
    while (!request_taken_) state_.wait();
    request_pending_ = false;
}

void ControlThread::start_req(int ms) {
    mt2::Lock l(state_);
    if (idle_ == 0 || request_pending_ || terminated_.load())
        throw error::NotReady("src/ControlThread[150]: Not ready");
    request_and_wait({kStart, ms});
}

void ControlThread::interrupt(InterruptReason reason) {
    if (reason == BufferFull) {
        interrupt_nowait(reason);
        return;
    }
    mt2::Lock l(state_);
    if (idle_ == 1 || request_pending_ || terminated_.load())
        throw error::NotReady("src/ControlThread[173]: Not ready");
    request_and_wait({kInterrupt, 0, &interrupted_});
}

void ControlThread::interrupt_nowait(InterruptReason reason) {
    const int slot = reason == BufferFull ? 1 : 0;
    if (async_queued_[slot].exchange(true)) return;
    queue({kInterrupt, 0, reason == BufferFull ? static_cast<iCbfPusher*>(&buffer_full_) : &interrupted_, slot});
}

void ControlThread::set_iter_num(int n) {
    mt2::Lock l(state_);
    iterations_ = n;
}

bool ControlThread::is_running() {
    mt2::Lock l(state_);
    return idle_ != 1 || !pending_notices_.empty();
}

bool ControlThread::accepts_start() {
    mt2::Lock l(state_);
    return idle_ != 0 && !request_pending_ && !terminated_.load();
}

void ControlThread::implementationSpecificInit() { thread.start(*this, "control thread"); }

void ControlThread::implementationSpecificDeinit() { thread.join(); }

void ControlThread::request_taken() {
    request_taken_ = true;
    state_.notify_all();
}

void ControlThread::run() {
    while (!terminated_.load()) {
        cmd_count_.wait();
        Command c;
        {
            std::lock_guard<std::mutex> g(cmd_mutex_);
            if (cmds_.empty()) continue;
            c = cmds_.front();
            cmds_.pop_front();
        }
        try {
            handle(c);
        } catch (const std::exception& e) {
            log<Log1::Error>("control thread: %s\n", e.what());
        } catch (...) {
            log<Log1::Error>("control thread: unknown exception\n");
        }
    }
    // A requester still waiting would otherwise never return.
    mt2::Lock l(state_);
    if (request_pending_) request_taken();
}

void ControlThread::handle(const Command& c) {
    switch (c.code) {
    case kTerminate: terminated_.store(true); break;
    case kEom: on_eom(); break;
    case kNotice: on_notice(); break;
    case kStart: on_start(c.ms); break;
    case kInterrupt: on_interrupt(c); break;
    default: break;
    }
}

void ControlThread::on_eom() {
    mt2::Lock l(state_);
    if (!pending_notices_.empty()) {
        const bool last = pending_notices_.front();
        pending_notices_.pop_front();
        if (last) {
            current_pusher_->push_eom();
            current_pusher_ = &normal_;
            if (idle_ == 1 && pending_notices_.empty()) reader_->idle();
        }
        return;
    }
    if (--exposures_left_ == 0) {
        idle_ = 1;
        current_pusher_->push_eom();
        current_pusher_ = &normal_;
        reader_->idle();
    }
}

void ControlThread::on_notice() {
    mt2::Lock l(state_);
    if (idle_ == 1) return;
    const bool last = --exposures_left_ == 0;
    if (last) idle_ = 1;
    cbf_.push_cb_arg(4);
    pending_notices_.push_back(last);
}

void ControlThread::on_start(int ms) {
    mt2::Lock l(state_);
    struct Taken {
        ControlThread& t;
        ~Taken() { t.request_taken(); }
    } taken{*this};
    idle_ = 0;
    exposures_left_ = iterations_;
    reader_->start_requested(ms);
}

void ControlThread::on_interrupt(const Command& c) {
    if (c.async_slot >= 0) async_queued_[c.async_slot].store(false);
    mt2::Lock l(state_);
    struct Taken {
        ControlThread& t;
        bool waiting;
        ~Taken() {
            if (waiting) t.request_taken();
        }
    } taken{*this, c.async_slot < 0};
    // The measurement was counted as ended after this request was queued: there is nothing
    // to stop, and the reason must not carry over to the next measurement.
    if (idle_ == 1) return;
    const int counter = reader_->stop_requested();
    if (static_cast<std::uint32_t>(iterations_ - exposures_left_) == static_cast<std::uint32_t>(counter)) {
        if (!pending_notices_.empty()) {
            exposures_left_ = 0;
            idle_ = 1;
            cbf_.push_cb_arg(4);
            pending_notices_.push_back(true);
            std::printf("-----======  CATCHED!  ======-----\n");
            std::fflush(stdout);
        }
    } else {
        exposures_left_ = 1;
    }
    if (current_pusher_->is_substitutable_by(*c.reason)) current_pusher_ = c.reason;
}
