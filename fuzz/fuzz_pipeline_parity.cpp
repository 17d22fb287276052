// Fuzz target: the two decoding pipelines on one well-formed stream. The input chooses a TDC
// device (32-bit words, with or without new signs, whole or as 16-bit halves; or 64-bit words
// with time tags), the sub-device mask and
// a read size, and then drives a generator that writes exposures of hits, millisecond marks,
// fillers, sub-device signs (numbers 0 to 20, in 64 bits in either form), statistics blocks and
// RAM blocks with values of any form. The built-in loop and the configurable pipeline decode
// the same bytes in reads of the same size; their events, exposures and statistics must agree
// apart from the differences listed below (the generator leaves those forms out).
//
// Kept differences:
// - RAM block values become pixels in the built-in loop only; pixels are not compared.
// - Until the other branch's mends land, the generator also leaves out: 64-bit RAM blocks
//   (block framing), RAM blocks not followed by the device's own end sign, statistics blocks
//   one value short and master resets inside an exposure;
//   sum-and-difference words (64-bit times, positions below 0) are left out with the detectors.
// - Only TDC streams are generated: the configurable front end places no FLIM photon in a
//   pixel, the pair finder mirrors the built-in pair processor's positions, and detector
//   events need the device's apertures and transformation, which this target does not build.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "api/Exception.h"
#include "device/DLD.h"
#include "device/DLDCommonData.h"
#include "device/Params.h"
#include "dp/DLD_dp_legacy.h"
#include "dp/chain/ChainBuilder.h"
#include "dp/chain/ConfigurableLoop.h"
#include "dp/loop/DLD_dp_loop.h"
#include "dp/loop/DLD_dp_words.h"
#include "input_bytes.h"
#include "loop_input.h"
#include "support/fake_caps.h"
#include "udps/iProcessorDataOutput.h"

namespace {

using fuzz::QuietHost;
using fuzz::Reads;

struct Recorded final : iProcessorDataOutput {
    std::vector<TdcEvent> tdc;
    std::vector<DldEvent> dld;
    int statistics = 0;
    int allocs = 0;
    void usedMemKb(unsigned) override {}
    void PushStatistics(statistics_t*) override { ++statistics; }
    void PushStatistics(zt_tdc_channel_statistics_t*, int) override {}
    void PushStatistics(zt_dld_device_statistics_t*, int) override {}
    void Push() override {}
    void PushDldPixel(const DldPixel&) override {}
    void FlimCalibrate(int, int, unsigned) override {}
    void FlimCorrect(int, int, double) override {}
    int Alloc() override {
        ++allocs;
        return 0;
    }
    void PushDldSum(int, unsigned) override {}
    void MillisecCountUp(bool) override {}
    void setCurrentTimeStamp(unsigned long long) override {}
    void PushDldEvent(const DldEvent& e) override { dld.push_back(e); }
    void PushTdcEvent(const TdcEvent& e) override { tdc.push_back(e); }
    void set_failure_state() override {}
    void FlimPushEOL() override {}
    void FlimPushEmptyPixels16() override {}
    void PushCamFrame(udps::CamFrameEvent) override {}
    void PushCamBlobs(udps::CamBlobs, unsigned) override {}
};

struct Eoms final : dp::EOMAcceptor {
    int count = 0;
    void eom() override { ++count; }
};

struct LoopEnv {
    using Output = Recorded;
    using Eom = Eoms;
    using DataWords = dp0::DataWordStage;
    using Pixel = iProcessorDataOutput::DldPixel;
};

void enter_scratch_directory() {
    static const bool entered = [] {
        char tmpl[] = "/tmp/zt_fuzz_parity_XXXXXX";
        return mkdtemp(tmpl) != nullptr && chdir(tmpl) == 0;
    }();
    (void)entered;
}

struct Device {
    TdcParams tdc;
    DevParams dev;
    DldParams dld;
    BurstParams burst;
    FlimParams flim;
    bool wide = false;
    bool halves = false;  // device class 1
    std::uint32_t mask = 1;
};

// Writes a well-formed stream from the generator's bytes.
class Generator {
public:
    Generator(const Device& d, fuzz::InputBytes& in) : d_(d), in_(in) {}

    std::vector<unsigned char> stream() {
        const unsigned exposures = 1 + in_.take<std::uint8_t>() % 4;
        for (unsigned e = 0; e < exposures && in_.size() > 0; ++e) exposure();
        return bytes_;
    }

private:
    void exposure() {
        if (in_.take<std::uint8_t>() & 1) subdevice();
        begin();
        const unsigned ops = in_.take<std::uint8_t>() % 64;
        for (unsigned k = 0; k < ops && in_.size() > 0; ++k) {
            const auto op = in_.take<std::uint8_t>();
            switch (op % 8) {
            case 0:
            case 1:
            case 2: data(); break;
            case 3: sign(0xA); break;
            case 4: sign(0xE); break;
            case 5: subdevice(); break;
            case 6: end_and_begin(op); break;
            default: data(); break;
            }
        }
        end(in_.take<std::uint8_t>());
    }

