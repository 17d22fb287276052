/*
 * Turns bus transfers into command words for the FPGA's I2C registers and builds the potentiometer
 * settings on top of them. Public calls end in write_transfer or read_transfer, which take the
 * lock and pass each step through command(). Those two report failures as codes; WriteI2C turns
 * the codes into exceptions, while ReadI2C and the Twi calls hand them back. The potentiometer
 * setters check their arguments before anything reaches the bus.
 */
#include "device/I2C.h"

#include "api/Exception.h"
#include "device/FPGA.h"
#include "api/Log.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Command words written to kCommand; the low byte of the write commands carries the address or
// data. STATUS_NAK is a bit tested in the status read back, not a command.
enum : std::uint32_t {
    CMD_START_WRITE = 0x9000,
    CMD_START_READ = 0x9001,
    CMD_WRITE = 0x1000,
    CMD_READ_ACK = 0x2000,
    CMD_READ_LAST = 0x2800,
    CMD_STOP = 0x4000,
    STATUS_NAK = 0x8000,
};

constexpr unsigned int kDs3902AddressRegister = 81;

void log_i2c(const char* text) { log_message("I2C", text); }

}  // namespace

// Makes a new lock for each master constructed: two masters constructed separately on one FPGA do
// not exclude each other, only copies of one do.
CI2C::CI2C(std::shared_ptr<CFPGA>& fpga) : fpga_(fpga), lock_(std::make_shared<std::recursive_mutex>()) {}

void CI2C::InitializeI2C(std::uint16_t divider) {
    Guard g(*lock_);
    try {
        // The order matters: control is zeroed before the divider changes and set again only after
        // it. The || stops at the first write that fails.
        if (!fpga_->SetRegister(kControl, 0u) || !fpga_->SetRegister(kDivider, static_cast<unsigned int>(divider)) ||
            !fpga_->SetRegister(kControl, 0xC0u))
            throw error::ConnectionLost("src/FPGA[57]: Could not set fpga register");
    } catch (const Exception&) {
        log<Log1::Info>("ERROR - Unable to initialize I2C module");
        throw error::TwiFailure("src/I2C[22]: Unable to initialize I2C module");
    }
}

// True means only that both register accesses worked; whether the addressed device acknowledged is
// for the caller to read from status, which stays untouched on failure.
bool CI2C::command(std::uint32_t word, std::uint32_t& status) {
    unsigned int s = 0;
    if (!fpga_->SetRegister(kCommand, static_cast<unsigned int>(word))) return false;
    if (!fpga_->GetRegister(kStatus, s)) return false;
    status = s;
    return true;
}

int CI2C::write_transfer(std::uint8_t address, const std::uint8_t* data, std::size_t length, bool stop,
                         bool logging) {
    Guard g(*lock_);
    std::uint32_t status = 0;
    auto failure = [&]() {
        if (logging) log_i2c("ERROR - Unable to operate I2C module.");
        return -71;
    };
    // Sends a stop even if the caller asked for none, so a refused transfer does not stay open. If
    // that stop fails too, the result is -71 instead of -72.
    auto nak = [&]() {
        if (logging) log_i2c("ERROR - No acknowledge received from I2C module.");
        std::uint32_t st = 0;
        return command(CMD_STOP, st) ? -72 : -71;
    };
    // The 7-bit address sits above the read/write bit: address 0x28 gives 0x50, so the word is
    // 0x9050 (0x9051 for a read).
    if (!command(CMD_START_WRITE + ((address * 2u) & 0xFEu), status)) return failure();
    if (status & STATUS_NAK) return nak();
    for (std::size_t i = 0; i < length; ++i) {
        if (!command(CMD_WRITE + data[i], status)) return failure();
        if (status & STATUS_NAK) return nak();
    }
    // Without the stop the transfer stays open on return, but the lock is released; a caller that
    // continues it must hold transfer_lock() across both calls, which the recursive mutex allows.
    if (stop && !command(CMD_STOP, status)) return failure();
    return 0;
}

int CI2C::read_transfer(std::uint8_t address, std::uint8_t* buffer, std::size_t length, bool stop, bool logging) {
    Guard g(*lock_);
    std::uint32_t status = 0;
    auto failure = [&]() {
        if (logging) log_i2c("ERROR - Unable to operate I2C module.");
        return -71;
    };
    if (!command(CMD_START_READ | static_cast<std::uint8_t>(address * 2u), status)) return failure();
    if (status & STATUS_NAK) {
        if (logging) log_i2c("ERROR - No acknowledge received from I2C module.");
        std::uint32_t st = 0;
        if (command(CMD_STOP, st)) return -72;
        log_i2c("ERROR - Unable to operate I2C module.");
        return -71;
    }
    // The last byte is requested with its own command: three bytes take 0x2000, 0x2000, 0x2800.
    // After a failure the buffer keeps the bytes already read.
    for (std::size_t i = 0; i < length; ++i) {
        if (!command(i + 1 < length ? CMD_READ_ACK : CMD_READ_LAST, status)) return failure();
        buffer[i] = static_cast<std::uint8_t>(status & 0xFF);
    }
    if (stop && !command(CMD_STOP, status)) return failure();
    return 0;
}

