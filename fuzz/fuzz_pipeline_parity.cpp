// Fuzz target: the two decoding pipelines on one well-formed stream of every kind a device
// sends. The input chooses the stream kind (TDC in 32 bits, as 16-bit halves or in 64 bits,
// and with pulse identifiers in 32 and 64 bits; 2D, 4Q and 8S sum-and-difference words in 32
// and 64 bits; raw 2D and raw 1D delay-line hits in 32 and 64 bits; the high-resolution
// detector in 32 and 64 bits; FLIM in pixel trigger modes 1 and 2; camera frames in 32 and 64
// bits), the sub-device mask and a read size, and then drives a generator that writes
// exposures of the kind's data words, millisecond marks, fillers, sub-device signs (also in the
// middle of a raw set, and raw sets of another sub-device that an exposure's end splits, their
// first ends in one exposure and the rest in the next), counter edges, master resets, statistics blocks and RAM blocks (whole
// and one value short, and statistics blocks that close their exposure themselves, with words
// before the next end) with values of any form, pulse identifiers of any form, ends with no
// exposure begun (also after a sub-device sign, and exposures over both sub-devices), FLIM scan
// marks with their duration words, and camera frames and lines whose values and pixel words may
// have a sign's form. Flags bits 0 to 2 of 1 write RAM blocks (on the 16-bit board's stream
// too), pulse identifiers and FLIM marks' duration words between an end and the next begin as
// well, half of their values of a sign's form. A flag draws the settings a user gives the decoding: reference channels
// (TDC:ReferenceMeasurement and some of TDC:ReferenceChannel0 to 15, with gaps, written as
// configuration keys and read as each pipeline's device reads them), burst averaging
// (TDC:BurstValue, TDC:BurstShift, TDC:BurstMaxPeriod) and hardware binning
// (DLD:HardwareBinningX and Y), over one sub-device or two; another flag changes the binning or
// the TDC modulo (of TDC and FLIM devices, also from none to one) between two runs of one chain
// (and the one loop), as a user sets it between two measurements; a third writes delay-line streams without begin signs. The dummy sign
// 0xFFFFFFF3 is written as a sign where both pipelines give it the same meaning: right before an
// end sign and before a begin.
//
// Each kind's device is built once through the simulated device, so that both pipelines see
// its real stream layout, apertures, transformation and tables. The built-in loop of the kind
// and the configurable pipeline then decode the same bytes in reads of the same size; every
// field of every event, the RAM pixels, the statistics, the buffer allocations, hand-overs and
// millisecond counts (so the images and histograms of the pipes), the camera frames, the FLIM
// scan elements and the completed exposures must agree, apart from the differences that
// tests/support/parity_kept.h lists: each comparison or stream form left out below names its
// entry there. The high-resolution detector, which the configurable pipeline refuses, is
// checked for that refusal and for the same output of its loop at two read sizes.
//
// ZT_PARITY_SKIP_KINDS (comma-separated kind names of kKindNames, or "all-but:" and names)
// leaves kinds out of a run.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/Exception.h"
#include "cam/NoCmos.h"
#include "config/IConfiguration.h"
#include "config/TypedConfig.h"
#include "device/DLD.h"
#include "device/DLDCommonData.h"
#include "device/Params.h"
#include "dp/DLD_dp_legacy.h"
#include "dp/chain/ChainBuilder.h"
#include "dp/chain/ConfigurableLoop.h"
#include "dp/chain/HalfWordEscape.h"
#include "dp/loop/DLD_dp_2dhr.h"
#include "dp/loop/DLD_dp_loop.h"
#include "dp/loop/DLD_dp_srm.h"
#include "dp/loop/DLD_dp_words.h"
#include "dp/loop/QuadrupleProcessors.h"
#include "input_bytes.h"
#include "loop_input.h"
#include "support/fake_caps.h"
#include "support/parity_kept.h"
#include "udps/iProcessorDataOutput.h"

namespace {

using fuzz::QuietHost;
using fuzz::Reads;
using paritykept::Id;
using paritykept::kept;

// A buffer hand-over, an allocation or a millisecond count as the pipes see it, with the number
// of events and pixels before it: the images and histograms of the pipes are the events
// between two of these, so equal events and equal marks make equal images and histograms.
struct Mark {
    char what;  // 'A' allocation, 'P' hand-over, 'M' millisecond count
    std::size_t tdc, dld, pixels;
    bool operator==(const Mark&) const = default;
};

// A camera frame as the pipes receive it: its header and a digest of its pixels.
struct Frame {
    std::uint32_t number;
    std::uint16_t width, height;
    bool pixels;
    std::uint64_t digest;
    bool operator==(const Frame&) const = default;
};

// A FLIM scan element: line end, empty-pixel group, correction or calibration.
struct ScanElement {
    char what;  // 'L', 'E', 'C', 'K'
    int x, y;
    double value;
    bool operator==(const ScanElement&) const = default;
};

struct Recorded final : iProcessorDataOutput {
    std::vector<TdcEvent> tdc;
    std::vector<DldEvent> dld;
    std::vector<DldPixel> pixels;
    std::vector<statistics_t> statistics;
    std::vector<Mark> marks;
    std::vector<Frame> frames;
    std::vector<ScanElement> scan;
    int allocs = 0;
    void mark(char what) { marks.push_back({what, tdc.size(), dld.size(), pixels.size()}); }
    void usedMemKb(unsigned) override {}
    void PushStatistics(statistics_t* s) override { statistics.push_back(*s); }
    void PushStatistics(zt_tdc_channel_statistics_t*, int) override {}
    void PushStatistics(zt_dld_device_statistics_t*, int) override {}
    void Push() override { mark('P'); }
    void PushDldPixel(const DldPixel& p) override { pixels.push_back(p); }
    void FlimCalibrate(int x, int y, unsigned v) override { scan.push_back({'K', x, y, static_cast<double>(v)}); }
    void FlimCorrect(int x, int y, double f) override { scan.push_back({'C', x, y, f}); }
    int Alloc() override {
        ++allocs;
        mark('A');
        return 0;
    }
    void PushDldSum(int, unsigned) override {}
    void MillisecCountUp(bool) override { mark('M'); }
    void setCurrentTimeStamp(unsigned long long) override {}
    void PushDldEvent(const DldEvent& e) override { dld.push_back(e); }
    void PushTdcEvent(const TdcEvent& e) override { tdc.push_back(e); }
    void set_failure_state() override {}
    void FlimPushEOL() override { scan.push_back({'L', 0, 0, 0.0}); }
    void FlimPushEmptyPixels16() override { scan.push_back({'E', 0, 0, 0.0}); }
    void PushCamFrame(udps::CamFrameEvent f) override {
        Frame r{};
        if (const auto* h = f.empty() ? nullptr : f.header()) {
            r.number = h->frame_number;
            r.width = h->width;
            r.height = h->height;
        }
        const std::uint8_t* d = std::as_const(f).data();
        r.pixels = d != nullptr;
        if (d) {
            const std::size_t n = f.byte_size() > udps::CamFrameEvent::header_bytes
                                      ? f.byte_size() - udps::CamFrameEvent::header_bytes
                                      : 0;
            std::uint64_t h = 1469598103934665603ull;
            for (std::size_t k = 0; k < n; ++k) h = (h ^ d[k]) * 1099511628211ull;
            r.digest = h;
        }
        frames.push_back(r);
    }
    void PushCamBlobs(udps::CamBlobs, unsigned) override {}
};

struct Eoms final : dp::EOMAcceptor {
    int count = 0;
    void eom(const dp::EomReport&) override { ++count; }
};

struct LoopEnv {
    using Output = Recorded;
    using Eom = Eoms;
    using DataWords = dp0::DataWordStage;
    using Pixel = iProcessorDataOutput::DldPixel;
};

struct SmallEnv {
    using Output = Recorded;
    using Eom = Eoms;
    using Processor = dp0::QuadrupleProcessor2DHR;
    using Cache = dp0::ResultCache;
};

class Untransformed final : public iTransformation {
public:
    void apply(const DldParams&, int&, int&, bool, Quadrant) override {}
    void refresh() override {}
};

void enter_scratch_directory() {
    static const bool entered = [] {
        char tmpl[] = "/tmp/zt_fuzz_parity_XXXXXX";
        return mkdtemp(tmpl) != nullptr && chdir(tmpl) == 0;
    }();
    (void)entered;
}

enum class Kind {
    Tdc32,
    Tdc32Halves,
    Tdc64,
    Dif32,
    Dif64,
    Raw2D32,
    Raw2D64,
    Raw1D32,
    Raw1D64,
    Hr32,
    Hr64,
    FlimMode1,
    FlimMode2,
    FlimMode2Wide,
    Camera32,
    Camera64,
    // Kinds of the second selection (flags bit 4), so that the inputs of the first keep their kind.
    TdcPulseIds32,
    TdcPulseIds64,
    Dif4Q32,
    Dif4Q64,
    Dif8S32,
    Dif8S64,
    Count
};
constexpr unsigned kKinds = static_cast<unsigned>(Kind::Count);
constexpr unsigned kFirstKinds = static_cast<unsigned>(Kind::TdcPulseIds32);

// The names ZT_PARITY_SKIP_KINDS takes, in the order of the kinds.
constexpr const char* kKindNames[kKinds] = {
    "tdc32",  "tdc32halves", "tdc64",     "dif32",    "dif64",    "raw2d32",       "raw2d64",       "raw1d32",
    "raw1d64", "hr32",       "hr64",      "flim1",    "flim2",    "flim2wide",     "camera32",      "camera64",
    "tdcpulse32", "tdcpulse64", "dif4q32", "dif4q64", "dif8s32", "dif8s64"};

// ZT_PARITY_SKIP_KINDS: a comma-separated list of kind names whose streams are not compared
// (a mend of theirs being built elsewhere); "all-but:NAME,..." keeps only the named ones.
bool skipped(Kind k) {
    static const std::vector<bool> skip = [] {
        std::vector<bool> v(kKinds, false);
        const char* env = std::getenv("ZT_PARITY_SKIP_KINDS");
        if (!env) return v;
        std::string list = env;
        bool invert = false;
        if (list.rfind("all-but:", 0) == 0) {
            invert = true;
            list = list.substr(8);
        }
        for (unsigned i = 0; i < kKinds; ++i) {
            const std::string name = kKindNames[i];
            bool named = false;
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                if (list.compare(at, comma - at, name) == 0 && comma - at == name.size()) named = true;
                at = comma + 1;
            }
            v[i] = named != invert;
        }
        return v;
    }();
    return skip[static_cast<unsigned>(k)];
}

