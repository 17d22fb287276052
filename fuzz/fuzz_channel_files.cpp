// Fuzz target: the channel map files of one-dimensional detectors (the channel file and the
// bridge channel file), read from the same text.
#include <cstdint>
#include <exception>

#include "dp/DLD_dp_channels.h"
#include "input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::InputFile file;
    const std::string& path = file.write(data, size);
    // The loop catches what these raise and keeps its default tables.
    try {
        dp0::read_det1d_channel_file(path.c_str());
    } catch (const std::exception&) {
    }
    try {
        dp0::read_bridge1d_channel_file(path.c_str());
    } catch (const std::exception&) {
    }
    return 0;
}
