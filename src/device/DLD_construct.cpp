// Device core: construction from the configuration in its fixed step order, the reader's
// start hook, and the teardown, which the roll-back of a failed construction shares.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "api/Exception.h"
#include "api/Log.h"
#include "api/SetupMistake.h"
#include "cam/NoCmos.h"
#include "common/SysUtil.h"
#include "config/EepromConfig.h"
#include "config/IConfiguration.h"
#include "config/TypedConfig.h"
#include "device/DLD.h"
#include "device/DLDCommonData.h"
#include "device/GPX_Dummy.h"
#include "udps/iProcessorDataOutput.h"

namespace {

// The fallback serves two cases: the key is absent from the configuration, or it holds zero or a
// negative number.
constexpr int kDefaultReaderPipeSize = 134217728;  // 128 MiB

// Capabilities answers by calling one of the accept methods, and this visitor turns the call into
// a flag. build_board reads it to pick the chip class; if neither method were called, the 16-bit
// class would be used.
struct RegSizeReader final : Fpga_::iRegSizeAcceptor {
    bool wide = false;
    void acceptRS16() override { wide = false; }
    void acceptRS32() override { wide = true; }
};

// The flag starts true and acceptNOIIC clears it, so a board counts as having I2C unless it
// reports having none.
struct I2cKindReader final : Fpga_::iIICTypeAcceptor {
    bool present = true;
    void acceptNOIIC() override { present = false; }
    void acceptIIC0() override {}
};

// A file of the other width would be replayed word by word into a stream of this width: the
// decoder would find no event in it and the measurement would end with 0 hits.
void refuse_word_file_of_another_width(const CFPGA& fpga, const TdcParams& tdc) {
    // The cast gives null for a real board, which has no data file, and the check then passes.
    const auto* file = dynamic_cast<const CGPX_Dummy::FpgaDummy*>(&fpga);
    const unsigned stream_bits = tdc.stream_format.total_bits_length;
    // Example: a 64-bit stream with a file of 8-digit tokens gives word_bits 32, which differs
    // from 64, so the file is refused. Stream widths other than 32 and 64 are not compared here.
    if (!file || (stream_bits != 32 && stream_bits != 64) || file->word_bits() == stream_bits) return;
    // The exception text is fixed, so the path and both widths go to the log before the throw.
    log_setup_mistake("The simulation data file %s holds %u-bit words (tokens of %u hexadecimal digits); "
                      "this device's stream has %u-bit words (tokens of %u digits)\n",
                      path_as_tried(file->path()).c_str(), file->word_bits(), file->word_bits() / 4, stream_bits,
                      stream_bits / 4);
    throw error::NoSimFile("src/DLD[190]: simulation data file of another word width than the stream");
}

}  // namespace

void defaultCBF(void*, int) {}

// C++ does not run the destructor of an object whose constructor threw, so the handler stops the
// threads and releases the parts itself. It can be entered after any step of construct, hence with
// some members still empty.
CDLD::CDLD(IConfiguration& cfg, DLDCommonData& common, iDLDStateControl& state, iProcessorDataOutput& output,
           int subdevice, const BoardOpener& open_board)
    : configuration(cfg), state_control(&state) {
    try {
        construct(output, common, subdevice, open_board);
    } catch (...) {
        // The threads come first, because they work on the pipe, the chips and the tables released
        // below.
        stop_threads();
        release_external_access();
        // What was built goes in the reverse order of its building.
        buffer_full.reset();
        control.reset();
        reader.reset();
        reader_pipe.reset();
        i2c_.reset();
        tot_table.reset();
        transformation.reset();
        cmos.reset();
        capabilities.reset();
        if (settings.simulation) {
            m_fpga.reset();  // the simulated FPGA refers to the simulated chips
            m_gpx.reset();
        } else {
            // On a board the chips were built from m_fpga, so the order is the opposite of the
            // simulated case.
            m_gpx.reset();
            m_fpga.reset();
        }
        throw;
    }
}

