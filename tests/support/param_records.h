#pragma once
// One set of the device core's parameter records, for code that reads a configuration into
// them without a device.
#include "device/Params.h"

namespace fake {

struct ParamRecordSet {
    TdcParams tdc;
    DldParams dld;
    DevParams dev;
    BurstParams burst;
    FlimParams flim;
    DeviceSettings settings;
    ParamRecords refs() { return ParamRecords{tdc, dld, dev, burst, flim, settings}; }
};

}  // namespace fake
