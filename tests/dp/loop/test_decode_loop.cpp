// The built-in decoding loop's frame: blocks, slot classification, exposures, marks.
#include <gtest/gtest.h>

#include "dp/loop/loop_fixture.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/wait.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

using namespace dptest;
using streamgen::StreamBuilder;

namespace {

CallLog exposure_calls(unsigned ms) {
    CallLog r{"Alloc"};
    for (unsigned k = 0; k < ms; ++k) r.push_back("ms");
    r.insert(r.end(), {"PushStatistics", "Push", "eom"});
    return r;
}

TEST(DecodeLoop, ExposuresGiveAllocMarksStatisticsPushAndEomInOrder) {
    DLDCommonData common;
    LoopRig rig(common);
    StreamBuilder s;
    s.exposure(2, 3, true, 100).filler(3).exposure(1, 1, false);
    rig.run(s);

    CallLog want = exposure_calls(2);
    CallLog second = exposure_calls(1);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(rig.calls(), want);
    EXPECT_EQ(rig.data_words().size(), 7u);
    EXPECT_EQ(rig.eom.count.load(), 2);
    EXPECT_TRUE(rig.state.ended.load());
    EXPECT_FALSE(rig.state.running.load());
}

TEST(DecodeLoop, WordsCutAcrossReadsAreDecodedAsWhole) {
    for (unsigned bits : {32u, 64u}) {
        for (std::size_t chunk : {1u, 3u, 5u, 7u, 13u}) {
            SCOPED_TRACE(testing::Message() << bits << "-bit words, reads of " << chunk << " bytes");
            DLDCommonData common;
            LoopRig whole(common, bits, true), cut(common, bits, true);
            StreamBuilder s(bits, true);
            s.exposure(2, 4, true, 7).exposure(1, 2, false);
            whole.run(s);
            cut.run(s, {chunk});
            EXPECT_EQ(cut.log, whole.log);
            EXPECT_EQ(cut.eom.count.load(), 2);
        }
    }
}

TEST(DecodeLoop, EndSignReadLastIsProcessedWithoutWaitingForMoreData) {
    DLDCommonData common;
    LoopRig rig(common);
    StreamBuilder s;
    s.exposure(1, 2, false);
    rig.reader.script(s.bytes(), {s.bytes().size()});
    auto& loop = rig.make();
    // Drive one read by hand: the loop must have told the control thread before the next read.
    rig.reader.chunks.push_back({});  // a read that then answers nothing more
    struct OneRead : IBytesProducer {
        ScriptedProducer* inner;
        FakeEom* eom;
        int reads = 0;
        int eom_at_second_read = -1;
        size_t get_load() override { return 0; }
        int64_t read(unsigned char* d, size_t n, uint32_t t) override {
            if (++reads == 2) eom_at_second_read = eom->count.load();
            return reads == 1 ? inner->read(d, n, t) : -10;
        }
    } one;
    one.inner = &rig.reader;
    one.eom = &rig.eom;
    loop.refs().input = [&]() -> IBytesProducer* { return &one; };
    loop.run();
    EXPECT_EQ(one.eom_at_second_read, 1);
}

}  // namespace

