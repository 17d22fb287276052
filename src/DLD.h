#pragma once
#include "Params.h"
#include "Capabilities.h"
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
    // Computes the stream and output layouts from the device type, the TDC and DLD settings
    // and the register width, with `index_ch_pos`, `dld_word_bits` and the mask block; the
    // output format's flow flags are kept. Prints the layouts at debug levels >= 4 / >= 1.
    static int DefineFormat(Fpga_::iCapabilities const& caps, TdcParams& tdc, DevParams& dev, DldParams& dld,
                            int debug_level);
    // Refuses a stream layout whose word width the firmware cannot deliver (NotSupported).
    static void CheckStreamWidth(Fpga_::iCapabilities const& caps, TdcParams const& tdc);
    // The output format: -10 while none is defined, else 0.
    int GetFormat(zt_tdc_format* format);
    static int GetFormat(TdcParams const& tdc, zt_tdc_format* format);

    // 2^length - 1 from the constant tables; a length at or above the width gives all ones.
    static const uint32_t format_mask32_table[33];
    static const uint64_t format_mask64_table[65];
    static uint32_t format_mask32(unsigned length)
    {
        return length <= 32 ? format_mask32_table[length] : 0xFFFFFFFFu;
    }
    static uint64_t format_mask64(unsigned length)
    {
        return length <= 64 ? format_mask64_table[length] : ~uint64_t{0};
    }
    // ---- end area: output event format ----



    // ---- area: GPX, TDC initialisation, I2C, settings, FLIM ----

    // ---- end area: GPX, TDC initialisation, I2C, settings, FLIM ----



    // ---- area: decoding thread ----

    // ---- end area: decoding thread ----



    // ---- area: construction, threads, measurement control ----

    // ---- end area: construction, threads, measurement control ----
};
