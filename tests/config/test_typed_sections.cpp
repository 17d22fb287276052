// Special reading rules of the typed view's sections: reference channels, GPX count fallback,
// read/write windows, R_Adj, channel shifts and masks, edge masks, DLD truncations and the
// stretch forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "config/TypedConfig.h"
#include "support/typed_support.h"

using config::iIniFileStaticTypedConfig;
using typed_test::empty_view_warnings;
using typed_test::without;
using typed_test::KeyValues;
using typed_test::make_config;
using View = std::unique_ptr<iIniFileStaticTypedConfig>;
using R = iIniFileStaticTypedConfig::iTdc;

namespace {

// The local configuration handle ends when this function returns, so the tests rely on create
// having read all it needs. A view that looked up keys later would fail here.
View view_of(KeyValues const& pairs) {
    auto cfg = make_config(pairs);
    return View(iIniFileStaticTypedConfig::create(*cfg));
}

// Records which of the two callbacks came. A call that triggers neither leaves has at false and
// looks like none(), so use a new Sink for each query.
template <class T>
struct Sink final : iOptionalResult<T> {
    bool has = false;
    T v{};
    void value(T const& x) override { has = true, v = x; }
    // v keeps its old content here, so it may be read only while has is true.
    void none() override { has = false; }
};

} // namespace

// Every channel's key is read on its own: a channel without a key, or with one that is no
// number, has no reference, and the channels after it keep theirs. Channels end at 15.
TEST(TypedTdc, ReferenceChannelsAreReadEachOnItsOwn) {
    View v = view_of({{"TDC:ReferenceMeasurement", "1"},
                      {"TDC:ReferenceChannel0", "3"},
                      {"TDC:ReferenceChannel1", "5"},
                      {"TDC:ReferenceChannel3", "7"},
                      {"TDC:ReferenceChannel15", "2"},
                      {"TDC:ReferenceChannel16", "4"}});
    auto const& rm = v->tdc().ref_measure();
    EXPECT_TRUE(rm.is_active());
    // Counts the channels that have a reference: 0, 1, 3 and 15. The key for 16 is not counted,
    // and the gap at 2 does not end the reading.
    EXPECT_EQ(rm.size(), 4u);
    EXPECT_EQ(rm.pair(0), 3);
    EXPECT_EQ(rm.pair(1), 5);
    EXPECT_EQ(rm.pair(2), -1);
    EXPECT_EQ(rm.pair(3), 7);
    EXPECT_EQ(rm.pair(15), 2);
    EXPECT_EQ(rm.pair(16), -1);
    // An index outside the table gives the same -1 as a channel without a reference, so callers
    // need no range check of their own.
    EXPECT_EQ(rm.pair(-1), -1);
}

TEST(TypedTdc, UnparsableReferenceChannelGivesNoPairAndNoWarning) {
    KeyValues const pairs = {{"TDC:ReferenceChannel0", "ch3"}, {"TDC:ReferenceChannel1", "4"}};
    // Compared with the log of an empty configuration: numbered keys add no line and remove none.
    EXPECT_VIEW_WARNINGS(pairs, empty_view_warnings());
    View v = view_of(pairs);
    // Only channel 1 counts, since the text for channel 0 holds no usable number.
    EXPECT_EQ(v->tdc().ref_measure().size(), 1u);
    EXPECT_EQ(v->tdc().ref_measure().pair(0), -1);
    EXPECT_EQ(v->tdc().ref_measure().pair(1), 4);
}

TEST(TypedTdc, GpxCountFallsBackOnOneGpx) {
    struct Case {
        KeyValues pairs;
        int count;
        int warnings;
    };
    // A readable GpxCount wins, even when it is 0 or negative; the range is checked later, in
    // ReadConfiguration. Otherwise One_Gpx decides: true gives 1 and false gives 2. If that is
    // unreadable too, the count is 0 with one warning.
    const Case cases[] = {
        {{{"TDC:GpxCount", "4"}}, 4, 0},
        {{{"TDC:GpxCount", "0"}, {"TDC:One_Gpx", "1"}}, 0, 0},
        {{{"TDC:GpxCount", "-3"}}, -3, 0},
        {{{"TDC:One_Gpx", "1"}}, 1, 0},
        {{{"TDC:One_Gpx", "0"}}, 2, 0},
        {{{"TDC:GpxCount", "many"}, {"TDC:One_Gpx", "y"}}, 1, 0},
        {{}, 0, 1},
        {{{"TDC:One_Gpx", "maybe"}}, 0, 1},
    };
    // TDC:One_Gpx is never named: its absence shows as the count's one warning.
    for (auto const& c : cases) {
        // A case that settles the count, by either key, drops the TDC:GpxCount line from the empty
        // configuration's log.
        EXPECT_VIEW_WARNINGS(c.pairs, c.warnings ? empty_view_warnings()
                                                 : without(empty_view_warnings(), {"TDC:GpxCount"}));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The temporary view lives until the end of the full expression, which is long enough
        // because the count is returned as a number.
        EXPECT_EQ(view_of(cases[i].pairs)->tdc().gpx_count(), cases[i].count) << i;
    }
}

