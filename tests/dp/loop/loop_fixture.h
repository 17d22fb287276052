#pragma once
// Test doubles around the built-in decoding loop: a scripted reader, a recording output,
// a fake control thread, a fake device-core host and a data-word stage that records words.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "device/DLDCommonData.h"
#include "dp/DLD_dp_legacy.h"
#include "dp/loop/DLD_dp_loop.h"
#include "device/Params.h"
#include "streams/Pipe.h"
#include "udps/iProcessorDataOutput.h"
#include "support/stream_gen.h"

namespace dptest {

using CallLog = std::vector<std::string>;

inline std::string hex(std::uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(v));
    return b;
}

// Delivers the given chunks, one per read, then answers -10 (closed).
class ScriptedProducer final : public IBytesProducer {
public:
    std::deque<std::vector<unsigned char>> chunks;
    std::vector<std::size_t> capacities;  // capacity asked for by each read
    // Marks of the stream, each after the given number of chunks has been read whole.
    std::deque<std::pair<std::size_t, StreamMark>> marks;
    std::size_t chunks_read = 0;
    size_t get_load() override { return chunks.empty() ? 0 : chunks.front().size(); }
    int64_t read(unsigned char* dst, size_t len, uint32_t) override {
        capacities.push_back(len);
        if (chunks.empty()) return -10;
        auto& c = chunks.front();
        const std::size_t n = std::min(len, c.size());
        std::copy(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n), dst);
        c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
        if (c.empty()) {
            chunks.pop_front();
            ++chunks_read;
        }
        return static_cast<int64_t>(n);
    }
    bool take_mark(StreamMark& m) override {
        if (marks.empty() || marks.front().first > chunks_read) return false;
        m = marks.front().second;
        marks.pop_front();
        return true;
    }
    // Splits `bytes` into reads of the given sizes (the last size repeats).
    void script(const std::vector<unsigned char>& bytes, std::vector<std::size_t> sizes) {
        std::size_t pos = 0, k = 0;
        while (pos < bytes.size()) {
            const std::size_t n = std::min(sizes[std::min(k, sizes.size() - 1)], bytes.size() - pos);
            chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
            pos += n;
            ++k;
        }
    }
};

class RecordingOutput : public iProcessorDataOutput {
public:
    explicit RecordingOutput(CallLog& log) : log_(log) {}
    std::vector<statistics_t> statistics;
    std::vector<DldPixel> pixels;
    std::vector<std::pair<int, unsigned>> sums;
    std::vector<TdcEvent> tdc_events;
    std::vector<DldEvent> dld_events;
    int flim_eol = 0;
    int flim_empty16 = 0;
    int flim_corrections = 0;

    void usedMemKb(unsigned) override {}
    void PushStatistics(statistics_t* s) override {
        statistics.push_back(*s);
        log_.push_back("PushStatistics");
    }
    void PushStatistics(zt_tdc_channel_statistics_t*, int) override {}
    void PushStatistics(zt_dld_device_statistics_t*, int) override {}
    void Push() override { log_.push_back("Push"); }
    void PushDldPixel(const DldPixel& p) override { pixels.push_back(p); }
    void FlimCalibrate(int, int, unsigned) override {}
    void FlimCorrect(int, int, double) override { ++flim_corrections; }
    int Alloc() override {
        log_.push_back("Alloc");
        return 0;
    }
    void PushDldSum(int c, unsigned v) override { sums.emplace_back(c, v); }
    void MillisecCountUp(bool hand_over) override { log_.push_back(hand_over ? "ms" : "ms(sub)"); }
    void setCurrentTimeStamp(unsigned long long) override {}
    void PushDldEvent(const DldEvent& e) override { dld_events.push_back(e); }
    void PushTdcEvent(const TdcEvent& e) override { tdc_events.push_back(e); }
    void set_failure_state() override { log_.push_back("failure"); }
    void FlimPushEOL() override { ++flim_eol; }
    void FlimPushEmptyPixels16() override { ++flim_empty16; }
    void PushCamFrame(udps::CamFrameEvent) override {}
    void PushCamBlobs(udps::CamBlobs, unsigned) override {}

private:
    CallLog& log_;
};

struct FakeEom {
    CallLog* log = nullptr;
    std::atomic<int> count{0};
    std::function<void()> on_eom;  // runs inside the call, e.g. to look at the locks held
    void eom(const dp::EomReport&) {
        ++count;
        if (log) log->push_back("eom");
        if (on_eom) on_eom();
    }
};

class FakeHost final : public dp0::iLoopHost {
public:
    int master_rst_checks = 0;
    int buffer_full_signals = 0;
    int interrupts = 0;
    std::vector<bool> stop_inputs;
    bool zero_request = false;
    CallLog* log = nullptr;  // when set, the zero-request checks are logged as "check"
    void check_master_rst_zero_request(void* counters, std::size_t bytes) override {
        ++master_rst_checks;
        if (log) log->push_back("check");
        if (zero_request) {
            std::memset(counters, 0, bytes);
            zero_request = false;
        }
    }
    void enable_stop_inputs(bool e) override { stop_inputs.push_back(e); }
    void signal_buffer_full() override { ++buffer_full_signals; }
    void interrupt_buffer_full() override { ++interrupts; }
};

