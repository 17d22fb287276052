#pragma once
// Pixel decorators of the processing chain: DLD pixels made from the RAM block of a
// one-dimensional delay-line detector, and the camera filter that drops line data words.
// Decorator families for DataElementAcceptorUniversal.
//
// Thread: decoding thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "device/Params.h"
#include "dp/chain/SettingsFollower.h"
#include "dp/chain/DataElementAcceptor.h"
#include "dp/calib/TransformationSteps.h"

namespace dp2 {

// RAM word i of a block becomes the pixel x = (i & 255) - x_offset, y = (i >> 8) + 128 (or + 0
// with the data flow off), counting the word. With `binning` (the device's record of the
// hardware binning) the x offset is made afresh from `dif1_min` whenever an exposure of the
// device opens (dp::iSettingsFollower), so that a binning set between measurements reaches the
// next one, as in the built-in loop.
template <class Base>
class DataElementAcceptorDecoDldPixelFromRamData final : public Base, public dp::iSettingsFollower {
public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::int32_t x_offset;
        bool data_flow_off;  // rows start at 0 instead of 128
        const zt3du_t* binning = nullptr;
        std::int32_t dif1_min = 0;  // with `binning`
    };

    // (dif1_min >> bin_x) + 128, the shift arithmetic and defined for any exponent.
    static std::int32_t x_offset(std::int32_t dif1_min, std::uint32_t bin_x)
    {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(transform_steps::shr(dif1_min, bin_x)) + 128u);
    }

    explicit DataElementAcceptorDecoDldPixelFromRamData(InitParam p)
        : Base(std::move(p.next)),
          x_offset_(static_cast<std::uint32_t>(p.x_offset)),
          y_offset_(p.data_flow_off ? 0u : 128u),
          binning_(p.binning),
          dif1_min_(p.dif1_min)
    {
        take_settings();
    }

    using Base::accept_element;
    // The RAM word itself does not go on.
    void accept_element(dp::RamDataElement& e) override
    {
        dp::DldPixelElement out{0,
                                static_cast<std::int32_t>(static_cast<std::uint32_t>(e.index & 255) - x_offset_),
                                static_cast<std::int32_t>(static_cast<std::uint32_t>(e.index >> 8) + y_offset_),
                                e.word};
        Base::accept_element(out);
    }
    std::string get_description() override
    {
        return "[dld pixel from ram data] -> " + Base::next().get_description();
    }

    void take_settings() override
    {
        if (binning_) x_offset_ = static_cast<std::uint32_t>(x_offset(dif1_min_, read_published(binning_->x)));
    }

private:

    std::uint32_t x_offset_;
    std::uint32_t y_offset_;
    const zt3du_t* binning_;
    std::int32_t dif1_min_;
};

// Drops the line data words of a camera stream; the frame and line signs go on. Every data
// word of a camera stream is camera data (pixels, blob records, frame values): one that the
// unpacker met outside a line, or in a 64-bit word whose low half has a sign's form, is still
// no hit, so its TDC element goes no further either.
template <class Base>
class DataElementAcceptorDecoCameraPixels final : public Base {
public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
    };
    explicit DataElementAcceptorDecoCameraPixels(InitParam p) : Base(std::move(p.next)) {}

    using Base::accept_element;
    void accept_element(dp::LineDataElement&) override {}
    void accept_element(dp::TdcDataElement&) override {}
    // A camera's pipes follow its frames, not the millisecond marks.
    void accept_element(dp::ControlSignMillisecondTick&) override {}
    std::string get_description() override { return "[camera pixel] -> " + Base::next().get_description(); }
};

using DldPixelFromRamData = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoDldPixelFromRamData>;
using CameraPixels = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoCameraPixels>;

}  // namespace dp2
