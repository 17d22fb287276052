// The device facade over a fake device core: construction rules, the operation table and the
// switch to the placeholder at a connection loss.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/DeviceDescriptor.h"
#include "api/Exception.h"
#include "config/IConfiguration.h"
#include "support/fake_dld.h"
#include "support/tiff_fixture.h"
#include "udps/LegacyHistoPipes.h"

namespace {

// Starts from an empty configuration, so each key of the map is new and gets added. The result is
// handed over to the facade's constructor.
std::unique_ptr<IConfiguration> cfg_of(const std::map<std::string, std::string>& m) {
    auto c = std::make_unique<IConfiguration>();
    for (const auto& [k, v] : m) c->add_pair_if_not_exists(k, v);
    return c;
}

// A facade over a FakeDLD that the test may still reach through `core`.
struct Rig {
    // Not owned: the factory sets it while the facade is being constructed, and the facade side
    // holds the object. Use it only while that object is alive.
    FakeDLD* core = nullptr;
    std::unique_ptr<DeviceDescriptor> facade;
    // Without arguments the configuration has a device count of 1, the smallest set of keys with
    // which these tests get a facade built.
    explicit Rig(std::map<std::string, std::string> keys = {{"device:dev_count", "1"}}) {
        facade = std::make_unique<DeviceDescriptor>(
            cfg_of(keys), [this](IConfiguration&, DLDCommonData&, iDLDStateControl&, iProcessorDataOutput&) {
                auto c = std::make_unique<FakeDLD>();
                // The raw pointer has to be taken before the move below, which leaves c empty.
                core = c.get();
                return std::unique_ptr<iDLD>(std::move(c));
            });
    }
    // Both operators lead to the facade, so r->call() exercises the facade while r.core->field
    // prepares or inspects the fake behind it.
    DeviceDescriptor& operator*() { return *facade; }
    DeviceDescriptor* operator->() { return facade.get(); }
};

// For calls that report failure by throwing. It answers 0 when nothing was thrown, and exceptions
// not derived from Exception pass through. Calls that return their code are compared directly
// instead, so the form used in a test also pins how the error is delivered.
int code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.code();
    }
    return 0;
}

// A missing key, "0" and a word that is no number all end in the same -10, "2" is refused with
// -9000, and "-1" is accepted just like "1". The texts are compared character by character,
// including the bracketed number.
TEST(Facade, DeviceCountDecidesBeforeTheCoreIsBuilt) {
    struct Case {
        const char* count;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {nullptr, -10, "src/DeviceDescriptor[62]: No device:dev_count field in the inifile found"},
        {"0", -10, "src/DeviceDescriptor[62]: No device:dev_count field in the inifile found"},
        {"many", -10, "src/DeviceDescriptor[62]: No device:dev_count field in the inifile found"},
        {"2", -9000, "src/DeviceDescriptor[66]: Compound device are not yet supported"},
        {"1", 0, ""},
        {"-1", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count ? c.count : "missing");
        std::map<std::string, std::string> keys;
        // For the null case the key is left out altogether, which differs from storing an empty
        // value.
        if (c.count) keys["device:dev_count"] = c.count;
        // Set inside the factory, so it tells whether construction got as far as asking for a
        // core.
        bool built = false;
        try {
            DeviceDescriptor d(cfg_of(keys), [&](IConfiguration&, DLDCommonData&, iDLDStateControl&,
                                                 iProcessorDataOutput&) {
                built = true;
                return std::unique_ptr<iDLD>(std::make_unique<FakeDLD>());
            });
            // Reached only if the constructor returned, so a case that expects a code fails here
            // when nothing is thrown.
            EXPECT_EQ(c.code, 0);
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_STREQ(e.what(), c.text);
        }
        // Ties both outcomes together: "2" must throw with built still false, while "-1" must
        // succeed with built true.
        EXPECT_EQ(built, c.code == 0);
    }
}

