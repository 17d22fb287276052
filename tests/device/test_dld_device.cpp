// The device core as a whole: construction in simulation and on boards, measurements end to
// end, the hand-over of a lost board, roll-back of failed constructions and the teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "common/EndingMutex.h"
#include "device/Runnable.h"
#include "device/dld_device_rig.h"
#include "support/stream_gen.h"
#include "support/wait.h"
#ifdef ZT_HAVE_FP_STANDIN
#include "fp_control.h"
#endif

using namespace devtest;

namespace {

// Passes the exposures as text for the simulated device. It holds two exposures, so tests that use
// it with control:iterations at 2 finish a measurement on one replay of it.
std::string two_exposures() {
    streamgen::StreamBuilder s;
    s.exposure(2, 3, true, 10).exposure(1, 2, true, 20);
    return s.hex_text();
}

// Builds the binary form of a stream, as the fake FIFO and the virtual board take it. Each
// exposure is made alike except for its last argument, which is its index from 0.
std::vector<unsigned char> stream_bytes(unsigned exposures) {
    streamgen::StreamBuilder s;
    for (unsigned e = 0; e < exposures; ++e) s.exposure(1, 4, true, e);
    return s.bytes();
}

// The check bits that make a capability word valid.
std::uint32_t capability_word(std::uint32_t fields) {
    // XORs the seven two-bit pairs of bits 0 to 13, then stores that result XOR 2 in bits 14 and
    // 15, so all eight pairs of a valid word XOR to 2. Fields 0 give 0x8000. Fields 0xC02 have the
    // pairs 2 and 3, so p is 1, the check pair is 3 and the word is 0xCC02.
    std::uint32_t p = 0;
    for (int shift = 0; shift < 14; shift += 2) p ^= (fields >> shift) & 3u;
    // The mask drops whatever a caller passes above bit 13, which would otherwise mix with the
    // check bits.
    return (fields & 0x3FFFu) | ((p ^ 2u) << 14);
}

// ---- measurements ---------------------------------------------------------------------------

TEST(DeviceSimThreads, TwoMeasurementsDeliverEveryExposureAndComplete) {
    DeviceRig rig;
    rig.simulate(two_exposures());
    // Must equal the number of exposures in the replayed stream, since the loop below expects two
    // buffers and one completion per measurement.
    rig.set("control:iterations", "2");
    std::string text;
    ASSERT_EQ(rig.build({}, &text), 0) << text;
    EXPECT_NE(rig.dld->get_cmos(), nullptr);  // every simulation has the stand-in camera
    EXPECT_EQ(rig.dld->get_i2c(), nullptr);
    EXPECT_EQ(rig.dld->tdc_statistics(), &rig.common.statistics);
    const int pipe = rig.histogram(64);
    ASSERT_GE(pipe, 0);
    EXPECT_EQ(rig.dld->GetStatus(), 1);
    for (int m = 1; m <= 2; ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(rig.dld->StartExposure(10), 0);
        // The recorded reasons pile up over both measurements, so measurement m waits for m
        // entries and then looks at the last one.
        ASSERT_TRUE(rig.reasons.wait_for(static_cast<std::size_t>(m)));
        EXPECT_EQ(rig.reasons.get().back(), 1);
        EXPECT_EQ(rig.dld->GetStatus(), 1);
        for (int e = 0; e < 2; ++e) {
            void* buf = nullptr;
            EXPECT_GE(rig.pipes.Pull(PipeDesc(pipe), &buf, testwait::kHangMs), 0);
        }
        void* none = nullptr;
        EXPECT_EQ(rig.pipes.Pull(PipeDesc(pipe), &none, 20), -17);  // one buffer per exposure
    }
    EXPECT_TRUE(rig.release());
}

// Hits of a generated TDC stream, replayed by the simulation, land in the histogram bin of
// their time, in every measurement.
TEST(DeviceSimThreads, GeneratedHitsLandInTheirHistogramBins) {
    // The simulated TDC's words with the default read format 4: channel in bits 28-31, the
    // time below.
    streamgen::Layout layout;
    layout.channel = {28, 4};
    layout.time = {0, 28};
    // The fixed seed makes the stream, and so the expected histogram, the same on every run.
    std::mt19937 rnd(14);
    constexpr std::uint32_t bins = 4096;
    std::vector<std::uint32_t> want(bins);
    streamgen::StreamBuilder s;
    s.begin();
    for (int k = 0; k < 20000; ++k) {
        // Times run from 0 to 4595. A hit at 4095 counts in the last bin; one at 4096 still goes
        // into the stream but is left out of the expected counts, so the decoding has to drop it.
        const std::uint64_t t = rnd() % (bins + 500);  // some beyond the histogram
        s.hit(layout, rnd() % 16, t);
        if (t < bins) ++want[t];
        // Puts a millisecond mark after hits 5000, 10000, 15000 and 20000, so the hits on both
        // sides of a mark must end up in the same histogram.
        if (k % 5000 == 4999) s.millis();
    }
    s.end();

    DeviceRig rig;
    rig.simulate(s.hex_text());
    std::string text;
    ASSERT_EQ(rig.build({}, &text), 0) << text;
    const int pipe = rig.histogram(bins);
    ASSERT_GE(pipe, 0);
    for (int m = 1; m <= 2; ++m) {
        SCOPED_TRACE(m);
        ASSERT_EQ(rig.dld->StartExposure(10), 0);
        void* buf = nullptr;
        ASSERT_GE(rig.pipes.Pull(PipeDesc(pipe), &buf, testwait::kHangMs), 0);
        ASSERT_NE(buf, nullptr);
        const auto* h = static_cast<const std::uint32_t*>(buf);
        // Both measurements replay the same stream and are compared with the same counts, so
        // counts left over from the first one would show up here in the second.
        EXPECT_EQ(std::vector<std::uint32_t>(h, h + bins), want);
        ASSERT_TRUE(rig.reasons.wait_for(static_cast<std::size_t>(m)));
        EXPECT_EQ(rig.reasons.get().back(), 1);
        EXPECT_TRUE(eventually([&] { return rig.dld->GetStatus() == 1; }));
    }
    EXPECT_TRUE(rig.release());
}

TEST(DeviceSimThreads, NullCallbackConsumesReasonsAndIterationsReachTheFpga) {
    DeviceRig rig;
    rig.simulate(two_exposures());
    ASSERT_EQ(rig.build(), 0);
    // With no function to call, the reason recorder gets nothing, which is why the end of the
    // measurement is found by polling the status below.
    rig.dld->SetCompleteCallback(&rig.reasons, nullptr);
    EXPECT_EQ(rig.dld->SetIterations(2), 1);
    ASSERT_EQ(rig.dld->StartExposure(10), 0);
    ASSERT_TRUE(eventually([&] { return rig.dld->GetStatus() == 1; }));
    EXPECT_TRUE(rig.release());
    // Looked at after the release, so a reason handed out as late as the teardown would be caught
    // too.
    EXPECT_TRUE(rig.reasons.get().empty());
}

TEST(DeviceBoardThreads, StartWhileRunningIsRefusedWithoutTouchingTheRunningMeasurement) {
    DeviceRig rig;
    auto fpga = std::make_shared<fake::FakeFpga>();
    ASSERT_EQ(rig.build(model_board(fpga)), 0);
    // No data is scripted for the FIFO, so this measurement cannot end by itself and is sure to be
    // running when the second start comes.
    ASSERT_EQ(rig.dld->StartExposure(50), 0);
    EXPECT_EQ(rig.dld->GetStatus(), 0);
    ASSERT_TRUE(eventually([&] { return fpga->fifo_reads() > 0; }));  // the reader's start is done
    // The statistics record is the decoding thread's own (it clears it at the start it
    // decodes), so only what the starting thread itself could touch is looked at here.
    rig.common.buffer_count.store(7);  // as the decoding thread would have counted
    // The exception is caught by hand instead of with a throw macro because its text is compared
    // as well; reaching the line after the start is itself the failure.
    try {
        rig.dld->StartExposure(50);
        ADD_FAILURE() << "second start accepted";
    } catch (const error::NotReady& e) {
        EXPECT_STREQ(e.what(), "src/ControlThread[150]: Not ready");
    }
    // The 7 stored above serves as a marker: if the refused start had reset the counter on its
    // way, the value would be gone.
    EXPECT_EQ(rig.common.buffer_count.load(), 7);
    EXPECT_FALSE(rig.common.eom_done[0].load());
    // Settings that the decoding reads are refused while the measurement runs.
    EXPECT_EQ(rig.dld->SetTdcBuffer(nullptr, 0), -11);
    // The interrupt is what ends the measurement here, and its 0 shows that the first measurement
    // is still under control after the refused start.
    EXPECT_EQ(rig.dld->InterruptExposure(), 0);
    EXPECT_TRUE(rig.release());
}

TEST(DeviceBoardThreads, HardwareNoticesAndEndsOfMeasurementComplete) {
    DeviceRig rig;
    rig.set("control:iterations", "2");
    auto fpga = std::make_shared<fake::FakeFpga>();
    ASSERT_EQ(rig.build(model_board(fpga)), 0);
    const int pipe = rig.histogram(16);
    ASSERT_EQ(rig.dld->StartExposure(20), 0);
    const auto one = stream_bytes(1);
    fpga->script_fifo(one, true);
    fpga->script_fifo(one, true);
    ASSERT_TRUE(rig.reasons.wait_for(3));
    // Each block scripted with true brings a reason 4, and reason 1 follows once both iterations
    // are through. The stalled-reader test scripts its blocks without the flag and gets the 1
    // alone.
    EXPECT_EQ(rig.reasons.get(), (std::vector<int>{4, 4, 1}));
    EXPECT_EQ(rig.dld->GetStatus(), 1);
    for (int e = 0; e < 2; ++e) {
        void* buf = nullptr;
        EXPECT_GE(rig.pipes.Pull(PipeDesc(pipe), &buf, testwait::kHangMs), 0);
    }
    // The reader stopped reading once the measurement was over.
    EXPECT_TRUE(eventually([&] {
        // Two samples 5 ms apart must agree. A read still under way only makes this round fail,
        // and the surrounding wait tries again.
        const long r = fpga->fifo_reads();
        std::this_thread::sleep_for(5ms);
        return fpga->fifo_reads() == r;
    }));
}

TEST(DeviceBoardThreads, AStalledDecodingThreadStallsTheReaderWithoutLoss) {
    // Without and with a user interrupt made while everything is stalled.
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt);
        DeviceRig rig;
        // The pipe is kept tiny, four times the FIFO buffer size set below, so that it fills up
        // soon after the decoding stops.
        rig.set("control:ReaderPipeSize", "4096");
        rig.set("control:iterations", "8");
        auto fpga = std::make_shared<fake::FakeFpga>();
        fpga->set_buffer_size(1024);
        ASSERT_EQ(rig.build(model_board(fpga)), 0);
        // The pipe's allocator runs on the decoding thread at each exposure begin; it blocks
        // until released.
        struct Gate {
            mt2::EndingMutex m;
            std::condition_variable cv;
            bool open = false;
            std::atomic<int> calls{0};
            std::vector<std::vector<std::uint32_t>> buffers;
        } gate;
        zt_pipe_tdc_histo_params_t p{};
        p.bitsize = BS32;
        p.channel = 0xFFFFFFFFu;
        p.size = 16;
        // The decoding thread gets this bare pointer to the gate at each allocation, so the gate
        // has to live until the device is released.
        p.allocator_priv = &gate;
        p.allocator_cb = [](void* priv, void** buf) -> int {
            auto* g = static_cast<Gate*>(priv);
            std::unique_lock<std::mutex> l(g->m);
            // Counted before the wait, so the test can see the first call while the thread is
            // still blocked in it.
            ++g->calls;
            // The predicate guards against spurious wake-ups. Since open stays true once set, the
            // allocations of later exposures pass without waiting.
            g->cv.wait(l, [&] { return g->open; });
            // The buffers are kept here because the pipe is given only their addresses. When the
            // outer vector grows it moves the inner ones, which leaves their data where it was, so
            // addresses handed out earlier stay valid. The 16 must match the size given to the
            // pipe.
            g->buffers.emplace_back(16);
            *buf = g->buffers.back().data();
            return 0;
        };
        const int pipe = rig.pipes.Add(TDC_HISTO, &p);
        ASSERT_GE(pipe, 0);
        streamgen::StreamBuilder s;
        for (unsigned e = 0; e < 8; ++e) s.exposure(3, 200, true, e);
        const auto bytes = s.bytes();
        // The stream has to be well beyond the 4096 bytes the pipe can hold, or the reader could
        // empty the FIFO and no stall would be seen.
        ASSERT_GT(bytes.size(), 3 * 4096u);
        // Cuts the stream into blocks of 1000 bytes without regard to where exposures begin or
        // end; the last block takes what is left. A stream of 12300 bytes would give twelve full
        // blocks and one of 300.
        for (std::size_t at = 0; at < bytes.size(); at += 1000)
            fpga->script_fifo(std::vector<unsigned char>(
                bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(std::min(at + 1000, bytes.size()))));
        const std::size_t entries = fpga->fifo_entries_left();
        ASSERT_EQ(rig.dld->StartExposure(30), 0);
        // Both conditions are needed: one allocator call means the decoding thread sits in the
        // gate at the first exposure, and a load of 4096 means the reader has no room left.
        ASSERT_TRUE(eventually([&] { return gate.calls.load() == 1 && rig.dld->reader_pipe->get_load() == 4096; }));
        // Stalled: the FIFO keeps the rest; a user interrupt still gets through.
        EXPECT_GT(fpga->fifo_entries_left(), 0u);
        // Fewer entries than before the start show that the reader did run, so the entries
        // remaining are due to the full pipe and not to a reader that had yet to begin.
        EXPECT_LT(fpga->fifo_entries_left(), entries);
        if (interrupt) {
            // Made while the gate is still shut, so the call must return without waiting for the
            // decoding thread.
            EXPECT_EQ(rig.dld->InterruptExposure(), 0);
        }
        {
            // The flag is set under the mutex so that the waiting thread cannot check it, find it
            // false and then miss the notification before it sleeps.
            std::lock_guard<std::mutex> l(gate.m);
            gate.open = true;
        }
        gate.cv.notify_all();
        ASSERT_TRUE(rig.reasons.wait_for(1));
        EXPECT_EQ(rig.reasons.get(), std::vector<int>{interrupt ? 2 : 1});
        // After an interrupt only the exposure whose allocation was blocked is asked for; without
        // one, all eight must arrive although the reader stood still in between.
        const int exposures = interrupt ? 1 : 8;
        for (int e = 0; e < exposures; ++e) {
            void* buf = nullptr;
            EXPECT_GE(rig.pipes.Pull(PipeDesc(pipe), &buf, testwait::kHangMs), 0);
        }
        if (!interrupt) {
            EXPECT_EQ(fpga->fifo_entries_left(), 0u);  // every block came through
        }
        // The gate was declared after the rig and so is destroyed before it. Releasing the device
        // here ends the decoding thread while the gate still exists.
        EXPECT_TRUE(rig.release());
    }
}

