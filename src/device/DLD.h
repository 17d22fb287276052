#pragma once
#include "common/EndingMutex.h"
#include "device/Params.h"
#include "device/Capabilities.h"
#include "dp/DLD_dp_links.h"  // decoding thread area
#include "dp/DecodingDescription.h"  // decoding thread area
#include "dp/chain/ControlSignAcceptors.h"  // configurable pipeline area
#include "dp/chain/DataSignAcceptor.h"  // configurable pipeline area
#include "dp/chain/ChainBuilder.h"  // configurable pipeline area
#include "dp/chain/ConfigurableLoop.h"  // configurable pipeline area
#include "device/DLD_gpx_types.h"  // GPX, TDC initialisation, I2C, settings, FLIM area
#include "device/DLD_threads.h"  // construction, threads, measurement control area
#include "device/CmosBlobConfig.h"  // camera hooks area
#include "device/ExtLibAccessLoader.h"  // external access library area
#include "device/ExtLibAccessViews.h"  // external access library area
// CDLD: the device core. Its methods are implemented in several source files, one per area
// (configuration reading, output format, hardware set-up, settings, decoding, threads).
// Each area keeps its declarations inside its own block below.

class CDLD : public iFpgaErrorAcceptor, public iDLD, public iCmosBlobConfig {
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
    int GetFormat(zt_tdc_format* format) override;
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
    int GetTdcChannelNumber() override;

    // I2C master and potentiometers.
    int Set_I2C_Res(I2C_RT type, unsigned int address, unsigned int number, unsigned int value);
    int Set_TWI_Pot(unsigned int index, unsigned int number, std::uint8_t value) override;
    void Set_I2C_Divider(unsigned int address, unsigned int value, bool flag);
    CI2C* get_i2c() override { return i2c_.get(); }
    void readI2CConfiguration(IConfiguration& C, const config::iIniFileStaticTypedConfig& T);
    // I2C:ResCount as a table length: negative names no entry, and the bus has no more than
    // 128 addresses, so a larger count is taken as 128 (logged).
    static int configured_resistor_count(IConfiguration& C);

    // Region of interest, binning, detector.
    int setROI(const roi_t* r) override;
    int getROI(roi_t* r) override;
    bool SetROI(int x_min, int x_max, int y_min, int y_max, std::uint32_t t_min, std::uint32_t t_max);
    int SetBinning(const zt3du_t* bin) override;
    bool SetBinning(std::uint16_t x, std::uint16_t y, std::uint16_t t);
    int getBinning(zt3du_t* bin) override;
    int getDetectorSize(zt3du_t* size) override;
    bool SetDivisor(std::uint32_t v);
    // Time corrections.
    int SetCorrections(const std::vector<int>& shifts, const std::uint8_t* masks) override;
    int GetCorrections(std::vector<int>& out) const override;
    int SetCommonShift(int shift) override;
    int WriteChannelShiftsWithCommonShift();
    std::uint32_t configGetChannelCount() const { return tdc_params.channel_count; }
    // Time apertures, modulo, pulse id, start simulation, master reset.
    bool SetTimeAperture(std::uint16_t dif1_min, std::uint16_t dif1_max, std::uint16_t dif2_min,
                         std::uint16_t dif2_max, std::uint16_t sum_dif_min, std::uint16_t sum_dif_max,
                         std::uint16_t timeout, std::uint32_t n);
    bool SetTimeAperture(const DldParams::Aperture& a, std::uint32_t n);
    int SetModulo(std::uint32_t modulo) override;
    int SetPulseIdConfig(bool to_stream, int latency) override;
    void CheckAndSetPulseIdConfiguration();
    int SetStartSimulation(std::uint32_t start_count, std::uint32_t start_period, std::uint32_t start_delay,
                           std::uint32_t train_count, std::uint32_t train_period, std::uint32_t start_mask) override;
    int GetStartSimulation(std::uint32_t& start_count, std::uint32_t& start_period, std::uint32_t& start_delay,
                           std::uint32_t& train_count, std::uint32_t& train_period, std::uint32_t& start_mask) override;
    int PutMasterRstCtrZeroRequest() override;
    void _CheckMasterRstCtrZeroRequest(std::uint32_t* counters, std::size_t bytes);
    // Legacy buffer, events, bin size, output pipe.
    int SetTdcBuffer(std::uint32_t* buffer, int words) override;
    int GetEventsCount(int* events, int* buffer_index) override;
    int GetBinsize(double* b) override;
    void SetOutputPipe(IBytesConsumer* pipe) override;

