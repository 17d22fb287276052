// The facade's camera, CMOS and blob-finder operations: each finds the device's camera through
// the active device core, refuses with -9001 when there is none, checks what it must and hands
// the call to the camera or to the device core's camera hooks.
#include <algorithm>
#include <cstring>
#include <string>

#include "api/DeviceDescriptor.h"
#include "api/Exception.h"
#include "cam/ConfigToCMOSBLOBParams.h"
#include "cam/ICMOS.h"
#include "config/IConfiguration.h"
#include "device/CmosBlobConfig.h"
#include "device/DLD.h"

namespace {

// The camera of the device, or the no-camera refusal with the member's own text.
cam::ICMOS& camera_or_refuse(iDLD& dld, const char* text) {
    cam::ICMOS* camera = dld.get_cmos();
    if (!camera) throw error::NotSupported(text);
    return *camera;
}

// The device core's camera hooks; a core without them counts as a device without camera.
iCmosBlobConfig& hooks_or_refuse(iDLD& dld, const char* text) {
    auto* hooks = dynamic_cast<iCmosBlobConfig*>(&dld);
    if (!hooks) throw error::NotSupported(text);
    return *hooks;
}

// The result object of the range checks: a failure ends the CMOS set call before anything is
// applied.
class M final : public cam::iCmosRangesChecker::iResult {
public:
    void range_ok() override {}
    void range_failure() override { throw error::Parameter("src/DeviceDescriptor[518]: Range check failure"); }
};

// The firmware's camera flags as the device core read them when the device was built; a core
// that is not a CDLD (test stand-ins) has none.
const DevParams* camera_flags(const iDLD* core) {
    const auto* dld = dynamic_cast<const CDLD*>(core);
    return dld ? &dld->dev_params : nullptr;
}

}  // namespace

int DeviceDescriptor::cam_set_roi(unsigned a, unsigned b, unsigned c, unsigned d) {
    cam::ICMOS& camera =
        camera_or_refuse(active(), "src/DeviceDescriptor[774]: Cmos params are not supported in given configuration\n");
    // A window the sensor refuses must not be reported as set.
    const int rc = camera.SetROI(a, b, c, d);
    return rc < 0 ? rc : 0;
}

int DeviceDescriptor::cam_get_roi(unsigned* a, unsigned* b, unsigned* c, unsigned* d) {
    cam::ICMOS& camera =
        camera_or_refuse(active(), "src/DeviceDescriptor[786]: Cmos params are not supported in given configuration\n");
    if (!a || !b || !c || !d) return kBadArguments;
    // A camera without window writes nothing.
    *a = *b = *c = *d = 0;
    camera.GetROI(*a, *b, *c, *d);
    return 0;
}

int DeviceDescriptor::cam_get_feature_support(unsigned* features) {
    cam::ICMOS& camera =
        camera_or_refuse(active(), "src/DeviceDescriptor[801]: Cmos params are not supported in given configuration\n");
    if (!features) return kBadArguments;
    *features = camera.QueryFeatureSupport();
    return 0;
}

int DeviceDescriptor::cam_set_exposure(unsigned exposure_us, unsigned frames) {
    static const char* const kText =
        "src/DeviceDescriptor[812]: Cmos params are not supported in given configuration\n";
    camera_or_refuse(active(), kText);
    hooks_or_refuse(active(), kText).configExposure(exposure_us ? exposure_us : 1, frames ? frames : 1);
    return 0;
}

int DeviceDescriptor::cam_get_maxsize(unsigned* width, unsigned* height) {
    cam::ICMOS& camera =
        camera_or_refuse(active(), "src/DeviceDescriptor[830]: Cmos params are not supported in given configuration\n");
    unsigned w = 0, h = 0;
    const int rc = camera.GetMaxROI(w, h);
    if (rc < 0) return rc;
    if (width) *width = w;
    if (height) *height = h;
    return 0;
}

int DeviceDescriptor::cam_get_temperatures(double* first, double* second) {
    cam::ICMOS& camera =
        camera_or_refuse(active(), "src/DeviceDescriptor[847]: Cmos params are not supported in given configuration\n");
    double t1 = 0.0, t2 = 0.0;
    const int rc = camera.GetTemperature(t1, t2);
    if (rc < 0) return rc;
    if (first) *first = t1;
    if (second) *second = t2;
    return 0;
}

