#pragma once
// The per-device facade that a device handle names: one interface per C-interface family,
// combined in iSuperFacade. Every export makes exactly one call on it.
//
// Thread rules: calls on one facade come from the application's threads and the facade takes
// no lock of its own. Configuration changes, pipe opens and closes and the event stream's
// open and close of one device must not run concurrently with each other or with a start;
// reads, status and interrupts may run beside them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Desc.h"
#include "ztTDC.h"

class IConfiguration;
class iDLD;
struct DataPipeTDCLegacyHistoAllChannelsTogetherParams;
struct DataPipeTDCLegacyHistoParams;

class iFacade {
public:
    virtual ~iFacade() = default;

    virtual int get_format(zt_tdc_format* format) = 0;
    virtual int set_complete_callback(void* priv, zt_complete_cb_t cb) = 0;
    virtual int start_measure(int ms) = 0;
    virtual int interrupt() = 0;
    virtual int get_binsize(double* binsize) = 0;
    virtual int get_status(int* status) = 0;
    virtual int twi_write(unsigned char addr, const unsigned char* data, size_t len, int stop) = 0;
    virtual int twi_read(unsigned char addr, unsigned char* buf, size_t len, int stop) = 0;
    virtual int twi_set_epot(unsigned index, unsigned number, unsigned char value) = 0;
    // The kind as the caller passed it: it is checked after the device is found ready.
    virtual int pipe_open(std::int32_t kind, const void* params) = 0;
    virtual int pipe_close(PipeDesc pd) = 0;
    virtual int pipe_read(PipeDesc pd, void** buf, unsigned timeout_ms) = 0;
    virtual int set_flim_scanner(unsigned short first, unsigned short pixels_per_line, unsigned short lines,
                                 unsigned fourth, unsigned fifth, double* table) = 0;
    virtual int set_flim_scanner_ex(unsigned short first, unsigned short pixels_per_line, unsigned short lines,
                                    unsigned fourth, unsigned fifth, double* table, unsigned flags) = 0;
    // Copies the first n values (none for n <= 0); the mask holds one byte per GPX chip.
    virtual int set_corrections(int n, const int* values, const unsigned char* mask) = 0;
    // `values` must have room for every correction; either pointer may be null.
    virtual int get_corrections(int* count, int* values) const = 0;
    virtual int set_common_shift(int shift) = 0;
    virtual int set_modulo(unsigned modulo) = 0;
    virtual int get_modulo(unsigned* modulo) = 0;
    virtual int set_logger(zt_Logger* logger) = 0;
    virtual int set_tdc_event_pipe(size_t size, const zt_PipeCbf* cb1, const zt_PipeCbf* cb2) = 0;
    virtual int64_t read_tdc_event_pipe(void* buf, size_t len, unsigned timeout_ms) = 0;
    virtual std::string get_config_string_by_key(const char* key, const char* def) = 0;
    virtual int get_device_props(zt_DeviceProperties1* props) = 0;
    virtual int get_device_props(zt_DeviceProperties2* props) = 0;
    virtual int get_device_props(zt_DeviceProperties3* props) = 0;
    virtual int get_device_props(zt_DeviceProperties4* props) = 0;
    virtual int get_device_props(zt_DeviceProperties5* props) = 0;
    // 1 when the device core took the count, 0 when not.
    virtual int set_iteration_number(int n) = 0;
    virtual int set_cmos_and_smoother_params(const zt_CmosSmootherParameters* params) = 0;
    virtual int set_blob_params(const zt_BlobParameters* params) = 0;
    virtual int get_cmos_and_smoother_params(zt_CmosSmootherParameters* params) = 0;
    virtual int get_blob_params(zt_BlobParameters* params) = 0;
    virtual int set_blob(const char* name) = 0;
    virtual int get_blob(char* buf, size_t len, size_t* count) = 0;
    virtual int zero_master_reset_counter() = 0;
    virtual int get_flim_counters(zt_flimTriggersCounters* counters) = 0;
    virtual int get_intens_cal_f(float* buf, size_t buf_bytes, size_t* bytes, unsigned* width) = 0;
};