    // FLIM scanner and start periods.
    int SetFlimScanner(std::uint16_t first, std::uint16_t pixels_per_line, std::uint16_t lines, std::uint32_t fourth,
                       std::uint32_t fifth, double* table) override;
    int SetFlimScannerEx(std::uint16_t first, std::uint16_t pixels_per_line, std::uint16_t lines,
                         std::uint32_t fourth, std::uint32_t fifth, double* table, std::uint32_t flags) override;
    zt_flimTriggersCounters getFlimCounters() const override;
    int ConfigureStartPeriod(std::uint32_t* period, std::uint32_t* modulo) override;
    int GetModulo(std::uint32_t* modulo) override;
    int GetAutoStartPeriod(std::uint32_t* period, std::uint32_t* modulo) override;
    int GetAutoTagPeriod(std::uint32_t* period) override;

    std::shared_ptr<CFPGA> m_fpga;
    std::unique_ptr<iGpx> m_gpx;
    std::shared_ptr<CI2C> i2c_;
    I2CSettings i2c_settings;
    iGpx::TMODE tmode = iGpx::TMODE_TDC;
    bool master_rst_zero_request = false;   // guarded by the shared block's master-reset mutex
    mt2::EndingMutex master_rst_mutex_own;   // used when no shared block is bound
    // True while a measurement runs; bound by the measurement control. Unbound: idle.
    std::function<bool()> measuring;
    // For a setting that replaces what the decoding thread reads without a lock: returns once
    // no measurement runs and the decoding thread has decoded every word it was given (it waits
    // for more), so the change reaches only the next measurement. Raises error::NotReady (-11)
    // while a measurement runs, on the decoding thread itself (a callback), or when the decoding
    // has not caught up within two seconds. Any application thread.
    void WaitForDecodingIdle();

    // ---- end area: GPX, TDC initialisation, I2C, settings, FLIM ----



    // ---- area: decoding thread ----
    // Body of "dp_thread"; the argument is the device core. Selects and runs a pipeline,
    // returns null once its input is closed.
    static void* DataProcessingThread_s(void* device);
    // "data processing zero", the built-in decoding loop.
    void DataProcessingThread();
    // The 2D detector loop (dpType 2 on 2DDLD, 8SDLD, 4QDLD): the built-in loop without
    // channel files, RAM blocks and legacy event words; every hit is also a TDC event.
    void DataProcessingThread_2DDLD();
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
    // The pipeline "dp_thread" runs, set as it chooses one (before it reports the start).
    std::atomic<dp::Pipeline> decoding_pipeline{dp::Pipeline::kNone};
    // The decoding as it takes the device's settings now: its start configures its loops from
    // it (sub-device mask, new signs, word width), and the simulated board reads its recording
    // by it at every start.
    dp::DecodingDescription decoding_description() const;

    // The dedicated loops over the same links: camera frames (the camera is dp_links.cmos,
    // or a camera without sensor) and counter devices with their word protocol.
    void DataProcessingThread_SRM();
    void DataProcessingThread_Counter1(int protocol);
    // High-resolution 2D detectors, for 64-bit (unsigned long long) or 32-bit (unsigned int)
    // stream words.
    template <class W>
    void DataProcessingThread_2DDLDHR();

    // ---- end area: decoding thread ----



    // ---- area: configurable pipeline ----
    // The sign table and the data-sign acceptor of the configurable pipeline, built from the
    // device type, the new-signs flag, the stream-word layout and the sd format. `caps` are
    // the firmware's capabilities, which may supply the sign names and give the sd type.
    // Throws dp::InitError or error::NotImplemented when the stream cannot be decoded.
    dp::ControlSignAcceptorTable dp1_build_control_sign_acceptor(Fpga_::iCapabilities const& caps);
    template <class T>
    std::unique_ptr<dp::iDataSignAcceptor<T>> dp1_build_data_sign_acceptor(Fpga_::iCapabilities const& caps);
    // The processing chain from the records, the reference-channel keys and the bulk-file
    // settings; throws the builder's refusals.
    std::unique_ptr<dp::iDataElementAcceptor> dp1_build_element_acceptor(Fpga_::iCapabilities const& caps,
                                                                         dp::DataElementAcceptor** sink = nullptr);
    // The bulk-file saver's parameter: a file only with a debug level, "control:SaveBulk" and
    // no simulation; error::NotImplemented for a stream neither 32 nor 64 bits wide.
    std::unique_ptr<dp::bulk_file::iParam> dp1_bulk_file_param(Fpga_::iCapabilities const& caps);
    // "data processing one", the configurable pipeline, for T-wide stream words: builds the
    // pipeline, reports pipeline 1 and decodes until the input closes. Throws dp::InitError
    // (the thread entry falls back) or the builder's errors before it reports.
    template <class T>
    void dp1();

