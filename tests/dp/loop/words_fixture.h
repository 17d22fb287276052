#pragma once
// The built-in loop with its data-word stage, over a recording output or the real pipe
// registry, and the stream layouts the tests generate words in.

#include <memory>

#include "device/DLD.h"
#include "device/GPX.h"
#include "dp/loop/DLD_dp_words.h"
#include "dp/loop/loop_fixture.h"
#include "support/stream_gen.h"
#include "udps/BufferPipe.h"

namespace dptest {

struct WordsEnv {
    using Output = iProcessorDataOutput;
    using Eom = FakeEom;
    using DataWords = dp0::DataWordStage;
    using Pixel = iProcessorDataOutput::DldPixel;
};

// The 2D detector loop (dpType 2): the same stage in the 2D frame.
struct Dld2DEnv : WordsEnv {
    static constexpr bool kDld2D = true;
};

// The device core's own binding: the registry's caches filled in place.
struct RegistryEnv {
    using Output = BufferPipeList;
    using Eom = FakeEom;
    using DataWords = dp0::DataWordStage;
    using Pixel = iProcessorDataOutput::DldPixel;
};

// Writes a generator layout into a device layout with its masks.
inline void apply_layout(const streamgen::Layout& l, TdcParams& tdc) {
    zt_tdc_format& f = tdc.stream_format;
    f = {};
    f.total_bits_length = static_cast<std::uint8_t>(l.bits);
    auto set = [](const streamgen::Field& src, std::uint8_t& off, std::uint8_t& len) {
        off = static_cast<std::uint8_t>(src.offset);
        len = static_cast<std::uint8_t>(src.length);
    };
    set(l.channel, f.channel_offset, f.channel_length);
    set(l.time, f.time_data_offset, f.time_data_length);
    set(l.tag, f.time_tag_offset, f.time_tag_length);
    set(l.start_counter, f.start_counter_offset, f.start_counter_length);
    set(l.dif1, f.dif1_offset, f.dif1_length);
    set(l.dif2, f.dif2_offset, f.dif2_length);
    set(l.sum, f.sum_offset, f.sum_length);
    CDLD::SetFormatMasks(tdc);
}

namespace layouts {
// TDC: time 0-26, channel 27-31; 64-bit with a 32-bit time tag above.
inline streamgen::Layout tdc32() {
    streamgen::Layout l;
    l.channel = {27, 5};
    l.time = {0, 27};
    return l;
}
inline streamgen::Layout tdc64_tag() {
    streamgen::Layout l = tdc32();
    l.bits = 64;
    l.tag = {32, 32};
    return l;
}
// Raw DLD hits with a start counter: time 0-17, start counter 18-25, channel 26-31.
inline streamgen::Layout raw_sc(unsigned channel_bits = 5) {
    streamgen::Layout l;
    l.time = {0, 18};
    l.start_counter = {18, 8};
    l.channel = {26, channel_bits};
    return l;
}
// Raw hits in 64-bit words: time 0-31, start counter 32-47, channel 48-53, a 10-bit time tag
// above.
inline streamgen::Layout raw64(unsigned channel_bits = 5) {
    streamgen::Layout l;
    l.bits = 64;
    l.time = {0, 32};
    l.start_counter = {32, 16};
    l.channel = {48, channel_bits};
    l.tag = {54, 10};
    return l;
}
// Sum/difference words as the device lays them out for sd format 3.
inline streamgen::Layout dif32() {
    streamgen::Layout l;
    l.dif1 = {0, 12};
    l.dif2 = {12, 12};
    l.sum = {24, 7};
    return l;
}
inline streamgen::Layout dif64() {
    streamgen::Layout l;
    l.bits = 64;
    l.dif1 = {0, 12};
    l.dif2 = {12, 12};
    l.sum = {24, 32};
    l.tag = {56, 8};
    return l;
}
}  // namespace layouts

// A loop rig whose data-word stage is the real one, with the device-core pieces it borrows.
template <class Env, class OutputObject>
struct BasicWordsRig : BasicLoopRig<Env, OutputObject> {
    BurstParams burst;
    DeviceSettings dev_settings;
    iGpx::TMODE gpx_mode = iGpx::TMODE_DLD;
    iTransformation* transformation = nullptr;
    dp0::ToT_CorrectionTable tot{""};
    streamgen::Layout layout;
    // The stage of the last make(), for looking at its processors.
    dp0::DataWordStage* stage() { return &this->loop->data(); }

    explicit BasicWordsRig(DLDCommonData& c, const streamgen::Layout& l = layouts::tdc32())
        : BasicLoopRig<Env, OutputObject>(c, l.bits, true) {
        use_layout(l);
        dev_settings.channel_roles.fill(CHANNEL_ROLE_NONE);
        for (std::int32_t k = 0; k < 4; ++k) dev_settings.channel_roles[static_cast<std::size_t>(k)] = k;
        this->words = [this] {
            dp0::DataWordLinks links;
            links.burst = &burst;
            links.settings = &dev_settings;
            links.transformation = transformation;
            links.tot = &tot;
            links.gpx_mode = &gpx_mode;
            return dp0::DataWordStage(links);
        };
    }
    void use_layout(const streamgen::Layout& l) {
        layout = l;
        apply_layout(l, this->tdc);
    }
    // A 2D detector with an aperture offset: the device core's offsets for aperture 0.
    void dld_defaults() {
        this->dld.stretch_x = this->dld.stretch_y = 1.0;
        this->dld.offset_x = -this->dld.aperture[0].dif1_min;
        this->dld.offset_y = -this->dld.aperture[0].dif2_min;
    }
};

using WordsRig = BasicWordsRig<WordsEnv, RecordingOutput>;
using RegistryRig = BasicWordsRig<RegistryEnv, BufferPipeList>;
using Dld2DRig = BasicWordsRig<Dld2DEnv, RecordingOutput>;

// One time-tag format: 64-bit dif words with the raw tags given, and the events' time tag,
// 16-bit value and signed value expected (an empty list is not checked).
struct TimeTagCase {
    std::int32_t format;
    std::vector<std::uint64_t> raw;
    std::vector<std::uint64_t> tag;
    std::vector<std::uint16_t> flag;
    std::vector<std::int32_t> adc;
};

template <class Rig>
void check_time_tags(const TimeTagCase& c) {
    SCOPED_TRACE(c.format);
    DLDCommonData common;
    auto l = layouts::dif64();
    l.sum = {24, 16};
    l.tag = {40, 24};
    Rig rig(common, l);
    rig.dev.device_type = DEVTYPE_2DDLD;
    rig.tdc.time_tag = c.format;
    streamgen::StreamBuilder s(64, true);
    s.begin();
    for (std::uint64_t r : c.raw) s.dif(rig.layout, 1, 1, 2, r);
    s.end();
    rig.run(s);
    ASSERT_EQ(rig.out.dld_events.size(), c.raw.size());
    for (std::size_t k = 0; k < c.raw.size(); ++k) {
        EXPECT_EQ(rig.out.dld_events[k].time_tag, c.tag[k]) << k;
        if (!c.flag.empty()) {
            EXPECT_EQ(rig.out.dld_events[k].flag_bit, c.flag[k]) << k;
        }
        if (!c.adc.empty()) {
            EXPECT_EQ(rig.out.dld_events[k].adc, c.adc[k]) << k;
        }
    }
}

}  // namespace dptest
