/*
 * Supplies facade tests with a device core made of plain fields: its methods return what a test
 * has set or store what they were given. A scope object swaps the core factory of
 * DeviceDescriptor, so each facade built meanwhile receives such a core, adjusted first by the
 * test's prepare hook. The scope also keeps raw pointers to the newest core and its collaborators.
 * It must therefore exist before the facade under test is built, and its pointers serve only while
 * that facade lives. No lock guards the fields.
 */
#pragma once
// A device core stand-in for facade tests: answers what the test sets, records what it was
// given, and starts no thread. The facade reaches it through DeviceDescriptor's core factory.
#include <memory>
#include <string>
#include <vector>

#include "api/DeviceDescriptor.h"
#include "device/CmosBlobConfig.h"
#include "device/iDLD.h"

// Both interfaces sit on one object, so calls made through either reach the same answers and
// records.
struct FakeDLD : iDLD, iCmosBlobConfig {
    // Answers.
    int status = 1;                 // GetStatus: 1 idle, 0 measuring
    double binsize = 0.08;
    int binsize_rc = 0;
    CI2C* i2c = nullptr;
    int pot_rc = 0;
    int tdc_channels = 8;
    int corrections_rc = 0;
    std::vector<int> corrections = {3, -4, 5};
    int iterations_rc = 1;
    int start_sim_rc = 1;
    unsigned auto_start[2] = {11, 22};
    unsigned auto_tag = 33;
    unsigned modulo = 7;
    // Operations with their own result field ignore this one, and PutMasterRstCtrZeroRequest and
    // GetStartSimulation return 0 whatever it holds. A failing value does not stop an operation
    // from filling its outputs or records.
    int rc = 0;                     // every other int operation
    // Records.
    int started_ms = -1;
    // Kept but not called by the core: a test raises the notice itself with cb(cb_priv, code).
    void* cb_priv = nullptr;
    void (*cb)(void*, int) = nullptr;
    std::vector<int> set_corrections_values;
    // Only the pointer is kept, so the mask can be read later only if the caller still has it; the
    // corrections beside it are copied.
    const unsigned char* set_corrections_mask = nullptr;
    unsigned short iterations = 0;
    unsigned start_sim[6] = {0, 0, 0, 0, 0, 0};
    bool zero_request = false;
    bool* destroyed = nullptr;
    // The camera get_cmos answers (null: no camera); the camera hooks record their calls.
    cam::ICMOS* cmos = nullptr;
    std::vector<std::string> camera_hooks;

    // The flag belongs to the test and must outlive the core, which writes it when its owner lets
    // go.
    ~FakeDLD() override {
        if (destroyed) *destroyed = true;
    }

