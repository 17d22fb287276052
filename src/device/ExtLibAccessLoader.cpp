// The external access library's loader and the I2C adapter lent to it.
#include "device/ExtLibAccessLoader.h"

#include <climits>
#include <mutex>
#include <string>

#include "api/Exception.h"
#include "api/Log.h"
#include "device/I2C.h"
#include "device/Library.h"

namespace {

// Loaded by the first create() that succeeds and kept to the end of the process: a registrar
// may hold code of it until the last device has gone. Never unloaded, so never freed.
Library* external_library() {
    static std::mutex m;
    static Library* library = nullptr;
    std::lock_guard<std::mutex> g(m);
    if (library == nullptr) {
        try {
            library = new Library("extlibaccess");
        } catch (const Exception&) {
            throw iExtLibAccessLoader::InitError();
        }
    }
    return library;
}

class ExtLibAccessLoader final : public iExtLibAccessLoader {
public:
    ExtLibAccessLoader(std::string serial, std::unique_ptr<ext_lib_access::iRegistrar> registrar, int version)
        : serial_(std::move(serial)), registrar_(std::move(registrar)) {
        if (version == 2) v2_ = static_cast<ext_lib_access::iRegistrarV2*>(registrar_.get());
    }
    // Deactivated first: no call of the library reaches a view after this.
    ~ExtLibAccessLoader() override {
        registrar_->deactivate();
        registrar_.reset();
    }

    void do_register(ext_lib_access::iIICBusAccess& bus, const char* name) override {
        registrar_->register_i2c(bus, full_name(name));
    }
    void do_register(ext_lib_access::iConfigRAdj& view, const char* name) override {
        if (v2_) v2_->register_radj(view, full_name(name));
    }
    void do_register(ext_lib_access::iConfigChannels& view, const char* name) override {
        if (v2_) v2_->register_channels(view, full_name(name));
    }
    void do_register(ext_lib_access::iConfigRWValues& view, const char* name) override {
        if (v2_) v2_->register_rw_values(view, full_name(name));
    }
    void activate() override { registrar_->activate(); }

private:
    std::string full_name(const char* name) const { return std::string(name) + ":" + serial_; }

    std::string serial_;
    std::unique_ptr<ext_lib_access::iRegistrar> registrar_;
    ext_lib_access::iRegistrarV2* v2_ = nullptr;  // the registrar itself when it is of version 2
};

}  // namespace

std::unique_ptr<iExtLibAccessLoader> iExtLibAccessLoader::create(const char* serial) {
    std::string kept = serial != nullptr ? serial : "";
    if (kept.empty()) kept = "no-serial";
    Library* library = external_library();
    auto entry = reinterpret_cast<ext_lib_access::get_registrar_fn>(library->sym(ext_lib_access::kGetRegistrarSymbol));
    if (entry == nullptr) throw InitError();
    std::unique_ptr<ext_lib_access::iRegistrar> registrar(entry());
    if (!registrar) throw InitError();
    const int version = registrar->version();
    log<Log1::Info>("ext lib iface version %d\n", version);
    return std::make_unique<ExtLibAccessLoader>(std::move(kept), std::move(registrar), version);
}

std::vector<unsigned char> IICAdapterForExternal::read(unsigned int address, unsigned int count) {
    // One transfer counts its bytes in an int; more could not be read, only claimed.
    if (count > static_cast<unsigned int>(INT_MAX)) throw ReadError();
    std::vector<unsigned char> buffer(count, 0);
    std::lock_guard<std::recursive_mutex> g(i2c_->transfer_lock());
    if (i2c_->ReadI2C(static_cast<std::uint8_t>(address & 0xFF), buffer.data(), static_cast<int>(count), true) < 0)
        throw ReadError();
    return buffer;
}

void IICAdapterForExternal::write(unsigned int address, std::vector<unsigned char>& data) {
    if (data.size() > static_cast<std::size_t>(INT_MAX)) throw WriteError();
    std::lock_guard<std::recursive_mutex> g(i2c_->transfer_lock());
    try {
        i2c_->WriteI2C(static_cast<std::uint8_t>(address & 0xFF), data.data(), static_cast<int>(data.size()), true);
    } catch (const Exception&) {
        throw WriteError();
    }
}
