// The configurable pipeline's read loop against a scripted reader pipe, and the unpacker
// chosen by device class.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "dp/chain/ConfigurableLoop.h"
#include "dp/DLD_dp_entry.h"
#include "dp/chain/FpgaStreamUnpacker.h"
#include "dp/chain/UnpackerCesys.h"
#include "support/capture.h"
#include "support/unpacker_rig.h"

namespace {

using dptest::AnyElement;

// Answers each read with the next scripted step: bytes (cut to the capacity asked for, the
// rest kept for the next read) or a result code; a mark step waits for take_mark. After the
// script it answers -10.
class ScriptedInput final : public IBytesProducer {
public:
    struct Step {
        std::vector<unsigned char> bytes;
        std::int64_t code = 0;  // used when bytes is empty
        bool mark = false;
        StreamMark as{StreamMark::kEnd};  // the mark of a mark step
    };
    std::deque<Step> steps;
    std::vector<std::size_t> capacities;  // capacity of every read
    int reads = 0;

    bool take_mark(StreamMark& m) override
    {
        if (steps.empty() || !steps.front().mark) return false;
        m = steps.front().as;
        steps.pop_front();
        return true;
    }
    size_t get_load() override { return 0; }
    int64_t read(unsigned char* dst, size_t len, uint32_t timeout_ms) override
    {
        EXPECT_EQ(timeout_ms, 2147483647u);
        ++reads;
        capacities.push_back(len);
        if (steps.empty()) return -10;
        Step& s = steps.front();
        if (s.bytes.empty()) {
            const auto c = s.code;
            steps.pop_front();
            return c;
        }
        const std::size_t n = std::min(len, s.bytes.size());
        std::memcpy(dst, s.bytes.data(), n);
        s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (s.bytes.empty()) steps.pop_front();
        return static_cast<std::int64_t>(n);
    }
};

std::vector<unsigned char> le32(std::initializer_list<unsigned> words)
{
    std::vector<unsigned char> b;
    for (unsigned w : words)
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>(w >> (8 * k)));
    return b;
}

std::vector<unsigned char> slice(const std::vector<unsigned char>& b, std::size_t from, std::size_t to)
{
    return {b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to)};
}

AnyElement word(unsigned w) { return dp::TdcDataElement{0, 0, w, 0}; }

TEST(ConfigurableLoop, WordsCutAcrossReadsAndEveryResultCode)
{
    dptest::UnpackerRig<unsigned int> rig;
    const auto b = le32({0xFFFFFFFCu, 0x01020304u, 0x05060708u, 0xFFFFFFFFu});
    ScriptedInput in;
    in.steps = {{slice(b, 0, 6)},  {{}, -17}, {slice(b, 6, 7)}, {{}, -1},
                {slice(b, 7, 13)}, {{}, -17}, {slice(b, 13, 16)}};
    dp::feed_unpacker(rig.unpacker, [&] { return &in; }, 64);
    EXPECT_EQ(rig.rec.elements, (std::vector<AnyElement>{dp::ControlSignExposureBegin{}, word(0x01020304),
                                                         word(0x05060708), dp::ControlSignExposureEnd{}}));
    // Every read asks for the free part of the buffer behind the carried bytes.
    EXPECT_EQ(in.capacities, (std::vector<std::size_t>{64, 62, 62, 61, 61, 63, 63, 64}));
}

TEST(ConfigurableLoop, FailedPipeEndsTheRun)
{
    dptest::UnpackerRig<unsigned int> rig;
    ScriptedInput in;
    in.steps = {{le32({0xFFFFFFFCu})}, {{}, -90}, {le32({7})}};
    dp::feed_unpacker(rig.unpacker, [&] { return &in; }, 64);
    EXPECT_EQ(rig.rec.elements, std::vector<AnyElement>{dp::ControlSignExposureBegin{}});
    EXPECT_EQ(in.reads, 2);
}

TEST(ConfigurableLoop, ClosedAtTheFirstReadAndNullInput)
{
    dptest::UnpackerRig<unsigned long long> rig;
    ScriptedInput in;
    dp::feed_unpacker(rig.unpacker, [&] { return &in; }, dp::kReadCapacity<unsigned long long>);
    EXPECT_EQ(in.capacities, std::vector<std::size_t>{0x80000});
    dp::feed_unpacker(rig.unpacker, [] { return nullptr; }, 16);
    EXPECT_TRUE(rig.rec.elements.empty());
}

