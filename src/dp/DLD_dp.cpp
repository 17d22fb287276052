// The decoding thread of the device core: its entry and the built-in loop's binding to
// the device core's records, links and configuration.
#include <memory>

#include "device/DLD.h"
#include "dp/DLD_dp_channels.h"
#include "dp/loop/DLD_dp_loop.h"
#include "dp/loop/DLD_dp_words.h"
#include "config/IConfiguration.h"
#include "udps/BufferPipe.h"
#include "udps/iProcessorDataOutput.h"

namespace {

// The loop over any output, and over the pipe registry itself, whose event caches the
// data-word stage then fills in place.
template <class Out>
struct CdldEnv {
    using Output = Out;
    using Eom = dp0::LinksEom;
    using DataWords = dp0::DataWordStage;
    using Pixel = iProcessorDataOutput::DldPixel;
};

// The same loop in the 2D detector frame (dpType 2).
template <class Out>
struct Cdld2DEnv : CdldEnv<Out> {
    static constexpr bool kDld2D = true;
};

template <template <class> class EnvOf, class Out>
void run_builtin_loop(CDLD& d, Out& out, dp0::LoopSettings s, dp0::LinksHost& host, dp0::LinksEom& eom,
                      int pipeline) {
    dp0::DataWordLinks words;
    words.burst = &d.burst_params;
    words.settings = &d.settings;
    words.transformation = d.dp_links.transformation;
    words.tot = d.dp_links.tot_table;
    words.gpx_mode = &d.tmode;
    words.scans_per_line = &d.scanner_fifth;
    using Loop = dp0::BuiltinLoop<EnvOf<Out>>;
    auto loop = std::make_unique<Loop>(
        typename Loop::Refs{d.tdc_params, d.dev_params, d.dld_params, d.flim_params, out, eom, *d.dp_links.common,
                            d.dp_state, d.dp_legacy, host, [&d] { return d.dp_links.reading.get(); }},
        std::move(s), dp0::DataWordStage(words));
    const dp0::GateCarrier carried(d.dp_links.reading, loop->gate());
    // The constructing thread goes on (and may start a measurement that rewrites the records)
    // only once the loop has taken what it reads of them.
    loop->run([&d, pipeline] { d.dp_start.report(pipeline); });
}

// The settings both loops take from the device core; the sub-device mask as the decoding's
// description has it.
dp0::LoopSettings loop_settings(const CDLD& d) {
    dp0::LoopSettings s;
    s.index = d.dp_links.index;
    s.debug_level = d.settings.debug_level;
    s.save_bulk = d.settings.save_bulk;
    s.simulation = d.settings.simulation;
    s.keep_open = d.settings.keep_open;
    if (!d.settings.bulk_file_name.empty()) s.bulk_file = d.settings.bulk_file_name;
    s.subdevice_mask = d.decoding_description().subdevice_mask;
    s.extended_time_range = d.settings.extended_time_range;
    return s;
}

template <template <class> class EnvOf>
void run_loop(CDLD& d, dp0::LoopSettings s, int pipeline) {
    dp0::LinksHost host(d.dp_links);
    dp0::LinksEom eom{&d.dp_links};
    if (auto* registry = dynamic_cast<BufferPipeList*>(d.dp_links.output))
        run_builtin_loop<EnvOf>(d, *registry, std::move(s), host, eom, pipeline);
    else
        run_builtin_loop<EnvOf>(d, *d.dp_links.output, std::move(s), host, eom, pipeline);
}

// The device core's pipelines as the thread entry sees them.
class CdldRunner final : public dp0::iPipelineRunner {
public:
    explicit CdldRunner(CDLD& d) : d_(d) {}
    void dp1_64() override {
        chosen(dp::Pipeline::kConfigurable);
        d_.dp1<unsigned long long>();
    }
    void dp1_32() override {
        chosen(dp::Pipeline::kConfigurable);
        d_.dp1<unsigned int>();
    }
    void dp_2ddld() override {
        chosen(dp::Pipeline::kBuiltin2D);
        if (d_.dp_links.dp_2ddld)
            d_.dp_links.dp_2ddld();
        else
            d_.DataProcessingThread_2DDLD();
    }
    void dp_2ddldhr_64() override {
        chosen(dp::Pipeline::kHighRes);
        if (d_.dp_links.dp_2ddldhr_64)
            d_.dp_links.dp_2ddldhr_64();
        else
            d_.DataProcessingThread_2DDLDHR<unsigned long long>();
    }
    void dp_2ddldhr_32() override {
        chosen(dp::Pipeline::kHighRes);
        if (d_.dp_links.dp_2ddldhr_32)
            d_.dp_links.dp_2ddldhr_32();
        else
            d_.DataProcessingThread_2DDLDHR<unsigned int>();
    }
    void dp_srm() override {
        chosen(dp::Pipeline::kCamera);
        if (d_.dp_links.dp_srm)
            d_.dp_links.dp_srm();
        else
            d_.DataProcessingThread_SRM();
    }
    void dp_counter1() override {
        chosen(dp::Pipeline::kCounter);
        if (d_.dp_links.dp_counter1)
            d_.dp_links.dp_counter1(d_.dev_params.counter1_protocol);
        else
            d_.DataProcessingThread_Counter1(d_.dev_params.counter1_protocol);
    }
    void dp_zero() override {
        chosen(dp::Pipeline::kBuiltin);
        d_.DataProcessingThread();
    }
    dp0::StartReport& start_report() override { return d_.dp_start; }
    dp0::DecodingInput& input() override { return d_.dp_links.reading; }
    void end_measurement(const dp::EomReport& report) override { dp0::LinksEom{&d_.dp_links}.eom(report); }
    void drop_pending_output() override {
        if (d_.dp_links.output) d_.dp_links.output->DropPending();
    }

private:
    // Before the pipeline reads its settings and reports its start.
    void chosen(dp::Pipeline p) { d_.decoding_pipeline.store(p); }

