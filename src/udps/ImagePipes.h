#pragma once
// Event images (xy, xt, yt) and the xy image's further inputs: FLIM pixels, FLIM corrections,
// camera frames and blobs. Each coordinate is divided by its binning and kept only inside the
// region of interest on all three axes; the class (depth, weight, inputs) is chosen at the open,
// so the per-event path tests none of these choices. Everything runs on the decoding thread.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/NumConvert.h"
#include "udps/CalGenerators.h"
#include "udps/CamFrameEvent.h"
#include "udps/DataPipe.h"
#include "udps/HistoPipes.h"

namespace udps {

// The loops of filters whose divisors are all powers of two, each axis tested by one compare:
// any such filter, every divisor 1, every divisor 1 and every offset 0.
enum class PowLoop { shifted, unbinned, at_origin };

// Binning divisor, offset and size of one axis. A power-of-two divisor (1 included) is applied
// as a shift: a division on every event would cost more than the rest of the event's work.
template <class V>
struct FiltAxis {
    V bin, off, size;
    uint32_t shift; // log2(bin) when bin is a power of two
    bool pow2;
    // offset + size does not pass the end of V: a binned value below the offset then wraps,
    // when the offset is taken off, to size or more, so one compare tests both bounds.
    bool one_compare;

    // bin is never 0: the open refuses such records.
    static FiltAxis make(V bin, V off, V size) noexcept {
        const bool p2 = bin != 0 && (bin & (bin - 1)) == 0;
        const bool one = size == 0 || V(size - 1) <= V(~V(0) - off);
        return {bin, off, size, p2 ? static_cast<uint32_t>(__builtin_ctzll(bin)) : 0u, p2, one};
    }
    // An axis of the record: a negative offset lets nothing pass (size 0), so the image counts
    // nothing; taken as unsigned it would count only the wrapped negative coordinates.
    template <class S>
    static FiltAxis make_roi(V bin, S off, V size) noexcept {
        return make(bin, static_cast<V>(off), off < 0 ? V(0) : size);
    }
    // Binned, then tested against the offset, then against the size.
    bool pass(V v, V& q) const noexcept { return within(pow2 ? V(v >> shift) : V(v / bin), q); }
    // The same for a power-of-two divisor and one compare, without a branch of its own. The
    // loop kind leaves out what its filters do not need: the shift for a divisor of 1, and the
    // subtraction too for an offset of 0.
    template <PowLoop Loop = PowLoop::shifted>
    bool pass_pow2(V v, V& q) const noexcept {
        if constexpr (Loop == PowLoop::shifted)
            q = V(V(v >> shift) - off);
        else if constexpr (Loop == PowLoop::unbinned)
            q = V(v - off);
        else
            q = v;
        return q < size;
    }

private:
    bool within(V binned, V& q) const noexcept {
        if (binned < off)
            return false;
        q = binned - off;
        return q < size;
    }
};

// The three axes in the filter's own axis order.
template <class A, class B, class C>
struct Filt {
    FiltAxis<A> a;
    FiltAxis<B> b;
    FiltAxis<C> c;

    // Calls fn(qa, qb, qc) with the binned coordinates when all three axes pass.
    template <class Fn>
    void apply(A va, B vb, C vc, Fn&& fn) const {
        A qa;
        B qb;
        C qc;
        if (a.pass(va, qa) && b.pass(vb, qb) && c.pass(vc, qc))
            fn(qa, qb, qc);
    }

