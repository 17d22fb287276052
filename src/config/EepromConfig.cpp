/*
 * Reads a record from the EEPROM over I2C and turns it into store entries. Three header bytes at
 * address 0 give the format and the data length; the data and one check byte follow from address
 * 3. The data reach the parser only when the check byte and the format both match, and the parser
 * fills the store only after it has met the closing dot.
 */
#include "config/EepromConfig.h"

#include <string>
#include <vector>

#include "api/Exception.h"
#include "device/I2C.h"
#include "config/IConfiguration.h"

namespace {
constexpr std::uint8_t kEepromAddress = 0x57;
constexpr std::uint16_t kDivider = 95;
constexpr std::size_t kChunk = 64;
}  // namespace

namespace eeprom {

bool parse_format1(const std::uint8_t* data, std::size_t length, IConfiguration& out) {
    // Entries are gathered here first, so a record that breaks off halfway adds nothing to the
    // store.
    std::vector<std::pair<std::string, std::string>> entries;
    std::string token, section, key;
    // State 0 expects "[" or the final ".", 1 reads the section, 2 the key and 3 the value. A
    // colon ends only the first two, so "[A:b:c:d]." gives key "A:b" with value "c:d".
    int state = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(data[i]);
        switch (state) {
            case 0:
                if (c == '.') {
                    // First occurrence of a key wins.
                    for (const auto& e : entries) out.add_pair_if_not_exists(e.first, e.second);
                    return true;
                }
                if (c != '[') return false;
                state = 1;
                break;
            case 1:
            case 2:
                if (c == ':') {
                    (state == 1 ? section : key) = token;
                    token.clear();
                    ++state;
                } else {
                    token += c;
                }
                break;
            default:
                if (c == ']') {
                    entries.emplace_back(section + ":" + key, token);
                    token.clear();
                    state = 0;
                } else {
                    token += c;
                }
                break;
        }
    }
    return false;
}

}  // namespace eeprom

std::shared_ptr<IConfiguration> get_eeprom_config(std::shared_ptr<CFPGA>& fpga) {
    auto result = std::make_shared<IConfiguration>();
    CI2C i2c(fpga);
    try {
        i2c.InitializeI2C(kDivider);
    } catch (const Exception&) {
        return result;
    }

    std::uint8_t address[2] = {0x00, 0x00};
    i2c.WriteI2C(kEepromAddress, address, 2, false);
    std::uint8_t header[3] = {0, 0, 0};
    // A failed transfer leaves nothing usable: the record counts as holding no data.
    if (i2c.ReadI2C(kEepromAddress, header, 3, true) != 0) return result;
    const std::uint8_t format = header[0];
    // High byte first: 0x01 and 0x20 give 288. Two bytes keep n at 65535 or less.
    const std::size_t n = static_cast<std::size_t>(header[1]) << 8 | header[2];

    // One byte more than the data, for the check byte that follows them.
    std::vector<std::uint8_t> buffer(n + 1, 0);
    address[1] = 0x03;
    i2c.WriteI2C(kEepromAddress, address, 2, false);
    for (std::size_t offset = 0; offset < n + 1; offset += kChunk) {
        const std::size_t len = std::min(kChunk, n + 1 - offset);
        // Set for the final chunk only. With n = 130 there are 131 bytes to fetch, read as 64, 64
        // and 3.
        const bool last = offset + len >= n + 1;
        if (i2c.ReadI2C(kEepromAddress, buffer.data() + offset, static_cast<int>(len), last) != 0) return result;
    }

    std::uint8_t check = 0;
    // The check byte is the XOR of the n data bytes, without the header.
    for (std::size_t i = 0; i < n; ++i) check ^= buffer[i];
    if (check != buffer[n] || format != 1) return result;
    // With N = 0 the parser sees the check byte only and fails, as an empty record should.
    eeprom::parse_format1(buffer.data(), n == 0 ? 1 : n, *result);
    // A failed parse has added nothing, so the store is then still empty.
    return result;
}
