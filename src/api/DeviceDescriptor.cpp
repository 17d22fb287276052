#include "api/DeviceDescriptor.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "api/BadDLD.h"
#include "api/DevicePropSource.h"
#include "api/Exception.h"
#include "config/IConfiguration.h"
#include "device/DLD.h"
#include "device/I2C.h"
#include "dp/calib/CalIntens.h"
#include "streams/Pipe.h"
#include "udps/BufferPipe.h"
#include "udps/LegacyHistoPipes.h"
#include "udps/PipeTypeDispatcher.h"

namespace {

std::unique_ptr<iDLD> make_device_core(IConfiguration& cfg, DLDCommonData& common, iDLDStateControl& state,
                                       iProcessorDataOutput& output) {
    return std::make_unique<CDLD>(cfg, common, state, output, 0);
}

// Never destroyed: a device may be built on another thread while exit() runs.
struct CoreFactoryHolder {
    std::mutex m;
    DeviceDescriptor::CoreFactory make = make_device_core;
};
CoreFactoryHolder& core_factory() {
    static CoreFactoryHolder* const holder = new CoreFactoryHolder;
    return *holder;
}

DeviceDescriptor::CoreFactory current_core_factory() {
    CoreFactoryHolder& h = core_factory();
    std::lock_guard<std::mutex> lk(h.m);
    return h.make;
}

} // namespace

DeviceDescriptor::CoreFactory DeviceDescriptor::replace_core_factory(CoreFactory f) {
    CoreFactoryHolder& h = core_factory();
    std::lock_guard<std::mutex> lk(h.m);
    CoreFactory old = std::move(h.make);
    h.make = f ? std::move(f) : CoreFactory(make_device_core);
    return old;
}

DeviceDescriptor::DeviceDescriptor(std::unique_ptr<IConfiguration> cfg)
    : DeviceDescriptor(std::move(cfg), current_core_factory()) {}

DeviceDescriptor::DeviceDescriptor(std::unique_ptr<IConfiguration> cfg, const CoreFactory& make_core)
    : logger(create_logger()) {
    // A throw below destroys the members built so far in reverse order, the configuration
    // among them; the core, when it was built, goes first and joins its threads.
    config = std::move(cfg);
    bad_dld = std::make_unique<BadDLD>();

    const int dev_count = config->get_int("device:dev_count", 0);
    if (dev_count == 0)
        throw error::NotInitialized("src/DeviceDescriptor[62]: No device:dev_count field in the inifile found");
    if (dev_count > 1) throw error::NotImplemented("src/DeviceDescriptor[66]: Compound device are not yet supported");

    intens_cal = std::make_shared<cal::CalIntensProvider>("cal_i.tif");
    intens_cal->set_normalize_policy(config->get_int("DLD:CalIntensNormalize", 0));
    pipes = std::make_unique<BufferPipeList>();
    core = make_core(*config, common_data, *this, *pipes);
    active_dld.store(core.get(), std::memory_order_release);
    dev_prop_source = make_device_prop_source(*core, *config);
}

DeviceDescriptor::~DeviceDescriptor() {
    // Reads end before the device core joins its threads: a callback waiting in one would
    // otherwise hold the teardown for its whole time-out.
    close_reads();
}

void DeviceDescriptor::close_reads() {
    if (pipes) pipes->close_reads();
    event_stream.close_reads();
}

void DeviceDescriptor::set_state_connection_lost() {
    active_dld.store(bad_dld.get(), std::memory_order_release);
}

int DeviceDescriptor::get_format(zt_tdc_format* format) {
    if (!format) return kBadArguments;
    return active().GetFormat(format);
}

int DeviceDescriptor::set_complete_callback(void* priv, zt_complete_cb_t cb) {
    active().SetCompleteCallback(priv, cb);
    return 0;
}

int DeviceDescriptor::start_measure(int ms) {
    // A negative time is passed on: the timer takes its low 32 bits, and the measurement runs
    // until it is interrupted.
    return active().StartExposure(ms);
}
int DeviceDescriptor::interrupt() { return active().InterruptExposure(); }
int DeviceDescriptor::get_binsize(double* binsize) {
    if (!binsize) return kBadArguments;
    return active().GetBinsize(binsize);
}

