// The chain sink: elements in, pipe-registry calls and statistics records out.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "dp/chain/ChainSink.h"
#include "support/element_recorder.h"
#include "support/output_recorder.h"

namespace {

using dptest::feed;
using dptest::OutputRecorder;

struct SinkRig {
    OutputRecorder out;
    dptest::EomRecorder eom{out};
    dp::DataElementAcceptor sink{dp::DataElementAcceptor::InitParam{out, eom}};
};

using Calls = std::vector<std::string>;

TEST(ChainSink, EachElementMakesItsRegistryCalls)
{
    // By position in one_of_each (slot order); elements not listed make no call.
    const std::map<std::string, Calls> expected = {
        {"ControlSignExposureBegin", {"Alloc"}},
        // No begin before it, none in the stream: the end's exposure takes its buffers first,
        // and the next exposure, under way from the end on, takes its own.
        {"ControlSignExposureEnd{1,2,3,4}", {"Alloc", "PushStatistics", "Push", "eom", "Alloc"}},
        {"ControlSignMillisecondTick", {"MillisecCountUp true"}},
        {"Tdc{sc 11, ch 3, t 123456789, tag 9}", {"PushTdcEvent"}},
        // Left of the detector: no event (one inside it is pushed, below).
        {"Dld{sc 12, ch 0, t 4000, x -5, y 6, tag 8}", {}},
        {"ErrorDataElement", {"set_failure_state"}},
        {"Pixel{t 77, x -1, y 2, n 3}", {"PushDldPixel"}},
        {"flim::EmptyPixel16", {"FlimPushEmptyPixels16"}},
        {"Calibrate{5, 6, 700}", {"FlimCalibrate 5 6 700"}},
        {"Correct{7, 8, 0.5}", {"FlimCorrect 7 8 0.500000"}},
        {"flim::EndOfLine", {"FlimPushEOL"}},
    };
    for (const auto& e : dptest::one_of_each()) {
        const std::string name = dptest::describe(e);
        SCOPED_TRACE(name);
        SinkRig rig;
        dptest::replay(rig.sink, e);
        const auto it = expected.find(name);
        EXPECT_EQ(rig.out.calls, it == expected.end() ? Calls{} : it->second);
    }

    SinkRig rig;
    feed(rig.sink, dp::DldPixelElement{77, -1, 2, 3});
    ASSERT_EQ(rig.out.pixels.size(), 1u);
    const auto& p = rig.out.pixels[0];
    EXPECT_EQ(p.subdevice, 0u);
    EXPECT_EQ(p.channel, 0u);
    EXPECT_EQ(p.start_counter, 0u);
    EXPECT_EQ(p.time_tag, 0u);
    EXPECT_EQ(p.x, -1);
    EXPECT_EQ(p.y, 2);
    EXPECT_EQ(p.time, 77u);
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(rig.sink.get_description(), "[data element acceptor]");
}

TEST(ChainSink, EventRecordsCarryMasterResetsAndSubdeviceNumber)
{
    SinkRig rig;
    feed(rig.sink, dp::SubdeviceNumber{3});
    feed(rig.sink, dp::ControlSignMasterRst{});
    feed(rig.sink, dp::ControlSignMasterRst{});
    feed(rig.sink, dp::TdcDataElement{5, 0x100000007ull, 1234, 0xFFFFFFFF});
    feed(rig.sink, dp::ControlSignExposureBegin{});
    feed(rig.sink, dp::TdcDataElement{6, 1, 99, 0});
    feed(rig.sink, dp::ControlSignExposureEnd{});
    feed(rig.sink, dp::ControlSignExposureBegin{});
    feed(rig.sink, dp::ControlSignMasterRst{});
    feed(rig.sink, dp::DldDataElement{8, 0x100000002ull, 0x80000000ull, 3, 4, 77});

    ASSERT_EQ(rig.out.tdc.size(), 2u);
    const auto& a = rig.out.tdc[0];
    EXPECT_EQ(a.subdevice, 3u);
    EXPECT_EQ(a.channel, 7u);  // the low 32 bits of the channel
    EXPECT_EQ(a.start_counter, 5u);
    EXPECT_EQ(a.time_tag, 0xFFFFFFFFull);
    EXPECT_EQ(a.time, 1234u);
    EXPECT_EQ(a.master_rst_counter, 2u);
    const auto& b = rig.out.tdc[1];
    EXPECT_EQ(b.subdevice, 3u);  // kept across the exposure begin
    EXPECT_EQ(b.master_rst_counter, 0u);

    ASSERT_EQ(rig.out.dld.size(), 1u);
    const auto& d = rig.out.dld[0];
    EXPECT_EQ(d.subdevice, 3u);
    EXPECT_EQ(d.channel, 2u);
    EXPECT_EQ(d.start_counter, 8u);
    EXPECT_EQ(d.time_tag, 0u);  // no time-tag format set
    EXPECT_EQ(d.x, 3);
    EXPECT_EQ(d.y, 4);
    EXPECT_EQ(d.time, 0x80000000ull);
    EXPECT_EQ(d.master_rst_counter, 1u);
    EXPECT_EQ(d.adc, 0);
    EXPECT_EQ(d.flag_bit, 0u);
}

// A position left of or below the detector is no event, alone or inside a run, and is not
// counted in the record; the events around it go out in order.
TEST(ChainSink, PositionsOffTheDetectorAreNoEvents)
{
    SinkRig rig;
    feed(rig.sink, dp::ControlSignExposureBegin{});
    dp::DldDataElement run[] = {{0, 0, 1, -1, 0, 0}, {0, 0, 2, 0, 0, 0}, {0, 0, 3, 5, -7, 0},
                                {0, 0, 4, 7, 8, 0},  {0, 0, 5, 9, 9, 0}, {0, 0, 6, -2, -2, 0}};
    rig.sink.accept_elements(run, std::size(run));
    feed(rig.sink, dp::DldDataElement{0, 0, 7, 0, -1, 0});
    feed(rig.sink, dp::DldDataElement{0, 0, 8, 1, 1, 0});
    feed(rig.sink, dp::ControlSignExposureEnd{});
    std::vector<std::uint64_t> times;
    for (const auto& e : rig.out.dld) times.push_back(e.time);
    EXPECT_EQ(times, (std::vector<std::uint64_t>{2, 4, 5, 8}));
    ASSERT_EQ(rig.out.statistics.size(), 1u);
    EXPECT_EQ(rig.out.statistics[0].counters[136], 4u);
}

// The sum of widened hit times passes 32 bits in any long measurement: it stays a time.
TEST(ChainSink, DldTimeIsTheWhole64BitTime)
{
    for (std::uint64_t t : {0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFFull, 0x100000005ull, 0xFFFFFFFFFFFFFFFFull}) {
        SinkRig rig;
        feed(rig.sink, dp::DldDataElement{0, 0, t, 0, 0, 0});
        ASSERT_EQ(rig.out.dld.size(), 1u);
        EXPECT_EQ(rig.out.dld[0].time, t) << std::hex << t;
    }
}

// The time tag of each DLD event by the stream's time-tag format, for raw tags 0x30005 (three
// events), then 0x10002 (wrapped from the fifth event on) in one exposure; sd format 0 (dif
// words) and raw words (negative sd format) wrap formats 2 and 6 differently.
TEST(ChainSink, DldTimeTagsByFormat)
{
    struct Case {
        int format;
        bool raw_format;
        std::uint64_t first_tag, last_tag;
        std::int32_t last_adc;
        std::uint16_t last_flag;
        std::uint64_t unwrapped_last_tag;
    };
    const Case cases[] = {
        {0, false, 0x30005, 0x10002, 0, 0, 0x10002},
        {1, false, 0x30005, 0x10002, 0, 0, 0x10002},
        {2, false, 0x30005, 0x10002 + (1 << 17), 0, 0, 0x10002},
        {2, true, 0x30005, 0x10002 + (1ull << 32), 0, 0, 0x10002},
        {3, false, 1, 0, 2, 1, 0},
        {4, false, 1, 0, 2, 1, 0},
        {5, false, 0x18002, 0x8001, 0, 0, 0x8001},
        {6, false, 0x8002, 0x8001 + (1 << 17), 0, 0, 0x8001},
        {6, true, 0x18002, 0x8001 + (1ull << 32), 0, 0, 0x8001},
        {7, false, 0x10005, 0x10002, 0, 0, 0x10002},
        {8, false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        SinkRig rig;
        rig.sink.set_time_tags(dp::DldTimeTags(true, c.format, c.raw_format));
        feed(rig.sink, dp::ControlSignExposureBegin{});
        for (std::uint32_t tag : {0x30005u, 0x30005u, 0x30005u, 0x30005u, 0x10002u})
            feed(rig.sink, dp::DldDataElement{0, 0, 100, 1, 1, tag});
        ASSERT_EQ(rig.out.dld.size(), 5u);
        EXPECT_EQ(rig.out.dld[0].time_tag, c.first_tag);
        EXPECT_EQ(rig.out.dld[4].time_tag, c.last_tag);
        EXPECT_EQ(rig.out.dld[4].adc, c.last_adc);
        EXPECT_EQ(rig.out.dld[4].flag_bit, c.last_flag);
        // A new exposure starts the wrap tracking again: its fifth event only may wrap.
        feed(rig.sink, dp::ControlSignExposureEnd{});
        feed(rig.sink, dp::ControlSignExposureBegin{});
        feed(rig.sink, dp::DldDataElement{0, 0, 100, 1, 1, 0x30005});
        feed(rig.sink, dp::DldDataElement{0, 0, 100, 1, 1, 0x10002});
        EXPECT_EQ(rig.out.dld[6].time_tag, c.unwrapped_last_tag);
    }
}

// Words of the record that an exposure with the given statistics values and counts fills.
std::vector<std::uint32_t> expected_record(const std::uint32_t* stat /*64 or null*/, const std::uint32_t* counts,
                                           std::uint32_t elements)
{
    std::vector<std::uint32_t> r(256, 0);
    if (stat) {
        for (int k = 0; k < 16; ++k) r[static_cast<std::size_t>(k)] = stat[k];
        r[132] = stat[16];
        r[128] = stat[17];
        for (int k = 0; k < 9; ++k) r[static_cast<std::size_t>(140 + k)] = stat[20 + k];
    }
    for (int k = 0; k < 4; ++k) r[static_cast<std::size_t>(64 + k)] = counts[k];
    r[136] = elements;
    return r;
}

std::vector<std::uint32_t> words(const statistics_t& s)
{
    return std::vector<std::uint32_t>(s.counters, s.counters + 256);
}

TEST(ChainSink, StatisticsRecordAfterASequenceOfExposures)
{
    SinkRig rig;
    std::uint32_t stat[64];
    for (std::uint32_t k = 0; k < 64; ++k) stat[k] = 1000 + k;

    // Exposure 1: a statistics block, 5 TDC and 2 DLD elements, four counts at the end.
    feed(rig.sink, dp::ControlSignExposureBegin{});
    for (int k = 0; k < 5; ++k) feed(rig.sink, dp::TdcDataElement{0, 1, 10, 0});
    for (int k = 0; k < 2; ++k) feed(rig.sink, dp::DldDataElement{0, 0, 10, 1, 1, 0});
    for (std::uint64_t k = 0; k < 64; ++k) feed(rig.sink, dp::StatDataElement{k, stat[k]});
    // An index that only aliases a small one in its low 32 bits has no place either.
    feed(rig.sink, dp::StatDataElement{(std::uint64_t{1} << 32) + 3, 0xDEAD});
    feed(rig.sink, dp::ControlSignExposureEnd{{1, 2, 3, 4}});

    // Exposure 2: no statistics block, one element.
    feed(rig.sink, dp::ControlSignExposureBegin{});
    feed(rig.sink, dp::TdcDataElement{0, 1, 10, 0});
    feed(rig.sink, dp::ControlSignExposureEnd{});

    ASSERT_EQ(rig.out.statistics.size(), 2u);
    const std::uint32_t counts1[4] = {1, 2, 3, 4}, zero[4] = {};
    EXPECT_EQ(words(rig.out.statistics[0]), expected_record(stat, counts1, 7));
    EXPECT_EQ(words(rig.out.statistics[1]), expected_record(nullptr, zero, 1));
    EXPECT_EQ(rig.eom.count, 2);
    EXPECT_EQ(rig.out.calls,
              (Calls{"Alloc", "PushTdcEvent", "PushTdcEvent", "PushTdcEvent", "PushTdcEvent", "PushTdcEvent",
                     "PushDldEvent", "PushDldEvent", "PushStatistics", "Push", "eom", "Alloc", "PushTdcEvent",
                     "PushStatistics", "Push", "eom"}));
}

// With sub-devices 0 and 1 in the mask the exposure ends at the later end sign, whichever
// sub-device sends it: one statistics record, one end of measurement, and the hits in between
// belong to the exposure. The next exposure starts afresh.
TEST(ChainSink, ExposureOfSeveralSubdevicesEndsWithTheLast)
{
    for (std::uint32_t last : {0u, 1u}) {
        SCOPED_TRACE(last);
        OutputRecorder out;
        dptest::EomRecorder eom{out};
        dp::DataElementAcceptor sink(out, eom, 3u);
        const std::uint32_t first = 1 - last;
        feed(sink, dp::SubdeviceNumber{0});
        feed(sink, dp::ControlSignExposureBegin{});
        feed(sink, dp::SubdeviceNumber{1});
        feed(sink, dp::ControlSignExposureBegin{});
        feed(sink, dp::TdcDataElement{0, 1, 10, 0});
        feed(sink, dp::SubdeviceNumber{first});
        feed(sink, dp::ControlSignExposureEnd{});
        EXPECT_EQ(eom.count, 0);
        feed(sink, dp::SubdeviceNumber{last});
        feed(sink, dp::TdcDataElement{0, 2, 20, 0});
        feed(sink, dp::ControlSignExposureEnd{});
        EXPECT_EQ(eom.count, 1);
        ASSERT_EQ(out.statistics.size(), 1u);
        EXPECT_EQ(out.statistics[0].counters[136], 2u);
        // The next exposure: a fresh record, ended again only by both.
        feed(sink, dp::ControlSignExposureBegin{});
        feed(sink, dp::ControlSignExposureEnd{});
        EXPECT_EQ(eom.count, 1);
        feed(sink, dp::SubdeviceNumber{first});
        feed(sink, dp::ControlSignExposureEnd{});
        EXPECT_EQ(eom.count, 2);
        EXPECT_EQ(out.calls, (Calls{"Alloc", "PushTdcEvent", "PushTdcEvent", "PushStatistics", "Push", "eom",
                                    "Alloc", "PushStatistics", "Push", "eom"}));
        ASSERT_EQ(out.statistics.size(), 2u);
        EXPECT_EQ(out.statistics[1].counters[136], 0u);
    }
}

TEST(ChainSink, StatisticsIndexesWithoutPlaceAreIgnored)
{
    for (std::uint64_t index : {18ull, 19ull, 29ull, 63ull, 64ull}) {
        SinkRig rig;
        feed(rig.sink, dp::ControlSignExposureBegin{});
        feed(rig.sink, dp::StatDataElement{index, 0xABCDEF});
        EXPECT_EQ(words(rig.sink.statistics()), std::vector<std::uint32_t>(256, 0)) << "index " << index;
    }
}

TEST(ChainSink, ExposureEndBeforeAnyBeginPublishesZeros)
{
    OutputRecorder out;
    dptest::EomRecorder eom(out);
    // Built over memory full of garbage, as a heap block may be.
    alignas(dp::DataElementAcceptor) unsigned char storage[sizeof(dp::DataElementAcceptor)];
    std::memset(storage, 0xA5, sizeof storage);
    auto* sink = new (storage) dp::DataElementAcceptor(out, eom);

    feed(*sink, dp::TdcDataElement{0, 1, 10, 0});
    feed(*sink, dp::ControlSignExposureEnd{{9, 0, 0, 0}});
    sink->~DataElementAcceptor();

    ASSERT_EQ(out.statistics.size(), 1u);
    const std::uint32_t counts[4] = {9, 0, 0, 0};
    EXPECT_EQ(words(out.statistics[0]), expected_record(nullptr, counts, 1));
}

TEST(ChainSink, FourElementFormsArriveAsFourEvents)
{
    SinkRig rig;
    dp::TdcDataElement t[4] = {{0, 0, 1, 0}, {0, 1, 2, 0}, {0, 2, 3, 0}, {0, 3, 4, 0}};
    rig.sink.accept_element(t[0], t[1], t[2], t[3]);
    dp::DldDataElement d[4] = {};
    rig.sink.accept_element(d[0], d[1], d[2], d[3]);
    ASSERT_EQ(rig.out.tdc.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(rig.out.tdc[k].time, k + 1);
    EXPECT_EQ(rig.out.dld.size(), 4u);
}

}  // namespace
