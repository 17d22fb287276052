// The camera frame decoding loop: frames assembled from lines of 8-bit and 12-bit pixel
// words with crop, padding and completion, blob records (also split across reads), marker
// pixels, exposure boundaries and the FPGA fill-level reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <pthread.h>

#include "device/DLD.h"
#include "small_loop_fixture.h"

using streamgen::SlotStream;

namespace {

using Rows = std::vector<std::vector<unsigned>>;

std::vector<unsigned> pixels_of(const udps::CamFrameEvent& f) {
    const auto* h = f.header();
    std::vector<unsigned> v;
    const std::uint8_t* d = f.data();
    if (!d) return v;
    const bool wide = h->pixel_format == ZT_CAM_PIXELFORMAT_16BIT;
    for (std::size_t k = 0; k < std::size_t{h->width} * h->height; ++k)
        v.push_back(wide ? unsigned(d[2 * k]) | unsigned(d[2 * k + 1]) << 8 : d[k]);
    return v;
}

std::vector<unsigned> seq(unsigned from, unsigned n) {
    std::vector<unsigned> v;
    for (unsigned k = 0; k < n; ++k) v.push_back(from + k);
    return v;
}

// Rows of the frame as the test expects them, padded with zeros to width x height.
std::vector<unsigned> image(const Rows& rows, unsigned width, unsigned height) {
    std::vector<unsigned> v(std::size_t{width} * height, 0);
    for (std::size_t r = 0; r < rows.size() && r < height; ++r)
        for (std::size_t c = 0; c < rows[r].size() && c < width; ++c) v[r * width + c] = rows[r][c];
    return v;
}

TEST(CameraLoop, OneFrameWithMarkersHeaderAndCounts) {
    dptest::SmallRig rig;  // window 8 x 4
    rig.settings.keep_open = true;
    const Rows rows = {seq(1, 8), seq(20, 8)};
    SlotStream s;
    s.sign(12).camera_frame(0x1234, rows, 0x55).sign(0);
    rig.run_camera(s.bytes());

    EXPECT_EQ(rig.out.calls, (std::vector<std::string>{"Alloc", "PushDldPixel", "PushDldPixel", "PushCamFrame",
                                                       "PushCamBlobs", "Push", "eom"}));
    ASSERT_EQ(rig.out.frames.size(), 1u);
    const auto& f = rig.out.frames[0];
    const auto* h = f.header();
    EXPECT_EQ(h->header_size, 32u);
    EXPECT_EQ(h->frame_number, 0u);
    EXPECT_EQ(h->frame_tag, 0x55u);
    EXPECT_EQ(h->width, 8u);
    EXPECT_EQ(h->height, 4u);
    EXPECT_EQ(h->reserved0, 0x9234u);  // the frame-start value, its bit 15 flipped
    EXPECT_EQ(h->pixel_format, ZT_CAM_PIXELFORMAT_8BIT);
    EXPECT_EQ(h->flags, udps::CamFrameEvent::flag_pixels | udps::CamFrameEvent::flag_last);
    EXPECT_EQ(pixels_of(f), image(rows, 8, 4));  // the missing rows are cleared

    ASSERT_EQ(rig.out.pixels.size(), 2u);
    EXPECT_EQ(rig.out.pixels[0].x, 32768);
    EXPECT_EQ(rig.out.pixels[0].y, 32768);
    EXPECT_EQ(rig.out.pixels[0].count, 0x9234u);
    EXPECT_EQ(rig.out.pixels[1].x, 32769);
    EXPECT_EQ(rig.out.pixels[1].count, 0x55u);
    ASSERT_EQ(rig.out.blobs.size(), 1u);
    EXPECT_TRUE(rig.out.blobs[0].first.empty());

    EXPECT_EQ(rig.common.statistics.counters[136], 16u);  // the pixels written
    EXPECT_EQ(rig.state.events_last.load(), 16);
    EXPECT_EQ(rig.state.events_current.load(), 0);
    EXPECT_TRUE(rig.state.ended.load());
    EXPECT_FALSE(rig.state.running.load());
    EXPECT_EQ(rig.host.stop_inputs, std::vector<bool>{false});
    EXPECT_TRUE(rig.out.statistics.empty());
}

struct FrameCase {
    const char* name;
    int mode;
    unsigned crop_top, crop_left;
    Rows stream_rows;
    std::vector<std::uint32_t> before_first_line;  // pixel words right after the frame value
    Rows expected;
};

// The value after the frame-end sign is the frame's, whatever its form: one of the sub-device
// sign's form neither skips the word after it nor leaves the frame open.
TEST(CameraLoop, FrameEndValueOfTheSubdeviceSignsForm) {
    dptest::SmallRig rig;
    const Rows rows = {seq(1, 8)};
    SlotStream s;
    s.sign(12).camera_frame(0x1234, rows, 0xFFFFFFF2u).sign(0);
    rig.run_camera(s.bytes());
    ASSERT_EQ(rig.out.frames.size(), 1u);
    ASSERT_EQ(rig.out.pixels.size(), 2u);
    EXPECT_EQ(rig.out.pixels[1].x, 32769);
    EXPECT_EQ(rig.out.pixels[1].count, 0xFFFFFFF2u);
    EXPECT_EQ(rig.eom.count, 1);
}

TEST(CameraLoop, PixelsCropAndPadding) {
    const FrameCase cases[] = {
        {"left crop 2 drops the first two pixels of each line", 8, 0, 2, {seq(1, 8), seq(11, 8)}, {},
         {seq(3, 6), seq(13, 6)}},
        {"top crop 1: the first line start only consumes the crop", 8, 1, 0, {seq(1, 4), seq(11, 8), seq(21, 8)},
         {}, {seq(11, 8), seq(21, 8)}},
        {"a short line is padded with zeros", 8, 0, 0, {seq(1, 4), seq(11, 8)}, {}, {seq(1, 4), seq(11, 8)}},
        {"pixels past the width are dropped", 8, 0, 0, {seq(1, 12), seq(31, 5)}, {}, {seq(1, 8), seq(31, 5)}},
        {"rows past the height are dropped", 8, 0, 0, {{1}, {2}, {3}, {4}, {5}, {6}}, {}, {{1}, {2}, {3}, {4}}},
        {"12-bit: 4095 in the first and in the last pixel of a group", 12, 0, 0,
         {{4095, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 4095}}, {},
         {{4095, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 4095}}},
        {"12-bit with left crop 1", 12, 0, 1, {{7, 100, 200, 300, 400, 500, 600, 700}}, {},
         {{100, 200, 300, 400, 500, 600, 700}}},
        {"16-bit transfer of 8-bit words", 16, 0, 0, {{1, 2, 250, 4}}, {}, {{1, 2, 250, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dptest::SmallRig rig;
        rig.cam.bit_transfer_mode = c.mode;
        rig.cam.crop_top = c.crop_top;
        rig.cam.crop_left = c.crop_left;
        SlotStream s;
        s.sign(12).camera_frame(7, c.stream_rows, 9, c.mode == 12 ? 12 : 8).sign(0);
        rig.run_camera(s.bytes());
        ASSERT_EQ(rig.out.frames.size(), 1u);
        const auto& f = rig.out.frames[0];
        EXPECT_EQ(f.header()->pixel_format, c.mode > 8 ? ZT_CAM_PIXELFORMAT_16BIT : ZT_CAM_PIXELFORMAT_8BIT);
        EXPECT_EQ(pixels_of(f), image(c.expected, 8, 4));
    }
}

// The rest of an unfinished row and the rows under it are cleared, also when no line end
// came; rows above keep their pixels.
TEST(CameraLoop, FrameEndWithoutLineEndClearsTheRest) {
    dptest::SmallRig rig;
    SlotStream s;
    s.sign(12).sign(6).slot(1);
    for (auto w : streamgen::camera_pixel_words(seq(1, 8), 8)) s.slot(w);
    s.sign(9).sign(7);
    for (auto w : streamgen::camera_pixel_words(seq(40, 4), 8)) s.slot(w);
    s.sign(8).slot(2).sign(0);
    rig.run_camera(s.bytes());
    ASSERT_EQ(rig.out.frames.size(), 1u);
    EXPECT_EQ(pixels_of(rig.out.frames[0]), image({seq(1, 8), seq(40, 4)}, 8, 4));
}

// Rows the stream skips come out as zeros, never as what the buffer held before: a line start
// without a line end before it leaves the rest of its row, and a frame whose first line opens
// with a line start leaves row 0.
TEST(CameraLoop, RowsTheStreamSkipsAreZeros) {
    struct Case {
        const char* name;
        bool first_line_start;  // a line start straight after the frame value
        Rows lines;             // each line's pixels, each opened by a line start but the first
        bool line_ends;
        Rows expected;
    };
    const Case cases[] = {
        {"line starts without line ends", false, {seq(1, 4), seq(11, 8), seq(21, 2)}, false,
         {{1, 2, 3, 4}, seq(11, 8), {21, 22}}},
        {"the first line opens with a line start", true, {seq(1, 8), seq(11, 8)}, true, {{}, seq(1, 8), seq(11, 8)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dptest::SmallRig rig;
        SlotStream s;
        s.sign(12);
        // Two frames, so that the second one's buffer can be one the first one freed.
        for (std::uint32_t frame = 0; frame < 2; ++frame) {
            s.sign(6).slot(frame);
            for (std::size_t r = 0; r < c.lines.size(); ++r) {
                if (r > 0 || c.first_line_start) s.sign(7);
                for (auto w : streamgen::camera_pixel_words(c.lines[r], 8)) s.slot(w);
                if (c.line_ends) s.sign(9);
            }
            s.sign(8).slot(frame);
        }
        s.sign(0);
        rig.camera.frames = 2;
        rig.run_camera(s.bytes());
        ASSERT_EQ(rig.out.frames.size(), 2u);
        for (const auto& f : rig.out.frames) EXPECT_EQ(pixels_of(f), image(c.expected, 8, 4));
    }
}

// The frame size comes from the camera's window: a reversed window gives frames without
// pixels, one larger than the sensor's coordinates reach is cut to 4096; neither allocates
// from a wrapped size.
TEST(CameraLoop, ReversedAndOversizeWindowsSizeNoHugeFrame) {
    struct Case {
        const char* name;
        unsigned x0, x1, y0, y1;
        unsigned width, height;
    };
    const Case cases[] = {
        {"reversed columns", 100, 50, 0, 3, 0, 4},
        {"reversed rows", 0, 7, 9, 0, 8, 0},
        {"wider than the sensor", 0, 0xFFFFFFF0u, 0, 3, 4096, 4},
        {"taller than the sensor", 0, 7, 1, 0xFFFFFFFFu, 8, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dptest::SmallRig rig;
        rig.camera.x0 = c.x0, rig.camera.x1 = c.x1, rig.camera.y0 = c.y0, rig.camera.y1 = c.y1;
        SlotStream s;
        s.sign(12).camera_frame(1, {seq(1, 8), seq(11, 8)}, 2).sign(0);
        rig.run_camera(s.bytes());
        ASSERT_EQ(rig.out.frames.size(), 1u);
        const auto* h = rig.out.frames[0].header();
        EXPECT_EQ(h->width, c.width);
        EXPECT_EQ(h->height, c.height);
        const auto pixels = pixels_of(rig.out.frames[0]);
        ASSERT_EQ(pixels.size(), std::size_t{c.width} * c.height);
        if (!pixels.empty()) {
            EXPECT_EQ(pixels[0], 1u);
        }
        EXPECT_EQ(rig.eom.count, 1);
    }
}

// A camera that reports no window (a simulated device's): each frame is as large as its pixels
// reach, the longest line its width and the last row with a pixel its height, a shorter line
// padded with zeros; a frame larger than the one before grows as its lines come, one smaller
// is cut to its extent, and nothing reaches beyond the largest sensor window. A frame of the
// blob finder without pixels has the extent its blobs reach.
TEST(CameraLoop, FramesOfACameraWithoutWindowTakeWhatTheirPixelsReach) {
    struct Case {
        const char* name;
        int mode;
        unsigned crop_left;
        std::vector<Rows> frames;  // of one exposure, in turn
        std::vector<Rows> expected;
    };
    const Rows wide_and_tall = [] {
        Rows r;
        for (unsigned k = 0; k < 40; ++k) r.push_back(seq(k, k % 3 == 0 ? 36 : 20));
        return r;
    }();
    const Rows beyond_the_window = {std::vector<unsigned>(1968, 7), {1}};
    const Rows cut_to_the_window = {std::vector<unsigned>(1965, 7), {1}};
    const std::vector<Case> cases{
        {"8-bit frames growing and shrinking",
         8,
         0,
         {{seq(1, 8), seq(20, 8)}, {seq(1, 4)}, {seq(1, 8), {}, seq(5, 12)}, wide_and_tall, {seq(9, 4)}},
         {{seq(1, 8), seq(20, 8)}, {seq(1, 4)}, {seq(1, 8), {}, seq(5, 12)}, wide_and_tall, {seq(9, 4)}}},
        {"12-bit pixels", 12, 0, {{seq(100, 8), seq(200, 16)}}, {{seq(100, 8), seq(200, 16)}}},
        {"left crop 2", 8, 2, {{seq(1, 8), seq(11, 4)}}, {{seq(3, 6), seq(13, 2)}}},
        {"a line beyond the largest sensor window", 8, 0, {beyond_the_window}, {cut_to_the_window}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dptest::SmallRig rig;
        rig.camera.window = false;
        rig.camera.frames = static_cast<unsigned>(c.frames.size());
        rig.cam.bit_transfer_mode = c.mode;
        rig.cam.crop_left = c.crop_left;
        SlotStream s;
        s.sign(12);
        for (std::size_t k = 0; k < c.frames.size(); ++k)
            s.camera_frame(static_cast<std::uint32_t>(k), c.frames[k], 100, c.mode == 12 ? 12 : 8);
        s.sign(0);
        rig.run_camera(s.bytes());
        ASSERT_EQ(rig.out.frames.size(), c.expected.size());
        for (std::size_t k = 0; k < c.expected.size(); ++k) {
            const Rows& want = c.expected[k];
            unsigned width = 0;
            for (const auto& row : want) width = std::max(width, static_cast<unsigned>(row.size()));
            const unsigned height = static_cast<unsigned>(want.size());
            const auto* h = rig.out.frames[k].header();
            EXPECT_EQ(h->width, width) << "frame " << k;
            EXPECT_EQ(h->height, height) << "frame " << k;
            EXPECT_EQ(h->window_x, 0u);
            EXPECT_EQ(pixels_of(rig.out.frames[k]), image(want, width, height)) << "frame " << k;
        }
    }
    // The blob finder without pixels: the columns and rows its blobs reach.
    dptest::SmallRig rig;
    rig.camera.window = false;
    rig.camera.blob_finder = true;
    SlotStream s;
    s.sign(12).sign(6).slot(0).blob(3, 0, 0).sign(7).blob(40, 0, 0).sign(7).blob(1, 0, 0).sign(8).slot(0).sign(0);
    rig.run_camera(s.bytes());
    ASSERT_EQ(rig.out.frames.size(), 1u);
    EXPECT_EQ(rig.out.frames[0].data(), nullptr);
    EXPECT_EQ(rig.out.frames[0].header()->width, 41u);
    EXPECT_EQ(rig.out.frames[0].header()->height, 3u);
}

TEST(CameraLoop, ThreeFramesPerExposureAndTheWindow) {
    dptest::SmallRig rig;
    rig.camera.frames = 3;
    rig.camera.x0 = 10, rig.camera.x1 = 13, rig.camera.y0 = 5, rig.camera.y1 = 6;  // 4 x 2
    SlotStream s;
    s.sign(12);
    for (unsigned k = 0; k < 3; ++k) s.camera_frame(k, {seq(k * 10, 4), seq(k * 10 + 4, 4)}, 100 + k);
    s.sign(0);
    rig.run_camera(s.bytes());
    ASSERT_EQ(rig.out.frames.size(), 3u);
    for (unsigned k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const auto* h = rig.out.frames[k].header();
        EXPECT_EQ(h->frame_number, k);
        EXPECT_EQ(h->frame_tag, 100u + k);
        EXPECT_EQ(h->width, 4u);
        EXPECT_EQ(h->height, 2u);
        EXPECT_EQ(h->window_x, 10u);
        EXPECT_EQ(h->window_y, 5u);
        EXPECT_EQ(h->reserved0, k ^ 0x8000u);
        EXPECT_EQ((h->flags & udps::CamFrameEvent::flag_last) != 0, k == 2);
        EXPECT_EQ(pixels_of(rig.out.frames[k]), seq(k * 10, 8));
        EXPECT_EQ(rig.out.pixels[2 * k].time, k);  // the markers carry the frame counter
        EXPECT_EQ(rig.out.pixels[2 * k + 1].time, k);
    }
    EXPECT_EQ(rig.common.statistics.counters[136], 24u);
    EXPECT_EQ(rig.eom.count, 1);
}

// A begin sign inside a frame reads the camera's window again; a window set in between
// (larger, wider or smaller) sizes the next frame, while the frame under way keeps its size and
// buffer: its header's size is what its buffer holds, its pixels stay in their rows.
TEST(CameraLoop, AWindowReadInsideAFrameSizesTheNextFrame) {
    struct Case {
        const char* name;
        int mode;
        unsigned x1, y1;  // the window set while the first frame streams
    };
    const Case cases[] = {
        {"a smaller window", 8, 3, 1},
        {"a larger window", 8, 63, 63},
        {"a larger window, 12-bit pixels", 12, 63, 63},
        {"a wider window", 8, 63, 3},
        {"a taller window", 8, 7, 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dptest::SmallRig rig;  // window 8 x 4 when the exposure begins
        rig.camera.frames = 2;
        rig.cam.bit_transfer_mode = c.mode;
        rig.camera.before_window_read = [&c](ScriptedCamera& cam, unsigned reads_before) {
            if (reads_before == 1) cam.x1 = c.x1, cam.y1 = c.y1;
        };
        const unsigned bits = c.mode == 12 ? 12 : 8;
        SlotStream s;
        auto line = [&](const std::vector<unsigned>& pixels) {
            for (std::uint32_t w : streamgen::camera_pixel_words(pixels, bits)) s.slot(w);
            s.sign(9);
        };
        s.sign(12).sign(6).slot(1);
        line(seq(1, 8));
        s.sign(12);  // inside the frame: the window is read again
        s.sign(7);
        line(seq(100, 16));
        s.sign(7);
        line(seq(150, 16));
        s.sign(8).slot(1);
        s.camera_frame(2, {seq(10, 8), seq(30, 8)}, 2, bits).sign(0);
        rig.run_camera(s.bytes());

        EXPECT_EQ(rig.camera.window_reads, 2u);
        ASSERT_EQ(rig.out.frames.size(), 2u);
        const unsigned later_width = c.x1 + 1, later_height = c.y1 + 1;
        const struct {
            unsigned width, height;
            Rows rows;
        } expected[] = {
            {8, 4, {seq(1, 8), seq(100, 8), seq(150, 8)}},
            {later_width, later_height, {seq(10, std::min(8u, later_width)), seq(30, std::min(8u, later_width))}},
        };
        for (std::size_t k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            const auto& f = rig.out.frames[k];
            const auto* h = f.header();
            EXPECT_EQ(h->width, expected[k].width);
            EXPECT_EQ(h->height, expected[k].height);
            ASSERT_GE(f.byte_size(), udps::CamFrameEvent::header_bytes +
                                         std::size_t{h->width} * h->height *
                                             udps::CamFrameEvent::pixel_bytes(h->pixel_format));
            EXPECT_EQ(pixels_of(f), image(expected[k].rows, expected[k].width, expected[k].height));
        }
    }
}

std::vector<std::pair<float, float>> pairs_of(const udps::CamBlobs& b) {
    std::vector<std::pair<float, float>> v;
    for (std::size_t k = 0; k < b.pair_count(); ++k) {
        float x, y;
        b.pair(k, x, y);
        v.emplace_back(x, y);
    }
    return v;
}

// Blob finder on, no blob data between lines: frames without image, every data word pair a
// blob record; the same blobs however the reads cut the stream, also in 64-bit words.
TEST(CameraLoop, BlobRecordsAcrossReadsAndWidths) {
    // In 64-bit words a sign's high half is 0xFFFFFFFF and a frame value is the whole word
    // after its sign.
    auto stream = [](unsigned bits) {
        SlotStream s;
        auto sign = [&](unsigned i) {
            s.sign(i);
            if (bits == 64) s.slot(0xFFFFFFFFu);
        };
        auto value = [&](std::uint32_t v) {
            s.slot(v);
            if (bits == 64) s.slot(0);
        };
        sign(12);
        sign(6);
        value(3);
        s.blob(2, 512, 256);  // x 2 - crop 1 + 0.5, row 0 + 0.25
        s.blob(0, 0, 0);      // left of the crop: dropped
        s.blob(8, 0, 0);      // at the width: dropped
        sign(7);              // the next row
        s.blob(7, 1024, 2048);
        sign(8);
        value(4);
        sign(6);  // a frame without blobs
        value(5);
        sign(8);
        value(6);
        sign(0);
        return s;
    };
    const std::vector<std::pair<float, float>> expected = {{1.5f, 0.25f}, {7.0f, 3.0f}};
    for (unsigned bits : {32u, 64u}) {
        for (std::size_t size : {4u, 12u, 1u << 20}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, reads of " + std::to_string(size));
            if (bits == 64 && size < 8) continue;
            dptest::SmallRig rig;
            rig.settings.stream_bits = bits;
            rig.camera.blob_finder = true;
            rig.camera.shift = 2;
            rig.cam.crop_left = 1;
            rig.run_camera(stream(bits).bytes(), {size});
            ASSERT_EQ(rig.out.frames.size(), 2u);
            EXPECT_EQ(rig.out.frames[0].data(), nullptr);
            EXPECT_EQ(rig.out.frames[0].header()->flags, udps::CamFrameEvent::flag_last);
            ASSERT_EQ(rig.out.blobs.size(), 2u);
            EXPECT_EQ(rig.out.blobs[0].second, 2u);
            EXPECT_EQ(rig.out.blobs[0].first.pairs_offset(), 8u);
            EXPECT_EQ(pairs_of(rig.out.blobs[0].first), expected);
            EXPECT_TRUE(rig.out.blobs[1].first.empty());
            EXPECT_EQ(rig.common.statistics.counters[136], 2u);  // blobs count as events
        }
    }
}

TEST(CameraLoop, BlobListIsCappedAtThePixelCount) {
    dptest::SmallRig rig;  // 8 x 4: at most 32 blobs a frame
    rig.camera.blob_finder = true;
    SlotStream s;
    s.sign(12).sign(6).slot(0);
    for (unsigned k = 0; k < 40; ++k) s.blob(k % 8, 0, 0);
    s.sign(8).slot(0).sign(6).slot(0);
    for (unsigned k = 0; k < 20; ++k) s.blob(k % 8, 0, 0);
    s.sign(8).slot(0).sign(0);
    rig.run_camera(s.bytes());
    ASSERT_EQ(rig.out.blobs.size(), 2u);
    EXPECT_EQ(rig.out.blobs[0].first.pair_count(), 32u);
    EXPECT_EQ(rig.out.blobs[1].first.pair_count(), 20u);
}

TEST(CameraLoop, BlobListDoublesItsRoom) {
    dptest::SmallRig rig;
    rig.camera.blob_finder = true;
    rig.camera.x1 = 99, rig.camera.y1 = 99;  // room for the doubling
    SlotStream g;
    g.sign(12).sign(6).slot(0);
    for (unsigned k = 0; k < 100; ++k) g.blob(k % 90, 0, 0);
    g.sign(8).slot(0).sign(0);
    rig.run_camera(g.bytes());
    ASSERT_EQ(rig.out.blobs.size(), 1u);
    const auto p = pairs_of(rig.out.blobs[0].first);
    ASSERT_EQ(p.size(), 100u);
    for (unsigned k = 0; k < 100; ++k) EXPECT_EQ(p[k].first, float(k % 90));
}

// Blob data between lines: inside a line the words are pixels, between lines blob records.
TEST(CameraLoop, BlobDataBetweenLines) {
    dptest::SmallRig rig;
    rig.camera.blob_finder = true;
    rig.camera.between_lines = true;
    SlotStream s;
    s.sign(12).sign(6).slot(0);
    for (auto w : streamgen::camera_pixel_words(seq(1, 8), 8)) s.slot(w);
    s.sign(9).blob(3, 0, 0).sign(7);
    for (auto w : streamgen::camera_pixel_words(seq(11, 8), 8)) s.slot(w);
    s.sign(9).sign(8).slot(0).sign(0);
    rig.run_camera(s.bytes());
    ASSERT_EQ(rig.out.frames.size(), 1u);
    EXPECT_EQ(pixels_of(rig.out.frames[0]), image({seq(1, 8), seq(11, 8)}, 8, 4));
    ASSERT_EQ(rig.out.blobs.size(), 1u);
    EXPECT_EQ(pairs_of(rig.out.blobs[0].first), (std::vector<std::pair<float, float>>{{3.0f, 0.0f}}));
}

TEST(CameraLoop, SignsRolesAndExposureBoundaries) {
    dptest::SmallRig rig;
    SlotStream s;
    s.sign(8).slot(1);                      // a frame end without exposure: its marker only
    s.skip_next().slot(0xFFFFFFFCu);        // a skipped begin
    s.sign(11);                             // statistics begin: the implicit exposure begin
    for (std::uint32_t k = 0; k < 64; ++k) s.slot(k);
    s.slot(0x12345);                        // the slot after the block ends the exposure
    s.sign(6).slot(2).sign(8).slot(3);      // a frame in the exposure under way after it
    // The stream has shown no begin sign: an exposure is under way from every end on, so a
    // second end ends the one the first opened.
    s.sign(0).sign(0);
    rig.run_camera(s.bytes());
    EXPECT_EQ(rig.out.calls,
              (std::vector<std::string>{"PushDldPixel", "Alloc", "Push", "eom", "Alloc", "PushDldPixel", "PushDldPixel",
                                        "PushCamFrame", "PushCamBlobs", "Push", "eom", "Alloc", "Push", "eom",
                                        "Alloc"}));
    // the exposure the frame start began has the camera's window, not 4096 x 4096
    ASSERT_EQ(rig.out.frames.size(), 1u);
    EXPECT_EQ(rig.out.frames[0].header()->width, 8u);
    EXPECT_EQ(rig.out.frames[0].header()->height, 4u);
}

// A sub-device sign whose number never came is among the bytes the loop drops at a mark, so the
// board delivers it again and a start drops no number: after a start the sub-device is the one
// the stream named last, and the first begin is taken whatever the device's sub-devices. Each
// exposure's frame-start value tells it apart.
TEST(CameraLoop, AfterAStartTheSubdeviceIsTheOneTheStreamNamedLast) {
    struct Case {
        std::uint32_t mask;
        std::vector<std::uint32_t> frames;
    };
    for (const Case& c : {Case{3, {0x8011, 0x8012}}, Case{1, {0x8011, 0x8012}}}) {
        SCOPED_TRACE(c.mask);
        dptest::SmallRig rig;
        rig.settings.subdevice_mask = c.mask;
        SlotStream first, second;
        first.skip_next().slot(0).sign(12).sign(6).slot(0x11).sign(8).slot(0x21).sign(0);
        second.slot(1).sign(12).sign(6).slot(0x12).sign(8).slot(0x22).sign(0);
        second.skip_next().slot(0).sign(12).sign(6).slot(0x13).sign(8).slot(0x23).sign(0);
        rig.reader.script(first.bytes(), {1u << 20});
        rig.reader.marks.push_back({1, dptest::measurement_start(2)});
        rig.run_camera(second.bytes());
        std::vector<std::uint32_t> frames;
        for (const auto& p : rig.out.pixels)
            if (p.x == 32768) frames.push_back(p.count);
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(rig.eom.count, 2);
    }
}

// After a start that found the stream inside an exposure, the measurement waits for the
// stream's next begin: a second begin inside that exposure joins it (goes nowhere), and a
// statistics block is read as one, its values never signs, the end it supplies the stream's. Each exposure's frame-start value tells it apart.
TEST(CameraLoop, AfterAStartTheNextExposureIsTheStreamsNextAsReadThrough) {
    struct Case {
        const char* name;
        bool block;  // the cut exposure closes with a block (no end sign), else with a begin twice
    };
    for (const Case& c : {Case{"begin twice", false}, Case{"closing block", true}}) {
        SCOPED_TRACE(c.name);
        dptest::SmallRig rig;
        SlotStream first, second;
        first.sign(12).sign(6).slot(0x11).sign(8).slot(0x21);
        if (c.block) {
            second.sign(11);
            // Values 30 to 32 have the form of a begin, a frame start and its value.
            for (std::uint32_t k = 0; k < 64; ++k)
                second.slot(k == 30 ? 0xFFFFFFFCu : k == 31 ? 0xFFFFFFF6u : k == 32 ? 0x14u : k + 1);
        } else {
            second.sign(12).sign(6).slot(0x12).sign(8).slot(0x22).sign(0);
        }
        second.sign(12).sign(6).slot(0x13).sign(8).slot(0x23).sign(0);
        rig.reader.script(first.bytes(), {1u << 20});
        rig.reader.marks.push_back({1, dptest::measurement_start(2)});
        rig.run_camera(second.bytes());
        std::vector<std::uint32_t> frames;
        for (const auto& p : rig.out.pixels)
            if (p.x == 32768) frames.push_back(p.count);
        EXPECT_EQ(frames, (std::vector<std::uint32_t>{0x8011, 0x8013}));
        EXPECT_EQ(rig.eom.count, 1);
    }
}

// A statistics value of the sub-device sign's form skips no slot: the slot after the block
// still ends the exposure, and the next frame is the exposure's under way after it (the stream
// has shown no begin sign: one opens at every end).
TEST(CameraLoop, StatisticsValueOfTheSubdeviceSignsFormIsAValue) {
    dptest::SmallRig rig;
    SlotStream s;
    s.sign(11);
    for (std::uint32_t k = 0; k < 64; ++k) s.slot(k == 5 ? 0xFFFFFFF2u : k);
    s.sign(0);
    s.sign(6).slot(2).sign(8).slot(3).sign(0);
    rig.run_camera(s.bytes());
    EXPECT_EQ(rig.out.calls, (std::vector<std::string>{"Alloc", "Push", "eom", "Alloc", "PushDldPixel",
                                                       "PushDldPixel", "PushCamFrame", "PushCamBlobs", "Push",
                                                       "eom", "Alloc"}));
}

// In a 32-bit stream a first statistics value of 0xFFFFFFFF is a value: the end sign after
// the 64th ends the exposure, and the frame after it is the next one's, under way from the end.
TEST(CameraLoop, FirstStatisticsValueOfAllOnesIsAValue) {
    dptest::SmallRig rig;
    SlotStream s;
    s.sign(11);
    for (std::uint32_t k = 0; k < 64; ++k) s.slot(k == 0 ? 0xFFFFFFFFu : k);
    s.sign(0);
    s.sign(6).slot(2).sign(8).slot(3).sign(0);
    rig.run_camera(s.bytes());
    EXPECT_EQ(rig.out.calls, (std::vector<std::string>{"Alloc", "Push", "eom", "Alloc", "PushDldPixel",
                                                       "PushDldPixel", "PushCamFrame", "PushCamBlobs", "Push",
                                                       "eom", "Alloc"}));
}

TEST(CameraLoop, UsedMemoryIsReportedEvery4096thReadWhenItChanges) {
    dptest::SmallRig rig;
    rig.used_mem = 7;
    SlotStream s;
    for (unsigned k = 0; k < 3 * 4096; ++k) s.sign(14);
    rig.run_camera(s.bytes(), {4});
    EXPECT_EQ(rig.used_mem_queries, 3);
    EXPECT_EQ(rig.out.calls, std::vector<std::string>{"usedMemKb 7"});
    for (auto c : rig.reader.capacities) EXPECT_LE(c, 1024u - 4u);
}

TEST(CameraLoop, RandomWordsStayInBounds) {
    std::mt19937 rng(1821);
    for (int round = 0; round < 40; ++round) {
        SlotStream s;
        s.sign(12);
        for (int k = 0; k < 3000; ++k) {
            const unsigned r = rng() % 10;
            s.slot(r < 4 ? 0xFFFFFFF0u | (rng() & 15u) : static_cast<std::uint32_t>(rng()));
        }
        dptest::SmallRig rig;
        rig.settings.stream_bits = round % 2 ? 64 : 32;
        rig.cam.bit_transfer_mode = round % 3 == 0 ? 12 : 8;
        rig.cam.crop_left = round % 5;
        rig.cam.crop_top = round % 4 == 1 ? 1 : 0;
        rig.camera.blob_finder = round % 4 >= 2;
        rig.camera.between_lines = round % 8 >= 6;
        rig.camera.x1 = 40 + round, rig.camera.y1 = 20;
        s.align(64);
        rig.run_camera(s.bytes(), {static_cast<std::size_t>(1 + rng() % 1100)});
        for (const auto& b : rig.out.blobs) EXPECT_LE(b.first.pair_count(), (41u + unsigned(round)) * 21u);
    }
}

}  // namespace

namespace {

// The camera loop as the device core's decoding thread runs it for a camera device.
int run_camera_device(unsigned total_bits, dptest::CallLog& log) {
    IConfiguration cfg;
    CDLD d(cfg, nullptr, nullptr);
    d.dev_params.device_type = DEVTYPE_SRM;
    d.tdc_params.stream_format.total_bits_length = static_cast<std::uint8_t>(total_bits);
    DLDCommonData common;
    dptest::RecordingOutput out(log);
    dptest::ScriptedProducer reader;
    SlotStream s;
    s.sign(12).sign(6).slot(1).sign(8).slot(2).sign(0);
    reader.script(s.bytes(), {1024});
    d.dp_links.input = &reader;
    d.dp_links.output = &out;
    d.dp_links.common = &common;
    d.dp_links.eom = [&](const dp::EomReport&) { log.push_back("eom"); };
    pthread_t th;
    if (pthread_create(&th, nullptr, &CDLD::DataProcessingThread_s, &d) != 0) return -100;
    const int reported = d.dp_start.wait();
    pthread_join(th, nullptr);
    return reported;
}

TEST(CameraLoopThreads, DeviceCoreRunsTheCameraLoopAndRefusesAnUnknownWidth) {
    dptest::CallLog log;
    EXPECT_EQ(run_camera_device(32, log), 0);
    EXPECT_EQ(log, (dptest::CallLog{"Alloc", "Push", "eom"}));
    log.clear();
    EXPECT_EQ(run_camera_device(0, log), -1);
    EXPECT_TRUE(log.empty());
}

// The camera's end rule, shared with the camera table: only 0x...F0 ends an exposure, and
// 0xFFFFFFFF is empty whatever the new-signs setting says (it is also four saturated pixels,
// dropped with the word); a frame value of the end's form is a value.
TEST(CameraLoop, AllOnesIsEmptyAndFrameValuesAreNeverEnds) {
    for (const bool new_signs : {false, true}) {
        SCOPED_TRACE(new_signs);
        dptest::SmallRig rig;
        rig.settings.new_signs = new_signs;
        rig.settings.eom_sign = new_signs ? 0xFFFFFFF0u : 0xFFFFFFFFu;
        rig.camera.y1 = 1;  // window 8 x 2
        SlotStream s;
        s.sign(12).sign(6).slot(1).sign(15).slot(0x01020304u).sign(9).sign(8).slot(2).sign(15);
        s.sign(6).slot(0xFFFFFFF0u).sign(8).sign(0).sign(0);
        rig.run_camera(s.bytes());
        EXPECT_EQ(rig.eom.count, 1);
        ASSERT_EQ(rig.out.frames.size(), 2u);
        EXPECT_EQ(pixels_of(rig.out.frames[0]), image({{4, 3, 2, 1}}, 8, 2));
        EXPECT_EQ(rig.out.frames[1].header()->frame_tag, 0xFFFFFFF0u);
    }
}

// 64-bit streams: a sign is a whole word, and a frame value the whole word after its sign. A
// pixel word with a half of a sign's form (bright pixels) is pixels, and a value word is never
// written into the image.
TEST(CameraLoop, WideWordsAreSignsOnlyWhole) {
    dptest::SmallRig rig;
    rig.settings.stream_bits = 64;
    rig.settings.eom_sign = 0xFFFFFFF0u;
    rig.camera.x1 = 15;
    rig.camera.y1 = 1;  // window 16 x 2
    SlotStream s;
    auto sign = [&](unsigned i) { s.sign(i).slot(0xFFFFFFFFu); };
    auto word = [&](std::uint64_t w) { s.slot(static_cast<std::uint32_t>(w)).slot(static_cast<std::uint32_t>(w >> 32)); };
    sign(12);
    sign(6);
    word(0x1234);
    word(0x0102030405060708ull);
    word(0x00000005FFFFFFF8ull);  // not a frame end
    word(0xFFFFFFF0FFFFFFFFull);  // not an end
    sign(9);
    sign(8);
    word(0x00000000FFFFFFF0ull);  // the frame's value, not an end
    sign(0);
    rig.run_camera(s.bytes());
    EXPECT_EQ(rig.eom.count, 1);
    ASSERT_EQ(rig.out.frames.size(), 1u);
    const auto* h = rig.out.frames[0].header();
    EXPECT_EQ(h->frame_tag, 0xFFFFFFF0u);
    EXPECT_EQ(h->reserved0, 0x1234u ^ 0x8000u);
    EXPECT_EQ(pixels_of(rig.out.frames[0]),
              image({{8, 7, 6, 5, 4, 3, 2, 1, 0xF8, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0}, {}}, 16, 2));
}

// A statistics block one value short takes the end sign as its last value: the begin after it
// still opens the next exposure.
TEST(CameraLoop, StatisticsBlockOneValueShortKeepsTheNextExposure) {
    dptest::SmallRig rig;
    rig.settings.eom_sign = 0xFFFFFFF0u;
    SlotStream s;
    s.sign(12).sign(11);
    for (std::uint32_t k = 0; k < 63; ++k) s.slot(k);
    s.sign(0).sign(12).sign(0);
    rig.run_camera(s.bytes());
    EXPECT_EQ(rig.eom.count, 2);
    EXPECT_EQ(rig.count("Alloc"), 2u);
}

}  // namespace

// A timer end where the measurement is not timed (the board found its recording to bring
// ends: the start began no exposure) goes nowhere. Such a mark cuts nothing: the frames are
// those of the stream without it, whether it falls inside a frame, a word or a sub-device
// sign's number.
TEST(CameraLoop, ATimerEndTheGateIgnoresCutsNothing) {
    SlotStream s;
    s.sign(12).camera_frame(0x11, {seq(1, 8)}, 1);
    const std::size_t first = s.bytes().size();
    s.camera_frame(0x12, {seq(10, 8), seq(30, 8)}, 2);
    const std::size_t pass = s.bytes().size() - first;
    s.sign(0).sign(12).sign(2);
    const std::size_t number = s.bytes().size() - first - pass;
    s.slot(1).camera_frame(0x13, {seq(40, 8), seq(50, 8), seq(60, 8)}, 3).sign(0);
    const std::size_t rest = s.bytes().size() - first - pass - number;
    const auto run = [&s](std::vector<std::size_t> sizes, bool timer) {
        dptest::SmallRig rig;
        rig.settings.keep_open = true;
        if (timer) rig.reader.marks.push_back({3, dptest::replay_mark(StreamMark::kEnd, true)});
        rig.run_camera(s.bytes(), std::move(sizes));
        std::vector<std::vector<unsigned>> frames;
        for (const auto& f : rig.out.frames) frames.push_back(pixels_of(f));
        return std::make_pair(rig.out.calls, frames);
    };
    const auto through = run({first, pass, 1u << 20}, false);
    ASSERT_EQ(through.second.size(), 3u);
    struct Case {
        const char* where;
        std::size_t cut;  // bytes of the third read
    };
    for (const Case& c : {Case{"between a sub-device sign and its number", number},
                          Case{"inside a frame", number + rest / 2 / 4 * 4}, Case{"inside a word", number + 6}}) {
        SCOPED_TRACE(c.where);
        EXPECT_EQ(run({first, pass, c.cut, 1u << 20}, true), through);
    }
}
