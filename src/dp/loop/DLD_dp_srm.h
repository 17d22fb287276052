#pragma once
// The decoding loop of camera devices: it assembles the sensor's frames from the FPGA
// stream (frame start and its value, lines of pixel words, frame end and its value) into
// camera frame buffers, collects the blob finder's records of a frame into a blob list, and
// hands both, with two marker pixels per frame, to the pipe registry.
//
// A template over its environment, as the built-in loop:
//   Env::Output  Alloc, Push, PushDldPixel, PushCamFrame, PushCamBlobs, usedMemKb
//   Env::Eom     eom()

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "api/Log.h"
#include "cam/ICMOS.h"
#include "cam/SensorWindows.h"
#include "device/DLDCommonData.h"
#include "dp/loop/DLD_dp_block.h"
#include "dp/CameraWords.h"
#include "dp/DLD_dp_legacy.h"
#include "dp/EndRule.h"
#include "dp/SignReader.h"
#include "dp/Statistics.h"
#include "udps/CamFrameEvent.h"
#include "udps/iProcessorDataOutput.h"

namespace dp0 {

// The camera keys the loop reads once at start.
struct CameraSettings {
    int bit_transfer_mode = 8;  // "CMOS:BitTransferMode"
    unsigned crop_top = 0;      // "CMOS:CropTopMargin", negative values as 0
    unsigned crop_left = 0;     // "CMOS:CropLeftMargin", negative values as 0
};

template <class Env>
class CameraLoop {
public:
    using Output = typename Env::Output;
    using Eom = typename Env::Eom;
    using Pixel = iProcessorDataOutput::DldPixel;

    static constexpr unsigned kUsedMemEvery = 4096;  // reads between two fill-level queries
    static constexpr std::uint32_t kInitialBlobRoom = 32;
    // Sensor coordinates are 12-bit: the largest window a camera can report.
    static constexpr std::uint32_t kMaxWindow = 4096;
    // The least a frame sized by its lines grows to at a time, along each side.
    static constexpr std::uint32_t kFirstRoom = 16;

    struct Refs {
        Output& out;
        Eom& eom;
        DLDCommonData& common;
        DecodeState& state;
        iLoopHost& host;
        cam::ICMOS& cmos;
        std::function<unsigned()> used_mem_kb;  // the FPGA's memory fill level; may be empty
        std::function<IBytesProducer*()> input;
    };

    // The stream width must be 32 or 64 bits (see accepts_width).
    CameraLoop(Refs r, SmallLoopSettings s, CameraSettings c)
        : r_(std::move(r)), set_(std::move(s)), cam_(c), ws_(set_.stream_bits == 64 ? 8 : 4),
          format_(c.bit_transfer_mode > 8 ? ZT_CAM_PIXELFORMAT_16BIT : ZT_CAM_PIXELFORMAT_8BIT),
          pixel_bytes_(c.bit_transfer_mode > 8 ? 2 : 1) {}

    // Words of any other width cannot be cut into the 32-bit slots this loop examines.
    static bool accepts_width(unsigned bits) { return bits == 32 || bits == 64; }

    // The gate, for the decoding entry to carry over to the next pipeline it runs.
    dp::ExposureGate& gate() { return signs_.gate; }

    // Runs until the input reports it is closed (-10).
    void run() {
        log<Log1::Info>("data processing zero for SRM\n");
        reader_.cursor = &signs_.gate.cursor;
        frame_.reset_noimg(0, 0, format_);
        blob_room_ = kInitialBlobRoom;
        blobs_ = new_blob_buffer();
        const bool dump = set_.save_bulk && !set_.simulation;
        run_blocks(
            reader_, r_.input,
            [&] { return BlockReader::kCapacity - ws_; },
            [&](const unsigned char* bytes, std::size_t n) {
                const std::size_t whole = n / ws_ * ws_;
                if (dump && whole > dumped_) dump_bulk(set_.bulk_file, bytes + dumped_, whole - dumped_, ws_);
                if (++reads_ % kUsedMemEvery == 0) report_used_mem();
                const std::size_t used = process(whole / 4);
                // A carried blob half was dumped with this block already.
                dumped_ = whole - used;
                return used;
            },
            [&](const StreamMark& m) { take_mark(m); });
    }

