// The loader driving the real device-class modules against virtual boards, and the register
// lock of the proxies under concurrent use.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/Exception.h"
#include "device/FPGA.h"
#include "device/FpgaProxy.h"
#include "devclass/fake_module_state.h"
#include "support/wait.h"
#ifdef ZT_HAVE_FP_STANDIN
#include "fp_control.h"
#endif

namespace {

#ifdef ZT_HAVE_FP_STANDIN
// The one serial the board tests plug in. A lookup of "NO-SUCH" must therefore fail.
constexpr const char* kSerial = "1731000XYZ";

// RTLD_NOLOAD yields a handle just when the library is already resident, and that handle counts as
// one more reference. Without the dlclose the probe itself would keep the module loaded and spoil
// later checks.
bool module_loaded(int cls) {
    const std::string name = "libztDeviceClass" + std::to_string(cls) + ".so";
    void* h = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

void record_cbf(void* priv, int code) { static_cast<std::vector<int>*>(priv)->push_back(code); }

// Answers 0 when f raises nothing, and then leaves text as it was. Exceptions of other types pass
// through and fail the test.
template <class F>
int error_code(F f, std::string* text = nullptr) {
    try {
        f();
    } catch (const Exception& e) {
        if (text) *text = e.what();
        return e.code();
    }
    return 0;
}

class FpgaBoard : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        fpsim_reset();
        fpsim_add_board(kSerial, 0);
    }
    // Runs after the test body has returned, so proxies held in its locals are already gone and a
    // handle still open here is a leak.
    void TearDown() override { EXPECT_EQ(fpsim_live_handles(), 0); }
};

TEST_P(FpgaBoard, CreateOpensConfiguresAndDrivesTheBoard) {
    const int cls = GetParam();
    auto fpga = CFPGA::create(cls, kSerial, "/fw/tdc.bit");
    ASSERT_NE(fpga, nullptr);
    EXPECT_TRUE(fpga->initialized);
    EXPECT_NE(dynamic_cast<FpgaProxy1*>(fpga.get()), nullptr);  // the handle table is preferred
    char path[32];
    fpsim_last_bitfile(kSerial, path, sizeof path);
    EXPECT_STREQ(path, "/fw/tdc.bit");
    // Configuring loads the default PLL once for class 6 and not at all for class 8.
    EXPECT_EQ(fpsim_count(kSerial, FPSIM_LOAD_DEFAULT_PLL), cls == 6 ? 1 : 0);

    EXPECT_FALSE(fpga->ResetFPGA());  // the module answered 0
    // Register 10 is the one GetTotalMemKb reads, so the 65536 written here comes back as the
    // memory size below.
    EXPECT_TRUE(fpga->SetRegister(10u, 65536u));
    EXPECT_EQ(fpsim_register(kSerial, 10), 65536u);
    EXPECT_EQ(fpga->GetTotalMemKb(), 65536u);
    fpsim_set_register(kSerial, 2, 0x30001);
    EXPECT_EQ(fpga->GetRegister(2u), 0x30001u);

    std::vector<int> codes;
    EXPECT_EQ(fpga->register_cbf(&codes, record_cbf, 0), 0);
    // An ASSERT because the buffer below is sized from this answer: 0x800000 is 8388608 bytes.
    ASSERT_EQ(fpga->GetRequiredBufferSize(), 0x800000u);
    std::vector<unsigned char> buf(fpga->GetRequiredBufferSize());
    std::vector<unsigned char> words(4096, 0x3C);
    fpsim_push_fifo(kSerial, words.data(), words.size());
    fpsim_fire_trigger_out(kSerial, 0x6A, 1);
    // The buffer has room for 8388608 bytes but the board holds 4096, so the read answers what was
    // there rather than filling up.
    EXPECT_EQ(fpga->ReadFromPipe(buf.data(), static_cast<long>(buf.size())), 4096);
    EXPECT_EQ(buf[4095], 0x3C);
    // One trigger must give exactly one notice with code 4 by the time the read has returned.
    EXPECT_EQ(codes, std::vector<int>{4});

    // The proxy keeps its module loaded, so it has to go before the two checks below can hold.
    fpga.reset();
    EXPECT_EQ(fpsim_live_handles(), 0);
    EXPECT_FALSE(module_loaded(cls));
}

