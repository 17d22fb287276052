// Mistakes a first user makes in setting a device up: each answers its code, and a line on
// standard error says which file or key to mend, whatever log level the ini file asks for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/stream_gen.h"
#include "ztTDC.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// One exposure of a few hits in words of `bits` bits.
std::string exposure_words(unsigned bits) {
    streamgen::StreamBuilder s(bits);
    s.begin();
    for (unsigned k = 0; k < 8; ++k) s.data(k + 1);
    s.end();
    return s.hex_text();
}

// Initialises from `ini` in a forked child (whose working directory is the test's): its
// answer, and every line the library wrote to stderr.
testcap::Captured init_from(const std::string& ini) {
    return testcap::run_captured([&] {
        const int dd = zt_tdc_init_inifile(ini.c_str());
        if (dd >= 0) zt_tdc_deinit2(dd);
        return std::to_string(dd);
    });
}

#define EXPECT_INIT_STDERR_THAT(ini, code, matcher)                                               \
    do {                                                                                          \
        const testcap::Captured c = init_from(ini);                                               \
        EXPECT_EQ(c.result, std::to_string(code));                                                \
        EXPECT_THAT(c.err, matcher);                                                              \
    } while (0)

// A file of the other word width than the device's stream would replay into a stream that
// holds no event: the initialisation refuses it and says both widths.
TEST(CapiSetUpMistakes, AWordFileOfAnotherWidthThanTheStreamIsRefusedNamingBothWidths) {
    const struct {
        unsigned file_bits;
        const char* tdc_lines;  // the device's stream: 32 bits, 64 with time tags
        const char* says;
    } rows[] = {
        {64, "", "holds 64-bit words (tokens of 16 hexadecimal digits); this device's stream has 32-bit words"},
        {32, "TimeTag=1\n",
         "holds 32-bit words (tokens of 8 hexadecimal digits); this device's stream has 64-bit words"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file_bits);
        testcap::TempDir dir;
        dir.write("sim.txt", exposure_words(r.file_bits));
        const std::string ini = capitest::simulated_tdc_ini(dir, dir.file("sim.txt"));
        std::FILE* f = std::fopen(ini.c_str(), "a");
        ASSERT_NE(f, nullptr);
        std::fputs(r.tdc_lines, f);
        std::fclose(f);
        EXPECT_INIT_STDERR_THAT(ini, -18,
                                HasSubstr("(EE): The simulation data file " + dir.file("sim.txt") + " " + r.says));
    }
    // The same widths initialise.
    testcap::TempDir dir;
    dir.write("sim.txt", exposure_words(32));
    const std::string ini = capitest::simulated_tdc_ini(dir, dir.file("sim.txt"));
    const testcap::Captured c = init_from(ini);
    EXPECT_GE(std::stoi(c.result), 0);
    EXPECT_THAT(c.err, Not(HasSubstr("(EE)")));
}

// Every way the word file fails answers -18 with the code's one text; the line beside it says
// which file was tried and why, also when the ini file sets the quietest level.
TEST(CapiSetUpMistakes, AWordFileThatCannotBeReplayedIsNamedWithTheReason) {
    testcap::TempDir dir;
    const struct {
        const char* content;  // null: no file
        std::string says;
    } rows[] = {
        {nullptr, "(EE): Cannot read the simulation data file (TDC:SimulationDataFile) " + dir.file("sim.txt") +
                      ": No such file or directory\n"},
        {"abc 00000001\n", "(EE): The simulation data file " + dir.file("sim.txt") +
                               " begins with the token \"abc\" of 3 characters; its words are tokens of 8 "
                               "hexadecimal digits (32-bit words) or 16 (64-bit words)\n"},
        {"  \n", "(EE): The simulation data file " + dir.file("sim.txt") + " holds no word\n"},
    };
    for (const char* level : {"SILENT", "ERROR"}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(level) + " " + r.says);
            std::remove(dir.file("sim.txt").c_str());
            if (r.content) dir.write("sim.txt", r.content);
            const std::string ini =
                capitest::simulated_tdc_ini(dir, dir.file("sim.txt"), std::string("Log1Level=") + level + "\n");
            EXPECT_INIT_STDERR_THAT(ini, -18, HasSubstr(r.says));
        }
    }
    char text[64];
    zt_get_err_msg(-18, text);
    EXPECT_STREQ(text, "Simulation data file is not found");
}

// The file the ini file names is looked for in the working directory, and the line says so.
TEST(CapiSetUpMistakes, ARelativeWordFileIsNamedWithTheWorkingDirectory) {
    testcap::TempDir dir;
    const std::string ini = capitest::simulated_tdc_ini(dir, "sim_input.txt");
    testcap::ScopedCwd cwd(dir.path());
    const std::string here = std::filesystem::current_path().string();  // the temporary folder, links resolved
    EXPECT_INIT_STDERR_THAT(ini, -18, HasSubstr("(EE): Cannot read the simulation data file (TDC:SimulationDataFile) "
                                           "sim_input.txt (relative to the working directory " +
                                           here + "): No such file or directory\n"));
}

// No ini file at all: the answer stays -9, and the line names the path tried.
TEST(CapiSetUpMistakes, AMissingIniFileIsNamed) {
    testcap::TempDir dir;
    testcap::ScopedCwd cwd(dir.path());
    const std::string here = std::filesystem::current_path().string();
    EXPECT_INIT_STDERR_THAT(std::string("demo.ini"), -9,
                            HasSubstr("(EE): Cannot read the ini file demo.ini (relative to the working directory " +
                                      here + "): No such file or directory\n"));
}

// Neither a board's module nor simulation: the line says which key chooses the module and how
// to run without hardware.
TEST(CapiSetUpMistakes, AMissingDeviceClassModuleNamesTheKeysThatChooseIt) {
    testcap::TempDir dir;
    dir.write("device.ini", "[device]\ndev_count=1\ndet_type=TDC\n[control]\nLog1Level=SILENT\n");
    EXPECT_INIT_STDERR_THAT(dir.file("device.ini"), -12,
                            AllOf(HasSubstr("(EE): No device-class module libztDeviceClass1.so for "
                                            "device:dev_class=1: the key device:dev_class chooses the module"),
                                  HasSubstr("control:Simulation=YES runs without hardware\n")));
}

}  // namespace
