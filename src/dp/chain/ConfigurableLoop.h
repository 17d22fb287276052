#pragma once
// The configurable pipeline's side of the decoding thread: the unpacker chosen by device
// class, and the read loop that feeds the reader pipe's bytes into it until the pipe closes.
// Thread: decoding thread only.

#include <cstddef>
#include <functional>
#include <memory>

#include "device/ControlRunningIdle.h"
#include "dp/chain/ControlSignAcceptors.h"
#include "dp/chain/DataElementAcceptor.h"
#include "dp/chain/DataSignAcceptor.h"
#include "dp/chain/UnpackerControl.h"
#include "streams/Pipe.h"

namespace dp {

// The end-of-measurement notice through a bound function; unbound, it does nothing.
class LinkedEom final : public EOMAcceptor {
public:
    explicit LinkedEom(const std::function<void(const EomReport&)>& f) : f_(f) {}
    void eom(const EomReport& r) override
    {
        if (f_) f_(r);
    }

private:
    const std::function<void(const EomReport&)>& f_;
};

// Read capacity per word width: 256 KiB for 32-bit words, 512 KiB for 64-bit words.
template <class T>
constexpr std::size_t kReadCapacity = sizeof(T) == 4 ? 0x40000 : 0x80000;

// Device classes 1 and 3 deliver 16-bit halves and get the re-assembler (which opens its
// trace "cesys.txt"); it makes 32-bit words only, so 64-bit words on those classes throw
// dp::InitError. Every other class gets the plain unpacker. `subdevice_mask` ("TDC:SubdeviceMask")
// tells the re-assembler which sub-devices end an exposure; `grammar` which signs take words whole.
template <class T>
std::unique_ptr<iUnpacker> create_unpacker(int device_class, iDataElementAcceptor& chain,
                                           ControlSignAcceptorTable& signs, iDataSignAcceptor<T>& data,
                                           std::uint32_t subdevice_mask = 1, const ChainGrammar& grammar = {});

// Reads `input()` (asked again before every read) into one buffer of `capacity` bytes and
// hands every read, after the bytes of a word cut by the previous one, to the unpacker.
// Returns on -10 (closed) and on -90 (the pipe has failed for good); -17 is read again, and
// so is -1 after a short pause. A null input counts as closed. A mark of the input goes to
// `on_mark` after every byte before it, a word it cut dropped and the unpacker's partial state
// forgotten.
void feed_unpacker(iUnpacker& unpacker, const std::function<IBytesProducer*()>& input, std::size_t capacity,
                   const std::function<void(const StreamMark&)>& on_mark = {});

extern template std::unique_ptr<iUnpacker> create_unpacker<unsigned int>(int, iDataElementAcceptor&,
                                                                          ControlSignAcceptorTable&,
                                                                          iDataSignAcceptor<unsigned int>&,
                                                                          std::uint32_t, const ChainGrammar&);
extern template std::unique_ptr<iUnpacker> create_unpacker<unsigned long long>(
    int, iDataElementAcceptor&, ControlSignAcceptorTable&, iDataSignAcceptor<unsigned long long>&, std::uint32_t,
    const ChainGrammar&);

}  // namespace dp
