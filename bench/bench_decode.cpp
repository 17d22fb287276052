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

// ---- The configurable pipeline (control:dpType=1): unpacker, sign acceptors and chain ----
// Words per second from memory through feed_unpacker in 256 KiB reads; a memcpy of the same
// bytes stands beside them. The output only counts what reaches it.

#include "device/Capabilities.h"
#include "device/ControlRunningIdle.h"
#include "dp/ChainSink.h"
#include "dp/ConfigurableLoop.h"
#include "dp/ControlSignAcceptors.h"
#include "dp/DataSignAcceptor.h"
#include "dp/DecoStartCounter.h"
#include "dp/FpgaStreamUnpacker.h"
#include "dp/QuadFinder.h"

namespace {

class Dp1CountingOutput final : public iProcessorDataOutput {
public:
    std::uint64_t events = 0;
    void usedMemKb(unsigned) override {}
    void PushStatistics(statistics_t*) override {}
    void PushStatistics(zt_tdc_channel_statistics_t*, int) override {}
    void PushStatistics(zt_dld_device_statistics_t*, int) override {}
    void Push() override {}
    void PushDldPixel(const DldPixel&) override { ++events; }
    void FlimCalibrate(int, int, unsigned) override {}
    void FlimCorrect(int, int, double) override {}
    int Alloc() override { return 0; }
    void PushDldSum(int, unsigned) override {}
    void MillisecCountUp(bool) override {}
    void setCurrentTimeStamp(unsigned long long) override {}
    void PushDldEvent(const DldEvent&) override { ++events; }
    void PushTdcEvent(const TdcEvent&) override { ++events; }
    void set_failure_state() override {}
    void FlimPushEOL() override {}
    void FlimPushEmptyPixels16() override {}
    void PushCamFrame(udps::CamFrameEvent) override {}
    void PushCamBlobs(udps::CamBlobs, unsigned) override {}
};

class Dp1NullEom final : public dp::EOMAcceptor {
public:
    void eom() override {}
};

class Dp1Caps final : public Fpga_::CapabilitiesBase {
};

class Dp1Replay final : public IBytesProducer {
public:
    explicit Dp1Replay(const std::vector<unsigned char>& b) : bytes(b) {}
    size_t get_load() override { return bytes.size() - pos; }
    int64_t read(unsigned char* d, size_t n, uint32_t) override
    {
        if (pos >= bytes.size()) return -10;
        const std::size_t k = std::min(n, bytes.size() - pos);
        std::memcpy(d, bytes.data() + pos, k);
        pos += k;
        return static_cast<int64_t>(k);
    }

private:
    const std::vector<unsigned char>& bytes;
    std::size_t pos = 0;
};

constexpr std::size_t kDp1Words = 1u << 22;

// Exposures of 100,000 data words each, made by `data(k)`, in 32-bit little-endian words.
template <class Make>
std::vector<unsigned char> dp1_stream(Make data)
{
    std::vector<unsigned char> out;
    out.reserve(kDp1Words * 4 + 64);
    auto put = [&](std::uint32_t w) {
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(w >> (8 * b)));
    };
    for (std::size_t k = 0; k < kDp1Words; ++k) {
        if (k % 100000 == 0) {
            if (k) put(0xFFFFFFFFu);
            put(0xFFFFFFFCu);
        }
        put(data(k));
    }
    put(0xFFFFFFFFu);
    return out;
}

// Builds the chain in front of the sink with `wrap` and decodes the stream once per round.
template <class Wrap>
void dp1_run(benchmark::State& state, const zt_tdc_format& layout, int device_type,
             const std::vector<unsigned char>& bytes, Wrap wrap)
{
    Dp1Caps caps;
    Dp1CountingOutput out;
    Dp1NullEom eom;
    auto signs = dp::build_control_sign_table(device_type, false, caps);
    auto data = dp::build_data_sign_acceptor<unsigned int>(layout, device_type, 0, caps);
    std::unique_ptr<dp::iDataElementAcceptor> chain = std::make_unique<dp::DataElementAcceptor>(out, eom);
    wrap(chain);
    dp::Unpacker<unsigned int> unpacker(*chain, signs, *data);
    for (auto _ : state) {
        Dp1Replay in(bytes);
        dp::feed_unpacker(unpacker, [&] { return &in; }, dp::kReadCapacity<unsigned int>);
    }
    benchmark::DoNotOptimize(out.events);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size() / 4));
    state.counters["events/word"] =
        static_cast<double>(out.events) / static_cast<double>(state.iterations()) / static_cast<double>(bytes.size() / 4);
}

