#pragma once
// Shared pieces of the exported C functions (capi_*.cpp). Every export runs its work inside
// export_frame (device exports) or export_guard (exports without a handle).
#include "api/ExportFrame.h"
#include "ztTDC.h"

namespace capi {

// A facade operation that the facade does not offer yet: the export answers -9000 for a device
// that exists (the table lookup before it still answers -10 for one that does not).
[[noreturn]] void facade_pending();

// Stands where the facade call of an export goes, taking that call's arguments.
template <class... A>
[[noreturn]] int pending(const A&...) {
    facade_pending();
}

// The stored default device of the single-device interface, as the int the `2` forms take.
inline int default_handle() noexcept { return get_default_device().get(); }

} // namespace capi