struct KindSetup {
    const char* det_type;
    bool wide;
    bool new_signs;
    std::vector<std::pair<const char*, const char*>> extra;
};

KindSetup setup_of(Kind k) {
    switch (k) {
    case Kind::Tdc32: return {"TDC", false, false, {}};
    case Kind::Tdc32Halves: return {"TDC", false, true, {{"device:dev_class", "1"}}};
    case Kind::Tdc64: return {"TDC", true, true, {}};
    case Kind::Dif32: return {"2DDLD", false, false, {{"DLD:MultiHitDepth", "0"}}};
    case Kind::Dif64: return {"2DDLD", true, true, {{"DLD:MultiHitDepth", "0"}}};
    case Kind::Raw2D32: return {"2DDLD", false, false, {{"DLD:SD_Format", "-1"}, {"DLD:MultiHitDepth", "0"}}};
    case Kind::Raw2D64: return {"2DDLD", true, true, {{"DLD:SD_Format", "-1"}, {"DLD:MultiHitDepth", "0"}}};
    case Kind::Raw1D32: return {"1DDLD", false, false, {{"DLD:SD_Format", "-1"}}};
    case Kind::Raw1D64: return {"1DDLD", true, true, {{"DLD:SD_Format", "-1"}}};
    case Kind::Hr32: return {"2DDLDHR", false, true, {}};
    case Kind::Hr64: return {"2DDLDHR", true, true, {}};
    case Kind::FlimMode1: return {"FLIM", false, false, {{"FLIM:PixelTriggerMode", "1"}}};
    case Kind::FlimMode2: return {"FLIM", false, true, {{"FLIM:PixelTriggerMode", "2"}}};
    case Kind::FlimMode2Wide: return {"FLIM", true, true, {{"FLIM:PixelTriggerMode", "2"}}};
    case Kind::Camera32: return {"SRM", false, false, {}};
    case Kind::Camera64: return {"SRM", true, true, {}};
    case Kind::TdcPulseIds32: return {"TDC", false, true, {{"TDC:PulseIdToStream", "YES"}}};
    case Kind::TdcPulseIds64: return {"TDC", true, true, {{"TDC:PulseIdToStream", "YES"}}};
    case Kind::Dif4Q32: return {"4QDLD", false, false, {{"DLD:MultiHitDepth", "0"}}};
    case Kind::Dif4Q64: return {"4QDLD", true, true, {{"DLD:MultiHitDepth", "0"}}};
    case Kind::Dif8S32: return {"8SDLD", false, false, {{"DLD:MultiHitDepth", "0"}}};
    case Kind::Dif8S64: return {"8SDLD", true, true, {{"DLD:MultiHitDepth", "0"}}};
    default: return {"TDC", false, false, {}};
    }
}

bool is_raw(Kind k) {
    return k == Kind::Raw2D32 || k == Kind::Raw2D64 || k == Kind::Raw1D32 || k == Kind::Raw1D64;
}
bool is_raw1d(Kind k) { return k == Kind::Raw1D32 || k == Kind::Raw1D64; }
bool eight_segment(Kind k) { return k == Kind::Dif8S32 || k == Kind::Dif8S64; }

bool is_dif(Kind k) {
    return k == Kind::Dif32 || k == Kind::Dif64 || k == Kind::Dif4Q32 || k == Kind::Dif4Q64 || k == Kind::Dif8S32 ||
           k == Kind::Dif8S64;
}
bool has_pulse_ids(Kind k) { return k == Kind::TdcPulseIds32 || k == Kind::TdcPulseIds64; }
bool is_hr(Kind k) { return k == Kind::Hr32 || k == Kind::Hr64; }
bool is_flim(Kind k) { return k == Kind::FlimMode1 || k == Kind::FlimMode2 || k == Kind::FlimMode2Wide; }
bool is_camera(Kind k) { return k == Kind::Camera32 || k == Kind::Camera64; }
bool is_tdc(Kind k) { return k == Kind::Tdc32 || k == Kind::Tdc32Halves || k == Kind::Tdc64 || has_pulse_ids(k); }

// The device keys of a kind, as every device of it is configured.
void configure(IConfiguration& cfg, Kind k, const std::string& sim_file) {
    const KindSetup s = setup_of(k);
    cfg.add_to_overrides("device:dev_count", "1");
    cfg.add_to_overrides("device:det_type", s.det_type);
    cfg.add_to_overrides("device:dev_class", "0");
    cfg.add_to_overrides("control:Simulation", "1");
    cfg.add_to_overrides("control:ReaderPipeSize", "1048576");
    cfg.add_to_overrides("TDC:SimulationDataFile", sim_file);
    cfg.add_to_overrides("TDC:GpxCount", "2");
    cfg.add_to_overrides("TDC:NewSigns", s.new_signs ? "YES" : "NO");
    // Time-tag format 1: format 7's high part differs (kept: time-tag pulse identifiers).
    static_assert(kept(Id::TimeTagPulseIdentifiers));
    if (s.wide) cfg.add_to_overrides("TDC:TimeTag", "1");
    for (const auto& [key, value] : s.extra) cfg.add_to_overrides(key, value);
}

// A device of one kind, built once through the simulated device: its records and its
// transformation and time-over-threshold table serve every input of that kind.
struct BuiltDevice {
    IConfiguration cfg;
    DLDCommonData common;
    Recorded idle_output;
    struct Facade final : iDLDStateControl {
        void set_state_connection_lost() override {}
    } facade;
    std::unique_ptr<CDLD> core;
    Untransformed untransformed;

    iTransformation& transformation() { return core->transformation ? *core->transformation : untransformed; }
};

BuiltDevice* device_of(Kind k) {
    static std::unique_ptr<BuiltDevice> built[kKinds];
    static bool tried[kKinds] = {};
    const auto i = static_cast<unsigned>(k);
    if (tried[i]) return built[i].get();
    tried[i] = true;
    const KindSetup s = setup_of(k);
    const std::string file = "idle_" + std::to_string(i) + ".txt";
    if (std::FILE* f = std::fopen(file.c_str(), "w")) {
        std::fputs(s.wide ? "FFFFFFFFFFFFFFFE\n" : "FFFFFFFE\n", f);
        std::fclose(f);
    }
    auto d = std::make_unique<BuiltDevice>();
    configure(d->cfg, k, file);
    try {
        d->core = std::make_unique<CDLD>(d->cfg, d->common, d->facade, d->idle_output, 0);
    } catch (const Exception&) {
        return nullptr;
    }
    if ((d->core->tdc_params.stream_format.total_bits_length == 64) != s.wide) return nullptr;
    if (is_flim(k)) d->core->SetFlimScannerEx(1, 8, 4, 0, 1, nullptr, 0);
    built[i] = std::move(d);
    return built[i].get();
}

