#include "api/SetupMistake.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

void log_setup_mistake(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::fputs("(EE): ", stderr);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

std::string path_as_tried(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path + " (relative to the working directory)";
    return path + " (relative to the working directory " + cwd + ")";
}
