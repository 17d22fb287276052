#pragma once
// FLIM scanner streams in the built-in loop: follows the pixel, line-end and frame marks of
// a time-word stream to give photon hits their scan pixel, counts the marks, measures pixel
// durations from the words that follow the marks, turns them into line-correction tables
// and applies a known table pixel by pixel. The data-word stage owns one and forwards the
// loop's FLIM hooks to it; decoding thread only. Which words are durations is the loop's to
// say (the words a mark takes whole, dp::DueWords): it hands over those of an exposure.
//
// The duration sums and the table are the device core's (FlimParams); it refuses to set the
// scanner up while a measurement runs, so they do not move under the loop. Every write stays
// inside their 2 x pixels-per-line entries.

#include <cstdint>
#include <limits>

#include "device/Params.h"

namespace dp0 {

class FlimScan {
public:
    enum : std::int32_t { kModeToUser = 3, kModeToFile = 4 };

    // Exposure begin, before the skipped words: direction, cleared sums, the row countdown.
    void prepare(const FlimParams& f, std::uint32_t scans_per_line) {
        rising_ = !f.both_way_scan;
        if (f.pixel_times)
            for (std::size_t k = 0; k < 2u * std::size_t{f.pixels_per_line}; ++k) f.pixel_times[k] = 0;
        repeat_ = scans_per_line;
        countdown_ = scans_per_line;
    }
    // Exposure begin, after the skipped words.
    void reset() {
        x_ = y_ = 0;
        row_ = prev_row_ = 0;
        line_total_ = 0;
        pixel_signs_ = 0;
        in_line_ = false;
    }

    void overflow() { acc_ += 65535u; }

    // A pixel mark (0x...F8, 0x...F9).
    template <class L>
    void pixel_sign(L& l, const FlimParams& f, std::uint32_t) {
        l.refs().state.flim_counters[0].fetch_add(1, std::memory_order_relaxed);
        if (!in_line_) {
            acc_ = 0;
            index_ = kNotPlaced;
            if (f.both_way_scan) rising_ = !rising_;
        } else {
            correct_ending_pixel(l, f);
            if (rising_) {
                if (x_ + 1 < f.pixels_per_line) ++x_;
            } else if (x_ > 0) {
                --x_;
            }
        }
        if (++pixel_signs_ == 16) {
            l.refs().out.FlimPushEmptyPixels16();
            l.writer().store_sign(-8);
            pixel_signs_ = 0;
        }
        in_line_ = true;
    }

    // A line-end mark (0x...F6, 0x...F7); where the device measures no durations, 0x...F6
    // carries a pulse identifier instead, which the loop takes.
    template <class L>
    void line_end(L& l, const FlimParams& f, std::uint32_t) {
        l.refs().state.flim_counters[1].fetch_add(1, std::memory_order_relaxed);
        correct_ending_pixel(l, f);
        x_ = f.both_way_scan && rising_ && f.pixels_per_line ? f.pixels_per_line - 1u : 0u;
        if (countdown_ == 0 || --countdown_ == 0) {
            countdown_ = repeat_;
            row_complete_ = true;
            if (y_ + 1 < f.lines_per_frame) ++y_;
        }
        l.refs().out.FlimPushEOL();
        l.writer().store_sign(-9);
        pixel_signs_ = 0;
        in_line_ = false;
    }

    // A duration word of a mark, whatever its value; `high`: the high part, which comes first
    // where a mark carries two.
    template <class L>
    void duration_word(L& l, const FlimParams& f, std::uint32_t w, bool high) {
        const std::uint32_t P = f.pixels_per_line;
        if (index_ == kNotPlaced) {
            // The words after a line's first mark carry no duration: they place the index.
            // A falling line's surplus marks take the index below 0, which must not count
            // as unplaced: their durations would land on the line's last pixel again.
            if (!high) index_ = rising_ ? 0 : static_cast<std::int64_t>(P) - 1;
            return;
        }
        if (high) {
            acc_ += (w & 0xFFu) << 8;
            return;
        }
        const std::uint32_t d = acc_ + 1u + (w & 0xFFu);
        // A line with more marks than pixels has no entries for the surplus: dropped.
        if (f.pixel_times && index_ >= 0 && index_ < static_cast<std::int64_t>(P)) {
            const std::size_t o = f.both_way_scan && (row_ & 1u) ? P : 0u;
            line_total_ += d;
            f.pixel_times[static_cast<std::size_t>(index_) + o] += d;
        }
        if (row_complete_) {
            compute_table(l, f);
            prev_row_ = row_;
            row_ = y_;
        }
        index_ += rising_ ? 1 : -1;
        acc_ = 0;
        row_complete_ = false;
    }

