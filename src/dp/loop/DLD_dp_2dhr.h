#pragma once
// The decoding loop of high-resolution 2D detectors: one sub-device, small reads, every raw
// hit a TDC event and an input of the quadruple processor, whose consistent sets become DLD
// events; the exposure statistics record carries the per-channel hit counts and the DLD
// event count.
//
// A template over its environment and the stream word (64-bit or 32-bit):
//   Env::Output     Alloc, MillisecCountUp, PushTdcEvent, PushDldEvent, PushStatistics, Push
//   Env::Eom        eom()
//   Env::Processor  the quadruple processor: built from (aperture, result cache, time
//                   source), process_data(channel, time, tag), get_sum_difs(),
//                   end_of_measurement()
//   Env::Cache      the result cache the processor writes (dif1, dif2, time)

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>

#include "api/Log.h"
#include "device/DLDCommonData.h"
#include "device/Params.h"
#include "dp/loop/DLD_dp_block.h"
#include "dp/DLD_dp_legacy.h"
#include "dp/SignReader.h"
#include "dp/Statistics.h"
#include "dp/calib/Transformation.h"
#include "udps/iProcessorDataOutput.h"

namespace dp0 {

struct HrSettings {
    std::int32_t debug_level = 0;
    int time_source = 0;  // "2DDLDHR:TimeSource": 1 the fourth quadruple, else the mean
};

template <class Env, class W>
class HrLoop {
    static_assert(std::is_same_v<W, std::uint64_t> || std::is_same_v<W, std::uint32_t>, "64-bit or 32-bit words");

public:
    using Output = typename Env::Output;
    using Eom = typename Env::Eom;
    using Processor = typename Env::Processor;
    using Cache = typename Env::Cache;

    static constexpr unsigned kWord = sizeof(W);
    static constexpr W kOnes = static_cast<W>(~W{0});

    struct Refs {
        const TdcParams& tdc;
        const DldParams& dld;
        Output& out;
        Eom& eom;
        DLDCommonData& common;
        DecodeState& state;
        LegacyOutputs& legacy;
        iLoopHost& host;
        iTransformation& transform;
        std::function<IBytesProducer*()> input;
    };

    HrLoop(Refs r, SmallLoopSettings s, HrSettings h)
        : r_(std::move(r)), set_(std::move(s)), hr_(h),
          writer_(r_.legacy, r_.common, r_.state, r_.host, r_.tdc, set_.index) {
        const auto& f = r_.tdc.stream_format;
        ch_off_ = f.channel_offset;
        t_off_ = f.time_data_offset;
        sc_off_ = f.start_counter_offset;
        sc_len_ = f.start_counter_length;
        ch_mask_ = r_.tdc.stream_mask64[FF_CHANNEL];
        t_mask_ = r_.tdc.stream_mask64[FF_TIME_DATA];
        sc_mask_ = r_.tdc.stream_mask64[FF_START_COUNTER];
    }

    // The gate, for the decoding entry to carry over to the next pipeline it runs.
    dp::ExposureGate& gate() { return signs_.gate; }

    // Runs until the input reports it is closed (-10). `started` is called once the loop has
    // read the device's records, before the first read: until then the constructing thread
    // must not change them.
    void run(const std::function<void()>& started = {}) {
        log<Log1::Info>("data processing zero for 2DDLDHR\n");
        reader_.cursor = &signs_.gate.cursor;
        make_processor();
        if (started) started();
        const bool dump = set_.save_bulk && !set_.simulation;
        run_blocks(
            reader_, r_.input, [] { return BlockReader::kCapacity - kWord; },
            [&](const unsigned char* bytes, std::size_t n) {
                const std::size_t words = n / kWord;
                if (dump) dump_block(bytes, words);
                for (std::size_t k = 0; k < words; ++k) {
                    W w;
                    std::memcpy(&w, bytes + k * kWord, kWord);
                    word(w, (k + 1) * kWord);
                }
                return words * kWord;
            },
            [&](const StreamMark& m) { take_mark(m); });
    }

