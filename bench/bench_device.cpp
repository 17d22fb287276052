// The device core's data path.
//
//  - ReaderPipe: one writer thread puts 8 MiB blocks into a 128 MiB reader pipe while this
//    thread reads it in 512 KiB pieces, as the reader and the decoding thread do;
//    MemcpyBlocks copies the same bytes once with memcpy, 8 MiB at a time. The pipe's rate
//    is the real time of both threads; writer_cpu is the writer thread's own CPU time per
//    iteration (this thread's is the CPU column), for a machine shared with other work.
//  - DeviceEndToEnd: a whole device core over a FIFO stand-in that serves a word stream
//    from memory (8 MiB per read), decoded into one histogram pipe: measurements of four
//    exposures of 4 Mi words, from the start to the completion callback. Counters: words/s.
//    ScanWords beside it is a plain loop over the same words.
#include <benchmark/benchmark.h>

#include <time.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/IConfiguration.h"
#include "device/DLD.h"
#include "device/DLDCommonData.h"
#include "device/Pipe3.h"
#include "udps/BufferPipe.h"

namespace {

constexpr std::size_t kBlock = 8u << 20;
constexpr std::size_t kRead = 512u << 10;
constexpr std::size_t kPerIteration = 32 * kBlock;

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
        for (std::size_t b = 0; b < kPerIteration / kBlock; ++b) {
            std::size_t done = 0;
            while (done < kBlock) {
                done += pipe.write(block.data() + done, kBlock - done);
                if (done < kBlock) pipe.wait_for_room(10);
            }
        }
        writer_cpu = thread_cpu_seconds() - t0;
    });
    std::size_t got = 0;
    while (got < kPerIteration) {
        const int64_t n = pipe.read(dst.data(), kRead, 1000);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    writer.join();
    return writer_cpu;
}

void BM_ReaderPipe(benchmark::State& state) {
    Pipe3 pipe(128u << 20);
    std::vector<unsigned char> block(kBlock, 0xA5), dst(kRead);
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

void BM_MemcpyBlocks(benchmark::State& state) {
    std::vector<unsigned char> block(kBlock, 0xA5), dst(128u << 20, 0);
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t b = 0; b < kPerIteration / kBlock; ++b) {
            std::memcpy(dst.data() + at, block.data(), kBlock);
            at = (at + kBlock) % dst.size();
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_MemcpyBlocks)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------

constexpr unsigned kExposures = 4;
constexpr std::size_t kWordsPerExposure = 4u << 20;

// Four exposures: a begin, data words with a millisecond mark every 64 Ki words, the end.
std::vector<std::uint32_t> make_stream() {
    std::vector<std::uint32_t> w;
    w.reserve(kExposures * (kWordsPerExposure + 128));
    for (unsigned e = 0; e < kExposures; ++e) {
        w.push_back(0xFFFFFFFCu);
        for (std::size_t i = 0; i < kWordsPerExposure; ++i) {
            w.push_back(static_cast<std::uint32_t>((i * 2654435761u) & 0x0FFFFFFFu));
            if ((i & 0xFFFF) == 0xFFFF) w.push_back(0xFFFFFFFAu);
        }
        w.push_back(0xFFFFFFFFu);
    }
    return w;
}

// The FIFO stand-in: every start of reading (GPX command 4 on register 21) replays the stream
// once from memory; registers are a plain file.
class MemoryFifo final : public CFPGA {
public:
    explicit MemoryFifo(const std::vector<std::uint32_t>& words)
        : data_(reinterpret_cast<const unsigned char*>(words.data())), size_(words.size() * 4) {
        initialized = true;
    }
    bool InitFPGA(const char*) override { return true; }
    bool ResetFPGA() override { return true; }
    using CFPGA::GetRegister;
    using CFPGA::SetRegister;
    bool SetRegister(unsigned int address, Fpga_::RegData value) override {
        std::lock_guard<std::mutex> g(m_);
        regs_[address & 0xFF] = value;
        if (address == 21 && value == 4u) pos_ = 0;
        return true;
    }
    bool GetRegister(unsigned int address, Fpga_::RegData& value) override {
        std::lock_guard<std::mutex> g(m_);
        value = regs_[address & 0xFF];
        return true;
    }
    std::uint64_t GetRequiredBufferSize() override { return kBlock; }
    long ReadFromPipe(unsigned char* buffer, long length) override {
        std::size_t at, n;
        {
            std::lock_guard<std::mutex> g(m_);
            at = pos_;
            n = std::min<std::size_t>(static_cast<std::size_t>(length), size_ - pos_);
            pos_ += n;
        }
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            return 0;
        }
        std::memcpy(buffer, data_ + at, n);
        return static_cast<long>(n);
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::uint32_t regs_[256] = {};
    std::mutex m_;
};

struct NoFacade : iDLDStateControl {
    void set_state_connection_lost() override {}
};

struct Completion {
    static void cb(void* priv, int) {
        auto* c = static_cast<Completion*>(priv);
        std::lock_guard<std::mutex> g(c->m);
        ++c->done;
        c->cv.notify_all();
    }
    void wait(int n) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
};

void BM_DeviceEndToEnd(benchmark::State& state) {
    const auto words = make_stream();
    IConfiguration cfg;
    cfg.add_to_overrides("device:det_type", "TDC");
    cfg.add_to_overrides("TDC:GpxCount", "0");
    cfg.add_to_overrides("control:iterations", std::to_string(kExposures));
    DLDCommonData common;
    NoFacade facade;
    BufferPipeList pipes;
    auto fifo = std::make_shared<MemoryFifo>(words);
    CDLD dld(cfg, common, facade, pipes, 0,
             [&](int, const std::string&, const std::string&) -> std::shared_ptr<CFPGA> { return fifo; });
    zt_pipe_tdc_histo_params_t p{};
    p.bitsize = BS32;
    p.channel = 0xFFFFFFFFu;
    p.size = 4096;
    const int pipe = pipes.Add(TDC_HISTO, &p);
    Completion completion;
    dld.SetCompleteCallback(&completion, &Completion::cb);
    int measurements = 0;
    auto measure = [&] {
        dld.StartExposure(1000);
        completion.wait(++measurements);
    };
    auto take_buffers = [&] {
        for (unsigned e = 0; e < kExposures; ++e) {
            void* buf = nullptr;
            pipes.Pull(PipeDesc(pipe), &buf, 1000);
        }
    };
    // Two measurements first, so that every page of the 128 MiB reader pipe is in place, as
    // in a device that has run for a while.
    for (int warm = 0; warm < 2; ++warm) {
        measure();
        take_buffers();
    }
    for (auto _ : state) {
        measure();
        state.PauseTiming();
        take_buffers();
        state.ResumeTiming();
    }
    state.counters["words/s"] = benchmark::Counter(static_cast<double>(state.iterations() * words.size()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeviceEndToEnd)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ScanWords(benchmark::State& state) {
    const auto words = make_stream();
    for (auto _ : state) {
        std::uint64_t signs = 0;
        for (std::uint32_t w : words) signs += w >= 0xFFFFFFF0u;
        benchmark::DoNotOptimize(signs);
    }
    state.counters["words/s"] = benchmark::Counter(static_cast<double>(state.iterations() * words.size()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanWords)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
