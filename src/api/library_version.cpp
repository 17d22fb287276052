/*
 * Writes the three-part library version into the caller's array, rejecting null first.
 */
#include "ztTDC.h"
#include "api/Exception.h"
#include "api/zt_api.h"

extern "C" ZT_API int zt_tdc_config_get_library_version(int v[3]) {
    if (!v) return kBadArguments;
    v[0] = 1;
    v[1] = 3017;
    v[2] = 6;
    return 0;
}