namespace {

TEST(DecodeLoop, SixtyFourBitSignsAreWholeWords) {
    // A sign takes both halves of its word: its all-ones high half ends nothing, with new
    // signs or without, as in the configurable pipeline.
    for (const bool new_signs : {true, false}) {
        SCOPED_TRACE(new_signs);
        DLDCommonData common;
        LoopRig rig(common, 64, new_signs);
        StreamBuilder s(64, new_signs);
        s.begin().data(0x1234).millis().data(0x5678).sign(0);
        rig.run(s);
        EXPECT_EQ(rig.calls(), (CallLog{"Alloc", "ms", "PushStatistics", "Push", "eom"}));
        EXPECT_EQ(rig.data_words().size(), 2u);
    }
}

TEST(DecodeLoop, SixtyFourBitDataWordsAreWholeWordsAndTheSubdeviceSignIsFollowedByItsNumber) {
    DLDCommonData common;
    LoopRig rig(common, 64, true);
    rig.settings.subdevice_mask = 1;
    StreamBuilder s(64, true);
    // The full-width 0x..F2 is followed by a number word: sub-device 3, outside the mask, whose
    // exposure ends with it.
    s.subdevice(3).begin().data(0xABCD00000001ull).end();
    rig.run(s);
    EXPECT_EQ(rig.data_words(), (CallLog{"t3:ABCD00000001"}));
    EXPECT_EQ(rig.eom.count.load(), 1);
}

TEST(DecodeLoop, SubdeviceNumbers) {
    struct Case {
        std::vector<std::uint32_t> prefix;
        std::string tag;
    };
    const Case cases[] = {
        {{0xFFFFFFF2u, 5}, "t5:"},
        {{0xFFFFFFF2u, 16}, "t0:"},
        {{0xFFFFFFF2u, 3, 0xFFFFFFF2u, 0xFFFFFFF2u}, "t0:"},
        {{0xFFFFFFF2u, 15}, "t15:"},
    };
    for (const auto& c : cases) {
        DLDCommonData common;
        LoopRig rig(common);
        StreamBuilder s;
        for (auto w : c.prefix) s.word(w);
        s.data(0x42);
        rig.run(s);
        EXPECT_EQ(rig.data_words(), CallLog{c.tag + "42"});
    }
}

TEST(DecodeLoop, TwoSubdevicesCompleteOnlyAfterBothBeganAndEndedInAnyOrder) {
    const std::vector<std::vector<int>> orders = {
        {0, 1, 0, 1},  // begin 0, begin 1, end 0, end 1
        {1, 0, 1, 0},
        {0, 0, 1, 1},  // 0 begins and ends before 1 begins
    };
    for (const auto& order : orders) {
        DLDCommonData common;
        LoopRig rig(common);
        rig.settings.subdevice_mask = 3;
        StreamBuilder s;
        bool begun[2] = {false, false};
        for (int sd : order) {
            s.subdevice(static_cast<std::uint32_t>(sd));
            if (!begun[sd]) {
                s.begin();
                begun[sd] = true;
            } else {
                s.end();
            }
        }
        rig.run(s);
        EXPECT_EQ(rig.calls(), (CallLog{"Alloc", "PushStatistics", "Push", "eom"}));
    }
}

TEST(DecodeLoop, WordAfterStatisticsBlockThatIsNotTheEndEndsTheExposure) {
    for (bool dif : {false, true}) {
        DLDCommonData common;
        LoopRig rig(common);
        if (dif) rig.use_dif_words();
        StreamBuilder s;
        s.begin().stats_seq(0).data(0x77).data(0x78);
        rig.run(s);
        EXPECT_EQ(rig.calls(), (CallLog{"Alloc", "PushStatistics", "Push", "eom"})) << "dif words " << dif;
        // The missing end sign was supplied before the word after the block; that word and
        // the next come before any begin, so they belong to no exposure.
        EXPECT_TRUE(rig.data_words().empty());
    }
}

TEST(DecodeLoop, StatisticsValueLookingLikeASignIsAValueAndCountsForItsExposureOnly) {
    DLDCommonData common;
    LoopRig rig(common);
    std::uint32_t v[64];
    // Sign-shaped values (0xFFFFFFF2 aside: the sub-device sign is examined before the block).
    for (unsigned k = 0; k < 64; ++k) v[k] = 0xFFFFFFF0u + (k % 16 == 2 ? 3 : k % 16);
    StreamBuilder s;
    s.begin().data(1).stats(v).end().begin().data(2).data(3).end();
    rig.run(s);
    ASSERT_EQ(rig.out.statistics.size(), 2u);
    for (unsigned k = 0; k < 16; ++k) {
        EXPECT_EQ(rig.out.statistics[0].counters[k], v[k]);
        // The second exposure had no block: it reports none, not the first one's again.
        EXPECT_EQ(rig.out.statistics[1].counters[k], 0u);
    }
    EXPECT_EQ(rig.out.statistics[0].counters[132], v[16]);
    EXPECT_EQ(rig.out.statistics[0].counters[128], v[17]);
    EXPECT_EQ(rig.out.statistics[0].counters[140], v[20]);
    // The record is cleared after every hand-over.
    for (unsigned w : common.statistics.counters) ASSERT_EQ(w, 0u);
}

TEST(DecodeLoop, MillisecondMarkHandsOverOnlyOnIndexZero) {
    DLDCommonData common;
    LoopRig rig(common);
    rig.settings.index = 1;
    StreamBuilder s;
    s.begin().millis(2).end();
    rig.run(s);
    EXPECT_EQ(rig.calls(), (CallLog{"Alloc", "ms(sub)", "ms(sub)", "eom"}));
}

TEST(DecodeLoop, StaleWordsAfterExposureBeginAreSteppedOver) {
    // Time field: 27 bits; twice the start period is the limit.
    DLDCommonData common;
    LoopRig rig(common);
    rig.tdc.start_period = 100;
    StreamBuilder s;
    s.begin().data(201).data(300).data(202).data(5).end().begin().data(200).data(999).end();
    rig.run(s);
    EXPECT_EQ(rig.data_words(), (CallLog{"t0:CA", "t0:5", "t0:C8", "t0:3E7"}));
}

TEST(DecodeLoop, RamBlockPixelsAndBrokenBlock) {
    DLDCommonData common;
    LoopRig rig(common);
    rig.dld.aperture[0].dif1_min = -256;
    rig.dld.bin.x = 1;  // -256 >> 1 = -128
    std::vector<std::uint32_t> ram(2048);
    for (unsigned k = 0; k < 2048; ++k) ram[k] = k * 3;
    StreamBuilder s;
    s.begin().ram(ram).end();
    rig.run(s);
    ASSERT_EQ(rig.out.pixels.size(), 2048u);
    const auto& p = rig.out.pixels[257];
    EXPECT_EQ(p.x, 1 - 128 + 128);
    EXPECT_EQ(p.y, 1 + 128);
    EXPECT_EQ(p.count, 771u);
    EXPECT_EQ(p.time, 0u);
    EXPECT_EQ(rig.eom.count.load(), 1);
    EXPECT_FALSE(rig.state.error.load());

    DLDCommonData common2;
    LoopRig broken(common2);
    broken.tdc.data_flow_off = true;
    StreamBuilder b;
    b.begin().data(1).ram(ram).data(9).end();
    broken.run(b);
    EXPECT_EQ(broken.out.pixels[300].y, 1);
    EXPECT_TRUE(broken.state.error.load());
    EXPECT_TRUE(broken.state.ended.load());
    EXPECT_EQ(broken.state.events_current.load(), 0);
    // The broken block ends the exposure as its end sign would, the control thread told; the
    // word after the block belongs to no exposure, and the stray end sign after it ends none.
    EXPECT_EQ(broken.calls(), (CallLog{"Alloc", "PushStatistics", "Push", "eom"}));
    EXPECT_EQ(broken.data_words(), (CallLog{"t0:1"}));
}

// The check's line goes to the log at level Error, never to standard output.
TEST(DecodeLoop, BadAcquisitionEndsARunningSubdevice) {
    auto decode = [] {
        DLDCommonData common;
        LoopRig rig(common);
        StreamBuilder s;
        s.begin().data(1).dummy().data(2);
        rig.run(s);
        std::string r;
        for (auto& x : rig.log) r += x + ",";
        return r;
    };
    EXPECT_CHILD_LOG("ERROR", decode(), "(EE): bad acquisition\n");
    EXPECT_CHILD_LOG("SILENT", decode(), "");
    auto c = testcap::run_captured(decode);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.result, "Alloc,t0:1,PushStatistics,Push,eom,");  // t0:2 comes after the end
}

