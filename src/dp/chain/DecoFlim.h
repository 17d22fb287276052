#pragma once
// FLIM scanner decorator of the processing chain: follows the scan from the pixel-begin and
// line-end marks, places every photon that arrives inside a scan line as a DLD element at its
// pixel, measures pixel durations from the pixel timer values the marks carry, and once per
// image line turns them into calibration or correction elements for the FLIM pipes.
//
// It reads the device core's FlimParams and scanner counter live, through references; the
// device core refuses to set the scanner up while a measurement runs, so the arrays it points
// to do not move under an element. Durations and corrections are only ever read or written
// inside the line's 2 x pixels_per_line entries.
//
// Thread: decoding thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "device/Params.h"
#include "dp/chain/DataElementAcceptor.h"

namespace dp {

class DataElementAcceptorDecoFlim;

// The scan steps, over the decorator D and the byte a mark carries.
namespace flim_core {
// Pixel-time step: accumulates the duration of the pixel that a mark ends (modes 2 to 4).
template <class D>
void f(D& d, std::uint8_t b);
// Pixel-begin step.
template <class D>
void f_pb_lsb(D& d, std::uint8_t b);
// Line-end step.
template <class D>
void f_le_lsb(D& d, std::uint8_t b);
}  // namespace flim_core

class DataElementAcceptorDecoFlim final : public DataElementAcceptorDeco {
public:
    // Pixel trigger modes whose handling differs here.
    enum : std::int32_t { kModeTableFromDataFlowToUser = 3, kModeTableFromDataFlowToFile = 4 };

    DataElementAcceptorDecoFlim(std::unique_ptr<iDataElementAcceptor> next, FlimParams& params,
                                const std::uint32_t& scans_per_line)
        : DataElementAcceptorDeco(std::move(next)),
          forward(!params.both_way_scan),
          params(params),
          scans_per_line(scans_per_line)
    {
    }

    using DataElementAcceptorDeco::accept_element;

    // The scan direction and the duration sums carry over from one exposure to the next.
    void accept_element(ControlSignExposureBegin& e) override
    {
        line = column = timing_line = line_time = previous_timing_line = 0;
        in_line = false;
        pixels_since_mark = 0;
        scans_left = scans_per_line;
        next().accept_element(e);
    }

    // A photon inside an open scan line is also placed at the scan's pixel, ahead of the hit.
    void accept_element(TdcDataElement& e) override
    {
        if (in_line && params.pixel_trigger_mode != kModeTableFromDataFlowToUser) {
            DldDataElement out{0, 0, e.time, pos_x(column, line), pos_y(column, line), 0};
            next().accept_element(out);
        }
        next().accept_element(e);
    }

    // Each mark goes on last, after everything it caused.
    void accept_element(flim::PixelBeginWithMSB& e) override
    {
        if (params.table_from_data_flow) msb_pending = true;
        flim_core::f_pb_lsb(*this, e.value);
        next().accept_element(e);
    }
    void accept_element(flim::PixelBeginWithLSB& e) override
    {
        flim_core::f_pb_lsb(*this, e.value);
        next().accept_element(e);
    }
    void accept_element(flim::LineEndWithMSB& e) override
    {
        if (params.table_from_data_flow) msb_pending = true;
        flim_core::f_le_lsb(*this, e.value);
        next().accept_element(e);
    }
    void accept_element(flim::LineEndWithLSB& e) override
    {
        flim_core::f_le_lsb(*this, e.value);
        next().accept_element(e);
    }
    // The timer wraps after 65,535, not 65,536.
    void accept_element(flim::PixelTimerOverflow& e) override
    {
        pixel_timer += 65535u;
        next().accept_element(e);
    }

    std::string get_description() override { return "[flim] -> " + next().get_description(); }

private:
    template <class D>
    friend void flim_core::f(D&, std::uint8_t);
    template <class D>
    friend void flim_core::f_pb_lsb(D&, std::uint8_t);
    template <class D>
    friend void flim_core::f_le_lsb(D&, std::uint8_t);

    std::uint32_t width() const { return params.pixels_per_line; }
    std::uint32_t height() const { return params.lines_per_frame; }

    // Position of pixel p of image line l; swapped axes are also mirrored.
    std::int32_t pos_x(std::uint32_t p, std::uint32_t l) const
    {
        return static_cast<std::int32_t>(params.xy_swap ? height() - 1u - l : p);
    }
    std::int32_t pos_y(std::uint32_t p, std::uint32_t l) const
    {
        return static_cast<std::int32_t>(params.xy_swap ? width() - 1u - p : l);
    }

    // The known table's factor for the pixel that a mark ends, during the last scan of an image
    // line only.
    void correct_ending_pixel()
    {
        if (!params.apply_table || scans_left != 1) return;
        const std::uint32_t w = width();
        if (column >= w) return;
        const std::size_t index = column + (params.both_way_scan && (line & 1u) != 0 ? std::size_t{w} : 0);
        flim::Correct c{pos_x(column, line), pos_y(column, line), params.pixel_factors[index]};
        next().accept_element(c);
    }

