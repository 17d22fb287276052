// The words a sign takes whole in the configurable pipeline (a RAM block's 2,048 values, a pulse
// identifier, a FLIM mark's duration words) are taken whole wherever the sign stands: inside an
// exposure, between exposures while a measurement waits for a begin, and after a mark cut them,
// by the 32-bit and 64-bit word unpacker of device class 0 and by the 16-bit re-assembler of
// classes 1 and 3 alike. A user's program gets the same exposures from every class, read through
// or split into measurements one after the other, whatever the values look like.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/capi_device.h"
#include "support/capture.h"
#include "support/exposure_log.h"
#include "support/interrupt_cycles.h"
#include "support/sim_device.h"
#include "support/stream_gen.h"
#include "ztTDC.h"

namespace chain_following_words {

using capitest::Completions;
using capitest::Handle;
using testcap::TempDir;

constexpr std::uint32_t F0 = 0xFFFFFFF0u, F6 = 0xFFFFFFF6u, F8 = 0xFFFFFFF8u, FB = 0xFFFFFFFBu, FC = 0xFFFFFFFCu,
                        FD = 0xFFFFFFFDu;

using Exposures = std::vector<std::vector<std::uint64_t>>;

struct Board {
    int dev_class;
    const char* name;
};
// The configurable pipeline's word unpacker (class 0) and its 16-bit re-assembler (classes 1, 3).
const Board kBoards[] = {{0, "class 0"}, {1, "class 1"}, {3, "class 3"}};

struct Device {
    std::string det_type = "TDC";
    std::string tdc = "NewSigns=YES\n";
    bool flim_scanner = false;  // set up as a FLIM scanner measuring pixel durations
};

// The exposures of measurements of `counts` exposures each, one after the other, on a fresh device
// of `board` over `text` (dpType 1, a 64 KiB reader pipe). Each measurement must complete, as
// finished, within a bound only a hang exceeds.
Exposures measure(const Board& board, const Device& dev, const std::string& text, const std::vector<int>& counts) {
    TempDir dir;
    testcap::ScopedCwd cwd(dir.path());  // the re-assembler's trace goes there
    capitest::SimSetup setup;
    setup.det_type = dev.det_type;
    setup.dev_class = board.dev_class;
    setup.dp_type = 1;
    setup.tdc = dev.tdc;
    setup.reader_pipe_size = 65536;
    const std::string ini = capitest::write_sim_text(dir, setup, text);
    capitest::ExposureLog log;
    Completions done;
    {
        Handle h(zt_tdc_init_inifile(ini.c_str()));
        EXPECT_GE(h.dd, 0);
        if (h.dd < 0) return {};
        if (dev.flim_scanner) {
            EXPECT_EQ(zt_tdc_set_flim_scanner2(h.dd, 1, 8, 4, 0, 1, nullptr), 0);
        }
        EXPECT_GE(log.open(h.dd), 0);
        EXPECT_EQ(zt_tdc_set_complete_callback2(h.dd, &done, &Completions::cb), 0);
        for (std::size_t m = 0; m < counts.size(); ++m) {
            EXPECT_EQ(zt_tdc_set_iteration_number2(h.dd, counts[m]), 1);
            EXPECT_EQ(zt_tdc_start_measure2(h.dd, 3600000), 0);
            if (!done.wait_for(m + 1)) {
                ADD_FAILURE() << "measurement " << m << " never completed";
                zt_tdc_interrupt2(h.dd);
                break;
            }
            log.next_measurement();
        }
        EXPECT_EQ(h.release(), 0);
    }
    EXPECT_EQ(done.get(), std::vector<int>(counts.size(), ZT_COMPLETE_FINISHED));
    EXPECT_EQ(log.outside, 0);
    Exposures out;
    for (const auto& e : log.take()) out.push_back(e.events);
    return out;
}

std::uint32_t hit(std::uint32_t channel, std::uint32_t time) { return capitest::hit(channel, time); }

// A RAM block's 2,048 values, value j 0x00100000 + j but for the given ones.
std::vector<std::uint32_t> ram_values(const std::vector<std::pair<unsigned, std::uint32_t>>& odd = {}) {
    std::vector<std::uint32_t> v(2048);
    for (unsigned j = 0; j < v.size(); ++j) v[j] = 0x00100000u + j;
    for (const auto& [j, value] : odd) v[j] = value;
    return v;
}

// A RAM block between exposures, while a measurement waits for the next begin: its values (a
// begin and an end among them) are values, read through and split, on every class.
TEST(CapiChainFollowingWords, RamBlockBetweenExposuresIsValues) {
    std::vector<std::uint32_t> w = {FC, 1, hit(1, 2), F0, FD};
    for (std::uint32_t v : ram_values({{100, F0}, {200, FC}})) w.push_back(v);
    for (std::uint32_t v : {F0, FC, 3u, hit(1, 4), F0}) w.push_back(v);
    const std::string text = capitest::hex_words(w);
    const Exposures want = {{1, 2}, {3, 4}, {1, 2}, {3, 4}};
    for (const Board& b : kBoards) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(measure(b, {}, text, {4}), want) << "read through";
        EXPECT_EQ(measure(b, {}, text, {1, 1, 1, 1}), want) << "split";
    }
}

