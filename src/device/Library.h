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

    // The loaded module of a device class ("ztDeviceClass" + class number), loaded on the first
    // request and shared while anyone holds it.
    static std::shared_ptr<Library> create(int device_class);

private:
    int (*close_)(void*);
    void* handle_ = nullptr;
};
