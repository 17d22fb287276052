#pragma once
// Members of the processing chain with state that no sub-device owns (a channel's bursts, the
// reference times) or that every sub-device has of its own (the quad and pair finders' sets).
// The sink tells them where the stream's exposure begins (no sub-device has begun it yet) and
// where it ends (its last sub-device's end, or a mark's), the places where the built-in loop
// starts the same state afresh: no element joins hits of two exposures, and a sub-device's own
// begin or end cuts nothing of the exposure the others have under way.
//
// Thread: decoding thread only.

namespace dp {

class iExposureFollower {
public:
    virtual void exposure_bound() = 0;

protected:
    ~iExposureFollower() = default;
};

}  // namespace dp