    // One pass over the w pixels of image line l: the factor that brings each pixel's duration
    // to the mean, kept in `factors` and sent on (mode 3 sends the durations instead).
    void emit_line(std::uint32_t l, const std::uint32_t* times, double* factors, double mean)
    {
        const std::uint32_t w = width();
        const bool to_user = params.pixel_trigger_mode == kModeTableFromDataFlowToUser;
        for (std::uint32_t i = 0; i < w; ++i) {
            const double factor = mean / static_cast<double>(times[i]);  // 0 gives infinity
            factors[i] = factor;
            if (to_user) {
                flim::Calibrate c{pos_x(i, l), pos_y(i, l), times[i]};
                next().accept_element(c);
            } else {
                flim::Correct c{pos_x(i, l), pos_y(i, l), factor};
                next().accept_element(c);
            }
        }
    }

    // A completed image line; with both-way scanning lines pair up and the odd line emits both.
    // Mode 4 keeps accumulating for the correction file.
    void calibrate_line()
    {
        const std::uint32_t w = width();
        std::uint32_t* times = params.pixel_times.get();
        double* factors = params.pixel_factors.get();
        const bool keep = params.pixel_trigger_mode == kModeTableFromDataFlowToFile;
        if (!params.both_way_scan) {
            emit_line(timing_line, times, factors, static_cast<double>(line_time) / w);
            if (!keep) {
                for (std::uint32_t i = 0; i < w; ++i) times[i] = 0;
                line_time = 0;
            }
        } else if ((timing_line & 1u) != 0) {
            const double mean = static_cast<double>(line_time) / w * 0.5;
            emit_line(previous_timing_line, times, factors, mean);
            emit_line(timing_line, times + w, factors + w, mean);
            if (!keep) {
                for (std::size_t i = 0; i < 2 * std::size_t{w}; ++i) times[i] = 0;
                line_time = 0;
            }
        }
        line_done = false;
        previous_timing_line = timing_line;
        timing_line = line;
    }

    std::uint32_t pixel_timer = 0;           // duration of the current pixel so far
    bool msb_pending = false;                // the last mark carried a high byte
    std::int32_t pixel_index = -1;           // pixel being timed; negative before a line's first
    std::uint32_t timing_line = 0;           // image line whose durations accumulate
    std::uint32_t line_time = 0;             // sum of the durations since the last reset
    bool line_done = false;                  // an image line completed; its calibration is due
    std::uint32_t previous_timing_line = 0;
    std::uint32_t line = 0;                  // image line of the photons
    std::uint32_t column = 0;                // pixel of the photons
    bool forward;                            // scanning towards higher pixels
    bool in_line = false;                    // a scan line is open
    std::uint32_t scans_left = 1;            // scan lines until the image line advances
    std::uint32_t pixels_since_mark = 0;     // pixel begins since the last empty-pixel mark
    FlimParams& params;
    const std::uint32_t& scans_per_line;
};

namespace flim_core {

template <class D>
void f(D& d, std::uint8_t b)
{
    FlimParams& p = d.params;
    if (!p.table_from_data_flow) return;
    const std::uint32_t w = d.width();
    // The first mark of a scan line only starts its first pixel.
    if (d.pixel_index < 0) {
        if (d.msb_pending)
            d.msb_pending = false;
        else
            d.pixel_index = d.forward ? 0 : static_cast<std::int32_t>(w) - 1;
        return;
    }
    // A high byte: the pixel goes on until the low byte's mark.
    if (d.msb_pending) {
        d.pixel_timer += 256u * b;
        d.msb_pending = false;
        return;
    }
    d.pixel_timer += b + 1u;
    // Pixels past the end of a forward line have no entry: their durations are dropped.
    if (static_cast<std::uint32_t>(d.pixel_index) < w) {
        const std::size_t offset = p.both_way_scan && (d.timing_line & 1u) != 0 ? w : 0;
        p.pixel_times[static_cast<std::size_t>(d.pixel_index) + offset] += d.pixel_timer;
        d.line_time += d.pixel_timer;
    }
    if (d.line_done) d.calibrate_line();
    d.pixel_timer = 0;
    // Going backward past pixel 0 the index turns negative, and the next mark starts it
    // again at w - 1; going forward it stops one past the line, where nothing is written.
    if (!d.forward)
        --d.pixel_index;
    else if (static_cast<std::uint32_t>(d.pixel_index) < w)
        ++d.pixel_index;
}

template <class D>
void f_pb_lsb(D& d, std::uint8_t b)
{
    const FlimParams& p = d.params;
    if (!d.in_line) {
        d.pixel_timer = 0;
        d.pixel_index = -1;
        d.in_line = true;
        if (p.both_way_scan) d.forward = !d.forward;
    } else {
        d.correct_ending_pixel();
        if (d.forward) {
            if (d.column < p.last_pixel) ++d.column;
        } else if (d.column > 0) {
            --d.column;
        }
    }
    if (++d.pixels_since_mark == 16) {
        flim::EmptyPixel16 empty;
        d.next().accept_element(empty);
        d.pixels_since_mark = 0;
    }
    f(d, b);
}

template <class D>
void f_le_lsb(D& d, std::uint8_t b)
{
    const FlimParams& p = d.params;
    d.correct_ending_pixel();
    // Both-way: the next line runs backward from the far edge.
    d.column = p.both_way_scan && d.forward ? d.width() - 1u : 0u;
    if (--d.scans_left == 0) {
        d.line_done = true;
        if (d.line + 1u < d.height()) ++d.line;  // the last line repeats
        d.scans_left = d.scans_per_line;
    }
    d.in_line = false;
    flim::EndOfLine eol;
    d.next().accept_element(eol);
    d.pixels_since_mark = 0;
    f(d, b);
}

}  // namespace flim_core

}  // namespace dp