// The values of a stream word's fields, packed in the device's layout.
struct Layout {
    const zt_tdc_format& f;
    std::uint64_t put(std::uint64_t w, unsigned off, unsigned len, std::uint64_t v) const {
        if (len == 0 || off >= 64) return w;
        const std::uint64_t m = len >= 64 ? ~0ull : (1ull << len) - 1;
        return (w & ~(m << off)) | ((v & m) << off);
    }
    std::uint64_t hit(std::uint64_t channel, std::uint64_t time, std::uint64_t sc, std::uint64_t tag) const {
        std::uint64_t w = 0;
        w = put(w, f.channel_offset, f.channel_length, channel);
        w = put(w, f.time_data_offset, f.time_data_length, time);
        w = put(w, f.start_counter_offset, f.start_counter_length, sc);
        w = put(w, f.time_tag_offset, f.time_tag_length, tag);
        return w;
    }
    std::uint64_t dif(std::uint64_t d1, std::uint64_t d2, std::uint64_t sum, std::uint64_t sc,
                      std::uint64_t tag) const {
        std::uint64_t w = 0;
        w = put(w, f.dif1_offset, f.dif1_length, d1);
        w = put(w, f.dif2_offset, f.dif2_length, d2);
        w = put(w, f.sum_offset, f.sum_length, sum);
        w = put(w, f.start_counter_offset, f.start_counter_length, sc);
        w = put(w, f.time_tag_offset, f.time_tag_length, tag);
        return w;
    }
};

// Writes a well-formed stream of one kind from the generator's bytes.
class Generator {
public:
    Generator(Kind kind, const TdcParams& tdc, std::uint32_t mask, fuzz::InputBytes& in)
        : kind_(kind), tdc_(tdc), layout_{tdc.stream_format}, mask_(mask), in_(in),
          wide_(tdc.stream_format.total_bits_length == 64), halves_(kind == Kind::Tdc32Halves) {}

    std::vector<unsigned char> stream() {
        const unsigned exposures = 1 + in_.take<std::uint8_t>() % 4;
        for (unsigned e = 0; e < exposures && in_.size() > 0 && !reset_written_; ++e) exposure();
        if (words_between_ && !reset_written_) words_between();
        // Words the re-assembler holds at the stream's end would wait for halves that never
        // come: their low half is made no escape.
        if (halves_ && !sender_.at_cut()) {
            for (std::size_t at : held_at_) bytes_[at] &= 0xFEu;
            sender_ = {};
        }
        held_at_.clear();
        return bytes_;
    }
    bool used_subdevices() const { return used_subdevices_; }
    // No begin sign is written: in a stream that has shown none, an exposure is under way from
    // the start and from each end on.
    void write_without_begins() { begins_ = false; }
    // Words a sign takes whole are written between an end and the next begin too (RAM blocks,
    // pulse identifiers, FLIM marks' durations), half of their values of a sign's form, and the
    // 16-bit board's stream has RAM blocks as well.
    void write_words_between() { words_between_ = true; }
    // Burst averaging is on with this maximum period: bursts of hits on channels 0 to 3 are
    // written, and every other hit of a TDC stream goes to a channel from 4 up.
    void write_bursts(std::uint32_t max_period) {
        bursts_ = true;
        burst_period_ = max_period;
    }

private:
    void exposure() {
        const auto how = in_.take<std::uint8_t>();
        // An end with no exposure begun: no exposure to end, in both.
        if ((how >> 1) & 1) stray_end(how);
        // The dummy sign outside an exposure: nothing to check, in both.
        if ((how >> 3) & 1) dummy_sign();
        if (words_between_) words_between();
        // An exposure of both sub-devices, each begun in turn at its start and ended at its end.
        const bool both = mask_ == 3 && ((how >> 7) & 1) && subdevices_allowed() && !is_camera(kind_) && begins_;
        if (both) {
            switch_to(0);
            begin();
            switch_to(1);
        } else if ((how & 1) && subdevices_allowed()) {
            subdevice();
        }
        begin();
        rest_of_set_across_end();
        const unsigned ops = in_.take<std::uint8_t>() % 64;
        for (unsigned k = 0; k < ops && in_.size() > 0; ++k) {
            const auto op = in_.take<std::uint8_t>();
            switch (op % 12) {
            case 0:
            case 1:
            case 2:
            case 3: data(op); break;
            case 4: sign(0xA); break;
            case 5: sign(0xE); break;
            case 6:
                if (subdevices_allowed() && !reset_written_) subdevice();
                break;
            case 7:
                if (!reset_written_) end_and_begin(op);
                break;
            case 8: counter_edge(op); break;
            case 9:
                if (master_resets_allowed()) {
                    sign(0x1);
                    reset_written_ = reset_written_ || kept(Id::MasterResetCountScope);
                }
                break;
            case 10: marks(op); break;
            case 11: special(op); break;
            default: data(op); break;
            }
        }
        if (both && !reset_written_) {
            const unsigned other = current_sub_ == 0 ? 1 : 0;
            end(in_.take<std::uint8_t>(), false);
            switch_to(other);
        }
        end(in_.take<std::uint8_t>(), true);
    }

    // Rarer stream forms: pulse identifiers after 0xFFFFFFF6, raw sets interleaved with another
    // sub-device's, raw sets of another sub-device split by the exposure's end; otherwise a data
    // word.
    void special(std::uint8_t op) {
        switch ((op >> 4) % 4) {
        case 1:
            if (has_pulse_ids(kind_)) return pulse_identifier();
            break;
        case 2:
            // A master reset or a counter edge keeps the stream in its sub-device (kept scopes).
            if (is_raw(kind_) && mask_ == 3 && !reset_written_) return interleaved_sets(op);
            break;
        case 3:
            if (is_raw(kind_) && !reset_written_) return set_across_end(op);
            break;
        default: break;
        }
        data(op);
    }

    // 0xFFFFFFF6 with its skipped word and the identifier (low half first; one whole word in 64
    // bits), of any value, the end's and a sign's form among them.
    void pulse_identifier() {
        sign(0x6);
        const unsigned words = wide_ ? 1 : 3;
        for (unsigned k = 0; k < words; ++k) {
            const auto form = in_.take<std::uint8_t>() % 4;
            if (form == 0)
                sign(0x0);
            else if (form == 1)
                sign(in_.take<std::uint8_t>() % 16);
            else
                wide_ ? value64() : value();
        }
    }

    // Between an end and the next begin (or the stream's end): a RAM block and the end sign the
    // board sends after it, a pulse identifier or FLIM marks with their durations, as the kind
    // has them; or nothing. A stream without begins has no words between its exposures. The
    // 16-bit re-assembler waits for a begin (its idle state is its own): before the stream's
    // first, where the other readers have an exposure under way, none are written for it.
    void words_between() {
        if (!begins_ || (halves_ && !begun_)) return;
        const auto what = in_.take<std::uint8_t>();
        switch (what % 4) {
        case 1:
            if (!ram_allowed()) break;
            ram_block((what >> 2) & 1);
            sign(0x0);
            break;
        case 2:
            if (has_pulse_ids(kind_)) pulse_identifier();
            break;
        case 3:
            if (is_flim(kind_)) marks(in_.take<std::uint8_t>() & 0xBFu);  // no RAM sign (bits 6 and 7)
            break;
        default: break;
        }
    }

    // A raw set of the current sub-device split by a whole set of the other one.
    void interleaved_sets(std::uint8_t op) {
        const unsigned mine = current_sub_;
        const unsigned other = mine == 0 ? 1 : 0;
        constexpr unsigned ends = 4;
        const unsigned split = 2 + (op & 1);
        const SetTimes a = set_times(), b = set_times();
        for (unsigned c = 0; c < split; ++c) put_data(layout_.hit(c, a.base + a.spread[c], a.sc, a.tag));
        switch_to(other);
        for (unsigned c = 0; c < ends; ++c) put_data(layout_.hit(c, b.base + b.spread[c], b.sc, b.tag));
        switch_to(mine);
        for (unsigned c = split; c < ends; ++c) put_data(layout_.hit(c, a.base + a.spread[c], a.sc, a.tag));
    }
    // The first ends of a raw set of another sub-device than the current one (sub-device 1
    // with one sub-device in the mask, which then never begins or ends, or the mask's other
    // one); the rest come at the next exposure's begin, before anything else (rest_of_set_across_end),
    // with no sign of that sub-device's own in between. The stream's exposure ends in between,
    // whichever sub-device ends it: no event joins hits of the two exposures in either pipeline.
    void set_across_end(std::uint8_t op) {
        const unsigned mine = current_sub_;
        across_ = set_times();
        across_split_ = 1 + (op & 1) + ((op >> 6) & 1);
        across_sub_ = mine == 1 ? 0 : 1;
        across_pending_ = true;
        switch_to(across_sub_);
        for (unsigned c = 0; c < across_split_; ++c)
            put_data(layout_.hit(c, across_.base + across_.spread[c], across_.sc, across_.tag));
        switch_to(mine);
    }
    void rest_of_set_across_end() {
        if (!across_pending_ || reset_written_) return;
        across_pending_ = false;
        const unsigned mine = current_sub_;
        switch_to(across_sub_);
        for (unsigned c = across_split_; c < 4; ++c)
            put_data(layout_.hit(c, across_.base + across_.spread[c], across_.sc, across_.tag));
        switch_to(mine);
    }
    struct SetTimes {
        std::uint64_t base, sc, tag;
        std::uint64_t spread[4];
    };
    SetTimes across_{};
    unsigned across_split_ = 0, across_sub_ = 0;
    bool across_pending_ = false;
    SetTimes set_times() {
        SetTimes t{};
        t.base = in_.take<std::uint16_t>() + 5000;
        t.sc = kept(Id::QuadStartCounterTolerance) ? 1 : in_.take<std::uint8_t>() % 2;
        t.tag = in_.take<std::uint16_t>();
        for (auto& x : t.spread) x = in_.take<std::uint8_t>() % 64;
        return t;
    }
    void switch_to(unsigned n) {
        plain_so_far_ = false;
        used_subdevices_ = true;
        current_sub_ = n;
        sign(0x2);
        put(n);
    }

