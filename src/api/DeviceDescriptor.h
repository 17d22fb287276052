#pragma once
// DeviceDescriptor: the facade of one open device. It owns everything of the device and makes
// each export's one call: device operations go to the active device core (the CDLD while the
// board is reachable, the BadDLD placeholder once it is lost), pipe operations straight to the
// device's pipe registry.
//
// Thread rules: calls come from the application's threads and the facade takes no lock of its
// own (see iFacade.h for which calls must not overlap); set_state_connection_lost comes from
// the device core's reader thread and only swaps the atomic active_dld.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "api/Log.h"
#include "api/iFacade.h"
#include "device/DLDCommonData.h"
#include "device/iDLD.h"
#include "streams/EventStream.h"

class BadDLD;
class BufferPipeList;
class iProcessorDataOutput;
namespace cal {
class CalIntensProvider;
}

class DeviceDescriptor : public iSuperFacade, public iDLDStateControl {
public:
    // Builds the device core over the facade's parts. The default makes a CDLD (sub-device 0);
    // tests put a fake core in its place.
    using CoreFactory = std::function<std::unique_ptr<iDLD>(IConfiguration&, DLDCommonData&, iDLDStateControl&,
                                                            iProcessorDataOutput&)>;
    class iDevicePropSource;
    class DevicePropSource;

    // Builds and starts the device over `cfg`, which the facade owns from then on. Needs
    // device:dev_count 1 (or negative): 0 or missing raises -10, above 1 -9000. Whatever fails
    // leaves nothing running and releases everything built, the configuration included.
    explicit DeviceDescriptor(std::unique_ptr<IConfiguration> cfg);
    DeviceDescriptor(std::unique_ptr<IConfiguration> cfg, const CoreFactory& make_core);
    ~DeviceDescriptor() override;
    DeviceDescriptor(const DeviceDescriptor&) = delete;
    DeviceDescriptor& operator=(const DeviceDescriptor&) = delete;

    // The factory a plain construction uses; answers the one it replaces. For tests only.
    static CoreFactory replace_core_factory(CoreFactory f);

    // iFacade
    int get_format(zt_tdc_format* format) override;
    int set_complete_callback(void* priv, zt_complete_cb_t cb) override;
    int start_measure(int ms) override;
    int interrupt() override;
    int get_binsize(double* binsize) override;
    int get_status(int* status) override;
    int twi_write(unsigned char addr, const unsigned char* data, size_t len, int stop) override;
    int twi_read(unsigned char addr, unsigned char* buf, size_t len, int stop) override;
    int twi_set_epot(unsigned index, unsigned number, unsigned char value) override;
    int pipe_open(std::int32_t kind, const void* params) override;
    int pipe_close(PipeDesc pd) override;
    int pipe_read(PipeDesc pd, void** buf, unsigned timeout_ms) override;
    int set_flim_scanner(unsigned short first, unsigned short pixels_per_line, unsigned short lines, unsigned fourth,
                         unsigned fifth, double* table) override;
    int set_flim_scanner_ex(unsigned short first, unsigned short pixels_per_line, unsigned short lines,
                            unsigned fourth, unsigned fifth, double* table, unsigned flags) override;
    int set_corrections(int n, const int* values, const unsigned char* mask) override;
    int get_corrections(int* count, int* values) const override;
    int set_common_shift(int shift) override;
    int set_modulo(unsigned modulo) override;
    int get_modulo(unsigned* modulo) override;
    int set_logger(zt_Logger* logger) override;
    int set_tdc_event_pipe(size_t size, const zt_PipeCbf* cb1, const zt_PipeCbf* cb2) override;
    int64_t read_tdc_event_pipe(void* buf, size_t len, unsigned timeout_ms) override;
    // Without a default (null `def`) an absent key raises code -51.
    std::string get_config_string_by_key(const char* key, const char* def) override;
    int get_device_props(zt_DeviceProperties1* props) override;
    int get_device_props(zt_DeviceProperties2* props) override;
    int get_device_props(zt_DeviceProperties3* props) override;
    int get_device_props(zt_DeviceProperties4* props) override;
    int get_device_props(zt_DeviceProperties5* props) override;
    int set_iteration_number(int n) override;
    int set_cmos_and_smoother_params(const zt_CmosSmootherParameters* params) override;
    int set_blob_params(const zt_BlobParameters* params) override;
    int get_cmos_and_smoother_params(zt_CmosSmootherParameters* params) override;
    int get_blob_params(zt_BlobParameters* params) override;
    int set_blob(const char* name) override;
    int get_blob(char* buf, size_t len, size_t* count) override;
    int zero_master_reset_counter() override;
    int get_flim_counters(zt_flimTriggersCounters* counters) override;
    int get_intens_cal_f(float* buf, size_t buf_bytes, size_t* bytes, unsigned* width) override;

