#pragma once
// A device core over the FPGA register model, with only the GPX access and the I2C master
// built: enough for the hardware set-up and the settings.
#include <atomic>
#include <memory>

#include "device/DLD.h"
#include "device/GPX.h"
#include "device/I2C.h"
#include "config/IConfiguration.h"
#include "support/fake_fpga.h"

namespace fake {

struct DldRig {
    explicit DldRig(FakeFpga::Protocol p = FakeFpga::Protocol::Reg16, std::uint32_t gpx_per_subdevice = 1)
        : fpga(std::make_shared<FakeFpga>(p, gpx_per_subdevice)) {
        std::shared_ptr<CFPGA> base = fpga;
        auto i2c = std::make_shared<CI2C>(base);
        std::unique_ptr<iGpx> gpx;
        if (p == FakeFpga::Protocol::Reg16)
            gpx = std::make_unique<CGPX>(fpga, cfg);
        else
            gpx = std::make_unique<Gpx32Reg>(fpga, cfg);
        dld = std::make_unique<CDLD>(cfg, fpga, std::move(gpx), i2c);
        dld->measuring = [this] { return running.load(); };
        TdcParams& t = dld->tdc_params;
        t.gpx_count = 2;
        t.channel_count = 4;
        t.channel_shifts.assign(4, 0);
        t.channel_masks.assign(2, 0xFF);
    }
    IConfiguration cfg;
    std::shared_ptr<FakeFpga> fpga;
    std::unique_ptr<CDLD> dld;
    std::atomic<bool> running{false};
};

}  // namespace fake
