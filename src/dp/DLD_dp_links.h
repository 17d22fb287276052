#pragma once
// What the device core holds for its decoding thread: the start report, the state the
// decoding writes and others read, the legacy outputs, and the links the constructor binds
// (input, output, shared block, control thread and device-core services).

#include <atomic>
#include <cstddef>
#include <functional>

#include "device/DLDCommonData.h"
#include "dp/DLD_dp_entry.h"
#include "dp/DLD_dp_legacy.h"
#include "dp/ExposureGate.h"
#include "streams/Pipe.h"

class iProcessorDataOutput;
class iTransformation;
namespace cam {
class ICMOS;
}

namespace dp0 {

class ToT_CorrectionTable;

struct DecodingLinks {
    // The decoding input: the reader pipe, or a closed source after a connection loss and
    // during teardown. Read again before every read.
    std::atomic<IBytesProducer*> input{nullptr};
    // What the pipelines read: `input` seen through its marks (the thread entry's view).
    DecodingInput reading{[this] { return input.load(); }};
    iProcessorDataOutput* output = nullptr;
    DLDCommonData* common = nullptr;
    unsigned index = 0;                                  // the device core's index
    std::function<void(const dp::EomReport&)> eom;   // the control thread's end of measurement
    std::function<void(void*, std::size_t)> check_master_rst_zero_request;
    std::function<void(bool)> enable_stop_inputs;
    std::function<void()> signal_buffer_full;            // the buffer-full signaller
    std::function<void()> interrupt_buffer_full;         // interrupt request, refusal absorbed
    // The coordinate transformation and the time-over-threshold table the device object builds
    // and owns for the device's life; null: positions untransformed, the default table.
    iTransformation* transformation = nullptr;
    ToT_CorrectionTable* tot_table = nullptr;
    cam::ICMOS* cmos = nullptr;                          // the camera of a camera device
    // Pipelines other than the built-in loop, bound by the areas that build them; a pipeline
    // that is not bound runs nothing (and the start report says -1), except the 2D detector,
    // camera, counter and high-resolution 2D loops, which run the device core's own when unbound.
    std::function<void()> dp1_64, dp1_32, dp_2ddld, dp_2ddldhr_64, dp_2ddldhr_32, dp_srm;
    std::function<void(int)> dp_counter1;
};

// The control thread's end of measurement over the links.
struct LinksEom {
    DecodingLinks* links;
    void eom(const dp::EomReport& r) {
        if (links->eom) links->eom(r);
    }
};

// iLoopHost over the bound links; an unbound service does nothing.
class LinksHost final : public iLoopHost {
public:
    explicit LinksHost(DecodingLinks& l) : l_(l) {}
    void check_master_rst_zero_request(void* c, std::size_t n) override {
        if (l_.check_master_rst_zero_request) l_.check_master_rst_zero_request(c, n);
    }
    void enable_stop_inputs(bool e) override {
        if (l_.enable_stop_inputs) l_.enable_stop_inputs(e);
    }
    void signal_buffer_full() override {
        if (l_.signal_buffer_full) l_.signal_buffer_full();
    }
    void interrupt_buffer_full() override {
        if (l_.interrupt_buffer_full) l_.interrupt_buffer_full();
    }

private:
    DecodingLinks& l_;
};

// Every loop needs an output and the shared block; throws NotInitialized when either is unbound.
void require_links(const DecodingLinks& l);

}  // namespace dp0
