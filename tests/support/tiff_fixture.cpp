/*
 * Makes TIFF files for tests in two ways. One hands the caller's samples to libtiff row by row;
 * the other assembles the header and directory bytes itself, so a file can declare dimensions
 * without holding any pixels.
 */
#include "support/tiff_fixture.h"

#include <tiffio.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

void write_tiff(const std::string& path, uint32_t w, uint32_t h, uint16_t bps, uint16_t sample_format, uint16_t spp,
                const void* samples) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t)
        throw std::runtime_error("cannot write " + path);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, sample_format);
    // With two samples this first picks RGB; the branch for spp == 2 below replaces it.
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
    if (spp == 2) {
        uint16_t extra = EXTRASAMPLE_UNSPECIFIED;
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // Bytes per row, widened before multiplying: w = 5, spp = 1, bps = 16 gives 10, so row 2
    // starts at byte 20.
    const size_t row = static_cast<size_t>(w) * spp * bps / 8;
    for (uint32_t y = 0; y < h; ++y)
        TIFFWriteScanline(t, const_cast<char*>(static_cast<const char*>(samples) + y * row), y, 0);
    TIFFClose(t);
}

void write_declared_tiff(const std::string& path, uint32_t w, uint32_t h) {
    std::string b = {'I', 'I', 42, 0, 8, 0, 0, 0, 4, 0};  // header, then a directory of 4 entries
    // Appends the low n bytes of v, lowest first, to match the "II" byte order whatever the
    // host's.
    auto put = [&](uint32_t v, int n) {
        for (int k = 0; k < n; ++k)
            b += static_cast<char>((v >> (8 * k)) & 0xFF);
    };
    auto entry = [&](uint16_t tag, uint32_t value) {
        put(tag, 2);
        put(4, 2);  // LONG
        put(1, 4);
        put(value, 4);
    };
    entry(TIFFTAG_IMAGEWIDTH, w);
    entry(TIFFTAG_IMAGELENGTH, h);
    entry(TIFFTAG_SAMPLESPERPIXEL, 1);
    // Offset 8 is also where the directory itself starts, so the strip overlaps it.
    entry(TIFFTAG_STRIPOFFSETS, 8);  // libtiff makes the byte counts up from the declared size
    put(0, 4);                       // no next directory
    std::ofstream(path, std::ios::binary) << b;
}