    // A mark of the stream (public for the tests of the loop).
    void take_mark(const StreamMark& m) {
        marked_ = true;
        dp0::take_loop_mark(
            signs_, reader_, m, set_, r_.common.statistics, [this](const StreamMark& g) { take_gate_mark(g); },
            [this] { begin(); }, [this] { dumped_ = 0; });
    }
    void take_gate_mark(const StreamMark& m) {
        // A replay mark that finds the exposure under way joins it: its frame goes on.
        signs_.gate.take_joining(
            m, [this] { begin(); },
            [this] { exposure_end(true); },  // an exposure whose begin never came ends here too
            [this](const dp::EomReport& r) { r_.eom.eom(r); });
    }

private:
    // Decodes the slots of the block; answers the bytes consumed (a blob record whose
    // second half is not in the block yet is left for the next read). A 64-bit stream is read
    // a whole word at a time (camera_words): its halves are pixels or values, never signs.
    std::size_t process(std::size_t slots) {
        namespace cw = dp::camera_words;
        using Read = dp::SignReader::Read;
        const std::size_t step = ws_ / 4;
        const bool wide = step == 2;
        std::size_t k = 0;
        while (k + step <= slots) {
            const std::uint32_t w = reader_.slot(k);
            const std::uint32_t high = wide ? reader_.slot(k + 1) : 0xFFFFFFFFu;
            const bool sign_word = cw::is_sign(w, high);
            // Nearly every word is a pixel word of a frame under way: the reader's answer is
            // known without asking.
            if (!sign_word && signs_.plain()) {
                const std::size_t used = data_word(k, slots, w, high, wide);
                if (used == 0) return 4 * k;  // a blob record's high half comes with the next read
                k += used;
                continue;
            }
            // A stream taken up without a start mark (the loop fed directly) has its first
            // exposure under way from its start, as a start opens it: an end before any begin
            // or end of the stream's ends it.
            if (sign_word && !marked_ && signs_.is_end(w & cw::kSignIndexMask) && signs_.gate.open() &&
                !signs_.gate.in_exposure() && signs_.gate.before_first_exposure() && !signs_.takes_words_whole())
                begin();
            const Read read = signs_.read(w, sign_word ? (w & cw::kSignIndexMask) : dp::SignReader::kData, 4 * k + ws_, ws_);
            if (signs_.opens_without_begin()) begin();
            switch (read) {
            case Read::kData: {
                const std::size_t used = data_word(k, slots, w, high, wide);
                if (used == 0) return 4 * k;
                k += used;
                continue;
            }
            case Read::kRole: role(signs_.role(), w); break;
            case Read::kOpens:
                r_.cmos.GetFrameCount(frames_per_exposure_);
                begin();
                break;
            case Read::kJoins:
                r_.cmos.GetFrameCount(frames_per_exposure_);
                take_window();
                break;
            case Read::kEnds: exposure_end(); break;
            case Read::kEndsBefore:
                exposure_end();
                continue;  // the word is read again after the end
            case Read::kSign: sign(w); break;
            case Read::kNothing: break;
            }
            k += step;
        }
        return 4 * k;
    }

    // A data word at slot k: a blob record (two slots) or pixels. Answers the slots taken, 0
    // when a blob record's high half is not in the block yet.
    [[gnu::always_inline]] inline std::size_t data_word(std::size_t k, std::size_t slots, std::uint32_t w,
                                                        std::uint32_t high, bool wide) {
        if (blob_finder_ && !(blobs_between_lines_ && line_)) {
            if (!wide && k + 1 >= slots) return 0;
            blob(w | (std::uint64_t{reader_.slot(k + 1)} << 32));
            return 2;
        }
        pixels(w);
        if (wide) pixels(high);
        return wide ? 2 : 1;
    }

