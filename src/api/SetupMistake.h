#pragma once
// A mistake in setting a device up (a file that cannot be read or does not fit the device, a
// module that is not there) is written to stderr at level Error whatever level the process
// logs at: the caller gets only a code, and at the default level nothing else would say which
// file or key to mend.
#include <string>

// Writes "(EE): " and the printf-style text; no line break is added.
void log_setup_mistake(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A path as such a line names it: a relative path with the working directory it was tried in.
std::string path_as_tried(const std::string& path);
