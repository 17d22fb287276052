/*
 * Checks how the capability words in registers 0 to 2 of a board are turned into feature values,
 * and what happens when they are absent, invalid, unsupported or unreadable. Each test loads a
 * register fake with words, builds Fpga_::Capabilities (or one concrete layout) from it and a
 * configuration, and compares the decoded values or the exception. Words that must pass the check
 * rule come from checked() or are written out with their check bits. Kinds reported through
 * acceptor callbacks are first turned into strings by Decoded, so that a table row can name them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device/Capabilities.h"
#include "api/Exception.h"
#include "device/FPGA.h"
#include "config/IConfiguration.h"

namespace {

// Answers chosen register values; a register with a queue answers its values in turn (the
// last one repeatedly); registers in `failing` report a failed read.
class FakeFpga final : public CFPGA {
public:
    std::map<unsigned, std::deque<uint32_t>> regs;
    std::set<unsigned> failing;
    // Counts attempts per register, including those that are made to fail, so a test can tell
    // whether a register was consulted at all.
    std::map<unsigned, int> reads;
    uint64_t buffer_size = 0x40000;

    FakeFpga(uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r29 = 0)
    {
        regs[0] = {r0};
        regs[1] = {r1};
        regs[2] = {r2};
        regs[29] = {r29};
    }

    bool InitFPGA(const char*) override { return true; }
    bool ResetFPGA() override { return true; }
    bool SetRegister(unsigned int, Fpga_::RegData) override { return true; }
    using CFPGA::GetRegister;
    // Overriding one overload hides the others of the base class, which the using-declaration
    // brings back.
    bool GetRegister(unsigned int address, Fpga_::RegData& value) override
    {
        ++reads[address];
        if (failing.count(address))
            return false;
        // operator[] creates an empty queue for a register no test has set, which then reads as 0.
        // The last value is never popped: {0x0002, 0} answers 0x0002 once and 0 from then on.
        auto& q = regs[address];
        value = q.empty() ? 0u : q.front();
        if (q.size() > 1)
            q.pop_front();
        return true;
    }
    uint64_t GetRequiredBufferSize() override { return buffer_size; }
    long ReadFromPipe(unsigned char*, long) override { return 0; }
};

// The decoded values, each kind object turned into a name by its acceptor.
struct Decoded : Fpga_::iRegSizeAcceptor,
                 Fpga_::iIICTypeAcceptor,
                 Fpga_::iChronoStackTypeAcceptor,
                 Fpga_::iADCTypeAcceptor,
                 Fpga_::iCMOSTypeAcceptor {
    // A string stays empty if its acceptor method is never called. No table row expects an empty
    // name, so a missing callback shows up as a mismatch.
    std::string reg_size, i2c, chrono, adc, cmos;
    void acceptRS16() override { reg_size = "RS16"; }
    void acceptRS32() override { reg_size = "RS32"; }
    void acceptNOIIC() override { i2c = "none"; }
    void acceptIIC0() override { i2c = "IIC0"; }
    void acceptNoChronoStack() override { chrono = "none"; }
    void acceptChronoStack1() override { chrono = "CS1"; }
    void acceptNoADC() override { adc = "none"; }
    void acceptADC_isla21xpxx() override { adc = "isla21xpxx"; }
    void acceptADC_ltc2310() override { adc = "ltc2310"; }
    void acceptNOCMOS() override { cmos = "none"; }
    void acceptCMOS_VITA1300() override { cmos = "VITA1300"; }
    void acceptCMOS_Sony_imx174() override { cmos = "imx174"; }
    void acceptCMOS_Sony_imx426() override { cmos = "imx426"; }

    explicit Decoded(const Fpga_::iCapabilities& c)
    {
        c.fpga_reg_size(*this);
        c.i2c(*this);
        c.chrono_stack(*this);
        c.adc_type(*this);
        c.cmos_type(*this);
    }
};

// Sets the check bits 15:14 of a word whose bits 13:0 are given.
constexpr uint32_t checked(uint32_t w)
{
    // XORs the seven bit pairs 13:0 and picks bits 15:14 so that all eight pairs together XOR to
    // 2. For 0x0001 the fold gives 1, 1 ^ 2 = 3 goes on top, and the result is 0xC001. For 0x3FFF
    // seven pairs of 3 fold to 3, 3 ^ 2 = 1, and the result is 0x7FFF. Bits 16 and up pass through
    // unchanged.
    uint32_t p = 0;
    for (int s = 0; s < 14; s += 2)
        p ^= (w >> s) & 3u;
    return (w & ~0xC000u) | ((p ^ 2u) << 14);
}

TEST(Capabilities, CheckRule)
{
    // A word is valid when its eight bit pairs 15:0 XOR to 2. In 0x400C the pairs 1 and 3 give 2,
    // so it passes; in 0x8001 the pairs 2 and 1 give 3, so it fails. 0x0000FFFF has eight pairs of
    // 3, which cancel to 0.
    const struct {
        uint32_t word;
        bool valid;
    } rows[] = {
        {0x00000000, false},  // firmware without capability words
        {0x00008000, true},   // all fields 0
        {0x0000C001, true},   // bit 0 and bits 15:14
        {0x00008005, true},
        {0x00000002, true},
        {0x0000400C, true},
        {0x00004000, false},
        {0x00008001, false},
        {0xFFFF8000, true},   // bits above 15 are not covered
        {0x0000FFFF, false},
        {checked(0x3FFF), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.word);
        EXPECT_EQ(XORCRC_with1::valid(r.word), r.valid);
    }
}

// What one set of registers and keys decodes to.
struct Expect {
    const char* impl;  // "Std" or "Alt1"
    const char* reg_size;
    const char* i2c;
    const char* chrono;
    int rw_values, ch_shifts, stat_type;
    bool new_signs;
    int roi, binning, modulo, difs, multihit, sd_type;
    bool tdc32, tdc64, dld32, dld64;
    const char* cmos;
    const char* adc;
    bool cam_blob, cam_upscaling, cam_adc, cam_conv;
    // How often register 2 is read in total: 1 when only the camera bits are taken from it, 2 when
    // its capability fields are decoded as well, 0 in the alternative layout.
    int reg2_reads;
};

struct Row {
    const char* name;
    uint32_t r0, r1, r2, r29;
    ConfigMap keys;
    Expect e;
};

// The same value as checked(0): the lower pairs fold to 0, so bits 15:14 must hold 2.
constexpr uint32_t V = 0x8000;  // a valid word with all fields 0

// If register 0 or 1 is invalid, the width comes from register 29 and I2C, chrono stack and signs
// from the keys; the third row gets RS16 although its register 0 has the 32-bit bit set. Camera
// flags sit in bits 19:16 of register 2 and need no valid check: 0x000A0000 sets bits 17 and 19,
// upscaling and convolution. difs is inverted, so a zero field decodes to 1. Rows with bit 1 set
// in register 0 select the alternative layout, which ignores the I2C key and the camera bits.
const Row rows[] = {
    {"no capability words, register 29 says 32-bit", 0, 0, 0x000A0000, 0x5a, {},
     {"Std", "RS32", "none", "none", 1, 1, 0, false, 1, 1, 1, 1, 1, 0, true, true, true, true, "none", "none",
      false, true, false, true, 1}},
    {"no capability words, keys decide", 0, 0, 0, 0x17,
     {{"I2C:I2C", "1"}, {"TDC:ChronoStack", "yes"}, {"TDC:NewSigns", "1"}},
     {"Std", "RS16", "IIC0", "CS1", 1, 0, 0, true, 1, 1, 1, 1, 1, 0, true, true, true, true, "none", "none", false,
      false, false, false, 1}},
    {"register 1 invalid alone", V | 0x5, 0, 0, 0, {},
     {"Std", "RS16", "none", "none", 1, 0, 0, false, 1, 1, 1, 1, 1, 0, true, true, true, true, "none", "none", false,
      false, false, false, 1}},
    {"32-bit registers, I2C type 0, nothing else", 0x8005, V, 0x8000, 0, {},
     {"Std", "RS32", "IIC0", "none", 0, 0, 0, false, 0, 0, 0, 1, 0, 0, false, false, false, false, "none", "none",
      false, false, false, false, 2}},
    {"every supported field set", checked(0x1151), checked(0x1457), checked(0x0C47) | 0x000F0000, 0, {},
     {"Std", "RS32", "none", "CS1", 1, 1, 1, true, 1, 1, 1, 1, 1, 1, true, true, true, true, "imx174",
      "isla21xpxx", true, true, true, true, 2}},
    {"VITA1300 and ltc2310", V, V, checked(0x0088), 0, {},
     {"Std", "RS16", "none", "none", 0, 0, 0, false, 0, 0, 0, 1, 0, 0, false, false, false, false, "VITA1300",
      "ltc2310", false, false, false, false, 2}},
    {"register 2 invalid: every stream, no camera, camera bits still read", V, V, 0x000F0000, 0, {},
     {"Std", "RS16", "none", "none", 0, 0, 0, false, 0, 0, 0, 1, 0, 0, true, true, true, true, "none", "none", true,
      true, true, true, 2}},
    {"register 2 names the imx426", V, V, 0x400C, 0, {},
     {"Std", "RS16", "none", "none", 0, 0, 0, false, 0, 0, 0, 1, 0, 0, false, false, false, false, "imx426", "none",
      false, false, false, false, 2}},
    {"alternative layout, 16-bit registers", 0x0002, checked(0x1), 0x000F0000, 0, {},
     {"Alt1", "RS16", "none", "none", 0, 0, 0, true, 0, 0, 0, 1, 0, 1, true, true, true, true, "none", "none", false,
      false, false, false, 0}},
    {"alternative layout, 32-bit registers", checked(0x3), V, 0, 0, {{"I2C:I2C", "1"}},
     {"Alt1", "RS32", "none", "none", 0, 0, 0, false, 0, 0, 0, 1, 0, 1, true, true, true, true, "none", "none",
      false, false, false, false, 0}},
};

TEST(Capabilities, DecodesRegistersAndFallbacks)
{
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FakeFpga fpga(r.r0, r.r1, r.r2, r.r29);
        IConfiguration config;
        config.add_to_overrides(r.keys);
        Fpga_::Capabilities caps(config, fpga);
        // The facade hides which layout it picked, so the concrete type of its implementation is
        // examined. A null cast result is taken as the standard layout.
        const bool alt1 = dynamic_cast<const Fpga_::CapabilitiesAlt1*>(&caps.implementation()) != nullptr;
        EXPECT_EQ(alt1 ? "Alt1" : "Std", std::string(r.e.impl));
        const Decoded d(caps);
        EXPECT_EQ(d.reg_size, r.e.reg_size);
        EXPECT_EQ(d.i2c, r.e.i2c);
        EXPECT_EQ(d.chrono, r.e.chrono);
        EXPECT_EQ(caps.rw_values(), r.e.rw_values);
        EXPECT_EQ(caps.ch_shifts(), r.e.ch_shifts);
        EXPECT_EQ(caps.stat_type(), r.e.stat_type);
        EXPECT_EQ(caps.new_signs(), r.e.new_signs);
        EXPECT_EQ(caps.roi(), r.e.roi);
        EXPECT_EQ(caps.binning(), r.e.binning);
        EXPECT_EQ(caps.modulo(), r.e.modulo);
        EXPECT_EQ(caps.difs(), r.e.difs);
        EXPECT_EQ(caps.multihit(), r.e.multihit);
        EXPECT_EQ(caps.sd_type(), r.e.sd_type);
        EXPECT_EQ(caps.tdcStream32BitSupport(), r.e.tdc32);
        EXPECT_EQ(caps.tdcStream64BitSupport(), r.e.tdc64);
        EXPECT_EQ(caps.dldStream32BitSupport(), r.e.dld32);
        EXPECT_EQ(caps.dldStream64BitSupport(), r.e.dld64);
        EXPECT_EQ(d.cmos, r.e.cmos);
        EXPECT_EQ(d.adc, r.e.adc);
        EXPECT_EQ(caps.camera_blob_finder_enabled(), r.e.cam_blob);
        EXPECT_EQ(caps.camera_upscaling_enabled(), r.e.cam_upscaling);
        EXPECT_EQ(caps.camera_adc_enabled(), r.e.cam_adc);
        EXPECT_EQ(caps.camera_convolution_mask(), r.e.cam_conv);
        EXPECT_EQ(caps.max_buf_size(), fpga.buffer_size);
        // Checked after the accessors above have run, so a register read made lazily by one of
        // them would be counted too.
        EXPECT_EQ(fpga.reads[2], r.e.reg2_reads);
        EXPECT_FALSE(caps.fill_control_sign_table_or_false(nullptr));
    }
}

TEST(Capabilities, UnsupportedFieldValuesAreRefusedInDecodeOrder)
{
    // Each of the first rows puts one unsupported value into one field, with the check bits
    // correct so that the word is decoded at all. For example 0x0008 puts 2 into bits 3:2 of
    // register 0, the I2C type. Decode order is not bit order: 0x3080 has bad read-write values in
    // bits 13:12 and bad channel shifts in bits 7:6, and the higher field is reported. The texts
    // are compared whole, so the bracketed number is part of what is checked.
    const struct {
        uint32_t r0, r1, r2;
        const char* text;
    } rows[] = {
        {checked(0x0008), V, V, "src/FPGA_CapabilitiesStd[81]: I2C type is not implemented"},
        {checked(0x0020), V, V, "src/FPGA_CapabilitiesStd[91]: Chrono stack is not implemented"},
        {checked(0x3000), V, V, "src/FPGA_CapabilitiesStd[101]: Read write values are not implemented"},
        {checked(0x0080), V, V, "src/FPGA_CapabilitiesStd[109]: Channel shifts are not implemented"},
        {checked(0x0200), V, V, "src/FPGA_CapabilitiesStd[117]: Statistics type is not implemented"},
        {V, checked(0x0008), V, "src/FPGA_CapabilitiesStd[129]: Roi type is not implemented"},
        {V, checked(0x0020), V, "src/FPGA_CapabilitiesStd[137]: Binning type is not implemented"},
        {V, checked(0x0080), V, "src/FPGA_CapabilitiesStd[145]: Modulo type is not implemented"},
        {V, checked(0x0100), V, "src/FPGA_CapabilitiesStd[151]: Difs type is not implemented"},
        {V, checked(0x0800), V, "src/FPGA_CapabilitiesStd[159]: Multihit type is not implemented"},
        {V, checked(0x2000), V, "src/FPGA_CapabilitiesStd[167]: SD Format extension is not implemented"},
        {V, V, checked(0x0010), "src/FPGA_CapabilitiesStd[189]: CMOS type not supported"},
        {V, V, checked(0x00C0), "src/FPGA_CapabilitiesStd[202]: ADC type not supported"},
        // Several bad fields: the first in decode order wins.
        {checked(0x0208), V, V, "src/FPGA_CapabilitiesStd[81]: I2C type is not implemented"},
        {checked(0x3080), V, V, "src/FPGA_CapabilitiesStd[101]: Read write values are not implemented"},
        {checked(0x0080), checked(0x0100), V, "src/FPGA_CapabilitiesStd[109]: Channel shifts are not implemented"},
        {V, checked(0x2800), checked(0x0010), "src/FPGA_CapabilitiesStd[159]: Multihit type is not implemented"},
        {V, V, checked(0x00D0), "src/FPGA_CapabilitiesStd[189]: CMOS type not supported"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        FakeFpga fpga(r.r0, r.r1, r.r2);
        IConfiguration config;
        try {
            Fpga_::Capabilities caps(config, fpga);
            ADD_FAILURE() << "no error";
        } catch (const error::NotImplemented& e) {
            EXPECT_STREQ(e.what(), r.text);
            EXPECT_EQ(e.code(), -9000);
        }
    }
}

TEST(Capabilities, EachLayoutRefusesTheOthersWords)
{
    IConfiguration config;
    // Bit 1 of register 0 is set here and clear in 0x8005 below. Both words pass the check rule,
    // so the refusal comes from the layout, not from the check bits. The concrete classes are
    // built directly because the facade would pick the matching one.
    FakeFpga alt(0x0002, V, V);
    try {
        Fpga_::CapabilitiesStd caps(config, alt);
        ADD_FAILURE() << "no error";
    } catch (const error::NotImplemented& e) {
        EXPECT_STREQ(e.what(), "src/FPGA_CapabilitiesStd[65]: Chip is not supported");
    }
    FakeFpga std_words(0x8005, V, V);
    try {
        Fpga_::CapabilitiesAlt1 caps(config, std_words);
        ADD_FAILURE() << "no error";
    } catch (const error::NotImplemented& e) {
        EXPECT_STREQ(e.what(), "src/FPGA_CapabilitiesAlt1[41]: Wrong Capabilities class selected.");
    }
}

TEST(Capabilities, AlternativeLayoutWhoseWordsTurnInvalidFallsBack)
{
    // Selected on valid words; the re-read finds register 0 invalid. The board is then
    // treated like firmware without capability words, so the register width is set.
    FakeFpga fpga(0, V, 0x00010000, 0x5a);
    // Replaces the single value given to the constructor: the first read, which selects the
    // layout, sees 0x0002, and each later read sees 0, which fails the check rule.
    fpga.regs[0] = {0x0002, 0};
    IConfiguration config;
    config.add_to_overrides("TDC:NewSigns", "1");
    Fpga_::Capabilities caps(config, fpga);
    const Decoded d(caps);
    // Width and channel shifts follow from 0x5a in register 29, as in the first row of the decode
    // table.
    EXPECT_EQ(d.reg_size, "RS32");
    EXPECT_EQ(caps.ch_shifts(), 1);
    // Comes from the key: register 1 holds V, whose sign bit is 0.
    EXPECT_TRUE(caps.new_signs());
    EXPECT_EQ(caps.rw_values(), 1);
    // Bit 16 of register 2 is honoured, which the alternative layout would not do, so the fallback
    // really took over.
    EXPECT_TRUE(caps.camera_blob_finder_enabled());
    EXPECT_EQ(caps.max_buf_size(), fpga.buffer_size);
}

TEST(Capabilities, FailedRegisterReadIsConnectionLost)
{
    // With V in register 0 the words are decoded, so registers 0, 1 and 2 are each needed. With 0
    // the fallback runs instead and reads register 29 for the width and register 2 for the camera
    // bits; a failure in either must surface as well.
    const struct {
        uint32_t r0;
        unsigned failing;
    } rows[] = {{V, 0}, {V, 1}, {V, 2}, {0, 29}, {0, 2}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.failing);
        FakeFpga fpga(r.r0, V, V);
        fpga.failing.insert(r.failing);
        IConfiguration config;
        try {
            Fpga_::Capabilities caps(config, fpga);
            ADD_FAILURE() << "no error";
        } catch (const error::ConnectionLost& e) {
            EXPECT_EQ(e.code(), -90);
        }
    }
}

TEST(Capabilities, SignPackerFactoryFollowsNewSigns)
{
    // Both output widths go into one list of 64-bit values, so the order of the calls and the
    // value of each word can be compared together.
    struct Out : dp::iPackedOutput {
        std::vector<unsigned long long> words;
        void out_u32(unsigned int w) override { words.push_back(w); }
        void out_u64(unsigned long long w) override { words.push_back(w); }
    };
    IConfiguration config;
    FakeFpga old_signs(V, V, V);
    FakeFpga new_signs(V, checked(0x1), V);
    Out out;
    // The temporary Capabilities lives until the end of the full expression, so it is still there
    // while the packer made from it writes its word.
    Fpga_::Capabilities(config, old_signs).get_sign_packer_ctor(true)->create_expo_finish()->pack(out, 0);
    Fpga_::Capabilities(config, new_signs).get_sign_packer_ctor(true)->create_expo_finish()->pack(out, 0);
    Fpga_::Capabilities(config, new_signs).get_sign_packer_ctor(false)->create_expo_finish()->pack(out, 0);
    // In call order: old signs give all ones in 32 bits, new signs clear the low four bits, and
    // passing false instead of true widens that same word to 64 bits.
    const std::vector<unsigned long long> want{0xFFFFFFFFull, 0xFFFFFFF0ull, 0xFFFFFFFFFFFFFFF0ull};
    EXPECT_EQ(out.words, want);
}

}  // namespace
