#pragma once
// The detector and pixel geometry of a device (device properties kind 1), computed from the
// DLD keys of its configuration and the device core's time bin size. The source is chosen once,
// by the exact text of device:det_type, when the facade is built.
#include <memory>

#include "api/DeviceDescriptor.h"

class DeviceDescriptor::iDevicePropSource {
public:
    virtual ~iDevicePropSource() = default;
    virtual void setDevProp(zt_DeviceProperties1& props) = 0;
    virtual double getBinsize() = 0;
    virtual int getDetSizeX() = 0;
    virtual int getDetSizeY() = 0;
    virtual long long getDetSizeT() = 0;
    virtual double getPixSizeX() = 0;
    virtual double getPixSizeY() = 0;
    virtual double getPixSizeT() = 0;
};

// Keeps the device core it was given: after a connection loss kind 1 still answers from the
// core's stored parameters.
class DeviceDescriptor::DevicePropSource : public DeviceDescriptor::iDevicePropSource {
public:
    DevicePropSource(iDLD& core, IConfiguration& config) : core(core), config(config) {}

    void setDevProp(zt_DeviceProperties1& props) override;
    double getBinsize() override;
    int getDetSizeX() override;
    int getDetSizeY() override;
    long long getDetSizeT() override;
    double getPixSizeX() override;
    double getPixSizeY() override;
    double getPixSizeT() override;

    // (max + 1 - min) / binning in unsigned 32-bit arithmetic, times stretch, rounded half up.
    // A binning of 0, min above max, or a size outside int raises error::Parameter (-7).
    static int getDetSize(int min, int max, int binning, double stretch);

protected:
    iDLD& core;
    IConfiguration& config;
};

class DevicePropSource1ddld : public DeviceDescriptor::DevicePropSource {
public:
    using DevicePropSource::DevicePropSource;
    double getBinsize() override;
    int getDetSizeY() override;
};

class DevicePropSource2ddld : public DeviceDescriptor::DevicePropSource {
public:
    using DevicePropSource::DevicePropSource;
    double getBinsize() override;
};

class DevicePropSourceCounter1 : public DeviceDescriptor::DevicePropSource {
public:
    using DevicePropSource::DevicePropSource;
    double getBinsize() override;
};

class DevicePropSourceNoDLD : public DeviceDescriptor::DevicePropSource {
public:
    using DevicePropSource::DevicePropSource;
    void setDevProp(zt_DeviceProperties1& props) override;
};

// The source for the configured device:det_type ("TDC" when absent), compared exactly.
std::unique_ptr<DeviceDescriptor::iDevicePropSource> make_device_prop_source(iDLD& core, IConfiguration& config);