// ---- the lost board -------------------------------------------------------------------------

TEST(DeviceBoardThreads, LostBoardReachesEveryWaitingPartyOnceAndTeardownCompletes) {
    // The consumer outlives the device: the decoding thread may touch it until teardown joins it.
    struct Bytes : IBytesConsumer {
        size_t write(const unsigned char*, size_t n) override { return n; }
        bool Push32(uint32_t) override { return true; }
        bool Push64(uint64_t) override { return true; }
        // Counts the calls instead of setting a flag, so that a second notice of the same loss
        // would be noticed.
        void set_failure() override { ++failed; }
        std::atomic<int> failed{0};
    } byte_pipe;
    DeviceRig rig;
    rig.set("control:iterations", "2");  // the exposure before the loss does not end the measurement
    auto fpga = std::make_shared<fake::FakeFpga>();
    const int before = thread_count();
    std::string text;
    ASSERT_EQ(rig.build(model_board(fpga), &text), 0) << text;
    // The device core runs four threads: reader, decoding, control and callback. The thread checks
    // further down rely on this count.
    EXPECT_EQ(thread_count(), before + 4);
    const int pipe = rig.histogram(16);
    rig.dld->SetOutputPipe(&byte_pipe);
    ASSERT_EQ(rig.dld->StartExposure(20), 0);
    fpga->script_fifo(stream_bytes(1));
    fpga->script_fifo_failure(-1);
    ASSERT_TRUE(rig.reasons.wait_for(1));
    // The failure notice to the output pipe may come later than the completion reason, so it is
    // waited for separately.
    EXPECT_TRUE(eventually([&] { return byte_pipe.failed.load() == 1; }));
    EXPECT_EQ(rig.facade.lost.load(), 1);
    EXPECT_EQ(rig.reasons.get(), std::vector<int>{-90});
    EXPECT_EQ(rig.dld->dp_links.input.load(), &rig.dld->closed_source);
    // The reader has ended, and the decoding thread on the closed input; the control and
    // callback threads stay until teardown.
    EXPECT_TRUE(eventually([&] { return thread_count() == before + 2; }));
    void* buf = nullptr;
    // An exposure was sent before the loss, yet the pull reports the lost connection instead of
    // handing out a buffer.
    EXPECT_EQ(rig.pipes.Pull(PipeDesc(pipe), &buf, 10), -90);
    try {
        rig.dld->StartExposure(20);
        ADD_FAILURE() << "start accepted after the loss";
    } catch (const error::ConnectionLost& e) {
        EXPECT_STREQ(e.what(), "src/DLD[532]: Connection lost");
    }
    // The interrupt reports the loss as a return code, whereas the start above throws.
    EXPECT_EQ(rig.dld->InterruptExposure(), -90);
    EXPECT_TRUE(rig.release());
    // Checked again after the release, since the teardown must not report the loss or an
    // interrupted measurement a second time.
    EXPECT_EQ(rig.reasons.get(), std::vector<int>{-90});
    EXPECT_EQ(thread_count(), before);
}

