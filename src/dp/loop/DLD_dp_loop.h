#pragma once
// "Data processing zero": the built-in decoding loop. It reads the raw FPGA word stream in
// large blocks, classifies every 32-bit slot, keeps the exposure state of up to 16 stream
// sub-devices and drives the pipe registry, the legacy outputs and the control thread.
//
// The loop is a template over its environment so that the device core instantiates it
// with the real output and control-thread interfaces and tests with recording fakes:
//   Env::Output     Alloc, Push, PushStatistics, MillisecCountUp, setCurrentTimeStamp,
//                   PushDldPixel, PushDldSum and the record type Env::Pixel
//   Env::Eom        eom()
//   Env::DataWords  the data-word stage (time and dif words, FLIM scanner words, the DLD
//                   processors); see NoDataWords for the hooks it provides.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/DLDCommonData.h"
#include "dp/DLD_dp_channels.h"
#include "dp/DLD_dp_legacy.h"
#include "device/Params.h"
#include "streams/Pipe.h"
#include "dp/Statistics.h"
#include "common/SysUtil.h"
#include "dp/ControlSigns.h"
#include "api/Log.h"
#include "dp/SubdeviceEnds.h"
#include "dp/DecodingDescription.h"
#include "dp/EndRule.h"
#include "dp/ExposureGate.h"
#include "dp/FollowingWords.h"
#include "dp/SignReader.h"

namespace dp0 {

// Settings the loop takes once at start; the records are read live by reference.
struct LoopSettings {
    unsigned index = 0;              // the device core's index (0: master)
    std::int32_t debug_level = 0;
    bool save_bulk = false;
    bool simulation = false;
    bool keep_open = false;
    std::string bulk_file = "bulk.txt";
    std::uint32_t subdevice_mask = 1;
    std::string channel_file;        // "TDC:channelfile"
    std::string bridge_channel_file; // "TDC:bridgechannelfile"
    bool print_channels = false;     // "TDC:printchannels"
    bool extended_time_range = false; // "TDC:ExtendedTimeRange"
};

// The data-word stage of a loop that has none: every hook does nothing. The data-word
// stage of the device types replaces it; each hook is called with the loop.
struct NoDataWords {
    template <class L> void start(L&) {}
    // A data word of a time-word or dif-word stream (the low 32 bits, or the whole
    // 64-bit word). In extended time range the frame has already sorted time words.
    template <class L> void time_word(L&, std::uint64_t) {}
    template <class L> void dif_word(L&, std::uint64_t) {}
    // Runs of data words from slot i up to the next sign or `end` (the slots the block
    // processes), handed over in one call when the frame is in no block mode; answers the slot
    // after the last word decoded. A stage that decodes word by word answers i.
    template <class L> std::size_t time_run(L&, std::size_t i, std::size_t) { return i; }
    template <class L> std::size_t dif_run(L&, std::size_t i, std::size_t) { return i; }
    // A FLIM mark's duration word in a phase that takes signs (`high`: the high part, which
    // comes first where a mark carries two). Which words are durations the loop says.
    template <class L> void flim_duration_word(L&, std::uint32_t, bool /*high*/) {}
    template <class L> void flim_scanner_sign(L&, std::uint32_t) {}
    template <class L> void flim_pixel_overflow(L&) {}
    template <class L> void flim_prepare(L&, unsigned /*subdevice*/) {}
    template <class L> void flim_reset(L&) {}
    // The settings an application may change between exposures (modulo, binning), taken
    // wherever an exposure opens without a begin sign; exposure_begin_device takes them too.
    template <class L> void take_settings(L&) {}
    // Exposure boundaries: time-tag (and sum wrap) tracking; the current sub-device's partial
    // sets at its own begin, end and empty word (drop_partial); where the stream's exposure
    // begins and ends (a mark's end too), the state no sub-device owns and every sub-device's
    // partial sets (exposure_bound).
    template <class L> void exposure_begin_device(L&, bool /*dif_words*/) {}
    template <class L> void exposure_bound(L&) {}
    template <class L> void drop_partial(L&) {}
    template <class L> void push_pair_diagnostics(L&, bool /*dif_words*/) {}
    // After every handler: the pending event, if any, goes out.
    template <class L> void flush_pending(L&) {}
    // Whether the device measures FLIM pixel durations from the words after its marks: the
    // marks then take them whole, and 0xFFFFFFF6 carries no pulse identifier.
    template <class L> bool flim_duration_flag(L&) { return false; }
};

// Whether a loop environment (or a loop) asks for the 2D detector frame (T::kDld2D): no RAM
// blocks, no pulse-identifier words after 0xFFFFFFF6, and 0xFFFFFFF6 to 0xFFFFFFF9 decoded as
// data words. Types that do not say are in the built-in frame.
template <class T>
constexpr bool dld2d_frame() {
    if constexpr (requires { T::kDld2D; })
        return T::kDld2D;
    else
        return false;
}

template <class Env>
class BuiltinLoop {
public:
    static constexpr bool kDld2D = dld2d_frame<Env>();
    using Output = typename Env::Output;
    using Eom = typename Env::Eom;
    using DataWords = typename Env::DataWords;
    using Pixel = typename Env::Pixel;

    static constexpr std::size_t kBufferBytes = 0x80000;  // 512 KiB
    static constexpr std::size_t kSlots = kBufferBytes / 4;
    static constexpr unsigned kMaxSub = 16;
    static constexpr std::uint32_t kReadTimeoutMs = 2147483647u;

    struct Refs {
        const TdcParams& tdc;
        const DevParams& dev;
        const DldParams& dld;
        FlimParams& flim;
        Output& out;
        Eom& eom;
        DLDCommonData& common;
        DecodeState& state;
        LegacyOutputs& legacy;
        iLoopHost& host;
        // The decoding input; asked again before every read, since the device core switches
        // it to a closed source at a connection loss and at teardown.
        std::function<IBytesProducer*()> input;
    };

    BuiltinLoop(Refs r, LoopSettings s, DataWords data = DataWords{})
        : r_(std::move(r)), set_(std::move(s)), data_(std::move(data)),
          writer_(r_.legacy, r_.common, r_.state, r_.host, r_.tdc, set_.index),
          buf_(new std::uint32_t[kSlots]), gate_(dp::ExposureGate::Opening::kAfterEnds, set_.subdevice_mask) {
        gate_.signs_delivered_again();
    }

