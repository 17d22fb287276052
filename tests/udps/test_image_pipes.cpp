// Event images (xy, xt, yt) and the xy image's pixel, FLIM and camera inputs, opened on the
// registry and fed as decoding would; results computed by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "support/pipe_events.h"
#include "support/cam_events.h"
#include "support/tiff_fixture.h"
#include "udps/BufferPipe.h"

using namespace pipe_events;

using DldEvent = iProcessorDataOutput::DldEvent;
using DldPixel = iProcessorDataOutput::DldPixel;

namespace {

zt_pipe_dld_image_xy_params_t image(bitsize_t depth, zt3du_t size) {
    zt_pipe_dld_image_xy_params_t p{};
    p.bitsize = depth;
    p.channel = -1;
    p.binning = {1, 1, 1};
    p.roi.size = size;
    return p;
}

// One image over a registry without calibration, one exposure at a time.
template <class T>
struct Image {
    BufferPipeList reg;
    int id = -1;
    size_t elements = 0;

    Image(zt_pipe_type_t kind, const void* params, size_t n) : elements(n) {
        reg.set_cal_intensity_provider(std::make_shared<cal::CalIntensProvider>("no-such-cal-file.tif"));
        id = reg.Add(kind, params);
        EXPECT_GE(id, 0);
        reg.Alloc();
    }
    // Ends the exposure and reads its buffer.
    std::vector<T> read() {
        reg.Push();
        void* buf = nullptr;
        EXPECT_EQ(reg.Pull(PipeDesc(id), &buf, 0), 0);
        if (buf == nullptr)
            return {};
        const T* b = static_cast<const T*>(buf);
        return std::vector<T>(b, b + elements);
    }
    // The single element that holds anything, or -1 (-2 for several).
    static int hit(const std::vector<T>& v) {
        int at = -1;
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] != T(0))
                at = at == -1 ? static_cast<int>(i) : -2;
        return at;
    }
};

} // namespace