int DeviceDescriptor::get_status(int* status) {
    if (!status) return kBadArguments;
    const int s = active().GetStatus();
    if (s != 0 && s != 1) return -9000;
    *status = s;
    return 0;
}

int DeviceDescriptor::twi_write(unsigned char addr, const unsigned char* data, size_t len, int stop) {
    if (!data && len != 0) return kBadArguments;
    CI2C* i2c = active().get_i2c();
    if (!i2c) return error::TwiNoModule::kCode;
    return i2c->TwiWrite(addr, data, len, stop != 0);
}

int DeviceDescriptor::twi_read(unsigned char addr, unsigned char* buf, size_t len, int stop) {
    if (!buf && len != 0) return kBadArguments;
    CI2C* i2c = active().get_i2c();
    if (!i2c) return error::TwiNoModule::kCode;
    return i2c->TwiRead(addr, buf, len, stop != 0);
}

int DeviceDescriptor::twi_set_epot(unsigned index, unsigned number, unsigned char value) {
    iDLD& dld = active();
    if (!dld.get_i2c()) return error::TwiNoModule::kCode;
    return dld.Set_TWI_Pot(index, number, value);
}

int DeviceDescriptor::pipe_open(std::int32_t kind, const void* params) {
    // Not ready comes first, whatever the kind: during a measurement, and inside a pipe or fill
    // callback, where the open would wait for a lock held while the callback runs.
    if (active().GetStatus() == 0) return error::NotReady::kCode;
    BufferPipeList::refuse_inside_pass();
    return pipes->Add(udps::pipe_type_of(kind), params);
}

int DeviceDescriptor::pipe_close(PipeDesc pd) {
    // A handle that names no pipe opened through the pipe exports closes nothing and is no
    // failure; the library's own pipes (the legacy buffer's, the legacy histogram pipe) are
    // among those it leaves alone.
    const int rc = pipes->Close(pd);
    return rc == error::NotInitialized::kCode ? 0 : rc;
}

int DeviceDescriptor::pipe_read(PipeDesc pd, void** buf, unsigned timeout_ms) {
    if (!buf) return kBadArguments;
    return pipes->Pull(pd, buf, timeout_ms);
}

int DeviceDescriptor::set_flim_scanner(unsigned short first, unsigned short pixels_per_line, unsigned short lines,
                                       unsigned fourth, unsigned fifth, double* table) {
    active().SetFlimScanner(first, pixels_per_line, lines, fourth, fifth, table);
    return 0;
}

int DeviceDescriptor::set_flim_scanner_ex(unsigned short first, unsigned short pixels_per_line,
                                          unsigned short lines, unsigned fourth, unsigned fifth, double* table,
                                          unsigned flags) {
    active().SetFlimScannerEx(first, pixels_per_line, lines, fourth, fifth, table, flags);
    return 0;
}

int DeviceDescriptor::set_corrections(int n, const int* values, const unsigned char* mask) {
    if (n > 0 && !values) return kBadArguments;
    std::vector<int> v;
    if (n > 0) v.assign(values, values + n);
    return active().SetCorrections(v, mask);
}

int DeviceDescriptor::get_corrections(int* count, int* values) const {
    std::vector<int> v;
    const int rc = active().GetCorrections(v);
    if (rc != 0) return rc;
    if (count) *count = static_cast<int>(v.size());
    if (values) std::copy(v.begin(), v.end(), values);
    return rc;
}

int DeviceDescriptor::set_common_shift(int shift) { return active().SetCommonShift(shift); }
int DeviceDescriptor::set_modulo(unsigned modulo) { return active().SetModulo(modulo); }

int DeviceDescriptor::get_modulo(unsigned* modulo) {
    if (!modulo) return kBadArguments;
    iDLD& dld = active();
    // During a measurement the decoding thread reads the period and the modulo: the one in
    // effect is answered and nothing is stored or programmed.
    if (dld.GetStatus() == 0) return dld.GetModulo(modulo);
    unsigned period = 0;
    return dld.ConfigureStartPeriod(&period, modulo);
}