// Each stage uses what earlier ones left behind: settings choose the builder, the builder supplies
// chips and capabilities, these fix the stream format, and the format shapes the transformation
// and the chip mode. The decoding thread starts near the end, once the objects its links reach
// exist. An exception from any step leads to the roll-back in the constructor.
void CDLD::construct(iProcessorDataOutput& output, DLDCommonData& common, int subdevice,
                     const BoardOpener& open_board) {
    // Read ahead of the rest because build_board passes it to the opener or to CFPGA::create.
    dev_params.device_class = configuration.get_int("device:dev_class", 1);
    bind_decoding_links(output, common, subdevice);
    // The index was converted from a signed subdevice, so -1 becomes 4294967295 and fails this
    // bound as well, instead of indexing outside the array.
    if (dp_links.index < DLDCommonData::kMaxDeviceCores) common.eom_done[dp_links.index].store(true);
    // The typed view lives until construction ends.
    const std::unique_ptr<config::iIniFileStaticTypedConfig> view(config::iIniFileStaticTypedConfig::create(configuration));
    ReadConfiguration(*view);
    readI2CConfiguration(configuration, *view);
    if (settings.simulation)
        build_simulation();
    else
        build_board(open_board);
    // Both builders create the capabilities dereferenced here, so this cannot move above the
    // branch.
    DefineFormat(*capabilities, tdc_params, dev_params, dld_params, settings.debug_level);
    {
        I2cKindReader kind;
        capabilities->i2c(kind);
        if (!kind.present && i2c_settings.present)
            log<Log1::Info>("src/DLD[251]: Configuration requests i2c but no device found\n");
    }
    CheckStreamWidth(*capabilities, tdc_params);
    if (settings.simulation) refuse_word_file_of_another_width(*m_fpga, tdc_params);
    // Keeps the type the device was built with; SetFlimScannerEx can later change
    // dev_params.device_type to FLIM.
    pipeline_device_type_ = dev_params.device_type;
    // A time length of 0 means the stream words carry no time, as with sum-and-difference
    // delay-line words.
    const bool dld_stream = tdc_params.stream_format.time_data_length == 0;
    transformation = TransformationFactory().create(dev_params, dld_params, configuration, dld_stream);
    tot_table = std::make_unique<dp0::ToT_CorrectionTable>("cal_tot.cfg");
    // Both are refreshed in place at a reload, so the decoding thread's pointers stay valid.
    dp_links.transformation = transformation.get();
    // The links hold plain pointers while the core keeps ownership, so the decoding thread must be
    // joined before these objects are released.
    dp_links.tot_table = tot_table.get();
    dp_links.cmos = cmos.get();
    dp1_capabilities = capabilities.get();
    if (!settings.simulation) {
        program_i2c();
        const std::uint16_t* rw = tdc_params.rw_values;
        SetGpxTiming(rw[0], rw[1], rw[2], rw[3], rw[4], rw[5], rw[6], rw[7]);
    }
    const TdcParams& t = tdc_params;
    SetStartSimulation(static_cast<std::uint32_t>(t.simul_start_count), static_cast<std::uint32_t>(t.simul_start_period),
                       static_cast<std::uint32_t>(t.simul_start_delay), static_cast<std::uint32_t>(t.simul_train_count),
                       static_cast<std::uint32_t>(t.simul_train_period), t.simul_start_mask);
    // A size of 0 or less would be rounded up from a huge unsigned value.
    int pipe_size = configuration.get_int("control:ReaderPipeSize", kDefaultReaderPipeSize);
    if (pipe_size <= 0) pipe_size = kDefaultReaderPipeSize;
    reader_pipe = std::make_unique<Pipe3>(static_cast<unsigned long>(pipe_size));
    dp_links.input.store(reader_pipe.get());
    // The reader gets references to the chips and the pipe, so both must outlive its thread.
    reader = std::make_shared<FpgaReader>(m_fpga, *m_gpx, *reader_pipe, [this](int) { reader_start_hook(); }, *this);
    reader->thread.start(*reader, "fpga_reader");
    m_gpx->SetMode(0, t.stream_format.total_bits_length, static_cast<std::uint32_t>(t.time_tag));
    if (t.external_gpx_start && t.start_divider != 0) {
        m_gpx->SetStartDivider(static_cast<std::uint32_t>(t.start_divider));
        // With an external start and a nonzero divider, construction on a real board takes at
        // least five seconds; a simulation skips the wait.
        if (!settings.simulation) sleep_ms(5000);
    }
    // In 32 bits, as the hardware counts.
    {
        const auto shift = static_cast<std::uint32_t>(t.ref_clock_divider);
        // Example: hs_div 2, ref_clock_divider 3 and gpx_mode 1 give 2 * 55296 = 110592, shifted
        // to 13824, times 3 = 41472. The shift drops its remainder before the multiplication, so
        // swapping the two steps can change the result: 55296 >> 12 is 13, and times 3 is 39, not
        // 40.
        std::uint32_t bins = static_cast<std::uint32_t>(t.hs_div) * 55296u;
        // Shifting a 32-bit value by 32 or more is undefined in C++, so such a divider yields 0
        // explicitly.
        bins = shift < 32 ? bins >> shift : 0;
        if (t.gpx_mode == 1)
            bins *= 3;
        else if (t.gpx_mode == 2)
            bins *= 2;
        tdc_params.bins_per_256_ref_clocks = static_cast<std::int32_t>(bins);
    }
    InitializeGPX();
    InitializeTDC();
    if (dev_params.device_type == DEVTYPE_COUNTER1) {
        dev_params.counter1_protocol = configuration.get_int("Counter1:Protocol", 0);
        Counter1SetProto(dev_params.counter1_protocol);
    }
    // The pointer and its argument are copied together under the lock, so they match, and the call
    // is made after unlocking. A callback may therefore take the same mutex without deadlock, but
    // one replaced at that moment can still be called once more.
    cbf_thread.set_cb([this](int reason) {
        void* priv;
        void (*cb)(void*, int);
        {
            std::lock_guard<std::mutex> g(complete_cb_mutex_);
            priv = complete_cb_priv_;
            cb = complete_cb_;
        }
        if (cb) cb(priv, reason);
    });
    cbf_thread.thread.start(cbf_thread, "cbf_thread");
    control = std::make_unique<ControlThread>(reader, cbf_thread);
    control->implementationSpecificInit();
    buffer_full = std::make_unique<BufferFullSignalizer>(*control);
    dp_thread.start(&CDLD::DataProcessingThread_s, this, "dp_thread");
    SetIterations(settings.iterations);
    activate_external_access();
    // The decoding thread reports the pipeline it runs; no time-out, since every path of the
    // thread reports.
    const int reported = dp_start.wait();
    // A decoding thread that reports another pipeline than the configured one makes construction
    // fail, and the roll-back then joins that thread.
    if (reported != configuration.get_int("control:dpType", 0))
        throw error::NotImplemented("src/DLD[471]: dp activation failure");
    learn_recording_reading();
}

