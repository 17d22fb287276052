// The chain sink's element handling: registry calls, statistics and the end of measurement.
#include "dp/chain/ChainSink.h"

#include <cstring>

#include "device/ControlRunningIdle.h"
#include "dp/Statistics.h"
#include "dp/SubdeviceEnds.h"
#include "udps/BufferPipe.h"
#include "udps/iProcessorDataOutput.h"

namespace dp {

DataElementAcceptor::DataElementAcceptor(iProcessorDataOutput& output, EOMAcceptor& eom,
                                         std::uint32_t subdevice_mask, std::atomic<bool>* outside_logged)
    : output(output),
      registry(dynamic_cast<BufferPipeList*>(&output)),
      eom(eom),
      subdevice_mask(subdevice_mask),
      outside_logged(outside_logged),
      signs_(ExposureGate(ExposureGate::Opening::kAfterEnds, subdevice_mask), 0, false, subdevice_mask)
{
}

namespace {

// The events are written field by field straight into their slot of the registry's cache: an
// event built whole first and then copied costs a store-forwarding stall per event.
void fill(iProcessorDataOutput::TdcEvent& ev, const TdcDataElement& e, std::uint32_t subdevice,
          std::uint32_t master_rst)
{
    ev.subdevice = subdevice;
    ev.channel = static_cast<std::uint32_t>(e.channel);
    ev.start_counter = e.start_counter;
    ev.time_tag = e.time_tag;
    ev.time = e.time;
    ev.master_rst_counter = master_rst;
}

// The time is the element's whole 64-bit sum: the hit times it adds have grown past 32 bits by
// the start-counter extension in any long measurement.
void fill(iProcessorDataOutput::DldEvent& ev, const DldDataElement& e, std::uint32_t subdevice,
          std::uint32_t master_rst, DldTimeTags& tags)
{
    ev.subdevice = subdevice;
    ev.channel = static_cast<std::uint32_t>(e.channel);
    ev.start_counter = e.start_counter;
    ev.x = e.x;
    ev.y = e.y;
    ev.time = e.time;
    ev.master_rst_counter = master_rst;
    tags.apply(e.time_tag, ev);
}

// The registry's cache for each kind of event.
BufferPipeList::TdcEvent* room(BufferPipeList& r, std::size_t& free, const TdcDataElement*) { return r.tdc_room(free); }
BufferPipeList::DldEvent* room(BufferPipeList& r, std::size_t& free, const DldDataElement*) { return r.dld_room(free); }
void commit(BufferPipeList& r, std::size_t n, const TdcDataElement*) { r.commit_tdc_events(n); }
void commit(BufferPipeList& r, std::size_t n, const DldDataElement*) { r.commit_dld_events(n); }
void push(iProcessorDataOutput& o, const iProcessorDataOutput::TdcEvent& ev) { o.PushTdcEvent(ev); }
void push(iProcessorDataOutput& o, const iProcessorDataOutput::DldEvent& ev) { o.PushDldEvent(ev); }

// The event of an element, for a run or a single element alike.
struct TdcFill {
    std::uint32_t subdevice, master_rst;
    void operator()(iProcessorDataOutput::TdcEvent& ev, const TdcDataElement& e) const
    {
        fill(ev, e, subdevice, master_rst);
    }
};
struct DldFill {
    std::uint32_t subdevice, master_rst;
    DldTimeTags& tags;
    void operator()(iProcessorDataOutput::DldEvent& ev, const DldDataElement& e) const
    {
        fill(ev, e, subdevice, master_rst, tags);
    }
};

// A position left of or below the detector is no event (as in the built-in loop).
bool on_detector(const DldDataElement& e) { return e.x >= 0 && e.y >= 0; }

}  // namespace

// Events go straight into the registry's cache, as many as it has room for at a time; a
// commit that fills the cache flushes it, so the next room starts empty.
template <class Event, class Element, class Fill>
void DataElementAcceptor::push_run(Element* e, std::size_t n, Fill fill_event)
{
    element_count += static_cast<std::uint32_t>(n);
    if (registry == nullptr) {
        for (std::size_t i = 0; i < n; ++i) {
            Event ev{};
            fill_event(ev, e[i]);
            push(output, ev);
        }
        return;
    }
    while (n != 0) {
        std::size_t free = 0;
        Event* slot = room(*registry, free, e);
        const std::size_t m = n < free ? n : free;
        for (std::size_t i = 0; i < m; ++i) fill_event(slot[i], e[i]);
        commit(*registry, m, e);
        e += m;
        n -= m;
    }
}

// One element, as decorators that make one of each hit hand them on (the FLIM scan, the quad
// finder): the cache always has room for one, since a commit that fills it flushes it.
template <class Event, class Element, class Fill>
void DataElementAcceptor::push_one(const Element& e, Fill fill_event)
{
    ++element_count;
    if (registry == nullptr) {
        Event ev{};
        fill_event(ev, e);
        push(output, ev);
        return;
    }
    std::size_t free = 0;
    fill_event(*room(*registry, free, &e), e);
    commit(*registry, 1, &e);
}

void DataElementAcceptor::accept_elements(TdcDataElement* e, std::size_t n)
{
    if (!takes_data()) return;
    const std::uint32_t subdevice = signs_.subdevice();
    push_run<iProcessorDataOutput::TdcEvent>(e, n, TdcFill{subdevice, master_rst_count[subdevice]});
}

void DataElementAcceptor::accept_element(TdcDataElement& e)
{
    if (!takes_data()) return;
    const std::uint32_t subdevice = signs_.subdevice();
    push_one<iProcessorDataOutput::TdcEvent>(e, TdcFill{subdevice, master_rst_count[subdevice]});
}

// A run goes out in the stretches between elements off the detector.
void DataElementAcceptor::accept_elements(DldDataElement* e, std::size_t n)
{
    if (!takes_data()) return;
    const std::uint32_t subdevice = signs_.subdevice();
    const DldFill make{subdevice, master_rst_count[subdevice], tags};
    std::size_t first = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (on_detector(e[i])) continue;
        if (i != first) push_run<iProcessorDataOutput::DldEvent>(e + first, i - first, make);
        first = i + 1;
    }
    if (n != first) push_run<iProcessorDataOutput::DldEvent>(e + first, n - first, make);
}

