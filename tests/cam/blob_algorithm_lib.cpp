// Blob algorithm libraries of the blob-finder tests, built in three variants (see extra.cmake):
// 1 answers a table of awkward values by the highest field and records its call order, 2 answers
// other constants and records nothing (cheap enough for a table build under the thread
// sanitizer), 0 has no `blob` at all.
#include <atomic>
#include <cmath>
#include <limits>

#include "cam/Blob.h"

#if BLOB_VARIANT == 2

extern "C" __attribute__((visibility("default"))) cam::blob_properties blob(int, int, int, int) {
    return {0.5, 2.0, 0.75};
}

#elif BLOB_VARIANT == 1

namespace {
std::atomic<long> calls{0};
std::atomic<bool> in_order{true};
}  // namespace

extern "C" __attribute__((visibility("default"))) cam::blob_properties blob(int a, int b, int c, int d) {
    const long index = static_cast<long>(a) << 18 | b << 12 | c << 6 | d;
    const long n = calls.fetch_add(1, std::memory_order_relaxed);
    if (index != n % (1L << 24)) in_order.store(false, std::memory_order_relaxed);
    const double inf = std::numeric_limits<double>::infinity();
    switch (a) {
    case 0: return {0.3, 3.0, 0.125};
    case 1: return {-0.4, 2.0, 0.25};
    case 2: return {std::nan(""), 0.0, std::nan("")};
    case 3: return {inf, -inf, inf};
    case 4: return {-1e300, 1e-300, -1.0};
    case 5: return {100.0, 1.0, 0.0};
    default: return {(d - 32) / 8.0, 1.0 + b, c / 64.0};
    }
}

extern "C" __attribute__((visibility("default"))) long zttestblob_calls() { return calls.load(); }
extern "C" __attribute__((visibility("default"))) bool zttestblob_in_order() { return in_order.load(); }
extern "C" __attribute__((visibility("default"))) void zttestblob_reset() {
    calls.store(0);
    in_order.store(true);
}

#else

extern "C" __attribute__((visibility("default"))) int not_blob() { return 0; }

#endif
