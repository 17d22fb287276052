#pragma once
// Histogram pipes: TDC time histograms (plain and time-stamped), the DLD sum histogram and the
// x, y, t cube. Every push runs on the decoding thread at event rate: shifts and compares in
// unsigned arithmetic, no allocation, no lock; the only division is the modulo fold.
#include <cstdint>
#include <cstring>

#include "common/NumConvert.h"
#include "udps/CalGenerators.h"
#include "udps/DataPipe.h"

namespace udps {

// Folds a time by a period counted in 1/32 of a time unit; a modulo of 0 leaves it unchanged.
inline uint64_t fold_time(uint64_t t, uint64_t modulo) noexcept {
    return modulo == 0 ? t : ((t << 5) % modulo) >> 5;
}

struct TdcHistoSetup {
    uint32_t channel;
    uint64_t modulo;
    uint32_t shift;
    uint64_t offset;
    uint32_t bins;
};

// What the sum histogram and the cube keep of a DLD record: window, binning shifts, channel.
struct DldWindow {
    uint64_t modulo;
    uint32_t shift_x;
    uint32_t shift_y;
    uint64_t shift_t;
    int32_t offset_x;
    int32_t offset_y;
    int64_t offset_t;
    uint32_t size_x;
    uint32_t size_y;
    uint64_t size_t_;
    int32_t channel;

    // Window test of a DLD event; on success bx, by, bt are its bin coordinates.
    bool bins_of(const iProcessorDataOutput::DldEvent& e, uint32_t& bx, uint32_t& by, uint64_t& bt) const noexcept {
        if (channel >= 0 && static_cast<uint32_t>(channel) != e.channel)
            return false;
        bx = (static_cast<uint32_t>(e.x) >> (shift_x & 31u)) - static_cast<uint32_t>(offset_x);
        if (bx >= size_x)
            return false;
        by = (static_cast<uint32_t>(e.y) >> (shift_y & 31u)) - static_cast<uint32_t>(offset_y);
        if (by >= size_y)
            return false;
        bt = (fold_time(e.time, modulo) >> (shift_t & 63u)) - static_cast<uint64_t>(offset_t);
        return bt < size_t_;
    }

    // x or y of a pixel: arithmetic shift of the signed value, then unsigned subtraction.
    static uint32_t pixel_bin(int v, uint32_t shift, int32_t offset) noexcept {
        return static_cast<uint32_t>(v >> (shift & 31u)) - static_cast<uint32_t>(offset);
    }
};

DldWindow make_dld_window(const zt_pipe_dld_image_3d_params_t& p, const Log2Shifts& shifts) noexcept;

} // namespace udps

namespace udps {

// Both TDC histograms fill bins the same way; they differ only in how many elements of
// header precede the bins.
template <class T, unsigned HeadElems>
class TdcHistoFill : public DataPipe<T> {
public:
    TdcHistoFill(GenId& gen, iDataAllocator* allocator, unsigned accu_ms, const TdcHistoSetup& s)
        : DataPipe<T>(gen, allocator, accu_ms), channel_(s.channel), filter_(s.channel != 0xFFFFFFFFu),
          modulo_(s.modulo), shift_(s.shift & 63u), offset_(s.offset), bins_(s.bins) {}

    void push_tdc_event(const iProcessorDataOutput::TdcEvent& e) override {
        if (T* buf = this->current())
            count(buf, e);
    }
    void push_tdc_events(const iProcessorDataOutput::TdcEvent* e, size_t n) override {
        T* buf = this->current();
        if (buf == nullptr)
            return;
        for (size_t i = 0; i < n; ++i)
            count(buf, e[i]);
    }
    int64_t tdc_channel_routed() const override { return filter_ ? int64_t(channel_) : -1; }

private:
    void count(T* buf, const iProcessorDataOutput::TdcEvent& e) const noexcept {
        if (filter_ && e.channel != channel_)
            return;
        const uint64_t b = (fold_time(e.time, modulo_) >> shift_) - offset_;
        if (b < bins_)
            ++buf[HeadElems + b];
    }

    uint32_t channel_;
    bool filter_;
    uint64_t modulo_;
    uint32_t shift_;
    uint64_t offset_;
    uint32_t bins_;
};

} // namespace udps

template <class T>
class DataPipeTDCHisto : public udps::TdcHistoFill<T, 0> {
public:
    using udps::TdcHistoFill<T, 0>::TdcHistoFill;
};

// The first 8 bytes of the buffer hold the time stamp; the bins follow directly behind it.
template <class T>
class DataPipeTDCHistoTmStamp : public udps::TdcHistoFill<T, 8 / sizeof(T)> {
public:
    using udps::TdcHistoFill<T, 8 / sizeof(T)>::TdcHistoFill;

    void set_current_time_stamp(unsigned long long v) override {
        if (T* buf = this->current()) {
            const uint64_t stamp = v;
            std::memcpy(buf, &stamp, sizeof stamp);
        }
    }
};

