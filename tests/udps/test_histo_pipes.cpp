// Histogram pipes: what each event adds where, on hand-made records and tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/pipe_events.h"
#include "common/GenId.h"
#include "udps/HistoPipes.h"

using namespace pipe_events;

namespace {

using TdcEvent = iProcessorDataOutput::TdcEvent;
using DldEvent = iProcessorDataOutput::DldEvent;

// A pipe over its own pool with one exposure under way; buffer() is the one being filled.
template <class Pipe>
struct Running {
    // Declared before pipe, so it exists when the pipe's constructor receives it and is destroyed
    // after the pipe.
    GenId gen;
    std::unique_ptr<Pipe> pipe;
    // elements counts the whole buffer in value_type units, a time stamp in front included; the
    // pool gets it in bytes. The remaining arguments go on unchanged to the pipe's constructor.
    template <class... Args>
    Running(size_t elements, Args&&... args)
        : pipe(std::make_unique<Pipe>(gen, new DataAllocator_internal2(elements * sizeof(typename Pipe::value_type), 3),
                                      0, std::forward<Args>(args)...)) {
        pipe->alloc();
    }
    // Ends the exposure with push() before reading, so it belongs after the last event. A second
    // call would push again, which is why tests that check several elements keep the pointer.
    typename Pipe::value_type* buffer() {
        pipe->push();
        void* b = nullptr;
        EXPECT_EQ(pipe->read_data(&b, 0), 0);
        return static_cast<typename Pipe::value_type*>(b);
    }
};

// Offsets, shifts and modulo stay zero here, so coordinates are used as they come until a test
// sets those fields. A channel of -1 counts every channel.
udps::DldWindow window(uint32_t sx, uint32_t sy, uint64_t st, int32_t chan = -1) {
    udps::DldWindow w{};
    w.size_x = sx;
    w.size_y = sy;
    w.size_t_ = st;
    w.channel = chan;
    return w;
}

} // namespace

// 0xFFFFFFFF takes every channel, but only as the pipe's own setting: as an event's channel it is
// an ordinary number that pipe 0 drops. The 0x80000000 rows show that the top bit takes part in
// the comparison.
TEST(TdcHisto, ChannelFilterTable) {
    struct Row {
        uint32_t pipe_channel;
        uint32_t event_channel;
        bool counted;
    };
    const Row rows[] = {
        {0xFFFFFFFFu, 0, true},           {0xFFFFFFFFu, 7, true}, {0xFFFFFFFFu, 0x80000000u, true},
        {3, 3, true},                     {3, 4, false},          {0x80000000u, 0x80000000u, true},
        {0x80000000u, 0, false},          {0, 0xFFFFFFFFu, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.pipe_channel << " / " << r.event_channel);
        // The setup lists channel, modulo, shift, offset and number of bins, in that order. With
        // all three middle values zero, the time 1 pushed below is bin 1.
        Running<DataPipeTDCHisto<uint32_t>> h(4, udps::TdcHistoSetup{r.pipe_channel, 0, 0, 0, 4});
        h.pipe->push_tdc_event(tdc(1, r.event_channel));
        EXPECT_EQ(h.buffer()[1], r.counted ? 1u : 0u);
    }
}

