// FLIM scanner set-up and the start and tag periods of the device core over the FPGA register
// model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "device/DLD.h"
#include "api/Exception.h"
#include "support/capture.h"
#include "support/dld_fixture.h"
#include "support/child.h"

using fake::Access;
using fake::DldRig;
using U = std::vector<std::uint32_t>;

namespace {

// Runs in a fresh working directory, where "line_cor.txt" is looked for.
class InTempDir {
public:
    InTempDir() : cwd_(dir_.path()) {}
    void write(const std::string& text) { dir_.write("line_cor.txt", text); }

private:
    // Declared before cwd_, so the directory exists when the working directory changes to it, and
    // the old working directory is restored before the directory is removed.
    testcap::TempDir dir_;
    testcap::ScopedCwd cwd_;
};

// A TDC device whose stream words carry a 28-bit time, as a FLIM board's do.
struct TimeWordsRig : DldRig {
    // Without this a TDC device is refused by the scanner set-up with "No time data in the stream
    // words for FLIM", before the checks that these tests are after.
    TimeWordsRig() { dld->tdc_params.stream_format.time_data_length = 28; }
};

// Turns the outcome into one string: empty for success, otherwise code and message, such as "-11
// src/DLD[1760]: Not ready". Of the fixed arguments, 10 is the lines per frame. In flags, bit 0
// asks for scanning both ways and bit 1 for the x/y swap.
std::string scanner_error(CDLD& d, std::uint16_t ppl, double* table, std::uint32_t flags, std::uint32_t fifth = 2) {
    try {
        d.SetFlimScannerEx(1, ppl, 10, 0, fifth, table, flags);
    } catch (const Exception& e) {
        return std::to_string(e.code()) + " " + e.what();
    }
    return "";
}

}  // namespace

TEST(FlimScanner, ModesSetTriggerBitsAndKeepEdgeBits) {
    struct Row {
        int mode;
        std::uint16_t flags;
        bool data_flow;
        bool given;
        bool arrays;
    };
    // Modes 5 and 6 are missing because they need a correction file or a table and have tests of
    // their own. Modes 2 to 4 share trigger bits 5 and take their table from the data flow; mode 7
    // gets the arrays without that.
    const Row rows[] = {
        {0, 0x70, false, false, false}, {1, 0x71, false, false, false}, {2, 0x75, true, false, true},
        {3, 0x75, true, false, true},   {4, 0x75, true, false, true},   {7, 0x77, false, false, true},
    };
    for (const Row& r : rows) {
        TimeWordsRig rig;
        FlimParams& f = rig.dld->flim_params;
        f.configured_pixel_trigger_mode = r.mode;
        // All three low bits start set, so a mode has to clear bits as well as set them. For mode
        // 2, 0x77 keeps its 0x70 and gets 5 in the low bits, giving 0x75.
        f.trigger_flags = 0x77;
        EXPECT_EQ(scanner_error(*rig.dld, 4, nullptr, 0), "") << r.mode;
        EXPECT_EQ(f.trigger_flags, r.flags) << r.mode;
        EXPECT_EQ(f.table_from_data_flow, r.data_flow) << r.mode;
        EXPECT_EQ(f.apply_table, r.given) << r.mode;
        EXPECT_EQ(f.pixel_factors != nullptr, r.arrays) << r.mode;
        EXPECT_EQ(f.pixel_times != nullptr, r.arrays) << r.mode;
        // Compares the whole list of writes, so the flags must reach register 55 exactly once.
        EXPECT_EQ(rig.fpga->writes_to(55), (U{r.flags})) << r.mode;
    }
}

