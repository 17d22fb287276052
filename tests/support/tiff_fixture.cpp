#include "support/tiff_fixture.h"

#include <tiffio.h>

#include <cstdlib>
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
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
    if (spp == 2) {
        uint16_t extra = EXTRASAMPLE_UNSPECIFIED;
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    const size_t row = static_cast<size_t>(w) * spp * bps / 8;
    for (uint32_t y = 0; y < h; ++y)
        TIFFWriteScanline(t, const_cast<char*>(static_cast<const char*>(samples) + y * row), y, 0);
    TIFFClose(t);
}