    // Every divisor a power of two and every axis tested by one compare.
    bool all_pow2() const noexcept {
        return a.pow2 && b.pow2 && c.pow2 && a.one_compare && b.one_compare && c.one_compare;
    }
    // The loop an all_pow2() filter can take.
    PowLoop pow_loop() const noexcept {
        if ((a.shift | b.shift | c.shift) != 0)
            return PowLoop::shifted;
        return (a.off | b.off | c.off) != 0 ? PowLoop::unbinned : PowLoop::at_origin;
    }
    // apply() for a filter of all_pow2(), in the given loop kind. The shifted loop joins the
    // three tests into one branch; the others give each axis a compare that fuses with its own
    // branch, fewer operations than joining the tests.
    template <PowLoop Loop = PowLoop::shifted, class Fn>
    void apply_pow2(A va, B vb, C vc, Fn&& fn) const {
        A qa;
        B qb;
        C qc;
        if constexpr (Loop == PowLoop::shifted) {
            // Not &&: all three tests run, so the three axes cost one branch, not three.
            if (unsigned(a.pass_pow2(va, qa)) & unsigned(b.pass_pow2(vb, qb)) & unsigned(c.pass_pow2(vc, qc)))
                fn(qa, qb, qc);
        } else {
            if (a.template pass_pow2<Loop>(va, qa) && b.template pass_pow2<Loop>(vb, qb) &&
                c.template pass_pow2<Loop>(vc, qc))
                fn(qa, qb, qc);
        }
    }
};

// Each reorderer says which event coordinates feed the filter in which order, and where the
// two shown axes put an element: row qb of `row` elements, column qa.
template <class A, class B, class C>
struct ReordererXY {
    using filter_type = Filt<A, B, C>;
    using modulo_type = uint64_t;
    uint32_t row; // W

    static ReordererXY make(const zt_pipe_dld_image_xy_params_t& p) noexcept { return {p.roi.size.x}; }
    static filter_type make_filter(const zt_pipe_dld_image_xy_params_t& p) noexcept {
        return {FiltAxis<A>::make_roi(p.binning.x, p.roi.offset.x, p.roi.size.x),
                FiltAxis<B>::make_roi(p.binning.y, p.roi.offset.y, p.roi.size.y),
                FiltAxis<C>::make_roi(p.binning.t, p.roi.offset.t, p.roi.size.t)};
    }
    template <class Fn>
    static void order(const filter_type& f, uint32_t x, uint32_t y, uint64_t t, Fn&& fn) {
        f.apply(x, y, t, fn);
    }
    template <PowLoop Loop, class Fn>
    static void order_pow2(const filter_type& f, uint32_t x, uint32_t y, uint64_t t, Fn&& fn) {
        f.template apply_pow2<Loop>(x, y, t, fn);
    }
    // The open keeps W * H below 2^32, so for a filtered qx < W and qy < H the index never
    // leaves 32 bits; formed in 64 bits, it needs no zero-extension before the buffer access.
    size_t index(A qx, B qy, C) const noexcept { return size_t(qy) * row + qx; }
};

template <class A, class B, class C>
struct ReordererXT {
    using filter_type = Filt<A, B, C>;
    using modulo_type = uint32_t;
    uint32_t row; // W

    static ReordererXT make(const zt_pipe_dld_image_xy_params_t& p) noexcept { return {p.roi.size.x}; }
    static filter_type make_filter(const zt_pipe_dld_image_xy_params_t& p) noexcept {
        return {FiltAxis<A>::make_roi(p.binning.x, p.roi.offset.x, p.roi.size.x),
                FiltAxis<B>::make_roi(p.binning.t, p.roi.offset.t, p.roi.size.t),
                FiltAxis<C>::make_roi(p.binning.y, p.roi.offset.y, p.roi.size.y)};
    }
    template <class Fn>
    static void order(const filter_type& f, uint32_t x, uint32_t y, uint64_t t, Fn&& fn) {
        f.apply(x, t, y, fn);
    }
    template <PowLoop Loop, class Fn>
    static void order_pow2(const filter_type& f, uint32_t x, uint32_t y, uint64_t t, Fn&& fn) {
        f.template apply_pow2<Loop>(x, t, y, fn);
    }
    size_t index(A qx, B qt, C) const noexcept { return static_cast<size_t>(uint64_t(qt) * row + qx); }
};

template <class A, class B, class C>
struct ReordererYT {
    using filter_type = Filt<A, B, C>;
    using modulo_type = uint32_t;
    uint32_t row; // H

