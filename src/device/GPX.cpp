/*
 * Turns chip register accesses, mode words, timer values and start, read and interrupt commands
 * into series of FPGA register writes and reads, and computes the register images for the chips.
 * The stream layout and its flags are only remembered when set; they reach the FPGA when a read is
 * started, so they must be set before it. A chip access loads data and address first and issues
 * the command last, under the object's access lock. The 32-bit variant reuses the base class and
 * replaces the accesses whose register layout differs, splitting a flat chip address into a
 * sub-device block and a local address. The image builder is independent of both: it fills arrays
 * in the parameter structure and touches no hardware.
 */
#include "device/GPX.h"

#include <algorithm>

#include "api/Exception.h"
#include "device/FPGA.h"
#include "config/IConfiguration.h"
#include "api/Log.h"
#include "device/Params.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// FPGA registers of 16-bit boards.
enum : unsigned int {
    // A 32-bit quantity on these boards spans two neighbouring registers, the low half at the
    // lower number.
    R_DATA_LO = 16,
    R_DATA_HI = 17,
    R_ADDRESS = 20,
    R_COMMAND = 21,
    R_MODE = 22,
    R_OPMODE = 24,
    R_ALU = 25,
    R_FLAGS = 30,
    R_TIMER_LO = 32,
    R_TIMER_HI = 33,
    R_START_PERIOD = 40,
    R_TAG_PERIOD = 42,
    R_START_TIMER = 44,
    R_MEASURE_COUNTER = 46,
    R_START_DIVIDER = 47,
    R_LASER = 50,
    R_TRE = 59,
    R_CORRECTIONS = 64,
    R_SEGMENTS_ALT = 96,
};

enum : std::uint32_t { CMD_WRITE = 1, CMD_READ = 2, CMD_START_READING = 4, CMD_FIRE = 64, CMD_INTERRUPT = 128 };

constexpr std::uint16_t kReadFifoAddress = 9;

}  // namespace

// Combines three independent fields by OR. For example tmode 2, 32 bits and time_tag 1 give 0x18 |
// 0x100 | 0x400 = 0x518.
std::uint16_t iGpx::build_mode_word(std::uint16_t previous, std::uint16_t tmode, std::uint8_t bits,
                                    std::uint32_t time_tag) {
    std::uint16_t w;
    switch (tmode) {
        case 0: w = 0x00; break;
        case 1: w = 0x08; break;
        case 2: w = 0x18; break;
        case 3: w = 0x20; break;
        case 4: w = 0x28; break;
        // The earlier word comes back whole, so bits and time_tag are ignored too in this case.
        default: return previous;
    }
    if (bits == 32) w |= 0x100;
    static constexpr std::uint16_t tag_bits[8] = {0, 0x400, 0x200, 0x800, 0x600, 0xC00, 0xA00, 0xE00};
    // The bound protects the table lookup; a time_tag of 8 or more leaves the tag bits clear.
    if (time_tag < 8) w |= tag_bits[time_tag];
    return w;
}

// ---------------------------------------------------------------------------------------------
// CGPX

std::uint32_t CGPX::Impl::get(CFPGA& fpga) { return fpga.GetRegister(R_MEASURE_COUNTER); }

// Whatever the configured value, counter_ ends up non-null, which getStartMeasureCounter relies
// on. An unknown value is logged and then treated like 0.
CGPX::CGPX(std::shared_ptr<CFPGA> fpga, IConfiguration& cfg)
    : iGpx(cfg.get_string("device:sn", "")), fpga_(std::move(fpga)) {
    const int mc = cfg.get_value<int>("firmware_features:measurement_counter", 0);
    if (mc == 1) {
        counter_ = std::make_unique<Impl>();
    } else {
        if (mc != 0) log<Log1::Error>("measure counter %d unimplemented!", mc);
        counter_ = std::make_unique<NoSupportImpl>();
    }
}

CGPX::~CGPX() = default;

bool CGPX::set(unsigned int reg, std::uint32_t value) { return fpga_->SetRegister(reg, value); }

