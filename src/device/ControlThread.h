#pragma once
// Measurement control: the "control thread", which numbers the measurements, hands the
// hardware's end-of-exposure notices on, ends a measurement when the decoding reports it
// closed (the decoding's gate is the one count of exposures) and decides why, and the
// "cbf_thread", which hands each completion reason to the user's callback.
//
// Threads: ControlThread::run is the control thread. eom (decoding thread), cb4 (reader
// thread), terminate (teardown) and the asynchronous interrupt only queue a command;
// start_req, interrupt (user), set_iter_num and is_running run on the caller's thread under
// the state mutex. Lock order: the state mutex before the queue mutex; the control thread
// never holds the queue mutex while it takes the state mutex. CbfThread::run is the callback
// thread; the callback runs outside the reason queue's lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "common/EndingMutex.h"
#include "common/NotifyWait.h"
#include "common/Semaphore.h"
#include "device/ControlRunningIdle.h"
#include "device/Runnable.h"

class iFpgaReaderControl;

// Where completion reasons go.
class iCbfCaller {
public:
    virtual ~iCbfCaller() = default;
    virtual void push_cb_arg(int reason) = 0;
};

class CbfThread final : public iCbfCaller, public mt::iRunnable {
public:
    CbfThread() = default;
    ~CbfThread() override;
    CbfThread(const CbfThread&) = delete;
    CbfThread& operator=(const CbfThread&) = delete;

    void push_cb_arg(int reason) override;
    // Queues the device's last reason: later ones are dropped (nothing ends after a lost board).
    void push_last(int reason);
    // Set once, before the thread starts.
    void set_cb(std::function<void(int)> cb) { cb_ = std::move(cb); }
    // Reasons still queued are dropped.
    void terminate();
    void run() override;

    mt::ThreadHandle thread;

private:
    std::deque<int> reasons_;
    bool closed_ = false;  // under lock_
    udps::Semaphore lock_{1};
    udps::Semaphore count_{0};
    std::function<void(int)> cb_ = [](int) {};
    std::atomic<bool> terminated_{false};
};

// The reason a measurement ends with; the heaviest seen since the last report wins.
class iCbfPusher {
public:
    explicit iCbfPusher(iCbfCaller& caller) : caller_(caller) {}
    virtual ~iCbfPusher() = default;
    virtual void push_eom() = 0;
    virtual int weight() const = 0;
    bool is_substitutable_by(iCbfPusher& other) const { return weight() < other.weight(); }

protected:
    iCbfCaller& caller_;
};

class CbfPusherNormal final : public iCbfPusher {
public:
    using iCbfPusher::iCbfPusher;
    void push_eom() override { caller_.push_cb_arg(1); }
    int weight() const override { return 1; }
};

class CbfPusherInterrupted final : public iCbfPusher {
public:
    using iCbfPusher::iCbfPusher;
    void push_eom() override { caller_.push_cb_arg(2); }
    int weight() const override { return 2; }
};

class CbfPusherBufferFull final : public iCbfPusher {
public:
    using iCbfPusher::iCbfPusher;
    void push_eom() override { caller_.push_cb_arg(3); }
    int weight() const override { return 3; }
};

class ControlThread final : public iControlRunningIdle, public mt::iRunnable {
public:
    ControlThread(std::shared_ptr<iFpgaReaderControl> reader, iCbfCaller& cbf);
    ~ControlThread() override;
    ControlThread(const ControlThread&) = delete;
    ControlThread& operator=(const ControlThread&) = delete;

    // A report of another measurement than the one running ends nothing.
    void eom(const dp::EomReport& report) override;
    void terminate() override;
    void cb4() override;
    // Returns once the control thread has taken this start; -11 while a measurement runs or
    // another request waits.
    void start_req(int ms) override;
    // A user interrupt (reason 0 from the caller's thread) returns once taken; -11 only when
    // is_running() is false. The buffer-full reason is queued without waiting (see
    // interrupt_nowait).
    void interrupt(InterruptReason reason) override;
    void set_iter_num(int n) override;
    bool is_running() override;
    void implementationSpecificDeinit() override;
    void implementationSpecificInit() override;