// ---- construction ---------------------------------------------------------------------------

TEST(DeviceBoardThreads, StepsReachTheBoardInOrder) {
    DeviceRig rig;
    rig.set("device:sn", "SN-1");
    rig.set("device:dev_class", "6");
    rig.set("TDC:firmware", "fw.bit");
    rig.set("TDC:Ext_Gpx_Start", "1");
    rig.set("TDC:Start_Divider", "0");
    rig.set("control:iterations", "3");
    auto fpga = std::make_shared<fake::FakeFpga>();
    std::vector<std::string> opened;
    ASSERT_EQ(rig.build(model_board(fpga, &opened)), 0);
    EXPECT_EQ(opened, (std::vector<std::string>{"6", "SN-1", "fw.bit"}));
    EXPECT_EQ(rig.dld->capabilities->implementation().max_buf_size(), 512u);
    EXPECT_EQ(rig.dld->get_cmos(), nullptr);  // a board without a configured camera has none
    EXPECT_EQ(rig.dld->scanner_fifth, 1u);
    EXPECT_EQ(rig.dld->reader_pipe->capacity(), 1048576u);
    // First writes of: GPX timing, start simulation, TDC flags (GPX set-up), iteration count.
    const std::vector<std::uint32_t> marks = {45, 50, 30, 23};
    // Collects the marked registers in the order of their first writes and ignores repeats and
    // other registers. Writes to 45, 50, 45, 30, 23 would give 45, 50, 30, 23, so only the order
    // of these four steps is fixed.
    std::vector<std::uint32_t> order;
    for (const auto& a : fpga->writes())
        if (std::find(marks.begin(), marks.end(), a.reg) != marks.end() &&
            std::find(order.begin(), order.end(), a.reg) == order.end())
            order.push_back(a.reg);
    EXPECT_EQ(order, marks);
    EXPECT_TRUE(fpga->writes_to(47).empty());  // external start without a divider: nothing to divide
    EXPECT_EQ(fpga->writes_to(23), std::vector<std::uint32_t>{3});
    // The product 180 * 55296 is 9953280, shifted right by 7 that is 77760, and times 3 it gives
    // 233280. Multiplication binds tighter than the shift, so the shift applies to the whole
    // product.
    EXPECT_EQ(rig.dld->tdc_params.bins_per_256_ref_clocks, static_cast<std::int32_t>((180u * 55296u >> 7) * 3));
}

