// The camera, CMOS and blob exports as an application calls them: over a stand-in device core
// with a recording camera or none (answers, pointer and buffer rules, logged texts), and over
// whole devices on the FPGA register model with the virtual camera behind it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/DeviceDescriptor.h"
#include "api/Log.h"
#include "cam/ICMOS.h"
#include "device/DLD.h"
#include "support/fake_camera.h"
#include "support/fake_dld.h"
#include "support/fake_fpga.h"
#include "support/recording_camera.h"
#include "ztTDC.h"

namespace {

using Calls = std::vector<std::string>;
using fake::RecordingCamera;

// A regular expression that matches `text` literally.
std::string literally(const std::string& text) {
    // At worst each character gains a backslash, so twice the input length is enough and the loop
    // never has to grow the string.
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        // The escaped characters are the ones with a meaning in a pattern. `DLD[4571]` becomes
        // `DLD\[4571\]`; without the backslashes the brackets would form a character class and
        // match a single digit instead of the logged text.
        if (std::strchr("\\.[](){}*+?|^$", c)) out += '\\';
        out += c;
    }
    return out;
}

// How the internal log marks a line of level Error.
constexpr const char* kErrorTag = "(EE): ";

// ---- over a stand-in core ----------------------------------------------------------------

const zt_ConfigLine kLines[] = {{"device", "dev_count", "1"},
                                {"CMOS", "ShutterMode", "9"},
                                {"CMOS", "AnalogGain", "17"},
                                {"CMOS", "Unbinning", "4"},
                                {"CMOS", "ZScaleFactor", "0.25"},
                                {nullptr, nullptr, nullptr}};

// An open device over a FakeDLD with the test's camera, or without camera.
struct StandIn {
    // `scope.prepare` has to be set before the init call, because the core made during that call
    // is the one that gets the camera pointer. The hook captures `this`, so a StandIn must stay at
    // the address where it was constructed.
    explicit StandIn(bool with_camera) {
        scope.prepare = [this, with_camera](FakeDLD& d) {
            if (with_camera) d.cmos = &camera;
        };
        dd = zt_tdc_init_with_config_lines(kLines);
        // A borrowed pointer, used by the tests to read what reached the core. They assert `dd >=
        // 0` first, since a failed init leaves no open device behind it.
        core = scope.last;
    }
    // A negative `dd` is an error code and not a handle, so there is nothing to close. The device
    // is closed in the destructor body, while `scope` and `camera` still exist; as members they
    // are destroyed afterwards, in reverse order of declaration, so the camera goes last.
    ~StandIn() {
        if (dd >= 0) zt_tdc_deinit2(dd);
    }
    RecordingCamera camera;
    FakeCoreScope scope;
    FakeDLD* core = nullptr;
    int dd = -1;
};

// `text` points into the static list inside no_camera_calls(), so an entry is good until that
// function is called again. The tests finish one loop before they ask for a new table.
struct NoCameraCall {
    const char* text;
    std::function<int(int)> call;
};

