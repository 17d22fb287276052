#pragma once
// Process-wide state (the log level is fixed once per process) is tested in child processes.
// The "threadsafe" death-test style re-executes the test program, so each child starts with
// no log singleton, whatever the parent process did before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "api/Log.h"

// A regular expression matching exactly `s` (the whole of stderr).
inline std::string exact_regex(const std::string& s) {
    std::string r = "^";
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) r += '\\';
        r += c;
    }
    return r + "$";
}

// Runs `stmt` in a fresh child process; its whole stderr must satisfy `matcher`. The child
// runs the test body again up to this point, so what logs before it in the body fixes the
// child's log level first: put these checks ahead of code that logs.
#define EXPECT_CHILD_STDERR_THAT(stmt, matcher)                                                   \
    do {                                                                                          \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                           \
        EXPECT_EXIT(                                                                              \
            {                                                                                     \
                stmt;                                                                             \
                std::fflush(stderr);                                                              \
                _exit(0);                                                                         \
            },                                                                                    \
            ::testing::ExitedWithCode(0), matcher);                                               \
    } while (0)

// The same, with the whole of stderr equal to `expected` (compared as a string: a regular
// expression of a long log text costs seconds per child).
#define EXPECT_CHILD_STDERR(stmt, expected) EXPECT_CHILD_STDERR_THAT(stmt, ::testing::Eq(std::string(expected)))

// Runs `stmt` in a fresh child whose log is created at `level` (a control:Log1Level word) and
// whose standard output joins its standard error; the whole of that must equal `expected`. So
// a check sees the log's lines with their prefixes, and anything written to standard output as
// well. What the child printed before (the test program's banner) is flushed first.
#define EXPECT_CHILD_LOG(level, stmt, expected)  \
    EXPECT_CHILD_STDERR(                         \
        {                                        \
            std::fflush(stdout);                 \
            dup2(2, 1);                          \
            Log1::create_with_level(level);      \
            stmt;                                \
            std::fflush(stdout);                 \
        },                                       \
        expected)
