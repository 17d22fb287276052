#pragma once
// The per-device facade that a device handle names.
class IConfiguration;

class iSuperFacade {
public:
    virtual ~iSuperFacade() = default;
};

// Builds the facade of `kind` (1: legacy single-device facade, 2: current facade) over `cfg`,
// which the facade then owns. On failure `cfg` stays with the caller.
iSuperFacade* facade_factory(int kind, IConfiguration* cfg);