TEST(TypedTdc, ReadWriteWindowsAndTheirGroupWarning) {
    KeyValues const pairs = {{"TDC:RDN1Start", "10"}, {"TDC:RDN1Stop", "11"}, {"TDC:RDN2Start", "12"},
                             {"TDC:RDN2Stop", "13"},  {"TDC:WRN1Start", "14"}, {"TDC:WRN1Stop", "15"},
                             {"TDC:WRN2Start", "16"}};
    // Only WRN2Stop is missing: one line, under the group's name.
    auto const rw = std::string("Read Write Values");
    // Eight keys warn under the same group name. The name is listed seven times to take out seven
    // of those lines, which leaves the one for WRN2Stop.
    EXPECT_VIEW_WARNINGS(pairs, without(empty_view_warnings(), {rw, rw, rw, rw, rw, rw, rw}));
    View v = view_of(pairs);
    auto const& t = v->tdc();
    for (int w = 0; w < 4; ++w) {
        auto const type = static_cast<config::ReadWriteValueType>(w);
        EXPECT_EQ(t.read_write_start(type), 10 + 2 * w);
        // The configured stops are 11, 13 and 15. The last window has no stop key and gets its
        // default of 3.
        EXPECT_EQ(t.read_write_stop(type), w < 3 ? 11 + 2 * w : 3);
    }
    // A window number outside 0 to 3 gives -1 instead of a default.
    EXPECT_EQ(t.read_write_start(static_cast<config::ReadWriteValueType>(4)), -1);
    EXPECT_EQ(t.read_write_stop(static_cast<config::ReadWriteValueType>(-1)), -1);
}

TEST(TypedTdc, WideValuesKeepTheirLowBits) {
    View v = view_of({{"TDC:R_Adj2", "0x1234567890"},
                      {"TDC:R_Adj5", "-2"},
                      {"TDC:SubdeviceMask", "0x100000001"},
                      {"TDC:Stop_Falling_Edge_Mask", "0xff00000000000001"}});
    // Only the low 32 bits survive: 0x1234567890 loses its leading 0x12.
    EXPECT_EQ(v->tdc().r_adj(R::RAdjNumber2()), 0x34567890);
    EXPECT_EQ(v->tdc().r_adj(R::RAdjNumber5()), -2);
    EXPECT_EQ(v->tdc().r_adj(R::RAdjNumber3()), 6424096);
    // 0x100000001 has bit 32 and bit 0 set, and only bit 0 is left.
    EXPECT_EQ(v->tdc().subdevice_mask(), 1);
    // The edge masks are 64-bit and kept whole.
    EXPECT_EQ(static_cast<unsigned long long>(v->tdc().stop_falling_edge_mask()), 0xff00000000000001ull);
    // The default sets the low 32 bits only. As a 64-bit number that is 4294967295 and not -1.
    EXPECT_EQ(v->tdc().stop_rising_edge_mask(), 4294967295LL);
}

TEST(TypedTdc, ChannelShiftsUpToTheFirstGapAndNeverWarn) {
    KeyValues const pairs = {{"TDC:ch0", "5"}, {"TDC:ch1", "-7"}, {"TDC:ch2", "0x10"}, {"TDC:ch4", "9"}};
    EXPECT_VIEW_WARNINGS(pairs, empty_view_warnings());
    View v = view_of(pairs);
    struct Case {
        int channel;
        bool has;
        int value;
    };
    // Channel 4 has a key, but reading stopped at the missing ch3, so it reports none. A negative
    // channel is answered in the same way.
    for (auto const& c : {Case{0, true, 5}, Case{1, true, -7}, Case{2, true, 16}, Case{3, false, 0},
                          Case{4, false, 0}, Case{-1, false, 0}}) {
        Sink<int> s;
        v->tdc().channel_shift(c.channel, s);
        EXPECT_EQ(s.has, c.has) << c.channel;
        if (c.has) {
            EXPECT_EQ(s.v, c.value) << c.channel;
        }
    }
}

