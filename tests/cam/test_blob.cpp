// The blob finder: the built-in algorithm, algorithm libraries built by the tests and loaded by
// name, the tables and their awkward values, the unbinning shift, and algorithm and table
// changes while a decoding thread reads.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "api/Exception.h"
#include "cam/Blob.h"
#include "device/Library.h"
#include "support/typed_support.h"

namespace {

using typed_test::make_config;

unsigned index_of(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 18 | b << 12 | c << 6 | d; }

template <class E>
std::string error_text(const std::function<void()>& fn, int& code) {
    try {
        fn();
    } catch (const E& e) {
        code = e.code();
        return e.what();
    }
    code = 0;
    return "";
}

TEST(BlobFinder, BuiltInAlgorithmAnswersItsConstants) {
    auto cfg = make_config({{"CMOS:BlobAlgo", "NONE"}});
    cam::CBlob b(*cfg);
    EXPECT_EQ(b.getBlob(), "");
    EXPECT_EQ(b.getZScaleFactor(), 1.0);
    for (unsigned i : {0u, 1u, 0x123456u, 0xFFFFFFu}) {
        EXPECT_EQ(b.fine_offset(i), 0);
        EXPECT_EQ(b.z(i), 1.0);
        EXPECT_EQ(b.error(i), 0.5);
        EXPECT_EQ(b.fine_offset_f(i), 0.0);
        EXPECT_EQ(b.GetZ(i, 0xFFFFFF - i), 0);
    }
    b.setZScaleFactor(1000.0);
    EXPECT_EQ(b.GetZ(1, 2), 0);  // (1/1 - 1) * scale + 0.5
}

TEST(BlobFinder, UnbinningShiftIsTheWholePartOfLog2) {
    struct Case {
        int factor;
        unsigned shift;
    } const cases[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}, {100, 6}, {128, 7}, {0, 0}, {-4, 0}};
    auto cfg = make_config({});
    cam::CBlob b(*cfg);
    for (const auto& c : cases) {
        b.setUnbinning(c.factor);
        EXPECT_EQ(b.getUnbinningShift(), c.shift) << "factor " << c.factor;
    }
    auto cfg8 = make_config({{"CMOS:Unbinning", "8"}, {"CMOS:ZScaleFactor", "2.5"}});
    cam::CBlob b8(*cfg8);
    EXPECT_EQ(b8.getUnbinningShift(), 3u);
    EXPECT_EQ(b8.getZScaleFactor(), 2.5);
}

// One full table build (2^24 calls of the library's blob, in index order) with awkward values.
TEST(BlobFinder, LibraryAlgorithmFillsTheTables) {
    Library probe("zttestblob");
    probe.symT<void (*)()>("zttestblob_reset")();
    auto cfg = make_config({{"CMOS:BlobAlgo", "zttestblob"}, {"CMOS:Unbinning", "4"}, {"CMOS:ZScaleFactor", "10"}});
    cam::CBlob b(*cfg);
    EXPECT_EQ(b.getBlob(), "zttestblob");
    EXPECT_EQ(b.getUnbinningShift(), 2u);
    EXPECT_EQ(probe.symT<long (*)()>("zttestblob_calls")(), 1L << 24);
    EXPECT_TRUE(probe.symT<bool (*)()>("zttestblob_in_order")()) << "a outermost, d innermost";

    const unsigned i0 = index_of(0, 1, 2, 3), i1 = index_of(1, 0, 0, 0), nan = index_of(2, 5, 5, 5),
                   inf = index_of(3, 0, 0, 1), huge = index_of(4, 63, 63, 63), big = index_of(5, 0, 0, 0);
    EXPECT_EQ(b.fine_offset(i0), 1);    //  0.3 * 4 = 1.2 + 0.5
    EXPECT_EQ(b.fine_offset(i1), -2);   // -0.4 * 4 = -1.6 - 0.5
    EXPECT_EQ(b.fine_offset(big), -112);  // 400 keeps its low 8 bits, 0x90
    EXPECT_EQ(b.fine_offset(nan), 0);
    EXPECT_EQ(b.fine_offset(inf), 0);
    EXPECT_EQ(b.fine_offset(huge), 0);  // -4e300 is a multiple of 256
    EXPECT_EQ(b.fine_offset(index_of(9, 0, 0, 36)), 2);  // (36 - 32) / 8 * 4
    EXPECT_EQ(b.fine_offset(index_of(9, 0, 0, 31)), -1);  // -0.5 - 0.5 truncates to -1
    EXPECT_EQ(b.z(i0), 3.0);
    EXPECT_EQ(b.error(i1), 0.25);
    EXPECT_EQ(b.error(index_of(9, 0, 32, 0)), 0.5);

    EXPECT_EQ(b.GetZ(i0, i1), 5);  // (3 / 2 - 1) * 10 + 0.5
    EXPECT_EQ(b.GetZ(i1, i0), -2);
    EXPECT_EQ(b.GetZ(i0, nan), INT_MAX);  // z[j] = 0
    EXPECT_EQ(b.GetZ(nan, nan), 0);       // 0 / 0
    EXPECT_EQ(b.GetZ(inf, i0), INT_MIN);
    EXPECT_EQ(b.GetZ(inf, inf), 0);
    EXPECT_EQ(b.GetZ(i0, huge), INT_MAX);

    // The library's fine offset without the factor, straight from the algorithm.
    EXPECT_DOUBLE_EQ(b.fine_offset_f(i0), 0.3);
    EXPECT_DOUBLE_EQ(b.fine_offset_f(i1), -0.4);

    // Unbinning 0 scales every fine offset to 0 and leaves the shift at 0.
    b.setUnbinning(0);
    EXPECT_EQ(b.getUnbinningShift(), 0u);
    EXPECT_EQ(b.fine_offset(i1), 0);
    EXPECT_EQ(b.fine_offset(big), 0);
    EXPECT_EQ(b.z(i0), 3.0);
}

