// The stream generator tool writes files the built-in loop decodes into whole exposures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "dp/loop/loop_fixture.h"
#include "dp/loop/words_fixture.h"

using namespace dptest;

namespace {

// Runs the tool through the shell and returns what it prints, so `args` may hold redirections such
// as 2>&1. popen's "r" mode pipes stdout alone, so error messages reach the result just when a
// caller merges stderr in. The exit status is dropped: a tool that cannot start gives an empty
// string or the shell's message, and callers therefore check the text.
std::string run_tool(const std::string& args) {
    const std::string cmd = std::string(ZT_BINARY_DIR) + "/tools/zt_streamgen " + args;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(DecodeStreamGen, ToolOutputDecodesIntoItsExposures) {
    struct Case {
        unsigned bits;
        bool new_signs;
        unsigned subdevices;
    };
    const Case cases[] = {{32, false, 1}, {32, true, 3}, {64, true, 1}};
    for (const auto& c : cases) {
        std::string args = "--bits " + std::to_string(c.bits) + " --exposures 4 --ms 3 --per-ms 7 --stats --filler 2" +
                           " --subdevices " + std::to_string(c.subdevices) + (c.new_signs ? " --new-signs" : "");
        const std::string text = run_tool(args);
        ASSERT_FALSE(text.empty()) << args;
        // The builder takes the same width and sign style as the tool's options; both sides have
        // to agree, or the signs in the text would not be those the rig is set up to read.
        streamgen::StreamBuilder s(c.bits, c.new_signs);
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            // One word is bits / 4 hex digits: 8 for 32 bits, 16 for 64. Checking this first also
            // turns an empty line into a test failure instead of an exception from std::stoull.
            ASSERT_EQ(line.size(), c.bits / 4) << line;
            s.word(std::stoull(line, nullptr, 16));
        }
        DLDCommonData common;
        LoopRig rig(common, c.bits, c.new_signs);
        // One bit per sub-device: 3 sub-devices give (1 << 3) - 1 = 7.
        rig.settings.subdevice_mask = (1u << c.subdevices) - 1;
        rig.run(s, {4096});
        EXPECT_EQ(rig.eom.count.load(), 4) << args;
        // The --ms and --per-ms counts hold per sub-device, so the case with three expects 4 * 3 *
        // 7 * 3 = 252 data words and the others 84. Statistics and filler words must not be
        // counted among them.
        EXPECT_EQ(rig.data_words().size(), 4u * 3 * 7 * c.subdevices) << args;
        EXPECT_EQ(rig.out.statistics.size(), 4u) << args;
    }
    EXPECT_NE(run_tool("--bits 48 2>&1").find("--bits must be 32 or 64"), std::string::npos);
}

}  // namespace