// Every camera export that checks for a camera, with null pointers where it takes any: the
// camera check comes first.
std::vector<NoCameraCall> no_camera_calls() {
    const char* cmos = ": Cmos params are not supported in given configuration\n";
    // The number in brackets is part of the logged text: `t(774)` gives
    // `src/DeviceDescriptor[774]: Cmos params are not supported in given configuration` plus the
    // line break.
    auto t = [cmos](int line) { return "src/DeviceDescriptor[" + std::to_string(line) + "]" + cmos; };
    // Static, because the returned entries keep `c_str()` pointers that must outlive this
    // function. Each call assigns the list afresh and so ends the life of pointers handed out
    // before.
    static std::vector<std::string> texts;
    // Text and call are paired by index, so a new export needs an entry at the same position in
    // both lists. The order also matters to the log test, which joins the texts in table order and
    // expects the log to follow it.
    texts = {t(774), t(786), t(801), t(812), t(830), t(847), t(863), t(892), t(904),
             "src/DeviceDescriptor[511]: Not supported in given configuration\n",
             "src/DeviceDescriptor[537]: Blob params are not supported in given configuration\n",
             "src/DeviceDescriptor[550]: Cmos params are not supported in given configuration\n",
             "src/DeviceDescriptor[562]: Blob params are not supported in given configuration\n"};
    return {
        {texts[0].c_str(), [](int d) { return zt_tdc_cam_set_roi(d, 0, 10, 0, 10); }},
        {texts[1].c_str(), [](int d) { return zt_tdc_cam_get_roi(d, nullptr, nullptr, nullptr, nullptr); }},
        {texts[2].c_str(), [](int d) { return zt_tdc_cam_get_supported_features(d, nullptr); }},
        {texts[3].c_str(), [](int d) { return zt_tdc_cam_set_exposure(d, 0, 0); }},
        {texts[4].c_str(), [](int d) { return zt_tdc_cam_get_maxsize(d, nullptr, nullptr); }},
        {texts[5].c_str(), [](int d) { return zt_tdc_cam_get_temperatures(d, nullptr, nullptr); }},
        {texts[6].c_str(), [](int d) { return zt_tdc_cam_set_fanspeed(d, 10); }},
        {texts[7].c_str(), [](int d) { return zt_tdc_cam_set_parameter(d, nullptr, nullptr); }},
        {texts[8].c_str(), [](int d) { return zt_tdc_cam_get_parameter(d, nullptr, nullptr, nullptr); }},
        {texts[9].c_str(), [](int d) { return zt_tdc_set_cmos_and_smoothers_params(d, nullptr); }},
        {texts[10].c_str(), [](int d) { return zt_tdc_set_blob_parameters(d, nullptr); }},
        {texts[11].c_str(), [](int d) { return zt_tdc_get_cmos_and_smoothers_params(d, nullptr); }},
        {texts[12].c_str(), [](int d) { return zt_tdc_get_blob_parameters(d, nullptr); }},
    };
}

TEST(CapiCamera, WithoutCameraEveryCameraExportAnswersMinus9001) {
    StandIn dev(false);
    ASSERT_GE(dev.dd, 0);
    // The text is streamed to name the failing export, since the loop would otherwise report the
    // same source position for each entry.
    for (const NoCameraCall& c : no_camera_calls()) EXPECT_EQ(c.call(dev.dd), -9001) << c.text;
    // The refusal happens in the export itself: none of the calls left a trace among the core's
    // configuration hooks.
    EXPECT_TRUE(dev.core->camera_hooks.empty());
}

