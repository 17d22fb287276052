#pragma once
// A camera without sensor whose window, frame count, blob flags and fine offsets the test sets,
// as the camera decoding loop asks them; fine offsets are index / 1024.
#include <functional>

#include "cam/NoCmos.h"

class ScriptedCamera final : public cam::NoCmos {
public:
    explicit ScriptedCamera(IConfiguration& c) : cam::NoCmos(c) {}
    unsigned x0 = 0, x1 = 7, y0 = 0, y1 = 3;
    bool window = true;  // false: reports no window, as a simulated device's camera
    unsigned frames = 1;
    bool blob_finder = false;
    bool between_lines = false;
    int shift = 0;
    // Called before each window read with the number of reads before it: a test changes the
    // window in the middle of a stream, as a camera set while it streams.
    std::function<void(ScriptedCamera&, unsigned)> before_window_read;
    unsigned window_reads = 0;
    int GetFrameCount(unsigned& f) override {
        f = frames;
        return 0;
    }
    int GetROI(unsigned& a, unsigned& b, unsigned& c, unsigned& d) override {
        if (before_window_read) before_window_read(*this, window_reads);
        ++window_reads;
        if (window) a = x0, b = x1, c = y0, d = y1;
        return 0;
    }
    bool IsBlobFinderEnabled() override { return blob_finder; }
    bool IsBlobDataBetweenLines() override { return between_lines; }
    int GetUnbinningShift() override { return shift; }
    double GetBlobFineOffsetF(unsigned index) override { return index / 1024.0; }
};