namespace {

// Every event mode of the tool decodes into as many events as it wrote, through the real
// data-word stage with the layout the tool used.
TEST(DecodeStreamGen, EventModesDecodeIntoTheirEvents) {
    struct Case {
        std::string mode;
        unsigned bits;
        std::int32_t device_type;
        bool dld;  // events are DLD events (else TDC events)
    };
    const Case cases[] = {
        {"tdc", 32, DEVTYPE_TDC, false},    {"tdc", 64, DEVTYPE_TDC, false},  {"1ddld", 32, DEVTYPE_1DDLD, true},
        {"2ddld", 32, DEVTYPE_2DDLD, true}, {"4qdld", 32, DEVTYPE_4QDLD, true}, {"dif", 32, DEVTYPE_2DDLD, true},
        {"dif", 64, DEVTYPE_8SDLD, true},
    };
    for (const auto& c : cases) {
        const std::string args = "--mode " + c.mode + " --bits " + std::to_string(c.bits) +
                                 " --exposures 2 --ms 3 --per-ms 20 --new-signs --seed 5";
        SCOPED_TRACE(args);
        const std::string text = run_tool(args);
        ASSERT_FALSE(text.empty());
        streamgen::StreamBuilder s(c.bits, true);
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) s.word(std::stoull(line, nullptr, 16));
        DLDCommonData common;
        dptest::WordsRig rig(common);
        streamgen::Layout l;
        l.bits = c.bits;
        // These fields repeat by hand the layout the tool uses in each mode, as {first bit,
        // length}. In tdc mode the time takes bits 0-26 and the channel bits 27-31; 64-bit words
        // add a tag in the upper half.
        if (c.mode == "tdc") {
            l.channel = {27, 5};
            l.time = {0, 27};
            if (c.bits == 64) l.tag = {32, 32};
        } else if (c.mode == "dif") {
            l.dif1 = {0, 12};
            l.dif2 = {12, 12};
            // The sum follows the two 12-bit differences at bit 24. In a 32-bit word 7 bits reach
            // up to bit 30 and leave bit 31 free; a 64-bit word has room for 32.
            l.sum = c.bits == 64 ? streamgen::Field{24, 32} : streamgen::Field{24, 7};
        } else {
            l.time = {0, 18};
            l.start_counter = {18, 8};
            l.channel = {26, 5};
        }
        rig.use_layout(l);
        rig.dev.device_type = c.device_type;
        rig.dld_defaults();
        // The sum's length is taken from the layout, so that the processor's modulus fits the
        // field the words carry.
        rig.dld.formatFieldLength = {12, 12, static_cast<std::int64_t>(l.sum.length)};
        rig.run(s, {4096});
        EXPECT_EQ(rig.eom.count.load(), 2);
        EXPECT_EQ(c.dld ? rig.out.dld_events.size() : rig.out.tdc_events.size(), 2u * 3 * 20);
    }
    EXPECT_NE(run_tool("--mode bogus 2>&1").find("unknown mode"), std::string::npos);
    EXPECT_NE(run_tool("--mode dif --layout dif1=0:x 2>&1").find("malformed layout"), std::string::npos);
}

// The lifetime distribution, decoded as a TDC decodes it: before the delay channel 0 holds only
// the flat background the other channels show, after it its counts fall by e per lifetime.
TEST(DecodeStreamGen, DecayTimesFallByEPerLifetimeAfterTheDelay) {
    // The same numbers stand in the tool's options below; change both together.
    const std::uint64_t delay = 30000, lifetime = 10000;
    const std::string text = run_tool("--mode tdc --times decay --delay 30000 --lifetime 10000 --background 25"
                                      " --ms 50 --per-ms 200 --new-signs --seed 9");
    ASSERT_FALSE(text.empty());
    streamgen::StreamBuilder s(32, true);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) s.word(std::stoull(line, nullptr, 16));
    DLDCommonData common;
    WordsRig rig(common);  // the tool's tdc layout, ch=27:5,time=0:27
    rig.run(s, {4096});
    ASSERT_EQ(rig.out.tdc_events.size(), 10000u);

    // Background: 2500 hits spread over 16 channels and times 0-149999.
    const double background_per_tick_and_channel = 2500.0 / 16 / 150000;
    double other_channels = 0, early = 0;
    // Channel 0's hits after the delay, in three bins of one lifetime each: 30000-39999,
    // 40000-49999 and 50000-59999. Later hits are left out of the count.
    double lifetimes[3] = {0, 0, 0};
    for (const auto& e : rig.out.tdc_events) {
        ASSERT_LT(e.time, 150000u);
        if (e.channel != 0) {
            ASSERT_LT(e.channel, 16u);
            ++other_channels;
        } else if (e.time < delay) {
            ++early;
        } else if (e.time < delay + 3 * lifetime) {
            // Unsigned integer division picks the bin: time 45000 gives 15000 / 10000 = 1. The
            // branches above have ruled out times before the delay and past the third bin.
            ++lifetimes[(e.time - delay) / lifetime];
        }
    }
    // The 25 % background is 2500 of 10000 hits, and 15 of the 16 channels hold nothing else:
    // about 2344 hits.
    EXPECT_NEAR(other_channels, 2500.0 * 15 / 16, 150);
    const double early_background = background_per_tick_and_channel * static_cast<double>(delay);  // 31
    EXPECT_NEAR(early, early_background, 15);
    // The flat background lies under the decay too, about 10 hits per bin. It is taken off before
    // the ratio, which it would otherwise pull below e.
    const double per_lifetime = background_per_tick_and_channel * static_cast<double>(lifetime);
    for (int k = 0; k < 2; ++k)
        EXPECT_NEAR((lifetimes[k] - per_lifetime) / (lifetimes[k + 1] - per_lifetime), std::exp(1.0), 0.4)
            << "lifetime " << k << ": " << lifetimes[k] << " then " << lifetimes[k + 1];

    // Choosing the uniform spread by name changes nothing, and the decay's options are checked.
    EXPECT_EQ(run_tool("--mode tdc --seed 4"), run_tool("--mode tdc --times uniform --seed 4"));
    // Each pair is a set of options and a part of the message expected for it. The delay, lifetime
    // and background checks share one message, so the last three rows look for the same text.
    const std::pair<const char*, const char*> refused[] = {
        {"--mode 1ddld --times decay", "needs --mode tdc"},
        {"--mode tdc --times lorentz", "unknown times"},
        {"--mode tdc --times decay --delay 150000", "--delay must be below 150000"},
        {"--mode tdc --times decay --lifetime 0", "--delay must be below 150000"},
        {"--mode tdc --times decay --background 101", "--delay must be below 150000"},
    };
    for (const auto& [args, message] : refused)
        EXPECT_NE(run_tool(std::string(args) + " 2>&1").find(message), std::string::npos) << args;
}

}  // namespace