// The first interface version: the legacy event buffer, word reads and histogram pipes.
class iFacade_apiv1_support {
public:
    virtual ~iFacade_apiv1_support() = default;
    virtual int get_for_legacy(size_t* count, iDLD** dld) = 0;
    virtual int read_tdc_event_pipe_legacy(void* buf, size_t len, unsigned timeout_ms) = 0;
    virtual int legacy_pipe_open(const DataPipeTDCLegacyHistoAllChannelsTogetherParams* params) = 0;
    virtual int legacy_pipe_open(const DataPipeTDCLegacyHistoParams* params) = 0;
    // Read and close only a pipe the two opens above made: the pipe exports' handles never
    // reach it, nor do these reach a pipe of the pipe exports.
    virtual int legacy_pipe_read(PipeDesc pd, void** buf, unsigned timeout_ms) = 0;
    virtual int legacy_pipe_close(PipeDesc pd) = 0;
    virtual int set_buffer(void** buf, size_t bytes) = 0;
    virtual int get_events_count(int* count) = 0;
    virtual int get_statistics(statistics_t* stats) = 0;
};

class iFacade_dld_support {
public:
    virtual ~iFacade_dld_support() = default;
    virtual int get_detector_size(zt3du_t* size) = 0;
    virtual int get_roi(roi_t* roi) = 0;
    virtual int set_roi(const roi_t* roi) = 0;
    virtual int get_binning(zt3du_t* binning) = 0;
    virtual int set_binning(const zt3du_t* binning) = 0;
};

class iFacade_start_sim_support {
public:
    virtual ~iFacade_start_sim_support() = default;
    virtual int set_start_sim_params(unsigned start_count, unsigned start_period, unsigned start_delay,
                                     unsigned train_count, unsigned train_period, unsigned start_mask) = 0;
    // Each pointer may be null.
    virtual void get_start_sim_params(unsigned* start_count, unsigned* start_period, unsigned* start_delay,
                                      unsigned* train_count, unsigned* train_period, unsigned* start_mask) = 0;
};

class iFacade_cam_support {
public:
    virtual ~iFacade_cam_support() = default;
    virtual int cam_set_roi(unsigned a, unsigned b, unsigned c, unsigned d) = 0;
    virtual int cam_get_roi(unsigned* a, unsigned* b, unsigned* c, unsigned* d) = 0;
    virtual int cam_get_feature_support(unsigned* features) = 0;
    virtual int cam_set_exposure(unsigned first, unsigned second) = 0;
    virtual int cam_get_maxsize(unsigned* width, unsigned* height) = 0;
    virtual int cam_get_temperatures(double* first, double* second) = 0;
    virtual int cam_set_fanspeed(int speed) = 0;
    virtual int cam_get_properties(zt_CamProperties1* props) = 0;
    virtual int cam_get_properties(zt_CamProperties2* props) = 0;
    virtual int cam_set_parameter(const char* name, const char* value) = 0;
    virtual int cam_get_parameter(const char* name, char* buf, size_t* len) = 0;
};

class iSuperFacade : public iFacade,
                     public iFacade_apiv1_support,
                     public iFacade_dld_support,
                     public iFacade_start_sim_support,
                     public iFacade_cam_support {
public:
    ~iSuperFacade() override = default;
    // Ends the reads waiting on the device (they answer -10) and refuses later ones: the first
    // step of a release, taken before it waits for the calls in progress. Any thread.
    virtual void close_reads() {}
};

// Builds the facade of `kind` (1: legacy single-device facade, 2: current facade) over `cfg`,
// which the facade then owns; on failure the configuration is released with whatever was
// built. An unknown kind raises error::NotImplemented "src/iFacade[15]: Not implemented".
std::unique_ptr<iSuperFacade> facade_factory(int kind, std::unique_ptr<IConfiguration> cfg);
