#pragma once
// Helpers of the typed-configuration tests: a configuration built from a few lines, and the
// Debug1 log of an action captured in a child process (the log level is process-wide).
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "IConfiguration.h"

namespace typed_test {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// A plain configuration holding the given pairs (and overrides).
std::unique_ptr<IConfiguration> make_config(KeyValues const& pairs, KeyValues const& overrides = {});

// Loads "[section]" / "name=value" lines of a fixture file as "section:name" pairs.
std::unique_ptr<IConfiguration> load_fixture(std::string const& file_name);

// Runs action in a forked child whose internal log is at Debug1 and returns what it wrote to
// stderr, split into lines (the line breaks removed). The level of the internal log is fixed
// by its first use in a process, so a test captures before it builds anything that logs.
std::vector<std::string> debug1_lines_of(std::function<void()> const& action);

} // namespace typed_test
