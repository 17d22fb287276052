// The standard coordinate transformation and the factory that picks a transformation by
// device type.
#include "dp/calib/Transformation.h"

#include <cmath>

#include "dp/calib/Transformation4Q.h"
#include "dp/calib/Transformation8S.h"
#include "dp/calib/TransformationML.h"
#include "dp/calib/TransformationSteps.h"

using namespace transform_steps;

// Turns a raw event position into a detector position and chooses the transformation a device
// gets. apply() stays in doubles from the dithered input to the final floor, and each step works
// on the result of the one before, so their order matters. The aperture measures a derived point
// in ax and ay and leaves X and Y alone unless it rejects the event.
Transformation::Transformation(const DevParams& dev, bool sd_mode)
    : grid_(std::make_unique<cal::CalXYTBuffered>()), device_(&dev), sd_mode_(sd_mode) {
    cal::cal_xyt_load("cal_xyt.txt", *grid_);
}

void Transformation::apply(const DldParams& p, int& x, int& y, bool boosted, Quadrant) {
    double X = x + rand_unit();
    double Y = y + rand_unit();
    stretch_radial(p, X, Y);
    if (p.rotation_phi != 0.0) {
        const double a = p.rotation_phi * 0.017453292519943295;
        const double c = std::cos(a), s = std::sin(a);
        // Held in rx because the Y line still needs the old X. At 90 degrees (1, 0) becomes (0,
        // 1).
        const double rx = c * X - s * Y;
        Y = c * Y + s * X;
        X = rx;
    }
    // A cut of 0 or less, or of 200000 and more, switches the aperture off.
    if (200000.0 > p.r_cut && p.r_cut > 0.0) {
        double ax, ay;
        if (boosted) {
            ax = p.pix_size_x * (p.stretch_boost * X * p.stretch_boost_asy - p.r_offset_x);
            ay = p.stretch_boost * Y;
        } else {
            ax = p.pix_size_x * (shr(p.shift_x, p.bin.x) + X - p.r_offset_x);
            ay = shr(p.shift_y, p.bin.y) + Y;
        }
        ay = (ay - p.r_offset_y) * p.pix_size_y;
        if (1000.0 * std::sqrt(ax * ax + ay * ay) > p.r_cut)
            X = Y = -4000.0;
    }
    grid_correct(*grid_, p, device_->device_type, sd_mode_, X, Y);
    x = floor_to_int(X);
    y = floor_to_int(Y);
}

std::unique_ptr<iTransformation> TransformationFactory::create(const DevParams& dev, const DldParams&,
                                                               IConfiguration& config, bool sd_mode) const {
    switch (dev.device_type) {
    case DEVTYPE_8SDLD: {
        auto t = std::make_unique<Transformation8S>(dev);
        // The constructor takes no mode, so it is set before the object is handed out; apply()
        // would otherwise run with false.
        t->setSDMode(sd_mode);
        return t;
    }
    case DEVTYPE_4QDLD:
        return std::make_unique<Transformation4Q>(dev, config, sd_mode);
    case DEVTYPE_1DDLD:
        return create_impl_1ddld_(dev, sd_mode);
    default:
        return create_impl_std_(dev, sd_mode);
    }
}

std::unique_ptr<iTransformation> TransformationFactory::create_impl_1ddld_(const DevParams& dev,
                                                                           bool sd_mode) const {
    auto t = std::make_unique<TransformationMLTable>(dev);
    // valid() tells whether the file could be opened, not whether it held usable lines: an empty
    // file still selects the table, with neutral rows.
    if (t->valid())
        return t;
    return create_impl_std_(dev, sd_mode);
}

std::unique_ptr<iTransformation> TransformationFactory::create_impl_std_(const DevParams& dev, bool sd_mode) const {
    return std::make_unique<Transformation>(dev, sd_mode);
}
