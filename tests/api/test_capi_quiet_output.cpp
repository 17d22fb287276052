// What a user's program sees on its own output streams, through the public header: the
// library writes nothing to standard output ever, and at control:Log1Level SILENT nothing to
// standard error either; its diagnostics go to the log at their level. A simulated device replays
// streams and files that make the decoding say something: the dummy sign inside an exposure,
// a channel file that cannot be opened with its tables printed, a bridge file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/sim_device.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using capitest::SimSetup;
using capitest::write_sim;
using testcap::TempDir;

struct QuietCase {
    const char* name;
    SimSetup setup;
    std::vector<std::uint32_t> words;
    std::vector<std::string> lines;  // lines the log holds at DEBUG1, each with its prefix
};

// Initialises the device, runs one measurement to its completion and releases the device;
// false when something failed on the way.
bool measure_once(const std::string& ini) {
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    if (h.dd < 0) return false;
    if (zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb) != 0) return false;
    if (zt_tdc_start_measure2(h.dd, 3600000) != 0) return false;
    return done.wait_for(1);
}

std::vector<QuietCase> cases() {
    constexpr std::uint32_t kBegin = 0xFFFFFFFCu, kDummy = 0xFFFFFFF3u, kEnd = 0xFFFFFFFFu;
    SimSetup tdc;
    SimSetup line;
    line.det_type = "1DDLD";
    line.dld = "SD_Format=-1\n";
    line.tdc = "channelfile=/nonexistent/ch.txt\nbridgechannelfile=br.txt\nprintchannels=YES\n";
    return {
        {"dummy_sign_inside_an_exposure", tdc, {kBegin, 0x10000064u, kDummy, 0x10000065u, kEnd},
         {"(EE): bad acquisition\n"}},
        {"channel_and_bridge_files", line, {kBegin, 0x00100010u, kEnd},
         {"(EE): WARNING: unable to open 1D channel file /nonexistent/ch.txt\n",
          "(D1): bridgefile reading - line to correct: 10\n", "(D1): bridgefile reading - line to tag before with 1: 9\n",
          "(D1): bridgefile reading - line to tag after with 2: 11\n", "(D1): channel[255] = 255\n",
          "(D1): channel[127] = 1\n"}},
    };
}

class CapiQuietOutputThreads : public ::testing::Test {
protected:
    TempDir work;
    // The bridge file is named relative to the working directory, which a child makes anew.
    testcap::ScopedCwd cwd{work.path()};
};

// At SILENT neither output stream receives anything; at DEBUG1 the log holds the lines, each
// with its level's prefix, and still nothing reaches standard output (it joins the log in the
// child, where an unprefixed line would show).
TEST_F(CapiQuietOutputThreads, NothingAtSilentAndNothingOnStandardOutputEver) {
    work.write("br.txt", "10\n");
    for (const QuietCase& c : cases()) {
        SCOPED_TRACE(c.name);
        for (const char* level : {"SILENT", "DEBUG1"}) {
            SCOPED_TRACE(level);
            TempDir dir;
            SimSetup s = c.setup;
            s.control = std::string("Log1Level=") + level + "\n";
            const std::string ini = write_sim(dir, s, c.words);
            const bool silent = std::string(level) == "SILENT";
            EXPECT_CHILD_STDERR_THAT(
                {
                    std::fflush(stdout);
                    dup2(2, 1);
                    if (!measure_once(ini)) _exit(3);
                    std::fflush(stdout);
                },
                ::testing::Truly([&](const std::string& text) {
                    if (silent) return text.empty();
                    for (const std::string& l : c.lines)
                        if (text.find(l) == std::string::npos) return false;
                    // Every line is the log's.
                    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
                        if (text[at] != '(') return false;
                    return text.back() == '\n';
                }));
        }
    }
}

}  // namespace