TEST(DecodeLoop, BadAcquisitionAfterTenThousandChecksOfAnIdleSubdevice) {
    auto decode = [] {
        DLDCommonData common;
        LoopRig rig(common);
        rig.settings.subdevice_mask = 3;
        StreamBuilder s;
        s.begin().end().subdevice(1);
        for (int k = 0; k < 10001; ++k) s.dummy();
        rig.run(s);
        return std::to_string(rig.state.check_counts[1].load()) + " " + std::to_string(rig.eom.count.load());
    };
    EXPECT_CHILD_LOG("ERROR", decode(), "(EE): bad acquisition\n");
    auto c = testcap::run_captured(decode);
    EXPECT_EQ(c.out, "");
    // The replaced word ended sub-device 1, which completed the exposure.
    EXPECT_EQ(c.result, "0 1");
}

// The warnings, the bridge file's lines and the tables "TDC:printchannels" asks for go to the
// log (the tables and the bridge lines at level Debug1), never to standard output.
TEST(DecodeLoop, ChannelFilesAreReadAtStartAndPrinted) {
    testcap::TempDir dir;
    dir.write("ch.txt", "3 2 1\n");
    dir.write("br.txt", "5\n");
    // A child makes its own directory: the file names in the lines are the same there.
    testcap::ScopedCwd cwd(dir.path());
    auto decode = [&] {
        DLDCommonData common;
        LoopRig rig(common);
        rig.settings.channel_file = "ch.txt";
        rig.settings.bridge_channel_file = "br.txt";
        rig.settings.print_channels = true;
        rig.run(StreamBuilder{});
        return std::to_string(rig.loop->channel_map[0]) + " " + std::to_string(rig.loop->bridge_flags.size());
    };
    // The tables printchannels asks for are printed at every level, without a prefix.
    const std::string dash = std::string(47, '-') + "\n";
    std::string tables = dash;
    for (int i = 0; i < 256; ++i)
        tables += "channel[" + std::to_string(i) + "] = " + std::to_string(i < 3 ? 3 - i : i) + "\n";
    tables += dash + dash;
    for (int i = 0; i < 128; ++i) {
        const int v = i == 4 ? 3 : i == 5 ? 0 : i == 6 ? 5 : 1;
        tables += "channel[" + std::to_string(i) + "] = " + std::to_string(v) + "\n";
    }
    tables += dash;
    const std::string files = "(II): WARNING : less than 256 numeric values found in 1D channel file ch.txt\n"
                              "(D1): bridgefile reading - line to correct: 5\n"
                              "(D1): bridgefile reading - line to tag before with 1: 4\n"
                              "(D1): bridgefile reading - line to tag after with 2: 6\n";
    EXPECT_CHILD_LOG("DEBUG1", decode(), files + tables);
    EXPECT_CHILD_LOG("SILENT", decode(), tables);
    auto c = testcap::run_captured(decode);
    EXPECT_EQ(c.result, "3 128");
    EXPECT_EQ(c.out, "");
}

