// The single-device interface around a default device that exists: the stored default handle
// and format decide what the legacy exports answer before the device is asked anything.
#include <gtest/gtest.h>

#include "api/DeviceTable.h"
#include "support/null_facade.h"
#include "ztTDC.h"

namespace {

struct NoOpFacade : NullFacade {};

// Opens a stand-in default device and puts the single-device state back afterwards.
class CapiLegacyDefault : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = insert_and_get_index(new NoOpFacade);
        ASSERT_GE(handle_, 0);
        set_default_device(DevDesc(handle_));
    }
    void TearDown() override {
        release_device(DevDesc(handle_));
        set_default_device(DevDesc(-10));
        set_default_format(zt_tdc_format{});
        set_legacy_histo_pipe(PipeDesc(-10));
    }
    static void use_format_bits(uint8_t bits) {
        zt_tdc_format f{};
        f.total_bits_length = bits;
        set_default_format(f);
    }
    int handle_ = -10;
};

TEST_F(CapiLegacyDefault, SecondLegacyInitialisationIsRefused) {
    EXPECT_EQ(zt_tdc_init("any.ini"), -16);
}

TEST_F(CapiLegacyDefault, BufferSizeNeedsAWordWidthOfTheFormat) {
    void* buf = nullptr;
    for (uint8_t bits : {0, 4, 12, 24, 40, 128}) {
        use_format_bits(bits);
        EXPECT_EQ(zt_tdc_alloc_buffer(1000, &buf), -50) << "format of " << int(bits) << " bits";
    }
    // The byte count form does not look at the format.
    use_format_bits(12);
    EXPECT_NE(zt_tdc_alloc_buffer_v(4000, &buf), -50);
    for (uint8_t bits : {8, 16, 32, 64}) {
        use_format_bits(bits);
        const int rc = zt_tdc_alloc_buffer(1000, &buf);
        EXPECT_NE(rc, -50) << int(bits);
        EXPECT_NE(rc, -10) << int(bits);
    }
    EXPECT_EQ(buf, nullptr);
}

TEST_F(CapiLegacyDefault, ReleaseForgetsTheDefaultHandle) {
    EXPECT_EQ(zt_tdc_deinit(), 0);
    EXPECT_FALSE(get_default_device().isValid());
    EXPECT_EQ(zt_tdc_deinit(), -10);
    EXPECT_EQ(zt_tdc_start_measure(10), -10);
}

// Released through its handle, the default device is no longer the default: the single-device
// calls find none, and its number, free for a later device, is not reached through them.
TEST_F(CapiLegacyDefault, ReleaseByHandleForgetsTheStoredHandle) {
    EXPECT_EQ(zt_tdc_deinit2(handle_), 0);
    EXPECT_FALSE(get_default_device().isValid());
    EXPECT_EQ(zt_tdc_deinit(), -10);
    EXPECT_EQ(zt_tdc_get_status(nullptr), -10);
}

TEST_F(CapiLegacyDefault, HistogramCallsWithoutHistogramPipe) {
    uint32_t* buf = nullptr;
    EXPECT_EQ(zt_tdc_close_histo_pipe(), -10);
    EXPECT_EQ(zt_tdc_get_next_histo(&buf), -10);
    EXPECT_EQ(zt_tdc_get_next_histo_b(&buf, 5), -10);
}

TEST_F(CapiLegacyDefault, SecondHistogramPipeIsRefused) {
    set_legacy_histo_pipe(PipeDesc(0));
    EXPECT_EQ(zt_tdc_open_histo_pipe(0, 16, 0, 0), -11);
    EXPECT_EQ(zt_tdc_open_histo_pipe_b(0, 16, 0x3, 0, nullptr, nullptr), -11);
}

// The marker test needs no device: 32-bit words as they are, 64-bit words sign-extended.
TEST(CapiLegacyMarkers, IsEventTable) {
    struct Case {
        int type;
        uint64_t word;
        int size;
        int want;
    };
    const Case cases[] = {
        {ZT_EVENT_EXPOSURE_BEGIN, 0xFFFFFFFCu, 4, 1},
        {ZT_EVENT_MILLISECOND, 0xFFFFFFFAu, 4, 1},
        {ZT_EVENT_STATISTICS, 0xFFFFFFFBu, 4, 1},
        {ZT_EVENT_MILLISECOND, 0xFFFFFFFCu, 4, 0},
        {ZT_EVENT_MILLISECOND, 0x0000000Au, 4, 0},
        {ZT_EVENT_MILLISECOND, 0xFFFFFFFFFFFFFFFAull, 8, 1},
        {ZT_EVENT_EXPOSURE_BEGIN, 0xFFFFFFFFFFFFFFFCull, 8, 1},
        {ZT_EVENT_STATISTICS, 0xFFFFFFFFFFFFFFFBull, 8, 1},
        {ZT_EVENT_MILLISECOND, 0x00000000FFFFFFFAull, 8, 0},
        {ZT_EVENT_MILLISECOND, 0xFFFFFFFAu, 2, 0},
        {ZT_EVENT_MILLISECOND, 0xFFFFFFFAu, 0, 0},
        {ZT_EVENT_MILLISECOND, 0xFFFFFFFFFFFFFFFAull, 16, 0},
        {3, 0xFFFFFFFFu, 4, 0},
        {-1, 0xFFFFFFFCu, 4, 0},
    };
    for (const Case& c : cases) {
        // The size is what counts: a 4-byte test reads the low half of the 64-bit word.
        EXPECT_EQ(zt_tdc_is_event(c.type, &c.word, c.size), c.want)
            << "type " << c.type << " word " << std::hex << c.word << " size " << std::dec << c.size;
    }
    EXPECT_EQ(zt_tdc_is_event(ZT_EVENT_MILLISECOND, nullptr, 4), 0);
}

} // namespace
