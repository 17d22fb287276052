// Camera frame buffers: a 32-byte header, then the pixels.
#include "udps/CamFrameEvent.h"

namespace udps {

void CamFrameEvent::make(size_t bytes, unsigned width, unsigned height, zt_cam_pixelformat_t format, uint8_t flags) {
    // Rounded up to whole 64-bit words: 37 bytes take 5 words, so byte_size() answers 40.
    const size_t words = (bytes + 7) / 8;
    std::shared_ptr<uint64_t[]> w(new uint64_t[words]); // pixels are written by decoding, not cleared
    CamFrameHeader h{};
    h.header_size = header_bytes;
    h.width = static_cast<uint16_t>(width);
    h.height = static_cast<uint16_t>(height);
    h.pixel_format = static_cast<uint8_t>(format);
    h.flags = flags;
    std::memcpy(w.get(), &h, sizeof h);
    // Only this handle moves to the new buffer; other holders keep the old one unchanged.
    words_ = std::move(w);
    count_ = words;
}

void CamFrameEvent::reset(unsigned width, unsigned height, zt_cam_pixelformat_t format) {
    // Widening width first makes the whole product size_t, so large frames do not overflow
    // unsigned.
    const size_t pixels = size_t(width) * height * pixel_bytes(static_cast<unsigned>(format));
    make(header_bytes + pixels, width, height, format, flag_pixels);
}

void CamFrameEvent::reset_noimg(unsigned width, unsigned height, zt_cam_pixelformat_t format) {
    // Without flag_pixels, data() answers null.
    make(header_bytes, width, height, format, 0);
}

} // namespace udps
