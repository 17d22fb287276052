#pragma once
// Coordinate transformations of delay-line detector events: raw positions become detector
// positions (dither, stretch, radial correction, rotation, aperture, correction grid).
// The device core builds one through TransformationFactory and owns it for the device's life.
//
// Thread use: apply() is bound to the decoding thread; refresh() runs on the thread that
// starts an exposure. Implementations whose refresh() reloads something hand the new values
// over whole (see Handover), so apply() never reads a half-reloaded table.
#include <memory>

#include "device/Params.h"
#include "dp/calib/CalXY.h"

class IConfiguration;

class iTransformation {
public:
    // The quadrant 0..3 of a four-quadrant detector or the segment code 0..13 of an
    // eight-segment detector; any other number is carried as it is.
    enum Quadrant : int { Q0 = 0, Q1 = 1, Q2 = 2, Q3 = 3 };

    virtual ~iTransformation() = default;
    // Transforms x and y in place.
    virtual void apply(const DldParams& params, int& x, int& y, bool boosted, Quadrant quadrant) = 0;
    // Re-reads what the transformation reads from configuration or files.
    virtual void refresh() = 0;
};

// The standard transformation, for every device type without its own.
class Transformation : public iTransformation {
public:
    // Loads "cal_xyt.txt" from the working directory; `dev` is read at every apply and must
    // outlive the transformation. sd_mode: the stream carries detector coordinates.
    Transformation(const DevParams& dev, bool sd_mode);
    void apply(const DldParams& params, int& x, int& y, bool boosted, Quadrant quadrant) override;
    // The grid is loaded once; nothing to do.
    void refresh() override {}

    const cal::CalXYTBuffered& grid() const noexcept { return *grid_; }

private:
    std::unique_ptr<cal::CalXYTBuffered> grid_;
    const DevParams* device_;
    bool sd_mode_;
};

class TransformationFactory {
public:
    // 8SDLD: the eight-segment transformation; 4QDLD: the four-quadrant one; 1DDLD: the table
    // transformation when "cal_ml.cfg" can be read, else the standard one; any other type the
    // standard one. Never null; loader failures leave as exceptions. `dld` is not read.
    std::unique_ptr<iTransformation> create(const DevParams& dev, const DldParams& dld, IConfiguration& config,
                                            bool sd_mode) const;

private:
    std::unique_ptr<iTransformation> create_impl_1ddld_(const DevParams& dev, bool sd_mode) const;
    std::unique_ptr<iTransformation> create_impl_std_(const DevParams& dev, bool sd_mode) const;
};
