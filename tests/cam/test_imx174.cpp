// The IMX174 driver on the virtual camera: its construction sequence register by register in
// 10-bit and 12-bit mode, every failing step's text, the window sequences, the standby brackets
// and the setters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "api/Exception.h"
#include "api/Log.h"
#include "cam/cam_rig.h"
#include "cam/imx174.h"
#include "support/child.h"

namespace {

using fake::Access;
using fake::W;
using Writes = std::vector<Access>;

// The set-up sequences as tables: register, 10-bit value, 12-bit value.
struct Row {
    std::uint32_t reg, v10, v12;
};
// The first part of the set-up, sent in this order. Its line count in 0x217 and 0x218 (0x4e6) is
// provisional, because the window sequence later in the construction writes both registers again.
const Row kA[] = {{0x205, 0x00, 0x00}, {0x213, 0x01, 0x01}, {0x214, 0x00, 0x01}, {0x215, 0x00, 0x00},
                  {0x217, 0xe6, 0xe6}, {0x218, 0x04, 0x04}, {0x21a, 0x68, 0xce}, {0x21b, 0x01, 0x01},
                  {0x21c, 0x10, 0x11}, {0x21f, 0x00, 0x00}, {0x221, 0x00, 0x00}, {0x228, 0x30, 0x30},
                  {0x22e, 0x00, 0x00}, {0x292, 0x10, 0x10}, {0x293, 0x00, 0x00}, {0x294, 0x10, 0x10},
                  {0x295, 0x00, 0x00}, {0x2a0, 0xa4, 0xa4}, {0x2a5, 0x08, 0x08}, {0x2a9, 0x0c, 0x0c},
                  {0x2bc, 0x30, 0x10}, {0x2be, 0x45, 0x45}, {0x2bf, 0x40, 0x20}, {0x2c0, 0x01, 0x02},
                  {0x2c2, 0xa0, 0xa0}, {0x2c6, 0x01, 0x03}, {0x2d2, 0x05, 0x0f}, {0x2d7, 0x00, 0x00}};
// Follows kA directly. It sets the gain registers 0x404 and 0x405 to 0; the configured gain and
// offset are written after it.
const Row kB[] = {{0x404, 0x00, 0x00}, {0x405, 0x00, 0x00}, {0x412, 0x40, 0x20}, {0x413, 0x40, 0x20},
                  {0x41a, 0x0f, 0x08}, {0x425, 0x34, 0x34}, {0x426, 0xf3, 0xf3}, {0x458, 0x60, 0x00},
                  {0x459, 0x00, 0x00}, {0x567, 0x04, 0x04}, {0x568, 0x22, 0x11}, {0x56c, 0x05, 0x05},
                  {0x573, 0x0c, 0x0c}, {0x575, 0x0b, 0x0f}, {0x58f, 0x7c, 0x7c}, {0x7b7, 0x04, 0x04},
                  {0x7c5, 0x85, 0x85}, {0x7d5, 0x5a, 0x5a}, {0x825, 0x10, 0x10}, {0x82b, 0xe0, 0xe0},
                  {0x82c, 0x0a, 0x0a}, {0x830, 0xaf, 0xaf}, {0x831, 0x10, 0x10}};

void append(Writes& w, const Writes& more) { w.insert(w.end(), more.begin(), more.end()); }

// N is deduced from the array, so rows can be added to a table without changing a count elsewhere.
template <std::size_t N>
Writes table(const Row (&rows)[N], bool ten_bit) {
    Writes w;
    for (const auto& r : rows) w.push_back(W(r.reg, ten_bit ? r.v10 : r.v12));
    return w;
}

// One window (H <= 199) or four windows, then the line count.
Writes window(unsigned x0, unsigned x1, unsigned y0, unsigned y1) {
    // Up to 199 lines the height is used as it is. Above that it is rounded down to a multiple of
    // 4, because four equal windows share it: 201 lines give 200, and 1250 give 1248.
    const unsigned Wd = x1 - x0, H = y1 - y0, L = H <= 199 ? H : H / 4 * 4;
    Writes w;
    if (H <= 199) {
        // The zeros at 0x309, 0x312 and 0x31b go to the first registers of windows two to four,
        // where the four-window form writes 3. Without them a change from a tall window to a low
        // one would leave the old three set.
        w = {W(0x300, 3),       W(0x301, x0 & 0xff), W(0x302, x0 >> 8), W(0x303, y0 & 0xff), W(0x304, y0 >> 8),
             W(0x305, Wd & 0xff), W(0x306, Wd >> 8),  W(0x307, H & 0xff), W(0x308, H >> 8),   W(0x309, 0),
             W(0x312, 0),       W(0x31b, 0)};
    } else {
        const unsigned q = Wd / 4, p = H / 4;
        for (unsigned k = 0; k < 4; ++k) {
            const unsigned R = 0x300 + 9 * k;
            append(w, {W(R, 3), W(R + 1, (x0 + k * q) & 0xff), W(R + 2, (x0 + k * q) >> 8),
                       W(R + 3, (y0 + k * p) & 0xff), W(R + 4, (y0 + k * p) >> 8), W(R + 5, q & 0xff),
                       W(R + 6, q >> 8), W(R + 7, p & 0xff), W(R + 8, p >> 8)});
        }
    }
    append(w, {W(0x217, L & 0xff), W(0x218, L >> 8)});
    return w;
}

// Sensor register 0x200 holds the standby state. The setters that need standby write 1 before
// their own registers and 0 after them.
const Access kStandbyOn = W(0x200, 1), kStandbyOff = W(0x200, 0);

// Collects the answers in one string, so a single comparison covers their number and their order.
struct ResultRecorder : cam::iCmosRangesChecker::iResult {
    std::string seen;
    void range_ok() override { seen += "ok "; }
    void range_failure() override { seen += "failure "; }
};

// Sensor and controller traffic are compared as two complete lists. A missing, extra or reordered
// write fails within either list, but the order between the two lists is not checked.
TEST(IMX174, ConstructionSequenceIn10And12BitMode) {
    for (bool ten : {true, false}) {
        SCOPED_TRACE(ten ? "10-bit" : "12-bit");
        camtest::Rig rig(ten ? typed_test::KeyValues{} : typed_test::KeyValues{{"CMOS:BitMode", "12"}});
        cam::CIMX174 cam(rig.base(), *rig.cfg);

        Writes sensor = table(kA, ten);
        append(sensor, table(kB, ten));
        // The default gain 1 and offset 0, each as low byte then high byte. They are written
        // before the first standby entry, unlike later calls of the setters.
        append(sensor, {W(0x404, 1), W(0x405, 0), W(0x458, 0), W(0x459, 0), kStandbyOn});
        append(sensor, window(0, 1950, 0, 1250));
        // The first write ends the bracket around the window. The on and off after it belong to
        // the blob finder setting, which writes controller register 20 in a bracket of its own.
        append(sensor, {kStandbyOff, kStandbyOn, kStandbyOff});
        EXPECT_EQ(rig.camera.sensor_writes(), sensor);

        // Command 4 in register 1 goes with entering standby and command 8 with leaving it.
        // Registers 16 and 34 are written twice: first with the values of the reset step, then
        // with those of the window. For 1248 lines these are 1248 + 2 = 1250 and, in 10-bit mode,
        // (1248 * 360 + 4680) / 75 = 6052.
        const Writes controller = {W(29, 0),    W(1, 1),     W(14, ten ? 359u : 461u), W(34, ten ? 6004u : 7644u),
                                   W(15, 16),   W(16, 1256), W(1, 4),                  W(16, 1250),
                                   W(34, ten ? 6052u : 7767u), W(1, 8), W(6, 0),       W(7, 1000),
                                   W(10, 1),    W(1, 4),     W(20, 0),                 W(1, 8)};
        EXPECT_EQ(camtest::controller_settings(rig.camera.controller_log()), controller);
        EXPECT_EQ(rig.fpga->writes_to(28), std::vector<std::uint32_t>{255});

        unsigned a, b, c, d;
        EXPECT_EQ(cam.GetROI(a, b, c, d), 0);
        EXPECT_EQ(cam::ROISetting({a, b, c, d}), cam::ROISetting({0, 1950, 0, 1250}));
        unsigned frames = 0;
        cam.GetFrameCount(frames);
        EXPECT_EQ(frames, 1u);
        EXPECT_FALSE(cam.IsBlobFinderEnabled());
        EXPECT_FALSE(rig.camera.sensor_standby());
    }
}

TEST(IMX174, ConfiguredValuesReachTheSensor) {
    camtest::Rig rig({{"CMOS:AnalogGain", "300"}, {"CMOS:BlackOffset", "257"}, {"CMOS:ShutterMode", "2"},
                      {"CMOS:SingleSlope_us", "5000"}, {"CMOS:FrameCount", "9"}, {"CMOS:BitShift", "6"},
                      {"CMOS:BlobDifMinTop", "12"}, {"CMOS:BlobDifMinBottom", "34"}, {"CMOS:BlobRelax", "2"},
                      {"CMOS:BlobDataBetweenLines", "1"}, {"CMOS:FanSpeed", "400"},
                      {"CMOS:x_min", "100"}, {"CMOS:x_max", "300"}, {"CMOS:y_min", "40"}, {"CMOS:y_max", "140"}});
    cam::CIMX174 cam(rig.base(), *rig.cfg);
    // 300 is 0x12c, so 0x2c goes to 0x404 and 1 to 0x405. The offset 257 is 0x101 and puts 1 in
    // both of its registers.
    EXPECT_EQ(rig.camera.sensor(0x404), 300u & 0xff);
    EXPECT_EQ(rig.camera.sensor(0x405), 1u);
    EXPECT_EQ(rig.camera.sensor(0x458), 1u);
    EXPECT_EQ(rig.camera.sensor(0x459), 1u);
    // The register holds the shift less 4: 6 gives 2 here, and SetBitShift(7) gives 3 in
    // ControllerSetters.
    EXPECT_EQ(rig.camera.controller_writes_to(29), std::vector<std::uint32_t>{2});
    // The driver passes the configured shutter mode on unchanged. read_config for the parameter
    // record differs, as it turns 2 into 3.
    EXPECT_EQ(rig.camera.controller(6), 2u);
    EXPECT_EQ(rig.camera.controller(7), 5000u);
    EXPECT_EQ(rig.camera.controller(10), 9u);
    // One register holds all four blob settings: top threshold from bit 0, bottom from bit 8,
    // relax from bit 16 and the between-lines flag in bit 25. Here that makes 0x0202220c.
    EXPECT_EQ(rig.camera.controller(20), 12u | 34u << 8 | 2u << 16 | 1u << 25);
    EXPECT_EQ(rig.camera.controller(16), 102u);  // one window of 100 lines
    EXPECT_TRUE(cam.IsBlobFinderEnabled());
    EXPECT_TRUE(cam.IsBlobDataBetweenLines());
    // The configured 400 is clamped to 255.
    EXPECT_EQ(rig.fpga->writes_to(28), std::vector<std::uint32_t>{255});
}

// The number in brackets tells which step gave up. The reset command, register 34 and a bad window
// share 237, while shutter mode, exposure, frame count, blob finder, gain and offset each have
// their own. Whatever failed, the exception carries code -95.
TEST(IMX174, EveryFailingConstructionStepHasItsText) {
    struct Case {
        typed_test::KeyValues keys;
        std::function<bool(const Access&)> fail;
        const char* text;
    } const cases[] = {
        {{}, camtest::fail_controller_write(29), "src/cam/imx174[230]: IMX174: Initialization failed"},
        {{}, camtest::fail_controller_write(1), "src/cam/imx174[237]: IMX174: Initialization failed"},
        {{}, camtest::fail_controller_write(34), "src/cam/imx174[237]: IMX174: Initialization failed"},
        {{{"CMOS:x_min", "1943"}}, nullptr, "src/cam/imx174[237]: IMX174: Initialization failed"},
        {{{"CMOS:ShutterMode", "4"}}, nullptr, "src/cam/imx174[240]: IMX174: Initialization failed"},
        {{}, camtest::fail_controller_write(7), "src/cam/imx174[243]: IMX174: Initialization failed"},
        {{}, camtest::fail_controller_write(10), "src/cam/imx174[246]: IMX174: Initialization failed"},
        {{{"CMOS:BlobDifMinTop", "128"}}, nullptr, "src/cam/imx174[253]: IMX174: Initialization failed"},
        {{{"CMOS:AnalogGain", "481"}}, nullptr, "src/cam/imx174[326]: IMX174: Initialization failed"},
        {{{"CMOS:BlackOffset", "512"}}, nullptr, "src/cam/imx174[329]: IMX174: Initialization failed"},
    };
    for (const auto& c : cases) {
        camtest::Rig rig(c.keys);
        // A null hook injects no fault; those cases fail through their configuration alone. A hook
        // from fail_controller_write counts matches in a counter that its copies share, so each
        // one serves for a single construction.
        rig.fpga->fail = c.fail;
        try {
            cam::CIMX174 cam(rig.base(), *rig.cfg);
            ADD_FAILURE() << "built although " << c.text;
        } catch (const error::CmosReg& e) {
            EXPECT_EQ(e.code(), -95);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // The only write whose status the reset step ignores.
    camtest::Rig rig;
    // Register 14 is written once during construction, so the hook is sure to hit that write.
    rig.fpga->fail = camtest::fail_controller_write(14);
    EXPECT_NO_THROW(cam::CIMX174(rig.base(), *rig.cfg));
}

TEST(IMX174, BlobLibraryErrorsPassThroughTheConstructor) {
    camtest::Rig rig({{"CMOS:BlobAlgo", "zttestnoblob"}});
    EXPECT_THROW(cam::CIMX174(rig.base(), *rig.cfg), error::NoLibrarySym);
    // The blob library is loaded before the first FPGA access. A wrong algorithm name therefore
    // leaves the camera and even the fan as they were.
    EXPECT_TRUE(rig.fpga->log().empty());
}

TEST(IMX174, VerifyLevels) {
    {
        camtest::Rig rig({{"control:DebugLevel", "1"}});
        cam::CIMX174 cam(rig.base(), *rig.cfg);
        // Every sequence write is read back at once.
        const auto log = rig.camera.sensor_log();
        // An ASSERT, because the next two checks index the log and must not run on a shorter one.
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0], W(0x205, 0));
        EXPECT_EQ(log[1], fake::R(0x205, 0));
    }
    {
        // A gain of 481 makes the constructor throw at ordinary levels, as the table of failing
        // steps shows. That construction succeeds here shows that this level takes another path,
        // with registers such as 0x43d that neither kA nor kB contains.
        camtest::Rig rig({{"control:DebugLevel", "257"}, {"CMOS:AnalogGain", "481"}});
        cam::CIMX174 cam(rig.base(), *rig.cfg);  // the configured gain is not used
        EXPECT_EQ(rig.camera.sensor(0x43d), 0x05u);
        EXPECT_EQ(rig.camera.sensor(0x449), 0x01u);
        EXPECT_EQ(rig.camera.sensor(0x444), 0xd0u);
        EXPECT_EQ(rig.camera.sensor(0x404), 0u);  // only from sequence B
    }
}

// Builds the camera with default keys and then empties the logs, so a test sees only its own
// traffic. The registers and the full window set by the constructor remain. `cam` is declared
// after `rig` and so is destroyed first, which it needs because its destructor still talks to the
// camera.
struct IMX174Fixture : ::testing::Test {
    camtest::Rig rig;
    std::unique_ptr<cam::CIMX174> cam;
    void SetUp() override {
        cam = std::make_unique<cam::CIMX174>(rig.base(), *rig.cfg);
        rig.camera.clear_logs();
        rig.fpga->clear_log();
    }
    std::vector<std::uint32_t> commands() const { return rig.camera.commands(); }
};

// The cases cover the smallest window of 8 by 8, the full area, the two heights around the change
// from one window to four, the far corner, and a window at odd positions. In the last, 1000 - 77 =
// 923 lines become 920.
TEST_F(IMX174Fixture, WindowSequences) {
    struct Case {
        unsigned x0, x1, y0, y1;
        unsigned lines, timing;
    } const cases[] = {
        {0, 8, 0, 8, 8, (8 * 360 + 4680) / 75},
        {0, 1950, 0, 1250, 1248, 6052},
        {0, 1950, 0, 199, 199, (199 * 360 + 4680) / 75},
        {0, 1950, 0, 201, 200, (200 * 360 + 4680) / 75},
        {1942, 1950, 1242, 1250, 8, (8 * 360 + 4680) / 75},
        {301, 1203, 77, 1000, 920, (920 * 360 + 4680) / 75},
    };
    for (const auto& c : cases) {
        rig.camera.clear_logs();
        EXPECT_EQ(cam->SetROI(c.x0, c.x1, c.y0, c.y1), 0);
        Writes sensor = {kStandbyOn};
        append(sensor, window(c.x0, c.x1, c.y0, c.y1));
        sensor.push_back(kStandbyOff);
        EXPECT_EQ(rig.camera.sensor_writes(), sensor) << c.x0 << " " << c.x1 << " " << c.y0 << " " << c.y1;
        // The controller gets the line count plus 2 and the line timing inside the standby
        // bracket. The timing is an integer division: 8 lines give 7560 / 75 = 100.
        EXPECT_EQ(camtest::controller_settings(rig.camera.controller_log()),
                  (Writes{W(1, 4), W(16, c.lines + 2), W(34, c.timing), W(1, 8)}));
        unsigned a, b, d, e;
        cam->GetROI(a, b, d, e);
        EXPECT_EQ(cam::ROISetting({a, b, d, e}), cam::ROISetting({c.x0, c.x1, c.y0, c.y1}));
    }
    // Four windows of 201 lines: p 50, L 200.
    EXPECT_EQ(window(0, 1950, 0, 201)[7], W(0x307, 50));
}

// SetBitMode does not write register 34 itself. The new mode reaches the timing with the next
// SetROI, so a caller has to set the window again after changing the mode.
TEST_F(IMX174Fixture, TwelveBitWindowTiming) {
    cam->SetBitMode(12);
    EXPECT_EQ(cam->SetROI(0, 1950, 0, 1250), 0);
    EXPECT_EQ(rig.camera.controller_writes_to(34), std::vector<std::uint32_t>{7767});
    cam->SetBitMode(10);
    EXPECT_EQ(cam->SetROI(0, 1950, 0, 1250), 0);
    EXPECT_EQ(rig.camera.controller_writes_to(34), (std::vector<std::uint32_t>{7767, 6052}));
}

// A window must be at least 8 columns by 8 lines and end within 1950 by 1250. The bad values
// exceed one limit at a time, for example 1943 to 1950, which is only 7 columns.
TEST_F(IMX174Fixture, BadWindowsGiveMinus45AndStayInStandby) {
    // The last two are reversed windows (a maximum below its minimum).
    const unsigned bad[][4] = {{1943, 1950, 0, 100}, {0, 1951, 0, 100}, {0, 100, 1243, 1250},
                               {0, 100, 0, 1251},    {0, 7, 0, 100},    {0, 100, 50, 57},
                               {100, 50, 0, 100},    {0, 100, 100, 50}};
    for (const auto& w : bad) {
        EXPECT_EQ(cam->SetROI(w[0], w[1], w[2], w[3]), -45);
        // SetROI enters standby before it refuses the window, and a refusal returns without
        // leaving it. The sensor stays there until a later bracketed call succeeds.
        EXPECT_TRUE(rig.camera.sensor_standby());
        unsigned a, b, c, d;
        // GetROI reports the last accepted window, so a refused one must not be stored.
        cam->GetROI(a, b, c, d);
        EXPECT_EQ(cam::ROISetting({a, b, c, d}), cam::ROISetting({0, 1950, 0, 1250})) << "window kept";
    }
    // The logs are not cleared between the bad windows. The driver remembers that it is in standby
    // and does not send the command again.
    EXPECT_EQ(commands(), std::vector<std::uint32_t>{4}) << "entered once, never left";
    // The next good window leaves standby.
    EXPECT_EQ(cam->SetROI(0, 8, 0, 8), 0);
    EXPECT_FALSE(rig.camera.sensor_standby());
}

TEST_F(IMX174Fixture, GainAndOffsetInStandbyBrackets) {
    // 480 is the highest gain accepted. As 0x1e0 it is split into 0xe0 and 1.
    EXPECT_EQ(cam->SetAnalogGain(480), 0);
    EXPECT_EQ(rig.camera.sensor_writes(), (Writes{kStandbyOn, W(0x404, 0xe0), W(0x405, 1), kStandbyOff}));
    EXPECT_EQ(commands(), (std::vector<std::uint32_t>{4, 8}));

    rig.camera.clear_logs();
    EXPECT_EQ(cam->SetBlackOffset(511), 0);
    EXPECT_EQ(rig.camera.sensor_writes(), (Writes{kStandbyOn, W(0x458, 0xff), W(0x459, 1), kStandbyOff}));

    rig.camera.clear_logs();
    // The refusal comes after standby has been entered but before either gain register is written,
    // so the log holds the standby write alone.
    EXPECT_EQ(cam->SetAnalogGain(481), -95);
    EXPECT_EQ(rig.camera.sensor_writes(), Writes{kStandbyOn});
    EXPECT_EQ(commands(), std::vector<std::uint32_t>{4});
    EXPECT_EQ(cam->SetBlackOffset(512), -95);
    EXPECT_EQ(commands(), std::vector<std::uint32_t>{4}) << "already in standby";
    // A valid call finds the sensor already in standby, and its closing step brings it out.
    EXPECT_EQ(cam->SetAnalogGain(2), 0);
    EXPECT_FALSE(rig.camera.sensor_standby());
}

// The checker is stricter than the setters: it fails a gain of 480 and an offset of 241, while
// SetAnalogGain takes 480 and SetBlackOffset takes 511. Digital gain and black calibration offset
// pass even with extreme values, as the driver ignores both settings.
TEST_F(IMX174Fixture, RangeChecks) {
    ResultRecorder r;
    cam->check_analog_gain(479, r);
    cam->check_analog_gain(480, r);
    cam->check_black_offset(240, r);
    cam->check_black_offset(241, r);
    cam->check_digital_gain(1e9, r);
    cam->check_black_cal_offset(-100000, r);
    EXPECT_EQ(r.seen, "ok failure ok failure ok ok ");
}

TEST_F(IMX174Fixture, BlobFinder) {
    EXPECT_EQ(cam->SetBlobFinder(0, 5), 0);
    EXPECT_FALSE(cam->IsBlobFinderEnabled()) << "only the top threshold enables";
    EXPECT_EQ(rig.camera.controller(20), 5u << 8);
    EXPECT_EQ(cam->SetBlobFinder(10, 20, 3, true), 0);
    EXPECT_TRUE(cam->IsBlobFinderEnabled());
    EXPECT_TRUE(cam->IsBlobDataBetweenLines());
    EXPECT_EQ(rig.camera.controller(20), 10u | 20u << 8 | 3u << 16 | 1u << 25);
    // Arguments left out keep their last values, so the register becomes 0x02030201, with relax 3
    // and the flag from the call before.
    EXPECT_EQ(cam->SetBlobFinder(1, 2), 0);  // keeps relax and the between-lines flag
    EXPECT_EQ(rig.camera.controller(20), 1u | 2u << 8 | 3u << 16 | 1u << 25);
    // An explicit 0 for relax is a value and not "keep", so bits 16 and 17 are cleared while the
    // flag in bit 25 stays.
    EXPECT_EQ(cam->SetBlobFinder(1, 2, 0), 0);
    EXPECT_EQ(rig.camera.controller(20), 1u | 2u << 8 | 1u << 25);
    EXPECT_EQ(commands(), (std::vector<std::uint32_t>{4, 8, 4, 8, 4, 8, 4, 8}));

    // A top threshold of 128 is refused after standby has been entered. The flags still describe
    // the last accepted setting.
    EXPECT_EQ(cam->SetBlobFinder(128, 0, 1, false), -95);
    EXPECT_TRUE(cam->IsBlobFinderEnabled()) << "a refused value changes no flag";
    EXPECT_TRUE(cam->IsBlobDataBetweenLines());
    EXPECT_TRUE(rig.camera.sensor_standby());
}

// Shutter mode, exposure, frame count and bit shift are written without a standby bracket; the
// other setters here use one. Of the three exposure times only the first reaches the controller.
// The accumulation value is cut to 16 bits, so 0x12345 becomes 0x2345. A smoother mask goes out
// upper half first, to registers 11 and 12 or 17 and 18, followed by its shift.
TEST_F(IMX174Fixture, ControllerSetters) {
    EXPECT_EQ(cam->SetShutterMode(3), 0);
    // Refused without any register write, which is why the expected log has a single entry for
    // register 6.
    EXPECT_EQ(cam->SetShutterMode(4), -95);
    EXPECT_EQ(cam->SetExposureTime_us(777, 5, 6), 0);
    EXPECT_EQ(cam->SetFrameCount(42), 0);
    EXPECT_EQ(cam->SetBitShift(7), 0);
    EXPECT_EQ(cam->SetImgAccu(0x12345), 0);
    EXPECT_EQ(cam->SetSmoother(0, 0x1122334455667788ull, 4), 0);
    EXPECT_EQ(cam->SetSmoother(1, 0xAABBCCDD00000001ull, 2), 0);
    EXPECT_EQ(cam->SetWhitePixelMin(200, 17), 0);
    EXPECT_EQ(camtest::controller_settings(rig.camera.controller_log()),
              (Writes{W(6, 3), W(7, 777), W(10, 42), W(29, 3), W(1, 4), W(26, 0x2345), W(1, 8), W(1, 4),
                      W(11, 0x11223344), W(12, 0x55667788), W(13, 4), W(1, 8), W(1, 4), W(17, 0xAABBCCDD),
                      W(18, 1), W(19, 2), W(1, 8), W(1, 4), W(21, 200), W(1, 8)}));
    unsigned frames = 0;
    cam->GetFrameCount(frames);
    EXPECT_EQ(frames, 42u);

    rig.camera.clear_logs();
    EXPECT_EQ(cam->SetSmoother(2, 1, 1), -95);
    // Only smoothers 0 and 1 exist. Number 2 is noticed after standby has been entered, so that
    // command is all that is sent.
    EXPECT_EQ(camtest::controller_settings(rig.camera.controller_log()), Writes{W(1, 4)});
    // Both arguments are limited to a byte, although only the first is written to register 21.
    EXPECT_EQ(cam->SetWhitePixelMin(1, 256), -95);
    EXPECT_EQ(cam->SetWhitePixelMin(256, 0), -95);
    EXPECT_EQ(cam->SetWhitePixelMin(3), 0);
    EXPECT_EQ(rig.camera.controller(21), 3u);

    // Accepted and ignored.
    rig.camera.clear_logs();
    EXPECT_EQ(cam->SetDigitalGain(3.0), 0);
    EXPECT_EQ(cam->SetBlackCalOffset(-4), 0);
    EXPECT_EQ(cam->SetBitTransferMode(12), 0);
    EXPECT_EQ(cam->SetConvGain(ZT_CMOS_CONV_GAIN_1), 0);
    EXPECT_EQ(cam->SetParameter("AnalogGain", "4"), 0);
    EXPECT_EQ(cam->WriteRegSequence(*rig.cfg), 0);
    EXPECT_EQ(cam->ReadRegSequence(), 0);
    cam->StartExposureHook();
    // An empty log also rules out a standby bracket: these calls do not interrupt the sensor.
    EXPECT_TRUE(rig.camera.controller_log().empty());
}

TEST_F(IMX174Fixture, Queries) {
    EXPECT_EQ(cam->QueryFeatureSupport(), 0xBF59u);
    EXPECT_EQ(cam->get_corrected_exposure_time(5000), 0);
    EXPECT_EQ(static_cast<cam::iExposureTimeCorrector&>(*cam).get_corrected_exposure_time(1), 0);
    // The string starts non-empty to show that GetParameter clears it while reporting success.
    std::string v = "x";
    EXPECT_EQ(cam->GetParameter("AnalogGain", v), 0);
    EXPECT_EQ(v, "");
    unsigned x = 0, y = 0;
    EXPECT_EQ(cam->GetMaxROI(x, y), 0);
    // GetMaxROI gives the last usable column and line, not the size, hence one less than 1950 and
    // 1250.
    EXPECT_EQ(x, 1949u);
    EXPECT_EQ(y, 1249u);
    rig.fpga->preset(30, (5u << 18) | 32u);
    double t1 = 0, t2 = 0;
    EXPECT_EQ(cam->GetTemperature(t1, t2), 0);
    EXPECT_EQ(t1, 0.25);
    EXPECT_EQ(cam->SetFanSpeed(-5), 0);
    EXPECT_EQ(rig.fpga->writes_to(28), std::vector<std::uint32_t>{0});
}

// The result is size - margin - 1: a width of 800 with margin 10 gives 789. A margin as large as
// the size gives 0, where a plain unsigned subtraction would wrap to a huge number.
TEST(IMX174, MaximumWindowFromTheConfiguration) {
    struct Case {
        typed_test::KeyValues keys;
        unsigned x, y;
    } const cases[] = {
        {{}, 1949, 1249},
        {{{"CMOS:MaxImageWidth", "800"}, {"CMOS:CropLeftMargin", "10"}}, 789, 1249},
        {{{"CMOS:MaxImageHeight", "600"}, {"CMOS:CropTopMargin", "599"}}, 1949, 0},
        {{{"CMOS:MaxImageHeight", "600"}, {"CMOS:CropTopMargin", "600"}}, 1949, 0},
        {{{"CMOS:CropLeftMargin", "1950"}, {"CMOS:CropTopMargin", "1248"}}, 0, 1},
    };
    for (const auto& c : cases) {
        camtest::Rig rig(c.keys);
        cam::CIMX174 cam(rig.base(), *rig.cfg);
        unsigned x = 0, y = 0;
        EXPECT_EQ(cam.GetMaxROI(x, y), 0);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}

TEST(IMX174, DestructionLeavesTheSensorInStandby) {
    camtest::Rig rig;
    {
        cam::CIMX174 cam(rig.base(), *rig.cfg);
        EXPECT_FALSE(rig.camera.sensor_standby());
        // Leaves only the destructor's traffic in the logs.
        rig.camera.clear_logs();
    }
    EXPECT_TRUE(rig.camera.sensor_standby());
    EXPECT_EQ(rig.camera.commands(), std::vector<std::uint32_t>{4});
    // The last thing the destructor does on the controller is to read status register 0, after the
    // standby command.
    EXPECT_EQ(rig.camera.controller_log().back(), fake::R(0, 0x5A));
}

TEST(IMX174, LogLines) {
    // In this style the child process starts the test program afresh instead of carrying on from a
    // fork, so it does not inherit the state of threads or locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The "--" line separates the construction from the calls below it. _exit skips the
    // destructors, so no standby line of theirs can follow the text that EndsWith expects, and the
    // flush comes first because _exit does not do it. The expected text goes from "--" straight to
    // SetShutterMode(2): the refused mode 4 leaves no line.
    EXPECT_EXIT(
        {
            Log1::create_with_level(Log1::Level::Debug);
            camtest::Rig rig;
            cam::CIMX174 cam(rig.base(), *rig.cfg);
            std::fputs("--\n", stderr);
            cam.SetShutterMode(4);
            cam.SetShutterMode(2);
            cam.SetDigitalGain(1.5);
            cam.SetSmoother(1, 0x100000002ull, 3);
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(::testing::HasSubstr("(D2): SetBitMode(10)\n"),
                         ::testing::HasSubstr("(D2): CIMX174::Init : CMOS status (#1): 0x5a\n"),
                         ::testing::HasSubstr("(D4): IMX174: enter standby\n"),
                         ::testing::HasSubstr("(D2): CIMX174::SetROI(xmin = 0, xmax = 1950, ymin = 0, ymax = 1250)\n"),
                         ::testing::EndsWith("--\n(D2): SetShutterMode(2)\n(D2): SetDigitalGain(1.500000) (ignored)\n"
                                             "(D2): SetSmoother(smoother=1, mask=0000000100000002, shift=3)\n"
                                             "(D4): IMX174: enter standby\n(D4): IMX174: exit standby\n")));
}

TEST(IMX174, VerifyLevelLogsReadBacks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // At this level each sensor write is logged with the value read back. Gain 300 writes 0x2c and
    // 1, and the forced read-back of 7 on register 0x405 has to appear next to the written 1. The
    // substring match leaves open what follows, such as the way out of standby.
    EXPECT_EXIT(
        {
            Log1::create_with_level(Log1::Level::Debug);
            camtest::Rig rig({{"control:DebugLevel", "1"}});
            cam::CIMX174 cam(rig.base(), *rig.cfg);
            std::fputs("--\n", stderr);
            rig.camera.override_readback(0x405, 7, 1);
            cam.SetAnalogGain(300);
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(
            ::testing::HasSubstr("(D4): CMOS reg 0205\twrite: 0000\tread: 0000\n"),
            ::testing::HasSubstr("--\n(D2): SetAnalogGain(300)\n(D4): CMOS reg 0200\twrite: 0001\tread: 0001\n"
                                 "(D4): IMX174: enter standby\n"
                                 "(D4): CIMX174::SetAnalogGainStandby CMOS reg 0x0404\twrite: 002c\tread: 002c\n"
                                 "(D4): CIMX174::SetAnalogGainStandby CMOS reg 0x0405\twrite: 0001\tread: 0007\n")));
}

// Sequences from two application threads never interleave their controller pairs, and the
// decoding thread's reads do not wait for them.
TEST(IMX174Threads, SequencesDoNotInterleave) {
    camtest::Rig rig;
    cam::CIMX174 cam(rig.base(), *rig.cfg);
    // Holds each register and value pair that the two windows, the two gains and the standby
    // switch can produce. If one thread's address met another thread's data, the sensor would most
    // likely see a pair outside this set.
    std::set<std::pair<std::uint32_t, std::uint32_t>> allowed;
    for (const auto& w : window(0, 8, 0, 8)) allowed.insert({w.reg, w.value});
    for (const auto& w : window(8, 24, 8, 24)) allowed.insert({w.reg, w.value});
    for (auto p : {std::pair<std::uint32_t, std::uint32_t>{0x404, 0xe0}, {0x404, 0xf0}, {0x405, 1}, {0x405, 0},
                   {0x200, 0}, {0x200, 1}})
        allowed.insert(p);
    rig.camera.clear_logs();
    std::atomic<bool> stop{false};
    std::thread roi([&] {
        // Alternates between the 8 by 8 window at the origin and the 16 by 16 window at (8, 8),
        // the two whose writes are allowed above.
        for (int i = 0; i < 100; ++i) cam.SetROI(i % 2 ? 8 : 0, i % 2 ? 24 : 8, i % 2 ? 8 : 0, i % 2 ? 24 : 8);
    });
    std::thread gain([&] {
        // 0x1e0 is split into 0xe0 and 1, and 0x0f0 into 0xf0 and 0, so both gain registers change
        // on each call.
        for (int i = 0; i < 100; ++i) cam.SetAnalogGain(i % 2 ? 0x1e0 : 0x0f0);
    });
    std::thread decoder([&] {
        while (!stop) {
            unsigned a, b, c, d, n;
            cam.GetROI(a, b, c, d);
            cam.GetFrameCount(n);
            cam.IsBlobFinderEnabled();
            cam.GetUnbinningShift();
        }
    });
    roi.join();
    gain.join();
    // Set only after both writers have finished, so the getters keep running beside them
    // throughout. The decoder loop has no other end, and joining it first would hang.
    stop = true;
    decoder.join();
    for (const auto& w : rig.camera.sensor_writes())
        ASSERT_TRUE(allowed.count({w.reg, w.value})) << std::hex << w.reg << " = " << w.value;
    // All values used are valid, so each bracket was closed. A bracket left open by either thread
    // would leave the sensor in standby.
    EXPECT_FALSE(rig.camera.sensor_standby());
}

}  // namespace
