// The chain sink's element handling: registry calls, statistics and the end of measurement.
#include "dp/ChainSink.h"

#include <cstring>

#include "device/ControlRunningIdle.h"
#include "dp/Statistics.h"
#include "udps/iProcessorDataOutput.h"

namespace dp {

DataElementAcceptor::DataElementAcceptor(iProcessorDataOutput& output, EOMAcceptor& eom,
                                         std::uint32_t subdevice_mask)
    : output(output), eom(eom), subdevice_mask(subdevice_mask)
{
}

// The first sub-device's begin opens the exposure; the others join it.
void DataElementAcceptor::accept_element(ControlSignExposureBegin&)
{
    if (begun == 0 && ended == 0) {
        element_count = 0;
        master_rst_count = 0;
        std::memset(&record, 0, sizeof record);
        output.Alloc();
    }
    begun |= subdevice_bit();
}

// The exposure ends with the last sub-device of the mask: an earlier end would cut off the
// hits the others still send.
void DataElementAcceptor::accept_element(ControlSignExposureEnd& e)
{
    ended |= subdevice_bit();
    if ((ended & subdevice_mask) != subdevice_mask) return;
    begun = ended = 0;
    stats::set_exposure_end(stats::words(record), e.counts, element_count);
    output.PushStatistics(&record);
    output.Push();
    eom.eom();
}

void DataElementAcceptor::accept_element(ControlSignMillisecondTick&)
{
    output.MillisecCountUp(true);
}

void DataElementAcceptor::accept_element(TdcDataElement& e)
{
    ++element_count;
    const iProcessorDataOutput::TdcEvent ev{subdevice,  static_cast<std::uint32_t>(e.channel),
                                            e.start_counter, e.time_tag,
                                            e.time,     master_rst_count};
    output.PushTdcEvent(ev);
}

void DataElementAcceptor::accept_element(DldDataElement& e)
{
    ++element_count;
    // The registry reads a DLD time as a signed 32-bit sum, widened.
    const auto time = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(e.time))));
    const iProcessorDataOutput::DldEvent ev{subdevice, static_cast<std::uint32_t>(e.channel),
                                            e.start_counter, 0, e.x, e.y, time, 0, 0, 0};
    output.PushDldEvent(ev);
}

void DataElementAcceptor::accept_element(StatDataElement& e)
{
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
    const iProcessorDataOutput::DldPixel px{subdevice, 0, 0, 0, e.x, e.y, e.time, e.count};
    output.PushDldPixel(px);
}

void DataElementAcceptor::accept_element(flim::EmptyPixel16&)
{
    output.FlimPushEmptyPixels16();
}

void DataElementAcceptor::accept_element(flim::Calibrate& e)
{
    output.FlimCalibrate(e.x, e.y, e.time);
}

void DataElementAcceptor::accept_element(flim::Correct& e)
{
    output.FlimCorrect(e.x, e.y, e.factor);
}

void DataElementAcceptor::accept_element(flim::EndOfLine&)
{
    output.FlimPushEOL();
}

}  // namespace dp
