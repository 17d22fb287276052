#pragma once
// The decoding loop of counter devices: their data words carry counts per time bin, four
// bits a bin, and every count becomes that many TDC events at the bin's time, so that the
// histogram pipes treat the device like a TDC. Word 0 of the statistics record keeps the
// exposure's total count.
//
// A template over its environment, as the built-in loop:
//   Env::Output  Alloc, PushTdcEvent, PushStatistics, Push
//   Env::Eom     eom()

#include <cstdint>
#include <cstring>
#include <functional>

#include "api/Log.h"
#include "device/DLDCommonData.h"
#include "dp/loop/DLD_dp_block.h"
#include "dp/DLD_dp_legacy.h"
#include "dp/SignReader.h"
#include "dp/Statistics.h"
#include "udps/iProcessorDataOutput.h"

namespace dp0 {

template <class Env>
class CounterLoop {
public:
    using Output = typename Env::Output;
    using Eom = typename Env::Eom;

    static constexpr std::size_t kReadBytes = 248;

    struct Refs {
        Output& out;
        Eom& eom;
        DLDCommonData& common;
        DecodeState& state;
        iLoopHost& host;
        std::function<IBytesProducer*()> input;
    };

    CounterLoop(Refs r, SmallLoopSettings s, int protocol)
        : r_(std::move(r)), set_(std::move(s)), protocol_(protocol) {}

    // The gate, for the decoding entry to carry over to the next pipeline it runs.
    dp::ExposureGate& gate() { return signs_.gate; }

    // Runs until the input reports it is closed (-10).
    void run() {
        log<Log1::Info>("data processing zero for Counter1\n");
        reader_.cursor = &signs_.gate.cursor;
        const unsigned ws = set_.stream_bits == 64 ? 8 : 4;
        const bool dump = set_.save_bulk && !set_.simulation;
        run_blocks(
            reader_, r_.input, [] { return kReadBytes; },
            [&](const unsigned char*, std::size_t n) {
                // Only a stream word cut short waits for the next read: a delivery that ends
                // with a 32-bit word (its end sign, say) is decoded whole.
                const std::size_t whole = n / ws * ws;
                if (dump) dump_bulk(set_.bulk_file, reader_.data(), whole, ws);
                process(whole / 4);
                return whole;
            },
            [&](const StreamMark& m) { take_mark(m); });
    }

    // A mark of the stream (public for the tests of the loop).
    void take_mark(const StreamMark& m) {
        dp0::take_loop_mark(
            signs_, reader_, m, set_, r_.common.statistics, [this](const StreamMark& g) { take_gate_mark(g); },
            // The counts before the stream's first exposure go into it: its buffers are taken now.
            [this] { open_without_begin(); });
    }
    void take_gate_mark(const StreamMark& m) {
        // A replay mark that finds the exposure under way joins it: its buffers and counts stay.
        signs_.gate.take_joining(
            m, [this] { begin(); },
            [this] {
                // An exposure whose begin never came ends here too, after a start also where the
                // gate waits for the stream's next begin.
                if (!signs_.gate.in_exposure()) open();
                close();
            },
            [this](const dp::EomReport& r) { r_.eom.eom(r); });
    }

private:
    // Decodes the first `slots` 32-bit slots of the current block.
    void process(std::size_t slots) {
        const bool wide = set_.stream_bits == 64;
        for (std::size_t k = 0; k < slots; ++k) slot(reader_.slot(k), wide && (k & 1), k);
    }

