#pragma once
// Members of the processing chain whose arithmetic follows the device's hardware binning, which
// an application may change between exposures. The sink tells them when an exposure of the
// device begins (no sub-device has begun one yet), where the built-in loop reads the binning, so
// that every event of one exposure has the binning the exposure began with.
//
// Thread: decoding thread only.

namespace dp {

class iBinningFollower {
public:
    virtual void take_binning() = 0;

protected:
    ~iBinningFollower() = default;
};

}  // namespace dp