// The lambdas capture this and look up control and buffer_full when called, which is why they can
// be bound before either exists.
void CDLD::bind_decoding_links(iProcessorDataOutput& output, DLDCommonData& common, int subdevice) {
    dp0::DecodingLinks& l = dp_links;
    l.output = &output;
    l.common = &common;
    l.index = static_cast<unsigned>(subdevice);
    // The control thread and the signaliser exist before the decoding thread starts.
    // On the decoding thread, which reads the input.
    l.eom = [this](const dp::EomReport& r) {
        // The closing is recorded before control learns of the end, and just for the last report
        // of a measurement.
        if (r.last) dp_links.reading.closed(r.measurement);
        control->eom(r);
    };
    l.check_master_rst_zero_request = [this](void* counters, std::size_t bytes) {
        _CheckMasterRstCtrZeroRequest(static_cast<std::uint32_t*>(counters), bytes);
    };
    l.enable_stop_inputs = [this](bool enable) { EnableStopInputs(enable); };
    l.signal_buffer_full = [this] { buffer_full->signalize(); };
    l.interrupt_buffer_full = [this] { control->interrupt_nowait(iControlRunningIdle::InterruptedByUser); };
    // WaitForDecodingIdle may ask during construction, when control is still null; the answer is
    // then false.
    measuring = [this] { return control && control->is_running(); };
}

