// Camera and counter streams as a user's program meets them: a simulated camera (or counter)
// device replays a hand-written word file through each decoding pipeline, and the measurement
// must complete with exactly its own exposures, and (built-in loop) its camera frames as the
// stream carries them. A stream the decoding misreads shows as a frame that is lost, cut short
// or filled with a value word, or as an exposure that lands in the wrong measurement.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/EndingMutex.h"
#include "support/capi_device.h"
#include "support/capture.h"
#include "support/stream_gen.h"
#include "udps/CamFrameEvent.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

constexpr int kTimeOut = -17;
constexpr int kQuietMs = 300;
constexpr int kLongMeasurementMs = 3600000;  // the stream's own ends finish it

// A frame as the camera-frame pipe hands it over: its header and its first row.
struct Frame {
    std::uint32_t number = 0;
    std::uint64_t tag = 0;
    std::uint16_t start_value = 0;
    std::vector<unsigned> row0;  // the first 16 pixels of row 0
};

// One simulated device of a board of 32-bit words over `words`, with a statistics pipe (one
// buffer per exposure), a camera-frame pipe and callbacks that note each exposure's begin and end.
class Device {
public:
    Device(const std::string& det_type, int dp_type, int iterations, const std::string& words,
           const std::string& tdc_lines = "", const std::string& more = "") {
        dir.write("sim.txt", words);
        dir.write("device.ini", "[device]\ndev_count=1\ndev_class=0\ndet_type=" + det_type +
                                    "\n[control]\nSimulation=YES\nReaderPipeSize=1048576\ndpType=" +
                                    std::to_string(dp_type) + "\niterations=" + std::to_string(iterations) +
                                    "\n[TDC]\nSimulationDataFile=" + dir.file("sim.txt") + "\n" + tdc_lines + more);
        handle = std::make_unique<Handle>(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
    }
    int dd() const { return handle->dd; }

    void open_pipes() {
        zt_pipe_statistics_params_t p{};
        statistics = zt_pipe_open2(dd(), STATISTICS, &p);
        frames = zt_pipe_open2(dd(), CAM_FRAMES, nullptr);
        const zt_pipe_callback_params_t c{&callbacks};
        EXPECT_GE(statistics, 0);
        EXPECT_GE(frames, 0);
        EXPECT_GE(zt_pipe_open2(dd(), USER_CALLBACKS, &c), 0);
        EXPECT_EQ(zt_tdc_set_complete_callback2(dd(), &done, &Completions::cb), 0);
    }

    // Starts a measurement and waits for its completion; answers its reason (0: none came).
    int measure() {
        const std::size_t before = done.get().size();
        EXPECT_EQ(zt_tdc_start_measure2(dd(), kLongMeasurementMs), 0);
        if (!done.wait_for(before + 1)) return 0;
        return done.get()[before];
    }

    // Buffers of `pipe` handed over until none comes for a while.
    int buffers_until_quiet(int pipe) {
        int n = 0;
        void* buf = nullptr;
        for (int rc; (rc = zt_pipe_read2(dd(), pipe, &buf, kQuietMs)) != kTimeOut; ++n)
            if (rc < 0) return rc;
        return n;
    }

    std::vector<Frame> frames_until_quiet() {
        std::vector<Frame> got;
        void* buf = nullptr;
        for (int rc; (rc = zt_pipe_read2(dd(), frames, &buf, kQuietMs)) != kTimeOut;) {
            if (rc < 0 || buf == nullptr) break;
            const auto* h = static_cast<const udps::CamFrameHeader*>(buf);
            Frame f{h->frame_number, h->frame_tag, h->reserved0, {}};
            const auto* pixels = static_cast<const std::uint8_t*>(buf) + h->header_size;
            if ((h->flags & udps::CamFrameEvent::flag_pixels) != 0 && h->height > 0)
                for (unsigned c = 0; c < 16 && c < h->width; ++c) f.row0.push_back(pixels[c]);
            got.push_back(f);
        }
        return got;
    }

    // Every exposure begin ("SOM") and end ("EOM") the pipes were given, in order.
    std::string marks() {
        std::lock_guard<std::mutex> l(marks_lock);
        return marks_text;
    }

    TempDir dir;
    mt2::EndingMutex marks_lock;
    std::string marks_text;
    const zt_pipe_callbacks callbacks{this, [](void* d) { static_cast<Device*>(d)->mark("SOM "); },
                                      [](void* d) { static_cast<Device*>(d)->mark("EOM "); }, nullptr, nullptr,
                                      nullptr, nullptr};
    void mark(const char* m) {
        std::lock_guard<std::mutex> l(marks_lock);
        marks_text += m;
    }
    Completions done;
    int statistics = -1;
    int frames = -1;
    // Last, so that the device is released before anything its threads call back into.
    std::unique_ptr<Handle> handle;
};

constexpr std::uint32_t kBegin = 0xFFFFFFFCu, kEnd = 0xFFFFFFF0u, kFrameStart = 0xFFFFFFF6u,
                        kFrameEnd = 0xFFFFFFF8u, kLineEnd = 0xFFFFFFF9u, kStat = 0xFFFFFFFBu;

std::string hex32(const std::vector<std::uint32_t>& words) {
    streamgen::StreamBuilder s(32);
    for (std::uint32_t w : words) s.word(w);
    return s.hex_text();
}

// A statistics block one value short: its 64th value is the end sign.
std::vector<std::uint32_t> short_statistics_block() {
    std::vector<std::uint32_t> w{kStat};
    for (std::uint32_t k = 0; k < 63; ++k) w.push_back(k);
    w.push_back(kEnd);
    return w;
}

// A frame the built-in loop must hand over: its value words and the first pixels of its row 0.
struct WantFrame {
    std::uint64_t tag;
    std::vector<unsigned> row0;
    int start_value = -1;  // not checked when negative
};

struct CameraCase {
    const char* name;
    std::string words;
    std::string tdc_lines;
    int exposures;     // asked, and delivered by each measurement
    int measurements;  // run one after the other
    std::vector<WantFrame> frames;  // of the first measurement (built-in loop; the chain makes none)
};

std::vector<CameraCase> camera_cases() {
    std::vector<std::uint32_t> short_block{kBegin};
    for (std::uint32_t x : short_statistics_block()) short_block.push_back(x);
    for (std::uint32_t x : {kBegin, kFrameStart, 1u, kFrameEnd, 2u, kEnd}) short_block.push_back(x);
    constexpr std::uint64_t S = 0xFFFFFFFFFFFFFFF0ull;
    streamgen::StreamBuilder wide(64, true);
    for (std::uint64_t w : std::vector<std::uint64_t>{S | 0xC, S | 0x6, 0x1234, 0x0102030405060708ull,
                                                      0x00000005FFFFFFF8ull, S | 0x9, S | 0x8, 0xFFFFFFF0u, S})
        wide.word(w);
    return {
        // The end supplied after a statistics block one value short ends the measurement of
        // one exposure: the exposure behind it begins in no measurement (no frame and no begin
        // after the completion), and the next measurement holds one exposure too.
        {"short_statistics_block", hex32(short_block), "", 1, 2, {}},
        // 0xFFFFFFFF is empty in camera streams, with new signs and without: the exposure and
        // its frame go on to the end sign.
        {"all_ones_with_new_signs",
         hex32({kBegin, kFrameStart, 1, 0xFFFFFFFFu, 0x01020304u, kLineEnd, kFrameEnd, 2, 0xFFFFFFFFu, kEnd}),
         "NewSigns=YES\n",
         1,
         1,
         {{2, {4, 3, 2, 1}}}},
        {"all_ones_without_new_signs",
         hex32({kBegin, kFrameStart, 1, 0xFFFFFFFFu, 0x01020304u, kLineEnd, kFrameEnd, 2, 0xFFFFFFFFu, kEnd}),
         "",
         1,
         1,
         {{2, {4, 3, 2, 1}}}},
        // An end with no exposure begun ends nothing: two exposures asked are the stream's two.
        {"end_with_no_exposure_begun",
         hex32({kBegin, kFrameStart, 1, kFrameEnd, 2, kEnd, kEnd, kBegin, kFrameStart, 3, kFrameEnd, 4, kEnd}),
         "",
         2,
         1,
         {{2, {}}, {4, {}}}},
        // 64-bit words: a frame value is the whole word after its sign, and a pixel word whose
        // low half has a sign's form is pixels, as are values of the end's form.
        {"whole_64_bit_words",
         wide.hex_text(),
         "TimeTag=1\nNewSigns=YES\n",
         1,
         1,
         {{0xFFFFFFF0u, {8, 7, 6, 5, 4, 3, 2, 1, 0xF8, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0}, 0x1234 ^ 0x8000}}},
    };
}

class CapiCameraWordsThreads : public ::testing::TestWithParam<int> {};

// Each measurement completes by itself with exactly the exposures asked (each one begun and
// ended once in the pipes) and nothing after its completion; the built-in loop's frames carry
// the stream's values and pixels.
TEST_P(CapiCameraWordsThreads, EachMeasurementHoldsItsExposuresAndFrames) {
    for (const CameraCase& c : camera_cases()) {
        SCOPED_TRACE(c.name);
        Device dev("SRM", GetParam(), c.exposures, c.words, c.tdc_lines);
        ASSERT_GE(dev.dd(), 0);
        dev.open_pipes();
        std::string marks;
        for (int m = 0; m < c.measurements; ++m) {
            ASSERT_EQ(dev.measure(), 1);
            EXPECT_EQ(dev.buffers_until_quiet(dev.statistics), c.exposures);
            for (int e = 0; e < c.exposures; ++e) marks += "SOM EOM ";
            const std::vector<Frame> frames = dev.frames_until_quiet();
            EXPECT_EQ(dev.marks(), marks) << "measurement " << m + 1;
            if (m > 0 || GetParam() != 0) continue;
            ASSERT_EQ(frames.size(), c.frames.size());
            for (std::size_t k = 0; k < frames.size(); ++k) {
                const WantFrame& want = c.frames[k];
                EXPECT_EQ(frames[k].tag, want.tag);
                if (want.start_value >= 0) {
                    EXPECT_EQ(frames[k].start_value, want.start_value);
                }
                ASSERT_GE(frames[k].row0.size(), want.row0.size());
                EXPECT_EQ(std::vector<unsigned>(frames[k].row0.begin(), frames[k].row0.begin() + want.row0.size()),
                          want.row0);
            }
        }
        EXPECT_EQ(dev.handle->release(), 0);
    }
}

// A recording whose camera exposures end with 0xFFFFFFFF alone (a board's old end sign) has no
// end as a camera stream is read, with old signs or new, in either pipeline: the board's timer
// ends its exposures, and a measurement of two completes, no sooner than their time.
TEST_P(CapiCameraWordsThreads, ARecordingOfOldCameraEndsCompletesTimed) {
    constexpr int kExposures = 2, kExposureMs = 100;
    constexpr std::uint64_t S = 0xFFFFFFFFFFFFFFF0ull;
    streamgen::StreamBuilder wide(64);
    for (std::uint64_t w : std::vector<std::uint64_t>{S | 0xC, S | 0x6, 1, S | 0x8, 2, S | 0xF}) wide.word(w);
    const std::string narrow = hex32({kBegin, kFrameStart, 1, kFrameEnd, 2, 0xFFFFFFFFu});
    struct Case {
        const char* name;
        std::string words;
        std::string tdc_lines;
    };
    const Case cases[] = {
        {"no NewSigns key", narrow, ""},
        {"NewSigns=NO", narrow, "NewSigns=NO\n"},
        {"NewSigns=YES", narrow, "NewSigns=YES\n"},
        {"64-bit words, no NewSigns key", wide.hex_text(), "TimeTag=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device dev("SRM", GetParam(), kExposures, c.words, c.tdc_lines);
        ASSERT_GE(dev.dd(), 0);
        dev.open_pipes();
        const auto from = std::chrono::steady_clock::now();
        ASSERT_EQ(zt_tdc_start_measure2(dev.dd(), kExposureMs), 0);
        ASSERT_TRUE(dev.done.wait_for(1));
        const auto took = std::chrono::steady_clock::now() - from;
        EXPECT_EQ(dev.done.last(), ZT_COMPLETE_FINISHED);
        EXPECT_GE(took, std::chrono::milliseconds(kExposures * kExposureMs)) << "an exposure ended at 0xFFFFFFFF";
        EXPECT_EQ(dev.buffers_until_quiet(dev.statistics), kExposures);
        EXPECT_EQ(dev.marks(), "SOM EOM SOM EOM ");
        EXPECT_EQ(dev.handle->release(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Pipelines, CapiCameraWordsThreads, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return "dpType" + std::to_string(i.param); });

// A simulated device has a camera without sensor: it reports no window and no maximum size
// (zeros), and each of its frames is as large as its own lines and pixels reach, whether the
// exposure began with its sign or with a frame: an 8 x 2 frame is a buffer of bytes, not of the
// megabytes of a sensor's window, and a whole frame of a 1920 x 1200 sensor replays with every
// pixel in place. A line shorter than the frame's widest is padded with zeros, and frames of
// different sizes in one recording each keep their own.
TEST(CapiCameraWindowThreads, SimulatedCameraFramesHoldWhatTheirLinesReach) {
    static constexpr std::uint32_t kLineStart = 0xFFFFFFF7u, kPixels = 0x04030201u;  // four pixels, none 0
    // A frame by the pixels of each of its lines (multiples of 4); row 0 follows the frame
    // start, every line start opens the next row.
    using Lines = std::vector<unsigned>;
    const auto frame_words = [](const Lines& lines, std::uint32_t tag) {
        std::vector<std::uint32_t> w{kFrameStart, 1};
        for (std::size_t row = 0; row < lines.size(); ++row) {
            if (row > 0) w.push_back(kLineStart);
            w.insert(w.end(), lines[row] / 4, kPixels);
            w.push_back(kLineEnd);
        }
        w.insert(w.end(), {kFrameEnd, tag});
        return w;
    };
    const auto exposure = [&](const std::vector<Lines>& frames, bool begin) {
        std::vector<std::uint32_t> w;
        if (begin) w.push_back(kBegin);
        for (const Lines& f : frames) {
            const auto fw = frame_words(f, static_cast<std::uint32_t>(w.size()));
            w.insert(w.end(), fw.begin(), fw.end());
        }
        w.push_back(kEnd);
        return w;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<Lines>> exposures;  // the frames of each exposure in the file
        bool begins;
    };
    const Lines large(1200, 1920), small{8, 8};
    const std::vector<Case> cases{
        {"1920 x 1200 after its begin sign", {{large}}, true},
        {"1920 x 1200 frame first", {{large}}, false},
        {"six exposures of an 8 x 2 frame", std::vector<std::vector<Lines>>(6, {small}), true},
        {"frames of changing sizes and a short line", {{small, {4, 4, 4}, {12}, {8, 4}}, {{16, 16}, small}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> words;
        std::vector<Lines> want;
        for (const auto& e : c.exposures) {
            const auto w = exposure(e, c.begins);
            words.insert(words.end(), w.begin(), w.end());
            want.insert(want.end(), e.begin(), e.end());
        }
        Device dev("SRM", 0, static_cast<int>(c.exposures.size()), hex32(words), "NewSigns=YES\n");
        ASSERT_GE(dev.dd(), 0);
        unsigned roi[4] = {7, 7, 7, 7}, size[2] = {7, 7};
        EXPECT_EQ(zt_tdc_cam_get_roi(dev.dd(), &roi[0], &roi[1], &roi[2], &roi[3]), 0);
        EXPECT_EQ(std::vector<unsigned>(roi, roi + 4), (std::vector<unsigned>{0, 0, 0, 0}));
        EXPECT_EQ(zt_tdc_cam_get_maxsize(dev.dd(), &size[0], &size[1]), 0);
        EXPECT_EQ(std::vector<unsigned>(size, size + 2), (std::vector<unsigned>{0, 0}));
        dev.open_pipes();
        ASSERT_EQ(dev.measure(), 1);
        std::size_t got = 0;
        void* buf = nullptr;
        for (int rc; (rc = zt_pipe_read2(dev.dd(), dev.frames, &buf, kQuietMs)) != kTimeOut; ++got) {
            ASSERT_GE(rc, 0);
            ASSERT_NE(buf, nullptr);
            ASSERT_LT(got, want.size());
            const Lines& lines = want[got];
            const unsigned width = *std::max_element(lines.begin(), lines.end());
            const unsigned height = static_cast<unsigned>(lines.size());
            const auto* h = static_cast<const udps::CamFrameHeader*>(buf);
            ASSERT_EQ(h->width, width) << "frame " << got;
            ASSERT_EQ(h->height, height) << "frame " << got;
            // Every pixel of the frame at its place, zeros beside a short line.
            const auto* pixels = static_cast<const std::uint8_t*>(buf) + h->header_size;
            std::size_t misplaced = 0;
            for (unsigned row = 0; row < height; ++row)
                for (unsigned column = 0; column < width; ++column)
                    misplaced += pixels[std::size_t{row} * width + column] !=
                                 (column < lines[row] ? column % 4 + 1 : 0u);
            EXPECT_EQ(misplaced, 0u) << "frame " << got;
        }
        EXPECT_EQ(got, want.size());
        EXPECT_EQ(dev.handle->release(), 0);
    }
}

// A camera frame as the pipe hands it over, read as a user's program reads it: the header's
// size, and every pixel it says the buffer holds (a buffer that holds fewer shows under
// AddressSanitizer, and as a size without the pixels-present flag).
struct WholeFrame {
    unsigned width = 0, height = 0;
    bool pixels = false;
    std::vector<unsigned> values;  // row by row
    bool operator==(const WholeFrame&) const = default;
};

std::ostream& operator<<(std::ostream& o, const WholeFrame& f) {
    o << f.width << " x " << f.height << (f.pixels ? " {" : " without pixels {");
    for (unsigned v : f.values) o << " " << v;
    return o << " }";
}

std::vector<WholeFrame> whole_frames(Device& dev) {
    std::vector<WholeFrame> got;
    void* buf = nullptr;
    for (int rc; (rc = zt_pipe_read2(dev.dd(), dev.frames, &buf, kQuietMs)) != kTimeOut;) {
        if (rc < 0 || buf == nullptr) break;
        const auto* h = static_cast<const udps::CamFrameHeader*>(buf);
        WholeFrame f{h->width, h->height, (h->flags & udps::CamFrameEvent::flag_pixels) != 0, {}};
        if (f.pixels) {
            const auto* at = static_cast<const std::uint8_t*>(buf) + h->header_size;
            const unsigned bytes = h->pixel_format == ZT_CAM_PIXELFORMAT_16BIT ? 2 : 1;
            for (std::size_t k = 0; k < std::size_t{f.width} * f.height; ++k) {
                std::uint16_t v = at[bytes * k];
                if (bytes == 2) v = static_cast<std::uint16_t>(v | at[bytes * k + 1] << 8);
                f.values.push_back(v);
            }
        }
        got.push_back(f);
    }
    return got;
}

// Eight 12-bit pixels as the three words that carry them, the first pixel in the low bits.
std::vector<std::uint32_t> twelve_bit_words(const std::vector<unsigned>& pixels) {
    std::uint32_t w[3] = {};
    for (unsigned i = 0; i < 8; ++i)
        for (unsigned b = 0; b < 12; ++b)
            if (pixels[i] >> b & 1u) w[(12 * i + b) / 32] |= 1u << ((12 * i + b) % 32);
    return {w[0], w[1], w[2]};
}

// A word of four saturated 8-bit pixels (or of 12-bit ones) is 0xFFFFFFFF, the camera stream's
// empty word: with old signs and new it is dropped, its pixels with it, and the line's later
// pixels take their place; it ends no exposure, so each exposure's frame comes.
TEST(CapiCameraWindowThreads, AWordOfSaturatedPixelsIsDroppedAndEndsNoExposure) {
    static constexpr std::uint32_t kLineStart = 0xFFFFFFF7u, kAllOnes = 0xFFFFFFFFu;
    const std::vector<unsigned> row0_8(8, 0), row0_4(4, 0);
    const auto image = [](const std::vector<unsigned>& row0, const std::vector<unsigned>& row1) {
        std::vector<unsigned> v = row0;
        v.insert(v.end(), row1.begin(), row1.end());
        return WholeFrame{static_cast<unsigned>(row1.size()), 2, true, v};
    };
    const std::vector<unsigned> first{1, 2, 3, 4, 5, 6, 7, 8}, second{9, 10, 11, 12, 13, 14, 15, 16};
    const auto a = twelve_bit_words(first), b = twelve_bit_words(second);
    struct Case {
        const char* pixels;
        std::vector<std::uint32_t> words;
        std::string cmos;
        std::vector<WholeFrame> want;
    };
    const Case modes[] = {
        {"8-bit",
         {kBegin, kFrameStart, 1, kLineStart, 0x01010101u, kAllOnes, 0x02020202u, kLineEnd, kFrameEnd, 2, kEnd,
          kBegin, kFrameStart, 3, kLineStart, 0x03030303u, kLineEnd, kFrameEnd, 4, kEnd},
         "",
         {image(row0_8, {1, 1, 1, 1, 2, 2, 2, 2}), image(row0_4, {3, 3, 3, 3})}},
        {"12-bit",
         {kBegin, kFrameStart, 1, kLineStart, a[0], kAllOnes, a[1], a[2], kLineEnd, kFrameEnd, 2, kEnd,
          kBegin, kFrameStart, 3, kLineStart, b[0], b[1], kAllOnes, kAllOnes, b[2], kLineEnd, kFrameEnd, 4, kEnd},
         "[CMOS]\nBitTransferMode=12\n",
         {image(row0_8, first), image(row0_8, second)}},
    };
    for (const Case& m : modes)
        for (const char* signs : {"", "NewSigns=NO\n", "NewSigns=YES\n"}) {
            SCOPED_TRACE(std::string(m.pixels) + " pixels, " + (*signs ? signs : "no NewSigns key"));
            Device dev("SRM", 0, 2, hex32(m.words), signs, m.cmos);
            ASSERT_GE(dev.dd(), 0);
            dev.open_pipes();
            ASSERT_EQ(dev.measure(), 1);
            EXPECT_EQ(whole_frames(dev), m.want);
            EXPECT_EQ(dev.marks(), "SOM EOM SOM EOM ");
            EXPECT_EQ(dev.handle->release(), 0);
        }
}

// At 12 bits a word of saturated pixels the camera sends as 0xFFFFFFFF is dropped with the
// rest: the words after it are read from the bits where its pixels began, so the line's later
// pixels are not only moved but wrong. Eight pixels 0x10 .. 0x100 as their three words sent
// after such a word give those eight values, though the line sent began with the saturated ones
// and its later words hold other pixels.
TEST(CapiCameraWindowThreads, AtTwelveBitsADroppedSaturatedWordMakesTheLinesLaterPixelsWrong) {
    static constexpr std::uint32_t kLineStart = 0xFFFFFFF7u, kAllOnes = 0xFFFFFFFFu;
    const std::vector<std::uint32_t> words{kBegin, kFrameStart, 1, kLineStart, kAllOnes, 0x30020010u, 0x00500400u,
                                           0x10010010u, 0x00100100u, 0x01001001u, kLineEnd, kFrameEnd, 2, kEnd};
    Device dev("SRM", 0, 1, hex32(words), "NewSigns=YES\n", "[CMOS]\nBitTransferMode=12\n");
    ASSERT_GE(dev.dd(), 0);
    dev.open_pipes();
    ASSERT_EQ(dev.measure(), 1);
    const std::vector<WholeFrame> got = whole_frames(dev);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_GE(got[0].values.size(), 8u);
    const std::vector<unsigned> row(got[0].values.end() - got[0].width, got[0].values.end());
    EXPECT_EQ(std::vector<unsigned>(row.begin(), row.begin() + 8),
              (std::vector<unsigned>{0x10, 0x20, 0x30, 0x40, 0x50, 0x100, 0x100, 0x100}))
        << got[0];
    EXPECT_EQ(dev.handle->release(), 0);
}

// A frame end with no frame begun hands over a buffer of the header alone, and its header says
// so: 0 x 0, whatever size the last frame had (a reader that trusts the size would read past
// the buffer). Every frame's size is what its buffer holds.
TEST(CapiCameraWindowThreads, AFrameEndWithNoFrameBegunHoldsNoPixelsAndSaysSo) {
    static constexpr std::uint32_t kLineStart = 0xFFFFFFF7u;
    struct Case {
        const char* name;
        std::vector<std::uint32_t> words;
        std::vector<WholeFrame> want;
    };
    const WholeFrame none{0, 0, false, {}};
    const Case cases[] = {
        {"after a frame", {kBegin, kFrameStart, 1, 0x01020304u, kLineEnd, kFrameEnd, 2, kFrameEnd, 3, kEnd},
         {{4, 1, true, {4, 3, 2, 1}}, none}},
        {"two after a frame of two lines",
         {kBegin, kFrameStart, 1, 0x01020304u, kLineStart, 0x05060708u, 0x090A0B0Cu, kLineEnd, kFrameEnd, 2,
          kFrameEnd, 3, kFrameEnd, 4, kEnd},
         {{8, 2, true, {4, 3, 2, 1, 0, 0, 0, 0, 8, 7, 6, 5, 12, 11, 10, 9}}, none, none}},
        {"before any frame", {kBegin, kFrameEnd, 1, kFrameStart, 2, 0x01020304u, kFrameEnd, 3, kEnd},
         {none, {4, 1, true, {4, 3, 2, 1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device dev("SRM", 0, 1, hex32(c.words), "NewSigns=YES\n");
        ASSERT_GE(dev.dd(), 0);
        dev.open_pipes();
        ASSERT_EQ(dev.measure(), 1);
        EXPECT_EQ(whole_frames(dev), c.want);
        EXPECT_EQ(dev.handle->release(), 0);
    }
}

// A frame cut by its exposure's end: its frame-end marker pixel (x 32769) comes while no
// exposure is under way and belongs to none, so the next exposure's image holds nothing of it.
// Exposure 1's image holds its frame-start marker (x 32768, the value 1 ^ 0x8000).
TEST(CapiCameraWindowThreads, AMarkerBetweenExposuresReachesNoImage) {
    const std::vector<std::uint32_t> words{kBegin, kFrameStart, 1, kEnd, kFrameEnd, 2, kBegin, kEnd};
    Device dev("SRM", 0, 2, hex32(words), "NewSigns=YES\n");
    ASSERT_GE(dev.dd(), 0);
    zt_pipe_dld_image_xy_params_t p{};
    p.bitsize = BS32;
    p.channel = -1;
    p.binning = {1, 1, 1};
    p.roi.offset = {32768, 32768, 0};
    p.roi.size = {2, 1, 16};
    const int image = zt_pipe_open2(dev.dd(), DLD_IMAGE_XY, &p);
    ASSERT_GE(image, 0);
    dev.open_pipes();
    ASSERT_EQ(dev.measure(), 1);
    std::vector<std::vector<std::uint32_t>> images;
    void* buf = nullptr;
    for (int rc; (rc = zt_pipe_read2(dev.dd(), image, &buf, kQuietMs)) != kTimeOut;) {
        ASSERT_GE(rc, 0);
        ASSERT_NE(buf, nullptr);
        const auto* e = static_cast<const std::uint32_t*>(buf);
        images.emplace_back(e, e + 2);
    }
    EXPECT_EQ(images, (std::vector<std::vector<std::uint32_t>>{{0x8001u, 0}, {0, 0}}));
    EXPECT_EQ(dev.handle->release(), 0);
}

// The counter loop: a statistics block one value short keeps the next exposure's begin, with or
// without new signs, so each exposure's histogram holds its own counts.
TEST(CapiCounterWordsThreads, ShortStatisticsBlockKeepsTheNextExposure) {
    std::vector<std::uint32_t> w{kBegin, 0x00000002u};  // two counts in bin 0 of bin position 1
    for (std::uint32_t x : short_statistics_block()) w.push_back(x);
    for (std::uint32_t x : {kBegin, 0x00000010u, kEnd}) w.push_back(x);  // one count in bin 1
    for (const char* signs : {"NewSigns=NO\n", "NewSigns=YES\n"}) {
        SCOPED_TRACE(signs);
        Device dev("COUNTER1", 0, 2, hex32(w), signs, "[Counter1]\nProtocol=0\n");
        ASSERT_GE(dev.dd(), 0);
        constexpr unsigned kBins = 64;
        const int histogram = capitest::histogram_pipe(dev.dd(), kBins);
        ASSERT_GE(histogram, 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(dev.dd(), &dev.done, &Completions::cb), 0);
        ASSERT_EQ(dev.measure(), 1);
        std::vector<std::map<unsigned, std::uint32_t>> exposures;
        void* buf = nullptr;
        while (zt_pipe_read2(dev.dd(), histogram, &buf, kQuietMs) >= 0 && buf != nullptr) {
            const auto* bins = static_cast<const std::uint32_t*>(buf);
            std::map<unsigned, std::uint32_t> got;
            for (unsigned t = 0; t < kBins; ++t)
                if (bins[t]) got[t] = bins[t];
            exposures.push_back(got);
        }
        EXPECT_EQ(exposures, (std::vector<std::map<unsigned, std::uint32_t>>{{{8, 2}}, {{9, 1}}}));
        EXPECT_EQ(dev.handle->release(), 0);
    }
}

}  // namespace

namespace {

// The counter loop: counts before the stream's first exposure (before its first begin, or in a
// stream without begin signs) go into that exposure, whose buffers are taken at the start: none
// reaches a callback before the exposure's start_of_measure, beyond the registry's cache too.
TEST(CapiCounterWordsThreads, CountsBeforeTheFirstExposureComeInsideIt) {
    struct Order {
        mt2::EndingMutex m;
        std::vector<char> calls;  // 'S' start_of_measure, 'E' end_of_measure, 'T' an event
        void note(char c) {
            std::lock_guard<std::mutex> l(m);
            calls.push_back(c);
        }
    };
    constexpr std::uint32_t kCountsBefore = 600;  // past the registry's cache of events
    struct Case {
        const char* name;
        std::vector<std::uint32_t> words;
    };
    std::vector<std::uint32_t> before_begin(kCountsBefore, 0x00000001u);
    before_begin.insert(before_begin.end(), {kBegin, 0x00000001u, kEnd});
    std::vector<std::uint32_t> no_begins(kCountsBefore, 0x00000001u);
    no_begins.push_back(0xFFFFFFFBu);
    for (std::uint32_t k = 0; k < 64; ++k) no_begins.push_back(k);
    no_begins.push_back(kEnd);
    for (const Case& c : {Case{"counts before the first begin", before_begin},
                          Case{"a stream without begin signs", no_begins}}) {
        SCOPED_TRACE(c.name);
        Order order;
        Completions done;
        Device dev("COUNTER1", 0, 1, hex32(c.words), "NewSigns=YES\n", "[Counter1]\nProtocol=0\n");
        ASSERT_GE(dev.dd(), 0);
        zt_pipe_callbacks cbs{};
        cbs.priv = &order;
        cbs.start_of_measure = [](void* p) { static_cast<Order*>(p)->note('S'); };
        cbs.end_of_measure = [](void* p) { static_cast<Order*>(p)->note('E'); };
        cbs.tdc_event = [](void* p, const zt_tdc_event_t*, std::uint64_t n) {
            for (std::uint64_t i = 0; i < n; ++i) static_cast<Order*>(p)->note('T');
        };
        const zt_pipe_callback_params_t params{&cbs};
        ASSERT_GE(zt_pipe_open2(dev.dd(), USER_CALLBACKS, &params), 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(dev.dd(), &done, &Completions::cb), 0);
        ASSERT_EQ(zt_tdc_start_measure2(dev.dd(), kLongMeasurementMs), 0);
        ASSERT_TRUE(done.wait_for(1));
        EXPECT_EQ(dev.handle->release(), 0);
        std::lock_guard<std::mutex> l(order.m);
        ASSERT_FALSE(order.calls.empty());
        EXPECT_EQ(order.calls.front(), 'S');
        EXPECT_EQ(order.calls.back(), 'E');
        EXPECT_EQ(std::count(order.calls.begin(), order.calls.end(), 'S'), 1);
        EXPECT_GE(std::count(order.calls.begin(), order.calls.end(), 'T'), kCountsBefore);
    }
}

}  // namespace
