#pragma once
// The interfaces shared with the optional external access library ("libextlibaccess.so"): the
// views a device lends it and the registrar it hands out. Both sides call through these
// virtual tables, so the order of the operations below is the binary interface: never reorder,
// insert or remove one, and build both sides with the same C++ ABI (std::string, std::vector).
//
// Thread use: the external library may call every view operation from any of its threads
// between the registrar's activate() and deactivate().
#include <string>
#include <vector>

#define ZT_EXT_ABI __attribute__((visibility("default")))

namespace ext_lib_access {

class ZT_EXT_ABI iVersion {
public:
    virtual ~iVersion() = default;
    virtual int get_version() const = 0;
};

// The device's I2C bus. Failures reach the caller as ReadError / WriteError.
class ZT_EXT_ABI iIICBusAccess : public iVersion {
public:
    class ZT_EXT_ABI ReadError {};
    class ZT_EXT_ABI WriteError {};

    virtual std::vector<unsigned char> read(unsigned int address, unsigned int count) = 0;
    virtual void write(unsigned int address, std::vector<unsigned char>& data) = 0;
};

// Result sink of a setting change; exactly one of the two is called before the call returns.
class ZT_EXT_ABI iExecutionStatus {
public:
    virtual ~iExecutionStatus() = default;
    virtual void on_success() = 0;
    virtual void on_failure() = 0;
};

class ZT_EXT_ABI iConfigRAdj {
public:
    virtual ~iConfigRAdj() = default;
    virtual void configRAdj0(int value, iExecutionStatus& status) = 0;
    virtual void configRAdj1(int value, iExecutionStatus& status) = 0;
};

class ZT_EXT_ABI iConfigRWValues {
public:
    virtual ~iConfigRWValues() = default;
    virtual void configRDN1Start(int value, iExecutionStatus& status) = 0;
    virtual void configRDN1Stop(int value, iExecutionStatus& status) = 0;
    virtual void configRDN2Start(int value, iExecutionStatus& status) = 0;
    virtual void configRDN2Stop(int value, iExecutionStatus& status) = 0;
    virtual void configWRN1Start(int value, iExecutionStatus& status) = 0;
    virtual void configWRN1Stop(int value, iExecutionStatus& status) = 0;
    virtual void configWRN2Start(int value, iExecutionStatus& status) = 0;
    virtual void configWRN2Stop(int value, iExecutionStatus& status) = 0;
};

class ZT_EXT_ABI iConfigChannels {
public:
    // Result sink of a read; exactly one of the two is called before the call returns.
    template <class T>
    class ZT_EXT_ABI iResult {
    public:
        virtual ~iResult() = default;
        virtual void on_value(T value) = 0;
        virtual void on_failure() = 0;
    };

    virtual ~iConfigChannels() = default;
    virtual unsigned int configGetChannelCount() = 0;
    virtual void configCommonShift(iResult<int>& result) = 0;
    virtual void configCommonShift(int shift, iExecutionStatus& status) = 0;
    virtual void configChannelShift(unsigned int channel, iResult<int>& result) = 0;
    virtual void configChannelShift(unsigned int channel, int shift, iExecutionStatus& status) = 0;
    virtual void configIsActivated(unsigned int channel, iResult<bool>& result) = 0;
    virtual void configActivateTdcChannel(unsigned int channel, iExecutionStatus& status) = 0;
    virtual void configDeactivateTdcChannel(unsigned int channel, iExecutionStatus& status) = 0;
};

// Made by the external library. Only a registrar whose version() answers 2 has the
// operations of iRegistrarV2; calling them on any other would run past its table.
class ZT_EXT_ABI iRegistrar {
public:
    virtual ~iRegistrar() = default;
    virtual int version() = 0;
    virtual int register_i2c(iIICBusAccess& bus, const std::string& name) = 0;
    virtual int activate() = 0;
    virtual int deactivate() = 0;
};

class ZT_EXT_ABI iRegistrarV2 : public iRegistrar {
public:
    virtual int register_radj(iConfigRAdj& view, const std::string& name) = 0;
    virtual int register_channels(iConfigChannels& view, const std::string& name) = 0;
    virtual int register_rw_values(iConfigRWValues& view, const std::string& name) = 0;
};

// The library's one entry, looked up by this name; it answers a registrar the caller owns.
using get_registrar_fn = iRegistrar* (*)();
inline constexpr const char* kGetRegistrarSymbol = "ext_lib_access_get_registrar";

}  // namespace ext_lib_access
