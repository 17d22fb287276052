// zt_streamgen: writes a simulation data file of FPGA stream words, one hexadecimal word
// per line, made of complete exposures: time words, camera frames or counter words.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/stream_gen.h"

namespace {

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: zt_streamgen [options]\n"
                 "  -o FILE           output file (default: standard output)\n"
                 "  --bits 32|64      stream word width (default 32)\n"
                 "  --new-signs       end exposures with 0x..F0 (default: 0x..FF)\n"
                 "  --exposures N     number of exposures (default 1)\n"
                 "  --ms N            milliseconds per exposure (default 10)\n"
                 "  --per-ms N        data words per millisecond and sub-device (default 100)\n"
                 "  --stats           a statistics block before every exposure end\n"
                 "  --subdevices N    sub-devices 0..N-1 in every exposure (default 1)\n"
                 "  --filler N        empty words between exposures (default 0)\n"
                 "  --mode M          tdc (default), camera (frames of --width x --height\n"
                 "                    8-bit pixels, --frames per exposure) or counter (--per-ms\n"
                 "                    count words per millisecond)\n"
                 "  --width N, --height N, --frames N   camera frames (default 64, 16, 1)\n");
}

bool number(const char* text, unsigned long& out) {
    char* end = nullptr;
    out = std::strtoul(text, &end, 10);
    return end && *end == '\0' && end != text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out_file;
    unsigned long bits = 32, exposures = 1, ms = 10, per_ms = 100, subdevices = 1, filler = 0;
    unsigned long width = 64, height = 16, frames = 1;
    std::string mode = "tdc";
    bool new_signs = false, with_stats = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](unsigned long& v) {
            if (i + 1 >= argc || !number(argv[++i], v)) {
                std::fprintf(stderr, "zt_streamgen: %s needs a number\n", a.c_str());
                std::exit(2);
            }
        };
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "-o" && i + 1 < argc) {
            out_file = argv[++i];
        } else if (a == "--bits") {
            value(bits);
        } else if (a == "--new-signs") {
            new_signs = true;
        } else if (a == "--exposures") {
            value(exposures);
        } else if (a == "--ms") {
            value(ms);
        } else if (a == "--per-ms") {
            value(per_ms);
        } else if (a == "--stats") {
            with_stats = true;
        } else if (a == "--subdevices") {
            value(subdevices);
        } else if (a == "--filler") {
            value(filler);
        } else if (a == "--mode" && i + 1 < argc) {
            mode = argv[++i];
        } else if (a == "--width") {
            value(width);
        } else if (a == "--height") {
            value(height);
        } else if (a == "--frames") {
            value(frames);
        } else {
            std::fprintf(stderr, "zt_streamgen: unknown argument %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (bits != 32 && bits != 64) {
        std::fprintf(stderr, "zt_streamgen: --bits must be 32 or 64\n");
        return 2;
    }
    if (subdevices < 1 || subdevices > 16) {
        std::fprintf(stderr, "zt_streamgen: --subdevices must be 1 to 16\n");
        return 2;
    }

    if (mode != "tdc" && mode != "camera" && mode != "counter") {
        std::fprintf(stderr, "zt_streamgen: --mode must be tdc, camera or counter\n");
        return 2;
    }
    if (mode == "camera" && (width < 1 || width > 4096 || height < 1 || height > 4096)) {
        std::fprintf(stderr, "zt_streamgen: --width and --height must be 1 to 4096\n");
        return 2;
    }

    streamgen::StreamBuilder s(static_cast<unsigned>(bits), new_signs);
    std::uint64_t k = 0;
    // The dedicated loops examine 32-bit slots: their streams are built as slots and
    // written in the chosen width.
    auto put_slots = [&](const streamgen::SlotStream& slots) {
        const auto& v = slots.slots();
        for (std::size_t j = 0; j < v.size(); j += bits == 64 ? 2 : 1)
            s.word(bits == 64 ? (v[j] | (std::uint64_t{j + 1 < v.size() ? v[j + 1] : 0xFFFFFFFEu} << 32)) : v[j]);
    };
    for (unsigned long e = 0; e < exposures && mode != "tdc"; ++e) {
        streamgen::SlotStream slots;
        for (unsigned long f = 0; f < filler; ++f) slots.sign(14);
        slots.sign(12);
        if (bits == 64) slots.slot(0xFFFFFFFFu);
        if (mode == "camera") {
            for (unsigned long f = 0; f < frames; ++f) {
                std::vector<std::vector<unsigned>> rows(height, std::vector<unsigned>(width));
                for (unsigned long r = 0; r < height; ++r)
                    for (unsigned long c = 0; c < width; ++c) rows[r][c] = static_cast<unsigned>((r * 7 + c + f) % 200);
                slots.camera_frame(static_cast<std::uint32_t>(f), rows, static_cast<std::uint32_t>(f));
            }
        } else {
            for (unsigned long m = 0; m < ms; ++m) {
                for (unsigned long n = 0; n < per_ms; ++n)
                    slots.slot(streamgen::counter_word0({static_cast<unsigned>(k++ % 4), 1}));
                slots.sign(10);
            }
        }
        if (with_stats) {
            // whole words: the loops skip the high halves of a 64-bit statistics block
            slots.align(static_cast<unsigned>(bits)).sign(11);
            if (bits == 64) slots.slot(0xFFFFFFFFu);
            for (std::uint32_t v = 0; v < 64; ++v) {
                slots.slot(static_cast<std::uint32_t>(e * 64) + v);
                if (bits == 64) slots.slot(0);
            }
        }
        slots.align(static_cast<unsigned>(bits));
        slots.sign(0);
        if (bits == 64) slots.slot(0xFFFFFFFFu);
        put_slots(slots);
    }
    for (unsigned long e = 0; e < exposures && mode == "tdc"; ++e) {
        s.filler(static_cast<unsigned>(filler));
        if (subdevices == 1) {
            s.begin();
        } else {
            for (unsigned long d = 0; d < subdevices; ++d) s.subdevice(static_cast<std::uint32_t>(d)).begin();
        }
        for (unsigned long m = 0; m < ms; ++m) {
            for (unsigned long d = 0; d < subdevices; ++d) {
                if (subdevices > 1) s.subdevice(static_cast<std::uint32_t>(d));
                for (unsigned long n = 0; n < per_ms; ++n) s.data(streamgen::data_pattern(k++, static_cast<unsigned>(bits)));
            }
            if (subdevices > 1) s.subdevice(0);
            s.millis();
        }
        for (unsigned long d = 0; d < subdevices; ++d) {
            if (subdevices > 1) s.subdevice(static_cast<std::uint32_t>(d));
            if (with_stats) s.stats_seq(static_cast<std::uint32_t>(e * 64));
            s.end();
        }
    }

    std::FILE* f = out_file.empty() ? stdout : std::fopen(out_file.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "zt_streamgen: cannot open %s\n", out_file.c_str());
        return 1;
    }
    const std::string text = s.hex_text();
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f != stdout) {
        if (std::fclose(f) != 0) return 1;
    } else {
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