TEST(DecodeLoop, BulkDumpOnlyWithDebugLevelAndNotInSimulation) {
    struct Case {
        int debug_level;
        bool simulation;
        bool dumps;
    };
    const Case cases[] = {{0, false, false}, {1, false, true}, {-1, false, true}, {1, true, false}};
    for (const auto& c : cases) {
        testcap::TempDir dir;
        DLDCommonData common;
        LoopRig rig(common);
        rig.settings.save_bulk = true;
        rig.settings.debug_level = c.debug_level;
        rig.settings.simulation = c.simulation;
        rig.settings.bulk_file = dir.file("bulk.txt");
        StreamBuilder s;
        s.begin().data(0xAB).dummy().filler().end();
        rig.run(s, {5});
        const std::string want = c.dumps ? "FFFFFFFC\n000000AB\nFFFFFFFF\n" : "";
        EXPECT_EQ(dir.read("bulk.txt"), want) << c.debug_level << " " << c.simulation;
    }
}

TEST(DecodeLoop, BulkDumpFormats) {
    struct Case {
        unsigned bits;
        bool new_signs;
        std::string want;
    };
    // 0xFFFFFFFF is left out of 32-bit dumps with new signs only; 64-bit dumps leave out
    // only words whose low half is 0xFFFFFFFE or 0xFFFFFFF3.
    const std::string all64 = "FFFFFFFFFFFFFFFC\n00000001000000AB\nFFFFFFFFFFFFFFFF\nFFFFFFFFFFFFFFF0\n";
    const Case cases[] = {
        {32, true, "FFFFFFFC\n000000AB\nFFFFFFF0\n"},
        {32, false, "FFFFFFFC\n000000AB\nFFFFFFFF\nFFFFFFF0\n"},
        {64, true, all64},
        {64, false, all64},
    };
    for (const auto& c : cases) {
        testcap::TempDir dir;
        DLDCommonData common;
        LoopRig rig(common, c.bits, c.new_signs);
        rig.settings.save_bulk = true;
        rig.settings.debug_level = 1;
        rig.settings.bulk_file = dir.file("bulk.txt");
        StreamBuilder s(c.bits, c.new_signs);
        s.begin().data(0x1000000ABull).filler().dummy().sign(15).sign(0);
        rig.run(s, {3, 9, 4});
        EXPECT_EQ(dir.read("bulk.txt"), c.want) << c.bits << " " << c.new_signs;
    }
    // A bulk file that cannot be opened skips the dump; decoding goes on.
    DLDCommonData common;
    LoopRig rig(common);
    rig.settings.save_bulk = true;
    rig.settings.debug_level = 1;
    rig.settings.bulk_file = "/nonexistent/dir/bulk.txt";
    StreamBuilder s;
    s.exposure(1, 1, false);
    rig.run(s);
    EXPECT_EQ(rig.eom.count.load(), 1);
}

