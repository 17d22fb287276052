// Throughput of the built-in decoding loop from memory, with no thread hop: the frame alone
// (block reading and slot classification), then the data-word stage into the pipe registry
// and its histogram or image pipes, as the device core binds it. Beside each figure: memcpy
// of the same bytes, and for the TDC histogram a plain loop doing the same work. Allocations
// are counted by the replacement operator new below.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "device/DLD.h"
#include "device/DLDCommonData.h"
#include "dp/DLD_dp_loop.h"
#include "dp/DLD_dp_words.h"
#include "dp/Transformation.h"
#include "udps/BufferPipe.h"
#include "udps/iProcessorDataOutput.h"
#include "decode_stand_ins.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// The replacements pair malloc with free; GCC cannot see that the two sides belong together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }

namespace {

using benchrig::NullEom;
using benchrig::NullHost;
using benchrig::NullOutput;
using benchrig::Replay;

struct FrameEnv {
    using Output = iProcessorDataOutput;
    using Eom = NullEom;
    using DataWords = dp0::NoDataWords;
    using Pixel = iProcessorDataOutput::DldPixel;
};

struct RegistryEnv {
    using Output = BufferPipeList;
    using Eom = NullEom;
    using DataWords = dp0::DataWordStage;
    using Pixel = iProcessorDataOutput::DldPixel;
};

// The 2D detector loop (dpType 2) over the registry.
struct Registry2DEnv : RegistryEnv {
    static constexpr bool kDld2D = true;
};


// One exposure: a begin, `words` data words with a millisecond mark every 2000, the end.
template <class MakeWord>
std::vector<unsigned char> make_stream(unsigned bits, std::size_t words, MakeWord make_word, std::size_t* data_words) {
    std::vector<std::uint64_t> w;
    w.push_back(~0xFull | 0xC);
    for (std::size_t k = 0; k < words; ++k) {
        w.push_back(make_word(k));
        if (k % 2000 == 1999) w.push_back(~0xFull | 0xA);
    }
    w.push_back(~0xFull | 0x0);
    for (int k = 0; k < 16; ++k) w.push_back(~0xFull | 0xE);
    *data_words = words;
    std::vector<unsigned char> out;
    out.reserve(w.size() * bits / 8);
    for (std::uint64_t x : w)
        for (unsigned b = 0; b < bits / 8; ++b) out.push_back(static_cast<unsigned char>(x >> (8 * b)));
    return out;
}

void set_field(std::uint8_t& off, std::uint8_t& len, unsigned o, unsigned l) {
    off = static_cast<std::uint8_t>(o);
    len = static_cast<std::uint8_t>(l);
}

constexpr std::size_t kWords = 4 << 20;

// The device pieces of one benchmark.
struct Rig {
    TdcParams tdc;
    DevParams dev;
    DldParams dld;
    FlimParams flim;
    DLDCommonData common;
    dp0::DecodeState st;
    dp0::LegacyOutputs legacy;
    NullHost host;
    NullEom eom;
    BurstParams burst;
    DeviceSettings settings;
    iGpx::TMODE mode = iGpx::TMODE_DLD;
    dp0::ToT_CorrectionTable tot{""};
    std::unique_ptr<iTransformation> transformation;
    BufferPipeList reg;
    std::vector<int> pipes;
    std::vector<unsigned char> bytes;
    std::size_t data_words = 0;

    Rig() {
        tdc.new_signs = true;
        tdc.exposure_end_sign = 0xFFFFFFF0u;
        settings.channel_roles.fill(CHANNEL_ROLE_NONE);
        for (int k = 0; k < 4; ++k) settings.channel_roles[static_cast<std::size_t>(k)] = k;
    }
    void tdc_layout(unsigned bits, bool tag) {
        tdc.stream_format.total_bits_length = static_cast<std::uint8_t>(bits);
        auto& f = tdc.stream_format;
        set_field(f.time_data_offset, f.time_data_length, 0, 27);
        set_field(f.channel_offset, f.channel_length, 27, 5);
        if (tag) set_field(f.time_tag_offset, f.time_tag_length, 32, 32);
        CDLD::SetFormatMasks(tdc);
    }
    void histogram() {
        zt_pipe_tdc_histo_params_t p{};
        p.bitsize = BS32;
        p.channel = 0xFFFFFFFFu;
        p.binning = 4;
        p.size = 1 << 16;
        pipes.push_back(reg.Add(TDC_HISTO, &p));
    }
    void image() {
        zt_pipe_dld_image_xy_params_t p{};
        p.bitsize = BS32;
        p.channel = -1;
        p.binning = {8, 8, 1};
        p.roi.size = {1024, 1024, 1u << 20};
        pipes.push_back(reg.Add(DLD_IMAGE_XY, &p));
    }