TEST_P(FpgaBoard, FailuresOnTheWayLeaveNothingOpen) {
    const int cls = GetParam();
    std::string text;
    // No board was opened on this path, which is why the destruct count further down is still 1
    // after the second failure.
    EXPECT_EQ(error_code([&] { CFPGA::create(cls, "NO-SUCH", "f.bit"); }, &text), -98);
    EXPECT_EQ(text, "src/FpgaProxy1[158]: could not initialize module iface: device with a given serial is not found");
    EXPECT_FALSE(module_loaded(cls));

    // The serial is found this time and the board opens; configuring it then fails, so the error
    // is -15 instead of -98.
    fpsim_set_configure_result(kSerial, -1);
    EXPECT_EQ(error_code([&] { CFPGA::create(cls, kSerial, "f.bit"); }, &text), -15);
    EXPECT_EQ(text, "src/FpgaProxy1[168]: Could not initialize fpga");
    EXPECT_EQ(fpsim_count(kSerial, FPSIM_DESTRUCT), 1);  // the module's exit closed the board
    EXPECT_FALSE(module_loaded(cls));
}

TEST_P(FpgaBoard, LostBoardShowsAsConnectionLossAndFailedReads) {
    auto fpga = CFPGA::create(GetParam(), kSerial, "f.bit");
    // Unplugged after a successful create, so the calls below fail on an open handle. The
    // one-argument GetRegister raises, SetRegister answers false and ReadFromPipe a negative
    // number.
    fpsim_unplug(kSerial);
    std::string text;
    EXPECT_EQ(error_code([&] { fpga->GetRegister(1u); }, &text), -90);
    EXPECT_EQ(text, "src/FPGA[69]: Could not get fpga register");
    EXPECT_FALSE(fpga->SetRegister(1u, 1u));
    unsigned char buf[1024];
    EXPECT_LT(fpga->ReadFromPipe(buf, sizeof buf), 0);
}

INSTANTIATE_TEST_SUITE_P(Classes, FpgaBoard, ::testing::Values(6, 8),
                         [](const ::testing::TestParamInfo<int>& i) { return "class" + std::to_string(i.param); });

#endif  // ZT_HAVE_FP_STANDIN

// ---- the register lock ----

struct CbfProbe {
    int module;
    // Set by the reader thread before its first read, so a callback on that same thread sees it
    // without a lock.
    std::thread::id reader;
    std::atomic<int> calls{0};
    std::atomic<int> wrong_thread{0};
    std::atomic<int> outside_read{0};
};

void probe_cbf(void* priv, int code) {
    auto* p = static_cast<CbfProbe*>(priv);
    ++p->calls;
    // Counts an unexpected code as well as a foreign thread, so a non-zero wrong_thread may mean
    // either.
    if (code != 4 || std::this_thread::get_id() != p->reader) ++p->wrong_thread;
    // Inside the module's FIFO read, and nobody else inside the module meanwhile.
    if (fakemod_state(p->module)->in_call != 1) ++p->outside_read;
}

TEST(FpgaProxyThreads, RegisterAccessAndFifoReadsNeverOverlap) {
    // These three modules bring up the three proxy kinds, so the lock of each is exercised.
    for (int module : {92, 93, 94}) {
        SCOPED_TRACE(module);
        fakemod_reset(module);
        FakeModuleState& st = *fakemod_state(module);
        st.read_result = 256;
        st.read_fires_cbf = true;
        auto fpga = CFPGA::create(module, "SN", "fw");
        CbfProbe probe;
        probe.module = module;
        if (module != 92) {
            ASSERT_EQ(fpga->register_cbf(&probe, probe_cbf, 0), 0);
        } else {  // the index table offers no registration; the fake calls what it was given
            st.cbf = probe_cbf;
            st.cbf_priv = &probe;
        }
        // Each writer makes a write and a read per round: 3 x 2000 x 2 = 12000 register calls
        // compete with 2000 FIFO reads.
        constexpr int kReads = 2000, kWriters = 3, kAccesses = 2000;
        std::atomic<int> bad_values{0};
        std::thread reader([&] {
            probe.reader = std::this_thread::get_id();
            std::vector<unsigned char> buf(1024);
            for (int i = 0; i < kReads; ++i) fpga->ReadFromPipe(buf.data(), 1024);
        });
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < kAccesses; ++i) {
                    // Writers use registers 100, 101 and 102, one apiece, so a value read back
                    // must be the one just written; sharing a register would make mismatches
                    // legitimate.
                    fpga->SetRegister(100u + w, static_cast<unsigned>(i));
                    unsigned v = 0;
                    if (!fpga->GetRegister(100u + w, v) || v != static_cast<unsigned>(i)) ++bad_values;
                }
            });
        }
        // All threads are joined before the counters are compared, so the totals are final.
        reader.join();
        for (auto& t : writers) t.join();
        EXPECT_EQ(st.max_in_call, 1);
        EXPECT_EQ(bad_values, 0);
        // The fake fires the callback once per read, hence 2000 calls.
        EXPECT_EQ(probe.calls, kReads);
        EXPECT_EQ(probe.wrong_thread, 0);
        EXPECT_EQ(probe.outside_read, 0);
    }
}

