// The time-over-threshold correction table: the correction curve, "cal_tot.cfg" reading, the
// refresh latch and reloads while the decoding thread reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "dp/calib/ToTCorrection.h"
#include "support/capture.h"
#include "support/wait.h"

using dp0::ToT_CorrectionTable;
using testcap::ScopedCwd;
using testcap::TempDir;

namespace {

// Compares the slopes exactly, without a tolerance. That works because both sides come from the
// same decimal numbers or the same defaults, never from arithmetic.
bool same(const ToT_CorrectionTable::Entry& a, const ToT_CorrectionTable::Entry& b) {
    return a.tot_low1 == b.tot_low1 && a.tot_high1 == b.tot_high1 && a.slope1 == b.slope1 &&
           a.tot_low2 == b.tot_low2 && a.tot_high2 == b.tot_high2 && a.slope2 == b.slope2 &&
           a.reserved == b.reserved && a.offset == b.offset;
}

} // namespace

TEST(ToTCorrection, DefaultCurveOnEdgePairs) {
    struct Row {
        const char* name;
        std::uint64_t stored, fresh;
        bool accepted;
        std::uint64_t corrected;
    };
    // The corrected time is the earlier edge plus 0.3 times the distance between the edges,
    // rounded down: 1000 and 1150 are 150 ticks apart, so 1000 + 45 = 1045. Both default ranges
    // give 0.3 per tick. In the last row 0x32 is 50 ticks, which adds 15, or 0xF.
    const Row rows[] = {
        {"50 ticks add 15 to the earlier edge", 1000, 1050, true, 1015},
        {"the earlier edge may be the fresh one", 1050, 1000, true, 1015},
        {"100 is the first range's included top", 1000, 1100, true, 1030},
        {"150 ticks add 45 (second range)", 1000, 1150, true, 1045},
        {"200 is the second range's included top", 1000, 1200, true, 1060},
        {"1 tick: floor of 0.3", 1000, 1001, true, 1000},
        {"0 ticks: no event", 1000, 1000, false, 0},
        {"201 ticks: no event", 1000, 1201, false, 0},
        {"64-bit times keep their high part", 0x123400000000ull, 0x123400000032ull, true, 0x12340000000Full},
    };
    // The path leads to no readable file, so channel 7 is corrected with the default entry.
    ToT_CorrectionTable t("/nonexistent/cal_tot.cfg");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::uint64_t out = 0;
        EXPECT_EQ(t.correct(7, r.stored, r.fresh, out), r.accepted);
        // A rejected pair is judged by the return value alone; the 0 in its last column is not
        // compared.
        if (r.accepted) {
            EXPECT_EQ(out, r.corrected);
        }
    }
}

TEST(ToTCorrection, CorrectedTimesBelowZeroClampToZero) {
    ToT_CorrectionTable::Entry e;
    // Starts at a value no case expects, so the first zero below must have been written by the
    // call.
    std::uint64_t out = 99;
    e.offset = -5000;
    // 10 + 50 * 0.3 - 5000 is -4975. The time is unsigned, so without the clamp it would wrap to a
    // huge value.
    ASSERT_TRUE(dp0::tot_correct(e, 10, 60, out));
    EXPECT_EQ(out, 0u);
    e.offset = 0;
    e.slope1 = -1.0;  // 10 + 50 * -1
    ASSERT_TRUE(dp0::tot_correct(e, 10, 60, out));
    EXPECT_EQ(out, 0u);
    e.offset = -15;   // exactly zero stays zero
    e.slope1 = 0.3;
    ASSERT_TRUE(dp0::tot_correct(e, 0, 50, out));
    EXPECT_EQ(out, 0u);
    e.slope1 = 1e300; // beyond 64 bits: the largest time, not a wrapped one
    ASSERT_TRUE(dp0::tot_correct(e, 0, 50, out));
    EXPECT_EQ(out, ~std::uint64_t{0});
}

TEST(ToTCorrection, FileLinesReplaceWholeEntries) {
    const ToT_CorrectionTable::Entry def;
    struct Row {
        const char* name;
        const char* text;
        unsigned index;              // the entry that changes, or 1024 for none
        ToT_CorrectionTable::Entry expect;
    };
    // After the index a line gives low, high and slope of the first range, the same for the
    // second, the reserved number and the offset. The initialisers of Entry follow the same order.
    const Row rows[] = {
        {"a line for index 5", "5 0 100 0.5 100 200 0.5 1.0 -3\n", 5, {0, 100, 0.5, 100, 200, 0.5, 1.0, -3}},
        {"text after the ninth number", "9 1 2 3.5 4 5 6.5 7.5 8 junk 10\n", 9, {1, 2, 3.5, 4, 5, 6.5, 7.5, 8}},
        {"the later line for an index wins", "3 1 2 3 4 5 6 7 8\n3 10 20 0.1 30 40 0.2 0.5 -1\n", 3,
         {10, 20, 0.1, 30, 40, 0.2, 0.5, -1}},
        {"index 1023 is the last", "1023 1 2 3 4 5 6 7 8\n", 1023, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"index 1024", "1024 1 2 3 4 5 6 7 8\n", 1024, def},
        {"index -1 wraps above 1023", "-1 1 2 3 4 5 6 7 8\n", 1024, def},
        {"a comment line", "#5 1 2 3 4 5 6 7 8\n", 1024, def},
        {"eight numbers", "5 1 2 3 4 5 6 7\n", 1024, def},
        {"text in place of a number", "5 1 2 x 4 5 6 7 8\n", 1024, def},
        {"an empty line", "\n\n", 1024, def},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts from default entries, so a line accepted in one row cannot show up in
        // the next.
        ToT_CorrectionTable::Entries entries;
        std::istringstream in(r.text);
        dp0::read_tot_lines(in, entries);
        // The whole table is compared, so a line stored under the wrong index fails as well. With
        // index 1024 the condition is never true and all entries must still be the defaults.
        for (unsigned i = 0; i < ToT_CorrectionTable::kEntries; ++i)
            ASSERT_TRUE(same(entries[i], i == r.index ? r.expect : def)) << "entry " << i;
    }
}

