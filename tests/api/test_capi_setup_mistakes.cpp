// Mistakes a first user makes in setting a device up: each answers its code at every log level;
// at level ERROR a line on standard error says which file or key to mend, and at SILENT nothing
// is printed at all. The log level is fixed once per process, so each case runs in a fresh
// child process, which builds its own temporary files: the lines are matched around the path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/stream_gen.h"
#include "ztTDC.h"

namespace {

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One exposure of a few hits in words of `bits` bits.
std::string exposure_words(unsigned bits) {
    streamgen::StreamBuilder s(bits);
    s.begin();
    for (unsigned k = 0; k < 8; ++k) s.data(k + 1);
    s.end();
    return s.hex_text();
}

std::string level_line(const char* level) { return std::string("Log1Level=") + level + "\n"; }

// `before` runs first in a fresh child process, then the initialisation from `ini`; the child
// ends with the negated answer as its status (0 for a handle), and its whole stderr must
// satisfy `matcher`.
#define EXPECT_INIT_STDERR_THAT(before, ini, code, matcher)                                       \
    do {                                                                                          \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                           \
        EXPECT_EXIT(                                                                              \
            {                                                                                     \
                before;                                                                           \
                const int dd = zt_tdc_init_inifile((ini).c_str());                                \
                if (dd >= 0) zt_tdc_deinit2(dd);                                                  \
                std::fflush(stderr);                                                              \
                _exit(dd >= 0 ? 0 : -dd);                                                         \
            },                                                                                    \
            ::testing::ExitedWithCode((code) >= 0 ? 0 : -(code)), matcher);                       \
    } while (0)

// A line that names a file of the child's temporary folder: `head`, the folder, then `tail`.
::testing::Matcher<const std::string&> names_temp_file(const std::string& head, const std::string& tail) {
    return AllOf(HasSubstr(head + "/tmp/zt_test_"), HasSubstr(tail));
}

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
        const std::string ini = capitest::simulated_tdc_ini(dir, dir.file("sim.txt"), level_line("ERROR"));
        std::FILE* f = std::fopen(ini.c_str(), "a");
        ASSERT_NE(f, nullptr);
        std::fputs(r.tdc_lines, f);
        std::fclose(f);
        EXPECT_INIT_STDERR_THAT((void)0, ini, -18,
                                names_temp_file("(EE): The simulation data file ", "/sim.txt " + std::string(r.says)));
    }
    // The same widths initialise, and nothing is printed.
    testcap::TempDir dir;
    dir.write("sim.txt", exposure_words(32));
    const std::string ini = capitest::simulated_tdc_ini(dir, dir.file("sim.txt"), level_line("ERROR"));
    EXPECT_INIT_STDERR_THAT((void)0, ini, 0, Not(HasSubstr("(EE)")));
}

// Every way the word file fails answers -18 with the code's one text at both levels; at ERROR
// the line beside it says which file was tried and why, at SILENT standard error stays empty.
TEST(CapiSetUpMistakes, AWordFileThatCannotBeReplayedIsNamedAtErrorAndSilentAtSilent) {
    testcap::TempDir dir;
    const struct {
        const char* content;  // null: no file
        std::string head, tail;
    } rows[] = {
        {nullptr, "(EE): Cannot read the simulation data file (TDC:SimulationDataFile) ",
         "/sim.txt: No such file or directory\n"},
        {"abc 00000001\n", "(EE): The simulation data file ",
         "/sim.txt begins with the token \"abc\" of 3 characters; its words are tokens of 8 hexadecimal digits "
         "(32-bit words) or 16 (64-bit words)\n"},
        {"  \n", "(EE): The simulation data file ", "/sim.txt holds no word\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tail);
        std::remove(dir.file("sim.txt").c_str());
        if (r.content) dir.write("sim.txt", r.content);
        const std::string error_ini = capitest::simulated_tdc_ini(dir, dir.file("sim.txt"), level_line("ERROR"));
        EXPECT_INIT_STDERR_THAT((void)0, error_ini, -18, AllOf(StartsWith("(EE): "), names_temp_file(r.head, r.tail)));
        const std::string silent_ini = capitest::simulated_tdc_ini(dir, dir.file("sim.txt"), level_line("SILENT"));
        EXPECT_INIT_STDERR_THAT((void)0, silent_ini, -18, Eq(""));
    }
    char text[64];
    zt_get_err_msg(-18, text);
    EXPECT_STREQ(text, "Simulation data file is not found");
}

// The file the ini file names is looked for in the working directory, and the line says so.
TEST(CapiSetUpMistakes, ARelativeWordFileIsNamedWithTheWorkingDirectory) {
    testcap::TempDir dir;
    const std::string ini = capitest::simulated_tdc_ini(dir, "sim_input.txt", level_line("ERROR"));
    testcap::ScopedCwd cwd(dir.path());
    EXPECT_INIT_STDERR_THAT((void)0, ini, -18,
                            names_temp_file("(EE): Cannot read the simulation data file (TDC:SimulationDataFile) "
                                            "sim_input.txt (relative to the working directory ",
                                            "): No such file or directory\n"));
}

// No ini file at all answers -9. Nothing has chosen a level when the first initialisation
// of a process fails so, and so nothing is printed; once a device set up at ERROR has chosen
// it, the line names the path tried.
TEST(CapiSetUpMistakes, AMissingIniFileIsNamedOnceALevelIsChosen) {
    testcap::TempDir dir;
    testcap::ScopedCwd cwd(dir.path());
    dir.write("sim.txt", exposure_words(32));
    const std::string good = capitest::simulated_tdc_ini(dir, dir.file("sim.txt"), level_line("ERROR"));
    const std::string missing = "demo.ini";
    EXPECT_INIT_STDERR_THAT((void)0, missing, -9, Eq(""));
    EXPECT_INIT_STDERR_THAT(const int first = zt_tdc_init_inifile(good.c_str()); zt_tdc_deinit2(first), missing, -9,
                            names_temp_file("(EE): Cannot read the ini file demo.ini (relative to the working "
                                            "directory ",
                                            "): No such file or directory\n"));
}

// Neither a board's module nor simulation: at ERROR the line says which key chooses the module
// and how to run without hardware; at SILENT the same answer comes without a line.
TEST(CapiSetUpMistakes, AMissingDeviceClassModuleNamesTheKeysThatChooseIt) {
    testcap::TempDir dir;
    const std::string base = "[device]\ndev_count=1\ndet_type=TDC\n[control]\n";
    dir.write("error.ini", base + level_line("ERROR"));
    dir.write("silent.ini", base + level_line("SILENT"));
    EXPECT_INIT_STDERR_THAT((void)0, dir.file("error.ini"), -12,
                            AllOf(HasSubstr("(EE): No device-class module libztDeviceClass1.so for "
                                            "device:dev_class=1: the key device:dev_class chooses the module"),
                                  HasSubstr("control:Simulation=YES runs without hardware\n")));
    EXPECT_INIT_STDERR_THAT((void)0, dir.file("silent.ini"), -12, Eq(""));
}

}  // namespace