    // The firmware's capabilities, bound by the constructor once they are read; without them
    // the configurable pipeline refuses to start.
    const Fpga_::iCapabilities* dp1_capabilities = nullptr;
    dp::LinkedEom dp1_eom{dp_links.eom};  // the control thread's end of measurement, as the sink takes it

    // ---- end area: configurable pipeline ----



    // ---- area: camera hooks ----
    // The sensor drivers the camera selection builds; tests put recording cameras in their place.
    struct CameraFactory {
        using Make = std::function<std::shared_ptr<cam::ICMOS>(std::shared_ptr<CFPGA>&, IConfiguration&)>;
        Make imx174;
        Make imx426;  // also serves IMX421 sensors
        static CameraFactory drivers();
    };
    // The camera for the configured sensor type (DevParams::cmos_type) on the sensor the
    // firmware reports: null for no sensor; a mismatch, and a VITA1300, for which no driver
    // exists, raise error::NotSupported (-9001).
    static std::shared_ptr<cam::ICMOS> select_cmos(int cmos_type, const Fpga_::iCapabilities& caps,
                                                   std::shared_ptr<CFPGA>& fpga, IConfiguration& configuration,
                                                   const CameraFactory& make);
    // The configured sensor settings, in the order the drivers expect them; their statuses
    // are not used.
    static void write_initial_cmos_params(cam::ICMOS& camera, IConfiguration& configuration);
    // Camera selection and initial settings on a real board; runs once, on the initialising
    // thread, after the capabilities exist.
    void ctor_cmos(IConfiguration& configuration);
    // Smoothers 1, 2 and 3 from bit planes 0, 7 and 1 of the mask's cells.
    static void applyConvolutionMask(cam::ICMOS* camera, const unsigned char mask[8][8], unsigned shift);
    // iCmosBlobConfig, on the application's thread; no lock of the device core is taken.
    void configCmos(const zt_CmosSmootherParameters& params) override;
    void configBlob(const zt_BlobParameters& params) override;
    void configExposure(unsigned exposure_us, unsigned frames) override;
    // ---- end area: camera hooks ----

    // ---- area: configuration reload at measurement start ----
    // At a non-zero debug level StartExposure reloads the configuration and then re-applies
    // its keys (reapply_configuration, below in the measurement area): the level selects how
    // many. At level -1 this rewrites register 1 of each GPX chip that has an R_Adj value.
    void reload_gpx_register1();
    // ---- end area: configuration reload at measurement start ----



    // ---- area: construction, threads, measurement control ----
    // Builds and starts the device: the records from the configuration, the simulation or
    // the board behind `open_board` (default: CFPGA::create), the hardware set-up, the reader
    // pipe and the four threads; then waits for the decoding thread's pipeline report. A
    // failing step raises its error after the threads already started are stopped and joined
    // and everything built is released. Runs on the initialising thread.
    CDLD(IConfiguration& configuration, DLDCommonData& common, iDLDStateControl& state, iProcessorDataOutput& output,
         int subdevice, const BoardOpener& open_board = {});
    // Stops and joins the threads (control, callback, reader, decoding), then releases
    // everything; also after a lost board.
    ~CDLD() override;

    // Measurement control, on the caller's thread.
    int StartExposure(int ms) override;
    int InterruptExposure() override;
    int GetStatus() override;
    int SetCompleteCallback(void* priv, void (*cb)(void*, int)) override;
    int SetIterations(unsigned short n) override;
    // The board's callback: code 4 is a hardware end-of-exposure notice; other codes are ignored.
    static void default_fpga_cbf(void* device, int code);
    statistics_t* tdc_statistics() const override;
    cam::ICMOS* get_cmos() override { return cmos.get(); }
    void setBlob(const std::string& name) override;
    std::string getBlob() override;
    // The board is gone (reader thread): the facade switches to its placeholder, the decoding
    // input closes, the pipes fail, the callback gets -90.
    void accept_fpga_error(int code) override;

