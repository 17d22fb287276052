/*
 * Maps a kind number to a concrete facade; cfg is moved only in a matching case, so an unknown
 * kind throws while the parameter still owns it.
 */
#include "api/iFacade.h"

#include "api/DeviceDescriptorDeprecated.h"
#include "api/Exception.h"
#include "config/IConfiguration.h"

std::unique_ptr<iSuperFacade> facade_factory(int kind, std::unique_ptr<IConfiguration> cfg) {
    switch (kind) {
    case 1: return std::make_unique<DeviceDescriptorDeprecated>(std::move(cfg));
    case 2: return std::make_unique<DeviceDescriptor>(std::move(cfg));
    default: throw error::NotImplemented("src/iFacade[15]: Not implemented");
    }
}
