/*
 * Instantiates Unpacker here for 32-bit and 64-bit stream words.
 */
#include "dp/FpgaStreamUnpacker.h"

namespace dp {

template class Unpacker<unsigned int>;
template class Unpacker<unsigned long long>;

}  // namespace dp
