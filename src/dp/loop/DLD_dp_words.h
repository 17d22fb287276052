#pragma once
// The built-in loop's data-word stage: turns time words (channel and hit time) and dif words
// (dif1, dif2 and sum from the hardware) into TDC events and positioned DLD events, with the
// start-counter extension, burst averaging, binning, reference channels, modulo, the DLD
// processors and the coordinate transformation. It plugs into BuiltinLoop's seam (see
// NoDataWords in DLD_dp_loop.h) and runs on the decoding thread only.
//
// Per word nothing is allocated, locked or called virtually, except the transformation of a
// completed DLD event. What the device records say is read once per exposure into `k_`: the
// records are changed only while the device is idle.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>

#include "common/Xorshift.h"
#include "device/GPX.h"
#include "device/Params.h"
#include "dp/CounterEdges.h"
#include "dp/loop/DLD_dp_flim.h"
#include "dp/loop/DLD_dp_loop.h"
#include "dp/loop/Multihit.h"
#include "dp/loop/PairProcessor1D.h"
#include "dp/loop/QuadrupleProcessors.h"
#include "dp/calib/Transformation.h"
#include "udps/iProcessorDataOutput.h"

namespace dp0 {

// What the device core lends the data-word stage besides the loop's records. Every pointer
// may be null: the stage then works without that piece (no burst averaging, no
// transformation, the default correction table, the default channel roles, depth 2).
struct DataWordLinks {
    const BurstParams* burst = nullptr;
    // Multi-hit depth (written 0 when the stage gives multi-hit processing up), DCA delays,
    // the quadruple channel roles.
    DeviceSettings* settings = nullptr;
    iTransformation* transformation = nullptr;
    ToT_CorrectionTable* tot = nullptr;
    const iGpx::TMODE* gpx_mode = nullptr;  // GPX timing mode; dif words only in modes 1 and 4
    const std::uint32_t* scans_per_line = nullptr;  // FLIM scan lines per image row; null: 1
};

namespace words_detail {

// A field of a word; the stage keeps every offset below 64 (a field beyond has mask 0).
inline std::uint64_t cut(std::uint64_t w, unsigned off, std::uint64_t mask) { return (w >> off) & mask; }
inline std::uint64_t shl(std::uint64_t v, unsigned n) { return n < 64 ? v << n : 0; }
inline std::uint64_t shr(std::uint64_t v, unsigned n) { return n < 64 ? v >> n : 0; }
inline std::int32_t sar(std::int32_t v, std::uint32_t n) { return v >> (n < 31 ? n : 31); }
// The top bit of a field of `len` bits; a length the format wrapped past 64 has none.
inline bool top_bit(std::uint64_t v, unsigned len) { return len != 0 && len <= 64 && ((v >> (len - 1)) & 1); }

// Where an event is built: in place in the registry's cache when the output offers it, else
// in a local record pushed by reference.
template <class Out>
concept InPlaceOutput = requires(Out& o, std::size_t n) {
    o.tdc_room(n);
    o.commit_tdc_events(n);
    o.dld_room(n);
    o.commit_dld_events(n);
};

// Writes events of one kind into the output: in place, a cache's room at a time, or pushed
// one by one. finish() commits what is written; nothing else may reach the output meanwhile.
template <class Out, class Event, bool InPlace = InPlaceOutput<Out>>
class EventWriter {
public:
    explicit EventWriter(Out& out) : out_(out) {}
    Event& next() { return local_; }
    void commit() {
        if constexpr (std::is_same_v<Event, iProcessorDataOutput::TdcEvent>)
            out_.PushTdcEvent(local_);
        else
            out_.PushDldEvent(local_);
    }
    void finish() {}

private:
    Out& out_;
    Event local_{};
};

template <class Out, class Event>
class EventWriter<Out, Event, true> {
public:
    explicit EventWriter(Out& out) : out_(out) { open(); }
    Event& next() { return *at_; }
    void commit() {
        if (++at_ == end_) {
            flush();
            open();
        }
    }
    void finish() {
        if (at_ != begin_) flush();
    }

private:
    static constexpr bool kTdc = std::is_same_v<Event, iProcessorDataOutput::TdcEvent>;
    void open() {
        std::size_t room;
        if constexpr (kTdc)
            begin_ = out_.tdc_room(room);
        else
            begin_ = out_.dld_room(room);
        at_ = begin_;
        end_ = begin_ + room;
    }
    void flush() {
        const auto n = static_cast<std::size_t>(at_ - begin_);
        begin_ = at_;
        if constexpr (kTdc)
            out_.commit_tdc_events(n);
        else
            out_.commit_dld_events(n);
    }

    Out& out_;
    Event* begin_ = nullptr;
    Event* at_ = nullptr;
    Event* end_ = nullptr;
};

}  // namespace words_detail

class DataWordStage : public NoDataWords {
public:
    using TdcEvent = iProcessorDataOutput::TdcEvent;
    using DldEvent = iProcessorDataOutput::DldEvent;

    explicit DataWordStage(DataWordLinks links = {}) : links_(links) {}

    // ---- seam hooks ----

    template <class L> void start(L& l);
    template <class L> void time_word(L& l, std::uint64_t w);
    // Inlined into the runs of dif words, where they are the whole per-word work.
    template <class L> [[gnu::always_inline]] inline void dif_word(L& l, std::uint64_t w);
    template <class L> std::size_t time_run(L& l, std::size_t i, std::size_t end) {
        if (k_.fast_tdc) return tdc_run(l, i, end);
        if (k_.fast_quad) return k_.wide ? quad_run<true>(l, i, end) : quad_run<false>(l, i, end);
        return k_.wide ? word_run<true, false>(l, i, end) : word_run<false, false>(l, i, end);
    }
    template <class L> std::size_t dif_run(L& l, std::size_t i, std::size_t end) {
        return k_.wide ? dif_run<true>(l, i, end) : dif_run<false>(l, i, end);
    }
    template <class L> void take_settings(L& l) { refresh_consts(l); }
    template <class L> void exposure_begin_device(L& l, bool dif_words);
    // Where the stream's exposure begins (no sub-device has begun it) and where it ends (its
    // last sub-device's end, or a mark's): what no sub-device owns starts afresh there, and so
    // does what every sub-device has under way, so that no event joins hits of two exposures,
    // while a sub-device's own begin or end cuts nothing of the exposure the others have under
    // way. The reference times and the DCA starts go, and every sub-device's partial sets, half
    // pairs and multi-hit hits (a sub-device that never begins or ends, or sends hits after its
    // own end, would otherwise keep a half set into the next exposure or measurement); each
    // channel that has had a hit opens a burst with its next one.
    template <class L> void exposure_bound(L& l) {
        for (unsigned c = 0; c < 4; ++c)
            if (burst_count_[c] != 0) burst_opens_ |= 1u << c;
        ref_seen_ = 0;
        for (bool& has : dca_has_) has = false;
        drop_held_sets(l);
    }
    // At the begin, end or empty word of a sub-device: no event joins hits from both sides of
    // it. Its partial sets, the half pairs of its lines and its hits in the multi-hit filter
    // go; what other sub-devices have under way stays.
    template <class L> void drop_partial(L& l) {
        choose_subdevice(l.subdevice);
        drop_partial_sets();
        // A dif word is a whole event (the empty word of those streams comes here, often).
        if (k_.time_len != 0) drop_open_hits(l, l.subdevice);
    }
    template <class L> void push_pair_diagnostics(L& l, bool dif_words);
    template <class L> void flush_pending(L& l) {
        if (pending_) output_pending(l);
    }
    // FLIM scanner marks and duration words; the marks mean nothing on other devices.
    template <class L> void flim_prepare(L& l, unsigned) {
        if (l.is_flim()) flim_.prepare(l.refs().flim, links_.scans_per_line ? *links_.scans_per_line : 1u);
    }
    template <class L> void flim_reset(L&) { flim_.reset(); }
    template <class L> void flim_duration_word(L& l, std::uint32_t w, bool high) {
        flim_.duration_word(l, l.refs().flim, w, high);
    }
    template <class L> void flim_pixel_overflow(L&) { flim_.overflow(); }
    template <class L> void flim_scanner_sign(L& l, std::uint32_t w) {
        if (!l.is_flim()) return;
        if (w == 0xFFFFFFF8u || w == 0xFFFFFFF9u)
            flim_.pixel_sign(l, l.refs().flim, w);
        else
            flim_.line_end(l, l.refs().flim, w);
    }
    template <class L> bool flim_duration_flag(L& l) { return l.is_flim() && l.refs().flim.table_from_data_flow; }