int DeviceDescriptor::set_logger(zt_Logger* l) { return set_ext_logger(l); }

int DeviceDescriptor::set_tdc_event_pipe(size_t size, const zt_PipeCbf* cb1, const zt_PipeCbf* cb2) {
    // Inside a pipe or fill callback an open or close is refused whatever the stream's state:
    // the refusal does not depend on whether one is open.
    BufferPipeList::refuse_inside_pass();
    // Words are packed by the device core's output format; a stand-in core has none, and a
    // close reads no format.
    const auto* dld = dynamic_cast<const CDLD*>(core.get());
    if (!dld && size != 0) throw error::NotImplemented("src/DeviceDescriptor: No event stream on this device core");
    static const TdcParams no_format{};
    return event_stream.set_tdc_event_pipe(*pipes, dld ? dld->tdc_params : no_format,
                                           dld ? dld->dev_params.device_type : 0, size, cb1, cb2);
}

int64_t DeviceDescriptor::read_tdc_event_pipe(void* buf, size_t len, unsigned timeout_ms) {
    if (!buf && len != 0) return kBadArguments;
    return event_stream.read_tdc_event_pipe(buf, len, timeout_ms);
}

std::string DeviceDescriptor::get_config_string_by_key(const char* key, const char* def) {
    if (def) return config->get_string(key, def);
    // Without a default the key must be present. Reads with two different defaults agree only
    // when the configuration holds the key.
    std::string a = config->get_string(key, "a");
    if (a != config->get_string(key, "b"))
        throw Exception("src/DeviceDescriptor: No default given for an absent key", kBadArguments);
    return a;
}

int DeviceDescriptor::get_device_props(zt_DeviceProperties1* p) {
    if (!p) return kBadArguments;
    dev_prop_source->setDevProp(*p);
    return 0;
}

int DeviceDescriptor::get_device_props(zt_DeviceProperties2* p) {
    if (!p) return kBadArguments;
    p->tdc_channels = active().GetTdcChannelNumber();
    return 0;
}

int DeviceDescriptor::get_device_props(zt_DeviceProperties3* p) {
    if (!p) return kBadArguments;
    p->dld_pixel_size = 48;
    p->tdc_event_size = 40;
    p->dld_event_size = 56;
    return 0;
}

int DeviceDescriptor::get_device_props(zt_DeviceProperties4* p) {
    if (!p) return kBadArguments;
    // A period the core could not measure (no start counted yet, a lost board) is answered
    // with its code: 0 would pass off the record's old contents as the period.
    unsigned period = 0, aux = 0;
    const int rc = active().GetAutoStartPeriod(&period, &aux);
    if (rc != 0) return rc;
    p->auto_start_period = period;
    p->auto_start_period_aux = aux;
    return 0;
}

int DeviceDescriptor::get_device_props(zt_DeviceProperties5* p) {
    if (!p) return kBadArguments;
    unsigned period = 0;
    const int rc = active().GetAutoTagPeriod(&period);
    if (rc != 0) return rc;
    p->auto_tag_period = period;
    return 0;
}

int DeviceDescriptor::set_iteration_number(int n) {
    // The board counts 1 to 65535 exposures; any other count would never end a measurement.
    if (n < 1 || n > 65535) return 0;
    return active().SetIterations(static_cast<unsigned short>(n)) ? 1 : 0;
}

int DeviceDescriptor::zero_master_reset_counter() {
    active().PutMasterRstCtrZeroRequest();
    return 0;
}

int DeviceDescriptor::get_flim_counters(zt_flimTriggersCounters* counters) {
    if (!counters) return kBadArguments;
    *counters = active().getFlimCounters();
    return 0;
}

int DeviceDescriptor::get_intens_cal_f(float* buf, size_t buf_bytes, size_t* bytes, unsigned* width) {
    try {
        const cal::CalIntensBuffered<float>& t = intens_cal->get<float>();
        if (!t.loaded) return -110;
        if (width) *width = t.width;
        // In size_t: a 32-bit product would wrap for images above 1 GiB.
        if (bytes) *bytes = static_cast<size_t>(t.width) * t.height * sizeof(float);
        if (buf) {
            const size_t n = std::min(buf_bytes / sizeof(float), t.data.size());
            std::memcpy(buf, t.data.data(), n * sizeof(float));
        }
        return 0;
    } catch (const Exception& e) {
        return e.code();
    }
}

