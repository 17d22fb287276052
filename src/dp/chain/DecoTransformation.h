#pragma once
// Position transformation of the processing chain: a sub-pixel dither from a table drawn once,
// the stretch with the optional radial correction, an optional rotation (radians) and the
// floor back to whole numbers, for every DLD element. A decorator family for
// DataElementAcceptorUniversal.
//
// It differs on purpose from the device core's transformations of the built-in loops: the
// dither comes from a table rather than two rand() calls per event, the angle is in radians and
// only above 1e-5 rotates, and there is no aperture or correction grid.
//
// Thread: decoding thread only; the constructor draws 65,536 values from the process-wide rand().

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "device/Params.h"
#include "dp/chain/DataElementAcceptor.h"
#include "dp/calib/TransformationSteps.h"

namespace dp2 {

// Rotation angles of at most this size (radians) are no rotation.
constexpr double kMinRotation = 1e-5;

template <class Base>
class DataElementAcceptorDecoTransformation final : public Base {
public:
    static constexpr std::uint32_t kDitherEntries = 65536;

    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::int32_t r_strength;
        double stretch_x;
        double stretch_y;
        double r_offset_x;
        double r_offset_y;
        double pix_size_x;
        double pix_size_y;
        double r_min;
        double r_factor;
        double rotation_phi;  // radians
    };

    // The parameters as the device core keeps them.
    static void fill(InitParam& p, const DldParams& d)
    {
        p.r_strength = d.r_strength;
        p.stretch_x = d.stretch_x;
        p.stretch_y = d.stretch_y;
        p.r_offset_x = d.r_offset_x;
        p.r_offset_y = d.r_offset_y;
        p.pix_size_x = d.pix_size_x;
        p.pix_size_y = d.pix_size_y;
        p.r_min = d.r_min;
        p.r_factor = d.r_factor;
        p.rotation_phi = d.rotation_phi;
    }

    // The 512 KiB table lives on the heap, so the chain member stays small.
    explicit DataElementAcceptorDecoTransformation(InitParam p)
        : Base(std::move(p.next)),
          dither(std::make_unique<double[]>(kDitherEntries)),
          rotate(std::fabs(p.rotation_phi) > kMinRotation),
          cos_phi(std::cos(p.rotation_phi)),
          sin_phi(std::sin(p.rotation_phi))
    {
        for (std::uint32_t i = 0; i < kDitherEntries; ++i) dither[i] = transform_steps::rand_unit();
        params.r_strength = p.r_strength;
        params.stretch_x = p.stretch_x;
        params.stretch_y = p.stretch_y;
        params.r_offset_x = p.r_offset_x;
        params.r_offset_y = p.r_offset_y;
        params.pix_size_x = p.pix_size_x;
        params.pix_size_y = p.pix_size_y;
        params.r_min = p.r_min;
        params.r_factor = p.r_factor;
    }

    using Base::accept_element;
    using Base::accept_elements;

    void accept_element(dp::DldDataElement& e) override
    {
        transform(e);
        Base::accept_element(e);
    }
    void accept_elements(dp::DldDataElement* e, std::size_t n) override
    {
        for (std::size_t i = 0; i < n; ++i) transform(e[i]);
        Base::accept_elements(e, n);
    }

    std::string get_description() override { return "[transform] -> " + Base::next().get_description(); }

    // The dither values, kDitherEntries of them, in the order elements read them.
    const double* dither_table() const { return dither.get(); }

private:
    void transform(dp::DldDataElement& e)
    {
        // Two consecutive table entries per element, x first; the table is used cyclically.
        double x = e.x + dither[position & 0xFFFF];
        double y = e.y + dither[(position + 1) & 0xFFFF];
        position = (position + 2) & 0xFFFF;
        transform_steps::stretch_radial(params, x, y);
        if (rotate) {
            const double rx = x * cos_phi - y * sin_phi;
            y = x * sin_phi + y * cos_phi;
            x = rx;
        }
        e.x = transform_steps::floor_to_int(x);
        e.y = transform_steps::floor_to_int(y);
    }

    std::unique_ptr<double[]> dither;
    std::uint32_t position = 0;  // table entry of the next element's x
    DldParams params;  // only the stretch and radial fields are set
    bool rotate;
    double cos_phi;
    double sin_phi;
};

using XYTransformation = dp::DataElementAcceptorUniversal<DataElementAcceptorDecoTransformation>;

}  // namespace dp2
