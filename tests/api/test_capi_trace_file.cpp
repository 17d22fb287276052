// The 16-bit re-assembler of device classes 1 and 3 traces its stream into "cesys.txt" in the
// working directory. Only a regular file of that name is written: a symbolic link there is not
// followed (the file it names stays as it is), and a FIFO or a directory is not written into;
// the measurement goes on untraced and an Error line says why.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/exposure_log.h"
#include "support/sim_device.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

constexpr const char* kTrace = "cesys.txt";
constexpr const char* kKept = "a file of the user's\n";

struct TraceCase {
    const char* name;
    std::function<bool(const TempDir&)> place;  // puts something at the trace's name
    const char* kind;                           // what the Error line calls it; nullptr: none
    const char* left;                           // what_is_left() after the measurement
};

// Whether the test's directory still holds what the case put there: the link and the file it
// names unchanged, or the FIFO or directory; for a regular file, the trace that replaced it.
std::string what_is_left(const TempDir& dir) {
    struct stat st{};
    if (lstat(kTrace, &st) != 0) return "no trace\n";
    if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        const bool named = stat(dir.file("named.txt").c_str(), &target) == 0;
        const char* file = !named                             ? "no file named"
                           : dir.read("named.txt") == kKept ? "its file kept"
                                                            : "its file changed";
        return std::string("link kept, ") + file + "\n";
    }
    if (S_ISFIFO(st.st_mode)) return "FIFO kept\n";
    if (S_ISDIR(st.st_mode)) return "directory kept\n";
    const std::string trace = dir.read(kTrace);
    const bool whole =
        trace.rfind("started\n", 0) == 0 && trace.size() >= 7 && trace.substr(trace.size() - 7) == "finish\n";
    return std::string(whole && trace.find('x') == std::string::npos ? "traced" : "trace broken") + "\n";
}

// One measurement of two exposures on a class 1 device of the configurable pipeline, in a
// directory where the case put something at the trace's name; what the user saw.
std::string measure_beside(const TraceCase& c) {
    TempDir dir;
    testcap::ScopedCwd cwd(dir.path());
    if (!c.place(dir)) return "not placed\n";
    capitest::SimSetup setup;
    setup.dev_class = 1;
    setup.dp_type = 1;
    setup.iterations = 2;
    setup.control = "Log1Level=ERROR\n";
    setup.tdc = "NewSigns=YES\n";
    const std::string ini = capitest::write_sim(
        dir, setup, {0xFFFFFFFCu, 0x00000064u, 0x00000065u, 0xFFFFFFF0u, 0xFFFFFFFCu, 0x00000066u, 0xFFFFFFF0u});
    std::string seen;
    {
        capitest::ExposureLog log;
        Completions done;
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        if (h.dd < 0) return "init " + std::to_string(h.dd) + "\n";
        zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb);
        if (log.open(h.dd) < 0) return "no pipe\n";
        const int rc = zt_tdc_start_measure2(h.dd, 3600000);
        seen += "measured " + std::to_string(rc) + (rc == 0 && done.wait_for(1) ? ", completed" : ", no completion");
        seen += ", released " + std::to_string(h.release()) + ", events";
        for (const auto& e : log.take())
            for (std::uint64_t v : e.events) seen += " " + std::to_string(v);
        seen += "\n";
    }
    return seen + what_is_left(dir);
}

TEST(CapiTraceFile, OnlyARegularFileOfItsNameIsWritten) {
    const auto link_to = [](const char* target_text) {
        return [target_text](const TempDir& dir) {
            if (target_text) dir.write("named.txt", target_text);
            return symlink(dir.file("named.txt").c_str(), kTrace) == 0;
        };
    };
    const auto place_file = [](const TempDir& dir) {
        dir.write(kTrace, std::string(1 << 20, 'x'));
        return true;
    };
    const TraceCase cases[] = {
        {"a link to a file", link_to(kKept), "a symbolic link", "link kept, its file kept\n"},
        {"a link to no file", link_to(nullptr), "a symbolic link", "link kept, no file named\n"},
        {"a FIFO", [](const TempDir&) { return mkfifo(kTrace, 0600) == 0; }, "a FIFO", "FIFO kept\n"},
        {"a directory", [](const TempDir&) { return mkdir(kTrace, 0700) == 0; }, "a directory", "directory kept\n"},
        // A longer file of an earlier run: replaced whole, none of it left behind the trace.
        {"an earlier trace", place_file, nullptr, "traced\n"},
        {"nothing", [](const TempDir&) { return true; }, nullptr, "traced\n"},
    };
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string why = c.kind ? std::string("(EE): src/UnpackerCesys: cesys.txt is ") + c.kind +
                                             ", not a regular file: the 16-bit stream is not traced\n"
                                       : std::string();
        // An open that waits for a FIFO's reader ends the child.
        EXPECT_CHILD_STDERR((alarm(60), std::fputs(measure_beside(c).c_str(), stderr)),
                            why + "measured 0, completed, released 0, events 100 101 102\n" + c.left);
    }
}

}  // namespace