    // An end of the current sub-device, with a statistics block or a RAM block before it.
    void end(std::uint8_t how) {
        if ((how >> 3) % 4 == 1) {
            sign(0xB);
            for (unsigned k = 0; k < 64; ++k) value();
        } else if ((how >> 3) % 4 == 2 && !d_.wide && (d_.tdc.new_signs || !d_.halves)) {
            // The built-in loop takes only the device's own end sign after a RAM block.
            sign(0xD);
            for (unsigned k = 0; k < 2048; ++k) value();
            sign(d_.tdc.new_signs ? 0x0 : 0xF);
            return;
        }
        // A trailing 0xFFFFFFFF waits in the half-word re-assembler for the halves after it.
        sign(d_.tdc.new_signs || d_.halves ? 0x0 : ((how >> 5) & 1 ? 0x0 : 0xF));
    }
    // An end inside the exposure's ops: a new begin follows, so no data word comes while the
    // half-word re-assembler is idle (it drops them there by design).
    void end_and_begin(std::uint8_t how) {
        end(how);
        if ((how >> 7) & 1) subdevice();
        begin();
    }

    void subdevice() {
        const std::uint32_t n = in_.take<std::uint8_t>() % 21;
        if (d_.wide && (n & 1)) {
            put64((static_cast<std::uint64_t>(n) << 32) | 0xFFFFFFF2u);  // the board's form
        } else {
            sign(0x2);
            put(n);
        }
    }

    // A block value of any form, as the board may send it.
    void value() {
        const auto v = in_.take<std::uint32_t>();
        std::uint32_t w = v % 5 == 0 ? (0xFFFFFFF0u | (v >> 8)) : v;
        if (d_.halves && (w & 0xFFFFu) == 0xFFFFu) w &= ~1u;
        put(w);
    }

