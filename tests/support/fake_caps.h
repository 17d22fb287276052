#pragma once
// Firmware capabilities with a chosen register width and stream-width flags, for the output
// format and everything built on it.
#include <memory>

#include "device/Capabilities.h"

class FakeCaps final : public Fpga_::CapabilitiesBase {
public:
    explicit FakeCaps(bool regs32, bool tdc32 = true, bool dld32 = true, bool dld64 = true)
    {
        if (regs32)
            reg_size_ = std::make_unique<RegSize32>();
        else
            reg_size_ = std::make_unique<RegSize16>();
        tdc_stream32_ = tdc32;
        tdc_stream64_ = false;
        dld_stream32_ = dld32;
        dld_stream64_ = dld64;
    }
};
