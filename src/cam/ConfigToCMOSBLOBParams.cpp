/*
 * Turns configuration keys into the blob and camera records, with a default for each key, and
 * parses the text form of an 8 x 8 mask. For the camera record the shutter mode is translated
 * first, since it is the one value that can be refused here. The second smoother mask has two
 * sources: spread lays out a 64-bit number, then parse_convolution_mask replaces the result if a
 * text is configured. The parser gathers characters into a token, and store converts the token and
 * places it in its cell.
 */
#include "cam/ConfigToCMOSBLOBParams.h"

#include <cstdint>
#include <cstring>

#include "api/Exception.h"
#include "config/IConfiguration.h"

namespace {

// Sensor numbering in the configuration, record numbering 0 to 5.
bool record_shutter_mode(int configured, std::uint32_t& mode) {
    // The two numberings do not follow the same order: sensor mode 2 becomes 3, while sensor mode
    // 9 becomes 2. On an unknown mode the output stays untouched, so the caller has to look at the
    // result first.
    switch (configured) {
    case 0: mode = 0; return true;
    case 1: mode = 1; return true;
    case 2: mode = 3; return true;
    case 3: mode = 5; return true;
    case 9: mode = 2; return true;
    case 10: mode = 4; return true;
    default: return false;
    }
}

// Bit k lands in row k / 8, column k % 8, so bit 0 is cell [0][0] and bit 10 is cell [1][2]. Cells
// become 0 or 1.
void spread(std::uint64_t m, std::uint8_t mask[8][8]) {
    for (int k = 0; k < 64; ++k) mask[k / 8][k % 8] = static_cast<std::uint8_t>((m >> k) & 1);
}

// Reads a token like a stream extraction of an int: an optional '-', then the leading digits;
// no digits gives 0. Large values only need to stay out of range, so they saturate.
int token_value(const std::string& token) {
    std::size_t i = 0;
    const bool negative = !token.empty() && token[0] == '-';
    if (negative) i = 1;
    int v = 0;
    bool digits = false;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        digits = true;
        // Digits stop counting once v has reached 1000, so v stays at or below 9999 and cannot
        // overflow: "123456" ends as 1234, which store refuses just like the full number.
        if (v < 1000) v = v * 10 + (token[i] - '0');
    }
    if (!digits) return 0;
    return negative ? -v : v;
}

void store(unsigned char mask[8][8], unsigned row, unsigned column, const std::string& token) {
    // The parser counts rows and columns without a limit; this check keeps surplus tokens from
    // writing outside the mask.
    if (row >= 8 || column >= 8) return;
    const int v = token_value(token);
    // A weight of -2 is stored as 0x82: the top bit carries the sign, the low bits the size.
    if (v >= 0 && v <= 3)
        mask[row][column] = static_cast<unsigned char>(v);
    else if (v >= -3 && v <= -1)
        mask[row][column] = static_cast<unsigned char>(0x80 | -v);
}

}  // namespace

void read_config(IConfiguration& cfg, zt_BlobParameters& r) {
    r.unbinning = static_cast<std::uint32_t>(cfg.get_value<int>("CMOS:Unbinning", 1));
    r.blob_dif_min_top = static_cast<std::uint32_t>(cfg.get_value<int>("CMOS:BlobDifMinTop", 0));
    r.blob_dif_min_bottom = static_cast<std::uint32_t>(cfg.get_value<int>("CMOS:BlobDifMinBottom", 0));
    r.z_scale_factor = cfg.get_value<double>("CMOS:ZScaleFactor", 1.0);
}

void read_config(IConfiguration& cfg, zt_CmosSmootherParameters& r) {
    std::uint32_t shutter = 0;
    if (!record_shutter_mode(cfg.get_value<int>("CMOS:ShutterMode", 0), shutter))
        throw error::Parameter("src/ConfigToCMOSBLOBParams[112]: Unknown parameter");
    r.shutter_mode = shutter;
    r.single_slope_us = static_cast<std::uint32_t>(cfg.get_value<int>("CMOS:SingleSlope_us", 1000));
    r.dual_slope_us = static_cast<std::uint32_t>(cfg.get_value<int>("CMOS:DualSlope_us", 0));
    r.triple_slope_us = static_cast<std::uint32_t>(cfg.get_value<int>("CMOS:TripleSlope_us", 0));
    r.frame_count = static_cast<std::uint32_t>(cfg.get_value<int>("CMOS:FrameCount", 1));
    r.analog_gain = static_cast<std::uint32_t>(cfg.get_value<int>("CMOS:AnalogGain", 1));
    r.digital_gain = cfg.get_value<double>("CMOS:DigitalGain", 1.0);
    r.black_offset = static_cast<std::uint32_t>(cfg.get_value<int>("CMOS:BlackOffset", 8));
    r.black_cal_offset = cfg.get_value<int>("CMOS:BlackCalOffset", 600);
    r.smoother_shift = static_cast<std::uint32_t>(cfg.get_value<int>("CMOS:SmootherShift", 1));
    spread(static_cast<std::uint64_t>(cfg.get_long("CMOS:SmootherPixelMask", 0)), r.smoother_pixel_mask);
    r.smoother_shift2 = static_cast<std::uint32_t>(cfg.get_value<int>("CMOS:SmootherShift2", 1));
    spread(static_cast<std::uint64_t>(cfg.get_long("CMOS:SmootherPixelMask2", 0)), r.smoother_pixel_mask2);
    // Has to follow the spread above: a configured text overrides the number, and an empty one
    // leaves the number's cells in place.
    parse_convolution_mask(r.smoother_pixel_mask2, cfg.get_string("CMOS:ConvolutionMask", ""));
    // Keeps the low byte, so 300 becomes 44.
    r.white_pixel_min = static_cast<std::uint8_t>(cfg.get_value<int>("CMOS:WhitePixelMin", 1) & 0xFF);
}

void parse_convolution_mask(unsigned char mask[8][8], const std::string& text) {
    if (text.empty()) return;
    std::memset(mask, 0, 64);
    unsigned row = 0, column = 0;
    std::string token;
    // Starts true so that leading blanks do not count as empty columns; a run of blanks likewise
    // separates just once.
    bool between_tokens = true;
    const auto flush = [&] {
        store(mask, row, column, token);
        token.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A comma or line break does not separate: "1,2" collects as 12, which is out of range and
        // leaves the cell 0.
        if ((c >= '0' && c <= '9') || c == '-') {
            token += c;
            between_tokens = false;
        } else if (c == ' ' || c == '\t') {
            if (between_tokens) continue;
            flush();
            between_tokens = true;
            // A bar right after the blank is consumed together with it. "1 0 |0 2" thus fills
            // [0][0], [0][1], [1][0] and [1][1].
            if (i + 1 < text.size() && text[i + 1] == '|') {
                ++row;
                column = 0;
                ++i;
            } else {
                ++column;
            }
        } else if (c == '|') {
            // The token is empty when blanks or another bar came before, and then just the row
            // advances: "1||2" fills [0][0] and [2][0].
            if (!token.empty()) flush();
            between_tokens = true;
            ++row;
            column = 0;
        }
        // Anything else is skipped without ending the token.
    }
    // The last token usually has no separator behind it and would be lost without this.
    if (!token.empty()) flush();
}
