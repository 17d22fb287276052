/*
 * Holds one board handle from construction to destruction, together with a callback that can be
 * called at any time in between.
 */
#include "Device_Priv.h"

#include "module_iface.h"

namespace {
// Stands in until set_cbf is called, as calling an empty std::function would throw.
void no_callback(int) {}
}  // namespace

Device::Priv::Priv(const char* serial) : cbf_(no_callback) {
    dev_ = okFrontPanel_Construct();
    if (dev_ == nullptr) throw int(modiface::CodeNoSuchSerial);
    if (okFrontPanel_OpenBySerial(dev_, serial) != 0) {
        // A throwing constructor gets no destructor call, so the handle is released here.
        okFrontPanel_Destruct(dev_);
        dev_ = nullptr;
        throw int(modiface::CodeNoSuchSerial);
    }
}

Device::Priv::~Priv() {
    cbf_ = nullptr;
    okFrontPanel_Destruct(dev_);
}

int Device::Priv::set_cbf(void* context, void (*callback)(void*, int), int flags) {
    if (flags != 0) return modiface::CodeUnknown;
    // Two pointers fit std::function's inline storage: no allocation, nothing thrown.
    cbf_ = [context, callback](int code) {
        // Registering a null callback is allowed and silences the notification.
        if (callback != nullptr) callback(context, code);
    };
    return modiface::CodeOk;
}
