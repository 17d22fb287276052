// The device core's data path end to end (the reader pipe alone: bench_bytepipe).
//
//  - DeviceEndToEnd: a whole device core over a FIFO stand-in that serves a word stream
//    from memory (8 MiB per read), decoded into one histogram pipe: measurements of four
//    exposures of 4 Mi words, from the start to the completion callback. Counters: words/s.
//    ScanWords beside it is a plain loop over the same words.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/IConfiguration.h"
#include "device/DLD.h"
#include "device/DLDCommonData.h"
#include "udps/BufferPipe.h"

namespace {

constexpr std::size_t kBlock = 8u << 20;  // the FIFO stand-in's read size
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
