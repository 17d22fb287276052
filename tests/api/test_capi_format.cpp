// The output event format a simulated TDC device reports through the public header, for the
// read formats that carry the 16-bit sign counter.
#include <gtest/gtest.h>

#include <string>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/stream_gen.h"
#include "ztTDC.h"

namespace {

using capitest::Handle;
using testcap::TempDir;

struct Field {
    unsigned offset, length;
    bool operator==(const Field&) const = default;
};

void PrintTo(const Field& f, std::ostream* os) { *os << f.offset << "/" << f.length; }

// With TDC:RD_Format -6 to -3 and 4-byte words the sign counter fits below the channel in R, G
// and M mode; in I mode the start counter holds those bits and there is none.
TEST(CapiOutputFormatThreads, RGAndMWordsCarryTheSignCounter) {
    const struct {
        const char* mode;
        int rd;
        Field channel, time, start, sign;
    } rows[] = {
        {"R", -4, {23, 9}, {0, 7}, {0, 0}, {7, 16}},
        {"G", -3, {23, 9}, {0, 7}, {0, 0}, {7, 16}},
        {"M", -6, {23, 9}, {0, 7}, {0, 0}, {7, 16}},
        {"I", -4, {23, 9}, {0, 11}, {11, 12}, {0, 0}},
    };
    TempDir dir;
    dir.write("sim.txt", streamgen::StreamBuilder().begin().end().hex_text());
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.mode << " mode, RD " << r.rd);
        const std::string ini = capitest::simulated_tdc_ini(dir, dir.file("sim.txt"));
        // The format keys go after the helper's TDC section header.
        dir.write("device.ini", dir.read("device.ini") + "GPX_Mode=" + r.mode + "\nRD_Format=" + std::to_string(r.rd) + "\n");
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        ASSERT_GE(h.dd, 0);
        zt_tdc_format f{};
        ASSERT_EQ(zt_tdc_get_format2(h.dd, &f), 0);
        EXPECT_EQ(f.total_bits_length, 32);
        EXPECT_EQ((Field{f.channel_offset, f.channel_length}), r.channel);
        EXPECT_EQ((Field{f.time_data_offset, f.time_data_length}), r.time);
        EXPECT_EQ(f.start_counter_length, r.start.length);
        if (r.start.length) {
            EXPECT_EQ(f.start_counter_offset, r.start.offset);
        }
        EXPECT_EQ(f.sign_counter_length, r.sign.length);
        if (r.sign.length) {
            EXPECT_EQ(f.sign_counter_offset, r.sign.offset);
        }
        EXPECT_EQ(h.release(), 0);
    }
}

}  // namespace
