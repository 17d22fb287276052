#pragma once
// The device's settings as the external access library sees them: RAdj values, GPX read and
// write timing, time shifts and channel activation of the TDC channels.
//
// Thread use: thread-safe. Changes of stored values are queued under the command-list mutex
// and run by the thread that starts the next measurement (ExtCommandList::run); channel
// activation and every read act at once on whole values (atomic loads and stores), since the
// decoding thread reads the shifts for every event.
#include <functional>
#include <mutex>
#include <vector>

#include "common/EndingMutex.h"
#include "device/ExtLibAccess.h"

struct TdcParams;

// Settings queued by the external library, run in order at the next measurement start.
struct ExtCommandList {
    std::vector<std::function<void()>> commands;
    mt2::EndingMutex mutex;

    void queue(std::function<void()> command) {
        std::lock_guard<std::mutex> g(mutex);
        commands.push_back(std::move(command));
    }
    // Runs and empties the list, under the mutex, so a command queued meanwhile waits for the
    // following start.
    void run() {
        std::lock_guard<std::mutex> g(mutex);
        for (auto& c : commands) c();
        commands.clear();
    }
    // Drops what is queued without running it.
    void discard() {
        std::lock_guard<std::mutex> g(mutex);
        commands.clear();
    }
};

class ExtLibViews final : public ext_lib_access::iConfigRAdj,
                          public ext_lib_access::iConfigRWValues,
                          public ext_lib_access::iConfigChannels {
public:
    using Status = ext_lib_access::iExecutionStatus;

    ExtLibViews(TdcParams& tdc, ExtCommandList& commands) : tdc_(tdc), commands_(commands) {}

    void configRAdj0(int value, Status& s) override { queue_r_adj(0, value, s); }
    void configRAdj1(int value, Status& s) override { queue_r_adj(1, value, s); }

    void configRDN1Start(int value, Status& s) override { queue_rw_value(0, value, s); }
    void configRDN1Stop(int value, Status& s) override { queue_rw_value(1, value, s); }
    void configRDN2Start(int value, Status& s) override { queue_rw_value(2, value, s); }
    void configRDN2Stop(int value, Status& s) override { queue_rw_value(3, value, s); }
    void configWRN1Start(int value, Status& s) override { queue_rw_value(4, value, s); }
    void configWRN1Stop(int value, Status& s) override { queue_rw_value(5, value, s); }
    void configWRN2Start(int value, Status& s) override { queue_rw_value(6, value, s); }
    void configWRN2Stop(int value, Status& s) override { queue_rw_value(7, value, s); }

    unsigned int configGetChannelCount() override;
    void configCommonShift(iResult<int>& r) override;
    void configCommonShift(int shift, Status& s) override;
    void configChannelShift(unsigned int channel, iResult<int>& r) override;
    void configChannelShift(unsigned int channel, int shift, Status& s) override;
    void configIsActivated(unsigned int channel, iResult<bool>& r) override;
    void configActivateTdcChannel(unsigned int channel, Status& s) override;
    void configDeactivateTdcChannel(unsigned int channel, Status& s) override;

private:
    void queue_r_adj(int index, int value, Status& s);
    void queue_rw_value(int index, int value, Status& s);

    TdcParams& tdc_;
    ExtCommandList& commands_;
};
