#pragma once
// Parameter records of the device core. CDLD holds one of each by value; the hardware
// set-up and the decoding threads read them by reference. CDLD::ReadConfiguration fills
// them from the typed configuration view; the format, settings and FLIM code of the
// device core keep them up to date afterwards.

#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "ztTDC.h"

// The settings an application may change while a measurement runs (binning, region of
// interest, modulo) are stored whole by the device core; the decoding thread takes them with
// this at an exposure begin, so it sees the old value or the new one.
template <class T>
inline T read_published(const T& field) noexcept {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
// Its counterpart for a writer whose field a read-back on another thread may be reading.
template <class T>
inline void store_published(T& field, T value) noexcept {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

class IConfiguration;
namespace config {
class iIniFileStaticTypedConfig;
}

// Field order of the precomputed mask block of a word layout.
enum FormatField : int {
    FF_CHANNEL = 0,
    FF_TIME_DATA,
    FF_TIME_TAG,
    FF_START_COUNTER,
    FF_SIGN_COUNTER,
    FF_DIF1,
    FF_DIF2,
    FF_SUM,
    FF_COUNT
};

struct TdcParams {
    std::int32_t gpx_mode = 1;              // 0 I, 1 R, 2 G, 3 M
    std::uint16_t gpx_mode_flags = 0;       // bit 1 ext trigger, bit 2 measurement-to-start sync
    bool m_mode = false;
    bool resolution_adjust = false;
    bool ttl_inputs = false;
    bool chrono_stack = false;
    std::int32_t chrono_depth = 0;          // 0 unless the reference measurement is active
    bool external_gpx_start = false;
    std::vector<std::uint8_t> channel_masks; // one byte per GPX chip
    bool data_flow_off = false;
    bool start_falling_edge = false;
    std::int32_t gpx_count = 0;
    std::uint32_t channel_count = 0;        // 8 per chip in I mode, 2 otherwise, at least 16
    std::uint32_t stop_rising_edge_mask = 0;
    std::uint32_t stop_falling_edge_mask = 0;
    std::uint32_t subdev_to_channel_stride = 0;
    std::uint32_t gpx_registers[64][16] = {};
    std::vector<std::int32_t> channel_shifts; // one per channel, size channel_count
    std::int32_t common_shift = 0;
    std::uint16_t rw_values[8] = {};        // RDN1 start/stop, RDN2, WRN1, WRN2
    std::int32_t simul_start_count = 0;
    std::int32_t simul_start_period = 18;
    std::int32_t simul_start_delay = 2;
    std::int32_t simul_train_count = 0;
    std::int32_t simul_train_period = 48000;
    std::uint32_t simul_start_mask = 0xFFFFFFFFu;
    std::uint16_t tdc_flags = 0x10;
    std::int32_t separation_number = 10000;
    std::uint16_t separation_timer = 100;
    std::int32_t start_period = 77760;      // in bins
    std::int32_t auto_start_period = 0;
    std::int32_t configured_start_period = 0;
    std::int32_t bins_per_256_ref_clocks = 0;
    std::int32_t start_timer = 512;
    std::int32_t ref_clock_divider = 7;
    std::int32_t hs_div = 180;
    std::int32_t m_set = 0;
    std::int32_t m_channel_mask = 0;
    std::int32_t alu_timeout = -1;
    std::int32_t rst_timeout = -1;
    std::int32_t start_offset1 = 1242;
    bool ref_measurement = false;
    std::int32_t ref_channel[16] = {};      // -1: no reference for this entry
    std::int32_t rd_format = 0;
    std::int32_t start_stop_rule = 0;
    bool new_signs = false;
    std::int32_t time_tag = 0;
    std::uint32_t exposure_end_sign = 0xFFFFFFFFu; // 0xFFFFFFF0 with new signs
    std::int32_t n_bytes = 0;
    std::int32_t index_ch_pos = 0;
    std::int32_t soft_binning_shift = 0;
    std::int32_t start_divider = 0;
    std::int32_t modulo = 0;                // effective time modulo
    std::int32_t auto_start_period_aux = 0;
    std::int32_t configured_modulo = 0;
    std::uint8_t dld_word_bits = 0;
    zt_tdc_format stream_format = {};       // words as the FPGA sends them
    zt_tdc_format output_format = {};       // event words handed to the user; flow flags set here
    // Masks of the field lengths, indexed by FormatField: 2^length - 1.
    std::uint64_t stream_mask64[FF_COUNT] = {};
    std::uint32_t stream_mask32[FF_COUNT] = {};
    std::uint64_t output_mask64[FF_COUNT] = {};
    std::uint32_t output_mask32[FF_COUNT] = {};
    std::int32_t r_adj[8] = {};

    // Kept beside the records above: set by the settings and format code, read by the decoding.
    bool pulse_id_to_stream = false;
    std::int32_t pulse_id_latency = -1;
    std::int32_t sort_window = 0;           // look-ahead of the time sorting, in words
    std::uint8_t extended_sum_width = 0;    // sum bits of 32-bit DLD words in extended time range
};

struct DldParams {
    struct Aperture {
        std::int32_t dif1_min = -4096;
        std::int32_t dif1_max = 4095;
        std::int32_t dif2_min = -4096;
        std::int32_t dif2_max = 4095;
        std::int32_t sum_dif_min = -256;
        std::int32_t sum_dif_max = 255;
        std::int32_t timeout = 0;

        // Reads prefix + "TimeDif1Min" ... "SumDifMax", "Timeout". With update, a key that is
        // missing leaves its field alone; without, it gives the constructed default.
        void from_config(IConfiguration& cfg, const char* prefix, bool update);
    };

    zt3du_t size = {};
    zt3du_t bin = {};                       // binning, as base-2 shifts unless HardwareBinningOld
    roi_t roi = {};
    std::int32_t iFormat = 0;               // negative: raw data mode
    std::int32_t qmask = 0;
    zt3d_t formatFieldLength = {};
    zt3du_t formatMask = {};
    zt3d_t formatOffset1 = {};
    zt3d_t formatOffset2 = {};
    zt3d_t formatSplitter = {};
    std::uint32_t uiModulo = 0;
    std::uint32_t hw_modulo = 0;
    std::int32_t iTimeOffset = 0;
    Aperture aperture[16];
    std::int32_t shift_x = 0;
    std::int32_t shift_y = 0;
    std::int32_t offset_x = 0;              // -(aperture[0].dif1_min * stretch_x), truncated
    std::int32_t offset_y = 0;              // -(aperture[0].dif2_min * stretch_y), truncated
    std::uint64_t rawdata_mode_startctr_tolerance = 0;
    double stretch_x = 0.0;
    double stretch_y = 0.0;
    double r_offset_x = 0.0;
    double r_offset_y = 0.0;
    double r_min = 0.0;
    double r_factor = 0.0;
    std::int32_t r_strength = 0;
    double rotation_phi = 0.0;
    double stretch_boost = 0.0;
    double stretch_boost_asy = 0.0;
    double stretch_xo_0 = 0.0;
    double offset_xo_0 = 0.0;
    double stretch_xu_0 = 0.0;
    double offset_xu_0 = 0.0;
    double stretch_yl_0 = 0.0;
    double offset_yl_0 = 0.0;
    double stretch_yr_0 = 0.0;
    double offset_yr_0 = 0.0;
    double stretch_xo_45 = 0.0;
    double offset_xo_45 = 0.0;
    double stretch_xu_45 = 0.0;
    double offset_xu_45 = 0.0;
    double stretch_yl_45 = 0.0;
    double offset_yl_45 = 0.0;
    double stretch_yr_45 = 0.0;
    double offset_yr_45 = 0.0;
    double smear = 0.0;
    double r_cut = 0.0;
    zt3d_t roiZeroOffset = {};
    bool FirstBinThenRoi = false;
    bool quad_detector = false;
    bool rawdata_mode_falling_edge_workaround = false;
    double pix_size_x = 0.0;
    double pix_size_y = 0.0;
    std::int32_t det_size_x = 0;
    std::int32_t det_size_y = 0;
    std::int32_t det_size_t = 0;

    void reset();
};

std::ostream& operator<<(std::ostream& os, DldParams const& p);

// Device type numbers of DevParams::device_type.
enum DeviceTypeNumber : std::int32_t {
    DEVTYPE_TDC = 0,
    DEVTYPE_1DDLD = 1,
    DEVTYPE_2DDLD = 2,
    DEVTYPE_3DDLD = 3,
    DEVTYPE_FLIM = 4,
    DEVTYPE_DCA = 5,
    DEVTYPE_SRM = 6,
    DEVTYPE_8SDLD = 7,
    DEVTYPE_4QDLD = 8,
    DEVTYPE_COUNTER1 = 9,
    DEVTYPE_2DDLDHR = 10,
};

struct DevParams {
    std::int32_t device_count = 0;
    std::int32_t device_type = 0;           // DeviceTypeNumber
    std::int32_t cmos_type = 0;             // 0 none, 1 VITA1300, 2 IMX174, 3 IMX426, 4 IMX421
    bool cam_adc_enabled = false;
    bool cam_blob_finder_enabled = false;
    bool cam_upscaling_enabled = false;
    bool cam_convolution_mask = false;
    std::int32_t counter1_protocol = 0;
    std::int32_t device_class = 1;          // device:dev_class, read by the decoding loops
};

struct BurstParams {
    std::int32_t value = 0;
    std::int32_t shift = 0;
    std::int32_t max_period = 500;
};

struct FlimParams {
    std::uint16_t scanner_arg0 = 0;         // first argument of the scanner call
    std::uint16_t pixels_per_line = 0;
    std::uint16_t lines_per_frame = 0;
    std::uint32_t scanner_arg3 = 0;         // fourth and fifth arguments of the scanner call
    std::uint32_t scanner_arg4 = 0;
    std::int32_t pixel_trigger_mode = 0;    // in effect
    std::int32_t configured_pixel_trigger_mode = 0;
    std::uint16_t trigger_flags = 0;        // 0x10 frame, 0x20 line, 0x40 pixel rising edge
    bool xy_swap = false;
    bool both_way_scan = false;
    bool table_from_data_flow = false;      // modes 2 to 4
    bool apply_table = false;               // modes 5 and 6
    std::uint32_t last_pixel = 0;           // pixels per line - 1
    std::unique_ptr<std::uint32_t[]> pixel_times;
    std::unique_ptr<double[]> pixel_factors;
    const double* table_arg = nullptr;
};

// Pixel trigger flag bits of FlimParams::trigger_flags.
enum : std::uint16_t {
    FLIM_FRAME_RISING = 0x10,
    FLIM_LINE_RISING = 0x20,
    FLIM_PIXEL_RISING = 0x40,
};

// Role of a TDC channel for the quadruple processors: 0 X1, 1 X2, 2 Y1, 3 Y2, 5 none.
constexpr std::int32_t CHANNEL_ROLE_NONE = 5;
using ChannelRoleTable = std::array<std::int32_t, 256>;

// Settings of the device object that the configuration reading fills beside the records.
struct DeviceSettings {
    std::int32_t debug_level = 0;
    std::string serial;
    std::uint16_t iterations = 1;
    bool keep_open = false;
    bool simulation = false;
    bool save_bulk = false;                 // set by the configuration, never cleared by it
    std::int32_t multihit_depth = 2;        // at most 5; the decoding writes 0 to switch it off
    std::int32_t subdevice_mask = 0;
    std::int32_t time_bin_corr = 0;
    std::string data_file_name;             // simulation data file in simulation, else firmware
    std::string bulk_file_name;
    bool extended_time_range = false;
    std::int32_t dca_max_delay = 0;
    std::int32_t dca_single_delay = 0;
    ChannelRoleTable channel_roles{};       // role of each TDC channel in a quadruple
};

// Where the configuration reading writes.
struct ParamRecords {
    TdcParams& tdc;
    DldParams& dld;
    DevParams& dev;
    BurstParams& burst;
    FlimParams& flim;
    DeviceSettings& settings;
};

// Fills the records from the typed view; cfg is read for the few keys the view does not hold.
// Returns 0; throws error::Parameter (-7) or error::BinningSet (-41) on a refused setting.
int ReadConfiguration(const config::iIniFileStaticTypedConfig& C, IConfiguration& cfg, ParamRecords const& out);

// Base-2 shift of a binning value; throws BinningNotPowerOfTwo when b is not a power of two
// within 0.1 (b <= 0 included).
struct BinningNotPowerOfTwo {};
int binning_to_shift(int b);