// The order is fold, shift, subtract the offset, then compare with the number of bins. For 100
// with shift 2 and offset 20: 100 >> 2 = 25, and 25 - 20 = 5. For 70 it is 17 - 20, which wraps to
// a huge unsigned bin and fails the bound.
TEST(TdcHisto, BinArithmeticTable) {
    struct Row {
        const char* name;
        // In 32nds of a time unit: the time is shifted left by 5, reduced and shifted back, so
        // 3200 is a period of 100. 50, 150 and 250 all become 50, and 50 >> 4 is bin 3. The left
        // shift also loses the top 5 bits, so 2^59 + 3 becomes 3.
        uint64_t modulo;
        uint32_t shift;
        // Counted in bins, not in raw time, because it is subtracted after the shift.
        uint64_t offset;
        std::vector<uint64_t> times;
        std::vector<uint32_t> expected; // 10 bins
    };
    const Row rows[] = {
        {"binning 4, offset 20: 100 counts in bin 5", 0, 2, 20, {100}, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"a time before the offset wraps and is dropped", 0, 2, 20, {70}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"beyond the last bin is dropped", 0, 0, 0, {9, 10, 1ull << 40}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"modulo 3200 folds 50, 150, 250 into one bin", 3200, 4, 0, {50, 150, 250}, {0, 0, 0, 3, 0, 0, 0, 0, 0, 0}},
        {"modulo 0 does not fold", 0, 4, 0, {50, 150}, {0, 0, 0, 1, 0, 0, 0, 0, 0, 1}},
        {"the fold drops the 5 top bits of the time", 3200, 0, 0, {(1ull << 59) + 3}, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"shift 31", 0, 31, 0, {3ull << 31}, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Running<DataPipeTDCHisto<uint32_t>> h(10, udps::TdcHistoSetup{0xFFFFFFFFu, r.modulo, r.shift, r.offset, 10});
        for (uint64_t t : r.times)
            h.pipe->push_tdc_event(tdc(t));
        const uint32_t* b = h.buffer();
        // Comparing all ten bins also catches a count that landed in a wrong bin.
        EXPECT_EQ(std::vector<uint32_t>(b, b + 10), r.expected);
    }
}

// Counters do not saturate: 65536 counts leave 0 in 16 bits, and 257 counts leave 1 in 8 bits.
TEST(TdcHisto, CountersWrapAtTheirWidth) {
    Running<DataPipeTDCHisto<uint16_t>> h16(2, udps::TdcHistoSetup{0xFFFFFFFFu, 0, 0, 0, 2});
    for (int i = 0; i < 65536; ++i)
        h16.pipe->push_tdc_event(tdc(1));
    EXPECT_EQ(h16.buffer()[1], 0u);
    Running<DataPipeTDCHisto<uint8_t>> h8(2, udps::TdcHistoSetup{0xFFFFFFFFu, 0, 0, 0, 2});
    for (int i = 0; i < 257; ++i)
        h8.pipe->push_tdc_event(tdc(0));
    EXPECT_EQ(h8.buffer()[0], 1u);
}

TEST(TdcHistoTmStamp, StampInFrontBinsBehind) {
    // u32, size 10: stamp in elements 0 and 1, 8 bins at elements 2 to 9
    Running<DataPipeTDCHistoTmStamp<uint32_t>> h(10, udps::TdcHistoSetup{0xFFFFFFFFu, 0, 0, 0, 8});
    h.pipe->push_tdc_event(tdc(0));
    h.pipe->push_tdc_event(tdc(7));
    h.pipe->push_tdc_event(tdc(8)); // beyond the 8 bins
    // Has to come before buffer(), which ends the exposure this stamp belongs to.
    h.pipe->set_current_time_stamp(0x1122334455667788ull);
    const uint32_t* b = h.buffer();
    uint64_t stamp;
    // Copied rather than read through a cast pointer, since the buffer is typed as 32-bit
    // elements.
    std::memcpy(&stamp, b, 8);
    EXPECT_EQ(stamp, 0x1122334455667788ull);
    EXPECT_EQ(b[2], 1u);
    EXPECT_EQ(b[9], 1u);
    EXPECT_EQ(b[2] + b[3] + b[4] + b[5] + b[6] + b[7] + b[8] + b[9], 2u);
}

// The 8-byte stamp fills four 16-bit elements, so 4 + 96 bins make up the 100. Time 95 is element
// 99, the last one; time 96 would fall just past the buffer and must be dropped.
TEST(TdcHistoTmStamp, SixteenBitBinsStartAtElement4) {
    Running<DataPipeTDCHistoTmStamp<uint16_t>> h(100, udps::TdcHistoSetup{0xFFFFFFFFu, 0, 0, 0, 96});
    h.pipe->push_tdc_event(tdc(95));
    h.pipe->push_tdc_event(tdc(96));
    const uint16_t* b = h.buffer();
    EXPECT_EQ(b[99], 1u);
    uint64_t stamp;
    std::memcpy(&stamp, b, 8);
    EXPECT_EQ(stamp, 0u); // a pool buffer starts with stamp 0
}

// The histogram has one element per time bin. x and y only decide whether an event counts, so the
// buffer holds 3 elements although the window is 4 x 2 x 3.
TEST(DldSumHisto, WindowAndChannelTable) {
    struct Row {
        const char* name;
        int32_t pipe_channel;
        DldEvent e;
        int bin; // -1: dropped
    };
    const Row rows[] = {
        {"inside", -1, dld(1, 1, 2), 2},
        {"channel -1 counts every channel", -1, dld(1, 1, 2, 9), 2},
        {"channel 2 counts channel 2", 2, dld(1, 1, 2, 2), 2},
        {"channel 2 drops channel 3", 2, dld(1, 1, 2, 3), -1},
        {"x beyond the window", -1, dld(4, 1, 2), -1},
        {"negative x is a huge unsigned x", -1, dld(-1, 1, 2), -1},
        {"y beyond the window", -1, dld(1, 2, 2), -1},
        {"t beyond the window", -1, dld(1, 1, 3), -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Running<DataPipeDLDSumHisto<uint32_t>> h(3, window(4, 2, 3, r.pipe_channel));
        h.pipe->push_dld_event(r.e);
        const uint32_t* b = h.buffer();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(b[i], i == r.bin ? 1u : 0u) << i;
    }
}

// Sums carry a signed time and a weight. The shift must keep the sign: a logical shift of -3 would
// give a huge value and drop the count. For -9 the bin is -9 + 8 = -1, huge as an unsigned number.
TEST(DldSumHisto, SumValuesAreShiftedArithmeticallyAndWeighted) {
    udps::DldWindow w = window(1, 1, 10);
    w.offset_t = -8;
    Running<DataPipeDLDSumHisto<uint32_t>> h(10, w);
    h.pipe->push_dld_sum(-4, 3); // -4 - (-8) = 4
    h.pipe->push_dld_sum(-9, 1); // wraps: dropped
    EXPECT_EQ(h.buffer()[4], 3u);

    w = window(1, 1, 4);
    w.shift_t = 1;
    w.offset_t = -2;
    Running<DataPipeDLDSumHisto<uint8_t>> h8(4, w);
    h8.pipe->push_dld_sum(-3, 0x1FF); // -3 >> 1 = -2, bin 0; the weight's low 8 bits are added
    EXPECT_EQ(h8.buffer()[0], 0xFFu);
}

// C++ leaves a shift by the operand's width or more undefined, so the pipe has to reduce the count
// itself. 33 mod 32 and 65 mod 64 are both 1, which brings x and t from 6 to 3; unshifted, either
// would miss the window of 4.
TEST(DldSumHisto, ShiftCountsTakenModuloTheOperandWidth) {
    udps::DldWindow w = window(4, 4, 4);
    w.shift_x = 33; // acts as 1
    w.shift_t = 65; // acts as 1 on the 64-bit time
    Running<DataPipeDLDSumHisto<uint32_t>> h(4, w);
    h.pipe->push_dld_event(dld(6, 0, 6));
    EXPECT_EQ(h.buffer()[3], 1u);
}

TEST(DldCube, ElementIndexXFastestThenYThenT) {
    Running<DataPipeDLD3D<uint32_t, cal::GenConstOne1>> c(24, window(4, 2, 3), cal::GenConstOne1{});
    c.pipe->push_dld_event(dld(1, 1, 2));
    // The arguments are x, y, t and count, so this adds 5 at 3 + 0*4 + 1*8 = 11.
    c.pipe->push_dld_pixel(3, 0, 1, 5);
    const uint32_t* b = c.buffer();
    EXPECT_EQ(b[21], 1u);    // 1 + 1*4 + 2*8
    EXPECT_EQ(b[3 + 8], 5u); // pixels add their count
}

TEST(DldCube, PixelsTestTThenXThenYWithArithmeticShifts) {
    udps::DldWindow w = window(2, 2, 2);
    w.shift_x = w.shift_y = 1;
    w.offset_x = w.offset_y = -1;
    // A fold would show: t 1 would become (32 mod 3) >> 5 = 0 and the count would land in element
    // 0 instead of 4.
    w.modulo = 3; // pixels are not folded
    Running<DataPipeDLD3D<uint32_t, cal::GenConstOne1>> c(8, w, cal::GenConstOne1{});
    c.pipe->push_dld_pixel(-1, -2, 1, 1); // (-1 >> 1) + 1 = 0, (-2 >> 1) + 1 = 0
    c.pipe->push_dld_pixel(0, 0, -1, 1);  // a negative time is a huge unsigned one: dropped
    const uint32_t* b = c.buffer();
    EXPECT_EQ(b[0 + 0 + 1 * 4], 1u);
    uint32_t total = 0;
    for (int i = 0; i < 8; ++i)
        total += b[i];
    // The total rules out that the dropped pixel was counted in some other element.
    EXPECT_EQ(total, 1u);
}

// Every time bin of the pixel at (x, y) becomes value * factor + 0.5, here 3 * 2 + 0.5. In this 2
// x 2 x 2 cube, pixel (1, 0) owns elements 1 and 5; its neighbour, element 0, must keep its 3.
TEST(DldCube, FlimCorrectScalesOnePixelColumn) {
    Running<DataPipeDLD3D<uint32_t, cal::GenConstOne1>> u(8, window(2, 2, 2), cal::GenConstOne1{});
    u.pipe->push_dld_pixel(1, 0, 0, 3);
    u.pipe->push_dld_pixel(1, 0, 1, 3);
    u.pipe->push_dld_pixel(0, 0, 0, 3);
    u.pipe->flim_correct(1, 0, 2.0);
    u.pipe->flim_correct(5, 0, 2.0); // outside: ignored
    const uint32_t* b = u.buffer();
    EXPECT_EQ(b[1], 6u); // 6.5 truncated
    EXPECT_EQ(b[5], 6u);
    EXPECT_EQ(b[0], 3u);

    Running<DataPipeDLD3D<double, cal::GenConstOne1>> d(8, window(2, 2, 2), cal::GenConstOne1{});
    d.pipe->push_dld_pixel(1, 0, 0, 3);
    d.pipe->flim_correct(1, 0, 2.0);
    const double* db = d.buffer();
    EXPECT_DOUBLE_EQ(db[1], 6.5);
    EXPECT_DOUBLE_EQ(db[5], 0.5); // the 0.5 is added to empty floating-point elements too
}

// Converting a double that does not fit the integer type is undefined in C++, so the pipe must
// settle each such case itself. The rows fix the results for an 8-bit and a 64-bit element.
TEST(DldCube, FlimCorrectConversionsAreDefined) {
    struct Row {
        const char* name;
        // Applied to a count of 4: 0x1p61 gives 2^63, whose low 8 bits are 0, and 0x1p62 + 0x1p20
        // gives 2^64 + 2^22, of which 64 bits keep 2^22.
        double factor;
        uint8_t u8;
        uint64_t u64;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Row rows[] = {
        {"low bits kept", 100.0, uint8_t(400), 400},   // 4 * 100 + 0.5
        {"negative wraps", -1.0, uint8_t(-3), uint64_t(-3)}, // -4 + 0.5 truncates to -3
        {"NaN gives 0", nan, 0, 0},
        {"+inf saturates", inf, 0xFF, std::numeric_limits<uint64_t>::max()},
        {"2^63 and above convert as unsigned", 0x1p61, 0, 1ull << 63},
        {"beyond 2^64 the low bits remain", 0x1p62 + 0x1p20, 0, 1ull << 22},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Running<DataPipeDLD3D<uint8_t, cal::GenConstOne1>> c8(1, window(1, 1, 1), cal::GenConstOne1{});
        c8.pipe->push_dld_pixel(0, 0, 0, 4);
        c8.pipe->flim_correct(0, 0, r.factor);
        EXPECT_EQ(c8.buffer()[0], r.u8);
        Running<DataPipeDLD3D<uint64_t, cal::GenConstOne1>> c64(1, window(1, 1, 1), cal::GenConstOne1{});
        c64.pipe->push_dld_pixel(0, 0, 0, 4);
        c64.pipe->flim_correct(0, 0, r.factor);
        EXPECT_EQ(c64.buffer()[0], r.u64);
    }
}

TEST(CalGenerators, FixedPointIncrements) {
    auto table = std::make_shared<cal::CalIntensBuffered<unsigned int>>();
    auto& t = *table;
    t.width = 3;
    t.height = 1;
    t.data = {0x28, 0x20, 0};
    // The low 4 bits of an entry are its fraction, so 0x28 = 40 stands for 40 / 16 = 2.5.
    t.fraction_bits = 4;
    t.loaded = true;
    const cal::GenIncFromBufUint g(table);
    // Draws advance this shared state, so comparing it before and after a call tells whether the
    // call drew a number.
    auto& rnd = aux::g_xorshift32;

    // c = 0x20 (2.0): always 2, one draw
    uint32_t before = rnd.state();
    // With fraction 0 no draw can round the weight up, yet one is still consumed.
    EXPECT_EQ(g.increment<uint32_t>(dld(1, 0, 0)), 2u);
    EXPECT_EQ(rnd.state(), aux::xorshift32::step(before));

    // c = 0 and positions outside the table (default 0): 1, no draw
    before = rnd.state();
    EXPECT_EQ(g.increment<uint32_t>(dld(2, 0, 0)), 1u);
    EXPECT_EQ(g.increment<uint32_t>(dld(3, 0, 0)), 1u);
    EXPECT_EQ(g.increment<uint32_t>(dld(0, 1, 0)), 1u);
    EXPECT_EQ(g.increment<uint32_t>(dld(-1, 0, 0)), 1u);
    EXPECT_EQ(rnd.state(), before);

    // c = 0x28 (2.5): 3 when the fraction 8 exceeds the low 4 bits of the draw, else 2
    for (int i = 0; i < 64; ++i) {
        // Predicted before the call, because increment() itself advances the state.
        const uint32_t expected_draw = aux::xorshift32::step(rnd.state());
        const uint32_t inc = g.increment<uint32_t>(dld(0, 0, 0));
        // 8 of the 16 possible low values round up, so the increments average 2.5.
        EXPECT_EQ(inc, (expected_draw & 15u) < 8u ? 3u : 2u);
    }

    // without fraction bits every event counts 1
    t.fraction_bits = 0;
    // The generator shares the table, so it sees the changed fraction_bits. Column 0 still holds
    // 0x28, which gave 2 or 3 before.
    before = rnd.state();
    EXPECT_EQ(g.increment<uint32_t>(dld(0, 0, 0)), 1u);
    EXPECT_EQ(rnd.state(), before);
}

TEST(CalGenerators, CubeWithFixedPointWeightsAveragesTheWeight) {
    auto t = std::make_shared<cal::CalIntensBuffered<unsigned int>>();
    t->width = t->height = 1;
    t->data = {0x28};
    t->fraction_bits = 4;
    t->loaded = true;
    Running<DataPipeDLD3D<uint64_t, cal::GenIncFromBufUint>> c(1, window(1, 1, 1), cal::GenIncFromBufUint(t));
    for (int i = 0; i < 10000; ++i)
        c.pipe->push_dld_event(dld(0, 0, 0));
    c.pipe->push_dld_event(dld(1, 0, 0)); // outside the window: no draw, no count
    const uint64_t sum = c.buffer()[0];
    // 10000 events of mean weight 2.5 give about 25000. The exact sum depends on the state earlier
    // draws left, and the bounds lie some 20 standard deviations away, each event deviating by
    // 0.5.
    EXPECT_GT(sum, 24000u);
    EXPECT_LT(sum, 26000u);
}

// Floating-point entries are added as they stand, without a draw. The window is wider than the
// table, so x 2 passes the filter but has no entry and falls back to weight 1.
TEST(CalGenerators, FloatingPointWeights) {
    auto t = std::make_shared<cal::CalIntensBuffered<float>>();
    t->width = 2;
    t->height = 1;
    t->data = {0.5f, 2.0f};
    t->loaded = true;
    Running<DataPipeDLD3D<float, cal::GenIncFromBufFP<float>>> c(4, window(4, 1, 1), cal::GenIncFromBufFP<float>(t));
    c.pipe->push_dld_event(dld(0, 0, 0));
    c.pipe->push_dld_event(dld(1, 0, 0));
    c.pipe->push_dld_event(dld(2, 0, 0)); // beyond the table: 1.0
    const float* b = c.buffer();
    EXPECT_FLOAT_EQ(b[0], 0.5f);
    EXPECT_FLOAT_EQ(b[1], 2.0f);
    EXPECT_FLOAT_EQ(b[2], 1.0f);
}