// The bytes an unpacker drops undecoded at a mark are not consumed: a close there is before
// them, so that the board delivers them again. The 16-bit re-assembler of classes 1 and 3 holds
// halves where the word unpacker carries bytes; both must tell the same.
TEST(ConfigurableLoop, TheBytesDroppedAtAMarkAreTold)
{
    testcap::TempDir dir;
    testcap::ScopedCwd cwd(dir.path());
    const auto b = le32({0xFFFFFFFCu, 0x01020304u, 0xFFFFFFF2u, 1u, 0x1234FFFFu, 0xFFFFFFF0u});
    const struct {
        std::size_t cut;
        std::size_t dropped;
        const char* what;
    } rows[] = {
        {8, 0, "between two words"},
        {6, 2, "a data word cut short"},
        {18, 2, "a data word cut after its escape half"},
        {12, 4, "a sub-device sign whose number never came"},
        {13, 5, "a sub-device sign and a byte of its number"},
        {14, 6, "a sub-device sign and half its number"},
        {16, 0, "a sub-device sign and its number"},
    };
    for (int cls : {0, 1}) {
        for (const auto& r : rows) {
            SCOPED_TRACE("class " + std::to_string(cls) + ", " + r.what);
            dptest::ElementRecorder rec;
            auto signs = dp::build_control_sign_table(0, true, dptest::NoSignCaps{});
            dptest::WordAsTime<unsigned int> data;
            auto u = dp::create_unpacker<unsigned int>(cls, rec, signs, data, 3);
            ScriptedInput in;
            in.steps = {{slice(b, 0, r.cut)}, {{}, 0, true}, {slice(b, r.cut, b.size())}};
            std::vector<std::size_t> told;
            dp::feed_unpacker(*u, [&] { return &in; }, 64, [&](const StreamMark&) { told.push_back(u->cursor->dropped); });
            EXPECT_EQ(told, std::vector<std::size_t>{r.dropped});
        }
    }
}

// A gate that ignores the board's timer end: the measurement is not timed (its start began no
// exposure: the board found its recording to bring ends), and the stream's exposure has begun.
void ignore_timer_ends(dp::ExposureGate& g)
{
    StreamMark m;
    m.kind = StreamMark::kStart;
    m.measurement = 1;
    g.take(m, [] {}, [] {}, [](const dp::EomReport&) {});
    g.begin_sign(0);
}

// A mark the gate ignores cuts nothing: every unpacker keeps what it holds undecoded at it (a
// word cut short, a half word, a sub-device sign whose number is still to come) and its
// elements are those of the stream read without the mark.
TEST(ConfigurableLoop, ATimerEndTheGateIgnoresCutsNothing)
{
    testcap::TempDir dir;
    testcap::ScopedCwd cwd(dir.path());
    const auto b = le32({0xFFFFFFF2u, 1u, 0x1234FFFFu, 0x00050006u, 0xFFFFFFF0u});
    StreamMark timer{StreamMark::kEnd};
    timer.begins = true;
    timer.measurement = 1;
    for (int cls : {0, 1}) {
        const auto run = [&](std::size_t cut, bool marked) {
            dptest::ElementRecorder rec;
            auto signs = dp::build_control_sign_table(0, true, dptest::NoSignCaps{});
            dptest::WordAsTime<unsigned int> data;
            auto u = dp::create_unpacker<unsigned int>(cls, rec, signs, data, 3);
            dp::ExposureGate g(dp::ExposureGate::Opening::kAfterEnds, 3);
            ignore_timer_ends(g);
            u->gate = &g;
            u->cursor = &g.cursor;
            u->stat_block = &g.stat_block;
            ScriptedInput in;
            in.steps = {{slice(b, 0, cut)}};
            if (marked) in.steps.push_back({{}, 0, true, timer});
            in.steps.push_back({slice(b, cut, b.size())});
            dp::feed_unpacker(*u, [&] { return &in; }, 64, [&](const StreamMark& m) {
                g.take(m, [] {}, [] {}, [](const dp::EomReport&) {});
            });
            return rec.elements;
        };
        const auto through = run(4, false);
        ASSERT_FALSE(through.empty());
        for (const std::size_t cut : {4, 6, 10, 14}) {
            SCOPED_TRACE("class " + std::to_string(cls) + ", cut at byte " + std::to_string(cut));
            EXPECT_EQ(run(cut, true), through);
        }
    }
}

TEST(ConfigurableLoop, UnpackerByDeviceClass)
{
    testcap::TempDir dir;
    testcap::ScopedCwd cwd(dir.path());
    dptest::ElementRecorder rec;
    auto signs = dp::build_control_sign_table(0, false, dptest::NoSignCaps{});
    dptest::WordAsTime<unsigned int> d32;
    dptest::WordAsTime<unsigned long long> d64;

    for (int cls : {0, 2, 4}) {
        auto u = dp::create_unpacker<unsigned int>(cls, rec, signs, d32);
        EXPECT_NE(dynamic_cast<dp::Unpacker<unsigned int>*>(u.get()), nullptr);
        EXPECT_EQ((dynamic_cast<dp::UnpackerCesys<dp::Unpacker, unsigned int>*>(u.get())), nullptr);
        EXPECT_NE(dynamic_cast<dp::Unpacker<unsigned long long>*>(
                      dp::create_unpacker<unsigned long long>(cls, rec, signs, d64).get()),
                  nullptr);
    }
    struct stat st;
    EXPECT_NE(stat("cesys.txt", &st), 0);

    for (int cls : {1, 3}) {
        try {
            dp::create_unpacker<unsigned long long>(cls, rec, signs, d64);
            FAIL() << cls;
        } catch (const dp::InitError& e) {
            EXPECT_STREQ(e.what(), "dp::InitError cesys device cannot operate on 64 bit stream\n");
        }
        EXPECT_NE(stat("cesys.txt", &st), 0);
    }
    for (int cls : {1, 3}) {
        auto u = dp::create_unpacker<unsigned int>(cls, rec, signs, d32);
        EXPECT_NE((dynamic_cast<dp::UnpackerCesys<dp::Unpacker, unsigned int>*>(u.get())), nullptr);
        u.reset();
        EXPECT_EQ(dir.read("cesys.txt"), "started\nfinish\n");
        std::remove("cesys.txt");
    }
}

}  // namespace
