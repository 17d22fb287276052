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
//  - ShortMeasurements/<dpType>/<device class>: six measurements of three exposures one after
//    the other on a device just opened (a file of six exposures of 3,000 hits, a 20 ms timer;
//    20 devices, one after the other), through ztTDC.h, the
//    built-in loop (dpType 0) beside the configurable pipeline (dpType 1) on the default
//    device class 1 (the 16-bit re-assembler, tracing) and on class 0 (the word unpacker).
//    The CPU column is the process's CPU time per measurement, every thread's: the
//    configurable pipeline should cost about what the built-in loop costs (0.8 of it or
//    better); on class 1 the re-assembler's trace of every half and word ("cesys.txt", up to
//    its cap) costs beside it. ParseMeasurementText beside them is a plain loop converting
//    the text of one measurement's words, what the board converted for it at every pass
//    before it held a short recording's words.
//  - LongMeasurement/<dpType>/<device class>: one measurement of 2,000 exposures of the same
//    file (24 MB of words): the rate of the replay through the reader and the decoding, with
//    the reader reading the board only as far ahead of the decoding as it need.
//  - SlowConsumerTimed/<ms>/<us>: the wall time of a measurement of two exposures of <ms> each
//    over a file of 5,000 hits without any sign (the board's timer ends them), its tdc_event
//    callback sleeping <us> a call, the built-in loop on device class 0. The board's timer runs
//    in wall time from an exposure's first word: a measurement should take about its 2 x <ms>
//    plus the decoding of the 64 KiB the reader reads ahead, not the decoding of millions of
//    words.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/GPX_Dummy.h"
#include "ztTDC.h"

