// Fuzz target: the simulated board's probe of its recording (dp::read_recording), the words of
// a recording under every pipeline's sign reading. It must end within its bounds whatever the
// words, and a recording of no sign-shaped word brings neither begins nor ends.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dp/RecordingReading.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte chooses the pipeline: device type, dpType, new signs, word width, whether
    // its words carry time; the second whether a FLIM device measures durations and whether
    // pulse identifiers follow 0x...F6 (the words taken whole after a sign), the sub-devices
    // that end an exposure, and the pieces a pass is read in.
    static constexpr int kTypes[] = {0, 1, 2, 4, 6, 7, 8, 9, 10};
    const std::uint8_t how = data[0];
    const int device_type = kTypes[(how & 0xF) % (sizeof kTypes / sizeof kTypes[0])];
    const int dp_type = (how >> 4) & 1;
    const bool new_signs = ((how >> 5) & 1) != 0;
    const bool wide = ((how >> 6) & 1) != 0;
    const bool time_words = ((how >> 7) & 1) != 0;
    const bool durations = (data[1] & 1) != 0;
    const bool pulse_ids = (data[1] & 2) != 0;
    static constexpr std::uint32_t kMasks[] = {1, 3, 5, 0xF};
    const std::uint32_t mask = kMasks[(data[1] >> 2) & 3];
    std::vector<std::uint32_t> slots((size - 2) / 4);
    if (!slots.empty()) std::memcpy(slots.data(), data + 2, slots.size() * 4);
    if (wide && slots.size() % 2) slots.pop_back();
    const dp::SignReading reading =
        dp::sign_reading_for(device_type, dp_type, new_signs, wide ? 64 : 32, time_words, durations, pulse_ids, mask);
    const dp::RecordingReading r = dp::read_recording(slots.data(), slots.size(), wide, reading);
    bool signs = false;
    for (const std::uint32_t w : slots) signs = signs || (w | 0xFu) == 0xFFFFFFFFu;
    if (!slots.empty() && !signs && (r.begins || r.ends)) std::abort();
    // Read in pieces of any even length, a pass reads the same.
    const std::size_t piece = 2 + 2 * (data[1] >> 4);
    const dp::RecordingReading in_pieces = dp::read_recording_passes(
        [&](auto& visit) {
            for (std::size_t at = 0; at < slots.size(); at += piece) visit(slots.data() + at, std::min(piece, slots.size() - at) & ~std::size_t{wide ? 1u : 0u});
        },
        wide, reading);
    if (in_pieces.begins != r.begins || in_pieces.ends != r.ends) std::abort();
    return 0;
}
