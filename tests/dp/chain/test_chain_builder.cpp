// The processing-chain builder: records and options in, the chain's description or the
// refusal out; the device core's part (reference keys, bulk-file decision); and the
// configurable pipeline run by the device core over a scripted input.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "api/Exception.h"
#include "api/Log.h"
#include "config/IConfiguration.h"
#include "device/DLD.h"
#include "device/SignPacker.h"
#include "dp/chain/ChainBuilder.h"
#include "dp/DLD_dp_entry.h"
#include "dp/loop/loop_fixture.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/dld_fixture.h"
#include "support/output_recorder.h"
#include "support/unpacker_rig.h"

namespace {

// The end of the chain as it describes itself. A configuration that needs no processing step gives
// this text alone, as with rd format -4, and chain() puts it behind the labels of the others.
const char* const kSink = "[data element acceptor]";

// The records a chain is built from, with a TDC device on a 32-bit stream with a start
// counter as the starting point.
struct Records {
    TdcParams tdc;
    DevParams dev;
    DldParams dld;
    BurstParams burst;
    FlimParams flim;
    bool extended_time_range = false;
    std::int32_t multihit = 0;
    dp::RefMeasurementData refs;
    std::uint32_t scans = 1;
    // Chooses between the two parameter classes in build(): a BulkFileParam that writes bulk.txt
    // in dir, or a NoBulkFile.
    bool bulk = false;
    testcap::TempDir dir;
    dptest::OutputRecorder out;
    // Built from out, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    dptest::EomRecorder eom{out};

