// The simulated board's reading of its recording (learn_reading): what it costs to read a
// recording through as the running pipeline reads it, once per recording and reading.
//
//  - LearnReading/<M words>/<form>: a recording of 4, 32 or 128 million 32-bit words, read
//    again for each iteration (the reading alternates between old and new signs, so each call
//    reads). Form 0: exposures of a begin, 1,000 hits and an end (one pass read); form 1: the
//    same with a statistics block two values short in each, which swallows the next begin, the
//    last one running over into the next pass (two passes read). A recording of up to 4 Mi words is read from the words the board holds for its
//    replay; a longer one from the file, converted piece by piece. Counters: the passes read,
//    the growth of the resident memory over the board's construction (held_MiB: the words it
//    holds, where it holds them) and the peak over that during the readings (reading_KiB:
//    what the reading itself takes).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "device/GPX_Dummy.h"
#include "dp/RecordingReading.h"

namespace {

// The process's resident memory ("VmRSS:") or its peak since the last reset ("VmHWM:"), KiB.
long rss_kb(const char* which) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == which) {
            long kb = 0;
            status >> kb;
            return kb;
        }
        std::getline(status, key);
    }
    return 0;
}

// Resets the peak to the resident memory now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A recording of `words` words of the form, written once per process.
const std::string& recording(std::uint64_t words, int form) {
    static std::map<std::pair<std::uint64_t, int>, std::string> made;
    auto& path = made[{words, form}];
    if (!path.empty()) return path;
    char name[] = "/tmp/zt_bench_reading_XXXXXX";
    const int fd = mkstemp(name);
    ::close(fd);
    path = name;
    // One exposure's text, written again and again.
    std::string exposure = "FFFFFFFC\n";
    for (unsigned k = 0; k < 1000; ++k) {
        char token[16];
        std::snprintf(token, sizeof token, "%08X\n", 0x10000000u + k);
        exposure += token;
    }
    if (form == 1) {
        exposure += "FFFFFFFB\n";
        for (unsigned k = 0; k < 62; ++k) exposure += "00000600\n";
    }
    exposure += "FFFFFFF0\n";
    const std::uint64_t per = exposure.size() / 9;
    std::FILE* f = std::fopen(name, "w");
    std::uint64_t written = 0;
    for (; written + per <= words; written += per) std::fwrite(exposure.data(), 1, exposure.size(), f);
    // The blocks' form ends on an exposure's end, inside the next pass's block.
    for (; form == 0 && written < words; ++written) std::fputs("10000001\n", f);
    std::fclose(f);
    return path;
}

void BM_LearnReading(benchmark::State& state) {
    const std::uint64_t words = static_cast<std::uint64_t>(state.range(0)) << 20;
    const std::string& path = recording(words, static_cast<int>(state.range(1)));
    const long before_board = rss_kb("VmRSS:");
    CGPX_Dummy gpx(0, "bench");
    auto board = std::make_unique<CGPX_Dummy::FpgaDummy>(gpx, path);
    const long with_board = rss_kb("VmRSS:");
    reset_peak();
    const dp::SignReading readings[2] = {dp::sign_reading_for(0, 0, false, 32, true),
                                         dp::sign_reading_for(0, 0, true, 32, true)};
    int k = 0;
    for (auto _ : state) {
        board->learn_reading(readings[k]);
        k ^= 1;
    }
    state.counters["passes"] = board->reading_passes();
    state.counters["held_MiB"] = static_cast<double>(with_board - before_board) / 1024.0;
    state.counters["reading_KiB"] = static_cast<double>(rss_kb("VmHWM:") - with_board);
    state.counters["Mwords_per_s"] =
        benchmark::Counter(static_cast<double>(words) * static_cast<double>(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate);
}

// A start whose reading is like the last one, of a file that did not change: the board looks
// at the file's identity and reads nothing.
void BM_LearnTheSameReading(benchmark::State& state) {
    const std::string& path = recording(std::uint64_t{4} << 20, 1);
    CGPX_Dummy gpx(0, "bench");
    auto board = std::make_unique<CGPX_Dummy::FpgaDummy>(gpx, path);
    const dp::SignReading reading = dp::sign_reading_for(0, 0, true, 32, true);
    board->learn_reading(reading);
    for (auto _ : state) board->learn_reading(reading);
}

}  // namespace

BENCHMARK(BM_LearnTheSameReading)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_LearnReading)
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({32, 0})
    ->Args({32, 1})
    ->Args({128, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::system("rm -f /tmp/zt_bench_reading_*");
    return 0;
}
