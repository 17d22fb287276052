#pragma once
// Names of the value objects of the typed view, found through their visitors.
#include <string>

#include "config/TypedConfig.h"

namespace typed_test {

std::string name_of(config::iGpxMode const& v);
std::string name_of(config::iDeviceType const& v);
std::string name_of(config::iLog1Level const& v);
std::string name_of(config::iEdge const& v);
std::string name_of(config::iPixelTriggerMode const& v);
std::string name_of(config::iCMOSType const& v);

} // namespace typed_test
