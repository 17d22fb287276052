#pragma once
// Assembling the configurable pipeline's processing chain from the device's records: the
// sink first, then one decorator after another in front of it, so that the decorator made
// last is the first to receive elements. Refused set-ups throw dp::InitError (the thread
// entry falls back to another pipeline) or error::NotImplemented.
//
// Runs on the decoding thread before the pipeline reports its start.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "device/Params.h"
#include "dp/chain/DataElementAcceptor.h"
#include "dp/chain/DecoBulkFileSave.h"

class iProcessorDataOutput;

namespace dp {

class EOMAcceptor;
class DataElementAcceptor;

// For each TDC channel 0 to 15 the channel whose hits are its reference, or a negative value
// for none.
using RefMeasurementData = std::array<std::int32_t, 16>;

// Everything the chain is built from. The records are read once, while building, but for the
// hardware binning, which the position decorators read from `dld` whenever an exposure of the
// device begins; the sink keeps the output and the end-of-measurement acceptor, the scanner
// decorator the scanner record and counter, all of which outlive the chain.
struct ChainInputs {
    const TdcParams& tdc;
    const DevParams& dev;
    const DldParams& dld;
    const BurstParams& burst;
    bool extended_time_range;
    iProcessorDataOutput& output;
    EOMAcceptor& eom;
    const RefMeasurementData& refs;
    std::int32_t multihit;  // 0 or less: single hit
    bulk_file::iParam& bulk;
    FlimParams& flim;
    const std::uint32_t& scans_per_line;
    std::uint32_t subdevice_mask = 1;  // "TDC:SubdeviceMask": the sub-devices that end an exposure
    // Cleared at each measurement start: a sub-device outside the mask is logged once per
    // measurement (null: at each of its signs).
    std::atomic<bool>* subdevice_outside_logged = nullptr;
    // Where the chain's sink is made known, for the marks of the stream (null: not asked).
    DataElementAcceptor** sink = nullptr;
};

std::unique_ptr<iDataElementAcceptor> create_chain(const ChainInputs& in);

// Refuses a device type whose hits no chain decodes (a dp::InitError, after the chain's log line
// saying why); returns for the others.
void refuse_unsupported_device(int device_type);

}  // namespace dp
