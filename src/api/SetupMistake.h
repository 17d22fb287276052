#pragma once
// A mistake in setting a device up (a file that cannot be read or does not fit the device, a
// module that is not there) is logged at level Error with the path or key to mend: the code
// alone does not say which. At the quiet level it prints nothing, like every other line.
#include <string>

// Logs the printf-style text at level Error; no line break is added.
void log_setup_mistake(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A path as such a line names it: a relative path with the working directory it was tried in.
std::string path_as_tried(const std::string& path);
