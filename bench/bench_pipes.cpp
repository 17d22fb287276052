// Event rate through the pipe registry into histogram, image, cube and user-callback pipes, each
// beside a plain loop doing the same work on the same events (the figure to compare with).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "udps/CallbackPipes.h"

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

// Histogram i counts channel i % 4, the first one every channel.
uint32_t histo_channel(int i) { return i == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(i % 4); }

std::vector<iProcessorDataOutput::TdcEvent> tdc_events() {
    std::vector<iProcessorDataOutput::TdcEvent> events(4096);
    aux::xorshift32 rnd;
    for (auto& e : events) {
        e = {};
        e.channel = rnd() % 4;
        e.time = rnd() % 4096;
    }
    return events;
}

void BM_TdcEventsIntoHistograms(benchmark::State& state) {
    BufferPipeList reg;
    std::vector<int> ids;
    for (int i = 0; i < state.range(0); ++i) {
        zt_pipe_tdc_histo_params_t p{};
        p.bitsize = BS32;
        p.channel = histo_channel(i);
        p.binning = 4;
        p.size = 1024;
        ids.push_back(reg.Add(TDC_HISTO, &p));
    }
    reg.Alloc();
    const auto events = tdc_events();
    size_t n = 0;
    for (auto _ : state) {
        reg.PushTdcEvent(events[n & 4095]);
        if ((++n & 0xFFFFF) == 0)
            cycle(reg, ids);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TdcEventsIntoHistograms)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

// The same increments without the registry: every histogram tests every event's channel.
void BM_PlainLoopHistograms(benchmark::State& state) {
    struct H {
        uint32_t channel;
        bool filter;
        std::vector<uint32_t> bins;
    };
    std::vector<H> hs;
    for (int i = 0; i < state.range(0); ++i)
        hs.push_back({histo_channel(i), histo_channel(i) != 0xFFFFFFFFu, std::vector<uint32_t>(1024)});
    const auto events = tdc_events();
    size_t n = 0;
    for (auto _ : state) {
        const auto& e = events[n++ & 4095];
        for (H& h : hs) {
            if (h.filter && e.channel != h.channel)
                continue;
            const uint64_t b = e.time >> 2;
            if (b < 1024)
                ++h.bins[b];
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PlainLoopHistograms)->Arg(1)->Arg(4)->Arg(16);

// One histogram per channel, events spread over all of them.
std::vector<iProcessorDataOutput::TdcEvent> tdc_events_over(uint32_t channels) {
    auto events = tdc_events();
    aux::xorshift32 rnd;
    for (auto& e : events)
        e.channel = rnd() % channels;
    return events;
}

void BM_TdcEventsIntoChannelHistograms(benchmark::State& state) {
    BufferPipeList reg;
    const auto channels = static_cast<uint32_t>(state.range(0));
    for (uint32_t c = 0; c < channels; ++c) {
        zt_pipe_tdc_histo_params_t p{};
        p.bitsize = BS32;
        p.channel = c;
        p.binning = 4;
        p.size = 1024;
        reg.Add(TDC_HISTO, &p);
    }
    reg.Alloc();
    const auto events = tdc_events_over(channels);
    size_t n = 0;
    for (auto _ : state)
        reg.PushTdcEvent(events[n++ & 4095]);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TdcEventsIntoChannelHistograms)->Arg(4)->Arg(16)->Arg(64);

void BM_PlainLoopChannelHistograms(benchmark::State& state) {
    const auto channels = static_cast<uint32_t>(state.range(0));
    std::vector<std::vector<uint32_t>> hs(channels, std::vector<uint32_t>(1024));
    const auto events = tdc_events_over(channels);
    size_t n = 0;
    for (auto _ : state) {
        const auto& e = events[n++ & 4095];
        for (uint32_t c = 0; c < channels; ++c) {
            if (e.channel != c)
                continue;
            const uint64_t b = e.time >> 2;
            if (b < 1024)
                ++hs[c][b];
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PlainLoopChannelHistograms)->Arg(4)->Arg(16)->Arg(64);

// 4096 events: they stay in the cache, so the figures compare the work, not memory streaming.
std::vector<iProcessorDataOutput::DldEvent> dld_events(uint32_t side, uint64_t depth) {
    std::vector<iProcessorDataOutput::DldEvent> events(4096);
    aux::xorshift32 rnd;
    for (auto& e : events) {
        e = {};
        e.x = static_cast<int32_t>(rnd() % side);
        e.y = static_cast<int32_t>(rnd() % side);
        e.time = rnd() % depth;
    }
    return events;
}

// A 512 x 512 xy image of every channel, unbinned, with T-sized elements.
template <class T>
bool open_xy_image512(BufferPipeList& reg, benchmark::State& state) {
    zt_pipe_dld_image_xy_params_t p{};
    p.bitsize = sizeof(T) == 2 ? BS16 : BS32;
    p.channel = -1;
    p.binning = {1, 1, 1};
    p.roi.size = {512, 512, 1u << 20};
    reg.set_cal_intensity_provider(std::make_shared<cal::CalIntensProvider>("no-such-file.tif"));
    if (reg.Add(DLD_IMAGE_XY, &p) < 0) {
        state.SkipWithError("image not opened");
        return false;
    }
    reg.Alloc();
    return true;
}

template <class T>
void BM_DldEventsIntoXYImage512(benchmark::State& state) {
    BufferPipeList reg;
    if (!open_xy_image512<T>(reg, state))
        return;
    const auto events = dld_events(512, 1u << 20);
    size_t n = 0;
    for (auto _ : state)
        reg.PushDldEvent(events[n++ & 4095]);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DldEventsIntoXYImage512<uint16_t>);
BENCHMARK(BM_DldEventsIntoXYImage512<uint32_t>);

// The same events handed over as the decoding loops do it: written straight into the
// registry's cache, a full cache at a time, instead of one push per event.
template <class T>
void BM_DldEventsInPlaceIntoXYImage512(benchmark::State& state) {
    BufferPipeList reg;
    if (!open_xy_image512<T>(reg, state))
        return;
    const auto events = dld_events(512, 1u << 20);
    size_t n = 0;
    for (auto _ : state) {
        size_t room = 0;
        iProcessorDataOutput::DldEvent* out = reg.dld_room(room);
        for (size_t i = 0; i < room; ++i)
            out[i] = events[n++ & 4095];
        reg.commit_dld_events(room);
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_DldEventsInPlaceIntoXYImage512<uint16_t>);
BENCHMARK(BM_DldEventsInPlaceIntoXYImage512<uint32_t>);

// The same increments without the registry: window test and one increment per event.
template <class T>
void BM_PlainLoopXYImage512(benchmark::State& state) {
    std::vector<T> img(512 * 512);
    const auto events = dld_events(512, 1u << 20);
    size_t n = 0;
    for (auto _ : state) {
        const auto& e = events[n++ & 4095];
        const uint32_t x = static_cast<uint32_t>(e.x), y = static_cast<uint32_t>(e.y);
        if (x < 512 && y < 512 && e.time < (1u << 20))
            ++img[y * 512 + x];
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PlainLoopXYImage512<uint16_t>);
BENCHMARK(BM_PlainLoopXYImage512<uint32_t>);

uint64_t g_user_sum = 0;
void user_dld(void*, const zt_dld_event_t* e, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        g_user_sum += e[i].x;
}

void BM_DldEventsIntoUserCallbacks(benchmark::State& state) {
    BufferPipeList reg;
    zt_pipe_callbacks cb{};
    cb.dld_event = user_dld;
    zt_pipe_callback_params_t p{&cb};
    reg.Add(USER_CALLBACKS, &p);
    reg.Alloc();
    const auto events = dld_events(512, 1024);
    size_t n = 0;
    for (auto _ : state)
        reg.PushDldEvent(events[n++ & 4095]);
    benchmark::DoNotOptimize(g_user_sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DldEventsIntoUserCallbacks);

// The same work without the registry: each event made into a public record, the user called
// once per 128.
void BM_PlainLoopUserRecords(benchmark::State& state) {
    const auto events = dld_events(512, 1024);
    std::vector<zt_dld_event_t> batch(128);
    size_t n = 0, k = 0;
    for (auto _ : state) {
        batch[k] = copy(events[n++ & 4095]);
        if (++k == 128) {
            user_dld(nullptr, batch.data(), k);
            k = 0;
        }
    }
    benchmark::DoNotOptimize(g_user_sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PlainLoopUserRecords);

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
