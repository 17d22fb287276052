#pragma once
#include <functional>

#include "Device.h"
#include "fp_api.h"

// The board connection and the end-of-exposure callback of one Device.
class Device::Priv {
public:
    explicit Priv(const char* serial);  // throws int -10
    ~Priv();
    Priv(const Priv&) = delete;
    Priv& operator=(const Priv&) = delete;

    fp_handle dev() const { return dev_; }
    int set_cbf(void* context, void (*callback)(void*, int), int flags);
    void call_cbf_0(int code) { cbf_(code); }

private:
    std::function<void(int)> cbf_;  // destroyed before the handle is released
    fp_handle dev_ = nullptr;
};