    // Runs until the input reports it is closed (-10). `started` is called once the loop has
    // read the device's records, before the first read: until then the constructing thread
    // must not change them.
    void run(const std::function<void()>& started = {}) {
        start();
        if (started) started();
        for (;;) {
            IBytesProducer* in = r_.input();
            if (!in) return;
            auto* bytes = reinterpret_cast<unsigned char*>(buf_.get());
            const std::int64_t got = in->read(bytes + carried_, kBufferBytes - carried_, kReadTimeoutMs);
            if (got == -10) return;
            if (got == -17) continue;
            if (got < 0) {
                // A failed source answers at once; do not spin on it until it is closed.
                sleep_ms(1);
                continue;
            }
            gate_.cursor.read += static_cast<std::uint64_t>(got);
            if (got > 0) gate_.cursor.dropped = 0;
            process_block(carried_ + static_cast<std::size_t>(got));
            StreamMark m;
            while (in->take_mark(m)) take_mark(m);
        }
    }

    // A mark of the stream, after every word before it: the words still held back are decoded
    // first, a word cut short and the state of a sign, RAM block or mark whose words never came
    // are dropped. The place in a statistics block is the stream's and stays (the gate keeps
    // it). Public for the tests of the block cycle.
    void take_mark(const StreamMark& m) {
        // A mark the gate ignores (the board's timer where the stream brings its own ends) cuts
        // nothing: nothing held back is decoded early or dropped for it (the sign reader's
        // rule, dp::SignReader::at_mark).
        if (gate_.abandons(m)) due_.clear();
        if (gate_.ignores(m)) return take_gate_mark(m);
        flushing_ = true;
        process_block(carried_);
        flushing_ = false;
        // What the flush left undecoded and a sub-device sign whose number never came are the
        // last bytes read; the board delivers them again after a close at this mark or at one
        // that follows it before the next read.
        gate_.cursor.dropped += carried_ + (subdevice_follows ? subdevice_sign_bytes_ : 0);
        counting_.at_mark(m);
        carried_ = 0;
        drop_partial_state();
        if (m.kind == StreamMark::kStart) {
            // The settings change only between measurements.
            grammar_ = grammar_now();
            begun_mask = ended_mask = 0;
            std::memset(stat_words, 0, sizeof stat_words);
            if (set_.index == 0) std::memset(&r_.common.statistics, 0, sizeof r_.common.statistics);
        }
        take_gate_mark(m);
        if (m.kind == StreamMark::kStart) open_without_begin();
    }
    void take_gate_mark(const StreamMark& m) {
        gate_.take(m, [this] { begin_without_sign(); }, [this] { exposure_end(true); },
                   [this](const dp::EomReport& r) { r_.eom.eom(r); });
    }

    // Processes `total` bytes at the start of the buffer and moves the unprocessed tail to
    // the front. Public for the tests of the block cycle.
    void process_block(std::size_t total) {
        const std::size_t ws = wide_stream() ? 8 : 4;
        const std::size_t max_window = (kBufferBytes / 2) / 8;
        const std::size_t window =
            std::min<std::size_t>(static_cast<std::size_t>(std::max(r_.tdc.sort_window, 0)), max_window);
        std::size_t carry = total % ws + (flushing_ ? 0 : 8 * window);
        if (carry > total) carry = total;
        std::size_t processed = total - carry;
        std::size_t slots = processed / 4;
        block_slots_ = total / 4;
        block_bytes_ = total;
        gate_.cursor.next_block(total);

        std::size_t dump_end = 0;
        if (set_.debug_level != 0 && set_.save_bulk && !set_.simulation) dump_end = dump(processed);

        const bool tw = time_words();
        const bool sorting = tw && set_.extended_time_range && r_.tdc.sort_window > 0;
        std::size_t i = 0;
        while (i < slots) {
            // A run of data words in the plain state goes to the data-word stage in one call,
            // which decodes it with the per-block constants and the device-type choice hoisted.
            if (!sorting && plain_state(tw)) {
                std::size_t j = tw ? data_.time_run(*this, i, slots) : data_.dif_run(*this, i, slots);
                if (j == i) j = wide_stream() ? word_run<true>(i, slots, tw) : word_run<false>(i, slots, tw);
                if (j != i) {
                    i = j;
                    continue;
                }
            }
            const unsigned step = classify(i, slots);
            if (step == 0) continue;  // the slot was replaced and is examined again
            if (step == kNeedMore) break;
            i += step;
            if (pending_skip_len_) {
                if (i == pending_skip_at_) i += pending_skip_len_;
                if (i >= pending_skip_at_) pending_skip_len_ = 0;
            }
        }
        pending_skip_len_ = 0;
        // A 64-bit word that the slot stepping cut at the block's end is carried.
        std::size_t used = std::min(i, slots) * 4;
        // FLIM counting streams: four half-word marks at the end of the data say the stream
        // moved by half a word; the next block starts two bytes earlier.
        if (realign_ && used >= 2) used -= 2;
        realign_ = false;
        const std::size_t rest = total - used;
        dumped_ahead_ = dump_end > used ? dump_end - used : 0;
        auto* bytes = reinterpret_cast<unsigned char*>(buf_.get());
        if (rest && used) std::memmove(bytes, bytes + used, rest);
        carried_ = rest;
    }

    // ---- state shared with the data-word stage ----
    // The block's 32-bit slots (a 64-bit word: low half first).
    const std::uint32_t* slots() const { return buf_.get(); }
    const Refs& refs() const { return r_; }
    Refs& refs() { return r_; }
    const LoopSettings& settings() const { return set_; }
    LegacyWriter& writer() { return writer_; }
    DataWords& data() { return data_; }
    bool wide_stream() const { return r_.tdc.stream_format.total_bits_length == 64; }
    bool time_words() const { return r_.tdc.stream_format.time_data_length != 0; }
    bool is_flim() const { return r_.dev.device_type == DEVTYPE_FLIM; }
    std::uint32_t eom_sign() const { return r_.tdc.exposure_end_sign; }
    // A word that ends an exposure: 0xFFFFFFF0 always, 0xFFFFFFFF without new signs.
    bool ends_exposure(std::uint32_t w) const {
        dp::EndRule rule;
        rule.new_signs = r_.tdc.new_signs;
        return dp::ends_exposure_word(rule, w);
    }

    unsigned subdevice = 0;
    bool subdevice_follows = false;
    std::uint32_t master_rst[kMaxSub] = {};
    std::uint64_t sc_high[kMaxSub] = {};
    std::uint64_t sc_snapshot[kMaxSub] = {};
    std::uint64_t sc_wraps[kMaxSub][2] = {};  // wraps A and B of an 8-bit start counter
    std::uint64_t start_counter = 0;       // current start counter
    std::uint64_t start_counter_prev = 0;  // previous value of the wrap tracking
    std::uint32_t last_channel = 0;
    std::uint64_t last_event_time = 0;
    std::uint32_t begun_mask = 0;
    std::uint32_t ended_mask = 0;
    std::uint32_t stat_words[stats::kStatBlockWords] = {};
    bool stat_fresh = false;  // a block arrived since the last sub-device end
    std::uint64_t extra_value = 0;  // the last pulse identifier
    unsigned long long last_word = 0;     // the word last pushed by the separator/statistics steps
    std::vector<std::uint32_t> channel_map;
    std::vector<std::uint32_t> bridge_flags;

