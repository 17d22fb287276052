// The IMX426/IMX421 driver on the virtual camera: construction register by register, every
// failing step's text, windows and FPGA crop, bit modes, conversion gain, standby brackets, the
// repeat list and the named parameters applied at the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "api/Exception.h"
#include "api/Log.h"
#include "cam/cam_rig.h"
#include "cam/imx426.h"
#include "config/IniFileConfiguration.h"
#include "support/capture.h"

namespace {

using fake::Access;
using fake::W;
using Writes = std::vector<Access>;

void append(Writes& w, const Writes& more) { w.insert(w.end(), more.begin(), more.end()); }
// Turns a register table into the write list the virtual camera should log, one write per entry
// and in table order, so it can be compared with ==.
Writes as_writes(const std::vector<cam::ICMOS::Reg>& seq) {
    Writes w;
    for (const auto& r : seq) w.push_back(W(r.address, r.value));
    return w;
}

// Register 0x200 opens a sensor standby bracket with 1 and closes it with 0. The sensor writes of
// a step are expected between the two.
const Access kStandbyOn = W(0x200, 1), kStandbyOff = W(0x200, 0);
// The controller has its own bracket, made of commands to register 1: 4 then 16 on entry, 32 then
// 8 on leaving. The order inside each pair is part of what the tests compare.
const Writes kEnter = {W(1, 4), W(1, 16)}, kLeave = {W(1, 32), W(1, 8)};

// Flattens the blocks in order, so an expected log can be written bracket by bracket and still be
// compared as one list.
Writes concat(std::initializer_list<Writes> parts) {
    Writes w;
    for (const auto& p : parts) append(w, p);
    return w;
}

// Records the driver's settling sleeps instead of sleeping.
struct Driver {
    explicit Driver(camtest::Rig& rig) : rig(rig) {}
    // The callback captures this, so the Driver must stay at its address for as long as the camera
    // may sleep. The tests declare it before the camera, which is therefore destroyed first.
    std::unique_ptr<cam::CIMX426> build() {
        return std::make_unique<cam::CIMX426>(rig.base(), *rig.cfg, [this](unsigned ms) { sleeps.push_back(ms); });
    }
    camtest::Rig& rig;
    std::vector<unsigned> sleeps;
};

// Appends one word per callback. A single string thus shows the number, order and outcome of
// several range checks, and a check that reported twice or not at all would show too.
struct ResultRecorder : cam::iCmosRangesChecker::iResult {
    std::string seen;
    void range_ok() override { seen += "ok "; }
    void range_failure() override { seen += "failure "; }
};

// Collects the four out-parameters into one value. The bounds are inclusive: 0 to 799 is a window
// of 800 columns.
cam::ROISetting roi(cam::ICMOS& c) {
    cam::ROISetting r;
    c.GetROI(r.x_min, r.x_max, r.y_min, r.y_max);
    return r;
}

TEST(IMX426, ConstructionWithoutKeys) {
    camtest::Rig rig;
    Driver d(rig);
    auto cam = d.build();
    // The expected tables come from the same class the driver uses, so this test proves which
    // tables are sent and in what order, not the values inside them.
    const cam::IMX426_Regdata data(8, 8, -1);

    // Four standby brackets are expected: the tables, the window, then analog gain with black
    // offset share the sequence. Values wider than a byte go low byte first: 64 and 3 in
    // 0x324/0x325 are 3 * 256 + 64 = 832 columns, 104 and 2 in 0x326/0x327 are 616 lines.
    const Writes sensor = concat({{kStandbyOn},
                                  as_writes(data.upload_yellow()),
                                  as_writes(data.upload_purple_and_common()),
                                  {W(0x600, 1), W(0x63c, 0xf0), W(0x304, 0), kStandbyOff},
                                  {kStandbyOn, W(0x304, 3), W(0x320, 0), W(0x321, 0), W(0x322, 0), W(0x323, 0),
                                   W(0x324, 64), W(0x325, 3), W(0x326, 104), W(0x327, 2), kStandbyOff},
                                  {kStandbyOn, W(0x714, 1), W(0x715, 0), W(0x7c0, 0), W(0x7c1, 0), kStandbyOff}});
    EXPECT_EQ(rig.camera.sensor_writes(), sensor);

    // Registers 16 and 27 are written twice, first with 778 and 576, then with the window's own
    // 770 and 569. Register 31 also appears twice, from SetBitMode and SetBitShift; the transfer
    // mode is already 8 and writes nothing. Registers 29 and 30 pack the crop, start in the low
    // half and end in the high half.
    const Writes controller =
        concat({kEnter,
                {W(1, 1), W(14, 59), W(15, 58), W(16, 778), W(27, 576), W(28, 0)},
                kLeave,
                kEnter,
                {W(14, 59), W(16, 770), W(27, 569), W(22, 127), W(29, 2 | 55u << 16), W(30, 15 | 648u << 16)},
                kLeave,
                {W(31, 0), W(31, 0)},
                kEnter,
                {W(6, 0), W(7, 1000), W(10, 1), W(20, 0), W(21, 20), W(36, 32768), W(37, 1024), W(11, 0), W(12, 1),
                 W(13, 0), W(17, 0), W(18, 1), W(19, 0), W(32, 0), W(33, 0), W(34, 0), W(35, 0)},
                kLeave});
    EXPECT_EQ(camtest::controller_settings(rig.camera.controller_log()), controller);
    // This is register 28 of the FPGA, which SetFanSpeed writes, not the controller's register 28
    // in the list above. Construction sets 255, the top of the range SetFanSpeed accepts.
    EXPECT_EQ(rig.fpga->writes_to(28), std::vector<std::uint32_t>{255});
    // The sleeps fall into groups of 4, 5 and 4. The middle five, 50, 10, 10, 10, 50, are those
    // the Windows test finds for one SetROI call.
    EXPECT_EQ(d.sleeps, (std::vector<unsigned>{50, 10, 10, 10, 50, 10, 10, 10, 50, 50, 10, 10, 10}));

    EXPECT_EQ(roi(*cam), cam::ROISetting({0, 799, 0, 599}));
    unsigned x = 0, y = 0;
    EXPECT_EQ(cam->GetMaxROI(x, y), 0);
    EXPECT_EQ(x, 799u);
    EXPECT_EQ(y, 599u);
    EXPECT_FALSE(rig.camera.sensor_standby());
    EXPECT_TRUE(cam->RepeatedRegisterSettings().empty());
}

// Each case builds the default window, 616 sensor lines, with other keys. The sums spell out the
// line total: register 16 is the total + 2, register 27 is factor * (total - 9 - first correction)
// / 75 + 1 in integer division. For the 12-bit IMX426 the total is 616 + 32 + 64 + 24 = 736,
// giving 738 and 106 * 695 / 75 + 1 = 983.
TEST(IMX426, SensorVariants) {
    struct Case {
        typed_test::KeyValues keys;
        // Bit 0 is set for 12-bit mode, bit 4 for 12-bit transfer, and the shift starts at bit 8.
        // Transfer 12 with shift 3 in 8-bit mode gives 0x300 | 0x10 = 0x310.
        unsigned bit_word;          // controller 31 after construction
        unsigned max_x;             // GetMaxROI
        std::uint32_t crop_x, crop_y;  // controllers 29 and 30
        unsigned vmax_reg, timing;  // controllers 16 and 27 of the window
    } const cases[] = {
        // 12-bit IMX426: 8 more columns cropped on the left, the default width follows.
        {{{"CMOS:BitMode", "12"}}, 0x1, 799, 2 | 55u << 16, 15 | 648u << 16, 616 + 32 + 64 + 24 + 2,
         (106 * (616 + 32 + 64 + 24 - 9 - 32)) / 75 + 1},
        // IMX421: other corrections and crop lines.
        {{{"CMOS:CmosType", "IMX421"}}, 0x0, 799, 2 | 55u << 16, 11 | 628u << 16, 616 + 28 + 44 + 20 + 2,
         (116 * (616 + 28 + 44 + 20 - 9 - 28)) / 75 + 1},
        {{{"CMOS:CmosType", "IMX421"}, {"CMOS:BitMode", "12"}}, 0x1, 799, 2 | 55u << 16, 11 | 628u << 16,
         616 + 16 + 44 + 12 + 2, (208 * (616 + 16 + 44 + 12 - 9 - 16)) / 75 + 1},
        // Neither 8 nor 12: 8-bit register data, 12-bit mode.
        {{{"CMOS:BitMode", "10"}}, 0x1, 799, 2 | 55u << 16, 15 | 648u << 16, 616 + 48 + 64 + 40 + 2,
         (60 * (616 + 48 + 64 + 40 - 9 - 48)) / 75 + 1},
        {{{"CMOS:BitTransferMode", "12"}, {"CMOS:BitShift", "3"}}, 0x310, 799, 2 | 55u << 16, 15 | 648u << 16,
         770, 569},
        {{{"CMOS:GSDLY_Override", "0"}}, 0x0, 799, 2 | 55u << 16, 15 | 648u << 16, 616 + 48 + 64 + 2,
         (60 * (616 + 48 + 64 - 9 - 48)) / 75 + 1},
    };
    for (const auto& c : cases) {
        camtest::Rig rig(c.keys);
        Driver d(rig);
        auto cam = d.build();
        // The label reads the first key of the case, so a new case needs at least one key; front()
        // on an empty list is undefined.
        SCOPED_TRACE(testing::Message() << c.keys.front().first << " = " << c.keys.front().second);
        EXPECT_EQ(rig.camera.controller(31), c.bit_word);
        unsigned x = 0, y = 0;
        cam->GetMaxROI(x, y);
        EXPECT_EQ(x, c.max_x);
        EXPECT_EQ(roi(*cam), cam::ROISetting({0, 799, 0, 599}));
        EXPECT_EQ(rig.camera.controller(29), c.crop_x);
        EXPECT_EQ(rig.camera.controller(30), c.crop_y);
        EXPECT_EQ(rig.camera.controller(16), c.vmax_reg);
        EXPECT_EQ(rig.camera.controller(27), c.timing);
    }
}

TEST(IMX426, TwelveBitTransferSetsTheWindowAgain) {
    camtest::Rig rig({{"CMOS:BitTransferMode", "12"}});
    Driver d(rig);
    auto cam = d.build();
    // The three writes come from SetBitMode (0), SetBitTransferMode (0x10) and SetBitShift (0x10,
    // as the shift is 0). Register 22 belongs to the window, so its second write shows that the
    // changed transfer mode ran the window step again.
    EXPECT_EQ(rig.camera.controller_writes_to(31), (std::vector<std::uint32_t>{0, 0x10, 0x10}));
    EXPECT_EQ(rig.camera.controller_writes_to(22), (std::vector<std::uint32_t>{127, 127}));
}

TEST(IMX426, ConfiguredWindowAndMargins) {
    camtest::Rig rig({{"CMOS:x_min", "100"}, {"CMOS:x_max", "500"}, {"CMOS:y_min", "50"}, {"CMOS:y_max", "350"},
                      {"CMOS:CropLeftMargin", "-3"}, {"CMOS:MaxImageHeight", "-1"}, {"CMOS:CropTopMargin", "7"}});
    Driver d(rig);
    auto cam = d.build();
    EXPECT_EQ(roi(*cam), cam::ROISetting({100, 499, 48, 347}));
    unsigned x = 0, y = 0;
    cam->GetMaxROI(x, y);
    EXPECT_EQ(x, 799u);           // a negative margin counts as 0
    EXPECT_EQ(y, 1465u - 8);      // a negative height as 0: the sensor's default
}

// Each case breaks one step and compares the whole text, bracketed number included. The first
// three differ in the failing write but end in the same text. An empty predicate means that the
// configured value alone makes the step fail. The second write to register 31 belongs to
// SetBitTransferMode if the transfer mode is 12, otherwise to SetBitShift, hence the same
// predicate with two texts.
TEST(IMX426, EveryFailingConstructionStepHasItsText) {
    struct Case {
        typed_test::KeyValues keys;
        std::function<bool(const Access&)> fail;
        const char* text;
    } const cases[] = {
        {{}, camtest::fail_controller_write(14), "src/cam/imx426[56]: IMX426: Initialization failed"},
        {{}, camtest::fail_controller_write(28), "src/cam/imx426[56]: IMX426: Initialization failed"},
        {{}, [](const Access& a) { return a.write && a.reg == 11 && a.value == (0x8000 | 0x213); },
         "src/cam/imx426[56]: IMX426: Initialization failed"},
        {{{"CMOS:BlobDifMinBottom", "64"}},
         nullptr,
         "src/cam/imx426[63]: IMX426: Initialization failed (SetBlobFinder)"},
        {{}, camtest::fail_controller_write(22), "src/cam/imx426[82]: IMX426: Initialization failed (SetROI)"},
        {{}, camtest::fail_controller_write(31), "src/cam/imx426[86]: IMX426: Initialization failed (SetBitMode)"},
        {{{"CMOS:BitTransferMode", "12"}}, camtest::fail_controller_write(31, 2),
         "src/cam/imx426[90]: IMX426: Initialization failed (SetBitTransferMode)"},
        {{}, camtest::fail_controller_write(31, 2), "src/cam/imx426[94]: IMX426: Initialization failed (SetBitShift)"},
    };
    for (const auto& c : cases) {
        camtest::Rig rig(c.keys);
        // The failure must be installed before build(), since the constructor itself does the
        // writes under test.
        rig.fpga->fail = c.fail;
        Driver d(rig);
        try {
            d.build();
            // A non-fatal failure, so the remaining cases still run when one of them builds
            // unexpectedly.
            ADD_FAILURE() << "built although " << c.text;
        } catch (const error::CmosReg& e) {
            EXPECT_EQ(e.code(), -95);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // Statuses that are not looked at: the reset command and a failing parameter write.
    for (auto fail : {camtest::fail_controller_write(1, 5), camtest::fail_controller_write(36)}) {
        camtest::Rig rig;
        rig.fpga->fail = fail;
        Driver d(rig);
        EXPECT_NO_THROW(d.build());
    }
}

// Starts each test with a default camera whose construction traffic has been wiped from the logs.
// Members are destroyed in reverse order, so the camera goes first, while the rig it writes to and
// the driver that records its sleeps still exist.
struct IMX426Fixture : ::testing::Test {
    camtest::Rig rig;
    Driver driver{rig};
    // The member shares its name with the namespace. Names such as cam::ROISetting still work in
    // the tests, because lookup before :: considers namespaces and types, not variables.
    std::unique_ptr<cam::CIMX426> cam;
    void SetUp() override {
        cam = driver.build();
        clear();
    }
    // Empties all three recordings together. Expectations after it cover just the calls that
    // follow, so forgetting it lets earlier writes leak into an exact comparison.
    void clear() {
        rig.camera.clear_logs();
        rig.fpga->clear_log();
        driver.sleeps.clear();
    }
    Writes sensor() const { return rig.camera.sensor_writes(); }
    Writes settings() const { return camtest::controller_settings(rig.camera.controller_log()); }
};

// Start coordinates go down to a multiple of 4 and the end shifts by the same amount: 790 to 799
// becomes 788 to 797. A start beyond the image is first limited to 4 below the last line: 700
// becomes 595, then 592, and the remaining distance of 4 gives the end 596.
TEST_F(IMX426Fixture, Windows) {
    struct Case {
        unsigned x0, x1, y0, y1;
        cam::ROISetting sensor_window;
        // The width is x_max - x_min + 15 rounded up to a multiple of 32: 399 + 15 = 414 becomes
        // 416. The heights are multiples of 8.
        unsigned width, height;  // written to the sensor
        // The last cropped line is the window's start line plus the sensor height plus 32: 48 +
        // 312 + 32 = 392. Columns count in steps of 16, as the log text shows: 55 stands for 880.
        unsigned crop_x_max, crop_y_max;
    } const cases[] = {
        {100, 499, 50, 349, {100, 499, 48, 347}, 416, 312, 35, 392},
        {0, 2000, 700, 900, {0, 799, 592, 596}, 832, 16, 55, 16 + 592 + 32},
        {0, 799, 0, 599, {0, 799, 0, 599}, 832, 616, 55, 648},
        {3, 10, 5, 6, {0, 7, 4, 5}, 32, 16, 5, 52},
        {790, 799, 590, 599, {788, 797, 588, 597}, 32, 24, 53, 644},
    };
    for (const auto& c : cases) {
        clear();
        SCOPED_TRACE(testing::Message() << c.x0 << " " << c.x1 << " " << c.y0 << " " << c.y1);
        EXPECT_EQ(cam->SetROI(c.x0, c.x1, c.y0, c.y1), 0);
        EXPECT_EQ(roi(*cam), c.sensor_window);
        const unsigned ox = c.sensor_window.x_min, oy = c.sensor_window.y_min;
        EXPECT_EQ(sensor(), (Writes{kStandbyOn, W(0x304, 3), W(0x320, ox & 0xff), W(0x321, ox >> 8),
                                    W(0x322, oy & 0xff), W(0x323, oy >> 8), W(0x324, c.width & 0xff),
                                    W(0x325, c.width >> 8), W(0x326, c.height & 0xff), W(0x327, c.height >> 8),
                                    kStandbyOff}));
        // 8-bit corrections of the IMX426. For 312 lines the total is 464, so register 16 gets 466
        // and register 27 gets 60 * 407 / 75 + 1 = 326.
        const unsigned vmax = c.height + 48 + 64 + 40;
        EXPECT_EQ(settings(),
                  concat({kEnter,
                          {W(14, 59), W(16, vmax + 2), W(27, (60 * (vmax - 9 - 48)) / 75 + 1), W(22, 127),
                           W(29, 2 | c.crop_x_max << 16), W(30, 15 | c.crop_y_max << 16)},
                          kLeave}));
        EXPECT_EQ(driver.sleeps, (std::vector<unsigned>{50, 10, 10, 10, 50}));
    }
}

// A usable width below 4 wraps the offset clamp, and a width then wraps the size: the unsigned
// arithmetic, kept as the firmware sees it.
TEST(IMX426, TinyUsableWidthWrapsAsUnsigned) {
    camtest::Rig rig({{"CMOS:MaxImageWidth", "3"}});
    Driver d(rig);
    auto cam = d.build();
    // The largest column is 2, so the limit for the start, 2 - 4, wraps to a huge number. A start
    // of 100 therefore passes unchanged in the next call.
    EXPECT_EQ(roi(*cam), cam::ROISetting({0, 2, 0, 599}));
    rig.camera.clear_logs();
    EXPECT_EQ(cam->SetROI(100, 110, 0, 10), 0);
    EXPECT_EQ(roi(*cam), cam::ROISetting({100, 2, 0, 10}));  // size 2 - 100, offset kept
    EXPECT_EQ(rig.camera.sensor(0x0324), 0xC0u);  // (2 - 100 + 15) rounded up to 32, as u32
    // 2 - 100 + 15 is -83, rounded up to -64, which is 0xFFFFFFC0. The low register takes 0xC0; of
    // the remaining bits just four arrive in the high one.
    EXPECT_EQ(rig.camera.sensor(0x0325), 0xFu);
    EXPECT_EQ(rig.camera.controller(29), 2u | 5u << 16);
}

TEST_F(IMX426Fixture, BitModes) {
    // The setters refuse 10 before any access to the hardware, whereas the BitMode key with 10 is
    // accepted at construction and selects 12-bit mode.
    EXPECT_EQ(cam->SetBitMode(10), -95);
    EXPECT_EQ(cam->SetBitTransferMode(10), -95);
    EXPECT_TRUE(rig.camera.controller_log().empty());

    EXPECT_EQ(cam->SetBitMode(12), 0);
    // A shift above 5 is limited, not refused: 9 returns 0 and is written as 5, so the word
    // becomes 0x500 | 0x1 = 0x501.
    EXPECT_EQ(cam->SetBitShift(9), 0);
    EXPECT_EQ(rig.camera.controller_writes_to(31), (std::vector<std::uint32_t>{0x1, 0x501}));

    clear();
    EXPECT_EQ(cam->SetBitTransferMode(8), 0);  // already 8
    EXPECT_TRUE(rig.camera.controller_log().empty());
    EXPECT_EQ(cam->SetBitTransferMode(12), 0);
    EXPECT_EQ(rig.camera.controller_writes_to(31), std::vector<std::uint32_t>{0x511});
    EXPECT_EQ(rig.camera.controller_writes_to(22), std::vector<std::uint32_t>{127}) << "the window set again";
    EXPECT_EQ(cam->SetBitMode(8), 0);
    EXPECT_EQ(cam->SetBitShift(2), 0);
    // Each setter changes its own part of the word and keeps the others: shift 2 and the 12-bit
    // transfer remain, the mode bit is cleared.
    EXPECT_EQ(rig.camera.controller(31), 0x210u);
}

TEST_F(IMX426Fixture, ConversionGain) {
    EXPECT_EQ(cam->SetConvGain(ZT_CMOS_CONV_GAIN_1), 0);
    EXPECT_EQ(sensor(), (Writes{kStandbyOn, W(0x710, 1), kStandbyOff}));
    // The gain needs the controller's standby around the sensor write but no controller setting
    // inside it.
    EXPECT_EQ(settings(), concat({kEnter, kLeave}));

    // No gain above 1 is tried: the enumeration holds no such value, and a cast to one is
    // undefined.

    // A read-back that differs is remembered; an earlier entry for the register stays.
    rig.camera.override_readback(0x710, 7);
    // The readback 7 matches neither 0 nor 1, so both calls are remembered although both return 0.
    // SetRegWithReadback differs here: it keeps one entry per register, as RepeatList shows with
    // 0xE1 replacing 0xE0.
    EXPECT_EQ(cam->SetConvGain(ZT_CMOS_CONV_GAIN_0), 0);
    EXPECT_EQ(cam->SetConvGain(ZT_CMOS_CONV_GAIN_1), 0);
    EXPECT_EQ(cam->RepeatedRegisterSettings(), (std::vector<cam::ICMOS::Reg>{{0x710, 0}, {0x710, 1}}));
}

TEST_F(IMX426Fixture, RepeatList) {
    // SetReg reads back once, the readback write once more: the second read decides.
    rig.camera.override_readback(0x0714, 0x55, 2);
    EXPECT_EQ(cam->SetRegWithReadback(0x0714, 0xE0), 0);
    rig.camera.override_readback(0x0714, 0x55, 2);
    EXPECT_EQ(cam->SetRegWithReadback(0x0714, 0xE1), 0);
    rig.camera.override_readback(0x0715, 0x00);
    EXPECT_EQ(cam->SetRegWithReadback(0x0715, 0x01), 0);
    // No override is set for 0x716, so it reads back as written and does not enter the list.
    EXPECT_EQ(cam->SetRegWithReadback(0x0716, 0x02), 0);
    EXPECT_EQ(cam->RepeatedRegisterSettings(), (std::vector<cam::ICMOS::Reg>{{0x714, 0xE1}, {0x715, 1}}));

    // At the start each entry is written once more; one still reading back wrong is dropped.
    clear();
    cam->StartExposureHook();
    // The repeats go out in list order and without a standby bracket. The override of 0x715 is
    // still active, so that entry fails again; the list is empty afterwards all the same, and the
    // second start writes nothing.
    EXPECT_EQ(sensor(), (Writes{W(0x714, 0xE1), W(0x715, 1)}));
    EXPECT_TRUE(cam->RepeatedRegisterSettings().empty());
    clear();
    cam->StartExposureHook();
    EXPECT_TRUE(rig.camera.controller_log().empty());

    // Addresses end at 8191 and values at 255. Beyond that the call fails before any transfer,
    // which the empty log confirms.
    EXPECT_EQ(cam->SetReg(8192, 1), -95);
    EXPECT_EQ(cam->SetReg(1, 256), -95);
    unsigned v = 0;
    EXPECT_EQ(cam->GetReg(8192, v), -95);
    EXPECT_TRUE(rig.camera.controller_log().empty());
}

TEST_F(IMX426Fixture, ParametersAreAppliedAtTheNextStart) {
    EXPECT_EQ(cam->SetAnalogGain(480), 0);
    EXPECT_EQ(cam->SetBlobFinder(5, 6), 0);
    // The second call replaces the first one's values, so a single write to register 20 follows at
    // the start: 7 in the low byte, 6 in the next, 2 from bit 16.
    EXPECT_EQ(cam->SetBlobFinder(7, 6, 2), 0);
    EXPECT_EQ(cam->SetExposureTime_us(2500, 1, 2), 0);
    EXPECT_TRUE(rig.camera.controller_log().empty()) << "recorded only";
    cam->StartExposureHook();
    // The gain is split into two bytes: 480 is 0x1E0, so 0x714 gets 0xE0 and 0x715 gets 1.
    EXPECT_EQ(sensor(), (Writes{kStandbyOn, W(0x714, 0xE0), W(0x715, 1), kStandbyOff}));
    EXPECT_EQ(settings(), concat({kEnter, {W(7, 2500), W(20, 7 | 6u << 8 | 2u << 16)}, kLeave}));
    unsigned frames = 0;
    cam->GetFrameCount(frames);
    EXPECT_EQ(frames, 1u);

    // Without gain or black offset no standby bracket.
    clear();
    EXPECT_EQ(cam->SetFrameCount(12), 0);
    cam->StartExposureHook();
    // Just the changed value is sent. Gain, exposure and blob settings from the first start are
    // not repeated, and with no bracket there are no settling sleeps.
    EXPECT_EQ(settings(), (Writes{W(10, 12)}));
    cam->GetFrameCount(frames);
    EXPECT_EQ(frames, 12u);
    EXPECT_TRUE(driver.sleeps.empty());
}

TEST_F(IMX426Fixture, TypedSettersBecomeParameterTexts) {
    std::string v;
    EXPECT_EQ(cam->SetShutterMode(4), -95);
    EXPECT_EQ(cam->SetShutterMode(3), 0);
    EXPECT_EQ(cam->SetBlackOffset(4095), 0);
    EXPECT_EQ(cam->SetBlackOffset(4096), -95);
    EXPECT_EQ(cam->SetWhitePixelMin(300, 1), -95);
    EXPECT_EQ(cam->SetWhitePixelMin(30, 300), -95);
    EXPECT_EQ(cam->SetWhitePixelMin(40, 2), 0);
    cam->GetParameter("WhitePixelMin", v);
    EXPECT_EQ(v, "40");
    // Masks are stored as hexadecimal text, shifts as decimal. The return value does not tell
    // whether the shift was taken, so the refused 99 shows only in SmootherShift2, which stays at
    // 0.
    EXPECT_EQ(cam->SetSmoother(0, 0xFF00, 3), 0);
    EXPECT_EQ(cam->SetSmoother(1, 0xFFFFFFFFFFFFFFFFull, 99), 0);  // refused shift, still 0
    EXPECT_EQ(cam->SetSmoother(2, 255, 0), 0);
    EXPECT_EQ(cam->SetSmoother(3, 3, 0), 0);
    EXPECT_EQ(cam->SetSmoother(4, 3, 0), 0);
    cam->GetParameter("SmootherPixelMask", v);
    EXPECT_EQ(v, "0xff00");
    cam->GetParameter("SmootherPixelMask2", v);
    EXPECT_EQ(v, "0xffffffffffffffff");
    cam->GetParameter("SmootherShift2", v);
    EXPECT_EQ(v, "0");
    cam->GetParameter("_ConvolutionSignBit", v);
    EXPECT_EQ(v, "255");
    EXPECT_EQ(cam->SetBlobFinder(0, 5), 0);
    EXPECT_FALSE(cam->IsBlobFinderEnabled()) << "only the top threshold enables";
    // The two sources disagree on purpose here: IsBlobFinderEnabled answers from the call's
    // argument, while BlobDifMinTop keeps its last accepted value, 0 from the call before.
    EXPECT_EQ(cam->SetBlobFinder(64, 1, 0, true), 0);
    EXPECT_TRUE(cam->IsBlobFinderEnabled()) << "the flag follows the call, the cache refuses 64";
    EXPECT_TRUE(cam->IsBlobDataBetweenLines());
    cam->GetParameter("BlobDifMinTop", v);
    EXPECT_EQ(v, "0");
    cam->GetParameter("BlobDataBetweenLines", v);
    EXPECT_EQ(v, "1");
    cam->setZScaleFactor(2.5);
    cam->GetParameter("ZScaleFactor", v);
    EXPECT_EQ(v, "2.5");
    cam->setUnbinning(4);
    cam->GetParameter("Unbinning", v);
    EXPECT_EQ(v, "4");
    EXPECT_EQ(cam->GetUnbinningShift(), 0) << "the blob finder follows at the next start";

    clear();
    cam->StartExposureHook();
    // The shift is the base-2 logarithm of the unbinning, 4 giving 2, and changes when the start
    // applies the parameter.
    EXPECT_EQ(cam->GetUnbinningShift(), 2);
    // The 64-bit mask spans two registers, high half in 11 and low half in 12, so 0xFF00 leaves 11
    // at 0.
    EXPECT_EQ(rig.camera.controller(11), 0u);
    EXPECT_EQ(rig.camera.controller(12), 0xFF00u);
    EXPECT_EQ(rig.camera.controller(13), 3u);
    EXPECT_EQ(rig.camera.controller(17), 0xFFFFFFFFu);
    EXPECT_EQ(rig.camera.controller(33), 255u);
    EXPECT_EQ(rig.camera.controller(35), 3u);
    EXPECT_EQ(rig.camera.controller(6), 3u);
    EXPECT_EQ(rig.camera.controller(21), 40u | 2u << 16);
    // The black offset is split like the gain: 4095 is 0xFFF, giving 0xFF and 0xF.
    EXPECT_EQ(rig.camera.sensor(0x7c0), 0xFFu);
    EXPECT_EQ(rig.camera.sensor(0x7c1), 0xFu);
}

TEST_F(IMX426Fixture, FanAndQueries) {
    // Fan speeds run from 0 to 255. Unlike the named parameters, an accepted value reaches the
    // FPGA during the call, without a start.
    EXPECT_EQ(cam->SetFanSpeed(-5), -95);
    EXPECT_EQ(cam->SetFanSpeed(256), -95);
    EXPECT_TRUE(rig.fpga->writes_to(28).empty());
    EXPECT_EQ(cam->SetFanSpeed(100), 0);
    EXPECT_EQ(rig.fpga->writes_to(28), std::vector<std::uint32_t>{100}) << "at once";

    EXPECT_EQ(cam->QueryFeatureSupport(), 0x1DF59u);
    EXPECT_EQ(cam->get_corrected_exposure_time(5000), 0);
    EXPECT_EQ(static_cast<cam::iExposureTimeCorrector&>(*cam).get_corrected_exposure_time(7), 0);
    ResultRecorder r;
    // Gain is in range up to 480 and black offset up to 240. SetBlackOffset itself accepts values
    // up to 4095, so this check is the narrower of the two. Digital gain and black calibration
    // offset report ok even for -1.
    cam->check_analog_gain(480, r);
    cam->check_analog_gain(481, r);
    cam->check_black_offset(240, r);
    cam->check_black_offset(241, r);
    cam->check_digital_gain(-1, r);
    cam->check_black_cal_offset(-1, r);
    EXPECT_EQ(r.seen, "ok failure ok failure ok ok ");

    clear();
    // These calls succeed without touching the hardware, which the empty FPGA log proves.
    EXPECT_EQ(cam->SetDigitalGain(2.0), 0);
    EXPECT_EQ(cam->SetBlackCalOffset(5), 0);
    EXPECT_EQ(cam->SetImgAccu(3), 0);
    EXPECT_EQ(cam->ReadRegSequence(), 0);
    EXPECT_EQ(cam->WriteRegSequence(*rig.cfg), 0);
    EXPECT_TRUE(rig.fpga->log().empty());

    std::string v = "kept";
    // Names are case-sensitive, and an unknown one gives -9000. A failed read leaves the caller's
    // string as it was.
    EXPECT_EQ(cam->SetParameter("shuttermode", "1"), -9000);
    EXPECT_EQ(cam->GetParameter("NoSuchName", v), -9000);
    EXPECT_EQ(v, "kept");
}

TEST_F(IMX426Fixture, DestructionLeavesTheSensorInStandby) {
    cam.reset();
    // The controller's standby is entered and not left again, and the last access is a read of
    // register 0.
    EXPECT_EQ(settings(), kEnter);
    EXPECT_TRUE(rig.camera.sensor_standby());
    EXPECT_EQ(rig.camera.controller_log().back(), fake::R(0, 0x5A));
}

// The blob finder takes the configured unbinning: the default of its second name does not
// replace it, and the second name wins when both are configured.
TEST(IMX426, ConfiguredUnbinningIsKept) {
    struct Case {
        typed_test::KeyValues keys;
        const char* unbinning;
        int shift;
    } const cases[] = {
        {{{"CMOS:Unbinning", "4"}}, "4", 2},
        {{{"CMOS:Upscaling", "8"}}, "8", 3},
        {{{"CMOS:Unbinning", "4"}, {"CMOS:Upscaling", "2"}}, "2", 1},
        {{}, "1", 0},
    };
    for (const auto& c : cases) {
        camtest::Rig rig(c.keys);
        Driver d(rig);
        auto cam = d.build();
        std::string v;
        cam->GetParameter("Unbinning", v);
        EXPECT_EQ(v, c.unbinning);
        EXPECT_EQ(cam->GetUnbinningShift(), c.shift);
    }
}

// At a debug level other than 0 every start takes over the parameter keys that changed in the
// reloaded configuration.
TEST(IMX426, ChangedKeysAreTakenOverAtStart) {
    testcap::TempDir dir;
    dir.write("cam.ini", "[control]\nDebugLevel = 1\n[CMOS]\nFrameCount = 3\nShutterMode = 1\n");
    IniFileConfiguration cfg(dir.file("cam.ini").c_str());
    camtest::Rig rig;
    // The camera takes this configuration instead of the rig's and sees later changes to it, so
    // cfg must outlive the camera.
    auto cam = std::make_unique<cam::CIMX426>(rig.base(), cfg, [](unsigned) {});
    std::string v;
    cam->GetParameter("FrameCount", v);
    EXPECT_EQ(v, "3");

    dir.write("cam.ini", "[control]\nDebugLevel = 1\n[CMOS]\nFrameCount = 5\nShutterMode = 1\nAnalogGain = 999\n");
    // The file has been rewritten on disk; the reset makes the configuration deliver the new
    // contents at the next start.
    cfg.reset();
    rig.camera.clear_logs();
    cam->StartExposureHook();
    cam->GetParameter("FrameCount", v);
    EXPECT_EQ(v, "5");
    cam->GetParameter("AnalogGain", v);
    EXPECT_EQ(v, "1") << "a refused value keeps the previous one";
    // FrameCount is the one write: ShutterMode did not change, and the gain 999 was refused, so no
    // standby bracket opens either.
    EXPECT_EQ(camtest::controller_settings(rig.camera.controller_log()), (Writes{W(10, 5)}));
}

TEST(IMX426, LogLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process creates the logger, so the parent's logging stays untouched. The "--" line
    // separates construction from the calls after it: EndsWith requires everything behind it to
    // match exactly. _exit skips the destructors, whose messages would otherwise follow the
    // expected end, and it does not flush stdio, hence the fflush before it.
    EXPECT_EXIT(
        {
            Log1::create_with_level(Log1::Level::Debug);
            camtest::Rig rig;
            cam::CIMX426 cam(rig.base(), *rig.cfg, [](unsigned) {});
            std::fputs("--\n", stderr);
            cam.SetBitShift(9);
            rig.camera.override_controller_read(6, 7, 1);
            cam.SetShutterMode(3);
            cam.SetShutterMode(4);
            cam.StartExposureHook();
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(
            ::testing::HasSubstr("(D1): CMOS type IMX426 selected.\n"),
            ::testing::HasSubstr("(D4): CMOS status: 0x5a\n"),
            ::testing::HasSubstr("(D3): EnterStandby\n(D3): IMX426: enter standby\n"),
            ::testing::HasSubstr("(D2): SetROI(xmin = 0, xmax = 799, ymin = 0, ymax = 599) [sensor]\n"),
            ::testing::HasSubstr("(D3): send to FPGA with left/upper cut: xmin = 2, xmax = 55, ymin = 15, ymax = 648\n"
                                 "(D3): that is xmin = 32, xmax = 880\n(D3): x_size = 864, y_size = 634\n"),
            ::testing::HasSubstr("(D4): CMOS reg 0320\twrite: 0000\tread: 0000\n"),
            ::testing::HasSubstr("(D2): Applying FrameCount = 1\n"),
            ::testing::EndsWith("--\n(D2): SetBitShift(9)\n(EE): SetBitShift(9) : exceeds valid range from 0 to 5\n"
                                "(D2): SetShutterMode (3)\n(D2): SetShutterMode invalid argument: 4\n"
                                "(D2): Applying ShutterMode = 3\n(D2): Register 6 not set correctly! (3!=7)\n")));
}

// The application sets values and windows while the device core starts measurements and the
// decoding thread reads: sequences stay whole and every recorded value reaches the hardware.
TEST(IMX426Threads, SettingsWindowsAndStartsRunTogether) {
    camtest::Rig rig;
    Driver d(rig);
    auto cam = d.build();
    std::atomic<bool> stop{false};
    std::thread app([&] {
        for (unsigned i = 1; i <= 200; ++i) {
            cam->SetFrameCount(i);
            // The last round, i = 200, is even, so the final gain is 10 and the final frame count
            // 200; the checks at the end rely on both.
            cam->SetAnalogGain(i % 2 ? 480 : 10);
            std::string v;
            cam->GetParameter("FrameCount", v);
        }
    });
    std::thread window([&] {
        // The start column alternates between 0 and 100, both multiples of 4 and below 256, so
        // register 0x320 alone tells which window is set.
        for (unsigned i = 0; i < 20; ++i) cam->SetROI(i % 2 ? 100 : 0, 499, 0, 299);
    });
    std::thread starts([&] {
        for (int i = 0; i < 50; ++i) cam->StartExposureHook();
    });
    // Reads without checking values, since they depend on timing. The loop ends through the stop
    // flag, set after the other three threads have joined, so reading overlaps all their work.
    std::thread decoder([&] {
        while (!stop) {
            unsigned a, b, c, n;
            cam->GetROI(a, b, c, n);
            cam->GetFrameCount(n);
            cam->IsBlobFinderEnabled();
            cam->GetBlobFineOffsetF(0x123456);
            cam->GetUnbinningShift();
        }
    });
    app.join();
    window.join();
    starts.join();
    stop = true;
    decoder.join();
    // The application may record its last values after the final threaded start. This extra start
    // applies whatever is still pending before the registers are checked.
    cam->StartExposureHook();
    EXPECT_EQ(rig.camera.controller(10), 200u);
    EXPECT_EQ(rig.camera.sensor(0x714), 10u);
    EXPECT_EQ(rig.camera.sensor(0x715), 0u);
    const std::set<std::uint32_t> window_starts = {0, 100};
    EXPECT_TRUE(window_starts.count(rig.camera.sensor(0x320)));
    EXPECT_FALSE(rig.camera.sensor_standby());
    // Every sensor transfer was a whole address-value-command triple.
    const auto log = rig.camera.controller_log();
    // Command 2 in register 1 triggers a sensor write. The two accesses before it must be
    // registers 3 and 4, in that order; an access from another thread in between would break the
    // triple.
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (!(log[i].write && log[i].reg == 1 && log[i].value == 2)) continue;
        ASSERT_GE(i, 2u);
        ASSERT_EQ(log[i - 1].reg, 4u);
        ASSERT_EQ(log[i - 2].reg, 3u);
    }
}

}  // namespace