    // ---- for tests and diagnostics ----
    const ResultCache& cache() const { return cache_; }
    PairProcessor1D* pair_processor() { return pair_.get(); }
    Multihit* multihit() { return mh_.get(); }
    bool multihit_on() const { return k_.multihit_depth > 0; }

private:
    enum class Kind : std::uint8_t { Tdc, Srm, Flim, Pair1D, Quad2D, Quad8S, Quad4Q, Dca, Other };

    // The 2D detector loop (dpType 2) runs this stage in its own frame (dld2d_frame<L>()):
    // every hit is a TDC event, channels are spread by the sub-device stride, and time tags
    // have no wrap accumulator.
    enum class Extension : std::uint8_t { Time, StartCounter, Track8Bit, None };

    // Per-exposure constants.
    struct Consts {
        Kind kind = Kind::Other;
        Extension ext = Extension::None;
        bool wide = false;
        unsigned ch_off = 0, time_off = 0, tag_off = 0, sc_off = 0, sum_off = 0, d1_off = 0, d2_off = 0;
        std::uint64_t ch_mask = 0, time_mask = 0, tag_mask = 0, sc_mask = 0, sum_mask = 0, d1_mask = 0, d2_mask = 0;
        unsigned time_len = 0, sc_len = 0, sum_len = 0;
        unsigned dif_time_bits = 0;  // the bits a dif word's time keeps
        bool has_tag = false, has_sc = false;
        bool edge_split = false;  // bit 5 of the channel is an edge flag
        bool tot = false;         // the DLD processor takes that edge (6-bit channel field)
        unsigned bin_shift = 0;   // soft time binning (TDC and FLIM hits; every DLD event)
        std::uint64_t modulo = 0;           // TDC, FLIM and SRM
        std::uint64_t start_period = 0;
        std::int32_t burst_n = 0, burst_shift = 0;
        std::int64_t burst_period = 0;
        bool reference = false;
        std::uint32_t index_bits = 0;       // device-core index << sub-device shift
        bool legacy = false;                // a legacy buffer or byte pipe is installed
        bool debug5 = false;
        std::int32_t time_tag_format = -1;  // 0..7 when the event gets a time tag
        std::uint64_t tag_increment = 0, tag_mask_fmt = 0;
        std::uint32_t ui_modulo = 0;
        std::uint64_t time_offset4 = 0;
        std::uint32_t bin_x = 0, bin_y = 0;
        std::int32_t offset_x = 0, offset_y = 0, shift_x = 0, shift_y = 0;
        bool falling_edge = false;
        std::int32_t multihit_depth = 0;
        bool dif_decoded = false;           // GPX timing mode 1 or 4
        bool dif_class_13 = false;          // device class 1 or 3: the plain sum rule
        bool etr = false;                   // extended time range
        unsigned sum_width = 0;             // W of the sum wrap tracking
        std::uint64_t dca_max = 0, dca_single = 0;
        bool fast_tdc = false;              // TDC hits with nothing but extension, binning, modulo
        bool fast_quad = false;             // 2D detector hits without burst, reference or legacy words
        std::uint32_t stride = 0;           // 2D loop: channel stride per stream sub-device
        // Dif words: split points and wraps of the differences, zero offsets, the sum's
        // split point and field, the shifts added to a position.
        std::int64_t split_x = 0, split_y = 0;
        std::uint64_t wrap_x = 0, wrap_y = 0;
        std::uint32_t zero_x = 0, zero_y = 0;
        std::uint64_t split_t = 0, t_modmask = 0;
        std::int32_t add_x = 0, add_y = 0, boost_add_x = 0, boost_add_y = 0;
    };

    struct Hit {
        std::uint32_t channel;
        std::uint32_t edge;  // the edge flag as it stands in the channel field (0 or 0x20)
        std::uint64_t time;
        std::uint64_t tag;
        std::uint64_t sc;
    };

