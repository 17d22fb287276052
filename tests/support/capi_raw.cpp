// Declares the export as a C caller's compiler sees it when it passes an int for the kind:
// this file must not include ztTDC.h, whose declaration takes the enumeration.
#include "support/capi_raw.h"

extern "C" int zt_pipe_open2(int dd, int type, const void* params);

namespace capitest {

int pipe_open_with_int_kind(int dd, int kind, const void* params) { return zt_pipe_open2(dd, kind, params); }

}  // namespace capitest