    // 0xFFFFFFF0 outside an exposure (before a begin): it ends nothing; with two sub-devices
    // also right after a sub-device sign.
    void stray_end(std::uint8_t how) {
        if (halves_) return;  // the re-assembler's idle state is its own
        if (!begins_) return;  // there, every end ends the exposure under way
        if (mask_ == 3 && ((how >> 6) & 1) && subdevices_allowed() && !reset_written_) switch_to((how >> 5) & 1);
        sign(tdc_.new_signs || ((how >> 2) & 1) ? 0x0 : 0xF);
    }

    // The camera table has no sub-device sign: streams with one are not generated for it.
    bool subdevices_allowed() const {
        if (is_camera(kind_)) return !kept(Id::CameraSubdeviceSign);
        return true;
    }
    // The two count master resets over different spans (kept: master-reset count scope): they
    // agree within a first exposure of one sub-device, which the stream then stays in.
    bool master_resets_allowed() const {
        if (is_camera(kind_)) return false;
        return !kept(Id::MasterResetCountScope) || plain_so_far_;
    }

    void counter_edge(std::uint8_t op) {
        // The camera loop ignores them.
        if (is_camera(kind_)) return;
        sign((op >> 4) & 1 ? 0x4 : 0x5);
    }

    // An end of the current sub-device, with a statistics block or a RAM block (whole or one
    // value short) before it. Several sub-devices add their blocks in the built-in loop: blocks
    // stand only before the last end of a generated exposure then.
    void end(std::uint8_t how, bool last) {
        plain_so_far_ = false;
        const unsigned block = (how >> 3) % 4;
        const bool blocks_here = last || mask_ == 1 || !kept(Id::StatisticsOfSeveralSubdevices);
        const bool shorter = (how >> 6) & 1;
        if (block == 1 && blocks_here) {
            sign(0xB);
            const unsigned words = wide_ && is_hr(kind_) ? 32 : 64;
            for (unsigned k = 0; k + (shorter ? 1 : 0) < words; ++k) value();
            // A whole block closes its exposure itself: the word after it stands for the end,
            // and what follows up to the next end sign (if one comes) belongs to no exposure.
            if (!shorter && ((how >> 7) & 1) && !halves_) {
                const auto after = in_.take<std::uint8_t>();
                put_data(in_.take<std::uint32_t>() & 0x0FFFFFFFu);
                for (unsigned k = 0; k < (after & 3u); ++k) put_data(in_.take<std::uint32_t>() & 0x0FFFFFFFu);
                if ((after >> 2) & 1) return;
            }
        } else if (block == 2 && ram_allowed()) {
            ram_block(shorter);
        }
        // Right before the end sign the built-in loop's acquisition check ends the exposure a word
        // early and the configurable pipeline's filler leaves it to the end sign, which then ends
        // nothing in the loop (kept: dummy sign in exposure); anywhere else inside an exposure
        // the two differ, so it is not written there.
        if ((how >> 2) & 1) dummy_sign();
        // A trailing 0xFFFFFFFF waits in the half-word re-assembler for the halves after it.
        sign(tdc_.new_signs || halves_ ? 0x0 : ((how >> 5) & 1 ? 0x0 : 0xF));
    }

    // 0xFFFFFFF3 as a sign: the dummy sign; on FLIM devices it marks a pixel timer overflow
    // instead, a scan mark (kept: FLIM scan marks).
    void dummy_sign() {
        static_assert(kept(Id::DummySignInExposure));
        if (!is_flim(kind_)) sign(0x3);
    }

    bool ram_allowed() const {
        // The high-resolution and camera loops and FLIM devices have no RAM block; the
        // half-word re-assembler only where words are written between exposures (its escape
        // halves).
        if (is_hr(kind_) || is_camera(kind_) || is_flim(kind_) || (halves_ && !words_between_)) return false;
        return is_raw1d(kind_) || kept(Id::RamPixelsOutsideOneDimension);
    }
    // 0xFFFFFFFD and its values (one short: the sign after it is taken as the last).
    void ram_block(bool shorter) {
        sign(0xD);
        const unsigned words = wide_ ? 1024 : 2048;
        for (unsigned k = 0; k + (shorter ? 1 : 0) < words; ++k) wide_ ? value64() : value();
    }

    // An end inside the exposure's ops: a new begin follows, so no data word comes while the
    // half-word re-assembler is idle (it drops them there by design).
    void end_and_begin(std::uint8_t how) {
        end(how, false);
        if (((how >> 7) & 1) && subdevices_allowed()) subdevice();
        begin();
    }

    void subdevice() {
        plain_so_far_ = false;
        used_subdevices_ = true;
        const std::uint32_t n = in_.take<std::uint8_t>() % 21;
        current_sub_ = n < 16 ? n : 0;
        if (wide_ && (n & 1)) {
            put64((static_cast<std::uint64_t>(n) << 32) | 0xFFFFFFF2u);  // the board's form
        } else {
            sign(0x2);
            put(n);
        }
    }

    // A block value of any form, as the board may send it.
    std::uint32_t any_value() {
        const auto v = in_.take<std::uint32_t>();
        std::uint32_t w = v % (words_between_ ? 2 : 5) == 0 ? (0xFFFFFFF0u | (v >> 8)) : v;
        return w;
    }
    void value() { put(any_value()); }
    void value64() {
        const std::uint32_t lo = any_value(), hi = any_value();
        put64(lo | static_cast<std::uint64_t>(hi) << 32);
    }

    // A data word of the kind; in 64 bits a word whose high half is all ones and whose low half
    // has a sign's form would be a sign.
    void data(std::uint8_t op) {
        std::uint64_t w;
        if (is_tdc(kind_) && bursts_ && ((op >> 6) & 1)) return burst(op);
        if (is_tdc(kind_) || is_flim(kind_)) {
            w = in_.take<std::uint64_t>();
            if (is_flim(kind_)) w = layout_.hit(in_.take<std::uint8_t>() % 16, w & 0xFFFF, 0, 0);
            // A hit of any time on a burst channel would make gaps of any length.
            const zt_tdc_format& f = tdc_.stream_format;
            if (bursts_ && f.channel_length >= 3 && f.channel_offset < 62) w |= std::uint64_t{4} << f.channel_offset;
        } else if (is_dif(kind_)) {
            w = layout_.dif(in_.take<std::uint16_t>(), in_.take<std::uint16_t>(), in_.take<std::uint32_t>(),
                            in_.take<std::uint8_t>(), in_.take<std::uint32_t>());
        } else if (is_raw(kind_) || is_hr(kind_)) {
            set_hits(op);
            return;
        } else {
            camera_frame(op);
            return;
        }
        put_data(w);
    }

    // A burst on one of channels 0 to 3: hits close together after a gap from the channel's last
    // one, sometimes short, sometimes longer than the maximum period. No gap comes within 2 of
    // the maximum period, where the two designs part (kept: burst mode); one tick more or less
    // is what the half-word re-assembler may make of a time.
    void burst(std::uint8_t op) {
        const unsigned channel = (op >> 4) & 3;
        const unsigned hits = 1 + in_.take<std::uint8_t>() % 6;
        std::uint64_t& t = burst_time_[channel];
        t += gap(in_.take<std::uint16_t>() % 3000);
        for (unsigned k = 0; k < hits; ++k) {
            if (k != 0) t += gap(in_.take<std::uint16_t>() % 1100);
            put_data(layout_.hit(channel, t, 0, in_.take<std::uint16_t>()));
        }
    }
    std::uint64_t gap(std::uint64_t g) const {
        return g + 2 >= burst_period_ && g <= burst_period_ + 2 ? burst_period_ + 3 : g;
    }