bool CGPX::get(unsigned int reg, std::uint32_t& value) {
    unsigned int v = 0;
    const bool ok = fpga_->GetRegister(reg, v);
    // The output is overwritten even when the read failed, so callers test the result before using
    // it.
    value = v;
    return ok;
}

// Only caches the word; StartReading sends it. A change made while a read is running therefore
// does not alter that read's layout by itself.
int CGPX::SetMode(std::uint16_t tmode, std::uint8_t bits, std::uint32_t time_tag) {
    Guard g(access_lock());
    mode_word_ = build_mode_word(mode_word_, tmode, bits, time_tag);
    return 0;
}

void CGPX::SetMode(std::uint16_t flags) {
    Guard g(access_lock());
    mode_flags_ = flags;
}

// Unlike the other two overloads this one writes to the FPGA at once and leaves the cached mode
// word and flags alone.
int CGPX::SetMode(std::uint16_t mode_word, std::uint16_t alu_timeout) {
    Guard g(access_lock());
    if (!set(R_OPMODE, mode_word) || !set(R_ALU, alu_timeout)) return -49;
    return 0;
}

// Writes a 32-bit chip register through 16-bit FPGA registers: both data halves, then the address,
// then the command. A failed step ends the chain, so the command is not issued for half-loaded
// data.
bool CGPX::WriteRegister(std::uint16_t address, std::uint32_t value) {
    Guard g(access_lock());
    // Address 15 is diverted to the FPGA's own flag register: only the low 8 bits are kept and no
    // chip command is sent.
    if (address == 15) {
        if (!set(R_FLAGS, value & 0xFF)) {
            log_message("GPX", "ERROR - Unable to set flags.");
            return false;
        }
        return true;
    }
    // These two addresses are refused for writing only; ReadRegister accepts them, and
    // StartReading uses 9 as its source.
    if (address == 8 || address == 9) {
        log_message("GPX", "ERROR - Invalid address.");
        return false;
    }
    if (!set(R_DATA_LO, value & 0xFFFF) || !set(R_DATA_HI, value >> 16) || !set(R_ADDRESS, address) ||
        !set(R_COMMAND, CMD_WRITE)) {
        log_message("GPX", "ERROR - Unable to write.");
        return false;
    }
    return true;
}

std::uint32_t CGPX::ReadRegister(std::uint16_t address) {
    // Answered without touching the FPGA. Since 0 is also the result of a failed read, a caller
    // cannot tell the two apart from the value alone.
    if (address == 13 || address == 14 || address == 15 || address >= 29) return 0;
    Guard g(access_lock());
    std::uint32_t lo = 0, hi = 0;
    if (!set(R_ADDRESS, address) || !set(R_COMMAND, CMD_READ) || !get(R_DATA_LO, lo) || !get(R_DATA_HI, hi)) {
        log_message("GPX", "ERROR - Unable to read.");
        return 0;
    }
    // Masking drops anything above 16 bits in either half: hi 0x0012 and lo 0x3456 give
    // 0x00123456.
    return (hi & 0xFFFF) * 65536u + (lo & 0xFFFF);
}

std::uint32_t CGPX::ReadFlags() {
    Guard g(access_lock());
    std::uint32_t v = 0;
    if (!get(R_FLAGS, v)) {
        log_message("GPX", "ERROR - Unable to read.");
        return 0;
    }
    return v;
}

// Address and mode must be in place before the command starts the transfer. The distinct codes
// -60, -61 and -62 tell which of the three steps failed.
int CGPX::StartReading() {
    Guard g(access_lock());
    if (!set(R_ADDRESS, kReadFifoAddress)) return -60;
    // The flags are added, not ORed, so a bit present in both carries into the next one: 0x108 +
    // 0x8 is 0x110. The cast cuts the sum back to 16 bits.
    if (!set(R_MODE, static_cast<std::uint16_t>(mode_word_ + mode_flags_))) return -61;
    if (!set(R_COMMAND, CMD_START_READING)) return -62;
    return 0;
}

