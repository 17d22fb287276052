// The two stream unpackers, for 32-bit and 64-bit words, and the grammar of the words their
// signs take whole.
#include "dp/chain/FpgaStreamUnpacker.h"

#include "device/Params.h"
#include "dp/RecordingReading.h"

namespace dp {

WordGrammar ChainGrammar::now(unsigned bits) const
{
    const bool durations = flim_durations && read_published(*flim_durations);
    const bool pulse_ids = (pulse_id_to_stream && read_published(*pulse_id_to_stream)) ||
                           (pulse_id_latency && read_published(*pulse_id_latency) >= 0);
    // The pipeline's own reading, as the simulated board learns it: the sign table's reading by
    // device type (a FLIM table measures durations only on a FLIM device; a camera's signs take
    // their value word), the end signs aside.
    const bool flim = device_type == DEVTYPE_FLIM;
    return sign_reading_for(device_type, 1, false, bits, true, flim && durations, pulse_ids).grammar;
}

template class Unpacker<unsigned int>;
template class Unpacker<unsigned long long>;

}  // namespace dp
