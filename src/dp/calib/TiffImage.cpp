/*
 * Reads single-channel TIFF images row by row into a receiver and computes the mean intensity used
 * to normalise a calibration image. open() takes the tags, readGrayScale() checks them against the
 * file and then sends size and values, and tiffToBuffered() collects these in memory.
 * normalize_image() works on that buffer: it finds the centre of mass, cuts the image into 24
 * angular sectors around it and averages the inner part of each. libtiff's message handlers are
 * process-wide, so the code that swaps them holds one mutex.
 */
#include "dp/calib/TiffImage.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "api/Log.h"
#include "common/NumConvert.h"

namespace imgops {

namespace {

// libtiff's error handler is process-wide: swapping it must not interleave between threads.
std::mutex& tiff_handler_mutex() {
    static std::mutex m;
    return m;
}

template <class T>
T from_small(uint32_t v) {
    return static_cast<T>(v);
}

template <class T>
T from_u32(uint32_t v) {
    return static_cast<T>(v); // exact for double and unsigned int, low 16 bits for unsigned short
}

template <class T>
T from_float(float v) {
    return numconv::trunc_to<T>(v);
}

// Owns one row buffer from libtiff's allocator and frees it on each way out, including an
// exception from the receiver. A size of 0 or less gives a null buffer and is not an error.
struct ScanlineBuffer {
    explicit ScanlineBuffer(tmsize_t n) : p(n > 0 ? _TIFFmalloc(n) : nullptr) {
        if (n > 0 && !p)
            throw std::bad_alloc();
    }
    ~ScanlineBuffer() {
        if (p)
            _TIFFfree(p);
    }
    ScanlineBuffer(const ScanlineBuffer&) = delete;
    ScanlineBuffer& operator=(const ScanlineBuffer&) = delete;
    void* p;
};

} // namespace

TiffImage::TiffImage(const char* name) { open(name); }

TiffImage::~TiffImage() { close(); }

void TiffImage::zero() noexcept {
    handle_ = nullptr;
    name_.clear();
    width_ = height_ = 0;
    bits_per_sample_ = samples_per_pixel_ = sample_format_ = 0;
}

void TiffImage::open(const char* name) {
    std::lock_guard lock(tiff_handler_mutex());
    // Messages are silenced while opening; a missing or unreadable file shows only as a null
    // handle. The previous handlers must be put back before the lock is released.
    TIFFErrorHandler previous = TIFFSetErrorHandler(nullptr);
    TIFFErrorHandler previous_warning = TIFFSetWarningHandler(nullptr);
    close();
    handle_ = name ? TIFFOpen(name, "r") : nullptr;
    if (handle_) {
        name_ = name;
        // A tag that libtiff cannot supply leaves the 0 that close() has just set.
        TIFFGetField(handle_, TIFFTAG_IMAGELENGTH, &height_);
        TIFFGetField(handle_, TIFFTAG_IMAGEWIDTH, &width_);
        TIFFGetField(handle_, TIFFTAG_BITSPERSAMPLE, &bits_per_sample_);
        TIFFGetField(handle_, TIFFTAG_SAMPLESPERPIXEL, &samples_per_pixel_);
        if (TIFFGetField(handle_, TIFFTAG_SAMPLEFORMAT, &sample_format_) != 1)
            sample_format_ = SAMPLEFORMAT_UINT;
    }
    TIFFSetWarningHandler(previous_warning);
    TIFFSetErrorHandler(previous);
}

void TiffImage::close() {
    if (handle_)
        TIFFClose(handle_);
    zero();
}

// The tags declare the size; a file of a few bytes can declare 65535 x 65535 pixels. Every
// strip or tile must lie inside the file, and an uncompressed one must be as long as its rows
// need. The file size is the bound: libtiff makes up missing byte counts from the declared size.
bool TiffImage::declared_size_is_held() const {
    // The mutex is not recursive, so this must not be called while the caller already holds it, as
    // open() does.
    std::lock_guard lock(tiff_handler_mutex());
    TIFFErrorHandler previous = TIFFSetErrorHandler(nullptr);
    const uint64_t file_size = static_cast<uint64_t>(TIFFGetSizeProc(handle_)(TIFFClientdata(handle_)));
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(handle_, TIFFTAG_COMPRESSION, &compression);
    const bool tiled = TIFFIsTiled(handle_);
    const uint32_t count = tiled ? TIFFNumberOfTiles(handle_) : TIFFNumberOfStrips(handle_);
    // Without a usable rows-per-strip value the whole image counts as one strip.
    uint32_t rows_per_strip = height_;
    if (!tiled && (!TIFFGetFieldDefaulted(handle_, TIFFTAG_ROWSPERSTRIP, &rows_per_strip) || rows_per_strip == 0))
        rows_per_strip = height_;
    bool held = count != 0 || height_ == 0 || width_ == 0;
    for (uint32_t s = 0; held && s < count; ++s) {
        int err = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(handle_, s, &err);
        const uint64_t bytes = err ? 0 : TIFFGetStrileByteCountWithErr(handle_, s, &err);
        // The subtraction avoids the overflow that offset + bytes could have, and is valid because
        // offset <= file_size is tested first. In a file of 1000 bytes, a strip at 900 may have at
        // most 100.
        held = !err && bytes != 0 && offset <= file_size && bytes <= file_size - offset;
        // A compressed strip has no length that follows from its rows, so for those the position
        // test is enough.
        if (held && compression == COMPRESSION_NONE) {
            uint64_t need;
            if (tiled) {
                need = TIFFTileSize64(handle_);
            } else {
                // The last strip may be shorter: with 100 rows and 32 per strip, strip 3 starts at
                // row 96 and needs 4 rows. The product is 64-bit because rows_per_strip can be
                // close to 2^32.
                const uint64_t first = uint64_t{s} * rows_per_strip;
                const uint64_t rows = first < height_ ? std::min<uint64_t>(rows_per_strip, height_ - first) : 0;
                need = TIFFVStripSize64(handle_, static_cast<uint32_t>(rows));
            }
            held = bytes >= need;
        }
    }
    TIFFSetErrorHandler(previous);
    return held;
}

// The receiver gets either error() alone or size() followed by values in row order. A row that
// fails or an unsupported sample format gives error() after size(), so values already delivered
// must then be discarded.
template <class T>
void TiffImage::readGrayScale(iImgDataAcceptor<T>& acc) {
    if (!handle_ || samples_per_pixel_ != 1) {
        acc.error();
        return;
    }
    // The product is taken in 64 bits; in 32 bits 65536 x 65536 would wrap to 0 and pass.
    if (uint64_t{width_} * height_ > max_pixels) {
        log<Log1::Error>("Image %s not loaded: %u x %u pixels are more than %llu\n", name_.c_str(), width_, height_,
                         static_cast<unsigned long long>(max_pixels));
        acc.error();
        return;
    }
    if (!declared_size_is_held()) {
        log<Log1::Error>("Image %s not loaded: its file does not hold %u x %u pixels\n", name_.c_str(), width_,
                         height_);
        acc.error();
        return;
    }
    acc.size(width_, height_);
    const tmsize_t n = TIFFScanlineSize(handle_);
    ScanlineBuffer line(n);
    for (uint32_t y = 0; y < height_; ++y) {
        if (TIFFReadScanline(handle_, line.p, y, 0) < 0) {
            acc.error();
            return;
        }
        // The number of values comes from the scanline's bytes, not from width_: 200 bytes hold
        // 100 samples of 16 bits. Receivers must therefore check x themselves.
        const size_t bytes = n > 0 ? static_cast<size_t>(n) : 0;
        if (sample_format_ == SAMPLEFORMAT_UINT && bits_per_sample_ == 8) {
            const auto* s = static_cast<const uint8_t*>(line.p);
            for (size_t x = 0; x < bytes; ++x)
                acc.value(static_cast<unsigned>(x), y, from_small<T>(s[x]));
        } else if (sample_format_ == SAMPLEFORMAT_UINT && bits_per_sample_ == 16) {
            const auto* s = static_cast<const uint16_t*>(line.p);
            for (size_t x = 0; x < bytes / 2; ++x)
                acc.value(static_cast<unsigned>(x), y, from_small<T>(s[x]));
        } else if (sample_format_ == SAMPLEFORMAT_UINT && bits_per_sample_ == 32) {
            const auto* s = static_cast<const uint32_t*>(line.p);
            for (size_t x = 0; x < bytes / 4; ++x)
                acc.value(static_cast<unsigned>(x), y, from_u32<T>(s[x]));
        } else if (sample_format_ == SAMPLEFORMAT_IEEEFP && bits_per_sample_ == 32) {
            const auto* s = static_cast<const float*>(line.p);
            for (size_t x = 0; x < bytes / 4; ++x)
                acc.value(static_cast<unsigned>(x), y, from_float<T>(s[x]));
        } else {
            acc.error();
            return;
        }
    }
}

template void TiffImage::readGrayScale<double>(iImgDataAcceptor<double>&);
template void TiffImage::readGrayScale<unsigned int>(iImgDataAcceptor<unsigned int>&);
template void TiffImage::readGrayScale<unsigned short>(iImgDataAcceptor<unsigned short>&);

// A receiver may throw an int to stop the reading, which is turned into error(). If error() itself
// throws an int, it is called a second time here and that throw reaches the caller, with the image
// closed by its destructor.
template <class T>
void readGrayScaleTiff(const char* name, iImgDataAcceptor<T>& acc) {
    TiffImage img(name);
    try {
        img.readGrayScale(acc);
    } catch (int) {
        acc.error();
    }
    img.close();
}

template void readGrayScaleTiff<double>(const char*, iImgDataAcceptor<double>&);
template void readGrayScaleTiff<unsigned int>(const char*, iImgDataAcceptor<unsigned int>&);

template <class T>
T& BufferedImage<T>::at(unsigned x, unsigned y) {
    // Both axes are tested, since in a 4 x 3 image (4, 0) would otherwise quietly read the pixel
    // (0, 1).
    if (x >= width || y >= height)
        throw std::out_of_range("BufferedImage<T>::at(...) : x,y is out of range");
    return data[static_cast<size_t>(y) * width + x];
}

template <class T>
const T& BufferedImage<T>::at(unsigned x, unsigned y) const {
    if (x >= width || y >= height)
        throw std::out_of_range("BufferedImage<T>::at(...) : x,y is out of range");
    return data[static_cast<size_t>(y) * width + x];
}

template struct BufferedImage<double>;
template struct BufferedImage<unsigned int>;

namespace {

class BufferedAcceptor : public iImgDataAcceptor<double> {
public:
    explicit BufferedAcceptor(BufferedImage<double>& img) : img_(img) {}
    void size(unsigned w, unsigned h) override {
        img_.width = w;
        img_.height = h;
        img_.data.assign(static_cast<size_t>(w) * h, 0.0);
    }
    void value(unsigned x, unsigned y, double v) override {
        // A scanline may be wider than the image: never write outside width x height.
        if (x < img_.width && y < img_.height)
            img_.data[static_cast<size_t>(y) * img_.width + x] = v;
    }
    void error() override { ok = false; }
    bool ok = true;

private:
    BufferedImage<double>& img_;
};

} // namespace

// On false the image may be partly filled or untouched, so the caller must not use it.
bool tiffToBuffered(const char* name, BufferedImage<double>& img) {
    BufferedAcceptor acc(img);
    readGrayScaleTiff<double>(name, acc);
    return acc.ok;
}

// Degrees counted counter-clockwise as seen on screen, where y grows downwards: straight up (0,
// -1) gives 90 and straight down 270. Exactly right gives 360, not 0; 0 is returned just for the
// centre itself.
double angle(double x, double y) {
    if (x == 0.0 && y == 0.0)
        return 0.0;
    const double a = std::atan2(y, x) * 57.29577951308232;
    return a < 0 ? -a : 360.0 - a;
}

// Finds inclusive bounds of the sector by starting at the centre and widening to the border pixels
// whose angle lies within it. In a 101 x 101 image with centre (50, 50), the sector from 0 to 15
// degrees gives x 50 to 100 and y 37 to 50.
void find_rect_of_sector(unsigned w, unsigned h, unsigned cx, unsigned cy, double a0, double a1, unsigned& x0,
                         unsigned& x1, unsigned& y0, unsigned& y1) {
    x0 = x1 = cx;
    y0 = y1 = cy;
    auto inside = [&](unsigned px, unsigned py) {
        const double a = angle(double(px) - double(cx), double(py) - double(cy));
        return a0 <= a && a <= a1;
    };
    auto widen = [](unsigned& lo, unsigned& hi, unsigned v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    };
    if (w == 0 || h == 0)
        return;
    for (unsigned i = 0; i < w; ++i) {
        if (inside(i, 0)) {
            y0 = 0;
            widen(x0, x1, i);
        }
        if (inside(i, h - 1)) {
            y1 = h - 1;
            widen(x0, x1, i);
        }
    }
    for (unsigned j = 0; j < h; ++j) {
        if (inside(0, j)) {
            x0 = 0;
            widen(y0, y1, j);
        }
        if (inside(w - 1, j)) {
            x1 = w - 1;
            widen(y0, y1, j);
        }
    }
}

// Sums the pixels of one sector from the centre outwards until about `fraction` of its intensity
// is reached, and returns that sum with its pixel count.
template <class T>
void integrate_auto_sector(const BufferedImage<T>& img, unsigned cx, unsigned cy, double a0, double a1,
                           double fraction, double& sum, unsigned long& count) {
    unsigned x0, x1, y0, y1;
    find_rect_of_sector(img.width, img.height, cx, cy, a0, a1, x0, x1, y0, y1);
    const double w1 = img.width ? double(img.width - 1) : 0.0;
    const double h1 = img.height ? double(img.height - 1) : 0.0;
    auto dist = [&](double px, double py) { return std::hypot(px - double(cx), py - double(cy)); };
    const double rmax = std::max({dist(0, 0), dist(w1, 0), dist(0, h1), dist(w1, h1)});
    // The farthest corner maps to bin 999: with rmax 500, a radius of 250 falls in bin 499. A 1 x
    // 1 image has rmax 0 and puts its pixel in bin 0.
    const double scale = rmax > 0 ? 999.0 / rmax : 0.0;

    std::vector<double> intensity(1000, 0.0), cnt(1000, 0.0);
    if (img.width != 0 && img.height != 0) {
        for (unsigned y = y0; y <= y1; ++y) {
            for (unsigned x = x0; x <= x1; ++x) {
                const double dx = double(x) - double(cx), dy = double(y) - double(cy);
                const double r = std::sqrt(dx * dx + dy * dy);
                const double a = angle(dx, dy);
                // Both limits are inclusive, so a pixel exactly on a shared limit counts in both
                // neighbouring sectors.
                if (a0 <= a && a <= a1) {
                    const size_t bin = std::min<size_t>(static_cast<size_t>(r * scale), 999);
                    intensity[bin] += static_cast<double>(img.data[static_cast<size_t>(y) * img.width + x]);
                    cnt[bin] += 1.0;
                }
            }
        }
    }
    // After this pass entry k covers bins 0 to k, so one index gives both the sum and the count
    // within a radius.
    for (size_t k = 1; k < 1000; ++k) {
        intensity[k] += intensity[k - 1];
        cnt[k] += cnt[k - 1];
    }
    const double threshold = fraction * intensity[999];
    size_t b = 999;
    if (threshold <= intensity[0]) {
        b = 0;
    } else {
        for (size_t k = 1; k < 1000; ++k) {
            if (intensity[k] >= threshold) {
                // Takes the bin before the one that reaches the threshold, except that bin 1 is
                // kept. Running sums 10, 40, 70 up to a total of 100 with fraction 0.66 stop at
                // 70, so 40 is returned.
                b = (k == 1) ? 1 : k - 1;
                break;
            }
        }
    }
    sum = intensity[b];
    count = static_cast<unsigned long>(cnt[b]);
}

template <class T>
double normalize_image(const BufferedImage<T>& img) {
    if (img.width == 0 || img.height == 0)
        return 1.0;
    double s = 0, sx = 0, sy = 0;
    for (uint32_t y = 0; y < img.height; ++y) {
        for (uint32_t x = 0; x < img.width; ++x) {
            const double v = static_cast<double>(img.data[static_cast<size_t>(y) * img.width + x]);
            s += v;
            sx += x * v;
            sy += y * v;
        }
    }
    // The centre of mass is rounded to the nearest pixel, 100.4 to 100. A sum of 0 or less is not
    // divided by; an all-black image gets the centre (0, 0).
    const double fx = s > 0 ? std::floor(sx / s + 0.5) : std::floor(sx + 0.5);
    const double fy = s > 0 ? std::floor(sy / s + 0.5) : std::floor(sy + 0.5);
    unsigned cx = static_cast<uint32_t>(numconv::wrap_u64(fx));
    unsigned cy = static_cast<uint32_t>(numconv::wrap_u64(fy));
    // Negative pixels can put the centre outside the image, so it is held to the last column and
    // row.
    if (cx >= img.width)
        cx = img.width - 1;
    if (cy >= img.height)
        cy = img.height - 1;

    double total = 0;
    unsigned long long total_count = 0;
    for (int k = 0; k < 24; ++k) {
        double sum = 0;
        unsigned long count = 0;
        integrate_auto_sector(img, cx, cy, 15.0 * k, 15.0 * k + 15.0, 0.66, sum, count);
        total += sum;
        total_count += count;
    }
    // The mean is weighted by pixels, not by sectors. An all-zero image still counts its centre
    // pixel and returns 0, which the fixed-point table loader refuses.
    return total_count == 0 ? 1.0 : total / static_cast<double>(total_count);
}

template void integrate_auto_sector<double>(const BufferedImage<double>&, unsigned, unsigned, double, double, double,
                                            double&, unsigned long&);
template double normalize_image<double>(const BufferedImage<double>&);

} // namespace imgops
