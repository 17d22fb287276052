#pragma once
// Helpers of the typed-configuration tests: a configuration built from a few lines, and the
// Debug1 warnings of a view compared in a fresh child process (the log level is fixed by the
// first use of the log in a process). Warnings are checked before anything in the test builds
// a view, since the child re-runs the test up to the check.
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/IConfiguration.h"
#include "support/child.h"

namespace typed_test {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// A plain configuration holding the given pairs (and overrides).
std::unique_ptr<IConfiguration> make_config(KeyValues const& pairs, KeyValues const& overrides = {});

// An ini fixture of tests/data/typed.
std::unique_ptr<IConfiguration> load_fixture(std::string const& file_name);

// The keys a view of an empty configuration warns about, in reading order.
std::vector<std::string> empty_view_warnings();

// keys with one occurrence of each of drop removed.
std::vector<std::string> without(std::vector<std::string> keys, std::initializer_list<std::string> drop);

// The Debug1 text of warnings for keys, in this order.
std::string warning_text(std::vector<std::string> const& keys);

// Sets the log to Debug1 and builds (and drops) a view of pairs.
void build_view_at_debug1(KeyValues const& pairs);

} // namespace typed_test

// The whole stderr of building a view of pairs at Debug1 is the warnings for keys.
#define EXPECT_VIEW_WARNINGS(pairs, keys) \
    EXPECT_CHILD_STDERR(typed_test::build_view_at_debug1(pairs), typed_test::warning_text(keys))
