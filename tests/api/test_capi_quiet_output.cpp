// What a user's program sees on its own output streams, through the public header: the
// library writes nothing to standard output ever. On standard error it writes the log's lines
// at their level (nothing at control:Log1Level SILENT) and, whatever the level, the prints a
// key asks for (control:DebugLevel, TDC:printchannels), as they are, without a prefix. A
// simulated device replays streams and files that make the decoding say something: the dummy
// sign inside an exposure, a channel file that cannot be opened with its tables printed, a
// bridge file, and a debug level that asks for the device's set-up prints.
#include <gtest/gtest.h>

#include <algorithm>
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
    std::vector<std::string> asked;   // starts of the lines a key asks for, in their order
    std::vector<std::string> logged;  // lines the log holds at DEBUG1, each with its prefix
};

// Initialises the device, reads its modulo back, runs one measurement to its completion and
// releases the device; false when something failed on the way.
bool measure_once(const std::string& ini) {
    Completions done;
    Handle h(zt_tdc_init_inifile(ini.c_str()));
    if (h.dd < 0) return false;
    unsigned modulo = 0;
    if (zt_tdc_get_modulo2(h.dd, &modulo) != 0) return false;
    if (zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb) != 0) return false;
    if (zt_tdc_start_measure2(h.dd, 3600000) != 0) return false;
    return done.wait_for(1);
}

// The tables printchannels asks for: the channel map (here the identity, the channel file
// cannot be opened) and the bridge flags of a bridge file naming line 10.
std::vector<std::string> channel_tables() {
    const std::string dashes(47, '-');
    std::vector<std::string> t{dashes + "\n"};
    for (unsigned k = 0; k < 256; ++k) t.push_back("channel[" + std::to_string(k) + "] = " + std::to_string(k) + "\n");
    t.push_back(dashes + "\n");
    t.push_back(dashes + "\n");
    for (unsigned k = 0; k < 128; ++k) {
        const unsigned flag = k == 9 ? 3 : k == 10 ? 0 : k == 11 ? 5 : 1;
        t.push_back("channel[" + std::to_string(k) + "] = " + std::to_string(flag) + "\n");
    }
    t.push_back(dashes + "\n");
    return t;
}

std::vector<QuietCase> cases() {
    constexpr std::uint32_t kBegin = 0xFFFFFFFCu, kDummy = 0xFFFFFFF3u, kEnd = 0xFFFFFFFFu;
    SimSetup tdc;
    SimSetup line;
    line.det_type = "1DDLD";
    line.dld = "SD_Format=-1\n";
    line.tdc = "channelfile=/nonexistent/ch.txt\nbridgechannelfile=br.txt\nprintchannels=YES\n";
    SimSetup debug;
    debug.control = "DebugLevel=1\n";
    return {
        {"dummy_sign_inside_an_exposure", tdc, {kBegin, 0x10000064u, kDummy, 0x10000065u, kEnd}, {},
         {"(EE): bad acquisition\n"}},
        {"channel_and_bridge_files", line, {kBegin, 0x00100010u, kEnd}, channel_tables(),
         {"(EE): WARNING: unable to open 1D channel file /nonexistent/ch.txt\n",
          "(D1): bridgefile reading - line to correct: 10\n", "(D1): bridgefile reading - line to tag before with 1: 9\n",
          "(D1): bridgefile reading - line to tag after with 2: 11\n"}},
        {"debug_level", debug, {kBegin, 0x10000064u, kEnd},
         {"configuration source used: ", "Simulation File: ", "Output Format\n", " total bits len:32\n",
          " flow flags:", "StartPeriod = "},
         {}},
    };
}

// Whether `line` begins a line of `text` at or after `from`; `from` moves past it.
bool line_after(const std::string& text, const std::string& line, std::size_t& from) {
    for (std::size_t at = text.find(line, from); at != std::string::npos; at = text.find(line, at + 1))
        if (at == 0 || text[at - 1] == '\n') {
            from = at + line.size();
            return true;
        }
    return false;
}

// The log's own lines of `text`: those that begin with a level's prefix.
std::vector<std::string> log_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        if (line.size() > 5 && line[0] == '(' && line.compare(3, 3, "): ") == 0) lines.push_back(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

class CapiQuietOutputThreads : public ::testing::Test {
protected:
    TempDir work;
    // The bridge file is named relative to the working directory, which a child makes anew.
    testcap::ScopedCwd cwd{work.path()};
};

// Standard output receives nothing at any level. Standard error holds the prints the keys ask
// for, unprefixed, at every level (SILENT too), and beside them the log's lines of the level
// and the levels below: none at SILENT, the errors at ERROR, all of them at DEBUG1.
TEST_F(CapiQuietOutputThreads, KeysDecideTheirPrintsTheLevelTheLogAndNothingOnStandardOutput) {
    work.write("br.txt", "10\n");
    for (const QuietCase& c : cases()) {
        SCOPED_TRACE(c.name);
        for (const std::string level : {"SILENT", "ERROR", "DEBUG1"}) {
            SCOPED_TRACE(level);
            TempDir dir;
            SimSetup s = c.setup;
            s.control += "Log1Level=" + level + "\n";
            const std::string ini = write_sim(dir, s, c.words);
            const std::string out = dir.file("stdout.txt");
            std::vector<std::string> logged;
            for (const std::string& l : c.logged)
                if (level == "DEBUG1" || (level == "ERROR" && l.rfind("(EE): ", 0) == 0)) logged.push_back(l);
            EXPECT_CHILD_STDERR_THAT(
                {
                    std::fflush(stdout);
                    if (!std::freopen(out.c_str(), "w", stdout)) _exit(4);
                    if (!measure_once(ini)) _exit(3);
                    std::fflush(stdout);
                    const std::string printed = dir.read("stdout.txt");
                    if (!printed.empty()) {
                        std::fprintf(stderr, "on standard output: %s", printed.c_str());
                        _exit(5);
                    }
                },
                ::testing::Truly([&](const std::string& text) {
                    std::size_t from = 0;
                    for (const std::string& l : c.asked)
                        if (!line_after(text, l, from)) return false;
                    // The log's lines are exactly those of the level, in any order.
                    std::vector<std::string> lines = log_lines(text);
                    for (const std::string& l : logged) {
                        const auto it = std::find(lines.begin(), lines.end(), l);
                        if (it == lines.end()) return false;
                        lines.erase(it);
                    }
                    if (level != "DEBUG1" && !lines.empty()) return false;
                    return text.empty() || text.back() == '\n';
                }));
        }
    }
}

}  // namespace