#include "small_loop_fixture.h"

namespace {

// Bytes of a tool text: each line one word of `bits`, little-endian.
std::vector<unsigned char> text_bytes(const std::string& text, unsigned bits) {
    // The sign argument stays at its default, in line with the tool calls below, which do not pass
    // --new-signs.
    streamgen::StreamBuilder s(bits);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) s.word(std::stoull(line, nullptr, 16));
    return s.bytes();
}

TEST(DecodeStreamGen, CameraAndCounterModesDecodeInTheirLoops) {
    for (unsigned bits : {32u, 64u}) {
        SCOPED_TRACE(bits);
        const std::string b = " --bits " + std::to_string(bits);
        SmallRig cam;
        cam.settings.stream_bits = bits;
        // Must equal the tool's --frames: 3 exposures of 2 frames give the 6 frames checked below,
        // and frames[5] is frame 1 of the last exposure.
        cam.camera.frames = 2;
        cam.run_camera(text_bytes(run_tool("--mode camera --width 8 --height 4 --frames 2 --exposures 3 --stats" + b),
                                  bits),
                       {100});
        EXPECT_EQ(cam.eom.count, 3);
        ASSERT_EQ(cam.out.frames.size(), 6u);
        // pixel (r, c) of frame f is (7r + c + f) % 200
        EXPECT_EQ(cam.out.frames[5].data()[3 * 8 + 5], (7 * 3 + 5 + 1) % 200);
        EXPECT_NE(cam.out.frames[5].header()->flags & udps::CamFrameEvent::flag_last, 0);

        SmallRig counter;
        counter.settings.stream_bits = bits;
        counter.settings.eom_sign = 0xFFFFFFF0u;
        counter.run_counter(text_bytes(run_tool("--mode counter --ms 2 --per-ms 5 --exposures 2" + b), bits), 0);
        EXPECT_EQ(counter.eom.count, 2);
        ASSERT_EQ(counter.out.statistics.size(), 2u);
        // word k holds (k % 4) counts in bin 0 and one in bin 1
        EXPECT_EQ(counter.out.statistics[1].counters[0], 10u + (2 + 3 + 0 + 1 + 2 + 3 + 0 + 1 + 2 + 3));
    }
    EXPECT_NE(run_tool("--mode scope 2>&1").find("unknown mode"), std::string::npos);
}

}  // namespace
