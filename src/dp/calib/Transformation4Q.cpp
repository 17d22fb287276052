// The four-quadrant transformation and its per-quadrant configuration.
#include "dp/calib/Transformation4Q.h"

#include "config/IConfiguration.h"
#include "dp/calib/TransformationSteps.h"

// Scales and shifts event positions with values held per quadrant. Construction and refresh()
// share one path: all four quadrants are read into a new array, which is published in one step.
// apply() then picks one entry of the published array for each event.
TransformationQuadrantConfig TransformationQuadrantConfig::from_config(IConfiguration& config,
                                                                       const std::string& prefix) {
    TransformationQuadrantConfig c;
    c.x_offset = config.get_double(prefix + "x_offset", 0.0);
    c.x_scale = config.get_double(prefix + "x_scale", 1.0);
    c.y_offset = config.get_double(prefix + "y_offset", 0.0);
    c.y_scale = config.get_double(prefix + "y_scale", 1.0);
    return c;
}

Transformation4Q::Transformation4Q(const DevParams&, IConfiguration& config, bool sd_mode)
    : config_(config), sd_mode_(sd_mode), live_(std::make_unique<Quadrants>()) {
    refresh();
}

void Transformation4Q::refresh() {
    auto q = std::make_unique<Quadrants>();
    // Quadrant 2, for example, reads its x offset from "4QDLD:Q2_x_offset".
    for (unsigned n = 0; n < q->size(); ++n)
        (*q)[n] = TransformationQuadrantConfig::from_config(config_, "4QDLD:Q" + std::to_string(n) + "_");
    live_.publish(std::move(q));
}

void Transformation4Q::apply(const DldParams& p, int& x, int& y, bool, Quadrant quadrant) {
    // The cast turns a negative number into a large one, so the single test below rejects both
    // ends.
    const unsigned n = static_cast<unsigned>(quadrant);
    if (n > 3)
        return;
    const TransformationQuadrantConfig& c = live_.read()[n];
    double X = x + transform_steps::rand_unit();
    double Y = y + transform_steps::rand_unit();
    if (sd_mode_) {
        // The offset is added after scaling and is not scaled itself: X = 5 with scale 2 and
        // offset 10 gives 20.
        X = X * c.x_scale + c.x_offset;
        Y = Y * c.y_scale + c.y_offset;
    } else {
        X = X * c.x_scale + transform_steps::pow2(p.bin.x) * c.x_offset;
        Y = Y * c.y_scale + transform_steps::pow2(p.bin.y) * c.y_offset;
    }
    x = transform_steps::floor_to_int(X);
    y = transform_steps::floor_to_int(Y);
}
