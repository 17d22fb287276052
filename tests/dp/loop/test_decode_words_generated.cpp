// Generated streams of every detector type through the built-in loop with its data-word stage:
// a recording output receives exactly the generated events, and real histogram, image and cube
// pipes on the registry count exactly those events.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "dp/loop/words_fixture.h"

using namespace dptest;
using streamgen::StreamBuilder;

namespace {

// What the generator expects of one event (TDC events: x and y 0, DLD events: tag not kept).
struct Event {
    std::uint32_t sub = 0, channel = 0;
    std::int32_t x = 0, y = 0;
    std::uint64_t tag = 0, time = 0;
    // Every field takes part in the comparison, so a value one output does not carry must be 0 on
    // both sides; generate and recorded both fill such fields with 0.
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Event& e) {
    return o << "{sub " << e.sub << ", ch " << e.channel << ", x " << e.x << ", y " << e.y << ", tag " << e.tag
             << ", t " << e.time << "}";
}

// Selects both the settings that configure applies and the kind of word generate writes: single
// hits, two or four times per event, four times with a random quadrant, or ready-made x, y and
// sum.
enum class Words { Hits, Pairs, Quads, Quads4Q, Difs };

// Rows of the table are filled by position, so a new member belongs at the end with a default, or
// the existing rows shift.
struct Case {
    const char* name;
    streamgen::Layout layout;
    std::int32_t type;
    Words words;
    std::int32_t depth = 0;       // multi-hit filter depth (0: off)
    unsigned subdevices = 1;
    std::int32_t device_class = 0;
};

const Case kCases[] = {
    {"TDC 32-bit", layouts::tdc32(), DEVTYPE_TDC, Words::Hits},
    {"TDC 32-bit, 3 sub-devices", layouts::tdc32(), DEVTYPE_TDC, Words::Hits, 0, 3},
    {"TDC 64-bit without tag", [] { auto l = layouts::tdc32(); l.bits = 64; return l; }(), DEVTYPE_TDC, Words::Hits},
    {"TDC 64-bit with tag, 2 sub-devices", layouts::tdc64_tag(), DEVTYPE_TDC, Words::Hits, 0, 2},
    {"1DDLD pairs", layouts::raw_sc(), DEVTYPE_1DDLD, Words::Pairs},
    {"2DDLD raw", layouts::raw_sc(), DEVTYPE_2DDLD, Words::Quads},
    {"2DDLD raw, multihit 2", layouts::raw_sc(), DEVTYPE_2DDLD, Words::Quads, 2},
    {"2DDLD raw 64-bit, multihit 5, 2 sub-devices", layouts::raw64(), DEVTYPE_2DDLD, Words::Quads, 5, 2},
    {"2DDLD dif 32-bit", layouts::dif32(), DEVTYPE_2DDLD, Words::Difs, 0, 1, 1},
    {"2DDLD dif 64-bit", layouts::dif64(), DEVTYPE_2DDLD, Words::Difs},
    {"4QDLD raw", layouts::raw_sc(), DEVTYPE_4QDLD, Words::Quads4Q},
    {"8SDLD raw", layouts::raw_sc(), DEVTYPE_8SDLD, Words::Quads},
    {"8SDLD raw 64-bit, multihit 2", layouts::raw64(), DEVTYPE_8SDLD, Words::Quads, 2},
    {"8SDLD dif 64-bit", layouts::dif64(), DEVTYPE_8SDLD, Words::Difs},
};

bool is_tdc(const Case& c) { return c.words == Words::Hits; }

// The device settings every rig of a case gets, whatever its output.
template <class Rig>
void configure(Rig& rig, const Case& c) {
    rig.dev.device_type = c.type;
    rig.dev.device_class = c.device_class;
    rig.dev_settings.multihit_depth = c.depth;
    // One low bit for each sub-device, matching generate, which numbers them from 0: three
    // sub-devices give (1 << 3) - 1 = 7.
    rig.settings.subdevice_mask = (1u << c.subdevices) - 1;
    switch (c.words) {
    case Words::Quads:
    case Words::Quads4Q:
        rig.dld_defaults();
        // These three values reappear as plain numbers in generate: the offset counts once per hit
        // (4 * 10 = 40 off the sum), shift_x adds 100 to x, and bin.y is an exponent, so 1 halves
        // y. Change both places together.
        rig.dld.iTimeOffset = 10;
        rig.dld.shift_x = 100;
        rig.dld.bin.y = 1;
        break;
    case Words::Difs:
        rig.dld.formatFieldLength = {12, 12, static_cast<std::int64_t>(c.layout.sum.length)};
        // With these, generate expects x + 40 + 8 and y + 20 + 3, written there as literals.
        rig.dld.shift_x = 8;
        rig.dld.offset_x = 40;
        rig.dld.shift_y = 3;
        rig.dld.offset_y = 20;
        break;
    default: break;
    }
}

// Writes one exposure of generated words into `s` and returns the events they must give.
std::vector<Event> generate(const Case& c, StreamBuilder& s, unsigned seed) {
    const streamgen::Layout& l = c.layout;
    std::mt19937 rnd(seed);
    std::vector<Event> want;
    // Every sub-device is opened before the first hit, since the loop picks one at random each
    // time; the matching end calls follow the loop.
    for (unsigned d = 0; d < c.subdevices; ++d) s.subdevice_in_sign(d).begin();
    std::uint64_t base = 3000;
    for (int k = 0; k < 2000; ++k) {
        const unsigned d = rnd() % c.subdevices;
        s.subdevice_in_sign(d);
        // Written at k = 299, 599 and so on up to 1799, six times in all. These marks add nothing
        // to the expected events, so the decoder must pass over them without losing or inventing
        // one.
        if (k % 300 == 299) s.millis();
        switch (c.words) {
        case Words::Hits: {
            const std::uint32_t ch = rnd() % 32;
            const std::uint64_t t = rnd() % 150000;
            // A layout without a tag field cannot carry one, so 0 is expected there.
            const std::uint64_t tag = l.tag.length ? rnd() % 0xF0000000u : 0;
            s.hit(l, ch, t, tag);
            want.push_back({d, ch, 0, 0, tag, t});
            break;
        }
        case Words::Pairs: {
            const std::uint32_t line = rnd() % 16;
            const std::uint64_t even = 20000 + rnd() % 100000;
            // The difference runs from -4000 to 3999, which keeps x = dif + 4096 between 96 and
            // 8095, and the odd time at 16000 or more.
            const std::int64_t dif = static_cast<std::int64_t>(rnd() % 8000) - 4000;
            const auto odd = static_cast<std::uint64_t>(static_cast<std::int64_t>(even) + dif);
            s.pair(l, line, odd, even, static_cast<std::uint64_t>(k % 256));
            // Positions from the lower edges of the first aperture.
            want.push_back({d, 0, static_cast<std::int32_t>(dif + 4096), static_cast<std::int32_t>(line + 4096), 0,
                            odd + even});
            break;
        }
        case Words::Quads:
        case Words::Quads4Q: {
            // The four times are solved backwards from the wanted position. sd is the X pair's sum
            // less the Y pair's, so y2 = (2b + dx - sd - dy) / 2. With b 3000, dx 5, dy 2 and sd 0
            // the numerator is 6003, so sd becomes 1 and y2 3001. The hits are 3005, 3000, 3003
            // and 3001, giving x 4201, y 2049 and time 12009 - 40 = 11969.
            const std::int64_t dx = static_cast<std::int64_t>(rnd() % 4000) - 2000;
            const std::int64_t dy = static_cast<std::int64_t>(rnd() % 4000) - 2000;
            std::int64_t sd = static_cast<std::int64_t>(rnd() % 200) - 100;  // inside the sum window
            const auto b = static_cast<std::int64_t>(base);
            // An odd numerator would lose a half in the division and move the sum off the expected
            // one; raising sd by one makes it even and leaves sd at 100 at most.
            if ((2 * b + dx - sd - dy) % 2 != 0) ++sd;
            const std::int64_t y2 = (2 * b + dx - sd - dy) / 2;
            const std::uint64_t q[4] = {static_cast<std::uint64_t>(b + dx), base, static_cast<std::uint64_t>(y2 + dy),
                                        static_cast<std::uint64_t>(y2)};
            // The quadrant picks a block of four channels, for example 8 to 11 for quadrant 2, and
            // is expected back as the event's channel.
            const std::uint32_t quadrant = c.words == Words::Quads4Q ? rnd() % 4 : 0;
            const std::uint32_t ch[4] = {4 * quadrant, 4 * quadrant + 1, 4 * quadrant + 2, 4 * quadrant + 3};
            s.quad(l, ch, q, static_cast<std::uint64_t>(k % 200));
            // x: aperture offset and shift; y: aperture offset, binned by 2; time: the sum less
            // four time offsets.
            want.push_back({d, quadrant, static_cast<std::int32_t>(dx + 4096 + 100),
                            static_cast<std::int32_t>((dy + 4096) >> 1), 0, q[0] + q[1] + q[2] + q[3] - 40});
            // All hits of a quad lie within about 2050 of base, so steps of 10000 keep successive
            // quads apart. The base climbs to 203000 and then falls back to 3000.
            base = base > 200000 ? 3000 : base + 10000;
            break;
        }
        case Words::Difs: {
            const std::uint64_t x = rnd() % 4096, y = rnd() % 4096;
            const std::uint64_t sum = rnd() % (l.bits == 64 ? (1u << 20) : 128u);
            s.dif(l, x, y, sum, l.tag.length ? rnd() % 256 : 0);
            // An eight-segment event with an odd time is placed without the detector shift.
            const bool boosted = c.type == DEVTYPE_8SDLD && (sum & 1);
            // For x 100 and y 100, sum 6 gives 148 and 123, while sum 7 on an eight-segment
            // detector gives 140 and 120.
            want.push_back({d, 0, static_cast<std::int32_t>(x + 40 + (boosted ? 0 : 8)),
                            static_cast<std::int32_t>(y + 20 + (boosted ? 0 : 3)), 0, sum});
            break;
        }
        }
    }
    for (unsigned d = 0; d < c.subdevices; ++d) s.subdevice_in_sign(d).end();
    return want;
}

// Brings both kinds of recorded event into the form generate uses, in the order they arrived.
std::vector<Event> recorded(const RecordingOutput& out, bool tdc) {
    std::vector<Event> r;
    if (tdc) {
        for (const auto& e : out.tdc_events) r.push_back({e.subdevice, e.channel, 0, 0, e.time_tag, e.time});
    } else {
        for (const auto& e : out.dld_events) r.push_back({e.subdevice, e.channel, e.x, e.y, 0, e.time});
    }
    return r;
}

// T must match the pipe's bitsize and n its full bin count, because the buffer carries no length
// here. A null buffer gives an empty vector, so the caller's comparison fails instead of reading
// through it.
template <class T>
std::vector<T> pull(BufferPipeList& reg, int pipe, std::size_t n) {
    void* buf = nullptr;
    EXPECT_GE(reg.Pull(PipeDesc(pipe), &buf, 0), 0) << "pipe " << pipe;
    if (!buf) return {};
    const auto* p = static_cast<const T*>(buf);
    return std::vector<T>(p, p + n);
}

// The smallest power of two that folds every time onto fewer than `bins` bins.
std::uint64_t time_binning(const std::vector<Event>& ev, std::uint64_t bins) {
    std::uint64_t max = 0;
    for (const auto& e : ev) max = std::max(max, e.time);
    // For a largest time of 127 and 12 bins, 8 still gives 15 and 16 gives 7, so the result is 16.
    // No events give 1. bins must be at least 1, since a quotient of 0 would still satisfy the
    // loop condition.
    std::uint64_t b = 1;
    while (max / b >= bins) b <<= 1;
    return b;
}

TEST(DecodeWordsGenerated, EveryDeviceTypeDeliversExactlyItsGeneratedEvents) {
    // Both tests start at 1 and raise the seed once per case, so a given row sees the same stream
    // in each.
    unsigned seed = 1;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StreamBuilder s(c.layout.bits, true);
        const std::vector<Event> want = generate(c, s, seed++);

        DLDCommonData common;
        WordsRig rig(common, c.layout);
        configure(rig, c);
        rig.run(s, {4096});
        const std::vector<Event> got = recorded(rig.out, is_tdc(c));
        // The sizes must agree before the loop indexes both vectors; a mismatch ends the test
        // here.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) ASSERT_EQ(got[k], want[k]) << "event " << k;
        if (!is_tdc(c) && c.words != Words::Pairs && c.words != Words::Difs) {
            // The raw hits also come out as TDC events, one per hit.
            EXPECT_EQ(rig.out.tdc_events.size(), 4 * want.size());
        }
        // One end is expected per run, even where several sub-devices each wrote their own.
        EXPECT_EQ(rig.eom.count.load(), 1);
    }
}