    Records()
    {
        // Gives every entry the same known value, so that no row depends on what the array would
        // hold otherwise.
        refs.fill(-1);
        zt_tdc_format& f = tdc.stream_format;
        // The three fields fill the word without gaps: time in bits 0 to 19, start counter in 20
        // to 26, channel in 27 to 31. The word (2 << 27) | 5 is therefore channel 2, start counter
        // 0, time 5. CoreRig copies this layout, so a change here also changes what the pipeline
        // tests decode.
        f.total_bits_length = 32;
        f.channel_offset = 27, f.channel_length = 5;
        f.start_counter_offset = 20, f.start_counter_length = 7;
        f.time_data_offset = 0, f.time_data_length = 20;
        tdc.rd_format = 4;
    }
    std::unique_ptr<dp::iDataElementAcceptor> build()
    {
        // Local to this call and passed on by reference: it is destroyed when build() returns, so
        // the chain has to be done with it by then. The packer arguments ask for 32-bit words with
        // the older signs, in step with the stream length set in the constructor.
        std::unique_ptr<dp::bulk_file::iParam> b;
        if (bulk)
            b = std::make_unique<dp::bulk_file::BulkFileParam>(dir.file("bulk.txt"), tdc.stream_format,
                                                               Fpga_::get_sign_packer_ctor(true, false));
        else
            b = std::make_unique<dp::bulk_file::NoBulkFile>();
        return dp::create_chain(dp::ChainInputs{tdc, dev, dld, burst, extended_time_range, out, eom, refs, multihit,
                                                *b, flim, scans});
    }
};

// Joins the labels in the order given: chain({"a", "b"}) yields "[a] -> [b] -> " and then the
// sink. The arrows belong to the labels, so an empty list yields the sink's text without an arrow.
std::string chain(std::initializer_list<const char*> labels)
{
    std::string s;
    for (const char* l : labels) s += std::string("[") + l + "] -> ";
    return s + kSink;
}

// The description, or the refusal's class and text.
std::string outcome(Records& r)
{
    // The InitError handler stands first, so these refusals get their own prefix without a code,
    // and other library errors show their code. An exception of neither class leaves the function
    // and fails the test.
    try {
        return r.build()->get_description();
    } catch (const dp::InitError& e) {
        return std::string("InitError: ") + e.what();
    } catch (const Exception& e) {
        return "Exception " + std::to_string(e.code()) + ": " + e.what();
    }
}

// One table row: set changes a fresh default Records, and want is compared with the whole text
// from outcome(), be it a description or a refusal.
struct Case {
    const char* name;
    std::function<void(Records&)> set;
    std::string want;
};

TEST(ChainBuilder, ConfigurationToChain)
{
    // The labels run from the step that sees an element first to the sink, so each row checks
    // order as well as presence. For the TDC, the rd format and the counter field choose the start
    // counter step: 0 without a field, 1 for formats 0 and 4, 2 for -1, -2 and -7, and no step for
    // -3, -4 and -6.
    const std::vector<Case> cases = {
        {"tdc, start counter, rd 4", [](Records&) {}, chain({"start counter 1"})},
        {"tdc, no start counter", [](Records& r) { r.tdc.stream_format.start_counter_length = 0; },
         chain({"start counter 0"})},
        {"tdc, rd -4", [](Records& r) { r.tdc.rd_format = -4; }, kSink},
        {"tdc, rd -6", [](Records& r) { r.tdc.rd_format = -6; }, kSink},
        {"tdc, rd -3", [](Records& r) { r.tdc.rd_format = -3; }, kSink},
        {"tdc, rd -1", [](Records& r) { r.tdc.rd_format = -1; }, chain({"start counter 2"})},
        {"tdc, rd -2", [](Records& r) { r.tdc.rd_format = -2; }, chain({"start counter 2"})},
        {"tdc, rd -7", [](Records& r) { r.tdc.rd_format = -7; }, chain({"start counter 2"})},
        {"tdc, rd 0", [](Records& r) { r.tdc.rd_format = 0; }, chain({"start counter 1"})},
        {"tdc, modulo", [](Records& r) { r.tdc.modulo = 100; }, chain({"start counter 1", "modulo"})},
        {"tdc, everything optional",
         [](Records& r) {
             // Modulo is set first here yet comes last in the chain: the place of a step is the
             // builder's, not that of the settings. The chrono stack appears only because both its
             // depth and the extended range are set; the next row leaves out the range and loses
             // the step.
             r.tdc.modulo = 100;
             r.tdc.ref_measurement = true;
             r.tdc.soft_binning_shift = 2;
             r.burst.value = 1;
             r.tdc.chrono_depth = 4;
             r.extended_time_range = true;
         },
         chain({"chrono stack", "start counter 1", "burst", "soft time binning", "ref measurement", "modulo"})},
        {"chrono stack needs the extended time range", [](Records& r) { r.tdc.chrono_depth = 4; },
         chain({"start counter 1"})},
        {"1ddld", [](Records& r) { r.dev.device_type = DEVTYPE_1DDLD; },
         chain({"start counter 1", "pair finder", "shift", "dld pixel from ram data"})},
        {"1ddld, modulo",
         [](Records& r) {
             r.dev.device_type = DEVTYPE_1DDLD;
             // The DLD types take their modulo from the DLD record. The step goes before the pixel
             // step here, whereas for the 2D detector it closes the chain.
             r.dld.uiModulo = 7;
         },
         chain({"start counter 1", "pair finder", "shift", "modulo", "dld pixel from ram data"})},
        {"2ddld, single hit", [](Records& r) { r.dev.device_type = DEVTYPE_2DDLD; },
         chain({"start counter 1", "quad finder", "transform", "shift", "xy calib", "time calib"})},
        {"2ddld, modulo",
         [](Records& r) {
             r.dev.device_type = DEVTYPE_2DDLD;
             r.dld.uiModulo = 7;
         },
         chain({"start counter 1", "quad finder", "transform", "shift", "xy calib", "time calib", "modulo"})},
        {"2ddld, multihit",
         [](Records& r) {
             r.dev.device_type = DEVTYPE_2DDLD;
             // Any multihit above the default 0 is meant by this row; the same device type accepts
             // a value of 3 when the stream carries DLD events, as the next test shows.
             r.multihit = 1;
         },
         "InitError: dp::InitError src/dp/DataElementsAcceptorChainBuilder[124]: Multihit is not yet supported\n"},
        {"3ddld", [](Records& r) { r.dev.device_type = DEVTYPE_3DDLD; },
         "InitError: dp::InitError 3ddld is not implemented, failure\n"},
        {"flim", [](Records& r) { r.dev.device_type = DEVTYPE_FLIM; }, chain({"start counter 1", "flim"})},
        {"flim, modulo",
         [](Records& r) {
             r.dev.device_type = DEVTYPE_FLIM;
             // Unlike the DLD types, FLIM takes its modulo from the TDC record.
             r.tdc.modulo = 3;
         },
         chain({"start counter 1", "flim", "modulo"})},
        {"dca", [](Records& r) { r.dev.device_type = DEVTYPE_DCA; },
         "InitError: dp::InitError src/dp/DataElementsAcceptorChainBuilder[139]: dca is unimplemented\n"},
        {"srm", [](Records& r) { r.dev.device_type = DEVTYPE_SRM; }, chain({"start counter 1", "camera pixel"})},
        {"8sdld", [](Records& r) { r.dev.device_type = DEVTYPE_8SDLD; },
         "InitError: dp::InitError unsupported detector type, failure\n"},
        {"4qdld", [](Records& r) { r.dev.device_type = DEVTYPE_4QDLD; },
         "InitError: dp::InitError unsupported detector type, failure\n"},
        {"counter1", [](Records& r) { r.dev.device_type = DEVTYPE_COUNTER1; },
         "InitError: dp::InitError unsupported detector type, failure\n"},
        {"2ddldhr", [](Records& r) { r.dev.device_type = DEVTYPE_2DDLDHR; },
         "InitError: dp::InitError unsupported detector type, failure\n"},
        {"bulk file in front", [](Records& r) { r.bulk = true; }, chain({"bulk save", "start counter 1"})},
    };
    // Records is made anew for each row, so neither settings nor the bulk file of one row can
    // reach the next.
    for (const auto& c : cases) {
        Records r;
        c.set(r);
        EXPECT_EQ(outcome(r), c.want) << c.name;
    }
}

// Without a time field the stream carries DLD events: one chain for every device type but
// FLIM and the high-resolution detector, whatever the multihit setting.
TEST(ChainBuilder, DldStreamChains)
{
    // Shift stands on both sides of the transform, so a chain that lost one of the two would fail
    // the comparison.
    const std::string dld_chain =
        chain({"format splitter", "start counter dif", "shift", "transform", "shift", "xy calib", "time calib"});
    // Makes the setter for rows that change only the device type. The inner lambda copies t, since
    // it is called long after type() has returned.
    auto type = [](int t) { return [t](Records& r) { r.dev.device_type = t; }; };
    const std::vector<Case> cases = {
        {"2ddld, multihit", [](Records& r) { r.dev.device_type = DEVTYPE_2DDLD; r.multihit = 3; }, dld_chain},
        {"tdc", [](Records&) {}, dld_chain},
        {"1ddld, binning",
         [](Records& r) {
             // The pixel step closes the chain for this device type, as in the first table, and
             // the binning goes in ahead of it.
             r.dev.device_type = DEVTYPE_1DDLD;
             r.tdc.soft_binning_shift = 1;
         },
         chain({"format splitter", "start counter dif", "shift", "transform", "shift", "xy calib", "time calib",
                "soft time binning", "dld pixel from ram data"})},
        {"bulk", [](Records& r) { r.bulk = true; },
         chain({"bulk save", "format splitter", "start counter dif", "shift", "transform", "shift", "xy calib",
                "time calib"})},
        {"flim", type(DEVTYPE_FLIM), "InitError: dp::InitError flim is not implemented, failure\n"},
        {"3ddld", type(DEVTYPE_3DDLD), dld_chain},
        {"dca", type(DEVTYPE_DCA), dld_chain},
        {"8sdld", type(DEVTYPE_8SDLD), dld_chain},
        {"4qdld", type(DEVTYPE_4QDLD), dld_chain},
        {"counter1", type(DEVTYPE_COUNTER1), dld_chain},
        // Its words carry three positions, which the chain would misread.
        {"2ddldhr", type(DEVTYPE_2DDLDHR), "InitError: dp::InitError unsupported detector type, failure\n"},
    };
    for (const auto& c : cases) {
        Records r;
        // The zero length is what selects the DLD event path. These lines run before the row's own
        // setter, which can still override them.
        r.tdc.stream_format.time_data_length = 0;
        r.tdc.stream_format.sum_offset = 0, r.tdc.stream_format.sum_length = 8;
        c.set(r);
        EXPECT_EQ(outcome(r), c.want) << c.name;
    }
}

TEST(ChainBuilder, RefusalsAndTheUntestedLevelAreLogged)
{
    // The child builds four chains and its log is compared as a whole. The two refused device
    // types come first, then rd format -1, which logs a warning though its chain is built, and
    // last FLIM on a DLD event stream. The logged texts lack the class prefix that outcome()
    // shows.
    EXPECT_CHILD_STDERR(
        {
            Log1::create_with_level(Log1::Level::Info);
            for (int t : {DEVTYPE_3DDLD, DEVTYPE_8SDLD}) {
                Records r;
                r.dev.device_type = t;
                (void)outcome(r);
            }
            Records r;
            r.tdc.rd_format = -1;
            (void)outcome(r);
            Records d;
            d.tdc.stream_format.time_data_length = 0;
            d.dev.device_type = DEVTYPE_FLIM;
            (void)outcome(d);
        },
        "(II): 3ddld is not implemented, failure\n(II): unsupported detector type, failure\n"
        "(II): WARNING: scl2 is used, but is not tested\n(II): flim is not implemented, failure\n");
}

TEST(ChainBuilder, BulkFileThatCannotBeOpenedFailsTheBuild)
{
    Records r;
    r.bulk = true;
    r.dir.write("bulk.txt", "");
    std::remove(r.dir.file("bulk.txt").c_str());
    // A directory of that name cannot be opened for appending.
    ASSERT_EQ(mkdir(r.dir.file("bulk.txt").c_str(), 0700), 0);
    // This error takes the second handler of outcome(), so its code is visible: -18, the same one
    // the saver gives for a missing directory.
    EXPECT_EQ(outcome(r), "Exception -18: src/dp/DataElementPacker[179]: cannot open bulk file for writing");
}

// ---- the device core's part ----

struct CoreRig {
    fake::DldRig rig;
    // A shorthand into rig, which must stay declared before it.
    CDLD& d = *rig.dld;
    dptest::OutputRecorder out;
    dptest::NoSignCaps caps;
    CoreRig()
    {
        // Needed only for its stream layout, which is copied; the record and its directory are
        // gone when the constructor ends.
        Records defaults;
        d.tdc_params.stream_format = defaults.tdc.stream_format;
        d.tdc_params.rd_format = 4;
        d.dev_params.device_type = DEVTYPE_TDC;
        d.dev_params.device_class = 0;
        d.dp_links.output = &out;
        d.settings.multihit_depth = 0;
    }
};

TEST(ChainBuilder, BulkFileDecision)
{
    struct BulkCase {
        int debug;
        bool save, simulation;
        bool want;
    };
    // The file is written when saving is on, the debug level is not zero and the device is not
    // simulated. Each of the three rows that want no file breaks exactly one of these conditions.
    for (const BulkCase& c : std::vector<BulkCase>{{1, true, false, true},
                                                   {0, true, false, false},
                                                   {1, false, false, false},
                                                   {1, true, true, false},
                                                   {3, true, false, true}}) {
        CoreRig r;
        r.d.settings.debug_level = c.debug;
        r.d.settings.save_bulk = c.save;
        r.d.settings.simulation = c.simulation;
        testcap::TempDir dir;
        r.d.settings.bulk_file_name = dir.file("b.txt");
        // Declared after dir and so destroyed before it: the saver closes its file while the
        // directory still exists.
        const auto chain = r.d.dp1_build_element_acceptor(r.caps);
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the saver is the first step, not merely whether it is present.
        EXPECT_EQ(chain->get_description().rfind("[bulk save]", 0) == 0, c.want) << c.debug << c.save << c.simulation;
    }
    CoreRig r;
    r.d.settings.debug_level = 1;
    r.d.settings.save_bulk = true;
    // The saver writes words of 32 or 64 bits. With saving switched on, a length of 16 must end in
    // an exception and not in a chain.
    r.d.tdc_params.stream_format.total_bits_length = 16;
    try {
        r.d.dp1_build_element_acceptor(r.caps);
        FAIL();
    } catch (const error::NotImplemented& e) {
        EXPECT_STREQ(e.what(), "src/DLD[4075]: total bits length not 32 or 64 bit");
    }
}

TEST(ChainBuilder, ReferenceChannelsFromTheConfiguration)
{
    CoreRig r;
    // The number in the key is the measured channel and the value its reference: channel 3 is
    // timed against channel 0.
    r.rig.cfg.add_to_overrides("TDC:ReferenceChannel3", "0");
    r.d.tdc_params.ref_measurement = true;
    r.d.tdc_params.stream_format.start_counter_length = 0;
    r.d.tdc_params.stream_format.time_data_length = 26;  // level 0 leaves times below the top bit alone
    auto chain = r.d.dp1_build_element_acceptor(r.caps);
    EXPECT_EQ(chain->get_description(), "[start counter 0] -> [ref measurement] -> [data element acceptor]");
    dp::ControlSignExposureBegin b;
    chain->accept_element(b);
    // Channel 0 comes first, so its time is known when channel 3 arrives: 150 - 100 = 50.
    for (auto e : {dp::TdcDataElement{0, 0, 100, 0}, dp::TdcDataElement{0, 3, 150, 0}, dp::TdcDataElement{0, 5, 170, 0}})
        chain->accept_element(e);
    // Channel 3 leaves relative to channel 0; channels 0 and 5 have no reference and stay.
    ASSERT_EQ(r.out.tdc.size(), 1u);
    EXPECT_EQ(r.out.tdc[0].channel, 3u);
    EXPECT_EQ(r.out.tdc[0].time, 50u);
}

// ---- the pipeline's thread body, run here on the test's own thread ----

std::vector<unsigned char> le32(std::initializer_list<unsigned> words)
{
    // Lowest byte first, as the pipeline reads its words: 0xFFFFFFFC becomes FC FF FF FF.
    std::vector<unsigned char> b;
    for (unsigned w : words)
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>(w >> (8 * k)));
    return b;
}

