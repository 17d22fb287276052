/*
 * Turns the capability words in the FPGA's registers into one object describing what the firmware
 * supports. Capabilities checks registers 0 and 1 and uses bit 1 of register 0 to choose between
 * the Std and Alt1 layouts, whose constructors read the registers again. If a check fails,
 * full_fallback fills in the answers from the configuration and fixed values. Whichever path
 * completes, the register size, I2C, chrono stack, CMOS and ADC objects are set; an unsupported
 * value ends construction with NotImplemented.
 */
#include "device/Capabilities.h"

#include "api/Exception.h"
#include "device/FPGA.h"
#include "config/IConfiguration.h"

namespace XORCRC_with1 {

// Bits 14 and 15 hold a checksum: the XOR of the seven two-bit groups below them, XORed with 2.
// For 0x0001 the groups give 1, so the top bits must be 3 and 0xC001 passes. The constant 2 makes
// the words 0x0000 and 0xFFFF fail, so a register that reads as all zeros or all ones is not taken
// for a capability word.
bool valid(uint32_t word)
{
    // The upper half takes no part in the check, so register 2 can carry further flags there.
    const uint32_t w = word & 0xFFFFu;
    uint32_t p = 0;
    for (int shift = 0; shift < 14; shift += 2)
        p ^= (w >> shift) & 3u;
    return ((w >> 14) & 3u) == (p ^ 2u);
}

// Throwing form of valid, which lets the Capabilities constructor leave its sequence of reads at
// the first bad word.
void check(uint32_t word)
{
    if (!valid(word))
        throw CRCError{};
}

}  // namespace XORCRC_with1

