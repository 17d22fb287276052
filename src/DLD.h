#pragma once
#include "Params.h"
#include "DLD_dp_links.h"  // decoding thread area
// CDLD: the device core. Its methods are implemented in several source files, one per area
// (configuration reading, output format, hardware set-up, settings, decoding, threads).
// Each area keeps its declarations inside its own block below.

class CDLD {
public:
    // ---- area: configuration reading and parameter records ----
    // Copies the typed view into the records and settings below; 0, or throws on a refused
    // setting. Called once by the constructor, right after the view is built.
    int ReadConfiguration(const config::iIniFileStaticTypedConfig& C);

    IConfiguration& configuration;          // the facade's configuration, bound by the constructor
    TdcParams tdc_params;
    DldParams dld_params;
    DevParams dev_params;
    BurstParams burst_params;
    FlimParams flim_params;
    DeviceSettings settings;

    // ---- end area: configuration reading ----



    // ---- area: output event format ----

    // ---- end area: output event format ----



    // ---- area: GPX, TDC initialisation, I2C, settings, FLIM ----

    // ---- end area: GPX, TDC initialisation, I2C, settings, FLIM ----



    // ---- area: decoding thread ----
    // Body of "dp_thread"; the argument is the device core. Selects and runs a pipeline,
    // returns null once its input is closed.
    static void* DataProcessingThread_s(void* device);
    // "data processing zero", the built-in decoding loop.
    void DataProcessingThread();
    // Channel files of the built-in loop; empty when the file cannot be opened.
    static std::vector<std::uint32_t> ReadDet1DChannelFile(const char* name);
    static std::vector<std::uint32_t> ReadBridge1DChannelFile(const char* name);
    // At each exposure begin: restarts the legacy buffer with the separator when the format
    // asks for it; `word` receives the word pushed to the output byte pipe.
    void write_separators_in_old_buffer_and_output_pipe_if_required(unsigned long long& word);

    dp0::StartReport dp_start;        // activated pipeline number and start semaphore
    dp0::DecodeState dp_state;        // counts and flags the decoding writes
    dp0::LegacyOutputs dp_legacy;     // legacy event buffer and output byte pipe
    dp0::DecodingLinks dp_links;      // bound by the constructor before "dp_thread" starts

    // ---- end area: decoding thread ----



    // ---- area: construction, threads, measurement control ----

    // ---- end area: construction, threads, measurement control ----
};
