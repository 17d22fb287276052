// Throughput of the built-in decoding loop's frame: block reading and slot classification
// of a 32-bit and a 64-bit stream (the data-word stage does nothing here).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/DLDCommonData.h"
#include "dp/DLD_dp_loop.h"
#include "udps/iProcessorDataOutput.h"

namespace {

class NullOutput final : public iProcessorDataOutput {
public:
    void usedMemKb(unsigned) override {}
    void PushStatistics(statistics_t*) override {}
    void PushStatistics(zt_tdc_channel_statistics_t*, int) override {}
    void PushStatistics(zt_dld_device_statistics_t*, int) override {}
    void Push() override {}
    void PushDldPixel(const DldPixel&) override {}
    void FlimCalibrate(int, int, unsigned) override {}
    void FlimCorrect(int, int, double) override {}
    int Alloc() override { return 0; }
    void PushDldSum(int, unsigned) override {}
    void MillisecCountUp(bool) override {}
    void setCurrentTimeStamp(unsigned long long) override {}
    void PushDldEvent(const DldEvent&) override {}
    void PushTdcEvent(const TdcEvent&) override {}
    void set_failure_state() override {}
    void FlimPushEOL() override {}
    void FlimPushEmptyPixels16() override {}
    void PushCamFrame(udps::CamFrameEvent) override {}
    void PushCamBlobs(udps::CamBlobs, unsigned) override {}
};

struct NullEom {
    void eom() {}
};

struct NullHost final : dp0::iLoopHost {
    void check_master_rst_zero_request(void*, std::size_t) override {}
    void enable_stop_inputs(bool) override {}
    void signal_buffer_full() override {}
    void interrupt_buffer_full() override {}
};

struct Env {
    using Output = iProcessorDataOutput;
    using Eom = NullEom;
    using DataWords = dp0::NoDataWords;
    using Pixel = iProcessorDataOutput::DldPixel;
};

class Replay final : public IBytesProducer {
public:
    const std::vector<unsigned char>* bytes = nullptr;
    std::size_t pos = 0;
    size_t get_load() override { return bytes->size() - pos; }
    int64_t read(unsigned char* d, size_t n, uint32_t) override {
        if (pos >= bytes->size()) return -10;
        const std::size_t k = std::min<std::size_t>({n, bytes->size() - pos, 256 * 1024});
        std::memcpy(d, bytes->data() + pos, k);
        pos += k;
        return static_cast<int64_t>(k);
    }
};

std::vector<unsigned char> make_stream(unsigned bits) {
    std::vector<std::uint64_t> w;
    for (int e = 0; e < 4; ++e) {
        w.push_back(~0xFull | 0xC);
        for (int ms = 0; ms < 500; ++ms) {
            for (int k = 0; k < 200; ++k) w.push_back(static_cast<std::uint64_t>((k % 8) << 27 | (k * 97 % 100000)));
            w.push_back(~0xFull | 0xA);
        }
        w.push_back(~0xFull | 0x0);
    }
    std::vector<unsigned char> out;
    for (std::uint64_t x : w)
        for (unsigned b = 0; b < bits / 8; ++b) out.push_back(static_cast<unsigned char>(x >> (8 * b)));
    return out;
}

void BM_DecodeFrame(benchmark::State& state) {
    const unsigned bits = static_cast<unsigned>(state.range(0));
    const auto bytes = make_stream(bits);
    TdcParams tdc;
    tdc.stream_format.total_bits_length = static_cast<std::uint8_t>(bits);
    tdc.stream_format.time_data_length = 27;
    tdc.stream_mask64[FF_TIME_DATA] = (1u << 27) - 1;
    tdc.new_signs = true;
    tdc.exposure_end_sign = 0xFFFFFFF0u;
    DevParams dev;
    DldParams dld;
    FlimParams flim;
    NullOutput out;
    NullEom eom;
    DLDCommonData common;
    dp0::DecodeState st;
    dp0::LegacyOutputs legacy;
    NullHost host;
    for (auto _ : state) {
        Replay in;
        in.bytes = &bytes;
        using Loop = dp0::BuiltinLoop<Env>;
        auto loop = std::make_unique<Loop>(Loop::Refs{tdc, dev, dld, flim, out, eom, common, st, legacy, host,
                                                      [&]() -> IBytesProducer* { return &in; }},
                                           dp0::LoopSettings{});
        loop->run();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeFrame)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
