#pragma once
// The camera and blob records of the C interface filled from a device's configuration, and the
// parser of the text form of an 8 x 8 convolution mask.
#include <string>

#include "ztTDC.h"

class IConfiguration;

// Unbinning, thresholds and z scale; missing or unparsable keys give their defaults.
void read_config(IConfiguration& configuration, zt_BlobParameters& record);

// Raises error::Parameter (-7) for a configured shutter mode that has no number in the record
// (the record counts 0 to 5, the sensor 0, 1, 2, 3, 9, 10), before any field is written.
void read_config(IConfiguration& configuration, zt_CmosSmootherParameters& record);

// An empty text leaves the mask as it is; otherwise the mask is cleared and filled: rows end at
// '|', entries are separated by blanks or tabs. Cells hold 0 to 3, or 0x80 | w for a negative
// weight -w of -1 to -3; other values leave the cell 0; cells past row or column 8 are dropped.
void parse_convolution_mask(unsigned char mask[8][8], const std::string& text);