int DeviceDescriptor::cam_set_fanspeed(int speed) {
    cam::ICMOS& camera =
        camera_or_refuse(active(), "src/DeviceDescriptor[863]: Cmos params are not supported in given configuration\n");
    return camera.SetFanSpeed(speed);
}

int DeviceDescriptor::cam_get_properties(zt_CamProperties1* props) {
    if (!props) return 0;
    const DevParams* flags = camera_flags(core.get());
    props->blob_finder = flags && flags->cam_blob_finder_enabled ? 1u : 0u;
    props->upscaling = flags && flags->cam_upscaling_enabled ? 1u : 0u;
    props->adc = flags && flags->cam_adc_enabled ? 1u : 0u;
    return 0;
}

int DeviceDescriptor::cam_get_properties(zt_CamProperties2* props) {
    if (!props) return 0;
    const DevParams* flags = camera_flags(core.get());
    props->convolution_mask = flags && flags->cam_convolution_mask ? 1u : 0u;
    return 0;
}

int DeviceDescriptor::cam_set_parameter(const char* name, const char* value) {
    cam::ICMOS& camera =
        camera_or_refuse(active(), "src/DeviceDescriptor[892]: Cmos params are not supported in given configuration\n");
    if (!name || !value) return kBadArguments;
    return camera.SetParameter(name, value);
}

int DeviceDescriptor::cam_get_parameter(const char* name, char* buf, size_t* len) {
    cam::ICMOS& camera =
        camera_or_refuse(active(), "src/DeviceDescriptor[904]: Cmos params are not supported in given configuration\n");
    if (!name) return kBadArguments;
    std::string text;
    if (camera.GetParameter(name, text) < 0) return kBadArguments;
    if (!len) return kBadArguments;
    if (!buf) {
        *len = text.size() + 1;
        return 0;
    }
    const size_t room = *len;
    if (room == 0) return kBadArguments;
    // A text of `room` characters or more is cut to room - 1 and terminated.
    std::memcpy(buf, text.data(), std::min(text.size(), room));
    buf[std::min(text.size(), room - 1)] = '\0';
    return 0;
}

int DeviceDescriptor::set_cmos_and_smoother_params(const zt_CmosSmootherParameters* params) {
    static const char* const kText = "src/DeviceDescriptor[511]: Not supported in given configuration\n";
    cam::ICMOS& camera = camera_or_refuse(active(), kText);
    iCmosBlobConfig& hooks = hooks_or_refuse(active(), kText);
    if (!params) return kBadArguments;
    M result;
    camera.check_analog_gain(params->analog_gain, result);
    camera.check_digital_gain(params->digital_gain, result);
    camera.check_black_offset(params->black_offset, result);
    camera.check_black_cal_offset(params->black_cal_offset, result);
    hooks.configCmos(*params);
    return 0;
}

int DeviceDescriptor::set_blob_params(const zt_BlobParameters* params) {
    static const char* const kText = "src/DeviceDescriptor[537]: Blob params are not supported in given configuration\n";
    camera_or_refuse(active(), kText);
    iCmosBlobConfig& hooks = hooks_or_refuse(active(), kText);
    if (!params) return kBadArguments;
    hooks.configBlob(*params);
    return 0;
}

int DeviceDescriptor::get_cmos_and_smoother_params(zt_CmosSmootherParameters* params) {
    camera_or_refuse(active(), "src/DeviceDescriptor[550]: Cmos params are not supported in given configuration\n");
    if (!params) return kBadArguments;
    read_config(*config, *params);
    return 0;
}

int DeviceDescriptor::get_blob_params(zt_BlobParameters* params) {
    camera_or_refuse(active(), "src/DeviceDescriptor[562]: Blob params are not supported in given configuration\n");
    if (!params) return kBadArguments;
    read_config(*config, *params);
    return 0;
}

int DeviceDescriptor::set_blob(const char* name) {
    if (!name) return kBadArguments;
    active().setBlob(name);
    return 0;
}

int DeviceDescriptor::get_blob(char* buf, size_t len, size_t* count) {
    // len - 1 below would wrap for a length of 0.
    if (!count || len == 0) return kBadArguments;
    const std::string name = active().getBlob();
    const size_t n = name.size() + 1;
    if (!buf) {
        *count = n;
        return 0;
    }
    const size_t k = std::min(len - 1, n);
    std::memcpy(buf, name.c_str(), k);
    buf[k] = '\0';
    *count = k;
    return 0;
}
