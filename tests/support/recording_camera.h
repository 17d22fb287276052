/*
 * Plays a camera for code that configures and queries one. Public fields hold the answers and are
 * read at the moment of each call, so a test may change them between two steps. Setters turn their
 * arguments into text and append it to the call list, and range checks append their outcome
 * instead. Some plain queries answer without leaving an entry, so an expected list must not
 * contain them. Settings are mostly not remembered: reading back gives the answer fields or fixed
 * values.
 */
#pragma once
// A camera that records every call it receives as text ("SetSmoother(1,0x5,2)") and answers
// what the test sets: range checks that fail for chosen values, an exposure correction, window,
// temperatures, named parameters. For golden call-order tests of the device core's camera
// hooks and of the facade's camera operations. Not thread-safe: one test thread only.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cam/ICMOS.h"

namespace fake {

// The tag is never written into the call texts; with several cameras, each one's list has to be
// read from its own object.
class RecordingCamera : public cam::ICMOS {
public:
    explicit RecordingCamera(std::string tag = "camera") : tag(std::move(tag)) {}

    // --- answers ---
    std::string tag;                     // tells apart cameras a factory built
    // The limits are inclusive and there is no lower one: with a limit of 10, the value 10 passes
    // and 11 fails, and a negative offset passes. The defaults are the largest values of the
    // integer types, so those checks pass until a test lowers them.
    unsigned max_analog_gain = ~0u;      // the checks fail above these
    double max_digital_gain = 1e300;
    unsigned max_black_offset = ~0u;
    int max_black_cal_offset = 0x7FFFFFFF;
    // Any negative value means unchanged; 0 is a real answer and makes the corrected time 0.
    int corrected_ms = -1;               // -1: the requested time unchanged
    unsigned features = 0xABCD;
    // Shared by SetROI and GetROI, so both fail together.
    int roi_rc = 0;
    unsigned max_roi[2] = {1919, 1079};
    int max_roi_rc = 0;
    double temperatures[2] = {21.5, -3.25};
    int temperature_rc = 0;
    int fan_rc = 0;
    std::map<std::string, std::string> parameters;  // GetParameter answers -9000 for others
    int set_parameter_rc = 0;
    std::string blob = "NONE";

    // --- record ---
    std::vector<std::string> calls;
    // Empties the record only; the answers set by the test remain, so one camera can serve several
    // steps.
    void clear() { calls.clear(); }

