#pragma once
// Statistics pipes: one buffer per exposure holding a copy of the statistics the decoding stage
// produced. Only DataPipeStat (kind STATISTICS) is opened by users; the per-channel and
// per-device pipes are fed by registry calls that no decoding stage makes today.
#include <cstring>

#include "udps/DataPipe.h"

class DataPipeStat final : public DataPipe<statistics_t> {
public:
    // No accumulation interval: a buffer is handed over at the exposure end only.
    DataPipeStat(GenId& gen, iDataAllocator* allocator) : DataPipe<statistics_t>(gen, allocator, 0) {}

    using iDataPipe::push_statistics;
    void push_statistics(statistics_t* s) override {
        if (statistics_t* buf = current(); buf != nullptr && s != nullptr)
            std::memcpy(buf, s, sizeof *s);
    }
};

// An array of `count` opaque 64-byte records per buffer; a push fills record `index`.
template <class Record>
class DataPipeRecordStat : public DataPipe<Record> {
public:
    DataPipeRecordStat(GenId& gen, iDataAllocator* allocator, int64_t count)
        : DataPipe<Record>(gen, allocator, 0), count_(count) {}

    using iDataPipe::push_statistics;
    void push_statistics(Record* r, int index) override {
        Record* buf = this->current();
        if (buf != nullptr && r != nullptr && index >= 0 && index < count_)
            std::memcpy(buf + index, r, sizeof *r);
    }

private:
    int64_t count_;
};

using DataPipeTdcStat = DataPipeRecordStat<zt_tdc_channel_statistics_t>;
using DataPipeDldStat = DataPipeRecordStat<zt_dld_device_statistics_t>;