TEST(FlimScanner, StoresGeometryAndBecomesAFlimDevice) {
    TimeWordsRig rig;
    CDLD& d = *rig.dld;
    // Set beforehand so that the call has to clear it: the flags value 2 has bit 0 off.
    d.flim_params.both_way_scan = true;
    // 0x12345678 is split into 0x5678 for register 53 and 0x1234 for register 54. Of 0x10003 the
    // low 16 bits are 3, and 3 x 0x8000 = 0x18000, whose low 16 bits are 0x8000, the value in
    // register 52. The field scanner_arg4 keeps 0x10003 whole.
    d.SetFlimScannerEx(7, 640, 0x8000, 0x12345678, 0x10003, nullptr, 2);
    EXPECT_EQ(d.dev_params.device_type, DEVTYPE_FLIM);
    EXPECT_EQ(d.flim_params.pixels_per_line, 640);
    EXPECT_EQ(d.flim_params.lines_per_frame, 0x8000);
    EXPECT_EQ(d.flim_params.last_pixel, 639u);
    EXPECT_EQ(d.flim_params.scanner_arg4, 0x10003u);
    EXPECT_FALSE(d.flim_params.both_way_scan);
    EXPECT_TRUE(d.flim_params.xy_swap);
    // Third laser timer value: low 16 bits of (low 16 bits of the fifth) x lines.
    EXPECT_EQ(rig.fpga->writes(), (std::vector<Access>{fake::W(50, 7), fake::W(51, 640), fake::W(52, 0x8000),
                                                       fake::W(53, 0x5678), fake::W(54, 0x1234),
                                                       fake::W(55, 0)}));
    // The short form takes the flags from the current settings.
    rig.fpga->clear_log();
    // This form has no flags argument. The swap set by the call before stays on and both-way
    // scanning stays off, so a repeated set-up doesn't lose them.
    d.SetFlimScanner(1, 2, 3, 4, 5, nullptr);
    EXPECT_TRUE(d.flim_params.xy_swap);
    EXPECT_FALSE(d.flim_params.both_way_scan);
}

TEST(FlimScanner, GivenTableForcesModeSix) {
    TimeWordsRig rig;
    FlimParams& f = rig.dld->flim_params;
    // Mode 0 alone would allocate no arrays; passing a table overrides it for this call with mode
    // 6.
    f.configured_pixel_trigger_mode = 0;
    double table[3] = {1.5, 2.5, 3.5};
    EXPECT_EQ(scanner_error(*rig.dld, 3, table, 0), "");
    EXPECT_EQ(f.pixel_trigger_mode, 6);
    EXPECT_TRUE(f.apply_table);
    EXPECT_EQ(f.pixel_factors[0], 1.5);
    EXPECT_EQ(f.pixel_factors[2], 3.5);
    // One entry beyond the three given: the array is longer than the table, and its remainder is
    // zero.
    EXPECT_EQ(f.pixel_factors[3], 0.0);
}

// Scanning both ways needs a table of twice the pixels per line, the forward half first. The fifth
// argument, 3, is split into h = 1 and r = 2, which weight the two directions.
TEST(FlimScanner, GivenTableBothWays) {
    TimeWordsRig rig;
    FlimParams& f = rig.dld->flim_params;
    double u[4] = {1, 2, 10, 20};  // forward 1, 2; backward 10, 20
    EXPECT_EQ(scanner_error(*rig.dld, 2, u, 1, 3), "");  // h = 1, r = 2
    // An entry mixes itself, weighted by r, with the same index of the other half, weighted by h.
    // The results are 4, 8, 7 and 14.
    EXPECT_DOUBLE_EQ(f.pixel_factors[0], (10 * 1 + 1 * 2) / 3.0);
    EXPECT_DOUBLE_EQ(f.pixel_factors[1], (20 * 1 + 2 * 2) / 3.0);
    EXPECT_DOUBLE_EQ(f.pixel_factors[2], (1 * 1 + 10 * 2) / 3.0);
    EXPECT_DOUBLE_EQ(f.pixel_factors[3], (2 * 1 + 20 * 2) / 3.0);
}

