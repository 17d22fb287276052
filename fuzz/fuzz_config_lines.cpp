// Fuzz target: configuration lines as an application hands them to the initialisation, each
// record's section, key and value taken from the input (NUL-separated texts, a record of
// three texts at a time; an empty section text stands for the terminating null section).
#include <cstdint>
#include <string>
#include <vector>

#include "api/Exception.h"
#include "config/ConfigLineConfiguration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> texts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            texts.emplace_back();
        else
            texts.back().push_back(static_cast<char>(data[i]));
    }
    std::vector<zt_ConfigLine> lines;
    for (std::size_t i = 0; i + 2 < texts.size(); i += 3) {
        if (texts[i].empty()) break;
        lines.push_back({texts[i].c_str(), texts[i + 1].c_str(), texts[i + 2].c_str()});
    }
    lines.push_back({nullptr, nullptr, nullptr});
    try {
        ConfigLineConfiguration cfg(lines.data());
        for (const zt_ConfigLine& l : lines) {
            if (!l.section) break;
            const std::string key = std::string(l.section) + ":" + l.key;
            (void)cfg.get_string(key.c_str(), "");
            (void)cfg.get_int(key.c_str(), 0);
        }
        (void)cfg.description();
    } catch (const Exception&) {
    }
    return 0;
}
