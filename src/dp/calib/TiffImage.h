#pragma once
// Reading single-channel gray-scale TIFF images (the calibration images) and the
// normalisation factor of an intensity image.
#include <cstdint>
#include <string>
#include <vector>

typedef struct tiff TIFF;

namespace imgops {

template <class T>
class iImgDataAcceptor {
public:
    virtual ~iImgDataAcceptor() = default;
    virtual void value(unsigned x, unsigned y, T v) = 0;
    virtual void error() = 0;
    virtual void size(unsigned width, unsigned height) = 0;
};

class TiffImage {
public:
    TiffImage() = default;
    explicit TiffImage(const char* name);
    ~TiffImage();
    TiffImage(const TiffImage&) = delete;
    TiffImage& operator=(const TiffImage&) = delete;

    // Opens without letting libtiff print anything; a failure leaves no file open.
    void open(const char* name);
    void close();

    // Streams the pixels row by row into acc; every failure is reported through acc.error().
    // An image larger than max_pixels, or than its file's strips or tiles hold, is refused
    // (logged) before acc.size(), since acceptors allocate the whole image there.
    template <class T>
    void readGrayScale(iImgDataAcceptor<T>& acc);

    static constexpr uint64_t max_pixels = uint64_t{1} << 28;

    bool is_open() const noexcept { return handle_ != nullptr; }
    uint32_t width() const noexcept { return width_; }
    uint32_t height() const noexcept { return height_; }
    uint16_t bits_per_sample() const noexcept { return bits_per_sample_; }
    uint16_t samples_per_pixel() const noexcept { return samples_per_pixel_; }
    uint16_t sample_format() const noexcept { return sample_format_; }

private:
    void zero() noexcept;
    bool declared_size_is_held() const;

    TIFF* handle_ = nullptr;
    std::string name_;  // for the log line of a refused image
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint16_t bits_per_sample_ = 0;
    uint16_t samples_per_pixel_ = 0;
    uint16_t sample_format_ = 0;
};

// Open, read and close in one call. An int thrown by acc is caught and acc.error() is called
// once more (an acceptor whose error() throws passes its int on).
template <class T>
void readGrayScaleTiff(const char* name, iImgDataAcceptor<T>& acc);

template <class T>
struct BufferedImage {
    std::vector<T> data;
    uint32_t width = 0;
    uint32_t height = 0;

    T& at(unsigned x, unsigned y);
    const T& at(unsigned x, unsigned y) const;
};

// Reads the file into img; true when no error was reported.
bool tiffToBuffered(const char* name, BufferedImage<double>& img);

double angle(double x, double y);
void find_rect_of_sector(unsigned w, unsigned h, unsigned cx, unsigned cy, double a0, double a1, unsigned& x0,
                         unsigned& x1, unsigned& y0, unsigned& y1);
template <class T>
void integrate_auto_sector(const BufferedImage<T>& img, unsigned cx, unsigned cy, double a0, double a1,
                           double fraction, double& sum, unsigned long& count);
template <class T>
double normalize_image(const BufferedImage<T>& img);

} // namespace imgops
