// Fuzz target: the built-in decoding loop with its data-word stage on every device type (see
// words_loop.h for the input's layout).
#include "words_loop.h"

namespace {
const int kTypes[] = {DEVTYPE_TDC,   DEVTYPE_1DDLD, DEVTYPE_2DDLD, DEVTYPE_4QDLD,
                      DEVTYPE_8SDLD, DEVTYPE_DCA,   DEVTYPE_SRM,   DEVTYPE_FLIM};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::run_words_loop<false>(data, size, kTypes);
}
