// The device core's dedicated decoding loops (camera frames, counter devices) bound to its
// records, links and configuration.
#include <algorithm>
#include <memory>

#include "api/Exception.h"
#include "api/Log.h"
#include "cam/NoCmos.h"
#include "config/IConfiguration.h"
#include "device/DLD.h"
#include "device/FPGA.h"
#include "dp/DLD_dp_counter.h"
#include "dp/DLD_dp_srm.h"
#include "udps/iProcessorDataOutput.h"

namespace {

struct LinksEnv {
    using Output = iProcessorDataOutput;
    using Eom = dp0::LinksEom;
};

dp0::SmallLoopSettings small_settings(const CDLD& d) {
    dp0::SmallLoopSettings s;
    s.index = d.dp_links.index;
    s.save_bulk = d.settings.save_bulk;
    s.simulation = d.settings.simulation;
    s.keep_open = d.settings.keep_open;
    if (!d.settings.bulk_file_name.empty()) s.bulk_file = d.settings.bulk_file_name;
    s.stream_bits = d.tdc_params.stream_format.total_bits_length;
    s.eom_sign = d.tdc_params.exposure_end_sign;
    return s;
}

void require_links(const dp0::DecodingLinks& l) {
    if (!l.output || !l.common)
        throw error::NotInitialized("src/DLD_dp: decoding thread started without its output");
}

}  // namespace

void CDLD::DataProcessingThread_SRM() {
    using Loop = dp0::CameraLoop<LinksEnv>;
    const dp0::SmallLoopSettings s = small_settings(*this);
    if (!Loop::accepts_width(s.stream_bits)) {
        log<Log1::Error>("total bit length is not 64 nor 32\n");
        dp_start.report(dp0::kPipelineNone);
        return;
    }
    dp_start.report(dp0::kPipelineZero);
    require_links(dp_links);

    dp0::CameraSettings c;
    c.bit_transfer_mode = configuration.get_int("CMOS:BitTransferMode", 8);
    c.crop_top = static_cast<unsigned>(std::max(configuration.get_int("CMOS:CropTopMargin", 0), 0));
    c.crop_left = static_cast<unsigned>(std::max(configuration.get_int("CMOS:CropLeftMargin", 0), 0));

    std::unique_ptr<cam::ICMOS> no_sensor;
    cam::ICMOS* cmos = dp_links.cmos;
    if (!cmos) {
        no_sensor = std::make_unique<cam::NoCmos>(configuration);
        cmos = no_sensor.get();
    }
    std::function<unsigned()> used_mem;
    if (m_fpga) used_mem = [fpga = m_fpga] { return fpga->GetUsedMemKb(); };

    dp0::LinksHost host(dp_links);
    dp0::LinksEom eom{&dp_links};
    auto loop = std::make_unique<Loop>(
        Loop::Refs{*dp_links.output, eom, *dp_links.common, dp_state, host, *cmos, std::move(used_mem),
                   [this] { return dp_links.input.load(); }},
        s, c);
    loop->run();
}

void CDLD::DataProcessingThread_Counter1(int protocol) {
    dp_start.report(dp0::kPipelineZero);
    require_links(dp_links);
    using Loop = dp0::CounterLoop<LinksEnv>;
    dp0::LinksHost host(dp_links);
    dp0::LinksEom eom{&dp_links};
    Loop loop(Loop::Refs{*dp_links.output, eom, *dp_links.common, dp_state, host,
                         [this] { return dp_links.input.load(); }},
              small_settings(*this), protocol);
    loop.run();
}
