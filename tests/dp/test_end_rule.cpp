// Where an exposure ends: the signs that end one under each reading of the stream, and the
// configurable pipeline's sign tables agreeing with it.
#include <gtest/gtest.h>

#include <cstdint>

#include "dp/ControlSigns.h"
#include "dp/EndRule.h"

namespace {

using dp::EndRule;
using R = EndRule::Reading;

// The low four bits of a sign word are its number: kEnd is sign 0, kOld sign 15. kEnd ends an
// exposure in every row tested below, kOld only in some.
constexpr std::uint32_t kEnd = 0xFFFFFFF0u, kOld = 0xFFFFFFFFu;

// Builds the rule straight from a reading, without end_rule_for, so EndSignsOfEachReading depends
// on no device type.
EndRule rule(R reading, bool new_signs = false) { return EndRule{reading, new_signs}; }

// With dp_type 1, only types 4 and 6 get a table reading of their own here; 0, 9 and 10 share
// kTable, although their readings differ with dp_type 0.
TEST(EndRule, PipelineOfTheDeviceType) {
    struct Row {
        int device_type, dp_type;
        R reading;
    };
    const Row rows[] = {
        {0, 0, R::kStandard},   {1, 0, R::kStandard},    {2, 2, R::kFrame2D},     {7, 2, R::kFrame2D},
        {8, 2, R::kFrame2D},    {4, 0, R::kFlimLoop},    {6, 0, R::kCameraLoop},  {9, 0, R::kCounterLoop},
        {0, 1, R::kTable},      {9, 1, R::kTable},       {4, 1, R::kFlimTable},   {6, 1, R::kCameraTable},
        {10, 0, R::kHighRes2D}, {10, 1, R::kTable},
    };
    for (const Row& r : rows) {
        // The sign set is fixed because only the reading is compared.
        const EndRule e = dp::end_rule_for(r.device_type, r.dp_type, true);
        EXPECT_EQ(e.reading, r.reading) << r.device_type << " dpType " << r.dp_type;
    }
}

// The configurable pipeline's sign tables end an exposure exactly where the rule says.
TEST(EndRule, SignTablesEndWhereTheRuleEnds) {
    // Turns a table entry into a yes or no: the EndOfMeasure overload sets the flag, the others
    // leave it alone.
    struct IsEnd final : dp::ControlSignNames::iNamesAcceptor {
        bool end = false;
        void accept_name(dp::ControlSignNames::EndOfMeasure&) override { end = true; }
        void accept_name(dp::ControlSignNames::MasterRst&) override {}
        void accept_name(dp::ControlSignNames::SubDeviceNumberFollow&) override {}
        void accept_name(dp::ControlSignNames::DummyNop&) override {}
        void accept_name(dp::ControlSignNames::SignCounterRisingEdge&) override {}
        void accept_name(dp::ControlSignNames::SignCounterFallingEdge&) override {}
        void accept_name(dp::ControlSignNames::NoAction&) override {}
        void accept_name(dp::ControlSignNames::MillisecondTick&) override {}
        void accept_name(dp::ControlSignNames::StatBegin&) override {}
        void accept_name(dp::ControlSignNames::StartMeasure&) override {}
        void accept_name(dp::ControlSignNames::RamBegin&) override {}
        void accept_name(dp::ControlSignNames::Nop&) override {}
        void accept_name(dp::ControlSignNames::FrameStart&) override {}
        void accept_name(dp::ControlSignNames::FrameEnd&) override {}
        void accept_name(dp::ControlSignNames::LineStart&) override {}
        void accept_name(dp::ControlSignNames::LineEnd&) override {}
        void accept_name(dp::ControlSignNames::flim::PixelBeginWithLSB&) override {}
        void accept_name(dp::ControlSignNames::flim::PixelBeginWithMSB&) override {}
        void accept_name(dp::ControlSignNames::flim::LineEndWithLSB&) override {}
        void accept_name(dp::ControlSignNames::flim::LineEndWithMSB&) override {}
        void accept_name(dp::ControlSignNames::flim::PixelTimerOverflow&) override {}
    };
    // Takes in types 3 and 5 as well, which have no row in the test above.
    for (int type = 0; type <= 10; ++type)
        for (const bool ns : {false, true}) {
            const auto table = dp::ControlSignNames::table_for_device(type, ns);
            // dp_type 1 selects the configurable pipeline, the one the sign tables belong to.
            const EndRule r = dp::end_rule_for(type, 1, ns);
            for (unsigned i = 0; i < dp::kControlSignCount; ++i) {
                // A fresh visitor for each sign: nothing sets end back to false, so a reused one
                // would report every sign after the first end as an end.
                IsEnd v;
                table[i]->acceptor(v);
                // Comparing for equality catches both an end the table lacks and one it has beyond
                // the rule.
                EXPECT_EQ(v.end, dp::ends_exposure(r, i)) << "type " << type << " new signs " << ns << " sign " << i;
            }
        }
}

TEST(EndRule, EndSignsOfEachReading) {
    struct Row {
        R reading;
        bool new_signs;
        bool old_sign_ends;
    };
    // new_signs takes the old end sign away from kStandard; kCameraLoop and kCameraTable refuse it
    // with either sign set.
    const Row rows[] = {
        {R::kStandard, false, true},    {R::kStandard, true, false},  {R::kFlimLoop, false, true},
        {R::kHighRes2D, false, false},
        {R::kCameraLoop, false, false}, {R::kCameraLoop, true, false}, {R::kCounterLoop, false, false},
        {R::kFlimTable, false, true},   {R::kTable, false, true},      {R::kCameraTable, false, false},
        {R::kCameraTable, true, false},
    };
    for (const Row& r : rows) {
        const EndRule e = rule(r.reading, r.new_signs);
        EXPECT_TRUE(dp::ends_exposure_word(e, kEnd));
        EXPECT_EQ(dp::ends_exposure_word(e, kOld), r.old_sign_ends) << static_cast<int>(r.reading);
        // Sign 14, right beside the old end sign, must not end anything.
        EXPECT_FALSE(dp::ends_exposure_word(e, 0xFFFFFFFEu));
        // The low four bits are 15, as in kOld, but bit 4 is clear, so this is no sign word: a
        // test of the low bits alone would wrongly take it for the old end.
        EXPECT_FALSE(dp::ends_exposure_word(e, 0xFFFFFFEFu));
    }
}

}  // namespace
