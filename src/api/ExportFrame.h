#pragma once
// The one frame every export runs its work in: no exception ever leaves the C interface.
#include <new>

#include "api/DeviceTable.h"
#include "api/Exception.h"
#include "api/Log.h"

// Line: the exception text is logged followed by a line break; Bare: the text alone.
enum class LogForm { Line, Bare };

namespace zt_detail {
inline void log_exception(LogForm form, const char* text) {
    // The text goes through "%s": it is never taken as a format.
    if (form == LogForm::Line)
        log<Log1::Error>("%s\n", text);
    else
        log<Log1::Error>("%s", text);
}
} // namespace zt_detail

// For exports without a handle: the same catching, no lookup.
template <class F>
int export_guard(LogForm form, F&& f) {
    try {
        return static_cast<int>(f());
    } catch (const Exception& e) {
        try {
            zt_detail::log_exception(form, e.what());
        } catch (...) {
        }
        return e.code();
    } catch (const std::bad_alloc&) {
        return -4;
    } catch (...) {
        return -1;
    }
}

// Looks `dev` up (-10 when no device has it, nothing logged), then answers f(facade). The
// device is leased for the call: a release on another thread (or of the device whose callback
// makes this call) waits until f has returned before it tears the device down.
template <class F>
int export_frame(int dev, LogForm form, F&& f) {
    return export_guard(form, [&]() -> int {
        const DeviceTable::Lease lease = lease_device(DevDesc(dev));
        if (!lease) return -10;
        return static_cast<int>(f(*lease.get()));
    });
}
