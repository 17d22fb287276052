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

// The acceptor of a sign name.
std::unique_ptr<iControlSignAcceptor> create_sign_acceptor(ControlSignNames::iName& name);

// The sign table of a device: the firmware may supply the names; otherwise the FLIM, camera
// or standard table by device type, with the end-or-empty sign at index 15 chosen by the
// new-signs flag.
// The words a sign takes whole (a RAM block's values, a FLIM mark's durations, a pulse
// identifier, a camera sign's value) are no acceptor's: the unpacker takes them by its grammar
// (ChainGrammar), whatever it does with the sign.
ControlSignAcceptorTable build_control_sign_table(int device_type, bool new_signs, const Fpga_::iCapabilities& caps);

}  // namespace dp
