#pragma once
// How a camera stream's words are read, in one place for the camera loop and the configurable
// pipeline's camera table, so that both pipelines find the same signs, values and exposures.
//
// - A sign is a whole stream word: in a 64-bit stream a word whose high half is not all ones is
//   camera data, even when a half has a sign's form (bright pixels often do).
// - Frame start (0x...F6) and frame end (0x...F8) give the next whole word the role of the
//   frame's value, whatever its form.
// - Only 0x...F0 ends an exposure. 0xFFFFFFFF is the empty word whatever "TDC:NewSigns" says:
//   a camera's pixel words are data, and four saturated 8-bit pixels (or a 12-bit group's word
//   of them) are 0xFFFFFFFF, so ending there would take whole frames from a bright image. The
//   word is dropped as every other empty one (its four pixels with it).
// - An end with no exposure begun ends nothing; frame start and statistics begin an exposure
//   when none has begun.
#include <cstdint>

namespace dp::camera_words {

constexpr std::uint32_t kSignIndexMask = 0xFu;

constexpr unsigned kFrameStart = 0x6;
constexpr unsigned kLineStart = 0x7;
constexpr unsigned kFrameEnd = 0x8;
constexpr unsigned kLineEnd = 0x9;
constexpr unsigned kStatBegin = 0xB;
constexpr unsigned kBegin = 0xC;
constexpr unsigned kEnd = 0x0;
constexpr unsigned kSubdevice = 0x2;

// The sign a word of the stream is, given its low half and (64-bit streams) its high half; a
// 32-bit stream passes all ones as the high half. Answers false for camera data.
constexpr bool is_sign(std::uint32_t low, std::uint32_t high = 0xFFFFFFFFu) {
    return (low | kSignIndexMask) == 0xFFFFFFFFu && high == 0xFFFFFFFFu;
}

// The signs whose next whole word is the frame's value.
constexpr bool value_follows(unsigned index) { return index == kFrameStart || index == kFrameEnd; }

// The one sign that ends a camera exposure, with old signs and new alike.
constexpr bool ends_exposure(unsigned index) { return index == kEnd; }

// The signs that begin an exposure when none has begun.
constexpr bool begins_exposure(unsigned index) {
    return index == kBegin || index == kFrameStart || index == kStatBegin;
}

}  // namespace dp::camera_words
