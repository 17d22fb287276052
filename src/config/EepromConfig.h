#pragma once
// Configuration entries kept in the board's EEPROM (I2C address 0x57). The record only adds
// settings: a missing, erased, damaged or unsupported record gives an empty store.
#include <cstddef>
#include <cstdint>
#include <memory>

class CFPGA;
class IConfiguration;

// A plain store with the record's entries; never null. A failed address write (nothing at
// 0x57 acknowledges, or the master fails) raises its I2C error.
std::shared_ptr<IConfiguration> get_eeprom_config(std::shared_ptr<CFPGA>& fpga);

namespace eeprom {
// Parses format-1 record data into the store; false (store untouched) when it is not a
// complete record ending in ".".
bool parse_format1(const std::uint8_t* data, std::size_t length, IConfiguration& out);
}  // namespace eeprom
