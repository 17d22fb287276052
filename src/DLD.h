#pragma once
// CDLD: the device core. Its methods are implemented in several source files, one per area
// (configuration reading, output format, hardware set-up, settings, decoding, threads).
// Each area keeps its declarations inside its own block below.

class CDLD {
public:
    // ---- area: configuration reading and parameter records ----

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
