#pragma once
// Camera frames and blob lists made by hand, as the camera decoding loop would hand them over.
#include <cstring>
#include <utility>
#include <vector>

#include "udps/CamFrameEvent.h"

namespace fake {

// A frame of w x h pixels (row by row, 8 or 16 bits as `format` says) with its frame number.
inline udps::CamFrameEvent frame(unsigned w, unsigned h, zt_cam_pixelformat_t format, uint32_t number,
                                 const std::vector<unsigned>& pixels) {
    udps::CamFrameEvent f(w, h, format);
    f.header()->frame_number = number;
    uint8_t* d = f.data();
    for (size_t i = 0; i < pixels.size(); ++i) {
        if (format == ZT_CAM_PIXELFORMAT_16BIT) {
            d[2 * i] = static_cast<uint8_t>(pixels[i]);
            d[2 * i + 1] = static_cast<uint8_t>(pixels[i] >> 8);
        } else {
            d[i] = static_cast<uint8_t>(pixels[i]);
        }
    }
    return f;
}

// A blob list with the pairs at offset 8.
inline udps::CamBlobs blobs(const std::vector<std::pair<float, float>>& pairs) {
    const size_t bytes = 8 + 8 * pairs.size();
    std::shared_ptr<uint64_t[]> w(new uint64_t[(bytes + 7) / 8]());
    auto* p = reinterpret_cast<uint8_t*>(w.get());
    const uint32_t head[2] = {udps::CamBlobs::default_pairs_offset, static_cast<uint32_t>(pairs.size())};
    std::memcpy(p, head, 8);
    for (size_t k = 0; k < pairs.size(); ++k) {
        std::memcpy(p + 8 + 8 * k, &pairs[k].first, 4);
        std::memcpy(p + 12 + 8 * k, &pairs[k].second, 4);
    }
    return udps::CamBlobs(std::move(w), (bytes + 7) / 8);
}

} // namespace fake
