/*
 * Checks only that the test program builds, starts and runs.
 */
#include <gtest/gtest.h>
TEST(BuildSmoke, TestProgramRuns) { EXPECT_EQ(1 + 1, 2); }
