// Opening pipes of every kind on the registry: refusals with their codes and texts, and for the
// accepted records the buffer's size and layout, shown by events landing at known elements.
#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "support/pipe_events.h"
#include "api/Exception.h"
#include "udps/BufferPipe.h"

using namespace pipe_events;

using DldEvent = iProcessorDataOutput::DldEvent;
using TdcEvent = iProcessorDataOutput::TdcEvent;

namespace {

// Records of every kind in one place, so that a table row can change the field it is about.
struct Records {
    zt_pipe_tdc_histo_params_t tdc{};
    zt_pipe_dld_image_xy_params_t dld{};
    zt_pipe_dld_image_xy_ext_t ext{};
    zt_pipe_dld_image_xy_ext_params_t xyext{};
    zt_pipe_statistics_params_t stat{};
    zt_pipe_callbacks callbacks{};
    zt_pipe_callback_params_t cb{};
    zt_pipe_buf_callbacks_params_t buf{};
    zt_pipe_used_mem_callbacks_params_t mem{};

    static void data_fn(void*, const zt_pipe_buf_callback_data_t*) {}

    Records() {
        tdc.bitsize = BS32;
        tdc.channel = 0xFFFFFFFFu;
        tdc.size = 16;
        dld.bitsize = BS32;
        dld.channel = -1;
        dld.binning = {1, 1, 1};
        dld.roi.size = {4, 3, 5};
        std::memcpy(&xyext, &dld, sizeof dld);
        xyext.ext = &ext;
        ext.source = 2;
        cb.callbacks = &callbacks;
        buf.data = data_fn;
    }
    const void* for_kind(int kind) {
        switch (kind) {
        case TDC_HISTO:
        case TDC_HISTO_TIMESTAMP: return &tdc;
        case DLD_IMAGE_XY_EXT: std::memcpy(&xyext, &dld, sizeof dld); return &xyext;
        case STATISTICS: return &stat;
        case USER_CALLBACKS: return &cb;
        case BUFFERED_DATA_CALLBACKS: return &buf;
        case USED_MEM_CALLBACKS: return &mem;
        case CAM_FRAMES:
        case CAM_BLOBS: return nullptr;
        default: return &dld;
        }
    }
};

constexpr const char* kNull = "src/BufferPipe: pipe parameter record is null";
constexpr const char* kZeroBin = "src/BufferPipe: image binning must not be 0";
constexpr const char* kPlane = "src/BufferPipe: image x*y size too large";
constexpr const char* kTooLarge = "src/BufferPipe: buffer size too large";

} // namespace

