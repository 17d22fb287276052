// Assembling the processing chain, back to front, with its refusals.
#include "dp/chain/ChainBuilder.h"

#include <map>
#include <string>
#include <utility>

#include "api/Exception.h"
#include "api/Log.h"
#include "dp/chain/ChainSink.h"
#include "dp/DLD_dp_entry.h"
#include "dp/chain/DecoArithmetic.h"
#include "dp/chain/DecoBurstMode.h"
#include "dp/chain/DecoCalibration.h"
#include "dp/chain/DecoChronoStack.h"
#include "dp/chain/DecoFlim.h"
#include "dp/chain/DecoPairFinder.h"
#include "dp/chain/DecoPixels.h"
#include "dp/chain/DecoRefMeasurement.h"
#include "dp/chain/DecoStartCounter.h"
#include "dp/chain/DecoTransformation.h"
#include "dp/chain/QuadFinder.h"
#include "dp/CounterEdges.h"

namespace dp {

namespace {

using Chain = std::unique_ptr<iDataElementAcceptor>;

// Puts decorator family D in front of the chain; `fill` sets the family's own parameters.
template <template <class> class D, class Fill>
void wrap(Chain& chain, Fill fill)
{
    using U = DataElementAcceptorUniversal<D>;
    chain = std::make_unique<U>(std::move(chain), [&](typename U::InitParam& p) { fill(p); });
}

void create_modulo_applier(Chain& c, std::uint32_t modulo)
{
    wrap<dp2::DataElementAcceptorDecoModuloApplier>(c, [&](auto& p) { p.modulo = modulo; });
}

void create_shift(Chain& c, std::int32_t dx, std::int32_t dy)
{
    wrap<dp2::DataElementAcceptorDecoShift>(c, [&](auto& p) {
        p.dx = dx;
        p.dy = dy;
    });
}

void create_soft_time_binning(Chain& c, std::int32_t shift)
{
    wrap<dp2::DataElementAcceptorDecoSoftTimeBinningApplier>(
        c, [&](auto& p) { p.binning_shift = static_cast<std::uint32_t>(shift); });
}

void create_format_splitter(Chain& c, const DldParams& dld, bool modulo_time)
{
    wrap<dp2::DataElementAcceptorDecoFormatSplitter>(c, [&](auto& p) {
        using P = std::remove_reference_t<decltype(p)>;
        using D = dp2::DataElementAcceptorDecoFormatSplitter<DataElementAcceptorUniversalAdapter>;
        static_assert(std::is_same_v<P, D::InitParam>);
        D::fill(p, dld.formatSplitter, dld.formatFieldLength, modulo_time);
    });
}

void create_bulkfile_saver(Chain& c, bulk_file::BulkFileParam& b)
{
    wrap<dp2::DataElementAcceptorDecoBulkFileSave>(c, [&](auto& p) {
        p.file_name = b.file_name;
        p.input_format = &b.input_format;
        p.sign_packer_ctor = b.sign_packer_ctor;
        p.sd_secondary = b.sd_secondary;
    });
}

void create_xy_transformation(Chain& c, const DldParams& d)
{
    wrap<dp2::DataElementAcceptorDecoTransformation>(c, [&](auto& p) { dp2::XYTransformation::Decorator::fill(p, d); });
}

// The binning is not used by the calibration: its maps are in detector pixels.
void create_xy_calibration(Chain& c, const zt3du_t&)
{
    wrap<dp2::DataElementAcceptorDecoXYCalibration>(c, [&](auto& p) {
        p.x_map = "cal_x.tif";
        p.y_map = "cal_y.tif";
    });
}

void create_time_calibration(Chain& c)
{
    wrap<dp2::DataElementAcceptorDecoTimeCalibration>(c, [&](auto& p) { p.image = "cal_time.tif"; });
}

// The decorator of a member family D made.
template <template <class> class D>
D<DataElementAcceptorUniversalAdapter>& decorator_of(iDataElementAcceptor& member)
{
    return static_cast<DataElementAcceptorUniversal<D>&>(member).decorator();
}

// The decorator just put in front of the chain, as family D made it.
template <template <class> class D>
D<DataElementAcceptorUniversalAdapter>& front(Chain& c)
{
    return decorator_of<D>(*c);
}

// The device's time modulo, which an application may set between measurements: the member
// stands in the chain whatever it is now and takes it wherever an exposure opens. Answers the
// member, which stands aside while the modulo is 0 once the chain is whole (modulo_stands_aside).
iDataElementAcceptor* create_followed_modulo_applier(Chain& c, const TdcParams& tdc, DataElementAcceptor& sink)
{
    wrap<dp2::DataElementAcceptorDecoModuloApplier>(c, [&](auto& p) {
        p.modulo = 0;
        p.followed = &tdc.modulo;
    });
    sink.follow_settings(front<dp2::DataElementAcceptorDecoModuloApplier>(c));
    return c.get();
}

// Gives the followed modulo member the link that leads to it from the member in front, so that
// it is passed by while the modulo is 0. At the chain's head it has none and stays in the way.
void modulo_stands_aside(iDataElementAcceptor& head, iDataElementAcceptor& modulo)
{
    for (iDataElementAcceptor* m = &head; NextLink* l = m->link(); m = &l->owned()) {
        if (&l->owned() != &modulo) continue;
        decorator_of<dp2::DataElementAcceptorDecoModuloApplier>(modulo).stand_aside_in(*l);
        return;
    }
}

void create_dld_pixel_from_ram_data(Chain& c, const DldParams& dld, const TdcParams& tdc, DataElementAcceptor& sink)
{
    using D = dp2::DataElementAcceptorDecoDldPixelFromRamData<DataElementAcceptorUniversalAdapter>;
    const std::int32_t x_offset = D::x_offset(dld.aperture[0].dif1_min, dld.bin.x);
    wrap<dp2::DataElementAcceptorDecoDldPixelFromRamData>(c, [&](auto& p) {
        p.x_offset = x_offset;
        p.data_flow_off = tdc.data_flow_off;
        p.binning = &dld.bin;
        p.dif1_min = dld.aperture[0].dif1_min;
    });
    sink.follow_settings(front<dp2::DataElementAcceptorDecoDldPixelFromRamData>(c));
}

void create_camera_pixel(Chain& c)
{
    wrap<dp2::DataElementAcceptorDecoCameraPixels>(c, [](auto&) {});
}

void create_start_counter_scl0(Chain& c, std::uint32_t bits)
{
    wrap<dp2::DataElementAcceptorDecoStartCounterSCL0>(c, [&](auto& p) { p.bits = bits; });
}

void create_start_counter_scl1(Chain& c, std::uint32_t bits)
{
    wrap<dp2::DataElementAcceptorDecoStartCounterSCL1>(c, [&](auto& p) { p.bits = bits; });
}

void create_start_counter_scl2(Chain& c, std::int32_t period)
{
    wrap<dp2::DataElementAcceptorDecoStartCounterSCL2>(
        c, [&](auto& p) { p.start_period = static_cast<std::uint32_t>(period); });
}

void create_start_counter_dif(Chain& c, std::uint32_t bits, bool start_counter)
{
    wrap<dp2::DataElementAcceptorDecoStartCounterDif>(c, [&](auto& p) {
        p.bits = bits;
        p.start_counter = start_counter;
    });
}

void create_chrono_stack(Chain& c, std::int32_t depth)
{
    wrap<dp2::DataElementAcceptorDecoChronoStack>(
        c, [&](auto& p) { p.depth = static_cast<std::uint64_t>(static_cast<std::uint32_t>(depth)); });
}

void create_ref_measurement(Chain& c, const RefMeasurementData& refs, DataElementAcceptor& sink)
{
    wrap<dp2::DataElementAcceptorDecoRefMeasurement>(c, [&](auto& p) {
        p.channels = 16;
        for (std::uint32_t i = 0; i < refs.size(); ++i)
            if (refs[i] >= 0) p.pairs[i] = refs[i];
    });
    sink.follow_exposures(front<dp2::DataElementAcceptorDecoRefMeasurement>(c));
}

void create_burst_mode(Chain& c, const BurstParams& b, DataElementAcceptor& sink)
{
    wrap<dp2::DataElementAcceptorDecoBurstMode>(c, [&](auto& p) {
        p.max_period = static_cast<std::uint32_t>(b.max_period);
        p.value = static_cast<std::uint32_t>(b.value);
        p.shift = static_cast<std::uint32_t>(b.shift);
    });
    sink.follow_exposures(front<dp2::DataElementAcceptorDecoBurstMode>(c));
}

// Every channel of a sub-device's 32 has its slot: channels 2k and 2k + 1 are the ends of line
// k, as in the built-in pair processor, so a detector of several lines loses none.
void create_pair_finder(Chain& c, const DldParams::Aperture& a, DataElementAcceptor& sink)
{
    wrap<dp2::DataElementAcceptorDecoPairFinder>(c, [&](auto& p) {
        p.channel_map.resize(32);
        for (std::uint32_t k = 0; k < 32; ++k) p.channel_map[k] = k;
        p.lower = a.dif1_min;
        p.upper = a.dif1_max;
    });
    sink.follow_exposures(front<dp2::DataElementAcceptorDecoPairFinder>(c));
}

struct QuadFinderHook {};

void create_quad_finder(Chain& c, const DldParams::Aperture& a, DataElementAcceptor& sink)
{
    auto finder = std::make_unique<DataElementAcceptorDecoQuadFinder<QuadFinderHook>>(std::move(c), a);
    sink.follow_exposures(*finder);
    c = std::move(finder);
}

[[noreturn]] void refuse(const char* text)
{
    log<Log1::Info>("%s\n", text);
    throw InitError(text);
}

// The window offset and user shift, with the hardware binning an exposure of the device
// begins with (an application may set it between measurements): each shifted by the binning on
// its own, or, for positions found in raw hits, which are unbinned, added whole and the sum
// binned, as the built-in loop does.
void create_binned_shift(Chain& c, const DldParams& dld, bool raw_positions, DataElementAcceptor& sink)
{
    using Shift = dp2::DataElementAcceptorDecoShift<DataElementAcceptorUniversalAdapter>;
    wrap<dp2::DataElementAcceptorDecoShift>(c, [&](auto& p) {
        p.binning = &dld.bin;
        p.binned = raw_positions ? Shift::Binned::sum : Shift::Binned::terms;
        p.dx = dld.offset_x;
        p.dy = dld.offset_y;
        p.dx2 = dld.shift_x;
        p.dy2 = dld.shift_y;
    });
    sink.follow_settings(front<dp2::DataElementAcceptorDecoShift>(c));
}

}  // namespace

// The device types whose hits no chain decodes: the built-in loops or a dedicated one decode
// them, and a chain made for another detector would read their words wrongly and never end
// their exposures.
void refuse_unsupported_device(int device_type)
{
    switch (device_type) {
    case DEVTYPE_TDC:
    case DEVTYPE_1DDLD:
    case DEVTYPE_2DDLD:
    case DEVTYPE_FLIM:
    case DEVTYPE_SRM: return;
    case DEVTYPE_3DDLD: refuse("3ddld is not implemented, failure");
    // A refusal like the others, so that the decoding thread falls back and logs why.
    case DEVTYPE_DCA: refuse("src/dp/DataElementsAcceptorChainBuilder[139]: dca is unimplemented");
    default: refuse("unsupported detector type, failure");
    }
}

namespace {

void build_dld_stream_chain(Chain& c, const ChainInputs& in, DataElementAcceptor& sink)
{
    const DldParams& dld = in.dld;
    if (in.dev.device_type == DEVTYPE_FLIM) refuse("flim is not implemented, failure");
    // The board forms sum-and-difference words for every other detector, and this chain reads
    // them whatever the detector; the high-resolution detector's words carry three positions,
    // which it would misread.
    if (in.dev.device_type == DEVTYPE_2DDLDHR) refuse("unsupported detector type, failure");
    if (in.dev.device_type == DEVTYPE_1DDLD) create_dld_pixel_from_ram_data(c, dld, in.tdc, sink);
    if (in.tdc.soft_binning_shift != 0) create_soft_time_binning(c, in.tdc.soft_binning_shift);
    create_time_calibration(c);
    create_xy_calibration(c, dld.bin);
    create_binned_shift(c, dld, false, sink);
    create_xy_transformation(c, dld);
    create_shift(c, static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(dld.roiZeroOffset.x)),
                 static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(dld.roiZeroOffset.y)));
    const zt_tdc_format& f = in.tdc.stream_format;
    const bool modulo_time = f.total_bits_length == 64 || in.dev.device_class == 1 || in.dev.device_class == 3;
    if (f.start_counter_length != 0)
        create_start_counter_dif(c, f.start_counter_length, true);
    else
        create_start_counter_dif(c, dp::dif_time_bits(f.sum_length, modulo_time, dld.formatFieldLength.t), false);
    create_format_splitter(c, dld, modulo_time);
}