    // The decoding input while the board is gone or the device is torn down.
    class NotInitializedPipe final : public IBytesProducer {
    public:
        size_t get_load() override { return 0; }
        int64_t read(unsigned char*, size_t, uint32_t) override { return -10; }
    };

    // Turns the first full legacy buffer of a measurement into a buffer-full interrupt and
    // ignores the rest until the next start re-arms it. signalize runs on the decoding thread
    // and never waits; rearm on the thread that starts a measurement.
    class BufferFullSignalizer {
    public:
        class iState {
        public:
            virtual ~iState() = default;
            virtual void signalize(BufferFullSignalizer& s) = 0;
        };
        class StateAction final : public iState {
        public:
            explicit StateAction(iControlRunningIdle& control) : control_(control) {}
            void signalize(BufferFullSignalizer& s) override;

        private:
            iControlRunningIdle& control_;
        };
        class StateIgnore final : public iState {
        public:
            void signalize(BufferFullSignalizer&) override {}
        };

        explicit BufferFullSignalizer(iControlRunningIdle& control) : action_(control) {}
        void signalize() { current_.load()->signalize(*this); }
        void rearm() { current_.store(&action_); }
        void set_state(iState& s) { current_.store(&s); }
        StateIgnore& ignore_state() { return ignore_; }

    private:
        StateAction action_;
        StateIgnore ignore_;
        std::atomic<iState*> current_{&action_};
    };

    iDLDStateControl* state_control = nullptr;           // the facade; unset on a bare device core
    std::unique_ptr<Fpga_::Capabilities> capabilities;
    std::shared_ptr<cam::ICMOS> cmos;                     // null: no camera
    std::unique_ptr<iTransformation> transformation;
    std::unique_ptr<dp0::ToT_CorrectionTable> tot_table;
    std::unique_ptr<Pipe3> reader_pipe;                   // kept until teardown, also after a loss
    NotInitializedPipe closed_source;
    std::shared_ptr<FpgaReader> reader;
    CbfThread cbf_thread;
    std::unique_ptr<ControlThread> control;
    std::unique_ptr<BufferFullSignalizer> buffer_full;
    mt::ThreadHandle dp_thread;
    std::atomic<bool> connection_lost{false};
    std::uint32_t scanner_fifth = 1;                      // fifth argument of the last scanner call

private:
    void construct(iProcessorDataOutput& output, DLDCommonData& common, int subdevice, const BoardOpener& open_board);
    void build_simulation();
    void build_board(const BoardOpener& open_board);
    // A simulated board learns how the running decoding reads its recording, from the
    // decoding's description as it is now: at construction and at every start (it reads again
    // only where the reading or the file changed).
    void learn_recording_reading();
    int pipeline_device_type_ = 0;   // the device type the decoding was built for
    void program_i2c();
    void bind_decoding_links(iProcessorDataOutput& output, DLDCommonData& common, int subdevice);
    // Terminates and joins whichever of the four threads are running, in teardown order.
    void stop_threads();
    // Called by the reader just before the GPX chips start reading.
    void reader_start_hook();
    // The camera's share of a measurement start; answers the exposure time to run.
    int camera_start(int ms);
    void reapply_configuration();

    // Held through a whole start: the idle check, the re-applied configuration and the start
    // request are one step, so a second start finds the first one taken and touches nothing.
    mt2::EndingMutex start_mutex_;
    // The completion callback; read by the callback thread, set by the application.
    mt2::EndingMutex complete_cb_mutex_;
    void* complete_cb_priv_ = nullptr;
    void (*complete_cb_)(void*, int) = &defaultCBF;
    // The channel shifts and the chips' corrections as one block: a read-back on another
    // thread never answers part old, part new values.
    mutable mt2::EndingMutex corrections_mutex_;

public:
    // ---- end area: construction, threads, measurement control ----



    // ---- area: external access library ----
    // Construction step: lends the I2C bus and the settings views to the external library
    // when one is present; without one the device works on, logging that.
    void activate_external_access();
    // Teardown: deactivates the library first, then drops the adapter and the queued commands.
    void release_external_access();
    // At a start: the settings the library queued since the last one, in their order.
    void run_external_commands() { ext_commands.run(); }

    ExtCommandList ext_commands;
    ExtLibViews ext_views{tdc_params, ext_commands};
    std::unique_ptr<IICAdapterForExternal> ext_i2c_adapter;  // exists with the I2C master
    std::unique_ptr<iExtLibAccessLoader> ext_loader;          // null without the library

    // ---- end area: external access library ----
};