namespace Fpga_ {

namespace {

// Extracts bits low to low + bits - 1: field(0x4, 2, 2) shifts to 1, masks with 3 and gives 1.
// Both low and bits must stay below 32, or the shifts are undefined.
constexpr uint32_t field(uint32_t word, int low, int bits) { return (word >> low) & ((1u << bits) - 1u); }

}  // namespace

// ---------------------------------------------------------------------------------------
// CapabilitiesBase

CapabilitiesBase::~CapabilitiesBase() = default;

// Returns false without touching the pointer, so a caller must not expect a table after false.
bool CapabilitiesBase::fill_control_sign_table_or_false(std::unique_ptr<dp::ControlSignNames::iName>*) const
{
    return false;
}

std::unique_ptr<dp::iSignPackerCtor> CapabilitiesBase::get_sign_packer_ctor(bool words32) const
{
    // The qualification is needed because the member of the same name hides the namespace
    // function, which also takes the sign setting.
    return Fpga_::get_sign_packer_ctor(words32, new_signs_);
}

// Without valid words, only I2C, the chrono stack and the new signs are taken from the
// configuration, each off by default. The rest is fixed here or read from the chip.
void CapabilitiesBase::full_fallback(IConfiguration& config, CFPGA& fpga)
{
    // Firmware of this age marks 32-bit registers with a magic value in register 29.
    if (fpga.GetRegister(29) == 0x5a) {
        reg_size_ = std::make_unique<RegSize32>();
        ch_shifts_ = 1;
    } else {
        reg_size_ = std::make_unique<RegSize16>();
        ch_shifts_ = 0;
    }
    if (config.get_value<bool>("I2C:I2C", false))
        i2c_ = std::make_unique<IICType0>();
    else
        i2c_ = std::make_unique<IICTypeNothing>();
    if (config.get_value<bool>("TDC:ChronoStack", false))
        chrono_stack_ = std::make_unique<ChronoStackType1>();
    else
        chrono_stack_ = std::make_unique<ChronoStackTypeNothing>();
    rw_values_ = 1;
    stat_type_ = 0;
    new_signs_ = config.get_value<bool>("TDC:NewSigns", false);
    roi_ = binning_ = modulo_ = difs_ = multihit_ = 1;
    sd_type_ = 0;
    tdc_stream32_ = tdc_stream64_ = dld_stream32_ = dld_stream64_ = true;
    cmos_ = std::make_unique<CMOSTypeNothing>();
    adc_ = std::make_unique<ADCTypeNothing>();
    closing_step(fpga);
}

// Picks single flags out of bits 16 to 19 of register 2. For example, 0x00050000 turns on the blob
// finder and the ADC and leaves upscaling and the convolution mask off.
void CapabilitiesBase::closing_step(CFPGA& fpga)
{
    const uint32_t reg2 = fpga.GetRegister(2);
    camera_blob_finder_enabled_ = (reg2 >> 16) & 1u;
    camera_upscaling_enabled_ = (reg2 >> 17) & 1u;
    camera_adc_enabled_ = (reg2 >> 18) & 1u;
    camera_convolution_mask_ = (reg2 >> 19) & 1u;
    max_buf_size_ = fpga.GetRequiredBufferSize();
}

// ---------------------------------------------------------------------------------------
// CapabilitiesStd

CapabilitiesStd::CapabilitiesStd(IConfiguration& config, CFPGA& fpga)
{
    const uint32_t reg0 = fpga.GetRegister(0);
    const uint32_t reg1 = fpga.GetRegister(1);
    // Both words must pass. One bad word sends the whole decision to the fallback, so decoded and
    // configured values are not mixed for these registers.
    if (XORCRC_with1::valid(reg0) && XORCRC_with1::valid(reg1))
        decode(reg0, reg1, fpga);
    else
        full_fallback(config, fpga);
}

// Requires that both words have passed valid. Bit 1 of register 0 marks the other layout, which
// Capabilities normally routes to CapabilitiesAlt1, so it is refused first.
void CapabilitiesStd::decode(uint32_t reg0, uint32_t reg1, CFPGA& fpga)
{
    // Fields in this order: the first unsupported value decides the error reported.
    if (field(reg0, 1, 1))
        throw error::NotImplemented("src/FPGA_CapabilitiesStd[65]: Chip is not supported");
    if (field(reg0, 0, 1))
        reg_size_ = std::make_unique<RegSize32>();
    else
        reg_size_ = std::make_unique<RegSize16>();

    // Two bits can hold 0 to 3, but only 0 and 1 are known; 2 and 3 throw.
    switch (field(reg0, 2, 2)) {
    case 0: i2c_ = std::make_unique<IICTypeNothing>(); break;
    case 1: i2c_ = std::make_unique<IICType0>(); break;
    default: throw error::NotImplemented("src/FPGA_CapabilitiesStd[81]: I2C type is not implemented");
    }
    switch (field(reg0, 4, 2)) {
    case 0: chrono_stack_ = std::make_unique<ChronoStackTypeNothing>(); break;
    case 1: chrono_stack_ = std::make_unique<ChronoStackType1>(); break;
    default: throw error::NotImplemented("src/FPGA_CapabilitiesStd[91]: Chrono stack is not implemented");
    }
    // Bits 12 and 13 are read before bits 6 to 11 to keep the error order: if both this field and
    // the channel shifts are unsupported, this one is reported. Values 0 to 2 pass here, while the
    // fields after it stop at 1.
    rw_values_ = static_cast<int>(field(reg0, 12, 2));
    if (rw_values_ == 3)
        throw error::NotImplemented("src/FPGA_CapabilitiesStd[101]: Read write values are not implemented");
    ch_shifts_ = static_cast<int>(field(reg0, 6, 2));
    if (ch_shifts_ > 1)
        throw error::NotImplemented("src/FPGA_CapabilitiesStd[109]: Channel shifts are not implemented");
    stat_type_ = static_cast<int>(field(reg0, 8, 4));
    if (stat_type_ > 1)
        throw error::NotImplemented("src/FPGA_CapabilitiesStd[117]: Statistics type is not implemented");

    new_signs_ = field(reg1, 0, 1);
    sd_ = field(reg1, 1, 1);
    roi_ = static_cast<int>(field(reg1, 2, 2));
    if (roi_ > 1)
        throw error::NotImplemented("src/FPGA_CapabilitiesStd[129]: Roi type is not implemented");
    binning_ = static_cast<int>(field(reg1, 4, 2));
    if (binning_ > 1)
        throw error::NotImplemented("src/FPGA_CapabilitiesStd[137]: Binning type is not implemented");
    modulo_ = static_cast<int>(field(reg1, 6, 2));
    if (modulo_ > 1)
        throw error::NotImplemented("src/FPGA_CapabilitiesStd[145]: Modulo type is not implemented");
    // Only a raw value of 0 is accepted, and it is stored as 1, so difs_ is not a copy of the
    // field.
    if (field(reg1, 8, 2) != 0)
        throw error::NotImplemented("src/FPGA_CapabilitiesStd[151]: Difs type is not implemented");
    difs_ = 1;
    multihit_ = static_cast<int>(field(reg1, 10, 2));
    if (multihit_ > 1)
        throw error::NotImplemented("src/FPGA_CapabilitiesStd[159]: Multihit type is not implemented");
    sd_type_ = static_cast<int>(field(reg1, 12, 2));
    if (sd_type_ > 1)
        throw error::NotImplemented("src/FPGA_CapabilitiesStd[167]: SD Format extension is not implemented");

    // Register 2 has its own check, so failing it costs only the stream and camera details and
    // leaves the fields decoded above in place.
    const uint32_t reg2 = fpga.GetRegister(2);
    if (!XORCRC_with1::valid(reg2)) {
        // Firmware without register 2: every stream width, no camera.
        tdc_stream32_ = tdc_stream64_ = dld_stream32_ = dld_stream64_ = true;
        cmos_ = std::make_unique<CMOSTypeNothing>();
        adc_ = std::make_unique<ADCTypeNothing>();
    } else {
        tdc_stream32_ = field(reg2, 0, 1);
        tdc_stream64_ = field(reg2, 1, 1);
        // A four-bit code: 0 to 3 are known, 4 to 15 throw.
        switch (field(reg2, 2, 4)) {
        case 0: cmos_ = std::make_unique<CMOSTypeNothing>(); break;
        case 1: cmos_ = std::make_unique<CMOSTypeSony_imx174>(); break;
        case 2: cmos_ = std::make_unique<CMOSTypeVITA1300>(); break;
        case 3: cmos_ = std::make_unique<CMOSTypeSony_imx426>(); break;
        default: throw error::NotImplemented("src/FPGA_CapabilitiesStd[189]: CMOS type not supported");
        }
        // Also four bits, at positions 6 to 9, with 0 to 2 known and 3 to 15 refused.
        switch (field(reg2, 6, 4)) {
        case 0: adc_ = std::make_unique<ADCTypeNothing>(); break;
        case 1: adc_ = std::make_unique<ADCType_isla21xpxx>(); break;
        case 2: adc_ = std::make_unique<ADCType_ltc2310>(); break;
        default: throw error::NotImplemented("src/FPGA_CapabilitiesStd[202]: ADC type not supported");
        }
        dld_stream32_ = field(reg2, 10, 1);
        dld_stream64_ = field(reg2, 11, 1);
    }
    closing_step(fpga);
}

bool CapabilitiesStd::fill_control_sign_table_or_false(std::unique_ptr<dp::ControlSignNames::iName>*) const
{
    return false;
}

// ---------------------------------------------------------------------------------------
// CapabilitiesAlt1

CapabilitiesAlt1::CapabilitiesAlt1(IConfiguration& config, CFPGA& fpga)
{
    const uint32_t reg0 = fpga.GetRegister(0);
    const uint32_t reg1 = fpga.GetRegister(1);
    if (!XORCRC_with1::valid(reg0) || !XORCRC_with1::valid(reg1)) {
        // The words changed since the selection: treat the board like firmware without
        // capability words rather than leave the register width unset.
        full_fallback(config, fpga);
        return;
    }
    // The counterpart of the first test in decode: each layout refuses words that belong to the
    // other.
    if (field(reg0, 1, 1) == 0)
        throw error::NotImplemented("src/FPGA_CapabilitiesAlt1[41]: Wrong Capabilities class selected.");
    if (field(reg0, 0, 1))
        reg_size_ = std::make_unique<RegSize32>();
    else
        reg_size_ = std::make_unique<RegSize16>();
    new_signs_ = field(reg1, 0, 1);

    // In this layout only the register width and the new signs come from the words; the remaining
    // capabilities are constants.
    i2c_ = std::make_unique<IICTypeNothing>();
    chrono_stack_ = std::make_unique<ChronoStackTypeNothing>();
    cmos_ = std::make_unique<CMOSTypeNothing>();
    adc_ = std::make_unique<ADCTypeNothing>();
    rw_values_ = 0;
    ch_shifts_ = 0;
    stat_type_ = 0;
    sd_ = false;
    roi_ = binning_ = modulo_ = 0;
    difs_ = 1;
    multihit_ = 0;
    sd_type_ = 1;
    tdc_stream32_ = tdc_stream64_ = dld_stream32_ = dld_stream64_ = true;
    // closing_step is not called on this path, so the camera flags and the buffer size have to be
    // set here.
    camera_adc_enabled_ = camera_blob_finder_enabled_ = camera_upscaling_enabled_ = camera_convolution_mask_ = false;
    max_buf_size_ = fpga.GetRequiredBufferSize();
}

// ---------------------------------------------------------------------------------------
// Capabilities

Capabilities::Capabilities(IConfiguration& config, CFPGA& fpga)
{
    bool alt1 = false;
    // Only CRCError is caught, so other exceptions from the register reads reach the caller. alt1
    // is set after both checks have passed.
    try {
        const uint32_t reg0 = fpga.GetRegister(0);
        XORCRC_with1::check(reg0);
        XORCRC_with1::check(fpga.GetRegister(1));
        alt1 = field(reg0, 1, 1) != 0;
    } catch (const XORCRC_with1::CRCError&) {
        // The standard layout meets the same failed check and takes its fallback.
        alt1 = false;
    }
    // Construction happens outside the try block, so a NotImplemented from either layout goes to
    // the caller and is not mistaken for a failed check.
    if (alt1)
        impl = std::make_unique<CapabilitiesAlt1>(config, fpga);
    else
        impl = std::make_unique<CapabilitiesStd>(config, fpga);
}

Capabilities::~Capabilities() = default;

}  // namespace Fpga_