TEST(TypedTdc, ChannelMasksFromBytesThenNumberedKeys) {
    struct Case {
        KeyValues pairs;
        // Mask 0 is a real result, so "no mask" needs a value outside the byte range.
        std::vector<std::pair<int, int>> expected;  // index, mask or -1 for none()
        int warnings;
    };
    // TDC:chmask fills indexes 0 to 3, lowest byte first. The numbered keys are followed from 2 up
    // to the first missing one, and they do not replace an index already filled. So chmask5 alone
    // is never reached, while chmask2 to chmask4 after a full chmask add only index 4.
    const Case cases[] = {
        // Bytes 1, 2, 3, 4; the numbered 2 = 255 is dropped, the gap at 3 hides 4.
        {{{"TDC:chmask", "0x04030201"}, {"TDC:chmask2", "255"}, {"TDC:chmask4", "9"}},
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, -1}},
         0},
        {{{"TDC:chmask2", "5"}, {"TDC:chmask3", "6"}}, {{0, -1}, {1, -1}, {2, 5}, {3, 6}, {4, -1}}, 1},
        {{{"TDC:chmask", "0x000000ff"}, {"TDC:chmask5", "7"}}, {{0, 255}, {1, 0}, {3, 0}, {4, -1}, {5, -1}}, 0},
        {{{"TDC:chmask", "-1"}, {"TDC:chmask2", "1"}, {"TDC:chmask3", "2"}, {"TDC:chmask4", "3"}},
         {{0, 255}, {3, 255}, {4, 3}, {5, -1}},
         0},
    };
    // Only TDC:chmask itself can warn, never a numbered key.
    for (auto const& c : cases) {
        // The warning depends on TDC:chmask alone: the second case has numbered masks and still
        // keeps the line.
        EXPECT_VIEW_WARNINGS(c.pairs, c.warnings ? empty_view_warnings()
                                                 : without(empty_view_warnings(), {"TDC:chmask"}));
    }
    for (auto const& c : cases) {
        View v = view_of(c.pairs);
        for (auto const& [index, mask] : c.expected) {
            Sink<unsigned int> s;
            v->tdc().channel_mask(index, s);
            EXPECT_EQ(s.has, mask >= 0) << index;
            if (mask >= 0) {
                EXPECT_EQ(s.v, static_cast<unsigned int>(mask)) << index;
            }
        }
    }
}

TEST(TypedTdc, UnconvertibleNumberGivesDefaultAndWarning) {
    KeyValues const pairs = {{"TDC:RD_Format", "four"}, {"TDC:ChronoDepth", "deep"}, {"TDC:BurstMaxPeriod", "x"}};
    // A number that cannot be read warns just as a missing one does, so the log equals that of an
    // empty configuration.
    EXPECT_VIEW_WARNINGS(pairs, empty_view_warnings());
    View v = view_of(pairs);
    EXPECT_EQ(v->tdc().rd_format(), 4);
    EXPECT_EQ(v->tdc().chrono_stack().depth(), 0);
    // "x" holds a lower-case x and is read as hexadecimal, which fails: the constant default.
    EXPECT_EQ(v->tdc().burst_value().max_period(), 500);
}

TEST(TypedTdc, ConfiguredValuesReachTheirAccessors) {
    View v = view_of({{"TDC:Ext_Gpx_Start", "yes"}, {"TDC:ChronoStack", "1"}, {"TDC:ChronoDepth", "3"},
                      {"TDC:BurstValue", "2"}, {"TDC:BurstShift", "1"}, {"TDC:firmware", "fw file.bit"},
                      {"TDC:SubdevToChannelStride", "0x10"}, {"TDC:ResolutionAdjust", "0"}});
    auto const& t = v->tdc();
    EXPECT_TRUE(t.external_gpx_start());
    EXPECT_TRUE(t.chrono_stack().is_active());
    EXPECT_EQ(t.chrono_stack().depth(), 3);
    EXPECT_EQ(t.burst_value().value(), 2);
    EXPECT_EQ(t.burst_value().shift(), 1);
    // The blank inside the name is kept. EXPECT_STREQ compares the characters, where EXPECT_EQ
    // would compare pointers.
    EXPECT_STREQ(t.firmware(), "fw file.bit");
    EXPECT_EQ(t.subdev_to_channel_stride(), 16u);
    // The default is on, so false proves that the key was read.
    EXPECT_FALSE(t.resolution_adjust());
}