TEST(DecodeWordsGenerated, EveryDeviceTypeFillsRealPipesExactly) {
    unsigned seed = 1;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StreamBuilder s(c.layout.bits, true);
        const std::vector<Event> want = generate(c, s, seed++);

        DLDCommonData common;
        RegistryRig rig(common, c.layout);
        configure(rig, c);
        if (is_tdc(c)) {
            // Every channel, and channel 3 alone from bin 100 on; some times lie beyond both.
            zt_pipe_tdc_histo_params_t all{};
            all.bitsize = BS32;
            all.channel = 0xFFFFFFFFu;
            all.binning = 128;
            all.size = 1024;
            zt_pipe_tdc_histo_params_t ch3 = all;
            ch3.channel = 3;
            ch3.offset = 100;
            ch3.size = 512;
            // The returned number is the pipe's index, which pull uses below to fetch its counts.
            ASSERT_EQ(rig.out.Add(TDC_HISTO, &all), 0);
            ASSERT_EQ(rig.out.Add(TDC_HISTO, &ch3), 1);
            rig.run(s, {65536});

            std::vector<std::uint32_t> h_all(1024), h3(512);
            for (const Event& e : want) {
                // The divisor repeats all.binning. A channel 3 hit at time 13000 falls in bin 101,
                // so it counts in h_all[101] and h3[1].
                const std::uint64_t b = e.time / 128;
                if (b < 1024) ++h_all[b];
                if (e.channel == 3 && b >= 100 && b - 100 < 512) ++h3[b - 100];
            }
            EXPECT_EQ(pull<std::uint32_t>(rig.out, 0, h_all.size()), h_all);
            EXPECT_EQ(pull<std::uint32_t>(rig.out, 1, h3.size()), h3);
            continue;
        }

        // An xy image of every channel, and a cube of one channel with a region that starts at
        // x 2048 (some events lie left of it).
        zt_pipe_dld_image_xy_params_t xy{};
        xy.bitsize = BS32;
        xy.channel = -1;
        // A time bin of 2^40 is wider than any generated time, so every event falls into the
        // single time bin of the region.
        xy.binning = {64, 64, std::uint64_t{1} << 40};
        xy.roi.size = {128, 128, 1};
        // With four quadrants only about 500 of the 2000 events carry this channel, still well
        // above the 250 that the check on in_cube asks for.
        const std::uint32_t cube_channel = c.words == Words::Quads4Q ? 2 : 0;
        zt_pipe_dld_image_3d_params_t cube{};
        cube.bitsize = BS16;
        cube.channel = static_cast<std::int32_t>(cube_channel);
        // Aiming below 12 bins keeps every time inside the 16 the region has, so only channel and
        // position decide what is counted.
        cube.binning = {256, 256, time_binning(want, 12)};
        cube.roi.offset = {8, 0, 0};
        cube.roi.size = {24, 32, 16};
        ASSERT_EQ(rig.out.Add(DLD_IMAGE_XY, &xy), 0);
        ASSERT_EQ(rig.out.Add(DLD_IMAGE_3D, &cube), 1);
        rig.run(s, {65536});

        std::vector<std::uint32_t> img(128 * 128);
        std::vector<std::uint16_t> cb(24 * 32 * 16);
        std::size_t in_cube = 0;
        for (const Event& e : want) {
            const auto x = static_cast<std::uint32_t>(e.x), y = static_cast<std::uint32_t>(e.y);
            // x runs fastest, then y. All generated positions stay below 128 * 64 = 8192, so no
            // event should be missing from the image.
            if (x / 64 < 128 && y / 64 < 128) ++img[x / 64 + y / 64 * 128];
            // Events left of the region are dropped before 8 is subtracted from an unsigned bin
            // number.
            if (e.channel != cube_channel || x / 256 < 8) continue;
            const std::uint64_t bx = x / 256 - 8, by = y / 256, bt = e.time / cube.binning.t;
            if (bx < 24 && by < 32 && bt < 16) {
                // Time is the slowest index: bins 8, 8 and 2 give 8 + 8 * 24 + 2 * 768 = 1736.
                ++cb[bx + by * 24 + bt * 24 * 32];
                ++in_cube;
            }
        }
        // The cube must see a fair share of the events, or the comparison shows little.
        EXPECT_GT(in_cube, want.size() / 8);
        EXPECT_EQ(pull<std::uint32_t>(rig.out, 0, img.size()), img);
        EXPECT_EQ(pull<std::uint16_t>(rig.out, 1, cb.size()), cb);
    }
}

}  // namespace