TEST(DeviceBoardThreads, StartUpProgramsTheI2cParts) {
    DeviceRig rig;
    rig.set("I2C:I2C", "1");
    rig.set("I2C:StartStopRuleModuleAddress", "40");
    rig.set("TDC:StartStopRule", "1");
    rig.set("I2C:ResCount", "2");
    rig.set("I2C:Res0Address", "80");
    rig.set("I2C:Res0Value0", "5");
    rig.set("I2C:Res1Address", "41");
    rig.set("I2C:Res1Type", "DS1805");
    rig.set("I2C:Res1Value0", "77");
    auto fpga = std::make_shared<fake::FakeFpga>();
    fpga->add_i2c_device(40);
    fpga->add_i2c_device(41);
    // The part at 80 is present on the bus as well, so the lack of a write to it below cannot come
    // from a missing device.
    fpga->add_i2c_device(80);
    std::string text;
    ASSERT_EQ(rig.build(model_board(fpga), &text), 0) << text;
    EXPECT_NE(rig.dld->get_i2c(), nullptr);
    std::vector<std::pair<int, std::vector<std::uint8_t>>> writes;
    for (const auto& t : fpga->i2c())
        if (!t.read) writes.emplace_back(t.address, t.bytes);
    using W = std::vector<std::pair<int, std::vector<std::uint8_t>>>;
    // Rule 1 sets the part at 40 to 200, and the DS1805 entry at 41 gets its own value 77, in that
    // order.
    EXPECT_EQ(writes, (W{{40, {0xAA, 200}}, {41, {0xAA, 77}}}));  // DS3902 entries are not written here
}