// Records every data word with the sub-device it belongs to.
struct RecordingDataWords : dp0::NoDataWords {
    CallLog* log = nullptr;
    template <class L> void time_word(L& l, std::uint64_t w) {
        if (log) log->push_back("t" + std::to_string(l.subdevice) + ":" + hex(w));
    }
    template <class L> void dif_word(L& l, std::uint64_t w) {
        if (log) log->push_back("d" + std::to_string(l.subdevice) + ":" + hex(w));
    }
};

struct TestEnv {
    using Output = iProcessorDataOutput;
    using Eom = FakeEom;
    using DataWords = RecordingDataWords;
    using Pixel = iProcessorDataOutput::DldPixel;
};

using Loop = dp0::BuiltinLoop<TestEnv>;

// Sets a word layout with its masks (length 0: field absent).
inline void set_layout(zt_tdc_format& f, std::uint64_t* m64, std::uint32_t* m32, unsigned bits,
                       unsigned time_off, unsigned time_len, unsigned ch_off, unsigned ch_len) {
    f = {};
    f.total_bits_length = static_cast<std::uint8_t>(bits);
    f.time_data_offset = static_cast<std::uint8_t>(time_off);
    f.time_data_length = static_cast<std::uint8_t>(time_len);
    f.channel_offset = static_cast<std::uint8_t>(ch_off);
    f.channel_length = static_cast<std::uint8_t>(ch_len);
    auto mask = [](unsigned len) { return len >= 64 ? ~0ull : (1ull << len) - 1; };
    for (int k = 0; k < FF_COUNT; ++k) m64[k] = 0, m32[k] = 0;
    m64[FF_TIME_DATA] = mask(time_len);
    m64[FF_CHANNEL] = mask(ch_len);
    m32[FF_TIME_DATA] = static_cast<std::uint32_t>(mask(time_len));
    m32[FF_CHANNEL] = static_cast<std::uint32_t>(mask(ch_len));
}

// The output object a rig owns: a recording output over the rig's log, or any other output
// made without arguments (the pipe registry).
template <class O>
O make_output(CallLog& log) {
    if constexpr (std::is_constructible_v<O, CallLog&>)
        return O(log);
    else
        return O();
}

// Everything one loop needs, wired together. Env chooses the output and data-word stage
// types, OutputObject the output the rig owns.
template <class Env, class OutputObject = RecordingOutput>
struct BasicLoopRig {
    using LoopType = dp0::BuiltinLoop<Env>;
    CallLog log;
    TdcParams tdc;
    DevParams dev;
    DldParams dld;
    FlimParams flim;
    OutputObject out = make_output<OutputObject>(log);
    FakeEom eom;
    DLDCommonData* common;
    dp0::DecodeState state;
    dp0::LegacyOutputs legacy;
    FakeHost host;
    ScriptedProducer reader;
    dp0::LoopSettings settings;
    // The data-word stage of each make().
    std::function<typename Env::DataWords()> words;
    std::unique_ptr<LoopType> loop;

    explicit BasicLoopRig(DLDCommonData& c, unsigned bits = 32, bool new_signs = false) : common(&c) {
        eom.log = &log;
        // Time-word stream: time in bits 0-26, channel in bits 27-31 (32-bit) or 32-39.
        set_layout(tdc.stream_format, tdc.stream_mask64, tdc.stream_mask32, bits, 0, 27, bits == 64 ? 32 : 27,
                   bits == 64 ? 8 : 5);
        set_layout(tdc.output_format, tdc.output_mask64, tdc.output_mask32, 32, 0, 27, 27, 5);
        tdc.new_signs = new_signs;
        tdc.exposure_end_sign = dp::exposure_end_sign(new_signs);
        if constexpr (std::is_same_v<typename Env::DataWords, RecordingDataWords>) {
            words = [this] {
                RecordingDataWords dw;
                dw.log = &log;
                return dw;
            };
        } else {
            words = [] { return typename Env::DataWords{}; };
        }
    }
    void use_dif_words() {
        tdc.stream_format.time_data_length = 0;
        tdc.stream_mask64[FF_TIME_DATA] = 0;
        tdc.stream_mask32[FF_TIME_DATA] = 0;
    }
    LoopType& make() {
        loop = std::make_unique<LoopType>(
            typename LoopType::Refs{tdc, dev, dld, flim, out, eom, *common, state, legacy, host,
                                    [this]() -> IBytesProducer* { return &reader; }},
            settings, words());
        return *loop;
    }
    void run(const streamgen::StreamBuilder& s, std::vector<std::size_t> sizes = {1u << 20}) {
        reader.script(s.bytes(), std::move(sizes));
        make().run();
    }
    // The calls without the data words.
    CallLog calls() const {
        CallLog r;
        for (auto& c : log)
            if (c[0] != 't' && c[0] != 'd') r.push_back(c);
        return r;
    }
    CallLog data_words() const {
        CallLog r;
        for (auto& c : log)
            if (c[0] == 't' || c[0] == 'd') r.push_back(c);
        return r;
    }
};

using LoopRig = BasicLoopRig<TestEnv>;

}  // namespace dptest
