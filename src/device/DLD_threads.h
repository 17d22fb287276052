#pragma once
// Types the device core's construction, threads and measurement control area holds.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cam/ICMOS.h"
#include "device/Capabilities.h"
#include "device/ControlThread.h"
#include "device/FpgaReader.h"
#include "device/Pipe3.h"
#include "device/Runnable.h"
#include "device/iDLD.h"
#include "dp/calib/ToTCorrection.h"
#include "dp/calib/Transformation.h"
#include "streams/Pipe.h"

class CFPGA;
class DLDCommonData;
class iProcessorDataOutput;

// Opens the board of a device class with its serial text and firmware file; CFPGA::create
// unless a test puts its own board in.
using BoardOpener =
    std::function<std::shared_ptr<CFPGA>(int device_class, const std::string& serial, const std::string& firmware)>;

// The completion callback installed at construction; it does nothing.
void defaultCBF(void* priv, int reason);
