// The IMX426/IMX421 named parameters on their own: every name through text, integer and double
// forms with its limits, defaults and readers, the configuration reads, and the group writes of
// an apply on the virtual camera with recorded callbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/Log.h"
#include "cam/cam_rig.h"
#include "cam/imx426.h"
#include "config/IniFileConfiguration.h"
#include "support/capture.h"

namespace {

using fake::Access;
using fake::W;
using PC = cam::CIMX426::ParamCache;
using Writes = std::vector<Access>;

// Fixture that builds a parameter cache on the virtual camera and records its callbacks as text
// lines in calls. A test can then compare the order of standby changes, blob switches and sensor
// writes with a single vector. Register traffic is logged separately by the rig, so calls shows
// nothing about how callbacks and register writes interleave.
struct Cache {
    explicit Cache(typed_test::KeyValues const& keys = {})
        : rig(keys), blob(*rig.cfg), channel(rig.base()), pc(&blob, &channel) {
        pc.SetStandbyFunction([this](bool enter) { calls.push_back(enter ? "standby on" : "standby off"); });
        // Records the sensor write first and then answers reg_setter_answer, so a refused write
        // still shows up in calls. That is how a test sees at which write a group stopped.
        pc.SetCmosRegSetter([this](unsigned a, unsigned v) {
            calls.push_back("sensor " + std::to_string(a) + "=" + std::to_string(v));
            return reg_setter_answer;
        });
        pc.SetBlobFinderEnabledSetter([this](bool on) { calls.push_back(on ? "blob on" : "blob off"); });
    }
    // Starts from "?" so that a read which answers kOk without writing its output shows up in the
    // comparison.
    std::string get(const std::string& name) const {
        std::string v = "?";
        EXPECT_EQ(pc.GetParameter(name, v), PC::kOk) << name;
        return v;
    }
    Writes settings() const { return camtest::controller_settings(rig.camera.controller_log()); }
    // Empties the recordings only. Parameter values, change marks and reg_setter_answer stay as
    // they are, so a test can clear between setting a value and applying it.
    void clear() {
        rig.camera.clear_logs();
        rig.fpga->clear_log();
        calls.clear();
    }