    // `k`: the slot's place in the block, where an end it brings closes the exposure.
    void slot(std::uint32_t w, bool high_half, std::size_t k) {
        using Read = dp::SignReader::Read;
        const bool sign = (w & 0xFFFFFFF0u) == 0xFFFFFFF0u;
        // Nearly every slot is a count: the reader's answer is known without asking.
        if (!sign && signs_.plain()) {
            if (counts()) data(w);
            return;
        }
        // Every 32-bit slot of a statistics block is a value, even 0xFFFFFFFF; in 64-bit streams
        // the high halves (the sign's own among them) are not.
        if (high_half && signs_.in_block()) return;
        const unsigned index = sign ? (w & 0xFu) : dp::SignReader::kData;
        const std::size_t bytes = word_bytes();
        const std::size_t end = (bytes == 8 ? 4 * (k & ~std::size_t{1}) : 4 * k) + bytes;
        const Read read = signs_.read(w, index, end, bytes);
        if (signs_.opens_without_begin()) open_without_begin();
        switch (read) {
        case Read::kData:
            if (counts()) data(w);
            return;
        case Read::kOpens: begin(); return;
        case Read::kEnds: close_then_open(); return;
        case Read::kEndsBefore:
            close_then_open();
            return slot(w, high_half, k);
        case Read::kSign:
            // Every other sign ends nothing; a statistics block opens no exposure (between two,
            // its values are the stream's and the end a full one supplies finds none under way).
            return;
        case Read::kJoins:
            // A begin that finds an exposure opened without one (the one a start opens for the
            // counts before the stream's first begin) takes no buffers again, but its bins count
            // from it.
            if (!bins_from_begin_) restart_bins();
            return;
        default: return;
        }
    }

    // Counts after an exposure's end, before the next begin, belong to no exposure (a start in
    // between changes nothing): the pipes have handed its buffers over. Before the stream's first
    // exposure they count into it: a start takes its buffers, and a stream without start marks
    // has the registry hold them until its begin. Asked of a word the gate counts.
    bool counts() const { return signs_.gate.in_exposure() || signs_.gate.before_first_exposure(); }

    std::size_t word_bytes() const { return set_.stream_bits == 64 ? 8 : 4; }

    void begin() {
        open();
        restart_bins();
    }

    // The begin's own steps: bins count from it, and so does the exposure's total.
    void restart_bins() {
        p_ = 0;
        stats::words(r_.common.statistics)[0] = 0;
        bins_from_begin_ = true;
    }

    void open() {
        bins_from_begin_ = false;
        r_.out.Alloc();
        r_.state.running.store(true);
        signs_.gate.exposure_opened();
    }

    void data(std::uint32_t w) {
        std::uint32_t& total = stats::words(r_.common.statistics)[0];
        if (protocol_ == 0) {
            ++p_;
            for (unsigned k = 0; w != 0; ++k, w >>= 4) emit(8 * p_ + k, w & 15u, total);
        } else {
            p_ += w >> 16;
            for (std::uint32_t v = w & 0xFFFFu, k = 0; v != 0; ++k, v >>= 4) emit(4 * p_ + k, v & 15u, total);
            ++p_;
        }
    }

    void emit(std::uint64_t time, unsigned n, std::uint32_t& total) {
        if (n == 0) return;
        ev_.time = time;
        for (unsigned j = 0; j < n; ++j) r_.out.PushTdcEvent(ev_);
        total += n;
    }

    // The stream's own end: in a stream that has shown no begin the next exposure is under way.
    void close_then_open() {
        close();
        if (signs_.opens_without_begin()) open_without_begin();
    }

    // An exposure under way from an end (or the start) of a stream without begin signs: its
    // bins count from there, and again from a begin that joins it.
    void open_without_begin() {
        open();
        p_ = 0;
        stats::words(r_.common.statistics)[0] = 0;
    }

    void close() {
        dld_common::run_eom_step(
            r_.common, set_.index,
            [&] {
                r_.state.running.store(false);
                if (set_.keep_open) r_.host.enable_stop_inputs(false);
                r_.state.events_last.store(r_.state.events_current.load());
                r_.state.events_current.store(0);
                r_.state.ended.store(true);
            },
            [&] {
                r_.out.PushStatistics(&r_.common.statistics);
                r_.out.Push();
            },
            [&] { r_.eom.eom(signs_.gate.report()); });
        signs_.gate.exposure_done();
    }

    Refs r_;
    SmallLoopSettings set_;
    int protocol_;
    BlockReader reader_;
    // Only the new end sign ends an exposure here, whatever the new-signs setting says.
    dp::SignReader signs_{dp::ExposureGate{dp::ExposureGate::Opening::kAfterEnds, set_.subdevice_mask},
                          1u << 0, true, set_.subdevice_mask};
    std::uint64_t p_ = 0;
    // The exposure under way counts its bins from a begin (a sign's or a mark's), not from
    // where it was opened.
    bool bins_from_begin_ = false;
    iProcessorDataOutput::TdcEvent ev_{};
};

}  // namespace dp0
