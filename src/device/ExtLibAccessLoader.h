#pragma once
// The device's side of the external access library: the loader that fetches the library's
// registrar and registers a device's bus and views with it, and the I2C bus adapter lent to it.
#include <memory>

#include "device/ExtLibAccess.h"

class CI2C;

// One per device, from its activation to the device's teardown. Thread use: built, used and
// destroyed by the thread that builds and tears down the device.
class iExtLibAccessLoader {
public:
    // Every failure of create(): no library, no entry symbol, no registrar.
    class InitError {};

    virtual ~iExtLibAccessLoader() = default;
    // Registration names are name + ":" + the device's serial ("no-serial" when it has none).
    virtual void do_register(ext_lib_access::iIICBusAccess& bus, const char* name) = 0;
    // The three settings views reach only a registrar of version 2; others ignore them.
    virtual void do_register(ext_lib_access::iConfigRAdj& view, const char* name) = 0;
    virtual void do_register(ext_lib_access::iConfigChannels& view, const char* name) = 0;
    virtual void do_register(ext_lib_access::iConfigRWValues& view, const char* name) = 0;
    virtual void activate() = 0;

    // Loads the library once per process (a failed load is tried again by the next call) and
    // takes a registrar from it; raises InitError. Destroying the loader deactivates the
    // registrar before it is destroyed.
    static std::unique_ptr<iExtLibAccessLoader> create(const char* serial);
};

// The device's I2C master as the external library sees it. Thread-safe: each read and write
// is one whole transfer under the master's transfer lock, so it never interleaves with the
// device's own transfers or another thread's.
class IICAdapterForExternal final : public ext_lib_access::iIICBusAccess {
public:
    explicit IICAdapterForExternal(std::shared_ptr<CI2C> i2c) : i2c_(std::move(i2c)) {}

    int get_version() const override { return 0; }
    // count zero bytes filled from the bus; a bus failure raises ReadError.
    std::vector<unsigned char> read(unsigned int address, unsigned int count) override;
    // Any failure, including data too long for one transfer, raises WriteError.
    void write(unsigned int address, std::vector<unsigned char>& data) override;

private:
    std::shared_ptr<CI2C> i2c_;
};