TEST(DecodeLoop, FailedReadsAreRetriedUntilTheInputCloses) {
    DLDCommonData common;
    LoopRig rig(common);
    struct Flaky : IBytesProducer {
        std::vector<unsigned char> bytes;
        int calls = 0;
        size_t get_load() override { return 0; }
        int64_t read(unsigned char* d, size_t n, uint32_t) override {
            ++calls;
            if (calls == 1) return -17;
            if (calls == 2) return -90;
            if (calls == 3) {
                std::copy(bytes.begin(), bytes.end(), d);
                return static_cast<int64_t>(std::min(n, bytes.size()));
            }
            return -10;
        }
    } flaky;
    StreamBuilder s;
    s.exposure(1, 1, false);
    flaky.bytes = s.bytes();
    auto& loop = rig.make();
    loop.refs().input = [&]() -> IBytesProducer* { return &flaky; };
    loop.run();
    EXPECT_EQ(flaky.calls, 4);
    EXPECT_EQ(rig.eom.count.load(), 1);
}

}  // namespace

namespace {

TEST(DecodeLoopThreads, TwoDeviceCoresShareOneRecordAndMeetAtTheEnd) {
    DLDCommonData common;
    common.eom_done[0] = false;
    common.eom_done[1] = false;
    LoopRig master(common), other(common);
    other.settings.index = 1;
    StreamBuilder a, b;
    a.begin().stats_seq(100).end();
    b.begin().stats_seq(200).end();
    master.reader.script(a.bytes(), {1u << 20});
    other.reader.script(b.bytes(), {1u << 20});
    master.make();
    other.make();
    auto m = std::async(std::launch::async, [&] { master.loop->run(); });
    auto o = std::async(std::launch::async, [&] { other.loop->run(); });
    ASSERT_EQ(m.wait_for(testwait::kHang), std::future_status::ready);
    ASSERT_EQ(o.wait_for(testwait::kHang), std::future_status::ready);

    ASSERT_EQ(master.out.statistics.size(), 1u);
    const statistics_t& rec = master.out.statistics[0];
    EXPECT_EQ(rec.counters[0], 100u);
    EXPECT_EQ(rec.counters[16], 200u);    // device core 1's stat word 0
    EXPECT_EQ(rec.counters[129], 217u);   // device core 1's stat word 17
    EXPECT_EQ(other.calls(), (CallLog{"Alloc", "eom"}));
    EXPECT_EQ(master.calls(), (CallLog{"Alloc", "PushStatistics", "Push", "eom"}));
    EXPECT_TRUE(common.eom_done[0].load());
    EXPECT_TRUE(common.eom_done[1].load());
}

// A reader over a byte pipe that a writer thread fills; closed once the writer is done and
// the pipe is empty.
struct PipeReader final : IBytesProducer {
    Pipe pipe{1u << 16};
    std::atomic<bool> writer_done{false};
    size_t get_load() override { return pipe.get_load(); }
    int64_t read(unsigned char* d, size_t n, uint32_t) override {
        for (;;) {
            const bool done = writer_done.load();
            const int64_t r = pipe.read(d, n, 20);
            if (r != -17) return r;
            if (done) return -10;
        }
    }
};

TEST(DecodeLoopThreads, GeneratedStreamThroughABytePipeEndToEnd) {
    DLDCommonData common;
    LoopRig rig(common, 64, true);
    PipeReader reader;
    StreamBuilder s(64, true);
    for (unsigned e = 0; e < 20; ++e) s.filler(3).exposure(5, 50, e % 2 == 0, e);
    const auto bytes = s.bytes();
    auto& loop = rig.make();
    loop.refs().input = [&]() -> IBytesProducer* { return &reader; };
    auto consumer = std::async(std::launch::async, [&] { loop.run(); });
    std::thread writer([&] {
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            const std::size_t n = std::min<std::size_t>(1021, bytes.size() - pos);
            const std::size_t w = reader.pipe.write(bytes.data() + pos, n);
            pos += w;
            if (w == 0) std::this_thread::yield();
        }
        reader.writer_done = true;
    });
    writer.join();
    ASSERT_EQ(consumer.wait_for(testwait::kHang), std::future_status::ready);
    CallLog want;
    for (unsigned e = 0; e < 20; ++e) {
        want.push_back("Alloc");
        for (int k = 0; k < 5; ++k) want.push_back("ms");
        want.insert(want.end(), {"PushStatistics", "Push", "eom"});
    }
    EXPECT_EQ(rig.calls(), want);
    EXPECT_EQ(rig.data_words().size(), 20u * 5 * 50);
    ASSERT_EQ(rig.out.statistics.size(), 20u);
    EXPECT_EQ(rig.out.statistics[2].counters[0], 2u);
}

}  // namespace

