/*
 * Stands in for the output side of decoding and keeps what it is given for a test to inspect
 * afterwards. Each call appends one text to a shared list, and calls that carry a record also
 * append that record to a vector of its own type. The n-th "PushTdcEvent" text therefore belongs
 * to the n-th element of the TDC vector, and likewise for the other kinds. The end-of-measurement
 * acceptor writes into the same list, which puts its call in sequence with the data.
 */
#pragma once
// A pipe-registry output that records every call it receives, in order, with the event,
// pixel and statistics records it was handed, and an end-of-measurement acceptor that counts.

#include <string>
#include <utility>
#include <vector>

#include "device/ControlRunningIdle.h"
#include "udps/iProcessorDataOutput.h"

namespace dptest {

class OutputRecorder final : public iProcessorDataOutput {
public:
    std::vector<std::string> calls;
    std::vector<TdcEvent> tdc;
    std::vector<DldEvent> dld;
    std::vector<DldPixel> pixels;
    std::vector<statistics_t> statistics;
    std::vector<udps::CamFrameEvent> frames;
    std::vector<std::pair<udps::CamBlobs, unsigned>> blobs;  // with the unbinning shift

    void usedMemKb(unsigned kb) override { calls.push_back("usedMemKb " + std::to_string(kb)); }
    // Copies the record through the pointer, so s must not be null; the copy stays valid when the
    // caller reuses its block.
    void PushStatistics(statistics_t* s) override
    {
        statistics.push_back(*s);
        calls.push_back("PushStatistics");
    }
    // The per-channel and per-device forms note only which overload was called; neither the
    // pointer nor the count is used.
    void PushStatistics(zt_tdc_channel_statistics_t*, int) override { calls.push_back("PushStatistics(tdc)"); }
    void PushStatistics(zt_dld_device_statistics_t*, int) override { calls.push_back("PushStatistics(dld)"); }
    void Push() override { calls.push_back("Push"); }
    void PushDldPixel(const DldPixel& p) override
    {
        pixels.push_back(p);
        calls.push_back("PushDldPixel");
    }
    void FlimCalibrate(int x, int y, unsigned t) override
    {
        calls.push_back("FlimCalibrate " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(t));
    }
    void FlimCorrect(int x, int y, double f) override
    {
        // std::to_string prints a double with six decimals, so a call with 1, 2 and 0.5 reads
        // "FlimCorrect 1 2 0.500000"; expected texts must be spelled that way.
        calls.push_back("FlimCorrect " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(f));
    }
    int Alloc() override
    {
        calls.push_back("Alloc");
        return 0;
    }
    void PushDldSum(int c, unsigned v) override
    {
        calls.push_back("PushDldSum " + std::to_string(c) + " " + std::to_string(v));
    }
    void MillisecCountUp(bool hand_over) override
    {
        calls.push_back(std::string("MillisecCountUp ") + (hand_over ? "true" : "false"));
    }
    void setCurrentTimeStamp(unsigned long long t) override { calls.push_back("setCurrentTimeStamp " + std::to_string(t)); }
    void PushDldEvent(const DldEvent& e) override
    {
        dld.push_back(e);
        calls.push_back("PushDldEvent");
    }
    void PushTdcEvent(const TdcEvent& e) override
    {
        tdc.push_back(e);
        calls.push_back("PushTdcEvent");
    }
    void set_failure_state() override { calls.push_back("set_failure_state"); }
    void FlimPushEOL() override { calls.push_back("FlimPushEOL"); }
    void FlimPushEmptyPixels16() override { calls.push_back("FlimPushEmptyPixels16"); }
    void PushCamFrame(udps::CamFrameEvent f) override
    {
        // The frame is taken by value and moved on, so the recorder owns what it keeps.
        frames.push_back(std::move(f));
        calls.push_back("PushCamFrame");
    }
    void PushCamBlobs(udps::CamBlobs b, unsigned shift) override
    {
        blobs.emplace_back(std::move(b), shift);
        calls.push_back("PushCamBlobs");
    }
};

// Logs "eom" into the recorder's calls, so that its order against the output is visible.
class EomRecorder final : public dp::EOMAcceptor {
public:
    // Holds a reference, not a copy: the recorder must outlive this acceptor.
    explicit EomRecorder(OutputRecorder& out) : out_(out) {}
    void eom(const dp::EomReport&) override
    {
        ++count;
        out_.calls.push_back("eom");
    }
    int count = 0;

private:
    OutputRecorder& out_;
};

}  // namespace dptest