// ------------------------------------------------------------------ DLD and the small sections

TEST(TypedDld, QuadParametersTruncateTowardZeroWithRangeGuard) {
    struct Case {
        const char* text;
        int expected;
    };
    // The fraction is cut off before the range matters: 2147483647.9 still gives INT_MAX, while
    // 2147483648 is out of range and gives INT_MIN. Values too large and too small both end at
    // INT_MIN, so the result does not tell which side was exceeded.
    const Case cases[] = {
        {"-100.7", -100},     {"100.7", 100},        {"-0.9", 0},
        {"2147483647.9", INT_MAX}, {"-2147483648.9", INT_MIN}, {"2147483648", INT_MIN},
        {"-1e12", INT_MIN},   {"1e3", 1000},
    };
    for (auto const& c : cases) {
        View v = view_of({{"DLD:TimeDif1Min", c.text}});
        EXPECT_EQ(v->dld().quad_params().TimeDif1Min, c.expected) << c.text;
    }
}

TEST(TypedDld, QuadWordGivesWarningAndDefault) {
    KeyValues const pairs = {{"DLD:SumDifMax", "wide"}, {"DLD:ShiftY", "-3.5"}};
    // ShiftY was read, so its line disappears. SumDifMax holds a word and keeps its line.
    EXPECT_VIEW_WARNINGS(pairs, without(empty_view_warnings(), {"DLD:ShiftY"}));
    View v = view_of(pairs);
    EXPECT_EQ(v->dld().quad_params().SumDifMax, 255);
    // Cut toward zero: -3.5 gives -3, where rounding down would give -4.
    EXPECT_EQ(v->dld().quad_params().ShiftY, -3);
}

TEST(TypedDld, PhysicalParameters) {
    KeyValues const pairs = {{"DLD:det_size_x", "1024"}, {"DLD:det_size_y", "0x200"}, {"DLD:pix_size_y", "0.25"}};
    EXPECT_VIEW_WARNINGS(pairs,
                         without(empty_view_warnings(), {"DLD:det_size_x", "DLD:det_size_y", "DLD:pix_size_y"}));
    View v = view_of(pairs);
    auto const p = v->dld().phys_params();
    EXPECT_EQ(p.det_size_x, 1024.0);
    // Hexadecimal text is accepted for a floating-point setting too: 0x200 is 512.
    EXPECT_EQ(p.det_size_y, 512.0);
    EXPECT_EQ(p.det_size_t, 1.0);
    EXPECT_EQ(p.pix_size_x, 1.0);
    EXPECT_EQ(p.pix_size_y, 0.25);
}

TEST(TypedDld, StretchFormsAndTheSilentStretchOld) {
    KeyValues const pairs = {{"DLD:StretchX", "150"}, {"DLD:StretchOld", "true"}};
    EXPECT_VIEW_WARNINGS(pairs, empty_view_warnings());  // neither the stretch keys nor StretchOld warn
    View v = view_of(pairs);
    auto const t = v->dld().transformation_params();
    EXPECT_EQ(t.StretchX, 150.0);
    // The view offers both forms side by side, the plain number and the number divided by 100.
    // StretchOld only tells the reader which one to use.
    EXPECT_EQ(t.StretchXScaled, 1.5);
    EXPECT_EQ(t.StretchY, 1.0);
    // A missing stretch is 1.0 in both forms. The default is not divided, otherwise it would be
    // 0.01 here.
    EXPECT_EQ(t.StretchYScaled, 1.0);
    EXPECT_FALSE(v->dld().stretch_old());  // "true" is no boolean word
    EXPECT_TRUE(view_of({{"DLD:StretchOld", "y"}})->dld().stretch_old());
}

TEST(TypedDld, DelaysAndSmallSections) {
    View v = view_of({{"DCA:MaxDelay", "250"}, {"DCA:SingleDelay", "12.9"}, {"I2C:clock_divider", "40"},
                      {"histograms:time_offset", "-5"}, {"DLD:RawdataModeStartctrTolerance", "7"}});
    EXPECT_EQ(v->dca().max_delay(), 250.0);
    // The fraction is lost before the value is stored as a double. MaxDelay above is compared as a
    // double as well.
    EXPECT_EQ(v->dca().single_delay(), 12.0);  // read as an integer
    EXPECT_EQ(v->i2c().clock_divider(), 40);
    EXPECT_EQ(v->histograms().time_offset(), -5);
    EXPECT_EQ(v->dld().rawdata_mode_startctr_tolerance(), 7);
}
