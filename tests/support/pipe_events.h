#pragma once
// Event records as decoding hands them to the registry, and reading one element of a pipe
// buffer of any depth, for the pipe tests.
#include <cstddef>
#include <cstdint>

#include "udps/iProcessorDataOutput.h"

namespace pipe_events {

inline iProcessorDataOutput::TdcEvent tdc(uint64_t time, uint32_t channel = 0) {
    iProcessorDataOutput::TdcEvent e{};
    e.channel = channel;
    e.time = time;
    return e;
}

inline iProcessorDataOutput::DldEvent dld(int32_t x, int32_t y, uint64_t time, uint32_t channel = 0) {
    iProcessorDataOutput::DldEvent e{};
    e.channel = channel;
    e.x = x;
    e.y = y;
    e.time = time;
    return e;
}

inline iProcessorDataOutput::DldPixel pixel(int32_t x, int32_t y, uint64_t time, uint32_t count) {
    iProcessorDataOutput::DldPixel p{};
    p.x = x;
    p.y = y;
    p.time = time;
    p.count = count;
    return p;
}

// Element i of a buffer of the given depth, as a double.
inline double element(const void* buf, bitsize_t depth, size_t i) {
    switch (depth) {
    case BS8: return static_cast<const uint8_t*>(buf)[i];
    case BS16: return static_cast<const uint16_t*>(buf)[i];
    case BS32: return static_cast<const uint32_t*>(buf)[i];
    case BS64: return static_cast<double>(static_cast<const uint64_t*>(buf)[i]);
    case BSF32: return static_cast<const float*>(buf)[i];
    default: return static_cast<const double*>(buf)[i];
    }
}

} // namespace pipe_events
