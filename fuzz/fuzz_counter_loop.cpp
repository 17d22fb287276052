// Fuzz target: the counter devices' decoding loop on 32-bit and 64-bit word streams, in either
// count protocol, delivered in reads of a fuzzed size; its events reach an accumulating
// histogram pipe of the pipe registry.
#include <cstdint>

#include "device/DLDCommonData.h"
#include "dp/loop/DLD_dp_counter.h"
#include "input_bytes.h"
#include "loop_input.h"
#include "udps/BufferPipe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputBytes in(data, size);
    const auto protocol = in.take<std::uint8_t>() % 3;
    const auto flags = in.take<std::uint8_t>();
    const auto chunk = static_cast<std::size_t>(in.take<std::uint16_t>()) + 1;

    dp0::SmallLoopSettings s;
    s.stream_bits = in.take_bit(flags, 0) ? 64 : 32;
    s.eom_sign = in.take_bit(flags, 1) ? 0xFFFFFFF0u : 0xFFFFFFFFu;
    s.keep_open = in.take_bit(flags, 2);

    BufferPipeList registry;
    zt_pipe_tdc_histo_params_t histo{};
    histo.bitsize = BS32;
    histo.channel = 0xFFFFFFFFu;
    histo.size = 64;
    histo.accu_ms = (flags >> 3) & 3u;
    registry.Add(TDC_HISTO, &histo);

    DLDCommonData common;
    dp0::DecodeState state;
    fuzz::QuietHost host;
    fuzz::EomCount eom;
    fuzz::Reads reads(in.data(), in.size(), chunk);
    using Loop = dp0::CounterLoop<fuzz::SmallLoopEnv>;
    Loop loop(Loop::Refs{registry, eom, common, state, host, [&reads]() -> IBytesProducer* { return &reads; }}, s,
              protocol);
    loop.run();
    return 0;
}