TEST(ToTCorrection, TableReadsItsFileAndLatchesAnUnreadableOne) {
    TempDir dir;
    // The table is given a relative file name, so the working directory has to be the temporary
    // one before the table is built. Being declared after dir, cwd is also destroyed before it.
    ScopedCwd cwd(dir.path());
    dir.write("cal_tot.cfg", "# per-channel curves\n5 0 100 0.5 100 200 0.5 1.0 -3\n");
    ToT_CorrectionTable t("cal_tot.cfg");
    EXPECT_TRUE(t.file_readable());
    std::uint64_t out = 0;
    ASSERT_TRUE(t.correct(5, 1000, 1050, out));
    // 50 ticks at slope 0.5 add 25, and the entry's offset takes 3 away: 1022.
    EXPECT_EQ(out, 1000u + 25 - 3);
    ASSERT_TRUE(t.correct(5 + 1024, 1000, 1050, out));  // the index is taken modulo 1024
    EXPECT_EQ(out, 1022u);
    // The file has no line for 6, so the default slope applies: 1000 + 15.
    ASSERT_TRUE(t.correct(6, 1000, 1050, out));
    EXPECT_EQ(out, 1015u);

    // A refresh reads over what is there: entries the new file does not name keep their values.
    dir.write("cal_tot.cfg", "6 0 100 1.0 100 200 1.0 1.0 0\n");
    t.refresh();
    EXPECT_EQ(t.entry(5).offset, -3);
    EXPECT_EQ(t.entry(6).slope1, 1.0);

    // Gone once: the values stay, and a file that comes back is not read again.
    std::remove("cal_tot.cfg");
    t.refresh();
    // The failed refresh is the point where the latch closes; from here on refresh() leaves the
    // entries alone.
    EXPECT_FALSE(t.file_readable());
    EXPECT_EQ(t.entry(5).offset, -3);
    // Slope and offset both differ from the values held, so a second reading would show in the
    // check below.
    dir.write("cal_tot.cfg", "5 0 100 0.3 100 200 0.3 1.0 77\n");
    t.refresh();
    EXPECT_EQ(t.entry(5).offset, -3);
}

TEST(ToTCorrection, MissingFileGivesDefaultsAndIsNeverReadLater) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    ToT_CorrectionTable t("cal_tot.cfg");
    EXPECT_FALSE(t.file_readable());
    EXPECT_TRUE(same(t.entry(0), ToT_CorrectionTable::Entry{}));
    // This line would change entry 0 as a whole, so the comparison after the refresh would notice
    // if it were read. The constructor's failed attempt has already closed the latch.
    dir.write("cal_tot.cfg", "0 1 2 3 4 5 6 7 8\n");
    t.refresh();
    EXPECT_TRUE(same(t.entry(0), ToT_CorrectionTable::Entry{}));
}

// Refreshes on one thread while another corrects: every entry read is one whole entry of one
// file, and the reader sees the last file once the refreshes are done.
TEST(ToTCorrectionThreads, RefreshWhileTheDecodingThreadReads) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    // Builds a file in which each entry carries the version v in several fields. For v = 7 the
    // line for i reads "i 7 1007 0.5 1007 2007 0.5 1.0 7", so fields from two versions cannot
    // agree.
    auto file_of = [](unsigned v) {
        std::string s;
        for (unsigned i = 0; i < ToT_CorrectionTable::kEntries; ++i)
            s += std::to_string(i) + " " + std::to_string(v) + " " + std::to_string(v + 1000) + " 0.5 " +
                 std::to_string(v + 1000) + " " + std::to_string(v + 2000) + " 0.5 1.0 " + std::to_string(v) + "\n";
        return s;
    };
    // The first file must be there before the table is built; otherwise the latch would close and
    // no refresh would read anything.
    dir.write("cal_tot.cfg", file_of(0));
    ToT_CorrectionTable t("cal_tot.cfg");
    constexpr unsigned kLast = 40;

    std::atomic<bool> torn{false};
    std::thread reader([&] {
        // Bounds the loop, so that join() returns even if the last version never becomes visible.
        const auto deadline = std::chrono::steady_clock::now() + testwait::kHang;
        // The counter is not reset at 1024; the lookups rely on the index being taken modulo the
        // table size.
        for (unsigned i = 0;; ++i) {
            // A copy, so the comparisons below look at one reading of the entry and not at
            // several.
            const ToT_CorrectionTable::Entry e = t.entry(i);
            if (e.tot_low1 != static_cast<std::uint32_t>(e.offset) || e.tot_high2 != e.tot_low1 + 2000)
                torn = true;
            std::uint64_t out = 0;
            // The result is not checked; the call makes correct() run alongside the refreshes too.
            t.correct(i, 0, 1, out);
            if (e.offset == static_cast<std::int32_t>(kLast) || std::chrono::steady_clock::now() > deadline)
                return;
        }
    });
    for (unsigned v = 1; v <= kLast; ++v) {
        // Writing and refreshing happen on the same thread, so a refresh never meets a
        // half-written file.
        dir.write("cal_tot.cfg", file_of(v));
        t.refresh();
    }
    // The reader uses t and torn by reference, so it has to finish before they are judged and go
    // out of scope.
    reader.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(t.entry(0).offset, static_cast<std::int32_t>(kLast));
}
