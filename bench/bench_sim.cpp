// The simulated board.
//
//  - SimReplay: replay rate of the simulated FPGA, FIFO reads of the block size the reader
//    thread asks for, over a data file of 32-bit and of 64-bit words with exposures of 1000
//    words.
//  - OneExposureMeasurements/0 and /90: one-exposure measurements through ztTDC.h over a
//    100 MiB word file, at its start and from 90 % of it on. Each close puts the board where
//    the decoding closed, behind what the reader read ahead: its cost must not grow with the
//    position in the file, so the two rates should be alike. ParseExposureText beside them is
//    a plain loop converting the text of one exposure's words.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "device/GPX_Dummy.h"
#include "ztTDC.h"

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

constexpr unsigned kWordsPerExposure = 1000;
constexpr std::size_t kFileBytes = 100u << 20;

// Exposures of a begin, 998 hits and an end, one word of 8 digits per line, up to 100 MiB.
struct LargeFile {
    LargeFile() {
        char name[] = "/tmp/zt_bench_sim_large_XXXXXX";
        const int fd = mkstemp(name);
        ::close(fd);
        path = name;
        std::FILE* f = std::fopen(name, "w");
        std::vector<char> text;
        char line[16];
        for (unsigned w = 0; w < kWordsPerExposure; ++w) {
            const std::uint32_t v = w == 0 ? 0xFFFFFFFCu
                                    : w + 1 == kWordsPerExposure ? 0xFFFFFFF0u
                                                                 : (w % 4) << 28 | (w * 37u) % 5000u;
            std::snprintf(line, sizeof line, "%08X\n", v);
            text.insert(text.end(), line, line + 9);
        }
        exposure_text.assign(text.begin(), text.end());
        exposures = kFileBytes / text.size();
        for (std::size_t e = 0; e < exposures; ++e) std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    ~LargeFile() { std::remove(path.c_str()); }
    std::string path;
    std::string exposure_text;
    std::size_t exposures = 0;
};

LargeFile& large_file() {
    static LargeFile f;
    return f;
}

struct Done {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    static void cb(void* p, int reason) {
        auto* d = static_cast<Done*>(p);
        if (reason == ZT_COMPLETE_EXPOSURE_END) return;
        std::lock_guard<std::mutex> g(d->m);
        ++d->count;
        d->cv.notify_all();
    }
    bool wait_for(int n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return count >= n; });
    }
};

// Measurements of one exposure each, from `percent` % of the file on (a first measurement of
// that many exposures gets there, untimed).
void BM_OneExposureMeasurements(benchmark::State& state) {
    LargeFile& file = large_file();
    char dir[] = "/tmp/zt_bench_sim_dev_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string ini = std::string(dir) + "/device.ini";
    std::FILE* f = std::fopen(ini.c_str(), "w");
    std::fprintf(f, "[device]\ndev_count=1\ndet_type=TDC\n[control]\nSimulation=YES\n[TDC]\nSimulationDataFile=%s\n",
                 file.path.c_str());
    std::fclose(f);
    Done done;
    const int dd = zt_tdc_init_inifile(ini.c_str());
    if (dd < 0) {
        state.SkipWithError("no device");
        return;
    }
    zt_tdc_set_complete_callback2(dd, &done, &Done::cb);
    int measurements = 0;
    const std::size_t skip = file.exposures * static_cast<std::size_t>(state.range(0)) / 100;
    // Up to 65,535 exposures a measurement.
    for (std::size_t left = skip; left > 0;) {
        const int n = static_cast<int>(left < 65535 ? left : 65535);
        zt_tdc_set_iteration_number2(dd, n);
        zt_tdc_start_measure2(dd, 1000);
        if (!done.wait_for(++measurements)) state.SkipWithError("no completion");
        left -= static_cast<std::size_t>(n);
    }
    zt_tdc_set_iteration_number2(dd, 1);
    for (auto _ : state) {
        zt_tdc_start_measure2(dd, 1000);
        if (!done.wait_for(++measurements)) {
            state.SkipWithError("no completion");
            break;
        }
    }
    state.counters["measurements_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    zt_tdc_deinit2(dd);
    std::remove(ini.c_str());
    ::rmdir(dir);
}

// The plain loop beside it: the text of one exposure's words converted, as the board reads them.
void BM_ParseExposureText(benchmark::State& state) {
    const std::string& text = large_file().exposure_text;
    std::uint64_t sum = 0;
    for (auto _ : state) {
        const char* p = text.c_str();
        char* end = nullptr;
        for (unsigned w = 0; w < kWordsPerExposure; ++w, p = end) sum += std::strtoul(p, &end, 16);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["exposures_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_OneExposureMeasurements)->Arg(0)->Arg(90)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseExposureText);
BENCHMARK(BM_SimReplay)->Args({32, 512})->Args({64, 512})->Args({32, 262144})->Args({64, 262144});
BENCHMARK_MAIN();
