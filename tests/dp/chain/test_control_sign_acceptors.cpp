// Control-sign acceptors: the element each passes and the switch it makes, in that order, and
// every sign of each sign table through an unpacker.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dp/chain/ControlSignAcceptors.h"
#include "support/dld_fixture.h"
#include "support/element_recorder.h"
#include "support/unpacker_rig.h"

namespace {

using dptest::ElementRecorder;
namespace N = dp::ControlSignNames;

// Logs the switches into the same list as the elements, so the order shows.
class SwitchLog final : public dp::iUnpackerControl {
public:
    explicit SwitchLog(std::vector<std::string>& log) : log_(log) {}
    void set_state_idle() override { log_.push_back("idle"); }
    void set_state_data() override { log_.push_back("data"); }
    void set_state_stat() override { log_.push_back("stat"); }
    void set_state_subdevice() override { log_.push_back("subdevice"); }
    void set_state_line_start() override { log_.push_back("line_start"); }
    void set_state_line_end() override { log_.push_back("line_end"); }

private:
    std::vector<std::string>& log_;
};

class LoggingOutput final : public dp::iDataElementAcceptor {
public:
    explicit LoggingOutput(std::vector<std::string>& log) : log_(log) {}
    using iDataElementAcceptor::accept_element;
#define ZT_LOG_ELEMENT(T) \
    void accept_element(dp::T& e) override { log_.push_back(dptest::describe(dptest::AnyElement(e))); }
    ZT_DP_ELEMENTS(ZT_LOG_ELEMENT)
#undef ZT_LOG_ELEMENT
    std::string get_description() override { return ""; }

private:
    std::vector<std::string>& log_;
};

struct NameCase {
    std::unique_ptr<N::iName> name;
    std::vector<std::string> log;
};

TEST(ControlSignAcceptor, EachNamePassesItsElementThenSwitches)
{
    std::vector<NameCase> cases;
    auto add = [&cases](std::unique_ptr<N::iName> n, std::vector<std::string> log) {
        cases.push_back({std::move(n), std::move(log)});
    };
    add(std::make_unique<N::EndOfMeasure>(), {"ControlSignExposureEnd{0,0,0,0}", "idle"});
    add(std::make_unique<N::MasterRst>(), {"ControlSignMasterRst"});
    add(std::make_unique<N::SubDeviceNumberFollow>(), {"ControlSignSubdeviceNumFollow", "subdevice"});
    add(std::make_unique<N::DummyNop>(), {"ControlSignDummyNop"});
    add(std::make_unique<N::SignCounterRisingEdge>(), {"ControlSignCounterRisingEdge"});
    add(std::make_unique<N::SignCounterFallingEdge>(), {"ControlSignCounterFallingEdge"});
    add(std::make_unique<N::NoAction>(), {});
    add(std::make_unique<N::MillisecondTick>(), {"ControlSignMillisecondTick"});
    add(std::make_unique<N::StatBegin>(), {"ControlSignStatBegin", "stat"});
    add(std::make_unique<N::StartMeasure>(), {"ControlSignExposureBegin", "data"});
    add(std::make_unique<N::RamBegin>(), {"ControlSignRamBegin"});
    add(std::make_unique<N::Nop>(), {"ControlSignNop"});
    add(std::make_unique<N::FrameStart>(), {"ControlSignFrameStart", "line_start"});
    add(std::make_unique<N::FrameEnd>(), {"ControlSignFrameEnd"});
    add(std::make_unique<N::LineStart>(), {"ControlSignLineStart", "line_start"});
    add(std::make_unique<N::LineEnd>(), {"ControlSignLineEnd", "line_end"});
    add(std::make_unique<N::flim::PixelTimerOverflow>(), {});

    for (auto& c : cases) {
        std::vector<std::string> log;
        LoggingOutput out(log);
        SwitchLog control(log);
        auto acceptor = dp::create_sign_acceptor(*c.name);
        ASSERT_TRUE(acceptor);
        acceptor->accept_sign(out, control);
        EXPECT_EQ(log, c.log);
    }
}

std::string trace(const std::vector<dptest::AnyElement>& elements);

// The FLIM pixel and line marks are followed by duration words only while the scanner measures
// durations: the unpacker reads that flag at each start (read_grammar), not when it is made.
TEST(ControlSignAcceptor, FlimMarksTakeDurationWordsOnlyWhileDurationsAreMeasured)
{
    for (unsigned i = 6; i <= 9; ++i) {
        SCOPED_TRACE(::testing::Message() << "sign index " << i);
        dptest::UnpackerRig<unsigned int> rig(DEVTYPE_FLIM, false, false);
        rig.words({0xFFFFFFF0ull + i, 0x11, 0x22});
        EXPECT_EQ(trace(rig.rec.elements), "D17 D34");
        rig.rec.elements.clear();
        rig.flim_durations = true;
        rig.words({0xFFFFFFF0ull + i, 0x11, 0x22});
        EXPECT_EQ(trace(rig.rec.elements), "D17 D34");  // read at the next start only
        rig.rec.elements.clear();
        rig.unpacker.read_grammar();
        rig.words({0xFFFFFFF0ull + i, 0x11, 0x22});
        EXPECT_EQ(trace(rig.rec.elements), i == 6 || i == 9 ? "" : "D34");
    }
}

// What a sign and the two words after it (P1 = 0x11, P2 = 0x22) leave in the chain, in a short
// notation: D<word> a data word, S<i>:<v> statistics, R<i>:<v> RAM, N<n> a sub-device number,
// other elements by name.
std::string trace(const std::vector<dptest::AnyElement>& elements)
{
    std::string s;
    for (const auto& e : elements) {
        if (!s.empty()) s += " ";
        if (const auto* t = std::get_if<dp::TdcDataElement>(&e))
            s += "D" + std::to_string(t->time);
        else if (const auto* st = std::get_if<dp::StatDataElement>(&e))
            s += "S" + std::to_string(st->index) + ":" + std::to_string(st->value);
        else if (const auto* r = std::get_if<dp::RamDataElement>(&e))
            s += "R" + std::to_string(r->index) + ":" + std::to_string(r->word);
        else if (const auto* n = std::get_if<dp::SubdeviceNumber>(&e))
            s += "N" + std::to_string(n->number);
        else
            s += dptest::describe(e);
    }
    return s;
}

// Outcomes by behaviour, for the sign followed by P1 and P2.
const std::string kEnd = "ControlSignExposureEnd{0,0,0,0} D17 D34";
const std::string kMasterRst = "ControlSignMasterRst D17 D34";
const std::string kSubdevice = "ControlSignSubdeviceNumFollow N17 D34";
const std::string kDummy = "ControlSignDummyNop D17 D34";
const std::string kRising = "ControlSignCounterRisingEdge D17 D34";
const std::string kFalling = "ControlSignCounterFallingEdge D17 D34";
const std::string kNothing = "D17 D34";
const std::string kMillis = "ControlSignMillisecondTick D17 D34";
const std::string kStat = "ControlSignStatBegin S0:17 S1:34";
const std::string kBegin = "ControlSignExposureBegin D17 D34";
const std::string kRam = "ControlSignRamBegin R0:17 R1:34";
const std::string kNop = "ControlSignNop D17 D34";
const std::string kFrameStart = "ControlSignFrameStart";
const std::string kFrameEnd = "ControlSignFrameEnd D17 D34";
const std::string kLineStart = "ControlSignLineStart";
const std::string kLineEnd = "ControlSignLineEnd D17 D34";
const std::string kSkip = "D34";
const std::string kSkipTwo = "";

TEST(ControlSignAcceptor, EverySignOfEachTableThroughTheUnpacker)
{
    struct TableCase {
        const char* name;
        int device_type;
        bool new_signs;
        std::string outcome[16];
        bool flim_durations = false;
    };
    const TableCase tables[] = {
        {"standard",
         0,
         false,
         {kEnd, kMasterRst, kSubdevice, kDummy, kRising, kFalling, kNothing, kNothing, kNothing, kNothing, kMillis,
          kStat, kBegin, kRam, kNop, kEnd}},
        {"standard, new signs",
         2,
         true,
         {kEnd, kMasterRst, kSubdevice, kDummy, kRising, kFalling, kNothing, kNothing, kNothing, kNothing, kMillis,
          kStat, kBegin, kRam, kNop, kNop}},
        // 0x..FF is empty with old signs and new, as the camera loop reads it: it is also four
        // saturated pixels.
        {"camera",
         6,
         false,
         {kEnd, kMasterRst, kNop, kDummy, kRising, kFalling, kFrameStart, kFrameEnd, kLineStart, kLineEnd, kMillis,
          kStat, kBegin, kNop, kNop, kNop}},
        {"camera, new signs",
         6,
         true,
         {kEnd, kMasterRst, kNop, kDummy, kRising, kFalling, kFrameStart, kFrameEnd, kLineStart, kLineEnd, kMillis,
          kStat, kBegin, kNop, kNop, kNop}},
        // No duration words follow the marks: the words after them are hits. A FLIM board's
        // sub-device numbers, master resets, counter edges and millisecond marks are read as
        // every board's are (without new signs 0x..F5 is the pixel timer's overflow); without
        // new signs 0x..FF ends the exposure, as on every device.
        {"flim",
         4,
         false,
         {kEnd, kMasterRst, kSubdevice, kNothing, kRising, kNothing, kNothing, kNothing, kNothing, kNothing, kMillis,
          kStat, kBegin, kNop, kNop, kEnd}},
        {"flim, new signs",
         4,
         true,
         {kEnd, kMasterRst, kSubdevice, kNothing, kRising, kFalling, kNothing, kNothing, kNothing, kNothing, kMillis,
          kStat, kBegin, kNop, kNop, kNop}},
        // One duration word after 0x..F7 and 0x..F8, a high and a low one after 0x..F6 and 0x..F9.
        {"flim, durations measured",
         4,
         false,
         {kEnd, kMasterRst, kSubdevice, kNothing, kRising, kNothing, kSkipTwo, kSkip, kSkip, kSkipTwo, kMillis, kStat,
          kBegin, kNop, kNop, kEnd},
         true},
    };
    for (const auto& t : tables) {
        for (unsigned i = 0; i < 16; ++i) {
            SCOPED_TRACE(::testing::Message() << t.name << ", sign index " << i);
            dptest::UnpackerRig<unsigned int> rig(t.device_type, t.new_signs, t.flim_durations);
            rig.words({0xFFFFFFF0ull + i, 0x11, 0x22});
            EXPECT_EQ(trace(rig.rec.elements), t.outcome[i]);
        }
    }
}

// Firmware that names every sign itself.
class NamingCaps final : public Fpga_::CapabilitiesBase {
public:
    bool fill_control_sign_table_or_false(std::unique_ptr<N::iName>* table) const override
    {
        for (unsigned i = 0; i < 16; ++i) table[i] = std::make_unique<N::MillisecondTick>();
        return true;
    }
};

TEST(ControlSignAcceptor, FirmwareNamesReplaceTheTables)
{
    ElementRecorder rec;
    dptest::WordAsTime<unsigned int> data;
    auto signs = dp::build_control_sign_table(0, false, NamingCaps{});
    dp::Unpacker<unsigned int> unpacker(rec, signs, data);
    const unsigned char end_then_begin[8] = {0xF0, 0xFF, 0xFF, 0xFF, 0xFC, 0xFF, 0xFF, 0xFF};
    unpacker.unpack_and_process(end_then_begin, 8);
    EXPECT_EQ(trace(rec.elements), "ControlSignMillisecondTick ControlSignMillisecondTick");
}

TEST(ControlSignAcceptor, DeviceCoreBuildsTheTableOfItsTypeAndFlag)
{
    fake::DldRig rig;
    rig.dld->dev_params.device_type = DEVTYPE_SRM;
    rig.dld->tdc_params.new_signs = true;
    auto signs = rig.dld->dp1_build_control_sign_acceptor(dptest::NoSignCaps{});
    ElementRecorder rec;
    dptest::WordAsTime<unsigned int> data;
    dp::Unpacker<unsigned int> unpacker(rec, signs, data);
    const unsigned char words[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xF6, 0xFF, 0xFF, 0xFF, 0x11, 0, 0, 0};
    unpacker.unpack_and_process(words, 12);
    EXPECT_EQ(trace(rec.elements), "ControlSignNop ControlSignFrameStart");
}

}  // namespace