// The texts, in the bare form: each carries its own line break. The log level is fixed once
// per process, so the child re-executes the test program.
TEST(CapiCamera, WithoutCameraEachExportLogsItsText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string all;
    // Builds the expected log from the same table the child walks, one tagged text per call.
    for (const NoCameraCall& c : no_camera_calls()) all += std::string(kErrorTag) + c.text;
    // The child's error output is compared with the pattern. With `^` and `$` around it, an extra
    // line, a missing line or a changed order fails the test. `std::exit` does not unwind the
    // block, so the StandIn destructor does not run in the child.
    EXPECT_EXIT(
        {
            Log1::create_with_level(Log1::Level::Error);
            StandIn dev(false);
            for (const NoCameraCall& c : no_camera_calls()) c.call(dev.dd);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^" + literally(all) + "$");
}

// The camera's answers are scripted through its `*_rc` fields, and the test checks that the
// exports hand those codes on unchanged.
TEST(CapiCamera, WindowFeaturesFanAndParameters) {
    StandIn dev(true);
    ASSERT_GE(dev.dd, 0);
    RecordingCamera& cam = dev.camera;
    EXPECT_EQ(zt_tdc_cam_set_roi(dev.dd, 1, 2, 3, 4), 0);
    unsigned r[4] = {9, 9, 9, 9};
    // One null pointer among the four is enough for -51. The camera is not asked in that case: the
    // call list below holds a single `GetROI()`, which belongs to the complete call that follows.
    EXPECT_EQ(zt_tdc_cam_get_roi(dev.dd, &r[0], &r[1], nullptr, &r[3]), -51);
    EXPECT_EQ(zt_tdc_cam_get_roi(dev.dd, &r[0], &r[1], &r[2], &r[3]), 0);
    EXPECT_EQ(std::vector<unsigned>(r, r + 4), (std::vector<unsigned>{1, 2, 3, 4}));
    unsigned features = 0;
    EXPECT_EQ(zt_tdc_cam_get_supported_features(dev.dd, &features), 0);
    EXPECT_EQ(features, 0xABCDu);
    cam.fan_rc = -95;
    // 300 arrives at the camera as given, as the call list shows. Limiting the speed is left to
    // the real camera code; the board test below sees 255 in the register.
    EXPECT_EQ(zt_tdc_cam_set_fanspeed(dev.dd, 300), -95);
    cam.set_parameter_rc = -9000;
    EXPECT_EQ(zt_tdc_cam_set_parameter(dev.dd, "Gain", "3"), -9000);
    // Compares the whole list, so a surplus or reordered camera call fails too. The refused window
    // comes after this check and is therefore not in the list.
    EXPECT_EQ(cam.calls, (Calls{"SetROI(1,2,3,4)", "GetROI()", "QueryFeatureSupport()", "SetFanSpeed(300)",
                                "SetParameter(Gain,3)"}));
    // A window the sensor refuses is not reported as set.
    cam.roi_rc = -45;
    EXPECT_EQ(zt_tdc_cam_set_roi(dev.dd, 5, 1, 5, 1), -45);
}

// Each of the two values is raised from 0 to 1 on its own, leaving the other as given: (500,0)
// becomes (500,1) and (0,7) becomes (1,7). The exposure goes to the core's hook, which is why
// `camera_hooks` is checked and not the camera's call list.
TEST(CapiCamera, ExposureValuesOfZeroBecomeOne) {
    StandIn dev(true);
    ASSERT_GE(dev.dd, 0);
    EXPECT_EQ(zt_tdc_cam_set_exposure(dev.dd, 0, 0), 0);
    EXPECT_EQ(zt_tdc_cam_set_exposure(dev.dd, 500, 0), 0);
    EXPECT_EQ(zt_tdc_cam_set_exposure(dev.dd, 0, 7), 0);
    EXPECT_EQ(dev.core->camera_hooks,
              (Calls{"configExposure(1,1)", "configExposure(500,1)", "configExposure(1,7)"}));
}

TEST(CapiCamera, MaxSizeAndTemperaturesWriteOnlyOnSuccessAndOnlyWhereAsked) {
    StandIn dev(true);
    ASSERT_GE(dev.dd, 0);
    unsigned w = 7, h = 7;
    // Either output may be null; the call still succeeds and fills the other one.
    EXPECT_EQ(zt_tdc_cam_get_maxsize(dev.dd, &w, nullptr), 0);
    EXPECT_EQ(w, 1919u);
    EXPECT_EQ(zt_tdc_cam_get_maxsize(dev.dd, nullptr, &h), 0);
    EXPECT_EQ(h, 1079u);
    double t1 = 7, t2 = 7;
    EXPECT_EQ(zt_tdc_cam_get_temperatures(dev.dd, &t1, &t2), 0);
    EXPECT_EQ(t1, 21.5);
    EXPECT_EQ(t2, -3.25);
    dev.camera.max_roi_rc = -95;
    dev.camera.temperature_rc = -95;
    // The sevens are markers put back before the failing calls, because the successful calls above
    // have overwritten them.
    w = h = 7;
    t1 = t2 = 7;
    EXPECT_EQ(zt_tdc_cam_get_maxsize(dev.dd, &w, &h), -95);
    EXPECT_EQ(zt_tdc_cam_get_temperatures(dev.dd, &t1, &t2), -95);
    // 7 + 7 for both pairs: with an error code from the camera, none of the four outputs was
    // written.
    EXPECT_EQ(w + h, 14u);
    EXPECT_EQ(t1 + t2, 14.0);
}

TEST(CapiCamera, ParameterTextRule) {
    StandIn dev(true);
    ASSERT_GE(dev.dd, 0);
    // Six characters, so the full text with its terminator takes 7 bytes. The lengths below follow
    // from that.
    dev.camera.parameters["Mode"] = "twelve";
    size_t len = 0;
    // A null buffer asks for the size: `len` goes in as 0 and comes back as 7, terminator
    // included. The next call passes this value on and the text just fits.
    EXPECT_EQ(zt_tdc_cam_get_parameter(dev.dd, "Mode", nullptr, &len), 0);
    EXPECT_EQ(len, 7u);
    // Guard bytes after the caller's length stay as they were.
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(zt_tdc_cam_get_parameter(dev.dd, "Mode", buf, &len), 0);
    EXPECT_STREQ(buf, "twelve");
    EXPECT_EQ(buf[7], '#');
    EXPECT_EQ(len, 7u);
    std::memset(buf, '#', sizeof buf);
    // Room for 4 bytes gives three characters and a terminator. The cut text counts as success,
    // and `len` stays 4 rather than reporting the 7 bytes needed, so an application learns the
    // full size from the null-buffer call.
    len = 4;
    EXPECT_EQ(zt_tdc_cam_get_parameter(dev.dd, "Mode", buf, &len), 0);
    EXPECT_STREQ(buf, "twe");
    EXPECT_EQ(buf[4], '#');
    EXPECT_EQ(len, 4u);
    // A length of 0, no length, and a name the camera does not know.
    std::memset(buf, '#', sizeof buf);
    len = 0;
    EXPECT_EQ(zt_tdc_cam_get_parameter(dev.dd, "Mode", buf, &len), -51);
    EXPECT_EQ(zt_tdc_cam_get_parameter(dev.dd, "Mode", buf, nullptr), -51);
    // Enough room this time, so the -51 comes from the unknown name. Buffer and length both keep
    // their old contents.
    len = 16;
    EXPECT_EQ(zt_tdc_cam_get_parameter(dev.dd, "Other", buf, &len), -51);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(len, 16u);
}

// Values that pass the four range checks under the limits these tests use, unless a test lowers a
// limit or spoils a field. The gain of 10 is also what shows up as `configCmos(10)`.
zt_CmosSmootherParameters in_range() {
    zt_CmosSmootherParameters p{};
    p.analog_gain = 10;
    p.digital_gain = 1.0;
    p.black_offset = 10;
    p.black_cal_offset = 10;
    return p;
}

TEST(CapiCamera, RangeChecksStopAtTheFirstFailureWithNothingApplied) {
    struct Case {
        const char* name;
        std::function<void(zt_CmosSmootherParameters&)> spoil;
        // The position of the spoiled field in the order of checking: analog gain, digital gain,
        // black offset, black calibration offset. A failure at the third check means three
        // recorded calls and no fourth.
        std::size_t checks_made;
    };
    const Case cases[] = {
        {"analog gain", [](zt_CmosSmootherParameters& p) { p.analog_gain = 101; }, 1},
        {"digital gain", [](zt_CmosSmootherParameters& p) { p.digital_gain = 2.5; }, 2},
        {"black offset", [](zt_CmosSmootherParameters& p) { p.black_offset = 101; }, 3},
        {"black calibration offset", [](zt_CmosSmootherParameters& p) { p.black_cal_offset = 101; }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case, so the camera's call list starts empty and its size equals
        // the number of checks made.
        StandIn dev(true);
        ASSERT_GE(dev.dd, 0);
        dev.camera.max_analog_gain = 100;
        dev.camera.max_digital_gain = 2.0;
        dev.camera.max_black_offset = 100;
        dev.camera.max_black_cal_offset = 100;
        zt_CmosSmootherParameters p = in_range();
        c.spoil(p);
        EXPECT_EQ(zt_tdc_set_cmos_and_smoothers_params(dev.dd, &p), -7);
        // Count and last entry together show where checking stopped: spoiling the black offset
        // leaves two passed checks and one failure as the third entry.
        EXPECT_EQ(dev.camera.calls.size(), c.checks_made);
        EXPECT_NE(dev.camera.calls.back().find(" failure"), std::string::npos);
        // The checks run before anything is handed to the core, so a bad last field does not leave
        // the earlier ones applied.
        EXPECT_TRUE(dev.core->camera_hooks.empty());
    }
    // The accepted case, with the limits the recording camera has by default: four checks in
    // order, then one hook call that applies the record.
    StandIn dev(true);
    ASSERT_GE(dev.dd, 0);
    const zt_CmosSmootherParameters p = in_range();
    EXPECT_EQ(zt_tdc_set_cmos_and_smoothers_params(dev.dd, &p), 0);
    EXPECT_EQ(dev.camera.calls, (Calls{"check_analog_gain ok", "check_digital_gain ok", "check_black_offset ok",
                                       "check_black_cal_offset ok"}));
    EXPECT_EQ(dev.core->camera_hooks, Calls{"configCmos(10)"});
}

TEST(CapiCamera, RangeFailureLogsItsText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The digital gain of 1.0 from in_range() exceeds the lowered limit of 0.5. The child turns
    // the return code into its exit status, so a wrong code and a wrong text both fail. Unlike the
    // missing-camera texts, this one ends without a line break.
    EXPECT_EXIT(
        {
            Log1::create_with_level(Log1::Level::Error);
            StandIn dev(true);
            dev.camera.max_digital_gain = 0.5;
            const zt_CmosSmootherParameters p = in_range();
            std::exit(zt_tdc_set_cmos_and_smoothers_params(dev.dd, &p) == -7 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^" + literally(std::string(kErrorTag) + "src/DeviceDescriptor[518]: Range check failure") + "$");
}

// The set calls reach the core, yet the get calls keep answering from the lines in `kLines`:
// unbinning 9 is set and 4 comes back, analog gain 10 is set and 17 comes back.
TEST(CapiCamera, GetCallsAnswerTheConfigurationNotWhatWasSet) {
    StandIn dev(true);
    ASSERT_GE(dev.dd, 0);
    zt_BlobParameters b{9, 8, 7, 6.0};
    EXPECT_EQ(zt_tdc_set_blob_parameters(dev.dd, &b), 0);
    EXPECT_EQ(dev.core->camera_hooks, Calls{"configBlob(9)"});
    EXPECT_EQ(zt_tdc_get_blob_parameters(dev.dd, &b), 0);
    EXPECT_EQ(b.unbinning, 4u);
    // 8 was set here, but `kLines` has no entry for this field, so the configuration's default of
    // 0 is returned. The 1000 for `single_slope_us` below is likewise a value without a line in
    // `kLines`.
    EXPECT_EQ(b.blob_dif_min_top, 0u);
    EXPECT_EQ(b.z_scale_factor, 0.25);
    zt_CmosSmootherParameters p = in_range();
    EXPECT_EQ(zt_tdc_set_cmos_and_smoothers_params(dev.dd, &p), 0);
    EXPECT_EQ(zt_tdc_get_cmos_and_smoothers_params(dev.dd, &p), 0);
    EXPECT_EQ(p.shutter_mode, 2u);  // sensor mode 9 in the application's numbering
    EXPECT_EQ(p.analog_gain, 17u);
    EXPECT_EQ(p.single_slope_us, 1000u);
    // Null records after a camera was found.
    EXPECT_EQ(zt_tdc_get_blob_parameters(dev.dd, nullptr), -51);
    EXPECT_EQ(zt_tdc_set_cmos_and_smoothers_params(dev.dd, nullptr), -51);
}

TEST(CapiCamera, BlobNameTextRule) {
    // The stand-in core answers the name "NONE".
    StandIn dev(false);
    ASSERT_GE(dev.dd, 0);
    size_t count = 99;
    // With a null buffer the size argument of 1 does not limit the answer: the count is 5, four
    // characters and the terminator.
    EXPECT_EQ(zt_tdc_get_blob(dev.dd, nullptr, 1, &count), 0);
    EXPECT_EQ(count, 5u);
    char buf[12];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(zt_tdc_get_blob(dev.dd, buf, 10, &count), 0);
    EXPECT_STREQ(buf, "NONE");
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(buf[6], '#');
    std::memset(buf, '#', sizeof buf);
    // Three bytes hold `NO` and a terminator. The count is now 2, without the terminator, whereas
    // the uncut name above gives 5 with it. This differs from the parameter call, which leaves the
    // caller's length as it was.
    EXPECT_EQ(zt_tdc_get_blob(dev.dd, buf, 3, &count), 0);
    EXPECT_STREQ(buf, "NO");
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buf[3], '#');
    // No room for even the terminator, or nowhere to put the count: nothing is written.
    std::memset(buf, '#', sizeof buf);
    count = 99;
    EXPECT_EQ(zt_tdc_get_blob(dev.dd, buf, 0, &count), -51);
    EXPECT_EQ(zt_tdc_get_blob(dev.dd, buf, 10, nullptr), -51);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(zt_tdc_set_blob(dev.dd, nullptr), -51);
}

// The second argument selects the record type, 1 or 2, and any camera is beside the point: the
// calls succeed on a device without one. The sevens must be overwritten with zeros, a null record
// still answers 0, and the unknown selector 3 gives -9000.
TEST(CapiCamera, PropertiesOfAStandInCoreAreZeroAndNullRecordsAreLeftAlone) {
    StandIn dev(false);
    ASSERT_GE(dev.dd, 0);
    zt_CamProperties1 p1{7, 7, 7};
    zt_CamProperties2 p2{7};
    EXPECT_EQ(zt_tdc_cam_get_properties(dev.dd, 1, &p1), 0);
    EXPECT_EQ(zt_tdc_cam_get_properties(dev.dd, 2, &p2), 0);
    EXPECT_EQ(p1.blob_finder + p1.upscaling + p1.adc + p2.convolution_mask, 0u);
    EXPECT_EQ(zt_tdc_cam_get_properties(dev.dd, 1, nullptr), 0);
    EXPECT_EQ(zt_tdc_cam_get_properties(dev.dd, 3, &p1), -9000);
}

// ---- whole devices on the register model -------------------------------------------------

// Every initialisation while it lives builds its device core on `fpga`.
struct BoardScope {
    // The virtual camera and the firmware registers must be in place before open(), because
    // initialisation reads them to decide whether the configured sensor fits.
    explicit BoardScope(std::uint32_t sensor, std::uint32_t camera_flags = 0) {
        fpga->attach_camera(&camera);
        fake::preset_camera_firmware(*fpga, sensor, camera_flags);
        // The factory captures this shared pointer by value instead of `this`, so the register
        // model stays alive as long as a factory or core still refers to it.
        std::shared_ptr<fake::FakeFpga> board = fpga;
        previous = DeviceDescriptor::replace_core_factory(
            [board](IConfiguration& c, DLDCommonData& common, iDLDStateControl& s, iProcessorDataOutput& o) {
                return std::unique_ptr<iDLD>(std::make_unique<CDLD>(
                    c, common, s, o, 0, [board](int, const std::string&, const std::string&) -> std::shared_ptr<CFPGA> {
                        // The opener ignores its arguments and hands out the same board each time,
                        // marked as initialised, so no real hardware is looked for.
                        board->initialized = true;
                        return board;
                    }));
            });
    }
    // The order matters. The device is closed while board and camera are still connected, then the
    // earlier factory returns, and last the board lets go of its raw pointer to `camera`, which is
    // about to be destroyed. With nested scopes the inner one restores the outer one's factory, so
    // they must end in reverse order.
    ~BoardScope() {
        if (dd >= 0) zt_tdc_deinit2(dd);
        DeviceDescriptor::replace_core_factory(std::move(previous));
        fpga->attach_camera(nullptr);
    }
    // Returns the handle, or the negative error code that the destructor then skips. Call it once
    // per scope: `dd` holds a single handle, and a second call would lose the first.
    int open(const char* cmos_type) {
        const zt_ConfigLine lines[] = {{"device", "dev_count", "1"},
                                       {"device", "det_type", "TDC"},
                                       {"TDC", "GpxCount", "2"},
                                       {"control", "ReaderPipeSize", "1048576"},
                                       {"CMOS", "CmosType", cmos_type},
                                       {"CMOS", "AnalogGain", "17"},
                                       {nullptr, nullptr, nullptr}};
        dd = zt_tdc_init_with_config_lines(lines);
        return dd;
    }
    fake::FakeCamera camera;
    std::shared_ptr<fake::FakeFpga> fpga = std::make_shared<fake::FakeFpga>();
    DeviceDescriptor::CoreFactory previous;
    int dd = -1;
};

constexpr std::uint32_t kNoSensor = fake::kFirmwareNoSensor, kIMX174 = fake::kFirmwareIMX174,
                        kIMX426 = fake::kFirmwareIMX426;

TEST(CapiCameraBoard, PropertiesAreTheFirmwareCameraFlags) {
    // Bit 0x2 is left clear, so upscaling must read 0 between two flags that read 1. That catches
    // an answer that mixes up neighbouring bits. The properties are available although no sensor
    // is configured.
    BoardScope board(kNoSensor, 0x1 | 0x4 | 0x8);  // blob finder, ADC, convolution mask
    ASSERT_GE(board.open("NONE"), 0);
    zt_CamProperties1 p1{};
    zt_CamProperties2 p2{};
    EXPECT_EQ(zt_tdc_cam_get_properties(board.dd, 1, &p1), 0);
    EXPECT_EQ(zt_tdc_cam_get_properties(board.dd, 2, &p2), 0);
    EXPECT_EQ(p1.blob_finder, 1u);
    EXPECT_EQ(p1.upscaling, 0u);
    EXPECT_EQ(p1.adc, 1u);
    EXPECT_EQ(p2.convolution_mask, 1u);
}

TEST(CapiCameraBoard, TdcDeviceHasNoCameraAndTheBlobCallsReachTheCore) {
    BoardScope board(kNoSensor);
    ASSERT_GE(board.open("NONE"), 0);
    for (const NoCameraCall& c : no_camera_calls()) EXPECT_EQ(c.call(board.dd), -9001) << c.text;
    size_t count = 0;
    char buf[8];
    EXPECT_EQ(zt_tdc_set_blob(board.dd, "x"), -9001);
    EXPECT_EQ(zt_tdc_get_blob(board.dd, buf, sizeof buf, &count), -9001);
}

TEST(CapiCameraBoard, BlobCallsWithoutCameraLogTheCoreText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 2 keeps a failed initialisation apart from a missing text. The pattern has no
    // anchors, so other output may surround it, but the two core texts must follow each other
    // directly: neither carries a line break.
    EXPECT_EXIT(
        {
            Log1::create_with_level(Log1::Level::Error);
            BoardScope board(kNoSensor);
            if (board.open("NONE") < 0) std::exit(2);
            size_t count = 0;
            char buf[8];
            zt_tdc_set_blob(board.dd, "x");
            zt_tdc_get_blob(board.dd, buf, sizeof buf, &count);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), literally(std::string(kErrorTag) + "src/DLD[4571]: No CMOS" + kErrorTag + "src/DLD[4579]: No CMOS"));
}

TEST(CapiCameraBoard, Imx174ThroughTheExports) {
    BoardScope board(kIMX174);
    ASSERT_GE(board.open("IMX174"), 0);
    unsigned features = 0;
    EXPECT_EQ(zt_tdc_cam_get_supported_features(board.dd, &features), 0);
    EXPECT_EQ(features, cam::kFeaturesIMX174);
    // A window and its read-back; a window the sensor refuses.
    EXPECT_EQ(zt_tdc_cam_set_roi(board.dd, 8, 1031, 4, 771), 0);
    unsigned r[4] = {};
    EXPECT_EQ(zt_tdc_cam_get_roi(board.dd, &r[0], &r[1], &r[2], &r[3]), 0);
    EXPECT_EQ(std::vector<unsigned>(r, r + 4), (std::vector<unsigned>{8, 1031, 4, 771}));
    // Differs from the accepted window in the second value alone, so the refusal is down to that
    // pair.
    EXPECT_EQ(zt_tdc_cam_set_roi(board.dd, 8, 10, 4, 771), -45);
    // Fan and temperatures are plain FPGA registers.
    EXPECT_EQ(zt_tdc_cam_set_fanspeed(board.dd, 300), 0);
    // The requested 300 is limited to 255 on its way to the register, and the call still reports
    // success.
    EXPECT_EQ(board.fpga->reg(28), 255u);
    // Two readings share the register. 5 << 18 equals 20 << 16, so the lower half holds 32 and the
    // upper half 20. The expected results fit steps of 1/128: 32/128 = 0.25 and 20/128 = 0.15625.
    board.fpga->preset(30, 32u | 5u << 18);
    double t1 = 0, t2 = 0;
    EXPECT_EQ(zt_tdc_cam_get_temperatures(board.dd, &t1, &t2), 0);
    EXPECT_EQ(t1, 0.25);
    EXPECT_EQ(t2, 0.15625);
    // A gain out of the sensor's range reaches no register; one in range does.
    board.camera.clear_logs();
    zt_CmosSmootherParameters p{};
    // Starts from the configured record, so the other fields hold values the sensor accepts and
    // the analog gain alone decides the outcome below.
    ASSERT_EQ(zt_tdc_get_cmos_and_smoothers_params(board.dd, &p), 0);
    EXPECT_EQ(p.analog_gain, 17u);
    p.analog_gain = 480;
    EXPECT_EQ(zt_tdc_set_cmos_and_smoothers_params(board.dd, &p), -7);
    // Needs the clear_logs() above, since opening the device has already talked to the sensor. An
    // empty log shows that the range check comes before the first register access.
    EXPECT_TRUE(board.camera.controller_log().empty());
    p.analog_gain = 100;
    EXPECT_EQ(zt_tdc_set_cmos_and_smoothers_params(board.dd, &p), 0);
    EXPECT_FALSE(board.camera.sensor_writes().empty());
    // The get call still answers the configured gain.
    ASSERT_EQ(zt_tdc_get_cmos_and_smoothers_params(board.dd, &p), 0);
    EXPECT_EQ(p.analog_gain, 17u);
    // The built-in blob algorithm; a library that does not exist.
    size_t count = 0;
    // The name itself is left open here; a count above 0 is enough to show that an algorithm is
    // present without one having been set.
    EXPECT_EQ(zt_tdc_get_blob(board.dd, nullptr, 1, &count), 0);
    EXPECT_GT(count, 0u);
    EXPECT_EQ(zt_tdc_set_blob(board.dd, "zt_no_such_blob_library"), -96);
}

TEST(CapiCameraBoard, Imx421OnImx426FirmwareAnswersNamedParameters) {
    BoardScope board(kIMX426);
    // The configured name differs from the firmware's sensor, yet this pair is accepted, and the
    // features are those of the IMX426.
    ASSERT_GE(board.open("IMX421"), 0);
    unsigned features = 0;
    EXPECT_EQ(zt_tdc_cam_get_supported_features(board.dd, &features), 0);
    EXPECT_EQ(features, cam::kFeaturesIMX426);
    EXPECT_EQ(zt_tdc_cam_set_parameter(board.dd, "FrameCount", "12"), 0);
    size_t len = 0;
    // The value comes back as text, so `12` needs 3 bytes with its terminator. That length goes
    // straight into the next call and fits exactly.
    EXPECT_EQ(zt_tdc_cam_get_parameter(board.dd, "FrameCount", nullptr, &len), 0);
    EXPECT_EQ(len, 3u);
    char buf[8] = {};
    EXPECT_EQ(zt_tdc_cam_get_parameter(board.dd, "FrameCount", buf, &len), 0);
    EXPECT_STREQ(buf, "12");
    // An unknown name is refused with a different code in each direction: -9000 from the set call
    // and -51 from the get call.
    EXPECT_EQ(zt_tdc_cam_set_parameter(board.dd, "NoSuchParameter", "1"), -9000);
    EXPECT_EQ(zt_tdc_cam_get_parameter(board.dd, "NoSuchParameter", buf, &len), -51);
}

// A sensor name that does not match the firmware fails the whole initialisation instead of giving
// a device without camera. Both scopes live at once: the second stacks its factory on the first
// one's, and neither has a device to close because `dd` is negative.
TEST(CapiCameraBoard, MismatchedSensorRefusesTheInitialisation) {
    BoardScope board(kIMX174);
    EXPECT_EQ(board.open("IMX426"), -9001);
    BoardScope vita(kIMX174);
    EXPECT_EQ(vita.open("VITA1300"), -9001);
}

}  // namespace
