// User-callback pipes: batches and marks of USER_CALLBACKS, gathered columns of
// BUFFERED_DATA_CALLBACKS; C callbacks record what they receive.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/pipe_events.h"
#include "support/cam_events.h"
#include "udps/BufferPipe.h"
#include "udps/CallbackPipes.h"

using namespace pipe_events;

using TdcEvent = iProcessorDataOutput::TdcEvent;
using DldEvent = iProcessorDataOutput::DldEvent;

namespace {

// What the user's functions saw, in order.
struct Calls {
    // One entry per callback in call order; batches carry their size, as in "tdc 128", so a test
    // can check both the order of calls and where the batches were cut.
    std::vector<std::string> log;
    std::vector<zt_tdc_event_t> tdc;
    std::vector<zt_dld_event_t> dld;
    std::vector<uint8_t> dld_bytes; // the records as raw bytes, padding included

    // p is the priv pointer that all() registers, so the Calls object must stay at its address for
    // as long as a pipe may call back.
    static Calls& of(void* p) { return *static_cast<Calls*>(p); }
    static void som(void* p) { of(p).log.push_back("som"); }
    static void eom(void* p) { of(p).log.push_back("eom"); }
    static void ms(void* p) { of(p).log.push_back("ms"); }
    static void stat(void* p, const statistics_t* s) {
        // Only the first 32-bit word is logged: a test that writes 42 there expects "stat 42".
        of(p).log.push_back("stat " + std::to_string(reinterpret_cast<const uint32_t*>(s)[0]));
    }
    static void tdc_cb(void* p, const zt_tdc_event_t* e, uint64_t n) {
        of(p).log.push_back("tdc " + std::to_string(n));
        of(p).tdc.insert(of(p).tdc.end(), e, e + n);
    }
    static void dld_cb(void* p, const zt_dld_event_t* e, uint64_t n) {
        of(p).log.push_back("dld " + std::to_string(n));
        of(p).dld.insert(of(p).dld.end(), e, e + n);
        const auto* b = reinterpret_cast<const uint8_t*>(e);
        // Record k starts at byte k * sizeof *e, which lets a test look at the padding that the
        // typed copies in dld cannot show.
        of(p).dld_bytes.insert(of(p).dld_bytes.end(), b, b + n * sizeof *e);
    }

    // The initialiser goes by position. som, eom and ms have the same signature, so swapping them
    // would still compile and only show up as wrong log entries.
    zt_pipe_callbacks all() { return {this, som, eom, ms, stat, tdc_cb, dld_cb}; }
};

} // namespace

