// Intensity-calibration tables from TIFF images, their provider, and the xorshift generator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "dp/calib/CalIntens.h"
#include "common/Xorshift.h"
#include "api/Log.h"
#include "support/tiff_fixture.h"

namespace {

// Stores what the loader reports. The starting values mark calls that did not come: shift stays -1
// until lshifts() and w and h stay 0 until size(), so a test can tell a missing call from a
// reported shift of 0.
template <class T>
struct TableRecorder : cal::iIntensityCalibLoadResult<T> {
    std::vector<T> values;
    unsigned w = 0, h = 0;
    int shift = -1, errors = 0;
    bool throw_on_value = false;
    void value(unsigned, unsigned, T v) override {
        // Throws before storing the value, and throws a plain int: it is not a std::exception, so
        // a handler for that class would not catch it.
        if (throw_on_value)
            throw 3;
        values.push_back(v);
    }
    void error() override { ++errors; }
    void size(unsigned width, unsigned height) override {
        w = width;
        h = height;
    }
    void lshifts(unsigned char bits) override { shift = bits; }
};

} // namespace

TEST(IntensityCalibLoad, FixedPointAndFloatTablesOfAnUnnormalisedImage) {
    TempDir dir;
    write_tiff<float>(dir.file("c.tif"), 3, 1, {1.0f, 2.0f, 0.0f});
    TableRecorder<unsigned int> u;
    cal::intensity_calib_load<unsigned int>(dir.file("c.tif").c_str(), u, true, false);
    EXPECT_EQ(u.errors, 0);
    EXPECT_EQ(u.w, 3u);
    EXPECT_EQ(u.shift, 21);
    // Without normalisation the factor is 1 and the shift 21, so the entries are 2^21 / 1 =
    // 2097152 and 2^21 / 2 = 1048576. The zero pixel becomes 0 here but 1.0 in the float table
    // below.
    EXPECT_EQ(u.values, (std::vector<unsigned int>{2097152, 1048576, 0}));

    TableRecorder<float> f;
    cal::intensity_calib_load<float>(dir.file("c.tif").c_str(), f, false, false);
    EXPECT_EQ(f.shift, 0);
    EXPECT_EQ(f.values, (std::vector<float>{1.0f, 0.5f, 1.0f}));

    TableRecorder<double> d;
    d.throw_on_value = true; // an int from the result ends in one error
    cal::intensity_calib_load<double>(dir.file("c.tif").c_str(), d, false, false);
    EXPECT_EQ(d.errors, 1);
}

TEST(IntensityCalibLoad, ShiftFollowsTheNormalisationFactor) {
    struct Row {
        const char* name;
        float pixel;       // a uniform image normalises to its pixel value
        // The rows fit the largest shift that keeps factor * 2^shift below 2^22, within 0 to 31.
        // For factor 3, 3 * 2^20 = 3145728 fits and 3 * 2^21 = 6291456 does not, so the shift is
        // 20 and the entry 3 * 2^20 / 3 = 1048576.
        int shift;
        unsigned int entry; // factor * 2^shift / pixel
        int errors;
    };
    const Row rows[] = {
        {"factor 3", 3.0f, 20, 1048576, 0},
        {"factor 1", 1.0f, 21, 2097152, 0},
        {"factor 2^22 or more: shift 0", 5e6f, 0, 1, 0},
        {"a tiny factor stops at shift 31", 1e-6f, 31, 2147483648u, 0},
        {"factor 0: no usable table", 0.0f, -1, 0, 1},
    };
    TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        write_tiff<float>(dir.file("u.tif"), 4, 4, std::vector<float>(16, r.pixel));
        TableRecorder<unsigned int> t;
        cal::intensity_calib_load<unsigned int>(dir.file("u.tif").c_str(), t, true, true);
        EXPECT_EQ(t.errors, r.errors);
        // For factor 0 this expects the recorder's initial -1: the error comes without a call of
        // lshifts(), and the checks below show that no width or value was delivered either.
        EXPECT_EQ(t.shift, r.shift);
        if (r.errors == 0) {
            ASSERT_EQ(t.values.size(), 16u);
            EXPECT_EQ(t.values[5], r.entry);
        } else {
            EXPECT_TRUE(t.values.empty());
            EXPECT_EQ(t.w, 0u);
        }
    }
}

