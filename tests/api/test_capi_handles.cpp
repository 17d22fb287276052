// Every export that takes a device handle answers -10 when the handle names no open device,
// and the single-device forms answer -10 while no default device is open.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/fake_dld.h"
#include "ztTDC.h"

namespace {

// Checks that the C exports answer -10 when no open device stands behind the call. Two tables hold
// one small callable per export, one for exports that take a handle and one for those that use the
// stored default device, and the tests run through them with bad, released or absent devices. Two
// further tests cover repeated release and the property exports, where the order of the checks
// decides the answer. The last test reads the public header and compares its declarations with the
// handle table, so the names in the rows must match the declared names exactly.
struct DeviceCall {
    // Printed when a row fails and compared with the header's names in the coverage test, so it
    // has to name the export that the callable really calls.
    const char* name;
    // Takes the handle as its only open argument. The wide return type lets exports with different
    // signed result types share one table, and -10 stays -10 after the conversion.
    std::function<int64_t(int)> call;
};

// One row per device export; pointer arguments stay null since the lookup comes first.
const std::vector<DeviceCall>& device_calls() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and the tests share one table.
    static const std::vector<DeviceCall> calls = {
        {"zt_tdc_deinit2", [](int h) { return zt_tdc_deinit2(h); }},
        {"zt_tdc_config_get_key",
         [](int h) { char b[8]; return zt_tdc_config_get_key(h, "TDC:x", b, sizeof b, "d"); }},
        {"zt_tdc_get_format2", [](int h) { return zt_tdc_get_format2(h, nullptr); }},
        {"zt_tdc_set_complete_callback2",
         [](int h) { return zt_tdc_set_complete_callback2(h, nullptr, nullptr); }},
        {"zt_tdc_get_binsize2", [](int h) { return zt_tdc_get_binsize2(h, nullptr); }},
        {"zt_tdc_start_measure2", [](int h) { return zt_tdc_start_measure2(h, 100); }},
        {"zt_tdc_interrupt2", [](int h) { return zt_tdc_interrupt2(h); }},
        {"zt_tdc_get_status2", [](int h) { return zt_tdc_get_status2(h, nullptr); }},
        {"zt_twi_write2", [](int h) { return zt_twi_write2(h, 0x50, nullptr, 0, 1); }},
        {"zt_twi_read2", [](int h) { return zt_twi_read2(h, 0x50, nullptr, 0, 1); }},
        {"zt_twi_set_epot2", [](int h) { return zt_twi_set_epot2(h, 0, 0, 0); }},
        {"zt_pipe_open2", [](int h) { return zt_pipe_open2(h, TDC_HISTO, nullptr); }},
        {"zt_pipe_close2", [](int h) { return zt_pipe_close2(h, 0); }},
        {"zt_pipe_read2", [](int h) { return zt_pipe_read2(h, 0, nullptr, 0); }},
        {"zt_tdc_set_flim_scanner2",
         [](int h) { return zt_tdc_set_flim_scanner2(h, 0, 1, 1, 0, 0, nullptr); }},
        {"zt_tdc_set_flim_scanner2ex",
         [](int h) { return zt_tdc_set_flim_scanner2ex(h, 0, 1, 1, 0, 0, nullptr, 0); }},
        {"zt_tdc_set_corrections2",
         [](int h) { return zt_tdc_set_corrections2(h, 0, nullptr, nullptr); }},
        {"zt_tdc_get_corrections2",
         [](int h) { return zt_tdc_get_corrections2(h, nullptr, nullptr); }},
        {"zt_tdc_set_common_shift2", [](int h) { return zt_tdc_set_common_shift2(h, 1); }},
        {"zt_tdc_pipe_open2", [](int h) { return zt_tdc_pipe_open2(h, 1024, nullptr, nullptr); }},
        {"zt_tdc_pipe_close2", [](int h) { return zt_tdc_pipe_close2(h); }},
        {"zt_tdc_pipe_read2", [](int h) { return zt_tdc_pipe_read2(h, nullptr, 0, 0); }},
        {"zt_dld_set_hardware_binning",
         [](int h) { return zt_dld_set_hardware_binning(h, nullptr); }},
        {"zt_tdc_set_modulo2", [](int h) { return zt_tdc_set_modulo2(h, 1); }},
        {"zt_tdc_get_modulo2", [](int h) { return zt_tdc_get_modulo2(h, nullptr); }},
        {"zt_tdc_set_iteration_number2", [](int h) { return zt_tdc_set_iteration_number2(h, 1); }},
        {"zt_tdc_get_device_properties2",
         [](int h) { return zt_tdc_get_device_properties2(h, 1, nullptr); }},
        {"zt_tdc_get_device_properties",
         [](int h) { return zt_tdc_get_device_properties(h, 1, nullptr); }},
        {"zt_tdc_zero_master_reset_counter",
         [](int h) { return zt_tdc_zero_master_reset_counter(h); }},
        {"zt_flim_get_counters", [](int h) { return zt_flim_get_counters(h, nullptr); }},
        {"zt_tdc_get_intens_cal_f",
         [](int h) { return zt_tdc_get_intens_cal_f(h, nullptr, 0, nullptr, nullptr); }},
        {"zt_tdc_set_start_sim_params",
         [](int h) { return zt_tdc_set_start_sim_params(h, 1, 2, 3, 4, 5, 6); }},
        {"zt_tdc_get_start_sim_params",
         [](int h) {
             return zt_tdc_get_start_sim_params(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
         }},
        {"zt_tdc_cam_set_roi", [](int h) { return zt_tdc_cam_set_roi(h, 0, 0, 8, 8); }},
        {"zt_tdc_cam_get_roi",
         [](int h) { return zt_tdc_cam_get_roi(h, nullptr, nullptr, nullptr, nullptr); }},
        {"zt_tdc_cam_get_supported_features",
         [](int h) { return zt_tdc_cam_get_supported_features(h, nullptr); }},
        {"zt_tdc_cam_set_exposure", [](int h) { return zt_tdc_cam_set_exposure(h, 0, 0); }},
        {"zt_tdc_cam_get_maxsize",
         [](int h) { return zt_tdc_cam_get_maxsize(h, nullptr, nullptr); }},
        {"zt_tdc_cam_get_temperatures",
         [](int h) { return zt_tdc_cam_get_temperatures(h, nullptr, nullptr); }},
        {"zt_tdc_cam_set_fanspeed", [](int h) { return zt_tdc_cam_set_fanspeed(h, 1); }},
        {"zt_tdc_cam_set_parameter",
         [](int h) { return zt_tdc_cam_set_parameter(h, "Gain", "1"); }},
        {"zt_tdc_cam_get_parameter",
         [](int h) { return zt_tdc_cam_get_parameter(h, "Gain", nullptr, nullptr); }},
        {"zt_tdc_cam_get_properties",
         [](int h) { return zt_tdc_cam_get_properties(h, 1, nullptr); }},
        {"zt_tdc_set_cmos_and_smoothers_params",
         [](int h) { return zt_tdc_set_cmos_and_smoothers_params(h, nullptr); }},
        {"zt_tdc_get_cmos_and_smoothers_params",
         [](int h) { return zt_tdc_get_cmos_and_smoothers_params(h, nullptr); }},
        {"zt_tdc_set_blob_parameters", [](int h) { return zt_tdc_set_blob_parameters(h, nullptr); }},
        {"zt_tdc_get_blob_parameters", [](int h) { return zt_tdc_get_blob_parameters(h, nullptr); }},
        {"zt_tdc_set_blob", [](int h) { return zt_tdc_set_blob(h, "libblob.so"); }},
        {"zt_tdc_get_blob",
         [](int h) { char b[4]; size_t n = 0; return zt_tdc_get_blob(h, b, sizeof b, &n); }},
        {"zt_tdc_get_events_count2", [](int h) { return zt_tdc_get_events_count2(h, nullptr); }},
        {"zt_tdc_get_statistics2", [](int h) { return zt_tdc_get_statistics2(h, nullptr); }},
    };
    return calls;
}

// The counterpart for exports without a handle argument: the callable takes nothing, as the device
// is whatever the library holds as its default.
struct DefaultCall {
    const char* name;
    std::function<int64_t()> call;
};

// The exports that work on the stored default device.
const std::vector<DefaultCall>& default_calls() {
    // The lambdas capture nothing and create any output variable inside the call, so rows can run
    // in any order and leave nothing behind for each other. The two TWI rows pass a length of -1,
    // which is answered with -51 once a default device is open; the -10 expected here therefore
    // also shows that the device is looked up before the length is checked.
    static const std::vector<DefaultCall> calls = {
        {"zt_tdc_deinit", [] { return zt_tdc_deinit(); }},
        {"zt_tdc_get_format", [] { return zt_tdc_get_format(nullptr); }},
        {"zt_tdc_set_complete_callback",
         [] { return zt_tdc_set_complete_callback(nullptr, nullptr); }},
        {"zt_tdc_get_binsize", [] { return zt_tdc_get_binsize(nullptr); }},
        {"zt_tdc_start_measure", [] { return zt_tdc_start_measure(100); }},
        {"zt_tdc_interrupt", [] { return zt_tdc_interrupt(); }},
        {"zt_tdc_get_status", [] { return zt_tdc_get_status(nullptr); }},
        {"zt_twi_write", [] { return zt_twi_write(0x150, nullptr, -1, 1); }},
        {"zt_twi_read", [] { return zt_twi_read(0x150, nullptr, -1, 1); }},
        {"zt_twi_set_epot", [] { return zt_twi_set_epot(0, 0, 0); }},
        {"zt_tdc_alloc_buffer", [] { void* p = nullptr; return zt_tdc_alloc_buffer(1000, &p); }},
        {"zt_tdc_alloc_buffer_v",
         [] { void* p = nullptr; return zt_tdc_alloc_buffer_v(4000, &p); }},
        {"zt_tdc_dealloc_buffer", [] { return zt_tdc_dealloc_buffer(); }},
        {"zt_tdc_get_events_count", [] { return zt_tdc_get_events_count(nullptr); }},
        {"zt_tdc_get_statistics", [] { return zt_tdc_get_statistics(nullptr); }},
        {"zt_tdc_open_pipe", [] { return zt_tdc_open_pipe(4096); }},
        {"zt_tdc_close_pipe", [] { return zt_tdc_close_pipe(); }},
        {"zt_tdc_get_next_data", [] { uint64_t w = 0; return zt_tdc_get_next_data(&w); }},
        {"zt_tdc_get_next_data_b", [] { uint64_t w = 0; return zt_tdc_get_next_data_b(&w); }},
        {"zt_tdc_open_histo_pipe", [] { return zt_tdc_open_histo_pipe(0, 16, 0, 0); }},
        {"zt_tdc_open_histo_pipe_b",
         [] { return zt_tdc_open_histo_pipe_b(0, 16, 0x3, 0, nullptr, nullptr); }},
        {"zt_tdc_close_histo_pipe", [] { return zt_tdc_close_histo_pipe(); }},
        {"zt_tdc_get_next_histo_b",
         [] { uint32_t* b = nullptr; return zt_tdc_get_next_histo_b(&b, 10); }},
        {"zt_tdc_get_next_histo", [] { uint32_t* b = nullptr; return zt_tdc_get_next_histo(&b); }},
    };
    return calls;
}

// Opens no device, which is what makes small numbers such as 0 and 7 unknown. A device left open
// by another test in the same process could own one of them and break the expectation.
TEST(CapiHandles, EveryDeviceExportRefusesUnknownHandles) {
    // -1 is no handle at all; the others are numbers no initialisation handed out.
    for (int h : {-1, -10, 0, 7, 12345, INT_MAX, INT_MIN}) {
        // EXPECT lets the loop go on after a failure, so one run names each export and handle that
        // answers wrongly.
        for (const DeviceCall& c : device_calls())
            EXPECT_EQ(c.call(h), -10) << c.name << " with handle " << h;
    }
}

// Differs from the unknown numbers above in that this handle did name a device. It catches an
// export that still finds the device after its release.
TEST(CapiHandles, EveryDeviceExportRefusesAReleasedHandle) {
    // Has to exist before the initialisation below, which would otherwise not run on the fake
    // core.
    FakeCoreScope fake;
    // The entry with three null pointers ends the list. The count of 1 is needed to open a device:
    // an ini file without it is answered with -10, and one with 4 with -9000.
    const zt_ConfigLine lines[] = {{"device", "dev_count", "1"}, {nullptr, nullptr, nullptr}};
    const int h = zt_tdc_init_with_config_lines(lines);
    // Stops the test if no device opened. With a negative h the loop below would get its -10
    // answers anyway and would pass without having tested a released handle.
    ASSERT_GE(h, 0);
    // The first release must succeed with 0; the table's own zt_tdc_deinit2 row then releases the
    // same number again and must get -10.
    ASSERT_EQ(zt_tdc_deinit2(h), 0);
    for (const DeviceCall& c : device_calls()) EXPECT_EQ(c.call(h), -10) << c.name;
}

// Relies on no default device being open, so a test that calls zt_tdc_init has to call
// zt_tdc_deinit before it ends.
TEST(CapiHandles, SingleDeviceFormsRefuseWithoutDefaultDevice) {
    for (const DefaultCall& c : default_calls()) EXPECT_EQ(c.call(), -10) << c.name;
}

// A refused release must change nothing: the second call meets the same state as the first and
// gives the same answer, for a handle and for the default device alike.
TEST(CapiHandles, ReleasingTwiceAnswersMinusTenBothTimes) {
    EXPECT_EQ(zt_tdc_deinit2(3), -10);
    EXPECT_EQ(zt_tdc_deinit2(3), -10);
    EXPECT_EQ(zt_tdc_deinit(), -10);
    EXPECT_EQ(zt_tdc_deinit(), -10);
}

// Property kinds are checked before the handle: a bad kind answers -9000 on any handle.
TEST(CapiHandles, PropertyKindsAreCheckedBeforeTheHandle) {
    // One call and its expected answer; the same export appears in several rows with different
    // kinds.
    struct Row {
        const char* name;
        // The three property exports share this signature, so plain function pointers are enough
        // and no lambda is needed.
        int (*fn)(int, int, void*);
        // Passed as the second argument; the rows sit on both sides of the limits of the accepted
        // range.
        int kind;
        int expected;
    };
    // The rows mark the edges of each range. For zt_tdc_get_device_properties2, kinds 1 and 5
    // reach the handle lookup while 0 and 6 do not. For zt_tdc_cam_get_properties, 2 is still
    // accepted and 3 is refused.
    const Row rows[] = {
        {"device_properties2", zt_tdc_get_device_properties2, 0, -9000},
        {"device_properties2", zt_tdc_get_device_properties2, 6, -9000},
        {"device_properties2", zt_tdc_get_device_properties2, 7, -9000},
        {"device_properties2", zt_tdc_get_device_properties2, -1, -9000},
        {"device_properties2", zt_tdc_get_device_properties2, 1, -10},
        {"device_properties2", zt_tdc_get_device_properties2, 5, -10},
        // The older form maps kinds above 3 to 1, so they reach the lookup.
        {"device_properties", zt_tdc_get_device_properties, 4, -10},
        {"device_properties", zt_tdc_get_device_properties, 99, -10},
        {"device_properties", zt_tdc_get_device_properties, 0, -9000},
        {"device_properties", zt_tdc_get_device_properties, -3, -9000},
        {"cam_properties", zt_tdc_cam_get_properties, 3, -9000},
        {"cam_properties", zt_tdc_cam_get_properties, 0, -9000},
        {"cam_properties", zt_tdc_cam_get_properties, 2, -10},
    };
    // Handle -1 never names a device, so the answer tells which check came first: kind 5 passes
    // the kind check and gives -10, while kind 6 stops there with -9000. The null buffer is fine
    // because no row gets as far as filling it.
    for (const Row& r : rows)
        EXPECT_EQ(r.fn(-1, r.kind, nullptr), r.expected) << r.name << " kind " << r.kind;
}

// A device export added to the header later must get its row above too.
TEST(CapiHandles, TableCoversEveryDeviceExportOfTheHeader) {
    // Must stay a named variable: the regex iterators below point into this string and need it
    // alive for the whole loop.
    const std::string header = capitest::public_header_text();
    // An empty text would give the loop nothing to check, so it is reported here as its own
    // failure.
    ASSERT_FALSE(header.empty());

    // Only the names are collected; the check below asks whether a row exists, not what its
    // callable does.
    std::set<std::string> in_table;
    for (const DeviceCall& c : device_calls()) in_table.insert(c.name);
    // The logger exports take a handle but never look at it.
    const std::set<std::string> handle_ignored = {"zt_dbg_set_logger2",
                                                  "zt_dbg_set_logger_filter2"};

    // Finds declarations whose first parameter is written exactly "int dd" and captures the
    // export's name. From "ZT_API int zt_abc(int dd, int x);" it takes zt_abc. The part before the
    // name may span lines but no parenthesis or semicolon, so a match cannot run on from one
    // declaration into the next. An export that names its first parameter differently is not
    // found.
    const std::regex decl(R"(ZT_API[^(;]*\b(zt_\w+)\(int dd\b)");
    // Counts matches, not checked rows, so that the final test can tell whether the pattern still
    // fits the header.
    int found = 0;
    // A default-constructed iterator marks the end of the matches.
    for (auto it = std::sregex_iterator(header.begin(), header.end(), decl);
         it != std::sregex_iterator(); ++it) {
        // Group 1 is the bare name; it is copied into a string for the two set lookups.
        const std::string name = (*it)[1];
        // Counted before the skip below, so the ignored logger exports add to the total as well.
        ++found;
        // These exports would not answer -10 for a bad handle, so a row for them would fail the
        // tests above.
        if (handle_ignored.count(name)) continue;
        EXPECT_TRUE(in_table.count(name)) << name << " has no row in the handle table";
    }
    // Guards against a pattern that no longer fits the header's style: with few or no matches the
    // loop would pass unnoticed. At least 51 matches are needed.
    EXPECT_GT(found, 50);
}

} // namespace