void CDLD::build_simulation() {
    if (settings.debug_level != 0) log_asked("Simulation File: %s\n", settings.data_file_name.c_str());
    auto chips = std::make_unique<CGPX_Dummy>(static_cast<int>(dp_links.index), settings.serial);
    // The simulated board needs the concrete chip type, which m_gpx no longer shows. The reference
    // stays valid after the move because only ownership changes hands.
    CGPX_Dummy& dummy = *chips;
    m_gpx = std::move(chips);
    auto board = std::make_shared<CGPX_Dummy::FpgaDummy>(dummy, settings.data_file_name);
    m_fpga = std::move(board);
    m_fpga->ResetFPGA();
    capabilities = std::make_unique<Fpga_::Capabilities>(configuration, *m_fpga);
    // Every simulated device has the stand-in camera, whatever sensor its configuration names.
    cmos = std::make_shared<cam::NoCmos>(configuration);
    cmos->SetBlobFinder(static_cast<unsigned>(configuration.get_int("CMOS:BlobDifMinTop", 0)),
                        static_cast<unsigned>(configuration.get_int("CMOS:BlobDifMinBottom", 0)));
}

void CDLD::build_board(const BoardOpener& open_board) {
    if (open_board)
        m_fpga = open_board(dev_params.device_class, settings.serial, settings.data_file_name);
    else
        m_fpga = CFPGA::create(dev_params.device_class, settings.serial.c_str(), settings.data_file_name.c_str());
    // Covers both a missing object and one that exists but failed to initialise.
    if (!m_fpga || !m_fpga->initialized) throw error::FpgaInit("src/DLD[184]: Could not initialize CFPGA object");
    // The EEPROM record wins at debug levels of 0 and below, the ini file above; the
    // overrides stay above both.
    if (configuration.get_bool("device:eeprom_conf", false)) {
        std::shared_ptr<IConfiguration> eeprom = get_eeprom_config(m_fpga);
        if (settings.debug_level > 0) {
            // The left operand's values win in both branches, so swapping the operands swaps the
            // precedence. ReadConfiguration ran before this merge; later reads in construct, such
            // as control:ReaderPipeSize, see the merged result.
            configuration += *eeprom;
        } else {
            *eeprom += configuration;
            configuration = *eeprom;
        }
    }
    m_fpga->ResetFPGA();
    capabilities = std::make_unique<Fpga_::Capabilities>(configuration, *m_fpga);
    RegSizeReader width;
    capabilities->fpga_reg_size(width);
    if (width.wide)
        m_gpx = std::make_unique<Gpx32Reg>(m_fpga, configuration);
    else
        m_gpx = std::make_unique<CGPX>(m_fpga, configuration);
    // These go into dev_params before construct hands it to DefineFormat.
    dev_params.cam_adc_enabled = capabilities->camera_adc_enabled();
    dev_params.cam_blob_finder_enabled = capabilities->camera_blob_finder_enabled();
    dev_params.cam_upscaling_enabled = capabilities->camera_upscaling_enabled();
    dev_params.cam_convolution_mask = capabilities->camera_convolution_mask();
    // A module that refuses the callback leaves the device without hardware notices.
    if (m_fpga->register_cbf(this, &CDLD::default_fpga_cbf, 0) != 0)
        log<Log1::Debug1>("FPGA callback not registered: no hardware end-of-exposure notices\n");
    ctor_cmos(configuration);
}

