#pragma once
// Channel files of one-dimensional detectors: the channel table remaps the channel numbers
// handed to the pair processor; the bridge table marks detector lines whose events are
// suppressed and offered to their neighbours.

#include <cstdint>
#include <string>
#include <vector>

namespace dp0 {

// Comment state carried from line to line while a channel file is read.
struct ChannelFileParser {
    bool comment_open = false;
    // Appends the numbers one line yields (without its '\n').
    void parse_line(std::string line, std::vector<std::uint32_t>& numbers);
};

// Both return an empty table when the file cannot be opened (after a warning in the log); the
// bridge file's lines are logged at level Debug1.
std::vector<std::uint32_t> read_det1d_channel_file(const char* name);
std::vector<std::uint32_t> read_bridge1d_channel_file(const char* name);

// Default tables of the built-in loop: 256 identity entries, 256 bridge flags of 1.
std::vector<std::uint32_t> default_channel_map();
std::vector<std::uint32_t> default_bridge_flags();

}  // namespace dp0
