// The stream generator tool writes files the built-in loop decodes into whole exposures.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "dp/loop_fixture.h"

using namespace dptest;

namespace {

// Runs the stream generator as a separate process and feeds its text output to the built-in loop,
// which must find the exposures asked for on the command line. The helper returns what the tool
// printed; the exit status is dropped, so callers judge the text alone. An empty string also
// stands for a failed popen.
std::string run_tool(const std::string& args) {
    const std::string cmd = std::string(ZT_BINARY_DIR) + "/tools/zt_streamgen " + args;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(DecodeStreamGen, ToolOutputDecodesIntoItsExposures) {
    struct Case {
        unsigned bits;
        bool new_signs;
        unsigned subdevices;
    };
    const Case cases[] = {{32, false, 1}, {32, true, 3}, {64, true, 1}};
    for (const auto& c : cases) {
        std::string args = "--bits " + std::to_string(c.bits) + " --exposures 4 --ms 3 --per-ms 7 --stats --filler 2" +
                           " --subdevices " + std::to_string(c.subdevices) + (c.new_signs ? " --new-signs" : "");
        const std::string text = run_tool(args);
        ASSERT_FALSE(text.empty()) << args;
        streamgen::StreamBuilder s(c.bits, c.new_signs);
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            // One word per line in hexadecimal, four bits a digit: 8 digits for 32-bit words, 16
            // for 64-bit ones.
            ASSERT_EQ(line.size(), c.bits / 4) << line;
            s.word(std::stoull(line, nullptr, 16));
        }
        DLDCommonData common;
        LoopRig rig(common, c.bits, c.new_signs);
        // One bit per subdevice: three give (1 << 3) - 1 = 7.
        rig.settings.subdevice_mask = (1u << c.subdevices) - 1;
        rig.run(s, {4096});
        EXPECT_EQ(rig.eom.count.load(), 4) << args;
        // Exposures * milliseconds * events * subdevices, so 84 words for one subdevice and 252
        // for three.
        EXPECT_EQ(rig.data_words().size(), 4u * 3 * 7 * c.subdevices) << args;
        EXPECT_EQ(rig.out.statistics.size(), 4u) << args;
    }
    // popen captures standard output only, so the shell redirection is what brings in a message
    // written to standard error.
    EXPECT_NE(run_tool("--bits 48 2>&1").find("--bits must be 32 or 64"), std::string::npos);
}

}  // namespace
