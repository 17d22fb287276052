// The two stream unpackers, for 32-bit and 64-bit words.
#include "dp/chain/FpgaStreamUnpacker.h"

namespace dp {

template class Unpacker<unsigned int>;
template class Unpacker<unsigned long long>;

}  // namespace dp