void CI2C::WriteI2C(std::uint8_t address, std::uint8_t* data, int length, bool stop) {
    // A negative length counts as zero, which sends the address alone.
    const int r = write_transfer(address, data, length > 0 ? static_cast<std::size_t>(length) : 0, stop, true);
    if (r == 0) return;
    if (r == -71) throw error::TwiFailure("src/I2C[31]: I2C failure");
    if (r == -72) throw error::TwiNak("src/I2C[32]: No ack received");
    throw error::Default("src/I2C[33]: Could not finish I2C operation");
}

int CI2C::ReadI2C(std::uint8_t address, std::uint8_t* buffer, int length, bool stop) {
    return read_transfer(address, buffer, length > 0 ? static_cast<std::size_t>(length) : 0, stop, true);
}

int CI2C::TwiWrite(std::uint8_t address, const std::uint8_t* data, std::size_t length, bool stop) {
    return write_transfer(address, data, length, stop, false);
}

int CI2C::TwiRead(std::uint8_t address, std::uint8_t* buffer, std::size_t length, bool stop) {
    return read_transfer(address, buffer, length, stop, false);
}

namespace {
// 81 is excluded because the address register itself is reached there.
bool ds3902_address_ok(unsigned int a) { return a < 128 && a != kDs3902AddressRegister; }
}  // namespace

int CI2C::SetDS3902(unsigned int a) {
    if (!ds3902_address_ok(a)) {
        log_i2c("ERROR - The Resistor Address must be in the range from 0 to 127 excluding 81.");
        return -73;
    }
    // Goes to 81, not to a, and carries the new address shifted left by one: 40 is sent as 80. The
    // range check keeps the result within a byte (at most 254).
    const std::uint8_t bytes[2] = {0x00, static_cast<std::uint8_t>(a * 2)};
    return write_transfer(kDs3902AddressRegister, bytes, 2, true, true);
}

void CI2C::SetDS3902(unsigned int a, unsigned int number, unsigned int value) {
    if (!ds3902_address_ok(a)) {
        log<Log1::Error>("src/I2C[171]: The Resistor Address must be in the range from 0 to 127 excluding 81\n");
        throw error::PotNo("src/I2C[172]: The Resistor Address must be in the range from 0 to 127 excluding 81");
    }
    if (number > 1) {
        log<Log1::Error>("src/I2C[175]: The Resistor number must be in the range from 0 to 1\n");
        throw error::PotNo("src/I2C[176]: The Resistor number must be in the range from 0 to 1");
    }
    if (value > 255) {
        log<Log1::Error>("src/I2C[179]: The Resistor Value must be in the range from 0 to 255\n");
        throw error::PotSet("src/I2C[180]: The Resistor Value must be in the range from 0 to 255");
    }
    // Resistor 0 or 1 selects register 2 or 3: number 1 with value 200 sends 3, 200.
    std::uint8_t bytes[2] = {static_cast<std::uint8_t>(2 + number), static_cast<std::uint8_t>(value)};
    WriteI2C(static_cast<std::uint8_t>(a), bytes, 2, true);
}

void CI2C::SetDS3902(unsigned int a, bool x, bool y) {
    if (!ds3902_address_ok(a)) {
        log<Log1::Error>("src/I2C[191]: The Resistor Address must be in the range from 0 to 127 excluding 81\n");
        throw error::PotNo("src/I2C[192]: The Resistor Address must be in the range from 0 to 127 excluding 81");
    }
    // Both flags share one byte, x in bit 0 and y in bit 1, so each call sets the two together: x
    // false and y true sends 2.
    std::uint8_t bytes[2] = {0x01, static_cast<std::uint8_t>((x ? 1 : 0) + (y ? 2 : 0))};
    WriteI2C(static_cast<std::uint8_t>(a), bytes, 2, true);
}

void CI2C::SetDS1805(unsigned int a, unsigned int value) {
    if (a < 40 || a > 47) {
        log<Log1::Error>("src/I2C[218]: The Resistor Address must be in the range from 40 to 47\n");
        throw error::PotNo("src/I2C[219]: The Resistor Address must be in the range from 40 to 47");
    }
    if (value > 255) {
        log<Log1::Error>("src/I2C[222]: The Resistor Value must be in the range from 0 to 255\n");
        throw error::PotNo("src/I2C[223]: The Resistor Value must be in the range from 0 to 255");
    }
    std::uint8_t bytes[2] = {0xAA, static_cast<std::uint8_t>(value)};
    WriteI2C(static_cast<std::uint8_t>(a), bytes, 2, true);
}