// Binning divides, the offset is subtracted after it, the size bounds the result; every axis,
// the one not shown included, is filtered.
TEST(EventImage, FilterTable) {
    struct Row {
        const char* name;
        zt3du_t binning;
        zt3d_t offset;
        zt3du_t size;
        DldEvent e;
        int element; // -1: dropped
    };
    const Row rows[] = {
        {"binning 3: x 7 is column 2", {3, 1, 1}, {0, 0, 0}, {10, 1, 1}, dld(7, 0, 0), 2},
        {"binning 3: x 30 is 10, dropped", {3, 1, 1}, {0, 0, 0}, {10, 1, 1}, dld(30, 0, 0), -1},
        {"binning 2, offset 10: x 19 is dropped", {2, 1, 1}, {10, 0, 0}, {10, 1, 1}, dld(19, 0, 0), -1},
        {"binning 2, offset 10: x 20 is column 0", {2, 1, 1}, {10, 0, 0}, {10, 1, 1}, dld(20, 0, 0), 0},
        {"t 99 inside roi.size.t 100", {1, 1, 1}, {0, 0, 0}, {10, 5, 100}, dld(0, 0, 99), 0},
        {"t 100 dropped although not shown", {1, 1, 1}, {0, 0, 0}, {10, 5, 100}, dld(0, 0, 100), -1},
        {"W 10: (3, 2) is element 23", {1, 1, 1}, {0, 0, 0}, {10, 5, 1}, dld(3, 2, 0), 23},
        {"binning 3 on y", {1, 3, 1}, {0, 0, 0}, {10, 5, 1}, dld(3, 8, 0), 23},
        {"binning 5 on t", {1, 1, 5}, {0, 0, 2}, {10, 5, 1}, dld(3, 2, 14), 23},
        {"binning 4 on t (shifted)", {1, 1, 4}, {0, 0, 2}, {10, 5, 1}, dld(3, 2, 11), 23},
        {"binning 4 on t: 7 is before the offset", {1, 1, 4}, {0, 0, 2}, {10, 5, 1}, dld(3, 2, 7), -1},
        {"binning 2 on x and y (shifted)", {2, 2, 1}, {1, 1, 0}, {10, 5, 1}, dld(9, 7, 0), 23},
        {"negative offset: nothing counts", {1, 1, 1}, {-2, 0, 0}, {10, 5, 1}, dld(0, 0, 0), -1},
        {"negative x is a huge unsigned x", {1, 1, 1}, {0, 0, 0}, {10, 5, 1}, dld(-1, 0, 0), -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = image(BS32, r.size);
        p.binning = r.binning;
        p.roi.offset = r.offset;
        Image<uint32_t> img(DLD_IMAGE_XY, &p, size_t(r.size.x) * r.size.y);
        img.reg.PushDldEvent(r.e);
        EXPECT_EQ(Image<uint32_t>::hit(img.read()), r.element);
    }
}

// A negative roi.offset component on any axis: the image counts nothing, whatever the
// binning, whether the coordinates are negative or not and whichever input brings them.
TEST(EventImage, NegativeOffsetCountsNothing) {
    struct Row {
        const char* name;
        zt_pipe_type_t kind;
        zt3d_t offset;
        uint32_t binning;
    };
    const Row rows[] = {
        {"xy, x -2, binning 1", DLD_IMAGE_XY, {-2, 0, 0}, 1},
        {"xy, y -1, binning 2", DLD_IMAGE_XY, {0, -1, 0}, 2},
        {"xy, t -3, binning 3", DLD_IMAGE_XY, {0, 0, -3}, 3},
        {"xt, x -2, binning 1", DLD_IMAGE_XT, {-2, 0, 0}, 1},
        {"xt, t -2, binning 2", DLD_IMAGE_XT, {0, 0, -2}, 2},
        {"yt, y -2, binning 1", DLD_IMAGE_YT, {0, -2, 0}, 1},
        {"yt, x -1, binning 4", DLD_IMAGE_YT, {-1, 0, 0}, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = image(BS32, {4, 4, 4});
        p.binning = {r.binning, r.binning, r.binning};
        p.roi.offset = r.offset;
        Image<uint32_t> img(r.kind, &p, 16);
        for (int32_t x = -8; x < 8; ++x)
            for (int32_t y = -8; y < 8; ++y)
                for (int32_t t = -8; t < 8; ++t) {
                    img.reg.PushDldEvent(dld(x, y, static_cast<uint64_t>(static_cast<int64_t>(t))));
                    img.reg.PushDldPixel(pixel(x, y, static_cast<uint32_t>(t), 1));
                }
        img.reg.PushCamFrame(fake::frame(4, 4, ZT_CAM_PIXELFORMAT_8BIT, 0, std::vector<unsigned>(16, 1)));
        img.reg.PushCamBlobs(fake::blobs({{0.0f, 0.0f}, {1.0f, 2.0f}}), 0);
        img.reg.FlimCalibrate(0, 0, 5);
        EXPECT_EQ(img.read(), std::vector<uint32_t>(16, 0));
    }
}

// The time images: rows of t, with the other coordinate only filtered; their modulo is the
// record's low 32 bits, the xy image's the whole value.
TEST(EventImage, TimeImagesAndTheirModulo) {
    struct Row {
        const char* name;
        zt_pipe_type_t kind;
        uint64_t modulo;
        DldEvent e;
        int element;
    };
    // roi 4 x 3 x 100: xt rows of 4, yt rows of 3
    const uint64_t m = (1ull << 32) + 3200; // period 100 in the low 32 bits
    const Row rows[] = {
        {"xt (x 1, t 7)", DLD_IMAGE_XT, 0, dld(1, 2, 7), 7 * 4 + 1},
        {"yt (y 2, t 7)", DLD_IMAGE_YT, 0, dld(1, 2, 7), 7 * 3 + 2},
        {"xt: y outside drops", DLD_IMAGE_XT, 0, dld(1, 3, 7), -1},
        {"yt: x outside drops", DLD_IMAGE_YT, 0, dld(4, 2, 7), -1},
        {"xt folds with the low 32 bits", DLD_IMAGE_XT, m, dld(1, 0, 207), 7 * 4 + 1},
        {"yt folds with the low 32 bits", DLD_IMAGE_YT, m, dld(0, 2, 307), 7 * 3 + 2},
        {"xt with modulo 2^32 does not fold", DLD_IMAGE_XT, 1ull << 32, dld(1, 0, 7), 7 * 4 + 1},
        {"xt with modulo 2^32: 107 stays beyond", DLD_IMAGE_XT, 1ull << 32, dld(1, 0, 107), -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = image(BS16, {4, 3, 100});
        p.modulo = r.modulo;
        const size_t n = r.kind == DLD_IMAGE_XT ? 400 : 300;
        Image<uint16_t> img(r.kind, &p, n);
        img.reg.PushDldEvent(r.e);
        EXPECT_EQ(Image<uint16_t>::hit(img.read()), r.element);
    }
    // The xy image folds with all 64 bits: 2^32 + 3200 is not a period of 100.
    auto p = image(BS32, {1, 1, 1u << 31});
    p.modulo = m;
    Image<uint32_t> img(DLD_IMAGE_XY, &p, 1);
    const uint64_t t = 100;
    img.reg.PushDldEvent(dld(0, 0, t)); // ((100 << 5) mod m) >> 5 = 100: counted, not folded to 0
    p.roi.size.t = 100;
    Image<uint32_t> small(DLD_IMAGE_XY, &p, 1);
    small.reg.PushDldEvent(dld(0, 0, t)); // 100 is outside a window of 100
    EXPECT_EQ(img.read()[0], 1u);
    EXPECT_EQ(small.read()[0], 0u);
}

TEST(EventImage, ChannelAndDepths) {
    auto p = image(BS8, {2, 1, 1});
    p.channel = 3;
    Image<uint8_t> img(DLD_IMAGE_XY, &p, 2);
    img.reg.PushDldEvent(dld(0, 0, 0, 3));
    img.reg.PushDldEvent(dld(1, 0, 0, 4)); // other channel
    for (int i = 0; i < 256; ++i)
        img.reg.PushDldEvent(dld(0, 0, 0, 3)); // 257 in all: an 8-bit counter wraps
    EXPECT_EQ(img.read(), (std::vector<uint8_t>{1, 0}));

    auto d = image(BSF64, {2, 1, 1});
    Image<double> dimg(DLD_IMAGE_XT, &d, 2);
    dimg.reg.PushDldEvent(dld(1, 0, 0));
    dimg.reg.PushDldEvent(dld(1, 0, 0));
    EXPECT_EQ(dimg.read(), (std::vector<double>{0.0, 2.0}));
}

// A calibrated image weighs each event with the calibration at its raw (unbinned) position.
TEST(EventImage, CalibratedWeightAtTheRawPosition) {
    TempDir dir;
    // float image: 1, 0.5, 0.25, 1 across x; weights 1, 2, 4, 1 (not normalised)
    write_tiff<float>(dir.file("cal_i.tif"), 4, 1, {1.0f, 0.5f, 0.25f, 1.0f});
    for (bitsize_t depth : {BS16, BSF32}) {
        SCOPED_TRACE(depth);
        auto p = image(depth, {1, 1, 1});
        p.binning.x = 4; // the four raw columns feed one image column
        BufferPipeList reg;
        reg.set_cal_intensity_provider(std::make_shared<cal::CalIntensProvider>(dir.file("cal_i.tif").c_str()));
        const int id = reg.Add(DLD_IMAGE_XY, &p);
        ASSERT_EQ(id, 0);
        reg.Alloc();
        for (int x = 0; x < 4; ++x)
            reg.PushDldEvent(dld(x, 0, 0));
        reg.Push();
        void* buf = nullptr;
        ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0), 0);
        const double v = depth == BS16 ? static_cast<uint16_t*>(buf)[0] : static_cast<float*>(buf)[0];
        EXPECT_DOUBLE_EQ(v, 8.0);
    }
}

// An image that takes every channel without a fold runs its own loop for power-of-two and
// unit binnings; one selecting the events' channel runs the loop that tests everything. Both
// must count the same events into the same elements, at and around every window edge.
TEST(EventImage, EveryChannelLoopMatchesTheSelectingLoop) {
    struct Row {
        const char* name;
        zt_pipe_type_t kind;
        zt3du_t binning;
        zt3d_t offset;
        zt3du_t size;
    };
    const Row rows[] = {
        {"xy, no binning, no offset", DLD_IMAGE_XY, {1, 1, 1}, {0, 0, 0}, {16, 8, 100}},
        {"xy, no binning, offsets", DLD_IMAGE_XY, {1, 1, 1}, {5, 3, 50}, {16, 8, 100}},
        {"xy, power-of-two binning, offsets", DLD_IMAGE_XY, {2, 4, 8}, {3, 1, 2}, {16, 8, 20}},
        {"xy, binning 3 on x", DLD_IMAGE_XY, {3, 1, 1}, {2, 0, 0}, {16, 8, 100}},
        {"xy, window at the top of x", DLD_IMAGE_XY, {1, 1, 1}, {0x7FFFFFF0, 0, 0}, {16, 8, 100}},
        {"xy, window at a large t", DLD_IMAGE_XY, {1, 1, 2}, {0, 0, int64_t(1) << 40}, {16, 8, 100}},
        {"xy, negative offset", DLD_IMAGE_XY, {1, 1, 1}, {-4, 0, 0}, {16, 8, 100}},
        {"xt, no binning, offsets", DLD_IMAGE_XT, {1, 1, 1}, {5, 3, 50}, {16, 8, 100}},
        {"xt, power-of-two binning", DLD_IMAGE_XT, {4, 2, 2}, {1, 0, 7}, {16, 8, 100}},
        {"yt, no binning, offsets", DLD_IMAGE_YT, {1, 1, 1}, {5, 3, 50}, {16, 8, 100}},
        {"yt, power-of-two binning", DLD_IMAGE_YT, {1, 2, 4}, {0, 2, 1}, {16, 8, 100}},
    };
    // Per axis: the edges of the window in raw coordinates, one step to each side, and values
    // far outside (negative x and y are huge unsigned values).
    auto around = [](int64_t offset, uint64_t size, uint64_t bin) {
        const int64_t lo = offset * static_cast<int64_t>(bin);
        const int64_t hi = (offset + static_cast<int64_t>(size)) * static_cast<int64_t>(bin);
        return std::vector<int64_t>{lo - 1, lo, lo + 1, (lo + hi) / 2, hi - 1, hi, hi + 1, 0, -1};
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = image(BS32, r.size);
        p.binning = r.binning;
        p.roi.offset = r.offset;
        const size_t n = r.kind == DLD_IMAGE_XY   ? size_t(r.size.x) * r.size.y
                         : r.kind == DLD_IMAGE_XT ? size_t(r.size.x) * r.size.t
                                                  : size_t(r.size.y) * r.size.t;
        Image<uint32_t> every(r.kind, &p, n);
        p.channel = 2;
        Image<uint32_t> selecting(r.kind, &p, n);
        size_t pushed = 0;
        for (int64_t x : around(r.offset.x, r.size.x, r.binning.x))
            for (int64_t y : around(r.offset.y, r.size.y, r.binning.y))
                for (int64_t t : around(r.offset.t, r.size.t, r.binning.t)) {
                    const auto e = dld(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<uint64_t>(t), 2);
                    every.reg.PushDldEvent(e);
                    selecting.reg.PushDldEvent(e);
                    ++pushed;
                }
        ASSERT_GT(pushed, BufferPipeList::cache_size); // both loops see full batches too
        const auto a = every.read();
        const auto b = selecting.read();
        EXPECT_EQ(a, b);
        // Something counted; an image with a negative offset counts nothing.
        const uint64_t counted = std::accumulate(a.begin(), a.end(), uint64_t(0));
        if (r.offset.x < 0 || r.offset.y < 0 || r.offset.t < 0)
            EXPECT_EQ(counted, 0u);
        else
            EXPECT_GT(counted, 0u);
    }
}

// Which inputs the ext image takes by its source, against the xy image that takes both.
TEST(EventImage, ExtImageSources) {
    struct Row {
        const char* name;
        uint32_t source;
        std::vector<uint32_t> expected; // element 0 events, 1 pixels, 2 blobs, 3 frame pixels
    };
    const Row rows[] = {
        {"events only", 0, {1, 0, 1, 0}},
        {"pixels only", 1, {0, 5, 0, 9}},
        {"both", 2, {1, 5, 1, 9}},
        {"both (any other value)", 77, {1, 5, 1, 9}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        zt_pipe_dld_image_xy_ext_t ext{};
        ext.source = r.source;
        zt_pipe_dld_image_xy_ext_params_t p{};
        p.bitsize = BS32;
        p.channel = -1;
        p.binning = {1, 1, 1};
        p.roi.size = {4, 1, 100};
        p.ext = &ext;
        Image<uint32_t> img(DLD_IMAGE_XY_EXT, &p, 4);
        img.reg.PushDldEvent(dld(0, 0, 5));
        img.reg.PushDldPixel(pixel(1, 0, 5, 5));
        img.reg.PushCamFrame(fake::frame(4, 1, ZT_CAM_PIXELFORMAT_8BIT, 5, {0, 0, 0, 9}));
        img.reg.PushCamBlobs(fake::blobs({{2.5f, 0.0f}}), 0);
        EXPECT_EQ(img.read(), r.expected);
    }
}

// Pixels: t sign-extended and folded, all three axes filtered, the count added without
// weight or channel test; every element write needs a current buffer.
TEST(FlimImage, Pixels) {
    auto p = image(BS8, {4, 2, 10});
    p.channel = 5; // pixels have no channel test
    p.modulo = 3200; // period 100
    Image<uint8_t> img(DLD_IMAGE_XY, &p, 8);
    img.reg.PushDldPixel(pixel(1, 1, 3, 300));  // 300 adds its low 8 bits, 44
    img.reg.PushDldPixel(pixel(2, 0, 109, 2));  // folds to 9
    img.reg.PushDldPixel(pixel(3, 0, 10, 7));   // t 10 outside
    // t -1 is sign-extended to 2^64 - 1 and folds to ((2^64 - 32) mod 3200) >> 5 = 87: outside
    img.reg.PushDldPixel(pixel(0, 0, 0xFFFFFFFFull, 1));
    const auto v = img.read();
    EXPECT_EQ(v, (std::vector<uint8_t>{0, 0, 2, 0, 0, 44, 0, 0}));
    // without a modulo, -1 stays a huge time: outside as well
    auto w = image(BS8, {1, 1, 10});
    Image<uint8_t> plain(DLD_IMAGE_XY, &w, 1);
    plain.reg.PushDldPixel(pixel(0, 0, 0xFFFFFFFFull, 1));
    plain.reg.PushDldPixel(pixel(0, 0, 0x100000002ull, 1)); // the low 32 bits: t 2
    EXPECT_EQ(plain.read()[0], 1u);

    // Before the first exposure begin there is no buffer: nothing is written anywhere.
    auto q = image(BS32, {2, 1, 1});
    BufferPipeList reg;
    ASSERT_EQ(reg.Add(DLD_IMAGE_XY, &q), 0);
    reg.PushDldPixel(pixel(0, 0, 0, 1));
    reg.PushDldEvent(dld(0, 0, 0));
    reg.FlimCorrect(0, 0, 2.0);
    reg.FlimCalibrate(0, 0, 3);
    reg.PushCamFrame(fake::frame(2, 1, ZT_CAM_PIXELFORMAT_8BIT, 0, {1, 1}));
    reg.PushCamBlobs(fake::blobs({{0, 0}}), 0);
    reg.Push(); // queues the null current buffer, which nothing touched
}

TEST(FlimImage, CorrectAndCalibrateConversions) {
    struct Row {
        const char* name;
        bitsize_t depth;
        double start; // set with flim_calibrate
        double factor;
        double expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {"u8 200 x 2: 400.5 keeps its low 8 bits", BS8, 200, 2.0, 144},
        {"u16 3 x 2 rounds half up", BS16, 3, 2.0, 6},
        {"u32 3 x 1.5: 5", BS32, 3, 1.5, 5},
        {"u64 2^63 and above convert as unsigned", BS64, 1u << 20, 8796093022208.0, 9223372036854775808.0},
        {"float 1 x 1: 1.5", BSF32, 1, 1.0, 1.5},
        {"double 3 x 2: 6.5", BSF64, 3, 2.0, 6.5},
        {"u8 NaN factor gives 0", BS8, 7, nan, 0},
        {"u32 negative result wraps through int64", BS32, 3, -1.0, 4294967294.0}, // -2.5 -> -2
        {"u16 infinity saturates", BS16, 3, std::numeric_limits<double>::infinity(), 65535},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = image(r.depth, {2, 2, 1});
        p.binning = {2, 1, 1}; // raw x 2 and 3 are column 1
        Image<uint8_t> img(DLD_IMAGE_XY, &p, 4);
        img.reg.FlimCalibrate(3, 1, static_cast<unsigned>(r.start));
        img.reg.FlimCorrect(3, 1, r.factor);
        img.reg.FlimCorrect(9, 1, 2.0); // no element: ignored
        img.reg.Push();
        void* buf = nullptr;
        ASSERT_EQ(img.reg.Pull(PipeDesc(img.id), &buf, 0), 0);
        double v = 0;
        switch (r.depth) {
        case BS8: v = static_cast<uint8_t*>(buf)[3]; break;
        case BS16: v = static_cast<uint16_t*>(buf)[3]; break;
        case BS32: v = static_cast<uint32_t*>(buf)[3]; break;
        case BS64: v = static_cast<double>(static_cast<uint64_t*>(buf)[3]); break;
        case BSF32: v = static_cast<float*>(buf)[3]; break;
        default: v = static_cast<double*>(buf)[3]; break;
        }
        EXPECT_EQ(v, r.expected);
    }
    // flim_calibrate keeps the low bits that fit: 300 on u8 is 44.
    auto p = image(BS8, {1, 1, 1});
    Image<uint8_t> img(DLD_IMAGE_XY, &p, 1);
    img.reg.FlimCalibrate(0, 0, 300);
    EXPECT_EQ(img.read()[0], 44u);
}

// Camera frames: pixels of the window become pixels timed with the frame number.
TEST(FlimImage, CameraFrames) {
    struct Row {
        const char* name;
        zt3du_t binning;
        zt3d_t offset;
        zt3du_t size;
        unsigned w, h;
        zt_cam_pixelformat_t format;
        uint32_t number;
        std::vector<unsigned> pixels;
        std::vector<uint32_t> expected;
    };
    const Row rows[] = {
        {"16-bit 4 x 2, frame 3: every pixel", {1, 1, 1}, {0, 0, 0}, {4, 2, 10}, 4, 2, ZT_CAM_PIXELFORMAT_16BIT, 3,
         {1, 2, 3, 0x1234, 5, 6, 7, 8}, {1, 2, 3, 0x1234, 5, 6, 7, 8}},
        {"frame 10 is outside roi.size.t 10", {1, 1, 1}, {0, 0, 0}, {4, 2, 10}, 4, 2, ZT_CAM_PIXELFORMAT_16BIT, 10,
         {1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"frame 1 before roi.offset.t 2", {1, 1, 1}, {0, 0, 2}, {4, 2, 10}, 4, 2, ZT_CAM_PIXELFORMAT_8BIT, 1,
         {1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"binning x 2 on a 6-wide frame: column c to c / 2", {2, 1, 1}, {0, 0, 0}, {4, 1, 1}, 6, 1,
         ZT_CAM_PIXELFORMAT_8BIT, 0, {1, 2, 3, 4, 5, 6}, {3, 7, 11, 0}},
        {"roi.offset.x -2: nothing counts", {1, 1, 1}, {-2, 0, 0}, {6, 1, 1}, 4, 1, ZT_CAM_PIXELFORMAT_8BIT, 0,
         {1, 2, 3, 4}, {0, 0, 0, 0, 0, 0}},
        {"row and column window inside the frame", {1, 1, 1}, {1, 1, 0}, {2, 1, 1}, 4, 3, ZT_CAM_PIXELFORMAT_8BIT, 0,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {6, 7}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = image(BS32, r.size);
        p.binning = r.binning;
        p.roi.offset = r.offset;
        Image<uint32_t> img(DLD_IMAGE_XY, &p, size_t(r.size.x) * r.size.y);
        img.reg.PushCamFrame(fake::frame(r.w, r.h, r.format, r.number, r.pixels));
        EXPECT_EQ(img.read(), r.expected);
    }
    // A pixel-format byte of another value reads 8-bit pixels.
    auto p = image(BS32, {2, 1, 1});
    Image<uint32_t> img(DLD_IMAGE_XY, &p, 2);
    auto f = fake::frame(2, 1, ZT_CAM_PIXELFORMAT_8BIT, 0, {3, 4});
    f.header()->pixel_format = 7;
    img.reg.PushCamFrame(f);
    EXPECT_EQ(img.read(), (std::vector<uint32_t>{3, 4}));
}

// Time-window bounds near the 64-bit limits stay defined and refuse the frame.
TEST(FlimImage, FrameWindowBoundsDoNotOverflow) {
    auto p = image(BS32, {1, 1, std::numeric_limits<uint64_t>::max()});
    p.roi.offset.t = std::numeric_limits<int64_t>::max();
    p.binning = {1, 1, 1ull << 40};
    Image<uint32_t> img(DLD_IMAGE_XY, &p, 1);
    img.reg.PushCamFrame(fake::frame(1, 1, ZT_CAM_PIXELFORMAT_8BIT, 5, {1}));
    EXPECT_EQ(img.read()[0], 0u);
    auto q = image(BS32, {1, 1, std::numeric_limits<uint64_t>::max()});
    q.roi.offset.t = std::numeric_limits<int64_t>::min();
    q.binning = {1u << 31, 1u << 31, 1ull << 40};
    q.roi.offset.y = std::numeric_limits<int32_t>::max();
    Image<uint32_t> img2(DLD_IMAGE_XY, &q, 1);
    img2.reg.PushCamFrame(fake::frame(1, 1, ZT_CAM_PIXELFORMAT_8BIT, 5, {1}));
    EXPECT_EQ(img2.read()[0], 0u);
}

// Blobs: positions scaled by 2^shift, truncated, counted as channel-0 events timed with the
// last frame's number.
TEST(FlimImage, Blobs) {
    auto p = image(BS32, {8, 4, 10});
    {
        Image<uint32_t> img(DLD_IMAGE_XY, &p, 32);
        img.reg.PushCamFrame(udps::CamFrameEvent{}); // an empty handle records nothing
        img.reg.PushCamBlobs(fake::blobs({{1.75f, 0.6f}}), 2);          // (7, 2)
        img.reg.PushCamBlobs(fake::blobs({{-0.5f, 0.5f}}), 0);          // (0, 0)
        img.reg.PushCamBlobs(fake::blobs({{1.0f, 1.0f}}), 33);          // shift 33 acts as 1: (2, 2)
        img.reg.PushCamBlobs(fake::blobs({}), 0);                       // nothing
        img.reg.PushCamBlobs(udps::CamBlobs{}, 0);                      // nothing
        img.reg.PushCamBlobs(fake::blobs({{NAN, 1e30f}}), 0);           // defined: x 0, y huge, dropped
        const auto v = img.read();
        EXPECT_EQ(v[2 * 8 + 7], 1u);
        EXPECT_EQ(v[0], 1u);
        EXPECT_EQ(v[2 * 8 + 2], 1u);
        EXPECT_EQ(std::accumulate(v.begin(), v.end(), 0u), 3u);
    }
    // The frame number times the blobs, also for an events-only image that takes no pixels.
    zt_pipe_dld_image_xy_ext_t ext{};
    ext.source = 0;
    zt_pipe_dld_image_xy_ext_params_t e{};
    std::memcpy(&e, &p, sizeof p);
    e.roi.size.t = 8;
    e.ext = &ext;
    Image<uint32_t> events(DLD_IMAGE_XY_EXT, &e, 32);
    events.reg.PushCamFrame(fake::frame(8, 4, ZT_CAM_PIXELFORMAT_8BIT, 7, std::vector<unsigned>(32, 1)));
    events.reg.PushCamBlobs(fake::blobs({{1, 1}}), 0);
    events.reg.PushCamFrame(fake::frame(8, 4, ZT_CAM_PIXELFORMAT_8BIT, 8, std::vector<unsigned>(32, 1)));
    events.reg.PushCamBlobs(fake::blobs({{2, 1}}), 0); // frame 8 is outside roi.size.t 8
    const auto v = events.read();
    EXPECT_EQ(v[9], 1u);
    EXPECT_EQ(std::accumulate(v.begin(), v.end(), 0u), 1u);

    // An image of channel 1 counts no blob; channels 0 and -1 do.
    for (int32_t channel : {-1, 0, 1}) {
        SCOPED_TRACE(channel);
        auto c = image(BS32, {2, 1, 1});
        c.channel = channel;
        Image<uint32_t> img(DLD_IMAGE_XY, &c, 2);
        img.reg.PushCamBlobs(fake::blobs({{1, 0}}), 0);
        EXPECT_EQ(img.read()[1], channel > 0 ? 0u : 1u);
    }
}

// FLIM marks reach the images and change nothing.
TEST(FlimImage, MarksChangeNothing) {
    auto p = image(BS32, {2, 1, 1});
    Image<uint32_t> img(DLD_IMAGE_XY, &p, 2);
    img.reg.PushDldEvent(dld(1, 0, 0));
    img.reg.FlimPushEOL();
    img.reg.FlimPushEmptyPixels16();
    EXPECT_EQ(img.read(), (std::vector<uint32_t>{0, 1}));
}
