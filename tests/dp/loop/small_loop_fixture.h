#pragma once
// Test rig of the dedicated decoding loops (camera frames, counter): a scripted reader, the
// recording output and end-of-measurement acceptor, a fake host and a scripted camera.

#include <memory>
#include <vector>

#include "device/DLDCommonData.h"
#include "dp/loop/DLD_dp_counter.h"
#include "dp/loop/DLD_dp_srm.h"
#include "support/output_recorder.h"
#include "support/scripted_camera.h"
#include "support/typed_support.h"
#include "loop_fixture.h"

namespace dptest {

using ::ScriptedCamera;

struct SmallEnv {
    using Output = OutputRecorder;
    using Eom = EomRecorder;
};

// The start of measurement `number` asking for `exposures`, whose first exposure waits for
// the stream's own begin.
inline StreamMark measurement_start(std::uint32_t number, std::uint32_t exposures = 1) {
    StreamMark m;
    m.kind = StreamMark::kStart;
    m.exposures = exposures;
    m.measurement = number;
    return m;
}

// A mark of the board's (its timer's: kEnd that `begins` the next exposure), as it reaches a
// loop fed without a start.
inline StreamMark replay_mark(StreamMark::Kind kind, bool begins = false) {
    StreamMark m;
    m.kind = kind;
    m.begins = begins;
    return m;
}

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