TEST(ConfigurablePipeline, DecodesUntilTheInputCloses)
{
    CoreRig r;
    // Must be set before dp1(), which otherwise throws InitError, as the last test shows.
    r.d.dp1_capabilities = &r.caps;
    dptest::ScriptedProducer in;
    // Exposure begin, a hit on channel 2 at time 5 cut across two reads, the end.
    const auto b = le32({0xFFFFFFFCu, (2u << 27) | 5u, 0xFFFFFFFFu});
    // Of the 12 bytes, the first read brings the begin sign and the low half of the hit, 05 00;
    // the second starts with its high half, 00 10. The hit comes out right only if the unfinished
    // word is kept between reads.
    in.chunks = {{b.begin(), b.begin() + 6}, {b.begin() + 6, b.end()}};
    r.d.dp_links.input.store(&in);
    // Runs on this thread, so the checks below start only once the loop has seen the input close
    // and returned.
    r.d.dp1<unsigned int>();
    EXPECT_EQ(r.d.dp_start.number(), dp0::kPipelineConfigurable);
    ASSERT_EQ(r.out.tdc.size(), 1u);
    EXPECT_EQ(r.out.tdc[0].channel, 2u);
    EXPECT_EQ(r.out.tdc[0].time, 5u);
    EXPECT_EQ(std::count(r.out.calls.begin(), r.out.calls.end(), "Push"), 1);
}