    CDLD& d_;
};

}  // namespace

dp::DecodingDescription CDLD::decoding_description() const {
    const dp::Pipeline pipeline = decoding_pipeline.load();
    // The built-in loops read the device type as it is now (a scanner set up turns a TDC into a
    // FLIM device); every other pipeline keeps what it was built for.
    const int device_type = dp::builtin_loop(dp::DecodingDescription{pipeline})
                                ? read_published(dev_params.device_type)
                                : pipeline_device_type_;
    return dp::describe_decoding(pipeline, device_type, tdc_params, flim_params,
                                 static_cast<std::uint32_t>(settings.subdevice_mask));
}

void* CDLD::DataProcessingThread_s(void* device) {
    auto& d = *static_cast<CDLD*>(device);
    CdldRunner runner(d);
    int dp_type = 0;
    try {
        dp_type = d.configuration.get_int("control:dpType", 0);
    } catch (...) {
    }
    dp0::run_decoding_thread(dp_type, d.dev_params.device_type, d.tdc_params.stream_format.total_bits_length,
                             runner);
    return nullptr;
}

void CDLD::DataProcessingThread() {
    dp0::require_links(dp_links);

    dp0::LoopSettings s = loop_settings(*this);
    s.channel_file = configuration.get_string("TDC:channelfile", "");
    s.bridge_channel_file = configuration.get_string("TDC:bridgechannelfile", "");
    s.print_channels = configuration.get_bool("TDC:printchannels", false);
    run_loop<CdldEnv>(*this, std::move(s), dp0::kPipelineZero);
}

void CDLD::DataProcessingThread_2DDLD() {
    dp0::require_links(dp_links);
    // No channel files: the loop reads no configuration key.
    run_loop<Cdld2DEnv>(*this, loop_settings(*this), dp0::kPipeline2D);
}

std::vector<std::uint32_t> CDLD::ReadDet1DChannelFile(const char* name) {
    return dp0::read_det1d_channel_file(name);
}

std::vector<std::uint32_t> CDLD::ReadBridge1DChannelFile(const char* name) {
    return dp0::read_bridge1d_channel_file(name);
}

void CDLD::write_separators_in_old_buffer_and_output_pipe_if_required(unsigned long long& word) {
    if (!dp_links.common) return;
    dp0::LinksHost host(dp_links);
    dp0::LegacyWriter(dp_legacy, *dp_links.common, dp_state, host, tdc_params, dp_links.index)
        .write_separators(word);
}
