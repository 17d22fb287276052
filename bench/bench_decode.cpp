// Throughput of the decoding pipelines from memory, with no thread hop: the built-in loop's
// frame alone (block reading and slot classification), then its data-word stage into the pipe
// registry and its histogram or image pipes, as the device core binds it; then the
// configurable pipeline over the same streams into the same pipes. Beside the figures: memcpy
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

#include "device/Capabilities.h"
#include "device/DLD.h"
#include "device/DLDCommonData.h"
#include "dp/chain/ChainBuilder.h"
#include "dp/chain/ConfigurableLoop.h"
#include "dp/chain/ControlSignAcceptors.h"
#include "dp/loop/DLD_dp_loop.h"
#include "dp/chain/DataSignAcceptor.h"
#include "dp/chain/FpgaStreamUnpacker.h"
#include "dp/loop/DLD_dp_words.h"
#include "dp/calib/Transformation.h"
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

// TDC hits on channels 0 to 7 into `histograms` histograms.
void tdc32(Rig& r, std::int64_t histograms) {
    r.tdc_layout(32, false);
    for (std::int64_t k = 0; k < histograms; ++k) r.histogram();
    r.bytes = make_stream(32, kWords, [](std::size_t k) { return static_cast<std::uint64_t>((k % 8) << 27 | (k * 97 % 200000)); },
                          &r.data_words);
}

void BM_DecodeTdc32ToRegistry(benchmark::State& state) {
    Rig r;
    tdc32(r, state.range(0));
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

// Random sum-and-difference words into an xy image.
void dif_2ddld(Rig& r) {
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
    r.image();
    std::mt19937 rnd(1);
    r.bytes = make_stream(32, kWords, [&](std::size_t) { return static_cast<std::uint64_t>(rnd() & 0x7FFFFFFFu); },
                          &r.data_words);
}

void BM_Decode2ddldDif32ToImage(benchmark::State& state) {
    Rig r;
    dif_2ddld(r);
    // The standard transformation dithers with two draws of the C library's rand() per event.
    if (state.range(0)) r.transformation = std::make_unique<Transformation>(r.dev, true);
    run_bench(state, r, [&] { return r.run_once(); });
}
BENCHMARK(BM_Decode2ddldDif32ToImage)->ArgName("transformation")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Raw hits of quadruples of one start each, 4 words an event, some missing the sum window,
// into an xy image.
void raw_2ddld(Rig& r) {
    auto& f = r.tdc.stream_format;
    f.total_bits_length = 32;
    set_field(f.time_data_offset, f.time_data_length, 0, 18);
    set_field(f.start_counter_offset, f.start_counter_length, 18, 8);
    set_field(f.channel_offset, f.channel_length, 26, 5);
    CDLD::SetFormatMasks(r.tdc);
    r.dev.device_type = DEVTYPE_2DDLD;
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
    raw_2ddld(r);
    r.settings.multihit_depth = static_cast<std::int32_t>(state.range(0));
    run_bench(state, r, [&] { return r.run_once(); });
}
BENCHMARK(BM_Decode2ddldRawToImage)->ArgName("multihit")->Arg(0)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);

// The same stream through the 2D detector loop, which also makes every hit a TDC event.
void BM_Decode2dLoopRawToImage(benchmark::State& state) {
    Rig r;
    raw_2ddld(r);
    r.settings.multihit_depth = static_cast<std::int32_t>(state.range(0));
    r.tdc.subdev_to_channel_stride = 64;
    run_bench(state, r, [&] { return r.run_once<Registry2DEnv>(); });
}
BENCHMARK(BM_Decode2dLoopRawToImage)->ArgName("multihit")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

// ---- FLIM scanner ----

// Lines of 256 pixels in pixel trigger mode 2: each pixel a mark, its duration word and four
// photon hits, placed on the scan pixel into an xy image; a table per line.
void flim_scan(Rig& r) {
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
}

void BM_DecodeFlimScanToImage(benchmark::State& state) {
    Rig r;
    flim_scan(r);
    run_bench(state, r, [&] { return r.run_once(); });
}
BENCHMARK(BM_DecodeFlimScanToImage)->Unit(benchmark::kMillisecond);

