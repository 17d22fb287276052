// Event rate through the pipe registry into histogram pipes and a large cube.
#include <benchmark/benchmark.h>

#include <vector>

#include "udps/BufferPipe.h"
#include "common/Xorshift.h"

namespace {

// Hand the buffers over and read them back now and then, as a measurement would, so the
// pipes keep recycling their pool instead of queueing.
void cycle(BufferPipeList& reg, const std::vector<int>& ids) {
    reg.Push();
    void* buf = nullptr;
    for (int id : ids)
        reg.Pull(PipeDesc(id), &buf, 0);
    reg.Alloc();
}

void BM_TdcEventsIntoHistograms(benchmark::State& state) {
    BufferPipeList reg;
    std::vector<int> ids;
    for (int i = 0; i < state.range(0); ++i) {
        zt_pipe_tdc_histo_params_t p{};
        p.bitsize = BS32;
        p.channel = i == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(i % 4);
        p.binning = 4;
        p.size = 1024;
        ids.push_back(reg.Add(TDC_HISTO, &p));
    }
    reg.Alloc();
    std::vector<iProcessorDataOutput::TdcEvent> events(4096);
    aux::xorshift32 rnd;
    for (auto& e : events) {
        e = {};
        e.channel = rnd() % 4;
        e.time = rnd() % 4096;
    }
    size_t n = 0;
    for (auto _ : state) {
        reg.PushTdcEvent(events[n & 4095]);
        if ((++n & 0xFFFFF) == 0)
            cycle(reg, ids);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TdcEventsIntoHistograms)->Arg(0)->Arg(1)->Arg(4);

void BM_DldEventsIntoCube512x512x1024u16(benchmark::State& state) {
    BufferPipeList reg;
    zt_pipe_dld_image_3d_params_t p{};
    p.bitsize = BS16;
    p.channel = -1;
    p.binning = {1, 1, 1};
    p.roi.size = {512, 512, 1024};
    const int id = reg.Add(DLD_IMAGE_3D, &p);
    if (id < 0) {
        state.SkipWithError("cube not opened");
        return;
    }
    reg.Alloc();
    // Touch every page of the buffer first: a measurement's later exposures reuse pool buffers
    // whose pages are mapped, and first-touch page faults are not the pipe's cost.
    for (uint64_t t = 0; t < 1024; ++t)
        for (int32_t y = 0; y < 512; y += 4) {
            iProcessorDataOutput::DldEvent e{};
            e.y = y;
            e.time = t;
            reg.PushDldEvent(e);
        }
    std::vector<iProcessorDataOutput::DldEvent> events(1 << 16);
    aux::xorshift32 rnd;
    for (auto& e : events) {
        e = {};
        e.x = static_cast<int32_t>(rnd() % 512);
        e.y = static_cast<int32_t>(rnd() % 512);
        e.time = rnd() % 1024;
    }
    size_t n = 0;
    for (auto _ : state)
        reg.PushDldEvent(events[n++ & 0xFFFF]);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DldEventsIntoCube512x512x1024u16);

} // namespace

BENCHMARK_MAIN();
