// Byte pipe throughput against a plain memcpy of the same bytes.
//
//  - PipeCore: write then read one chunk (4 B to 256 KiB) through a 1 MiB ring whose
//    position is skewed by 3 bytes, so that chunks keep crossing the wrap.
//  - Memcpy: one copy of the same chunk into a 1 MiB buffer at a rolling offset.
//  - Pipe3 pattern: a writer thread pushes 8 MiB blocks into a 128 MiB pipe while this
//    thread reads it in 256 KiB pieces; MemcpyBlocks copies the same bytes in 8 MiB blocks.
//  - ReaderPipe: the device's reader pipe itself in the same pattern, read in 512 KiB pieces.
//    Its rate is the real time of both threads; writer_cpu_ms is the writer thread's own CPU
//    time per iteration (this thread's is the CPU column), for a machine shared with other work.
// The ring copies every byte twice (in and out), so half of memcpy's rate is the target.

#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "device/Pipe3.h"
#include "streams/Pipe.h"

namespace {

constexpr size_t kRing = 1u << 20;

void BM_PipeCore(benchmark::State& state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    PipeCore core(kRing);
    std::vector<unsigned char> src(chunk, 0x5A), dst(chunk);
    unsigned char skew[3] = {};
    core.write(skew, 3);
    core.read(skew, 3);
    for (auto _ : state) {
        core.write(src.data(), chunk);
        core.read(dst.data(), chunk);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_PipeCore)->Arg(4)->Arg(64)->Arg(1024)->Arg(16384)->Arg(262144);

void BM_Memcpy(benchmark::State& state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> src(chunk, 0x5A), ring(kRing + chunk);
    size_t at = 3;
    for (auto _ : state) {
        std::memcpy(ring.data() + at, src.data(), chunk);
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
        at = (at + chunk) & (kRing - 1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_Memcpy)->Arg(4)->Arg(64)->Arg(1024)->Arg(16384)->Arg(262144);

// Words pushed one at a time, as the decoding thread writes the event stream.
void BM_PipePush32(benchmark::State& state)
{
    Pipe pipe(kRing);
    std::vector<unsigned char> dst(kRing);
    uint32_t w = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1024; ++i)
            pipe.Push32(w++);
        pipe.read(dst.data(), dst.size(), 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4096));
}
BENCHMARK(BM_PipePush32);

constexpr size_t kBlock = 8u << 20;
constexpr size_t kRead = 256u << 10;
constexpr size_t kPerIteration = 32 * kBlock;

// One pass: a writer thread pushes 32 blocks of 8 MiB, this thread reads them all.
void pipe3_pass(Pipe& pipe, const std::vector<unsigned char>& block, std::vector<unsigned char>& dst)
{
    std::thread writer([&] {
        for (size_t b = 0; b < kPerIteration / kBlock; ++b) {
            size_t done = 0;
            while (done < kBlock) {
                const size_t n = pipe.write(block.data() + done, kBlock - done);
                done += n;
                if (n == 0)
                    std::this_thread::yield();
            }
        }
    });
    size_t got = 0;
    while (got < kPerIteration) {
        const int64_t n = pipe.read(dst.data(), kRead, 1000);
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    writer.join();
}

void BM_Pipe3Pattern(benchmark::State& state)
{
    Pipe pipe(128u << 20);
    std::vector<unsigned char> block(kBlock, 0xA5), dst(kRead);
    // The device core allocates its reader pipe once; time the pipe with its pages in place.
    pipe3_pass(pipe, block, dst);
    for (auto _ : state) {
        pipe3_pass(pipe, block, dst);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_Pipe3Pattern)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr size_t kReaderRead = 512u << 10;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Answers the writer thread's CPU seconds.
double reader_pipe_pass(Pipe3& pipe, const std::vector<unsigned char>& block, std::vector<unsigned char>& dst) {
    double writer_cpu = 0;
    std::thread writer([&] {
        const double t0 = thread_cpu_seconds();
        for (size_t b = 0; b < kPerIteration / kBlock; ++b) {
            size_t done = 0;
            while (done < kBlock) {
                done += pipe.write(block.data() + done, kBlock - done);
                if (done < kBlock) pipe.wait_for_room(10);
            }
        }
        writer_cpu = thread_cpu_seconds() - t0;
    });
    size_t got = 0;
    while (got < kPerIteration) {
        const int64_t n = pipe.read(dst.data(), kReaderRead, 1000);
        if (n > 0) got += static_cast<size_t>(n);
    }
    writer.join();
    return writer_cpu;
}

void BM_ReaderPipe(benchmark::State& state) {
    Pipe3 pipe(128u << 20);
    std::vector<unsigned char> block(kBlock, 0xA5), dst(kReaderRead);
    reader_pipe_pass(pipe, block, dst);  // the ring's pages in place, as in a running device
    double writer_cpu = 0;
    for (auto _ : state) {
        writer_cpu += reader_pipe_pass(pipe, block, dst);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
    state.counters["writer_cpu_ms"] = 1000.0 * writer_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReaderPipe)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MemcpyBlocks(benchmark::State& state)
{
    std::vector<unsigned char> block(kBlock, 0xA5), dst(128u << 20, 0);
    size_t at = 0;
    for (auto _ : state) {
        for (size_t b = 0; b < kPerIteration / kBlock; ++b) {
            std::memcpy(dst.data() + at, block.data(), kBlock);
            at = (at + kBlock) % dst.size();
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_MemcpyBlocks)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
