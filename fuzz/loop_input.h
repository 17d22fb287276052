#pragma once
// What the decoding-loop fuzz targets share: the rest of the input delivered to a loop in reads
// of a fuzzed size, a host that does nothing and an end-of-measurement counter.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "dp/DLD_dp_legacy.h"
#include "dp/loop/DLD_dp_loop.h"
#include "streams/Pipe.h"
#include "udps/iProcessorDataOutput.h"

namespace fuzz {

struct EomCount {
    int count = 0;
    void eom(const dp::EomReport&) { ++count; }
};

// The dedicated loops over the pipe registry.
struct SmallLoopEnv {
    using Output = iProcessorDataOutput;
    using Eom = EomCount;
};

struct QuietHost final : dp0::iLoopHost {
    void check_master_rst_zero_request(void*, std::size_t) override {}
    void enable_stop_inputs(bool) override {}
    void signal_buffer_full() override {}
    void interrupt_buffer_full() override {}
};

// The stream in reads of `chunk` bytes, then closed.
class Reads final : public IBytesProducer {
public:
    Reads(const std::uint8_t* p, std::size_t n, std::size_t chunk) : p_(p), n_(n), chunk_(chunk) {}
    size_t get_load() override { return n_; }
    int64_t read(unsigned char* dst, size_t len, uint32_t) override {
        if (n_ == 0) return -10;
        const std::size_t k = std::min({len, n_, chunk_});
        std::copy(p_, p_ + k, dst);
        p_ += k;
        n_ -= k;
        return static_cast<int64_t>(k);
    }

private:
    const std::uint8_t* p_;
    std::size_t n_, chunk_;
};

}  // namespace fuzz