TEST(FlimScanner, UserTableModeWithoutTableIsRefused) {
    TimeWordsRig rig;
    rig.dld->flim_params.configured_pixel_trigger_mode = 6;
    EXPECT_EQ(scanner_error(*rig.dld, 4, nullptr, 0), "-80 src/DLD[1868]: No pixel table given");
    // Refused before the first register write, so the board keeps its earlier scanner settings.
    EXPECT_TRUE(rig.fpga->writes().empty());
}

TEST(FlimScanner, LineCorrectionFile) {
    InTempDir dir;
    struct Row {
        const char* file;  // null: no file
        std::uint32_t flags;
        const char* error;
    };
    // The file needs one number per pixel, twice that when scanning both ways. With 2 pixels, two
    // numbers do for flags 0 but are too few for flags 1, and text that isn't a number gives the
    // same error.
    const Row rows[] = {
        {nullptr, 0, "-81 src/DLD[1799]: Could not find correction file"},
        {"1.0\n2.0\n", 0, ""},
        {"1.0\n2.0\n", 1, "-81 src/DLD[1812]: Wrong correction file"},
        {"1.0\nx\n", 0, "-81 src/DLD[1812]: Wrong correction file"},
        {"1.0\n2.0\n4.0\n8.0\n", 1, ""},
    };
    for (const Row& r : rows) {
        // Clears what the row before left behind, so the row without a file really finds none.
        std::remove("line_cor.txt");
        if (r.file) dir.write(r.file);
        TimeWordsRig rig;
        rig.dld->flim_params.configured_pixel_trigger_mode = 5;
        EXPECT_EQ(scanner_error(*rig.dld, 2, nullptr, r.flags, 3), r.error) << (r.file ? r.file : "none");
        if (*r.error) {
            // A bad or missing file is found before any register is written.
            EXPECT_TRUE(rig.fpga->writes().empty());
            continue;
        }
        const double* D = rig.dld->flim_params.pixel_factors.get();
        if (r.flags == 0) {
            EXPECT_EQ(D[0], 1.0);
            EXPECT_EQ(D[1], 2.0);
        } else {  // f = 1, 2 forward; 4, 8 backward; h = 1, r = 2
            // Here the weights apply to reciprocals, unlike the given table: D[0] = 3 / 2.25 =
            // 1.333, D[2] = 3 / 1.5 = 2 and D[3] = 3 / 0.75 = 4.
            EXPECT_DOUBLE_EQ(D[0], 3 / (1 / 4.0 + 2 / 1.0));
            EXPECT_DOUBLE_EQ(D[2], 3 / (1 / 1.0 + 2 / 4.0));
            EXPECT_DOUBLE_EQ(D[3], 3 / (1 / 2.0 + 2 / 8.0));
        }
    }
}

TEST(FlimScanner, RefusalsWhileMeasuringAndOfTheLaserTimer) {
    TimeWordsRig rig;
    rig.running = true;
    EXPECT_EQ(scanner_error(*rig.dld, 4, nullptr, 0), "-11 src/DLD[1760]: Not ready");
    // A refusal during a measurement comes before the device type changes, so the device is still
    // a TDC.
    EXPECT_EQ(rig.dld->dev_params.device_type, DEVTYPE_TDC);
    rig.running = false;
    // Register 53 takes the low half of the fourth argument. Failing this one register shows that
    // a write error in the middle of the sequence is reported.
    rig.fpga->fail = [](const Access& a) { return a.reg == 53; };
    EXPECT_EQ(scanner_error(*rig.dld, 4, nullptr, 0), "-80 src/DLD[1884]: Could not set Laser Time");
}

