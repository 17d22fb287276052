// Fuzz target: the configurable pipeline on 32-bit and 64-bit word streams and on the 16-bit
// halves of device classes 1 and 3. The input's first bytes are the device's settings (type,
// signs, formats, apertures, binning, unpacker), the rest is the stream, delivered in reads
// of a fuzzed size to the unpacker, whose chain drives the pipe registry with a histogram.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "api/Exception.h"
#include "device/ControlRunningIdle.h"
#include "device/DLD.h"
#include "device/Params.h"
#include "dp/chain/ChainBuilder.h"
#include "dp/chain/ConfigurableLoop.h"
#include "dp/DLD_dp_entry.h"
#include "input_bytes.h"
#include "loop_input.h"
#include "streams/Pipe.h"
#include "support/fake_caps.h"
#include "udps/BufferPipe.h"

namespace {

using fuzz::Reads;

struct EomCount final : dp::EOMAcceptor {
    int count = 0;
    void eom(const dp::EomReport&) override { ++count; }
};

// The re-assembler writes its trace into the working directory: a directory of our own.
void enter_scratch_directory() {
    static const bool entered = [] {
        char tmpl[] = "/tmp/zt_fuzz_configurable_XXXXXX";
        return mkdtemp(tmpl) != nullptr && chdir(tmpl) == 0;
    }();
    (void)entered;
}

const int kTypes[] = {DEVTYPE_TDC, DEVTYPE_FLIM, DEVTYPE_1DDLD, DEVTYPE_2DDLD, DEVTYPE_SRM,
                      DEVTYPE_DCA, DEVTYPE_3DDLD, DEVTYPE_8SDLD};

template <class T>
void run(fuzz::InputBytes& in, TdcParams& tdc, DevParams& dev, DldParams& dld, BurstParams& burst, FlimParams& flim,
         int device_class, std::int32_t multihit, bool extended, std::size_t chunk, std::uint32_t subdevice_mask) {
    const FakeCaps caps(true);
    BufferPipeList registry;
    zt_pipe_tdc_histo_params_t histo{};
    histo.bitsize = BS32;
    histo.channel = 0xFFFFFFFFu;
    histo.size = 16;
    registry.Add(TDC_HISTO, &histo);
    EomCount eom;
    dp::RefMeasurementData refs;
    refs.fill(-1);
    refs[1] = 0;
    std::uint32_t scans = 1;
    dp::bulk_file::NoBulkFile bulk;
    try {
        auto signs = dp::build_control_sign_table(dev.device_type, tdc.new_signs, caps);
        auto data = dp::build_data_sign_acceptor<T>(tdc.stream_format, dev.device_type, dld.iFormat, caps);
        auto chain = dp::create_chain(
            dp::ChainInputs{tdc, dev, dld, burst, extended, registry, eom, refs, multihit, bulk, flim, scans,
                            subdevice_mask});
        auto unpacker = dp::create_unpacker<T>(device_class, *chain, signs, *data, subdevice_mask,
                                               dp::ChainGrammar{dev.device_type, &flim.table_from_data_flow,
                                                                &tdc.pulse_id_to_stream, &tdc.pulse_id_latency});
        Reads reads(in.data(), in.size(), chunk);
        dp::feed_unpacker(*unpacker, [&reads]() -> IBytesProducer* { return &reads; }, dp::kReadCapacity<T>);
    } catch (const dp::InitError&) {
        // A refused set-up: the thread entry falls back to another pipeline.
    } catch (const Exception&) {
        // error::NotImplemented for forms the pipeline does not decode.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    enter_scratch_directory();
    fuzz::InputBytes in(data, size);
    TdcParams tdc;
    DevParams dev;
    DldParams dld;
    BurstParams burst;
    FlimParams flim;

    const auto type = in.take<std::uint8_t>();
    const auto flags = in.take<std::uint8_t>();
    dev.device_type = kTypes[type % 8];
    tdc.new_signs = in.take_bit(flags, 0);
    tdc.exposure_end_sign = tdc.new_signs ? 0xFFFFFFF0u : 0xFFFFFFFFu;
    tdc.time_tag = in.take_bit(flags, 1);
    tdc.n_bytes = in.take_bit(flags, 2) ? 8 : 4;
    tdc.data_flow_off = in.take_bit(flags, 3);
    tdc.ref_measurement = in.take_bit(flags, 4);
    const bool extended = in.take_bit(flags, 5);
    const int device_class = in.take_bit(flags, 6) ? 1 : 0;
    // Exposures of one sub-device, or of sub-devices 0 and 1 that each send an end sign.
    const std::uint32_t subdevice_mask = in.take_bit(flags, 7) ? 3u : 1u;
    tdc.rd_format = in.take<std::int8_t>();
    dld.iFormat = in.take<std::int8_t>();
    tdc.gpx_mode = in.take<std::uint8_t>() % 4;
    tdc.start_period = in.take<std::int32_t>();
    tdc.configured_start_period = tdc.start_period;
    tdc.modulo = in.take<std::int32_t>();
    tdc.soft_binning_shift = in.take<std::uint8_t>() % 40;
    tdc.chrono_depth = in.take<std::uint8_t>() % 8;
    dld.uiModulo = in.take<std::uint32_t>();
    dld.aperture[0].dif1_min = in.take<std::int32_t>();
    dld.aperture[0].dif1_max = in.take<std::int32_t>();
    dld.bin.x = in.take<std::uint8_t>();
    dld.bin.y = in.take<std::uint8_t>();
    burst.value = in.take<std::uint8_t>() % 4;
    burst.shift = in.take<std::uint8_t>();
    burst.max_period = in.take<std::uint16_t>();
    flim.pixel_trigger_mode = in.take<std::uint8_t>() % 7;
    flim.table_from_data_flow = flim.pixel_trigger_mode >= 2 && flim.pixel_trigger_mode <= 4;
    const auto chunk = static_cast<std::size_t>(in.take<std::uint16_t>()) + 1;
    CDLD::DefineFormat(FakeCaps(true), tdc, dev, dld, 0);

    if (tdc.stream_format.total_bits_length == 64)
        run<unsigned long long>(in, tdc, dev, dld, burst, flim, device_class, 0, extended, chunk, subdevice_mask);
    else
        run<unsigned int>(in, tdc, dev, dld, burst, flim, device_class, 0, extended, chunk, subdevice_mask);
    return 0;
}
