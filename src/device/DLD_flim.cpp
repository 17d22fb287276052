// Device core: FLIM scanner tables and laser timer, start and tag periods.
#include "common/NumConvert.h"
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

#include "device/DLD.h"
#include "api/Exception.h"
#include "api/Log.h"
#include "common/SysUtil.h"
#include "device/FpgaReader.h"
#include "device/Pipe3.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

enum : std::uint16_t { TB0 = 1, TB1 = 2, TB2 = 4 };

}  // namespace

int CDLD::SetFlimScanner(std::uint16_t first, std::uint16_t pixels_per_line, std::uint16_t lines,
                          std::uint32_t fourth, std::uint32_t fifth, double* table) {
    const std::uint32_t flags = (flim_params.both_way_scan ? 1u : 0u) | (flim_params.xy_swap ? 2u : 0u);
    return SetFlimScannerEx(first, pixels_per_line, lines, fourth, fifth, table, flags);
}

void CDLD::WaitForDecodingIdle() {
    if (measuring && measuring()) throw error::NotReady("src/DLD[1760]: Not ready");
    // Before the decoding thread runs (construction) nothing reads the settings yet.
    if (!dp_thread.started() || !reader_pipe) return;
    if (dp_thread.is_current()) throw error::NotReady("src/DLD[1760]: Not ready");
    // The status turns idle once the decoding has closed the measurement, while the decoding
    // thread may still be going through the words the reader wrote after it; it is done once
    // the reader has stopped writing and the decoding waits for words that then never come.
    for (unsigned waited = 0; (reader && reader->reading()) || !reader_pipe->reader_waiting(); ++waited) {
        if (waited >= 2000 || (measuring && measuring())) throw error::NotReady("src/DLD[1760]: Not ready");
        sleep_ms(1);
    }
}

int CDLD::SetFlimScannerEx(std::uint16_t first, std::uint16_t ppl, std::uint16_t lines, std::uint32_t fourth,
                            std::uint32_t fifth, double* table, std::uint32_t flags) {
    // The decoding thread reads the device type and the tables released below without a lock.
    WaitForDecodingIdle();
    // A photon is placed by its time: a device whose stream words carry none (sum-and-difference
    // delay-line words) would decode as a FLIM counting stream, whose exposures end only at a
    // sign its board never sends, so no measurement would ever end. Refused before anything
    // changes; a device built as FLIM keeps its counting stream.
    if (dev_params.device_type != DEVTYPE_FLIM && tdc_params.stream_format.time_data_length == 0)
        throw error::FlimParamSet("src/DLD[1770]: No time data in the stream words for FLIM");
    FlimParams& f = flim_params;
    f.scanner_arg0 = first;
    f.pixels_per_line = ppl;
    f.lines_per_frame = lines;
    f.scanner_arg3 = fourth;
    f.scanner_arg4 = fifth;
    scanner_fifth = fifth;
    // Stored whole: the bin size and corrections read-backs may read it on other threads.
    std::atomic_ref<std::int32_t>(dev_params.device_type).store(DEVTYPE_FLIM, std::memory_order_relaxed);
    f.both_way_scan = (flags & 1) != 0;
    f.xy_swap = (flags & 2) != 0;
    f.pixel_trigger_mode = f.configured_pixel_trigger_mode;
    f.last_pixel = static_cast<std::uint32_t>(ppl) - 1u;
    f.table_arg = table;

    f.pixel_times.reset();
    f.pixel_factors.reset();
    const std::size_t entries = 2u * ppl;
    if (table) f.pixel_trigger_mode = 6;
    if (table || f.pixel_trigger_mode > 1) {
        f.pixel_times = std::make_unique<std::uint32_t[]>(entries);
        f.pixel_factors = std::make_unique<double[]>(entries);
    }

    const std::size_t n = f.both_way_scan ? entries : ppl;
    const double h = static_cast<double>(fifth >> 1);
    const double r = static_cast<double>(fifth) - h;
    const double fd = static_cast<double>(fifth);
    double* D = f.pixel_factors.get();
    std::uint16_t& tf = f.trigger_flags;
    switch (f.pixel_trigger_mode) {
        case 0:
            tf &= static_cast<std::uint16_t>(~(TB0 | TB1 | TB2));
            f.table_from_data_flow = false;
            f.apply_table = false;
            break;
        case 1:
            tf = static_cast<std::uint16_t>((tf | TB0) & ~(TB1 | TB2));
            f.table_from_data_flow = false;
            f.apply_table = false;
            break;
        case 2:
        case 3:
        case 4:
            tf = static_cast<std::uint16_t>((tf | TB0 | TB2) & ~TB1);
            f.table_from_data_flow = true;
            f.apply_table = false;
            break;
        case 5: {
            tf = static_cast<std::uint16_t>((tf | TB0) & ~(TB1 | TB2));
            f.table_from_data_flow = false;
            f.apply_table = true;
            std::unique_ptr<std::FILE, FileCloser> file(std::fopen("line_cor.txt", "r"));
            if (!file) throw error::OpenLineCorrectionFile("src/DLD[1799]: Could not find correction file");
            std::vector<double> v(n);
            for (std::size_t k = 0; k < n; ++k)
                if (std::fscanf(file.get(), "%lf\n", &v[k]) != 1)
                    throw error::OpenLineCorrectionFile("src/DLD[1812]: Wrong correction file");
            if (!f.both_way_scan) {
                for (std::size_t k = 0; k < ppl; ++k) D[k] = v[k];
            } else {
                for (std::size_t k = 0; k < ppl; ++k) {
                    D[k] = fd / (h / v[ppl + k] + r / v[k]);
                    D[ppl + k] = fd / (h / v[k] + r / v[ppl + k]);
                }
            }
            break;
        }
        case 6:
            tf = static_cast<std::uint16_t>((tf | TB0) & ~(TB1 | TB2));
            f.table_from_data_flow = false;
            f.apply_table = true;
            // The configuration can ask for the caller's table when the caller gives none.
            if (!table) throw error::FlimParamSet("src/DLD[1868]: No pixel table given");
            if (!f.both_way_scan) {
                for (std::size_t k = 0; k < ppl; ++k) D[k] = table[k];
            } else {
                for (std::size_t k = 0; k < ppl; ++k) {
                    D[k] = (table[ppl + k] * h + table[k] * r) / fd;
                    D[ppl + k] = (table[k] * h + table[ppl + k] * r) / fd;
                }
            }
            break;
        default:
            break;
    }

    const auto third = static_cast<std::uint16_t>(static_cast<std::uint16_t>(fifth) * static_cast<unsigned>(lines));
    if (!m_gpx->SetLaserTimer(first, ppl, third, fourth, tf))
        throw error::FlimParamSet("src/DLD[1884]: Could not set Laser Time");
    return 0;
}