// Sum-and-difference words carry no time to place a photon by: refused before anything
// changes, while a device built as FLIM keeps its counting stream.
TEST(FlimScanner, RefusedWhereTheWordsCarryNoTime) {
    DldRig rig;
    CDLD& d = *rig.dld;
    d.dev_params.device_type = DEVTYPE_2DDLD;
    // A marker that differs from the 4 passed below, so it shows whether a refused call has stored
    // anything.
    d.flim_params.pixels_per_line = 3;
    EXPECT_EQ(scanner_error(d, 4, nullptr, 0), "-80 src/DLD[1770]: No time data in the stream words for FLIM");
    EXPECT_EQ(d.dev_params.device_type, DEVTYPE_2DDLD);
    EXPECT_EQ(d.flim_params.pixels_per_line, 3);
    EXPECT_TRUE(rig.fpga->writes().empty());
    // The stream format is unchanged; the device type alone now lets the same call through.
    d.dev_params.device_type = DEVTYPE_FLIM;
    EXPECT_EQ(scanner_error(d, 4, nullptr, 0), "");
    EXPECT_EQ(d.flim_params.pixels_per_line, 4);
}

TEST(FlimCounters, CopiedFromTheDecodingCounters) {
    DldRig rig;
    rig.dld->dp_state.flim_counters[0] = 5;
    rig.dld->dp_state.flim_counters[1] = 6;
    // 2^32 doesn't fit in 32 bits, so a counter narrowed on the way would come back as 0.
    rig.dld->dp_state.flim_counters[2] = 0x100000000ull;
    const zt_flimTriggersCounters c = rig.dld->getFlimCounters();
    EXPECT_EQ(c.pixel_triggers, 5u);
    EXPECT_EQ(c.line_triggers, 6u);
    EXPECT_EQ(c.frame_triggers, 0x100000000ull);
}

// ---------------------------------------------------------------------------------------------
// Start and tag periods

TEST(StartPeriod, FromTheGpxClockWithoutExternalStart) {
    // The base period 77760 is multiplied by 1, 3, 2 and 1 for modes 0 to 3.
    struct Row {
        int mode;
        std::uint32_t period;
    };
    for (const Row& r : {Row{0, 77760}, Row{1, 233280}, Row{2, 155520}, Row{3, 77760}}) {
        DldRig rig;
        TdcParams& t = rig.dld->tdc_params;
        t.gpx_mode = r.mode;
        t.modulo = 11;
        std::uint32_t period = 0, modulo = 0;
        EXPECT_EQ(rig.dld->ConfigureStartPeriod(&period, &modulo), 0);
        EXPECT_EQ(period, r.period);
        EXPECT_EQ(modulo, 11u);
        // Register 59 gets the low 16 bits: 77760 is 65536 + 12224, so 12224 is written while the
        // caller receives the full period.
        EXPECT_EQ(rig.fpga->writes_to(59), (U{r.period & 0xFFFF}));
    }
    DldRig rig;  // unsigned 32-bit arithmetic: the product wraps
    // Half of 0x40000 times 255 x 216 is 7219445760. Less 2^32 this leaves 2924478464, the period
    // expected below.
    rig.dld->tdc_params.start_timer = 0x40000;
    rig.dld->tdc_params.hs_div = 255;
    rig.dld->tdc_params.ref_clock_divider = 0;
    rig.dld->tdc_params.gpx_mode = 0;
    std::uint32_t period = 0, modulo = 0;
    rig.dld->ConfigureStartPeriod(&period, &modulo);
    EXPECT_EQ(period, static_cast<std::uint32_t>(0x20000u * (255u * 216u)));
}