void CDLD::program_i2c() {
    const I2CSettings& s = i2c_settings;
    if (!s.present) return;
    i2c_ = std::make_shared<CI2C>(m_fpga);
    i2c_->InitializeI2C(s.clock_divider);
    if (s.divider_present) Set_I2C_Divider(s.divider_address, static_cast<unsigned>(s.divider_factor), false);
    if (s.start_stop_rule_present) {
        static const unsigned kRuleValues[3] = {160, 200, 230};
        const int rule = tdc_params.start_stop_rule;
        // Rule 1 writes 200, for example; a rule outside 0 to 2 leaves the part unwritten.
        if (rule >= 0 && rule <= 2) i2c_->SetDS1805(s.start_stop_rule_address, kRuleValues[rule]);
    }
    // The configured count is capped by the array size, so it cannot lead past the end.
    const std::size_t n = std::min<std::size_t>(s.resistor_count, s.resistors.size());
    for (std::size_t i = 0; i < n; ++i) {
        const twi_res_t& r = s.resistors[i];
        if (r.type == I2C_RT_DS3902) continue;
        // A negative value means leave this channel alone, while 0 is written. With value0 = 0 and
        // value1 = -1, just channel 0 is set.
        if (r.value0 >= 0) Set_I2C_Res(r.type, r.address, 0, static_cast<unsigned>(r.value0));
        if (r.value1 >= 0) Set_I2C_Res(r.type, r.address, 1, static_cast<unsigned>(r.value1));
    }
}

void CDLD::reader_start_hook() {
    if (dev_params.device_type == DEVTYPE_SRM) return;
    // Of several cores, the one with index 0 issues the external start.
    if (dp_links.index == 0) {
        StartGpxExtern(tdc_params.external_gpx_start);
    }
    const int chips = std::clamp(tdc_params.gpx_count, 0, 64);
    // Chips are 16 addresses apart, so register 4 of chip 2 is at 36; with at most 64 chips the
    // highest address is 1012, well within 16 bits. Bit 22 is set in the written value, not in the
    // stored one.
    for (int i = 0; i < chips; ++i)
        m_gpx->WriteRegister(static_cast<std::uint16_t>(16 * i + 4), tdc_params.gpx_registers[i][4] | 0x400000u);
}

// Serves both the destructor and a construction that broke off midway, so each part is tested
// before use. Control goes first, while the reader and the callback thread it was built on still
// exist.
void CDLD::stop_threads() {
    if (control) {
        control->terminate();
        control->implementationSpecificDeinit();
    }
    if (cbf_thread.thread.started()) {
        cbf_thread.terminate();
        cbf_thread.thread.join();
    }
    if (reader) {
        reader->terminate();
        // Joining here means the reader has stopped writing before the pipe is terminated below.
        reader->thread.join();
    }
    // The decoding thread ends on the -10 of its next read, whichever source it reads.
    if (reader_pipe) {
        // The source is switched before the pipe is terminated, so a decoding thread woken from
        // its wait finds the closed source at its next look.
        dp_links.input.store(&closed_source);
        reader_pipe->setTerminated();
    }
    // The pipe is created before this thread starts, so a started thread has been given its end
    // signal above.
    if (dp_thread.started()) {
        sleep_ms(1);
        dp_thread.join();
    }
}

// The threads must be joined first: the decoding thread holds plain pointers to the table and the
// transformation released next.
CDLD::~CDLD() {
    stop_threads();
    tot_table.reset();
    transformation.reset();
    release_external_access();
    // The signaliser refers to *control and therefore goes before it.
    buffer_full.reset();
    reader_pipe.reset();
    reader.reset();
    m_fpga.reset();
    capabilities.reset();
    control.reset();
    cmos.reset();
    m_gpx.reset();
    i2c_.reset();
}