TEST(Facade, AFailedCoreBuildAnswersItsCodeAndAReleaseDestroysTheCore) {
    bool destroyed = false;
    auto cfg = cfg_of({{"device:dev_count", "1"}});
    // The factory's own exception has to leave the constructor with its code unchanged. The
    // explicit return type is needed because a body that only throws would be deduced as void,
    // which does not convert to a core pointer.
    EXPECT_EQ(code_of([&] {
                  DeviceDescriptor d(std::move(cfg), [&](IConfiguration&, DLDCommonData&, iDLDStateControl&,
                                                         iProcessorDataOutput&) -> std::unique_ptr<iDLD> {
                      throw error::FpgaInit("core refused");
                  });
              }),
              -15);
    {
        // The inner scope ends the facade's life before the check, while the flag, declared
        // outside, outlives the core that points to it.
        Rig r;
        r.core->destroyed = &destroyed;
    }
    EXPECT_TRUE(destroyed);
}

// Each tuple holds the core's status, the expected return code and the expected output value.
// Statuses 1 and 0 are passed on; for 2 and -90 the call returns -9000 and the 7 put in beforehand
// must survive.
TEST(Facade, StatusMapsIdleAndRunningOnly) {
    Rig r;
    for (auto [core_status, rc, written] : {std::tuple{1, 0, 1}, {0, 0, 0}, {2, -9000, 7}, {-90, -9000, 7}}) {
        r.core->status = core_status;
        int s = 7;
        EXPECT_EQ(r->get_status(&s), rc) << core_status;
        EXPECT_EQ(s, written) << core_status;
    }
}

// Status 1 is idle here and 0 is running. Both families of pipe calls refuse to open with -11
// while running, and each keeps its own handles.
TEST(Facade, PipesOpenOnlyWhileIdle) {
    Rig r;
    zt_pipe_tdc_histo_params_t params{};
    r.core->status = 0;
    EXPECT_EQ(r->pipe_open(TDC_HISTO, &params), -11);
    r.core->status = 1;
    void* buf = nullptr;
    EXPECT_EQ(r->pipe_read(PipeDesc(0), &buf, 0), -10) << "the refused open made no pipe";
    EXPECT_EQ(r->pipe_close(PipeDesc(5)), 0) << "no pipe was opened: nothing to close";

    DataPipeTDCLegacyHistoParams per_channel{0, 16, 0, nullptr, nullptr, 0x3};
    DataPipeTDCLegacyHistoAllChannelsTogetherParams together{0, 16, 0, nullptr, nullptr};
    r.core->status = 0;
    EXPECT_EQ(r->legacy_pipe_open(&per_channel), -11);
    EXPECT_EQ(r->legacy_pipe_open(&together), -11);
    r.core->status = 1;
    // Handles count up from 0 in the order of successful opens. The two refused attempts above
    // used up no number, so these get 0 and 1.
    EXPECT_EQ(r->legacy_pipe_open(&per_channel), 0);
    EXPECT_EQ(r->legacy_pipe_open(&together), 1);
    // With a zero timeout, -17 means the pipe exists but has no data, whereas -10 means there is
    // no such pipe. The following lines rely on that difference to show that handle 1 belongs to
    // the legacy calls alone.
    EXPECT_EQ(r->legacy_pipe_read(PipeDesc(1), &buf, 0), -17) << "open, nothing handed over yet";
    EXPECT_EQ(r->pipe_read(PipeDesc(1), &buf, 0), -10) << "not open through the pipe exports";
    EXPECT_EQ(r->pipe_close(PipeDesc(1)), 0) << "names no pipe of the pipe exports";
    EXPECT_EQ(r->legacy_pipe_read(PipeDesc(1), &buf, 0), -17) << "still open";
    EXPECT_EQ(r->legacy_pipe_close(PipeDesc(1)), 0);
}

// The stream packs events by the device core's output format: a stand-in core has none, so
// nothing opens, and the stream answers as one never opened.
TEST(Facade, TheEventStreamNeedsTheDeviceCoresFormat) {
    Rig r;
    // This refusal is thrown, hence code_of, while the call with size 0 below returns its -10 as a
    // plain result.
    EXPECT_EQ(code_of([&] { r->set_tdc_event_pipe(4096, nullptr, nullptr); }), -9000);
    EXPECT_EQ(r->set_tdc_event_pipe(0, nullptr, nullptr), -10);
    unsigned char b[4];
    EXPECT_EQ(r->read_tdc_event_pipe(b, sizeof b, 0), -10);
}

