#include "api/Exception.h"

#include <cstring>

#include "api/zt_api.h"

namespace {

struct CodeText {
    int code;
    const char* text;
};

// Texts an application sees for a return code. Independent of the texts carried by the
// exceptions themselves.
constexpr CodeText kCodeTexts[] = {
    {0, "Success"},
    {1, "Measurement complete"},
    {2, "User interrupt"},
    {3, "Buffer full"},
    {-1, "Initialization file not found"},
    {-2, "Unexpected initialization value"},
    {-3, "Could not open TDC"},
    {-4, "Could not allocate buffer"},
    {-5, "Device with a given serial number is not found or already open"},
    {-6, "No open TDC"},
    {-7, "Wrong initialization parameter"},
    {-8, "Too small buffer size"},
    {-9, "Bad configuration file"},
    {-10, "Not initialized"},
    {-11, "Not ready"},
    {-12, "Could not load device class module"},
    {-13, "Device class module has wrong version"},
    {-14, "Initialization of device class module interface failed"},
    {-15, "Could not initialize FPGA"},
    {-16, "Already initialized"},
    {-17, "Timeout"},
    {-18, "Simulation data file is not found"},
    {-21, "GPX could not be reset"},
    {-22, "GPX PLL not locked"},
    {-30, "USB communication failed"},
    {-41, "Could not set Binning"},
    {-42, "Could not set ROI"},
    {-43, "Could not set Transfer Format"},
    {-44, "Unsupported Transfer Format"},
    {-45, "Invalid ROI"},
    {-46, "ROI exceeds fields length specified by format"},
    {-47, "Invalid buffer size"},
    {-48, "Unsupported GPX format"},
    {-49, "Could not set GPX format"},
    {-50, "The format is not defined"},
    {-51, "Bad arguments in function call"},
    {-60, "Unable to set fifo reading address"},
    {-61, "Unable to set mode"},
    {-62, "Unable to start reading"},
    {-63, "Unable to set timer"},
    {-64, "Unable to set time range extender"},
    {-65, "Unable to set start frequency divider"},
    {-67, "Unable to get start frequency period"},
    {-68, "Invalid start frequency period"},
    {-69, "Unable to set modulo"},
    {-70, "TWI module is not available"},
    {-71, "Unable to operate TWI module"},
    {-72, "No acknowledge received from TWI slave"},
    {-73, "Digital potentiometer is not available"},
    {-74, "Cannot set digital potentiometer"},
    {-80, "Cannot set FLIM scanner parameters"},
    {-81, "Cannot open line_cor.txt file"},
    {-82, "Wrong line_cor.txt file"},
    {-90, "Connection lost. Restart required."},
    {-96, "Could not load library"},
    {-97, "Could not find library symbol"},
    {-98, "No device found"},
    {-99, "A non-existent resource handle was specified"},
    {-110, "No intensity calibration available"},
    {-120, "Unable to get TAG input period"},
    {-1000, "System has not enough resources"},
    {-9000, "Feature is not implemented"},
};
static_assert(sizeof(kCodeTexts) / sizeof(kCodeTexts[0]) == 62);

} // namespace

const char* zt_error_text(int code) noexcept {
    for (const CodeText& e : kCodeTexts)
        if (e.code == code) return e.text;
    return "Unknown error";
}

// The caller's buffer must hold 63 bytes (the longest text plus its NUL); the ABI passes no
// length, so none can be checked.
extern "C" ZT_API void zt_get_err_msg(int code, char* buf) {
    // Nothing to answer with: a null buffer just receives nothing.
    if (!buf) return;
    const char* t = zt_error_text(code);
    std::memcpy(buf, t, std::strlen(t) + 1);
}