// ---- the configurable pipeline (control:dpType=1) ----
// The same streams and registry as the built-in loop's figures above, through the sign table,
// the data-sign acceptor and the chain that dp::create_chain builds from the same records.
// The pipeline is built once; a round feeds the stream through it in 256 KiB reads, as the
// configurable decoding thread does. Allocations are counted during the feed only.

class Dp1Caps final : public Fpga_::CapabilitiesBase {
};

class Dp1Eom final : public dp::EOMAcceptor {
public:
    void eom(const dp::EomReport&) override {}
};

void dp1_bench(benchmark::State& state, Rig& r) {
    Dp1Caps caps;
    Dp1Eom eom;
    dp::RefMeasurementData refs;
    refs.fill(-1);
    dp::bulk_file::NoBulkFile bulk;
    const std::uint32_t scans_per_line = 1;
    auto signs = dp::build_control_sign_table(r.dev.device_type, r.tdc.new_signs, caps);
    auto data = dp::build_data_sign_acceptor<unsigned int>(r.tdc.stream_format, r.dev.device_type, r.dld.iFormat, caps);
    std::unique_ptr<dp::iDataElementAcceptor> chain;
    try {
        chain = dp::create_chain(dp::ChainInputs{r.tdc, r.dev, r.dld, r.burst, false, r.reg, eom, refs,
                                                 r.settings.multihit_depth, bulk, r.flim, scans_per_line});
    } catch (const dp::InitError& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.SetLabel(chain->get_description());
    dp::Unpacker<unsigned int> unpacker(*chain, signs, *data,
                                        dp::ChainGrammar{r.dev.device_type, &r.flim.table_from_data_flow,
                                                         &r.tdc.pulse_id_to_stream, &r.tdc.pulse_id_latency});
    run_bench(state, r, [&] {
        Replay in;
        in.bytes = &r.bytes;
        const std::uint64_t before = g_allocations.load();
        dp::feed_unpacker(unpacker, [&]() -> IBytesProducer* { return &in; }, dp::kReadCapacity<unsigned int>);
        const std::uint64_t made = g_allocations.load() - before;
        void* buf = nullptr;
        for (int id : r.pipes) r.reg.Pull(PipeDesc(id), &buf, 0);
        return made;
    });
}

// TDC hits through the minimal chain of a TDC device ([start counter 0] -> sink); the
// built-in loop's figure is BM_DecodeTdc32ToRegistry.
void BM_Dp1Tdc32ToRegistry(benchmark::State& state) {
    Rig r;
    tdc32(r, state.range(0));
    dp1_bench(state, r);
}
BENCHMARK(BM_Dp1Tdc32ToRegistry)->ArgName("histograms")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Raw 2DDLD hits through the quad finder into an xy image; the built-in loop's figure is
// BM_Decode2ddldRawToImage/multihit:0 (the configurable chain refuses multihit).
void BM_Dp1TwoDdldRawToImage(benchmark::State& state) {
    Rig r;
    raw_2ddld(r);
    r.settings.multihit_depth = 0;
    dp1_bench(state, r);
}
BENCHMARK(BM_Dp1TwoDdldRawToImage)->Unit(benchmark::kMillisecond);

// Sum-and-difference words into an xy image; the built-in loop's figure is
// BM_Decode2ddldDif32ToImage/transformation:0.
void BM_Dp1TwoDdldDifToImage(benchmark::State& state) {
    Rig r;
    dif_2ddld(r);
    dp1_bench(state, r);
}
BENCHMARK(BM_Dp1TwoDdldDifToImage)->Unit(benchmark::kMillisecond);

// The FLIM scan stream through [start counter 0] -> [flim] -> sink, a stream without counter
// edges; the built-in loop's figure is BM_DecodeFlimScanToImage.
void BM_Dp1FlimScanToImage(benchmark::State& state) {
    Rig r;
    flim_scan(r);
    dp1_bench(state, r);
}
BENCHMARK(BM_Dp1FlimScanToImage)->Unit(benchmark::kMillisecond);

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