namespace {

std::string make_file(bool wide, int exposures) {
    char name[] = "/tmp/zt_bench_sim_XXXXXX";
    const int fd = mkstemp(name);
    ::close(fd);
    std::FILE* f = std::fopen(name, "w");
    for (int e = 0; e < exposures; ++e) {
        std::fprintf(f, wide ? "FFFFFFFFFFFFFFFC\n" : "FFFFFFFC\n");
        for (unsigned i = 0; i < (exposures > 1 ? 1000u : 8u); ++i) {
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
    // 100 exposures of 1000 hits, or one of 8: a short file's replay goes round it many times
    // per read.
    const std::string path = make_file(wide, static_cast<int>(state.range(2)));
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

// One measurement of `ms` per benchmark iteration, each awaited; `measurements` counts the
// completions the device has given so far.
void measure_each_iteration(benchmark::State& state, int dd, Done& done, int ms, int& measurements) {
    for (auto _ : state) {
        zt_tdc_start_measure2(dd, ms);
        if (!done.wait_for(++measurements)) {
            state.SkipWithError("no completion");
            break;
        }
    }
}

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
    measure_each_iteration(state, dd, done, 1000, measurements);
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

constexpr unsigned kShortExposureHits = 3000;
constexpr unsigned kShortFileExposures = 6;
constexpr int kShortMeasurementExposures = 3;

// Six exposures of a begin, 3,000 hits and an end, one word of 8 digits per line.
struct ShortFile {
    ShortFile() {
        char name[] = "/tmp/zt_bench_sim_short_XXXXXX";
        const int fd = mkstemp(name);
        ::close(fd);
        path = name;
        char line[16];
        for (unsigned e = 0; e < kShortFileExposures; ++e) {
            text += "FFFFFFFC\n";
            for (unsigned i = 0; i < kShortExposureHits; ++i) {
                std::snprintf(line, sizeof line, "%08X\n", (i % 4) << 28 | (i * 37u + e) % 5000u);
                text += line;
            }
            text += "FFFFFFF0\n";
        }
        std::FILE* f = std::fopen(name, "w");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    ~ShortFile() { std::remove(path.c_str()); }
    std::string path;
    std::string text;
};

ShortFile& short_file() {
    static ShortFile f;
    return f;
}

// Measurements of `exposures` exposures with a timer of `time_ms` in turn, one an iteration, on a
// device just opened over the short file; range(0) is the dpType, range(1) the device class.
void measure_short_file(benchmark::State& state, int exposures, int time_ms) {
    ShortFile& file = short_file();
    char dir[] = "/tmp/zt_bench_sim_dev_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // The re-assembler of class 1 writes its trace into the working directory.
    char cwd[4096];
    const bool have_cwd = ::getcwd(cwd, sizeof cwd) != nullptr;
    if (::chdir(dir) != 0) {
        state.SkipWithError("no working folder");
        return;
    }
    const std::string ini = std::string(dir) + "/device.ini";
    std::FILE* f = std::fopen(ini.c_str(), "w");
    std::fprintf(f,
                 "[device]\ndev_count=1\ndet_type=TDC\ndev_class=%d\n[control]\nSimulation=YES\ndpType=%d\n"
                 "[TDC]\nSimulationDataFile=%s\n",
                 static_cast<int>(state.range(1)), static_cast<int>(state.range(0)), file.path.c_str());
    std::fclose(f);
    Done done;
    const int dd = zt_tdc_init_inifile(ini.c_str());
    if (dd >= 0) {
        zt_tdc_set_complete_callback2(dd, &done, &Done::cb);
        zt_tdc_set_iteration_number2(dd, exposures);
        int measurements = 0;
        measure_each_iteration(state, dd, done, time_ms, measurements);
        zt_tdc_deinit2(dd);
    } else {
        state.SkipWithError("no device");
    }
    std::remove(ini.c_str());
    std::remove((std::string(dir) + "/cesys.txt").c_str());
    if (have_cwd && ::chdir(cwd) != 0) state.SkipWithError("working folder not restored");
    ::rmdir(dir);
}

// Measurements of three exposures in turn.
void BM_ShortMeasurements(benchmark::State& state) {
    measure_short_file(state, kShortMeasurementExposures, 20);
    state.counters["measurements_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One measurement of 2,000 exposures in turn.
void BM_LongMeasurement(benchmark::State& state) {
    constexpr int kExposures = 2000;
    measure_short_file(state, kExposures, 1000);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kExposures * (kShortExposureHits + 2) * 4);
}

// The plain loop beside it: the text of one measurement's words converted.
void BM_ParseMeasurementText(benchmark::State& state) {
    const std::string& text = short_file().text;
    const std::size_t words = kShortMeasurementExposures * (kShortExposureHits + 2);
    std::uint64_t sum = 0;
    for (auto _ : state) {
        const char* p = text.c_str();
        char* end = nullptr;
        for (std::size_t w = 0; w < words; ++w, p = end) sum += std::strtoul(p, &end, 16);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["measurements_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Two timed exposures of a file of hits only, with a callback that sleeps a while a call.
void BM_SlowConsumerTimed(benchmark::State& state) {
    const int time_ms = static_cast<int>(state.range(0));
    const auto pause = std::chrono::microseconds(state.range(1));
    char dir[] = "/tmp/zt_bench_sim_slow_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string words = std::string(dir) + "/hits.txt";
    const std::string ini = std::string(dir) + "/device.ini";
    std::FILE* f = std::fopen(words.c_str(), "w");
    for (unsigned k = 0; k < 5000; ++k) std::fprintf(f, "%08X\n", 1u << 28 | (0x100u + k));
    std::fclose(f);
    f = std::fopen(ini.c_str(), "w");
    std::fprintf(f,
                 "[device]\ndev_count=1\ndet_type=TDC\ndev_class=0\n[control]\nSimulation=YES\ndpType=0\n"
                 "ReaderPipeSize=65536\n[TDC]\nSimulationDataFile=%s\n",
                 words.c_str());
    std::fclose(f);
    struct Slow {
        std::chrono::microseconds pause;
        std::uint64_t events = 0;
        static void tdc(void* p, const zt_tdc_event_t*, std::uint64_t n) {
            auto* s = static_cast<Slow*>(p);
            s->events += n;
            std::this_thread::sleep_for(s->pause);
        }
    } slow{pause};
    Done done;
    const int dd = zt_tdc_init_inifile(ini.c_str());
    if (dd >= 0) {
        zt_pipe_callbacks cbs{};
        cbs.priv = &slow;
        cbs.tdc_event = &Slow::tdc;
        zt_pipe_callback_params_t params{&cbs};
        zt_pipe_open2(dd, USER_CALLBACKS, &params);
        zt_tdc_set_complete_callback2(dd, &done, &Done::cb);
        zt_tdc_set_iteration_number2(dd, 2);
        int measurements = 0;
        measure_each_iteration(state, dd, done, time_ms, measurements);
        zt_tdc_deinit2(dd);
        state.counters["events_per_measurement"] =
            static_cast<double>(slow.events) / static_cast<double>(std::max(measurements, 1));
    } else {
        state.SkipWithError("no device");
    }
    std::remove(ini.c_str());
    std::remove(words.c_str());
    ::rmdir(dir);
}

}  // namespace

BENCHMARK(BM_SlowConsumerTimed)
    ->ArgNames({"ms", "us"})
    ->Args({20, 10})
    ->Args({5, 1000})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortMeasurements)
    ->ArgNames({"dpType", "class"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(6)
    ->Repetitions(20)
    ->ReportAggregatesOnly()
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LongMeasurement)
    ->ArgNames({"dpType", "class"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMeasurementText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneExposureMeasurements)->Arg(0)->Arg(90)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseExposureText);
BENCHMARK(BM_SimReplay)
    ->ArgNames({"bits", "block", "exposures"})
    ->Args({32, 512, 100})
    ->Args({64, 512, 100})
    ->Args({32, 262144, 100})
    ->Args({64, 262144, 100})
    ->Args({32, 262144, 1})
    ->Args({64, 262144, 1});
BENCHMARK_MAIN();
