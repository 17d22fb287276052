/*
 * Throws the not-implemented exception that capi::pending() raises through facade_pending().
 */
#include "api/capi_common.h"

namespace capi {

void facade_pending() {
    throw error::NotImplemented("src/ztTDC: Not implemented");
}

} // namespace capi
