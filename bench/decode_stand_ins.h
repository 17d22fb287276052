/*
 * Replay hands a byte vector to a decoding loop through the same read call a pipe offers, and the
 * other types discard whatever the loop sends out. A timed run therefore pays for decoding, the
 * calls themselves and one memcpy per read, with no waiting on a second thread.
 */
#pragma once
// What the decoding benchmarks give a loop in place of the device core: an output, an end of
// measurement and a host that do nothing, and the stream read back from memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dp/loop/DLD_dp_loop.h"
#include "streams/Pipe.h"
#include "udps/iProcessorDataOutput.h"

namespace benchrig {

class NullOutput final : public iProcessorDataOutput {
public:
    void usedMemKb(unsigned) override {}
    void PushStatistics(statistics_t*) override {}
    void PushStatistics(zt_tdc_channel_statistics_t*, int) override {}
    void PushStatistics(zt_dld_device_statistics_t*, int) override {}
    void Push() override {}
    void PushDldPixel(const DldPixel&) override {}
    void FlimCalibrate(int, int, unsigned) override {}
    void FlimCorrect(int, int, double) override {}
    // Every call returns the same index 0, so callers share one index.
    int Alloc() override { return 0; }
    void PushDldSum(int, unsigned) override {}
    void MillisecCountUp(bool) override {}
    void setCurrentTimeStamp(unsigned long long) override {}
    void PushDldEvent(const DldEvent&) override {}
    void PushTdcEvent(const TdcEvent&) override {}
    void set_failure_state() override {}
    void FlimPushEOL() override {}
    void FlimPushEmptyPixels16() override {}
    void PushCamFrame(udps::CamFrameEvent) override {}
    void PushCamBlobs(udps::CamBlobs, unsigned) override {}
};

struct NullEom {
    void eom(const dp::EomReport&) {}
};

struct NullHost final : dp0::iLoopHost {
    void check_master_rst_zero_request(void*, std::size_t) override {}
    void enable_stop_inputs(bool) override {}
    void signal_buffer_full() override {}
    void interrupt_buffer_full() override {}
};

// The vector is borrowed: set bytes before the first call, since both methods dereference it, and
// keep it alive while reading. Setting pos back to 0 replays the same data.
class Replay final : public IBytesProducer {
public:
    const std::vector<unsigned char>* bytes = nullptr;
    std::size_t pos = 0;
    size_t get_load() override { return bytes->size() - pos; }
    int64_t read(unsigned char* d, size_t n, uint32_t) override {
        // The end is a negative code, not 0, and an empty vector gives it on the first read. The
        // wait argument is ignored.
        if (pos >= bytes->size()) return -10;
        // With 614400 bytes and n of 1 MiB, reads return 262144, 262144 and 90112, then -10.
        const std::size_t k = std::min<std::size_t>({n, bytes->size() - pos, 256 * 1024});
        std::memcpy(d, bytes->data() + pos, k);
        pos += k;
        return static_cast<int64_t>(k);
    }
};

}  // namespace benchrig