namespace {

TEST(DecodeLoop, SortWindowKeepsWordsBackButIsCappedSoEveryReadHasRoom) {
    // A window of one 64-bit unit keeps the last 8 bytes back: the end sign waits for more.
    {
        DLDCommonData common;
        LoopRig rig(common);
        rig.tdc.sort_window = 1;
        StreamBuilder s;
        s.exposure(1, 1, false).filler(1);
        rig.run(s);
        EXPECT_EQ(rig.eom.count.load(), 0);
        DLDCommonData common2;
        LoopRig more(common2);
        more.tdc.sort_window = 1;
        s.filler(2);
        more.run(s);
        EXPECT_EQ(more.eom.count.load(), 1);
    }
    // An absurd window is capped: reads keep room and most of the data is decoded.
    DLDCommonData common;
    LoopRig rig(common);
    rig.tdc.sort_window = 1 << 28;
    StreamBuilder s;
    s.begin();
    for (int k = 0; k < 150000; ++k) s.data(streamgen::data_pattern(static_cast<std::uint64_t>(k), 32));
    rig.run(s, {65536});
    for (std::size_t cap : rig.reader.capacities) EXPECT_GE(cap, Loop::kBufferBytes / 2);
    EXPECT_GT(rig.data_words().size(), 80000u);
}

}  // namespace

