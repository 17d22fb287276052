#include "api/iFacade.h"

#include "api/Exception.h"

iSuperFacade* facade_factory(int kind, IConfiguration* /*cfg*/) {
    switch (kind) {
    case 1: // legacy single-device facade: not built yet
    case 2: // current facade: not built yet
        throw error::NotImplemented("src/iFacade[15]: Not implemented");
    default:
        throw error::NotImplemented("src/iFacade[15]: Not implemented");
    }
}
