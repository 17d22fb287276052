#pragma once
// Position corrections of delay-line detectors read from the working directory: the XYT
// correction grid ("cal_xyt.txt") that the transformations interpolate in, and the XY shift
// maps ("cal_x.tif", "cal_y.tif") handed pixel by pixel to a receiver.
#include <cstdint>
#include <iosfwd>
#include <vector>

namespace cal {

struct CalXYTValue {
    double x = 0.0;  // added to x
    double y = 0.0;  // added to y
    double t = 0.0;  // kept, used by no transformation
};

// A regular grid of corrections, row-major: point (i, j) at j * width + i. Loaded once, then
// only read (by the decoding thread).
struct CalXYTBuffered {
    std::vector<CalXYTValue> data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    CalXYTValue default_value;       // positions outside the grid
    bool loaded = false;
    std::int32_t origin_x = 0;       // detector position of point (0, 0)
    std::int32_t origin_y = 0;
    std::int32_t step_x = 1;         // spacing in detector units
    std::int32_t step_y = 1;

    // Throws std::out_of_range outside the grid.
    CalXYTValue& at(unsigned i, unsigned j);
    const CalXYTValue& at(unsigned i, unsigned j) const;
    // The point, or the default value outside the grid (negative indices included).
    const CalXYTValue& value_or_default(std::int64_t i, std::int64_t j) const noexcept {
        if (i < 0 || j < 0 || i >= width || j >= height)
            return default_value;
        return data[static_cast<std::size_t>(j) * width + static_cast<std::size_t>(i)];
    }
};

// Grids above this many points are refused (not loaded) rather than allocated.
constexpr std::uint64_t kMaxXYTPoints = std::uint64_t{1} << 24;

// Loads the file in two passes: the first finds origin, step and size, the second fills the
// points. A missing file, one without a usable step, or a grid above kMaxXYTPoints leaves the
// grid not loaded. std::out_of_range leaves when the file changed between the passes.
void cal_xyt_load(const char* name, CalXYTBuffered& grid);
// The same over a stream that can be rewound for the second pass; `name` names it in the log.
void cal_xyt_load(std::istream& in, const char* name, CalXYTBuffered& grid);

} // namespace cal

namespace dp2 {

// Receiver of the XY shifts; value() or error() may throw an int to end the load (the loader
// then calls error()).
class iXYCalibLoadResult {
public:
    virtual ~iXYCalibLoadResult() = default;
    // Pixel (x, y) moves by dx in x and dy in y.
    virtual void value(int x, int y, int dx, int dy) = 0;
    // The maps cannot be delivered.
    virtual void error() = 0;
};

// Reads both maps (pixel 128: no shift; v < 256: 128 - v; larger: -127) and delivers every
// pixel that shifts, in increasing x, then increasing y. A map that cannot be read gives one
// error() and no value().
void xy_calib_load(const char* x_map, const char* y_map, iXYCalibLoadResult& result);

} // namespace dp2