TEST(ConfigurablePipeline, DeviceClassesOfHalfWordStreams)
{
    testcap::TempDir dir;
    // The trace file has a relative name, so the working directory decides where it lands.
    // Declared after dir, this object is destroyed before the directory is.
    testcap::ScopedCwd cwd(dir.path());
    {
        CoreRig r;
        r.d.dp1_capabilities = &r.caps;
        r.d.dev_params.device_class = 1;
        // No chunks: the input closes at once, and the trace holds just its start and finish
        // lines.
        dptest::ScriptedProducer in;
        r.d.dp_links.input.store(&in);
        r.d.dp1<unsigned int>();
        EXPECT_EQ(r.d.dp_start.number(), dp0::kPipelineConfigurable);
        EXPECT_EQ(dir.read("cesys.txt"), "started\nfinish\n");
        std::remove("cesys.txt");
    }
}

// The refusal comes after the chain is logged and before anything is reported or traced.
TEST(ConfigurablePipeline, HalfWordClassesRefuseWideWords)
{
    testcap::TempDir dir;
    testcap::ScopedCwd cwd(dir.path());
    EXPECT_CHILD_STDERR(
        {
            Log1::create_with_level(Log1::Level::Info);
            CoreRig r;
            r.d.dp1_capabilities = &r.caps;
            r.d.dev_params.device_class = 3;
            r.d.tdc_params.stream_format.total_bits_length = 64;
            dptest::ScriptedProducer in;
            r.d.dp_links.input.store(&in);
            try {
                r.d.dp1<unsigned long long>();
            } catch (const dp::InitError& e) {
                // The text brings its own line end, so none is added. Stderr is what gets
                // compared, so the check after this also reports there: an extra line makes the
                // comparison fail.
                std::fputs(e.what(), stderr);
            }
            struct stat st;
            if (r.d.dp_start.reported() || stat("cesys.txt", &st) == 0) std::fputs("reported or traced\n", stderr);
        },
        "(II): proc chain: [start counter 1] -> [data element acceptor]\n"
        "dp::InitError cesys device cannot operate on 64 bit stream\n");
}

TEST(ConfigurablePipeline, RefusesWithoutCapabilities)
{
    // The rig owns a capabilities object but leaves the device core's pointer to it unset, which
    // is the state under test.
    CoreRig r;
    EXPECT_THROW(r.d.dp1<unsigned int>(), dp::InitError);
    EXPECT_FALSE(r.d.dp_start.reported());
}

}  // namespace