zt_flimTriggersCounters CDLD::getFlimCounters() const {
    zt_flimTriggersCounters c;
    c.pixel_triggers = dp_state.flim_counters[0].load(std::memory_order_relaxed);
    c.line_triggers = dp_state.flim_counters[1].load(std::memory_order_relaxed);
    c.frame_triggers = dp_state.flim_counters[2].load(std::memory_order_relaxed);
    return c;
}

int CDLD::ConfigureStartPeriod(std::uint32_t* period, std::uint32_t* modulo) {
    TdcParams& p = tdc_params;
    const bool extended = settings.extended_time_range;
    std::uint32_t sp = 0;
    // The decoding thread reads the modulo and the period: both are read and stored whole.
    std::int32_t mod = std::atomic_ref<std::int32_t>(p.modulo).load(std::memory_order_relaxed);
    if (!p.external_gpx_start) {
        sp = ((static_cast<std::uint32_t>(p.start_timer) >> 1) * (static_cast<std::uint32_t>(p.hs_div) * 216u)) >>
             p.ref_clock_divider;
        if (p.gpx_mode == 1) sp *= 3;
        if (p.gpx_mode == 2) sp *= 2;
    } else if (read_published(p.start_divider) == 0) {
        sp = extended ? static_cast<std::uint32_t>(p.configured_start_period) : 0u;
        mod = p.configured_modulo >= 0 ? p.configured_modulo : 0;
    } else {
        std::uint32_t a = 0, b = 0;
        const int r = GetAutoStartPeriod(&a, &b);
        if (r < 0) return r;
        std::atomic_ref<std::int32_t>(p.auto_start_period).store(static_cast<std::int32_t>(a), std::memory_order_relaxed);
        std::atomic_ref<std::int32_t>(p.auto_start_period_aux).store(static_cast<std::int32_t>(b), std::memory_order_relaxed);
        sp = extended ? (p.configured_start_period != 0 ? static_cast<std::uint32_t>(p.configured_start_period) : a)
                      : 0u;
        if (p.configured_modulo < 0)
            mod = 0;
        else if (p.configured_modulo > 0)
            mod = p.configured_modulo;
        else
            mod = burst_params.value == 0 ? static_cast<std::int32_t>(b) : 0;
    }
    std::atomic_ref<std::int32_t>(p.start_period).store(static_cast<std::int32_t>(sp), std::memory_order_relaxed);
    std::atomic_ref<std::int32_t>(p.modulo).store(mod, std::memory_order_relaxed);
    *period = sp;
    *modulo = static_cast<std::uint32_t>(mod);
    if (settings.debug_level > 0) log_asked("StartPeriod = %d\tModulo = %d\n", static_cast<int>(sp), mod);
    // The separation, like the start divider, may be stored by a start's configuration re-read.
    return m_gpx->SetTimeRangeExtender(sp, static_cast<std::uint32_t>(read_published(p.separation_number)),
                                       read_published(p.separation_timer));
}

int CDLD::GetAutoStartPeriod(std::uint32_t* period, std::uint32_t* modulo) {
    const TdcParams& p = tdc_params;
    std::uint32_t c = 0, f = 0;
    const int r = m_gpx->GetStartPeriod(c, f);
    if (r != 0) return r;
    // No start was counted: there is no period to compute.
    if (c == 0) return -67;
    double x = (134217728.0 - f) / c * 0.5 * 216.0 * p.hs_div / std::ldexp(1.0, p.ref_clock_divider);
    // Stored by a start's configuration re-read, maybe on another thread: read once, whole.
    const std::int32_t divider = read_published(p.start_divider);
    if (divider == 0) return -68;
    if (p.gpx_mode == 1) x *= 3;
    if (p.gpx_mode == 2) x *= 2;
    // A tiny start count gives periods beyond 32 bits: keep the low bits, as the register does.
    *period = numconv::trunc_to<std::uint32_t>(x + 0.5);
    *modulo = numconv::trunc_to<std::uint32_t>(x * 32.0 / divider + 0.5);
    if (settings.debug_level > 0) {
        log_asked("StartCounter = %d\tFreezedTimer = %d\n", c, f);
        log_asked("AutoStartPeriod = %d\tAutoModulo = %d\n", *period, *modulo);
    }
    return 0;
}

int CDLD::GetAutoTagPeriod(std::uint32_t* period) {
    std::uint32_t c = 0, f = 0;
    const int r = m_gpx->GetTagPeriod(c, f);
    if (r != 0) return r;
    if (c == 0) c = 1;
    *period = (134217728u - f) / c;
    return 0;
}
