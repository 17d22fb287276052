#pragma once
#include "device/Params.h"
#include "device/Capabilities.h"
#include "dp/DLD_dp_links.h"  // decoding thread area
#include "dp/ControlSignAcceptors.h"  // configurable pipeline area
#include "dp/DataSignAcceptor.h"  // configurable pipeline area
#include "device/DLD_gpx_types.h"  // GPX, TDC initialisation, I2C, settings, FLIM area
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
    // The mask block of both layouts from their field lengths (DefineFormat's last step).
    static void SetFormatMasks(TdcParams& tdc);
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
    // For tests and tools: a device core over given hardware pieces, nothing else built.
    CDLD(IConfiguration& cfg, std::shared_ptr<CFPGA> fpga, std::unique_ptr<iGpx> gpx,
         std::shared_ptr<CI2C> i2c = nullptr);

    // GPX chips and TDC initialisation. Both throw on failure.
    int InitializeGPX();
    void InitializeTDC();
    void SetMode(iGpx::TMODE tmode);
    int SetSDFormat(int f);
    int SetRDFormat(int r);
    bool SetGpxTiming(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d, std::uint16_t e,
                      std::uint16_t f, std::uint16_t g, std::uint16_t h);
    bool EnableStopInputs(bool enable);
    bool StartGpxExtern(bool external);
    bool EnableCronoStack(bool enable);
    bool Counter1SetProto(int protocol);
    bool EnableDataFlow(bool enable);
    bool TDC_Hardware_Reset();
    bool CheckPLL();
    std::uint32_t GetTdcChannelNumber() const;

    // I2C master and potentiometers.
    int Set_I2C_Res(I2C_RT type, unsigned int address, unsigned int number, unsigned int value);
    int Set_TWI_Pot(unsigned int index, unsigned int number, std::uint8_t value);
    void Set_I2C_Divider(unsigned int address, unsigned int value, bool flag);
    CI2C* get_i2c() const { return i2c_.get(); }
    void readI2CConfiguration(IConfiguration& C, const config::iIniFileStaticTypedConfig& T);

    // Region of interest, binning, detector.
    void setROI(const roi_t* r);
    int getROI(roi_t* r);
    bool SetROI(int x_min, int x_max, int y_min, int y_max, std::uint32_t t_min, std::uint32_t t_max);
    int SetBinning(const zt3du_t* bin);
    bool SetBinning(std::uint16_t x, std::uint16_t y, std::uint16_t t);
    int getBinning(zt3du_t* bin);
    int getDetectorSize(zt3du_t* size);
    bool SetDivisor(std::uint32_t v);
    // Time corrections.
    int SetCorrections(const std::vector<int>& shifts, const std::uint8_t* masks);
    int GetCorrections(std::vector<int>& out);
    int SetCommonShift(int shift);
    int WriteChannelShiftsWithCommonShift();
    std::uint32_t configGetChannelCount() const { return tdc_params.channel_count; }
    // Time apertures, modulo, pulse id, start simulation, master reset.
    bool SetTimeAperture(std::uint16_t dif1_min, std::uint16_t dif1_max, std::uint16_t dif2_min,
                         std::uint16_t dif2_max, std::uint16_t sum_dif_min, std::uint16_t sum_dif_max,
                         std::uint16_t timeout, std::uint32_t n);
    bool SetTimeAperture(const DldParams::Aperture& a, std::uint32_t n);
    int SetModulo(std::uint32_t modulo);
    int SetPulseIdConfig(bool to_stream, int latency);
    void CheckAndSetPulseIdConfiguration();
    int SetStartSimulation(std::uint32_t start_count, std::uint32_t start_period, std::uint32_t start_delay,
                           std::uint32_t train_count, std::uint32_t train_period, std::uint32_t start_mask);
    int GetStartSimulation(std::uint32_t& start_count, std::uint32_t& start_period, std::uint32_t& start_delay,
                           std::uint32_t& train_count, std::uint32_t& train_period, std::uint32_t& start_mask);
    int PutMasterRstCtrZeroRequest();
    void _CheckMasterRstCtrZeroRequest(std::uint32_t* counters, std::size_t bytes);
    // Legacy buffer, events, bin size, output pipe.
    int SetTdcBuffer(std::uint32_t* buffer, int words);
    int GetEventsCount(int* events, int* buffer_index);
    int GetBinsize(double* b);
    void SetOutputPipe(IBytesConsumer* pipe);

    // FLIM scanner and start periods.
    void SetFlimScanner(std::uint16_t first, std::uint16_t pixels_per_line, std::uint16_t lines, std::uint32_t fourth,
                        std::uint32_t fifth, double* table);
    void SetFlimScannerEx(std::uint16_t first, std::uint16_t pixels_per_line, std::uint16_t lines,
                          std::uint32_t fourth, std::uint32_t fifth, double* table, std::uint32_t flags);
    zt_flimTriggersCounters getFlimCounters();
    int ConfigureStartPeriod(std::uint32_t* period, std::uint32_t* modulo);
    int GetAutoStartPeriod(std::uint32_t* period, std::uint32_t* modulo);
    int GetAutoTagPeriod(std::uint32_t* period);

    std::shared_ptr<CFPGA> m_fpga;
    std::unique_ptr<iGpx> m_gpx;
    std::shared_ptr<CI2C> i2c_;
    I2CSettings i2c_settings;
    iGpx::TMODE tmode = iGpx::TMODE_TDC;
    bool master_rst_zero_request = false;   // guarded by the shared block's master-reset mutex
    std::mutex master_rst_mutex_own;         // used when no shared block is bound
    // True while a measurement runs; bound by the measurement control. Unbound: idle.
    std::function<bool()> measuring;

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



    // ---- area: configurable pipeline ----
    // The sign table and the data-sign acceptor of the configurable pipeline, built from the
    // device type, the new-signs flag, the stream-word layout and the sd format. `caps` are
    // the firmware's capabilities, which may supply the sign names and give the sd type.
    // Throws dp::InitError or error::NotImplemented when the stream cannot be decoded.
    dp::ControlSignAcceptorTable dp1_build_control_sign_acceptor(Fpga_::iCapabilities const& caps);
    template <class T>
    std::unique_ptr<dp::iDataSignAcceptor<T>> dp1_build_data_sign_acceptor(Fpga_::iCapabilities const& caps);

    // ---- end area: configurable pipeline ----



    // ---- area: construction, threads, measurement control ----

    // ---- end area: construction, threads, measurement control ----
};
