// The device core's side of the configurable pipeline: the sign table, the data-sign
// acceptor and the processing chain from its records, and the pipeline's thread body.
#include <optional>
#include <string>

#include "api/Exception.h"
#include "api/Log.h"
#include "config/IConfiguration.h"
#include "config/TypedConfig.h"
#include "device/DLD.h"
#include "dp/chain/ChainSink.h"

// Rebuilt on each entry to dp1, from the device type as it stands at that moment.
dp::ControlSignAcceptorTable CDLD::dp1_build_control_sign_acceptor(Fpga_::iCapabilities const& caps)
{
    return dp::build_control_sign_table(dev_params.device_type, tdc_params.new_signs, caps);
}

// T has to match stream_format.total_bits_length. select_and_run picks dp1_64 or dp1_32 from that
// same field, so the pair agrees when the call comes through the thread entry.
template <class T>
std::unique_ptr<dp::iDataSignAcceptor<T>> CDLD::dp1_build_data_sign_acceptor(Fpga_::iCapabilities const& caps)
{
    return dp::build_data_sign_acceptor<T>(tdc_params.stream_format, dev_params.device_type, dld_params.iFormat,
                                           caps);
}

template std::unique_ptr<dp::iDataSignAcceptor<unsigned int>> CDLD::dp1_build_data_sign_acceptor<unsigned int>(
    Fpga_::iCapabilities const&);
template std::unique_ptr<dp::iDataSignAcceptor<unsigned long long>>
CDLD::dp1_build_data_sign_acceptor<unsigned long long>(Fpga_::iCapabilities const&);

// Yields a real bulk-file parameter only with a nonzero debug level, save_bulk on and simulation
// off. Any other combination gives the NoBulkFile object, so the caller can dereference the result
// without a null test.
std::unique_ptr<dp::bulk_file::iParam> CDLD::dp1_bulk_file_param(Fpga_::iCapabilities const& caps)
{
    if (settings.debug_level == 0 || !settings.save_bulk || settings.simulation)
        return std::make_unique<dp::bulk_file::NoBulkFile>();
    const zt_tdc_format& f = tdc_params.stream_format;
    // The width is checked first because the packer is chosen by a plain yes or no for 32 bits:
    // without the check, a width of 48 would silently be handled as 64.
    if (f.total_bits_length != 32 && f.total_bits_length != 64)
        throw error::NotImplemented("src/DLD[4075]: total bits length not 32 or 64 bit");
    std::shared_ptr<dp::iSignPackerCtor> ctor = caps.get_sign_packer_ctor(f.total_bits_length == 32);
    const std::string name = settings.bulk_file_name.empty() ? "bulk.txt" : settings.bulk_file_name;
    auto param = std::make_unique<dp::bulk_file::BulkFileParam>(name, f, std::move(ctor));
    param->sd_secondary = f.time_data_length == 0 && caps.sd_type() == 1;
    return param;
}

std::unique_ptr<dp::iDataElementAcceptor> CDLD::dp1_build_element_acceptor(Fpga_::iCapabilities const& caps,
                                                                           dp::DataElementAcceptor** sink)
{
    // A reference channel missing from the configuration leaves -1 in its slot. The assertion ties
    // the array's size to the loop bound, so a change to one of them cannot make the loop write
    // past the end.
    dp::RefMeasurementData refs{};
    static_assert(std::tuple_size_v<dp::RefMeasurementData> == config::kReferenceChannels);
    for (int i = 0; i < config::kReferenceChannels; ++i)
        refs[static_cast<std::size_t>(i)] = configuration.get_int(config::reference_channel_key(i), -1);
    const auto bulk = dp1_bulk_file_param(caps);
    // This is raised before the start is reported, so select_and_run can still fall back to the
    // pipeline of the device type.
    if (!dp_links.output) throw dp::InitError("the decoding output is not bound");
    return dp::create_chain(dp::ChainInputs{tdc_params, dev_params, dld_params, burst_params,
                                            settings.extended_time_range, *dp_links.output, dp1_eom, refs,
                                            settings.multihit_depth, *bulk, flim_params, scanner_fifth,
                                            decoding_description().subdevice_mask,
                                            &dp_state.subdevice_outside_logged, sink});
}

// An InitError from here makes select_and_run fall back. Another exception after the start report
// ends the measurement, and the thread entry then calls this again from the next start. Signs,
// data acceptor, chain and unpacker are therefore built anew on every entry, and only the gate is
// carried over, through dp_links.reading.
template <class T>
void CDLD::dp1()
{
    if (!dp1_capabilities) throw dp::InitError("the firmware's capabilities are not known");
    const Fpga_::iCapabilities& caps = *dp1_capabilities;
    // Released in the reverse order: the unpacker's states refer to the others.
    auto signs = dp1_build_control_sign_acceptor(caps);
    auto data = dp1_build_data_sign_acceptor<T>(caps);
    dp::DataElementAcceptor* sink = nullptr;
    auto chain = dp1_build_element_acceptor(caps, &sink);
    log<Log1::Info>("proc chain: %s\n", chain->get_description().c_str());
    // The words the signs take whole, by the table's device type and the settings read at every
    // start: the scanner is set up, the pulse identifiers changed, after the table is built.
    const dp::ChainGrammar grammar{dev_params.device_type, &flim_params.table_from_data_flow,
                                   &tdc_params.pulse_id_to_stream, &tdc_params.pulse_id_latency};
    // The mask comes from the same decoding_description() call that the chain was given, so both
    // work with one selection of sub-devices. CdldRunner stores the pipeline before calling dp1,
    // which that description depends on.
    auto unpacker = dp::create_unpacker<T>(dev_params.device_class, *chain, signs, *data,
                                           decoding_description().subdevice_mask, grammar);
    // Before the start is reported: no measurement runs yet, the board delivers nothing.
    if (unpacker->reads_half_words() && m_fpga) m_fpga->stream_in_half_words();
    // Unpacker and sink share one cursor, gate and stat_block, so what one changes the other sees
    // at once. The links must be in place before feeding begins. A null sink means no gate is
    // carried and marks are ignored.
    if (sink) {
        unpacker->cursor = &sink->cursor();
        unpacker->gate = &sink->gate();
        unpacker->stat_block = &sink->gate().stat_block;
    }
    // Declared after the chain, so it is destroyed first and copies the gate back while the sink
    // still exists, also when an exception unwinds. cut_gate() then reads that copy to tell where
    // a failed measurement ended.
    std::optional<dp0::GateCarrier> carried;
    if (sink) carried.emplace(dp_links.reading, sink->gate());
    dp_start.report(dp0::kPipelineConfigurable);
    dp::feed_unpacker(*unpacker, [this] { return dp_links.reading.get(); }, dp::kReadCapacity<T>,
                      [&](const StreamMark& m) {
                          if (sink) sink->take_mark(m, *chain);
                      });
}

// The bodies live in this source file while CdldRunner calls them from another, so both word
// widths have to be instantiated here.
template void CDLD::dp1<unsigned int>();
template void CDLD::dp1<unsigned long long>();