TEST(StartPeriod, ExternalStartModuloRules) {
    struct Row {
        std::int32_t divider;
        std::int32_t configured_modulo;
        std::int32_t burst;
        bool extended;
        std::int32_t configured_period;
        std::uint32_t period;
        std::uint32_t modulo;
    };
    // Measured: counter 1000, frozen timer 0, I mode.
    const double x = 134217728.0 / 1000 * 0.5 * 216.0 * 180 / 128;
    // Adding 0.5 and truncating rounds to the nearest whole number. x is 20384317.44, so a is
    // 20384317; x * 32 / 4 is 163074539.52, so b is 163074540. The 4 is the start divider of the
    // rows that measure.
    const auto a = static_cast<std::uint32_t>(std::trunc(x + 0.5));
    const auto b = static_cast<std::uint32_t>(std::trunc(x * 32.0 / 4 + 0.5));
    // A positive configured modulo is taken as it is, and a negative one gives 0. Zero takes the
    // measured b, provided there is a divider and the burst value is 0. The period stays 0 unless
    // the time range is extended; then a configured period wins over the measured a.
    const Row rows[] = {
        {0, -1, 0, false, 0, 0, 0},     {0, 7, 0, false, 0, 0, 7},     {0, 7, 0, true, 900, 900, 7},
        {4, 0, 0, false, 0, 0, b},      {4, 0, 1, false, 0, 0, 0},     {4, 5, 0, false, 0, 0, 5},
        {4, -2, 0, false, 0, 0, 0},     {4, 0, 0, true, 0, a, b},      {4, 0, 0, true, 900, 900, b},
    };
    for (const Row& r : rows) {
        DldRig rig;
        TdcParams& t = rig.dld->tdc_params;
        t.gpx_mode = 0;
        t.external_gpx_start = true;
        t.start_divider = r.divider;
        t.configured_modulo = r.configured_modulo;
        t.configured_start_period = r.configured_period;
        rig.dld->burst_params.value = r.burst;
        rig.dld->settings.extended_time_range = r.extended;
        rig.fpga->preset(40, 1000);
        rig.fpga->preset(41, 0);
        // Both start at 1, so an expected 0 proves that the call wrote it.
        std::uint32_t period = 1, modulo = 1;
        EXPECT_EQ(rig.dld->ConfigureStartPeriod(&period, &modulo), 0);
        EXPECT_EQ(period, r.period) << r.divider << " " << r.configured_modulo;
        EXPECT_EQ(modulo, r.modulo) << r.divider << " " << r.configured_modulo << " " << r.burst;
        // With divider 0 nothing is measured. Otherwise both measured values are stored, even
        // where a configured modulo such as 5 decides the result.
        if (r.divider) {
            EXPECT_EQ(t.auto_start_period, static_cast<std::int32_t>(a));
            EXPECT_EQ(t.auto_start_period_aux, static_cast<std::int32_t>(b));
        }
    }
}

TEST(StartPeriod, MeasurementFailures) {
    DldRig rig;
    TdcParams& t = rig.dld->tdc_params;
    t.external_gpx_start = true;
    t.start_divider = 4;
    t.modulo = 3;
    // Markers: a failed measurement must leave the caller's values alone, and the stored modulo of
    // 3 too.
    std::uint32_t period = 9, modulo = 9;
    // No start counted.
    EXPECT_EQ(rig.dld->ConfigureStartPeriod(&period, &modulo), -67);
    EXPECT_EQ(period, 9u);
    EXPECT_EQ(t.modulo, 3);
    // Failing to read register 41 gives the same code as a count of zero.
    rig.fpga->fail = [](const Access& a) { return a.reg == 41; };
    EXPECT_EQ(rig.dld->ConfigureStartPeriod(&period, &modulo), -67);
    rig.fpga->fail = nullptr;
    rig.fpga->preset(40, 1000);
    // Calls the measurement directly, since ConfigureStartPeriod skips it when the divider is 0.
    // The divider divides the modulo, so zero has to be refused, with a code of its own.
    t.start_divider = 0;
    EXPECT_EQ(rig.dld->GetAutoStartPeriod(&period, &modulo), -68);
    EXPECT_EQ(period, 9u);
    t.start_divider = 4;
    // Mode 1 triples the period, as it does without external start: 20384317.44 x 3 gives
    // 61152952.
    t.gpx_mode = 1;
    EXPECT_EQ(rig.dld->GetAutoStartPeriod(&period, &modulo), 0);
    const double x = 134217728.0 / 1000 * 0.5 * 216.0 * 180 / 128 * 3;
    EXPECT_EQ(period, static_cast<std::uint32_t>(std::trunc(x + 0.5)));
    // Fails writes to register 61 but no reads. With external start off there is no measurement,
    // so the -64 comes from writing the settings.
    rig.fpga->fail = [](const Access& a) { return a.write && a.reg == 61; };
    t.external_gpx_start = false;
    EXPECT_EQ(rig.dld->ConfigureStartPeriod(&period, &modulo), -64);
}