    static ReordererYT make(const zt_pipe_dld_image_xy_params_t& p) noexcept { return {p.roi.size.y}; }
    static filter_type make_filter(const zt_pipe_dld_image_xy_params_t& p) noexcept {
        return {FiltAxis<A>::make_roi(p.binning.y, p.roi.offset.y, p.roi.size.y),
                FiltAxis<B>::make_roi(p.binning.t, p.roi.offset.t, p.roi.size.t),
                FiltAxis<C>::make_roi(p.binning.x, p.roi.offset.x, p.roi.size.x)};
    }
    template <class Fn>
    static void order(const filter_type& f, uint32_t x, uint32_t y, uint64_t t, Fn&& fn) {
        f.apply(y, t, x, fn);
    }
    template <PowLoop Loop, class Fn>
    static void order_pow2(const filter_type& f, uint32_t x, uint32_t y, uint64_t t, Fn&& fn) {
        f.template apply_pow2<Loop>(y, t, x, fn);
    }
    size_t index(A qy, B qt, C) const noexcept { return static_cast<size_t>(uint64_t(qt) * row + qy); }
};

using XYOrder = ReordererXY<unsigned int, unsigned int, unsigned long long>;
using XTOrder = ReordererXT<unsigned int, unsigned long long, unsigned int>;
using YTOrder = ReordererYT<unsigned int, unsigned long long, unsigned int>;

// Which inputs an image counts: DLD events (and blobs, which are counted as events), and pixels
// (FLIM pixels and camera frame pixels).
struct ImageSourceBoth {
    static constexpr bool events = true;
    static constexpr bool pixels = true;
};
struct ImageSourceEventsOnly {
    static constexpr bool events = true;
    static constexpr bool pixels = false;
};
struct ImageSourcePixelsOnly {
    static constexpr bool events = false;
    static constexpr bool pixels = true;
};

template <class Params, class T, class Reorderer, class Gen, class Source>
class Image2D : public DataPipe<T> {
public:
    Image2D(GenId& gen, iDataAllocator* allocator, const Params& p, Gen g)
        : DataPipe<T>(gen, allocator, p.accu_ms), modulo_(static_cast<typename Reorderer::modulo_type>(p.modulo)),
          filter_(Reorderer::make_filter(p)), order_(Reorderer::make(p)), gen_(g), channel_(p.channel) {}

    void push_dld_event(const iProcessorDataOutput::DldEvent& e) override { push_dld_events(&e, 1); }
    void push_dld_events(const iProcessorDataOutput::DldEvent* e, size_t n) override {
        if constexpr (Source::events) {
            T* buf = this->current();
            if (buf == nullptr)
                return;
            // Local copies: the buffer writes cannot then make the compiler reload the set-up.
            const Setup s{modulo_, filter_, order_, gen_, channel_};
            if (s.filter.all_pow2() && s.modulo == 0 && s.channel < 0) {
                // The usual set-up (binning by powers of two, no fold, every channel) gets a
                // loop of shifts and compares only; without binning, of compares only.
                switch (s.filter.pow_loop()) {
                case PowLoop::shifted:
                    return count_pow2<PowLoop::shifted>(s, buf, e, n);
                case PowLoop::unbinned:
                    return count_pow2<PowLoop::unbinned>(s, buf, e, n);
                case PowLoop::at_origin:
                    return count_pow2<PowLoop::at_origin>(s, buf, e, n);
                }
                return;
            }
            for (size_t i = 0; i < n; ++i)
                count_event(s, buf, e[i]);
        }
    }
    int64_t dld_channel_routed() const override { return channel_; }
    // Images count no TDC event: a batch of them is passed over whole, not event by event.
    void push_tdc_events(const iProcessorDataOutput::TdcEvent*, size_t) override {}

protected:
    struct Setup {
        typename Reorderer::modulo_type modulo;
        typename Reorderer::filter_type filter;
        Reorderer order;
        Gen gen;
        int32_t channel;
    };