    // A FLIM hit: its pixel when a line is open (never in mode 3); answers false when it has
    // none. The count of pixel marks for the hit's sign-counter field is taken (and cleared)
    // with take_pixel_signs.
    bool hit_pixel(const FlimParams& f, std::int32_t& x, std::int32_t& y) {
        if (!in_line_ || f.pixel_trigger_mode == kModeToUser) return false;
        position(f, x_, y_, x, y);
        return true;
    }
    std::uint32_t take_pixel_signs() {
        const std::uint32_t n = pixel_signs_;
        pixel_signs_ = 0;
        return n;
    }

private:
    // Swapped axes are also mirrored.
    static void position(const FlimParams& f, std::uint32_t px, std::uint32_t row, std::int32_t& a, std::int32_t& b) {
        if (f.xy_swap) {
            a = static_cast<std::int32_t>(f.lines_per_frame) - 1 - static_cast<std::int32_t>(row);
            b = static_cast<std::int32_t>(f.pixels_per_line) - 1 - static_cast<std::int32_t>(px);
        } else {
            a = static_cast<std::int32_t>(px);
            b = static_cast<std::int32_t>(row);
        }
    }

    // The known table's factor for the pixel a mark ends, in the last scan of an image row.
    template <class L>
    void correct_ending_pixel(L& l, const FlimParams& f) {
        if (!f.apply_table || countdown_ != 1 || !f.pixel_factors || x_ >= f.pixels_per_line) return;
        const std::size_t k = x_ + (f.both_way_scan && (y_ & 1u) ? f.pixels_per_line : 0u);
        std::int32_t a, b;
        position(f, x_, y_, a, b);
        l.refs().out.FlimCorrect(a, b, f.pixel_factors[k]);
    }

    template <class L>
    void emit_row(L& l, const FlimParams& f, std::uint32_t row, std::size_t first, double m) {
        const bool to_user = f.pixel_trigger_mode == kModeToUser;
        for (std::uint32_t i = 0; i < f.pixels_per_line; ++i) {
            const std::size_t k = first + i;
            // A zero duration gives an infinite factor, as the table has always said.
            f.pixel_factors[k] = m / static_cast<double>(f.pixel_times[k]);
            std::int32_t a, b;
            position(f, i, row, a, b);
            if (to_user)
                l.refs().out.FlimCalibrate(a, b, f.pixel_times[k]);
            else
                l.refs().out.FlimCorrect(a, b, f.pixel_factors[k]);
        }
    }

    template <class L>
    void compute_table(L& l, const FlimParams& f) {
        const std::uint32_t P = f.pixels_per_line;
        if (P == 0 || !f.pixel_times || !f.pixel_factors) return;
        const bool keep = f.pixel_trigger_mode == kModeToFile;
        std::size_t entries;
        if (!f.both_way_scan) {
            emit_row(l, f, row_, 0, static_cast<double>(line_total_) / P);
            entries = P;
        } else if (row_ & 1u) {
            const double m = static_cast<double>(line_total_) / P * 0.5;
            emit_row(l, f, prev_row_, 0, m);
            emit_row(l, f, row_, P, m);
            entries = 2u * std::size_t{P};
        } else {
            return;
        }
        if (keep) return;
        for (std::size_t k = 0; k < entries; ++k) f.pixel_times[k] = 0;
        line_total_ = 0;
    }

    std::uint32_t x_ = 0, y_ = 0;        // the scan pixel and image row of photons
    bool in_line_ = false;
    bool rising_ = true;                 // x rises along the current line
    std::uint32_t repeat_ = 1;           // scan lines per image row
    std::uint32_t countdown_ = 1;        // scan lines left of the current image row
    bool row_complete_ = false;
    std::uint32_t pixel_signs_ = 0;      // pixel marks since the last group of 16
    static constexpr std::int64_t kNotPlaced = std::numeric_limits<std::int64_t>::min();
    std::int64_t index_ = kNotPlaced;    // pixel being timed; kNotPlaced before a line's first duration
    std::uint32_t acc_ = 0;              // duration of that pixel so far
    std::uint64_t line_total_ = 0;
    std::uint32_t row_ = 0, prev_row_ = 0;  // the row being measured and the one before it
};

}  // namespace dp0
