// Event-stream throughput: events through the registry into one stream pipe, packed into
// words and read out in 256 KiB pieces by a second thread, against memcpy of the same bytes.
//
//  - StreamWords<T>: 4096 TDC events per iteration through BufferPipeList into a 16 MiB byte
//    pipe (32- or 64-bit words, time, channel, start counter and time tag); a reader thread
//    drains it all the time. Counters: words/s, and the share of words the pipe dropped.
//  - PushPerWord: the same words pushed one Push32 at a time with the reader running, as the
//    stream was written before words were staged per batch.
//  - Memcpy: the same bytes per iteration copied into a 16 MiB buffer at a rolling offset.
// A reader thread (or an idle one for Memcpy) exists before timing starts, so every
// figure is taken with glibc's locks on their multi-threaded path. ZT_BENCH_READER_CPU=n puts
// the reader on core n (pin the program itself with taskset); unset, it runs where the
// program's affinity lets it.

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "device/DLD.h"
#include "streams/EventStream.h"
#include "streams/Pipe.h"
#include "streams/StreamDataPipeTdcEvents.h"
#include "udps/BufferPipe.h"

namespace {

constexpr size_t kEvents = 4096;
constexpr size_t kPipe = 16u << 20;
constexpr size_t kRead = 256u << 10;

// Time, channel and start counter; 64-bit words add a 32-bit time tag.
TdcParams format(unsigned bits)
{
    TdcParams p;
    zt_tdc_format& f = p.output_format;
    f.total_bits_length = static_cast<uint8_t>(bits);
    f.channel_offset = 28;
    f.channel_length = 4;
    f.time_data_length = 20;
    f.start_counter_offset = 20;
    f.start_counter_length = 8;
    if (bits == 64) {
        f.time_tag_offset = 32;
        f.time_tag_length = 32;
    }
    CDLD::SetFormatMasks(p);
    return p;
}

std::vector<iProcessorDataOutput::TdcEvent> make_events()
{
    std::mt19937_64 rng(7);
    std::vector<iProcessorDataOutput::TdcEvent> ev(kEvents);
    for (auto& e : ev) {
        e.channel = static_cast<uint32_t>(rng() & 15);
        e.time = rng();
        e.start_counter = rng();
        e.time_tag = rng();
    }
    return ev;
}

void pin_reader(std::thread& t)
{
    const char* cpu = std::getenv("ZT_BENCH_READER_CPU");
    if (!cpu)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(cpu), &set);
    pthread_setaffinity_np(t.native_handle(), sizeof set, &set);
}

// Drains a byte pipe in 256 KiB reads until told to stop.
class Reader {
public:
    explicit Reader(IBytesProducer& pipe) : pipe_(pipe), thread_([this] { run(); }) { pin_reader(thread_); }
    ~Reader()
    {
        stop_ = true;
        thread_.join();
    }
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

private:
    void run()
    {
        std::vector<unsigned char> buf(kRead);
        while (!stop_) {
            const int64_t n = pipe_.read(buf.data(), buf.size(), 10);
            if (n > 0)
                bytes_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        }
    }

    IBytesProducer& pipe_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> bytes_{0};
    std::thread thread_;
};

template <class T>
void BM_StreamWords(benchmark::State& state)
{
    BufferPipeList reg;
    auto pipe = std::make_shared<Pipe>(kPipe);
    auto stream = std::make_shared<StreamDataPipeTdcEvents1<T>>(
        reg.gen_id(), make_stream_init_params<T>(format(sizeof(T) * 8), DEVTYPE_TDC), pipe);
    reg.add_pipe(stream);
    const auto events = make_events();
    Reader reader(*pipe);
    for (auto _ : state) {
        for (const auto& e : events)
            reg.PushTdcEvent(e);
    }
    reg.Push();
    const double words = static_cast<double>(state.iterations() * kEvents);
    state.SetItemsProcessed(static_cast<int64_t>(words));
    state.SetBytesProcessed(static_cast<int64_t>(words * sizeof(T)));
    state.counters["dropped"] = static_cast<double>(stream->dropped_words()) / words;
}
BENCHMARK_TEMPLATE(BM_StreamWords, uint32_t)->UseRealTime();
BENCHMARK_TEMPLATE(BM_StreamWords, uint64_t)->UseRealTime();

void BM_PushPerWord(benchmark::State& state)
{
    Pipe pipe(kPipe);
    const auto events = make_events();
    std::vector<uint32_t> words(kEvents);
    for (size_t i = 0; i < kEvents; ++i)
        words[i] = static_cast<uint32_t>(events[i].time);
    Reader reader(pipe);
    for (auto _ : state) {
        for (uint32_t w : words)
            pipe.Push32(w);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEvents * 4));
}
BENCHMARK(BM_PushPerWord)->UseRealTime();

template <class T>
void BM_Memcpy(benchmark::State& state)
{
    std::vector<unsigned char> src(kEvents * sizeof(T), 0x5A), dst(kPipe + src.size());
    std::atomic<bool> stop{false};
    std::thread idle([&] {
        while (!stop)
            std::this_thread::yield();
    });
    size_t at = 0;
    for (auto _ : state) {
        std::memcpy(dst.data() + at, src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        at = (at + src.size()) % kPipe;
    }
    stop = true;
    idle.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK_TEMPLATE(BM_Memcpy, uint32_t)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Memcpy, uint64_t)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
