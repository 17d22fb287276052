// The configuration read again at every start (control:DebugLevel 2), through the public header
// on a virtual USB board: keys the edited ini file gains between measurements.
#include <gtest/gtest.h>

#include <string>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/stream_gen.h"
#include "ztTDC.h"
#ifdef ZT_HAVE_FP_STANDIN
#include "fp_control.h"
#endif

namespace {

#ifdef ZT_HAVE_FP_STANDIN

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

constexpr const char* kSerial = "VB-RELOAD";

class CapiBoardReloadThreads : public ::testing::Test {
protected:
    void SetUp() override { capitest::virtual_tdc_board(dir, kSerial); }
    void TearDown() override { fpsim_reset(); }
    // The board's ini file at debug level 2, with `extra` sections after its own.
    std::string board_ini(const std::string& extra = "") {
        dir.write("board.ini", std::string("[device]\ndev_count=1\ndet_type=TDC\ndev_class=6\nsn=") + kSerial +
                                   "\n[control]\nReaderPipeSize=1048576\nDebugLevel=2\n[TDC]\nGpxCount=0\n" + extra);
        return dir.file("board.ini");
    }
    // One measurement that the board ends with an exposure of no hits; its completion reason.
    int measure(Completions& done, int dd) {
        const std::size_t before = done.get().size();
        const int rc = zt_tdc_start_measure2(dd, 60000);
        if (rc != 0) return rc;
        streamgen::StreamBuilder s;
        s.begin().end();
        const auto bytes = s.bytes();
        fpsim_push_fifo(kSerial, bytes.data(), bytes.size());
        if (!done.wait_for(before + 1)) return 0;
        return done.last();
    }
    TempDir dir;
};

// A board without a camera ignores the convolution mask, as at its construction, also when the
// file gains the key (or changes it) between two measurements.
TEST_F(CapiBoardReloadThreads, AConvolutionMaskWithoutACameraIsIgnored) {
    Handle h(zt_tdc_init_inifile(board_ini().c_str()));
    const int dd = h.dd;
    ASSERT_GE(dd, 0);
    Completions done;
    ASSERT_EQ(zt_tdc_set_complete_callback2(dd, &done, &Completions::cb), 0);
    ASSERT_EQ(measure(done, dd), ZT_COMPLETE_FINISHED);

    board_ini("[CMOS]\nConvolutionMask=\"1 0 -1|0 2 0|3 0 -3\"\nSmootherShift2=2\n");
    EXPECT_EQ(measure(done, dd), ZT_COMPLETE_FINISHED);
    board_ini("[CMOS]\nConvolutionMask=\"0 1|1 0\"\n");
    EXPECT_EQ(measure(done, dd), ZT_COMPLETE_FINISHED);
    EXPECT_EQ(h.release(), 0);
}

#endif  // ZT_HAVE_FP_STANDIN

}  // namespace
