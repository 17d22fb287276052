#pragma once
// One shared library loaded at run time. Device-class modules are shared between the devices
// of a class through Library::create; other users own their Library directly.
#include <memory>
#include <string>

class Library {
public:
    // Loads "lib" + name + ".so"; raises error::NoLibrary when the loader cannot.
    explicit Library(const std::string& name);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The address of symbol, or null when the library does not have it.
    void* sym(const char* symbol) const;

    // The symbol as a function of type F; raises error::NoLibrarySym when it is missing.
    template <class F>
    F symT(const char* symbol) const {
        void* p = sym(symbol);
        if (p == nullptr) raise_no_symbol(symbol);
        return reinterpret_cast<F>(p);
    }

    // The loaded module of a device class ("ztDeviceClass" + class number), loaded on the first
    // request and shared while anyone holds it.
    static std::shared_ptr<Library> create(int device_class);

private:
    [[noreturn]] static void raise_no_symbol(const char* symbol);

    int (*close_)(void*);
    void* handle_ = nullptr;
};
