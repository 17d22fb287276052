/*
 * Checks the word written by the packer that each listed factory operation creates, in 32 and 64
 * bits and with the old and the new sign set. Each table row pairs a pointer to a create method
 * with its four expected words; the main test calls it on a factory of each width, packs 3 into a
 * recording output and compares. Two smaller tests pin down the clear upper half of a 64-bit FLIM
 * value and the factory type that the width flag selects.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "device/SignPacker.h"

namespace {

// Keeps the widths in separate vectors, so a word sent to the wrong output leaves the expected
// vector empty and fails the size check.
struct RecordingOutput : dp::iPackedOutput {
    std::vector<unsigned int> w32;
    std::vector<unsigned long long> w64;
    void out_u32(unsigned int w) override { w32.push_back(w); }
    void out_u64(unsigned long long w) override { w64.push_back(w); }
};

using Create = std::unique_ptr<dp::iControlSignPacker> (dp::iSignPackerCtor::*)() const;

struct Row {
    const char* name;
    // A pointer to a member of the interface, so one row serves the factories of both widths.
    Create create;
    // Words packed for the value 3, old sign set then new sign set.
    uint32_t old32, new32;
    // Signs are expected sign-extended, plain values and the FLIM value zero-extended: for 3,
    // flim_value_pusher gives 0xFFFFFF03 with a clear upper half.
    uint64_t old64, new64;
};

// Or-ed with a 32-bit sign it gives the whole word: X | 0xFFFFFFFC is 0xFFFFFFFFFFFFFFFC.
constexpr uint64_t X = 0xFFFFFFFF00000000ull;  // upper half of a sign-extended 64-bit word

// Every factory operation in slot order, packed with the value 3.
const Row rows[] = {
    {"expo_begin", &dp::iSignPackerCtor::create_expo_begin, 0xFFFFFFFC, 0xFFFFFFFC, X | 0xFFFFFFFC, X | 0xFFFFFFFC},
    {"expo_finish", &dp::iSignPackerCtor::create_expo_finish, 0xFFFFFFFF, 0xFFFFFFF0, X | 0xFFFFFFFF, X | 0xFFFFFFF0},
    {"stat_begin", &dp::iSignPackerCtor::create_stat_begin, 0xFFFFFFFB, 0xFFFFFFFB, X | 0xFFFFFFFB, X | 0xFFFFFFFB},
    {"ram_begin", &dp::iSignPackerCtor::create_ram_begin, 0xFFFFFFFD, 0xFFFFFFFD, X | 0xFFFFFFFD, X | 0xFFFFFFFD},
    {"millis", &dp::iSignPackerCtor::create_millis, 0xFFFFFFFA, 0xFFFFFFFA, X | 0xFFFFFFFA, X | 0xFFFFFFFA},
    {"master_rst", &dp::iSignPackerCtor::create_master_rst, 0xFFFFFFF1, 0xFFFFFFF1, X | 0xFFFFFFF1, X | 0xFFFFFFF1},
    {"sign_counter_falling", &dp::iSignPackerCtor::create_sign_counter_falling, 0xFFFFFFF5, 0xFFFFFFF5, X | 0xFFFFFFF5, X | 0xFFFFFFF5},
    {"sign_counter_rising", &dp::iSignPackerCtor::create_sign_counter_rising, 0xFFFFFFF4, 0xFFFFFFF4, X | 0xFFFFFFF4, X | 0xFFFFFFF4},
    {"subdev_num_follow", &dp::iSignPackerCtor::create_subdev_num_follow, 0xFFFFFFF2, 0xFFFFFFF2, X | 0xFFFFFFF2, X | 0xFFFFFFF2},
    {"subdev_num", &dp::iSignPackerCtor::create_subdev_num, 3, 3, 3, 3},
    {"stat_element", &dp::iSignPackerCtor::create_stat_element, 3, 3, 3, 3},
    {"ram_element", &dp::iSignPackerCtor::create_ram_element, 3, 3, 3, 3},
    {"dld_pixel", &dp::iSignPackerCtor::create_dld_pixel, 3, 3, 3, 3},
    {"flim_value_pusher", &dp::iSignPackerCtor::create_flim_value_pusher, 0xFFFFFF03, 0xFFFFFF03, 0xFFFFFF03, 0xFFFFFF03},
    {"flimPixelBeginWithMSB", &dp::iSignPackerCtor::create_flimPixelBeginWithMSB, 0xFFFFFFF9, 0xFFFFFFF9, X | 0xFFFFFFF9, X | 0xFFFFFFF9},
    {"flimPixelBeginWithLSB", &dp::iSignPackerCtor::create_flimPixelBeginWithLSB, 0xFFFFFFF8, 0xFFFFFFF8, X | 0xFFFFFFF8, X | 0xFFFFFFF8},
    {"flimLineEndWithMSB", &dp::iSignPackerCtor::create_flimLineEndWithMSB, 0xFFFFFFF6, 0xFFFFFFF6, X | 0xFFFFFFF6, X | 0xFFFFFFF6},
    {"flimLineEndWithLSB", &dp::iSignPackerCtor::create_flimLineEndWithLSB, 0xFFFFFFF7, 0xFFFFFFF7, X | 0xFFFFFFF7, X | 0xFFFFFFF7},
    {"flimPixelTimerOverflow", &dp::iSignPackerCtor::create_flimPixelTimerOverflow, 0xFFFFFFF3, 0xFFFFFFF3, X | 0xFFFFFFF3, X | 0xFFFFFFF3},
    {"flimFrameSign", &dp::iSignPackerCtor::create_flimFrameSign, 0xFFFFFFFD, 0xFFFFFFFD, X | 0xFFFFFFFD, X | 0xFFFFFFFD},
    {"flimEmptyPixel16", &dp::iSignPackerCtor::create_flimEmptyPixel16, 0xFFFFFFF8, 0xFFFFFFF8, X | 0xFFFFFFF8, X | 0xFFFFFFF8},
};

TEST(PackersSignCtor, EveryOperationInBothWidthsAndSignSets)
{
    // Guards against a row being lost from the table; adding a row means raising this count.
    ASSERT_EQ(std::size(rows), 21u);
    for (bool new_signs : {false, true}) {
        // The first argument picks the width, true for 32 bits; the second picks the sign set.
        const auto f32 = Fpga_::get_sign_packer_ctor(true, new_signs);
        const auto f64 = Fpga_::get_sign_packer_ctor(false, new_signs);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (new_signs ? " new signs" : " old signs"));
            // New for every row, so a size of 1 below means that this one pack call wrote exactly
            // one word in each width.
            RecordingOutput out;
            ((*f32).*r.create)()->pack(out, 3);
            ((*f64).*r.create)()->pack(out, 3);
            // ASSERT rather than EXPECT: it leaves the test before the index 0 reads below could
            // touch an empty vector.
            ASSERT_EQ(out.w32.size(), 1u);
            ASSERT_EQ(out.w64.size(), 1u);
            // Only expo_finish has different words for the two sets: 0xFFFFFFFF with old signs,
            // 0xFFFFFFF0 with new ones.
            EXPECT_EQ(out.w32[0], new_signs ? r.new32 : r.old32);
            EXPECT_EQ(out.w64[0], new_signs ? r.new64 : r.old64);
        }
    }
}

TEST(PackersSignCtor, FlimValuePusherKeepsUpperHalfClearFor64Bits)
{
    // A value below 256 fills the low byte only; the 64-bit word matches the 32-bit one.
    RecordingOutput out;
    // The temporary factory and packer both live until the end of the full statement, so neither
    // is gone while pack runs.
    Fpga_::get_sign_packer_ctor(false, false)->create_flim_value_pusher()->pack(out, 0xAB);
    Fpga_::get_sign_packer_ctor(true, false)->create_flim_value_pusher()->pack(out, 0xAB);
    ASSERT_EQ(out.w64.size(), 1u);
    // 0xFFFFFF00 | 0xAB is 0xFFFFFFAB; sign extension would have given 0xFFFFFFFFFFFFFFAB.
    EXPECT_EQ(out.w64[0], 0x00000000FFFFFFABull);
    // at() throws on an empty vector, which fails the test without a separate size check.
    EXPECT_EQ(out.w32.at(0), 0xFFFFFFABu);
}

TEST(PackersSignCtor, FactoryWidthFollowsTheFlag)
{
    // dynamic_cast yields null for the other instantiation, so a non-null result proves the word
    // type.
    EXPECT_NE(dynamic_cast<Fpga_::SignPackerCtor<unsigned int>*>(Fpga_::get_sign_packer_ctor(true, true).get()), nullptr);
    EXPECT_NE(dynamic_cast<Fpga_::SignPackerCtor<unsigned long long>*>(Fpga_::get_sign_packer_ctor(false, true).get()),
              nullptr);
}

}  // namespace
