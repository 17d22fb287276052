// Fuzz target: the 2D detector loop (dpType 2) with its data-word stage on the three device
// types it serves (see words_loop.h for the input's layout).
#include "words_loop.h"

namespace {
const int kTypes[] = {DEVTYPE_2DDLD, DEVTYPE_4QDLD, DEVTYPE_8SDLD};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::run_words_loop<true>(data, size, kTypes);
}