    // The interrupt request of the decoding thread: queued without waiting for the control
    // thread, which may itself be waiting for the reader, which may be waiting for room in
    // the pipe that only the decoding thread empties. While one such request of a reason is
    // queued, further ones are not; one that finds the measurement ended does nothing.
    void interrupt_nowait(InterruptReason reason);
    // Whether start_req would take a start now.
    bool accepts_start();

    void run() override;

    // How long an interrupted measurement waits for its end of measurement before the reader
    // is told to end it (a stream whose end sign is broken or never comes): the decoding then
    // closes the open exposure, after every word read before, as an end sign would.
    static constexpr unsigned kInterruptedEndMs = 1000;
    // After that, a decoding that read nothing from the reader pipe for this long (a slow pipe
    // callback, or one that does not return) is logged once; the measurement still ends only
    // with the decoding's end of it.
    static constexpr unsigned kDecodingStuckMs = 5000;

    mt::ThreadHandle thread;

private:
    enum Code : int { kTerminate = 0, kEom = 1, kNotice = 2, kStart = 3, kInterrupt = 4 };
    struct Command {
        int code = 0;
        int ms = 0;
        iCbfPusher* reason = nullptr;
        int async_slot = -1;  // the interrupt_nowait slot, or -1 for a waiting requester
        dp::EomReport report{};  // kEom
    };

    void queue(const Command& c);
    // Queues the requester's command and waits until the control thread has taken it; the
    // state mutex is held.
    void request_and_wait(const Command& c);
    // A requester's command is queued and not yet taken (state mutex held).
    bool request_pending() const { return requests_taken_ != requests_queued_; }
    // Waits for the next command; false when the interrupted measurement's time ran out first.
    bool wait_for_command();
    void end_overdue_measurement();
    void handle(const Command& c);
    void on_eom(const dp::EomReport& r);
    void on_notice();
    void on_start(int ms);
    void on_interrupt(const Command& c);
    // The heavier reason wins; the measurement now ends within kInterruptedEndMs (state mutex
    // held).
    void take_interrupt_reason(iCbfPusher& reason);
    void request_taken();  // state mutex held
    void measurement_reported();  // state mutex held
    // The decoding closed the measurement: idle (state mutex held).
    void measurement_over();

    iCbfCaller& cbf_;
    CbfPusherNormal normal_;
    CbfPusherInterrupted interrupted_;
    CbfPusherBufferFull buffer_full_;
    iCbfPusher* current_pusher_;
    int idle_ = 1;
    std::list<Command> cmds_;
    mt2::EndingMutex cmd_mutex_;
    udps::Semaphore cmd_count_{0};
    std::shared_ptr<iFpgaReaderControl> reader_;
    int iterations_ = 1;
    // The running (or last) measurement's number, as its start mark carries it; never 0.
    std::uint32_t measurement_ = 0;
    std::atomic<bool> terminated_{false};
    mt2::NotifyWait state_;
    // Requests queued and taken, counted: a request is taken when the control thread has
    // handled its command, not when its requester wakes, so that an interrupt right after a
    // start (status already running) is not refused while the starting thread still sleeps.
    std::uint64_t requests_queued_ = 0;
    std::uint64_t requests_taken_ = 0;
    std::atomic<bool> async_queued_[2] = {false, false};
    // While an interrupted measurement waits for its end (control thread only).
    std::optional<std::chrono::steady_clock::time_point> interrupted_end_due_;
    bool end_forced_ = false;  // the reader was told to end the measurement (control thread only)
    std::uint64_t decoding_seen_ = 0;  // the decoding's input position at the last look (control thread only)
};