// Every refusal: its code, its text, and nothing consumed (the next open still gets id 0).
TEST(PipeOpen, RefusalTable) {
    struct Row {
        const char* name;
        int kind;
        std::function<void(Records&)> change;
        int code;
        const char* text; // null: the code is returned, not raised
        bool null_record = false;
    };
    const uint64_t big = 1ull << 40;
    const std::vector<Row> rows = {
        // a null record, for every kind that reads one
        {"null tdc", TDC_HISTO, nullptr, -7, kNull, true},
        {"null stamped", TDC_HISTO_TIMESTAMP, nullptr, -7, kNull, true},
        {"null xy", DLD_IMAGE_XY, nullptr, -7, kNull, true},
        {"null xt", DLD_IMAGE_XT, nullptr, -7, kNull, true},
        {"null yt", DLD_IMAGE_YT, nullptr, -7, kNull, true},
        {"null cube", DLD_IMAGE_3D, nullptr, -7, kNull, true},
        {"null sum", DLD_SUM_HISTO, nullptr, -7, kNull, true},
        {"null ext", DLD_IMAGE_XY_EXT, nullptr, -7, kNull, true},
        {"null statistics", STATISTICS, nullptr, -7, kNull, true},
        {"null callbacks", USER_CALLBACKS, nullptr, -7, kNull, true},
        {"null buffered", BUFFERED_DATA_CALLBACKS, nullptr, -7, kNull, true},
        {"null used memory", USED_MEM_CALLBACKS, nullptr, -7, kNull, true},
        // image divisors of 0, on each axis
        {"xy binning x 0", DLD_IMAGE_XY, [](Records& r) { r.dld.binning.x = 0; }, -41, kZeroBin},
        {"xt binning t 0", DLD_IMAGE_XT, [](Records& r) { r.dld.binning.t = 0; }, -41, kZeroBin},
        {"yt binning y 0", DLD_IMAGE_YT, [](Records& r) { r.dld.binning.y = 0; }, -41, kZeroBin},
        {"ext binning y 0", DLD_IMAGE_XY_EXT, [](Records& r) { r.dld.binning.y = 0; }, -41, kZeroBin},
        // sizes that overflow the element index or the byte count
        {"xy plane 2^32", DLD_IMAGE_XY, [](Records& r) { r.dld.roi.size = {0x10000, 0x10000, 1}; }, -7, kPlane},
        {"ext plane 2^32", DLD_IMAGE_XY_EXT, [](Records& r) { r.dld.roi.size = {0x10000, 0x10000, 1}; }, -7, kPlane},
        {"cube plane 2^32", DLD_IMAGE_3D, [](Records& r) { r.dld.roi.size = {0x10000, 0x10000, 1}; }, -7, kPlane},
        {"cube count", DLD_IMAGE_3D, [&](Records& r) { r.dld.roi.size = {0x1000, 0x1000, big}; }, -7, kTooLarge},
        {"xt count", DLD_IMAGE_XT, [](Records& r) { r.dld.roi.size = {0x10000, 1, 1ull << 48}; }, -7, kTooLarge},
        {"yt bytes", DLD_IMAGE_YT,
         [](Records& r) {
             r.dld.bitsize = BS64;
             r.dld.roi.size = {1, 0x100, 1ull << 56};
         },
         -7, kTooLarge},
        {"sum bytes", DLD_SUM_HISTO,
         [](Records& r) {
             r.dld.bitsize = BS16;
             r.dld.roi.size.t = 1ull << 63;
         },
         -7, kTooLarge},
        // time-stamped histograms need a bin behind the stamp
        {"stamped u8 size 8", TDC_HISTO_TIMESTAMP,
         [](Records& r) {
             r.tdc.bitsize = BS8;
             r.tdc.size = 8;
         },
         -7, "src/BufferPipe: time stamp histogram size leaves no bin"},
        {"stamped u64 size 1", TDC_HISTO_TIMESTAMP,
         [](Records& r) {
             r.tdc.bitsize = BS64;
             r.tdc.size = 1;
         },
         -7, "src/BufferPipe: time stamp histogram size leaves no bin"},
        {"stamped u16 size 0", TDC_HISTO_TIMESTAMP,
         [](Records& r) {
             r.tdc.bitsize = BS16;
             r.tdc.size = 0;
         },
         -7, "src/BufferPipe: time stamp histogram size leaves no bin"},
        // the ext image: depth before version, version answered without an error
        {"ext version 1", DLD_IMAGE_XY_EXT, [](Records& r) { r.ext.version = 1; }, -9000, nullptr},
        {"ext float, version 1", DLD_IMAGE_XY_EXT,
         [](Records& r) {
             r.ext.version = 1;
             r.dld.bitsize = BSF32;
         },
         -7, "src/BufferPipe: Float ext images not supported"},
        {"ext double", DLD_IMAGE_XY_EXT, [](Records& r) { r.dld.bitsize = BSF64; }, -7,
         "src/BufferPipe[1509]: Double ext images not supported"},
        {"ext without extension", DLD_IMAGE_XY_EXT, [](Records& r) { r.xyext.ext = nullptr; }, -7,
         "src/BufferPipe: ext image extension record is null"},
        {"cube binning 3", DLD_IMAGE_3D, [](Records& r) { r.dld.binning = {3, 1, 1}; }, -41,
         "src/udps/DataPipe[106]: Wrong binnig"},
        // the callback kinds
        {"callbacks null", USER_CALLBACKS, [](Records& r) { r.cb.callbacks = nullptr; }, -7,
         "src/BufferPipe[878]: Bad user pipe parameter structure"},
        {"buffered version 1", BUFFERED_DATA_CALLBACKS, [](Records& r) { r.buf.version = 1; }, -7,
         "src/BufferPipe[897]: Bad user pipe parameters. 'version' must be 0"},
        {"buffered data null, version 1", BUFFERED_DATA_CALLBACKS,
         [](Records& r) {
             r.buf.version = 1;
             r.buf.data = nullptr;
         },
         -7, "src/BufferPipe[893]: Bad user pipe parameters. 'data' (pointer to callback function) is null"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BufferPipeList reg;
        Records r;
        if (row.change)
            row.change(r);
        // ext rows change the xy part through r.dld; for_kind copies it in front of the ext pointer
        const void* rec = row.null_record ? nullptr : r.for_kind(row.kind);
        const auto kind = static_cast<zt_pipe_type_t>(row.kind);
        if (row.text == nullptr) {
            EXPECT_EQ(reg.Add(kind, rec), row.code);
        } else {
            try {
                const int rc = reg.Add(kind, rec);
                ADD_FAILURE() << "opened: " << rc;
            } catch (const Exception& e) {
                EXPECT_EQ(e.code(), row.code);
                EXPECT_STREQ(e.what(), row.text);
            }
        }
        EXPECT_EQ(reg.Add(CAM_FRAMES, nullptr), 0); // no id was consumed
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define ZT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZT_ASAN 1
#endif
#endif

// A buffer that cannot be allocated is -4, returned; nothing stays registered.
TEST(PipeOpen, AnAllocationThatFailsIsMinus4) {
#ifdef ZT_ASAN
    GTEST_SKIP() << "the address sanitizer aborts on huge allocations instead of failing them";
#else
    BufferPipeList reg;
    Records r;
    r.dld.bitsize = BS8;
    r.dld.roi.size = {1u << 20, 1, 1ull << 40}; // 2^60 bytes
    EXPECT_EQ(reg.Add(DLD_IMAGE_XT, &r.dld), -4);
    EXPECT_EQ(reg.Add(CAM_FRAMES, nullptr), 0);
#endif
}

// A pool of three buffers the machine cannot hold is refused at the open, although each
// buffer alone would be reserved: the kernel backs zeroed pages only when they are touched,
// so the open would succeed and a later read fail. Nothing stays registered.
TEST(PipeOpen, APoolLargerThanTheMachineIsMinus4) {
    struct sysinfo si {};
    ASSERT_EQ(sysinfo(&si), 0);
    const uint64_t machine = (uint64_t(si.totalram) + si.totalswap) * si.mem_unit;
    BufferPipeList reg;
    Records r;
    r.dld.bitsize = BS8;
    // One buffer: two fifths of the machine, as x * t bytes.
    const uint64_t x = 1u << 16;
    r.dld.roi.size = {static_cast<uint32_t>(x), 1, machine * 2 / 5 / x};
    EXPECT_EQ(reg.Add(DLD_IMAGE_XT, &r.dld), -4);
    EXPECT_EQ(reg.Add(CAM_FRAMES, nullptr), 0);
}

// Kinds that take no depth read none; camera kinds read no record at all.
TEST(PipeOpen, KindsWithoutDepthOrRecord) {
    BufferPipeList reg;
    Records r;
    r.stat.allocator_priv = reinterpret_cast<void*>(6); // first four bytes 6: not a depth here
    r.mem.priv = reinterpret_cast<void*>(6);
    r.callbacks.priv = reinterpret_cast<void*>(6);
    r.buf.priv = reinterpret_cast<void*>(6);
    EXPECT_EQ(reg.Add(STATISTICS, &r.stat), 0);
    EXPECT_EQ(reg.Add(USED_MEM_CALLBACKS, &r.mem), 1);
    EXPECT_EQ(reg.Add(USER_CALLBACKS, &r.cb), 2);
    EXPECT_EQ(reg.Add(BUFFERED_DATA_CALLBACKS, &r.buf), 3);
    EXPECT_EQ(reg.Add(CAM_FRAMES, nullptr), 4);
    EXPECT_EQ(reg.Add(CAM_BLOBS, nullptr), 5);
    void* buf = nullptr;
    EXPECT_EQ(reg.Pull(PipeDesc(2), &buf, 0), -9000);
    EXPECT_EQ(reg.Pull(PipeDesc(3), &buf, 0), -9000);
    EXPECT_EQ(reg.Pull(PipeDesc(4), &buf, 0), -17);
}

// Accepted records: each depth of each image and histogram kind, with an event at the far
// corner of its buffer (the last element) and one at a known inner element.
TEST(PipeOpen, AcceptedKindsAndTheirLayout) {
    struct Row {
        const char* name;
        int kind;
        bitsize_t depth;
        size_t elements;
        std::vector<DldEvent> events;
        std::vector<size_t> hits; // elements that must hold 1, in any order; all others 0
    };
    // roi 4 x 3 x 5 (W, H, D): xy 12 elements, xt W*D = 20, yt H*D = 15, cube 60, sum 5
    const std::vector<Row> rows = {
        {"xy u8", DLD_IMAGE_XY, BS8, 12, {dld(3, 2, 4), dld(1, 1, 0)}, {11, 5}},
        {"xy u16", DLD_IMAGE_XY, BS16, 12, {dld(3, 2, 4), dld(1, 1, 0)}, {11, 5}},
        {"xy u64", DLD_IMAGE_XY, BS64, 12, {dld(3, 2, 4), dld(1, 1, 0)}, {11, 5}},
        {"xy float", DLD_IMAGE_XY, BSF32, 12, {dld(3, 2, 4), dld(1, 1, 0)}, {11, 5}},
        {"xy double", DLD_IMAGE_XY, BSF64, 12, {dld(3, 2, 4), dld(1, 1, 0)}, {11, 5}},
        {"xt u32", DLD_IMAGE_XT, BS32, 20, {dld(3, 2, 4), dld(1, 0, 2)}, {19, 9}},
        {"xt double", DLD_IMAGE_XT, BSF64, 20, {dld(3, 2, 4), dld(1, 0, 2)}, {19, 9}},
        {"yt u16", DLD_IMAGE_YT, BS16, 15, {dld(3, 2, 4), dld(0, 1, 2)}, {14, 7}},
        {"yt float", DLD_IMAGE_YT, BSF32, 15, {dld(3, 2, 4), dld(0, 1, 2)}, {14, 7}},
        {"cube u8", DLD_IMAGE_3D, BS8, 60, {dld(3, 2, 4), dld(1, 1, 2)}, {59, 29}},
        {"cube float", DLD_IMAGE_3D, BSF32, 60, {dld(3, 2, 4), dld(1, 1, 2)}, {59, 29}},
        {"sum u64", DLD_SUM_HISTO, BS64, 5, {dld(3, 2, 4)}, {4}},
        {"ext u32 both", DLD_IMAGE_XY_EXT, BS32, 12, {dld(3, 2, 4), dld(1, 1, 0)}, {11, 5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BufferPipeList reg;
        reg.set_cal_intensity_provider(std::make_shared<cal::CalIntensProvider>("no-such-cal-file.tif"));
        Records r;
        r.dld.bitsize = row.depth;
        const int id = reg.Add(static_cast<zt_pipe_type_t>(row.kind), r.for_kind(row.kind));
        ASSERT_EQ(id, 0);
        reg.Alloc();
        for (const DldEvent& e : row.events)
            reg.PushDldEvent(e);
        reg.Push();
        void* buf = nullptr;
        ASSERT_EQ(reg.Pull(PipeDesc(id), &buf, 0), 0);
        for (size_t i = 0; i < row.elements; ++i) {
            const bool hit = std::find(row.hits.begin(), row.hits.end(), i) != row.hits.end();
            EXPECT_EQ(element(buf, row.depth, i), hit ? 1.0 : 0.0) << "element " << i;
        }
    }
}

// The TDC kinds: size elements, the time-stamped one with the stamp in front.
TEST(PipeOpen, TdcHistogramLayouts) {
    for (bitsize_t depth : {BS8, BS16, BS32, BS64}) {
        SCOPED_TRACE(depth);
        BufferPipeList reg;
        Records r;
        r.tdc.bitsize = depth;
        r.tdc.size = 100;
        const int plain = reg.Add(TDC_HISTO, &r.tdc);
        const int stamped = reg.Add(TDC_HISTO_TIMESTAMP, &r.tdc);
        ASSERT_EQ(plain, 0);
        ASSERT_EQ(stamped, 1);
        const size_t head = 8 / (depth == BS8 ? 1 : depth == BS16 ? 2 : depth == BS32 ? 4 : 8);
        reg.Alloc();
        TdcEvent e{};
        e.time = 99 - head; // the stamped histogram's last bin
        reg.PushTdcEvent(e);
        e.time = 99;
        reg.PushTdcEvent(e); // the plain histogram's last bin, beyond the stamped one's
        reg.Push();
        void* buf = nullptr;
        ASSERT_EQ(reg.Pull(PipeDesc(plain), &buf, 0), 0);
        EXPECT_EQ(element(buf, depth, 99), 1.0);
        EXPECT_EQ(element(buf, depth, 99 - head), 1.0);
        ASSERT_EQ(reg.Pull(PipeDesc(stamped), &buf, 0), 0);
        EXPECT_EQ(element(buf, depth, 99), 1.0);
    }
}