    // Runs the stream once through a new loop; answers the allocations made by the run.
    template <class Env = RegistryEnv>
    std::uint64_t run_once() {
        Replay in;
        in.bytes = &bytes;
        dp0::DataWordLinks links;
        links.burst = &burst;
        links.settings = &settings;
        links.tot = &tot;
        links.gpx_mode = &mode;
        links.transformation = transformation.get();
        using Loop = dp0::BuiltinLoop<Env>;
        auto loop = std::make_unique<Loop>(typename Loop::Refs{tdc, dev, dld, flim, reg, eom, common, st, legacy, host,
                                                               [&]() -> IBytesProducer* { return &in; }},
                                           dp0::LoopSettings{}, dp0::DataWordStage(links));
        const std::uint64_t before = g_allocations.load();
        loop->run();
        const std::uint64_t made = g_allocations.load() - before;
        void* buf = nullptr;
        for (int id : pipes) reg.Pull(PipeDesc(id), &buf, 0);
        return made;
    }
};

void report(benchmark::State& state, const Rig& r, std::uint64_t allocations) {
    const auto runs = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(r.data_words));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(r.bytes.size()));
    state.counters["allocs/run"] = static_cast<double>(allocations) / runs;
    state.counters["allocs/word"] = static_cast<double>(allocations) / runs / static_cast<double>(r.data_words);
}

template <class F>
void run_bench(benchmark::State& state, Rig& r, F&& once) {
    std::uint64_t allocations = 0;
    for (auto _ : state) allocations += once();
    report(state, r, allocations);
}

// ---- the frame alone ----

void BM_DecodeFrame(benchmark::State& state) {
    const unsigned bits = static_cast<unsigned>(state.range(0));
    Rig r;
    r.tdc_layout(bits, false);
    r.bytes = make_stream(bits, kWords, [](std::size_t k) { return static_cast<std::uint64_t>((k % 8) << 27 | (k * 97 % 100000)); },
                          &r.data_words);
    NullOutput out;
    run_bench(state, r, [&] {
        Replay in;
        in.bytes = &r.bytes;
        using Loop = dp0::BuiltinLoop<FrameEnv>;
        auto loop = std::make_unique<Loop>(Loop::Refs{r.tdc, r.dev, r.dld, r.flim, out, r.eom, r.common, r.st, r.legacy,
                                                      r.host, [&]() -> IBytesProducer* { return &in; }},
                                           dp0::LoopSettings{});
        loop->run();
        return std::uint64_t{0};
    });
}
BENCHMARK(BM_DecodeFrame)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

// ---- TDC ----

void BM_DecodeTdc32ToRegistry(benchmark::State& state) {
    Rig r;
    r.tdc_layout(32, false);
    for (int k = 0; k < state.range(0); ++k) r.histogram();
    r.bytes = make_stream(32, kWords, [](std::size_t k) { return static_cast<std::uint64_t>((k % 8) << 27 | (k * 97 % 200000)); },
                          &r.data_words);
    run_bench(state, r, [&] { return r.run_once(); });
}
BENCHMARK(BM_DecodeTdc32ToRegistry)->ArgName("histograms")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecodeTdc64TagToHistogram(benchmark::State& state) {
    Rig r;
    r.tdc_layout(64, true);
    r.histogram();
    r.bytes = make_stream(64, kWords,
                          [](std::size_t k) { return static_cast<std::uint64_t>((k % 8) << 27 | (k * 97 % 200000)) | (std::uint64_t{k} << 32); },
                          &r.data_words);
    run_bench(state, r, [&] { return r.run_once(); });
}
BENCHMARK(BM_DecodeTdc64TagToHistogram)->Unit(benchmark::kMillisecond);

// The same work written by hand: cut channel and time, build the event, bin it.
void BM_PlainLoopTdc32ToHistogram(benchmark::State& state) {
    Rig r;
    r.bytes = make_stream(32, kWords, [](std::size_t k) { return static_cast<std::uint64_t>((k % 8) << 27 | (k * 97 % 200000)); },
                          &r.data_words);
    std::vector<std::uint32_t> histo(1 << 16);
    for (auto _ : state) {
        const auto* w = reinterpret_cast<const std::uint32_t*>(r.bytes.data());
        const std::size_t n = r.bytes.size() / 4;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t v = w[k];
            if ((v | 0xF) == 0xFFFFFFFFu) continue;
            const std::uint64_t t = (v & 0x7FFFFFF) >> 2;
            if (t < histo.size()) ++histo[t];
        }
        benchmark::DoNotOptimize(histo.data());
    }
    report(state, r, 0);
}
BENCHMARK(BM_PlainLoopTdc32ToHistogram)->Unit(benchmark::kMillisecond);

// ---- 2DDLD ----

