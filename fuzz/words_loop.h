#pragma once
// What the data-word fuzz targets share: the built-in loop (or the 2D detector loop) with its
// data-word stage, so that data words reach the DLD processors, the multi-hit filter, the
// standard transformation and the event output. The input's first bytes choose the device
// (type, class, word layout, multi-hit depth, timing mode, burst, reference channels, modulo,
// time-tag format, detector offsets and windows, the 2D loop's channel stride); the rest is the
// word stream, read in chunks of a fuzzed size into the pipe registry (a histogram and an
// image pipe) and a legacy event buffer.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/DLD.h"
#include "device/DLDCommonData.h"
#include "device/GPX.h"
#include "device/Params.h"
#include "dp/DLD_dp_legacy.h"
#include "dp/loop/DLD_dp_loop.h"
#include "dp/loop/DLD_dp_words.h"
#include "dp/calib/ToTCorrection.h"
#include "dp/calib/Transformation.h"
#include "input_bytes.h"
#include "loop_input.h"
#include "streams/Pipe.h"
#include "support/fake_caps.h"
#include "udps/BufferPipe.h"

namespace fuzz {
namespace words_detail {

// The built-in loop's frame (or the 2D detector frame, Env::kDld2D) over the registry.
template <bool Dld2D>
struct WordsEnv {
    using Output = BufferPipeList;
    using Eom = EomCount;
    using DataWords = dp0::DataWordStage;
    using Pixel = iProcessorDataOutput::DldPixel;
    static constexpr bool kDld2D = Dld2D;
};

// A word layout straight from the input: any offset and length, as a damaged configuration
// could give them.
inline void raw_layout(fuzz::InputBytes& in, TdcParams& tdc, bool wide) {
    zt_tdc_format& f = tdc.stream_format;
    f = {};
    f.total_bits_length = wide ? 64 : 32;
    auto field = [&in](std::uint8_t& off, std::uint8_t& len) {
        off = in.take<std::uint8_t>() % 72;
        len = in.take<std::uint8_t>() % 72;
    };
    field(f.channel_offset, f.channel_length);
    field(f.time_data_offset, f.time_data_length);
    field(f.time_tag_offset, f.time_tag_length);
    field(f.start_counter_offset, f.start_counter_length);
    field(f.dif1_offset, f.dif1_length);
    field(f.dif2_offset, f.dif2_length);
    field(f.sum_offset, f.sum_length);
    tdc.output_format = f;
    CDLD::SetFormatMasks(tdc);
}

}  // namespace words_detail

// Runs one input through the loop of the given frame; the device type is types[n % count].
template <bool Dld2D, std::size_t N>
int run_words_loop(const std::uint8_t* data, std::size_t size, const int (&types)[N]) {
    using namespace words_detail;
    using Loop = dp0::BuiltinLoop<WordsEnv<Dld2D>>;
    fuzz::InputBytes in(data, size);
    TdcParams tdc;
    DevParams dev;
    DldParams dld;
    FlimParams flim;
    BurstParams burst;
    DeviceSettings settings;

    const auto type = in.take<std::uint8_t>();
    const auto flags = in.take<std::uint8_t>();
    dev.device_type = types[type % N];
    dev.device_class = (type >> 3) % 4;
    tdc.new_signs = in.take_bit(flags, 0);
    tdc.exposure_end_sign = tdc.new_signs ? 0xFFFFFFF0u : 0xFFFFFFFFu;
    const bool wide = in.take_bit(flags, 1);
    const bool own_layout = in.take_bit(flags, 2);
    tdc.ref_measurement = in.take_bit(flags, 3);
    const bool legacy_on = in.take_bit(flags, 4);
    const bool extended_range = in.take_bit(flags, 5);
    dld.rawdata_mode_falling_edge_workaround = in.take_bit(flags, 6);
    const bool debug5 = in.take_bit(flags, 7);

    tdc.rd_format = in.take<std::int8_t>();
    tdc.time_tag = in.take<std::int8_t>() % 9;
    if (own_layout) {
        raw_layout(in, tdc, wide);
    } else {
        tdc.n_bytes = wide ? 8 : 4;
        tdc.time_tag = tdc.time_tag != 0;
        dld.iFormat = in.take<std::int8_t>();
        tdc.gpx_mode = in.take<std::uint8_t>() % 4;
        tdc.start_period = in.take<std::int32_t>();
        CDLD::DefineFormat(FakeCaps(in.take<std::uint8_t>() & 1), tdc, dev, dld, 0);
    }
    // DefineFormat keeps the time-tag switch; the stage reads the format number.
    tdc.time_tag = in.take<std::int8_t>() % 9;

    const auto gpx_mode = static_cast<iGpx::TMODE>(in.take<std::uint8_t>() % 5);
    settings.multihit_depth = in.take<std::int8_t>() % 7;
    settings.dca_max_delay = in.take<std::int32_t>();
    settings.dca_single_delay = in.take<std::int16_t>();
    burst.value = in.take<std::uint8_t>() % 6;
    burst.shift = in.take<std::int8_t>();
    burst.max_period = in.take<std::int16_t>();
    for (auto& r : tdc.ref_channel) r = in.take<std::int8_t>() % 20;
    tdc.modulo = in.take<std::int32_t>();
    tdc.soft_binning_shift = in.take<std::int8_t>();
    tdc.start_period = in.take<std::int16_t>();
    tdc.sort_window = in.take<std::int8_t>();
    tdc.extended_sum_width = in.take<std::uint8_t>() % 72;
    tdc.index_ch_pos = in.take<std::int8_t>();
    dld.iTimeOffset = in.take<std::int32_t>();
    dld.uiModulo = in.take<std::uint32_t>();
    dld.bin.x = in.take<std::uint8_t>();
    dld.bin.y = in.take<std::uint8_t>();
    dld.offset_x = in.take<std::int32_t>();
    dld.offset_y = in.take<std::int32_t>();
    dld.shift_x = in.take<std::int32_t>();
    dld.shift_y = in.take<std::int32_t>();
    dld.formatFieldLength = {in.take<std::int8_t>(), in.take<std::int8_t>(), in.take<std::int8_t>()};
    dld.formatSplitter = {in.take<std::int32_t>(), in.take<std::int32_t>(), in.take<std::int32_t>()};
    dld.aperture[0].dif1_min = in.take<std::int16_t>();
    dld.aperture[0].dif1_max = in.take<std::int16_t>();
    dld.aperture[0].sum_dif_min = in.take<std::int16_t>();
    dld.aperture[0].sum_dif_max = in.take<std::int16_t>();
    dld.stretch_x = dld.stretch_y = 1.0;

    dp0::LoopSettings s;
    s.debug_level = debug5 ? 5 : 0;
    s.extended_time_range = extended_range;
    const auto sub = in.take<std::uint8_t>();
    s.subdevice_mask = sub == 0 ? 1u : sub;
    const auto chunk = static_cast<std::size_t>(in.take<std::uint16_t>()) + 1;
    if constexpr (Dld2D) tdc.subdev_to_channel_stride = in.take<std::uint16_t>();

    BufferPipeList registry;
    zt_pipe_tdc_histo_params_t histo{};
    histo.bitsize = BS32;
    histo.channel = 0xFFFFFFFFu;
    histo.size = 64;
    registry.Add(TDC_HISTO, &histo);
    zt_pipe_dld_image_xy_params_t image{};
    image.bitsize = BS16;
    image.channel = -1;
    image.binning = {64, 64, 1};
    image.roi.size = {16, 16, 1u << 20};
    registry.Add(DLD_IMAGE_XY, &image);

    DLDCommonData common;
    dp0::DecodeState state;
    dp0::LegacyOutputs legacy;
    std::vector<std::uint32_t> buffer(257);
    if (legacy_on) legacy.install_buffer(buffer.data(), 256, tdc.output_format);
    dp0::ToT_CorrectionTable tot("");
    Transformation transformation(dev, false);
    dp0::DataWordLinks links;
    links.burst = &burst;
    links.settings = &settings;
    links.transformation = &transformation;
    links.tot = &tot;
    links.gpx_mode = &gpx_mode;

    QuietHost host;
    EomCount eom;
    Reads reads(in.data(), in.size(), chunk);
    Loop loop(typename Loop::Refs{tdc, dev, dld, flim, registry, eom, common, state, legacy, host,
                         [&reads]() -> IBytesProducer* { return &reads; }},
              s, dp0::DataWordStage(links));
    loop.run();
    return 0;
}

}  // namespace fuzz
