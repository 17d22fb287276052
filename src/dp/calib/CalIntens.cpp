/*
 * Turns a gray-scale image into per-pixel weights and keeps one table per element type. get()
 * locks its type's slot, chooses whether to normalise, and runs intensity_calib_load, which
 * delivers size, shift and values through an adapter into the slot's table. A reported error is
 * remembered in the slot, so later calls return the empty table without reading the file again.
 * The normalisation policy has to be set before the first get() of a type, because a loaded table
 * is not recomputed.
 */
#include "dp/calib/CalIntens.h"

#include <tiffio.h>

#include "common/NumConvert.h"
#include "dp/calib/TiffImage.h"

namespace cal {

template <class T>
void intensity_calib_load(const char* file, iIntensityCalibLoadResult<T>& result, bool fixed_point, bool normalize) {
    imgops::BufferedImage<double> img;
    if (!imgops::tiffToBuffered(file, img)) {
        result.error();
        return;
    }
    double factor = normalize ? imgops::normalize_image(img) : 1.0;
    try {
        if (fixed_point) {
            // An all-zero image normalises to 0: no shift brings that into range, so the table
            // is refused instead of searching forever. The shift stays a valid 32-bit shift.
            if (!(factor > 0.0)) {
                result.error();
                return;
            }
            // Finds the largest shift up to 31 that keeps the scaled factor below 2^22. Factor
            // 1000 gives shift 12 and a scaled factor of 4096000; a pixel of 500 then becomes
            // 8192, which is 2.0 with 12 fraction bits.
            unsigned shift = 0;
            while (shift < 31 && factor * double(1ull << (shift + 1)) < 4194304.0)
                ++shift;
            if (factor >= 4194304.0)
                shift = 0;
            result.size(img.width, img.height);
            result.lshifts(static_cast<unsigned char>(shift));
            factor *= double(1ull << shift);
            for (uint32_t y = 0; y < img.height; ++y)
                for (uint32_t x = 0; x < img.width; ++x) {
                    const double v = img.data[static_cast<size_t>(y) * img.width + x];
                    // Division by a zero pixel is avoided: the weight is 0 here and 1 in the
                    // floating-point branch.
                    const T e = v == 0.0 ? T(0)
                                         : numconv::trunc_to<T>(factor / v);
                    result.value(x, y, e);
                }
        } else {
            result.size(img.width, img.height);
            result.lshifts(0);
            for (uint32_t y = 0; y < img.height; ++y)
                for (uint32_t x = 0; x < img.width; ++x) {
                    const double v = img.data[static_cast<size_t>(y) * img.width + x];
                    result.value(x, y, v == 0.0 ? T(1) : static_cast<T>(factor / v));
                }
        }
    } catch (int) {
        result.error();
    }
}

template void intensity_calib_load<unsigned int>(const char*, iIntensityCalibLoadResult<unsigned int>&, bool, bool);
template void intensity_calib_load<float>(const char*, iIntensityCalibLoadResult<float>&, bool, bool);
template void intensity_calib_load<double>(const char*, iIntensityCalibLoadResult<double>&, bool, bool);

// The slots refer to the provider's file_ instead of copying it, so file_ must stay declared
// before slots_ and outlive them.
struct CalIntensProvider::Slots {
    explicit Slots(const std::string& f) : u(f), f32(f), f64(f) {}
    Slot<unsigned int> u;
    Slot<float> f32;
    Slot<double> f64;
};

CalIntensProvider::CalIntensProvider(const char* file) : file_(file ? file : ""), slots_(std::make_unique<Slots>(file_)) {}

CalIntensProvider::~CalIntensProvider() = default;

template <>
CalIntensProvider::Slot<unsigned int>& CalIntensProvider::slot<unsigned int>() {
    return slots_->u;
}
template <>
CalIntensProvider::Slot<float>& CalIntensProvider::slot<float>() {
    return slots_->f32;
}
template <>
CalIntensProvider::Slot<double>& CalIntensProvider::slot<double>() {
    return slots_->f64;
}

void CalIntensProvider::set_normalize_policy(int policy) {
    // Holding the three locks together keeps a get() from seeing a half-changed policy. get()
    // holds one slot lock at a time, so the two cannot deadlock, but this call waits for a running
    // load.
    for (auto* m : {&slots_->u.mutex, &slots_->f32.mutex, &slots_->f64.mutex})
        m->lock();
    slots_->u.normalize_policy = slots_->f32.normalize_policy = slots_->f64.normalize_policy = policy;
    for (auto* m : {&slots_->u.mutex, &slots_->f32.mutex, &slots_->f64.mutex})
        m->unlock();
}

namespace {

template <class T>
class TableAdapter : public iIntensityCalibLoadResult<T> {
public:
    explicit TableAdapter(CalIntensBuffered<T>& t) : t_(t) {}
    void size(unsigned w, unsigned h) override {
        t_.width = w;
        t_.height = h;
        t_.data.assign(static_cast<size_t>(w) * h, T(0));
        t_.loaded = true;
    }
    void value(unsigned x, unsigned y, T v) override {
        if (x < t_.width && y < t_.height)
            t_.data[static_cast<size_t>(y) * t_.width + x] = v;
    }
    void lshifts(unsigned char bits) override { t_.fraction_bits = bits; }
    void error() override { t_.loaded = false; }

private:
    CalIntensBuffered<T>& t_;
};

} // namespace

template <class T>
CalIntensBuffered<T>& CalIntensProvider::get() {
    Slot<T>& s = slot<T>();
    std::lock_guard lock(s.mutex);
    if (s.table.loaded || s.failed)
        return s.table;
    bool normalize = true;
    {
        // Floating-point images are normalised only under a positive policy; other formats are
        // normalised regardless. A file that does not open leaves normalize true, and the loader
        // then reports the error.
        imgops::TiffImage probe(s.file.c_str());
        if (probe.sample_format() == SAMPLEFORMAT_IEEEFP)
            normalize = s.normalize_policy > 0;
    }
    s.table.fraction_bits = 0;
    s.table.loaded = true;
    TableAdapter<T> adapter(s.table);
    try {
        intensity_calib_load<T>(s.file.c_str(), adapter, std::is_same_v<T, unsigned int>, normalize);
    } catch (...) {
        // An exception leaves both loaded and failed false, so the next get() tries the load
        // again, unlike after error().
        s.table = CalIntensBuffered<T>{};
        throw;
    }
    if (!s.table.loaded) {
        // A failed table is empty, whatever the loader delivered before it failed.
        s.table = CalIntensBuffered<T>{};
        s.failed = true;
    }
    return s.table;
}

template CalIntensBuffered<unsigned int>& CalIntensProvider::get<unsigned int>();
template CalIntensBuffered<float>& CalIntensProvider::get<float>();
template CalIntensBuffered<double>& CalIntensProvider::get<double>();

} // namespace cal