    // A mark of the stream (public for the tests of the loop).
    void take_mark(const StreamMark& m) {
        dp0::take_loop_mark(
            signs_, reader_, m, set_, r_.common.statistics, [this](const StreamMark& g) { take_gate_mark(g); },
            [this] { open(); });
    }
    void take_gate_mark(const StreamMark& m) {
        signs_.gate.take_joining(
            m, [this] { begin(); },
            [this] { exposure_end(true); },  // an exposure whose begin never came ends here too
            [this](const dp::EomReport& r) { r_.eom.eom(r); });
    }

private:
    static constexpr W sign(unsigned low) { return static_cast<W>(kOnes & ~W{0xF}) | W(low); }
    void make_processor() {
        proc_.reset();  // partial sets are dropped with the old processor
        proc_.emplace(r_.dld.aperture[0], cache_,
                      static_cast<typename Processor::TimeSource>(hr_.time_source == 1 ? 1 : 0));
    }

    void dump_block(const unsigned char* bytes, std::size_t words) {
        std::FILE* f = std::fopen(set_.bulk_file.c_str(), "at");
        if (!f) return;
        for (std::size_t k = 0; k < words; ++k) {
            W w;
            std::memcpy(&w, bytes + k * kWord, kWord);
            if (w == sign(3) || w == sign(14) || w == sign(15)) continue;
            if constexpr (kWord == 8)
                std::fprintf(f, "%016llX\n", static_cast<unsigned long long>(w));
            else
                std::fprintf(f, "%08X\n", static_cast<unsigned>(w));
        }
        std::fclose(f);
    }

    // `end`: the word's end in the block, where an end it brings closes the exposure.
    void word(W w, std::size_t end) {
        using Read = dp::SignReader::Read;
        const auto low = static_cast<std::uint32_t>(w);
        const bool sign = (w | W{0xF}) == kOnes;
        // Nearly every word is a hit of an exposure under way: the reader's answer is known
        // without asking.
        if (!sign && signs_.plain() && (kWord == 4 || low != 0xFFFFFFF2u)) {
            if (signs_.gate.in_exposure()) data(w);
            return;
        }
        unsigned index = dp::SignReader::kData;
        if (sign) {
            index = low & 0xFu;
        } else if constexpr (kWord == 8) {
            // The board's 64-bit sub-device sign carries its number in its own high half, so no
            // word follows it (inside a block it is a value, after a sub-device sign a number).
            if (low == 0xFFFFFFF2u && signs_.subdevice_in_sign(static_cast<std::uint32_t>(w >> 32))) return;
        }
        const Read read = signs_.read(low, index, end, kWord);
        if (signs_.opens_without_begin()) open();
        switch (read) {
        case Read::kData:
            if (signs_.gate.in_exposure()) data(w);
            return;
        case Read::kOpens: begin(); return;
        case Read::kEnds: exposure_end(); return;
        case Read::kEndsBefore:
            exposure_end();
            return word(w, end);
        case Read::kSign: sign_word(signs_.sign()); return;
        default: return;  // a begin that joins the exposure under way changes nothing
        }
    }

    // The signs that are this loop's own (begins, ends, blocks and sub-devices are the reader's).
    void sign_word(unsigned low) {
        switch (low) {
        case 0x1: ++master_rst_; break;
        case 0x4: snapshot_ = high_; break;
        case 0x5: ++high_; break;
        case 0xA: r_.out.MillisecCountUp(true); break;
        case 0xE:
            if (writer_.buffer_full() && set_.index == 0 && !r_.state.ended.load(std::memory_order_relaxed))
                r_.host.signal_buffer_full();
            break;
        default: break;  // 0x...FF ends nothing, whatever the new-signs setting says
        }
    }

    void begin() {
        open();
        std::uint32_t* rec = stats::words(r_.common.statistics);
        for (unsigned k = 0; k < 16; ++k) rec[k] = 0;
        rec[128] = rec[132] = rec[136] = 0;
        high_ = snapshot_ = 0;
    }

    void open() {
        r_.out.Alloc();
        r_.state.running.store(true);
        r_.state.events_current.store(0, std::memory_order_relaxed);
        signs_.gate.exposure_opened();
    }