    template <class L> void refresh_consts(L& l);
    template <bool Wide, bool Dif, class L> std::size_t word_run(L& l, std::size_t i, std::size_t end);
    template <class L> std::size_t tdc_run(L& l, std::size_t i, std::size_t end);
    template <bool Wide, class L> std::size_t quad_run(L& l, std::size_t i, std::size_t end);
    template <bool Wide, bool HasSc, bool HasTag, class L> std::size_t tdc_run(L& l, std::size_t i, std::size_t end);
    template <class Writer>
    static void emit_tdc(Writer& w, std::uint32_t sub, std::uint32_t channel, std::uint64_t sc, std::uint64_t tag,
                         std::uint64_t time, std::uint64_t sign_counter) {
        TdcEvent& e = w.next();
        e.subdevice = sub;
        e.channel = channel;
        e.start_counter = sc;
        e.time_tag = tag;
        e.time = time;
        e.master_rst_counter = sign_counter;
        w.commit();
    }
    template <class L> [[gnu::always_inline]] inline void extend(L& l, Hit& h);
    // Steps 2 and 3 of a time word: its fields, the edge flag, the extension; the loop keeps
    // the start counter and channel.
    template <class L> [[gnu::always_inline]] inline Hit hit_of(L& l, std::uint64_t w);
    bool burst_step(Hit& h);
    template <class L> bool dld_step(L& l, Hit& h);
    template <class L> void tdc_event(L& l, const Hit& h);
    template <class L> void switch_multihit_off(L& l);
    template <class L> void transform(L& l, std::int32_t& x, std::int32_t& y, bool boosted, std::int32_t quadrant);
    std::uint64_t modulo_dld(std::uint64_t t) const {
        return k_.ui_modulo ? ((t * 32) % k_.ui_modulo) >> 5 : t;
    }
    void set_pending(std::int32_t x, std::int32_t y, std::uint64_t time, std::uint64_t tag) {
        pend_x_ = x;
        pend_y_ = y;
        pend_time_ = time;
        pend_tag_ = tag;
        pending_ = true;
    }
    // The processors take the hits that follow as stream sub-device s's: each keeps the sets
    // and hits of every sub-device apart. Called once per run of hits of one sub-device (per hit
    // where hits are decoded one by one), before the processors see them.
    void select_subdevice(unsigned s) {
        held_ |= dp::subdevice_bit(s);
        choose_subdevice(s);
    }
    // The same without a hit to follow: nothing is stored for s.
    void choose_subdevice(unsigned s) {
        if (q2d_) q2d_->select_subdevice(s);
        if (q4q_) q4q_->select_subdevice(s);
        if (mh_) mh_->select_subdevice(s);
    }
    // Every sub-device's partial sets, half pairs and multi-hit hits: those of the sub-devices
    // that sent hits since the last bound, the others hold none.
    template <class L> void drop_held_sets(L& l) {
        if (held_ == 0) return;
        for (std::uint32_t m = held_; m != 0; m &= m - 1) {
            const auto s = static_cast<unsigned>(std::countr_zero(m));
            choose_subdevice(s);
            drop_partial_sets();
            drop_open_hits(l, s);
        }
        held_ = 0;
        choose_subdevice(l.subdevice);
    }
    // The chosen sub-device's.
    void drop_partial_sets() {
        if (q2d_) q2d_->drop_partial();
        if (q4q_) q4q_->clear_present();
    }
    // Sub-device s's half pairs and multi-hit hits; s is the one chosen.
    template <class L> void drop_open_hits(L& l, unsigned s) {
        if (k_.kind == Kind::Pair1D && pair_)
            for (std::uint32_t c = 0; c < 32; ++c) pair_->drop(l.channel_of(32u * s + c));
        if ((k_.kind == Kind::Quad2D || k_.kind == Kind::Quad8S) && mh_) mh_->clear();
    }
    template <class L> void output_pending(L& l);
    template <class L> [[gnu::always_inline]] inline bool pending_record(L& l, DldEvent& e);
    template <class L, class Writer> [[gnu::always_inline]] inline void write_pending(L& l, Writer& writer);
    template <bool Wide, class L> std::size_t dif_run(L& l, std::size_t i, std::size_t end);
    std::uint64_t tracked_sum(std::uint64_t s0);
    std::uint32_t bridge_flags(const std::vector<std::uint32_t>& f, std::int32_t y) const {
        return y >= 0 && static_cast<std::size_t>(y) < f.size() ? f[static_cast<std::size_t>(y)] : 1u;
    }

