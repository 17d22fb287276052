// The blob finder's per-blob cost on the decoding thread (the reader count around each call)
// beside a plain call of the same algorithm, and the cost of a device's null camera now that
// the built-in algorithm keeps no tables.
#include <benchmark/benchmark.h>

#include "cam/Blob.h"
#include "cam/NoCmos.h"
#include "config/IConfiguration.h"

namespace {

constexpr unsigned kBlobs = 1u << 16;

void BM_PlainAlgorithmCall(benchmark::State& state) {
    cam::blob_algorithm volatile fn = cam::default_algo;
    for (auto _ : state) {
        double sum = 0;
        for (unsigned v = 0; v < kBlobs; ++v)
            sum += fn((v >> 18) & 63, (v >> 12) & 63, (v >> 6) & 63, v & 63).fine_offset;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kBlobs);
}
BENCHMARK(BM_PlainAlgorithmCall);

void BM_BlobFineOffsetF(benchmark::State& state) {
    IConfiguration cfg;
    cam::NoCmos cam(cfg);
    cam::ICMOS& c = cam;
    for (auto _ : state) {
        double sum = 0;
        for (unsigned v = 0; v < kBlobs; ++v) sum += c.GetBlobFineOffsetF(v * 0x9E3779B1u & 0xFFFFFF);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kBlobs);
}
BENCHMARK(BM_BlobFineOffsetF);

void BM_NullCameraConstruction(benchmark::State& state) {
    IConfiguration cfg;
    for (auto _ : state) {
        cam::NoCmos cam(cfg);
        benchmark::DoNotOptimize(&cam);
    }
}
BENCHMARK(BM_NullCameraConstruction);

}  // namespace

BENCHMARK_MAIN();
