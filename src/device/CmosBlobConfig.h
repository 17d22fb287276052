#pragma once
// The device core's camera settings as the camera exports apply them: the sensor and smoother
// record, the blob-finder record and the exposure. Called on the application's thread once the
// facade has seen that the device has a camera.
#include "ztTDC.h"

class iCmosBlobConfig {
public:
    virtual ~iCmosBlobConfig() = default;
    // Each raises error::NotSupported (-9001) when the device has no camera.
    virtual void configCmos(const zt_CmosSmootherParameters& params) = 0;
    virtual void configBlob(const zt_BlobParameters& params) = 0;
    virtual void configExposure(unsigned exposure_us, unsigned frames) = 0;
};
