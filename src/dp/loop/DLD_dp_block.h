#pragma once
// The frame the dedicated decoding loops (camera frames, counter, high resolution) share: small
// block reads with the incomplete-word carry, the bulk dump and the settings they take at start.
// The signs are read by dp::SignReader.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/SysUtil.h"
#include "dp/ExposureGate.h"
#include "dp/SubdeviceEnds.h"
#include "streams/Pipe.h"

namespace dp0 {

// What a dedicated loop takes once at start.
struct SmallLoopSettings {
    unsigned index = 0;               // the device core's index (0: master)
    bool save_bulk = false;
    bool simulation = false;
    bool keep_open = false;
    std::string bulk_file = "bulk.txt";
    unsigned stream_bits = 32;        // total bits of a stream word
    std::uint32_t eom_sign = 0xFFFFFFFFu;  // the device's end-of-measurement sign
    bool new_signs = false;                // "TDC:NewSigns"
    std::uint32_t subdevice_mask = 1;      // "TDC:SubdeviceMask"
};

// One block of at most kCapacity bytes; bytes a loop did not consume are carried in front of
// the next read.
class BlockReader {
public:
    static constexpr std::size_t kCapacity = 1024;
    static constexpr std::uint32_t kTimeoutMs = 2147483647u;

    // Reads after the carried bytes so that the block holds at most `max_total` bytes;
    // answers the input's result (-10 closed, -17 time-out, another negative on failure)
    // or the bytes now in the block.
    std::int64_t fill(IBytesProducer& in, std::size_t max_total) {
        if (max_total > kCapacity) max_total = kCapacity;
        const std::size_t room = max_total > carried_ ? max_total - carried_ : 0;
        const std::int64_t n = in.read(buf_ + carried_, room, kTimeoutMs);
        if (n < 0) return n;
        size_ = carried_ + static_cast<std::size_t>(n);
        if (cursor) {
            cursor->read += static_cast<std::uint64_t>(n);
            cursor->next_block(size_);
            if (n > 0) cursor->dropped = 0;
        }
        carried_ = size_;  // until keep_from says what was consumed
        return static_cast<std::int64_t>(size_);
    }
    const unsigned char* data() const { return buf_; }
    std::size_t size() const { return size_; }
    std::uint32_t slot(std::size_t k) const {
        std::uint32_t w;
        std::memcpy(&w, buf_ + 4 * k, 4);
        return w;
    }
    // A mark of the stream: the carried bytes are a word or record it cut, and are dropped
    // undecoded: a close at the mark is before them, so the board delivers them again.
    void drop_carry() {
        if (cursor) cursor->dropped += carried_;
        carried_ = size_ = 0;
    }
    // Bytes from `used` on are carried to the next read.
    void keep_from(std::size_t used) {
        if (used > size_) used = size_;
        const std::size_t rest = size_ - used;
        if (rest && used) std::memmove(buf_, buf_ + used, rest);
        carried_ = rest;
        size_ = rest;
    }

    // Where the loop's gate keeps its place in the stream; the reads are counted there.
    dp::StreamCursor* cursor = nullptr;

private:
    alignas(8) unsigned char buf_[kCapacity];
    std::size_t carried_ = 0;
    std::size_t size_ = 0;
};

// Appends whole stream words to the bulk file in their own framing ("%08X\n", or
// "%08X%08X\n" with the high half first), leaving out empty words and dummy signs. An
// unopenable file skips this block's dump.
inline void dump_bulk(const std::string& file, const unsigned char* bytes, std::size_t n, unsigned word_bytes) {
    std::FILE* f = std::fopen(file.c_str(), "at");
    if (!f) return;
    for (std::size_t b = 0; b + word_bytes <= n; b += word_bytes) {
        std::uint32_t lo;
        std::memcpy(&lo, bytes + b, 4);
        if (lo == 0xFFFFFFFEu || lo == 0xFFFFFFF3u) continue;
        if (word_bytes == 8) {
            std::uint32_t hi;
            std::memcpy(&hi, bytes + b + 4, 4);
            std::fprintf(f, "%08X%08X\n", hi, lo);
        } else {
            std::fprintf(f, "%08X\n", lo);
        }
    }
    std::fclose(f);
}

// A loop that takes no marks of the stream.
struct NoMarks {
    void operator()(const StreamMark&) const {}
};

// Reads the input block by block until it reports it is closed; `process` gets the block
// and answers the bytes it consumed (the rest is carried). `max_total` is asked again
// before every read since it may depend on the carry. A mark of the input goes to `on_mark`
// after every byte before it; where the mark cuts the stream (the loop's sign reader says),
// the loop drops the carry (BlockReader::drop_carry), and a mark that cuts nothing keeps it.
template <class Input, class MaxTotal, class Process, class OnMark = NoMarks>
void run_blocks(BlockReader& reader, Input&& input, MaxTotal&& max_total, Process&& process, OnMark on_mark = {}) {
    for (;;) {
        IBytesProducer* in = input();
        if (!in) return;
        const std::int64_t n = reader.fill(*in, max_total());
        if (n == -10) return;
        if (n == -17) continue;
        if (n < 0) {
            // A failed source answers at once; do not spin on it until it is closed.
            sleep_ms(1);
            continue;
        }
        reader.keep_from(process(reader.data(), reader.size()));
        StreamMark m;
        while (in->take_mark(m)) on_mark(m);
    }
}

// A loop that keeps nothing of a stream a mark cuts.
struct NothingCut {
    void operator()() const {}
};

// A mark of the stream as every dedicated loop takes it through its sign reader `signs`: a mark
// that cuts nothing (a replay's wrap, a timer end the gate ignores) goes to the gate alone
// (`take_gate`) and the loop keeps all it holds; a mark that cuts the stream is told to the
// reader first, the word `reader` carries is dropped, then `cut` clears what the loop keeps of
// the cut stream and a start clears the master core's `statistics`, the gate takes the mark,
// and in a stream that has shown no begin an exposure opens (`open`).
template <class Signs, class Statistics, class TakeGate, class Open, class Cut = NothingCut>
void take_loop_mark(Signs& signs, BlockReader& reader, const StreamMark& m, const SmallLoopSettings& set,
                    Statistics& statistics, TakeGate&& take_gate, Open&& open, Cut cut = {}) {
    if (!signs.at_mark(m)) return take_gate(m);  // the stream goes on
    reader.drop_carry();
    cut();
    if (m.kind == StreamMark::kStart && set.index == 0) std::memset(&statistics, 0, sizeof statistics);
    take_gate(m);
    if (signs.opens_without_begin()) open();
}

}  // namespace dp0
