#pragma once
// A measurement control that counts interrupt requests; it can refuse them as a control that
// is idle or already has an interrupt pending does (error::NotReady, -11).
#include <vector>

#include "api/Exception.h"
#include "device/ControlRunningIdle.h"

class FakeControl final : public iControlRunningIdle {
public:
    void eom(const dp::EomReport&) override {}
    void terminate() override {}
    void cb4() override {}
    void start_req(int) override {}
    void interrupt(InterruptReason reason) override
    {
        reasons.push_back(reason);
        if (refuse)
            throw error::NotReady("src/ControlThread[173]: Not ready");
    }
    void set_iter_num(int) override {}
    bool is_running() override { return !refuse; }
    void implementationSpecificDeinit() override {}
    void implementationSpecificInit() override {}

    bool refuse = false;
    std::vector<InterruptReason> reasons;  // one entry per interrupt() call
};