    DataWordLinks links_;
    Consts k_;
    ResultCache cache_;
    std::unique_ptr<ToT_CorrectionTable> own_tot_;  // when the device core lends none
    ChannelRoleTable own_roles_{};
    std::unique_ptr<Multihit> mh_;
    std::unique_ptr<PairProcessor1D> pair_;
    std::unique_ptr<QuadrupleProcessor2D> q2d_;
    std::unique_ptr<QuadrupleProcessor4Q> q4q_;
    // The sub-devices (bit per number) whose hits the processors may hold since the stream's
    // exposure last began or ended: a bound drops theirs only, and costs nothing for the
    // sub-devices that sent none.
    std::uint32_t held_ = 0;
    std::int32_t quadrant_ = -1;
    // Burst averaging, channels 0-3. A channel's first burst after the start is taken to
    // synchronise; after an exposure's begin or end its next hit opens one (burst_opens_).
    std::uint32_t burst_opens_ = 0;
    std::uint32_t burst_count_[4] = {};
    std::uint64_t burst_last_[4] = {};
    std::uint64_t burst_sum_[4] = {};
    // Reference channels, 0-15.
    std::uint32_t ref_seen_ = 0;
    std::uint64_t ref_time_[16] = {};
    // DCA pairs, 0-15.
    bool dca_has_[16] = {};
    std::uint64_t dca_sc_[16] = {};
    std::uint64_t dca_time_[16] = {};
    // Time-tag wrap tracking since the exposure begin.
    std::uint64_t tag_events_ = 0, tag_prev_ = 0, tag_acc_ = 0;
    // Sum wrap tracking of 32-bit dif words in extended time range.
    std::uint64_t sum_high_ = 0, sum_prev_ = 0, wrap_c_ = 0, wrap_d_ = 0;
    FlimScan flim_;
    // The pending event.
    bool pending_ = false;
    std::int32_t pend_x_ = 0, pend_y_ = 0;
    std::uint64_t pend_time_ = 0, pend_tag_ = 0;
    std::uint32_t pend_quadrant_ = 0;  // 2D loop: the four-quadrant result's quadrant, else 0
    // Fields of the event record that not every time-tag format writes.
    std::uint64_t rec_tag_ = 0;
    std::int32_t rec_adc_ = 0;
    std::uint16_t rec_flag_ = 0;
};

// ---------------------------------------------------------------------------------------

template <class L>
void DataWordStage::start(L& l) {
    using namespace words_detail;
    const auto& r = l.refs();
    refresh_consts(l);
    if (!links_.tot) own_tot_ = std::make_unique<ToT_CorrectionTable>("");
    ToT_CorrectionTable& tot = links_.tot ? *links_.tot : *own_tot_;
    if (!links_.settings) {
        own_roles_.fill(CHANNEL_ROLE_NONE);
        for (int k = 0; k < 4; ++k) own_roles_[static_cast<std::size_t>(k)] = k;
    }
    const ChannelRoleTable& roles = links_.settings ? links_.settings->channel_roles : own_roles_;
    const auto ch_len = r.tdc.stream_format.channel_length;
    mh_ = std::make_unique<Multihit>(r.dld.aperture[0], cache_, 1024, 5, L::kMaxSub);
    mh_->setDepth(k_.multihit_depth);
    pair_ = std::make_unique<PairProcessor1D>(ch_len, tot, r.dld.aperture[0], cache_);
    q2d_ = std::make_unique<QuadrupleProcessor2D>(ch_len, roles, tot, r.dld, cache_);
    q4q_ = std::make_unique<QuadrupleProcessor4Q>(r.dld.aperture, cache_);
}

template <class L>
void DataWordStage::refresh_consts(L& l) {
    const auto& r = l.refs();
    const TdcParams& tdc = r.tdc;
    const DldParams& dld = r.dld;
    const zt_tdc_format& f = tdc.stream_format;
    Consts k;
    switch (r.dev.device_type) {
    case DEVTYPE_TDC: k.kind = Kind::Tdc; break;
    case DEVTYPE_SRM: k.kind = Kind::Srm; break;
    case DEVTYPE_FLIM: k.kind = Kind::Flim; break;
    case DEVTYPE_1DDLD: k.kind = Kind::Pair1D; break;
    case DEVTYPE_2DDLD: k.kind = Kind::Quad2D; break;
    case DEVTYPE_8SDLD: k.kind = Kind::Quad8S; break;
    case DEVTYPE_4QDLD: k.kind = Kind::Quad4Q; break;
    case DEVTYPE_DCA: k.kind = Kind::Dca; break;
    default: k.kind = Kind::Other; break;
    }
    k.wide = f.total_bits_length == 64;
    k.ch_off = f.channel_offset;
    k.time_off = f.time_data_offset;
    k.tag_off = f.time_tag_offset;
    k.sc_off = f.start_counter_offset;
    k.sum_off = f.sum_offset;
    k.d1_off = f.dif1_offset;
    k.d2_off = f.dif2_offset;
    k.time_len = f.time_data_length;
    k.sc_len = f.start_counter_length;
    k.sum_len = f.sum_length;
    k.time_mask = tdc.stream_mask64[FF_TIME_DATA];
    k.sc_mask = tdc.stream_mask64[FF_START_COUNTER];
    k.sum_mask = tdc.stream_mask64[FF_SUM];
    if (k.wide && f.time_data_length == 0) {
        // 64-bit dif words: the tag is cut with its 32-bit mask, the channel and the
        // differences with the low halves of their 64-bit masks.
        k.tag_mask = tdc.stream_mask32[FF_TIME_TAG];
        k.ch_mask = tdc.stream_mask64[FF_CHANNEL] & 0xFFFFFFFFu;
        k.d1_mask = tdc.stream_mask64[FF_DIF1] & 0xFFFFFFFFu;
        k.d2_mask = tdc.stream_mask64[FF_DIF2] & 0xFFFFFFFFu;
    } else {
        k.tag_mask = tdc.stream_mask64[FF_TIME_TAG];
        k.ch_mask = tdc.stream_mask64[FF_CHANNEL];
        k.d1_mask = tdc.stream_mask64[FF_DIF1];
        k.d2_mask = tdc.stream_mask64[FF_DIF2];
    }
    k.has_tag = f.time_tag_length != 0;
    k.has_sc = f.start_counter_length != 0;
    if (!k.has_sc)
        k.ext = Extension::Time;
    else if (tdc.rd_format >= 0)
        k.ext = Extension::StartCounter;
    else if (tdc.rd_format < -6 || tdc.rd_format > -3)
        k.ext = Extension::Track8Bit;
    else
        k.ext = Extension::None;
    k.edge_split = (k.kind == Kind::Pair1D && !k.wide) || k.kind == Kind::Quad2D;
    k.tot = f.channel_length == 6;
    k.bin_shift = static_cast<unsigned>(std::clamp(tdc.soft_binning_shift, 0, 63));
    k.modulo = static_cast<std::uint32_t>(read_published(tdc.modulo));
    k.start_period = static_cast<std::uint64_t>(std::max(read_published(tdc.start_period), 0));
    if (links_.burst && links_.burst->value != 0) {
        k.burst_n = links_.burst->value;
        k.burst_shift = links_.burst->shift;
        k.burst_period = links_.burst->max_period;
    }
    k.reference = tdc.ref_measurement;
    const unsigned sub_shift = static_cast<unsigned>(std::clamp(tdc.index_ch_pos, 0, 31));
    k.index_bits = static_cast<std::uint32_t>(l.settings().index) << sub_shift;
    k.legacy = l.writer().active();
    k.debug5 = l.settings().debug_level == 5;
    if (k.has_tag && tdc.time_tag >= 0 && tdc.time_tag <= 7) {
        k.time_tag_format = tdc.time_tag;
        const bool fmt26 = tdc.time_tag == 2 || tdc.time_tag == 6;
        if (dld.iFormat >= 0) {
            k.tag_increment = fmt26 ? 1u << 17 : 1u << 16;
            k.tag_mask_fmt = tdc.time_tag == 6 ? 0xFFFFu : 0x1FFFFu;
        } else {
            k.tag_increment = fmt26 ? 1ull << 32 : 1ull << 31;
            k.tag_mask_fmt = tdc.time_tag == 6 ? 0x7FFFFFFFu : 0xFFFFFFFFu;
        }
    }
    k.ui_modulo = dld.uiModulo;
    k.time_offset4 = static_cast<std::uint64_t>(4 * static_cast<std::int64_t>(dld.iTimeOffset));
    const std::uint32_t bin_x = read_published(dld.bin.x);
    const std::uint32_t bin_y = read_published(dld.bin.y);
    k.bin_x = bin_x;
    k.bin_y = bin_y;
    k.offset_x = dld.offset_x;
    k.offset_y = dld.offset_y;
    k.shift_x = dld.shift_x;
    k.shift_y = dld.shift_y;
    k.falling_edge = dld.rawdata_mode_falling_edge_workaround;
    if (l.refs().state.multihit_off.load(std::memory_order_relaxed))
        k.multihit_depth = 0;
    else if (links_.settings)
        k.multihit_depth = std::atomic_ref<std::int32_t>(links_.settings->multihit_depth).load(std::memory_order_relaxed);
    else
        k.multihit_depth = 2;
    const int mode = links_.gpx_mode ? static_cast<int>(*links_.gpx_mode) : 1;
    k.dif_decoded = mode == 1 || mode == 4;
    k.dif_class_13 = r.dev.device_class == 1 || r.dev.device_class == 3;
    k.dif_time_bits = dp::dif_time_bits(k.sum_len, k.wide || k.dif_class_13, dld.formatFieldLength.t);
    k.etr = l.settings().extended_time_range;
    k.sum_width = tdc.extended_sum_width;
    if (links_.settings) {
        k.dca_max = static_cast<std::uint32_t>(links_.settings->dca_max_delay);
        k.dca_single = static_cast<std::uint32_t>(links_.settings->dca_single_delay);
    }
    {
        using namespace words_detail;
        auto wrap = [](std::int64_t len) { return len >= 0 && len < 64 ? std::uint64_t{1} << len : 0; };
        k.split_x = read_published(dld.formatSplitter.x);
        k.split_y = read_published(dld.formatSplitter.y);
        k.wrap_x = wrap(dld.formatFieldLength.x);
        k.wrap_y = wrap(dld.formatFieldLength.y);
        k.zero_x = static_cast<std::uint32_t>(dld.roiZeroOffset.x);
        k.zero_y = static_cast<std::uint32_t>(dld.roiZeroOffset.y);
        k.split_t = static_cast<std::uint64_t>(read_published(dld.formatSplitter.t));
        const std::int64_t lt = dld.formatFieldLength.t;
        k.t_modmask = lt <= 0 ? 0 : lt >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << lt) - 1;
        k.boost_add_x = sar(dld.offset_x, bin_x);
        k.boost_add_y = sar(dld.offset_y, bin_y);
        k.add_x = static_cast<std::int32_t>(static_cast<std::uint32_t>(sar(dld.shift_x, bin_x)) +
                                            static_cast<std::uint32_t>(k.boost_add_x));
        k.add_y = static_cast<std::int32_t>(static_cast<std::uint32_t>(sar(dld.shift_y, bin_y)) +
                                            static_cast<std::uint32_t>(k.boost_add_y));
    }
    // A field placed beyond the word reads as 0.
    for (auto [off, mask] : {std::pair{&k.ch_off, &k.ch_mask}, {&k.time_off, &k.time_mask}, {&k.tag_off, &k.tag_mask},
                             {&k.sc_off, &k.sc_mask}, {&k.sum_off, &k.sum_mask}, {&k.d1_off, &k.d1_mask},
                             {&k.d2_off, &k.d2_mask}}) {
        if (*off >= 64) {
            *off = 0;
            *mask = 0;
        }
    }
    if constexpr (dld2d_frame<L>()) {
        // No burst averaging and no packed words; formats 0 to 6 only, none accumulates.
        k.burst_n = 0;
        k.legacy = false;
        k.stride = tdc.subdev_to_channel_stride;
        if (k.time_tag_format > 6) k.time_tag_format = -1;
        k.tag_mask_fmt = 0x7FFF;
    }
    k.fast_tdc = (k.kind == Kind::Tdc || k.kind == Kind::Srm) && k.burst_n == 0 && !k.reference && !k.legacy &&
                 k.ext != Extension::Track8Bit;
    k.fast_quad = (k.kind == Kind::Quad2D || k.kind == Kind::Quad8S || k.kind == Kind::Quad4Q) && k.burst_n == 0 &&
                  !k.reference && !k.legacy;
    const bool depth_changed = k.multihit_depth != k_.multihit_depth;
    k_ = k;
    if (mh_ && depth_changed && k_.multihit_depth > 0) mh_->setDepth(k_.multihit_depth);
}

