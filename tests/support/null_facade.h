/*
 * Gives tests an iSuperFacade object whose operations do nothing but throw. Each override goes
 * straight into the one static helper, which raises the exception before an argument is looked at,
 * so pointers may be null and output arguments keep what the caller had in them. The struct adds
 * no state of its own, so calls can come in any order and one has no effect on the next.
 */
#pragma once
// A facade stand-in for tests of the handle table and the export frame: every operation
// raises error::NotImplemented, so an export through it answers -9000.
#include "api/Exception.h"
#include "api/iFacade.h"

struct NullFacade : iSuperFacade {
    // The single exit of all the overrides. [[noreturn]] is what lets the overrides that return
    // int or std::string end without a return statement: control never reaches their closing
    // brace. Were this to return normally, each of those would run off its end, which is undefined
    // behaviour. It is static so that the const override can call it too.
    [[noreturn]] static int no() { throw error::NotImplemented("NullFacade: not implemented"); }

    int get_format(zt_tdc_format*) override { no(); }
    int set_complete_callback(void*, zt_complete_cb_t) override { no(); }
    int start_measure(int) override { no(); }
    int interrupt() override { no(); }
    int get_binsize(double*) override { no(); }
    int get_status(int*) override { no(); }
    int twi_write(unsigned char, const unsigned char*, size_t, int) override { no(); }
    int twi_read(unsigned char, unsigned char*, size_t, int) override { no(); }
    int twi_set_epot(unsigned, unsigned, unsigned char) override { no(); }
    int pipe_open(std::int32_t, const void*) override { no(); }
    int pipe_close(PipeDesc) override { no(); }
    int pipe_read(PipeDesc, void**, unsigned) override { no(); }
    int set_flim_scanner(unsigned short, unsigned short, unsigned short, unsigned, unsigned, double*) override { no(); }
    int set_flim_scanner_ex(unsigned short, unsigned short, unsigned short, unsigned, unsigned, double*,
                            unsigned) override {
        no();
    }
    int set_corrections(int, const int*, const unsigned char*) override { no(); }
    // The one const operation here; it can share the helper only because a static function needs
    // no non-const object.
    int get_corrections(int*, int*) const override { no(); }
    int set_common_shift(int) override { no(); }
    int set_modulo(unsigned) override { no(); }
    int get_modulo(unsigned*) override { no(); }
    int set_logger(zt_Logger*) override { no(); }
    int set_tdc_event_pipe(size_t, const zt_PipeCbf*, const zt_PipeCbf*) override { no(); }
    int64_t read_tdc_event_pipe(void*, size_t, unsigned) override { no(); }
    // No string is ever built: the exception leaves before there is a return value, so a caller
    // can't mistake the answer for an empty setting.
    std::string get_config_string_by_key(const char*, const char*) override { no(); }
    // The five versions of the record are separate overloads, picked by the static type of the
    // pointer. A test that passes null has to cast it to one of the record types, since a bare
    // nullptr would fit all five equally well.
    int get_device_props(zt_DeviceProperties1*) override { no(); }
    int get_device_props(zt_DeviceProperties2*) override { no(); }
    int get_device_props(zt_DeviceProperties3*) override { no(); }
    int get_device_props(zt_DeviceProperties4*) override { no(); }
    int get_device_props(zt_DeviceProperties5*) override { no(); }
    int set_iteration_number(int) override { no(); }
    int set_cmos_and_smoother_params(const zt_CmosSmootherParameters*) override { no(); }
    int set_blob_params(const zt_BlobParameters*) override { no(); }
    int get_cmos_and_smoother_params(zt_CmosSmootherParameters*) override { no(); }
    int get_blob_params(zt_BlobParameters*) override { no(); }
    int set_blob(const char*) override { no(); }
    int get_blob(char*, size_t, size_t*) override { no(); }
    int zero_master_reset_counter() override { no(); }
    int get_flim_counters(zt_flimTriggersCounters*) override { no(); }
    int get_intens_cal_f(float*, size_t, size_t*, unsigned*) override { no(); }

    int get_for_legacy(size_t*, iDLD**) override { no(); }
    int read_tdc_event_pipe_legacy(void*, size_t, unsigned) override { no(); }
    int legacy_pipe_open(const DataPipeTDCLegacyHistoAllChannelsTogetherParams*) override { no(); }
    int legacy_pipe_open(const DataPipeTDCLegacyHistoParams*) override { no(); }
    int legacy_pipe_read(PipeDesc, void**, unsigned) override { no(); }
    int legacy_pipe_close(PipeDesc) override { no(); }
    int set_buffer(void**, size_t) override { no(); }
    int get_events_count(int*) override { no(); }
    int get_statistics(statistics_t*) override { no(); }

    int get_detector_size(zt3du_t*) override { no(); }
    int get_roi(roi_t*) override { no(); }
    int set_roi(const roi_t*) override { no(); }
    int get_binning(zt3du_t*) override { no(); }
    int set_binning(const zt3du_t*) override { no(); }

    int set_start_sim_params(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned) override { no(); }
    // Returns void, so the exception is the only sign a caller gets; the six outputs stay
    // unwritten.
    void get_start_sim_params(unsigned*, unsigned*, unsigned*, unsigned*, unsigned*, unsigned*) override { no(); }

    int cam_set_roi(unsigned, unsigned, unsigned, unsigned) override { no(); }
    int cam_get_roi(unsigned*, unsigned*, unsigned*, unsigned*) override { no(); }
    int cam_get_feature_support(unsigned*) override { no(); }
    int cam_set_exposure(unsigned, unsigned) override { no(); }
    int cam_get_maxsize(unsigned*, unsigned*) override { no(); }
    int cam_get_temperatures(double*, double*) override { no(); }
    int cam_set_fanspeed(int) override { no(); }
    int cam_get_properties(zt_CamProperties1*) override { no(); }
    int cam_get_properties(zt_CamProperties2*) override { no(); }
    int cam_set_parameter(const char*, const char*) override { no(); }
    int cam_get_parameter(const char*, char*, size_t*) override { no(); }
};