int DeviceDescriptor::get_for_legacy(size_t* count, iDLD** dld) {
    *count = 1;
    *dld = &active();
    return 0;
}

int DeviceDescriptor::read_tdc_event_pipe_legacy(void* buf, size_t len, unsigned timeout_ms) {
    if (!buf) return kBadArguments;
    if (!event_stream.is_open()) return error::NotInitialized::kCode;
    const int64_t rc = event_stream.read_tdc_event_pipe(buf, len, timeout_ms);
    if (rc == -10) return -2;  // closed meanwhile
    if (rc == 0 || rc == -17) return -1;
    // A lost board: the stream hands out what was queued before it first, then its code, so a
    // read loop never takes the untouched word for a new one.
    if (rc < 0) return static_cast<int>(rc);
    // A word was read: the answer tells how many bytes are still queued behind it.
    return static_cast<int>(std::min<size_t>(event_stream.get_load(), INT_MAX));
}
int DeviceDescriptor::legacy_pipe_open(const DataPipeTDCLegacyHistoAllChannelsTogetherParams* params) {
    if (active().GetStatus() == 0) return error::NotReady::kCode;
    return pipes->add(params).id;
}

int DeviceDescriptor::legacy_pipe_open(const DataPipeTDCLegacyHistoParams* params) {
    if (active().GetStatus() == 0) return error::NotReady::kCode;
    return pipes->add(params).id;
}

int DeviceDescriptor::legacy_pipe_read(PipeDesc pd, void** buf, unsigned timeout_ms) {
    if (!buf) return kBadArguments;
    return pipes->Pull(pd, buf, timeout_ms, BufferPipeList::Opener::Legacy);
}

int DeviceDescriptor::legacy_pipe_close(PipeDesc pd) { return pipes->Close(pd, BufferPipeList::Opener::Legacy); }

// The legacy event buffer belongs to the single-device facade only.
int DeviceDescriptor::set_buffer(void**, size_t) { return error::NotImplemented::kCode; }
int DeviceDescriptor::get_events_count(int*) { return error::NotImplemented::kCode; }
int DeviceDescriptor::get_statistics(statistics_t*) { return error::NotImplemented::kCode; }

int DeviceDescriptor::get_detector_size(zt3du_t* size) { return active().getDetectorSize(size); }
int DeviceDescriptor::get_roi(roi_t* roi) { return active().getROI(roi); }
int DeviceDescriptor::set_roi(const roi_t* roi) { return active().setROI(roi); }
int DeviceDescriptor::get_binning(zt3du_t* binning) { return active().getBinning(binning); }
int DeviceDescriptor::set_binning(const zt3du_t* binning) {
    if (!binning) return kBadArguments;
    return active().SetBinning(binning);
}

int DeviceDescriptor::set_start_sim_params(unsigned start_count, unsigned start_period, unsigned start_delay,
                                           unsigned train_count, unsigned train_period, unsigned start_mask) {
    return active().SetStartSimulation(start_count, start_period, start_delay, train_count, train_period, start_mask)
               ? 0
               : -61;
}

void DeviceDescriptor::get_start_sim_params(unsigned* start_count, unsigned* start_period, unsigned* start_delay,
                                            unsigned* train_count, unsigned* train_period, unsigned* start_mask) {
    unsigned v[6] = {0, 0, 0, 0, 0, 0};
    active().GetStartSimulation(v[0], v[1], v[2], v[3], v[4], v[5]);
    unsigned* out[6] = {start_count, start_period, start_delay, train_count, train_period, start_mask};
    for (int i = 0; i < 6; ++i)
        if (out[i]) *out[i] = v[i];
}

// The camera operations are in DeviceDescriptor_cam.cpp.

int DeviceDescriptor::set_logger_filter(zt_LoggerFacility) { return error::NotImplemented::kCode; }
