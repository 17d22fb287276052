/*
 * Fills a device's geometry block: setDevProp asks the virtual getters in turn, and they read the
 * configuration or the core afresh on each call. The X and Y sizes run from the time difference
 * keys through getDetSize, while the time pixel size comes from getBinsize. The variants override
 * single steps of that path, and make_device_prop_source picks one by the configured type.
 */
#include "api/DevicePropSource.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "api/Exception.h"
#include "config/IConfiguration.h"

using Source = DeviceDescriptor::DevicePropSource;

int Source::getDetSize(int min, int max, int binning, double stretch) {
    // A zero binning would divide by zero, and min above max wraps the unsigned span into a
    // size no detector has: both are configuration errors, not sizes.
    if (binning == 0) throw error::Parameter("src/DeviceDescriptor: Hardware binning 0 gives no detector size");
    if (min > max) throw error::Parameter("src/DeviceDescriptor: Time difference minimum above its maximum");
    // Both ends count, hence the + 1, and unsigned arithmetic keeps INT_MAX + 1 from overflowing:
    // min -5 and max 4 give 10.
    const std::uint32_t span = static_cast<std::uint32_t>(max) + 1u - static_cast<std::uint32_t>(min);
    // The integer division drops its remainder before the stretch: span 1001, binning 2 and
    // stretch 1.5 give 500 * 1.5 + 0.5 = 750.5, returned as 750.
    const double size = static_cast<double>(span / static_cast<std::uint32_t>(binning)) * stretch + 0.5;
    // The negated test also refuses a NaN that came in with the stretch; converting NaN or an
    // out-of-range double to int is undefined.
    if (!(size > static_cast<double>(INT_MIN) - 1.0 && size < static_cast<double>(INT_MAX) + 1.0))
        throw error::Parameter("src/DeviceDescriptor: Detector size out of range");
    return static_cast<int>(size);
}

void Source::setDevProp(zt_DeviceProperties1& p) {
    p.det_size_x = getDetSizeX();
    p.det_size_y = getDetSizeY();
    p.det_size_t = getDetSizeT();
    p.pix_size_x = getPixSizeX();
    p.pix_size_y = getPixSizeY();
    p.pix_size_t = getPixSizeT();
}

double Source::getBinsize() {
    double b = 0.0;
    core.GetBinsize(&b);
    return b;
}

int Source::getDetSizeX() {
    const double stretch = config.get_double("DLD:StretchX", 1.0);
    const int binning = config.get_int("DLD:HardwareBinningX", 1);
    const int max = config.get_int("DLD:TimeDif1Max", 0);
    const int min = config.get_int("DLD:TimeDif1Min", 0);
    return getDetSize(min, max, binning, stretch);
}

int Source::getDetSizeY() {
    const double stretch = config.get_double("DLD:StretchY", 1.0);
    const int binning = config.get_int("DLD:HardwareBinningY", 1);
    const int max = config.get_int("DLD:TimeDif2Max", 0);
    const int min = config.get_int("DLD:TimeDif2Min", 0);
    return getDetSize(min, max, binning, stretch);
}

long long Source::getDetSizeT() { return config.get_long("DLD:det_size_t", 0); }
double Source::getPixSizeX() { return config.get_double("DLD:pix_size_x", 0.0); }
double Source::getPixSizeY() { return config.get_double("DLD:pix_size_y", 0.0); }
// Calls the virtual getBinsize, so a variant's scaling or fixed value reaches pix_size_t without
// another override.
double Source::getPixSizeT() { return getBinsize(); }

double DevicePropSource1ddld::getBinsize() { return Source::getBinsize() * 0.5; }

// Y comes from the meander count, without any stretch: the defaults give 2 / 2 = 1, and 3 / 2 also
// gives 1.
int DevicePropSource1ddld::getDetSizeY() {
    const int meanders = config.get_int("1DDLD:meander_count", 2);
    const int binning = config.get_int("DLD:HardwareBinningY", 2);
    if (binning == 0) throw error::Parameter("src/DeviceDescriptor: Hardware binning 0 gives no detector size");
    // INT_MIN / -1 is the one signed quotient that does not exist.
    if (meanders == INT_MIN && binning == -1) throw error::Parameter("src/DeviceDescriptor: Detector size out of range");
    return meanders / binning;
}

double DevicePropSource2ddld::getBinsize() { return Source::getBinsize() * 0.25; }

double DevicePropSourceCounter1::getBinsize() { return 6.25; }

void DevicePropSourceNoDLD::setDevProp(zt_DeviceProperties1&) {
    throw error::NotImplemented("src/DeviceDescriptor[702]: Not dld device");
}

// The default "TDC" matches no branch and ends in the NoDLD source, as does a spelling such as
// "counter1". The source holds references, so core and config must outlive it.
std::unique_ptr<DeviceDescriptor::iDevicePropSource> make_device_prop_source(iDLD& core, IConfiguration& config) {
    const std::string type = config.get_string("device:det_type", "TDC");
    if (type == "1DDLD") return std::make_unique<DevicePropSource1ddld>(core, config);
    if (type == "2DDLD" || type == "SRM") return std::make_unique<DevicePropSource2ddld>(core, config);
    if (type == "Counter1" || type == "COUNTER1") return std::make_unique<DevicePropSourceCounter1>(core, config);
    return std::make_unique<DevicePropSourceNoDLD>(core, config);
}