TEST(DeviceBoardThreads, EepromRecordPrecedenceByDebugLevel) {
    // Writes a record as the device reads it: a 1, the length with its high byte first, the data
    // from byte 3, and the XOR of the data bytes. The 33 characters used below give the length
    // bytes 0 and 33, data in bytes 3 to 35 and the check byte at 36.
    auto put_record = [](fake::FakeFpga& f, const std::string& data) {
        f.eeprom[0] = 1;
        f.eeprom[1] = static_cast<std::uint8_t>(data.size() >> 8);
        f.eeprom[2] = static_cast<std::uint8_t>(data.size());
        std::uint8_t x = 0;
        for (std::size_t i = 0; i < data.size(); ++i) {
            f.eeprom[3 + i] = static_cast<std::uint8_t>(data[i]);
            x ^= static_cast<std::uint8_t>(data[i]);
        }
        f.eeprom[3 + data.size()] = x;
    };
    struct Case {
        int debug_level;
        bool override_key;
        const char* probe;
    };
    // At level 0 the EEPROM record wins over the ini value, at level 1 the ini value wins over the
    // record, and an override wins at both levels.
    for (const Case c : {Case{0, false, "eeprom"}, Case{1, false, "ini"}, Case{0, true, "over"}, Case{1, true, "over"}}) {
        SCOPED_TRACE(testing::Message() << c.debug_level << " " << c.override_key);
        DeviceRig rig;
        rig.set("device:eeprom_conf", "1");
        rig.set("control:DebugLevel", std::to_string(c.debug_level));
        rig.cfg.add_pair_if_not_exists("TDC:Probe", "ini");
        if (c.override_key) rig.set("TDC:Probe", "over");
        auto fpga = std::make_shared<fake::FakeFpga>();
        put_record(*fpga, "[TDC:Probe:eeprom][TDC:Other:e2].");
        testing::internal::CaptureStdout();
        const int code = rig.build(model_board(fpga));
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(code, 0);
        EXPECT_EQ(rig.cfg.get_string("TDC:Probe", ""), c.probe);
        // This key stands only in the record, so it must arrive even at the level where the record
        // loses against the ini file.
        EXPECT_EQ(rig.cfg.get_string("TDC:Other", ""), "e2");
    }
}

