#pragma once
// The camera tests' hardware: the FPGA register fake with the virtual camera controller and
// sensor attached, and a configuration built from a few CMOS keys.
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "config/IConfiguration.h"
#include "support/fake_camera.h"
#include "support/fake_fpga.h"
#include "support/typed_support.h"

namespace camtest {

struct Rig {
    explicit Rig(typed_test::KeyValues const& keys = {}) : cfg(typed_test::make_config(keys)) {
        fpga->attach_camera(&camera);
    }
    Rig(std::initializer_list<std::pair<std::string, std::string>> keys) : Rig(typed_test::KeyValues(keys)) {}
    ~Rig() { fpga->attach_camera(nullptr); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    fake::FakeCamera camera;
    std::shared_ptr<fake::FakeFpga> fpga = std::make_shared<fake::FakeFpga>();
    std::shared_ptr<CFPGA> base() const { return fpga; }
    std::unique_ptr<IConfiguration> cfg;
};

// Fails the nth write of controller register `reg` (its address write on FPGA register 10).
inline std::function<bool(const fake::Access&)> fail_controller_write(std::uint32_t reg, int nth = 1) {
    auto seen = std::make_shared<int>(0);
    return [=](const fake::Access& a) { return a.write && a.reg == 10 && a.value == reg && ++*seen == nth; };
}

// The controller writes other than the sensor transfers (registers 3, 4 and command 2).
inline std::vector<fake::Access> controller_settings(const std::vector<fake::Access>& log) {
    std::vector<fake::Access> out;
    for (const auto& a : log)
        if (a.write && a.reg != 3 && a.reg != 4 && !(a.reg == 1 && a.value == 2)) out.push_back(a);
    return out;
}

}  // namespace camtest
