// Per-channel legacy histograms: where each enabled channel's block starts.
#include "udps/LegacyHistoPipes.h"

// Keeps the time range and turns the channel mask into the table that push_tdc_events looks up.
// size_ must be set first, since block starts are its multiples: mask 0b101 and size 100 put
// channel 2 at 100.
DataPipeTDCLegacyHisto::DataPipeTDCLegacyHisto(GenId& gen, iDataAllocator* allocator,
                                               const DataPipeTDCLegacyHistoParams& p)
    : DataPipe<unsigned int>(gen, allocator, p.accu_ms), offset_(p.offset), size_(p.size) {
    set_histo_offsets(p.channel_mask);
}

void DataPipeTDCLegacyHisto::set_histo_offsets(uint64_t mask) noexcept {
    uint64_t start = 0;
    for (unsigned k = 0; k < 64; ++k) {
        if ((mask >> k) & 1u) {
            table_[k] = {true, start};
            start += size_;
        } else {
            table_[k] = {false, 0};
        }
    }
}