// Answers the followed modulo member, if the chain has one.
iDataElementAcceptor* build_time_stream_chain(Chain& c, const ChainInputs& in, DataElementAcceptor& sink)
{
    const TdcParams& tdc = in.tdc;
    const DldParams& dld = in.dld;
    refuse_unsupported_device(in.dev.device_type);
    iDataElementAcceptor* modulo = nullptr;
    switch (in.dev.device_type) {
    case DEVTYPE_TDC:
        modulo = create_followed_modulo_applier(c, tdc, sink);
        break;
    case DEVTYPE_1DDLD:
        create_dld_pixel_from_ram_data(c, dld, tdc, sink);
        if (dld.uiModulo != 0) create_modulo_applier(c, dld.uiModulo);
        create_shift(c, static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(dld.aperture[0].dif1_min)),
                     static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(dld.aperture[0].dif2_min)));
        create_pair_finder(c, dld.aperture[0], sink);
        break;
    case DEVTYPE_2DDLD:
        if (dld.uiModulo != 0) create_modulo_applier(c, dld.uiModulo);
        create_time_calibration(c);
        create_xy_calibration(c, dld.bin);
        create_binned_shift(c, dld, true, sink);
        create_xy_transformation(c, dld);
        if (in.multihit > 0) throw InitError("src/dp/DataElementsAcceptorChainBuilder[124]: Multihit is not yet supported");
        create_quad_finder(c, dld.aperture[0], sink);
        break;
    case DEVTYPE_FLIM:
        modulo = create_followed_modulo_applier(c, tdc, sink);
        c = std::make_unique<DataElementAcceptorDecoFlim>(std::move(c), in.flim, in.scans_per_line);
        break;
    case DEVTYPE_SRM:
        modulo = create_followed_modulo_applier(c, tdc, sink);
        create_camera_pixel(c);
        break;
    default:
        break;
    }

    if (tdc.ref_measurement) create_ref_measurement(c, in.refs, sink);
    if (tdc.soft_binning_shift != 0) create_soft_time_binning(c, tdc.soft_binning_shift);
    if (in.burst.value != 0) create_burst_mode(c, in.burst, sink);

    const zt_tdc_format& f = tdc.stream_format;
    if (f.start_counter_length == 0) {
        create_start_counter_scl0(c, f.time_data_length);
    } else if (tdc.rd_format >= 0) {
        create_start_counter_scl1(c, f.start_counter_length);
    } else if (tdc.rd_format <= -7 || tdc.rd_format == -2 || tdc.rd_format == -1) {
        log<Log1::Info>("WARNING: scl2 is used, but is not tested\n");
        create_start_counter_scl2(c, tdc.start_period);
    }
    if (tdc.chrono_depth != 0 && in.extended_time_range) create_chrono_stack(c, tdc.chrono_depth);
    return modulo;
}

