// Camera frame and blob records and their pipes: queues of shared buffers read one by one.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/cam_events.h"
#include "udps/BufferPipe.h"
#include "udps/CamPipes.h"
#include "support/wait.h"

TEST(CamFrame, SizesAndHeader) {
    struct Row {
        unsigned w, h;
        zt_cam_pixelformat_t format;
        bool image;
        size_t bytes;
    };
    // The size is the 32-byte header plus the pixels, rounded up to a multiple of 8: 4 * 3 * 2 +
    // 32 = 56, and 3 * 3 + 32 = 41 becomes 48. Without an image the header stands alone.
    const Row rows[] = {
        {4, 3, ZT_CAM_PIXELFORMAT_16BIT, true, 56},
        {3, 3, ZT_CAM_PIXELFORMAT_8BIT, true, 48}, // 41 rounded up
        {4, 3, ZT_CAM_PIXELFORMAT_16BIT, false, 32},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " " << r.image);
        udps::CamFrameEvent f;
        EXPECT_EQ(f.data(), nullptr);
        if (r.image)
            f.reset(r.w, r.h, r.format);
        else
            f.reset_noimg(r.w, r.h, r.format);
        EXPECT_EQ(f.byte_size(), r.bytes);
        // The header is checked at raw byte offsets because the reader of a pipe gets this buffer
        // as plain memory; moving a field would break that reader.
        const auto* b = reinterpret_cast<const uint8_t*>(f.buffer());
        uint32_t u32;
        uint16_t u16;
        std::memcpy(&u32, b, 4);
        EXPECT_EQ(u32, 32u);
        std::memcpy(&u16, b + 16, 2);
        EXPECT_EQ(u16, r.w);
        std::memcpy(&u16, b + 18, 2);
        EXPECT_EQ(u16, r.h);
        EXPECT_EQ(b[26], static_cast<uint8_t>(r.format));
        EXPECT_EQ(b[27], r.image ? 1 : 0);
        // A sample of the bytes that reset has no value for: they must read zero and not show what
        // the memory held before.
        for (int i : {4, 5, 6, 7, 8, 15, 20, 23, 24, 25, 28, 31})
            EXPECT_EQ(b[i], 0) << i;
        // Without an image there is no pixel pointer, though the header still gives the width,
        // height and format.
        EXPECT_EQ(f.data(), r.image ? b + 32 : nullptr);
    }
    // A header byte of another value means 8-bit pixels.
    EXPECT_EQ(udps::CamFrameEvent::pixel_bytes(9), 1u);
    EXPECT_EQ(udps::CamFrameEvent::pixel_bytes(1), 2u);
    // Width and height keep their low 16 bits; a reset drops the share of the old buffer.
    udps::CamFrameEvent f(0x10002, 1, ZT_CAM_PIXELFORMAT_8BIT);
    // 0x10002 is 65538, and its low 16 bits are 2.
    EXPECT_EQ(f.header()->width, 2u);
    // Copying a frame event shares its buffer. The reset below must therefore take a new buffer,
    // or it would change the header that this copy still sees.
    udps::CamFrameEvent kept = f;
    f.reset(1, 1, ZT_CAM_PIXELFORMAT_8BIT);
    EXPECT_NE(kept.buffer(), f.buffer());
    EXPECT_EQ(kept.header()->width, 2u);
}

namespace {

struct CamRegistry : ::testing::Test {
    BufferPipeList reg;
    // With the default timeout of 0 a read returns at once: the number of entries still queued
    // after it, or a negative code, -17 when there was nothing to read.
    int read(int id, void** buf, unsigned timeout = 0) { return reg.Pull(PipeDesc(id), buf, timeout); }
};

} // namespace

TEST_F(CamRegistry, FramesAreReadInOrderAndStayValidUntilTheNextRead) {
    const int id = reg.Add(CAM_FRAMES, nullptr);
    ASSERT_EQ(id, 0);
    // Keeping a handle to each frame keeps its buffer allocated, so the pointer comparison below
    // cannot match a reused address.
    std::vector<udps::CamFrameEvent> pushed;
    for (uint32_t n = 0; n < 3; ++n) {
        pushed.push_back(fake::frame(2, 1, ZT_CAM_PIXELFORMAT_8BIT, n, {n, n}));
        reg.PushCamFrame(pushed.back());
    }
    // frames reach the pipe between exposures too: begin and end do not concern it
    reg.Alloc();
    reg.Push();
    void* buf = nullptr;
    // left counts down as the frames come out in order, so 2 - left is the number of the frame
    // just read: 0, 1, 2.
    for (int left : {2, 1, 0}) {
        ASSERT_EQ(read(id, &buf), left);
        EXPECT_EQ(buf, pushed[2 - left].buffer()); // the shared buffer itself, header first
        EXPECT_EQ(static_cast<udps::CamFrameHeader*>(buf)->frame_number, uint32_t(2 - left));
    }
    EXPECT_EQ(read(id, &buf), -17);
}