TEST(UserCallbacks, PublicRecordsAreCopiedFieldByField) {
    DldEvent e{};
    e.subdevice = 1;
    e.channel = 2;
    e.start_counter = 3;
    e.time_tag = 4;
    // 0x12345 needs 17 bits and the public x has 16, so the copy keeps 0x2345. In the same way y =
    // -1 becomes 0xFFFF, while adc keeps its sign.
    e.x = 0x12345;
    e.y = -1;
    e.time = 5;
    e.master_rst_counter = 6;
    e.adc = -2;
    e.flag_bit = 1;
    const zt_dld_event_t d = copy(e);
    EXPECT_EQ(d.start_counter, 3u);
    EXPECT_EQ(d.time_tag, 4u);
    EXPECT_EQ(d.subdevice, 1u);
    EXPECT_EQ(d.channel, 2u);
    EXPECT_EQ(d.time, 5u);
    EXPECT_EQ(d.x, 0x2345u);
    EXPECT_EQ(d.y, 0xFFFFu);
    EXPECT_EQ(d.master_rst_counter, 6u);
    EXPECT_EQ(d.adc, -2);
    EXPECT_EQ(d.flag_bit, 1u);
    uint32_t pad;
    // The four bytes from offset 44 belong to no field, so they are read through memcpy. They must
    // be zero because the user receives the whole record, padding included.
    std::memcpy(&pad, reinterpret_cast<const uint8_t*>(&d) + 44, 4);
    EXPECT_EQ(pad, 0u);
    // The values go in by position: the fifth is time and the sixth is master_rst_counter.
    const zt_tdc_event_t t = copy(TdcEvent{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(t.master_rst_counter, 6u);
    EXPECT_EQ(t.time, 5u);
}

// 300 events make two full batches, 2 * 128 = 256, and leave 44 that only the end of the exposure
// delivers.
TEST(UserCallbacks, BatchesOf128AndTheRestAtTheExposureEnd) {
    Calls calls;
    // The functions left null are skipped, so the log holds TDC batches and no marks.
    zt_pipe_callbacks cb{};
    cb.priv = &calls;
    cb.tdc_event = Calls::tdc_cb;
    BufferPipeList reg;
    zt_pipe_callback_params_t p{&cb};
    const int id = reg.Add(USER_CALLBACKS, &p);
    cb.tdc_event = nullptr; // the record was copied at the open
    reg.Alloc();
    for (uint64_t t = 0; t < 300; ++t)
        reg.PushTdcEvent(tdc(t));
    reg.MillisecCountUp(true); // no millisecond function: no flush
    EXPECT_EQ(calls.log, (std::vector<std::string>{"tdc 128", "tdc 128"}));
    reg.Push();
    EXPECT_EQ(calls.log, (std::vector<std::string>{"tdc 128", "tdc 128", "tdc 44"}));
    ASSERT_EQ(calls.tdc.size(), 300u);
    for (uint64_t t = 0; t < 300; ++t)
        EXPECT_EQ(calls.tdc[t].time, t);
    void* buf = nullptr;
    // A callback pipe has no buffers to read, and Pull answers -9000 rather than the -17 of a
    // queue that is merely empty.
    EXPECT_EQ(reg.Pull(PipeDesc(id), &buf, 0), -9000);
}

TEST(UserCallbacks, AFullBatchDeliversTheDldBatchFirst) {
    GenId gen;
    Calls c;
    // The pipe is driven directly, without a registry, so its own batching is all that decides
    // when a callback runs.
    DataPipeCallback pipe(gen, UserPipeCallbacks(c.all()));
    // 127 events are one short of a batch, so nothing is delivered yet. The 128th TDC event then
    // flushes both kinds, the partial DLD batch ahead of the TDC batch that filled up.
    for (int i = 0; i < 127; ++i)
        pipe.push_dld_event(dld(i, 0, 0));
    EXPECT_TRUE(c.log.empty());
    for (int i = 0; i < 128; ++i)
        pipe.push_tdc_event(tdc(static_cast<uint64_t>(i)));
    EXPECT_EQ(c.log, (std::vector<std::string>{"dld 127", "tdc 128"}));
}

// A batch whose delivery fails is not delivered again, and the batches the decoding drops with
// its exposure never come.
TEST(UserCallbacks, AFailedBatchAndDroppedBatchesNeverCome) {
    // Its tdc_cb hides the base function but does not override it: both are static, so the pipe
    // calls whichever pointer the callback record holds.
    struct Failing : Calls {
        int fail_at = 1;
        static void tdc_cb(void* p, const zt_tdc_event_t* e, uint64_t n) {
            auto& self = *static_cast<Failing*>(p);
            // fail_at goes from 1 to 0 on the first call and below zero afterwards, so exactly one
            // delivery fails. The throw comes before the base function logs, which leaves no entry
            // for that batch.
            if (--self.fail_at == 0)
                throw std::runtime_error("the user's handler failed");
            Calls::tdc_cb(p, e, n);
        }
    } calls;
    zt_pipe_callbacks cb = calls.all();
    // all() has filled in Calls::tdc_cb, so the failing function must be put in by hand before the
    // pipe is opened.
    cb.tdc_event = Failing::tdc_cb;
    cb.millisecond_countup = nullptr; // a tick then flushes nothing of the pipe's batches
    BufferPipeList reg;
    zt_pipe_callback_params_t p{&cb};
    ASSERT_GE(reg.Add(USER_CALLBACKS, &p), 0);
    reg.Alloc();
    for (uint64_t t = 0; t < 127; ++t)
        reg.PushTdcEvent(tdc(t));
    // The 128th event completes the batch, and the exception of the user's function passes out
    // through the registry to the caller that pushed the event. Those 128 events are gone.
    EXPECT_THROW(reg.PushTdcEvent(tdc(127)), std::runtime_error);
    // 72 more events stay below the batch size. Had the failed batch been kept, its events would
    // turn up in a later delivery.
    for (uint64_t t = 128; t < 200; ++t)
        reg.PushTdcEvent(tdc(t));
    reg.PushDldEvent(dld(1, 1, 1));
    reg.MillisecCountUp(true); // into the pipe's batches
    reg.PushTdcEvent(tdc(200));  // and one in the registry's cache
    // This must empty both places where events wait: the pipe's batches, with 72 TDC events and
    // one DLD event, and the registry's cache, with event 200.
    reg.DropPending();
    reg.Alloc();
    reg.PushTdcEvent(tdc(1000));
    reg.Push();
    // One "som" for each Alloc, and no "tdc" between them, since the batches were dropped before
    // the second one. The first exposure was never pushed, so there is a single "eom".
    EXPECT_EQ(calls.log, (std::vector<std::string>{"som", "som", "tdc 1", "eom"}));
    ASSERT_EQ(calls.tdc.size(), 1u);
    EXPECT_EQ(calls.tdc[0].time, 1000u);
    EXPECT_TRUE(calls.dld.empty());
}

// A mark has to reach the user after the events that came before it, so a pipe with the function
// set flushes its batches first. Without the function there is no order to keep and the batch goes
// on filling.
TEST(UserCallbacks, MarksFlushFirstOnlyWhenTheirFunctionIsSet) {
    struct Row {
        const char* name;
        bool with_function;
        std::function<void(DataPipeCallback&)> op;
        std::vector<std::string> expected;
    };
    statistics_t s{};
    // Calls::stat logs this first word, which gives the "stat 42" expected below.
    reinterpret_cast<uint32_t*>(&s)[0] = 42;
    // The rows come in pairs, with and without the function. The last pair breaks the pattern: the
    // end of an exposure flushes even when end_of_measure is null, or its last events would be
    // left in the batch.
    const std::vector<Row> rows = {
        {"alloc with start_of_measure", true, [](DataPipeCallback& p) { p.alloc(); }, {"tdc 1", "som"}},
        {"alloc without", false, [](DataPipeCallback& p) { p.alloc(); }, {}},
        {"tick with millisecond_countup", true, [](DataPipeCallback& p) { p.millis_count_up(false); }, {"tdc 1", "ms"}},
        {"tick without", false, [](DataPipeCallback& p) { p.millis_count_up(true); }, {}},
        {"statistics with", true, [&](DataPipeCallback& p) { p.push_statistics(&s); }, {"tdc 1", "stat 42"}},
        {"statistics without", false, [&](DataPipeCallback& p) { p.push_statistics(&s); }, {}},
        {"push with end_of_measure", true, [](DataPipeCallback& p) { p.push(); }, {"tdc 1", "eom"}},
        {"push without still flushes", false, [](DataPipeCallback& p) { p.push(); }, {"tdc 1"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        GenId gen;
        Calls c;
        zt_pipe_callbacks cb = c.all();
        // tdc_event stays set in both cases, so a flush is still visible in the log. The
        // statistics function has another signature and cannot join the chained assignment.
        if (!r.with_function)
            cb.start_of_measure = cb.end_of_measure = cb.millisecond_countup = nullptr, cb.statistics = nullptr;
        DataPipeCallback pipe(gen, UserPipeCallbacks(cb));
        // One pending event, far from a full batch: a "tdc 1" in the log can only come from the
        // operation under test.
        pipe.push_tdc_event(tdc(1));
        r.op(pipe);
        EXPECT_EQ(c.log, r.expected);
    }
}

// Each coordinate is multiplied by 2^shift and truncated. With shift 2, (1.5, 2.25) becomes (6, 9)
// and (10, 3) becomes (40, 12); with shift 0 they become (1, 2) and (10, 3).
TEST(UserCallbacks, BlobsBecomeDldRecords) {
    for (unsigned shift : {2u, 0u}) {
        SCOPED_TRACE(shift);
        BufferPipeList reg;
        Calls c;
        zt_pipe_callbacks cb = c.all();
        zt_pipe_callback_params_t p{&cb};
        ASSERT_EQ(reg.Add(USER_CALLBACKS, &p), 0);
        auto f = fake::frame(2, 2, ZT_CAM_PIXELFORMAT_8BIT, 9, {0, 0, 0, 0});
        f.header()->frame_tag = 0x1122334455ull;
        f.header()->reserved0 = 0x7788; // the 16-bit field at byte 24
        // The frame must come before its blobs: the records take time_tag from its frame_tag, time
        // from its frame number 9 and adc from reserved0.
        reg.PushCamFrame(f);
        reg.PushCamBlobs(fake::blobs({{1.5f, 2.25f}, {10.0f, 3.0f}}), shift);
        // Neither a list of no blobs nor a default-constructed one adds a record, so the count
        // below stays at 2.
        reg.PushCamBlobs(fake::blobs({}), shift);
        reg.PushCamBlobs(udps::CamBlobs{}, shift);
        reg.Push();
        ASSERT_EQ(c.dld.size(), 2u);
        const uint16_t want[2][2] = {{uint16_t(shift ? 6 : 1), uint16_t(shift ? 9 : 2)},
                                     {uint16_t(shift ? 40 : 10), uint16_t(shift ? 12 : 3)}};
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(c.dld[k].x, want[k][0]);
            EXPECT_EQ(c.dld[k].y, want[k][1]);
            EXPECT_EQ(c.dld[k].time_tag, 0x1122334455ull);
            EXPECT_EQ(c.dld[k].time, 9u);
            EXPECT_EQ(c.dld[k].adc, int16_t(0x7788));
            EXPECT_EQ(c.dld[k].channel, 0u);
            EXPECT_EQ(c.dld[k].start_counter, 0u);
        }
        // the padding of every record the user got is zero
        for (size_t k = 0; k < c.dld.size(); ++k)
            for (size_t b = 44; b < 48; ++b)
                EXPECT_EQ(c.dld_bytes[k * 48 + b], 0) << k;
    }
}

TEST(UserCallbacks, BlobConversionIsDefinedForAnyFloat) {
    GenId gen;
    Calls c;
    DataPipeCallback pipe(gen, UserPipeCallbacks(c.all()));
    // The scaled value is first made a 64-bit integer and then cut to its low 16 bits. Converting
    // NaN, an infinity or 1e30f * 2^31 straight to an integer would be undefined behaviour in C++,
    // so these cases need values of their own.
    pipe.push_cam_blobs(fake::blobs({{NAN, -INFINITY}, {1e30f, -0.9f}}), 31);
    pipe.push();
    ASSERT_EQ(c.dld.size(), 2u);
    EXPECT_EQ(c.dld[0].x, 0u);                 // NaN: 0
    EXPECT_EQ(c.dld[0].y, 0u);                 // -inf: INT64_MIN, low 16 bits 0
    EXPECT_EQ(c.dld[1].x, 0xFFFFu);            // saturated at INT64_MAX
    // -1932735232 is 0x8CCCCD00 in 32 bits, so y is 0xCD00.
    EXPECT_EQ(c.dld[1].y, uint16_t(int32_t(-1932735232))); // -0.9f * 2^31, truncated
}

namespace {

// What data() received, copied out of the call.
struct Delivery {
    // The position of the delivery's first event, counted over the pipe's whole life and not from
    // the start of an exposure.
    uint64_t event_index;
    // Marks use the same running count as event_index. To find a mark within the columns, subtract
    // event_index from it.
    std::vector<uint64_t> som, ms;
    uint32_t data_len;
    std::vector<bool> present; // per column, in the record's order (subdevice .. flag_bit)
    std::vector<uint64_t> time;
    std::vector<uint32_t> channel, mrc, x;
    std::vector<int32_t> adc;
    std::vector<uint16_t> flag;
    uint32_t reserved[3];
};

struct Buffered {
    std::vector<Delivery> got;
    // The answer for each call of eom in turn. Calls past the end of the list get false, so an
    // empty list means that no exposure end asks for a delivery.
    std::vector<bool> eom_answers;
    size_t eom_calls = 0;

    // Copies everything out during the call, so that the tests rely on none of the record's
    // pointers afterwards. A column that is null leaves its vector empty; the others hold data_len
    // values.
    static void data(void* p, const zt_pipe_buf_callback_data_t* d) {
        Delivery r{};
        r.event_index = d->event_index;
        r.som.assign(d->som_indices, d->som_indices + d->som_indices_len);
        r.ms.assign(d->ms_indices, d->ms_indices + d->ms_indices_len);
        r.data_len = d->data_len;
        // The order matches the bits of field_mask: bit 0 is subdevice, bit 1 channel, bit 6 time,
        // bit 7 master_rst_counter. The expected present lists depend on it.
        const void* cols[] = {d->subdevice, d->channel, d->start_counter, d->time_tag, d->x,
                              d->y,         d->time,    d->master_rst_counter,      d->adc, d->flag_bit};
        for (const void* c : cols)
            r.present.push_back(c != nullptr);
        if (d->time)
            r.time.assign(d->time, d->time + d->data_len);
        if (d->channel)
            r.channel.assign(d->channel, d->channel + d->data_len);
        if (d->master_rst_counter)
            r.mrc.assign(d->master_rst_counter, d->master_rst_counter + d->data_len);
        if (d->x)
            r.x.assign(d->x, d->x + d->data_len);
        if (d->adc)
            r.adc.assign(d->adc, d->adc + d->data_len);
        if (d->flag_bit)
            r.flag.assign(d->flag_bit, d->flag_bit + d->data_len);
        std::memcpy(r.reserved, d->reserved, sizeof r.reserved);
        static_cast<Buffered*>(p)->got.push_back(std::move(r));
    }
    // Runs at the end of an exposure. True has the gathered events delivered now; false leaves
    // them to grow with the next exposure.
    static bool eom(void* p) {
        auto* self = static_cast<Buffered*>(p);
        const size_t i = self->eom_calls++;
        return i < self->eom_answers.size() && self->eom_answers[i];
    }
    // A delivery is due when max events are gathered or when eom answers true. With with_eom false
    // the function is null and only the threshold counts. priv is this object, so it must outlive
    // the pipe and stay in place.
    zt_pipe_buf_callbacks_params_t params(uint32_t mask, uint32_t max, bool dld_events, bool with_eom = true) {
        zt_pipe_buf_callbacks_params_t p{};
        p.priv = this;
        p.data = data;
        p.end_of_measure = with_eom ? eom : nullptr;
        p.field_mask = mask;
        p.max_buffered_data_len = max;
        p.dld_events = dld_events ? 1 : 0;
        return p;
    }
};

} // namespace

TEST(BufferedCallbacks, DeliveryAtTheThresholdWithTheSetColumns) {
    BufferPipeList reg;
    Buffered b;
    // 0x42 sets bits 1 and 6, so only the channel and time columns are filled.
    auto p = b.params(0x42, 1000, false);
    ASSERT_EQ(reg.Add(BUFFERED_DATA_CALLBACKS, &p), 0);
    for (uint64_t t = 0; t < 999; ++t) {
        reg.PushTdcEvent(tdc(t, static_cast<uint32_t>(t % 7)));
        reg.PushDldEvent(dld(1, 1, t)); // DLD events are not gathered
    }
    reg.Push();
    // 999 events are one short of the threshold, and eom answers false because eom_answers is
    // empty, so the end of the exposure delivers nothing.
    EXPECT_TRUE(b.got.empty());
    reg.PushTdcEvent(tdc(999, 3));
    reg.Push();
    ASSERT_EQ(b.got.size(), 1u);
    const Delivery& d = b.got[0];
    EXPECT_EQ(d.data_len, 1000u);
    EXPECT_EQ(d.present, (std::vector<bool>{false, true, false, false, false, false, true, false, false, false}));
    EXPECT_EQ(d.time.back(), 999u);
    // Event 8 was pushed with channel 8 % 7 = 1, which shows that the columns stay in step with
    // each other.
    EXPECT_EQ(d.channel[8], 1u);
    EXPECT_EQ(d.reserved[0] | d.reserved[1] | d.reserved[2], 0u);
}

TEST(BufferedCallbacks, ColumnsByEventKind) {
    struct Row {
        const char* name;
        bool dld_events;
        std::vector<bool> present;
    };
    const Row rows[] = {
        // every bit set: a TDC event has no x, y, sample or flag bit, so those columns are null
        {"TDC events", false, {true, true, true, true, false, false, true, true, false, false}},
        {"DLD events", true, {true, true, true, true, true, true, true, true, true, true}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        GenId gen;
        Buffered b;
        // The threshold of 2 counts just the pipe's own kind of event. Four events are pushed
        // below; if both kinds counted there would be two deliveries and not one.
        DataPipeCallback2 pipe(gen, b.params(0x3FF, 2, r.dld_events));
        TdcEvent t = tdc(5, 2);
        t.master_rst_counter = 0x100000007ull; // the column takes the low 32 bits
        DldEvent e = dld(-3, 4, 5);
        e.adc = -9;
        e.flag_bit = 1;
        e.master_rst_counter = 7;
        for (int i = 0; i < 2; ++i) {
            pipe.push_tdc_event(t);
            pipe.push_dld_event(e);
        }
        ASSERT_EQ(b.got.size(), 1u);
        EXPECT_EQ(b.got[0].present, r.present);
        EXPECT_EQ(b.got[0].mrc, (std::vector<uint32_t>{7, 7}));
        EXPECT_EQ(b.got[0].time, (std::vector<uint64_t>{5, 5}));
        if (r.dld_events) {
            // x keeps its sign here: -3 reads back as 4294967293 in 32 bits. The record of the
            // user-callback pipe would hold just the low 16 bits.
            EXPECT_EQ(b.got[0].x, (std::vector<uint32_t>{uint32_t(-3), uint32_t(-3)}));
            EXPECT_EQ(b.got[0].adc, (std::vector<int32_t>{-9, -9}));
            EXPECT_EQ(b.got[0].flag, (std::vector<uint16_t>{1, 1}));
        }
    }
}

TEST(BufferedCallbacks, EndOfMeasureAndMarksArePositions) {
    BufferPipeList reg;
    Buffered b;
    // One answer per exposure: the first is kept back, the second delivers both, the third
    // delivers itself.
    b.eom_answers = {false, true, true};
    auto p = b.params(0xC0, 10000, false);
    ASSERT_EQ(reg.Add(BUFFERED_DATA_CALLBACKS, &p), 0);
    // t runs on across the exposures, so the time of an event equals its position in the pipe.
    uint64_t t = 0;
    auto exposure = [&](int events, int ms_every) {
        reg.Alloc();
        for (int i = 0; i < events; ++i) {
            reg.PushTdcEvent(tdc(t++));
            // A tick after the 100th event is recorded as position 100: the number of events
            // before it, which is also the index of the next one.
            if (ms_every && (i + 1) % ms_every == 0)
                reg.MillisecCountUp(false);
        }
        reg.Push();
    };
    exposure(250, 100);
    EXPECT_TRUE(b.got.empty());
    exposure(400, 0);
    ASSERT_EQ(b.got.size(), 1u);
    EXPECT_EQ(b.got[0].event_index, 0u);
    EXPECT_EQ(b.got[0].data_len, 650u);
    EXPECT_EQ(b.got[0].som, (std::vector<uint64_t>{0, 250}));
    EXPECT_EQ(b.got[0].ms, (std::vector<uint64_t>{100, 200}));
    exposure(100, 0);
    ASSERT_EQ(b.got.size(), 2u);
    // Positions go on after a delivery: 250 + 400 = 650 events came before, so both the index and
    // the new exposure's mark are 650.
    EXPECT_EQ(b.got[1].event_index, 650u);
    EXPECT_EQ(b.got[1].data_len, 100u);
    EXPECT_EQ(b.got[1].som, (std::vector<uint64_t>{650}));
    EXPECT_TRUE(b.got[1].ms.empty());
    EXPECT_EQ(b.got[1].time.front(), 650u);
}

// The decoding gives an exposure up: its events and marks go, those gathered before it stay for
// the next delivery, whose positions go on from them.
TEST(BufferedCallbacks, ADroppedExposureLeavesTheExposuresBeforeIt) {
    BufferPipeList reg;
    Buffered b;
    // Two answers for three exposures, because the one given up never reaches Push and so asks no
    // question.
    b.eom_answers = {false, true};
    auto p = b.params(0x40, 10000, false);
    ASSERT_EQ(reg.Add(BUFFERED_DATA_CALLBACKS, &p), 0);
    uint64_t t = 0;
    reg.Alloc();
    for (int i = 0; i < 250; ++i)
        reg.PushTdcEvent(tdc(t++));
    reg.MillisecCountUp(false);
    reg.Push();
    reg.Alloc();  // the exposure given up
    // Times from 1000 up cannot be mistaken for the running count, so a leftover event would break
    // the check of time against position.
    for (int i = 0; i < 30; ++i)
        reg.PushTdcEvent(tdc(1000 + i));
    reg.MillisecCountUp(false);
    // This event comes after the tick and still waits in the registry, while the 30 before it are
    // in the pipe. DropPending has to clear both.
    reg.PushTdcEvent(tdc(2000));
    reg.DropPending();
    reg.Alloc();
    for (int i = 0; i < 100; ++i)
        reg.PushTdcEvent(tdc(t++));
    reg.Push();
    ASSERT_EQ(b.got.size(), 1u);
    EXPECT_EQ(b.got[0].event_index, 0u);
    EXPECT_EQ(b.got[0].data_len, 350u);
    // The dropped exposure also began at position 250. Its mark must go, or 250 would be listed
    // twice; its tick would have added 280 to the ms list.
    EXPECT_EQ(b.got[0].som, (std::vector<uint64_t>{0, 250}));
    EXPECT_EQ(b.got[0].ms, (std::vector<uint64_t>{250}));
    ASSERT_EQ(b.got[0].time.size(), 350u);
    for (uint64_t k = 0; k < 350; ++k)
        EXPECT_EQ(b.got[0].time[k], k);
}

// A delivery whose call fails is dropped: the next one holds only what came after it, at the
// positions after it.
TEST(BufferedCallbacks, AFailedDeliveryIsNotMadeAgain) {
    struct Failing : Buffered {
        bool fail = true;
        static void data(void* p, const zt_pipe_buf_callback_data_t* d) {
            auto& self = *static_cast<Failing*>(p);
            // The flag is cleared before the throw, so the first delivery fails and later ones are
            // recorded as usual.
            if (std::exchange(self.fail, false))
                throw std::runtime_error("the user's handler failed");
            Buffered::data(p, d);
        }
    } b;
    auto p = b.params(0x40, 3, false, false);
    p.data = Failing::data;
    GenId gen;
    DataPipeCallback2 pipe(gen, p);
    pipe.push_tdc_event(tdc(0));
    pipe.push_tdc_event(tdc(1));
    // The third event reaches the threshold, so the delivery runs inside this push and its
    // exception comes out here.
    EXPECT_THROW(pipe.push_tdc_event(tdc(2)), std::runtime_error);
    pipe.alloc();
    for (uint64_t t = 3; t < 6; ++t)
        pipe.push_tdc_event(tdc(t));
    ASSERT_EQ(b.got.size(), 1u);
    // The three lost events still count: the next delivery starts at position 3, and so does the
    // mark of the alloc made after the failure.
    EXPECT_EQ(b.got[0].event_index, 3u);
    EXPECT_EQ(b.got[0].som, (std::vector<uint64_t>{3}));
    EXPECT_EQ(b.got[0].time, (std::vector<uint64_t>{3, 4, 5}));
}

// The second exposure begins at position 3 and its second event is the fifth overall, which
// triggers the delivery. The sixth event stays gathered.
TEST(BufferedCallbacks, WithoutEndOfMeasureEventsWaitForTheThreshold) {
    BufferPipeList reg;
    Buffered b;
    auto p = b.params(0x40, 5, false, false);
    reg.Add(BUFFERED_DATA_CALLBACKS, &p);
    for (int exposure = 0; exposure < 2; ++exposure) {
        reg.Alloc();
        for (int i = 0; i < 3; ++i)
            reg.PushTdcEvent(tdc(static_cast<uint64_t>(exposure * 3 + i)));
        reg.Push();
    }
    ASSERT_EQ(b.got.size(), 1u); // 5 of the 6 events, at the threshold in the second exposure
    EXPECT_EQ(b.got[0].data_len, 5u);
    EXPECT_EQ(b.got[0].som, (std::vector<uint64_t>{0, 3}));
}

// A threshold of 0 works like 1: each push delivers its one event at once, and event_index still
// advances from 0 to 2.
TEST(BufferedCallbacks, ThresholdZeroOrOneDeliversEveryEvent) {
    for (uint32_t max : {0u, 1u}) {
        SCOPED_TRACE(max);
        GenId gen;
        Buffered b;
        DataPipeCallback2 pipe(gen, b.params(0x40, max, true));
        for (int i = 0; i < 3; ++i)
            pipe.push_dld_event(dld(0, 0, static_cast<uint64_t>(i)));
        ASSERT_EQ(b.got.size(), 3u);
        EXPECT_EQ(b.got[2].event_index, 2u);
        EXPECT_EQ(b.got[2].data_len, 1u);
    }
}

TEST(BufferedCallbacks, IdsAreNeverGivenBackUserCallbackIdsAre) {
    BufferPipeList reg;
    Buffered b;
    auto p = b.params(0x40, 5, false);
    Calls c;
    zt_pipe_callbacks cb = c.all();
    zt_pipe_callback_params_t up{&cb};
    EXPECT_EQ(reg.Add(BUFFERED_DATA_CALLBACKS, &p), 0);
    EXPECT_EQ(reg.Add(USER_CALLBACKS, &up), 1);
    reg.Remove(PipeDesc(0));
    // Id 0 is free of its pipe but not given out again, so the next id is 2. Id 2 belonged to a
    // user-callback pipe and does come back after its removal.
    EXPECT_EQ(reg.Add(USER_CALLBACKS, &up), 2);
    reg.Remove(PipeDesc(2));
    EXPECT_EQ(reg.Add(USER_CALLBACKS, &up), 2);
    // nothing is delivered when a pipe is closed: batches are dropped
    reg.Alloc();
    reg.PushTdcEvent(tdc(1));
    reg.FlimPushEOL(); // passes the cached event to the pipes, which keep it in their batches
    reg.Remove(PipeDesc(1));
    reg.Remove(PipeDesc(2));
    // Two pipes share one Calls object, so a single Alloc logs "som" twice. Neither the pending
    // event nor an "eom" follows when they are closed.
    EXPECT_EQ(c.log, (std::vector<std::string>{"som", "som"}));
}
