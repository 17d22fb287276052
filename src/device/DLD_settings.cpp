// Device core: region of interest, binning, corrections, apertures, modulo, pulse id, start
// simulation, master-reset zero request, legacy buffer, bin size.
//
// The decoding thread reads many of these fields without a lock. Single values are stored
// whole (atomically), so it sees the old or the new value; what replaces a table or an
// array it reads is refused while a measurement runs.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "device/DLD.h"
#include "api/Exception.h"
#include "config/IConfiguration.h"
#include "api/Log.h"

namespace {

template <class T>
void publish(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// The counterpart of publish() for a read-back on an application thread.
template <class T>
T whole(const T& field) {
    return std::atomic_ref<const T>(field).load(std::memory_order_relaxed);
}

// x >> s for any s: 0 once every bit is shifted out.
template <class T>
T shr(T x, std::uint64_t s) {
    return s >= sizeof(T) * 8 ? T{0} : static_cast<T>(x >> s);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Region of interest

namespace {
// The region checks are 32-bit sums; a caller's offsets near the limits must wrap as they do
// in 32 bits rather than overflow, so the sum is formed in 64 bits and brought back.
std::int32_t wrap_i32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
} // namespace

int CDLD::setROI(const roi_t* r) {
    if (r->offset.x < 0 || r->offset.y < 0 || r->offset.t < 0) throw error::RoiBad("src/DLD[1524]: Not applicable roi");
    DldParams& d = dld_params;
    publish(d.roi.offset.x, r->offset.x);
    publish(d.roi.offset.y, r->offset.y);
    publish(d.roi.offset.t, r->offset.t);
    publish(d.roi.size.x, r->size.x);
    publish(d.roi.size.y, r->size.y);
    publish(d.roi.size.t, r->size.t);

    if (d.FirstBinThenRoi) {
        const zt3d_t& z = d.roiZeroOffset;
        const auto lim_x = static_cast<std::int32_t>(shr<std::uint32_t>(d.size.x, std::uint64_t{d.bin.x} + 1));
        const auto need_x = wrap_i32(std::int64_t{r->offset.x} - z.x + static_cast<std::int32_t>(r->size.x) - 1);
        if (!(lim_x > need_x)) throw error::RoiBad("src/DLD[1544]: Not applicable roi");
        const auto lim_y = static_cast<std::int32_t>(shr<std::uint32_t>(d.size.y, std::uint64_t{d.bin.y} + 1));
        const auto need_y = wrap_i32(std::int64_t{r->offset.y} - z.y + static_cast<std::int32_t>(r->size.y) - 1);
        if (!(lim_y > need_y)) throw error::RoiBad("src/DLD[1547]: Not applicable roi");
        const auto need_t = static_cast<std::uint32_t>(r->offset.t - z.t + static_cast<std::int64_t>(r->size.t));
        if (need_t > shr<std::uint64_t>(d.size.t, d.bin.t)) throw error::RoiBad("src/DLD[1550]: Not applicable roi");
    }

    auto split = [](std::int64_t offset, std::int64_t length, auto& o1, auto& o2, auto& sp) {
        using T = std::remove_reference_t<decltype(o1)>;
        const std::int64_t L = length >= 0 && length < 63 ? std::int64_t{1} << length : 1;
        publish<T>(o1, static_cast<T>(offset / L * L));
        publish<T>(o2, static_cast<T>(offset / L * L + L));
        publish<T>(sp, static_cast<T>(offset % L));
    };
    split(r->offset.x, d.formatFieldLength.x, d.formatOffset1.x, d.formatOffset2.x, d.formatSplitter.x);
    split(r->offset.y, d.formatFieldLength.y, d.formatOffset1.y, d.formatOffset2.y, d.formatSplitter.y);
    split(r->offset.t, d.formatFieldLength.t, d.formatOffset1.t, d.formatOffset2.t, d.formatSplitter.t);

    if (settings.debug_level > 0)
        log_asked("ROI: %d - %d\t%d - %d\t%d - %d\n", 32768, 32767, 32768, 32767, 0, -1);
    if (!SetROI(0x8000, 0x7FFF, 0x8000, 0x7FFF, 0, 0xFFFFFFFFu)) throw error::RoiSet("src/DLD[1589]: Could not set roi");
    return 0;
}

int CDLD::getROI(roi_t* r) {
    *r = dld_params.roi;
    return 0;
}

bool CDLD::SetROI(int x_min, int x_max, int y_min, int y_max, std::uint32_t t_min, std::uint32_t t_max) {
    const unsigned values[8] = {static_cast<unsigned>(x_min) & 0xFFFF, static_cast<unsigned>(x_max) & 0xFFFF,
                                static_cast<unsigned>(y_min) & 0xFFFF, static_cast<unsigned>(y_max) & 0xFFFF,
                                t_min & 0xFFFF,                       t_min >> 16,
                                t_max & 0xFFFF,                       t_max >> 16};
    for (unsigned i = 0; i < 8; ++i)
        if (!m_fpga->SetRegister(34 + i, values[i])) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Binning and detector

int CDLD::SetBinning(const zt3du_t* bin) {
    publish(dld_params.bin.x, bin->x);
    publish(dld_params.bin.y, bin->y);
    publish(dld_params.bin.t, bin->t);
    return SetBinning(static_cast<std::uint16_t>(bin->x), static_cast<std::uint16_t>(bin->y),
                      static_cast<std::uint16_t>(bin->t))
               ? 0
               : -41;
}

bool CDLD::SetBinning(std::uint16_t x, std::uint16_t y, std::uint16_t t) {
    return m_fpga->SetRegister(42u, static_cast<unsigned>((x & 0xF) | (y & 0xF) << 4 | (t & 0xF) << 8));
}

int CDLD::getBinning(zt3du_t* bin) {
    *bin = dld_params.bin;
    return 0;
}

int CDLD::getDetectorSize(zt3du_t* size) {
    *size = dld_params.size;
    return 0;
}

bool CDLD::SetDivisor(std::uint32_t v) {
    return m_fpga->SetRegister(48u, v & 0xFFFF) && m_fpga->SetRegister(49u, (v >> 16) & 0x3FFF);
}

// ---------------------------------------------------------------------------------------------
// Time corrections

namespace {
// A count that is not the device's channel count, or chips that refused the values or hold none.
constexpr int kCorrectionsRefused = -40;
} // namespace

int CDLD::SetCorrections(const std::vector<int>& shifts, const std::uint8_t* masks) {
    TdcParams& p = tdc_params;
    if (measuring && measuring()) return -11;
    // One shift per channel, no more, no less.
    if (shifts.size() != p.channel_count) return kCorrectionsRefused;
    const std::lock_guard<std::mutex> lk(corrections_mutex_);
    // Copied into the vector the decoding reads, never reallocated when its size is right;
    // each value whole, as the external access library stores one.
    if (p.channel_shifts.size() == shifts.size())
        for (std::size_t c = 0; c < shifts.size(); ++c) publish(p.channel_shifts[c], shifts[c]);
    else
        p.channel_shifts.assign(shifts.begin(), shifts.end());

    if (masks) {
        const int chips = std::clamp(p.gpx_count, 0, 64);
        // In place, byte by byte, when the count is the chips' (always but for a device of more
        // than 64 chips): the external access library reads and changes them on its threads.
        if (p.channel_masks.size() == static_cast<std::size_t>(chips))
            for (int i = 0; i < chips; ++i) publish(p.channel_masks[static_cast<std::size_t>(i)], masks[i]);
        else
            p.channel_masks.assign(masks, masks + chips);
        for (int i = 0; i < chips; ++i) {
            const auto base = static_cast<std::uint16_t>(16 * i);
            if (p.gpx_mode == 1 || p.gpx_mode == 2) {
                const unsigned s = 2u * static_cast<unsigned>(i);
                const std::uint32_t R = shr<std::uint32_t>(p.stop_rising_edge_mask, s);
                const std::uint32_t F = shr<std::uint32_t>(p.stop_falling_edge_mask, s);
                const std::uint32_t v = (p.start_falling_edge ? 133u : 131u) | (R & 1) << 3 | ((R >> 1) & 1) << 5 |
                                        (F & 1) << 4 | ((F >> 1) & 1) << 6;
                p.gpx_registers[i][0] = v;
                m_gpx->WriteRegister(base, v);
            }
            std::uint32_t& r2 = p.gpx_registers[i][2];
            r2 = (r2 & ~0xFF0u) | static_cast<std::uint32_t>(masks[i]) << 4;
            m_gpx->WriteRegister(static_cast<std::uint16_t>(base + 2), r2);
            const std::uint32_t back = m_gpx->ReadRegister(static_cast<std::uint16_t>(base + 2));
            if (settings.debug_level > 3) log_asked("%02d-------%08x\n", base + 2, back);
        }
    }
    return WriteChannelShiftsWithCommonShift();
}

int CDLD::GetCorrections(std::vector<int>& out) const {
    const int type = whole(dev_params.device_type);
    const bool dld = type == DEVTYPE_1DDLD || type == DEVTYPE_2DDLD || type == DEVTYPE_3DDLD ||
                     type == DEVTYPE_8SDLD || type == DEVTYPE_4QDLD;
    if (dld && dld_params.iFormat > 0) {
        std::vector<std::uint32_t> values;
        const std::lock_guard<std::mutex> lk(corrections_mutex_);
        // The chips hold no corrections yet: there is nothing to read back.
        if (!m_gpx->GetCorrections(values)) return kCorrectionsRefused;
        const int common = whole(tdc_params.common_shift);
        out.resize(values.size());
        for (std::size_t k = 0; k < values.size(); ++k) out[k] = static_cast<int>(values[k]) - common;
        return 0;
    }
    const std::lock_guard<std::mutex> lk(corrections_mutex_);
    const auto& shifts = tdc_params.channel_shifts;
    out.resize(shifts.size());
    for (std::size_t c = 0; c < shifts.size(); ++c) out[c] = whole(shifts[c]);
    return 0;
}

int CDLD::SetCommonShift(int shift) {
    const std::lock_guard<std::mutex> lk(corrections_mutex_);
    publish(tdc_params.common_shift, shift);
    return WriteChannelShiftsWithCommonShift();
}

int CDLD::WriteChannelShiftsWithCommonShift() {
    const TdcParams& p = tdc_params;
    std::vector<std::uint32_t> v(p.channel_count);
    for (std::size_t c = 0; c < v.size(); ++c)
        v[c] = static_cast<std::uint32_t>(p.common_shift + (c < p.channel_shifts.size() ? p.channel_shifts[c] : 0));
    return m_gpx->SetCorrections(v) ? 0 : kCorrectionsRefused;
}

// ---------------------------------------------------------------------------------------------
// Apertures, modulo, pulse id, start simulation, master reset

bool CDLD::SetTimeAperture(std::uint16_t dif1_min, std::uint16_t dif1_max, std::uint16_t dif2_min,
                           std::uint16_t dif2_max, std::uint16_t sum_dif_min, std::uint16_t sum_dif_max,
                           std::uint16_t timeout, std::uint32_t n) {
    const std::uint32_t tag = n != 0 ? n << 28 : 0;
    const std::pair<unsigned, std::uint16_t> regs[] = {{104, dif1_min},    {105, dif1_max},    {106, dif2_min},
                                                       {107, dif2_max},    {108, sum_dif_min}, {109, sum_dif_max},
                                                       {111, timeout}};
    for (const auto& [reg, value] : regs)
        if (!m_fpga->SetRegister(reg, static_cast<unsigned>(value | tag))) return false;
    return true;
}

bool CDLD::SetTimeAperture(const DldParams::Aperture& a, std::uint32_t n) {
    auto u = [](std::int32_t v) { return static_cast<std::uint16_t>(v); };
    return SetTimeAperture(u(a.dif1_min), u(a.dif1_max), u(a.dif2_min), u(a.dif2_max), u(a.sum_dif_min),
                           u(a.sum_dif_max), u(a.timeout), n);
}

int CDLD::SetModulo(std::uint32_t modulo) {
    if (!tdc_params.external_gpx_start) return -69;
    publish(tdc_params.modulo, static_cast<std::int32_t>(modulo));
    return 0;
}

int CDLD::GetModulo(std::uint32_t* modulo) {
    *modulo = static_cast<std::uint32_t>(std::atomic_ref<std::int32_t>(tdc_params.modulo).load(std::memory_order_relaxed));
    return 0;
}

int CDLD::SetPulseIdConfig(bool to_stream, int latency) {
    const int lat = std::max(latency, 0);
    publish(tdc_params.pulse_id_to_stream, to_stream);
    publish(tdc_params.pulse_id_latency, lat);
    const unsigned v = (to_stream ? 1u << 8 : 0u) | (static_cast<unsigned>(lat) & 63);
    return m_fpga->SetRegister(27u, v) ? 0 : -43;
}

void CDLD::CheckAndSetPulseIdConfiguration() {
    const bool to_stream = configuration.get_bool("TDC:PulseIdToStream", false);
    const int latency = configuration.get_int("TDC:PulseIdLatency", -1);
    if (to_stream || latency != -1) SetPulseIdConfig(to_stream, latency);
}

int CDLD::SetStartSimulation(std::uint32_t start_count, std::uint32_t start_period, std::uint32_t start_delay,
                             std::uint32_t train_count, std::uint32_t train_period, std::uint32_t start_mask) {
    const std::uint32_t v[6] = {start_count, start_period, start_delay, train_count, train_period, start_mask};
    for (unsigned i = 0; i < 6; ++i)
        if (!m_fpga->SetRegister(50 + i, v[i])) return 0;
    return 1;
}

int CDLD::GetStartSimulation(std::uint32_t& start_count, std::uint32_t& start_period, std::uint32_t& start_delay,
                             std::uint32_t& train_count, std::uint32_t& train_period, std::uint32_t& start_mask) {
    std::uint32_t* out[6] = {&start_count, &start_period, &start_delay, &train_count, &train_period, &start_mask};
    for (unsigned i = 0; i < 6; ++i) *out[i] = m_fpga->GetRegister(50 + i);
    return 0;
}

int CDLD::PutMasterRstCtrZeroRequest() {
    if (dp_links.common) {
        PthreadMutexLock g(dp_links.common->master_rst_mutex);
        master_rst_zero_request = true;
    } else {
        std::lock_guard<std::mutex> g(master_rst_mutex_own);
        master_rst_zero_request = true;
    }
    return 0;
}

void CDLD::_CheckMasterRstCtrZeroRequest(std::uint32_t* counters, std::size_t bytes) {
    auto check = [&] {
        if (!master_rst_zero_request) return;
        master_rst_zero_request = false;
        std::memset(counters, 0, bytes);
    };
    if (dp_links.common) {
        PthreadMutexLock g(dp_links.common->master_rst_mutex);
        check();
    } else {
        std::lock_guard<std::mutex> g(master_rst_mutex_own);
        check();
    }
}

// ---------------------------------------------------------------------------------------------
// Legacy buffer, events, bin size

int CDLD::SetTdcBuffer(std::uint32_t* buffer, int words) {
    if (measuring && measuring()) return -11;
    int r = dp_legacy.install_buffer(buffer, words > 0 ? static_cast<std::size_t>(words) : 0, tdc_params.output_format);
    if (words < 0) {
        dp_legacy.capacity = 0;
        r = -8;
    }
    // The shared event counter is left alone: it belongs to the measurement, which resets it
    // when it starts, and GetEventsCount still answers it after a new buffer is installed.
    return r;
}

int CDLD::GetEventsCount(int* events, int* buffer_index) {
    const bool ended = dp_links.common && dp_links.common->eom_done[0].load();
    *events = ended ? dp_state.events_last.load() : dp_state.events_current.load();
    const int counter = dp_links.common ? dp_links.common->buffer_count.load() : 0;
    *buffer_index = counter;
    return counter;
}

int CDLD::GetBinsize(double* out) {
    const TdcParams& p = tdc_params;
    double b = std::ldexp(1.0, p.ref_clock_divider) * 25.0 / 216.0 / p.hs_div;
    switch (p.gpx_mode) {
        case 1: b /= 3; break;
        case 2: b *= 0.5; break;
        case 3: b /= (p.m_set + 1) * 3.0; break;
        default: break;
    }
    if (burst_params.value != 0) b = (std::ldexp(1.0, burst_params.shift) / burst_params.value) * b;
    // The device type (a FLIM set-up changes it), the binning and the soft time binning (the
    // configuration re-read at a start) are stored whole by settings on other threads.
    switch (whole(dev_params.device_type)) {
        case DEVTYPE_TDC:
        case DEVTYPE_FLIM: b *= std::ldexp(1.0, whole(p.soft_binning_shift)); break;
        case DEVTYPE_1DDLD: b *= 0.5 * std::ldexp(1.0, static_cast<int>(whole(dld_params.bin.t))); break;
        case DEVTYPE_2DDLD:
        case DEVTYPE_8SDLD:
        case DEVTYPE_4QDLD:
        case DEVTYPE_2DDLDHR: b *= 0.25 * std::ldexp(1.0, static_cast<int>(whole(dld_params.bin.t))); break;
        case DEVTYPE_COUNTER1: b = 6.25; break;
        default: break;
    }
    const int t = settings.time_bin_corr;
    for (int i = 0; i < t; ++i) b *= 2;
    for (int i = 0; i < -t; ++i) b /= 2;
    *out = b;
    return 0;
}

void CDLD::SetOutputPipe(IBytesConsumer* pipe) { dp_legacy.pipe = pipe; }