    void role(std::uint8_t code, std::uint32_t w) {
        if (code == kFrameStartValue) {
            frame_start_value_ = static_cast<std::uint16_t>((w & 0xFFFFu) ^ 0x8000u);
            marker(32768, frame_start_value_);
            frame_.header()->reserved0 = frame_start_value_;  // header bytes 24-25
        } else if (code == kFrameEndValue) {
            frame_end_value_ = w;
            marker(32769, w);
            if (signs_.gate.in_exposure()) complete_frame();
        }
    }

    void marker(std::int32_t x, std::uint32_t value) {
        Pixel p{};
        p.x = x;
        p.y = 32768;
        p.time = frame_counter_;
        p.count = value;
        r_.out.PushDldPixel(p);
    }

    // The signs that are this loop's own (begins, ends, blocks and sub-devices are the reader's).
    void sign(std::uint32_t w) {
        switch (w) {
        case 0xFFFFFFF6u: frame_start(); break;
        case 0xFFFFFFF7u:
            if (top_left_ > 0) {
                --top_left_;
            } else {
                // A row left without its line end would keep what the buffer held.
                if (line_) {
                    leave_line();
                    clear_rest_of_row();
                }
                ++row_;
            }
            column_ = 0;
            group_n_ = 0;
            left_left_ = cam_.crop_left;
            line_ = true;
            break;
        case 0xFFFFFFF9u:
            if (line_) leave_line();
            clear_rest_of_row();
            line_ = false;
            break;
        case 0xFFFFFFF8u:
            in_frame_ = false;
            signs_.expect(kFrameEndValue);
            break;
        case 0xFFFFFFFBu:
            // A block begins an exposure where none is under way.
            if (!signs_.gate.in_exposure()) begin();
            break;
        default: break;  // 0xFFFFFFFF among them: empty, whatever the new-signs setting says
        }
    }

    // The camera's window sizes the frames. A camera that reports none (a device without sensor,
    // every simulated one) bounds them by the largest window a driven sensor reports, so that a
    // real sensor's recording replays whole, and each frame takes the size its own lines and
    // pixels reach (grown as they come, cut to that extent when it ends): a small recording's
    // frames cost bytes, not the megabytes of that window. The frame under way keeps its buffer
    // (its size changes at the next frame start): a window read inside a frame, at a begin sign,
    // must not make it write past that buffer.
    void take_window() {
        // A reversed window of the largest coordinates: no camera reports it, and every one
        // that reports a window writes all four.
        constexpr unsigned kUnset = 0xFFFFFFFFu;
        unsigned x0 = kUnset, x1 = 0, y0 = kUnset, y1 = 0;
        r_.cmos.GetROI(x0, x1, y0, y1);
        sized_by_lines_ = x0 == kUnset && x1 == 0 && y0 == kUnset && y1 == 0;
        if (sized_by_lines_) {
            constexpr cam::ROISetting largest = cam::kLargestSensorWindow;
            x0 = largest.x_min, x1 = largest.x_max, y0 = largest.y_min, y1 = largest.y_max;
        }
        roi_x_ = x0;
        roi_y_ = y0;
        limit_width_ = window_size(x0, x1);
        limit_height_ = window_size(y0, y1);
    }

    void begin() {
        signs_.gate.exposure_opened();
        // An exposure begun without a begin sign (by a frame, a statistics block or the start
        // itself) has the camera's window too, not the largest the coordinates reach.
        take_window();
        blob_finder_ = r_.cmos.IsBlobFinderEnabled();
        blobs_between_lines_ = r_.cmos.IsBlobDataBetweenLines();
        unbinning_shift_ = static_cast<unsigned>(r_.cmos.GetUnbinningShift());
        r_.state.running.store(true);
        frame_counter_ = 0;
        r_.out.Alloc();
        r_.state.events_current.store(0, std::memory_order_relaxed);
    }

