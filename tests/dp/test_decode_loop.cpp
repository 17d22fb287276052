// The built-in decoding loop's frame: blocks, slot classification, exposures, marks.
#include <gtest/gtest.h>

#include "dp/loop_fixture.h"

using namespace dptest;
using streamgen::StreamBuilder;

namespace {

// Feeds scripted byte streams to the built-in loop and compares the order of calls it makes on its
// recording doubles. This helper spells out the calls expected for one exposure: an allocation,
// one mark per millisecond, the statistics, the push and the end of measurement report. The tests
// vary how the bytes are cut into reads, and check when the report goes out relative to the next
// read.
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
    // Two milliseconds with three events and one with a single event give 2 * 3 + 1 * 1 = 7 words.
    EXPECT_EQ(rig.data_words().size(), 7u);
    EXPECT_EQ(rig.eom.count.load(), 2);
    EXPECT_TRUE(rig.state.ended.load());
    EXPECT_FALSE(rig.state.running.load());
}

TEST(DecodeLoop, WordsCutAcrossReadsAreDecodedAsWhole) {
    for (unsigned bits : {32u, 64u}) {
        // None of these sizes is a multiple of 4 or 8, so words of both widths get split. With
        // 5-byte reads, for instance, the first read ends one byte into the second 32-bit word.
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
    // Forwards the first read to the scripted reader and answers later ones with -10. On the
    // second read it first notes how many reports have gone out; the initial -1 would remain if no
    // second read took place.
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
    // The input link is replaced after make() and before run(), so the loop reads from the
    // wrapper.
    loop.refs().input = [&]() -> IBytesProducer* { return &one; };
    loop.run();
    EXPECT_EQ(one.eom_at_second_read, 1);
}

}  // namespace