    // Channel map entry of input channel c; past the table the channel stands for itself.
    std::uint32_t channel_of(std::size_t c) const {
        return c < channel_map.size() ? channel_map[c] : static_cast<std::uint32_t>(c);
    }

    // The end of measurement of a completed exposure (the rendezvous and the master's work);
    // `notify` tells the control thread.
    void end_of_measurement(bool notify);
    const dp::ExposureGate& gate() const { return gate_; }
    dp::ExposureGate& gate() { return gate_; }

private:
    static constexpr unsigned kNeedMore = ~0u;

    // No block, pending sub-device number, words a sign takes whole or word skip: a data word
    // here is decoded as a data word and nothing else.
    bool plain_state(bool tw) {
        if (!gate_.counts_data()) return false;
        if (subdevice_follows || !due_.quiet() || gate_.stat_block.inside || pending_skip_len_) return false;
        return tw || !is_flim();
    }

    void start();
    // A run of data words in the plain state for a stage that takes them one by one: each as
    // classify decodes it, without the tests of the states a data word cannot enter; answers the
    // slot after the run (i when slot i is no data word here).
    template <bool Wide>
    std::size_t word_run(std::size_t i, std::size_t slots, bool tw) {
        if (Wide && (i & 1)) return i;  // a word was cut short: classify reads the halves
        return tw ? word_run<Wide, true>(i, slots) : word_run<Wide, false>(i, slots);
    }
    template <bool Wide, bool Tw>
    std::size_t word_run(std::size_t i, std::size_t slots) {
        constexpr std::size_t step = Wide ? 2 : 1;
        while (i + step <= slots) {
            const std::uint32_t lo = buf_[i];
            // A sign as slot_kind reads it: in 64-bit streams the whole word, or the sub-device sign.
            if (sign_word(lo) && (!Wide || lo == 0xFFFFFFF2u || buf_[i + 1] == 0xFFFFFFFFu)) break;
            const std::uint64_t word = Wide ? word64(i) : lo;
            if constexpr (Tw)
                data_.time_word(*this, word);
            else
                data_.dif_word(*this, word);
            data_.flush_pending(*this);
            i += step;
        }
        return i;
    }
    unsigned classify(std::size_t i, std::size_t slots);
    unsigned time_word_sign(std::size_t i, std::size_t slots, std::uint32_t w);
    unsigned dif_word_sign(std::size_t i, std::size_t slots, std::uint32_t w);
    // `sign`: the stream's own begin sign (not a mark's).
    void exposure_begin(std::size_t i, bool sign = true);
    // The pipes take their buffers for a new exposure; the master-reset request is checked
    // after that with time words and before it without, as the two word kinds always did.
    void take_fresh_buffers(bool tw) {
        if (tw) {
            r_.out.Alloc();
            r_.host.check_master_rst_zero_request(master_rst, sizeof master_rst);
        } else {
            r_.host.check_master_rst_zero_request(master_rst, sizeof master_rst);
            r_.out.Alloc();
        }
    }
    // `forced`: the exposure ends here whichever of its sub-devices ended (a mark).
    void exposure_end(bool forced = false);
    // A slot while the gate is not open: only what finds the next begin is read.
    unsigned gated_slot(std::size_t i, std::size_t slots);
    // A slot of the words a sign takes whole, or the word after a RAM block.
    unsigned due_slot(std::size_t i, std::size_t slots);
    // After sign `w` (its low half), in a phase that takes signs or not (`kept`): the words it
    // takes whole are due.
    void arm_due(std::uint32_t w, bool kept) {
        const unsigned index = dp::sign_index(w);
        if (grammar_.slots[index] == 0) return;
        due_.arm(grammar_, index);
        due_kept_ = kept;
    }
    // Which signs take words whole, as the device is set up now: the rule the simulated board
    // reads its recording by too (dp::word_grammar_of).
    dp::WordGrammar grammar_now() const {
        const dp::Pipeline self = kDld2D ? dp::Pipeline::kBuiltin2D : dp::Pipeline::kBuiltin;
        return dp::word_grammar_of(
            dp::describe_decoding(self, read_published(r_.dev.device_type), r_.tdc, r_.flim, set_.subdevice_mask));
    }
    void begin_without_sign();
    // In a stream that has shown no begin sign an exposure is always under way: from the start
    // and from each end on, the pipes hold its buffers, so none of its events comes before
    // them. A begin sign then joins that exposure; it takes no buffers again.
    void open_without_begin();
    bool buffers_without_begin_ = false;
    void drop_partial_state();
    // A value of the statistics block the stream is in. The rest of a block a measurement was
    // cut in belongs to the stream's exposure, not to the next measurement's statistics.
    void stat_value(std::uint32_t w) {
        dp::StatBlockPlace& block = gate_.stat_block;
        if (gate_.open()) stat_words[block.values] = w;
        ++block.values;
    }
    void millisecond();
    unsigned acquisition_check(std::size_t i);
    unsigned counting_slot(std::size_t i, std::uint32_t w);
    void end_counting_exposure();
    bool stale_words_after_begin(std::size_t i, std::size_t slots);
    void master_reset();
    void ram_pixel(std::uint32_t w, unsigned k);
    void broken_ram_block();
    void end_exposure_here();
    void master_work();
    void sort_ahead(std::size_t i);
    std::size_t dump(std::size_t processed);

    // A control sign of this frame (the 2D frame decodes 0xFFFFFFF6 to 0xFFFFFFF9 as data).
    static constexpr bool sign_word(std::uint32_t w) {
        return dp::is_control_sign(w) && !(kDld2D && w >= 0xFFFFFFF6u && w <= 0xFFFFFFF9u);
    }
    // Numbers from 16 up stand for sub-device 0.
    static unsigned subdevice_number(std::uint32_t n) { return n < kMaxSub ? n : 0; }