void DataElementAcceptor::accept_element(DldDataElement& e)
{
    if (!takes_data() || !on_detector(e)) return;
    const std::uint32_t subdevice = signs_.subdevice();
    push_one<iProcessorDataOutput::DldEvent>(e, DldFill{subdevice, master_rst_count[subdevice], tags});
}

// The first sub-device's begin opens the exposure; the others join it. A begin that joins the
// exposure opened without one (a stream that showed no begin sign before) starts its counts
// again, as where it opens one.
void DataElementAcceptor::accept_element(ControlSignExposureBegin&)
{
    if (begin_of_mark)
        signs_.gate.begin_seen();
    else if (signs_.begin() == SignRead::kNothing)
        return;
    open_exposure();
}

// Only words the gate lets through begin a camera exposure this way, as in the camera loop;
// the gate itself waits for a begin sign. In a stream without begin signs one is under way
// already: a frame or a block goes on in it.
void DataElementAcceptor::camera_implicit_begin()
{
    if (!camera_exposures || !signs_.gate.open() || begun != 0 || ended != 0 || buffers_without_begin) return;
    signs_.gate.exposure_opened();
    open_exposure();
}

void DataElementAcceptor::open_exposure()
{
    if (begun == 0 && ended == 0) {
        for (iSettingsFollower* f : settings_followers) f->take_settings();
        exposure_bound();
        element_count = 0;
        std::memset(master_rst_count, 0, sizeof master_rst_count);
        std::memset(&record, 0, sizeof record);
        tags.exposure_begin();
        if (!buffers_without_begin) output.Alloc();
        buffers_without_begin = false;
    }
    note_subdevice_outside_mask(signs_.subdevice(), subdevice_mask, outside_logged);
    begun |= subdevice_bit(signs_.subdevice());
}

// The exposure ends with the last of its sub-devices: an earlier end would cut off the hits
// the others still send.
void DataElementAcceptor::accept_element(ControlSignExposureEnd& e)
{
    if (!e.forced && !signs_.gate.closed()) {
        const bool waited = signs_.gate.waits_for_end();
        if (!signs_.end()) {
            // The rest of an exposure a measurement was cut in ends here; the next one is under
            // way after it.
            if (waited) open_without_begin();
            return;
        }
    }
    // A forced end also ends an exposure whose begin never came after the start.
    if (!signs_.gate.open() && !(e.forced && signs_.gate.waits_for_begin())) return;
    // An end with no exposure begun, in a stream that shows its begins, ends nothing: the last
    // exposure's buffers are handed over already, and the next exposure is the next begin's.
    // Where no begin has come (a stream without them, a forced end), one is always under way:
    // its buffers were taken at the start or the last end (an end forced after a begin has
    // shown takes them now), and the statistics before the end are its own.
    if (begun == 0 && ended == 0) {
        if (!e.forced && signs_.gate.seen_begin()) return;
        if (!buffers_without_begin) output.Alloc();
        buffers_without_begin = false;
        signs_.gate.exposure_opened();
    }
    const std::uint32_t subdevice = signs_.subdevice();
    note_subdevice_outside_mask(subdevice, subdevice_mask, outside_logged);
    begun |= subdevice_bit(subdevice);
    ended |= subdevice_bit(subdevice);
    if (!e.forced && !exposure_complete(begun, ended, subdevice_mask)) return;
    begun = ended = 0;
    exposure_bound();
    stats::set_exposure_end(stats::words(record), e.counts, element_count);
    if (push_statistics) output.PushStatistics(&record);
    output.Push();
    // An end that comes before the next begin publishes what the built-in loops publish then:
    // no block of its own, so zeros, but for the block's last words (stat words 20 to 28),
    // which a block sets until the next one.
    {
        std::uint32_t* w = stats::words(record);
        std::uint32_t kept[stats::kKeptBlockWords];
        std::memcpy(kept, w + stats::kKeptBlockAt, sizeof kept);
        std::memset(&record, 0, sizeof record);
        std::memcpy(w + stats::kKeptBlockAt, kept, sizeof kept);
    }
    element_count = 0;
    eom.eom(signs_.gate.report());
    signs_.gate.exposure_done();
    open_without_begin();
}