template <class L>
void DataWordStage::exposure_begin_device(L& l, bool) {
    refresh_consts(l);
    tag_events_ = tag_prev_ = tag_acc_ = 0;
    sum_high_ = sum_prev_ = wrap_c_ = wrap_d_ = 0;
}

// Step 3: the high part (or its snapshot) of the sub-device's start counter extends the time
// or the start counter; negative read formats track an 8-bit start counter instead.
template <class L>
void DataWordStage::extend(L& l, Hit& h) {
    using namespace words_detail;
    const unsigned s = l.subdevice;
    switch (k_.ext) {
    case Extension::Time: {
        const bool upper = top_bit(h.time, k_.time_len);
        h.time += shl(upper ? l.sc_snapshot[s] : l.sc_high[s], k_.time_len);
        break;
    }
    case Extension::StartCounter: {
        const bool upper = top_bit(h.sc, k_.sc_len);
        h.sc += shl(upper ? l.sc_snapshot[s] : l.sc_high[s], k_.sc_len);
        break;
    }
    case Extension::Track8Bit: {
        const std::uint64_t c = h.sc, p = l.start_counter_prev;
        std::uint64_t& a = l.sc_wraps[s][0];
        std::uint64_t& b = l.sc_wraps[s][1];
        if (c < 20 && p > 230) {
            ++a;
        } else if (c > 230 && p < 20) {
            // A late word from before the wrap: the count of the earlier turn.
            a = b;
        }
        if (c >= 50 && p < 50) b = a;
        l.start_counter_prev = c;
        h.time += ((c < 128 ? a : b) * 256 + c) * k_.start_period;
        break;
    }
    case Extension::None: break;
    }
}

// Step 4: n hits of one channel within the maximum period become one at their mean time.
inline bool DataWordStage::burst_step(Hit& h) {
    const std::uint32_t c = h.channel;
    const auto n = static_cast<std::uint32_t>(k_.burst_n);
    const std::uint64_t d = h.time - burst_last_[c];
    const bool gap = k_.burst_period < 0 || d > static_cast<std::uint64_t>(k_.burst_period);
    if (burst_opens_ & (1u << c)) {
        // The channel's first hit since an exposure's begin or end, whatever its time.
        burst_opens_ &= ~(1u << c);
        burst_count_[c] = 0;
        burst_sum_[c] = 0;
    } else if (burst_count_[c] == n) {
        if (!gap) {
            burst_last_[c] = h.time;
            return false;
        }
        burst_count_[c] = 0;
        burst_sum_[c] = 0;
    } else if (burst_count_[c] < n && gap) {
        // The first burst after the start, or one cut short: wait for the next one.
        burst_count_[c] = n;
        ref_seen_ &= ~(1u << c);
        burst_last_[c] = h.time;
        return false;
    }
    ++burst_count_[c];
    burst_sum_[c] += h.time;
    burst_last_[c] = h.time;
    if (burst_count_[c] != n) return false;
    h.time = words_detail::shr(burst_sum_[c], static_cast<unsigned>(std::max(k_.burst_shift, 0)));
    return true;
}

template <class L>
void DataWordStage::switch_multihit_off(L& l) {
    k_.multihit_depth = 0;
    mh_->setDepth(0);
    l.refs().state.multihit_off.store(true, std::memory_order_relaxed);
    if (links_.settings) std::atomic_ref<std::int32_t>(links_.settings->multihit_depth).store(0, std::memory_order_relaxed);
}

template <class L>
void DataWordStage::transform(L& l, std::int32_t& x, std::int32_t& y, bool boosted, std::int32_t quadrant) {
    if (!links_.transformation) return;
    int ix = x, iy = y;
    links_.transformation->apply(l.refs().dld, ix, iy, boosted, static_cast<iTransformation::Quadrant>(quadrant));
    x = ix;
    y = iy;
}

template <class L>
DataWordStage::Hit DataWordStage::hit_of(L& l, std::uint64_t w) {
    using namespace words_detail;
    Hit h;
    h.channel = static_cast<std::uint32_t>(cut(w, k_.ch_off, k_.ch_mask));
    h.time = cut(w, k_.time_off, k_.time_mask);
    h.tag = cut(w, k_.tag_off, k_.tag_mask);
    h.sc = cut(w, k_.sc_off, k_.sc_mask);
    h.edge = 0;
    if (k_.edge_split) {
        h.edge = h.channel & 0x20u;
        if (k_.tot) h.channel &= 0x1Fu;
    }
    extend(l, h);
    l.start_counter = h.sc;
    l.last_channel = h.channel;
    return h;
}

template <class L>
void DataWordStage::time_word(L& l, std::uint64_t w) {
    using namespace words_detail;
    Hit h = hit_of(l, w);
    if (k_.burst_n != 0 && h.channel < 4 && !burst_step(h)) return;
    if (k_.kind == Kind::Tdc || k_.kind == Kind::Flim) h.time = shr(h.time, k_.bin_shift);
    l.last_event_time = h.time;
    if (k_.reference && h.channel < 16) {
        // A reference channel records its time and gives nothing; another channel records
        // its time too and is taken relative to its reference's last hit, once that is seen.
        // The time since the reference is taken before the hit records its own: a channel
        // that is its own reference measures from its previous hit, not from itself.
        const std::int32_t ref = l.refs().tdc.ref_channel[h.channel];
        const std::uint64_t t = h.time;
        // A hit before its reference's last one has no time since it: it would wrap.
        const bool timed = ref >= 16 || (ref >= 0 && (ref_seen_ & (1u << ref)) && t >= ref_time_[ref]);
        if (ref >= 0 && ref < 16 && timed) h.time = t - ref_time_[ref];
        ref_time_[h.channel] = t;
        ref_seen_ |= 1u << h.channel;
        if (!timed) return;
    }

    switch (k_.kind) {
    case Kind::Tdc:
    case Kind::Srm:
        if (k_.modulo) h.time = ((h.time << 5) % k_.modulo) >> 5;
        break;
    case Kind::Flim: {
        // The photon's TDC event is folded as its pixel event is, and as on a TDC device: the
        // modulo applies to every event a hit gives, whichever pipeline decodes it.
        if (k_.modulo) h.time = ((h.time << 5) % k_.modulo) >> 5;
        std::int32_t x, y;
        if (flim_.hit_pixel(l.refs().flim, x, y)) set_pending(x, y, h.time, h.tag);
        break;
    }
    case Kind::Other: break;
    default:
        select_subdevice(l.subdevice);
        if (!dld_step(l, h)) return;
        break;
    }
    tdc_event(l, h);
}