TEST(CalIntensProvider, NormalisesFloatImagesOnlyByPolicyAndIntegerImagesAlways) {
    TempDir dir;
    write_tiff<float>(dir.file("f.tif"), 2, 2, std::vector<float>(4, 3.0f));
    write_tiff<uint16_t>(dir.file("i.tif"), 2, 2, std::vector<uint16_t>(4, 3));
    struct Row {
        std::string file;
        int policy;
        // 2^21 / 3 is 699050.67, so the expected 699050 shows that entries are truncated, not
        // rounded.
        unsigned int entry;
        uint8_t bits;
    };
    const Row rows[] = {
        {dir.file("f.tif"), 0, 699050, 21},  // 2^21 / 3: not normalised
        {dir.file("f.tif"), 1, 1048576, 20}, // normalised by 3
        {dir.file("i.tif"), 0, 1048576, 20},
        {dir.file("i.tif"), 1, 1048576, 20},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file + " policy " + std::to_string(r.policy));
        cal::CalIntensProvider p(r.file.c_str());
        // The policy has to be in place before the first get(), because that call loads the table.
        p.set_normalize_policy(r.policy);
        const auto& t = p.get<unsigned int>();
        ASSERT_TRUE(t.loaded);
        EXPECT_EQ(t.width, 2u);
        EXPECT_EQ(t.height, 2u);
        EXPECT_EQ(t.fraction_bits, r.bits);
        EXPECT_EQ(t.data[3], r.entry);
        EXPECT_EQ(t.default_value, 0u);
        const auto& f = p.get<float>();
        ASSERT_TRUE(f.loaded);
        // 21 bits occur in the one row that is not normalised, so the bit count selects the
        // expected weight: 1 / 3 there, 3 / 3 = 1 in the others.
        EXPECT_FLOAT_EQ(f.data[0], r.bits == 21 ? 1.0f / 3 : 1.0f);
        EXPECT_EQ(f.fraction_bits, 0u);
        EXPECT_EQ(p.get<double>().default_value, 1.0);
    }
}

TEST(CalIntensProvider, AFailedLoadIsNeverRetried) {
    TempDir dir;
    const std::string name = dir.file("cal_i.tif");
    cal::CalIntensProvider p(name.c_str());
    const auto& t = p.get<unsigned int>();
    EXPECT_FALSE(t.loaded);
    EXPECT_EQ(t.width, 0u);
    EXPECT_EQ(t.height, 0u);
    EXPECT_TRUE(t.data.empty());
    // The file appears only now, under the name the provider already holds. A second attempt would
    // find a valid image, so loaded staying false shows that the failure is remembered, while the
    // double table can still load from this same file.
    write_tiff<uint8_t>(name, 1, 1, {1});
    EXPECT_FALSE(p.get<unsigned int>().loaded); // no second file access
    EXPECT_TRUE(p.get<double>().loaded);        // each table type loads on its own first get
    EXPECT_EQ(&p.get<double>(), &p.get<double>());
}