    void frame_start() {
        in_frame_ = true;
        if (!signs_.gate.in_exposure()) begin();
        // A frame sized by its lines starts at the size the last one reached.
        width_ = sized_by_lines_ ? std::min(width_, limit_width_) : limit_width_;
        height_ = sized_by_lines_ ? std::min(height_, limit_height_) : limit_height_;
        frame_begun_ = true;
        if (blob_finder_ && !blobs_between_lines_) {
            frame_.reset_noimg(width_, height_, format_);
            pix_ = nullptr;
        } else {
            frame_.reset(width_, height_, format_);
            pix_ = frame_.data();
        }
        reached_width_ = reached_height_ = 0;
        line_ = true;
        column_ = 0;
        row_ = 0;
        group_n_ = 0;
        top_left_ = cam_.crop_top;
        left_left_ = cam_.crop_left;
        signs_.expect(kFrameStartValue);
    }

    [[gnu::always_inline]] inline void pixels(std::uint32_t w) {
        if (!in_frame_ || !line_ || top_left_ > 0) return;
        if (cam_.bit_transfer_mode == 12) {
            group_[group_n_++] = w;
            if (group_n_ < 3) return;
            group_n_ = 0;
            const std::uint32_t w0 = group_[0], w1 = group_[1], w2 = group_[2];
            const std::uint32_t p[8] = {w0 & 0xFFFu,
                                        (w0 >> 12) & 0xFFFu,
                                        (w0 >> 24) | ((w1 & 0xFu) << 8),
                                        (w1 >> 4) & 0xFFFu,
                                        (w1 >> 16) & 0xFFFu,
                                        (w1 >> 28) | ((w2 & 0xFFu) << 4),
                                        (w2 >> 8) & 0xFFFu,
                                        w2 >> 20};
            if (whole_run(8)) {
                std::uint16_t v16[8];
                for (unsigned i = 0; i < 8; ++i) v16[i] = static_cast<std::uint16_t>(p[i]);
                // (pixels above 8 bits take two bytes)
                std::memcpy(pix_ + 2 * (std::size_t{row_} * width_ + column_), v16, sizeof v16);
                ran(8);
                return;
            }
            for (std::uint32_t v : p)
                if (!put(v)) return;
            return;
        }
        if (whole_run(4)) {
            std::uint8_t* at = pix_ + pixel_bytes_ * (std::size_t{row_} * width_ + column_);
            if (pixel_bytes_ == 1) {
                std::memcpy(at, &w, 4);  // byte 0 first, as the pixels come (little-endian)
            } else {
                std::uint16_t v16[4];
                for (unsigned b = 0; b < 4; ++b) v16[b] = static_cast<std::uint16_t>(w >> (8 * b) & 0xFFu);
                std::memcpy(at, v16, sizeof v16);
            }
            ran(4);
            return;
        }
        for (unsigned b = 0; b < 4; ++b, w >>= 8)
            if (!put(w & 0xFFu)) return;
    }

    // Whether the word's n pixels all land in the buffer's current row, none cropped: they are
    // written at once (nearly every word of a frame), else one by one (put).
    bool whole_run(std::uint32_t n) const {
        return left_left_ == 0 && pix_ != nullptr && row_ < height_ && column_ + n <= width_;
    }

    void ran(std::uint32_t n) {
        column_ += n;
        DecodeState::bump(r_.state.events_current, static_cast<std::int32_t>(n));
    }

    // One pixel in turn; false when its position is outside the frame. The step of every pixel:
    // a position inside the buffer is all it asks (a frame sized by its lines grows elsewhere).
    [[gnu::always_inline]] inline bool put(std::uint32_t v) {
        if (left_left_ > 0) {
            --left_left_;
            return true;
        }
        if (row_ >= height_ || column_ >= width_) [[unlikely]] {
            if (!make_room()) return false;
        }
        if (pix_) {
            const std::size_t at = std::size_t{row_} * width_ + column_;
            if (pixel_bytes_ == 2) {
                const std::uint16_t v16 = static_cast<std::uint16_t>(v);
                std::memcpy(pix_ + 2 * at, &v16, 2);
            } else {
                pix_[at] = static_cast<std::uint8_t>(v);
            }
        }
        ++column_;
        DecodeState::bump(r_.state.events_current);
        return true;
    }