    // The order of the members matters: the blob is built from the rig's configuration, the
    // channel from its base, and the cache keeps pointers to both. Moving pc above them would pass
    // it pointers to members not yet constructed.
    camtest::Rig rig;
    cam::CBlob blob;
    cam::CCMOS channel;
    PC pc;
    std::vector<std::string> calls;
    // Status answered to each sensor write: 0 accepts it, and a test sets -95 to make it fail.
    int reg_setter_answer = 0;
};

// A fresh cache holds initial values, which are not always the defaults. AnalogGain starts at 0
// with default "1", and _ConvolutionSignBit starts at 1 with default "0". Defaults are texts to be
// parsed, so they may also differ in form from what is read back, as "NO" against "0" or "1"
// against "0x1".
TEST(ParamCache, InitialValuesAndDefaults) {
    Cache c;
    struct Case {
        const char* name;
        const char* initial;
        const char* default_text;
    } const cases[] = {
        {"ShutterMode", "0", "0"},
        {"SingleSlope_us", "1000", "1000"},
        {"FrameCount", "1", "1"},
        {"AnalogGain", "0", "1"},
        {"BlackOffset", "0", "0"},
        {"SmootherPixelMask", "0x1", "1"},
        {"SmootherPixelMask2", "0x1", "1"},
        {"SmootherShift", "0", "0"},
        {"SmootherShift2", "0", "0"},
        {"_ConvolutionSignBit", "1", "0"},
        {"_Convolution2Bit", "1", "0"},
        {"WhitePixelMin", "20", "20"},
        {"WhitePixelRelax", "0", "0"},
        {"BlobDifMinTop", "0", "0"},
        {"BlobDifMinBottom", "0", "0"},
        {"BlobRelax", "0", "0"},
        {"BlobDataBetweenLines", "0", "NO"},
        {"Unbinning", "1", "1"},
        {"Upscaling", "1", "1"},
        {"ZScaleFactor", "1", "1.0"},
        {"FanSpeed", "255", "255"},
        {"SkipFrameEnable", "0", "0"},
        {"SkipFrameBrightnessThreshold", "32768", "32768"},
        {"SkipFrameCounterThreshold", "1024", "1024"},
        {"SkipFrameCounterInvert", "0", "0"},
        {"SkipFrameOutputSelect", "0", "0"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.get(k.name), k.initial) << k.name;
        EXPECT_EQ(c.pc.defaultValue(k.name), k.default_text) << k.name;
    }
    EXPECT_EQ(c.pc.defaultValue("NoSuchName"), "");
    // An unknown name must leave the caller's string alone. Names are case-sensitive, so
    // "shuttermode" does not find ShutterMode.
    std::string v = "kept";
    EXPECT_EQ(c.pc.GetParameter("shuttermode", v), PC::kUnknownName);
    EXPECT_EQ(v, "kept");
    EXPECT_EQ(c.pc.SetParameter("shuttermode", "1"), PC::kUnknownName);
    EXPECT_EQ(c.pc.SetParameter("", "1"), PC::kUnknownName);
}

TEST(ParamCache, TextsLimitsAndReaders) {
    // Each row sets one text and then reads the value back. Numbers are read as by a stream:
    // leading blanks are skipped and reading stops at the first foreign character, so " 17abc"
    // gives 17 while "x1" is refused. Switches never refuse a text here: "Yes", "yes", "True",
    // "true", "TRUE" and "1" give 1, whereas "y" and "yes " with its trailing blank quietly give
    // 0.
    struct Case {
        const char* name;
        const char* text;
        // 0 is kOk and -95 is kBadValue.
        int code;
        // For a refused text this is the initial value, since a refusal must change nothing. Masks
        // read back in hexadecimal, and ZScaleFactor with six significant digits, so 1234567.5
        // comes back as 1.23457e+06.
        const char* read;  // after the set
    } const cases[] = {
        {"ShutterMode", "3", 0, "3"},
        {"ShutterMode", "4", -95, "0"},
        {"SingleSlope_us", "0", -95, "1000"},
        {"SingleSlope_us", "4294967295", 0, "4294967295"},
        {"FrameCount", "0", -95, "1"},
        {"FrameCount", "4294967296", -95, "1"},
        // The stream reads a leading '-' modulo 2^32.
        {"FrameCount", "-1", 0, "4294967295"},
        {"FrameCount", "x1", -95, "1"},
        {"FrameCount", "", -95, "1"},
        {"AnalogGain", "480", 0, "480"},
        {"AnalogGain", "481", -95, "0"},
        {"BlackOffset", "4095", 0, "4095"},
        {"BlackOffset", "4096", -95, "0"},
        {"SmootherPixelMask", "255", 0, "0xff"},
        {"SmootherPixelMask", "18446744073709551615", 0, "0xffffffffffffffff"},
        {"SmootherPixelMask", "18446744073709551616", -95, "0x1"},
        {"SmootherPixelMask2", "65280", 0, "0xff00"},
        {"SmootherShift", "31", 0, "31"},
        {"SmootherShift2", "32", -95, "0"},
        {"_ConvolutionSignBit", "255", 0, "255"},
        {"_Convolution2Bit", "no", -95, "1"},
        {"WhitePixelMin", " 17abc", 0, "17"},
        {"WhitePixelMin", "256", -95, "20"},
        {"WhitePixelRelax", "255", 0, "255"},
        {"BlobDifMinTop", "63", 0, "63"},
        {"BlobDifMinBottom", "64", -95, "0"},
        {"BlobRelax", "3", 0, "3"},
        {"BlobRelax", "4", -95, "0"},
        {"BlobDataBetweenLines", "NO", 0, "0"},
        {"BlobDataBetweenLines", "Yes", 0, "1"},
        {"BlobDataBetweenLines", "y", 0, "0"},
        {"BlobDataBetweenLines", "True", 0, "1"},
        {"BlobDataBetweenLines", "TRUE", 0, "1"},
        {"BlobDataBetweenLines", "1", 0, "1"},
        {"BlobDataBetweenLines", "yes ", 0, "0"},
        {"Unbinning", "0", 0, "0"},
        {"Unbinning", "128", 0, "128"},
        {"Upscaling", "129", -95, "1"},
        {"ZScaleFactor", "0.5", -95, "1"},
        {"ZScaleFactor", "2", 0, "2"},
        {"ZScaleFactor", "1234567.5", 0, "1.23457e+06"},
        {"ZScaleFactor", "nan", -95, "1"},
        {"FanSpeed", "256", -95, "255"},
        {"SkipFrameEnable", "true", 0, "1"},
        {"SkipFrameBrightnessThreshold", "65535", 0, "65535"},
        {"SkipFrameBrightnessThreshold", "70000", -95, "32768"},
        {"SkipFrameCounterThreshold", "4294967295", 0, "4294967295"},
        {"SkipFrameCounterInvert", "Yes", 0, "1"},
        {"SkipFrameOutputSelect", "1", 0, "1"},
        {"SkipFrameOutputSelect", "2", -95, "0"},
    };
    for (const auto& k : cases) {
        // A new cache for each row keeps an accepted value from hiding a refusal in a later row of
        // the same name.
        Cache c;
        EXPECT_EQ(c.pc.SetParameter(k.name, k.text), k.code) << k.name << " = \"" << k.text << '"';
        EXPECT_EQ(c.get(k.name), k.read) << k.name << " = \"" << k.text << '"';
    }
}

// The integer and double forms obey the same limits as the text form: 481 is still too much for
// AnalogGain, and 0.999 is below the lower limit of 1 for ZScaleFactor.
TEST(ParamCache, NumberForms) {
    Cache c;
    EXPECT_EQ(c.pc.SetParameter("FrameCount", 7u), PC::kOk);
    EXPECT_EQ(c.get("FrameCount"), "7");
    // The mask needs all 64 bits; a detour through a 32-bit value would lose the upper half.
    EXPECT_EQ(c.pc.SetParameter("SmootherPixelMask", std::uint64_t{0xF0F0F0F0F0F0F0F0ull}), PC::kOk);
    EXPECT_EQ(c.get("SmootherPixelMask"), "0xf0f0f0f0f0f0f0f0");
    EXPECT_EQ(c.pc.SetParameter("ZScaleFactor", 2.5), PC::kOk);
    EXPECT_EQ(c.get("ZScaleFactor"), "2.5");
    EXPECT_EQ(c.pc.SetParameter("ZScaleFactor", 1.0), PC::kOk);
    EXPECT_EQ(c.get("ZScaleFactor"), "1");
    EXPECT_EQ(c.pc.SetParameter("ZScaleFactor", 0.999), PC::kBadValue);
    EXPECT_EQ(c.pc.SetParameter("AnalogGain", 481u), PC::kBadValue);
    EXPECT_EQ(c.pc.SetParameter("Upscaling", 4u), PC::kOk);
    // Unbinning and Upscaling are two names for one stored value, so setting either changes what
    // both read.
    EXPECT_EQ(c.get("Unbinning"), "4");
    EXPECT_EQ(c.get("Upscaling"), "4");
    EXPECT_EQ(c.pc.SetParameter("NoSuchName", 1.5), PC::kUnknownName);
}

TEST(ParamCache, FanIsWrittenAtOnceAndMarksNoGroup) {
    Cache c;
    // The standby flag starts set, so without this first apply the one at the end of the test
    // would call the standby function and calls would not stay empty.
    c.pc.SetChangedParametersHW(&c.channel);  // takes the initial standby flag
    c.clear();
    EXPECT_EQ(c.pc.SetParameter("FanSpeed", "256"), PC::kBadValue);
    // The limit check comes before the write, so a refused speed never reaches the register.
    EXPECT_TRUE(c.rig.fpga->log().empty());
    EXPECT_EQ(c.pc.SetParameter("FanSpeed", "100"), PC::kOk);
    EXPECT_EQ(c.rig.fpga->writes_to(28), std::vector<std::uint32_t>{100});
    // The fan's own failure is not the parameter's.
    c.rig.fpga->fail = [](const Access& a) { return a.reg == 28; };
    // The set answers kOk and keeps 7 even though the register access fails. Callers cannot learn
    // of a fan failure from this status.
    EXPECT_EQ(c.pc.SetParameter("FanSpeed", "7"), PC::kOk);
    EXPECT_EQ(c.get("FanSpeed"), "7");
    c.clear();
    c.rig.fpga->fail = nullptr;
    // No access and no callback here shows that FanSpeed leaves no change mark behind. It was
    // written when it was set, and an apply does not repeat it.
    EXPECT_EQ(c.pc.SetChangedParametersHW(&c.channel), 0);
    EXPECT_TRUE(c.rig.fpga->log().empty());
    EXPECT_TRUE(c.calls.empty());
}

TEST(ParamCache, FirstApplyIsBracketedThenOnlyChangedGroups) {
    Cache c;
    // Nothing changed yet, but the standby flag starts set.
    EXPECT_EQ(c.pc.SetChangedParametersHW(&c.channel), 0);
    // The initial flag alone is enough to enter and leave standby, even with no group to write.
    // The first apply takes the flag, which is why the second one below does nothing.
    EXPECT_EQ(c.calls, (std::vector<std::string>{"standby on", "standby off"}));
    EXPECT_TRUE(c.rig.fpga->log().empty());
    c.clear();
    EXPECT_EQ(c.pc.SetChangedParametersHW(&c.channel), 0);
    EXPECT_TRUE(c.calls.empty());
    EXPECT_TRUE(c.rig.fpga->log().empty()) << "an empty apply makes no access";

    EXPECT_EQ(c.pc.SetParameter("AnalogGain", "480"), PC::kOk);
    EXPECT_EQ(c.pc.SetParameter("BlobDifMinTop", "5"), PC::kOk);
    // Replaces the 5 set just before. Only the value present at the apply is written, so the
    // register gets 6 and never 5.
    EXPECT_EQ(c.pc.SetParameter("BlobDifMinTop", "6"), PC::kOk);
    EXPECT_EQ(c.pc.SetParameter("BlobRelax", "2"), PC::kOk);
    EXPECT_EQ(c.pc.SetParameter("SkipFrameEnable", "1"), PC::kOk);
    EXPECT_EQ(c.pc.SetParameter("SkipFrameCounterInvert", "0"), PC::kOk);
    // A refused value must not disturb its group: the word written to register 36 below still
    // carries the earlier threshold of 32768.
    EXPECT_EQ(c.pc.SetParameter("SkipFrameBrightnessThreshold", "70000"), PC::kBadValue);
    EXPECT_EQ(c.pc.SetParameter("SkipFrameOutputSelect", "1"), PC::kOk);
    EXPECT_EQ(c.pc.SetChangedParametersHW(&c.channel), 0);
    // The gain is split into two byte-wide sensor writes, low byte first: 480 = 1 * 256 + 224
    // gives 224 to 1812 and 1 to 1813. "blob on" appears because blob parameters are now non-zero;
    // with all of them zero the full apply below reports "blob off".
    EXPECT_EQ(c.calls, (std::vector<std::string>{"standby on", "blob on", "sensor 1812=224", "sensor 1813=1",
                                                 "standby off"}));
    // Several parameters share a register. In register 20, BlobDifMinTop 6 sits in the low bits
    // and BlobRelax 2 starts at bit 16, giving 131078. In register 36 the threshold fills the low
    // 16 bits, and the two switches set to 1 add bits 29 and 31.
    EXPECT_EQ(c.settings(), (Writes{W(20, 6 | 2u << 16), W(36, 32768 | 1u << 29 | 1u << 31)}));
    EXPECT_EQ(c.rig.camera.controller_writes_to(20).size(), 1u) << "one write for all its parameters";
}

TEST(ParamCache, SetAllWritesEveryGroupInStandby) {
    Cache c;
    c.pc.SetParameter("BlackOffset", "0x2AB");  // the stream reads "0" and stops at 'x'
    EXPECT_EQ(c.get("BlackOffset"), "0");
    // 683 is 0x2AB, so the sensor gets 171 (0xAB) in 1984 and 2 in 1985.
    c.pc.SetParameter("BlackOffset", "683");
    // 2^32 + 1 has a 1 in both 32-bit halves, which gives the 1 in register 11 and the 1 in
    // register 12.
    c.pc.SetParameter("SmootherPixelMask", "4294967297");
    // This is 2 * 2^32 + 3. The unequal halves show the order: the upper half 2 goes to register
    // 34 and the lower half 3 to register 35.
    c.pc.SetParameter("_Convolution2Bit", "8589934595");
    c.pc.SetParameter("WhitePixelMin", "9");
    c.pc.SetParameter("WhitePixelRelax", "3");
    c.pc.SetParameter("ZScaleFactor", "4");
    c.pc.SetParameter("Unbinning", "2");
    EXPECT_EQ(c.pc.SetAllParametersHW(&c.channel), 0);
    // The comparison includes the order: the plain and shared registers first, then both
    // smoothers, then the two convolution masks. Groups nobody touched are written too, with their
    // initial values, such as 1000 in register 7. Register 21 packs 9 with 3 shifted up by 16.
    EXPECT_EQ(c.settings(), (Writes{W(6, 0), W(7, 1000), W(10, 1), W(20, 0), W(21, 9 | 3u << 16), W(36, 32768),
                                    W(37, 1024), W(11, 1), W(12, 1), W(13, 0), W(17, 0), W(18, 1), W(19, 0),
                                    W(32, 0), W(33, 1), W(34, 2), W(35, 3)}));
    EXPECT_EQ(c.calls, (std::vector<std::string>{"standby on", "blob off", "sensor 1812=0", "sensor 1813=0",
                                                 "sensor 1984=171", "sensor 1985=2", "standby off"}));
    // The blob object gets its values from the same apply: an unbinning of 2 becomes a shift of 1,
    // as 2 = 1 << 1.
    EXPECT_EQ(c.blob.getUnbinningShift(), 1u);
    EXPECT_EQ(c.blob.getZScaleFactor(), 4.0);
    c.clear();
    EXPECT_EQ(c.pc.SetChangedParametersHW(&c.channel), 0);
    EXPECT_TRUE(c.calls.empty()) << "marks and the standby flag are taken by the full apply";
}

TEST(ParamCache, UpdaterStatuses) {
    {
        // A failing sensor write ends its group; the others still run and the bracket closes.
        Cache c;
        c.pc.SetChangedParametersHW(&c.channel);
        c.pc.SetParameter("AnalogGain", "300");
        c.pc.SetParameter("FrameCount", "4");
        c.clear();
        c.reg_setter_answer = -95;
        EXPECT_EQ(c.pc.SetChangedParametersHW(&c.channel), -95);
        // 300 is 256 + 44. The low byte 44 is refused, so the high byte for 1813 is never sent.
        // Standby is still left, since otherwise the sensor would remain in it after an error.
        EXPECT_EQ(c.calls, (std::vector<std::string>{"standby on", "sensor 1812=44", "standby off"}));
        // The frame count belongs to another group and arrives despite the gain's failure.
        EXPECT_EQ(c.rig.camera.controller(10), 4u);
        c.clear();
        c.reg_setter_answer = 0;
        // The failed apply has already taken the gain's mark, so this one has nothing to do. The
        // gain must be set again before it is sent again.
        EXPECT_EQ(c.pc.SetChangedParametersHW(&c.channel), 0);
        EXPECT_TRUE(c.calls.empty()) << "a failed group is not retried";
    }
    {
        // A tested write whose read-back differs or fails is not a failure; a failed write is.
        Cache c;
        c.pc.SetChangedParametersHW(&c.channel);
        c.pc.SetParameter("ShutterMode", "2");
        c.pc.SetParameter("FrameCount", "3");
        c.pc.SetParameter("SingleSlope_us", "77");
        // Makes register 6 read back 1 although 2 is written, so the check after the write sees a
        // difference.
        c.rig.camera.override_controller_read(6, 1);
        // The counter lives behind a shared pointer because the hook captures by value and cannot
        // change its own captures. It advances only for reads of register 11, since the tests
        // before it cut the expression short.
        auto reads = std::make_shared<int>(0);
        c.rig.fpga->fail = [reads](const Access& a) {
            return (!a.write && a.reg == 11 && ++*reads == 2) || (a.write && a.reg == 10 && a.value == 7);
        };
        // The error comes from the refused write for SingleSlope_us alone. The differing read-back
        // and the failing read do not count, and the two registers checked next hold their new
        // values.
        EXPECT_EQ(c.pc.SetChangedParametersHW(&c.channel), -95);
        EXPECT_EQ(c.rig.camera.controller(6), 2u);
        EXPECT_EQ(c.rig.camera.controller(10), 3u);
    }
    {
        // Smoother groups answer their first write's status.
        Cache c;
        c.pc.SetChangedParametersHW(&c.channel);
        c.pc.SetParameter("SmootherShift", "3");
        c.pc.SetParameter("_ConvolutionSignBit", "3");
        // The hook sees FPGA accesses, where the value written to register 10 is the number of the
        // controller register, here 13 or 32.
        c.rig.fpga->fail = [](const Access& a) { return a.write && a.reg == 10 && (a.value == 13 || a.value == 32); };
        EXPECT_EQ(c.pc.SetChangedParametersHW(&c.channel), -95);
        EXPECT_EQ(c.rig.camera.controller(12), 1u);
        // The lower half 3 still arrives after the write to register 32 has failed, so this group
        // does not stop at its first error as the sensor groups do.
        EXPECT_EQ(c.rig.camera.controller(33), 3u);
    }
}

TEST(ParamCache, InitFromConfigReadsEveryName) {
    Cache c({{"CMOS:ShutterMode", "2"}, {"CMOS:AnalogGain", "999"}, {"CMOS:ZScaleFactor", "3"},
             {"CMOS:BlobDataBetweenLines", "yes"}, {"CMOS:FanSpeed", "12"}, {"CMOS:SmootherPixelMask", ""}});
    // Answers 0 even though the gain of 999 is over its limit of 480. A bad entry costs only its
    // own value, not the whole start.
    EXPECT_EQ(c.pc.InitFromConfig(*c.rig.cfg), 0);
    EXPECT_EQ(c.get("ShutterMode"), "2");
    // Neither 999 nor the default "1" is taken. The default serves a missing key, not a refused
    // one.
    EXPECT_EQ(c.get("AnalogGain"), "0") << "a refused configured value leaves the initial value";
    EXPECT_EQ(c.get("ZScaleFactor"), "3");
    EXPECT_EQ(c.get("BlobDataBetweenLines"), "1");
    EXPECT_EQ(c.get("_ConvolutionSignBit"), "0") << "defaults are applied";
    EXPECT_EQ(c.get("SmootherPixelMask"), "0x1") << "an empty text is skipped";
    // Reading the configuration already writes the fan register, before any apply, and exactly
    // once.
    EXPECT_EQ(c.rig.fpga->writes_to(28), std::vector<std::uint32_t>{12});
}

TEST(ParamCache, UpdateFromConfigTakesChangedKeysOnly) {
    testcap::TempDir dir;
    dir.write("c.ini", "[CMOS]\nFrameCount = 3\nShutterMode = 1\n");
    IniFileConfiguration cfg(dir.file("c.ini").c_str());
    Cache c;
    c.pc.InitFromConfig(cfg);
    // Moves the live value away from the file's 1. The update must compare the file with what it
    // held before, not with the live value, or it would undo this setting.
    c.pc.SetParameter("ShutterMode", "3");
    c.pc.SetParameter("WhitePixelMin", "9");
    dir.write("c.ini", "[CMOS]\nFrameCount = 6\nShutterMode = 1\nBlackOffset = 5000\n");
    // The reset must come after the file is rewritten and before the update, so that the update
    // works on the new text.
    cfg.reset();
    EXPECT_EQ(c.pc.UpdateFromConfig(cfg), 0);
    EXPECT_EQ(c.get("FrameCount"), "6");
    EXPECT_EQ(c.get("ShutterMode"), "3") << "unchanged key";
    EXPECT_EQ(c.get("BlackOffset"), "0") << "refused";
    EXPECT_EQ(c.get("WhitePixelMin"), "9");
    // A removed key falls back to its default.
    dir.write("c.ini", "[CMOS]\nShutterMode = 1\n");
    cfg.reset();
    c.pc.UpdateFromConfig(cfg);
    // The key's disappearance counts as a change: FrameCount goes from 6 back to its default "1"
    // instead of keeping the last configured value.
    EXPECT_EQ(c.get("FrameCount"), "1");
}

TEST(ParamCache, LogTexts) {
    // The threadsafe style runs the statement in a newly started process, so the global log
    // created there does not touch the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's whole error output has to match. Refusals are logged for some names only:
    // BlobDifMinTop 99 leaves no line. The skip-frame values are logged when applied, not when
    // set. A mask is printed as 16 hexadecimal digits. Only the first smoother is applied, because
    // the second mask was refused. Leaving through _exit skips destructors and exit handlers,
    // which could add output.
    EXPECT_EXIT(
        {
            Log1::create_with_level(Log1::Level::Debug2);
            Cache c;
            c.pc.SetParameter("ShutterMode", "4");
            c.pc.SetParameter("SmootherPixelMask", "4294967297");
            c.pc.SetParameter("SmootherPixelMask2", "x");
            c.pc.SetParameter("FanSpeed", "9");
            c.pc.SetParameter("BlobDifMinTop", "99");
            c.pc.SetParameter("SkipFrameEnable", "1");
            c.pc.SetParameter("SkipFrameOutputSelect", "1");
            c.pc.SetChangedParametersHW(&c.channel);
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        exact_regex("(D2): SetShutterMode invalid argument: 4\n"
                    "(D2): SetSmootherPixelMask1(0000000100000001)\n"
                    "(D2): SetSmootherPixelMask2 invalid argument: x\n"
                    "(D2): SetFanSpeed(9)\n"
                    "(D2): Applying SkipFrameEnable = 1, SkipFrameBrightnessThreshold = 32768, "
                    "SkipFrameCounterInvert = 0\n      SkipFrameOutputSelect = 1\n"
                    "(D2): Applying Smoother0 settings\n"));
}

// Application threads set values while starts apply them: every value set is written by an apply
// that follows it, and the apply reads a snapshot, not the values being set.
TEST(ParamCacheThreads, ValuesSetDuringAnApplyAreNotLost) {
    Cache c;
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (unsigned i = 1; i <= 2000; ++i) {
            c.pc.SetParameter("FrameCount", i);
            // The remainder keeps the value within 0 to 255; 256 itself would be refused.
            c.pc.SetParameter("WhitePixelMin", i % 256);
            std::string v;
            c.pc.GetParameter("FrameCount", v);
        }
        // Set only after the last value, so the starter keeps applying for as long as values may
        // change.
        done = true;
    });
    std::thread starter([&] {
        while (!done) c.pc.SetChangedParametersHW(&c.channel);
    });
    setter.join();
    starter.join();
    // The starter may see done before it has applied the last values, so one more apply is needed.
    // It writes only marked groups: had an earlier apply cleared a mark without writing the newer
    // value, the checks below would find an old one.
    c.pc.SetChangedParametersHW(&c.channel);
    EXPECT_EQ(c.rig.camera.controller(10), 2000u);
    // 2000 - 7 * 256 = 208. WhitePixelRelax is still 0, so the upper part of the register adds
    // nothing.
    EXPECT_EQ(c.rig.camera.controller(21), 2000u % 256);
}

}  // namespace
