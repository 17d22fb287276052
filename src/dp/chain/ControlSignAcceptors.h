#pragma once
// Control signs in the configurable pipeline: each sign index of the stream has a small
// stateless acceptor that passes at most one element down the processing chain and then
// makes at most one state switch of the unpacker, in that order, so that the chain sees
// the sign before the first word of whatever follows it.

#include <array>
#include <cstdint>
#include <memory>

#include "dp/ControlSigns.h"
#include "dp/chain/DataElementAcceptor.h"
#include "dp/chain/UnpackerControl.h"

namespace Fpga_ {
class iCapabilities;
}

namespace dp {

class iControlSignAcceptor {
public:
    virtual ~iControlSignAcceptor() = default;
    virtual void accept_sign(iDataElementAcceptor& output, iUnpackerControl& control) = 0;
    // What the unpacker asks of the word after a statistics or RAM block: whether the sign
    // ends the exposure, or begins a RAM block.
    virtual bool ends_exposure() const { return false; }
    virtual bool begins_ram_block() const { return false; }
    // Whether the sign begins a statistics block (the 16-bit re-assembler reads blocks while
    // it waits for a begin).
    virtual bool begins_stat_block() const { return false; }
};

// Sixteen owning acceptors, indexed by sign index.
using ControlSignAcceptorTable = std::array<std::unique_ptr<iControlSignAcceptor>, kControlSignCount>;

// Whether the FLIM scanner's pixel-duration words follow its pixel and line marks: true in
// the pixel trigger modes that measure durations (one word after a least-significant-part
// mark, a high and a low word after a most-significant-part mark), false in the others,
// whose marks stand alone. The marks read it at every sign, because the scanner is set up
// after the table is built; it must outlive the table.
inline constexpr bool kNoFlimDurations = false;

// The device core's pulse-identifier set-up, read at every 0xFFFFFFF6 because an application
// may change it after the table is built: with identifiers sent to the stream, or with a
// latency of 0 or more, an identifier follows the sign. Both fields must outlive the table.
struct PulseIdentifiers {
    const bool& to_stream;
    const std::int32_t& latency;
};
inline constexpr std::int32_t kNoPulseIdLatency = -1;
inline constexpr PulseIdentifiers kNoPulseIdentifiers{kNoFlimDurations, kNoPulseIdLatency};

// The acceptor of a sign name.
std::unique_ptr<iControlSignAcceptor> create_sign_acceptor(ControlSignNames::iName& name,
                                                           const bool& flim_durations = kNoFlimDurations);

// The sign table of a device: the firmware may supply the names; otherwise the FLIM, camera
// or standard table by device type, with the end-or-empty sign at index 15 chosen by the
// new-signs flag.
// Every table but the camera's steps over the pulse identifier after 0xFFFFFFF6; FLIM marks that
// are followed by their duration words take those instead.
ControlSignAcceptorTable build_control_sign_table(int device_type, bool new_signs, const Fpga_::iCapabilities& caps,
                                                  const bool& flim_durations = kNoFlimDurations,
                                                  const PulseIdentifiers& pulse_ids = kNoPulseIdentifiers);

}  // namespace dp
