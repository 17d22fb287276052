#pragma once
// Members of the processing chain whose arithmetic follows a setting an application may change
// between exposures: the hardware binning, the time modulo. The sink tells them wherever an
// exposure of the device opens (at the begin of its first sub-device, or without a begin sign at
// a start or after an end), where the built-in loop reads those settings, so that every event of
// one exposure has the settings the exposure began with.
//
// Thread: decoding thread only.

namespace dp {

class iSettingsFollower {
public:
    virtual void take_settings() = 0;

protected:
    ~iSettingsFollower() = default;
};

}  // namespace dp