// Splits the time over two registers: 70000 ms is 0x11170, written as 0x1170 and 1. Bits above the
// 32nd are dropped.
int CGPX::SetTimer(std::uint64_t ms) {
    Guard g(access_lock());
    if (!set(R_TIMER_LO, ms & 0xFFFF) || !set(R_TIMER_HI, (ms >> 16) & 0xFFFF)) return -63;
    return 0;
}

// The buffer must hold 2 * count entries, because each segment takes two registers: a count of 3
// reads 64 to 69, or 96 to 101 for the alternate set. After a failure the entries read so far stay
// in the buffer.
bool CGPX::ReadSegments(std::uint16_t* buffer, std::uint16_t count, bool alternate) {
    Guard g(access_lock());
    const unsigned int base = alternate ? R_SEGMENTS_ALT : R_CORRECTIONS;
    for (unsigned int k = 0; k < 2u * count; ++k) {
        std::uint32_t v = 0;
        if (!get(base + k, v)) {
            log_message("GPX", "ERROR - Unable to read segments.");
            return false;
        }
        buffer[k] = static_cast<std::uint16_t>(v);
    }
    return true;
}

bool CGPX::FireStart() {
    Guard g(access_lock());
    if (!set(R_COMMAND, CMD_FIRE)) {
        log_message("GPX", "ERROR - Unable to fire start.");
        return false;
    }
    return true;
}

// Rewrites the mode register without the mode flags before the interrupt command. A failed write
// and an Exception end the same way, in a log line, so the caller learns nothing from the return.
void CGPX::InterruptTimer() {
    Guard g(access_lock());
    try {
        if (set(R_MODE, mode_word_) && set(R_COMMAND, CMD_INTERRUPT)) return;
    } catch (const Exception&) {
    }
    log_message("GPX", "Could not interrupt timer");
}

bool CGPX::SetCorrections(const std::vector<std::uint32_t>& values) {
    Guard g(access_lock());
    // Copied before any register is written, so GetCorrections reports the requested values even
    // if a write below fails.
    corrections_ = std::make_unique<std::vector<std::uint32_t>>(values);
    for (std::size_t j = 0; j < values.size(); ++j) {
        // Value j occupies a register pair: j = 3 goes to 70 (low half) and 71 (high half).
        const unsigned int r = R_CORRECTIONS + 2u * static_cast<unsigned int>(j);
        if (!set(r, values[j] & 0xFFFF) || !set(r + 1, values[j] >> 16)) {
            log_message("GPX", "ERROR - Unable to set corrections.");
            return false;
        }
    }
    return true;
}

bool CGPX::GetCorrections(std::vector<std::uint32_t>& values) const {
    Guard g(access_lock());
    // Until corrections have been stored, the caller's vector stays untouched.
    if (!corrections_) return false;
    values = *corrections_;
    return true;
}

bool CGPX::SetLaserTimer(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint32_t d, std::uint16_t e) {
    Guard g(access_lock());
    return set(R_LASER, a) && set(R_LASER + 1, b) && set(R_LASER + 2, c) && set(R_LASER + 3, d & 0xFFFF) &&
           set(R_LASER + 4, d >> 16) && set(R_LASER + 5, e);
}

int CGPX::SetStartTimer(std::uint16_t t) {
    Guard g(access_lock());
    return set(R_START_TIMER, t) ? 0 : -63;
}

int CGPX::SetTimeRangeExtender(std::uint32_t period, std::uint32_t separation, std::uint16_t timer) {
    Guard g(access_lock());
    if (!set(R_TRE, period & 0xFFFF) || !set(R_TRE + 1, period >> 16) || !set(R_TRE + 2, separation & 0xFFFF) ||
        !set(R_TRE + 3, separation >> 16) || !set(R_TRE + 4, timer))
        return -64;
    return 0;
}