template <class T>
class DataPipeDLDSumHisto : public DataPipe<T> {
public:
    DataPipeDLDSumHisto(GenId& gen, iDataAllocator* allocator, unsigned accu_ms, const udps::DldWindow& w)
        : DataPipe<T>(gen, allocator, accu_ms), w_(w) {}

    void push_dld_event(const iProcessorDataOutput::DldEvent& e) override { push_dld_events(&e, 1); }
    void push_dld_events(const iProcessorDataOutput::DldEvent* e, size_t n) override {
        T* buf = this->current();
        if (buf == nullptr)
            return;
        uint32_t bx, by;
        uint64_t bt;
        for (size_t i = 0; i < n; ++i)
            if (w_.bins_of(e[i], bx, by, bt))
                ++buf[bt];
    }
    int64_t dld_channel_routed() const override { return w_.channel; }
    // DLD events only: a batch of TDC events is passed over whole, not event by event.
    void push_tdc_events(const iProcessorDataOutput::TdcEvent*, size_t) override {}

    void push_dld_sum(int sum, unsigned weight) override {
        T* buf = this->current();
        if (buf == nullptr)
            return;
        const int64_t s = sum >> static_cast<uint32_t>(w_.shift_t & 31u);
        const uint64_t b = static_cast<uint64_t>(s) - static_cast<uint64_t>(w_.offset_t);
        if (b < w_.size_t_)
            buf[b] += static_cast<T>(weight);
    }

private:
    udps::DldWindow w_;
};

// x, y, t cube; element (bx, by, bt) at bx + by * W + bt * W * H. Gen gives the weight of a
// counted event (1, or an intensity-calibration value).
template <class T, class Gen>
class DataPipeDLD3D : public DataPipe<T> {
public:
    DataPipeDLD3D(GenId& gen, iDataAllocator* allocator, unsigned accu_ms, const udps::DldWindow& w, Gen g)
        : DataPipe<T>(gen, allocator, accu_ms), w_(w), gen_(g), plane_(w.size_x * w.size_y) {}

    void push_dld_event(const iProcessorDataOutput::DldEvent& e) override { push_dld_events(&e, 1); }
    void push_dld_events(const iProcessorDataOutput::DldEvent* e, size_t n) override {
        T* buf = this->current();
        if (buf == nullptr)
            return;
        uint32_t bx, by;
        uint64_t bt;
        for (size_t i = 0; i < n; ++i)
            if (w_.bins_of(e[i], bx, by, bt))
                buf[index(bx, by, bt)] += gen_.template increment<T>(e[i]);
    }
    int64_t dld_channel_routed() const override { return w_.channel; }
    // DLD events only: a batch of TDC events is passed over whole, not event by event.
    void push_tdc_events(const iProcessorDataOutput::TdcEvent*, size_t) override {}

    void push_dld_pixel(int x, int y, int t, unsigned count) override {
        if (T* buf = this->current())
            add_pixel(buf, x, y, t, count);
    }
    void push_dld_pixels(const iProcessorDataOutput::DldPixel* p, size_t n) override {
        T* buf = this->current();
        if (buf == nullptr)
            return;
        for (size_t i = 0; i < n; ++i)
            add_pixel(buf, p[i].x, p[i].y, iDataPipe::pixel_time(p[i]), p[i].count);
    }

private:
    void add_pixel(T* buf, int x, int y, int t, unsigned count) const noexcept {
        const uint64_t bt = (static_cast<uint64_t>(static_cast<int64_t>(t)) >> (w_.shift_t & 63u)) -
                            static_cast<uint64_t>(w_.offset_t);
        if (bt >= w_.size_t_)
            return;
        const uint32_t bx = udps::DldWindow::pixel_bin(x, w_.shift_x, w_.offset_x);
        if (bx >= w_.size_x)
            return;
        const uint32_t by = udps::DldWindow::pixel_bin(y, w_.shift_y, w_.offset_y);
        if (by >= w_.size_y)
            return;
        buf[index(bx, by, bt)] += static_cast<T>(count);
    }

public:
    // Scales the whole time column of one pixel: v * factor + 0.5, computed in double.
    void flim_correct(int x, int y, double factor) override {
        T* buf = this->current();
        if (buf == nullptr)
            return;
        const uint32_t bx = udps::DldWindow::pixel_bin(x, w_.shift_x, w_.offset_x);
        const uint32_t by = udps::DldWindow::pixel_bin(y, w_.shift_y, w_.offset_y);
        if (bx >= w_.size_x || by >= w_.size_y)
            return;
        for (uint64_t bt = 0; bt < w_.size_t_; ++bt) {
            T& v = buf[index(bx, by, bt)];
            v = numconv::trunc_to<T>(static_cast<double>(v) * factor + 0.5);
        }
    }

private:
    size_t index(uint32_t bx, uint32_t by, uint64_t bt) const noexcept {
        return static_cast<size_t>(bx + by * w_.size_x) + static_cast<size_t>(bt * plane_);
    }

    udps::DldWindow w_;
    Gen gen_;
    uint32_t plane_; // W * H, kept below 2^32 by the builder
};
