// Channel and bridge channel files of the built-in loop.
#include <gtest/gtest.h>

#include <sstream>

#include "device/DLD.h"
#include "dp/DLD_dp_channels.h"
#include "support/capture.h"
#include "support/child.h"

namespace {

using testcap::run_captured;
using testcap::TempDir;

// Joins at most n values starting at index from, so join(t, 8, 5) shows entries 8 to 12. The limit
// is tested as i - from < n because from + n would wrap around with the default n, the largest
// size_t. A start past the end gives an empty string.
std::string join(const std::vector<std::uint32_t>& v, std::size_t from = 0, std::size_t n = ~std::size_t(0)) {
    std::ostringstream s;
    for (std::size_t i = from; i < v.size() && i - from < n; ++i) s << (i > from ? " " : "") << v[i];
    return s.str();
}

TEST(DecodeChannelFiles, LineParserCommentRules) {
    struct Case {
        std::vector<std::string> lines;
        std::string numbers;
    };
    const Case cases[] = {
        {{"5,4 // c"}, "5 4"},
        {{"1 2 /* x */ 3"}, "1 2"},
        {{"7 8", "", "9"}, "7 8 9"},
        {{"1 /* open", "2 3", "*/ 4", "5"}, "1 5"},
        {{"/* a */ 6"}, ""},
        {{"6 */ 7 /* 8", "9", "*/", "10"}, "6 10"},
        {{"12abc 13"}, "12"},
        {{"x 1"}, ""},
        {{"  3\t4,5  "}, "3 4 5"},
        {{"// all comment", "1"}, "1"},
    };
    for (const auto& c : cases) {
        // One parser serves all lines of a case because an open block comment carries over to the
        // next line; a new one per case keeps that state from leaking into the next.
        dp0::ChannelFileParser p;
        std::vector<std::uint32_t> v;
        for (const auto& l : c.lines) p.parse_line(l, v);
        EXPECT_EQ(join(v), c.numbers) << "first line: " << c.lines[0];
    }
}

TEST(DecodeChannelFiles, ChannelFileReplacesInOrderAndWarnsWhenShort) {
    TempDir dir;
    dir.write("short.txt", "5,4 // c\n");
    std::string many;
    // 258 values, two more than the 256 entries of the default table, to show what happens to the
    // surplus.
    for (int i = 0; i < 258; ++i) many += std::to_string(1000 + i) + "\n";
    dir.write("long.txt", many);

    {
        // A child makes its own directory: the name in the line is the same there.
        testcap::ScopedCwd cwd(dir.path());
        EXPECT_CHILD_LOG("INFO", CDLD::ReadDet1DChannelFile("short.txt"),
                         "(II): WARNING : less than 256 numeric values found in 1D channel file short.txt\n");
        // The short-file warning is logged at Info, so it is gone at level Error; the failed open
        // below is still logged there.
        EXPECT_CHILD_LOG("ERROR", CDLD::ReadDet1DChannelFile("short.txt"), "");
    }
    EXPECT_CHILD_LOG("ERROR", CDLD::ReadDet1DChannelFile("/nonexistent/ch.txt"),
                     "(EE): WARNING: unable to open 1D channel file /nonexistent/ch.txt\n");
    auto c = run_captured([&] { return join(CDLD::ReadDet1DChannelFile(dir.file("short.txt").c_str())); });
    ASSERT_EQ(c.status, 0);
    // Entries the file does not reach keep their own index as value: 5 and 4 replace the first
    // two, and 2 to 255 stay.
    std::vector<std::uint32_t> want(256);
    for (unsigned i = 0; i < 256; ++i) want[i] = i;
    want[0] = 5;
    want[1] = 4;
    EXPECT_EQ(c.result, join(want));
    EXPECT_EQ(c.out, "");

    c = run_captured([&] {
        auto t = CDLD::ReadDet1DChannelFile(dir.file("long.txt").c_str());
        return std::to_string(t.size()) + ":" + join(t, 255);
    });
    // Entry 255 holds 1000 + 255, and the two surplus values are appended, so the table grows to
    // 258.
    EXPECT_EQ(c.result, "258:1255 1256 1257");
    EXPECT_EQ(c.out, "");

    c = run_captured([&] { return std::to_string(CDLD::ReadDet1DChannelFile("/nonexistent/ch.txt").size()); });
    // A file that cannot be opened gives an empty table, not the default one, so a caller can tell
    // the two apart by size.
    EXPECT_EQ(c.result, "0");
    EXPECT_EQ(c.out, "");
}

TEST(DecodeChannelFiles, BridgeFileTagsNeighboursAndAppendsPastTheEnd) {
    TempDir dir;
    dir.write("b10.txt", "10\n");
    dir.write("b127.txt", "127\n");
    dir.write("b0.txt", "0\n");

    // The lines a bridge file gives go to the log at level Debug1.
    EXPECT_CHILD_LOG("DEBUG1", CDLD::ReadBridge1DChannelFile(dir.file("b10.txt").c_str()),
                     "(D1): bridgefile reading - line to correct: 10\n"
                     "(D1): bridgefile reading - line to tag before with 1: 9\n"
                     "(D1): bridgefile reading - line to tag after with 2: 11\n");
    EXPECT_CHILD_LOG("DEBUG1", CDLD::ReadBridge1DChannelFile(dir.file("b127.txt").c_str()),
                     "(D1): bridgefile reading - line to correct: 127\n");
    EXPECT_CHILD_LOG("DEBUG1", CDLD::ReadBridge1DChannelFile(dir.file("b0.txt").c_str()),
                     "(D1): bridgefile reading - line to correct: 0\n"
                     "(D1): bridgefile reading - line to tag after with 2: 1\n");
    EXPECT_CHILD_LOG("INFO", CDLD::ReadBridge1DChannelFile(dir.file("b10.txt").c_str()), "");
    EXPECT_CHILD_LOG("ERROR", CDLD::ReadBridge1DChannelFile("/nonexistent/b.txt"),
                     "(EE): WARNING: unable to open 1D channel file /nonexistent/b.txt\n");

    auto c = run_captured([&] {
        auto t = CDLD::ReadBridge1DChannelFile(dir.file("b10.txt").c_str());
        return std::to_string(t.size()) + ":" + join(t, 8, 5);
    });
    EXPECT_EQ(c.result, "128:1 3 0 5 1");
    EXPECT_EQ(c.out, "");

    c = run_captured([&] {
        auto t = CDLD::ReadBridge1DChannelFile(dir.file("b127.txt").c_str());
        return std::to_string(t.size()) + ":" + join(t, 126);
    });
    // Entries 126 to 128: the table has grown by one, and the new last entry holds 4, without the
    // 1 that the 128 default entries start from.
    EXPECT_EQ(c.result, "129:1 1 4");
    EXPECT_EQ(c.out, "");

    c = run_captured([&] { return join(CDLD::ReadBridge1DChannelFile(dir.file("b0.txt").c_str()), 0, 2); });
    EXPECT_EQ(c.result, "0 5");
    EXPECT_EQ(c.out, "");

    c = run_captured([&] { return std::to_string(CDLD::ReadBridge1DChannelFile("/nonexistent/b.txt").size()); });
    EXPECT_EQ(c.result, "0");
    EXPECT_EQ(c.out, "");
}

}  // namespace
