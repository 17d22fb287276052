#pragma once
// The pipes behind the older single-histogram interface (zt_tdc_open_histo_pipe and its
// relatives): 32-bit TDC time histograms without binning or folding, either one histogram per
// enabled channel laid out one after the other, or one histogram of all channels together.
#include <cstdint>

#include "udps/DataPipe.h"

// What the C interface passes for a per-channel pipe (40 bytes).
struct DataPipeTDCLegacyHistoParams {
    uint64_t offset;  // time of the first bin
    uint32_t size;    // bins per histogram
    uint32_t accu_ms; // hand-over interval, 0 = at the exposure end only
    void* allocator_priv;
    int (*allocator_cb)(void* priv, unsigned int** buf); // null = the pipe's own pool
    uint64_t channel_mask; // bit k: channel k has a histogram
};

// The same without the channel mask (32 bytes): one histogram of every channel.
struct DataPipeTDCLegacyHistoAllChannelsTogetherParams {
    uint64_t offset;
    uint32_t size;
    uint32_t accu_ms;
    void* allocator_priv;
    int (*allocator_cb)(void* priv, unsigned int** buf);
};

static_assert(sizeof(DataPipeTDCLegacyHistoParams) == 40);
static_assert(sizeof(DataPipeTDCLegacyHistoAllChannelsTogetherParams) == 32);

// The user's allocation function of the legacy interface, which fills an unsigned int pointer.
class LegacyHistoAllocator final : public iDataAllocator {
public:
    LegacyHistoAllocator(void* priv, int (*cb)(void*, unsigned int**)) : priv_(priv), cb_(cb) {}
    void* get_next() override {
        unsigned int* p = nullptr;
        cb_(priv_, &p);
        return p;
    }
    void in_use(void*) override {}

private:
    void* priv_;
    int (*cb_)(void*, unsigned int**);
};

class DataPipeTDCLegacyHisto final : public DataPipe<unsigned int> {
public:
    DataPipeTDCLegacyHisto(GenId& gen, iDataAllocator* allocator, const DataPipeTDCLegacyHistoParams& p);

    // Elements of one buffer: size for each set bit of the mask.
    static size_t elements(const DataPipeTDCLegacyHistoParams& p) noexcept {
        return static_cast<size_t>(__builtin_popcountll(p.channel_mask)) * p.size;
    }

    void push_tdc_event(const iProcessorDataOutput::TdcEvent& e) override { push_tdc_events(&e, 1); }
    void push_tdc_events(const iProcessorDataOutput::TdcEvent* e, size_t n) override {
        unsigned int* buf = current();
        if (buf == nullptr)
            return;
        for (size_t i = 0; i < n; ++i) {
            // The range test comes first: an event outside the range is dropped whatever its channel.
            const uint64_t d = e[i].time - offset_;
            if (d >= size_ || e[i].channel >= 64 || !table_[e[i].channel].enabled)
                continue;
            ++buf[table_[e[i].channel].start + d];
        }
    }

private:
    struct Entry {
        bool enabled;
        uint64_t start; // element index of the channel's block
    };
    void set_histo_offsets(uint64_t mask) noexcept;

    uint64_t offset_;
    uint32_t size_;
    Entry table_[64];
};

class DataPipeTDCLegacyHistoAllChannelsTogether final : public DataPipe<unsigned int> {
public:
    DataPipeTDCLegacyHistoAllChannelsTogether(GenId& gen, iDataAllocator* allocator,
                                              const DataPipeTDCLegacyHistoAllChannelsTogetherParams& p)
        : DataPipe<unsigned int>(gen, allocator, p.accu_ms), offset_(p.offset), size_(p.size) {}

    void push_tdc_event(const iProcessorDataOutput::TdcEvent& e) override { push_tdc_events(&e, 1); }
    void push_tdc_events(const iProcessorDataOutput::TdcEvent* e, size_t n) override {
        unsigned int* buf = current();
        if (buf == nullptr)
            return;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t d = e[i].time - offset_;
            if (d < size_)
                ++buf[d];
        }
    }

private:
    uint64_t offset_;
    uint32_t size_;
};
