#pragma once
// Test rig of the dedicated decoding loops (camera frames, counter): a scripted reader, the
// recording output and end-of-measurement acceptor, a fake host and a camera whose window,
// frame count, blob flags and fine offsets the test sets.

#include <memory>
#include <vector>

#include "cam/NoCmos.h"
#include "device/DLDCommonData.h"
#include "dp/DLD_dp_counter.h"
#include "dp/DLD_dp_srm.h"
#include "support/output_recorder.h"
#include "support/typed_support.h"
#include "loop_fixture.h"

namespace dptest {

// The camera as the camera loop asks it; fine offsets are index / 1024.
class ScriptedCamera final : public cam::NoCmos {
public:
    explicit ScriptedCamera(IConfiguration& c) : cam::NoCmos(c) {}
    unsigned x0 = 0, x1 = 7, y0 = 0, y1 = 3;
    unsigned frames = 1;
    bool blob_finder = false;
    bool between_lines = false;
    int shift = 0;
    int GetFrameCount(unsigned& f) override {
        f = frames;
        return 0;
    }
    int GetROI(unsigned& a, unsigned& b, unsigned& c, unsigned& d) override {
        a = x0, b = x1, c = y0, d = y1;
        return 0;
    }
    bool IsBlobFinderEnabled() override { return blob_finder; }
    bool IsBlobDataBetweenLines() override { return between_lines; }
    int GetUnbinningShift() override { return shift; }
    double GetBlobFineOffsetF(unsigned index) override { return index / 1024.0; }
};

struct SmallEnv {
    using Output = OutputRecorder;
    using Eom = EomRecorder;
};

struct SmallRig {
    std::unique_ptr<IConfiguration> config = typed_test::make_config({});
    OutputRecorder out;
    EomRecorder eom{out};
    DLDCommonData common;
    dp0::DecodeState state;
    FakeHost host;
    ScriptedProducer reader;
    ScriptedCamera camera{*config};
    dp0::SmallLoopSettings settings;
    dp0::CameraSettings cam;
    unsigned used_mem = 0;
    int used_mem_queries = 0;

    IBytesProducer* input() { return &reader; }

    void run_counter(const std::vector<unsigned char>& bytes, int protocol,
                     std::vector<std::size_t> sizes = {1u << 20}) {
        reader.script(bytes, std::move(sizes));
        using Loop = dp0::CounterLoop<SmallEnv>;
        Loop loop(Loop::Refs{out, eom, common, state, host, [this] { return input(); }}, settings, protocol);
        loop.run();
    }
    void run_camera(const std::vector<unsigned char>& bytes, std::vector<std::size_t> sizes = {1u << 20}) {
        reader.script(bytes, std::move(sizes));
        using Loop = dp0::CameraLoop<SmallEnv>;
        auto loop = std::make_unique<Loop>(Loop::Refs{out, eom, common, state, host, camera,
                                                      [this] {
                                                          ++used_mem_queries;
                                                          return used_mem;
                                                      },
                                                      [this] { return input(); }},
                                           settings, cam);
        loop->run();
    }
    // The recorded calls with the given name.
    std::size_t count(const std::string& call) const {
        std::size_t n = 0;
        for (auto& c : out.calls) n += c == call;
        return n;
    }
};

}  // namespace dptest