int CGPX::SetStartDivider(std::uint32_t divider) {
    Guard g(access_lock());
    // The register holds one less than the divider, so a divider of 1 writes 0.
    return set(R_START_DIVIDER, divider - 1) ? 0 : -65;
}

// The two registers cannot be fetched in one access, so a value changing in between could yield a
// mixed pair. Readings of 100/5 then 101/5 are both discarded and two fresh ones taken. The
// outputs are written only on agreement; a failed read returns the caller's error code.
int CGPX::GetXPeriod(std::uint32_t& first, std::uint32_t& second, std::uint64_t r, const char* name, int error) {
    Guard g(access_lock());
    const auto reg = static_cast<unsigned int>(r);
    for (;;) {
        std::uint32_t a1 = 0, b1 = 0, a2 = 0, b2 = 0;
        if (!get(reg, a1) || !get(reg + 1, b1) || !get(reg, a2) || !get(reg + 1, b2)) {
            log_message("GPX", (std::string("ERROR - Unable to read ") + name).c_str());
            return error;
        }
        if (a1 == a2 && b1 == b2) {
            first = a1;
            second = b1;
            return 0;
        }
    }
}

int CGPX::GetStartPeriod(std::uint32_t& first, std::uint32_t& second) {
    return GetXPeriod(first, second, R_START_PERIOD, "start frequency", -67);
}

int CGPX::GetTagPeriod(std::uint32_t& first, std::uint32_t& second) {
    return GetXPeriod(first, second, R_TAG_PERIOD, "tag frequency", -120);
}

bool CGPX::WriteFlags(std::uint16_t flags) {
    Guard g(access_lock());
    return set(R_FLAGS, flags);
}

std::uint32_t CGPX::getStartMeasureCounter() {
    Guard g(access_lock());
    return counter_->get(*fpga_);
}

// ---------------------------------------------------------------------------------------------
// Gpx32Reg

Gpx32Reg::Counts Gpx32Reg::CalcGPXCountPerSubdevice(IConfiguration& cfg) {
    Counts c;
    c.channel_duplication = cfg.get_bool("TDC:ChannelDuplication", false) ? 2 : 1;
    const auto n = static_cast<std::uint32_t>(cfg.get_int("TDC:GpxCount", 2));
    long long mask = cfg.get_long("TDC:SubdeviceMask", 1);
    // A mask of 0 or below names no sub-device; take it as the single one.
    if (mask < 1) mask = 1;
    // Stopping at 63 keeps the shift within the positive range of a signed 64-bit number.
    std::uint32_t k = 1;
    while (k < 63 && (1LL << k) <= mask) ++k;
    c.subdevice_count = k;
    // At least 1, even with fewer chips than sub-devices; WriteRegister and ReadRegister divide by
    // 16 times this value.
    c.gpx_per_subdevice = std::max<std::uint32_t>(1, n / k);
    log<Log1::Debug2>("GPX count per board = %d\n", c.gpx_per_subdevice);
    if (cfg.get_string("TDC:GPX_Mode", "R") == "I")
        c.channels_per_subdevice = c.gpx_per_subdevice * 8;
    else
        c.channels_per_subdevice = c.gpx_per_subdevice * c.channel_duplication * 2;
    log<Log1::Debug2>("channel count per board = %d\n", c.channels_per_subdevice);
    return c;
}

Gpx32Reg::Gpx32Reg(std::shared_ptr<CFPGA> fpga, IConfiguration& cfg)
    : CGPX(std::move(fpga), cfg), counts_(CalcGPXCountPerSubdevice(cfg)) {}

