// Loading of the XYT correction grid ("cal_xyt.txt") and of the XY shift maps.
#include "dp/calib/CalXY.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "api/Log.h"
#include "dp/calib/TiffImage.h"

namespace cal {

namespace {

const char kOutOfRange[] = "BufferedImage<T>::at(...) : x,y is out of range";

// Coordinates at or above this take no part in finding origin and step.
constexpr std::int64_t kCoordStart = 1048576;

struct XytLine {
    int x = 0, y = 0;
    float a = 0, b = 0, c = 0;
};

bool parse_xyt_line(const std::string& line, XytLine& p) {
    if (line.empty() || line[0] == '#')
        return false;
    std::istringstream ls(line);
    if (!(ls >> p.x >> p.y >> p.a >> p.b))
        return false;
    if (!(ls >> p.c))
        p.c = 0.0f;
    return true;
}

// Smallest coordinate and the next larger one, as the file lists them: a new minimum after
// the second value has been set does not move the second value.
struct AxisScan {
    std::int64_t min = kCoordStart, next = kCoordStart, max = 0;
    void add(std::int64_t v) {
        if (v < min)
            min = v;
        else if (min < v && v < next)
            next = v;
        max = std::max(max, v);
    }
};

} // namespace

CalXYTValue& CalXYTBuffered::at(unsigned i, unsigned j) {
    if (i >= width || j >= height)
        throw std::out_of_range(kOutOfRange);
    return data[static_cast<std::size_t>(j) * width + i];
}

const CalXYTValue& CalXYTBuffered::at(unsigned i, unsigned j) const {
    if (i >= width || j >= height)
        throw std::out_of_range(kOutOfRange);
    return data[static_cast<std::size_t>(j) * width + i];
}

void cal_xyt_load(std::istream& in, const char* name, CalXYTBuffered& grid) {
    grid.loaded = false;
    grid.width = grid.height = 0;
    grid.data.clear();

    AxisScan sx, sy;
    std::string line;
    XytLine p;
    while (std::getline(in, line))
        if (parse_xyt_line(line, p)) {
            sx.add(p.x);
            sy.add(p.y);
        }

    const std::int64_t step_x = sx.next - sx.min, step_y = sy.next - sy.min;
    grid.origin_x = static_cast<std::int32_t>(sx.min);
    grid.origin_y = static_cast<std::int32_t>(sy.min);
    // A coordinate near the bottom of the int range can ask for a step the grid cannot hold.
    constexpr std::int64_t kStepMax = std::numeric_limits<std::int32_t>::max();
    if (step_x == 0 || step_y == 0 || step_x > kStepMax || step_y > kStepMax)
        return;
    grid.step_x = static_cast<std::int32_t>(step_x);
    grid.step_y = static_cast<std::int32_t>(step_y);
    const std::int64_t width = (sx.max - sx.min) / step_x + 1;
    const std::int64_t height = (sy.max - sy.min) / step_y + 1;
    // Each side is tested on its own first: two sides of 2^32 points multiply to 0 in 64 bits.
    const auto w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
    if (w > kMaxXYTPoints || h > kMaxXYTPoints || w * h > kMaxXYTPoints) {
        log<Log1::Error>("%s: a grid of %lld x %lld points is larger than %llu points, not loaded\n", name,
                         static_cast<long long>(width), static_cast<long long>(height),
                         static_cast<unsigned long long>(kMaxXYTPoints));
        return;
    }
    grid.width = static_cast<std::uint32_t>(width);
    grid.height = static_cast<std::uint32_t>(height);
    grid.data.assign(static_cast<std::size_t>(width * height), CalXYTValue{});

    in.clear();
    in.seekg(0);
    while (std::getline(in, line)) {
        if (!parse_xyt_line(line, p))
            continue;
        const std::int64_t i = (static_cast<std::int64_t>(p.x) - grid.origin_x) / grid.step_x;
        const std::int64_t j = (static_cast<std::int64_t>(p.y) - grid.origin_y) / grid.step_y;
        if (i < 0 || j < 0 || i >= width || j >= height)
            throw std::out_of_range(kOutOfRange);
        grid.at(static_cast<unsigned>(i), static_cast<unsigned>(j)) = CalXYTValue{p.a, p.b, p.c};
    }
    grid.default_value = CalXYTValue{};
    grid.loaded = true;
}

void cal_xyt_load(const char* name, CalXYTBuffered& grid) {
    // A file that cannot be opened reads as empty: the grid stays not loaded.
    std::ifstream in(name);
    cal_xyt_load(in, name, grid);
}

} // namespace cal

namespace dp2 {

namespace {

struct Shift {
    int x, y, d;
};

bool key_less(const Shift& a, const Shift& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }
bool key_equal(const Shift& a, const Shift& b) { return a.x == b.x && a.y == b.y; }

class ShiftCollector final : public imgops::iImgDataAcceptor<unsigned> {
public:
    explicit ShiftCollector(std::vector<Shift>& out) : out_(out) {}
    void size(unsigned, unsigned) override {}
    void error() override { throw -1; }
    void value(unsigned x, unsigned y, unsigned v) override {
        if (v == 128)
            return;
        out_.push_back(Shift{static_cast<int>(x), static_cast<int>(y), v < 256 ? 128 - static_cast<int>(v) : -127});
    }

private:
    std::vector<Shift>& out_;
};

// The map's shifts in key order, the first value of a pixel kept; false when it cannot be read.
bool read_shift_map(const char* name, std::vector<Shift>& out) {
    ShiftCollector acc(out);
    try {
        imgops::readGrayScaleTiff<unsigned>(name, acc);
    } catch (int) {
        return false;
    }
    std::stable_sort(out.begin(), out.end(), key_less);
    out.erase(std::unique(out.begin(), out.end(), key_equal), out.end());
    return true;
}

} // namespace

void xy_calib_load(const char* x_map, const char* y_map, iXYCalibLoadResult& result) {
    std::vector<Shift> xs, ys;
    if (!read_shift_map(x_map, xs) || !read_shift_map(y_map, ys)) {
        result.error();
        return;
    }
    // Both lists are sorted by pixel: walking them side by side yields the merged pixels in order.
    auto ix = xs.begin(), iy = ys.begin();
    try {
        while (ix != xs.end() || iy != ys.end()) {
            if (iy == ys.end() || (ix != xs.end() && key_less(*ix, *iy))) {
                result.value(ix->x, ix->y, ix->d, 0);
                ++ix;
            } else if (ix == xs.end() || key_less(*iy, *ix)) {
                result.value(iy->x, iy->y, 0, iy->d);
                ++iy;
            } else {
                result.value(ix->x, ix->y, ix->d, iy->d);
                ++ix;
                ++iy;
            }
        }
    } catch (int) {
        result.error();
    }
}

} // namespace dp2
