// Throughput of the dedicated decoding loops: the counter loop, the camera frame loop and
// the high-resolution 2D loop, with a memcpy of the same bytes beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cam/NoCmos.h"
#include "config/IniFileConfiguration.h"
#include "device/DLDCommonData.h"
#include "dp/loop/DLD_dp_2dhr.h"
#include "dp/loop/DLD_dp_counter.h"
#include "dp/loop/DLD_dp_loop.h"
#include "dp/loop/DLD_dp_srm.h"
#include "dp/loop/QuadrupleProcessors.h"
#include "udps/iProcessorDataOutput.h"
#include "decode_stand_ins.h"

namespace {

using benchrig::NullEom;
using benchrig::NullHost;
using benchrig::NullOutput;
using benchrig::Replay;

// The buffer holds 1000001 four-byte words, one fewer than the 1000002 of the counter stream
// below, so both figures come from working sets of nearly equal size.
void BM_Memcpy(benchmark::State& state) {
    const std::vector<unsigned char> bytes(4000004, 0x5A);
    std::vector<unsigned char> dst(bytes.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(dst.data());
        // Makes the compiler treat the copied bytes as observed, so that it cannot drop the copy
        // as a dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    // The value is a total over all iterations; kIsRate divides it by the measured time.
    state.counters["words/s"] = benchmark::Counter(static_cast<double>(bytes.size() / 4) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

// Copies the words in the host's own byte order, so the result is always four bytes per slot.
std::vector<unsigned char> slot_bytes(const std::vector<std::uint32_t>& slots) {
    std::vector<unsigned char> out(slots.size() * 4);
    std::memcpy(out.data(), slots.data(), out.size());
    return out;
}

struct SmallEnv {
    using Output = iProcessorDataOutput;
    using Eom = NullEom;
};

// The producer handed to run refers to a local of the current iteration, so the loop must have
// finished with it when run returns. A fresh Replay each time starts the stream from its
// beginning. Building the loop falls inside the timed part, while the sinks and the decode state
// belong to the caller and carry over between iterations.
template <class Run>
void run_small(benchmark::State& state, const std::vector<unsigned char>& bytes, Run&& run) {
    for (auto _ : state) {
        Replay in;
        in.bytes = &bytes;
        run([&]() -> IBytesProducer* { return &in; });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["words/s"] = benchmark::Counter(static_cast<double>(bytes.size() / 4) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}

// Counter words of protocol 0 (arg 0) or 1 (arg 1); every word holds one count of 1, the
// other bins are empty: the loop's cost per word, not the registry's per event.
void BM_DecodeCounter(benchmark::State& state) {
    const int protocol = static_cast<int>(state.range(0));
    std::vector<std::uint32_t> w{0xFFFFFFFCu};
    // One word in sixteen is nonzero, 62500 in the million. The data words leave the high bits
    // clear, so none can be taken for the begin and end signs around them, whose upper 28 bits are
    // all set.
    for (int k = 0; k < 1000000; ++k) w.push_back(k % 16 == 0 ? 1u << (4 * (k % 4)) : 0u);
    w.push_back(0xFFFFFFF0u);
    const auto bytes = slot_bytes(w);
    NullOutput out;
    NullEom eom;
    DLDCommonData common;
    dp0::DecodeState st;
    NullHost host;
    run_small(state, bytes, [&](std::function<IBytesProducer*()> input) {
        using Loop = dp0::CounterLoop<SmallEnv>;
        Loop loop(Loop::Refs{out, eom, common, st, host, std::move(input)}, dp0::SmallLoopSettings{}, protocol);
        loop.run();
    });
}
BENCHMARK(BM_DecodeCounter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

class BenchCamera final : public cam::NoCmos {
public:
    using cam::NoCmos::NoCmos;
    bool blobs = false;
    bool window = true;  // false: a camera without window, as a simulated device's
    // Both limits are inclusive: 0 to 1023 gives 1024 columns and 0 to 255 gives 256 lines, which
    // must match the frames built in decode_camera. Without a window the call still answers 0 but
    // leaves the caller's variables untouched.
    int GetROI(unsigned& a, unsigned& b, unsigned& c, unsigned& d) override {
        if (window) a = 0, b = 1023, c = 0, d = 255;
        return 0;
    }
    bool IsBlobFinderEnabled() override { return blobs; }
};

// Frames of 1024 x 256 pixels, 8-bit (arg 8) or 12-bit (arg 12) transfer, or blob records
// (arg 0: 512 records a frame); `window`: the camera reports its window, else each frame is sized
// by its lines.
void decode_camera(benchmark::State& state, bool window) {
    const int mode = static_cast<int>(state.range(0));
    std::vector<std::uint32_t> w{0xFFFFFFFCu};
    for (int f = 0; f < 16; ++f) {
        w.push_back(0xFFFFFFF6u);
        // The frame number follows the opening sign as a plain word, and the same number follows
        // the closing sign.
        w.push_back(static_cast<std::uint32_t>(f));
        if (mode == 0) {
            for (int k = 0; k < 512; ++k) {
                w.push_back(static_cast<std::uint32_t>(k % 1024) | 0x100000u);
                w.push_back(0x20u);
            }
        } else {
            // Words per line of 1024 pixels: 1024 * 12 / 32 = 384 for packed 12-bit pixels, 1024 /
            // 4 = 256 for 8-bit ones.
            const int per_line = mode == 12 ? 1024 * 12 / 32 : 1024 / 4;
            for (int r = 0; r < 256; ++r) {
                // This sign stands only between lines, 255 times a frame, whereas the one after
                // the pixels closes every line, 256 times.
                if (r > 0) w.push_back(0xFFFFFFF7u);
                for (int k = 0; k < per_line; ++k) w.push_back(0x01234567u + static_cast<std::uint32_t>(k));
                w.push_back(0xFFFFFFF9u);
            }
        }
        w.push_back(0xFFFFFFF8u);
        w.push_back(static_cast<std::uint32_t>(f));
    }
    w.push_back(0xFFFFFFF0u);
    const auto bytes = slot_bytes(w);
    IniFileConfiguration cfg("/dev/null");
    BenchCamera camera(cfg);
    // The camera's blob answer has to agree with the stream built above, which holds either
    // two-word records or pixel lines.
    camera.blobs = mode == 0;
    camera.window = window;
    NullOutput out;
    NullEom eom;
    DLDCommonData common;
    dp0::DecodeState st;
    NullHost host;
    dp0::CameraSettings cs;
    cs.bit_transfer_mode = mode == 12 ? 12 : 8;
    run_small(state, bytes, [&](std::function<IBytesProducer*()> input) {
        using Loop = dp0::CameraLoop<SmallEnv>;
        auto loop = std::make_unique<Loop>(Loop::Refs{out, eom, common, st, host, camera, {}, std::move(input)},
                                           dp0::SmallLoopSettings{}, cs);
        loop->run();
    });
}
void BM_DecodeCamera(benchmark::State& state) { decode_camera(state, true); }
BENCHMARK(BM_DecodeCamera)->Arg(8)->Arg(12)->Arg(0)->Unit(benchmark::kMillisecond);
// A simulated device's camera: the frames grow to their size once, then keep it.
void BM_DecodeCameraWithoutWindow(benchmark::State& state) { decode_camera(state, false); }
// Arg 0 is absent because a blob stream carries no line signs by which a frame could be sized.
BENCHMARK(BM_DecodeCameraWithoutWindow)->Arg(8)->Arg(12)->Unit(benchmark::kMillisecond);

// The high-resolution 2D loop with its quadruple processor: every word a hit and a TDC event,
// every twelve hits (three agreeing quadruples of one start) a DLD event.
struct HrEnv {
    using Output = iProcessorDataOutput;
    using Eom = NullEom;
    using Processor = dp0::QuadrupleProcessor2DHR;
    using Cache = dp0::ResultCache;
};
// Leaves the coordinates as they are, so the figure holds no cost of a real transformation.
class NoTransformation final : public iTransformation {
public:
    void apply(const DldParams&, int&, int&, bool, Quadrant) override {}
    void refresh() override {}
};

template <class W>
void BM_DecodeHr(benchmark::State& state) {
    std::vector<W> w{static_cast<W>(~W{0xF}) | 0xC};
    // In each row the first two times sum to 10 more than the last two: 2010 and 2000, 2011 and
    // 2001, 2012 and 2002. The offset later added to all four cancels out of that difference.
    const std::uint64_t quads[3][4] = {{1010, 1000, 1000, 1000}, {1011, 1000, 1000, 1001}, {1012, 1000, 1000, 1002}};
    // Makes 83333 groups of twelve hits. For g = 17 and c = 5 the start is 1, the channel 5 and
    // the time 1000 + 17 = 1017, giving 0x150003F9. Neighbouring groups differ in their start, and
    // since channels stop at 11, no hit has all upper 28 bits set as the signs do.
    for (int g = 0; g < 1000000 / 12; ++g)
        for (unsigned c = 0; c < 12; ++c)
            w.push_back(static_cast<W>((std::uint64_t(g % 16) << 28) | (std::uint64_t{c} << 24) |
                                       (quads[c / 4][c % 4] + static_cast<unsigned>(g % 1000))));
    w.push_back(static_cast<W>(~W{0xF}));
    std::vector<unsigned char> bytes(w.size() * sizeof(W));
    std::memcpy(bytes.data(), w.data(), bytes.size());
    TdcParams tdc;
    // The layout must match the words packed above. The masks are right-aligned, so they apply to
    // a field already shifted down by its offset.
    tdc.stream_format.total_bits_length = sizeof(W) * 8;
    tdc.stream_format.channel_offset = 24;
    tdc.stream_format.start_counter_offset = 28;
    tdc.stream_format.start_counter_length = 4;
    tdc.stream_mask64[FF_CHANNEL] = 0xF;
    tdc.stream_mask64[FF_TIME_DATA] = 0xFFFFF;
    tdc.stream_mask64[FF_START_COUNTER] = 0xF;
    DldParams dld;
    NullOutput out;
    NullEom eom;
    DLDCommonData common;
    dp0::DecodeState st;
    dp0::LegacyOutputs legacy;
    NullHost host;
    NoTransformation tr;
    for (auto _ : state) {
        Replay in;
        in.bytes = &bytes;
        using Loop = dp0::HrLoop<HrEnv, W>;
        auto loop = std::make_unique<Loop>(typename Loop::Refs{tdc, dld, out, eom, common, st, legacy, host, tr,
                                                               [&]() -> IBytesProducer* { return &in; }},
                                           dp0::SmallLoopSettings{}, dp0::HrSettings{});
        loop->run();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    // Both word widths decode the same number of words, but the 64-bit stream has twice the bytes,
    // so this rate compares the two more directly than bytes per second.
    state.counters["words/s"] = benchmark::Counter(static_cast<double>(w.size()) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_DecodeHr, std::uint32_t)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_DecodeHr, std::uint64_t)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
