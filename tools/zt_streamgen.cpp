// zt_streamgen: writes a simulation data file of FPGA stream words, one hexadecimal word
// per line, made of complete exposures.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "support/stream_gen.h"

namespace {

// The target is a parameter so that requested help goes to standard output, while help after a bad
// argument goes to standard error and stays out of a piped stream.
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
                 "  --mode KIND       what the data words carry (default pattern):\n"
                 "                      pattern    a counting pattern of channels and times\n"
                 "                      tdc        TDC hits (random channel 0-15 and time)\n"
                 "                      1ddld      pairs of line ends (lines 0-15)\n"
                 "                      2ddld      raw quadruples on channels 0-3\n"
                 "                      4qdld      raw quadruples of a random quadrant (channels 0-15)\n"
                 "                      dif        sum/difference words (2DDLD, 4QDLD, 8SDLD)\n"
                 "                      camera     frames of --width x --height 8-bit pixels,\n"
                 "                                 --frames per exposure\n"
                 "                      counter    --per-ms count words per millisecond\n"
                 "                    --per-ms then counts events, not words\n"
                 "  --layout SPEC     field offsets and lengths, e.g. ch=27:5,time=0:27,tag=32:32\n"
                 "                    (fields ch, time, tag, sc, dif1, dif2, sum); default per mode:\n"
                 "                      tdc        ch=27:5,time=0:27 (64-bit: and tag=32:32)\n"
                 "                      raw modes  time=0:18,sc=18:8,ch=26:5\n"
                 "                      dif        dif1=0:12,dif2=12:12,sum=24:7 (64-bit: sum=24:32)\n"
                 "  --times KIND      tdc mode: how hit times are spread (default uniform):\n"
                 "                      uniform    random channel 0-15, time 0-149999\n"
                 "                      decay      a lifetime measurement: a hit on channel 0 at\n"
                 "                                 --delay plus an exponential time of mean\n"
                 "                                 --lifetime, or (--background percent of hits)\n"
                 "                                 a uniform one as above; the decay's tail\n"
                 "                                 is cut at 149999\n"
                 "  --delay N         decay start in TDC bins (default 20000)\n"
                 "  --lifetime N      decay lifetime in TDC bins (default 12000)\n"
                 "  --background N    percent of uniform hits with --times decay (default 20)\n"
                 "  --seed N          seed of the random positions and times (default 1)\n"
                 "  --width N, --height N, --frames N   camera frames (default 64, 16, 1)\n");
}

// The default layout of a mode and word width.
streamgen::Layout default_layout(const std::string& mode, unsigned bits) {
    // Fields are pairs of bit offset and length. A field that is not set here keeps the default of
    // Layout, and event() tests the tag's length to see whether the layout has one.
    streamgen::Layout l;
    l.bits = bits;
    if (mode == "tdc" || mode == "pattern") {
        l.channel = {27, 5};
        l.time = {0, 27};
        if (bits == 64) l.tag = {32, 32};
    } else if (mode == "dif") {
        l.dif1 = {0, 12};
        l.dif2 = {12, 12};
        // The sum starts at bit 24 in both widths. A 32-bit word leaves it bits 24 to 30, while a
        // 64-bit word has room for 32 bits.
        l.sum = bits == 64 ? streamgen::Field{24, 32} : streamgen::Field{24, 7};
    } else {
        // Time takes bits 0 to 17, the start counter 18 to 25 and the channel 26 to 30. An 18-bit
        // time reaches 262143, so values below time_limit fit.
        l.time = {0, 18};
        l.start_counter = {18, 8};
        l.channel = {26, 5};
    }
    return l;
}

// Times stay below the time field's range and below twice the default start period, so no
// word is taken for a left-over of an earlier exposure.
constexpr std::uint64_t time_limit = 150000;

// The time spread of tdc hits: uniform, or a lifetime decay over a flat background.
struct Times {
    // These defaults match the ones printed by usage(). delay and lifetime are in TDC bins,
    // background is in percent, and all three are read only when decay is set.
    bool decay = false;
    unsigned long delay = 20000, lifetime = 12000, background = 20;
};

