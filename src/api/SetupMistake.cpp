#include "api/SetupMistake.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "api/Log.h"

void log_setup_mistake(const char* format, ...) {
    // Composed first: the log takes its arguments, not a va_list. At the quiet level nothing
    // prints, so nothing is composed.
    if (Log1::instance().level() == Log1::Level::Quiet) return;
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n >= 0) {
        std::vector<char> text(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        log<Log1::Error>("%s", text.data());
    }
    va_end(again);
}

std::string path_as_tried(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path + " (relative to the working directory)";
    return path + " (relative to the working directory " + cwd + ")";
}
