#pragma once
// Entry of the decoding thread "dp_thread": choosing the pipeline from "control:dpType",
// the device type and the stream width, the start report to the constructing thread, and
// the guard that keeps any exception inside the thread.

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <optional>
#include <string>

#include "dp/ExposureGate.h"
#include "streams/Pipe.h"

class DLDCommonData;
class iProcessorDataOutput;

namespace dp {

// The configurable pipeline refuses to start with this; only the thread entry catches it,
// and falls back to another pipeline. Deliberately not an Exception: it carries no code.
class InitError {
public:
    InitError() : text_("dp::InitError with unknown reason\n") {}
    explicit InitError(const std::string& text) : text_("dp::InitError " + text + "\n") {}
    const char* what() const noexcept { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace dp

namespace dp0 {

// Pipeline numbers a pipeline reports when it is ready to read.
enum : int {
    kPipelineNone = -1,
    kPipelineZero = 0,          // the built-in loop and the camera, counter and HR loops
    kPipelineConfigurable = 1,
    kPipeline2D = 2,
};

// The activated pipeline number and the semaphore the constructing thread waits on. The
// first report wins; later ones change nothing, so every path posts exactly once.
class StartReport {
public:
    StartReport();
    ~StartReport();
    StartReport(const StartReport&) = delete;
    StartReport& operator=(const StartReport&) = delete;

    void report(int pipeline);
    bool reported() const { return reported_.load(); }
    // Waits for the report and answers the pipeline number.
    int wait();
    int number() const { return number_.load(); }

private:
    sem_t sem_;
    std::atomic<bool> reported_{false};
    std::atomic<int> number_{kPipelineNone};
};

// The decoding input as every pipeline reads it: the device core's current source (asked
// again on every call, since the device core switches it at a connection loss and at teardown),
// seen through the marks it hands over. After a pipeline failed, the entry learns from it which
// measurement the failing words belonged to and skips what is left of that measurement.
//
// Thread: the decoding thread only.
class DecodingInput final : public IBytesProducer {
public:
    explicit DecodingInput(std::function<IBytesProducer*()> source) : source_(std::move(source)) {}

    // What a pipeline asks for its next read: this input, or null once there is no source.
    IBytesProducer* get() { return source_() ? this : nullptr; }

    bool take_mark(StreamMark& m) override;
    size_t get_load() override;
    int64_t read(unsigned char* dst, size_t len, uint32_t timeout_ms) override;
    void close() override;

    // The measurement of the last start mark taken (0 before any).
    std::uint32_t measurement() const { return measurement_; }
    // Bytes handed to the pipelines so far, and since the last start mark taken.
    std::uint64_t position() const { return position_; }
    std::uint64_t since_start() const { return position_ - start_position_; }
    // Reads and discards up to the next start mark, which the next take_mark hands out (reads
    // answer 0 until then); false when the source closed first.
    bool skip_to_next_start();
    // The pipeline closed measurement `measurement` (its last report): until the next start
    // mark, what the source gives counts in no measurement and changes nothing, and reads pass
    // it over, answering 0 once a mark waits. A pipeline that decoded it would take as long as
    // the board read ahead of it before the start.
    void closed(std::uint32_t measurement) {
        if (measurement != 0 && measurement == measurement_) past_close_ = true;
    }

    // The gate of the pipeline that read this input last outlives it: what the stream has shown
    // and where the last measurement was cut decide where the next pipeline's first measurement
    // begins (GateCarrier moves it).
    void keep_gate(const dp::ExposureGate& g) { kept_gate_ = g; }
    void resume_gate(dp::ExposureGate& g) const {
        if (kept_gate_) g = *kept_gate_;
    }
    // The pipeline failed: its measurement ends where the decoding stood. Answers that place
    // (bytes since the start); after every byte read where no gate took the measurement's start
    // (a pipeline that keeps none, one that failed before it read the start).
    std::uint64_t cut_gate() {
        if (!kept_gate_ || kept_gate_->measurement() != measurement_) return since_start();
        return kept_gate_->cut();
    }

private:
    std::function<IBytesProducer*()> source_;
    std::optional<StreamMark> held_;  // the start mark skip_to_next_start stopped at
    std::uint32_t measurement_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t start_position_ = 0;
    bool past_close_ = false;
    std::optional<dp::ExposureGate> kept_gate_;
};

// Hands the gate the last pipeline left on `in` to a pipeline that is about to read it, and
// keeps that pipeline's gate on `in` when it ends, also when it ends by an exception.
class GateCarrier {
public:
    GateCarrier(DecodingInput& in, dp::ExposureGate& gate) : in_(in), gate_(gate) { in_.resume_gate(gate_); }
    ~GateCarrier() { in_.keep_gate(gate_); }
    GateCarrier(const GateCarrier&) = delete;
    GateCarrier& operator=(const GateCarrier&) = delete;

private:
    DecodingInput& in_;
    dp::ExposureGate& gate_;
};

// What the entry runs; the device core implements it with its pipelines.
class iPipelineRunner {
public:
    virtual ~iPipelineRunner() = default;
    virtual void dp1_64() = 0;          // configurable pipeline, 64-bit words (may throw InitError)
    virtual void dp1_32() = 0;          // configurable pipeline, 32-bit words (may throw InitError)
    virtual void dp_2ddld() = 0;        // the 2DDLD loop
    virtual void dp_2ddldhr_64() = 0;
    virtual void dp_2ddldhr_32() = 0;
    virtual void dp_srm() = 0;          // camera-frame loop
    virtual void dp_counter1() = 0;     // Counter1 loop with the device's protocol
    virtual void dp_zero() = 0;         // the built-in loop
    // The start report; a pipeline reports itself once it is ready to read.
    virtual StartReport& start_report() = 0;
    // The input every pipeline reads.
    virtual DecodingInput& input() = 0;
    // After a failure during the run: the report that closes the failing measurement goes to
    // the control thread, and the outputs drop what they hold of it.
    virtual void end_measurement(const dp::EomReport& report) = 0;
    virtual void drop_pending_output() = 0;
};

// The selection: dpType 1 tries the configurable pipeline of the stream width and falls
// back by device type on InitError; otherwise by device type (dpType 2 picks the 2DDLD loop
// on 2DDLD, 8SDLD and 4QDLD devices).
void select_and_run(int dp_type, int device_type, int total_bits, iPipelineRunner& r);

// select_and_run inside the guard: nothing escapes; a path that ran no pipeline, or
// failed before reporting, reports -1. A failure after the report ends the measurement under
// way (with an Error line naming it), skips the rest of it and runs the pipeline afresh from
// the next start, so that the next measurement works.
void run_decoding_thread(int dp_type, int device_type, int total_bits, iPipelineRunner& r);

}  // namespace dp0
