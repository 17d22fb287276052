// Gray-scale TIFF reading and the normalisation factor, on images the tests write themselves.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <thread>

#include "dp/calib/TiffImage.h"
#include "support/tiff_fixture.h"

namespace {

// Records every call in order: "size w h", "v x y value", "error".
template <class T>
struct Recorder : imgops::iImgDataAcceptor<T> {
    std::vector<std::string> calls;
    // Counts down with each value, so 1 lets one value pass and throws at the second. The count is
    // then -1 again, and later values are accepted.
    int throw_int_on_value = -1; // throw an int at this value call (index), -1 never
    bool error_throws = false;
    void value(unsigned x, unsigned y, T v) override {
        if (throw_int_on_value-- == 0)
            throw 7;
        std::ostringstream s;
        // The default of 6 digits would print 4294967295 as 4.29497e+09 in a Recorder<double>; 15
        // digits keep the values in these tests exact.
        s << std::setprecision(15) << "v " << x << " " << y << " " << v;
        calls.push_back(s.str());
    }
    void error() override {
        // Recorded before the throw, so the call stays visible even when error() throws.
        calls.push_back("error");
        if (error_throws)
            throw 9;
    }
    void size(unsigned w, unsigned h) override {
        calls.push_back("size " + std::to_string(w) + " " + std::to_string(h));
    }
};

using Calls = std::vector<std::string>;

} // namespace

TEST(TiffImage, EightBitImageDeliversSizeThenRowsInOrder) {
    TempDir dir;
    write_tiff<uint8_t>(dir.file("a.tif"), 3, 2, {1, 2, 3, 4, 5, 255});
    imgops::TiffImage img(dir.file("a.tif").c_str());
    EXPECT_EQ(img.width(), 3u);
    EXPECT_EQ(img.height(), 2u);
    EXPECT_EQ(img.bits_per_sample(), 8u);
    EXPECT_EQ(img.samples_per_pixel(), 1u);
    // Sample format 1 is the TIFF value for unsigned integers.
    EXPECT_EQ(img.sample_format(), 1u);
    Recorder<double> r;
    img.readGrayScale(r);
    // The size comes before the first value, so an acceptor can allocate there. x runs fastest,
    // and the rows follow from y = 0 downward.
    EXPECT_EQ(r.calls, (Calls{"size 3 2", "v 0 0 1", "v 1 0 2", "v 2 0 3", "v 0 1 4", "v 1 1 5", "v 2 1 255"}));
}