    // A pixel beyond the buffer: inside the window only for a frame sized by its lines, which
    // grows to take it (once a doubling, so rarely); any other frame drops it.
    [[gnu::noinline]] bool make_room() {
        if (!sized_by_lines_ || row_ >= limit_height_ || column_ >= limit_width_) return false;
        if (pix_) grow();
        return true;
    }

    void reach(std::uint32_t column, std::uint32_t row) {
        if (column >= reached_width_) reached_width_ = column + 1;
        if (row >= reached_height_) reached_height_ = row + 1;
    }

    // The row under way is left (a line start or end, or the frame's end): the extent a frame
    // sized by its lines reached is noted once a line, not once a pixel.
    void leave_line() {
        if (pix_ && column_ > 0) reach(column_ - 1, row_);
    }

    // A frame sized by its lines: room for the pixel at the position, at least doubling the
    // side it outgrows, so that a large first frame is copied a few times, not once a row.
    void grow() {
        std::uint32_t w = width_, h = height_;
        if (column_ >= w) w = std::min(limit_width_, std::max({column_ + 1, 2 * w, kFirstRoom}));
        if (row_ >= h) h = std::min(limit_height_, std::max({row_ + 1, 2 * h, kFirstRoom}));
        relayout(w, h);
    }

    // The frame under way into a buffer of w x h: the pixels it holds keep their place; every
    // other pixel of the new buffer is 0. The rows before the current one are whole (each row
    // left was cleared to the end); the current one holds its pixels up to the column, or is
    // whole once its line ended; those after it hold nothing yet.
    void relayout(std::uint32_t w, std::uint32_t h) {
        udps::CamFrameEvent next;
        next.reset(w, h, format_);
        next.header()->reserved0 = frame_.header()->reserved0;
        std::uint8_t* to = next.data();
        const std::uint32_t current = line_ ? std::min(column_, width_) : width_;
        for (std::uint32_t row = 0; row < h; ++row) {
            std::size_t kept = 0;
            if (row < height_ && row <= row_) kept = std::min(row < row_ ? width_ : current, w);
            std::uint8_t* line = to + std::size_t{row} * w * pixel_bytes_;
            if (kept > 0) std::memcpy(line, pix_ + std::size_t{row} * width_ * pixel_bytes_, kept * pixel_bytes_);
            std::memset(line + kept * pixel_bytes_, 0, (w - kept) * pixel_bytes_);
        }
        frame_ = std::move(next);
        pix_ = frame_.data();
        width_ = w;
        height_ = h;
    }

    void blob(std::uint64_t record) {
        const std::uint32_t x = static_cast<std::uint32_t>(record & 0x7FFu);
        if (x < cam_.crop_left || x >= limit_width_ || top_left_ > 0) return;
        column_ = x;
        // The list never holds more blobs than the frame can have pixels.
        if (std::uint64_t{blob_count_} >= std::uint64_t{limit_width_} * limit_height_) return;
        if (!pix_) reach(x - cam_.crop_left, row_);
        if (blob_count_ >= blob_room_) grow_blobs();
        const float bx = static_cast<float>(x - cam_.crop_left) +
                         static_cast<float>(r_.cmos.GetBlobFineOffsetF(static_cast<unsigned>((record >> 11) & 0xFFFFFFu)));
        const float by = static_cast<float>(row_) +
                         static_cast<float>(r_.cmos.GetBlobFineOffsetF(static_cast<unsigned>((record >> 35) & 0xFFFFFFu)));
        auto* cell = reinterpret_cast<unsigned char*>(&blobs_[1 + blob_count_]);
        std::memcpy(cell, &bx, 4);
        std::memcpy(cell + 4, &by, 4);
        ++blob_count_;
    }