    // Hits on one end of a line only: the ends may take turns over exposures, and no pair joins
    // hits of two. The runs start on a grid of their own, above the sets' times and 8192 apart,
    // so that two hits are close or far beyond the window: a difference at the window's bounds
    // pairs in one pipeline only (kept: pair difference mirrored).
    void one_end(std::uint8_t op) {
        const unsigned channel = (op >> 4) & 3;
        const unsigned hits = 1 + in_.take<std::uint8_t>() % 8;
        const std::uint64_t base = 80000 + 8192 * (in_.take<std::uint8_t>() % 6);
        const std::uint64_t sc = kept(Id::QuadStartCounterTolerance) ? 1 : in_.take<std::uint8_t>() % 2;
        const std::uint64_t tag = in_.take<std::uint16_t>();
        for (unsigned k = 0; k < hits; ++k)
            put_data(layout_.hit(channel, base + 10 * k + in_.take<std::uint8_t>() % 8, sc, tag));
    }

    // A set of hits of one start on the ends of the detector, close together, sometimes with a
    // hit on a channel of no end among them and sometimes one end short.
    void set_hits(std::uint8_t op) {
        if (is_raw1d(kind_) && ((op >> 6) & 1)) return one_end(op);
        const unsigned ends = is_raw1d(kind_) ? 4 : is_hr(kind_) ? 16 : 4;
        const std::uint64_t base = in_.take<std::uint16_t>() + 5000;
        const std::uint64_t sc = kept(Id::QuadStartCounterTolerance) ? 1 : in_.take<std::uint8_t>() % 2;
        const std::uint64_t tag = in_.take<std::uint16_t>();
        const bool short_one = (op >> 4) & 1;
        for (unsigned c = 0; c < ends; ++c) {
            if (short_one && c == ends - 1) break;
            const std::uint64_t spread = in_.take<std::uint8_t>() % 64;
            if (!is_raw1d(kind_) && ((op >> 5) & 1) && c == 2) put_data(layout_.hit(5 + ends, base, sc, tag));
            put_data(layout_.hit(c, base + spread, sc, tag));
        }
    }

    void put_data(std::uint64_t w) {
        if (!wide_) {
            auto lo = static_cast<std::uint32_t>(w);
            if ((lo | 0xFu) == 0xFFFFFFFFu) lo &= ~0x10u;
            put(lo);
            return;
        }
        // A sign-shaped low half is a hit when the high half is not all ones; the sub-device
        // sign's low half stays ambiguous (read as that sign by both).
        auto lo = static_cast<std::uint32_t>(w);
        auto hi = static_cast<std::uint32_t>(w >> 32);
        if (lo == 0xFFFFFFF2u) lo = 0xFFFFFFF3u;
        if ((lo | 0xFu) == 0xFFFFFFFFu && hi == 0xFFFFFFFFu) hi = 0xFFFFFFFEu;
        put64((static_cast<std::uint64_t>(hi) << 32) | lo);
    }

    // FLIM scan marks (pixel begins and line ends, with their duration words in pixel trigger
    // mode 2, and frame marks); other kinds: a millisecond mark.
    void marks(std::uint8_t op) {
        if (!is_flim(kind_)) return sign(0xA);
        const bool durations = kind_ != Kind::FlimMode1;
        const unsigned mark = 6 + (op >> 4) % 4;  // F6 to F9
        if (((op >> 6) & 3) == 3) return sign(0xD);
        sign(mark);
        if (!durations) return;
        // A most-significant-part mark (F6, F9) is followed by a high and a low word.
        const bool msb = mark == 6 || mark == 9;
        for (unsigned k = 0; k < (msb ? 2u : 1u); ++k) wide_ ? value64() : value();
    }

    // A camera frame: a start with its value, lines of pixel words, an end with its value.
    void camera_frame(std::uint8_t op) {
        sign(0x6);
        frame_value();
        const unsigned lines = (op >> 4) % 4;
        for (unsigned l = 0; l < lines; ++l) {
            sign(0x7);
            const unsigned n = in_.take<std::uint8_t>() % 8;
            for (unsigned k = 0; k < n; ++k) put_data(pixel_word());
            sign(0x9);
        }
        sign(0x8);
        frame_value();
    }
    // A word of pixels; in 64 bits either half may have a sign's form.
    std::uint64_t pixel_word() {
        if (!wide_) return in_.take<std::uint32_t>();
        std::uint64_t w = in_.take<std::uint64_t>();
        const auto form = in_.take<std::uint8_t>();
        if (form & 1) w = (w & ~0xFFFFFFFFull) | (0xFFFFFFF0u | (form >> 4));
        if (form & 2) w = (w & 0xFFFFFFFFull) | static_cast<std::uint64_t>(0xFFFFFFF0u | (form >> 4)) << 32;
        return w;
    }
    // A frame value of any form, even the end sign's; in 64 bits also a whole word of a sign's
    // form, which is the value all the same.
    void frame_value() {
        if (!wide_) return value();
        const auto form = in_.take<std::uint8_t>();
        if ((form & 7) == 0) return put64(0xFFFFFFFFFFFFFFF0ull | (form >> 4));
        value64();
    }

    // The built-in loop steps over up to two data words right after a begin whose time is
    // beyond twice the start period (kept: begin look-ahead); a millisecond mark after each
    // begin keeps the hits of any time.
    void begin() {
        if (!begins_) return;
        begun_ = true;
        sign(0xC);
        if (kept(Id::BeginLookAhead)) sign(0xA);
    }

    void sign(unsigned index) {
        if (wide_)
            put64(0xFFFFFFFFFFFFFFF0ull | index);
        else
            put(0xFFFFFFF0u | index);
    }
    void put(std::uint32_t w) {
        if (wide_) return put64(w);
        if (halves_) {
            // A word no 16-bit stream can carry where it comes (the board leaves it out) is
            // written with a low half that is no escape.
            dp::half_words::Encoder next = sender_;
            if (next.halves(w) == 0) {
                w &= ~1u;
                next = sender_;
                next.halves(w);
            }
            sender_ = next;
            if (sender_.at_cut())
                held_at_.clear();
            else
                held_at_.push_back(bytes_.size());
        }
        for (unsigned k = 0; k < 4; ++k) bytes_.push_back(static_cast<unsigned char>(w >> (8 * k)));
    }
    void put64(std::uint64_t w) {
        for (unsigned k = 0; k < 8; ++k) bytes_.push_back(static_cast<unsigned char>(w >> (8 * k)));
    }

    Kind kind_;
    const TdcParams& tdc_;
    Layout layout_;
    std::uint32_t mask_;
    fuzz::InputBytes& in_;
    bool wide_;
    bool halves_;
    // The sender of the 16-bit stream over the words written, and where the words it holds are.
    dp::half_words::Encoder sender_;
    std::vector<std::size_t> held_at_;
    bool plain_so_far_ = true;  // no end and no sub-device sign written yet
    // A master reset or a counter edge: the stream stays in this exposure of one sub-device.
    bool reset_written_ = false;
    bool used_subdevices_ = false;
    bool bursts_ = false;
    bool begins_ = true;
    bool words_between_ = false;
    bool begun_ = false;  // a begin sign written
    std::uint64_t burst_period_ = 0;
    std::uint64_t burst_time_[4] = {2048, 2048, 2048, 2048};  // each channel's last burst hit
    unsigned current_sub_ = 0;
    std::vector<unsigned char> bytes_;
};

// Settings a user changes between two runs of one device (two measurements): the stream's first
// `split` bytes are decoded with the `first` binning and TDC modulo, the rest with the `second`.
// Without a change `split` is the whole stream.
struct Rebinning {
    std::size_t split;
    zt3du_t first, second;
    std::int32_t modulo_first = 0, modulo_second = 0;
};

// The stream in reads of `chunk` bytes that never span the split, then closed. The settings are
// `first` from the start and become `second` once the first part has been read to its end,
// before any byte of the second is read: the loop holds no word back (no sort window), so it has
// decoded the whole first part by then.
class SplitReads final : public IBytesProducer {
public:
    SplitReads(const std::vector<unsigned char>& s, std::size_t chunk, const Rebinning& rb, zt3du_t& bin,
               std::int32_t& modulo)
        : first_(s.data(), rb.split, chunk), second_(s.data() + rb.split, s.size() - rb.split, chunk), rb_(rb),
          bin_(bin), modulo_(modulo) {
        bin_ = rb_.first;
        modulo_ = rb_.modulo_first;
    }
    size_t get_load() override { return first_.get_load() + second_.get_load(); }
    int64_t read(unsigned char* dst, size_t len, uint32_t timeout_ms) override {
        if (!switched_) {
            const int64_t n = first_.read(dst, len, timeout_ms);
            if (n != -10) return n;
            switched_ = true;
            bin_ = rb_.second;
            modulo_ = rb_.modulo_second;
        }
        return second_.read(dst, len, timeout_ms);
    }

private:
    Reads first_, second_;
    const Rebinning& rb_;
    zt3du_t& bin_;
    std::int32_t& modulo_;
    bool switched_ = false;
};