// The words after 0xFFFFFFF6 where the board sends pulse identifiers: a word it leaves unused and
// the identifier, whatever their form, between exposures as inside one.
TEST(CapiChainFollowingWords, PulseIdentifierBetweenExposuresIsTakenWhole) {
    const Device dev{"TDC", "NewSigns=YES\nPulseIdToStream=YES\n"};
    const std::vector<std::vector<std::uint32_t>> identifiers = {{0, FB, 0}, {0, FC, 0}, {FC, F0, FB}};
    for (const auto& id : identifiers) {
        std::vector<std::uint32_t> w = {FC, 1, F0, F6};
        w.insert(w.end(), id.begin(), id.end());
        for (std::uint32_t v : {FC, hit(1, 2), F0}) w.push_back(v);
        // And inside an exposure.
        for (std::uint32_t v : {FC, 5u, F6}) w.push_back(v);
        w.insert(w.end(), id.begin(), id.end());
        for (std::uint32_t v : {6u, F0}) w.push_back(v);
        const std::string text = capitest::hex_words(w);
        const Exposures want = {{1}, {2}, {5, 6}, {1}, {2}, {5, 6}};
        for (const Board& b : kBoards) {
            SCOPED_TRACE(std::string(b.name) + ", identifier words " + std::to_string(id[0]) + " " +
                         std::to_string(id[1]) + " " + std::to_string(id[2]));
            EXPECT_EQ(measure(b, dev, text, {6}), want) << "read through";
            EXPECT_EQ(measure(b, dev, text, {2, 1, 3}), want) << "split";
        }
    }
}

// A FLIM scanner measuring pixel durations: the duration word after a pixel mark between
// exposures (here of a statistics block's form) is taken whole; the measurements complete and
// the next ones get their exposures.
TEST(CapiChainFollowingWords, FlimDurationBetweenExposuresIsTakenWhole) {
    const Device dev{"FLIM", "NewSigns=YES\n[FLIM]\nPixelTriggerMode=2\n", true};
    const std::string text = capitest::hex_words({FC, 1, F8, 0x111, hit(1, 3), F0, F8, FB, FC, hit(1, 2), F0});
    const Exposures reference = measure(kBoards[0], dev, text, {4, 2});
    ASSERT_EQ(reference.size(), 6u);
    for (std::size_t k = 0; k < reference.size(); ++k) EXPECT_EQ(reference[k].size(), k % 2 == 0 ? 2u : 1u) << k;
    EXPECT_EQ(reference[0], reference[2]);
    EXPECT_EQ(reference[1], reference[3]);
    for (const Board& b : kBoards) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(measure(b, dev, text, {4, 2}), reference);
        EXPECT_EQ(measure(b, dev, text, {1, 1, 1, 1, 2}), reference) << "split";
    }
}

// Without pulse identifiers the words after 0xFFFFFFF6 are signs: statistics blocks begun right
// after it swallow begins and ends, the file's last one running over the wrap and ending where a
// block's begin follows (the end it lacks comes before that begin, and the re-assembler, idle
// then, reads the block as a block). Every class reads the file as class 0 does, read through and
// split.
TEST(CapiChainFollowingWords, WordsAfterF6WithoutIdentifiersAreSigns) {
    // Six exposures of 128 words: a begin, hits, then F6 F0 FC FB (the block's 64 values take the
    // next exposures' begins and ends), two hits and an end; the file ends with F6 F0 FC FB.
    const std::vector<std::vector<std::uint32_t>> hit_counts = {{10, 14, 12, 13, 15, 12}, {12, 12, 12, 12, 14, 14},
                                                                {15, 11, 13, 10, 14, 13}};
    for (const auto& counts : hit_counts) {
        std::vector<std::uint32_t> w;
        for (std::uint32_t e = 0; e < counts.size(); ++e) {
            w.push_back(FC);
            for (std::uint32_t k = 0; k < counts[e]; ++k) w.push_back(hit(0, 0x100 * (e + 1) + k));
            for (std::uint32_t v : {F6, F0, FC, FB}) w.push_back(v);
            for (std::uint32_t k = 0; k < 2; ++k) w.push_back(hit(1, 0x100 * (e + 1) + 0x80 + k));
            w.push_back(F0);
        }
        for (std::uint32_t v : {F6, F0, FC, FB}) w.push_back(v);
        ASSERT_EQ(w.size(), 128u);
        const std::string text = capitest::hex_words(w);
        SCOPED_TRACE("hits " + std::to_string(counts[0]) + ", " + std::to_string(counts[1]) + "...");
        const Exposures through = measure(kBoards[0], {}, text, {12});
        ASSERT_EQ(through.size(), 12u);
        EXPECT_EQ(measure(kBoards[0], {}, text, {4, 4, 4}), through) << "class 0 split";
        for (const Board& b : {kBoards[1], kBoards[2]}) {
            SCOPED_TRACE(b.name);
            EXPECT_EQ(measure(b, {}, text, {12}), through) << "read through";
            EXPECT_EQ(measure(b, {}, text, {4, 4, 4}), through) << "split";
        }
    }
}

