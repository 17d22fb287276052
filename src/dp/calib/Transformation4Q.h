#pragma once
// The four-quadrant transformation: an offset and a scale per quadrant, read from the
// "4QDLD:Q<n>_" configuration keys at construction and at every refresh.
#include <array>
#include <string>

#include "common/Handover.h"
#include "dp/calib/Transformation.h"

class IConfiguration;

struct TransformationQuadrantConfig {
    double x_offset = 0.0;
    double x_scale = 1.0;
    double y_offset = 0.0;
    double y_scale = 1.0;

    // prefix + "x_offset", "x_scale", "y_offset", "y_scale"; a missing or unparsable key
    // gives its default.
    static TransformationQuadrantConfig from_config(IConfiguration& config, const std::string& prefix);
};

class Transformation4Q : public iTransformation {
public:
    using Quadrants = std::array<TransformationQuadrantConfig, 4>;

    // Keeps `config` (it must outlive the transformation) and reads the quadrants.
    Transformation4Q(const DevParams& dev, IConfiguration& config, bool sd_mode);
    // Quadrant 0..3: dither, scale and offset (offsets in unbinned units unless sd_mode). Any
    // other quadrant number leaves x and y unchanged.
    void apply(const DldParams& params, int& x, int& y, bool boosted, Quadrant quadrant) override;
    // Reads the sixteen keys again; the decoding thread takes them up whole at its next event.
    void refresh() override;

private:
    IConfiguration& config_;
    bool sd_mode_;
    Handover<Quadrants> live_;
};