#ifdef ZT_HAVE_FP_STANDIN
TEST(FpgaProxyThreads, ReaderThreadStreamsTheBoardWhileRegistersAreWritten) {
    fpsim_reset();
    fpsim_add_board(kSerial, 43);
    fpsim_set_read_wait_ms(20);  // an empty FIFO makes the reader wait a little, as a board does
    auto fpga = CFPGA::create(6, kSerial, "f.bit");
    std::atomic<int> notices{0};
    // Adds 1 for code 4 and 0 for other codes.
    ASSERT_EQ(fpga->register_cbf(
                  &notices, [](void* p, int code) { static_cast<std::atomic<int>*>(p)->fetch_add(code == 4); }, 0),
              0);

    constexpr size_t kChunks = 200, kChunk = 1024;
    std::atomic<bool> stop{false};
    std::atomic<size_t> received{0};
    std::atomic<long> failures{0};
    std::thread reader([&] {
        std::vector<unsigned char> buf(fpga->GetRequiredBufferSize());
        // The stream is one byte counter running 0 to 255 and round again, so a lost, doubled or
        // swapped byte shows up as a failure.
        unsigned char expect = 0;
        while (!stop) {
            const long n = fpga->ReadFromPipe(buf.data(), static_cast<long>(buf.size()));
            // An answer of 0 is no failure: the loops below do nothing and the reader tries again.
            if (n < 0) {
                ++failures;
                break;
            }
            for (long i = 0; i < n; ++i) {
                if (buf[static_cast<size_t>(i)] != expect) ++failures;
                expect = static_cast<unsigned char>(expect + 1);
            }
            received += static_cast<size_t>(n);
        }
    });
    std::vector<unsigned char> chunk(kChunk);
    unsigned char next = 0;
    for (size_t c = 0; c < kChunks; ++c) {
        // next wraps at 256 and carries on across chunks, matching the reader's expect.
        for (auto& b : chunk) b = next++;
        fpsim_push_fifo(kSerial, chunk.data(), chunk.size());
        EXPECT_TRUE(fpga->SetRegister(7u, static_cast<unsigned>(c)));
        // Fires at c = 49, 99, 149 and 199, four times in all, the last after the final chunk was
        // pushed.
        if (c % 50 == 49) fpsim_fire_trigger_out(kSerial, 0x6A, 1);
    }
    // Wait, bounded, for the reader to drain the board and pass the last notice on.
    const auto deadline = std::chrono::steady_clock::now() + testwait::kHang;
    while ((received < kChunks * kChunk || notices == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop = true;
    // The reader uses fpga and the counters by reference, so it must be joined before they are
    // compared or destroyed.
    reader.join();
    EXPECT_EQ(received, kChunks * kChunk);
    EXPECT_EQ(failures, 0);
    EXPECT_GE(notices, 1);
    // Four triggers were fired, so more than four notices would be invented ones; fewer are
    // accepted.
    EXPECT_LE(notices, 4);
    EXPECT_EQ(fpsim_register(kSerial, 7), kChunks - 1);
}

#endif  // ZT_HAVE_FP_STANDIN

}  // namespace
