// Replays a fuzz target's seed inputs and regression inputs in the normal test builds: the first
// argument names the target, and every file of the directories given after it goes once
// through that target.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define ZT_FUZZ_TARGET(name) extern "C" int zt_fuzz_input_##name(const std::uint8_t* data, std::size_t size);
#include "replay_targets.h"
#undef ZT_FUZZ_TARGET

namespace {

struct Target {
    const char* name;
    int (*input)(const std::uint8_t* data, std::size_t size);
};

constexpr Target kTargets[] = {
#define ZT_FUZZ_TARGET(name) {#name, zt_fuzz_input_##name},
#include "replay_targets.h"
#undef ZT_FUZZ_TARGET
};

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const Target* target = nullptr;
    for (const Target& t : kTargets)
        if (argc > 1 && std::strcmp(argv[1], t.name) == 0) target = &t;
    if (target == nullptr) {
        std::fprintf(stderr, "usage: %s TARGET [FILE|DIRECTORY]...; the targets are:", argv[0]);
        for (const Target& t : kTargets) std::fprintf(stderr, " %s", t.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    // Paths are made absolute first: a target may change the working directory.
    std::vector<fs::path> inputs;
    for (int i = 2; i < argc; ++i) {
        std::error_code ec;
        const fs::path arg = fs::absolute(argv[i], ec);
        if (fs::is_regular_file(arg, ec)) {
            inputs.push_back(arg);
            continue;
        }
        for (const auto& e : fs::directory_iterator(arg, ec))
            if (e.is_regular_file()) inputs.push_back(e.path());
    }
    for (const auto& p : inputs) {
        std::ifstream in(p, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "%s: cannot be read\n", p.c_str());
            return 1;
        }
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "%s\n", p.c_str());
        target->input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
