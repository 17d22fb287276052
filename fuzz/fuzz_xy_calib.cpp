// Fuzz target: the XY shift maps ("cal_x.tif", "cal_y.tif") read and merged. The input's first
// two bytes give the length of the x map, which follows; the y map is the rest. The receiver
// checks that the pixels come in increasing (x, y) order and that a failure is reported once
// and alone.
#include <tiffio.h>

#include <cstdint>
#include <cstdlib>

#include "dp/calib/CalXY.h"
#include "input_file.h"

namespace {

class Order final : public dp2::iXYCalibLoadResult {
public:
    void value(int x, int y, int, int) override {
        if (errors_ || (seen_ && (x < x_ || (x == x_ && y <= y_)))) std::abort();
        seen_ = true;
        x_ = x;
        y_ = y;
    }
    void error() override {
        if (++errors_ > 1 || seen_) std::abort();
    }

private:
    bool seen_ = false;
    int errors_ = 0;
    int x_ = 0, y_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::InputFile x_file, y_file;
    static const bool quiet = [] {
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(nullptr);
        return true;
    }();
    (void)quiet;
    if (size < 2) return 0;
    std::size_t x_len = static_cast<std::size_t>(data[0] | data[1] << 8);
    data += 2;
    size -= 2;
    if (x_len > size) x_len = size;
    const std::string& xp = x_file.write(data, x_len);
    const std::string& yp = y_file.write(data + x_len, size - x_len);
    Order order;
    dp2::xy_calib_load(xp.c_str(), yp.c_str(), order);
    return 0;
}