    std::shared_ptr<std::uint64_t[]> new_blob_buffer() const {
        return std::shared_ptr<std::uint64_t[]>(new std::uint64_t[std::size_t{blob_room_} + 1]);
    }

    void grow_blobs() {
        const std::uint32_t old_room = blob_room_;
        blob_room_ = old_room * 2;
        auto grown = new_blob_buffer();
        std::memcpy(grown.get(), blobs_.get(), (std::size_t{old_room} + 1) * sizeof(std::uint64_t));
        blobs_ = std::move(grown);
    }

    void complete_frame() {
        if (line_) leave_line();
        if (sized_by_lines_ && frame_begun_) {
            // The frame is what its lines and pixels reached (its buffer holds all of it, every
            // other pixel 0), and the next one likely the same.
            if (!pix_) {
                frame_.header()->width = static_cast<std::uint16_t>(reached_width_);
                frame_.header()->height = static_cast<std::uint16_t>(reached_height_);
            } else if (reached_width_ != width_ || reached_height_ != height_) {
                relayout(reached_width_, reached_height_);
            } else {
                clear_rest_of_frame();
            }
            width_ = reached_width_;
            height_ = reached_height_;
        } else if (pix_) {
            clear_rest_of_frame();
        }
        udps::CamFrameHeader* h = frame_.header();
        h->frame_number = frame_counter_;
        h->frame_tag = frame_end_value_;
        h->window_x = static_cast<std::uint16_t>(roi_x_);
        h->window_y = static_cast<std::uint16_t>(roi_y_);
        if (frames_per_exposure_ == frame_counter_ + 1) h->flags |= udps::CamFrameEvent::flag_last;
        r_.out.PushCamFrame(frame_);
        // The registry holds the frame now; a stray frame end or line end must not write
        // into it, so the loop goes on with a frame of its own: of no pixels, and its header
        // says so (a frame end with no frame begun hands it over as it is).
        frame_.reset_noimg(0, 0, format_);
        pix_ = nullptr;
        frame_begun_ = false;

        DecodeState::bump(r_.state.events_current, static_cast<std::int32_t>(blob_count_));
        if (blob_count_ > 0) {
            const std::uint64_t header = std::uint64_t{udps::CamBlobs::default_pairs_offset} |
                                         (std::uint64_t{blob_count_} << 32);
            blobs_[0] = header;
            r_.out.PushCamBlobs(udps::CamBlobs(std::move(blobs_), std::size_t{blob_count_} + 1), unbinning_shift_);
            blobs_ = new_blob_buffer();
            blob_count_ = 0;
        } else {
            r_.out.PushCamBlobs(udps::CamBlobs{}, unbinning_shift_);
        }
        ++frame_counter_;
    }

    void clear_rest_of_row() {
        if (pix_ && column_ < width_ && row_ < height_)
            std::memset(pix_ + (std::size_t{row_} * width_ + column_) * pixel_bytes_, 0,
                        std::size_t{width_ - column_} * pixel_bytes_);
    }

    // The frame size along one axis of the camera's window. A reversed window has no pixels,
    // and none is wider than the sensor coordinates reach: the camera's report sizes a buffer.
    static std::uint32_t window_size(unsigned first, unsigned last) {
        if (last < first) return 0;
        return std::min<std::uint32_t>(last - first + 1u, kMaxWindow);
    }

    // Everything after the last written pixel, so that no row the stream left out (and no
    // rest of an unfinished row) reaches the user uncleared.
    void clear_rest_of_frame() {
        const std::size_t total = std::size_t{width_} * height_;
        std::size_t from = total;
        if (row_ < height_) from = std::size_t{row_} * width_ + std::min(column_, width_);
        if (from < total) std::memset(pix_ + from * pixel_bytes_, 0, (total - from) * pixel_bytes_);
    }