    void data() {
        auto w = in_.take<std::uint64_t>();
        if (!d_.wide) {
            auto lo = static_cast<std::uint32_t>(w);
            if ((lo | 0xFu) == 0xFFFFFFFFu) lo &= ~0x10u;
            // An escape half followed by a half of a sign's form would take the words after it
            // along in the re-assembler's look-ahead.
            if (d_.halves && (lo & 0xFFFFu) == 0xFFFFu) lo &= ~1u;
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

    // The built-in loop steps over up to two data words right after a begin whose time is
    // beyond twice the start period (left over from before the exposure); a millisecond mark
    // after each begin keeps the hits of any time.
    void begin() {
        sign(0xC);
        sign(0xA);
    }

    void sign(unsigned index) {
        if (d_.wide)
            put64(0xFFFFFFFFFFFFFFF0ull | index);
        else
            put(0xFFFFFFF0u | index);
    }
    void put(std::uint32_t w) {
        if (d_.wide) return put64(w);
        for (unsigned k = 0; k < 4; ++k) bytes_.push_back(static_cast<unsigned char>(w >> (8 * k)));
    }
    void put64(std::uint64_t w) {
        for (unsigned k = 0; k < 8; ++k) bytes_.push_back(static_cast<unsigned char>(w >> (8 * k)));
    }

    const Device& d_;
    fuzz::InputBytes& in_;
    std::vector<unsigned char> bytes_;
};

struct Result {
    Recorded out;
    Eoms eoms;
    bool ran = true;
};

void run_builtin(Device& d, const std::vector<unsigned char>& s, std::size_t chunk, Result& r) {
    DLDCommonData common;
    dp0::DecodeState state;
    dp0::LegacyOutputs legacy;
    QuietHost host;
    dp0::LoopSettings set;
    set.subdevice_mask = d.mask;
    Reads reads(s.data(), s.size(), chunk);
    using Loop = dp0::BuiltinLoop<LoopEnv>;
    auto loop = std::make_unique<Loop>(Loop::Refs{d.tdc, d.dev, d.dld, d.flim, r.out, r.eoms, common, state, legacy,
                                                  host, [&reads]() -> IBytesProducer* { return &reads; }},
                                       set);
    loop->run();
}

template <class T>
void run_configurable(Device& d, const std::vector<unsigned char>& s, std::size_t chunk, Result& r) {
    const FakeCaps caps(true);
    dp::RefMeasurementData refs;
    refs.fill(-1);
    std::uint32_t scans = 1;
    dp::bulk_file::NoBulkFile bulk;
    try {
        auto signs = dp::build_control_sign_table(d.dev.device_type, d.tdc.new_signs, caps, false);
        auto data = dp::build_data_sign_acceptor<T>(d.tdc.stream_format, d.dev.device_type, d.dld.iFormat, caps);
        auto chain = dp::create_chain(
            dp::ChainInputs{d.tdc, d.dev, d.dld, d.burst, false, r.out, r.eoms, refs, 0, bulk, d.flim, scans, d.mask});
        auto unpacker = dp::create_unpacker<T>(d.halves ? 1 : 0, *chain, signs, *data, d.mask);
        Reads reads(s.data(), s.size(), chunk);
        dp::feed_unpacker(*unpacker, [&reads]() -> IBytesProducer* { return &reads; }, dp::kReadCapacity<T>);
    } catch (const dp::InitError&) {
        r.ran = false;
    } catch (const Exception&) {
        r.ran = false;
    }
}

const Result* g_results[2];

// Prints what each pipeline gave, then aborts: a finding.
[[noreturn]] void differ(const char* what, std::size_t at) {
    std::fprintf(stderr, "the pipelines differ: %s (at %zu)\n", what, at);
    for (int p = 0; p < 2; ++p) {
        const Result& r = *g_results[p];
        std::fprintf(stderr, "dpType %d: %d exposures, %d statistics\n", p, r.eoms.count, r.out.statistics);
        for (const auto& e : r.out.tdc)
            std::fprintf(stderr, "  tdc ch %u t %llu tag %llu sc %llu sub %u\n", e.channel,
                         static_cast<unsigned long long>(e.time), static_cast<unsigned long long>(e.time_tag),
                         static_cast<unsigned long long>(e.start_counter), e.subdevice);
        for (const auto& e : r.out.dld)
            std::fprintf(stderr, "  dld x %d y %d t %llu sc %llu sub %u\n", e.x, e.y,
                         static_cast<unsigned long long>(e.time), static_cast<unsigned long long>(e.start_counter),
                         e.subdevice);
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    enter_scratch_directory();
    fuzz::InputBytes in(data, size);
    Device d;
    const auto flags = in.take<std::uint8_t>();
    const unsigned kind = flags % 4;  // 32-bit TDC, 32-bit TDC as halves, 64-bit TDC, 32-bit TDC
    d.wide = kind == 2;
    d.halves = kind == 1;
    d.dev.device_type = DEVTYPE_TDC;
    d.tdc.new_signs = d.wide || in.take_bit(flags, 2);
    d.tdc.exposure_end_sign = d.tdc.new_signs ? 0xFFFFFFF0u : 0xFFFFFFFFu;
    d.tdc.time_tag = d.wide;
    d.tdc.n_bytes = d.wide ? 8 : 4;
    d.mask = in.take_bit(flags, 3) ? 3u : 1u;
    d.tdc.start_period = 0x7FFFFFFF;
    d.tdc.configured_start_period = d.tdc.start_period;
    const auto chunk = static_cast<std::size_t>(in.take<std::uint16_t>() % 4096) + 1;
    CDLD::DefineFormat(FakeCaps(true), d.tdc, d.dev, d.dld, 0);
    if ((d.tdc.stream_format.total_bits_length == 64) != d.wide) return 0;

    const std::vector<unsigned char> stream = Generator(d, in).stream();
    Result zero, one;
    run_builtin(d, stream, chunk, zero);
    if (d.wide)
        run_configurable<unsigned long long>(d, stream, chunk, one);
    else
        run_configurable<unsigned int>(d, stream, chunk, one);
    if (!one.ran) return 0;
    g_results[0] = &zero;
    g_results[1] = &one;

    if (zero.eoms.count != one.eoms.count) differ("completed exposures", 0);
    if (zero.out.statistics != one.out.statistics) differ("statistics records", 0);
    if (zero.out.tdc.size() != one.out.tdc.size()) differ("TDC event count", 0);
    for (std::size_t k = 0; k < zero.out.tdc.size(); ++k) {
        const auto& a = zero.out.tdc[k];
        const auto& b = one.out.tdc[k];
        if (a.channel != b.channel || a.time != b.time || a.time_tag != b.time_tag ||
            a.start_counter != b.start_counter || a.subdevice != b.subdevice)
            differ("TDC event", k);
    }
    if (zero.out.dld.size() != one.out.dld.size()) differ("DLD event count", 0);
    for (std::size_t k = 0; k < zero.out.dld.size(); ++k) {
        const auto& a = zero.out.dld[k];
        const auto& b = one.out.dld[k];
        if (a.x != b.x || a.y != b.y || a.time != b.time || a.subdevice != b.subdevice ||
            a.start_counter != b.start_counter)
            differ("DLD event", k);
    }
    return 0;
}