// Step 7 for the DLD types; false when the hit is dropped altogether.
template <class L>
bool DataWordStage::dld_step(L& l, Hit& h) {
    auto& st = l.refs().state;
    std::int32_t x = 0, y = 0;
    std::uint64_t time = 0;
    bool ok = false;
    if (k_.kind == Kind::Pair1D) {
        pair_->edge = h.edge ? 1u : 0u;
        if (!pair_->process_data(l.channel_of(32u * l.subdevice + h.channel), h.time, h.sc)) return true;
        const DldParams::Aperture& a = l.refs().dld.aperture[0];
        x = static_cast<std::int32_t>(static_cast<std::uint32_t>(cache_.dif1) - static_cast<std::uint32_t>(a.dif1_min));
        y = static_cast<std::int32_t>(static_cast<std::uint32_t>(cache_.dif2) - static_cast<std::uint32_t>(a.dif2_min));
        time = modulo_dld(cache_.hit_time[0] + cache_.hit_time[1]);
        transform(l, x, y, false, quadrant_);
        set_pending(x, y, time, h.tag);
        return true;
    }
    if (k_.kind == Kind::Dca) {
        const std::uint32_t c = h.channel;
        if (c >= 16) return true;
        if (dca_has_[c] && dca_sc_[c] == h.sc && h.time - dca_time_[c] <= k_.dca_max && k_.dca_single != 0) {
            const std::uint64_t d = h.time - dca_time_[c];
            std::uint64_t q = (d + k_.dca_single / 2) / k_.dca_single;
            if (q != 0) --q;
            dca_has_[c] = false;
            set_pending(static_cast<std::int32_t>(q), static_cast<std::int32_t>(c), dca_time_[c], h.tag);
        } else {
            dca_has_[c] = true;
            dca_sc_[c] = h.sc;
            dca_time_[c] = h.time;
        }
        return true;
    }

    // 2DDLD, 8SDLD, 4QDLD.
    bool own_drop = false;
    if (h.channel < 4) DecodeState::bump(st.hit_counts[h.channel]);
    if (k_.falling_edge && h.edge) {
        const auto& shifts = l.refs().tdc.channel_shifts;
        // Whole values: the external access library's settings may be stored meanwhile.
        if (h.channel < shifts.size())
            h.time += static_cast<std::uint64_t>(
                static_cast<std::int64_t>(std::atomic_ref<const std::int32_t>(l.refs().tdc.common_shift).load(
                    std::memory_order_relaxed)) +
                std::atomic_ref<const std::int32_t>(shifts[h.channel]).load(std::memory_order_relaxed));
    }
    if (k_.kind == Kind::Quad4Q) {
        if (k_.multihit_depth != 0) switch_multihit_off(l);
        quadrant_ = static_cast<std::int32_t>((h.channel >> 2) & 3);
        ok = q4q_->process_data(h.channel, h.time, h.sc);
    } else if (k_.multihit_depth == 0) {
        // The caller has chosen the sub-device's set; an accepted set drops itself.
        q2d_->edge = h.edge ? 1u : 0u;
        ok = own_drop = q2d_->process_data(h.channel, h.time, h.sc);
    } else if (h.channel > 1023) {
        switch_multihit_off(l);
        // The 2D loop still reports the hit as a TDC event.
        return dld2d_frame<L>();
    } else if (mh_->process(h.channel, 0, h.time)) {
        const std::uint64_t* t = cache_.hit_time;
        cache_.dif1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(t[0] - t[1]));
        cache_.dif2 = static_cast<std::int32_t>(static_cast<std::uint32_t>(t[2] - t[3]));
        cache_.sum_dif = static_cast<std::int32_t>(static_cast<std::uint32_t>(t[0] + t[1] - t[2] - t[3]));
        ok = true;
    }
    if (!ok) return true;

    if (own_drop)
        q4q_->clear_present();
    else
        drop_partial_sets();
    if (k_.kind == Kind::Quad4Q) cache_.quadrant = q4q_->quadrant();
    pend_quadrant_ = k_.kind == Kind::Quad4Q ? cache_.quadrant : 0;
    x = cache_.dif1;
    y = cache_.dif2;
    transform(l, x, y, false, quadrant_);
    x = words_detail::sar(static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(k_.offset_x) +
                                                    static_cast<std::uint32_t>(k_.shift_x)),
                          k_.bin_x);
    y = words_detail::sar(static_cast<std::int32_t>(static_cast<std::uint32_t>(y) + static_cast<std::uint32_t>(k_.offset_y) +
                                                    static_cast<std::uint32_t>(k_.shift_y)),
                          k_.bin_y);
    const std::uint64_t* t = cache_.hit_time;
    time = modulo_dld(t[0] + t[1] + t[2] + t[3] - k_.time_offset4);
    set_pending(x, y, time, h.tag);
    return true;
}

// Step 8: the packed word to the legacy outputs (TDC and FLIM) and the TDC event.
template <class L>
void DataWordStage::tdc_event(L& l, const Hit& h) {
    const unsigned s = l.subdevice;
    std::uint32_t channel = h.channel | k_.index_bits | h.edge;
    if constexpr (dld2d_frame<L>()) channel += s * k_.stride;
    const std::uint64_t sign_counter = k_.kind == Kind::Tdc    ? l.master_rst[s]
                                       : k_.kind == Kind::Flim ? flim_.take_pixel_signs()
                                                               : 0;
    if (k_.legacy && (k_.kind == Kind::Tdc || k_.kind == Kind::Flim)) {
        auto& wr = l.writer();
        wr.store_hit(wr.pack_hit((h.channel | k_.index_bits) + 32ull * s, h.time, h.tag, h.sc, sign_counter));
    }
    auto& out = l.refs().out;
    words_detail::EventWriter<std::remove_reference_t<decltype(out)>, TdcEvent> writer(out);
    emit_tdc(writer, s, channel, h.sc, h.tag, h.time, sign_counter);
    writer.finish();
}

template <bool Wide, bool Dif, class L>
std::size_t DataWordStage::word_run(L& l, std::size_t i, std::size_t end) {
    const std::uint32_t* b = l.slots();
    constexpr std::size_t step = Wide ? 2 : 1;
    std::size_t n = i;
    for (; n + step <= end; n += step) {
        const std::uint32_t lo = b[n];
        if (dp::is_control_sign(lo)) break;
        const std::uint64_t w = Wide ? (lo | static_cast<std::uint64_t>(b[n + 1]) << 32) : lo;
        if constexpr (Dif)
            dif_word(l, w);
        else
            time_word(l, w);
        if (pending_) output_pending(l);
    }
    return n;
}

// The common TDC run: every word a hit, only the extension, binning and modulo in between.
// Instances for the word width and the fields present keep the loop small.
template <class L>
std::size_t DataWordStage::tdc_run(L& l, std::size_t i, std::size_t end) {
    const bool sc = k_.has_sc, tag = k_.has_tag;
    if (k_.wide) {
        if (sc) return tag ? tdc_run<true, true, true>(l, i, end) : tdc_run<true, true, false>(l, i, end);
        return tag ? tdc_run<true, false, true>(l, i, end) : tdc_run<true, false, false>(l, i, end);
    }
    if (sc) return tag ? tdc_run<false, true, true>(l, i, end) : tdc_run<false, true, false>(l, i, end);
    return tag ? tdc_run<false, false, true>(l, i, end) : tdc_run<false, false, false>(l, i, end);
}