bool Gpx32Reg::WriteRegister(std::uint16_t address, std::uint32_t value) {
    // Each sub-device owns 256 FPGA registers and 16 chip addresses per chip. With 2 chips,
    // address 37 splits into block 1 (base 0x100) and local address 5, so its data goes to 0x110
    // with the write bit set.
    const std::uint32_t g16 = 16u * counts_.gpx_per_subdevice;
    const std::uint32_t base = (address / g16) * 256u;
    const std::uint32_t l = address % g16;
    Guard g(access_lock());
    if (l == 15) {
        if (!set((base + kFlags) | kWrite, value & 0xFF)) {
            log_message("GPX", "ERROR - Unable to set flags.");
            return false;
        }
        return true;
    }
    if (l == 8 || l == 9) {
        log_message("GPX", "ERROR - Invalid address.");
        return false;
    }
    if (!set((base + kData) | kWrite, value) || !set((base + kAddress) | kWrite, l) ||
        !set((base + kCommand) | kWrite, CMD_WRITE)) {
        log_message("GPX", "ERROR - Unable to write.");
        return false;
    }
    return true;
}

std::uint32_t Gpx32Reg::ReadRegister(std::uint16_t address) {
    const std::uint32_t g16 = 16u * counts_.gpx_per_subdevice;
    const std::uint32_t base = (address / g16) * 256u;
    const std::uint32_t l = address % g16;
    if (l == 13 || l == 14 || l == 15) return 0;
    Guard g(access_lock());
    std::uint32_t v = 0;
    // Selecting the address and issuing the command are writes and carry kWrite; fetching the data
    // uses the plain register number. One 32-bit register holds the whole result.
    if (!set((base + kAddress) | kWrite, l) || !set((base + kCommand) | kWrite, CMD_READ) || !get(base + kData, v)) {
        log_message("GPX", "ERROR - Unable to read.");
        return 0;
    }
    return v;
}

bool Gpx32Reg::SetCorrections(const std::vector<std::uint32_t>& values) {
    if (values.empty() || counts_.subdevice_count == 0) return true;
    Guard g(access_lock());
    const std::uint32_t cps = std::max<std::uint32_t>(1, counts_.channels_per_subdevice);
    for (std::size_t j = 0; j < values.size(); ++j) {
        // With 4 channels per sub-device, value 6 belongs to sub-device 1, channel 2, and goes to
        // register 0x142 with the write bit set.
        const std::uint32_t s = static_cast<std::uint32_t>(j) / cps;
        // Values beyond the last sub-device are dropped, and the call still succeeds.
        if (s >= counts_.subdevice_count) break;
        const std::uint32_t reg = (s * 256u + kCorrections + static_cast<std::uint32_t>(j) % cps) | kWrite;
        if (!set(reg, values[j])) {
            log_message("GPX", "ERROR - Unable to set corrections.");
            return false;
        }
    }
    return true;
}

bool Gpx32Reg::WriteFlags(std::uint16_t flags) {
    Guard g(access_lock());
    return set(kTdcFlags, flags);
}

int Gpx32Reg::SetTimer(std::uint64_t ms) {
    Guard g(access_lock());
    return set(R_TIMER_LO, static_cast<std::uint32_t>(ms)) ? 0 : -63;
}

