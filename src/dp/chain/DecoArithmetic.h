#pragma once
// Decorators of the processing chain that rewrite the time or position of every TDC or
// DLD element by fixed arithmetic: modulo folding, position shift, soft time binning and
// the format splitter that unwraps narrow x, y and time counters.
//
// Each is a decorator family for DataElementAcceptorUniversal (DataElementAcceptor.h). All
// arithmetic is unsigned so that no stream value can reach signed overflow or an oversized
// shift. Thread: decoding thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "device/Params.h"
#include "dp/calib/TransformationSteps.h"
#include "dp/chain/SettingsFollower.h"
#include "dp/chain/DataElementAcceptor.h"
#include "ztTDC.h"

namespace dp2 {

// time = ((time << 5) mod M) >> 5: M is a period in 1/32 of a time unit, and the five highest
// bits of the time are lost before the remainder. A modulo of 0 leaves times alone.
//
// With `followed` (the device's record of the time modulo, which an application may set between
// measurements) M is taken afresh wherever an exposure of the device opens
// (dp::iSettingsFollower), as the built-in loop takes it. The member then stands in the chain
// whatever M is, and names itself in the chain's description only while it folds. Given the
// link from the member in front (stand_aside_in), it stands aside while M is 0: that member
// hands its elements past it, so a chain whose modulo is 0 costs what it costs without one.
template <class Base>
class DataElementAcceptorDecoModuloApplier final : public Base, public dp::iSettingsFollower {
public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::uint32_t modulo;
        const std::int32_t* followed = nullptr;
    };
    explicit DataElementAcceptorDecoModuloApplier(InitParam p)
        : Base(std::move(p.next)), modulo_(p.modulo), followed_(p.followed)
    {
        take_settings();
    }

    using Base::accept_element;
    void accept_element(dp::TdcDataElement& e) override
    {
        e.time = fold(e.time);
        Base::accept_element(e);
    }
    void accept_element(dp::DldDataElement& e) override
    {
        e.time = fold(e.time);
        Base::accept_element(e);
    }
    void accept_elements(dp::TdcDataElement* e, std::size_t n) override { fold_run(e, n); }
    void accept_elements(dp::DldDataElement* e, std::size_t n) override { fold_run(e, n); }
    std::string get_description() override
    {
        return (modulo_ != 0 ? "[modulo] -> " : "") + Base::next().get_description();
    }

    void take_settings() override
    {
        if (followed_) modulo_ = static_cast<std::uint32_t>(read_published(*followed_));
        route();
    }

    // `before` is the link of the member in front of this one.
    void stand_aside_in(dp::NextLink& before)
    {
        before_ = &before;
        route();
    }

    std::uint64_t fold(std::uint64_t t) const
    {
        if (modulo_ == 0) return t;
        return ((t << 5) % modulo_) >> 5;
    }

private:
    template <class E>
    void fold_run(E* e, std::size_t n)
    {
        if (modulo_ != 0)
            for (std::size_t i = 0; i < n; ++i) e[i].time = ((e[i].time << 5) % modulo_) >> 5;
        Base::accept_elements(e, n);
    }

    void route()
    {
        if (before_) before_->route(modulo_ == 0 ? &Base::link()->owned() : nullptr);
    }

    std::uint64_t modulo_;
    const std::int32_t* followed_;
    dp::NextLink* before_ = nullptr;
};