    // The exposure under way ends; `forced` (a mark's end) ends one whose begin never came too,
    // after a start also where the gate waits for the stream's next begin.
    void exposure_end(bool forced = false) {
        if (!signs_.gate.in_exposure()) {
            if (!forced) return;
            begin();
        }
        if (set_.index <= stats::kMaxDeviceIndex)
            stats::words(r_.common.statistics)[136 + set_.index] =
                static_cast<std::uint32_t>(r_.state.events_current.load(std::memory_order_relaxed));
        r_.state.running.store(false);
        if (set_.keep_open) r_.host.enable_stop_inputs(false);
        r_.state.events_last.store(r_.state.events_current.load());
        r_.state.events_current.store(0);
        r_.state.ended.store(true);
        r_.out.Push();
        r_.eom.eom(signs_.gate.report());
        signs_.gate.exposure_done();
        if (!forced && signs_.opens_without_begin()) begin();
    }

    void report_used_mem() {
        if (!r_.used_mem_kb) return;
        const unsigned kb = r_.used_mem_kb();
        if (kb == last_used_kb_) return;
        last_used_kb_ = kb;
        r_.out.usedMemKb(kb);
    }

    Refs r_;
    SmallLoopSettings set_;
    CameraSettings cam_;
    const unsigned ws_;
    const zt_cam_pixelformat_t format_;
    const unsigned pixel_bytes_;
    BlockReader reader_;
    std::size_t dumped_ = 0;  // bytes at the block's start that were dumped already
    bool marked_ = false;     // a mark of the stream was taken (a device's stream begins with one)
    unsigned reads_ = 0;
    unsigned last_used_kb_ = 0;

    // frame geometry
    std::uint32_t roi_x_ = 0, roi_y_ = 0;
    // The frame buffer's size, and the most a frame may take (the camera's window).
    std::uint32_t width_ = 0, height_ = 0;
    std::uint32_t limit_width_ = kMaxWindow, limit_height_ = kMaxWindow;
    // A camera without window: each frame is sized by the extent its pixels reach (blob
    // records, in a frame without pixels).
    bool sized_by_lines_ = false;
    std::uint32_t reached_width_ = 0, reached_height_ = 0;
    std::uint32_t column_ = 0, row_ = 0;
    std::uint32_t frame_counter_ = 0;
    unsigned frames_per_exposure_ = 1;
    udps::CamFrameEvent frame_;
    std::uint8_t* pix_ = nullptr;
    std::uint16_t frame_start_value_ = 0;
    std::uint32_t frame_end_value_ = 0;
    std::uint32_t top_left_ = 0, left_left_ = 0;

    // Only 0x...F0 ends a camera exposure, as in the chain's camera table (camera_words).
    dp::SignReader signs_{dp::ExposureGate{dp::ExposureGate::Opening::kAfterEnds, set_.subdevice_mask},
                          dp::end_signs(dp::EndRule{dp::EndRule::Reading::kCameraLoop, set_.new_signs}), true,
                          set_.subdevice_mask};
    // The roles the frame signs give the next word.
    static constexpr std::uint8_t kFrameStartValue = 3, kFrameEndValue = 4;
    bool blob_finder_ = false;
    bool blobs_between_lines_ = false;
    unsigned unbinning_shift_ = 0;
    // A frame and a line under way: the gate knows exposures, not frames, and whether its
    // exposure is under way decides only whether a frame's end hands it over.
    bool in_frame_ = false;
    // A frame began since the last was handed over (a frame end without one hands over a
    // header alone).
    bool frame_begun_ = false;
    bool line_ = false;
    std::uint32_t group_[3] = {};
    unsigned group_n_ = 0;

    std::shared_ptr<std::uint64_t[]> blobs_;
    std::uint32_t blob_room_ = kInitialBlobRoom;
    std::uint32_t blob_count_ = 0;
};

}  // namespace dp0