    // Copies of its own: the set-up's fields read only after a test passed would otherwise be
    // read again from memory on every event.
    template <PowLoop Loop>
    static void count_pow2(const Setup& s, T* buf, const iProcessorDataOutput::DldEvent* e, size_t n) noexcept {
        const typename Reorderer::filter_type filter = s.filter;
        const Reorderer order = s.order;
        const Gen gen = s.gen;
        for (size_t i = 0; i < n; ++i)
            Reorderer::template order_pow2<Loop>(
                filter, static_cast<uint32_t>(e[i].x), static_cast<uint32_t>(e[i].y), e[i].time,
                [&](auto qa, auto qb, auto qc) { buf[order.index(qa, qb, qc)] += gen.template increment<T>(e[i]); });
    }

    static void count_event(const Setup& s, T* buf, const iProcessorDataOutput::DldEvent& e) noexcept {
        if (s.channel >= 0 && static_cast<uint32_t>(s.channel) != e.channel)
            return;
        const uint64_t t = fold_time(e.time, s.modulo);
        Reorderer::order(s.filter, static_cast<uint32_t>(e.x), static_cast<uint32_t>(e.y), t,
                         [&](auto qa, auto qb, auto qc) { buf[s.order.index(qa, qb, qc)] += s.gen.template increment<T>(e); });
    }
    void count_event(T* buf, const iProcessorDataOutput::DldEvent& e) const noexcept {
        count_event(Setup{modulo_, filter_, order_, gen_, channel_}, buf, e);
    }

    typename Reorderer::modulo_type modulo_;
    typename Reorderer::filter_type filter_;
    Reorderer order_;
    Gen gen_;
    int32_t channel_;
};

// The xy image with the pixel, FLIM and camera inputs.
template <class Params, class T, class Reorderer, class Gen, class Source>
class Image2D_pixels_flim final : public Image2D<Params, T, Reorderer, Gen, Source> {
    using Base = Image2D<Params, T, Reorderer, Gen, Source>;

public:
    Image2D_pixels_flim(GenId& gen, iDataAllocator* allocator, const Params& p, Gen g)
        : Base(gen, allocator, p, g), roi_(p.roi), binning_(p.binning) {}

    void push_dld_pixel(int x, int y, int t, unsigned count) override {
        if constexpr (Source::pixels)
            if (T* buf = this->current())
                add_pixel(buf, x, y, t, count);
    }
    void push_dld_pixels(const iProcessorDataOutput::DldPixel* p, size_t n) override {
        if constexpr (Source::pixels) {
            T* buf = this->current();
            if (buf == nullptr)
                return;
            for (size_t i = 0; i < n; ++i)
                add_pixel(buf, p[i].x, p[i].y, iDataPipe::pixel_time(p[i]), p[i].count);
        }
    }

    // v * factor + 0.5; integer depths keep the low bits of the truncated value (defined for
    // every double: NaN gives 0), floating depths keep the added 0.5.
    void flim_correct(int x, int y, double factor) override {
        T* buf = this->current();
        size_t i;
        if (buf == nullptr || !element(x, y, i))
            return;
        buf[i] = numconv::trunc_to<T>(static_cast<double>(buf[i]) * factor + 0.5);
    }

    void flim_calibrate(int x, int y, unsigned value) override {
        T* buf = this->current();
        size_t i;
        if (buf != nullptr && element(x, y, i))
            buf[i] = static_cast<T>(value);
    }

    // Every pixel of the frame inside the window becomes a pixel timed with the frame number.
    void push_cam_frame(CamFrameEvent frame) override {
        if (frame.empty())
            return;
        const CamFrameHeader& h = *frame.header();
        frame_number_ = h.frame_number;
        if constexpr (Source::pixels) {
            T* buf = this->current();
            const uint8_t* px = frame.data();
            if (buf == nullptr || px == nullptr || !in_time_window(frame_number_))
                return;
            uint32_t r0, r1, c0, c1;
            if (!window(roi_.offset.y, roi_.size.y, binning_.y, h.height, r0, r1) ||
                !window(roi_.offset.x, roi_.size.x, binning_.x, h.width, c0, c1))
                return;
            const int t = static_cast<int>(frame_number_);
            const bool wide = CamFrameEvent::pixel_bytes(h.pixel_format) == 2;
            for (uint32_t r = r0; r < r1; ++r) {
                const size_t row = size_t(r) * h.width;
                for (uint32_t c = c0; c < c1; ++c) {
                    const unsigned v = wide ? unsigned(px[2 * (row + c)]) | unsigned(px[2 * (row + c) + 1]) << 8
                                            : unsigned(px[row + c]);
                    add_pixel(buf, static_cast<int>(c), static_cast<int>(r), t, v);
                }
            }
        }
    }