// Adds the bulk-file saver when the parameter asks for one.
class BulkFileChoice final : public bulk_file::iParamAcceptor {
public:
    explicit BulkFileChoice(Chain& c) : chain_(c) {}
    void accept(bulk_file::NoBulkFile&) override {}
    void accept(bulk_file::BulkFileParam& p) override { create_bulkfile_saver(chain_, p); }

private:
    Chain& chain_;
};

}  // namespace

std::unique_ptr<iDataElementAcceptor> create_chain(const ChainInputs& in)
{
    // The camera table knows no sub-device sign: with several sub-devices it would wait for an
    // end from each, which the camera board never sends, and never complete an exposure.
    if (in.dev.device_type == DEVTYPE_SRM && (in.subdevice_mask & (in.subdevice_mask - 1)) != 0)
        refuse("camera streams of several sub-devices are not implemented, failure");
    auto sink = std::make_unique<DataElementAcceptor>(in.output, in.eom, in.subdevice_mask, in.subdevice_outside_logged);
    const zt_tdc_format& f = in.tdc.stream_format;
    sink->set_time_tags(DldTimeTags(f.time_tag_length != 0, in.tdc.time_tag, in.dld.iFormat < 0));
    // The camera loop hands its pipes no statistics record at an exposure end; nor does its chain.
    if (in.dev.device_type == DEVTYPE_SRM) {
        sink->set_statistics_pushed(false);
        sink->set_camera_exposures(true);
    }
    if (in.sink) *in.sink = sink.get();
    DataElementAcceptor& last = *sink;
    Chain chain = std::move(sink);
    iDataElementAcceptor* modulo = nullptr;
    if (in.tdc.stream_format.time_data_length == 0)
        build_dld_stream_chain(chain, in, last);
    else
        modulo = build_time_stream_chain(chain, in, last);
    BulkFileChoice bulk(chain);
    in.bulk.accept(bulk);
    if (modulo) modulo_stands_aside(*chain, *modulo);
    return chain;
}

}  // namespace dp
