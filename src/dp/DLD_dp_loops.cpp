// The device core's dedicated decoding loops (camera frames, counter devices, high-resolution
// 2D detectors) bound to its records, links and configuration.
#include <algorithm>
#include <memory>
#include <type_traits>

#include "api/Exception.h"
#include "api/Log.h"
#include "cam/NoCmos.h"
#include "config/IConfiguration.h"
#include "device/DLD.h"
#include "device/FPGA.h"
#include "dp/loop/DLD_dp_2dhr.h"
#include "dp/loop/DLD_dp_counter.h"
#include "dp/loop/DLD_dp_srm.h"
#include "dp/loop/QuadrupleProcessors.h"
#include "dp/calib/Transformation.h"
#include "udps/iProcessorDataOutput.h"

namespace {

// The loops are templates over an environment; this one sends their results to
// iProcessorDataOutput and their end of measurement through the links.
struct LinksEnv {
    using Output = iProcessorDataOutput;
    using Eom = dp0::LinksEom;
};

// The high-resolution loop also needs a processor for quadruples and a cache for results, so it
// extends the common environment.
struct HrLinksEnv : LinksEnv {
    using Processor = dp0::QuadrupleProcessor2DHR;
    using Cache = dp0::ResultCache;
};

// Positions pass unchanged when the device object bound no transformation.
class Untransformed final : public iTransformation {
public:
    // The coordinates come in by reference, so doing nothing leaves them as measured.
    void apply(const DldParams&, int&, int&, bool, Quadrant) override {}
    void refresh() override {}
};

// The word width, new signs and sub-device mask as the decoding's description has them.
dp0::SmallLoopSettings small_settings(const CDLD& d) {
    // Width, new signs and mask are taken from one description, so they agree with each other.
    const dp::DecodingDescription described = d.decoding_description();
    dp0::SmallLoopSettings s;
    s.index = d.dp_links.index;
    s.save_bulk = d.settings.save_bulk;
    s.simulation = d.settings.simulation;
    s.keep_open = d.settings.keep_open;
    // An empty name leaves the default of SmallLoopSettings in place.
    if (!d.settings.bulk_file_name.empty()) s.bulk_file = d.settings.bulk_file_name;
    s.stream_bits = described.bits;
    s.eom_sign = d.tdc_params.exposure_end_sign;
    s.new_signs = described.new_signs;
    s.subdevice_mask = described.subdevice_mask;
    return s;
}

}  // namespace

void dp0::require_links(const DecodingLinks& l) {
    // The loops bind both pointers as references, so this test has to come before a loop is built.
    if (!l.output || !l.common)
        throw error::NotInitialized("src/DLD_dp: decoding thread started without its output");
}

void CDLD::DataProcessingThread_SRM() {
    using Loop = dp0::CameraLoop<LinksEnv>;
    const dp0::SmallLoopSettings s = small_settings(*this);
    // Tested before anything is built. The report is still made on this path, because the
    // constructing thread waits for it before going on.
    if (!Loop::accepts_width(s.stream_bits)) {
        log<Log1::Error>("total bit length is not 64 nor 32\n");
        dp_start.report(dp0::kPipelineNone);
        return;
    }
    dp0::require_links(dp_links);

    dp0::CameraSettings c;
    c.bit_transfer_mode = configuration.get_int("CMOS:BitTransferMode", 8);
    // A negative margin becomes 0 before the cast; -1 would otherwise turn into 4294967295.
    c.crop_top = static_cast<unsigned>(std::max(configuration.get_int("CMOS:CropTopMargin", 0), 0));
    c.crop_left = static_cast<unsigned>(std::max(configuration.get_int("CMOS:CropLeftMargin", 0), 0));

    // Owns the substitute camera used when none is bound. Declared ahead of the loop, it is
    // destroyed after it, as the loop's reference requires.
    std::unique_ptr<cam::ICMOS> no_sensor;
    cam::ICMOS* cmos = dp_links.cmos;
    if (!cmos) {
        no_sensor = std::make_unique<cam::NoCmos>(configuration);
        cmos = no_sensor.get();
    }
    std::function<unsigned()> used_mem;
    // Without an FPGA the function stays empty, so whoever uses it must test it before calling.
    if (m_fpga) used_mem = [fpga = m_fpga] { return fpga->GetUsedMemKb(); };

    // The host and eom objects live on this thread's stack and the loop refers to them, so they
    // must be declared before it.
    dp0::LinksHost host(dp_links);
    dp0::LinksEom eom{&dp_links};
    auto loop = std::make_unique<Loop>(
        Loop::Refs{*dp_links.output, eom, *dp_links.common, dp_state, host, *cmos, std::move(used_mem),
                   [this] { return dp_links.reading.get(); }},
        s, c);
    // Declared after the loop, the carrier is destroyed first, while the loop's gate still exists.
    const dp0::GateCarrier carried(dp_links.reading, loop->gate());
    // The constructing thread goes on (and may start a measurement that rewrites the records
    // and the configuration) only once the loop has taken what it reads of them.
    dp_start.report(dp0::kPipelineZero);
    loop->run();
}

void CDLD::DataProcessingThread_Counter1(int protocol) {
    dp0::require_links(dp_links);
    using Loop = dp0::CounterLoop<LinksEnv>;
    dp0::LinksHost host(dp_links);
    dp0::LinksEom eom{&dp_links};
    // The input is handed over as a function, so each call asks the links again and a source
    // exchanged during the run is picked up.
    Loop loop(Loop::Refs{*dp_links.output, eom, *dp_links.common, dp_state, host,
                         [this] { return dp_links.reading.get(); }},
              small_settings(*this), protocol);
    const dp0::GateCarrier carried(dp_links.reading, loop.gate());
    dp_start.report(dp0::kPipelineZero);  // the loop holds its settings now
    loop.run();
}

// W serves only to choose the word size: the loop itself is built on the fixed-width type of 8 or
// 4 bytes.
template <class W>
void CDLD::DataProcessingThread_2DDLDHR() {
    static_assert(sizeof(W) == 8 || sizeof(W) == 4, "64-bit or 32-bit stream words");
    using Word = std::conditional_t<sizeof(W) == 8, std::uint64_t, std::uint32_t>;
    using Loop = dp0::HrLoop<HrLinksEnv, Word>;
    dp0::require_links(dp_links);

    dp0::HrSettings h;
    h.debug_level = settings.debug_level;
    h.time_source = configuration.get_int("2DDLDHR:TimeSource", 0);

    Untransformed untransformed;
    // The loop always gets a valid reference and needs no null test; the fallback lives until this
    // function returns.
    iTransformation& transform = dp_links.transformation ? *dp_links.transformation : untransformed;
    dp0::LinksHost host(dp_links);
    dp0::LinksEom eom{&dp_links};
    // Unlike the camera and counter loops, this one also takes the TDC and DLD records and the
    // legacy outputs.
    auto loop = std::make_unique<Loop>(
        typename Loop::Refs{tdc_params, dld_params, *dp_links.output, eom, *dp_links.common, dp_state, dp_legacy,
                            host, transform, [this] { return dp_links.reading.get(); }},
        small_settings(*this), h);
    const dp0::GateCarrier carried(dp_links.reading, loop->gate());
    // The loop reads the detector's aperture as it starts; the report waits for that.
    loop->run([this] { dp_start.report(dp0::kPipelineZero); });
}

// The template body is visible only in this source file, so both word widths are instantiated here
// for callers elsewhere to link against.
template void CDLD::DataProcessingThread_2DDLDHR<unsigned long long>();
template void CDLD::DataProcessingThread_2DDLDHR<unsigned int>();
