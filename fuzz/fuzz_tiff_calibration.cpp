// Fuzz target: a calibration image read as gray-scale TIFF by every reader that uses one
// (the intensity calibration's three tables with and without normalisation, and the
// 32-bit and 16-bit readings of the position and time maps).
#include <tiffio.h>

#include <cstdint>
#include <cstdlib>

#include "dp/calib/CalIntens.h"
#include "dp/calib/TiffImage.h"
#include "input_file.h"

namespace {

template <class T>
struct Bounds final : imgops::iImgDataAcceptor<T> {
    unsigned w = 0, h = 0;
    bool sized = false;
    void size(unsigned width, unsigned height) override {
        if (sized) std::abort();
        sized = true;
        w = width;
        h = height;
    }
    void value(unsigned x, unsigned y, T) override {
        // Rows are delivered inside the declared height, after the size.
        if (!sized || y >= h) std::abort();
        (void)x;  // a scanline may be wider than the image: its acceptors check x
    }
    void error() override {}
};

template <class T>
void check_table(const cal::CalIntensBuffered<T>& t) {
    if (t.loaded ? t.data.size() != std::size_t{t.width} * t.height : !t.data.empty()) std::abort();
    if (t.fraction_bits > 31) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::InputFile file;
    static const bool quiet = [] {
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(nullptr);
        return true;
    }();
    (void)quiet;
    const std::string& path = file.write(data, size);
    for (int policy : {0, 1}) {
        cal::CalIntensProvider p(path.c_str());
        p.set_normalize_policy(policy);
        check_table(p.get<unsigned int>());
        check_table(p.get<float>());
        check_table(p.get<double>());
    }
    Bounds<unsigned int> u32;
    imgops::readGrayScaleTiff<unsigned int>(path.c_str(), u32);
    Bounds<unsigned short> u16;
    imgops::TiffImage img(path.c_str());
    img.readGrayScale(u16);
    return 0;
}
