#pragma once
// The eight-segment transformation: a stretch and offset per segment (four axis-parallel,
// four diagonal), with the dither, radial correction, aperture and correction grid of the
// standard transformation.
#include <memory>

#include "dp/calib/Transformation.h"

class Transformation8S : public iTransformation {
public:
    // Loads "cal_xyt.txt"; `dev` is read at every apply and must outlive the transformation.
    explicit Transformation8S(const DevParams& dev);
    void setSDMode(bool sd) noexcept { sd_mode_ = sd; }
    // The quadrant argument is the segment code 0..13.
    void apply(const DldParams& params, int& x, int& y, bool boosted, Quadrant segment) override;
    // Nothing is reloaded.
    void refresh() override {}

private:
    std::unique_ptr<cal::CalXYTBuffered> grid_;
    const DevParams* device_;
    bool sd_mode_ = false;
};
