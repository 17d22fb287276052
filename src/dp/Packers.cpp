/*
 * Holds the packer instantiations that the header's extern template declarations refer to.
 */
#include "dp/Packers.h"

namespace dp {

template class ControlSignPacker<unsigned int>;
template class ControlSignPacker<unsigned long long>;
template class ValuePackerWithOred<unsigned int>;
template class ValuePackerWithOred<unsigned long long>;

}  // namespace dp
