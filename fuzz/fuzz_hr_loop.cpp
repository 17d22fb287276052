// Fuzz target: the high-resolution 2D detectors' decoding loop on 32-bit and 64-bit word
// streams with a fuzzed word layout, apertures, time offset, modulo, debug level and time
// source, delivered in reads of a fuzzed size, through the real quadruple processor to the
// registry's histogram pipe.
#include <cstdint>
#include <memory>

#include "device/DLDCommonData.h"
#include "dp/loop/DLD_dp_2dhr.h"
#include "dp/loop/QuadrupleProcessors.h"
#include "input_bytes.h"
#include "loop_input.h"
#include "support/fake_transformation.h"
#include "udps/BufferPipe.h"

namespace {

struct FuzzEnv : fuzz::SmallLoopEnv {
    using Processor = dp0::QuadrupleProcessor2DHR;
    using Cache = dp0::ResultCache;
};

std::uint64_t mask(unsigned len) { return len >= 64 ? ~0ull : (1ull << len) - 1; }

template <class W>
void run(fuzz::InputBytes& in) {
    TdcParams tdc;
    DldParams dld;
    auto& f = tdc.stream_format;
    const unsigned bits = sizeof(W) * 8;
    f.total_bits_length = static_cast<std::uint8_t>(bits);
    // Offsets and lengths up to the word's width and beyond it: the loop must not trust them.
    f.channel_offset = in.take<std::uint8_t>() % 72;
    f.channel_length = in.take<std::uint8_t>() % 72;
    f.time_data_offset = in.take<std::uint8_t>() % 72;
    f.time_data_length = in.take<std::uint8_t>() % 72;
    f.start_counter_offset = in.take<std::uint8_t>() % 72;
    f.start_counter_length = in.take<std::uint8_t>() % 72;
    tdc.stream_mask64[FF_CHANNEL] = mask(f.channel_length);
    tdc.stream_mask64[FF_TIME_DATA] = mask(f.time_data_length);
    tdc.stream_mask64[FF_START_COUNTER] = mask(f.start_counter_length);
    auto& ap = dld.aperture[0];
    ap.dif1_min = in.take<std::int32_t>();
    ap.dif1_max = in.take<std::int32_t>();
    ap.dif2_min = in.take<std::int32_t>();
    ap.dif2_max = in.take<std::int32_t>();
    ap.sum_dif_min = in.take<std::int32_t>();
    ap.sum_dif_max = in.take<std::int32_t>();
    dld.shift_x = in.take<std::int32_t>();
    dld.offset_y = in.take<std::int32_t>();
    dld.iTimeOffset = in.take<std::int32_t>();
    dld.uiModulo = in.take<std::uint32_t>();
    const auto flags = in.take<std::uint8_t>();
    const auto chunk = static_cast<std::size_t>(in.take<std::uint16_t>()) + 1;

    dp0::SmallLoopSettings s;
    s.stream_bits = bits;
    s.keep_open = in.take_bit(flags, 0);
    dp0::HrSettings h;
    h.debug_level = in.take_bit(flags, 1) ? 5 : 0;
    h.time_source = in.take_bit(flags, 2) ? 1 : 0;

    BufferPipeList registry;
    zt_pipe_tdc_histo_params_t histo{};
    histo.bitsize = BS32;
    histo.channel = 0xFFFFFFFFu;
    histo.size = 64;
    registry.Add(TDC_HISTO, &histo);

    DLDCommonData common;
    dp0::DecodeState state;
    dp0::LegacyOutputs legacy;
    FakeTransformation transform;
    fuzz::QuietHost host;
    fuzz::EomCount eom;
    fuzz::Reads reads(in.data(), in.size(), chunk);
    using Loop = dp0::HrLoop<FuzzEnv, W>;
    auto loop = std::make_unique<Loop>(typename Loop::Refs{tdc, dld, registry, eom, common, state, legacy, host,
                                                           transform,
                                                           [&reads]() -> IBytesProducer* { return &reads; }},
                                       s, h);
    loop->run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputBytes in(data, size);
    if (in.take<std::uint8_t>() & 1)
        run<std::uint64_t>(in);
    else
        run<std::uint32_t>(in);
    return 0;
}