TEST(StartPeriod, TinyStartCountKeepsTheLowBitsOfAPeriodBeyond32Bits) {
    DldRig rig;
    TdcParams& t = rig.dld->tdc_params;
    t.external_gpx_start = true;
    t.start_divider = 4;
    t.gpx_mode = 0;
    // A count of 1 makes x 20384317440, almost five times 2^32.
    rig.fpga->preset(40, 1);
    rig.fpga->preset(41, 0);
    std::uint32_t period = 0, modulo = 0;
    EXPECT_EQ(rig.dld->GetAutoStartPeriod(&period, &modulo), 0);
    const double x = 134217728.0 / 1 * 0.5 * 216.0 * 180 / 128;
    ASSERT_GT(x, 4294967296.0);
    // Going through 64 bits matters: converting a double straight to a 32-bit type that can't hold
    // it is undefined. The low 32 bits are 3204448256 for the period and 4160749568 for the
    // modulo.
    EXPECT_EQ(period, static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::trunc(x + 0.5))));
    EXPECT_EQ(modulo, static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::trunc(x * 32.0 / 4 + 0.5))));
}

// The numerator is 134217728 less the 28 in register 43, that is 134217700. A zero in register 42
// divides by 1 instead of by zero; 100 gives 1342177.
TEST(TagPeriod, ZeroCounterCountsAsOne) {
    DldRig rig;
    rig.fpga->preset(42, 0);
    rig.fpga->preset(43, 28);
    std::uint32_t period = 0;
    EXPECT_EQ(rig.dld->GetAutoTagPeriod(&period), 0);
    EXPECT_EQ(period, 134217700u);
    rig.fpga->preset(42, 100);
    EXPECT_EQ(rig.dld->GetAutoTagPeriod(&period), 0);
    EXPECT_EQ(period, 1342177u);
    rig.fpga->fail = [](const Access&) { return true; };
    EXPECT_EQ(rig.dld->GetAutoTagPeriod(&period), -120);
}

// The debug level (control:DebugLevel) asks for the lines: printed without a prefix at every
// log level, SILENT too.
TEST(DebugPrints, AboveLevelZeroWhateverTheLogLevel) {
    struct Row {
        int level;
        std::string expected;
    };
    // The ROI line comes from setROI and the other three from ConfigureStartPeriod, so their order
    // follows the calls below. StartPeriod is 0 because the time range isn't extended, and Modulo
    // is the measured one because none is configured.
    for (const Row& r : {Row{0, ""}, Row{1, "ROI: 32768 - 32767\t32768 - 32767\t0 - -1\n"
                                            "StartCounter = 1000\tFreezedTimer = 0\n"
                                            "AutoStartPeriod = 20384317\tAutoModulo = 163074540\n"
                                            "StartPeriod = 0\tModulo = 163074540\n"}}) {
        SCOPED_TRACE(r.level);
        // Builds its own rig, so a child starts from fresh settings and registers whatever ran
        // before it.
        auto configure = [&r] {
            DldRig rig;
            CDLD& d = *rig.dld;
            d.settings.debug_level = r.level;
            d.tdc_params.gpx_mode = 0;
            d.tdc_params.external_gpx_start = true;
            d.tdc_params.start_divider = 4;
            const roi_t roi{{0, 0, 0}, {1, 1, 1}};
            std::uint32_t period = 0, modulo = 0;
            d.setROI(&roi);
            // Registers 40 and 41 read the measured start period; writes go to the region.
            rig.fpga->preset(40, 1000);
            rig.fpga->preset(41, 0);
            d.ConfigureStartPeriod(&period, &modulo);
        };
        // Both log levels must give the identical text, at debug level 0 none at all.
        for (const char* level : {"SILENT", "DEBUG1"}) EXPECT_CHILD_LOG(level, configure(), r.expected);
    }
}