TEST(BlobFinder, SelectingAnAlgorithmDoesNotRebuildTheTables) {
    auto cfg = make_config({});
    cam::CBlob b(*cfg);
    b.setBlob("zttestblob");
    EXPECT_EQ(b.getBlob(), "zttestblob");
    const unsigned i0 = index_of(0, 0, 0, 0);
    EXPECT_DOUBLE_EQ(b.fine_offset_f(i0), 0.3);  // follows at once
    EXPECT_EQ(b.fine_offset(i0), 0);             // still the built-in algorithm's table
    EXPECT_EQ(b.z(i0), 1.0);
    EXPECT_EQ(b.error(i0), 0.5);
    b.setBlob("zttestblob2");
    EXPECT_EQ(b.getBlob(), "zttestblob2");
    EXPECT_DOUBLE_EQ(b.fine_offset_f(i0), 0.5);
}

TEST(BlobFinder, MissingSymbolOrLibraryKeepsThePreviousAlgorithm) {
    auto cfg = make_config({});
    cam::CBlob b(*cfg);
    b.setBlob("zttestblob2");
    int code = 0;
    EXPECT_EQ(error_text<error::NoLibrarySym>([&] { b.setBlob("zttestnoblob"); }, code),
              "src/cam/../Library[51]: Could not find library symbol [blob]");
    EXPECT_EQ(code, -97);
    EXPECT_EQ(b.getBlob(), "zttestblob2");
    EXPECT_DOUBLE_EQ(b.fine_offset_f(0), 0.5);

    const std::string text = error_text<error::NoLibrary>([&] { b.setBlob("zt_no_such_blob"); }, code);
    EXPECT_EQ(code, -96);
    EXPECT_EQ(text.rfind("src/Library[23]: Could not load library zt_no_such_blob\n", 0), 0u) << text;
    EXPECT_EQ(b.getBlob(), "zttestblob2");
    EXPECT_DOUBLE_EQ(b.fine_offset_f(0), 0.5);
}

// A name from the configuration or the application may not become a path.
TEST(BlobFinder, OnlyPlainLibraryNamesAreLoaded) {
    auto cfg = make_config({});
    cam::CBlob b(*cfg);
    for (const char* name : {"../cam/zttestblob", "/tmp/zttestblob", "sub/zttestblob", "a b", "blob\n", ""}) {
        int code = 0;
        const std::string text = error_text<error::NoLibrary>([&] { b.setBlob(name); }, code);
        EXPECT_EQ(code, -96) << name;
        EXPECT_EQ(text, "src/cam/Blob[62]: Could not load library " + std::string(name) +
                            "\nonly letters, digits, '_', '-' and '.' make a library name");
        EXPECT_EQ(b.getBlob(), "");
    }
    // Letters, digits, '_', '-' and '.' pass the check and reach the loader.
    int code = 0;
    const std::string text = error_text<error::NoLibrary>([&] { b.setBlob("Zz_9-x.y"); }, code);
    EXPECT_EQ(text.rfind("src/Library[23]: Could not load library Zz_9-x.y\n", 0), 0u) << text;
}

TEST(BlobFinder, ConfiguredAlgorithmNameIsMatchedExactly) {
    auto none = make_config({{"CMOS:BlobAlgo", "NONE"}});
    EXPECT_EQ(cam::CBlob(*none).getBlob(), "");
    auto lower = make_config({{"CMOS:BlobAlgo", "none"}});
    int code = 0;
    const std::string text = error_text<error::NoLibrary>([&] { cam::CBlob b(*lower); }, code);
    EXPECT_EQ(code, -96);
    EXPECT_EQ(text.rfind("src/Library[23]: Could not load library none\n", 0), 0u) << text;
    auto nosym = make_config({{"CMOS:BlobAlgo", "zttestnoblob"}});
    EXPECT_THROW(cam::CBlob b(*nosym), error::NoLibrarySym);
}

// The decoding thread keeps asking while the application swaps algorithms (each swap unloads the
// previous library) and rebuilds the tables; every answer belongs to one of the algorithms.
TEST(BlobFinderThreads, AlgorithmAndTablesChangeWhileReadersRun) {
    auto cfg = make_config({});
    cam::CBlob b(*cfg);
    b.setBlob("zttestblob");
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, reads{0};
    const unsigned i0 = index_of(0, 0, 0, 0), i1 = index_of(1, 0, 0, 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const double f = b.fine_offset_f(i0);
                const int o = b.fine_offset(i1);
                const int z = b.GetZ(i0, i1);
                const double e = b.error(i0);
                if ((f != 0.3 && f != 0.5) || (o != 0 && o != 1) || z != 0 || (e != 0.5 && e != 0.75)) ++bad;
                b.getUnbinningShift();
                ++reads;
            }
        });
    while (reads.load() < 1000) std::this_thread::yield();
    for (int k = 0; k < 20; ++k) {
        b.setBlob(k % 2 ? "zttestblob" : "zttestblob2");
        b.setZScaleFactor(1.0 + k % 2);
    }
    b.setBlob("zttestblob2");
    b.setUnbinning(2);  // tables of the second library: fine 0.5 * 2 + 0.5 -> 1, z 2.0, error 0.75
    for (int k = 0; k < 20; ++k) b.setBlob(k % 2 ? "zttestblob2" : "zttestblob");
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(b.fine_offset(i1), 1);
    EXPECT_EQ(b.error(i0), 0.75);
}

}  // namespace
