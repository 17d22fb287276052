// Replay rate of the simulated FPGA: FIFO reads of the block size the reader thread asks for,
// over a data file of 32-bit and of 64-bit words with exposures of 1000 words.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device/GPX_Dummy.h"

namespace {

std::string make_file(bool wide) {
    char name[] = "/tmp/zt_bench_sim_XXXXXX";
    const int fd = mkstemp(name);
    ::close(fd);
    std::FILE* f = std::fopen(name, "w");
    for (int e = 0; e < 100; ++e) {
        std::fprintf(f, wide ? "FFFFFFFFFFFFFFFC\n" : "FFFFFFFC\n");
        for (unsigned i = 0; i < 1000; ++i) {
            if (wide)
                std::fprintf(f, "%08X%08X\n", i, i * 7919u);
            else
                std::fprintf(f, "%08X\n", i * 7919u);
        }
        std::fprintf(f, wide ? "FFFFFFFFFFFFFFF0\n" : "FFFFFFF0\n");
    }
    std::fclose(f);
    return name;
}

void BM_SimReplay(benchmark::State& state) {
    const bool wide = state.range(0) == 64;
    const long block = state.range(1);
    const std::string path = make_file(wide);
    CGPX_Dummy gpx(0, "bench");
    CGPX_Dummy::FpgaDummy fpga(gpx, path);
    fpga.SetRegister(23u, 0xFFFFFFFFu);
    gpx.StartReading();
    std::vector<unsigned char> buf(static_cast<std::size_t>(block));
    long bytes = 0;
    for (auto _ : state) {
        bytes += fpga.ReadFromPipe(buf.data(), block);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(bytes);
    std::remove(path.c_str());
}

}  // namespace

BENCHMARK(BM_SimReplay)->Args({32, 512})->Args({64, 512})->Args({32, 262144})->Args({64, 262144});
BENCHMARK_MAIN();
