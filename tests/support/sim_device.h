#pragma once
// A simulated TDC device over a word file of the test's choice, and the two files the C
// interface tests replay most: one whole exposure, and hits without any sign.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/stream_gen.h"

namespace capitest {

inline std::uint32_t hit(std::uint32_t channel, std::uint32_t time) { return channel << 28 | time; }

// A word file as a user writes it: one 32-bit word per line, eight hexadecimal digits.
inline std::string hex_words(const std::vector<std::uint32_t>& words) { return streamgen::hex_lines(words, 8, true); }

// One exposure with its begin and end signs.
inline std::string exposure_file() {
    streamgen::StreamBuilder s;
    s.begin();
    for (unsigned k = 0; k < 2000; ++k) s.data(hit(k % 4, (k * 37u) % 300u));
    s.end();
    return s.hex_text();
}

// What a user writes by hand: one hexadecimal word per line, hits only, no sign at all; a
// measurement over it ends when its time has passed or when it is interrupted.
inline std::string hits_only_file() {
    std::string text;
    char line[16];
    for (unsigned k = 0; k < 2000; ++k) {
        std::snprintf(line, sizeof line, "%08x\n", hit(k % 4, k % 256));
        text += line;
    }
    return text;
}

// A simulated TDC device over `file`; `control` adds lines to its control section.
class SimDevice {
public:
    explicit SimDevice(const std::string& file, const std::string& control = "") {
        dir.write("sim.txt", file);
        simulated_tdc_ini(dir, dir.file("sim.txt"), control);
    }
    std::string ini() const { return dir.file("device.ini"); }
    testcap::TempDir dir;
};

// A simulated device of `det_type` replaying `words`, with lines added to its sections.
struct SimSetup {
    std::string det_type = "TDC";
    int dp_type = 0;
    int iterations = 1;
    std::string control, tdc, dld;
    unsigned long reader_pipe_size = 1048576;
    int dev_class = 1;
};

// Writes the device's ini file, replaying the word file `data` (a path), into `dir`; answers
// the ini file's path.
inline std::string write_sim_ini(const testcap::TempDir& dir, const SimSetup& s, const std::string& data) {
    dir.write("device.ini", "[device]\ndev_count=1\ndev_class=" + std::to_string(s.dev_class) +
                                "\ndet_type=" + s.det_type +
                                "\n[control]\nSimulation=YES\nReaderPipeSize=" + std::to_string(s.reader_pipe_size) +
                                "\ndpType=" + std::to_string(s.dp_type) + "\niterations=" +
                                std::to_string(s.iterations) + "\n" + s.control +
                                "[TDC]\nSimulationDataFile=" + data + "\n" + s.tdc + "[DLD]\n" + s.dld);
    return dir.file("device.ini");
}

// Writes the device's ini file and its word file `text` as it is written (a recording of 32- or
// 64-bit words) into `dir`; answers the ini file's path.
inline std::string write_sim_text(const testcap::TempDir& dir, const SimSetup& s, const std::string& text) {
    dir.write("sim.txt", text);
    return write_sim_ini(dir, s, dir.file("sim.txt"));
}

// The same replaying `words`, one 32-bit word a line.
inline std::string write_sim(const testcap::TempDir& dir, const SimSetup& s, const std::vector<std::uint32_t>& words) {
    return write_sim_text(dir, s, hex_words(words));
}

}  // namespace capitest