// The minimal file that once made the load allocate 34 GB: the table is not loaded, with one
// log line however often it is asked for.
TEST(CalIntensProvider, AnImageItsFileCannotHoldIsNotLoadedWithOneLogLine) {
    TempDir dir;
    const std::string name = dir.file("cal_i.tif");
    // The file declares 65535 x 65535 = 4294836225 pixels, about 34 GB as 8-byte values, against a
    // limit of 2^28 = 268435456.
    write_declared_tiff(name, 65535, 65535);
    // The child runs the test again, in a temporary directory of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern covers the child's stderr from ^ to $, so a second log line or a printed
    // "loaded" fails the test just as a missing line does.
    EXPECT_EXIT(
        {
            Log1::create_with_level(Log1::Level::Error);
            cal::CalIntensProvider p(name.c_str());
            for (int k = 0; k < 3; ++k) {
                const auto& t = p.get<unsigned int>();
                if (t.loaded || t.width != 0 || !t.data.empty())
                    std::fprintf(stderr, "loaded\n");
            }
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^\\(EE\\): Image /[^ ]*/cal_i\\.tif not loaded: 65535 x 65535 pixels are more than 268435456\n$");
}

TEST(CalIntensProvider, AnAllZeroImageGivesNoFixedPointTableButFloatOnes) {
    TempDir dir;
    write_tiff<uint16_t>(dir.file("z.tif"), 2, 2, std::vector<uint16_t>(4, 0));
    cal::CalIntensProvider p(dir.file("z.tif").c_str());
    // Integer images are normalised, which gives factor 0 here and thus no fixed-point table. The
    // float table is loaded separately and does not share this failure.
    EXPECT_FALSE(p.get<unsigned int>().loaded);
    EXPECT_TRUE(p.get<unsigned int>().data.empty());
    const auto& f = p.get<float>();
    ASSERT_TRUE(f.loaded);
    EXPECT_EQ(f.data, std::vector<float>(4, 1.0f)); // a zero pixel weighs 1
}

TEST(CalIntensProviderThreads, FirstGetFromTwoThreadsLoadsOneTable) {
    TempDir dir;
    write_tiff<uint16_t>(dir.file("a.tif"), 64, 64, std::vector<uint16_t>(64 * 64, 5));
    // Each round needs a new provider, since the load happens in the first get(). Repeating it
    // gives the two threads more chances to meet inside that load.
    for (int round = 0; round < 20; ++round) {
        cal::CalIntensProvider p(dir.file("a.tif").c_str());
        // Returns the address, so that equal pointers prove one shared table rather than two equal
        // copies.
        auto get = [&p] { return &p.get<unsigned int>(); };
        auto a = std::async(std::launch::async, get);
        auto b = std::async(std::launch::async, get);
        auto* ta = a.get();
        auto* tb = b.get();
        EXPECT_EQ(ta, tb);
        EXPECT_TRUE(ta->loaded);
        EXPECT_EQ(ta->data.size(), 64u * 64u);
    }
}

TEST(Xorshift, SequenceFromTheInitialState) {
    aux::xorshift32 g;
    EXPECT_EQ(g.state(), 314159265u);
    // The first draw is one step of the state with shifts 13, 17 and 5: 0x12B9B0A1 becomes
    // 0x24AD90A1 after x ^= x << 13, 0x24AD82F7 after x ^= x >> 17 and 0xB11DDC17 = 2971524119
    // after x ^= x << 5.
    EXPECT_EQ(g(), 2971524119u);
    EXPECT_EQ(g(), 1501041240u);
    EXPECT_EQ(g(), 1028966369u);
    // A state of 0 would be a dead end, since shifting and xoring 0 gives 0 again.
    for (int i = 0; i < 1000000; ++i)
        ASSERT_NE(g(), 0u);
}

TEST(XorshiftThreads, DrawsAreIndivisible) {
    aux::xorshift32 g;
    constexpr int threads = 4, draws = 20000;
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i)
        ts.emplace_back([&g] {
            for (int k = 0; k < draws; ++k)
                g();
        });
    for (auto& t : ts)
        t.join();
    // The state after 80000 draws does not depend on which thread made them. Two threads that both
    // started from the same old state would advance it once for two draws and end at another value
    // than this serial run.
    aux::xorshift32 serial;
    for (int k = 0; k < threads * draws; ++k)
        serial();
    EXPECT_EQ(g.state(), serial.state()); // no draw was lost to an interleaving
}
