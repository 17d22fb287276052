// Control-sign words and the three sign-name tables.
#include <gtest/gtest.h>

#include <string>

#include "dp/ControlSigns.h"

namespace {

using namespace dp::ControlSignNames;

// Turns a name object into its class name through the visitor.
class NameOf final : public iNamesAcceptor {
public:
    // Set by the overload that was called last; it stays empty if no overload runs, which matches
    // none of the expected names.
    std::string n;
    void accept_name(EndOfMeasure&) override { n = "EndOfMeasure"; }
    void accept_name(MasterRst&) override { n = "MasterRst"; }
    void accept_name(SubDeviceNumberFollow&) override { n = "SubDeviceNumberFollow"; }
    void accept_name(DummyNop&) override { n = "DummyNop"; }
    void accept_name(SignCounterRisingEdge&) override { n = "SignCounterRisingEdge"; }
    void accept_name(SignCounterFallingEdge&) override { n = "SignCounterFallingEdge"; }
    void accept_name(NoAction&) override { n = "NoAction"; }
    void accept_name(MillisecondTick&) override { n = "MillisecondTick"; }
    void accept_name(StatBegin&) override { n = "StatBegin"; }
    void accept_name(StartMeasure&) override { n = "StartMeasure"; }
    void accept_name(RamBegin&) override { n = "RamBegin"; }
    void accept_name(Nop&) override { n = "Nop"; }
    void accept_name(FrameStart&) override { n = "FrameStart"; }
    void accept_name(FrameEnd&) override { n = "FrameEnd"; }
    void accept_name(LineStart&) override { n = "LineStart"; }
    void accept_name(LineEnd&) override { n = "LineEnd"; }
    void accept_name(flim::PixelBeginWithLSB&) override { n = "flim::PixelBeginWithLSB"; }
    void accept_name(flim::PixelBeginWithMSB&) override { n = "flim::PixelBeginWithMSB"; }
    void accept_name(flim::LineEndWithLSB&) override { n = "flim::LineEndWithLSB"; }
    void accept_name(flim::LineEndWithMSB&) override { n = "flim::LineEndWithMSB"; }
    void accept_name(flim::PixelTimerOverflow&) override { n = "flim::PixelTimerOverflow"; }
};

// Double dispatch finds the name: the table entry calls back the accept_name overload for its own
// type, and that overload stores the text. The visitor is new for each call, so an entry that
// never calls back gives an empty string, not the name before it. The callers pass only 0 to 15.
std::string name_at(const Table& t, unsigned i) {
    NameOf v;
    t[i]->acceptor(v);
    return v.n;
}

// Index 15 ("default") is filled in per new-signs flag below, in every table but the camera's,
// where 0xFFFFFFFF is always empty (four saturated pixels).
const char* const kStandard[16] = {"EndOfMeasure", "MasterRst", "SubDeviceNumberFollow", "DummyNop",
                                   "SignCounterRisingEdge", "SignCounterFallingEdge", "NoAction", "NoAction",
                                   "NoAction", "NoAction", "MillisecondTick", "StatBegin",
                                   "StartMeasure", "RamBegin", "Nop", nullptr};
// This table has no null entry, so its expected names are the same for both values of the
// new-signs flag. Indices 6 to 9 carry the frame and line signs, where the standard table has
// NoAction.
const char* const kCamera[16] = {"EndOfMeasure", "MasterRst", "Nop", "DummyNop",
                                 "SignCounterRisingEdge", "SignCounterFallingEdge", "FrameStart", "FrameEnd",
                                 "LineStart", "LineEnd", "MillisecondTick", "StatBegin",
                                 "StartMeasure", "Nop", "Nop", "Nop"};
// Index 5 of the FLIM table: a falling edge with new signs, the pixel timer's overflow without.
const char* const kFlim[16] = {"EndOfMeasure", "MasterRst", "SubDeviceNumberFollow", "flim::PixelTimerOverflow",
                               "SignCounterRisingEdge", nullptr, "flim::LineEndWithMSB", "flim::LineEndWithLSB",
                               "flim::PixelBeginWithLSB", "flim::PixelBeginWithMSB", "MillisecondTick", "StatBegin",
                               "StartMeasure", "Nop", "Nop", nullptr};

// Walks every index for device types 0 to 10 with the flag off and on, so a changed entry shows up
// with its device type, flag and index in the trace.
TEST(ControlSigns, NameTablesByDeviceTypeAndNewSigns) {
    struct Case {
        int device_type;
        const char* const* table;
    };
    // Only type 4 takes the FLIM names and only type 6 the camera's; the other types share the
    // standard table.
    const Case cases[] = {{0, kStandard}, {1, kStandard}, {2, kStandard}, {3, kStandard}, {4, kFlim},
                          {5, kStandard}, {6, kCamera},   {7, kStandard}, {8, kStandard}, {9, kStandard},
                          {10, kStandard}};
    for (const auto& c : cases) {
        for (bool ns : {false, true}) {
            const Table t = table_for_device(c.device_type, ns);
            for (unsigned i = 0; i < 16; ++i) {
                SCOPED_TRACE(testing::Message() << "device type " << c.device_type << ", new signs " << ns
                                                << ", index " << i);
                // A null entry marks a name that depends on the flag. For index 15 of the standard
                // table that gives EndOfMeasure without new signs and Nop with them. The null test
                // must come first, because a std::string cannot be built from a null pointer.
                std::string want = c.table[i] ? c.table[i] : (ns ? "Nop" : "EndOfMeasure");
                // Index 5 of the FLIM table is null too, so the line above has just given it the
                // names meant for index 15. This line has to come after it to put the right pair
                // in place.
                if (c.table == kFlim && i == 5) want = ns ? "SignCounterFallingEdge" : "flim::PixelTimerOverflow";
                EXPECT_EQ(name_at(t, i), want);
            }
        }
    }
}

// Sign words are the top 16 values of their width, so the tests here sit on both sides of that
// border.
TEST(ControlSigns, WordTestsInFullWidthAndOnTheLowHalf) {
    struct Case {
        std::uint64_t word;
        bool sign64;   // full 64-bit test
        bool sign32;   // built-in loops: low 32 bits
    };
    // The second and last rows have a sign in the low half but not all ones above it, so only the
    // 32-bit test accepts them. The fourth row ends in EF, one below the first sign word, and both
    // tests refuse it.
    const Case cases[] = {
        {0xFFFFFFFFFFFFFFFCull, true, true},
        {0x00000000FFFFFFFCull, false, true},
        {0xFFFFFFFFFFFFFFF0ull, true, true},
        {0xFFFFFFFFFFFFFFEFull, false, false},
        {0xFFFFFFFEFFFFFFFFull, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        EXPECT_EQ(dp::is_control_sign(c.word), c.sign64);
        EXPECT_EQ(dp::is_control_sign32(c.word), c.sign32);
    }
    // The width follows the argument's type. As a 32-bit word 0xFFFFFFF0 is a sign, while the same
    // kind of value widened with zeros, as in the second row above, is not. Dropping the explicit
    // type could change what is tested.
    EXPECT_FALSE(dp::is_control_sign(std::uint32_t{0xFFFFFFEFu}));
    EXPECT_TRUE(dp::is_control_sign(std::uint32_t{0xFFFFFFF0u}));
    for (unsigned i = 0; i < 16; ++i) {
        const auto w32 = dp::control_sign_word<std::uint32_t>(i);
        const auto w64 = dp::control_sign_word<std::uint64_t>(i);
        EXPECT_EQ(w32, 0xFFFFFFF0u + i);
        EXPECT_EQ(w64, 0xFFFFFFFFFFFFFFF0ull + i);
        EXPECT_EQ(dp::sign_index(w64), i);
        // The value is the word read as a signed number: index 0 gives -16 and index 15 gives -1,
        // the same for every index as the cast two lines of checks later.
        EXPECT_EQ(dp::sign_value(w32), static_cast<int>(i) - 16);
        EXPECT_EQ(static_cast<std::int32_t>(w32), dp::sign_value(w32));
    }
    // True gives the sign of index 0 and false that of index 15. This fits the standard table,
    // where index 15 reads as EndOfMeasure only without new signs.
    EXPECT_EQ(dp::exposure_end_sign(true), 0xFFFFFFF0u);
    EXPECT_EQ(dp::exposure_end_sign(false), 0xFFFFFFFFu);
}

}  // namespace
