#pragma once
// Shared handles of a camera frame buffer and of a blob-list buffer. Decoding, the camera pipes
// and the images all hold shares of one buffer; the last holder frees it. Buffers are arrays of
// 64-bit words in the little-endian layout the user reads (this library runs on x86-64 only).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ztTDC.h"

namespace udps {

class SharedWords {
public:
    SharedWords() = default;
    SharedWords(std::shared_ptr<uint64_t[]> words, size_t count) : words_(std::move(words)), count_(count) {}

    bool empty() const noexcept { return !words_; }
    uint64_t* buffer() noexcept { return words_.get(); }
    const uint64_t* buffer() const noexcept { return words_.get(); }
    size_t word_count() const noexcept { return count_; }
    size_t byte_size() const noexcept { return count_ * sizeof(uint64_t); }
    // Holders of the buffer (decoding, pipes, images); 0 for an empty handle.
    long use_count() const noexcept { return words_.use_count(); }

protected:
    std::shared_ptr<uint64_t[]> words_;
    size_t count_ = 0;
};

// The 32-byte header in front of a frame's pixels.
struct CamFrameHeader {
    uint32_t header_size;  // always 32
    uint32_t frame_number; // position of the frame within its exposure
    uint64_t frame_tag;    // data word after the frame's end mark, zero-extended
    uint16_t width;
    uint16_t height;
    uint16_t window_x; // first sensor column of the camera's window
    uint16_t window_y; // first sensor row
    uint16_t reserved0;
    uint8_t pixel_format; // zt_cam_pixelformat_t
    uint8_t flags;        // CamFrameEvent::flag_*
    uint32_t reserved1;
};
static_assert(sizeof(CamFrameHeader) == 32 && offsetof(CamFrameHeader, pixel_format) == 26, "frame header layout");

class CamFrameEvent : public SharedWords {
public:
    static constexpr uint32_t header_bytes = 32;
    static constexpr uint8_t flag_pixels = 0x1; // pixels follow the header
    static constexpr uint8_t flag_last = 0x2;   // last frame of the exposure

    CamFrameEvent() = default;
    CamFrameEvent(unsigned width, unsigned height, zt_cam_pixelformat_t format) { reset(width, height, format); }

    // A new buffer for a frame with pixels (not cleared); the old buffer loses this share.
    void reset(unsigned width, unsigned height, zt_cam_pixelformat_t format);
    // A new buffer of the header alone, for a frame that carries no pixels.
    void reset_noimg(unsigned width, unsigned height, zt_cam_pixelformat_t format);

    // Bytes per pixel of a format: 2 for 16-bit, 1 for 8-bit and for every unknown value.
    static unsigned pixel_bytes(unsigned format) noexcept { return format == ZT_CAM_PIXELFORMAT_16BIT ? 2u : 1u; }

    CamFrameHeader* header() noexcept { return reinterpret_cast<CamFrameHeader*>(buffer()); }
    const CamFrameHeader* header() const noexcept { return reinterpret_cast<const CamFrameHeader*>(buffer()); }
    // The pixels, row by row; null for an empty handle or a frame without pixels.
    uint8_t* data() noexcept { return has_pixels() ? reinterpret_cast<uint8_t*>(buffer()) + header_bytes : nullptr; }
    const uint8_t* data() const noexcept {
        return has_pixels() ? reinterpret_cast<const uint8_t*>(buffer()) + header_bytes : nullptr;
    }

private:
    bool has_pixels() const noexcept { return !empty() && (header()->flags & flag_pixels) != 0; }
    void make(size_t bytes, unsigned width, unsigned height, zt_cam_pixelformat_t format, uint8_t flags);
};

// Blob list: u32 pairs_offset at 0, u32 pair_count at 4, then pair_count (float x, float y) pairs
// from pairs_offset. An empty handle stands for a frame without blobs.
class CamBlobs : public SharedWords {
public:
    using SharedWords::SharedWords;

    static constexpr uint32_t default_pairs_offset = 8;

    uint32_t pairs_offset() const noexcept { return field(0); }
    uint32_t pair_count() const noexcept { return empty() ? 0 : field(4); }
    // Blob k's position, k < pair_count().
    void pair(size_t k, float& x, float& y) const noexcept {
        const auto* p = reinterpret_cast<const uint8_t*>(buffer()) + pairs_offset() + 8 * k;
        std::memcpy(&x, p, 4);
        std::memcpy(&y, p + 4, 4);
    }

private:
    uint32_t field(size_t at) const noexcept {
        uint32_t v;
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(buffer()) + at, 4);
        return v;
    }
};

} // namespace udps