// The blocks share one Rig and build on each other: fields of the fake keep what earlier calls
// left in them, so moving a call can change what later checks see. Return conventions differ as
// well: set_iteration_number answers 1 for success and 0 for refusal, while most calls here answer
// 0 for success and a negative code otherwise.
TEST(Facade, OperationTable) {
    Rig r;
    FakeDLD& c = *r.core;
    unsigned char byte = 0;
    EXPECT_EQ(r->twi_write(0x50, &byte, 1, 1), -70) << "no I2C master";
    EXPECT_EQ(r->twi_read(0x50, &byte, 1, 0), -70);
    EXPECT_EQ(r->twi_set_epot(0, 0, 1), -70);

    EXPECT_EQ(r->set_iteration_number(5), 1);
    EXPECT_EQ(c.iterations, 5);
    // A count beyond 16 bits is refused, not cut to its low bits: nothing reaches the core.
    EXPECT_EQ(r->set_iteration_number(0x10007), 0);
    // The low 16 bits of 0x10007 are 7, so a truncated count would show up as 7 instead of the
    // earlier 5.
    EXPECT_EQ(c.iterations, 5);
    // Makes the fake refuse a valid count, and the facade must pass that 0 on.
    c.iterations_rc = 0;
    EXPECT_EQ(r->set_iteration_number(3), 0);

    EXPECT_EQ(r->set_start_sim_params(1, 2, 3, 4, 5, 6), 0);
    // The fake reports failure as 0, which the facade has to turn into the error code -61.
    c.start_sim_rc = 0;
    EXPECT_EQ(r->set_start_sim_params(1, 2, 3, 4, 5, 6), -61);
    unsigned second = 0, sixth = 0;
    // Null outputs are skipped one by one, so a caller can ask for the second and sixth values
    // alone.
    r->get_start_sim_params(nullptr, &second, nullptr, nullptr, nullptr, &sixth);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(sixth, 6u);
    r->get_start_sim_params(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

    const int values[] = {7, 8, 9};
    const unsigned char mask[] = {1};
    // The count limits what is read: with 2, the 9 in the array must not reach the core. The mask
    // is compared by address, so it has to arrive as the same pointer.
    EXPECT_EQ(r->set_corrections(2, values, mask), 0);
    EXPECT_EQ(c.set_corrections_values, (std::vector<int>{7, 8}));
    EXPECT_EQ(c.set_corrections_mask, mask);
    // Whether null values are an error depends on the count: with 2 the call answers -51, with -3
    // or 0 there is nothing to read and the list becomes empty.
    EXPECT_EQ(r->set_corrections(2, nullptr, mask), -51);
    EXPECT_EQ(c.set_corrections_values, (std::vector<int>{7, 8})) << "null values reach nothing";
    EXPECT_EQ(r->set_corrections(-3, nullptr, mask), 0);
    EXPECT_TRUE(c.set_corrections_values.empty()) << "a negative count is an empty list";
    // Puts an entry back first, because the list is already empty from the call above and the zero
    // count would otherwise prove nothing.
    c.set_corrections_values = {1};
    EXPECT_EQ(r->set_corrections(0, nullptr, mask), 0);
    EXPECT_TRUE(c.set_corrections_values.empty());

    int count = 0;
    // The call takes no capacity, so the array is sized for the three values the fake supplies.
    int got[3] = {0, 0, 0};
    EXPECT_EQ(r->get_corrections(nullptr, nullptr), 0);
    EXPECT_EQ(r->get_corrections(&count, got), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::vector<int>(got, got + 3), (std::vector<int>{3, -4, 5}));
    c.corrections_rc = -40;
    count = -1;
    EXPECT_EQ(r->get_corrections(&count, got), -40);
    EXPECT_EQ(count, -1) << "nothing written on a refusal";

    unsigned modulo = 0;
    EXPECT_EQ(r->get_modulo(&modulo), 0);
    EXPECT_EQ(modulo, 7u);

    EXPECT_EQ(r->start_measure(250), 0);
    EXPECT_EQ(c.started_ms, 250);
    // Serves only as a recognisable address; its value is not used.
    int priv = 0;
    EXPECT_EQ(r->set_complete_callback(&priv, nullptr), 0);
    EXPECT_EQ(c.cb_priv, &priv);
    EXPECT_EQ(r->zero_master_reset_counter(), 0);
    EXPECT_TRUE(c.zero_request);
    zt_flimTriggersCounters counters{};
    EXPECT_EQ(r->get_flim_counters(&counters), 0);
    EXPECT_EQ(counters.frame_triggers, 3u);

    zt_DeviceProperties2 p2{};
    zt_DeviceProperties3 p3{};
    zt_DeviceProperties4 p4{};
    zt_DeviceProperties5 p5{};
    EXPECT_EQ(r->get_device_props(&p2), 0);
    EXPECT_EQ(p2.tdc_channels, 8);
    EXPECT_EQ(r->get_device_props(&p3), 0);
    EXPECT_EQ(p3.dld_pixel_size, 48u);
    EXPECT_EQ(p3.tdc_event_size, 40u);
    EXPECT_EQ(p3.dld_event_size, 56u);
    EXPECT_EQ(r->get_device_props(&p4), 0);
    EXPECT_EQ(p4.auto_start_period, 11u);
    EXPECT_EQ(p4.auto_start_period_aux, 22u);
    EXPECT_EQ(r->get_device_props(&p5), 0);
    EXPECT_EQ(p5.auto_tag_period, 33u);

    EXPECT_EQ(r->set_buffer(nullptr, 8), -9000) << "the legacy buffer is the single-device facade's";
    EXPECT_EQ(r->set_logger_filter(0), -9000);
}

TEST(Facade, ConfigurationKeysAndAbsentDefaults) {
    Rig r({{"device:dev_count", "1"}, {"TDC:a", "pairs"}});
    EXPECT_EQ(r->get_config_string_by_key("TDC:a", "def"), "pairs");
    EXPECT_EQ(r->get_config_string_by_key("TDC:none", "def"), "def");
    EXPECT_EQ(r->get_config_string_by_key("TDC:a", nullptr), "pairs");
    // A null default turns an absent key into a thrown -51. With the key present, as in the call
    // before, the null default does no harm.
    EXPECT_EQ(code_of([&] { r->get_config_string_by_key("TDC:none", nullptr); }), -51);
}

TEST(Facade, IntensityCalibrationCopiesNoMoreThanTheBufferHolds) {
    TempDir dir;
    // Declared after dir, so it is destroyed before the directory is. The image is looked up
    // relative to the working directory.
    testcap::ScopedCwd cwd(dir.path());
    Rig r;
    EXPECT_EQ(r->get_intens_cal_f(nullptr, 0, nullptr, nullptr), -110) << "no cal_i.tif";

    // The provider reads the file once; a second facade sees the image written now.
    write_tiff(dir.file("cal_i.tif"), 3u, 2u, std::vector<uint16_t>{1, 2, 4, 8, 1, 2});
    Rig with_image;
    float buf[2] = {-1.0f, -1.0f};
    size_t bytes = 0;
    unsigned width = 0;
    // The size argument counts bytes, so 8 covers the two floats of buf. The reported 24 is 3 x 2
    // pixels x 4 bytes, which lets a caller find out the size it needs.
    EXPECT_EQ(with_image->get_intens_cal_f(buf, 8, &bytes, &width), 0);
    EXPECT_EQ(width, 3u);
    EXPECT_EQ(bytes, 24u) << "the whole table's size, whatever the buffer";
    EXPECT_NE(buf[0], -1.0f);
    EXPECT_NE(buf[1], -1.0f);
    float big[8];
    // The fill marks untouched elements: of the 32 bytes offered, 24 are written, so indexes 0 to
    // 5 change and 6 keeps -1.
    std::fill(std::begin(big), std::end(big), -1.0f);
    EXPECT_EQ(with_image->get_intens_cal_f(big, sizeof big, nullptr, nullptr), 0);
    EXPECT_EQ(big[0], buf[0]);
    EXPECT_NE(big[5], -1.0f);
    EXPECT_EQ(big[6], -1.0f) << "six values copied";
}

TEST(Facade, AfterAConnectionLossTheBoardlessAnswersApply) {
    TempDir dir;
    testcap::ScopedCwd cwd(dir.path());
    Rig r({{"device:dev_count", "1"}, {"device:det_type", "2DDLD"}});
    // Gives the device nonzero values before the loss, so the zeros read afterwards cannot be its
    // own.
    ASSERT_EQ(r->set_start_sim_params(1, 2, 3, 4, 5, 6), 0);
    // The factory in Rig ignores the state control it is given, so the test reports the loss
    // itself. From here on r-> calls are answered for a lost connection.
    static_cast<iDLDStateControl&>(*r).set_state_connection_lost();

    int status = 7;
    // The loss arrives in two ways: these three calls throw -90, while interrupt() and some
    // property queries return it. Others keep their ordinary answers, such as -70 for TWI and 0
    // for a refused iteration count.
    EXPECT_EQ(code_of([&] { r->get_status(&status); }), -90);
    EXPECT_EQ(code_of([&] { r->pipe_open(TDC_HISTO, nullptr); }), -90);
    EXPECT_EQ(code_of([&] { r->start_measure(10); }), -90);
    unsigned char byte = 0;
    EXPECT_EQ(r->twi_write(0x50, &byte, 1, 1), -70);
    EXPECT_EQ(r->set_iteration_number(2), 0);
    EXPECT_EQ(r->interrupt(), -90);
    unsigned v[6] = {9, 9, 9, 9, 9, 9};
    r->get_start_sim_params(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    EXPECT_EQ(std::vector<unsigned>(v, v + 6), std::vector<unsigned>(6, 0u)) << "not the values the device had";
    // The parameters can still be stored and read back after the loss; only the old values are
    // gone.
    EXPECT_EQ(r->set_start_sim_params(6, 5, 4, 3, 2, 1), 0);
    r->get_start_sim_params(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    EXPECT_EQ(v[0], 6u);

    // No board to measure the periods on: the loss is answered, never 0 for a record not filled.
    zt_DeviceProperties4 p4{5, 6};
    EXPECT_EQ(r->get_device_props(&p4), -90);
    EXPECT_EQ(p4.auto_start_period, 5u) << "record unchanged";
    zt_DeviceProperties5 p5{7};
    EXPECT_EQ(r->get_device_props(&p5), -90);
    EXPECT_EQ(p5.auto_tag_period, 7u) << "record unchanged";
    zt_DeviceProperties3 p3{};
    EXPECT_EQ(r->get_device_props(&p3), 0);
    EXPECT_EQ(p3.tdc_event_size, 40u);
    zt_DeviceProperties2 p2{};
    // Thrown here, unlike the returned -90 of the two period records above.
    EXPECT_EQ(code_of([&] { r->get_device_props(&p2); }), -90);
    zt_DeviceProperties1 p1{};
    EXPECT_EQ(r->get_device_props(&p1), 0) << "the geometry still comes from the core";
    EXPECT_DOUBLE_EQ(p1.pix_size_t, 0.02);
    // Prefilled with 7, so the zero below must have been written by the successful call.
    zt_flimTriggersCounters counters{7, 7, 7};
    EXPECT_EQ(r->get_flim_counters(&counters), 0);
    EXPECT_EQ(counters.pixel_triggers, 0u);
    size_t count = 0;
    iDLD* dld = nullptr;
    r->get_for_legacy(&count, &dld);
    // Only addresses are compared: legacy callers must no longer be handed the original core.
    EXPECT_NE(dld, r.core);
}

} // namespace
