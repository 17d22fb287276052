// The configurable pipeline's unpacker choice and read loop.
#include "dp/chain/ConfigurableLoop.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "common/SysUtil.h"
#include "dp/DLD_dp_entry.h"
#include "dp/chain/FpgaStreamUnpacker.h"
#include "dp/chain/UnpackerCesys.h"

namespace dp {

template <class T>
std::unique_ptr<iUnpacker> create_unpacker(int device_class, iDataElementAcceptor& chain,
                                           ControlSignAcceptorTable& signs, iDataSignAcceptor<T>& data,
                                           std::uint32_t subdevice_mask, const ChainGrammar& grammar)
{
    if (device_class == 1 || device_class == 3) {
        if constexpr (sizeof(T) == 4)
            return std::make_unique<UnpackerCesys<Unpacker, unsigned int>>(
                chain, signs, data, UnpackerCesys<Unpacker, unsigned int>::kDefaultTraceCap, subdevice_mask, grammar);
        else
            throw InitError("cesys device cannot operate on 64 bit stream");
    }
    return std::make_unique<Unpacker<T>>(chain, signs, data, grammar);
}

template std::unique_ptr<iUnpacker> create_unpacker<unsigned int>(int, iDataElementAcceptor&,
                                                                   ControlSignAcceptorTable&,
                                                                   iDataSignAcceptor<unsigned int>&, std::uint32_t,
                                                                   const ChainGrammar&);
template std::unique_ptr<iUnpacker> create_unpacker<unsigned long long>(int, iDataElementAcceptor&,
                                                                         ControlSignAcceptorTable&,
                                                                         iDataSignAcceptor<unsigned long long>&,
                                                                         std::uint32_t, const ChainGrammar&);

void feed_unpacker(iUnpacker& unpacker, const std::function<IBytesProducer*()>& input, std::size_t capacity,
                   const std::function<void(const StreamMark&)>& on_mark)
{
    constexpr std::uint32_t kForever = 2147483647u;
    // Not cleared: the unpacker takes only what a read filled, and the pages of the block that no
    // read reaches are never touched.
    const auto block = std::make_unique_for_overwrite<unsigned char[]>(capacity);
    unsigned char* const buffer = block.get();
    std::size_t carried = 0;
    for (;;) {
        IBytesProducer* in = input();
        if (!in) return;
        const std::int64_t r = in->read(buffer + carried, capacity - carried, kForever);
        if (r == -10 || r == -90) return;
        if (r == -17) continue;
        if (r < 0) {
            // The wait failed for another reason: nothing was read; try again shortly.
            sleep_ms(1);
            continue;
        }
        const std::size_t n = carried + static_cast<std::size_t>(r);
        unpacker.cursor->read += static_cast<std::uint64_t>(r);
        if (r > 0) unpacker.cursor->dropped = 0;
        unpacker.cursor->next_block(n);
        if (unpacker.gate && unpacker.gate->closed()) {
            // Past the measurement's close until the next start: words that count nowhere and
            // change nothing, not decoded.
            carried = 0;
        } else {
            const std::size_t used = unpacker.unpack_and_process(buffer, n);
            carried = n - used;
            if (carried != 0) std::memmove(buffer, buffer + used, carried);
        }
        StreamMark m;
        while (in->take_mark(m)) {
            // A measurement's settings are read at its start.
            if (m.kind == StreamMark::kStart) unpacker.read_grammar();
            if (unpacker.gate && unpacker.gate->abandons(m)) unpacker.forget_due_words();
            // A mark the gate ignores (the board's timer where the stream brings its own ends)
            // cuts nothing: the stream goes on, the word cut short and every state of the
            // unpacker with it.
            if (!(unpacker.gate && unpacker.gate->ignores(m))) {
                // The word cut short, a sub-device sign whose number never came and a half word
                // the re-assembler holds are the last bytes read; the board delivers them again
                // after a close at this mark or at one that follows it before the next read.
                unpacker.cursor->dropped += carried + unpacker.held_bytes();
                carried = 0;
                unpacker.drop_partial(m.begins);
            }
            if (on_mark) on_mark(m);
            if (unpacker.cursor->begun_at_mark) {
                unpacker.cursor->begun_at_mark = false;
                unpacker.drop_partial(true);
            }
        }
    }
}

}  // namespace dp