void BM_Decode2ddldDif32ToImage(benchmark::State& state) {
    Rig r;
    auto& f = r.tdc.stream_format;
    f.total_bits_length = 32;
    set_field(f.dif1_offset, f.dif1_length, 0, 12);
    set_field(f.dif2_offset, f.dif2_length, 12, 12);
    set_field(f.sum_offset, f.sum_length, 24, 7);
    CDLD::SetFormatMasks(r.tdc);
    r.dev.device_type = DEVTYPE_2DDLD;
    r.dld.formatFieldLength = {12, 12, 7};
    r.dld.stretch_x = r.dld.stretch_y = 1.0;
    r.dld.r_cut = 200000.0;
    // The standard transformation dithers with two draws of the C library's rand() per event.
    if (state.range(0)) r.transformation = std::make_unique<Transformation>(r.dev, true);
    r.image();
    std::mt19937 rnd(1);
    r.bytes = make_stream(32, kWords, [&](std::size_t) { return static_cast<std::uint64_t>(rnd() & 0x7FFFFFFFu); },
                          &r.data_words);
    run_bench(state, r, [&] { return r.run_once(); });
}
BENCHMARK(BM_Decode2ddldDif32ToImage)->ArgName("transformation")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Raw 2DDLD quadruples of one start each, 4 words an event; some miss the sum window.
void raw_2ddld(Rig& r, std::int32_t multihit) {
    auto& f = r.tdc.stream_format;
    f.total_bits_length = 32;
    set_field(f.time_data_offset, f.time_data_length, 0, 18);
    set_field(f.start_counter_offset, f.start_counter_length, 18, 8);
    set_field(f.channel_offset, f.channel_length, 26, 5);
    CDLD::SetFormatMasks(r.tdc);
    r.dev.device_type = DEVTYPE_2DDLD;
    r.settings.multihit_depth = multihit;
    r.dld.offset_x = 4096;
    r.dld.offset_y = 4096;
    r.image();
    std::mt19937 rnd(2);
    std::uint64_t t[4] = {};
    r.bytes = make_stream(32, kWords,
                          [&](std::size_t k) {
                              const std::size_t end = k % 4;
                              if (end == 0) {
                                  const std::uint64_t base = 10000 + (k / 4 % 20) * 10000;
                                  const std::uint64_t dx = rnd() % 4096, dy = rnd() % 4096;
                                  t[0] = base + dx;
                                  t[1] = base + 4096 - dx;
                                  t[2] = base + dy + (rnd() % 600);
                                  t[3] = base + 4096 - dy;
                              }
                              const std::uint64_t sc = (k / 4) % 256;
                              return static_cast<std::uint64_t>(end) << 26 | sc << 18 | (t[end] & 0x3FFFF);
                          },
                          &r.data_words);
}

void BM_Decode2ddldRawToImage(benchmark::State& state) {
    Rig r;
    raw_2ddld(r, static_cast<std::int32_t>(state.range(0)));
    run_bench(state, r, [&] { return r.run_once(); });
}
BENCHMARK(BM_Decode2ddldRawToImage)->ArgName("multihit")->Arg(0)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);

// The same stream through the 2D detector loop, which also makes every hit a TDC event.
void BM_Decode2dLoopRawToImage(benchmark::State& state) {
    Rig r;
    raw_2ddld(r, static_cast<std::int32_t>(state.range(0)));
    r.tdc.subdev_to_channel_stride = 64;
    run_bench(state, r, [&] { return r.run_once<Registry2DEnv>(); });
}
BENCHMARK(BM_Decode2dLoopRawToImage)->ArgName("multihit")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

// ---- FLIM scanner ----

// Lines of 256 pixels in pixel trigger mode 2: each pixel a mark, its duration word and four
// photon hits, placed on the scan pixel into an xy image; a table per line.
void BM_DecodeFlimScanToImage(benchmark::State& state) {
    Rig r;
    r.tdc_layout(32, false);
    r.dev.device_type = DEVTYPE_FLIM;
    auto& f = r.flim;
    f.pixels_per_line = 256;
    f.lines_per_frame = 256;
    f.last_pixel = 255;
    f.pixel_trigger_mode = 2;
    f.table_from_data_flow = true;
    f.pixel_times = std::make_unique<std::uint32_t[]>(512);
    f.pixel_factors = std::make_unique<double[]>(512);
    r.image();
    r.bytes = make_stream(32, kWords,
                          [](std::size_t k) -> std::uint64_t {
                              const std::size_t pixel = k / 6, j = k % 6;
                              if (j == 0) return pixel % 256 == 255 ? 0xFFFFFFF7u : 0xFFFFFFF8u;
                              if (j == 1) return 9;
                              return k * 97 % 100000;
                          },
                          &r.data_words);
    run_bench(state, r, [&] { return r.run_once(); });
}
BENCHMARK(BM_DecodeFlimScanToImage)->Unit(benchmark::kMillisecond);

// ---- the floor: copying the same bytes ----

void BM_MemcpyOfTheStream(benchmark::State& state) {
    Rig r;
    const unsigned bits = static_cast<unsigned>(state.range(0));
    r.bytes = make_stream(bits, kWords, [](std::size_t k) { return static_cast<std::uint64_t>(k); }, &r.data_words);
    std::vector<unsigned char> dst(r.bytes.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), r.bytes.data(), r.bytes.size());
        benchmark::DoNotOptimize(dst.data());
    }
    report(state, r, 0);
}
BENCHMARK(BM_MemcpyOfTheStream)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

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
