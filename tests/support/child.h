#pragma once
// Process-wide state (the log level is fixed once per process) is tested in child processes.
// The "threadsafe" death-test style re-executes the test program, so each child starts with
// no log singleton, whatever the parent process did before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

// A regular expression matching exactly `s` (the whole of stderr).
inline std::string exact_regex(const std::string& s) {
    std::string r = "^";
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) r += '\\';
        r += c;
    }
    return r + "$";
}

// Runs `stmt` in a fresh child process; its whole stderr must equal `expected` (compared as a
// string: a regular expression of a long log text costs seconds per child).
#define EXPECT_CHILD_STDERR(stmt, expected)                                                       \
    do {                                                                                          \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                           \
        EXPECT_EXIT(                                                                              \
            {                                                                                     \
                stmt;                                                                             \
                std::fflush(stderr);                                                              \
                _exit(0);                                                                         \
            },                                                                                    \
            ::testing::ExitedWithCode(0), ::testing::Eq(std::string(expected)));                  \
    } while (0)