    int GetFormat(zt_tdc_format* f) override {
        *f = zt_tdc_format{};
        f->total_bits_length = 32;
        return rc;
    }
    int GetEventsCount(int*, int*) override { return rc; }
    int SetCompleteCallback(void* priv, void (*c)(void*, int)) override {
        cb_priv = priv;
        cb = c;
        return rc;
    }
    // Leaves status alone: a test that wants the core to look busy sets status to 0 itself.
    int StartExposure(int ms) override {
        started_ms = ms;
        return rc;
    }
    int InterruptExposure() override { return rc; }
    int GetBinsize(double* b) override {
        *b = binsize;
        return binsize_rc;
    }
    int GetStatus() override { return status; }
    statistics_t* tdc_statistics() const override { return nullptr; }
    CI2C* get_i2c() override { return i2c; }
    cam::ICMOS* get_cmos() override { return cmos; }
    int Set_TWI_Pot(unsigned, unsigned, unsigned char) override { return pot_rc; }
    int SetFlimScanner(unsigned short, unsigned short, unsigned short, unsigned, unsigned, double*) override {
        return rc;
    }
    int SetFlimScannerEx(unsigned short, unsigned short, unsigned short, unsigned, unsigned, double*,
                         unsigned) override {
        return rc;
    }
    int getDetectorSize(zt3du_t*) override { return rc; }
    int getROI(roi_t*) override { return rc; }
    int setROI(const roi_t*) override { return rc; }
    int getBinning(zt3du_t*) override { return rc; }
    int SetBinning(const zt3du_t*) override { return rc; }
    void SetOutputPipe(IBytesConsumer*) override {}
    int GetTdcChannelNumber() override { return tdc_channels; }
    int SetCorrections(const std::vector<int>& v, const unsigned char* mask) override {
        set_corrections_values = v;
        set_corrections_mask = mask;
        return rc;
    }
    int GetCorrections(std::vector<int>& v) const override {
        v = corrections;
        return corrections_rc;
    }
    int SetCommonShift(int) override { return rc; }
    int SetModulo(unsigned) override { return rc; }
    int GetAutoStartPeriod(unsigned* p, unsigned* m) override {
        *p = auto_start[0];
        *m = auto_start[1];
        return rc;
    }
    int GetAutoTagPeriod(unsigned* p) override {
        *p = auto_tag;
        return rc;
    }
    // Both parameters are outputs here; values the caller passes in are overwritten without being
    // recorded.
    int ConfigureStartPeriod(unsigned* p, unsigned* m) override {
        *p = 1;
        *m = modulo;
        return rc;
    }
    int GetModulo(unsigned* m) override {
        *m = modulo;
        return rc;
    }
    int SetIterations(unsigned short n) override {
        iterations = n;
        return iterations_rc;
    }
    int SetTdcBuffer(unsigned*, int) override { return rc; }
    // The three camera hooks append to one list, so their relative order can be checked too;
    // configExposure(100, 5) is recorded as "configExposure(100,5)", without a space.
    void configCmos(const zt_CmosSmootherParameters& p) override {
        camera_hooks.push_back("configCmos(" + std::to_string(p.analog_gain) + ")");
    }
    void configBlob(const zt_BlobParameters& b) override {
        camera_hooks.push_back("configBlob(" + std::to_string(b.unbinning) + ")");
    }
    void configExposure(unsigned us, unsigned frames) override {
        camera_hooks.push_back("configExposure(" + std::to_string(us) + "," + std::to_string(frames) + ")");
    }
    void setBlob(const std::string&) override {}
    std::string getBlob() override { return "NONE"; }
    int PutMasterRstCtrZeroRequest() override {
        zero_request = true;
        return 0;
    }
    int SetPulseIdConfig(bool, int) override { return rc; }
    zt_flimTriggersCounters getFlimCounters() const override { return {1, 2, 3}; }
    // The six values are stored even if start_sim_rc reports failure, and GetStartSimulation gives
    // them back in the same order, or zeros before the first call.
    int SetStartSimulation(unsigned a, unsigned b, unsigned c, unsigned d, unsigned e, unsigned f) override {
        const unsigned v[6] = {a, b, c, d, e, f};
        for (int i = 0; i < 6; ++i) start_sim[i] = v[i];
        return start_sim_rc;
    }
    int GetStartSimulation(unsigned& a, unsigned& b, unsigned& c, unsigned& d, unsigned& e, unsigned& f) override {
        a = start_sim[0], b = start_sim[1], c = start_sim[2], d = start_sim[3], e = start_sim[4], f = start_sim[5];
        return 0;
    }
};

// While it lives, every facade built without a core factory gets a FakeDLD; `last` is the one
// made most recently (owned by its facade) and `state` the facade's lost-connection side.
class FakeCoreScope {
public:
    FakeCoreScope() {
        previous_ = DeviceDescriptor::replace_core_factory(
            [this](IConfiguration&, DLDCommonData&, iDLDStateControl& s, iProcessorDataOutput& o) {
                auto core = std::make_unique<FakeDLD>();
                // Runs before last, state and output are updated, so the hook must use its
                // argument; last still points to the previous core or is null.
                if (prepare) prepare(*core);
                // Taken before the move below; handing over ownership does not change the object's
                // address.
                last = core.get();
                state = &s;
                output = &o;
                return std::unique_ptr<iDLD>(std::move(core));
            });
    }
    // Puts back the factory found at construction, so nested scopes must end in reverse order.
    ~FakeCoreScope() { DeviceDescriptor::replace_core_factory(std::move(previous_)); }
    // The installed factory captures this, so a copy would leave it tied to the wrong object.
    FakeCoreScope(const FakeCoreScope&) = delete;
    FakeCoreScope& operator=(const FakeCoreScope&) = delete;

    std::function<void(FakeDLD&)> prepare;
    FakeDLD* last = nullptr;
    iDLDStateControl* state = nullptr;
    iProcessorDataOutput* output = nullptr;  // the last device's pipe registry

private:
    DeviceDescriptor::CoreFactory previous_;
};
