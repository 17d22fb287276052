// Words that are values where a sign's form means nothing, sub-devices and the end of an
// exposure, through the public header: a simulated TDC device replays a hand-written word file
// with each decoding pipeline, and each measurement must complete with the hits of its exposure
// in a histogram. A stream the decoding misreads shows as a measurement that never completes
// (a failed wait, not a stuck test) or as hits that are missing or extra.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "ztTDC.h"

namespace {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

constexpr unsigned kBins = 256;

struct WordCase {
    const char* name;
    std::string words;      // the word file
    std::string tdc_lines;  // extra lines of the [TDC] section
    std::vector<unsigned> times;  // hit times the exposure's histogram holds (channel 0 to 15)
    std::vector<int> classes = {0};  // device classes to run it on (1: 16-bit halves)
};

std::string hex32(std::uint32_t w) {
    char t[16];
    std::snprintf(t, sizeof t, "%08X\n", w);
    return t;
}

std::string hex64(std::uint64_t w) {
    char t[24];
    std::snprintf(t, sizeof t, "%016llX\n", static_cast<unsigned long long>(w));
    return t;
}

std::string words32(std::initializer_list<std::uint32_t> w) {
    std::string s;
    for (std::uint32_t x : w) s += hex32(x);
    return s;
}

std::string words64(std::initializer_list<std::uint64_t> w) {
    std::string s;
    for (std::uint64_t x : w) s += hex64(x);
    return s;
}

// An exposure with a hit at time 100 and a RAM block whose value `at` has the sub-device
// sign's form.
std::string ram_block_with_sign_value(unsigned at) {
    std::string s = words32({0xFFFFFFFCu, 0x10000064u, 0xFFFFFFFDu});
    for (unsigned k = 0; k < 2048; ++k) s += hex32(k == at ? 0xFFFFFFF2u : k);
    return s + words32({0xFFFFFFFFu});
}

const std::string kTag64 = "TimeTag=1\nNewSigns=YES\n";
constexpr std::uint64_t kSign64 = 0xFFFFFFFFFFFFFFF0ull;

std::vector<WordCase> cases() {
    return {
        // A sub-device outside "TDC:SubdeviceMask" (1): its exposure is that of the
        // sub-devices that began.
        {"subdevice_outside_the_mask",
         words32({0xFFFFFFF2u, 1, 0xFFFFFFFCu, 0x10000064u, 0x20000065u, 0xFFFFFFFAu, 0xFFFFFFFFu}),
         "",
         {100, 101}},
        // Mask 3: the exposure ends once sub-devices 0 and 1 have begun and ended; the board
        // sends no more.
        {"mask_3_with_subdevices_0_1_2",
         words32({0xFFFFFFF2u, 0, 0xFFFFFFFCu, 0x10000064u, 0xFFFFFFFFu, 0xFFFFFFF2u, 1, 0xFFFFFFFCu, 0x10000065u,
                  0xFFFFFFFFu, 0xFFFFFFF2u, 2, 0xFFFFFFFCu, 0x10000066u, 0xFFFFFFFFu}),
         "SubdeviceMask=3\n",
         {100, 101}},
        // Sub-device numbers of 16 and more are sub-device 0, inside the mask; a second sign in
        // the number's place is such a number, and the word after it a hit.
        {"subdevice_17_and_a_sign_as_number",
         words32({0xFFFFFFF2u, 17, 0xFFFFFFFCu, 0x10000064u, 0xFFFFFFF2u, 0xFFFFFFF2u, 0x00000001u, 0xFFFFFFFFu}),
         "",
         {1, 100}},
        // A RAM value of the sub-device sign's form, inside the block and as its last value.
        {"ram_value_of_the_subdevice_sign", ram_block_with_sign_value(7), "", {100}},
        {"last_ram_value_of_the_subdevice_sign", ram_block_with_sign_value(2047), "", {100}},
        // The sub-device sign and its number before the exposure begin, on a device whose words
        // arrive as 16-bit halves too; with mask 2 only sub-device 1 ends the exposure.
        {"subdevice_before_the_begin",
         words32({0xFFFFFFF2u, 1, 0xFFFFFFFCu, 0x10000064u, 0xFFFFFFFFu}),
         "SubdeviceMask=2\n",
         {100},
         {0, 1}},
        // 64 bits: the full-width sub-device sign followed by a number word, and the board's form
        // with the number in the sign word's high half; neither number is a hit.
        {"subdevice_signs_in_64_bits",
         words64({kSign64 | 0xC, kSign64 | 0x2, 1, 0x10000064u, kSign64 | 0x2, 0, 0x0000000310000065ull,
                  0x00000002FFFFFFF2ull, 0x10000066u, 0x00000000FFFFFFF2ull, kSign64}),
         kTag64,
         {100, 101, 102}},
        // 64 bits: a hit on channel 15 in the top time bins has a low half of a sign's form; its
        // high half (the time tag) tells it from one, and the exposure goes on.
        {"hit_with_a_sign_shaped_low_half",
         words64({kSign64 | 0xC, 0x00000005FFFFFFF0ull, 0x00000007FFFFFFFCull, 0x10000064u, kSign64}),
         kTag64,
         {100}},
    };
}

struct Pipeline {
    int dp_type;
    int dev_class;
};

class CapiSignWordsThreads : public ::testing::TestWithParam<Pipeline> {};

TEST_P(CapiSignWordsThreads, EachExposureCompletesWithItsHits) {
    const Pipeline run = GetParam();
    for (const WordCase& c : cases()) {
        bool on_class = false;
        for (int k : c.classes) on_class = on_class || k == run.dev_class;
        if (!on_class) continue;
        SCOPED_TRACE(c.name);
        TempDir dir;
        testcap::ScopedCwd cwd(dir.path());  // the half-word re-assembler traces here
        dir.write("sim.txt", c.words);
        dir.write("device.ini", "[device]\ndev_count=1\ndet_type=TDC\ndev_class=" + std::to_string(run.dev_class) +
                                    "\n[control]\nSimulation=YES\ndpType=" + std::to_string(run.dp_type) +
                                    "\nReaderPipeSize=1048576\n[TDC]\nSimulationDataFile=" + dir.file("sim.txt") +
                                    "\n" + c.tdc_lines);
        Completions done;
        Handle h(zt_tdc_init_inifile(dir.file("device.ini").c_str()));
        ASSERT_GE(h.dd, 0);
        ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        const int pipe = capitest::histogram_pipe(h.dd, kBins);
        ASSERT_GE(pipe, 0);
        ASSERT_EQ(zt_tdc_start_measure2(h.dd, 10), 0);
        ASSERT_TRUE(done.wait_for(1)) << "the measurement never completed";
        EXPECT_EQ(done.get().front(), 1);
        void* buf = nullptr;
        ASSERT_GE(zt_pipe_read2(h.dd, pipe, &buf, testwait::kHangMs), 0);
        ASSERT_NE(buf, nullptr);
        const auto* bins = static_cast<const std::uint32_t*>(buf);
        std::map<unsigned, std::uint32_t> got, want;
        for (unsigned t = 0; t < kBins; ++t)
            if (bins[t]) got[t] = bins[t];
        for (unsigned t : c.times) ++want[t];
        EXPECT_EQ(got, want);
        EXPECT_EQ(zt_pipe_close2(h.dd, pipe), 0);
        EXPECT_EQ(h.release(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Pipelines, CapiSignWordsThreads,
                         ::testing::Values(Pipeline{0, 0}, Pipeline{1, 0}, Pipeline{0, 1}, Pipeline{1, 1}),
                         [](const ::testing::TestParamInfo<Pipeline>& i) {
                             return "dpType" + std::to_string(i.param.dp_type) + "_class" +
                                    std::to_string(i.param.dev_class);
                         });

}  // namespace