template <bool Wide, bool HasSc, bool HasTag, class L>
std::size_t DataWordStage::tdc_run(L& l, std::size_t i, std::size_t end) {
    using namespace words_detail;
    const Consts& k = k_;
    const unsigned s = l.subdevice;
    // No sign inside the run: the sub-device and its counters stay as they are. Without a
    // start-counter field the time is extended, with one the start counter (read formats
    // of -6 to -3 extend nothing: their extension constants stay 0).
    std::uint64_t bit = 0, low = 0, up = 0;
    const unsigned len = HasSc ? k.sc_len : k.time_len;
    if (len && k.ext != Extension::None) {
        bit = shl(1, len - 1);
        low = shl(l.sc_high[s], len);
        up = shl(l.sc_snapshot[s], len);
    }
    const unsigned ch_off = k.ch_off, t_off = k.time_off, tag_off = k.tag_off, sc_off = k.sc_off;
    const std::uint64_t ch_mask = k.ch_mask, t_mask = k.time_mask, tag_mask = k.tag_mask, sc_mask = k.sc_mask;
    const unsigned bin = k.kind == Kind::Tdc ? k.bin_shift : 0;
    const std::uint64_t mod = k.modulo;
    const std::uint32_t index_bits = k.index_bits;
    const std::uint64_t sign_counter = k.kind == Kind::Tdc ? l.master_rst[s] : 0;
    auto& out = l.refs().out;
    EventWriter<std::remove_reference_t<decltype(out)>, TdcEvent> writer(out);

    constexpr std::size_t step = Wide ? 2 : 1;
    const std::uint32_t* p = l.slots() + i;
    const std::uint32_t* const last = l.slots() + end;
    std::uint64_t t = 0, sc = 0;
    std::uint32_t ch = 0;
    for (; p + step <= last; p += step) {
        const std::uint32_t lo = *p;
        if (dp::is_control_sign(lo)) break;
        const std::uint64_t w = Wide ? (lo | static_cast<std::uint64_t>(p[1]) << 32) : lo;
        ch = static_cast<std::uint32_t>((w >> ch_off) & ch_mask);
        t = (w >> t_off) & t_mask;
        if constexpr (HasSc) {
            sc = (w >> sc_off) & sc_mask;
            sc += (sc & bit) ? up : low;
        } else {
            t += (t & bit) ? up : low;
        }
        const std::uint64_t tag = HasTag ? (w >> tag_off) & tag_mask : 0;
        t >>= bin;
        const std::uint64_t et = mod ? ((t << 5) % mod) >> 5 : t;
        emit_tdc(writer, s, ch | index_bits, sc, tag, et, sign_counter);
    }
    writer.finish();
    const auto n = static_cast<std::size_t>(p - l.slots());
    if (n != i) {
        l.start_counter = sc;
        l.last_channel = ch;
        l.last_event_time = t;
    }
    return n;
}

// The run of a 2D detector's hits: time_word and the pending event's output for the quadruple
// kinds, with the writers of both event kinds open for the whole run. The TDC and DLD caches
// fill and hand over at the same events as word by word.
template <bool Wide, class L>
std::size_t DataWordStage::quad_run(L& l, std::size_t i, std::size_t end) {
    using namespace words_detail;
    auto& out = l.refs().out;
    using Out = std::remove_reference_t<decltype(out)>;
    EventWriter<Out, TdcEvent> tdc(out);
    EventWriter<Out, DldEvent> dld(out);
    const unsigned s = l.subdevice;
    // Sub-device signs end a run: its hits are all of one sub-device.
    select_subdevice(s);
    constexpr std::size_t step = Wide ? 2 : 1;
    const std::uint32_t* p = l.slots() + i;
    const std::uint32_t* const last = l.slots() + end;
    for (; p + step <= last; p += step) {
        const std::uint32_t lo = *p;
        if (dp::is_control_sign(lo)) break;
        const std::uint64_t w = Wide ? (lo | static_cast<std::uint64_t>(p[1]) << 32) : lo;
        Hit h = hit_of(l, w);
        l.last_event_time = h.time;
        if (dld_step(l, h)) {
            std::uint32_t channel = h.channel | k_.index_bits | h.edge;
            if constexpr (dld2d_frame<L>()) channel += s * k_.stride;
            emit_tdc(tdc, s, channel, h.sc, h.tag, h.time, 0);
        }
        if (pending_) write_pending(l, dld);
    }
    tdc.finish();
    dld.finish();
    return static_cast<std::size_t>(p - l.slots());
}

template <class L>
void DataWordStage::dif_word(L& l, std::uint64_t w) {
    using namespace words_detail;
    if (!k_.dif_decoded) return;
    const Consts& k = k_;
    const unsigned s = l.subdevice;
    std::uint64_t time;
    const std::uint64_t tag = cut(w, k.tag_off, k.tag_mask);
    std::uint64_t sc = k.has_sc ? cut(w, k.sc_off, k.sc_mask) : l.start_counter;
    if (k.wide) {
        const std::uint64_t sum = cut(w, k.sum_off, k.sum_mask);
        if (k.kind == Kind::Quad4Q) quadrant_ = static_cast<std::int32_t>(sum & 3);
        if (k.kind == Kind::Quad8S) quadrant_ = static_cast<std::int32_t>(((sum >> 1) & 3) | ((sum & 1) << 2));
        time = (sum - k.split_t) & k.t_modmask;
    } else {
        const auto w32 = static_cast<std::uint32_t>(w);
        if (k.etr && !(w32 & 0x80000000u)) {
            sum_high_ = shl(w32, k.sum_len);
            return;
        }
        const std::uint64_t s0 = cut(w, k.sum_off, k.sum_mask);
        time = k.dif_class_13 ? (s0 - k.split_t) & k.t_modmask : tracked_sum(s0);
    }
    // Below the split point a difference has wrapped past its field.
    std::uint64_t d1 = cut(w, k.d1_off, k.d1_mask), d2 = cut(w, k.d2_off, k.d2_mask);
    if (static_cast<std::int64_t>(d1) < k.split_x) d1 += k.wrap_x;
    if (static_cast<std::int64_t>(d2) < k.split_y) d2 += k.wrap_y;
    std::int32_t x = static_cast<std::int32_t>(static_cast<std::uint32_t>(d1) - k.zero_x);
    std::int32_t y = static_cast<std::int32_t>(static_cast<std::uint32_t>(d2) - k.zero_y);

    if (l.sc_high[s] != 0) [[unlikely]] {
        if (!k.has_sc)
            time = dp::widen_by_counter_edges(time, k.dif_time_bits, l.sc_high[s], l.sc_snapshot[s]);
        else
            sc = dp::widen_by_counter_edges(sc, k.sc_len, l.sc_high[s], l.sc_snapshot[s]);
    }
    l.start_counter = sc;
    pend_quadrant_ = 0;

    // An eight-segment event with an odd time is a boosted one, placed without the detector
    // shift.
    // The offsets come from the configuration: the sums wrap in 32 bits as the hit path's do.
    auto add = [](std::int32_t v, std::int32_t d) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) + static_cast<std::uint32_t>(d));
    };
    if (k.kind == Kind::Quad8S && (time & 1)) {
        transform(l, x, y, true, quadrant_);
        x = add(x, k.boost_add_x);
        y = add(y, k.boost_add_y);
    } else {
        transform(l, x, y, false, quadrant_);
        x = add(x, k.add_x);
        y = add(y, k.add_y);
    }
    set_pending(x, y, time, tag);
}

