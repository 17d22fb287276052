// The two stream unpackers, for 32-bit and 64-bit words, and the grammar of the words their
// signs take whole.
#include "dp/chain/FpgaStreamUnpacker.h"

#include "device/Params.h"
#include "dp/DecodingDescription.h"

namespace dp {

WordGrammar ChainGrammar::now(unsigned bits) const
{
    // The pipeline's description as the device core gives it to the simulated board's reading:
    // the sign table's device type, durations measured only on a FLIM device.
    DecodingDescription d;
    d.pipeline = Pipeline::kConfigurable;
    d.device_type = device_type;
    d.bits = bits;
    d.time_words = true;
    d.flim_durations = device_type == DEVTYPE_FLIM && flim_durations && read_published(*flim_durations);
    d.pulse_identifiers = (pulse_id_to_stream && read_published(*pulse_id_to_stream)) ||
                          (pulse_id_latency && read_published(*pulse_id_latency) >= 0);
    return word_grammar_of(d);
}

template class Unpacker<unsigned int>;
template class Unpacker<unsigned long long>;

}  // namespace dp