    // What a slot outside every block is. In 64-bit streams a word is a sign only when all its
    // 64 bits say so, like the configurable pipeline reads it, so a hit whose low half has a
    // sign's form (channel 15 in the top time bins) stays a hit. The one exception is the
    // board's sub-device sign, 0xFFFFFFF2 with the number in the high half: a hit whose low
    // half is 0xFFFFFFF2 cannot be told from it and is read as that sign in both pipelines,
    // as is a hit whose high half is all ones and whose low half has a sign's form. A sign
    // takes both halves of its word, so slots of odd index are high halves only when a word
    // was cut short.
    enum class Slot { Data, Sign, SubdeviceSign, NeedMore };
    Slot slot_kind(std::size_t i, std::size_t slots) const {
        const std::uint32_t w = buf_[i];
        if (!sign_word(w)) return Slot::Data;
        if (!wide_stream() || (i & 1)) return w == 0xFFFFFFF2u ? Slot::SubdeviceSign : Slot::Sign;
        if (i + 1 >= slots) return Slot::NeedMore;
        if (w == 0xFFFFFFF2u) return Slot::SubdeviceSign;
        return buf_[i + 1] == 0xFFFFFFFFu ? Slot::Sign : Slot::Data;
    }
    // A word's low half read as a sign in the same way, for the look-ahead of the begin and
    // of the time sorting, which may reach the carried slots.
    bool sign_ahead(std::size_t p) const {
        const std::uint32_t w = buf_[p];
        if (!sign_word(w)) return false;
        if (!wide_stream() || w == 0xFFFFFFF2u || p + 1 >= block_slots_) return true;
        return buf_[p + 1] == 0xFFFFFFFFu;
    }
    // 0xFFFFFFF2: the next word is the sub-device number. The board's 64-bit form carries the
    // number in its own high half; the full-width sign is followed by a number word.
    unsigned subdevice_sign(std::size_t i) {
        if (wide_stream() && !(i & 1) && buf_[i + 1] != 0xFFFFFFFFu) {
            subdevice = subdevice_number(buf_[i + 1]);
            gate_.subdevice_number_seen();
            return 2;
        }
        subdevice_follows = true;
        subdevice_sign_bytes_ = wide_stream() && !(i & 1) ? 8 : 4;
        return subdevice_sign_bytes_ / 4;
    }
    std::uint64_t word64(std::size_t i) const {
        return static_cast<std::uint64_t>(buf_[i]) | (static_cast<std::uint64_t>(buf_[i + 1]) << 32);
    }
    // Slots a whole-word consumption takes; kNeedMore when its high half is not in this block.
    unsigned whole(std::size_t i, std::size_t slots) const {
        if (!wide_stream()) return 1;
        return i + 1 < slots ? 2 : kNeedMore;
    }