// x += dx, y += dy with two's-complement wrap, then, when binning exponents are given, x and
// y shifted right arithmetically by them: the positions of raw delay-line sets are unbinned
// until the window offset and user shift are added, and binned as one sum afterwards.
//
// With `binning` (the device's record of the hardware binning) the exponents are taken afresh
// wherever an exposure of the device opens (dp::iSettingsFollower), as the built-in loop takes
// them, so that a binning an application sets between measurements reaches the next one:
// `binned` says how they enter the shift, whose two terms per axis (window offset, user shift)
// are then given apart.
template <class Base>
class DataElementAcceptorDecoShift final : public Base, public dp::iSettingsFollower {
public:
    enum class Binned : std::uint8_t {
        fixed,  // dx, dy, bin_x and bin_y as given
        sum,    // the position plus both terms is binned (raw sets, whose positions are unbinned)
        terms,  // each term is binned on its own and the sum added (positions the board binned)
    };
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::int32_t dx;
        std::int32_t dy;
        std::uint32_t bin_x = 0;
        std::uint32_t bin_y = 0;
        const zt3du_t* binning = nullptr;
        Binned binned = Binned::fixed;
        std::int32_t dx2 = 0;  // the second terms, with `binning`
        std::int32_t dy2 = 0;
    };
    explicit DataElementAcceptorDecoShift(InitParam p)
        : Base(std::move(p.next)),
          dx_(static_cast<std::uint32_t>(p.dx)),
          dy_(static_cast<std::uint32_t>(p.dy)),
          bin_x_(p.bin_x < 31 ? p.bin_x : 31),
          bin_y_(p.bin_y < 31 ? p.bin_y : 31),
          binning_(p.binned == Binned::fixed ? nullptr : p.binning),
          mode_(p.binned),
          terms_{p.dx, p.dy, p.dx2, p.dy2}
    {
        take_settings();
    }

    using Base::accept_element;
    using Base::accept_elements;
    void accept_element(dp::DldDataElement& e) override
    {
        if (binned_)
            shift<true>(e);
        else
            shift<false>(e);
        Base::accept_element(e);
    }
    // The choice is made once per run: a run without binning stays a plain addition, which the
    // compiler does for x and y at once.
    void accept_elements(dp::DldDataElement* e, std::size_t n) override
    {
        if (binned_)
            for (std::size_t i = 0; i < n; ++i) shift<true>(e[i]);
        else
            for (std::size_t i = 0; i < n; ++i) shift<false>(e[i]);
        Base::accept_elements(e, n);
    }
    std::string get_description() override { return "[shift] -> " + Base::next().get_description(); }

    void take_settings() override
    {
        if (binning_) {
            const std::uint32_t bx = read_published(binning_->x);
            const std::uint32_t by = read_published(binning_->y);
            auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
            if (mode_ == Binned::sum) {
                dx_ = u(terms_.x1) + u(terms_.x2);
                dy_ = u(terms_.y1) + u(terms_.y2);
                bin_x_ = bx < 31 ? bx : 31;
                bin_y_ = by < 31 ? by : 31;
            } else {
                dx_ = u(transform_steps::shr(terms_.x1, bx)) + u(transform_steps::shr(terms_.x2, bx));
                dy_ = u(transform_steps::shr(terms_.y1, by)) + u(transform_steps::shr(terms_.y2, by));
            }
        }
        binned_ = bin_x_ != 0 || bin_y_ != 0;
    }

private:
    template <bool Binning>
    void shift(dp::DldDataElement& e) const
    {
        e.x = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.x) + dx_);
        e.y = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.y) + dy_);
        if constexpr (Binning) {
            // From 31 up an exponent leaves only the sign: 0 or -1.
            e.x >>= bin_x_;
            e.y >>= bin_y_;
        }
    }

    std::uint32_t dx_;
    std::uint32_t dy_;
    std::uint32_t bin_x_;
    std::uint32_t bin_y_;
    bool binned_ = false;  // bin_x_ or bin_y_ not 0
    const zt3du_t* binning_;
    Binned mode_;
    struct {
        std::int32_t x1, y1, x2, y2;
    } terms_;
};

// time >>= binning_shift (1 to 31 from the device core); a shift past the time's width
// leaves 0.
template <class Base>
class DataElementAcceptorDecoSoftTimeBinningApplier final : public Base {
public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::uint32_t binning_shift;
    };
    explicit DataElementAcceptorDecoSoftTimeBinningApplier(InitParam p)
        : Base(std::move(p.next)), shift_(p.binning_shift)
    {
    }

    using Base::accept_element;
    void accept_element(dp::TdcDataElement& e) override
    {
        e.time = bin(e.time);
        Base::accept_element(e);
    }
    void accept_element(dp::DldDataElement& e) override
    {
        e.time = bin(e.time);
        Base::accept_element(e);
    }
    void accept_elements(dp::TdcDataElement* e, std::size_t n) override { bin_run(e, n); }
    void accept_elements(dp::DldDataElement* e, std::size_t n) override { bin_run(e, n); }
    std::string get_description() override { return "[soft time binning] -> " + Base::next().get_description(); }

