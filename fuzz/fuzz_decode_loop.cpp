// Fuzz target: the built-in decoding loop on 32-bit and 64-bit word streams. The input's
// first bytes are the device's settings (type, formats, apertures, binning, start period,
// flags), the rest is the word stream, delivered in reads of a fuzzed size to the loop, which
// drives the pipe registry (with an accumulating histogram pipe) and a legacy event buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "device/DLD.h"
#include "device/DLDCommonData.h"
#include "device/Params.h"
#include "dp/DLD_dp_legacy.h"
#include "dp/loop/DLD_dp_loop.h"
#include "input_bytes.h"
#include "loop_input.h"
#include "streams/Pipe.h"
#include "support/fake_caps.h"
#include "udps/BufferPipe.h"

namespace {

using fuzz::EomCount;
using fuzz::QuietHost;
using fuzz::Reads;

// The device runs the loop with its data-word stage; this target runs the loop's frame, sign
// tables and outputs.
struct FuzzEnv {
    using Output = iProcessorDataOutput;
    using Eom = EomCount;
    using DataWords = dp0::NoDataWords;
    using Pixel = iProcessorDataOutput::DldPixel;
};
using Loop = dp0::BuiltinLoop<FuzzEnv>;

const int kTypes[] = {DEVTYPE_TDC,   DEVTYPE_FLIM,  DEVTYPE_1DDLD, DEVTYPE_2DDLD,
                      DEVTYPE_4QDLD, DEVTYPE_8SDLD, DEVTYPE_DCA,   DEVTYPE_2DDLDHR};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputBytes in(data, size);
    TdcParams tdc;
    DevParams dev;
    DldParams dld;
    FlimParams flim;

    const auto type = in.take<std::uint8_t>();
    const auto flags = in.take<std::uint8_t>();
    dev.device_type = kTypes[type % 8];
    tdc.new_signs = in.take_bit(flags, 0);
    tdc.exposure_end_sign = tdc.new_signs ? 0xFFFFFFF0u : 0xFFFFFFFFu;
    tdc.time_tag = in.take_bit(flags, 1);
    tdc.n_bytes = in.take_bit(flags, 2) ? 8 : 4;
    const bool regs32 = in.take_bit(flags, 3);
    tdc.external_gpx_start = in.take_bit(flags, 4);
    tdc.data_flow_off = in.take_bit(flags, 5);
    tdc.pulse_id_to_stream = in.take_bit(flags, 6);
    tdc.rd_format = in.take<std::int8_t>();
    dld.iFormat = in.take<std::int8_t>();
    tdc.gpx_mode = in.take<std::uint8_t>() % 4;
    tdc.output_format.flow_flags = in.take<std::uint8_t>() & 7;
    dev.device_count = 1 + in.take<std::uint8_t>() % 4;
    tdc.configured_start_period = in.take<std::int32_t>();
    dld.aperture[0].dif1_min = in.take<std::int32_t>();
    dld.bin.x = in.take<std::uint8_t>();
    dld.bin.t = in.take<std::uint8_t>();
    tdc.start_period = in.take<std::int32_t>();
    tdc.sort_window = in.take<std::int16_t>();
    tdc.pulse_id_latency = in.take<std::int8_t>();
    const auto settings_bits = in.take<std::uint8_t>();
    const auto chunk = static_cast<std::size_t>(in.take<std::uint16_t>()) + 1;
    const auto legacy_words = static_cast<std::size_t>(in.take<std::uint16_t>() % 2048);
    const auto accu_ms = in.take<std::uint8_t>() % 4u;
    CDLD::DefineFormat(FakeCaps(regs32), tdc, dev, dld, 0);

    dp0::LoopSettings s;
    s.index = 0;
    s.debug_level = settings_bits & 1;
    s.keep_open = settings_bits & 2;
    s.subdevice_mask = (settings_bits >> 2) == 0 ? 1u : (settings_bits >> 2);

    BufferPipeList registry;
    zt_pipe_tdc_histo_params_t histo{};
    histo.bitsize = BS32;
    histo.channel = 0xFFFFFFFFu;
    histo.size = 16;
    histo.accu_ms = accu_ms;
    registry.Add(TDC_HISTO, &histo);

    DLDCommonData common;
    dp0::DecodeState state;
    dp0::LegacyOutputs legacy;
    std::vector<std::uint32_t> buffer(legacy_words + 1);
    legacy.install_buffer(buffer.data(), legacy_words, tdc.output_format);
    QuietHost host;
    EomCount eom;
    Reads reads(in.data(), in.size(), chunk);
    Loop loop(Loop::Refs{tdc, dev, dld, flim, registry, eom, common, state, legacy, host,
                         [&reads]() -> IBytesProducer* { return &reads; }},
              s);
    loop.run();
    return 0;
}