zt_tdc_format dp1_tdc_layout()
{
    zt_tdc_format f{};
    f.total_bits_length = 32;
    f.channel_offset = 27, f.channel_length = 5;
    f.start_counter_offset = 20, f.start_counter_length = 7;
    f.time_data_offset = 0, f.time_data_length = 20;
    return f;
}

// TDC hits through the minimal chain of a TDC device: start counter level 1, then the sink.
void BM_Dp1Tdc32MinimalChain(benchmark::State& state)
{
    const auto bytes = dp1_stream([](std::size_t k) {
        return static_cast<std::uint32_t>((k % 8) << 27 | ((k / 64) % 128) << 20 | (k * 97 % 1000000));
    });
    dp1_run(state, dp1_tdc_layout(), DEVTYPE_TDC, bytes, [](auto& chain) {
        using SCL1 = dp::DataElementAcceptorUniversal<dp2::DataElementAcceptorDecoStartCounterSCL1>;
        chain = std::make_unique<SCL1>(std::move(chain), [](SCL1::InitParam& p) { p.bits = 7; });
    });
}
BENCHMARK(BM_Dp1Tdc32MinimalChain)->Unit(benchmark::kMillisecond);

// Raw 2DDLD hits, channels 0 to 3 in turn, through the quad finder to DLD events.
void BM_Dp1TwoDdldRawQuadFinder(benchmark::State& state)
{
    const auto bytes = dp1_stream([](std::size_t k) {
        const std::uint32_t base = static_cast<std::uint32_t>((k / 4) * 40 % 900000);
        const std::uint32_t off[4] = {10, 14, 7, 11};
        return static_cast<std::uint32_t>((k % 4) << 27 | ((k / 64) % 128) << 20 | (base + off[k % 4]));
    });
    dp1_run(state, dp1_tdc_layout(), DEVTYPE_2DDLD, bytes, [](auto& chain) {
        struct Hook {};
        chain = std::make_unique<dp::DataElementAcceptorDecoQuadFinder<Hook>>(std::move(chain), DldParams::Aperture{});
        using SCL1 = dp::DataElementAcceptorUniversal<dp2::DataElementAcceptorDecoStartCounterSCL1>;
        chain = std::make_unique<SCL1>(std::move(chain), [](SCL1::InitParam& p) { p.bits = 7; });
    });
}
BENCHMARK(BM_Dp1TwoDdldRawQuadFinder)->Unit(benchmark::kMillisecond);

// Sum-and-difference words (sd format 0) straight to DLD events at the sink.
void BM_Dp1DifWords(benchmark::State& state)
{
    zt_tdc_format f{};
    f.total_bits_length = 32;
    const auto bytes = dp1_stream([](std::size_t k) { return static_cast<std::uint32_t>(k * 2654435761u) & 0x7FFFFFFFu; });
    dp1_run(state, f, DEVTYPE_2DDLD, bytes, [](auto&) {});
}
BENCHMARK(BM_Dp1DifWords)->Unit(benchmark::kMillisecond);

void BM_Dp1MemcpyOfTheStream(benchmark::State& state)
{
    const auto bytes = dp1_stream([](std::size_t k) { return static_cast<std::uint32_t>(k); });
    std::vector<unsigned char> dst(bytes.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size() / 4));
}
BENCHMARK(BM_Dp1MemcpyOfTheStream)->Unit(benchmark::kMillisecond);

}  // namespace
