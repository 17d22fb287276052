// Fuzz target: the camera devices' decoding loop on 32-bit and 64-bit word streams with a
// fuzzed window (also reversed, reaching past the sensor, or none reported), crop, pixel depth and blob
// settings, delivered in reads of a fuzzed size; its frames and blob lists reach the
// registry's camera pipes.
#include <cstdint>
#include <memory>
#include <utility>

#include "config/IConfiguration.h"
#include "device/DLDCommonData.h"
#include "dp/loop/DLD_dp_srm.h"
#include "input_bytes.h"
#include "loop_input.h"
#include "support/scripted_camera.h"
#include "udps/BufferPipe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputBytes in(data, size);
    const auto flags = in.take<std::uint8_t>();
    const auto chunk = static_cast<std::size_t>(in.take<std::uint16_t>()) + 1;

    IConfiguration config;
    ScriptedCamera camera(config);
    // Windows up to 64 x 64 pixels keep each frame small. A camera may also report a window
    // whose last pixel lies before its first, or one wider or taller than any sensor (one
    // axis at a time, so that a frame stays a few hundred kilobytes).
    camera.x0 = in.take<std::uint8_t>() % 64;
    camera.x1 = camera.x0 + in.take<std::uint8_t>() % 64;
    camera.y0 = in.take<std::uint8_t>() % 64;
    camera.y1 = camera.y0 + in.take<std::uint8_t>() % 64;
    if (in.take_bit(flags, 4)) std::swap(camera.x0, camera.x1);
    if (in.take_bit(flags, 5)) std::swap(camera.y0, camera.y1);
    if (in.take_bit(flags, 6))
        camera.x1 = 0xFFFFFFFFu - camera.x1;
    else if (in.take_bit(flags, 7))
        camera.y1 = 0xFFFFFFFFu - camera.y1;
    camera.frames = in.take<std::uint8_t>() % 4;
    camera.shift = in.take<std::uint8_t>() % 4;
    camera.blob_finder = in.take_bit(flags, 0);
    camera.between_lines = in.take_bit(flags, 1);

    dp0::SmallLoopSettings s;
    s.stream_bits = in.take_bit(flags, 2) ? 64 : 32;
    dp0::CameraSettings c;
    c.bit_transfer_mode = in.take_bit(flags, 3) ? 12 : 8;
    const auto top = in.take<std::uint8_t>();
    c.crop_top = top % 8;
    // A camera that reports no window (a simulated device's): each frame takes what its pixels
    // reach, up to the largest sensor window.
    camera.window = (top & 0x80u) == 0;
    c.crop_left = in.take<std::uint8_t>() % 8;
    unsigned used_mem = 0;

    BufferPipeList registry;
    registry.Add(CAM_FRAMES, nullptr);
    registry.Add(CAM_BLOBS, nullptr);

    DLDCommonData common;
    dp0::DecodeState state;
    fuzz::QuietHost host;
    fuzz::EomCount eom;
    fuzz::Reads reads(in.data(), in.size(), chunk);
    using Loop = dp0::CameraLoop<fuzz::SmallLoopEnv>;
    auto loop = std::make_unique<Loop>(Loop::Refs{registry, eom, common, state, host, camera,
                                                  [&used_mem] { return used_mem++; },
                                                  [&reads]() -> IBytesProducer* { return &reads; }},
                                       s, c);
    loop->run();
    return 0;
}