int Gpx32Reg::SetTimeRangeExtender(std::uint32_t period, std::uint32_t separation, std::uint16_t timer) {
    Guard g(access_lock());
    // Period and separation each fit one register here, so the numbers that hold the high halves
    // on 16-bit boards are skipped.
    if (!set(R_TRE, period) || !set(R_TRE + 2, separation) || !set(R_TRE + 4, timer & 0xFFFFu)) return -64;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Register images

void tdc_params_to_gpx_register(TdcParams& p) {
    const int chips = std::clamp(p.gpx_count, 0, 64);
    const std::uint64_t R = p.stop_rising_edge_mask;
    const std::uint64_t F = p.stop_falling_edge_mask;
    const bool E = p.start_falling_edge;
    const auto rcd = static_cast<std::uint32_t>(p.ref_clock_divider);
    for (int i = 0; i < chips; ++i) {
        std::uint32_t* reg = p.gpx_registers[i];
        const unsigned s = 2u * static_cast<unsigned>(i);
        // Shifting a 64-bit value by 64 or more is undefined, so chips from index 32 on get no
        // edge bits.
        auto bit = [](std::uint64_t m, unsigned n) -> std::uint32_t { return n < 64 ? (m >> n) & 1u : 0u; };
        // Each chip takes two neighbouring stop channels, 2i and 2i + 1. With both rising bits set
        // and no falling ones this is 0x28, and with a rising start edge register 0 becomes 0x83 |
        // 0x28 = 0xAB.
        const std::uint32_t edges = bit(R, s) << 3 | bit(R, s + 1) << 5 | bit(F, s) << 4 | bit(F, s + 1) << 6;
        const std::uint32_t two_channel0 = (E ? 0x85u : 0x83u) | edges;
        auto byte = [](std::uint64_t m, int n) -> std::uint32_t {
            return n < 8 ? static_cast<std::uint32_t>((m >> (8 * n)) & 0xFF) : 0u;
        };
        switch (p.gpx_mode) {
            case 0:  // I
                // In this mode a chip takes eight stop channels, one byte of each mask: chip 1
                // uses bits 8 to 15. Chips from index 8 on get zero.
                reg[0] = (E ? 0x80081u : 0x481u) | byte(R, i) << 11 | byte(F, i) << 20;
                reg[1] = 0;
                reg[2] = 2;
                reg[3] = 0;
                reg[4] = 0x2000001;
                reg[5] = static_cast<std::uint32_t>(p.start_offset1) | 0x8000000u;
                reg[6] = 0xC0000FF;
                reg[11] = 0x4000000;
                reg[12] = 0x4000000;
                reg[14] = 0;
                break;
            case 1:  // R
                reg[0] = two_channel0;
                // Per-chip adjustments are read for the first eight chips only; the others get 0.
                reg[1] = i < 8 ? static_cast<std::uint32_t>(p.r_adj[i]) : 0u;
                reg[2] = 0x62004;
                reg[3] = 0;
                reg[4] = 0x2000000;
                reg[5] = static_cast<std::uint32_t>(p.start_offset1) | 0x8000000u;
                reg[6] = 0x80000FF;
                reg[11] = 0x4000000;
                reg[12] = 0;
                reg[14] = 0;
                break;
            // Register 11 is not assigned in this mode and keeps its earlier content.
            case 2:  // G
                reg[0] = two_channel0;
                reg[1] = 0x5050500;
                reg[2] = 0x50001;
                reg[3] = 0;
                reg[4] = 0x2000000;
                reg[5] = static_cast<std::uint32_t>(p.start_offset1) | 0x8000000u;
                reg[6] = 0x82710FF;
                reg[12] = 0;
                reg[14] = 0;
                break;
            case 3:  // M
                reg[0] = two_channel0;
                reg[1] = 0x620620;
                reg[2] = 0x62004;
                reg[3] = static_cast<std::uint32_t>(p.m_set);
                reg[4] = 0x2000300;
                reg[5] = static_cast<std::uint32_t>(p.start_offset1) | 0x4600000u;
                reg[6] = 0x80000FF;
                reg[11] = 0x4000000;
                reg[12] = 0;
                reg[14] = 0;
                break;
            // An unknown mode leaves the mode-specific words as they were, yet the common options
            // below still apply to them.
            default:
                break;
        }
        // Bit 4 of the divider's low byte is forced on, and its higher bits move up to bit 16. For
        // example hs_div 100 and a divider of 7 give 0x1764, or 0x1F64 once resolution_adjust adds
        // 0x800.
        reg[7] = (static_cast<std::uint32_t>(p.hs_div) & 0xFF) | ((rcd | 0x10) & 0xFF) << 8 | ((rcd << 8) & 0xFFFF0000u);
        if (p.ttl_inputs) {
            reg[3] |= 0x8000000;
            // Clears bits 26 and up, so 0x80000FF from the mode table becomes 0xFF.
            reg[6] &= 0x3FFFFFF;
        }
        if (p.m_mode) {
            reg[4] |= 0x100;
            reg[5] |= 0x4000000;
        } else {
            reg[5] |= 0x3000000;
        }
        if (p.resolution_adjust) reg[7] |= 0x800;
    }
}
