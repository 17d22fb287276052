// Fuzz target: the EEPROM configuration record, parsed on its own and read over the I2C
// register model. The first byte chooses a well-framed record (header and check byte made
// for the data) or the data as the raw memory image.
#include <cstdint>
#include <memory>

#include "api/Exception.h"
#include "config/EepromConfig.h"
#include "config/IConfiguration.h"
#include "support/fake_fpga.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool framed = (data[0] & 1) == 0;
    ++data;
    --size;
    {
        IConfiguration parsed;
        eeprom::parse_format1(data, size, parsed);
    }

    auto board = std::make_shared<fake::FakeFpga>();
    auto& mem = board->eeprom;
    if (framed) {
        const std::size_t n = size < mem.size() - 4 ? size : mem.size() - 4;
        mem[0] = 1;
        mem[1] = static_cast<std::uint8_t>(n >> 8);
        mem[2] = static_cast<std::uint8_t>(n);
        std::uint8_t check = 0;
        for (std::size_t i = 0; i < n; ++i) check ^= mem[3 + i] = data[i];
        mem[3 + n] = check;
    } else {
        for (std::size_t i = 0; i < size && i < mem.size(); ++i) mem[i] = data[i];
        // Records of at most 4 KiB keep a run short (the header can ask for 64 KiB).
        mem[1] &= 0x0F;
    }
    std::shared_ptr<CFPGA> fpga = board;
    try {
        get_eeprom_config(fpga);
    } catch (const Exception&) {
        std::abort();  // the model acknowledges the EEPROM: no transfer may fail
    }
    return 0;
}