    // Inlined at both of its places: it is the per-word path.
    [[gnu::always_inline]] inline void data(W w) {
        const std::uint64_t v = w;
        const auto c = static_cast<std::uint32_t>(field(v, ch_off_, ch_mask_));
        const std::uint64_t t = field(v, t_off_, t_mask_);
        std::uint64_t s = field(v, sc_off_, sc_mask_);
        std::uint32_t* rec = stats::words(r_.common.statistics);
        ++rec[c % 16];
        if (sc_len_ > 0 && sc_len_ < 64) {
            const bool upper = (s >> (sc_len_ - 1)) & 1u;
            s += (upper ? snapshot_ : high_) << sc_len_;
        }
        tdc_.channel = c;
        tdc_.start_counter = s;
        tdc_.time = t;
        tdc_.master_rst_counter = master_rst_;
        r_.out.PushTdcEvent(tdc_);
        if (!proc_->process_data(c, t, s)) return;

        int x = cache_.dif1, y = cache_.dif2;
        r_.transform.apply(r_.dld, x, y, false, iTransformation::Q0);
        const auto& ap = r_.dld.aperture[0];
        // Formed in 64 bits and wrapped to the record's width, so that no value the
        // transformation hands back overflows.
        dld_.x = static_cast<std::int32_t>(std::int64_t{x} - ap.dif1_min + r_.dld.shift_x + r_.dld.offset_x);
        dld_.y = static_cast<std::int32_t>(std::int64_t{y} - ap.dif2_min + r_.dld.shift_y + r_.dld.offset_y);
        std::uint64_t time = cache_.time - 4 * static_cast<std::int64_t>(r_.dld.iTimeOffset);
        if (r_.dld.uiModulo != 0) time = ((time << 5) % r_.dld.uiModulo) >> 5;
        if (hr_.debug_level == 5) {
            const auto sums = proc_->get_sum_difs();
            for (std::size_t i = 0; i < sums.size(); ++i) {
                const std::int64_t at = 2000 + 500 * static_cast<std::int64_t>(i) + sums[i];
                dld_.time = static_cast<std::uint64_t>(std::max<std::int64_t>(0, at));
                r_.out.PushDldEvent(dld_);
            }
        } else {
            dld_.time = time;
            r_.out.PushDldEvent(dld_);
        }
        ++rec[136];
    }

    static std::uint64_t field(std::uint64_t w, unsigned off, std::uint64_t mask) {
        return off < 64 ? (w >> off) & mask : 0;
    }

    // The exposure under way ends; `forced` (a mark's end) ends one whose begin never came too,
    // after a start also where the gate waits for the stream's next begin.
    void exposure_end(bool forced = false) {
        proc_->end_of_measurement();
        make_processor();
        if (!signs_.gate.in_exposure()) {
            if (!forced) return;
            open();
        }
        r_.state.running.store(false);
        if (set_.keep_open) r_.host.enable_stop_inputs(false);
        std::uint32_t* rec = stats::words(r_.common.statistics);
        dld_common::run_eom_step(
            r_.common, set_.index,
            [&] {
                r_.state.events_last.store(r_.state.events_current.load());
                r_.state.events_current.store(0);
                r_.state.ended.store(true);
                rec[128] = rec[132] = rec[136];
            },
            [&] {
                r_.out.PushStatistics(&r_.common.statistics);
                r_.out.Push();
            },
            [&] { r_.eom.eom(signs_.gate.report()); });
        signs_.gate.exposure_done();
        if (!forced && signs_.opens_without_begin()) open();
    }

    Refs r_;
    SmallLoopSettings set_;
    HrSettings hr_;
    LegacyWriter writer_;
    BlockReader reader_;
    Cache cache_{};
    std::optional<Processor> proc_;
    unsigned ch_off_, t_off_, sc_off_, sc_len_;
    std::uint64_t ch_mask_, t_mask_, sc_mask_;
    // Only 0x...F0 ends an exposure; a 64-bit block word carries two values.
    dp::SignReader signs_{dp::ExposureGate{dp::ExposureGate::Opening::kAfterEnds, set_.subdevice_mask},
                          1u << 0, true, set_.subdevice_mask, kWord == 8 ? 2u : 1u};
    std::uint32_t master_rst_ = 0;
    std::uint64_t high_ = 0, snapshot_ = 0;
    iProcessorDataOutput::TdcEvent tdc_{};
    iProcessorDataOutput::DldEvent dld_{};
};

}  // namespace dp0
