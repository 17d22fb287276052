// Device properties kind 1: the geometry source chosen by device:det_type, over a plain
// configuration and a fake device core's bin size.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/DevicePropSource.h"
#include "api/Exception.h"
#include "config/IConfiguration.h"
#include "support/fake_dld.h"

namespace {

// Feeds the pairs of one case into the configuration. Keys of a std::map are unique, so no pair
// can lose to another of the same case.
struct Cfg : IConfiguration {
    explicit Cfg(const std::map<std::string, std::string>& m) {
        for (const auto& [k, v] : m) add_pair_if_not_exists(k, v);
    }
};

struct PropCase {
    const char* name;
    std::map<std::string, std::string> keys;
    int code; // 0: the record below
    // Compared only when code is 0; the cases that expect an error leave it as {}.
    zt_DeviceProperties1 expect;
};

TEST(DeviceProps, GeometryByDetectorTypeAndKeys) {
    // Traced for x: 1123 - 100 + 1 = 1024 steps, divided by binning 4 is 256, stretched by 1.5 is
    // 384. With the maximum at 1126, 1027 / 4 is cut to 256 before the stretch, where 256.75 would
    // have rounded to 257. With the maximum at 2000000000, 499999975 times 100 does not fit an
    // int, hence -7.
    const std::map<std::string, std::string> worked = {
        {"device:det_type", "2DDLD"}, {"DLD:TimeDif1Min", "100"}, {"DLD:TimeDif1Max", "1123"},
        {"DLD:HardwareBinningX", "4"}, {"DLD:StretchX", "1.5"}, {"DLD:det_size_t", "4096"},
        {"DLD:pix_size_x", "0.25"}, {"DLD:pix_size_y", "0.5"}};
    // Takes the map by value, so worked stays intact for later cases and calls can be nested to
    // change two keys.
    auto with = [](std::map<std::string, std::string> m, const char* k, const char* v) {
        m[k] = v;
        return m;
    };
    // The fake core's bin size is 0.08.
    const std::vector<PropCase> cases = {
        {"worked example", worked, 0, {384, 1, 4096, 0.25, 0.5, 0.02}},
        {"2DDLD with no keys", {{"device:det_type", "2DDLD"}}, 0, {1, 1, 0, 0.0, 0.0, 0.02}},
        {"SRM", {{"device:det_type", "SRM"}}, 0, {1, 1, 0, 0.0, 0.0, 0.02}},
        {"1DDLD without meander key and binning Y 1",
         {{"device:det_type", "1DDLD"}, {"DLD:HardwareBinningY", "1"}}, 0, {1, 2, 0, 0.0, 0.0, 0.04}},
        {"1DDLD defaults", {{"device:det_type", "1DDLD"}, {"1DDLD:meander_count", "8"}}, 0, {1, 4, 0, 0.0, 0.0, 0.04}},
        {"Counter1", {{"device:det_type", "Counter1"}}, 0, {1, 1, 0, 0.0, 0.0, 6.25}},
        {"COUNTER1", {{"device:det_type", "COUNTER1"}}, 0, {1, 1, 0, 0.0, 0.0, 6.25}},
        {"a remainder is dropped before the stretch", with(with(worked, "DLD:TimeDif1Max", "1126"), "DLD:StretchX", "1"),
         0, {256, 1, 4096, 0.25, 0.5, 0.02}},
        {"lower-case type is no DLD", {{"device:det_type", "2ddld"}}, -9000, {}},
        {"TDC", {{"device:det_type", "TDC"}}, -9000, {}},
        {"no type", {}, -9000, {}},
        {"binning 0", with(worked, "DLD:HardwareBinningX", "0"), -7, {}},
        {"binning Y 0 of a 1DDLD", {{"device:det_type", "1DDLD"}, {"DLD:HardwareBinningY", "0"}}, -7, {}},
        {"minimum above maximum", with(worked, "DLD:TimeDif1Min", "2000"), -7, {}},
        {"size beyond int", with(with(worked, "DLD:TimeDif1Max", "2000000000"), "DLD:StretchX", "100"), -7, {}},
    };
    for (const PropCase& c : cases) {
        SCOPED_TRACE(c.name);
        Cfg cfg(c.keys);
        FakeDLD core;
        // Configuration and core are declared first and so outlive the source. This call stands
        // outside the try: a refused detector type has to surface from setDevProp, since a throw
        // here would leave the test.
        auto source = make_device_prop_source(core, cfg);
        // No case expects -1, so a field the source leaves unwritten fails its comparison.
        zt_DeviceProperties1 p{-1, -1, -1, -1.0, -1.0, -1.0};
        try {
            source->setDevProp(p);
            // Reached only if nothing was thrown, so a case that expects an error code stops the
            // test here.
            ASSERT_EQ(c.code, 0);
            EXPECT_EQ(p.det_size_x, c.expect.det_size_x);
            EXPECT_EQ(p.det_size_y, c.expect.det_size_y);
            EXPECT_EQ(p.det_size_t, c.expect.det_size_t);
            EXPECT_DOUBLE_EQ(p.pix_size_x, c.expect.pix_size_x);
            EXPECT_DOUBLE_EQ(p.pix_size_y, c.expect.pix_size_y);
            EXPECT_DOUBLE_EQ(p.pix_size_t, c.expect.pix_size_t);
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
            if (c.code == -9000) {
                EXPECT_STREQ(e.what(), "src/DeviceDescriptor[702]: Not dld device");
            }
        }
    }
}

TEST(DeviceProps, SizeRuleRoundsHalfUpAndDividesUnsigned) {
    using S = DeviceDescriptor::DevicePropSource;
    // Arguments are minimum, maximum, binning and stretch. Both ends of the range count: 0 to 0 is
    // one step, -10 to -1 is ten.
    EXPECT_EQ(S::getDetSize(100, 1123, 4, 1.5), 384);
    EXPECT_EQ(S::getDetSize(0, 0, 1, 1.0), 1);
    EXPECT_EQ(S::getDetSize(0, 2, 2, 1.0), 1) << "3 / 2 = 1";
    EXPECT_EQ(S::getDetSize(0, 0, 1, 0.4), 0);
    EXPECT_EQ(S::getDetSize(0, 9, -1, 1.0), 0) << "a negative binning is a huge unsigned divisor";
    EXPECT_EQ(S::getDetSize(-10, -1, 1, 1.0), 10);
}

} // namespace