struct Result {
    Recorded out;
    Eoms eoms;
    bool ran = true;
};

// The records of one decoding: the built device's, with the input's sub-device mask.
struct Records {
    TdcParams tdc;
    DevParams dev;
    DldParams dld;
    BurstParams burst;
    FlimParams* flim = nullptr;  // the built device's own (its sums and table are no copy's)
    DeviceSettings settings;
    std::uint32_t mask = 1;
    dp::RefMeasurementData refs = filled_refs();

    static dp::RefMeasurementData filled_refs() {
        dp::RefMeasurementData r;
        r.fill(-1);
        return r;
    }
};

// Reference keys as a user writes them: TDC:ReferenceMeasurement and some of the 16 keys
// "TDC:ReferenceChannel" n, any of them missing (a gap), with values from -1 to 18. Each
// pipeline gets them as the device reads them: the device core through its typed configuration
// into TdcParams (the built-in loop), the chain builder's caller key by key, a missing one -1.
void reference_keys(Kind kind, Records& r, fuzz::InputBytes& in) {
    IConfiguration cfg;
    configure(cfg, kind, "idle_" + std::to_string(static_cast<unsigned>(kind)) + ".txt");
    cfg.add_to_overrides("TDC:ReferenceMeasurement", "YES");
    for (unsigned c = 0; c < 16; ++c) {
        const auto v = in.take<std::uint8_t>();
        if (v % 4 == 0) continue;
        cfg.add_to_overrides("TDC:ReferenceChannel" + std::to_string(c), std::to_string(static_cast<int>(v % 20) - 1));
    }
    std::unique_ptr<config::iIniFileStaticTypedConfig> typed(config::iIniFileStaticTypedConfig::create(cfg));
    TdcParams tdc = r.tdc;
    DldParams dld = r.dld;
    DevParams dev = r.dev;
    BurstParams burst = r.burst;
    FlimParams flim;
    DeviceSettings settings = r.settings;
    try {
        ReadConfiguration(*typed, cfg, ParamRecords{tdc, dld, dev, burst, flim, settings});
    } catch (const Exception&) {
        return;
    }
    r.tdc.ref_measurement = tdc.ref_measurement;
    std::copy(std::begin(tdc.ref_channel), std::end(tdc.ref_channel), std::begin(r.tdc.ref_channel));
    for (unsigned c = 0; c < 16; ++c) r.refs[c] = cfg.get_int("TDC:ReferenceChannel" + std::to_string(c), -1);
}

// The decoding settings a user gives: reference channels (above), burst averaging, and hardware
// binning of delay-line positions as base-2 shifts.
void draw_settings(Kind kind, Records& r, fuzz::InputBytes& in) {
    const auto what = in.take<std::uint8_t>();
    if (is_tdc(kind) && (what & 1)) reference_keys(kind, r, in);
    if (is_tdc(kind) && ((what >> 1) & 1)) {
        r.burst.value = in.take<std::uint8_t>() % 5;
        r.burst.shift = in.take<std::uint8_t>() % 4;
        r.burst.max_period = static_cast<std::int32_t>(in.take<std::uint16_t>() % 1024);
    }
    if ((is_raw(kind) && !is_raw1d(kind)) || is_dif(kind)) {
        r.dld.bin.x = (what >> 2) & 3;
        r.dld.bin.y = (what >> 4) & 3;
    }
}

void run_builtin(Kind kind, BuiltDevice& b, Records& r, const std::vector<unsigned char>& s, std::size_t chunk,
                 Result& out, const Rebinning& rb) {
    DLDCommonData common;
    dp0::DecodeState state;
    dp0::LegacyOutputs legacy;
    QuietHost host;
    SplitReads reads(s, chunk, rb, r.dld.bin, r.tdc.modulo);
    auto input = [&reads]() -> IBytesProducer* { return &reads; };
    dp0::SmallLoopSettings small;
    small.stream_bits = r.tdc.stream_format.total_bits_length;
    small.eom_sign = r.tdc.exposure_end_sign;
    if (is_hr(kind)) {
        dp0::HrSettings h;
        auto go = [&]<class W>(W) {
            using Loop = dp0::HrLoop<SmallEnv, W>;
            auto loop = std::make_unique<Loop>(typename Loop::Refs{r.tdc, r.dld, out.out, out.eoms, common, state,
                                                                   legacy, host, b.transformation(), input},
                                               small, h);
            loop->run();
        };
        if (small.stream_bits == 64)
            go(std::uint64_t{});
        else
            go(std::uint32_t{});
        return;
    }
    if (is_camera(kind)) {
        cam::NoCmos cmos(b.cfg);
        using Loop = dp0::CameraLoop<SmallEnv>;
        auto loop = std::make_unique<Loop>(
            typename Loop::Refs{out.out, out.eoms, common, state, host, cmos, {}, input}, small, dp0::CameraSettings{});
        loop->run();
        return;
    }
    dp0::DataWordLinks words;
    words.burst = &r.burst;
    words.settings = &r.settings;
    words.transformation = b.core->transformation.get();
    words.tot = b.core->tot_table.get();
    words.gpx_mode = &b.core->tmode;
    words.scans_per_line = &b.core->scanner_fifth;
    dp0::LoopSettings set;
    set.subdevice_mask = r.mask;
    using Loop = dp0::BuiltinLoop<LoopEnv>;
    auto loop = std::make_unique<Loop>(
        Loop::Refs{r.tdc, r.dev, r.dld, *r.flim, out.out, out.eoms, common, state, legacy, host, input}, set,
        dp0::DataWordStage(words));
    loop->run();
}

// Two runs of one chain when the binning changes at the split, as over two measurements.
template <class T>
void run_configurable(Kind kind, BuiltDevice& b, Records& r, const std::vector<unsigned char>& s, std::size_t chunk,
                      Result& out, const Rebinning& rb) {
    const FakeCaps caps(true);
    dp::bulk_file::NoBulkFile bulk;
    r.dld.bin = rb.first;
    r.tdc.modulo = rb.modulo_first;
    try {
        auto signs = dp::build_control_sign_table(r.dev.device_type, r.tdc.new_signs, caps);
        auto data = dp::build_data_sign_acceptor<T>(r.tdc.stream_format, r.dev.device_type, r.dld.iFormat, caps);
        auto chain = dp::create_chain(dp::ChainInputs{r.tdc, r.dev, r.dld, r.burst, false, out.out, out.eoms, r.refs,
                                                      r.settings.multihit_depth, bulk, *r.flim, b.core->scanner_fifth,
                                                      r.mask});
        auto unpacker = dp::create_unpacker<T>(
            kind == Kind::Tdc32Halves ? 1 : 0, *chain, signs, *data, r.mask,
            dp::ChainGrammar{r.dev.device_type, &r.flim->table_from_data_flow, &r.tdc.pulse_id_to_stream,
                             &r.tdc.pulse_id_latency});
        if (kind == Kind::Tdc32Halves) {
            // The words as a board of device class 1 sends them: 16-bit halves with escapes.
            std::vector<unsigned char> halves;
            std::size_t split = 0;
            dp::half_words::Encoder sender;
            for (std::size_t at = 0; at + 4 <= s.size(); at += 4) {
                if (at == rb.split) split = halves.size();
                std::uint32_t w;
                std::memcpy(&w, s.data() + at, 4);
                const unsigned k = sender.halves(w);
                if (k == 0) std::abort();  // the generator writes no word the stream cannot carry
                halves.insert(halves.end(), s.data() + at, s.data() + at + 2 * k);
            }
            if (rb.split >= s.size()) split = halves.size();
            Reads first(halves.data(), split, chunk);
            dp::feed_unpacker(*unpacker, [&first]() -> IBytesProducer* { return &first; }, dp::kReadCapacity<T>);
            r.dld.bin = rb.second;
            r.tdc.modulo = rb.modulo_second;
            Reads second(halves.data() + split, halves.size() - split, chunk);
            dp::feed_unpacker(*unpacker, [&second]() -> IBytesProducer* { return &second; }, dp::kReadCapacity<T>);
            return;
        }
        Reads first(s.data(), rb.split, chunk);
        dp::feed_unpacker(*unpacker, [&first]() -> IBytesProducer* { return &first; }, dp::kReadCapacity<T>);
        r.dld.bin = rb.second;
        r.tdc.modulo = rb.modulo_second;
        Reads second(s.data() + rb.split, s.size() - rb.split, chunk);
        dp::feed_unpacker(*unpacker, [&second]() -> IBytesProducer* { return &second; }, dp::kReadCapacity<T>);
    } catch (const dp::InitError&) {
        out.ran = false;
    } catch (const Exception&) {
        out.ran = false;
    }
}