TEST(TiffImage, SampleKindsAndConversions) {
    TempDir dir;
    const std::string u16 = dir.file("u16.tif"), u32 = dir.file("u32.tif"), f32 = dir.file("f32.tif");
    write_tiff<uint16_t>(u16, 2, 1, {7, 65535});
    write_tiff<uint32_t>(u32, 2, 1, {70000, 0xFFFFFFFFu});
    write_tiff<float>(f32, 3, 1, {2.75f, -1.5f, 70000.5f});
    struct Row {
        std::string file;
        // Expected calls per target type. Narrowing keeps the low bits: 70000 - 65536 = 4464 as a
        // 16-bit value. Floats lose their fraction first, so -1.5 becomes -1 and then 4294967295
        // in 32 bits or 65535 in 16 bits.
        Calls as_double, as_uint, as_ushort;
    };
    const Row rows[] = {
        {u16, {"size 2 1", "v 0 0 7", "v 1 0 65535"}, {"size 2 1", "v 0 0 7", "v 1 0 65535"},
         {"size 2 1", "v 0 0 7", "v 1 0 65535"}},
        {u32,
         {"size 2 1", "v 0 0 70000", "v 1 0 4294967295"},
         {"size 2 1", "v 0 0 70000", "v 1 0 4294967295"},
         {"size 2 1", "v 0 0 4464", "v 1 0 65535"}}, // low 16 bits
        {f32,
         {"size 3 1", "v 0 0 2.75", "v 1 0 -1.5", "v 2 0 70000.5"},
         {"size 3 1", "v 0 0 2", "v 1 0 4294967295", "v 2 0 70000"}, // truncated, low 32 bits
         {"size 3 1", "v 0 0 2", "v 1 0 65535", "v 2 0 4464"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        imgops::TiffImage img(row.file.c_str());
        // The three reads share one open image, so each must start again from the size and the
        // first row, whatever the read before it did.
        Recorder<double> d;
        img.readGrayScale(d);
        EXPECT_EQ(d.calls, row.as_double);
        Recorder<unsigned int> u;
        img.readGrayScale(u);
        EXPECT_EQ(u.calls, row.as_uint);
        Recorder<unsigned short> s;
        img.readGrayScale(s);
        EXPECT_EQ(s.calls, row.as_ushort);
    }
}

TEST(TiffImage, UnsupportedImagesReportOneError) {
    TempDir dir;
    const std::vector<uint8_t> two_channels = {1, 2, 3, 4};
    // The raw form of the fixture takes bits, sample format and samples per pixel: 8, 1 and 2
    // here, so the four bytes are two pixels of two channels.
    write_tiff(dir.file("rg.tif"), 2, 1, 8, 1, 2, two_channels.data());
    write_tiff<int16_t>(dir.file("s16.tif"), 2, 1, {-1, 1});
    write_tiff<double>(dir.file("f64.tif"), 2, 1, {1.0, 2.0});
    struct Row {
        std::string file;
        Calls calls;
    };
    // The two kinds of refusal differ in when they occur. Two channels are rejected before the
    // size, an unsupported sample type after it, so an acceptor has to cope with an error that
    // follows size().
    const Row rows[] = {
        {dir.file("rg.tif"), {"error"}},
        {dir.file("s16.tif"), {"size 2 1", "error"}},
        {dir.file("f64.tif"), {"size 2 1", "error"}},
        {dir.file("missing.tif"), {"error"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        Recorder<double> r;
        imgops::readGrayScaleTiff<double>(row.file.c_str(), r);
        EXPECT_EQ(r.calls, row.calls);
    }
}

// An image is refused before the acceptor sees its size (acceptors allocate the whole image
// there) when its file cannot hold it or it exceeds 2^28 pixels.
TEST(TiffImage, ImagesTheirFileDoesNotHoldAreRefusedBeforeTheSize) {
    TempDir dir;
    write_declared_tiff(dir.file("empty.tif"), 65535, 65535);  // 62 bytes
    // 16000 x 16000 = 256000000 pixels stay below 2^28 = 268435456, so this image tests the check
    // against the file's length and not the pixel limit.
    write_declared_tiff(dir.file("past_end.tif"), 16000, 16000);
    // 16385 x 16384 = 268451840 is one column more than 2^28 pixels, just over the limit.
    write_declared_tiff(dir.file("too_many.tif"), 16385, 16384);
    write_tiff<uint16_t>(dir.file("cut.tif"), 8, 8, std::vector<uint16_t>(64, 3));
    // The pixels take 8 * 8 * 2 = 128 bytes, so a cut of 40 bytes leaves some rows whole. Even
    // those are not delivered.
    std::filesystem::resize_file(dir.file("cut.tif"), std::filesystem::file_size(dir.file("cut.tif")) - 40);
    // Confirms that the fixture writes no pixel data, without which the declared size would not be
    // a false one.
    EXPECT_EQ(std::filesystem::file_size(dir.file("empty.tif")), 62u);
    for (const char* name : {"empty.tif", "past_end.tif", "too_many.tif"}) {
        SCOPED_TRACE(name);
        Recorder<double> r;
        imgops::readGrayScaleTiff<double>(dir.file(name).c_str(), r);
        EXPECT_EQ(r.calls, Calls{"error"});
    }
    // A file cut short within its strips: the rows are gone, nothing is delivered.
    Recorder<unsigned> cut;
    imgops::readGrayScaleTiff<unsigned>(dir.file("cut.tif").c_str(), cut);
    EXPECT_EQ(cut.calls, Calls{"error"});
}

namespace {
// Shared by the two tests that install the handler. Both expect it to stay 0 and neither resets
// it, so a call counted in one would also fail the other when they run in the same process.
int g_handler_calls = 0;
void counting_handler(const char*, const char*, va_list) { ++g_handler_calls; }
} // namespace

TEST(TiffImage, AMissingFileIsSilentAndTheCallersHandlerIsRestored) {
    TempDir dir;
    // libtiff has one error handler for the whole process. The previous one is kept in old and put
    // back at the end, so that other tests are not affected.
    TIFFErrorHandler old = TIFFSetErrorHandler(counting_handler);
    testing::internal::CaptureStderr();
    imgops::TiffImage img(dir.file("missing.tif").c_str());
    EXPECT_FALSE(img.is_open());
    // An image that is not open answers its getters with 0 instead of failing.
    EXPECT_EQ(img.width(), 0u);
    EXPECT_EQ(img.sample_format(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_handler_calls, 0);
    // TIFFSetErrorHandler returns the handler it replaces, so this one call restores old and also
    // shows which handler the reader left installed.
    EXPECT_EQ(TIFFSetErrorHandler(old), counting_handler);

    write_tiff<uint8_t>(dir.file("ok.tif"), 1, 1, {9});
    img.open(dir.file("ok.tif").c_str()); // a later open of a valid file works
    Recorder<double> r;
    img.readGrayScale(r);
    EXPECT_EQ(r.calls, (Calls{"size 1 1", "v 0 0 9"}));
}

TEST(TiffImage, AnIntThrownByTheAcceptorBecomesOneMoreError) {
    TempDir dir;
    write_tiff<uint8_t>(dir.file("a.tif"), 2, 1, {1, 2});
    Recorder<double> r;
    // The second value throws, so the first one stays recorded and the error follows it; the int
    // itself does not reach the caller.
    r.throw_int_on_value = 1;
    imgops::readGrayScaleTiff<double>(dir.file("a.tif").c_str(), r);
    EXPECT_EQ(r.calls, (Calls{"size 2 1", "v 0 0 1", "error"}));

    Recorder<double> passes_on; // an acceptor whose error throws passes its int on
    // With no file there is just the error to report, and the int that error() throws then leaves
    // readGrayScaleTiff.
    passes_on.error_throws = true;
    EXPECT_THROW(imgops::readGrayScaleTiff<double>(dir.file("missing.tif").c_str(), passes_on), int);
}

TEST(BufferedImage, ReadsAFileAndChecksItsBounds) {
    TempDir dir;
    write_tiff<uint16_t>(dir.file("a.tif"), 2, 2, {1, 2, 3, 4});
    imgops::BufferedImage<double> img;
    ASSERT_TRUE(imgops::tiffToBuffered(dir.file("a.tif").c_str(), img));
    EXPECT_EQ(img.width, 2u);
    EXPECT_DOUBLE_EQ(img.at(1, 1), 4.0);
    try {
        // x = 2 would give the index 0 * 2 + 2 = 2, which lies inside the four stored pixels. Each
        // coordinate therefore has to be checked against its own side, not just the index against
        // the data.
        img.at(2, 0);
        // Reached when at() does not throw; without it the test would pass silently. The try block
        // is used because the message is checked too.
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "BufferedImage<T>::at(...) : x,y is out of range");
    }
    EXPECT_THROW(img.at(0, 2), std::out_of_range);
    imgops::BufferedImage<double> none;
    EXPECT_FALSE(imgops::tiffToBuffered(dir.file("missing.tif").c_str(), none));
}

TEST(ImageGeometry, AngleTable) {
    struct Row {
        double x, y, a;
    };
    // Angles grow counterclockwise as seen on the screen, with y pointing down, so (0, -1) is 90.
    // The positive x axis gives 360 and not 0; 0 is left to the centre itself.
    const Row rows[] = {{0, 0, 0}, {1, 0, 360}, {0, -1, 90}, {-1, 0, 180}, {0, 1, 270}, {1, -1, 45}, {1, 1, 315}};
    for (const Row& r : rows)
        EXPECT_NEAR(imgops::angle(r.x, r.y), r.a, 1e-9) << r.x << "," << r.y;
}

TEST(ImageGeometry, SectorRectangle) {
    unsigned x0, x1, y0, y1;
    // 0 to 90 degrees from the centre of a 5x5 image: up and to the right (y grows downward)
    imgops::find_rect_of_sector(5, 5, 2, 2, 0, 90, x0, x1, y0, y1);
    // The bounds are inclusive: columns 2 to 4 and rows 0 to 2, with the centre (2, 2) in the
    // corner.
    EXPECT_EQ((std::vector<unsigned>{x0, x1, y0, y1}), (std::vector<unsigned>{2, 4, 0, 2}));
}

TEST(NormalizeImage, FactorTable) {
    // Fills the data row by row, the order in which at() reads it, so f receives x and y as the
    // image will report them.
    auto make = [](uint32_t w, uint32_t h, std::function<double(unsigned, unsigned)> f) {
        imgops::BufferedImage<double> img;
        img.width = w;
        img.height = h;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                img.data.push_back(f(x, y));
        return img;
    };
    EXPECT_DOUBLE_EQ(imgops::normalize_image(make(9, 7, [](unsigned, unsigned) { return 5.0; })), 5.0);
    // An all-zero image has to give exactly 0, not the NaN of a 0 / 0 mean; the loader relies on
    // that factor to reject a fixed-point table.
    EXPECT_DOUBLE_EQ(imgops::normalize_image(make(9, 7, [](unsigned, unsigned) { return 0.0; })), 0.0);
    EXPECT_DOUBLE_EQ(imgops::normalize_image(make(1, 1, [](unsigned, unsigned) { return 2.0; })), 2.0);
    // A bright outer ring is excluded: the inner region holds just under 66 % of each sector.
    const double f = imgops::normalize_image(make(41, 41, [](unsigned x, unsigned y) {
        const double r = std::hypot(double(x) - 20, double(y) - 20);
        return r < 15 ? 1.0 : 3.0;
    }));
    EXPECT_GE(f, 1.0);
    // The plain mean of this image is about 2.17, since the pixels of value 3 outnumber those of
    // value 1. A result below 2 therefore shows that part of the bright area was left out.
    EXPECT_LT(f, 2.0);
}

TEST(NormalizeImage, SectorIntegrationThresholdRule) {
    // One row of 1000 pixels seen from x = 0: a pixel's bin is its distance. The pixels to the
    // right lie at 360 degrees; the centre pixel (angle 0) only in the sector starting at 0.
    imgops::BufferedImage<double> img;
    img.width = 1000;
    img.height = 1;
    img.data.assign(1000, 0.0);
    double sum = 0;
    unsigned long count = 0;
    img.data[0] = 10; // threshold reached in bin 0: b = 0
    // The sector from 0 to 15 holds just the centre pixel, so the count is 1 although the row has
    // 1000 pixels.
    imgops::integrate_auto_sector(img, 0, 0, 0, 15, 0.66, sum, count);
    EXPECT_DOUBLE_EQ(sum, 10);
    EXPECT_EQ(count, 1u);

    img.data = std::vector<double>(1000, 0.0);
    img.data[1] = 10; // first reached at k = 1: b = 1, not 0
    // sum and count are set anew by each call, not added to: 10 and 1 are expected again. The
    // centre pixel has angle 0 and lies outside this sector, so it is not counted.
    imgops::integrate_auto_sector(img, 0, 0, 345, 360, 0.66, sum, count);
    EXPECT_DOUBLE_EQ(sum, 10);
    EXPECT_EQ(count, 1u);

    img.data[1] = 1; // running sums 0, 1, 2, 11: reached at k = 3, b = 2
    img.data[2] = 1;
    img.data[3] = 9;
    // The total is 11 and the threshold 0.66 * 11 = 7.26. Bins up to b = 2 are summed, which takes
    // in the two pixels of value 1 and leaves out the 9 that crossed the threshold.
    imgops::integrate_auto_sector(img, 0, 0, 345, 360, 0.66, sum, count);
    EXPECT_DOUBLE_EQ(sum, 2);
    EXPECT_EQ(count, 2u);
}

TEST(TiffImageThreads, ConcurrentOpensRestoreTheCallersHandler) {
    TempDir dir;
    write_tiff<uint8_t>(dir.file("ok.tif"), 1, 1, {1});
    TIFFErrorHandler old = TIFFSetErrorHandler(counting_handler);
    // Each pass opens and destroys one image. The missing file and the valid one take different
    // paths through open, and both have to put the handler back.
    auto opener = [&](const std::string& name) {
        for (int i = 0; i < 300; ++i)
            imgops::TiffImage img(name.c_str());
    };
    std::thread a(opener, dir.file("missing.tif"));
    std::thread b(opener, dir.file("ok.tif"));
    // Both threads must have ended before the handler is checked, since an open still running
    // could have it swapped out.
    a.join();
    b.join();
    // Interleaved swaps would leave the null handler installed.
    EXPECT_EQ(TIFFSetErrorHandler(old), counting_handler);
    EXPECT_EQ(g_handler_calls, 0);
}
