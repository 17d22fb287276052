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

void ControlThread::eom(const dp::EomReport& report) {
    Command c;
    c.code = kEom;
    c.report = report;
    queue(c);
}
void ControlThread::cb4() { queue({kNotice}); }
void ControlThread::terminate() { queue({kTerminate}); }

void ControlThread::request_and_wait(const Command& c) {
    const std::uint64_t mine = ++requests_queued_;
    queue(c);
    // Woken for other reasons too; only the control thread's count ends the wait. Requests are
    // taken in the order queued.
    while (requests_taken_ < mine) state_.wait();
}

void ControlThread::start_req(int ms) {
    mt2::Lock l(state_);
    if (idle_ == 0 || request_pending() || terminated_.load())
        throw error::NotReady("src/ControlThread[150]: Not ready");
    request_and_wait({kStart, ms});
}

void ControlThread::interrupt(InterruptReason reason) {
    if (reason == BufferFull) {
        interrupt_nowait(reason);
        return;
    }
    mt2::Lock l(state_);
    // Whatever the status reports as running can be interrupted, also while another request
    // waits (its command is taken first) and while the last exposure's data drain.
    if (idle_ == 1 || terminated_.load())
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
    return idle_ != 1;
}

bool ControlThread::accepts_start() {
    mt2::Lock l(state_);
    return idle_ != 0 && !request_pending() && !terminated_.load();
}

void ControlThread::implementationSpecificInit() { thread.start(*this, "control thread"); }

void ControlThread::implementationSpecificDeinit() { thread.join(); }

void ControlThread::request_taken() {
    ++requests_taken_;
    state_.notify_all();
}

void ControlThread::measurement_reported() {
    current_pusher_->push_eom();
    current_pusher_ = &normal_;
    interrupted_end_due_.reset();
    end_forced_ = false;
}

void ControlThread::measurement_over() {
    idle_ = 1;
    measurement_reported();
    reader_->idle();
}

bool ControlThread::wait_for_command() {
    if (!interrupted_end_due_) {
        cmd_count_.wait();
        return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*interrupted_end_due_ -
                                                                    std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A wait cut short (a signal, a clock step) only brings the check round again.
    return cmd_count_.wait_until(udps::Semaphore::deadline_after(static_cast<unsigned>(left.count())));
}

void ControlThread::end_overdue_measurement() {
    const auto now = std::chrono::steady_clock::now();
    if (!interrupted_end_due_ || now < *interrupted_end_due_) return;
    mt2::Lock l(state_);
    if (idle_ == 1) {
        interrupted_end_due_.reset();
        end_forced_ = false;
        return;
    }
    if (!end_forced_) {
        // The decoding saw no end after the interrupt (a broken block, a board that stopped
        // sending): the end goes in through the stream, after every word read, so the open
        // exposure closes in order with its words and nothing of it reaches the next
        // measurement.
        log<Log1::Error>("src/ControlThread: No end of measurement within %u ms of the interrupt; the board is read "
                         "no more, and the measurement ends once the words read before are decoded\n",
                         kInterruptedEndMs);
        end_forced_ = true;
        decoding_seen_ = reader_->decoding_position();
        interrupted_end_due_ = now + std::chrono::milliseconds(kDecodingStuckMs);
        reader_->end_now();
        return;
    }
    // The decoding works through what was read before the end: however long that takes (a
    // slow pipe callback, a large reader pipe), only its own end of the measurement ends it;
    // its words must not reach the next one.
    const std::uint64_t at = reader_->decoding_position();
    if (at != decoding_seen_) {
        decoding_seen_ = at;
        interrupted_end_due_ = now + std::chrono::milliseconds(kDecodingStuckMs);
        return;
    }
    // What is measured is the reader pipe: a decoding that hands a block's words to a slow
    // pipe callback takes nothing from it meanwhile, so the line says no more than that.
    log<Log1::Error>("src/ControlThread: The decoding has read nothing from the reader pipe for %u ms (a slow pipe "
                     "callback, or a decoding that stopped); the measurement ends when the decoding has closed it\n",
                     kDecodingStuckMs);
    interrupted_end_due_.reset();
}

void ControlThread::run() {
    while (!terminated_.load()) {
        if (!wait_for_command()) {
            end_overdue_measurement();
            continue;
        }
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
    requests_taken_ = requests_queued_;
    state_.notify_all();
}

void ControlThread::handle(const Command& c) {
    switch (c.code) {
    case kTerminate: terminated_.store(true); break;
    case kEom: on_eom(c.report); break;
    case kNotice: on_notice(); break;
    case kStart: on_start(c.ms); break;
    case kInterrupt: on_interrupt(c); break;
    default: break;
    }
}

void ControlThread::on_eom(const dp::EomReport& r) {
    mt2::Lock l(state_);
    // The decoding's gate is the one count: only the last report of the running measurement
    // ends it. A report of an earlier measurement (a decoding behind an end given up here)
    // belongs to no measurement that runs.
    if (idle_ == 1 || r.measurement != measurement_) return;
    if (!r.last) return;
    // A measurement the decoding gave up holds part of its data at most: cut short, as an
    // interrupt cuts it (a heavier reason stays).
    if (r.failed && current_pusher_->is_substitutable_by(interrupted_)) current_pusher_ = &interrupted_;
    // Before the reader goes idle, and so before any next start: a board that replays a
    // recording resumes right after the close.
    reader_->measurement_closed(r.stream_bytes);
    measurement_over();
}

void ControlThread::on_notice() {
    mt2::Lock l(state_);
    if (idle_ == 1) return;
    cbf_.push_cb_arg(4);
}

void ControlThread::on_start(int ms) {
    mt2::Lock l(state_);
    struct Taken {
        ControlThread& t;
        ~Taken() { t.request_taken(); }
    } taken{*this};
    idle_ = 0;
    if (++measurement_ == 0) measurement_ = 1;  // 0 names a stream without start marks
    interrupted_end_due_.reset();
    end_forced_ = false;
    reader_->start_requested(ms, iterations_, measurement_);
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
    // Once the measurement was reported there is nothing to stop, and the reason must not
    // carry over to the next measurement.
    if (idle_ == 1) return;
    // The reader makes the exposure under way the last, after every word it read; the
    // decoding ends the measurement there, or earlier at its count.
    reader_->stop_requested();
    take_interrupt_reason(*c.reason);
}

void ControlThread::take_interrupt_reason(iCbfPusher& reason) {
    if (current_pusher_->is_substitutable_by(reason)) current_pusher_ = &reason;
    if (!interrupted_end_due_)
        interrupted_end_due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kInterruptedEndMs);
}