private:
    template <class E>
    void bin_run(E* e, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) e[i].time = bin(e[i].time);
        Base::accept_elements(e, n);
    }
    std::uint64_t bin(std::uint64_t t) const { return shift_ < 64 ? t >> shift_ : 0; }

    std::uint32_t shift_;
};

// Unwraps DLD elements read from narrow counters: an x or y below its split point moves up
// by one full range; a time below its split point wraps up by wrap_t, one at or above it
// moves down by sub_t, so that the split point becomes 0. Where the sum's field is wider
// than the time's (64-bit words, and the 32-bit words of device classes 1 and 3), the time
// is taken modulo the time's range instead (time_mask), as the built-in loop takes it.
template <class Base>
class DataElementAcceptorDecoFormatSplitter final : public Base {
public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::int32_t split_x;
        std::int32_t split_y;
        std::uint64_t split_t;
        std::int32_t range_x;
        std::int32_t range_y;
        std::uint64_t wrap_t;
        std::uint64_t sub_t;
        bool modulo_t = false;
        std::uint64_t time_mask = 0;
    };
    explicit DataElementAcceptorDecoFormatSplitter(InitParam p)
        : Base(std::move(p.next)),
          split_x_(p.split_x),
          split_y_(p.split_y),
          split_t_(p.split_t),
          range_x_(static_cast<std::uint32_t>(p.range_x)),
          range_y_(static_cast<std::uint32_t>(p.range_y)),
          wrap_t_(p.wrap_t),
          sub_t_(p.sub_t),
          modulo_t_(p.modulo_t),
          time_mask_(p.time_mask)
    {
    }

    // The parameters for split points and field lengths as the device core keeps them:
    // ranges 1 << (length mod 32) and (1 << (length mod 64)) - split_t, in unsigned
    // arithmetic so that lengths of 31 and 63 stay defined.
    static void fill(InitParam& p, const zt3d_t& splitter, const zt3d_t& length, bool modulo_time = false)
    {
        const std::int64_t lt = length.t;
        p.modulo_t = modulo_time;
        p.time_mask = lt <= 0 ? 0 : lt >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << lt) - 1;
        p.split_x = splitter.x;
        p.split_y = splitter.y;
        p.split_t = static_cast<std::uint64_t>(splitter.t);
        p.range_x = static_cast<std::int32_t>(std::uint32_t{1} << (static_cast<std::uint32_t>(length.x) % 32));
        p.range_y = static_cast<std::int32_t>(std::uint32_t{1} << (static_cast<std::uint32_t>(length.y) % 32));
        p.wrap_t = (std::uint64_t{1} << (static_cast<std::uint64_t>(length.t) % 64)) - p.split_t;
        p.sub_t = p.split_t;
    }

    using Base::accept_element;
    using Base::accept_elements;
    void accept_element(dp::DldDataElement& e) override
    {
        split(e);
        Base::accept_element(e);
    }
    void accept_elements(dp::DldDataElement* e, std::size_t n) override
    {
        for (std::size_t i = 0; i < n; ++i) split(e[i]);
        Base::accept_elements(e, n);
    }
    std::string get_description() override { return "[format splitter] -> " + Base::next().get_description(); }

private:
    void split(dp::DldDataElement& e) const
    {
        if (e.x < split_x_) e.x = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.x) + range_x_);
        if (e.y < split_y_) e.y = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.y) + range_y_);
        if (modulo_t_)
            e.time = (e.time - split_t_) & time_mask_;
        else if (e.time < split_t_)
            e.time += wrap_t_;
        else
            e.time -= sub_t_;
    }

    std::int32_t split_x_;
    std::int32_t split_y_;
    std::uint64_t split_t_;
    std::uint32_t range_x_;
    std::uint32_t range_y_;
    std::uint64_t wrap_t_;
    std::uint64_t sub_t_;
    bool modulo_t_;
    std::uint64_t time_mask_;
};

using ModuloApplier = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoModuloApplier>;
using Shift = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoShift>;
using SoftTimeBinningApplier = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoSoftTimeBinningApplier>;
using FormatSplitter = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoFormatSplitter>;

}  // namespace dp2
