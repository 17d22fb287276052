#pragma once
// The last member of every processing chain of the configurable pipeline: turns elements
// into calls on the pipe registry, keeps the per-exposure statistics record and tells the
// control thread that a measurement has ended once every sub-device of the exposure has ended.
//
// Thread: decoding thread only. The output and the control thread lock for themselves.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dp/ExposureGate.h"
#include "dp/SignReader.h"
#include "dp/SubdeviceEnds.h"
#include "dp/chain/SettingsFollower.h"
#include "dp/chain/DataElementAcceptor.h"
#include "dp/chain/DldTimeTags.h"
#include "dp/chain/ExposureFollower.h"
#include "streams/Pipe.h"
#include "ztTDC.h"

class BufferPipeList;
class iProcessorDataOutput;
namespace dp {
class EOMAcceptor;
}

namespace dp {

class DataElementAcceptor final : public iDataElementAcceptor {
public:
    struct InitParam {
        iProcessorDataOutput& output;
        EOMAcceptor& eom;
    };

    // `subdevice_mask` ("TDC:SubdeviceMask"): the sub-devices whose end signs end an exposure.
    // `outside_logged`: cleared at each measurement start, so a sub-device outside the mask is
    // logged once per measurement (null: at each of its signs).
    DataElementAcceptor(iProcessorDataOutput& output, EOMAcceptor& eom, std::uint32_t subdevice_mask = 1,
                        std::atomic<bool>* outside_logged = nullptr);
    explicit DataElementAcceptor(InitParam const& p) : DataElementAcceptor(p.output, p.eom) {}

    using iDataElementAcceptor::accept_element;
    void accept_element(ControlSignNop&) override {}
    void accept_element(ControlSignExposureBegin&) override;
    void accept_element(ControlSignStatBegin&) override { camera_implicit_begin(); }
    void accept_element(ControlSignRamBegin&) override {}
    void accept_element(ControlSignExposureEnd& e) override;
    void accept_element(ControlSignMillisecondTick&) override;
    void accept_element(ControlSignMasterRst&) override { ++master_rst_count[signs_.subdevice()]; }
    void accept_element(ControlSignDummyNop&) override {}
    void accept_element(ControlSignCounterFallingEdge&) override {}
    void accept_element(ControlSignCounterRisingEdge&) override {}
    void accept_element(ControlSignSubdeviceNumFollow&) override {}
    void accept_element(SubdeviceNumber& e) override { signs_.number(e.number); }
    void accept_element(TdcDataElement& e) override;
    void accept_element(DldDataElement& e) override;
    void accept_elements(TdcDataElement* e, std::size_t n) override;
    void accept_elements(DldDataElement* e, std::size_t n) override;
    void accept_element(StatDataElement& e) override;
    void accept_element(RamDataElement&) override {}
    void accept_element(ErrorDataElement&) override;
    void accept_element(ControlSignFrameStart&) override { camera_implicit_begin(); }
    void accept_element(ControlSignFrameEnd&) override {}
    void accept_element(ControlSignLineStart&) override {}
    void accept_element(ControlSignLineEnd&) override {}
    void accept_element(LineDataElement&) override {}
    void accept_element(DldPixelElement& e) override;
    void accept_element(flim::PixelBeginWithMSB&) override {}
    void accept_element(flim::PixelBeginWithLSB&) override {}
    void accept_element(flim::LineEndWithMSB&) override {}
    void accept_element(flim::LineEndWithLSB&) override {}
    void accept_element(flim::PixelTimerOverflow&) override {}
    void accept_element(flim::FrameSign&) override {}
    void accept_element(flim::EmptyPixel16&) override;
    void accept_element(flim::Calibrate& e) override;
    void accept_element(flim::Correct& e) override;
    void accept_element(flim::EndOfLine&) override;
    std::string get_description() override { return "[data element acceptor]"; }

    const statistics_t& statistics() const { return record; }

    // The time tags of the stream's DLD events (none until set).
    void set_time_tags(const DldTimeTags& t) { tags = t; }
    // The camera's pipeline hands over no statistics record at an exposure end.
    void set_statistics_pushed(bool pushed) { push_statistics = pushed; }
    // A camera's exposures as the camera loop keeps them (camera_words): a frame start or a
    // statistics sign begins one when none has begun (in a stream without begin signs one is
    // always under way, as in every pipeline).
    void set_camera_exposures(bool camera) { camera_exposures = camera; }
    // A mark of the stream, after every element of the words before it. `head` is the chain's
    // first member: an end or a begin the mark stands for passes the whole chain, as the sign
    // would.
    void take_mark(const StreamMark& m, iDataElementAcceptor& head);
    const ExposureGate& gate() const { return signs_.gate; }
    ExposureGate& gate() { return signs_.gate; }
    // A member of the chain that takes the settings it follows wherever an exposure of the
    // device opens; it must outlive the sink's last element (members of the same chain do).
    void follow_settings(iSettingsFollower& f) { settings_followers.push_back(&f); }
    // A member of the chain told where the stream's exposure begins and ends; it must outlive
    // the sink's last element likewise.
    void follow_exposures(iExposureFollower& f) { exposure_followers.push_back(&f); }
    // The unpacker's place in the stream, as the gate's reports name it.
    StreamCursor& cursor() { return signs_.gate.cursor; }

private:
    // Master-reset signs since the exposure began, per sub-device: each has a counter of its own.
    std::uint32_t master_rst_count[16] = {};
    bool begin_of_mark = false;  // the begin passing the chain is a mark's, not the stream's
    iProcessorDataOutput& output;
    // The output when it is the pipe registry: runs of events are then built in its cache.
    BufferPipeList* registry;
    EOMAcceptor& eom;
    std::uint32_t element_count = 0;     // TDC and DLD elements since the exposure began
    std::uint32_t subdevice_mask;
    std::atomic<bool>* outside_logged;
    std::uint32_t begun = 0;             // sub-devices that began the current exposure
    std::uint32_t ended = 0;             // sub-devices that ended it
    DldTimeTags tags;
    std::vector<iSettingsFollower*> settings_followers;
    std::vector<iExposureFollower*> exposure_followers;
    void exposure_bound();
    bool push_statistics = true;
    bool camera_exposures = false;
    // In a stream that has shown no begin sign an exposure is always under way: from the start
    // and from each end on, the pipes hold its buffers, so none of its elements comes before
    // them. A begin sign then joins that exposure; it takes no buffers again.
    bool buffers_without_begin = false;
    void open_without_begin();
    void open_exposure();
    void camera_implicit_begin();
    // Data go to the pipes only where the gate counts them.
    bool takes_data() const { return signs_.gate.counts_data(); }
    template <class Event, class Element, class Fill>
    void push_run(Element* e, std::size_t n, Fill fill_event);
    template <class Event, class Element, class Fill>
    void push_one(const Element& e, Fill fill_event);
    // Zeroed here as well as at every exposure begin: an exposure end that comes first
    // publishes zeros.
    statistics_t record{};
    // The one reader of the signs, holding the gate: the begins, ends and sub-device numbers
    // that reach the sink tell it through the reader, which keeps the sub-device named last
    // (across exposures). The unpacker's sign table has said which words end an exposure.
    SignReader signs_;
};

}  // namespace dp
