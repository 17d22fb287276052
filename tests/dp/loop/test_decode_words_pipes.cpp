// Generated streams through the built-in loop into the real pipe registry, whose event caches
// the data-word stage fills in place, and on into histogram and cube pipes.
#include <gtest/gtest.h>

#include <random>

#include "dp/loop/words_fixture.h"

using namespace dptest;
using streamgen::StreamBuilder;

namespace {

template <class T>
const T* read_buffer(BufferPipeList& reg, int pipe) {
    void* buf = nullptr;
    const int rc = reg.Pull(PipeDesc(pipe), &buf, 0);
    EXPECT_GE(rc, 0);
    return static_cast<const T*>(buf);
}

TEST(DecodeWordsPipes, TdcHitsFillHistogramsExactly) {
    for (auto layout : {layouts::tdc32(), layouts::tdc64_tag()}) {
        SCOPED_TRACE(layout.bits);
        DLDCommonData common;
        RegistryRig rig(common, layout);
        zt_pipe_tdc_histo_params_t all{};
        all.bitsize = BS32;
        all.channel = 0xFFFFFFFFu;
        all.binning = 4;
        all.size = 1024;
        zt_pipe_tdc_histo_params_t ch3 = all;
        ch3.channel = 3;
        ASSERT_EQ(rig.out.Add(TDC_HISTO, &all), 0);
        ASSERT_EQ(rig.out.Add(TDC_HISTO, &ch3), 1);

        std::mt19937 rnd(layout.bits);
        std::vector<std::uint32_t> want_all(1024), want3(1024);
        StreamBuilder s(layout.bits, true);
        s.begin();
        for (int k = 0; k < 20000; ++k) {  // more than one cache of 128
            const std::uint32_t ch = rnd() % 8;
            const std::uint64_t t = rnd() % 5000;  // some beyond the 1024 bins of 4
            s.hit(layout, ch, t, rnd() % 1000);
            if (t / 4 < 1024) {
                ++want_all[t / 4];
                if (ch == 3) ++want3[t / 4];
            }
        }
        s.end();
        rig.run(s, {65536});
        const auto* h = read_buffer<std::uint32_t>(rig.out, 0);
        const auto* h3 = read_buffer<std::uint32_t>(rig.out, 1);
        ASSERT_TRUE(h && h3);
        EXPECT_EQ(std::vector<std::uint32_t>(h, h + 1024), want_all);
        EXPECT_EQ(std::vector<std::uint32_t>(h3, h3 + 1024), want3);
    }
}

TEST(DecodeWordsPipes, DldEventsFillACubeExactly) {
    struct Case {
        streamgen::Layout layout;
        bool raw;  // raw quadruples (else sum/difference words)
    } cases[] = {{layouts::dif32(), false}, {layouts::dif64(), false}, {layouts::raw_sc(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.layout.bits << (c.raw ? " raw" : " dif"));
        DLDCommonData common;
        RegistryRig rig(common, c.layout);
        rig.dev.device_type = DEVTYPE_2DDLD;
        rig.dev.device_class = 1;
        rig.dld.formatFieldLength = {12, 12, 7};
        rig.dev_settings.multihit_depth = 2;
        if (c.raw) {
            // Positions relative to the window's lower edge, as the aperture offset makes them.
            rig.dld.offset_x = 0;
            rig.dld.offset_y = 0;
            rig.dld.aperture[0].dif1_min = rig.dld.aperture[0].dif2_min = 0;
        }
        zt_pipe_dld_image_3d_params_t p{};
        p.bitsize = BS16;
        p.channel = -1;
        p.binning = {4, 4, 8};
        p.roi.size = {64, 64, 16};
        p.modulo = 128 * 32;  // times folded onto 0..127 (the modulo counts 1/32 units)
        ASSERT_EQ(rig.out.Add(DLD_IMAGE_3D, &p), 0);

        std::mt19937 rnd(c.layout.bits + c.raw);
        std::vector<std::uint16_t> want(64 * 64 * 16);
        StreamBuilder s(c.layout.bits, true);
        s.begin();
        std::uint64_t base = 5000;
        for (int k = 0; k < 5000; ++k) {
            const std::uint64_t x = rnd() % 300, y = rnd() % 300;  // some beyond the 256 the cube holds
            std::uint64_t t;
            if (c.raw) {
                const std::uint64_t q[4] = {base + x, base, base + y, base};
                const std::uint32_t ch[4] = {0, 1, 2, 3};
                // Keep the sum difference in its window: X1 + X2 - Y1 - Y2 = x - y.
                if (x > y + 200 || y > x + 200) continue;
                s.quad(c.layout, ch, q, static_cast<std::uint64_t>(k % 256));
                t = q[0] + q[1] + q[2] + q[3];
                base = base > 200000 ? 5000 : base + 5000;
            } else {
                t = rnd() % 128;
                s.dif(c.layout, x, y, t);
            }
            const std::uint64_t bx = x / 4, by = y / 4, bt = (t % 128) / 8;
            if (bx < 64 && by < 64 && bt < 16) ++want[bx + by * 64 + bt * 64 * 64];
        }
        s.end();
        rig.run(s, {65536});
        const auto* cube = read_buffer<std::uint16_t>(rig.out, 0);
        ASSERT_TRUE(cube);
        EXPECT_EQ(std::vector<std::uint16_t>(cube, cube + want.size()), want);
    }
}

}  // namespace