// A time of the decay after its delay, its tail cut at the time limit: the inverse of the
// cut distribution's integral at one uniform draw. Computed here rather than by a library
// distribution, whose draws differ between standard libraries, so a seed gives the same file
// everywhere.
std::uint64_t decay_time(const Times& times, std::mt19937& rnd) {
    const double tau = static_cast<double>(times.lifetime);
    // The share of the exponential that lies before the time limit. With the defaults it is 1 -
    // exp(-130000 / 12000), about 0.99998. The subtraction is unsigned, so delay must be below
    // time_limit, which main() checks first.
    const double kept = 1.0 - std::exp(-static_cast<double>(time_limit - times.delay) / tau);
    // The generator returns 0 to 4294967295. Adding 0.5 before dividing by 2^32 keeps u off both
    // ends.
    const double u = (rnd() + 0.5) / 4294967296.0;  // in (0, 1)
    // Scaling u by kept limits the draw to the part before the cut, so no draw has to be rejected
    // and each hit uses exactly one. With the defaults, u = 0.5 gives 20000 + 12000 * 0.6931,
    // about 28317.
    const double t = static_cast<double>(times.delay) - tau * std::log1p(-u * kept);
    // For u close to 1 rounding can bring t up to the limit itself, so the result is held at
    // 149999.
    return std::min(static_cast<std::uint64_t>(t), time_limit - 1);
}

// One event of the mode: its data words.
void event(streamgen::StreamBuilder& s, const std::string& mode, const streamgen::Layout& l, const Times& times,
           std::mt19937& rnd, std::uint64_t start) {
    // The start counter wraps at 256 to fit its 8-bit field in the default raw layout.
    const std::uint64_t sc = start % 256;
    // Drawn for every mode, even where it is not used. Moving or skipping this draw would shift
    // the random sequence and change the file that a given seed produces.
    const std::uint64_t base = 5000 + rnd() % 100000;
    if (mode == "tdc") {
        // The percentage is drawn only for decay, so uniform streams do not spend a draw on it. A
        // background of 0 makes every hit a decay hit, and 100 makes none, because the remainder
        // is at most 99.
        if (times.decay && rnd() % 100 >= times.background) {
            const std::uint64_t time = decay_time(times, rnd);
            // The tag is drawn only if the layout has one. The modulus keeps it below 0xF0000000,
            // so its top hexadecimal digit is never F.
            s.hit(l, 0, time, l.tag.length ? rnd() % 0xF0000000u : 0, sc);
        } else {
            s.hit(l, rnd() % 16, rnd() % time_limit, l.tag.length ? rnd() % 0xF0000000u : 0, sc);
        }
    } else if (mode == "1ddld") {
        // Both ends lie within 4000 bins of the same base, so their difference stays between -3999
        // and 3999.
        s.pair(l, static_cast<std::uint32_t>(rnd() % 16), base + rnd() % 4000, base + rnd() % 4000, sc);
    } else if (mode == "2ddld" || mode == "4qdld") {
        // A quadrant owns four neighbouring channels: q = 2 gives channels 8 to 11. 2ddld stays on
        // quadrant 0 and draws nothing for it.
        const std::uint32_t q = mode == "4qdld" ? static_cast<std::uint32_t>(rnd() % 4) : 0;
        const std::uint32_t ch[4] = {4 * q, 4 * q + 1, 4 * q + 2, 4 * q + 3};
        // X1 + X2 = Y1 + Y2: inside every sum window.
        const std::uint64_t dx = rnd() % 4000, dy = rnd() % 4000;
        // Each pair adds up to 2 * base + 4000 whatever the position. With base 10000 and dx 1000
        // the ends are 11000 and 13000, sum 24000. The latest possible time is 104999 + 4000 =
        // 108999, below time_limit.
        const std::uint64_t t[4] = {base + dx, base + 4000 - dx, base + dy, base + 4000 - dy};
        s.quad(l, ch, t, sc);
    } else {
        // The ranges match the default field lengths: 12 bits for each difference and 7 for the
        // sum, also at 64 bits where the sum field is wider.
        s.dif(l, rnd() % 4096, rnd() % 4096, rnd() % 128);
    }
}

// A new mode has to be added here as well as in event() and default_layout(). Both of those end in
// a catch-all branch, so without this check a misspelled name would quietly produce dif words.
bool known_mode(const std::string& m) {
    return m == "pattern" || m == "tdc" || m == "1ddld" || m == "2ddld" || m == "4qdld" || m == "dif" ||
           m == "camera" || m == "counter";
}

// Accepts the text only if strtoul consumed all of it: "12x" stops at the x, and an empty string
// leaves end at text. out is overwritten even on failure, so use it only when the result is true.
bool number(const char* text, unsigned long& out) {
    char* end = nullptr;
    out = std::strtoul(text, &end, 10);
    return end && *end == '\0' && end != text;
}

}  // namespace