namespace {

TEST(DecodeLoop, PulseIdentifierAfterF6TakesThreeSlots) {
    struct Case {
        unsigned bits;
        bool pulse_id;
        int latency;
        std::size_t data_words;
    };
    const Case cases[] = {
        {32, true, -1, 1}, {32, false, 0, 1}, {32, false, -1, 4}, {64, true, -1, 1}, {64, false, -1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, flag " << c.pulse_id << ", latency " << c.latency);
        DLDCommonData common;
        LoopRig rig(common, c.bits, true);
        rig.tdc.pulse_id_to_stream = c.pulse_id;
        rig.tdc.pulse_id_latency = c.latency;
        StreamBuilder s(c.bits, true);
        s.begin().sign(6);
        if (c.bits == 32)
            s.data(0x11).data(0x22).data(0x33);  // skipped, low half, high half
        else
            s.data(0x0000003300000022ull);       // after the sign's own high half: low, high
        s.data(0x44);
        rig.run(s);
        EXPECT_EQ(rig.data_words().size(), c.data_words);
        if (c.pulse_id || c.latency >= 0) {
            EXPECT_EQ(rig.loop->extra_value, 0x0000003300000022ull);
        }
    }
}

}  // namespace

namespace {

TEST(DecodeLoop, MasterResetAndStartCounterSigns) {
    DLDCommonData common;
    LoopRig rig(common);
    StreamBuilder s;
    s.subdevice(2).master_reset().master_reset().sign(5).sign(5).sign(4).sign(5);
    rig.run(s);
    auto& l = *rig.loop;
    EXPECT_EQ(l.master_rst[2], 2u);
    EXPECT_EQ(l.sc_high[2], 3u);
    EXPECT_EQ(l.sc_snapshot[2], 2u);

    // A pending zero request clears the counts at the device's next exposure begin.
    DLDCommonData common2;
    LoopRig again(common2);
    again.host.zero_request = true;
    StreamBuilder t;
    t.master_reset().begin().filler();
    again.run(t);
    EXPECT_EQ(again.loop->master_rst[0], 0u);
    EXPECT_EQ(again.host.master_rst_checks, 1);
}

}  // namespace

namespace {

// Every loop tells the control thread inside the end-of-measurement step, with the step
// mutex still held, so that the steps of several device cores never interleave.
TEST(DecodeLoop, EomIsCalledWhileTheStepMutexIsHeld) {
    for (bool dif : {false, true}) {
        SCOPED_TRACE(dif ? "dif words" : "time words");
        DLDCommonData common;
        LoopRig rig(common);
        if (dif) rig.use_dif_words();
        std::vector<int> trylock;
        rig.eom.on_eom = [&] {
            const int r = pthread_mutex_trylock(&common.eom_step_mutex);
            if (r == 0) pthread_mutex_unlock(&common.eom_step_mutex);
            trylock.push_back(r);
        };
        StreamBuilder s;
        s.exposure(1, 2, true).exposure(1, 1, false);
        rig.run(s);
        EXPECT_EQ(trylock, (std::vector<int>{EBUSY, EBUSY}));
        // And the step is over afterwards.
        ASSERT_EQ(pthread_mutex_trylock(&common.eom_step_mutex), 0);
        pthread_mutex_unlock(&common.eom_step_mutex);
    }
}

// 1DDLD diagnostics at each sub-device's end: stat words 0-15 and 32-47 on the channel map
// entries of 32 s + k, plus 2000. The map has 256 entries, so sub-devices 8 to 15 lie past
// it; their channels stand for themselves.
TEST(DecodeLoop, OneDimensionalDiagnosticSumsFollowTheChannelMapForEverySubdevice) {
    for (std::uint32_t sd : {0u, 7u, 15u}) {
        SCOPED_TRACE(sd);
        DLDCommonData common;
        LoopRig rig(common);
        rig.dev.device_type = DEVTYPE_1DDLD;
        rig.settings.debug_level = 1;
        rig.settings.subdevice_mask = 1u << sd;
        StreamBuilder s;
        s.subdevice(sd).begin().stats_seq(1000).end();
        rig.run(s);
        std::vector<std::pair<int, unsigned>> want;
        for (unsigned k = 0; k < 32; ++k)
            want.emplace_back(static_cast<int>(2000 + 32 * sd + k), k < 16 ? 1000 + k : 1000 + 16 + k);
        EXPECT_EQ(rig.out.sums, want);
        EXPECT_EQ(rig.eom.count.load(), 1);
    }
}

}  // namespace

namespace {

// The device's exposure begin: time-word streams give every pipe its buffer before the
// master-reset zero request is looked at, dif-word streams the other way round; only
// time-word streams mark the exposure as running. At the completed end the exposure is no
// longer running, the ended flag is set and, with keep_open, the stop inputs are disabled,
// all before the control thread hears of it.
TEST(DecodeLoop, ExposureBeginOrderAndEndBookkeepingByStreamKind) {
    struct Case {
        bool dif;
        CallLog begin;
        bool running_after_begin;
    };
    const Case cases[] = {
        {false, {"Alloc", "check"}, true},
        {true, {"check", "Alloc"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dif ? "dif words" : "time words");
        DLDCommonData common;
        LoopRig rig(common);
        if (c.dif) rig.use_dif_words();
        rig.settings.keep_open = true;
        rig.host.log = &rig.log;
        bool running_at_ms = !c.running_after_begin;
        struct At {
            bool running, ended;
            std::vector<bool> stop_inputs;
        } at_eom{true, false, {}};
        rig.eom.on_eom = [&] {
            at_eom = {rig.state.running.load(), rig.state.ended.load(), rig.host.stop_inputs};
        };
        StreamBuilder s;
        s.begin().millis().end();
        rig.reader.script(s.bytes(), {1u << 20});
        // An output that looks at the running flag at the millisecond mark.
        struct Probe : RecordingOutput {
            using RecordingOutput::RecordingOutput;
            std::function<void()> at_ms;
            void MillisecCountUp(bool h) override {
                RecordingOutput::MillisecCountUp(h);
                if (at_ms) at_ms();
            }
        };
        Probe probe(rig.log);
        probe.at_ms = [&] { running_at_ms = rig.state.running.load(); };
        Loop loop(Loop::Refs{rig.tdc, rig.dev, rig.dld, rig.flim, probe, rig.eom, common, rig.state, rig.legacy,
                             rig.host, [&]() -> IBytesProducer* { return &rig.reader; }},
                  rig.settings);
        loop.run();
        EXPECT_EQ(rig.calls(), (CallLog{c.begin[0], c.begin[1], "ms", "PushStatistics", "Push", "eom"}));
        EXPECT_EQ(running_at_ms, c.running_after_begin);
        EXPECT_FALSE(at_eom.running);
        EXPECT_TRUE(at_eom.ended);
        EXPECT_EQ(at_eom.stop_inputs, std::vector<bool>{false});
    }
}

}  // namespace
