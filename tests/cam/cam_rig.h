#pragma once
// The camera tests' hardware: the FPGA register fake with the virtual camera controller and
// sensor attached, and a configuration built from a few CMOS keys.
#include <memory>

#include "config/IConfiguration.h"
#include "support/fake_camera.h"
#include "support/fake_fpga.h"
#include "support/typed_support.h"

namespace camtest {

struct Rig {
    explicit Rig(typed_test::KeyValues const& keys = {}) : cfg(typed_test::make_config(keys)) {
        fpga->attach_camera(&camera);
    }
    ~Rig() { fpga->attach_camera(nullptr); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    fake::FakeCamera camera;
    std::shared_ptr<fake::FakeFpga> fpga = std::make_shared<fake::FakeFpga>();
    std::shared_ptr<CFPGA> base() const { return fpga; }
    std::unique_ptr<IConfiguration> cfg;
};

}  // namespace camtest