// Arguments are read and checked first, then the whole stream is built in memory, and only then is
// the output opened and written. The exit code is 2 for a bad argument and 1 for failed output.
int main(int argc, char** argv) {
    std::string out_file;
    unsigned long bits = 32, exposures = 1, ms = 10, per_ms = 100, subdevices = 1, filler = 0, seed = 1;
    unsigned long width = 64, height = 16, frames = 1;
    bool new_signs = false, with_stats = false;
    std::string mode = "pattern", layout_text, times_kind = "uniform";
    Times times;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](unsigned long& v) {
            // Tests for a following argument before stepping i, so argv is not read past its end.
            // i is captured by reference, which makes the main loop skip the number just consumed.
            if (i + 1 >= argc || !number(argv[++i], v)) {
                std::fprintf(stderr, "zt_streamgen: %s needs a number\n", a.c_str());
                std::exit(2);
            }
        };
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "-o" && i + 1 < argc) {
            // Options with a text value match only if another argument follows. A trailing -o
            // falls through to the unknown argument branch.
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
        } else if (a == "--layout" && i + 1 < argc) {
            layout_text = argv[++i];
        } else if (a == "--times" && i + 1 < argc) {
            times_kind = argv[++i];
        } else if (a == "--delay") {
            value(times.delay);
        } else if (a == "--lifetime") {
            value(times.lifetime);
        } else if (a == "--background") {
            value(times.background);
        } else if (a == "--seed") {
            value(seed);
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

    if (!known_mode(mode)) {
        std::fprintf(stderr, "zt_streamgen: unknown mode %s\n", mode.c_str());
        return 2;
    }
    if (times_kind != "uniform" && times_kind != "decay") {
        std::fprintf(stderr, "zt_streamgen: unknown times %s\n", times_kind.c_str());
        return 2;
    }
    times.decay = times_kind == "decay";
    // Only the tdc branch of event() reads the times, so in another mode the option would have no
    // effect without notice.
    if (times.decay && mode != "tdc") {
        std::fprintf(stderr, "zt_streamgen: --times decay needs --mode tdc\n");
        return 2;
    }
    // These are the preconditions of decay_time(): a delay at or above the limit would wrap its
    // unsigned subtraction, and a lifetime of 0 would divide by zero. Uniform times skip the check
    // because they read none of the three.
    if (times.decay && (times.delay >= time_limit || times.lifetime < 1 || times.background > 100)) {
        std::fprintf(stderr, "zt_streamgen: --delay must be below %llu, --lifetime at least 1, --background 0 to 100\n",
                     static_cast<unsigned long long>(time_limit));
        return 2;
    }
    // Needs the checked mode and width. The user's specification is applied on top of this
    // default, so it has to come afterwards.
    streamgen::Layout layout = default_layout(mode, static_cast<unsigned>(bits));
    if (!layout_text.empty() && !streamgen::parse_layout(layout_text, layout)) {
        std::fprintf(stderr, "zt_streamgen: malformed layout %s\n", layout_text.c_str());
        return 2;
    }
    if (mode == "camera" && (width < 1 || width > 4096 || height < 1 || height > 4096)) {
        std::fprintf(stderr, "zt_streamgen: --width and --height must be 1 to 4096\n");
        return 2;
    }
    // The C++ standard fixes the output sequence of mt19937 for a given seed. The seed is reduced
    // to its low 32 bits.
    std::mt19937 rnd(static_cast<std::uint32_t>(seed));
    // Decides which of the two exposure loops below runs. Each tests it in its loop condition, so
    // the other one makes no pass.
    const bool slot_mode = mode == "camera" || mode == "counter";

    streamgen::StreamBuilder s(static_cast<unsigned>(bits), new_signs);
    // Counts generated events across milliseconds, sub-devices and exposures without a reset, so
    // the patterns and start counters run on instead of repeating in each exposure.
    std::uint64_t k = 0;
    // The dedicated loops examine 32-bit slots: their streams are built as slots and
    // written in the chosen width.
    auto put_slots = [&](const streamgen::SlotStream& slots) {
        const auto& v = slots.slots();
        // At 64 bits two slots form one word with the earlier slot in the low half: slots 1, 2, 3
        // become 0x0000000200000001 and 0xFFFFFFFE00000003. The filler value stands in when an odd
        // slot is left at the end.
        for (std::size_t j = 0; j < v.size(); j += bits == 64 ? 2 : 1)
            s.word(bits == 64 ? (v[j] | (std::uint64_t{j + 1 < v.size() ? v[j + 1] : 0xFFFFFFFEu} << 32)) : v[j]);
    };
    for (unsigned long e = 0; e < exposures && slot_mode; ++e) {
        streamgen::SlotStream slots;
        for (unsigned long f = 0; f < filler; ++f) {
            slots.sign(14);
            // At 64 bits a sign takes a whole word, its high half filled with ones. Without this
            // slot everything after it would move by half a word.
            if (bits == 64) slots.slot(0xFFFFFFFFu);
        }
        slots.sign(12);
        if (bits == 64) slots.slot(0xFFFFFFFFu);
        if (mode == "camera") {
            for (unsigned long f = 0; f < frames; ++f) {
                std::vector<std::vector<unsigned>> rows(height, std::vector<unsigned>(width));
                // Neighbouring rows, columns and frames get different values, so a shifted or
                // swapped frame is visible. Row 2, column 3 of frame 1 holds 14 + 3 + 1 = 18. The
                // modulus keeps values at 199 or less, within 8 bits.
                for (unsigned long r = 0; r < height; ++r)
                    for (unsigned long c = 0; c < width; ++c) rows[r][c] = static_cast<unsigned>((r * 7 + c + f) % 200);
                slots.camera_frame(static_cast<std::uint32_t>(f), rows, static_cast<std::uint32_t>(f), 8,
                                   static_cast<unsigned>(bits));
            }
        } else {
            // The channel is k modulo 4 and k is not reset, so with 6 counts per millisecond the
            // first one carries 0 1 2 3 0 1 and the next starts at 2.
            for (unsigned long m = 0; m < ms; ++m) {
                for (unsigned long n = 0; n < per_ms; ++n)
                    slots.slot(streamgen::counter_word0({static_cast<unsigned>(k++ % 4), 1}));
                // No filling slot follows this sign, even at 64 bits, so the next count takes the
                // very next slot. The align() before the exposure end makes up for an odd number
                // of slots.
                slots.sign(10);
            }
        }
        if (with_stats) {
            // whole words: the loops skip the high halves of a 64-bit statistics block
            slots.align(static_cast<unsigned>(bits)).sign(11);
            if (bits == 64) slots.slot(0xFFFFFFFFu);
            for (std::uint32_t v = 0; v < 64; ++v) {
                // The values continue from one exposure to the next: exposure 0 carries 0 to 63
                // and exposure 2 carries 128 to 191, so a block can be traced to its exposure.
                slots.slot(static_cast<std::uint32_t>(e * 64) + v);
                if (bits == 64) slots.slot(0);
            }
        }
        // Frames or counts may stop in the middle of a 64-bit word. Aligning first puts the end
        // sign in a low half, with its filling slot above it.
        slots.align(static_cast<unsigned>(bits));
        slots.sign(0);
        if (bits == 64) slots.slot(0xFFFFFFFFu);
        // Each exposure has its own SlotStream and is written out once it is closed, so slots of
        // two exposures never share a word.
        put_slots(slots);
    }
    for (unsigned long e = 0; e < exposures && !slot_mode; ++e) {
        s.filler(static_cast<unsigned>(filler));
        if (subdevices == 1) {
            s.begin();
        } else {
            // Every sub-device begins before the first data word. The selection has to precede
            // begin(), since it determines which sub-device the following words belong to.
            for (unsigned long d = 0; d < subdevices; ++d) s.subdevice(static_cast<std::uint32_t>(d)).begin();
        }
        for (unsigned long m = 0; m < ms; ++m) {
            // Sub-devices take turns within each millisecond, so their data is interleaved in time
            // instead of following one another as whole exposures.
            for (unsigned long d = 0; d < subdevices; ++d) {
                if (subdevices > 1) s.subdevice(static_cast<std::uint32_t>(d));
                for (unsigned long n = 0; n < per_ms; ++n) {
                    if (mode == "pattern")
                        s.data(streamgen::data_pattern(k, static_cast<unsigned>(bits)));
                    else
                        event(s, mode, layout, times, rnd, k);
                    // Counts one per pass and not per word, so the four hits of a raw quadruple
                    // share one start counter.
                    ++k;
                }
            }
            // The millisecond mark is written once for all sub-devices, under number 0. Without
            // the switch it would follow the last sub-device selected in the loop above.
            if (subdevices > 1) s.subdevice(0);
            s.millis();
        }
        for (unsigned long d = 0; d < subdevices; ++d) {
            if (subdevices > 1) s.subdevice(static_cast<std::uint32_t>(d));
            // Statistics must come before the end of the same sub-device. The start value depends
            // only on the exposure, so all sub-devices of one exposure carry the same numbers.
            if (with_stats) s.stats_seq(static_cast<std::uint32_t>(e * 64));
            s.end();
        }
    }

    // Opening with "w" empties an existing file, so this waits until the arguments have been
    // accepted and the stream is complete.
    std::FILE* f = out_file.empty() ? stdout : std::fopen(out_file.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "zt_streamgen: cannot open %s\n", out_file.c_str());
        return 1;
    }
    const std::string text = s.hex_text();
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f != stdout) {
        // Buffered text may reach the disk only at the close, so a full disk can show up here even
        // though fwrite reported every byte.
        if (std::fclose(f) != 0) return 1;
    } else {
        std::fflush(stdout);
    }
    // A short write on either output ends in exit code 1, so a calling script can notice a
    // truncated stream.
    return ok ? 0 : 1;
}
