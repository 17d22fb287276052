// The device core's camera hooks: the choice of the sensor driver against the firmware's
// sensor, the initial settings, the camera exports' settings and the exposure step of a
// measurement start; with recording cameras, and with the sensor drivers on the virtual camera
// behind the FPGA register model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/Exception.h"
#include "api/Log.h"
#include "cam/imx174.h"
#include "cam/imx426.h"
#include "config/IConfiguration.h"
#include "device/DLD.h"
#include "device/GPX.h"
#include "support/fake_camera.h"
#include "support/fake_caps.h"
#include "support/fake_fpga.h"
#include "support/recording_camera.h"
#include "support/wait.h"
#include "dld_device_rig.h"

namespace {

using Calls = std::vector<std::string>;
using fake::RecordingCamera;

using fake::kFirmwareIMX174;
using fake::kFirmwareIMX426;
constexpr std::uint32_t kFirmwareVITA = fake::kFirmwareVITA1300;

// A factory whose cameras record; `made` names the driver it was asked for.
struct RecordingFactory {
    // The lambdas capture `this`, so the RecordingFactory must outlive the CameraFactory it hands
    // out. They ignore the FPGA and the configuration, which keeps the choice of driver the one
    // thing under test.
    CDLD::CameraFactory factory() {
        CDLD::CameraFactory f;
        f.imx174 = [this](std::shared_ptr<CFPGA>&, IConfiguration&) { return make("IMX174"); };
        f.imx426 = [this](std::shared_ptr<CFPGA>&, IConfiguration&) { return make("IMX426"); };
        return f;
    }
    std::shared_ptr<cam::ICMOS> make(const std::string& driver) {
        made.push_back(driver);
        return std::make_shared<RecordingCamera>(driver);
    }
    Calls made;
};

// ---- camera selection --------------------------------------------------------------------

enum class Firmware { None, VITA1300, IMX174, IMX426 };

// None leaves the capabilities without any reported sensor. That is a case of its own: select_cmos
// refuses it at a different place than a sensor that was reported but does not fit.
std::unique_ptr<FakeCaps> caps_reporting(Firmware f) {
    auto caps = std::make_unique<FakeCaps>(true);
    switch (f) {
    case Firmware::None: break;
    case Firmware::VITA1300: caps->report_cmos<Fpga_::iCapabilities::CMOSTypeVITA1300>(); break;
    case Firmware::IMX174: caps->report_cmos<Fpga_::iCapabilities::CMOSTypeSony_imx174>(); break;
    case Firmware::IMX426: caps->report_cmos<Fpga_::iCapabilities::CMOSTypeSony_imx426>(); break;
    }
    return caps;
}

// The number is part of the expected text and tells which of the checks refused, so a refusal for
// the wrong reason fails the test too.
std::string refusal(int line) {
    return "src/DLD[" + std::to_string(line) + "]: Requested CMOS Type in inifile is not supported by hardware";
}

TEST(CameraSelection, ConfiguredTypeAgainstFirmware) {
    struct Case {
        int configured;  // DevParams::cmos_type
        Firmware firmware;
        const char* built;  // driver, or "" for a refusal
        // Zero marks an accepted combination; otherwise the number that refusal() puts into the
        // expected text.
        int refused_line;
    };
    // Type 2 is accepted with IMX174 firmware, types 3 and 4 both with IMX426 firmware, for which
    // they get the same driver. The refusal number follows the firmware, not the configured type:
    // 4474 for no sensor, 4478 for VITA1300, 4482 for IMX174, 4486 for IMX426.
    const Case cases[] = {
        {2, Firmware::None, "", 4474},      {2, Firmware::VITA1300, "", 4478}, {2, Firmware::IMX174, "IMX174", 0},
        {2, Firmware::IMX426, "", 4486},    {3, Firmware::None, "", 4474},     {3, Firmware::VITA1300, "", 4478},
        {3, Firmware::IMX174, "", 4482},    {3, Firmware::IMX426, "IMX426", 0}, {4, Firmware::None, "", 4474},
        {4, Firmware::VITA1300, "", 4478},  {4, Firmware::IMX174, "", 4482},  {4, Firmware::IMX426, "IMX426", 0},
    };
    IConfiguration cfg;
    std::shared_ptr<CFPGA> fpga = std::make_shared<fake::FakeFpga>();
    for (const Case& c : cases) {
        SCOPED_TRACE("configured " + std::to_string(c.configured) + ", firmware " +
                     std::to_string(static_cast<int>(c.firmware)));
        RecordingFactory make;
        const std::unique_ptr<FakeCaps> caps = caps_reporting(c.firmware);
        if (c.refused_line == 0) {
            const auto camera = CDLD::select_cmos(c.configured, *caps, fpga, cfg, make.factory());
            ASSERT_NE(camera, nullptr);
            // The cast holds because make() creates nothing but RecordingCamera objects; the tag
            // then shows which of the two factory entries was called.
            EXPECT_EQ(static_cast<RecordingCamera&>(*camera).tag, c.built);
            EXPECT_EQ(make.made, Calls{c.built});
        } else {
            try {
                CDLD::select_cmos(c.configured, *caps, fpga, cfg, make.factory());
                ADD_FAILURE() << "accepted";
            } catch (const error::NotSupported& e) {
                EXPECT_EQ(e.code(), -9001);
                EXPECT_EQ(e.what(), refusal(c.refused_line));
            }
            // The refusal has to come before the factory is used, so that no driver touches a
            // sensor it was not written for.
            EXPECT_TRUE(make.made.empty());
        }
    }
}

TEST(CameraSelection, NoSensorConfiguredBuildsNothingAndVita1300IsRefused) {
    IConfiguration cfg;
    std::shared_ptr<CFPGA> fpga = std::make_shared<fake::FakeFpga>();
    for (const Firmware f : {Firmware::None, Firmware::IMX174, Firmware::IMX426}) {
        RecordingFactory make;
        // Type 0 gives a null camera instead of an exception, even when the firmware reports a
        // usable sensor.
        EXPECT_EQ(CDLD::select_cmos(0, *caps_reporting(f), fpga, cfg, make.factory()), nullptr);
        EXPECT_TRUE(make.made.empty());
    }
    // No driver exists for it, whatever the firmware reports.
    for (const Firmware f : {Firmware::None, Firmware::VITA1300, Firmware::IMX174}) {
        RecordingFactory make;
        try {
            CDLD::select_cmos(1, *caps_reporting(f), fpga, cfg, make.factory());
            ADD_FAILURE() << "VITA1300 accepted";
        } catch (const error::NotSupported& e) {
            // The code alone is compared here; the text for a configured VITA1300 is checked on a
            // whole device in MismatchOrVita1300FailsTheConstruction.
            EXPECT_EQ(e.code(), -9001);
        }
        EXPECT_TRUE(make.made.empty());
    }
}

// ---- initial settings --------------------------------------------------------------------

Calls initial_calls(const std::vector<std::pair<std::string, std::string>>& keys) {
    IConfiguration cfg;
    // Overrides are put in before the settings are read; a key left out falls back to its default,
    // so an empty list yields the pure defaults.
    for (const auto& [k, v] : keys) cfg.add_to_overrides(k, v);
    RecordingCamera camera;
    CDLD::write_initial_cmos_params(camera, cfg);
    return camera.calls;
}

TEST(CameraInitialSettings, DefaultsInOrder) {
    // The complete list is compared, so a missing, extra or reordered call fails. The register
    // sequence is read before the first setting and written after the last one. Both smoothers
    // default to mask 0x1, which selects cell 0 alone.
    EXPECT_EQ(initial_calls({}), (Calls{
                                     "ReadRegSequence()",
                                     "SetExposureTime_us(1000,0,0)",
                                     "SetFrameCount(1)",
                                     "SetAnalogGain(1)",
                                     "SetDigitalGain(1)",
                                     "SetBlackOffset(0)",
                                     "SetBlackCalOffset(600)",
                                     "SetConvGain(0)",
                                     "SetSmoother(0,0x1,0)",
                                     "SetSmoother(1,0x1,0)",
                                     "SetWhitePixelMin(20,0)",
                                     "SetBlobFinder(0,0)",
                                     "WriteRegSequence()",
                                 }));
}

TEST(CameraInitialSettings, ConfiguredValuesAndConvolutionMask) {
    // The values differ from each other and from the defaults, so a swapped key or argument shows
    // up. The smoother masks are given in decimal: 32769 is 0x8001 (cells 0 and 15) and 240 is
    // 0xf0 (cells 4 to 7). Smoother 1 is written twice, first from SmootherPixelMask2 and then
    // from the convolution mask, and keeps the shift 3 of SmootherShift2 both times.
    EXPECT_EQ(initial_calls({{"CMOS:SingleSlope_us", "500"},
                             {"CMOS:DualSlope_us", "40"},
                             {"CMOS:TripleSlope_us", "7"},
                             {"CMOS:FrameCount", "3"},
                             {"CMOS:AnalogGain", "12"},
                             {"CMOS:DigitalGain", "2.5"},
                             {"CMOS:BlackOffset", "9"},
                             {"CMOS:BlackCalOffset", "-4"},
                             {"CMOS:ConversionGain", "1"},
                             {"CMOS:SmootherPixelMask", "32769"},
                             {"CMOS:SmootherShift", "2"},
                             {"CMOS:SmootherPixelMask2", "240"},
                             {"CMOS:SmootherShift2", "3"},
                             // Cells (0,0)=1, (0,1)=-1, (0,2)=2, (1,0)=3.
                             {"CMOS:ConvolutionMask", "1 -1 2 | 3"},
                             {"CMOS:WhitePixelMin", "30"},
                             {"CMOS:WhitePixelRelax", "5"},
                             {"CMOS:BlobDifMinTop", "11"},
                             {"CMOS:BlobDifMinBottom", "13"}}),
              (Calls{
                  "ReadRegSequence()",
                  "SetExposureTime_us(500,40,7)",
                  "SetFrameCount(3)",
                  "SetAnalogGain(12)",
                  "SetDigitalGain(2.5)",
                  "SetBlackOffset(9)",
                  "SetBlackCalOffset(-4)",
                  "SetConvGain(1)",
                  "SetSmoother(0,0x8001,2)",
                  "SetSmoother(1,0xf0,3)",
                  // The mask replaces smoother 1: bit 0 of cells 0, 1 and 8; bit 7 of cell 1;
                  // bit 1 of cells 2 and 8.
                  "SetSmoother(1,0x103,3)",
                  "SetSmoother(2,0x2,0)",
                  "SetSmoother(3,0x104,0)",
                  "SetWhitePixelMin(30,5)",
                  "SetBlobFinder(11,13)",
                  "WriteRegSequence()",
              }));
}

TEST(CameraInitialSettings, ConversionGainOneSelectsGainOneEverythingElseGainZero) {
    for (const auto& [value, gain] : std::vector<std::pair<const char*, const char*>>{
             {"0", "SetConvGain(0)"}, {"1", "SetConvGain(1)"}, {"2", "SetConvGain(0)"}, {"-1", "SetConvGain(0)"}}) {
        SCOPED_TRACE(value);
        // Index 7 is the place of SetConvGain in the call list, after the register read and six
        // other settings; a setting added before it moves this index.
        EXPECT_EQ(initial_calls({{"CMOS:ConversionGain", value}}).at(7), gain);
    }
}

TEST(CameraConvolutionMask, BitPlanesBecomeSmoothersOneToThree) {
    // A cell holds sign and magnitude, not two's complement: bit 7 is the sign and the low bits
    // are the amount, so -3 is 0x83. Cell [row][column] becomes bit 8 * row + column, which puts
    // the four cells below at bits 0, 7, 63 and 28.
    unsigned char mask[8][8] = {};
    mask[0][0] = 0x01;  // +1
    mask[0][7] = 0x83;  // -3
    mask[7][7] = 0x02;  // +2
    mask[3][4] = 0x81;  // -1
    RecordingCamera camera;
    CDLD::applyConvolutionMask(&camera, mask, 6);
    // Smoother 1 takes bit 0 of the cells: cells 0, 7 and 28 give 0x10000081. Smoother 2 takes the
    // sign: cells 7 and 28 give 0x10000080. Smoother 3 takes bit 1: cells 7 and 63 give
    // 0x8000000000000080. The shift 6 goes to smoother 1, the other two get 0.
    EXPECT_EQ(camera.calls, (Calls{
                                "SetSmoother(1,0x10000081,6)",
                                "SetSmoother(2,0x10000080,0)",
                                "SetSmoother(3,0x8000000000000080,0)",
                            }));
}

// ---- settings of the camera exports -------------------------------------------------------

// A device core over the register model with only the camera of the test.
struct BareCore {
    // The core is built directly from its parts and has no camera until camera() is called. `cfg`
    // and `fpga` must stay declared before `dld`, because its initializer uses them and members
    // are initialized in order of declaration.
    BareCore() : dld(cfg, fpga, std::make_unique<CGPX>(fpga, cfg)) {}
    // Installs a fresh recording camera in the core and returns it. The core's `cmos` keeps the
    // object alive after the local pointer is gone, so the reference is good until `cmos` is
    // replaced, for example by a second call.
    RecordingCamera& camera() {
        auto c = std::make_shared<RecordingCamera>();
        dld.cmos = c;
        return *c;
    }
    IConfiguration cfg;
    std::shared_ptr<fake::FakeFpga> fpga = std::make_shared<fake::FakeFpga>();
    CDLD dld;
};

zt_CmosSmootherParameters cmos_record(unsigned shutter) {
    // Value-initialization clears both pixel masks, so the cells set below are the only ones
    // selected. The other fields get distinct values, which makes a swapped argument visible in
    // the recorded calls.
    zt_CmosSmootherParameters p{};
    p.shutter_mode = shutter;
    p.single_slope_us = 100;
    p.dual_slope_us = 20;
    p.triple_slope_us = 3;
    p.frame_count = 4;
    p.analog_gain = 5;
    p.digital_gain = 1.5;
    p.black_offset = 6;
    p.black_cal_offset = -7;
    p.smoother_shift = 1;
    // Together with cell 15 this gives the mask 0x8001: bit 0 plus bit 8 * 1 + 7 = 15.
    p.smoother_pixel_mask[0][0] = 1;
    p.smoother_pixel_mask[1][7] = 1;  // cell 15
    p.smoother_shift2 = 2;
    p.smoother_pixel_mask2[7][7] = 1;  // cell 63
    p.white_pixel_min = 8;
    return p;
}

TEST(CameraSettings, CmosRecordInOrderWithEveryShutterMode) {
    // Indexed by the record's shutter_mode, giving the value the camera must receive. The two
    // numberings agree for 0 and 1 alone: 2 becomes 9, 3 becomes 2, 4 becomes 10 and 5 becomes 3.
    const unsigned sensor_modes[6] = {0, 1, 9, 2, 10, 3};
    for (unsigned mode = 0; mode < 6; ++mode) {
        SCOPED_TRACE(mode);
        BareCore core;
        RecordingCamera& camera = core.camera();
        core.dld.configCmos(cmos_record(mode));
        // The order differs from that of the initial settings: the digital gain and the black
        // calibration offset come last here, and no register sequence is read or written around
        // the calls.
        EXPECT_EQ(camera.calls, (Calls{
                                    "SetShutterMode(" + std::to_string(sensor_modes[mode]) + ")",
                                    "SetExposureTime_us(100,20,3)",
                                    "SetFrameCount(4)",
                                    "SetAnalogGain(5)",
                                    "SetBlackOffset(6)",
                                    "SetWhitePixelMin(8)",
                                    "SetSmoother(0,0x8001,1)",
                                    "SetSmoother(1,0x8000000000000000,2)",
                                    "SetDigitalGain(1.5)",
                                    "SetBlackCalOffset(-7)",
                                }));
    }
}

TEST(CameraSettings, UnknownShutterModeAppliesNothing) {
    BareCore core;
    RecordingCamera& camera = core.camera();
    // 6 is the first value past the six known modes. The call returns without an exception, and
    // the mode has to be checked before the first setting, or the camera would be left with part
    // of the record.
    core.dld.configCmos(cmos_record(6));
    EXPECT_TRUE(camera.calls.empty());
}

// The log level is fixed once per process, so the child re-executes the test program.
TEST(CameraSettings, UnknownShutterModeLogsOneErrorLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement must end in std::exit(0), since a death test whose statement simply returns
    // counts as failed. The pattern is anchored at both ends, so further output on stderr fails
    // the test as well.
    EXPECT_EXIT(
        {
            Log1::create_with_level(Log1::Level::Error);
            BareCore core;
            core.camera();
            core.dld.configCmos(cmos_record(6));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^\\(EE\\): Unsupported shutter mode, not applicable, ignoring\n$");
}

TEST(CameraSettings, BlobExposureAndBlobLibrary) {
    BareCore core;
    RecordingCamera& camera = core.camera();
    // The fields do not reach the camera in their order in the record: 30 and 40 go to the blob
    // finder first, then 2 to the unbinning and 0.5 to the z scale.
    core.dld.configBlob(zt_BlobParameters{2, 30, 40, 0.5});
    // Only the first slope is given a time; the second and third are set to 0, so a multiple-slope
    // exposure set earlier does not stay in force.
    core.dld.configExposure(250, 6);
    core.dld.setBlob("mylib");
    // Reading the name back leaves no entry in the expected calls below.
    EXPECT_EQ(core.dld.getBlob(), "mylib");
    EXPECT_EQ(camera.calls, (Calls{"SetBlobFinder(30,40)", "setUnbinning(2)", "setZScaleFactor(0.5)",
                                   "SetExposureTime_us(250,0,0)", "SetFrameCount(6)", "setBlob(mylib)"}));
}

TEST(CameraSettings, WithoutCameraEachHookRefusesWithItsText) {
    BareCore core;
    // Precondition of the cases below: with a camera present the hooks would do their work instead
    // of refusing.
    ASSERT_EQ(core.dld.get_cmos(), nullptr);
    struct Case {
        std::function<void()> call;
        int code;
        const char* text;
    };
    // The code is the same throughout, so the text tells the hooks apart: each carries its own
    // number, and the two blob library hooks say "No CMOS" instead of naming the configuration.
    const Case cases[] = {
        {[&] { core.dld.configCmos(cmos_record(0)); }, -9001, "src/DLD[4392]: Not supported in given configuration"},
        {[&] { core.dld.configBlob(zt_BlobParameters{}); }, -9001,
         "src/DLD[4437]: Not supported in given configuration"},
        {[&] { core.dld.configExposure(1, 1); }, -9001, "src/DLD[4447]: Not supported in given configuration"},
        {[&] { core.dld.setBlob("x"); }, -9001, "src/DLD[4571]: No CMOS"},
        {[&] { core.dld.getBlob(); }, -9001, "src/DLD[4579]: No CMOS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            c.call();
            // Reached when the hook returned normally, which would hide from a caller that nothing
            // was set.
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

// ---- whole devices on the register model -------------------------------------------------

using devtest::DeviceRig;
using devtest::model_board;

TEST(CameraDeviceThreads, CorrectedExposureTimeIsTheMeasurementTime) {
    DeviceRig rig;
    auto fpga = std::make_shared<fake::FakeFpga>();
    ASSERT_EQ(rig.build(model_board(fpga)), 0);
    auto camera = std::make_shared<RecordingCamera>();
    // Differs from the 100 requested below, so the register write shows which of the two times the
    // device used.
    camera->corrected_ms = 120;
    // Installed after the construction, so the initial settings did not go to this camera and its
    // list starts empty.
    rig.dld->cmos = camera;
    ASSERT_EQ(rig.dld->StartExposure(100), 0);
    // The start returns before the write is certain to have happened, so the test waits for it;
    // reading at once could find an empty list.
    ASSERT_TRUE(devtest::eventually([&] { return !fpga->writes_to(32).empty(); }));
    // Exactly one write of 120 is expected; a 100 written first and corrected afterwards would
    // fail as well.
    EXPECT_EQ(fpga->writes_to(32), (std::vector<std::uint32_t>{120}));
    // A start calls the camera's hook and nothing else: the exposure settings are not sent again.
    EXPECT_EQ(camera->calls, Calls{"StartExposureHook()"});
    // The measurement is still running and nothing in this test ends it, so it is interrupted
    // before the device is released.
    EXPECT_EQ(rig.dld->InterruptExposure(), 0);
    EXPECT_TRUE(rig.release());
}

TEST(CameraDevice, SensorDriversOnTheVirtualCamera) {
    struct Case {
        const char* configured;
        std::uint32_t firmware;
        unsigned features;
    };
    // The IMX426 driver also serves a configured IMX421.
    for (const Case& c : {Case{"IMX174", kFirmwareIMX174, cam::kFeaturesIMX174},
                          Case{"IMX426", kFirmwareIMX426, cam::kFeaturesIMX426},
                          Case{"IMX421", kFirmwareIMX426, cam::kFeaturesIMX426}}) {
        SCOPED_TRACE(c.configured);
        fake::FakeCamera sensor;  // outlives the device, whose driver goes to standby at teardown
        DeviceRig rig;
        // The settings have to be in place before build(), because the construction reads them to
        // choose and set up the driver.
        rig.set("CMOS:CmosType", c.configured);
        rig.set("CMOS:AnalogGain", "7");
        auto fpga = std::make_shared<fake::FakeFpga>();
        fpga->attach_camera(&sensor);
        // The sensor and the firmware's report must both be there before build(): the construction
        // compares the firmware with the configured type and then talks to the sensor.
        fake::preset_camera_firmware(*fpga, c.firmware);
        std::string text;
        ASSERT_EQ(rig.build(model_board(fpga), &text), 0) << text;
        cam::ICMOS* camera = rig.dld->get_cmos();
        ASSERT_NE(camera, nullptr);
        // The feature set identifies the driver that was built. For IMX421 it must equal that of
        // IMX426.
        EXPECT_EQ(camera->QueryFeatureSupport(), c.features);
        // The links handed to the data processing must point at the same camera object that the
        // device owns.
        EXPECT_EQ(rig.dld->dp_links.cmos, camera);
        // Shows that the driver's settings went through the register model to the sensor and did
        // not stop at the driver.
        EXPECT_FALSE(sensor.sensor_writes().empty());
        EXPECT_TRUE(rig.release());
        // Detached after the release, because the driver still reaches the sensor during teardown;
        // the model holds a plain pointer to the local `sensor`, which ends with this round.
        fpga->attach_camera(nullptr);
    }
}

TEST(CameraDevice, MismatchOrVita1300FailsTheConstruction) {
    struct Case {
        const char* configured;
        std::uint32_t firmware;
        std::string text;
    };
    // The first three are mismatches found by the comparison with the firmware. VITA1300 is
    // refused although the firmware matches it, with a text of its own that names the type and has
    // no number.
    const Case cases[] = {
        {"IMX426", kFirmwareIMX174, refusal(4482)},
        {"IMX174", kFirmwareIMX426, refusal(4486)},
        {"IMX174", kFirmwareVITA, refusal(4478)},
        {"VITA1300", kFirmwareVITA, "src/DLD: Requested CMOS Type VITA1300 in inifile is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        // Counted before anything is built, so that the comparison at the end shows whether the
        // failed construction left a thread running.
        const int threads = devtest::thread_count();
        fake::FakeCamera sensor;
        DeviceRig rig;
        rig.set("CMOS:CmosType", c.configured);
        auto fpga = std::make_shared<fake::FakeFpga>();
        fpga->attach_camera(&sensor);
        fake::preset_camera_firmware(*fpga, c.firmware);
        std::string text;
        // build() turns the exception into its code and text, so the refusal arrives here as a
        // return value.
        EXPECT_EQ(rig.build(model_board(fpga), &text), -9001);
        EXPECT_EQ(text, c.text);
        // No half-built device may remain: the pointer stays null and the thread count is back at
        // its starting value.
        EXPECT_EQ(rig.dld, nullptr);
        EXPECT_EQ(devtest::thread_count(), threads);
        fpga->attach_camera(nullptr);
    }
}

}  // namespace