const Result* g_results[2];
unsigned g_kind = 0;
const std::vector<unsigned char>* g_stream = nullptr;
unsigned g_word_bytes = 4;

// Prints what each pipeline gave, then aborts: a finding.
[[noreturn]] void differ(const char* what, std::size_t at) {
    std::fprintf(stderr, "the pipelines differ: %s (at %zu), stream kind %u\n", what, at, g_kind);
    if (g_stream) {
        std::fprintf(stderr, "stream:");
        for (std::size_t k = 0; k + g_word_bytes <= g_stream->size(); k += g_word_bytes) {
            unsigned long long w = 0;
            std::memcpy(&w, g_stream->data() + k, g_word_bytes);
            std::fprintf(stderr, g_word_bytes == 8 ? " %016llX" : " %08llX", w);
        }
        std::fprintf(stderr, "\n");
    }
    for (int p = 0; p < 2; ++p) {
        const Result& r = *g_results[p];
        std::fprintf(stderr, "dpType %d: %d exposures, %zu statistics\n", p, r.eoms.count, r.out.statistics.size());
        for (const auto& e : r.out.tdc)
            std::fprintf(stderr, "  tdc ch %u t %llu tag %llu sc %llu sub %u mrc %llu\n", e.channel,
                         static_cast<unsigned long long>(e.time), static_cast<unsigned long long>(e.time_tag),
                         static_cast<unsigned long long>(e.start_counter), e.subdevice,
                         static_cast<unsigned long long>(e.master_rst_counter));
        for (const auto& e : r.out.dld)
            std::fprintf(stderr, "  dld ch %u x %d y %d t %llu tag %llu sc %llu sub %u mrc %llu\n", e.channel, e.x,
                         e.y, static_cast<unsigned long long>(e.time), static_cast<unsigned long long>(e.time_tag),
                         static_cast<unsigned long long>(e.start_counter), e.subdevice,
                         static_cast<unsigned long long>(e.master_rst_counter));
    }
    std::abort();
}

// The statistics words both pipelines fill from the stream's blocks.
bool same_block_words(const statistics_t& a, const statistics_t& b) {
    for (unsigned k = 0; k < 16; ++k)
        if (a.counters[k] != b.counters[k]) return false;
    for (unsigned k : {128u, 132u})
        if (a.counters[k] != b.counters[k]) return false;
    for (unsigned k = 140; k < 149; ++k)
        if (a.counters[k] != b.counters[k]) return false;
    if (!kept(Id::StatisticsCountWords)) {
        for (unsigned k = 64; k < 68; ++k)
            if (a.counters[k] != b.counters[k]) return false;
        if (a.counters[136] != b.counters[136]) return false;
    }
    return true;
}

// Every field of a record, for comparing records with padding.
auto key(const iProcessorDataOutput::TdcEvent& e) {
    return std::tuple(e.subdevice, e.channel, e.start_counter, e.time_tag, e.time, e.master_rst_counter);
}
auto key(const iProcessorDataOutput::DldEvent& e) {
    return std::tuple(e.subdevice, e.channel, e.start_counter, e.time_tag, e.x, e.y, e.time, e.master_rst_counter,
                      e.adc, e.flag_bit);
}
auto key(const iProcessorDataOutput::DldPixel& p) {
    return std::tuple(p.subdevice, p.channel, p.start_counter, p.time_tag, p.x, p.y, p.time, p.count);
}

// Two runs of one pipeline: everything it gave must be the same.
void compare_output(Kind, const Records&, const Result& a, const Result& b, const char* what) {
    auto same_events = [](const auto& x, const auto& y) {
        return x.size() == y.size() &&
               std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) { return key(p) == key(q); });
    };
    if (a.eoms.count != b.eoms.count || !same_events(a.out.tdc, b.out.tdc) || !same_events(a.out.dld, b.out.dld) ||
        !same_events(a.out.pixels, b.out.pixels) || a.out.statistics.size() != b.out.statistics.size() ||
        a.out.marks != b.out.marks || a.out.frames != b.out.frames)
        differ(what, 0);
}

// Which TDC events the two pipelines give alike with reference channels and burst averaging
// on (kept: reference measurement, burst mode): those of channels from 4 up, which no burst
// takes, and with references only those of a channel that is its own reference and is named by
// no other.
class TdcAlike {
public:
    explicit TdcAlike(const Records& r) : r_(r) {}
    bool always(std::uint32_t channel) const {
        if (r_.burst.value != 0 && kept(Id::BurstMode) && channel < 4) return false;
        if (!r_.tdc.ref_measurement || !kept(Id::ReferenceMeasurement)) return true;
        if (channel >= 16 || r_.refs[channel] != static_cast<std::int32_t>(channel)) return false;
        for (unsigned c = 0; c < 16; ++c)
            if (c != channel && r_.refs[c] == static_cast<std::int32_t>(channel)) return false;
        return true;
    }
    // Bursts of channels 0 to 3 compared exposure by exposure: values of 2 or more, without
    // references (a cut-short burst makes the built-in loop forget its channel as a reference).
    bool bursts_by_exposure() const {
        return kept(Id::BurstMode) && r_.burst.value >= 2 && !r_.tdc.ref_measurement;
    }

private:
    const Records& r_;
};

// A pipeline's TDC events of one channel, split at its buffer allocations and hand-overs.
std::vector<std::vector<iProcessorDataOutput::TdcEvent>> exposures_of(const Result& p, std::uint32_t channel) {
    std::vector<std::vector<iProcessorDataOutput::TdcEvent>> x(1);
    std::size_t next = 0;
    for (const Mark& m : p.out.marks) {
        if (m.what == 'M') continue;
        for (; next < m.tdc; ++next)
            if (p.out.tdc[next].channel == channel) x.back().push_back(p.out.tdc[next]);
        x.emplace_back();
    }
    for (; next < p.out.tdc.size(); ++next)
        if (p.out.tdc[next].channel == channel) x.back().push_back(p.out.tdc[next]);
    return x;
}

