#pragma once
// The output of decoding: every decoded event, pixel, statistics record, tick and mark goes
// through this interface, which the per-device pipe registry (BufferPipeList) implements.
#include <cstddef>
#include <cstdint>

#include "ztTDC.h"
#include "udps/CamFrameEvent.h"

class iUsedMemListener {
public:
    virtual void usedMemKb(unsigned kb) = 0;

protected:
    ~iUsedMemListener() = default;
};

class iProcessorDataOutput : public virtual iUsedMemListener {
public:
    struct TdcEvent {
        uint32_t subdevice;
        uint32_t channel;
        uint64_t start_counter;
        uint64_t time_tag;
        uint64_t time;
        uint64_t master_rst_counter;
    };

    struct DldEvent {
        uint32_t subdevice;
        uint32_t channel;
        uint64_t start_counter;
        uint64_t time_tag;
        int32_t x;
        int32_t y;
        uint64_t time;
        uint32_t master_rst_counter;
        int32_t adc;
        uint16_t flag_bit;
    };

    struct DldPixel {
        uint32_t subdevice;
        uint32_t channel;
        uint64_t start_counter;
        uint64_t time_tag;
        int32_t x;
        int32_t y;
        uint64_t time;
        uint32_t count;
    };

    virtual ~iProcessorDataOutput() = default;
    virtual void PushStatistics(statistics_t*) = 0;
    virtual void PushStatistics(zt_tdc_channel_statistics_t*, int) = 0;
    virtual void PushStatistics(zt_dld_device_statistics_t*, int) = 0;
    virtual void Push() = 0;
    virtual void PushDldPixel(const DldPixel&) = 0;
    virtual void FlimCalibrate(int, int, unsigned) = 0;
    virtual void FlimCorrect(int, int, double) = 0;
    virtual int Alloc() = 0;
    virtual void PushDldSum(int, unsigned) = 0;
    virtual void MillisecCountUp(bool hand_over) = 0;
    virtual void setCurrentTimeStamp(unsigned long long) = 0;
    virtual void PushDldEvent(const DldEvent&) = 0;
    virtual void PushTdcEvent(const TdcEvent&) = 0;
    virtual void set_failure_state() = 0;
    // The decoding gave up the exposure under way: what is held back of it reaches no pipe.
    virtual void DropPending() {}
    virtual void FlimPushEOL() = 0;
    virtual void FlimPushEmptyPixels16() = 0;
    virtual void PushCamFrame(udps::CamFrameEvent) = 0;
    virtual void PushCamBlobs(udps::CamBlobs, unsigned) = 0;
};

// Other subsystems report these sizes (device properties), so they are part of the contract.
static_assert(sizeof(iProcessorDataOutput::TdcEvent) == 40);
static_assert(sizeof(iProcessorDataOutput::DldEvent) == 56);
static_assert(sizeof(iProcessorDataOutput::DldPixel) == 48);
