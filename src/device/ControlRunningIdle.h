#pragma once
// The measurement-control interfaces the decoding side talks to: the end-of-measurement notice
// and the control thread's command surface. The device core's control thread implements them;
// the decoding loops and the deprecated user-buffer stream hold them by reference.

#include "dp/ExposureGate.h"

namespace dp {

class EOMAcceptor {
public:
    virtual ~EOMAcceptor() = default;
    virtual void eom(const EomReport& report) = 0;
};

}  // namespace dp

class iControlRunningIdle : public dp::EOMAcceptor {
public:
    enum InterruptReason { InterruptedByUser = 0, BufferFull = 1 };

    void eom(const dp::EomReport& report) override = 0;
    virtual void terminate() = 0;
    virtual void cb4() = 0;
    virtual void start_req(int ms) = 0;          // throws error::NotReady (-11) when refused
    // InterruptedByUser waits until taken and throws error::NotReady (-11) when refused;
    // BufferFull (decoding side) is queued without waiting and dropped once the measurement ended.
    virtual void interrupt(InterruptReason reason) = 0;
    virtual void set_iter_num(int n) = 0;
    virtual bool is_running() = 0;
    virtual void implementationSpecificDeinit() = 0;
    virtual void implementationSpecificInit() = 0;
};