TEST(DeviceSimThreads, ReaderPipeSizes) {
    struct Case {
        const char* value;  // null: key absent
        std::uint64_t capacity;
    };
    // Sizes are rounded up to a power of two: 3000 becomes 4096, and 100000000 lies between
    // 67108864 and 134217728 and becomes the latter. An absent key, 0 and a negative size give
    // 134217728 as well, as the default.
    for (const Case c : {Case{nullptr, 134217728}, Case{"100000000", 134217728}, Case{"0", 134217728},
                         Case{"-5", 134217728}, Case{"3000", 4096}}) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        DeviceRig rig(false);
        rig.simulate(two_exposures());
        if (c.value) rig.set("control:ReaderPipeSize", c.value);
        ASSERT_EQ(rig.build(), 0);
        EXPECT_EQ(rig.dld->reader_pipe->capacity(), c.capacity);
    }
}

// ---- failed constructions -------------------------------------------------------------------

std::atomic<int> g_creations_left{-1};

int failing_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
    // fetch_sub returns the value before the decrement, so a start value of k lets k creations
    // pass and fails the next. With 2, the calls see 2, 1 and 0, and the third fails. Afterwards
    // the counter is negative and creations succeed again.
    if (g_creations_left.fetch_sub(1) == 0) return EAGAIN;
    return pthread_create(t, a, f, arg);
}

struct Failure {
    const char* name;
    int code;
    const char* text;  // null: not checked
    // An empty function selects the special case of a board object that is handed over without
    // having been set up.
    std::function<void(DeviceRig&, fake::FakeFpga&)> arrange;
    // When false, the construction gets an empty opener and runs as a simulation.
    bool board = true;
};