namespace {

std::size_t exposure_ends(const ElementRecorder& rec)
{
    return rec.only<dp::ControlSignExposureEnd>().size();
}

// The camera's end rule, as the camera loop reads it: only 0x..F0 ends, 0x..FF is empty with
// or without new signs (it is also four saturated pixels); the whole word after a frame start
// (0x..F6) or a frame end (0x..F8) is its value, never a sign, in 32-bit and in 64-bit streams.
TEST(CameraTable, FrameValuesAreNeverSignsAndAllOnesIsEmpty)
{
    for (const bool new_signs : {true, false}) {
        SCOPED_TRACE(new_signs);
        {
            dptest::UnpackerRig<unsigned int> rig(6, new_signs);
            rig.words({0xFFFFFFFCu, 0xFFFFFFF6u, 0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFFFF8u, 0xFFFFFFF0u, 0xFFFFFFFFu});
            EXPECT_EQ(exposure_ends(rig.rec), 0u);
            rig.words({0xFFFFFFF0u});
            EXPECT_EQ(exposure_ends(rig.rec), 1u);
        }
        {
            dptest::UnpackerRig<unsigned long long> rig(6, new_signs);
            rig.words({0xFFFFFFFFFFFFFFFCull, 0xFFFFFFFFFFFFFFF6ull, 0xFFFFFFFFFFFFFFF0ull, 0x00000005FFFFFFF8ull,
                       0x00000000FFFFFFF0ull, 0xFFFFFFFFFFFFFFF8ull, 0xFFFFFFFFFFFFFFF0ull, 0xFFFFFFFFFFFFFFFFull});
            EXPECT_EQ(exposure_ends(rig.rec), 0u);
            rig.words({0xFFFFFFFFFFFFFFF0ull});
            EXPECT_EQ(exposure_ends(rig.rec), 1u);
        }
    }
}

// FLIM with durations measured, 64 bits: a duration word of the full-width end's form after a
// pixel mark is a duration; without new signs 0x..FF ends the exposure.
TEST(FlimTable, DurationOfTheEndsFormIsADurationAndOldSignsEndOnAllOnes)
{
    {
        dptest::UnpackerRig<unsigned long long> rig(4, true, true);
        rig.words({0xFFFFFFFFFFFFFFFCull, 0x64, 0xFFFFFFFFFFFFFFF8ull, 0xFFFFFFFFFFFFFFF0ull, 0x10000065,
                   0xFFFFFFFFFFFFFFF7ull, 0xA});
        EXPECT_EQ(exposure_ends(rig.rec), 0u);
        rig.words({0xFFFFFFFFFFFFFFF0ull});
        EXPECT_EQ(exposure_ends(rig.rec), 1u);
    }
    {
        dptest::UnpackerRig<unsigned int> rig(4, false);
        rig.words({0xFFFFFFFCu, 0x64, 0xFFFFFFFFu});
        EXPECT_EQ(exposure_ends(rig.rec), 1u);
    }
}

}  // namespace