void compare(Kind kind, const Records& r, bool used_subdevices, const Result& zero, const Result& one) {
    g_results[0] = &zero;
    g_results[1] = &one;
    g_kind = static_cast<unsigned>(kind);
    if (zero.eoms.count != one.eoms.count) differ("completed exposures", 0);
    if (zero.out.statistics.size() != one.out.statistics.size()) differ("statistics records", 0);
    const bool blocks_comparable = (r.mask == 1 && !used_subdevices) || !kept(Id::StatisticsOfSeveralSubdevices);
    if (blocks_comparable)
        for (std::size_t k = 0; k < zero.out.statistics.size(); ++k)
            if (!same_block_words(zero.out.statistics[k], one.out.statistics[k])) {
                for (unsigned w = 0; w < 256; ++w)
                    if (zero.out.statistics[k].counters[w] != one.out.statistics[k].counters[w])
                        std::fprintf(stderr, "word %u: %u against %u\n", w, zero.out.statistics[k].counters[w],
                                     one.out.statistics[k].counters[w]);
                differ("statistics words", k);
            }

    // Reference channels and bursts: each pipeline's own design inside an exposure (kept
    // entries); neither may give a time that wrapped below its reference's.
    const bool referenced = r.tdc.ref_measurement;
    if (referenced)
        for (const Result* p : {&zero, &one})
            for (std::size_t k = 0; k < p->out.tdc.size(); ++k)
                if (p->out.tdc[k].time >= (1ull << 63)) differ("a TDC time wrapped below its reference's", k);
    const bool raw_hits = is_raw(kind) && kept(Id::RawHitsAsTdcEvents);
    const TdcAlike alike(r);
    auto compared = [&](const iProcessorDataOutput::TdcEvent& e) { return !raw_hits && alike.always(e.channel); };
    auto compared_of = [&](const Result& p) {
        std::vector<iProcessorDataOutput::TdcEvent> v;
        for (const auto& e : p.out.tdc)
            if (compared(e)) v.push_back(e);
        return v;
    };
    const bool flim_counts = is_flim(kind) && kept(Id::FlimCounters);
    auto same_tdc = [&](const iProcessorDataOutput::TdcEvent& a, const iProcessorDataOutput::TdcEvent& b) {
        return a.channel == b.channel && a.time == b.time && a.time_tag == b.time_tag &&
               a.start_counter == b.start_counter && a.subdevice == b.subdevice &&
               (flim_counts || a.master_rst_counter == b.master_rst_counter);
    };
    {
        const auto a = compared_of(zero), b = compared_of(one);
        if (a.size() != b.size()) differ("TDC event count", 0);
        for (std::size_t k = 0; k < a.size(); ++k)
            if (!same_tdc(a[k], b[k])) differ("TDC event", k);
    }

    if (!(is_flim(kind) && kept(Id::FlimScanMarks))) {
        if (zero.out.dld.size() != one.out.dld.size()) differ("DLD event count", 0);
        for (std::size_t k = 0; k < zero.out.dld.size(); ++k) {
            auto a = zero.out.dld[k];
            const auto& b = one.out.dld[k];
            // x is the difference less the window's lower end: mirrored about that end.
            if (is_raw1d(kind) && kept(Id::PairDifferenceMirrored))
                a.x = static_cast<std::int32_t>(-2 * static_cast<std::int64_t>(r.dld.aperture[0].dif1_min) - a.x);
            if (eight_segment(kind) && kept(Id::SegmentTransformations)) {
                a.x = b.x;
                a.y = b.y;
            }
            if (a.x != b.x || a.y != b.y || a.time != b.time || a.subdevice != b.subdevice ||
                a.start_counter != b.start_counter || a.channel != b.channel ||
                a.master_rst_counter != b.master_rst_counter || a.time_tag != b.time_tag)
                differ("DLD event", k);
        }
    }

    // The hand-overs of the pipes' buffers, and so the images and histograms they hold.
    // Each mark counts only the records compared above.
    const bool hand_overs = !(is_camera(kind) && kept(Id::CameraFrames));
    const bool dld_compared = !(is_flim(kind) && kept(Id::FlimScanMarks));
    const bool pixels_compared = is_raw1d(kind) || !kept(Id::RamPixelsOutsideOneDimension);
    auto comparable = [&](const Result& p) {
        std::vector<Mark> m = p.out.marks;
        for (Mark& x : m) {
            x.tdc = static_cast<std::size_t>(
                std::count_if(p.out.tdc.begin(), p.out.tdc.begin() + static_cast<std::ptrdiff_t>(x.tdc), compared));
            if (!dld_compared) x.dld = 0;
            if (!pixels_compared) x.pixels = 0;
        }
        return m;
    };
    if (hand_overs && comparable(zero) != comparable(one)) {
        for (int p = 0; p < 2; ++p) {
            std::fprintf(stderr, "dpType %d marks:", p);
            for (const Mark& m : comparable(p == 0 ? zero : one))
                std::fprintf(stderr, " %c(%zu,%zu,%zu)", m.what, m.tdc, m.dld, m.pixels);
            std::fprintf(stderr, "\n");
        }
        differ("buffer allocations, hand-overs or millisecond counts", 0);
    }
    // Bursts of channels 0 to 3, exposure by exposure: alike but for one leading burst of either
    // pipeline in the exposure of the channel's first hit (kept: burst mode). The stages start
    // afresh where the stream's exposure begins and ends, which the hand-overs show, with one
    // sub-device or several; after that the bursts of every exposure are the same.
    if (!raw_hits && alike.bursts_by_exposure()) {
        for (unsigned c = 0; c < 4; ++c) {
            const auto a = exposures_of(zero, c), b = exposures_of(one, c);
            if (a.size() != b.size()) differ("burst exposures", c);
            bool lead_allowed = true;
            for (std::size_t x = 0; x < a.size(); ++x) {
                const auto& p = a[x].size() >= b[x].size() ? a[x] : b[x];
                const auto& q = a[x].size() >= b[x].size() ? b[x] : a[x];
                if (p.size() > q.size() + (lead_allowed ? 1 : 0)) differ("bursts of an exposure", x);
                const std::size_t lead = p.size() - q.size();
                for (std::size_t k = 0; k < q.size(); ++k)
                    if (!same_tdc(p[lead + k], q[k])) differ("a burst", x);
                // The channel's first hit is in the first exposure with a burst of it, or in an
                // earlier one, where the leading burst came to nothing in both.
                if (!p.empty()) lead_allowed = false;
            }
        }
    }
    if (!(is_camera(kind) && kept(Id::CameraFrames)) && zero.out.frames != one.out.frames) differ("camera frames", 0);
    if (!(is_flim(kind) && kept(Id::FlimScanMarks)) && zero.out.scan != one.out.scan) differ("FLIM scan elements", 0);

    // RAM pixels: the image of a one-dimensional line in both.
    if (pixels_compared) {
        if (zero.out.pixels.size() != one.out.pixels.size()) differ("RAM pixel count", 0);
        for (std::size_t k = 0; k < zero.out.pixels.size(); ++k) {
            const auto& a = zero.out.pixels[k];
            const auto& b = one.out.pixels[k];
            if (a.x != b.x || a.y != b.y || a.count != b.count || a.subdevice != b.subdevice)
                differ("RAM pixel", k);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    enter_scratch_directory();
    fuzz::InputBytes in(data, size);
    const auto flags = in.take<std::uint8_t>();
    const auto pick = in.take<std::uint8_t>();
    const auto kind = static_cast<Kind>(in.take_bit(flags, 4) ? kFirstKinds + pick % (kKinds - kFirstKinds)
                                                              : pick % kFirstKinds);
    if (skipped(kind)) return 0;
    BuiltDevice* b = device_of(kind);
    if (!b) return 0;
    Records r;
    r.tdc = b->core->tdc_params;
    r.dev = b->core->dev_params;
    r.dld = b->core->dld_params;
    r.burst = b->core->burst_params;
    r.flim = &b->core->flim_params;
    r.settings = b->core->settings;
    r.mask = in.take_bit(flags, 3) ? 3u : 1u;
    // No camera stream names a sub-device: the camera table would wait for the second's end.
    if (is_camera(kind) && kept(Id::CameraSubdeviceSign)) r.mask = 1;
    r.settings.subdevice_mask = static_cast<std::int32_t>(r.mask);
    const auto chunk = static_cast<std::size_t>(in.take<std::uint16_t>() % 4096) + 1;
    if (in.take_bit(flags, 5)) draw_settings(kind, r, in);

    const bool binned = (is_raw(kind) && !is_raw1d(kind)) || is_dif(kind);
    Generator gen(kind, r.tdc, r.mask, in);
    if (r.burst.value != 0) gen.write_bursts(static_cast<std::uint32_t>(r.burst.max_period));
    // A stream without begin signs, whose exposures the ends delimit (one sub-device).
    if (in.take_bit(flags, 7) && binned && r.mask == 1) gen.write_without_begins();
    // Flags bits 0 to 2 of 1: words a sign takes whole between exposures too.
    if ((flags & 7u) == 1u) gen.write_words_between();
    std::vector<unsigned char> stream = gen.stream();
    // A binning or a TDC modulo set between two measurements. Each exposure of the first part
    // must be over at the split, so that the next one begins with the new setting in both: one
    // sub-device only.
    Rebinning rb{stream.size(), r.dld.bin, r.dld.bin, r.tdc.modulo, r.tdc.modulo};
    if (in.take_bit(flags, 6) && (binned || is_tdc(kind) || is_flim(kind)) && r.mask == 1 && !gen.used_subdevices()) {
        const auto bins = in.take<std::uint8_t>();
        if (binned) {
            rb.second.x = bins & 3;
            rb.second.y = (bins >> 2) & 3;
        } else {
            auto modulo = [&in](std::uint8_t form) {
                return form % 3 == 0 ? 0 : static_cast<std::int32_t>(32u * (1u + in.take<std::uint16_t>()));
            };
            rb.modulo_first = modulo(bins);
            rb.modulo_second = modulo(bins >> 2);
        }
        stream = gen.stream();  // the first part and the second after it
    }
    g_stream = &stream;
    g_word_bytes = r.tdc.stream_format.total_bits_length == 64 ? 8 : 4;
    Result zero, one;
    run_builtin(kind, *b, r, stream, chunk, zero, rb);
    if (r.tdc.stream_format.total_bits_length == 64)
        run_configurable<unsigned long long>(kind, *b, r, stream, chunk, one, rb);
    else
        run_configurable<unsigned int>(kind, *b, r, stream, chunk, one, rb);
    // The high-resolution detector has no chain (kept: high-resolution loop only): the
    // configurable pipeline must refuse it, and its built-in loop must give the same output
    // whatever the read size.
    if (is_hr(kind) && kept(Id::HighResolutionLoopOnly)) {
        g_results[0] = &zero;
        g_results[1] = &one;
        g_kind = static_cast<unsigned>(kind);
        if (one.ran) differ("the configurable pipeline took the high-resolution detector", 0);
        Result again;
        run_builtin(kind, *b, r, stream, chunk == 1 ? 4096 : 1, again, rb);
        g_results[1] = &again;
        compare_output(kind, r, zero, again, "the high-resolution loop at another read size");
        return 0;
    }
    if (!one.ran) return 0;
    compare(kind, r, gen.used_subdevices(), zero, one);
    return 0;
}
