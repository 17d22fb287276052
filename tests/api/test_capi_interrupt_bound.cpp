// An interrupt ends every measurement, whatever state the decoding is in when the board's
// words stop: inside an exposure whose end never comes, inside a statistics or RAM block whose
// values never end, after a sub-device sign whose number never came. The words read before
// the interrupt are decoded and the measurement completes with ZT_COMPLETE_INTERRUPTED; the
// next one runs normally. Both decoding pipelines.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/sim_device.h"
#include "support/stream_gen.h"
#include "ztTDC.h"

#ifdef ZT_HAVE_FP_STANDIN

namespace {

using capitest::Completions;
using capitest::hit;
using testcap::TempDir;

constexpr const char* kSerial = "VB-IB-1";

// The words a board sends before it stops: a begin, hits, and the state left open.
struct OpenState {
    const char* name;
    void (*tail)(streamgen::StreamBuilder&);
};

const OpenState kStates[] = {
    {"exposure", [](streamgen::StreamBuilder&) {}},
    {"statistics block", [](streamgen::StreamBuilder& s) {
         s.sign(11);
         for (std::uint32_t k = 0; k < 20; ++k) s.data(0x100 + k);
     }},
    {"RAM block", [](streamgen::StreamBuilder& s) {
         s.ram(std::vector<std::uint32_t>(40, 0x00100000u));
     }},
    {"sub-device number", [](streamgen::StreamBuilder& s) { s.sign(2); }},
};

// Whole 128-byte units, as the board reports its queue: hits fill the words before the tail.
std::vector<unsigned char> units(const OpenState& state) {
    streamgen::StreamBuilder tail(32, true);
    state.tail(tail);
    streamgen::StreamBuilder s(32, true);
    s.begin();
    const std::size_t words = (1 + tail.size() + 3 + 31) / 32 * 32;
    for (std::uint32_t k = 0; s.size() + tail.size() < words; ++k) s.data(hit(k % 4, 500 + k));
    for (std::uint64_t w : tail.words()) s.word(w);
    return s.bytes();
}

struct BoundCase {
    int dp_type;
    std::size_t state;  // into kStates
};

class CapiInterruptBoundThreads : public ::testing::TestWithParam<BoundCase> {};

TEST_P(CapiInterruptBoundThreads, AnInterruptEndsTheMeasurementWhateverStateTheWordsLeft) {
    const OpenState& state = kStates[GetParam().state];
    TempDir dir;
    fpsim_reset();
    fpsim_add_board(kSerial, 0);
    fpsim_set_read_wait_ms(2);
    dir.write("board.ini", std::string("[device]\ndev_count=1\ndet_type=TDC\ndev_class=6\nsn=") + kSerial +
                               "\n[control]\nReaderPipeSize=1048576\ndpType=" + std::to_string(GetParam().dp_type) +
                               "\n[TDC]\nGpxCount=0\nNewSigns=YES\n");
    Completions done;
    capitest::Handle h(zt_tdc_init_inifile(dir.file("board.ini").c_str()));
    ASSERT_GE(h.dd, 0);
    ASSERT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 60000), 0);
    const auto open = units(state);
    fpsim_push_fifo(kSerial, open.data(), open.size());
    // The board's words have been read before the interrupt.
    ASSERT_TRUE(testwait::eventually([&] { return fpsim_fifo_size(kSerial) == 0; }));
    ASSERT_EQ(zt_tdc_interrupt2(h.dd), 0);
    ASSERT_TRUE(done.wait_for(1)) << "the interrupted measurement never completed";
    EXPECT_EQ(done.last(), ZT_COMPLETE_INTERRUPTED);

    ASSERT_EQ(zt_tdc_start_measure2(h.dd, 60000), 0);
    streamgen::StreamBuilder whole(32, true);
    whole.begin();
    for (std::uint32_t k = 0; k < 30; ++k) whole.data(hit(k % 4, 600 + k));
    whole.end();
    const auto whole_bytes = whole.bytes();
    fpsim_push_fifo(kSerial, whole_bytes.data(), whole_bytes.size());
    ASSERT_TRUE(done.wait_for(2)) << "the measurement after it never completed";
    EXPECT_EQ(done.last(), ZT_COMPLETE_FINISHED);
    EXPECT_EQ(h.release(), 0);
    fpsim_reset();
}

std::vector<BoundCase> bound_cases() {
    std::vector<BoundCase> cases;
    for (int dp_type : {0, 1})
        for (std::size_t k = 0; k < std::size(kStates); ++k) cases.push_back({dp_type, k});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Pipelines, CapiInterruptBoundThreads, ::testing::ValuesIn(bound_cases()),
                         [](const auto& info) {
                             std::string name = "dpType" + std::to_string(info.param.dp_type) + "_";
                             for (const char* c = kStates[info.param.state].name; *c; ++c)
                                 name += *c == ' ' || *c == '-' ? '_' : *c;
                             return name;
                         });

}  // namespace

#endif  // ZT_HAVE_FP_STANDIN
