/*
 * Turns the text of a channel file into a lookup table. Both readers gather the file's numbers
 * into one flat list, line by line, through a single ChannelFileParser that strips comments, and
 * only then build their table from it. The channel reader takes the numbers by position, as
 * successive entries; the bridge reader takes them as indices of lines to mark. An empty table
 * means the file could not be opened, whereas a readable file without numbers yields the full
 * default.
 */
#include "dp/DLD_dp_channels.h"

#include <cctype>
#include <cstdio>
#include <memory>

#include "api/Log.h"

namespace dp0 {

namespace {

// Unsigned decimal numbers separated by white space, from the start of the text up to the
// first thing that is not such a number.
void read_numbers(const std::string& text, std::vector<std::uint32_t>& out) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    for (;;) {
        while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        // Anything but a digit ends the whole text, not just one number: "3 -4 5" yields only 3.
        if (i >= n || !std::isdigit(static_cast<unsigned char>(text[i]))) return;
        std::uint64_t v = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) {
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
            // Keeping the low 32 bits after each digit gives the value modulo 2^32, so 4294967297
            // becomes 1, and v never grows enough to overflow 64 bits.
            if (v > 0xFFFFFFFFull) v &= 0xFFFFFFFFull;
            ++i;
        }
        out.push_back(static_cast<std::uint32_t>(v));
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A blank line answers true, so it does not end the file early, and a last line without '\n' is
// still delivered. False comes only when nothing was left to read.
bool read_line(std::FILE* f, std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    return any;
}

std::vector<std::uint32_t> numbers_of_file(std::FILE* f) {
    std::vector<std::uint32_t> numbers;
    // One parser serves the whole file, because a block comment may stay open across lines.
    ChannelFileParser parser;
    std::string line;
    while (read_line(f, line)) parser.parse_line(line, numbers);
    return numbers;
}

}  // namespace

void ChannelFileParser::parse_line(std::string line, std::vector<std::uint32_t>& numbers) {
    if (line.empty()) return;
    if (auto c = line.find("//"); c != std::string::npos) line.erase(c);

    const auto b = line.find("/*");
    const auto e = line.find("*/");
    std::string text;
    if (b == std::string::npos && e == std::string::npos) {
        if (comment_open) return;
        text = line;
    } else if (e == std::string::npos) {
        text = line.substr(0, b);
        comment_open = true;
    } else if (b == std::string::npos) {
        // Only the text from the closing marker's '/' remains: no numbers.
        comment_open = false;
        text = line.substr(e + 1);
    } else if (b < e) {
        // The comment is cut out up to its closing marker, which stays in the text.
        text = line.substr(0, b) + line.substr(e);
        if (comment_open) return;
    } else {
        text = line.substr(0, b);
        comment_open = true;
    }
    // read_numbers separates by white space only; with this, "1,2, 3" gives three numbers.
    for (char& ch : text)
        if (ch == ',') ch = ' ';
    read_numbers(text, numbers);
}

std::vector<std::uint32_t> default_channel_map() {
    std::vector<std::uint32_t> t(256);
    for (std::uint32_t i = 0; i < t.size(); ++i) t[i] = i;
    return t;
}

std::vector<std::uint32_t> default_bridge_flags() { return std::vector<std::uint32_t>(256, 1u); }

std::vector<std::uint32_t> read_det1d_channel_file(const char* name) {
    File f(std::fopen(name, "r"));
    if (!f) {
        log<Log1::Error>("WARNING: unable to open 1D channel file %s\n", name);
        return {};
    }
    // Starting from identity lets a short file override just the front: "5 6" gives 5, 6, 2, 3 and
    // so on. Numbers beyond the 256th extend the table.
    std::vector<std::uint32_t> table = default_channel_map();
    std::size_t n = 0;
    for (std::uint32_t v : numbers_of_file(f.get())) {
        if (n < table.size())
            table[n] = v;
        else
            table.push_back(v);
        ++n;
    }
    if (n < 256)
        log<Log1::Info>("WARNING : less than 256 numeric values found in 1D channel file %s\n", name);
    return table;
}

std::vector<std::uint32_t> read_bridge1d_channel_file(const char* name) {
    File f(std::fopen(name, "r"));
    if (!f) {
        log<Log1::Error>("WARNING: unable to open 1D channel file %s\n", name);
        return {};
    }
    // Each entry is a set of bits: a listed line loses its 1, the line before it gains 2 and the
    // line after it gains 4. A file holding only 5 leaves entry 4 at 3, entry 5 at 0 and entry 6
    // at 5.
    std::vector<std::uint32_t> table(128, 1u);
    for (std::uint32_t v : numbers_of_file(f.get())) {
        const std::size_t s = table.size();
        log<Log1::Debug1>("bridgefile reading - line to correct: %u\n", v);
        // Guarantees that v + 1 is a valid index. The size is read again for each number because
        // the other branch appends an entry.
        if (v < s - 1) {
            if (v > 0) {
                log<Log1::Debug1>("bridgefile reading - line to tag before with 1: %u\n", v - 1);
                table[v - 1] |= 2u;
            }
            const std::uint32_t old = table[v];
            // Drops the 1 but keeps a mark left by an adjacent listed line: after 5, the number 6
            // turns entry 6 from 5 into 4.
            table[v] = old == 5 ? 4u : old == 3 ? 2u : 0u;
            table[v + 1] |= 4u;
            log<Log1::Debug1>("bridgefile reading - line to tag after with 2: %u\n", v + 1);
        } else {
            table.push_back(4u);
        }
    }
    return table;
}

}  // namespace dp0
