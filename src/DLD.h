#pragma once
#include "Params.h"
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

    // ---- end area: decoding thread ----



    // ---- area: construction, threads, measurement control ----

    // ---- end area: construction, threads, measurement control ----
};