    // Every blob is counted as a channel-0 event at its scaled position, timed with the number
    // of the last frame received.
    void push_cam_blobs(CamBlobs blobs, unsigned shift) override {
        if constexpr (Source::events) {
            T* buf = this->current();
            const uint32_t n = blobs.pair_count();
            if (buf == nullptr || n == 0)
                return;
            const float scale = std::ldexp(1.0f, static_cast<int>(shift % 32));
            iProcessorDataOutput::DldEvent e{};
            e.time = frame_number_;
            for (uint32_t k = 0; k < n; ++k) {
                float bx, by;
                blobs.pair(k, bx, by);
                e.x = static_cast<int32_t>(static_cast<uint32_t>(numconv::sat_i64(bx * scale)));
                e.y = static_cast<int32_t>(static_cast<uint32_t>(numconv::sat_i64(by * scale)));
                this->count_event(buf, e);
            }
        }
    }

    uint32_t frame_number() const noexcept { return frame_number_; }

private:
    void add_pixel(T* buf, int x, int y, int t, unsigned value) const noexcept {
        const uint64_t t64 = fold_time(static_cast<uint64_t>(static_cast<int64_t>(t)), this->modulo_);
        this->filter_.apply(static_cast<uint32_t>(x), static_cast<uint32_t>(y), t64,
                            [&](uint32_t qx, uint32_t qy, uint64_t qt) { buf[this->order_.index(qx, qy, qt)] += static_cast<T>(value); });
    }

    // The element of a column and a row, without time, channel or modulo; none in an image
    // that counts nothing.
    bool element(int x, int y, size_t& i) const noexcept {
        uint32_t qx, qy;
        if (roi_.offset.t < 0 ||!this->filter_.a.pass(static_cast<uint32_t>(x), qx) || !this->filter_.b.pass(static_cast<uint32_t>(y), qy))
            return false;
        i = this->order_.index(qx, qy, 0);
        return true;
    }

    // Frames numbered outside [t0 * bt, (t0 + T) * bt) add nothing; the bounds saturate. A
    // negative offset on any axis: the image counts nothing.
    bool in_time_window(uint32_t n) const noexcept {
        const int64_t t0 = roi_.offset.t;
        const __int128 end = static_cast<__int128>(t0) + roi_.size.t;
        if (t0 < 0 || roi_.offset.x < 0 || roi_.offset.y < 0 || end <= 0)
            return false;
        const uint64_t end64 = end > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(end);
        const uint64_t lo = numconv::sat_mul(static_cast<uint64_t>(std::max<int64_t>(t0, 0)), binning_.t);
        const uint64_t hi = numconv::sat_mul(end64, binning_.t);
        return lo <= n && n < hi;
    }

    // Sensor rows (columns) from max(offset, 0) * bin up to max(offset + size, 0) * bin, clipped.
    static bool window(int32_t offset, uint32_t size, uint32_t bin, uint32_t limit, uint32_t& from, uint32_t& to) noexcept {
        const uint64_t a = numconv::sat_mul(static_cast<uint64_t>(std::max<int64_t>(offset, 0)), bin);
        const uint64_t b = numconv::sat_mul(static_cast<uint64_t>(std::max<int64_t>(int64_t(offset) + size, 0)), bin);
        from = static_cast<uint32_t>(std::min<uint64_t>(a, limit));
        to = static_cast<uint32_t>(std::min<uint64_t>(b, limit));
        return from < to;
    }

    roi_t roi_;
    zt3du_t binning_;
    uint32_t frame_number_ = 0; // kept across exposures: blobs take the last frame's number
};

} // namespace udps