    void check_analog_gain(unsigned v, iResult& r) override { check("check_analog_gain", v <= max_analog_gain, r); }
    void check_digital_gain(double v, iResult& r) override {
        check("check_digital_gain", v <= max_digital_gain, r);
    }
    void check_black_offset(unsigned v, iResult& r) override {
        check("check_black_offset", v <= max_black_offset, r);
    }
    void check_black_cal_offset(int v, iResult& r) override {
        check("check_black_cal_offset", v <= max_black_cal_offset, r);
    }
    int ExitStandby() override { return rec("ExitStandby()"); }
    int EnterStandby() override { return rec("EnterStandby()"); }
    void StartExposureHook() override { rec("StartExposureHook()"); }
    unsigned QueryFeatureSupport() override {
        rec("QueryFeatureSupport()");
        return features;
    }
    int SetShutterMode(unsigned m) override { return rec("SetShutterMode(" + u(m) + ")"); }
    int SetExposureTime_us(unsigned a, unsigned b, unsigned c) override {
        return rec("SetExposureTime_us(" + u(a) + "," + u(b) + "," + u(c) + ")");
    }
    int SetFrameCount(unsigned n) override { return rec("SetFrameCount(" + u(n) + ")"); }
    // Always one frame, whatever SetFrameCount was given, and without an entry in the list.
    int GetFrameCount(unsigned& n) override {
        n = 1;
        return 0;
    }
    int SetAnalogGain(unsigned g) override { return rec("SetAnalogGain(" + u(g) + ")"); }
    int SetDigitalGain(double g) override { return rec("SetDigitalGain(" + d(g) + ")"); }
    int SetBlackOffset(unsigned o) override { return rec("SetBlackOffset(" + u(o) + ")"); }
    int SetBlackCalOffset(int o) override { return rec("SetBlackCalOffset(" + std::to_string(o) + ")"); }
    int SetSmoother(unsigned i, std::uint64_t mask, unsigned shift) override {
        return rec("SetSmoother(" + u(i) + "," + hex(mask) + "," + u(shift) + ")");
    }
    // The overloads log under one name and differ only in the number of arguments, which is how an
    // expected text tells which of them was called.
    int SetWhitePixelMin(unsigned m) override { return rec("SetWhitePixelMin(" + u(m) + ")"); }
    int SetWhitePixelMin(unsigned m, unsigned r) override {
        return rec("SetWhitePixelMin(" + u(m) + "," + u(r) + ")");
    }
    int SetROI(unsigned a, unsigned b, unsigned c, unsigned e) override {
        rec("SetROI(" + u(a) + "," + u(b) + "," + u(c) + "," + u(e) + ")");
        return roi_rc;
    }
    int GetROI(unsigned& a, unsigned& b, unsigned& c, unsigned& e) override {
        rec("GetROI()");
        // Fixed, distinct values, so that a caller that swaps two of them is noticed. They are
        // written even when roi_rc reports an error, and they don't depend on an earlier SetROI.
        a = 1, b = 2, c = 3, e = 4;
        return roi_rc;
    }
    int GetMaxROI(unsigned& x, unsigned& y) override {
        rec("GetMaxROI()");
        // On a negative code the outputs stay untouched, as they do in GetTemperature. A positive
        // code is not passed on: the call then fills the outputs and returns 0.
        if (max_roi_rc < 0) return max_roi_rc;
        x = max_roi[0];
        y = max_roi[1];
        return 0;
    }
    int SetBlobFinder(unsigned t, unsigned b) override { return rec("SetBlobFinder(" + u(t) + "," + u(b) + ")"); }
    int SetBlobFinder(unsigned t, unsigned b, unsigned r) override {
        return rec("SetBlobFinder(" + u(t) + "," + u(b) + "," + u(r) + ")");
    }
    int SetBlobFinder(unsigned t, unsigned b, unsigned r, bool between) override {
        // The flag is logged as a number, so true ends the text with ",1)".
        return rec("SetBlobFinder(" + u(t) + "," + u(b) + "," + u(r) + "," + u(between) + ")");
    }
    int SetBitMode(unsigned v) override { return rec("SetBitMode(" + u(v) + ")"); }
    int SetBitTransferMode(unsigned v) override { return rec("SetBitTransferMode(" + u(v) + ")"); }
    int SetBitShift(unsigned v) override { return rec("SetBitShift(" + u(v) + ")"); }
    int SetImgAccu(unsigned v) override { return rec("SetImgAccu(" + u(v) + ")"); }
    int SetConvGain(ZT_Cmos_ConvGain g) override { return rec("SetConvGain(" + u(static_cast<unsigned>(g)) + ")"); }
    int GetBlobFineOffset(unsigned) override { return 0; }
    double GetBlobFineOffsetF(unsigned) override { return 0.0; }
    int GetBlobZ(unsigned, unsigned) override { return 0; }
    double GetBlobError(unsigned) override { return 0.0; }
    int WriteRegSequence(IConfiguration&) override { return rec("WriteRegSequence()"); }
    int ReadRegSequence() override { return rec("ReadRegSequence()"); }
    bool IsBlobFinderEnabled() override { return false; }
    bool IsBlobDataBetweenLines() override { return false; }
    int GetUnbinningShift() override { return 0; }
    void setUnbinning(unsigned f) override { rec("setUnbinning(" + u(f) + ")"); }
    void setZScaleFactor(double f) override { rec("setZScaleFactor(" + d(f) + ")"); }
    void setBlob(const std::string& name) override {
        rec("setBlob(" + name + ")");
        // Unlike most setters this one is remembered, and getBlob gives the name back.
        blob = name;
    }
    std::string getBlob() override { return blob; }
    int GetTemperature(double& a, double& b) override {
        rec("GetTemperature()");
        if (temperature_rc < 0) return temperature_rc;
        a = temperatures[0];
        b = temperatures[1];
        return 0;
    }
    int SetFanSpeed(int s) override {
        rec("SetFanSpeed(" + std::to_string(s) + ")");
        return fan_rc;
    }
    int SetParameter(const std::string& n, const std::string& v) override {
        // Only logged, not stored: GetParameter finds just what the test has put into the
        // parameters map.
        rec("SetParameter(" + n + "," + v + ")");
        return set_parameter_rc;
    }
    int GetParameter(const std::string& n, std::string& v) const override {
        const auto it = parameters.find(n);
        // For an unknown name v keeps its old content. Being const, this method can't append to
        // the call list, so the lookup leaves no entry.
        if (it == parameters.end()) return -9000;
        v = it->second;
        return 0;
    }
    int get_corrected_exposure_time(int ms) const override { return corrected_ms < 0 ? ms : corrected_ms; }

    static std::string u(unsigned v) { return std::to_string(v); }
    static std::string hex(std::uint64_t v) {
        char b[24];
        // At most "0x", 16 digits and the terminator, 19 characters, so the buffer holds any
        // 64-bit mask.
        std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
        return b;
    }
    static std::string d(double v) {
        char b[32];
        // %g keeps six significant digits: 2.5 reads "2.5" and 1.23456789 reads "1.23457". Gains
        // that differ only beyond the sixth digit give the same text.
        std::snprintf(b, sizeof b, "%g", v);
        return b;
    }

private:
    // The constant 0 lets a setter log and report success in one expression; methods with a
    // settable result ignore it and return their own code.
    int rec(std::string call) {
        calls.push_back(std::move(call));
        return 0;
    }
    // Logs the name and the outcome but not the value, for example "check_analog_gain failure",
    // and then reports to r through exactly one of its two calls.
    void check(const char* name, bool ok, iResult& r) {
        calls.push_back(std::string(name) + (ok ? " ok" : " failure"));
        if (ok)
            r.range_ok();
        else
            r.range_failure();
    }
};

}  // namespace fake
