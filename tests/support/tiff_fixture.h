#pragma once
// Small TIFF images written with libtiff into a temporary directory, for the tests that read
// calibration images.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/capture.h"

// The tests that write images use the shared temporary directory of the capture helpers.
using testcap::TempDir;

// Writes a w x h image, rows of w * spp samples taken from `samples` (bps bits each, in host
// byte order), with the given sample format (1 unsigned, 2 signed, 3 IEEE float).
void write_tiff(const std::string& path, uint32_t w, uint32_t h, uint16_t bps, uint16_t sample_format, uint16_t spp,
                const void* samples);

template <class T>
void write_tiff(const std::string& path, uint32_t w, uint32_t h, const std::vector<T>& samples) {
    const uint16_t fmt = std::is_floating_point_v<T> ? 3 : (std::is_signed_v<T> ? 2 : 1);
    write_tiff(path, w, h, static_cast<uint16_t>(sizeof(T) * 8), fmt, 1, samples.data());
}

// A file of 62 bytes that declares a w x h gray-scale image whose one strip starts right after
// the header, and holds no pixel data.
void write_declared_tiff(const std::string& path, uint32_t w, uint32_t h);
