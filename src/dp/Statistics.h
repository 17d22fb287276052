#pragma once
// Word map of the per-exposure statistics record (256 unsigned 32-bit words, 1024 bytes).
//
// For device-core index d (0 to 3):
//   16d + k       (k 0..15)  stat word k
//   64 + 16d + k  (k 0..3)   channel hit counts (built-in loop) or exposure-end counts
//   128 + d                  stat word 17
//   132 + d                  stat word 16
//   136 + d                  event / element count
//   140 + 16d + k (k 0..8)   stat word 20 + k
// The positions of d >= 4 would overlap other fields or lie past the record, so such an
// index writes nothing.

#include <cstddef>
#include <cstdint>

namespace stats {

inline constexpr std::size_t kRecordWords = 256;
inline constexpr std::size_t kRecordBytes = kRecordWords * sizeof(std::uint32_t);
inline constexpr std::size_t kStatBlockWords = 64;
inline constexpr unsigned kMaxDeviceIndex = 3;
// Where stat words 20 to 28 of device-core index 0 stand, which a block sets until the next one.
inline constexpr std::size_t kKeptBlockAt = 140;
inline constexpr std::size_t kKeptBlockWords = 9;

// Built-in loop, at each stream sub-device's exposure end: adds stat words 0-15, 16, 17
// and the four hit counts, sets the event count and stat words 20-28.
void add_stats(std::uint32_t* record, unsigned d, const std::uint32_t* stat /*64*/,
               const std::uint32_t* counts /*4*/, std::uint32_t event_count);

// Configurable pipeline: one statistics element (index i, value v), always at d = 0;
// indexes without a place in the record are ignored.
void set_stat(std::uint32_t* record, unsigned i, std::uint32_t v);

// Configurable pipeline, at exposure end: words 64-67 and the element count (word 136).
void set_exposure_end(std::uint32_t* record, const std::uint32_t* counts /*4*/,
                      std::uint32_t element_count);

// Any record type laid out as 256 consecutive 32-bit words (the public statistics_t).
template <class Record>
std::uint32_t* words(Record& r) {
    static_assert(sizeof(Record) == kRecordBytes, "statistics record must be 1024 bytes");
    return reinterpret_cast<std::uint32_t*>(&r);
}

}  // namespace stats