TEST_F(CamRegistry, TheReadBufferIsHeldUntilTheNextRead) {
    const int id = reg.Add(CAM_FRAMES, nullptr);
    auto f = fake::frame(1, 1, ZT_CAM_PIXELFORMAT_8BIT, 0, {7});
    reg.PushCamFrame(f);
    // A second frame is needed so that a later read can succeed and take the place of the first.
    reg.PushCamFrame(fake::frame(1, 1, ZT_CAM_PIXELFORMAT_8BIT, 1, {8}));
    EXPECT_EQ(f.use_count(), 2); // the test's handle and the queued one: shared, not copied
    void* buf = nullptr;
    ASSERT_EQ(read(id, &buf), 1);
    EXPECT_EQ(f.use_count(), 2); // now the handed-out handle
    // The pixels start right after the 32-byte header, so byte 32 is the first one.
    EXPECT_EQ(static_cast<uint8_t*>(buf)[32], 7);
    ASSERT_EQ(read(id, &buf), 0);
    EXPECT_EQ(f.use_count(), 1); // dropped at the next read
    // Queued but not read this time, which raises the count to 2 again: closing the pipe has to
    // let go of its queued handles too.
    reg.PushCamFrame(f);
    reg.Remove(PipeDesc(id));
    EXPECT_EQ(f.use_count(), 1); // and at the close
}

TEST_F(CamRegistry, BlobListsIncludingEmptyOnes) {
    const int frames = reg.Add(CAM_FRAMES, nullptr);
    const int blobs = reg.Add(CAM_BLOBS, nullptr);
    auto list = fake::blobs({{1.5f, 2.25f}});
    reg.PushCamBlobs(list, 3);
    // An empty list still takes a place in the queue, so a reader can keep its count of frames.
    reg.PushCamBlobs(udps::CamBlobs{}, 3); // a frame without blobs
    void* buf = nullptr;
    ASSERT_EQ(read(blobs, &buf), 1);
    EXPECT_EQ(buf, list.buffer());
    ASSERT_EQ(read(blobs, &buf), 0);
    // A null buffer with a return value of 0 is a successful read of an empty list. Only a
    // negative return value means that nothing was read.
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(read(frames, &buf), -17); // blobs are not frames
    EXPECT_EQ(list.pair_count(), 1u);
    float x, y;
    list.pair(0, x, y);
    EXPECT_EQ(x, 1.5f);
    EXPECT_EQ(y, 2.25f);
}

// The id of a closed camera pipe is free for the next one, while frame pipe 0 keeps its own.
TEST_F(CamRegistry, ReopeningGivesTheSameId) {
    EXPECT_EQ(reg.Add(CAM_FRAMES, nullptr), 0);
    EXPECT_EQ(reg.Add(CAM_BLOBS, nullptr), 1);
    reg.Remove(PipeDesc(1));
    EXPECT_EQ(reg.Add(CAM_BLOBS, nullptr), 1);
}

TEST(CamRegistryThreads, CloseWakesAWaitingRead) {
    for (zt_pipe_type_t kind : {CAM_FRAMES, CAM_BLOBS}) {
        SCOPED_TRACE(kind);
        BufferPipeList reg;
        const int id = reg.Add(kind, nullptr);
        std::promise<void> started;
        auto reader = std::async(std::launch::async, [&] {
            void* buf = nullptr;
            started.set_value();
            return reg.Pull(PipeDesc(id), &buf, testwait::kHangMs);
        });
        started.get_future().wait(); // before or during the wait: -10 either way
        reg.Remove(PipeDesc(id));
        // Checked before get(), which would block without a limit if the reader were stuck.
        ASSERT_EQ(reader.wait_for(testwait::kHang), std::future_status::ready);
        EXPECT_EQ(reader.get(), -10);
    }
}

TEST(CamRegistryThreads, FramesPushedWhileAReaderWaits) {
    BufferPipeList reg;
    const int id = reg.Add(CAM_FRAMES, nullptr);
    auto reader = std::async(std::launch::async, [&] {
        void* buf = nullptr;
        uint32_t sum = 0;
        for (int i = 0; i < 100; ++i) {
            // An error ends the reader with a value that the sum of 100 frame numbers cannot
            // reach, so the final check fails.
            if (reg.Pull(PipeDesc(id), &buf, testwait::kHangMs) < 0)
                return uint32_t(0xFFFFFFFF);
            // The number is read before the next Pull, which lets go of this buffer.
            sum += static_cast<udps::CamFrameHeader*>(buf)->frame_number;
        }
        return sum;
    });
    for (uint32_t n = 0; n < 100; ++n)
        reg.PushCamFrame(fake::frame(2, 2, ZT_CAM_PIXELFORMAT_16BIT, n, {1, 2, 3, 4}));
    ASSERT_EQ(reader.wait_for(testwait::kHang), std::future_status::ready);
    // 0 + 1 + ... + 99 = 4950. A lost or repeated frame would normally change the sum, but a
    // change of order would not.
    EXPECT_EQ(reader.get(), 4950u);
}