// The sum of a 32-bit dif word with its extended-time-range high part, and the wraps C and D
// of that sum (device classes other than 1 and 3).
inline std::uint64_t DataWordStage::tracked_sum(std::uint64_t s0) {
    constexpr std::uint64_t k36 = 1ull << 36, k37 = 1ull << 37, kMid = 0x17FFFFFFFFull;
    const std::uint64_t v = s0 | sum_high_;
    const std::uint64_t prev = sum_prev_;
    if (v < k36 && prev > k37) ++wrap_c_;
    if (v >= k36 && v <= k37 && v > kMid && prev <= kMid) wrap_d_ = wrap_c_;
    if (v > k37) {
        if (prev < k36) wrap_c_ = wrap_d_;
        if (prev <= kMid) wrap_d_ = wrap_c_;
    }
    sum_prev_ = v;
    const unsigned W = k_.sum_width;
    const bool upper = words_detail::top_bit(v, W);
    return v + words_detail::shl(upper ? wrap_d_ : wrap_c_, W);
}

template <bool Wide, class L>
std::size_t DataWordStage::dif_run(L& l, std::size_t i, std::size_t end) {
    constexpr std::size_t step = Wide ? 2 : 1;
    const std::uint32_t* p = l.slots() + i;
    const std::uint32_t* const last = l.slots() + end;
    if (!k_.dif_decoded) {
        // Outside the sum/difference modes the words are passed over.
        while (p + step <= last && !dp::is_control_sign(*p)) p += step;
        return static_cast<std::size_t>(p - l.slots());
    }
    auto& out = l.refs().out;
    if (k_.kind == Kind::Pair1D || k_.legacy) {
        // Bridge lines and legacy words: one event at a time.
        for (; p + step <= last && !dp::is_control_sign(*p); p += step) {
            dif_word(l, Wide ? (*p | static_cast<std::uint64_t>(p[1]) << 32) : *p);
            if (pending_) output_pending(l);
        }
        return static_cast<std::size_t>(p - l.slots());
    }
    words_detail::EventWriter<std::remove_reference_t<decltype(out)>, DldEvent> writer(out);
    for (; p + step <= last && !dp::is_control_sign(*p); p += step) {
        dif_word(l, Wide ? (*p | static_cast<std::uint64_t>(p[1]) << 32) : *p);
        if (pending_) write_pending(l, writer);
    }
    writer.finish();
    return static_cast<std::size_t>(p - l.slots());
}

// Fills the event record of the pending event; false when the event is not output (left of
// or below the image).
template <class L>
bool DataWordStage::pending_record(L& l, DldEvent& e) {
    pending_ = false;
    if (pend_x_ < 0 || pend_y_ < 0) return false;
    std::uint64_t time = words_detail::shr(pend_time_, k_.bin_shift);
    if (k_.debug5) time = static_cast<std::uint64_t>(static_cast<std::int64_t>(cache_.sum_dif) + 2000);

    const unsigned s = l.subdevice;
    if (k_.time_tag_format >= 0) {
        const std::uint64_t raw = pend_tag_;
        std::uint64_t acc = 0;  // the 2D loop keeps no wrap accumulator
        if constexpr (!dld2d_frame<L>()) {
            ++tag_events_;
            if (tag_events_ >= 5 && raw < tag_prev_) tag_acc_ += k_.tag_increment;
            tag_prev_ = raw;
            acc = tag_acc_;
        }
        switch (k_.time_tag_format) {
        case 0:
        case 1: rec_tag_ = raw; break;
        case 2: rec_tag_ = raw + acc; break;
        case 3:
        case 4:
            rec_tag_ = raw >> 17;
            rec_flag_ = static_cast<std::uint16_t>((raw >> 16) & 1);
            rec_adc_ = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw));
            break;
        case 5:
        case 6:
            rec_tag_ = ((raw >> 1) & k_.tag_mask_fmt) + (k_.time_tag_format == 6 ? acc : 0);
            rec_flag_ = static_cast<std::uint16_t>(raw & 1);
            break;
        default: rec_tag_ = (l.extra_value & ~std::uint64_t{0x1FFFF}) | (raw & 0x1FFFF); break;
        }
    }
    e.subdevice = s;
    if constexpr (dld2d_frame<L>())
        e.channel = s * k_.stride + pend_quadrant_;
    else
        e.channel = cache_.quadrant;
    e.start_counter = l.start_counter;
    e.time_tag = rec_tag_;
    e.x = pend_x_;
    e.y = pend_y_;
    e.time = time;
    e.master_rst_counter = l.master_rst[s];
    e.adc = rec_adc_;
    e.flag_bit = rec_flag_;
    return true;
}

template <class L, class Writer>
void DataWordStage::write_pending(L& l, Writer& writer) {
    if (!pending_record(l, writer.next())) return;
    writer.commit();
    DecodeState::bump(l.refs().state.events_current);
}

template <class L>
void DataWordStage::output_pending(L& l) {
    DldEvent e;
    if (!pending_record(l, e)) return;
    auto& out = l.refs().out;
    words_detail::EventWriter<std::remove_reference_t<decltype(out)>, DldEvent> writer(out);
    auto push = [&writer](const DldEvent& r) {
        writer.next() = r;
        writer.commit();
    };
    if (k_.kind == Kind::Pair1D) {
        const auto& flags = l.bridge_flags;
        if (bridge_flags(flags, e.y) & 1u) {
            push(e);
            // The event is also offered to the neighbour lines its own line marks; the flags
            // are those of the line reached.
            DldEvent r = e;
            while (bridge_flags(flags, r.y) & 2u) {
                ++r.y;
                if (aux::g_xorshift32() > 0x80000000u) push(r);
            }
            r.y = e.y;
            while (bridge_flags(flags, r.y) & 4u) {
                --r.y;
                if (aux::g_xorshift32() > 0x80000000u) push(r);
            }
        }
    } else {
        push(e);
    }
    writer.finish();
    if (k_.legacy && k_.kind != Kind::Tdc && k_.kind != Kind::Flim) {
        auto& wr = l.writer();
        wr.store_dld(wr.pack_dld(e.subdevice, e.start_counter, e.x, e.y, e.time, e.master_rst_counter));
    }
    DecodeState::bump(l.refs().state.events_current);
}

template <class L>
void DataWordStage::push_pair_diagnostics(L& l, bool dif_words) {
    auto& out = l.refs().out;
    if (!dif_words) {
        for (unsigned k = 0; k < 256; ++k) out.PushDldSum(static_cast<int>(600 + k), pair_->pair_counts[k]);
    } else {
        for (unsigned k = 0; k < PairProcessor1D::kHitCounts; ++k) out.PushDldSum(static_cast<int>(k), pair_->hit_counts[k]);
        for (unsigned k = 0; k < PairProcessor1D::kPairCounts; ++k)
            out.PushDldSum(static_cast<int>(1600 + k), pair_->pair_counts[k]);
    }
    pair_->clear_counts();
}

}  // namespace dp0
