/*
 * Turns decoded events into words of the configured layout and stores them in the user's array,
 * the pipe, or both. A caller packs a word first, then hands it to one of the store methods, which
 * share a single template and differ only in what they count and how they react to a full array.
 * The shared buffer_count is the next free index, and capacity is the limit it is tested against.
 * An exposure starts with write_separators, which sets that index back, and finishes with
 * write_statistics_block, which uses the tail that install_buffer kept out of capacity.
 */
#include "dp/DLD_dp_legacy.h"

#include <cstring>

namespace dp0 {

// The event, FLIM and hit counters keep their values here, and so does multihit_off, which must
// outlast a measurement.
void DecodeState::clear_for_measurement() {
    error.store(false);
    running.store(false);
    ended.store(false);
    buffer_full_interrupt.store(false);
    subdevice_outside_logged.store(false);
    for (auto& c : check_counts) c.store(0);
}

int LegacyOutputs::install_buffer(std::uint32_t* buf, std::size_t size_words32, const zt_tdc_format& fmt) {
    const bool w64 = fmt.total_bits_length == 64;
    // Counted in output words and signed, so the reservations below can take it under zero. With
    // both flags, 1024 32-bit words give 1024 - 1 - 256 = 767 for events; as 64-bit output the
    // same array gives 512 - 1 - 128 = 383.
    long long cap = static_cast<long long>(size_words32 / (w64 ? 2 : 1));
    // An empty buffer reserves nothing: there is no room to refuse.
    if (cap != 0) {
        if (fmt.flow_flags & ZT_FORMAT_FLOW_SEPARATORS) cap -= 1;
        if (fmt.flow_flags & ZT_FORMAT_FLOW_STATISTICS) cap -= w64 ? 128 : 256;
    }
    buffer = buf;
    buffer_bytes = buf ? size_words32 * sizeof(std::uint32_t) : 0;
    // A null array with enough size is no error and answers 0. A refused array, say 100 words with
    // statistics (100 - 256 = -156), keeps its pointer and size, but capacity 0 stops every write
    // to it.
    if (cap < 0 || !buf) {
        capacity = 0;
        return cap < 0 ? -8 : 0;
    }
    capacity = static_cast<std::int32_t>(std::min<long long>(cap, INT32_MAX));
    return 0;
}

namespace {

// The mask applies before the shift, so it is right-aligned and an oversized value cannot spill
// into its neighbour: 0x1FF with mask 0xFF at offset 8 gives 0xFF00. Shifting by the full word
// width or more is undefined in C++, so such an offset yields an empty field.
inline std::uint64_t field(std::uint64_t value, std::uint64_t mask, unsigned offset) {
    return offset < 64 ? (value & mask) << offset : 0;
}
inline std::uint32_t field32(std::uint32_t value, std::uint32_t mask, unsigned offset) {
    return offset < 32 ? (value & mask) << offset : 0;
}

}  // namespace

std::uint64_t LegacyWriter::pack_hit(std::uint64_t channel, std::uint64_t time, std::uint64_t time_tag,
                                     std::uint64_t start_counter, std::uint64_t sign_counter) const {
    const zt_tdc_format& f = tdc_.output_format;
    if (wide()) {
        const auto* m = tdc_.output_mask64;
        return field(channel, m[FF_CHANNEL], f.channel_offset) | field(time, m[FF_TIME_DATA], f.time_data_offset) |
               field(time_tag, m[FF_TIME_TAG], f.time_tag_offset) |
               field(start_counter, m[FF_START_COUNTER], f.start_counter_offset) |
               field(sign_counter, m[FF_SIGN_COUNTER], f.sign_counter_offset);
    }
    const auto* m = tdc_.output_mask32;
    // Cutting to 32 bits before masking loses nothing, as the masks here are applied to 32-bit
    // values anyway.
    auto v = [](std::uint64_t x) { return static_cast<std::uint32_t>(x); };
    return field32(v(channel), m[FF_CHANNEL], f.channel_offset) |
           field32(v(time), m[FF_TIME_DATA], f.time_data_offset) |
           field32(v(time_tag), m[FF_TIME_TAG], f.time_tag_offset) |
           field32(v(start_counter), m[FF_START_COUNTER], f.start_counter_offset) |
           field32(v(sign_counter), m[FF_SIGN_COUNTER], f.sign_counter_offset);
}

std::uint64_t LegacyWriter::pack_dld(std::uint64_t subdevice, std::uint64_t start_counter, std::int32_t x,
                                     std::int32_t y, std::uint64_t time, std::uint64_t master_rst) const {
    const zt_tdc_format& f = tdc_.output_format;
    // Going through uint32_t prevents sign extension: -1 becomes 0x00000000FFFFFFFF, and the
    // field's mask then keeps its low bits as two's complement.
    const auto ux = static_cast<std::uint64_t>(static_cast<std::uint32_t>(x));
    const auto uy = static_cast<std::uint64_t>(static_cast<std::uint32_t>(y));
    if (wide()) {
        const auto* m = tdc_.output_mask64;
        // DLD events reuse the hit layout: the sub-device takes the channel field and the master
        // reset counter the sign counter field, while the time goes to the sum field.
        return field(subdevice, m[FF_CHANNEL], f.channel_offset) |
               field(start_counter, m[FF_START_COUNTER], f.start_counter_offset) |
               field(ux, m[FF_DIF1], f.dif1_offset) | field(uy, m[FF_DIF2], f.dif2_offset) |
               field(time, m[FF_SUM], f.sum_offset) | field(master_rst, m[FF_SIGN_COUNTER], f.sign_counter_offset);
    }
    const auto* m = tdc_.output_mask32;
    auto v = [](std::uint64_t z) { return static_cast<std::uint32_t>(z); };
    return field32(v(subdevice), m[FF_CHANNEL], f.channel_offset) |
           field32(v(start_counter), m[FF_START_COUNTER], f.start_counter_offset) |
           field32(v(ux), m[FF_DIF1], f.dif1_offset) | field32(v(uy), m[FF_DIF2], f.dif2_offset) |
           field32(v(time), m[FF_SUM], f.sum_offset) |
           field32(v(master_rst), m[FF_SIGN_COUNTER], f.sign_counter_offset);
}

template <class AfterPut, class OnFull, class AfterPush>
inline void LegacyWriter::store(std::uint64_t word, AfterPut after_put, OnFull on_full, AfterPush after_push) {
    if (o_.capacity > 0) {
        bool full = false;
        {
            // The room test, the write and the new count form one step under the lock, so nobody
            // holding it sees a count that covers an unwritten word.
            SpinLockGuard g(c_.buffer_spin);
            const std::int32_t idx = c_.buffer_count.load(std::memory_order_relaxed);
            if (idx < room()) {
                put(idx, word);
                c_.buffer_count.store(idx + 1, std::memory_order_relaxed);
                after_put();
            } else {
                full = true;
            }
        }
        // Runs after the lock is released, because the handlers call out to the host. A full array
        // does not keep the word from the pipe below.
        if (full) on_full();
    }
    if (o_.pipe) {
        SpinLockGuard g(c_.buffer_spin);
        push(word);
        after_push();
    }
}

void LegacyWriter::store_hit(std::uint64_t word) {
    // Passed for both outputs, so with array and pipe installed one hit raises events_current by
    // two; a hit that meets a full array is counted by the pipe alone.
    auto count = [this] { DecodeState::bump(st_.events_current); };
    store(
        word, count,
        [this] {
            if (index_ == 0 && !st_.ended.load(std::memory_order_relaxed)) host_.signal_buffer_full();
        },
        count);
}

void LegacyWriter::store_dld(std::uint64_t word) {
    store(
        word, [] {},
        [this] {
            // Asked for once per measurement: the request goes to the control thread, which
            // may be waiting for this thread, so it must not be repeated for every event.
            if (index_ == 0 && !st_.ended.load(std::memory_order_relaxed) &&
                !st_.buffer_full_interrupt.exchange(true, std::memory_order_relaxed))
                host_.interrupt_buffer_full();
        },
        [] {});
}

void LegacyWriter::store_sign(int value) {
    // Sign extension fills the upper half: -3 is stored as 0xFFFFFFFFFFFFFFFD, or 0xFFFFFFFD in
    // 32-bit output.
    const auto word = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    // A sign word does not use up room meant for events.
    store(word, [this] { ++o_.capacity; }, [this] { host_.signal_buffer_full(); }, [] {});
}

void LegacyWriter::write_separators(unsigned long long& word) {
    if (!(flags() & ZT_FORMAT_FLOW_SEPARATORS)) {
        c_.buffer_count.store(0);
        return;
    }
    // The separator takes index 0 and events follow from index 1. The caller's word changes only
    // when a pipe is installed.
    const auto sep = static_cast<std::uint64_t>(std::int64_t{-4});
    if (o_.capacity > 0 && c_.buffer_count.load() < o_.capacity && real_words() > 0) {
        put(0, sep);
        c_.buffer_count.store(1);
    }
    if (o_.pipe) {
        word = sep;
        push(sep);
    }
}

void LegacyWriter::write_statistics_block(const statistics_t& record, unsigned long long& word) {
    if (!(flags() & ZT_FORMAT_FLOW_STATISTICS)) return;
    const std::int32_t idx = c_.buffer_count.load();
    // Equality passes, since the block goes behind the event room. Beyond it the pipe gets no
    // block either, and the caller's word stays as it was.
    if (idx > o_.capacity) return;
    const auto mark = static_cast<std::uint64_t>(std::int64_t{-5});
    if (o_.capacity > 0) {
        // Whatever would lie past the user's array is dropped.
        const std::int32_t block_words = wide() ? 128 : 256;
        // With 1024 32-bit words and both flags, a full array has idx 767, leaving 257 words: one
        // for the mark and 256 for the record.
        const std::int32_t free_words = std::max(real_words() - idx, 0);
        std::int32_t written = 0;
        if (free_words > 0) {
            put(idx, mark);
            written = 1;
            const std::int32_t n = std::min(block_words, free_words - 1);
            const std::size_t bytes = static_cast<std::size_t>(n) * (wide() ? 8 : 4);
            auto* base = static_cast<unsigned char*>(o_.buffer) + static_cast<std::size_t>(idx + 1) * (wide() ? 8 : 4);
            // The record is copied as raw bytes, 128 * 8 or 256 * 4, so both widths take 1024
            // bytes of it when there is room.
            std::memcpy(base, &record, bytes);
            written += n;
        }
        c_.buffer_count.store(idx + written);
    }
    if (o_.pipe) {
        push(mark);
        // The pipe receives the whole record even when the array's copy was cut short.
        o_.pipe->write(reinterpret_cast<const unsigned char*>(&record), sizeof(statistics_t));
    }
    word = mark;
}

}  // namespace dp0