// ---- A RAM block cut by an interrupt ----

struct Cut {
    const char* name;
    int dev_class;
    unsigned bits;
};

// Exposures of 1 to 20 hits, each followed by a RAM block whose values hold begins and ends:
// measurements interrupted a few milliseconds after their start (the board stops inside a RAM
// block nearly always, its values making up nearly all words), then measurements of 1 to 4. The
// rest of a block cut by the interrupt is values after it: every exposure the user gets is one of
// the file's (the interrupted measurement's last one perhaps cut), none made of RAM values.
class CapiChainRamCutThreads : public ::testing::TestWithParam<Cut> {};

TEST_P(CapiChainRamCutThreads, RestOfACutRamBlockIsValues) {
    const Cut& c = GetParam();
    streamgen::StreamBuilder s(c.bits, true);
    std::mt19937 random(82);
    std::vector<std::uint32_t> values = ram_values();
    // Begins, ends and a hit's form among the values (in 64-bit words whole signs): a begin
    // follows wherever the block is cut but in its last few values.
    for (unsigned j : {100u, 700u, 1300u, 1900u, 2040u}) {
        values[j] = FC;
        values[j + 1] = 0xFFFFFFFFu;
        if (j > 1300) continue;
        values[j + 400] = F0;
        values[j + 401] = 0xFFFFFFFFu;
        values[j + 200] = hit(0, 7);
    }
    constexpr unsigned kExposures = 8;
    for (std::uint32_t e = 0; e < kExposures; ++e) {
        s.begin();
        const unsigned n = 1 + static_cast<unsigned>(random() % 20);
        for (std::uint32_t k = 0; k < n; ++k) s.data(hit(0, 0x100 + 32 * e + k));
        s.ram(values);
        s.end();
    }
    TempDir dir;
    testcap::ScopedCwd cwd(dir.path());
    capitest::SimSetup setup;
    setup.dev_class = c.dev_class;
    setup.dp_type = 1;
    setup.tdc = c.bits == 64 ? "TimeTag=1\nNewSigns=YES\n" : "NewSigns=YES\n";
    setup.reader_pipe_size = 65536;
    const std::string ini = capitest::write_sim_text(dir, setup, s.hex_text());

    capitest::ExposureLog file;
    ASSERT_NO_FATAL_FAILURE(capitest::read_through(ini, kExposures, file));
    const auto reference = file.take();
    ASSERT_EQ(reference.size(), kExposures);
    std::set<std::vector<std::uint64_t>> whole;
    for (const auto& e : reference) {
        ASSERT_FALSE(e.events.empty());
        ASSERT_LE(e.events.size(), 20u) << "RAM values read as hits";
        whole.insert(e.events);
    }

    capitest::HeldExposures seen;
    std::set<int> interrupted;
    ASSERT_NO_FATAL_FAILURE(
        capitest::interrupt_cycles(ini, 6, capitest::CycleTimes{3, 4000}, random, seen, interrupted));
    const auto got = seen.take();
    ASSERT_FALSE(got.empty());
    for (std::size_t k = 0; k < got.size(); ++k) {
        const auto& e = got[k];
        SCOPED_TRACE("exposure " + std::to_string(k) + " of measurement " + std::to_string(e.measurement));
        if (!interrupted.count(e.measurement)) {
            EXPECT_TRUE(whole.count(e.events)) << e.events.size() << " events: not one of the file's exposures";
            continue;
        }
        // The interrupted measurement's exposures: the file's, the last perhaps cut short.
        bool prefix = false;
        for (const auto& f : whole)
            prefix = prefix || (e.events.size() <= f.size() && std::equal(e.events.begin(), e.events.end(), f.begin()));
        EXPECT_TRUE(prefix) << e.events.size() << " events: no part of the file's exposures";
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, CapiChainRamCutThreads,
                         ::testing::Values(Cut{"class0_32", 0, 32}, Cut{"class0_64", 0, 64},
                                           Cut{"class1_32", 1, 32}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace chain_following_words
