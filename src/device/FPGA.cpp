/*
 * Implements the register conveniences a board inherits and the factory that opens a real one.
 * Plain-integer register calls are wrapped in RegData and end in the two pure virtual operations
 * the board supplies, so an implementation writes only those. The factory loads the device-class
 * module, looks at which entry symbol it exports and hands the module, serial and firmware to the
 * matching proxy.
 */
#include "device/FPGA.h"

#include "api/Exception.h"
#include "device/FpgaProxy.h"
#include "device/Library.h"
#include "api/Log.h"
#include "api/SetupMistake.h"

CFPGA::~CFPGA() = default;

bool CFPGA::SetRegister(unsigned int address, unsigned int value) {
    // The explicit RegData selects the other overload; passing the bare unsigned int would call
    // this function again without end.
    return SetRegister(address, Fpga_::RegData(value));
}

bool CFPGA::GetRegister(unsigned int address, unsigned int& value) {
    Fpga_::RegData tmp(0);
    const bool ok = GetRegister(address, tmp);
    value = tmp;
    return ok;
}

unsigned int CFPGA::GetRegister(unsigned int address) {
    Fpga_::RegData tmp(0);
    if (!GetRegister(address, tmp)) throw error::ConnectionLost("src/FPGA[69]: Could not get fpga register");
    return tmp;
}

// Default for a board without a callback: the arguments are dropped and the caller gets a negative
// code.
int CFPGA::register_cbf(void*, void (*)(void*, int), int) { return -9000; }

unsigned int CFPGA::GetUsedMemKb() { return 0; }

unsigned int CFPGA::GetTotalMemKb() {
    unsigned int value = 0;
    // The result is ignored and this overload does not raise, so a failed read does not reach the
    // caller as ConnectionLost.
    GetRegister(10u, value);
    return value;
}

std::unique_ptr<CFPGA> CFPGA::create(int device_class, const char* serial, const char* firmware) {
    log<Log1::Debug>("fpga_factory: trying to load dev class %d library...\n", device_class);
    std::shared_ptr<Library> lib;
    try {
        lib = Library::create(device_class);
    } catch (const error::NoLibrary& e) {
        log_setup_mistake("No device-class module libztDeviceClass%d.so for device:dev_class=%d: the key "
                          "device:dev_class chooses the module (6 or 8 for a USB board, with device:sn); "
                          "control:Simulation=YES runs without hardware\n",
                          device_class, device_class);
        // Only NoLibrary is translated; other exceptions from the loading pass through unchanged.
        throw error::DeviceClassLoad(e.what());
    }
    log<Log1::Debug>("fpga_factory: ...ok\n");
    // The order of the tests decides: a module exporting both module_entry2 and module_entry1 gets
    // FpgaProxy2, and one with neither falls to FpgaProxy.
    std::unique_ptr<CFPGA> proxy;
    // The proxies take their own reference; ours goes when this function returns, so a failed
    // binding leaves the module loaded only for the other devices of the class.
    if (lib->sym("module_entry2") != nullptr) {
        log<Log1::Debug>("fpga_factory: trying to create fpgaproxy2...\n");
        proxy = std::make_unique<FpgaProxy2>(lib, serial, firmware);
    } else if (lib->sym("module_entry1") != nullptr) {
        log<Log1::Debug>("fpga_factory: trying to create fpgaproxy1...\n");
        proxy = std::make_unique<FpgaProxy1>(lib, serial, firmware);
    } else {
        log<Log1::Debug>("fpga_factory: trying to create fpgaproxy...\n");
        proxy = std::make_unique<FpgaProxy>(lib, serial, firmware);
    }
    log<Log1::Debug>("fpga_factory: ...ok\n");
    return proxy;
}