    // iFacade_apiv1_support
    int get_for_legacy(size_t* count, iDLD** dld) override;
    int read_tdc_event_pipe_legacy(void* buf, size_t len, unsigned timeout_ms) override;
    int legacy_pipe_open(const DataPipeTDCLegacyHistoAllChannelsTogetherParams* params) override;
    int legacy_pipe_open(const DataPipeTDCLegacyHistoParams* params) override;
    int legacy_pipe_read(PipeDesc pd, void** buf, unsigned timeout_ms) override;
    int legacy_pipe_close(PipeDesc pd) override;
    int set_buffer(void** buf, size_t bytes) override;
    int get_events_count(int* count) override;
    int get_statistics(statistics_t* stats) override;

    // iFacade_dld_support
    int get_detector_size(zt3du_t* size) override;
    int get_roi(roi_t* roi) override;
    int set_roi(const roi_t* roi) override;
    int get_binning(zt3du_t* binning) override;
    int set_binning(const zt3du_t* binning) override;

    // iFacade_start_sim_support
    int set_start_sim_params(unsigned start_count, unsigned start_period, unsigned start_delay, unsigned train_count,
                             unsigned train_period, unsigned start_mask) override;
    void get_start_sim_params(unsigned* start_count, unsigned* start_period, unsigned* start_delay,
                              unsigned* train_count, unsigned* train_period, unsigned* start_mask) override;

    // iFacade_cam_support
    int cam_set_roi(unsigned a, unsigned b, unsigned c, unsigned d) override;
    int cam_get_roi(unsigned* a, unsigned* b, unsigned* c, unsigned* d) override;
    int cam_get_feature_support(unsigned* features) override;
    int cam_set_exposure(unsigned first, unsigned second) override;
    int cam_get_maxsize(unsigned* width, unsigned* height) override;
    int cam_get_temperatures(double* first, double* second) override;
    int cam_set_fanspeed(int speed) override;
    int cam_get_properties(zt_CamProperties1* props) override;
    int cam_get_properties(zt_CamProperties2* props) override;
    int cam_set_parameter(const char* name, const char* value) override;
    int cam_get_parameter(const char* name, char* buf, size_t* len) override;

    // Not offered: -9000.
    int set_logger_filter(zt_LoggerFacility facility);

    void close_reads() override;

    // iDLDStateControl: from now on device calls reach the placeholder. One-way.
    void set_state_connection_lost() override;

protected:
    iDLD& active() const { return *active_dld.load(std::memory_order_acquire); }

    // Declaration order is the destruction order reversed: the device core goes first, and
    // its threads are joined before the pipes, the configuration and the state block go.
    std::shared_ptr<Log_::Logger> logger;
    // The event byte stream (its reading end and the stream pipe's handle). Declared before
    // the registry so that it outlives it: the registry drops the stream pipe's writing end
    // first, then the stream closes its reading end.
    EventStream event_stream;
    DLDCommonData common_data;
    std::unique_ptr<IConfiguration> config;
    std::unique_ptr<BadDLD> bad_dld;
    std::shared_ptr<cal::CalIntensProvider> intens_cal;
    std::unique_ptr<iDevicePropSource> dev_prop_source;
    std::atomic<iDLD*> active_dld{nullptr};
    std::unique_ptr<BufferPipeList> pipes;
    std::unique_ptr<iDLD> core;
};
