#include "common/Xorshift.h"

namespace aux {

constinit xorshift32 g_xorshift32;

} // namespace aux