    Refs r_;
    LoopSettings set_;
    DataWords data_;
    LegacyWriter writer_;
    std::unique_ptr<std::uint32_t[]> buf_;
    std::size_t carried_ = 0;
    std::size_t block_slots_ = 0;  // slots in the buffer, the carried ones included
    std::size_t block_bytes_ = 0;
    std::size_t dumped_ahead_ = 0;
    std::size_t pending_skip_at_ = 0;
    std::size_t pending_skip_len_ = 0;
    std::size_t skip_words_ = 0;  // slots to step over after the exposure begin being handled
    bool realign_ = false;        // a FLIM counting stream's half-word realignment is due
    unsigned subdevice_sign_bytes_ = 4;  // of the sign whose number follows
    bool flushing_ = false;       // a mark follows: nothing is held back for sorting
    dp::ExposureGate gate_;
    // The words a sign takes whole (a RAM block's values, a FLIM mark's durations, a pulse
    // identifier): the grammar of the measurement's settings, and the words still due. They are
    // the stream's, as a statistics block's rest is: a mark does not end them, and after it they
    // are still taken whole, in whatever phase. Each phase then does with them what it does:
    // where the measurement takes signs (due_kept_) they go to the pixels, the FLIM stage or the
    // identifier; armed while it waits, or cut by a mark, they are skipped and leave nothing.
    dp::WordGrammar grammar_{};
    dp::DueWords due_;
    bool due_kept_ = false;
    // The FLIM counting stream's signs: only 0xFFFFFFFF ends its exposures.
    dp::SignReaderOf counting_{gate_, 1u << 0xF, true, set_.subdevice_mask};
};

// ---------------------------------------------------------------------------------------

template <class Env>
void BuiltinLoop<Env>::start() {
    // The first block begins with sixteen empty words (eight full-width ones in 64 bits).
    for (unsigned k = 0; k < 16; ++k) buf_[k] = wide_stream() && (k & 1) ? 0xFFFFFFFFu : 0xFFFFFFFEu;
    carried_ = 64;

    channel_map = default_channel_map();
    bridge_flags = default_bridge_flags();
    if (!set_.channel_file.empty()) {
        try {
            auto t = read_det1d_channel_file(set_.channel_file.c_str());
            if (!t.empty()) channel_map = std::move(t);
            auto b = read_bridge1d_channel_file(set_.bridge_channel_file.c_str());
            if (!b.empty()) bridge_flags = std::move(b);
        } catch (const std::exception& e) {
            if (set_.debug_level > 0) log_asked("Exception while trying to read channel file : %s\n", e.what());
        }
    }
    // The tables are a diagnosis the configuration asks for: printed whatever the log's level.
    if (set_.print_channels) {
        const char* dashes = "-----------------------------------------------";
        log_asked("%s\n", dashes);
        for (std::size_t k = 0; k < channel_map.size(); ++k) log_asked("channel[%zu] = %u\n", k, channel_map[k]);
        log_asked("%s\n", dashes);
        log_asked("%s\n", dashes);
        for (std::size_t k = 0; k < bridge_flags.size(); ++k) log_asked("channel[%zu] = %u\n", k, bridge_flags[k]);
        log_asked("%s\n", dashes);
    }
    data_.start(*this);
    grammar_ = grammar_now();
}

// Appends the block's words to the bulk file, in the stream's own word framing; answers
// the end of what was dumped (bytes from the buffer start).
template <class Env>
std::size_t BuiltinLoop<Env>::dump(std::size_t processed) {
    const std::size_t ws = wide_stream() ? 8 : 4;
    const std::size_t from = std::min(dumped_ahead_, processed);
    const std::size_t end = from + (processed - from) / ws * ws;
    std::FILE* f = std::fopen(set_.bulk_file.c_str(), "a");
    if (!f) return from;  // this block's dump is skipped
    const auto* bytes = reinterpret_cast<const unsigned char*>(buf_.get());
    const bool ns = r_.tdc.new_signs;
    for (std::size_t b = from; b < end; b += ws) {
        std::uint32_t lo;
        std::memcpy(&lo, bytes + b, 4);
        if (lo == 0xFFFFFFFEu || lo == 0xFFFFFFF3u) continue;
        if (ws == 8) {
            std::uint32_t hi;
            std::memcpy(&hi, bytes + b + 4, 4);
            std::fprintf(f, "%08X%08X\n", hi, lo);
        } else {
            if (ns && lo == 0xFFFFFFFFu) continue;
            std::fprintf(f, "%08X\n", lo);
        }
    }
    std::fclose(f);
    return end;
}

// Classifies slot i; answers the slots consumed, 0 when the slot is to be examined again,
// or kNeedMore when a whole 64-bit word reaches past the block.
template <class Env>
unsigned BuiltinLoop<Env>::gated_slot(std::size_t i, std::size_t slots) {
    if (subdevice_follows) {
        const unsigned step = whole(i, slots);
        if (step == kNeedMore) return step;
        subdevice = subdevice_number(buf_[i]);
        gate_.subdevice_number_seen();
        subdevice_follows = false;
        return step;
    }
    if (gate_.waits_for_begin() || gate_.waits_for_end()) {
        // A statistics block is read as anywhere: the end supplied after a full one is an end
        // of the stream's own exposure (exposure_end asks the gate). So are the words a sign
        // takes whole (classify takes them first), and skipped.
        if (gate_.stat_block.inside) return 0;
        const Slot kind = slot_kind(i, slots);
        if (kind == Slot::NeedMore) return kNeedMore;
        if (kind == Slot::SubdeviceSign) return subdevice_sign(i);
        if (kind == Slot::Sign) arm_due(buf_[i], false);
        if (kind == Slot::Sign && buf_[i] == 0xFFFFFFFBu && (time_words() || !is_flim())) return 0;
        if (kind == Slot::Sign && ends_exposure(buf_[i])) {
            // The rest of an exposure a measurement was cut in ends here; the next one is under
            // way after it.
            if (!gate_.end_sign(subdevice, set_.subdevice_mask) && gate_.open()) open_without_begin();
        } else if (kind == Slot::Sign && buf_[i] == 0xFFFFFFFCu && gate_.begin_sign(subdevice)) {
            return 0;  // read again, now as the begin it is
        }
    }
    return whole(i, slots);
}

template <class Env>
void BuiltinLoop<Env>::drop_partial_state() {
    subdevice_follows = false;
    // The words a sign takes whole are the stream's, as a block's rest is: cut by a mark, they
    // are still taken whole after it (in whatever phase), as read through, but no longer the
    // exposure's.
    due_kept_ = false;
    pending_skip_len_ = 0;
    skip_words_ = 0;
    realign_ = false;
}

template <class Env>
unsigned BuiltinLoop<Env>::due_slot(std::size_t i, std::size_t slots) {
    if (!due_.pending()) {
        // A RAM block is always followed by the end of the exposure: a missing one is supplied
        // before the word (in every phase: where the measurement waits, it is the stream's
        // exposure's end), which is then read as usual.
        const Slot kind = slot_kind(i, slots);
        if (kind == Slot::NeedMore) return kNeedMore;
        due_.ram_followed();
        if (kind == Slot::Sign && ends_exposure(buf_[i])) return 0;
        gate_.cursor.word_end = 4 * i;
        broken_ram_block();
        return 0;
    }
    const std::uint32_t w = buf_[i];
    const bool kept = due_kept_;
    switch (due_.kind()) {
    case dp::Due::kRamValues: {
        // Every 32-bit slot is a value: a 64-bit word carries two, the low half first.
        const unsigned k = dp::following_words::kRamValues - due_.left();
        due_.take();
        if (kept) ram_pixel(w, k);
        return 1;
    }
    case dp::Due::kDurations: {
        const unsigned step = whole(i, slots);
        if (step == kNeedMore) return step;
        const bool high = due_.left() > step;
        due_.take(step);
        if (kept) {
            data_.flim_duration_word(*this, w, high);
            data_.flush_pending(*this);
        }
        return step;
    }
    case dp::Due::kPulseId: {
        // In 32-bit words a slot the board leaves unused comes first; then the low half, the
        // high half.
        const unsigned left = due_.left();
        due_.take();
        if (kept && left == 2)
            extra_value = (extra_value & 0xFFFFFFFF00000000ull) | w;
        else if (kept && left == 1)
            extra_value = (extra_value & 0xFFFFFFFFull) | (static_cast<std::uint64_t>(w) << 32);
        return 1;
    }
    default:
        due_.take();
        return 1;
    }
}

template <class Env>
void BuiltinLoop<Env>::open_without_begin() {
    const bool tw = time_words();
    if (!gate_.open() || gate_.seen_begin() || begun_mask != 0 || buffers_without_begin_) return;
    if (!tw && is_flim()) {
        // The FLIM counting stream's buffers, as a begin of its own takes them.
        r_.out.Alloc();
        r_.state.running.store(true);
        r_.state.events_current.store(0, std::memory_order_relaxed);
        buffers_without_begin_ = true;
        gate_.exposure_opened();
        return;
    }
    take_fresh_buffers(tw);
    buffers_without_begin_ = true;
    gate_.exposure_opened();
    data_.take_settings(*this);
}

template <class Env>
void BuiltinLoop<Env>::begin_without_sign() {
    skip_words_ = 0;
    exposure_begin(0, false);
    pending_skip_len_ = 0;
}

template <class Env>
unsigned BuiltinLoop<Env>::classify(std::size_t i, std::size_t slots) {
    // Where an end this slot brings closes the exposure; a data run never closes one.
    gate_.cursor.word_end = 4 * i + (wide_stream() ? 8 : 4);
    // The FLIM counting stream asks the gate through the sign reader, in every phase.
    if (!time_words() && is_flim()) return counting_slot(i, buf_[i]);
    // The words a sign takes whole come first, in every phase but after the close: what the
    // decoding reads past it comes again at the next start.
    if (!due_.quiet() && !gate_.closed()) return due_slot(i, slots);
    if (!gate_.open()) {
        const unsigned step = gated_slot(i, slots);
        if (step != 0) return step;
    }
    const std::uint32_t w = buf_[i];

    // A sub-device number is whatever word follows the sign; a second 0xFFFFFFF2 is a
    // number of 16 or more, so sub-device 0. In 64-bit streams the number is a whole word.
    if (subdevice_follows) {
        const unsigned step = whole(i, slots);
        if (step == kNeedMore) return step;
        subdevice = subdevice_number(w);
        gate_.subdevice_number_seen();
        subdevice_follows = false;
        return step;
    }
    const bool tw = time_words();

    // Values of a block are taken before any sign test: a word is a sign only where a sign can
    // stand.
    unsigned step;
    if (dp::StatBlockPlace& block = gate_.stat_block; block.inside) {
        if (!block.full()) {
            step = whole(i, slots);
            if (step == kNeedMore) return step;
            stat_value(w);
        } else if (ends_exposure(w) || (w == 0xFFFFFFFDu && grammar_.kind[0xD] == dp::Due::kRamValues)) {
            block.leave();
            return 0;
        } else {
            // A statistics block is always followed by the end of the exposure (or a RAM
            // block): a missing end is supplied, and the word is then read as usual, so that
            // a following exposure keeps its begin.
            block.leave();
            gate_.cursor.word_end = 4 * i;  // the word is read again after the end
            end_exposure_here();
            return 0;
        }
    } else if (const Slot kind = slot_kind(i, slots); kind == Slot::NeedMore) {
        return kNeedMore;
    } else if (kind == Slot::SubdeviceSign) {
        return subdevice_sign(i);
    } else if (kind == Slot::Sign) {
        step = tw ? time_word_sign(i, slots, w) : dif_word_sign(i, slots, w);
        if (step == 0 || step == kNeedMore) return step;
        // A 64-bit sign is one word: its high half is not a slot of its own.
        if (wide_stream() && !(i & 1)) step = 2;
        arm_due(w, true);
    } else {
        step = whole(i, slots);
        if (step == kNeedMore) return step;
        if (!gate_.counts_data()) return step;
        if (tw && set_.extended_time_range && r_.tdc.sort_window > 0) sort_ahead(i);
        const std::uint64_t word = wide_stream() ? word64(i) : buf_[i];
        if (tw)
            data_.time_word(*this, word);
        else
            data_.dif_word(*this, word);
    }
    data_.flush_pending(*this);
    return step;
}

template <class Env>
unsigned BuiltinLoop<Env>::time_word_sign(std::size_t i, std::size_t slots, std::uint32_t w) {
    const bool ns = r_.tdc.new_signs;
    if (w == 0xFFFFFFFFu && ns) return 1;  // an empty word with new signs
    if (w == 0xFFFFFFFEu) {
        if (writer_.buffer_full() && set_.index == 0 && !r_.state.ended.load(std::memory_order_relaxed))
            r_.host.signal_buffer_full();
        return 1;
    }
    switch (w) {
    case 0xFFFFFFF0u:
    case 0xFFFFFFFFu:
        exposure_end();
        return 1;
    case 0xFFFFFFFCu:
        if (!stale_words_after_begin(i, slots)) return kNeedMore;
        exposure_begin(i);
        return 1;
    case 0xFFFFFFFBu:
        if (whole(i, slots) == kNeedMore) return kNeedMore;
        gate_.cursor.word_end = 4 * i;
        gate_.stat_block.begin(gate_.cursor.position());
        stat_fresh = true;
        return whole(i, slots);
    case 0xFFFFFFFDu:
        if (is_flim()) {
            r_.state.flim_counters[2].fetch_add(1, std::memory_order_relaxed);
            writer_.store_sign(-3);
            return 1;
        }
        return whole(i, slots);
    case 0xFFFFFFFAu:
        millisecond();
        return 1;
    case 0xFFFFFFF1u:
        master_reset();
        return 1;
    case 0xFFFFFFF5u:
        if (is_flim() && !ns)
            data_.flim_pixel_overflow(*this);
        else
            ++sc_high[subdevice];
        return 1;
    case 0xFFFFFFF4u:
        sc_snapshot[subdevice] = sc_high[subdevice];
        return 1;
    case 0xFFFFFFF3u:
        if (is_flim()) {
            data_.flim_pixel_overflow(*this);
            return 1;
        }
        return acquisition_check(i);
    default:  // 0xFFFFFFF6 to 0xFFFFFFF9
        data_.flim_scanner_sign(*this, w);
        return 1;
    }
}

template <class Env>
unsigned BuiltinLoop<Env>::dif_word_sign(std::size_t i, std::size_t slots, std::uint32_t w) {
    const bool ns = r_.tdc.new_signs;
    switch (w) {
    case 0xFFFFFFFFu:
        if (ns) return 1;
        [[fallthrough]];
    case 0xFFFFFFF0u:
        exposure_end();
        return 1;
    case 0xFFFFFFFCu:
        exposure_begin(i);
        return 1;
    case 0xFFFFFFFBu:
        if (whole(i, slots) == kNeedMore) return kNeedMore;
        gate_.cursor.word_end = 4 * i;
        gate_.stat_block.begin(gate_.cursor.position());
        stat_fresh = true;
        return whole(i, slots);
    case 0xFFFFFFFDu:
        return whole(i, slots);
    case 0xFFFFFFFAu:
        millisecond();
        return 1;
    case 0xFFFFFFF1u:
        master_reset();
        return 1;
    case 0xFFFFFFF4u:
        sc_snapshot[subdevice] = sc_high[subdevice];
        return 1;
    case 0xFFFFFFF3u:
        return acquisition_check(i);
    case 0xFFFFFFF5u:
        ++sc_high[subdevice];
        return 1;
    case 0xFFFFFFF6u:
        return 1;
    case 0xFFFFFFFEu:
        data_.drop_partial(*this);
        return 1;
    default: {  // 0xFFFFFFF7 to 0xFFFFFFF9 are data words here
        const unsigned step = whole(i, slots);
        if (step == kNeedMore) return step;
        data_.dif_word(*this, wide_stream() ? word64(i) : w);
        return step;
    }
    }
}

// Time sorting in extended time range: among the next words of the sort window (up to a sign
// that ends or frames an exposure), the data word with the smallest time that is less than
// 4096 below the running minimum moves to slot i; the words it passes move up one place.
template <class Env>
void BuiltinLoop<Env>::sort_ahead(std::size_t i) {
    const std::size_t step = wide_stream() ? 2 : 1;
    const unsigned off = r_.tdc.stream_format.time_data_offset;
    const std::uint64_t mask = r_.tdc.stream_mask64[FF_TIME_DATA];
    auto time_at = [&](std::size_t p) {
        const std::uint64_t w = wide_stream() ? word64(p) : buf_[p];
        return off < 64 ? (w >> off) & mask : 0;
    };
    const auto window = static_cast<std::size_t>(r_.tdc.sort_window);
    std::uint64_t min = time_at(i);
    std::size_t found = 0;
    for (std::size_t k = 1; k <= window; ++k) {
        const std::size_t p = i + k * step;
        if (p + step > block_slots_) break;
        const std::uint32_t lo = buf_[p];
        if (sign_ahead(p)) {
            const unsigned idx = dp::sign_index(lo);
            if (idx == 0 || idx == 3 || idx >= 11) break;  // F0, F3, FB to FF
            continue;
        }
        const std::uint64_t t = time_at(p);
        if (t < min && min - t < 0x1000) {
            min = t;
            found = p;
        }
    }
    if (found) std::rotate(buf_.get() + i, buf_.get() + found, buf_.get() + found + step);
}

template <class Env>
void BuiltinLoop<Env>::master_reset() {
    start_counter = 0;
    start_counter_prev = 0;
    ++master_rst[subdevice];
    sc_high[subdevice] = 0;
    sc_snapshot[subdevice] = 0;
}

// Up to two data words right after an exposure begin whose time exceeds twice the start
// period are left over from before the exposure and are stepped over. Decides how many
// (skip_words_, in slots); false when the words needed for the decision are not in this
// block yet, so the begin is examined again with the next one.
template <class Env>
bool BuiltinLoop<Env>::stale_words_after_begin(std::size_t i, std::size_t slots) {
    const bool wide = wide_stream();
    const std::size_t first = i + (wide ? 2 : 1);
    const std::size_t wstep = wide ? 2 : 1;
    const std::uint64_t tmask = r_.tdc.stream_mask64[FF_TIME_DATA];
    const unsigned toff = r_.tdc.stream_format.time_data_offset;
    const std::uint64_t limit = 2ull * static_cast<std::uint64_t>(std::max(read_published(r_.tdc.start_period), 0));
    skip_words_ = 0;
    for (int k = 0; k < 2; ++k) {
        const std::size_t j = first + skip_words_;
        // Before a mark nothing more comes to decide by: the begin is taken with the words
        // there are (held back, it would be dropped at the mark though counted as read, and a
        // board that resumes there would skip it).
        if (j + wstep > slots) return flushing_ || (i == 0 && slots * 4 >= kBufferBytes / 2);
        const std::uint64_t word = wide ? word64(j) : buf_[j];
        if (sign_ahead(j)) break;
        const std::uint64_t t = toff < 64 ? (word >> toff) & tmask : 0;
        if (t <= limit) break;
        skip_words_ += wstep;
    }
    return true;
}

template <class Env>
void BuiltinLoop<Env>::exposure_begin(std::size_t i, bool sign) {
    const bool tw = time_words();
    const unsigned s = subdevice;
    if (sign)
        gate_.begin_sign(s);
    else
        gate_.begin_seen();
    dp::note_subdevice_outside_mask(s, set_.subdevice_mask, &r_.state.subdevice_outside_logged);
    if (begun_mask == 0) {
        if (!buffers_without_begin_) take_fresh_buffers(tw);
        buffers_without_begin_ = false;
        r_.state.events_current.store(0, std::memory_order_relaxed);
        for (auto& h : r_.state.hit_counts) h.store(0, std::memory_order_relaxed);
        // An exposure without a block reports none, not an earlier exposure's again.
        std::memset(stat_words, 0, sizeof stat_words);
        stat_fresh = false;
        data_.exposure_begin_device(*this, !tw);
        data_.exposure_bound(*this);
    }
    if (tw) {
        r_.state.running.store(true);
        sc_wraps[s][0] = sc_wraps[s][1] = 0;
        // Hits from before a begin belong to an earlier start: no set mixes them with the
        // hits after it.
        data_.drop_partial(*this);
        begun_mask |= 1u << s;
        data_.flim_prepare(*this, s);
        if (skip_words_) {
            pending_skip_at_ = i + (wide_stream() ? 2 : 1);
            pending_skip_len_ = skip_words_;
        }
        for (auto& c : r_.state.flim_counters) c.store(0, std::memory_order_relaxed);
        data_.flim_reset(*this);
    }
    sc_high[s] = 0;
    sc_snapshot[s] = 0;
    if (!tw) begun_mask |= 1u << s;
    writer_.write_separators(last_word);
}

template <class Env>
void BuiltinLoop<Env>::exposure_end(bool forced) {
    const bool tw = time_words();
    const unsigned s = subdevice;
    // An end the measurement does not take (it waits for the stream's begin or end) ends
    // nothing of it; one it waited for opens the exposure under way after it.
    if (!forced && !gate_.end_sign(s, set_.subdevice_mask)) {
        if (gate_.open()) open_without_begin();
        return;
    }
    if (begun_mask == 0) {
        // An end with no exposure begun, in a stream that shows its begins, ends nothing: the
        // last exposure's buffers are handed over already, and the next exposure is the next
        // begin's. Where no begin has come (a stream without them, an end forced by a mark),
        // one is always under way: its buffers were taken at the start or the last end (an end
        // forced after a begin has shown takes them now), and the block before the end is its
        // own.
        if (!forced && gate_.seen_begin()) return;
        if (!buffers_without_begin_) take_fresh_buffers(tw);
        buffers_without_begin_ = false;
        gate_.exposure_opened();
    }
    // Every sub-device's go below where the exposure ends (exposure_bound).
    if (tw) data_.drop_partial(*this);

    std::uint32_t counts[4];
    for (unsigned k = 0; k < 4; ++k) counts[k] = r_.state.hit_counts[k].load(std::memory_order_relaxed);
    // A block counts once, for the end it precedes: a later end of the same exposure without a
    // block of its own adds nothing more and keeps the values the block set.
    std::uint32_t block[stats::kStatBlockWords];
    std::memcpy(block, stat_words, sizeof block);
    if (!stat_fresh) std::memset(block, 0, 18 * sizeof block[0]);
    stat_fresh = false;
    stats::add_stats(stats::words(r_.common.statistics), set_.index, block, counts,
                     static_cast<std::uint32_t>(r_.state.events_current.load(std::memory_order_relaxed)));
    if (r_.dev.device_type == DEVTYPE_1DDLD && set_.debug_level > 0) {
        for (unsigned k = 0; k < 32; ++k) {
            const std::uint32_t v = k < 16 ? stat_words[k] : stat_words[16 + k];
            r_.out.PushDldSum(static_cast<int>(channel_of(32u * s + k) + 2000), v);
        }
    }
    if (tw) sc_wraps[s][0] = sc_wraps[s][1] = 0;

    begun_mask |= 1u << s;
    ended_mask |= 1u << s;
    dp::note_subdevice_outside_mask(s, set_.subdevice_mask, &r_.state.subdevice_outside_logged);
    if (forced || dp::exposure_complete(begun_mask, ended_mask, set_.subdevice_mask)) {
        data_.exposure_bound(*this);
        if (r_.dev.device_type == DEVTYPE_1DDLD && set_.debug_level > 0) data_.push_pair_diagnostics(*this, !tw);
        end_of_measurement(true);
        begun_mask = ended_mask = 0;
        open_without_begin();
    }
    if (tw) start_counter_prev = 0;
}

template <class Env>
void BuiltinLoop<Env>::end_of_measurement(bool notify) {
    dld_common::run_eom_step(
        r_.common, set_.index,
        [&] {
            if (notify) {
                r_.state.running.store(false);
                if (set_.keep_open) r_.host.enable_stop_inputs(false);
                r_.state.events_last.store(r_.state.events_current.load());
                r_.state.events_current.store(0);
                r_.state.ended.store(true);
            }
        },
        [&] { master_work(); },
        [&] {
            if (notify) r_.eom.eom(gate_.report());
        });
    if (notify) {
        gate_.exposure_done();
    }
}

template <class Env>
void BuiltinLoop<Env>::master_work() {
    statistics_t& rec = r_.common.statistics;
    r_.out.PushStatistics(&rec);
    r_.out.Push();
    writer_.write_statistics_block(rec, last_word);
    std::memset(&rec, 0, sizeof rec);

    const FlimParams& fp = r_.flim;
    if (fp.pixel_trigger_mode == 4) {
        std::FILE* f = std::fopen("line_cor.txt", "w");
        if (!f) {
            log<Log1::Error>("ERROR: Cannot open line_cor.txt\n");
            return;
        }
        std::fseek(f, 0, SEEK_SET);
        const std::size_t n = static_cast<std::size_t>(fp.pixels_per_line) * (fp.both_way_scan ? 2 : 1);
        for (std::size_t k = 0; k < n && fp.pixel_factors; ++k) {
            if (std::fprintf(f, "%lf\n", fp.pixel_factors[k]) < 0) {
                log<Log1::Error>("ERROR: Cannot write to line_cor.txt\n");
                break;
            }
        }
        std::fclose(f);
    }
}

template <class Env>
void BuiltinLoop<Env>::millisecond() {
    if (writer_.flags() & ZT_FORMAT_FLOW_MILLISECONDS) writer_.store_sign(-6);
    r_.out.setCurrentTimeStamp(last_event_time);
    r_.out.MillisecCountUp(set_.index == 0);
}

template <class Env>
unsigned BuiltinLoop<Env>::acquisition_check(std::size_t i) {
    const unsigned s = subdevice;
    const std::uint32_t b = 1u << s;
    if ((begun_mask & b) && !(ended_mask & b)) {
        log<Log1::Error>("bad acquisition\n");
        buf_[i] = eom_sign();
        return 0;
    }
    if (!(begun_mask & b) && !(ended_mask & b) && ended_mask != 0) {
        auto& c = r_.state.check_counts[s];
        const std::uint32_t v = c.load(std::memory_order_relaxed) + 1;
        if (v > 10000) {
            c.store(0, std::memory_order_relaxed);
            log<Log1::Error>("bad acquisition\n");
            buf_[i] = eom_sign();
            return 0;
        }
        c.store(v, std::memory_order_relaxed);
    }
    return 1;
}

// A slot of a FLIM device's counting stream (no time field): only exposure signs, the
// statistics block and the realignment mark mean anything; data words give no events. Every
// begin and end of the stream is one exposure (its part is the exposure), read by the sign
// reader, which tells the gate: a begin inside the exposure under way joins it and takes no
// buffers, an end the gate does not give the measurement ends nothing of it. In a stream that
// has shown no begin an exposure is under way from the start and from every end on, as in every
// other loop, so that the stream's own ends end them.
template <class Env>
unsigned BuiltinLoop<Env>::counting_slot(std::size_t i, std::uint32_t w) {
    using Read = dp::SignRead;
    constexpr std::uint32_t kHalfWordMark = 0xFFFEFFFFu;
    if (w == kHalfWordMark && gate_.open() && !counting_.takes_words_whole()) {
        if (i + 1 == block_slots_ && i >= 3 && block_bytes_ <= kBufferBytes - 6 && buf_[i - 1] == kHalfWordMark &&
            buf_[i - 2] == kHalfWordMark && buf_[i - 3] == kHalfWordMark)
            realign_ = true;
        return 1;
    }
    const unsigned index = (w | 0xFu) == 0xFFFFFFFFu ? (w & 0xFu) : dp::SignReader::kData;
    const Read read = counting_.read(w, index, 4 * i + 4, 4);
    // The end a wait after a start waited for: the next exposure is under way after it.
    if (counting_.opens_without_begin()) open_without_begin();
    switch (read) {
    case Read::kOpens:
        r_.out.Alloc();
        r_.state.running.store(true);
        r_.state.events_current.store(0, std::memory_order_relaxed);
        begun_mask = 1u << subdevice;
        writer_.write_separators(last_word);
        return 1;
    case Read::kJoins:
        // A begin that finds the exposure opened without one takes no buffers again; the rest
        // of a begin's steps are its own.
        if (begun_mask == 0) {
            buffers_without_begin_ = false;
            r_.state.events_current.store(0, std::memory_order_relaxed);
            begun_mask = 1u << subdevice;
            writer_.write_separators(last_word);
        }
        subdevice = counting_.subdevice();
        return 1;
    case Read::kEnds:
        end_counting_exposure();
        return 1;
    case Read::kEndsBefore:
        end_counting_exposure();
        return 0;  // the word is read again after the end
    case Read::kSign:
        if (counting_.sign() == 0x3) return acquisition_check(i);
        return 1;
    default:
        // A sub-device sign's number may have come.
        subdevice = counting_.subdevice();
        return 1;
    }
}

template <class Env>
void BuiltinLoop<Env>::end_counting_exposure() {
    end_of_measurement(true);
    begun_mask = ended_mask = 0;
    buffers_without_begin_ = false;
    // Before a word the end came before is read again: in a stream that has shown no begin the
    // next exposure is under way from here.
    if (counting_.opens_without_begin()) open_without_begin();
}

template <class Env>
void BuiltinLoop<Env>::ram_pixel(std::uint32_t w, unsigned k) {
    if (!gate_.counts_data()) return;
    Pixel p{};
    p.subdevice = subdevice;
    p.channel = last_channel;
    p.start_counter = start_counter;
    const std::uint32_t bin_x = read_published(r_.dld.bin.x);
    const unsigned xs = bin_x < 32 ? bin_x : 31;
    // In 64 bits: the aperture is any int the configuration allows, and the difference must
    // not overflow; the pixel keeps its low 32 bits.
    p.x = static_cast<std::int32_t>(static_cast<std::int64_t>(k % 256) - 128 -
                                    (static_cast<std::int64_t>(r_.dld.aperture[0].dif1_min) >> xs));
    p.y = static_cast<std::int32_t>(k / 256) + (r_.tdc.data_flow_off ? 0 : 128);
    p.time = 0;
    p.count = w;
    r_.out.PushDldPixel(p);
}

// A RAM block one value short, or whose end sign was lost: the exposure ends there, as its
// end sign would end it, so that the measurement completes.
template <class Env>
void BuiltinLoop<Env>::broken_ram_block() {
    log<Log1::Error>("RAM block broken: no end of exposure after its 2048 values, the exposure ends\n");
    r_.state.error.store(true);
    do_beep();
    end_exposure_here();
}

// The end of the current sub-device's exposure where the stream lacks its sign.
template <class Env>
void BuiltinLoop<Env>::end_exposure_here() {
    exposure_end();
    data_.flush_pending(*this);
}

}  // namespace dp0