TEST(DeviceThreads, FailedConstructionJoinsWhatItStartedAndReleasesEverything) {
    const Failure cases[] = {
        {"missing simulation file", -18, nullptr,
         [](DeviceRig& r, fake::FakeFpga&) {
             r.simulate(two_exposures());
             // Replaces the file name that simulate has just set, so it has to come after that
             // call.
             r.set("TDC:SimulationDataFile", r.dir.file("absent.txt"));
         },
         false},
        {"dpType 2 on a TDC device", -9000, "src/DLD[471]: dp activation failure",
         [](DeviceRig& r, fake::FakeFpga&) {
             r.simulate(two_exposures());
             r.set("control:dpType", "2");
         },
         false},
        {"FPGA not set up", -15, "src/DLD[184]: Could not initialize CFPGA object", nullptr},
        {"camera type", -9001, "src/DLD[4474]: Requested CMOS Type in inifile is not supported by hardware",
         [](DeviceRig& r, fake::FakeFpga&) { r.set("CMOS:CmosType", "IMX174"); }},
        {"32-bit TDC stream", -9001, "src/DLD[263]: 32 bit tdc stream is not supported",
         [](DeviceRig&, fake::FakeFpga& f) {
             f.preset(0, capability_word(0));
             f.preset(1, capability_word(0));
             // All three words carry valid check bits, so the construction fails for what the
             // words say and not for a bad checksum. This one is 0xCC02.
             f.preset(2, capability_word(0x2 | 0x400 | 0x800));
         }},
        {"I2C part missing", -72, nullptr,
         [](DeviceRig& r, fake::FakeFpga&) {
             r.set("I2C:I2C", "1");
             // No part is added to the fake bus at this address, so the first access to it finds
             // nothing.
             r.set("I2C:StartStopRuleModuleAddress", "42");
         }},
        {"GPX reset", -21, "src/DLD[2794]: GPX could not be reset",
         [](DeviceRig&, fake::FakeFpga& f) { f.set_reset_value(1, 0x55); }},
        {"PLL", -22, "src/DLD[2963]: GPX PLL not locked", [](DeviceRig&, fake::FakeFpga& f) { f.set_pll_unlocked(0); }},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = thread_count();
        DeviceRig rig;
        auto fpga = std::make_shared<fake::FakeFpga>();
        BoardOpener opener = model_board(fpga);
        if (c.arrange) {
            c.arrange(rig, *fpga);
        } else {
            opener = [fpga](int, const std::string&, const std::string&) -> std::shared_ptr<CFPGA> {
                return fpga;  // never set up
            };
        }
        std::string text;
        EXPECT_EQ(rig.build(c.board ? opener : BoardOpener{}, &text), c.code);
        if (c.text) {
            EXPECT_EQ(text, c.text);
        }
        EXPECT_EQ(rig.dld, nullptr);
        // A joined thread may still be listed for a moment after its join returned.
        EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count() << " threads";
        // The opener holds its own copy of the shared pointer. Once it is dropped, a use count of
        // 1 means that the local variable is the only owner left.
        opener = {};
        EXPECT_EQ(fpga.use_count(), 1);  // the device core kept no reference
    }
    // A thread that cannot be created, at each of the four creations.
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const int before = thread_count();
        DeviceRig rig;
        rig.simulate(two_exposures());
        g_creations_left = k;
        mt::set_thread_create(&failing_create);
        std::string text;
        const int code = rig.build({}, &text);
        // The hook is global to the process, so it is put back before any check and before another
        // device is built.
        mt::set_thread_create(nullptr);
        EXPECT_EQ(code, -1000);
        EXPECT_NE(text.find("Could not create thread"), std::string::npos) << text;
        EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count() << " threads";
    }
}

#ifdef ZT_HAVE_FP_STANDIN

// ---- a virtual board through device-class module 6 ------------------------------------------

constexpr const char* kSerial = "VB-14";