void DataElementAcceptor::exposure_bound()
{
    for (iExposureFollower* f : exposure_followers) f->exposure_bound();
}

// Where the reader answers that an exposure opens without a begin sign, and the sink has not
// opened one already (its buffers are not held yet).
void DataElementAcceptor::open_without_begin()
{
    if (!signs_.opens_without_begin() || begun != 0 || ended != 0 || buffers_without_begin) return;
    for (iSettingsFollower* f : settings_followers) f->take_settings();
    output.Alloc();
    buffers_without_begin = true;
    signs_.gate.exposure_opened();
}

void DataElementAcceptor::take_mark(const StreamMark& m, iDataElementAcceptor& head)
{
    if (m.kind == StreamMark::kStart) {
        begun = ended = 0;
        element_count = 0;
        std::memset(master_rst_count, 0, sizeof master_rst_count);
        std::memset(&record, 0, sizeof record);
    }
    // A replay from the recording's start, or a mark the gate ignores, cuts nothing: the
    // stream goes on (the unpacker kept its state for it too).
    signs_.at_mark(m);
    signs_.gate.take(
        m,
        [this, &head] {
            ControlSignExposureBegin b;
            begin_of_mark = true;
            head.accept_element(b);
            begin_of_mark = false;
        },
        [&head] {
            ControlSignExposureEnd e{};
            e.forced = true;
            head.accept_element(e);
        },
        [this](const EomReport& r) { eom.eom(r); });
    if (m.kind != StreamMark::kStart) return;
    open_without_begin();
    // In a stream that has shown no begin sign the exposure is under way from the start: a
    // reader of the words that keeps its own exposure state (the 16-bit re-assembler) goes on
    // with the words after the last one the measurement before took, as after a begin.
    if (signs_.gate.in_exposure() && !signs_.gate.seen_begin()) signs_.gate.cursor.begun_at_mark = true;
}

void DataElementAcceptor::accept_element(ControlSignMillisecondTick&)
{
    if (!signs_.gate.open()) return;
    output.MillisecCountUp(true);
}

void DataElementAcceptor::accept_element(StatDataElement& e)
{
    if (!signs_.gate.open()) return;
    // Indexes past the block have no place in the record; compared in full width so that a
    // large index never aliases a small one.
    if (e.index < stats::kStatBlockWords) stats::set_stat(stats::words(record), static_cast<unsigned>(e.index), e.value);
}

void DataElementAcceptor::accept_element(ErrorDataElement&)
{
    output.set_failure_state();
}

void DataElementAcceptor::accept_element(DldPixelElement& e)
{
    if (!takes_data()) return;
    const iProcessorDataOutput::DldPixel px{signs_.subdevice(), 0, 0, 0, e.x, e.y, e.time, e.count};
    output.PushDldPixel(px);
}

void DataElementAcceptor::accept_element(flim::EmptyPixel16&)
{
    if (!takes_data()) return;
    output.FlimPushEmptyPixels16();
}

void DataElementAcceptor::accept_element(flim::Calibrate& e)
{
    if (!takes_data()) return;
    output.FlimCalibrate(e.x, e.y, e.time);
}

void DataElementAcceptor::accept_element(flim::Correct& e)
{
    if (!takes_data()) return;
    output.FlimCorrect(e.x, e.y, e.factor);
}

void DataElementAcceptor::accept_element(flim::EndOfLine&)
{
    if (!takes_data()) return;
    output.FlimPushEOL();
}

}  // namespace dp
