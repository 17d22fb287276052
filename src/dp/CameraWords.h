#pragma once
// How a camera stream's words are read, in one place for the camera loop and the configurable
// pipeline's camera table, so that both pipelines find the same signs, values and exposures.
//
// - A sign is a whole stream word: in a 64-bit stream a word whose high half is not all ones is
//   camera data, even when a half has a sign's form (bright pixels often do).
// - Frame start (0x...F6) and frame end (0x...F8) give the next whole word the role of the
//   frame's value, whatever its form.
// - 0x...F0 ends an exposure, and without "TDC:NewSigns" 0x...FF too, as on every other board:
//   a board that sends old signs ends its exposures there (a recording of one would otherwise
//   run every pass into one exposure). With new signs 0x...FF is empty.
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

// The signs that end a camera exposure.
constexpr unsigned kOldEnd = 0xF;
constexpr bool ends_exposure(unsigned index, bool new_signs) { return index == kEnd || (index == kOldEnd && !new_signs); }

// The signs that begin an exposure when none has begun.
constexpr bool begins_exposure(unsigned index) {
    return index == kBegin || index == kFrameStart || index == kStatBegin;
}

}  // namespace dp::camera_words
