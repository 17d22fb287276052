#include "device/Library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "api/Exception.h"

Library::Library(const std::string& name) : close_(::dlclose) {
    const std::string file = "lib" + name + ".so";
    handle_ = ::dlopen(file.c_str(), RTLD_LAZY);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        const std::string text =
            "src/Library[23]: Could not load library " + name + "\n" + (why ? why : "");
        throw error::NoLibrary(text.c_str());
    }
}

Library::~Library() {
    if (handle_ != nullptr) close_(handle_);
}

void* Library::sym(const char* symbol) const { return ::dlsym(handle_, symbol); }

void Library::raise_no_symbol(const char* symbol) {
    const std::string text =
        std::string("src/cam/../Library[51]: Could not find library symbol [") + symbol + "]";
    throw error::NoLibrarySym(text.c_str());
}

namespace {

// Process-wide: a class's entry stays once made, but holds the module only weakly.
struct ModuleCache {
    std::mutex m;
    std::map<int, std::weak_ptr<Library>> modules;
};

ModuleCache& module_cache() {
    // Never destroyed: a device may be built on another thread while exit() runs.
    static ModuleCache* const cache = new ModuleCache;
    return *cache;
}

}  // namespace

std::shared_ptr<Library> Library::create(int device_class) {
    ModuleCache& cache = module_cache();
    // Held across the load, so that two devices built at once load a class only once.
    std::lock_guard<std::mutex> lk(cache.m);
    std::weak_ptr<Library>& entry = cache.modules[device_class];
    if (std::shared_ptr<Library> lib = entry.lock()) return lib;
    auto lib = std::make_shared<Library>("ztDeviceClass" + std::to_string(device_class));
    entry = lib;
    return lib;
}