struct VirtualBoardThreads : ::testing::Test {
    void SetUp() override {
        // The state of the virtual boards is global, so each test starts by clearing what an
        // earlier one may have left.
        fpsim_reset();
        fpsim_add_board(kSerial, 0);
        fpsim_set_read_wait_ms(2);
        rig.set("device:dev_class", "6");
        rig.set("device:sn", kSerial);
        rig.set("TDC:GpxCount", "0");
    }
    void TearDown() override {
        // The device goes first, because its threads and its open board still use the virtual
        // board that the reset below takes away. The rig itself lives on until the fixture is
        // destroyed.
        rig.dld.reset();
        fpsim_reset();
    }
    static void push(const std::vector<unsigned char>& bytes) {
        // The module reads whole kilobytes; fillers complete the last one.
        std::vector<unsigned char> b = bytes;
        // Adds four bytes at a time, so the input length must be a multiple of 4 or the loop would
        // not end. 1000 bytes get six fillers; a length that is already a multiple of 1024, or 0,
        // gets none.
        while (b.size() % 1024) {
            const std::uint32_t filler = 0xFFFFFFFEu;
            b.insert(b.end(), reinterpret_cast<const unsigned char*>(&filler),
                     reinterpret_cast<const unsigned char*>(&filler) + 4);
        }
        fpsim_push_fifo(kSerial, b.data(), b.size());
    }
    DeviceRig rig;
};

TEST_F(VirtualBoardThreads, MeasuresAndLosesTheBoardThroughTheRealModule) {
    std::string text;
    ASSERT_EQ(rig.build({}, &text), 0) << text;
    EXPECT_EQ(fpsim_register(kSerial, 23), 1u);
    const int pipe = rig.histogram(16);
    push(stream_bytes(1));
    ASSERT_EQ(rig.dld->StartExposure(20), 0);
    ASSERT_TRUE(rig.reasons.wait_for(1));
    EXPECT_EQ(rig.reasons.get(), std::vector<int>{1});
    void* buf = nullptr;
    EXPECT_GE(rig.pipes.Pull(PipeDesc(pipe), &buf, testwait::kHangMs), 0);

    ASSERT_EQ(rig.dld->StartExposure(20), 0);
    // Nothing was pushed for this second measurement, so the unplugging is the only thing that can
    // end it.
    fpsim_unplug(kSerial);
    ASSERT_TRUE(rig.reasons.wait_for(2));
    EXPECT_EQ(rig.reasons.get(), (std::vector<int>{1, -90}));
    EXPECT_EQ(rig.facade.lost.load(), 1);
    EXPECT_EQ(rig.pipes.Pull(PipeDesc(pipe), &buf, 10), -90);
    EXPECT_TRUE(rig.release());
}

TEST_F(VirtualBoardThreads, FpgaSetUpFailureLeavesNothingOpen) {
    fpsim_set_configure_result(kSerial, -1);
    const int before = thread_count();
    std::string text;
    EXPECT_EQ(rig.build({}, &text), -15);
    EXPECT_EQ(thread_count(), before);
    // The construction fails at the configuration of the FPGA, and a handle opened on the way
    // there must have been closed again.
    EXPECT_EQ(fpsim_live_handles(), 0);
}

#endif  // ZT_HAVE_FP_STANDIN

}  // namespace

namespace {
struct SelfJoin {
    mt::ThreadHandle handle;
    std::atomic<bool> started{false};
    std::atomic<bool> joined{false};
};
void* join_itself(void* arg) {
    auto* s = static_cast<SelfJoin*>(arg);
    // The new thread may run before start has returned in the owner. Waiting for the flag makes
    // sure that the handle is completely filled in before the thread uses it.
    while (!s->started.load()) {
    }
    s->handle.join();
    // Reached only if the join of the own thread came back; a join that waited for itself would
    // leave this false and the test would time out.
    s->joined.store(true);
    return nullptr;
}
}  // namespace

// A teardown that runs on one of the threads it tears down (exit() from a callback) must not
// wait for that thread nor end the process: the join of the calling thread returns at once,
// and the thread's owner can still join it later.
TEST(DeviceThreads, AThreadJoiningItselfGoesOnAndIsJoinedByItsOwner) {
    SelfJoin s;
    s.handle.start(&join_itself, &s, "self join");
    s.started.store(true);
    EXPECT_TRUE(testwait::eventually([&] { return s.joined.load(); }));
    // The self-join must leave the handle as it was, or the owner would have nothing left to join.
    EXPECT_TRUE(s.handle.started());
    // This join waits for the thread's real end, which must come before s leaves the scope because
    // the thread works on it through a pointer.
    s.handle.join();
    EXPECT_FALSE(s.handle.started());
}
