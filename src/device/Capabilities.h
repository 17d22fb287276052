/*
 * Turns firmware feature differences into one read-only query interface. Plain features come back
 * as numbers or flags, while a feature with several hardware variants is answered by calling one
 * method of an acceptor that the caller passes in. CapabilitiesBase stores the answers, and its
 * two derived classes differ in how their constructors fill them. Capabilities owns one of those
 * two through a base pointer and forwards each query to it. The kind pointers have to be set
 * during construction, because the queries dereference them without a test.
 */
#pragma once
// What the loaded firmware supports, decoded from its three capability registers (0, 1, 2).
// Older firmware that lacks them is told apart by their check bits, and its features are then
// taken from register 29 and from configuration keys. Built once per device after the FPGA
// reset; constant afterwards.

#include <cstdint>
#include <memory>

#include "device/SignPacker.h"

// A forward declaration is enough for both classes here, as they appear only as reference
// parameters; the implementation file needs their full definitions.
class CFPGA;
class IConfiguration;

namespace dp {
namespace ControlSignNames {
// Incomplete here, which is enough for passing a pointer to a unique_ptr of it. Code that resets
// or destroys such a unique_ptr needs the full definition, because the default deleter rejects an
// incomplete type.
class iName;
}
}  // namespace dp

namespace Fpga_ {

// Variants are reported by double dispatch instead of an enum. The accept methods are pure
// virtual, so adding a variant means adding a method to its acceptor, and each concrete acceptor
// that lacks it then stops compiling. A switch over an enum could silently miss the new case.
class iCapabilities {
public:
    // Acceptors of the kind objects: one method per kind.
    class iRegSizeAcceptor {
    public:
        virtual ~iRegSizeAcceptor() = default;
        // The accept methods take no arguments and return nothing, so the choice of method is the
        // whole message. An acceptor that has to produce a result keeps it in its own members for
        // its caller to read afterwards.
        virtual void acceptRS16() = 0;
        virtual void acceptRS32() = 0;
    };
    // Absence is a case of its own here, unlike the register size, where one of two widths is
    // reported. An implementer therefore has to decide what happens without the feature.
    class iIICTypeAcceptor {
    public:
        virtual ~iIICTypeAcceptor() = default;
        virtual void acceptNOIIC() = 0;
        virtual void acceptIIC0() = 0;
    };
    class iChronoStackTypeAcceptor {
    public:
        virtual ~iChronoStackTypeAcceptor() = default;
        virtual void acceptNoChronoStack() = 0;
        virtual void acceptChronoStack1() = 0;
    };
    class iADCTypeAcceptor {
    public:
        virtual ~iADCTypeAcceptor() = default;
        virtual void acceptNoADC() = 0;
        virtual void acceptADC_isla21xpxx() = 0;
        virtual void acceptADC_ltc2310() = 0;
    };
    class iCMOSTypeAcceptor {
    public:
        virtual ~iCMOSTypeAcceptor() = default;
        virtual void acceptNOCMOS() = 0;
        virtual void acceptCMOS_VITA1300() = 0;
        virtual void acceptCMOS_Sony_imx174() = 0;
        virtual void acceptCMOS_Sony_imx426() = 0;
    };

    // Kind objects: each calls its acceptor's method.
    class iRegSize {
    public:
        // Has to be virtual: CapabilitiesBase keeps the object in a unique_ptr to this interface
        // and deletes it through that type.
        virtual ~iRegSize() = default;
        // Const on the kind but not on the acceptor: the kind objects hold no state and are stored
        // as pointers to const, while the acceptor usually has to record what it was told. The
        // accept call runs before visit returns, so an acceptor on the caller's stack is enough.
        virtual void visit(iRegSizeAcceptor& a) const = 0;
    };
    class RegSize16 final : public iRegSize {
    public:
        void visit(iRegSizeAcceptor& a) const override { a.acceptRS16(); }
    };
    class RegSize32 final : public iRegSize {
    public:
        void visit(iRegSizeAcceptor& a) const override { a.acceptRS32(); }
    };

    class iIICType {
    public:
        virtual ~iIICType() = default;
        virtual void visit(iIICTypeAcceptor& a) const = 0;
    };
    // A real object stands for the missing feature instead of a null pointer. That lets the getter
    // call visit without a test, and a null pointer can only mean that a constructor left the
    // field unset.
    class IICTypeNothing final : public iIICType {
    public:
        void visit(iIICTypeAcceptor& a) const override { a.acceptNOIIC(); }
    };
    class IICType0 final : public iIICType {
    public:
        void visit(iIICTypeAcceptor& a) const override { a.acceptIIC0(); }
    };

    class iChronoStackType {
    public:
        virtual ~iChronoStackType() = default;
        virtual void visit(iChronoStackTypeAcceptor& a) const = 0;
    };
    class ChronoStackTypeNothing final : public iChronoStackType {
    public:
        void visit(iChronoStackTypeAcceptor& a) const override { a.acceptNoChronoStack(); }
    };
    class ChronoStackType1 final : public iChronoStackType {
    public:
        void visit(iChronoStackTypeAcceptor& a) const override { a.acceptChronoStack1(); }
    };

    class iADCType {
    public:
        virtual ~iADCType() = default;
        virtual void visit(iADCTypeAcceptor& a) const = 0;
    };
    class ADCTypeNothing final : public iADCType {
    public:
        void visit(iADCTypeAcceptor& a) const override { a.acceptNoADC(); }
    };
    class ADCType_isla21xpxx final : public iADCType {
    public:
        void visit(iADCTypeAcceptor& a) const override { a.acceptADC_isla21xpxx(); }
    };
    class ADCType_ltc2310 final : public iADCType {
    public:
        void visit(iADCTypeAcceptor& a) const override { a.acceptADC_ltc2310(); }
    };

    class iCMOSType {
    public:
        virtual ~iCMOSType() = default;
        virtual void visit(iCMOSTypeAcceptor& a) const = 0;
    };
    class CMOSTypeNothing final : public iCMOSType {
    public:
        void visit(iCMOSTypeAcceptor& a) const override { a.acceptNOCMOS(); }
    };
    class CMOSTypeVITA1300 final : public iCMOSType {
    public:
        void visit(iCMOSTypeAcceptor& a) const override { a.acceptCMOS_VITA1300(); }
    };
    // The two Sony sensors are separate kinds with separate accept methods, so an acceptor that
    // treats them alike has to implement both and share the code itself.
    class CMOSTypeSony_imx174 final : public iCMOSType {
    public:
        void visit(iCMOSTypeAcceptor& a) const override { a.acceptCMOS_Sony_imx174(); }
    };
    class CMOSTypeSony_imx426 final : public iCMOSType {
    public:
        void visit(iCMOSTypeAcceptor& a) const override { a.acceptCMOS_Sony_imx426(); }
    };

    // The answer arrives through the acceptor, not as a return value. For a 16-bit device, the
    // call reaches RegSize16::visit, which calls acceptRS16 and nothing else.
    virtual void fpga_reg_size(iRegSizeAcceptor& a) const = 0;
    virtual void i2c(iIICTypeAcceptor& a) const = 0;
    virtual void chrono_stack(iChronoStackTypeAcceptor& a) const = 0;
    virtual int rw_values() const = 0;
    virtual int ch_shifts() const = 0;
    virtual int stat_type() const = 0;
    virtual bool new_signs() const = 0;
    virtual bool sd() const = 0;
    virtual int roi() const = 0;
    virtual int binning() const = 0;
    virtual int modulo() const = 0;
    virtual int difs() const = 0;
    virtual int multihit() const = 0;
    virtual int sd_type() const = 0;
    // The 32-bit and 64-bit answers are stored in separate flags, and so are the tdc and dld ones.
    // One being true says nothing about another, so a caller has to ask for the exact combination
    // it wants.
    virtual bool tdcStream32BitSupport() const = 0;
    virtual bool tdcStream64BitSupport() const = 0;
    virtual bool dldStream32BitSupport() const = 0;
    virtual bool dldStream64BitSupport() const = 0;
    virtual void cmos_type(iCMOSTypeAcceptor& a) const = 0;
    virtual void adc_type(iADCTypeAcceptor& a) const = 0;
    // The table goes out through the caller's unique_ptr, so whatever is placed there belongs to
    // the caller. The bool is the only other result, so look at it before using the table.
    virtual bool fill_control_sign_table_or_false(std::unique_ptr<dp::ControlSignNames::iName>* table) const = 0;
    // A new factory of the stream's sign packers for 32-bit words when `words32`, else 64-bit.
    virtual std::unique_ptr<dp::iSignPackerCtor> get_sign_packer_ctor(bool words32) const = 0;
    virtual uint64_t max_buf_size() const = 0;
    virtual bool camera_adc_enabled() const = 0;
    virtual bool camera_blob_finder_enabled() const = 0;
    virtual bool camera_upscaling_enabled() const = 0;
    virtual bool camera_convolution_mask() const = 0;

protected:
    // Never destroyed through the interface: owners hold the concrete or wrapping type.
    ~iCapabilities() = default;
};

using iRegSizeAcceptor = iCapabilities::iRegSizeAcceptor;
using iIICTypeAcceptor = iCapabilities::iIICTypeAcceptor;
using iChronoStackTypeAcceptor = iCapabilities::iChronoStackTypeAcceptor;
using iADCTypeAcceptor = iCapabilities::iADCTypeAcceptor;
using iCMOSTypeAcceptor = iCapabilities::iCMOSTypeAcceptor;

// The decoded values; the implementations below fill them in their constructors.
class CapabilitiesBase : public iCapabilities {
public:
    // This is where virtual destruction starts, since the interface's destructor is protected and
    // not virtual. Capabilities deletes a derived object through a pointer to this class, which
    // would be undefined behaviour without the virtual here.
    virtual ~CapabilitiesBase();

    // Dereferences the kind pointer unguarded, as do the four other acceptor queries. Each path
    // through a derived constructor therefore has to set all five pointers.
    void fpga_reg_size(iRegSizeAcceptor& a) const override { reg_size_->visit(a); }
    void i2c(iIICTypeAcceptor& a) const override { i2c_->visit(a); }
    void chrono_stack(iChronoStackTypeAcceptor& a) const override { chrono_stack_->visit(a); }
    int rw_values() const override { return rw_values_; }
    int ch_shifts() const override { return ch_shifts_; }
    int stat_type() const override { return stat_type_; }
    bool new_signs() const override { return new_signs_; }
    bool sd() const override { return sd_; }
    int roi() const override { return roi_; }
    int binning() const override { return binning_; }
    int modulo() const override { return modulo_; }
    int difs() const override { return difs_; }
    int multihit() const override { return multihit_; }
    int sd_type() const override { return sd_type_; }
    bool tdcStream32BitSupport() const override { return tdc_stream32_; }
    bool tdcStream64BitSupport() const override { return tdc_stream64_; }
    bool dldStream32BitSupport() const override { return dld_stream32_; }
    bool dldStream64BitSupport() const override { return dld_stream64_; }
    void cmos_type(iCMOSTypeAcceptor& a) const override { cmos_->visit(a); }
    void adc_type(iADCTypeAcceptor& a) const override { adc_->visit(a); }
    // CapabilitiesStd replaces this version, while CapabilitiesAlt1 declares no override and so
    // answers with this one. A change here reaches the alternative layout directly.
    bool fill_control_sign_table_or_false(std::unique_ptr<dp::ControlSignNames::iName>* table) const override;
    // Neither derived class overrides this, so both layouts share the one implementation, and
    // differences between them can enter only through the stored fields.
    std::unique_ptr<dp::iSignPackerCtor> get_sign_packer_ctor(bool words32) const override;
    uint64_t max_buf_size() const override { return max_buf_size_; }
    bool camera_adc_enabled() const override { return camera_adc_enabled_; }
    bool camera_blob_finder_enabled() const override { return camera_blob_finder_enabled_; }
    bool camera_upscaling_enabled() const override { return camera_upscaling_enabled_; }
    bool camera_convolution_mask() const override { return camera_convolution_mask_; }

protected:
    // Leaves the object incomplete: the kind pointers are null and the values are zero or false.
    // It is protected so that only a derived class, which has to fill them in, can start from this
    // state.
    CapabilitiesBase() = default;

    // Firmware without valid capability words: register 29 and the configuration decide.
    void full_fallback(IConfiguration& config, CFPGA& fpga);
    // The camera bits 16-19 of register 2 (read again, unchecked) and the buffer size.
    void closing_step(CFPGA& fpga);

    // Owned here and pointing to const, so a kind cannot be altered through it after it is chosen.
    // Unlike the numbers below, these pointers have no usable default.
    std::unique_ptr<const iRegSize> reg_size_;
    std::unique_ptr<const iIICType> i2c_;
    std::unique_ptr<const iChronoStackType> chrono_stack_;
    std::unique_ptr<const iCMOSType> cmos_;
    std::unique_ptr<const iADCType> adc_;
    // Zero is the starting value, so a decoding path that does not assign a number reports 0
    // rather than an indeterminate value. The flags below start as false for the same reason.
    int rw_values_ = 0;
    int ch_shifts_ = 0;
    int stat_type_ = 0;
    bool new_signs_ = false;
    bool sd_ = false;
    int roi_ = 0;
    int binning_ = 0;
    int modulo_ = 0;
    int difs_ = 0;
    int multihit_ = 0;
    int sd_type_ = 0;
    uint64_t max_buf_size_ = 0;
    bool tdc_stream32_ = false;
    bool tdc_stream64_ = false;
    bool dld_stream32_ = false;
    bool dld_stream64_ = false;
    bool camera_adc_enabled_ = false;
    bool camera_blob_finder_enabled_ = false;
    bool camera_upscaling_enabled_ = false;
    bool camera_convolution_mask_ = false;
};

// The standard capability layout, with the fallbacks for older firmware.
class CapabilitiesStd final : public CapabilitiesBase {
public:
    // Both references are needed only while constructing: neither this class nor its base has a
    // member to keep them in, so later queries read stored values and do not go back to the board.
    CapabilitiesStd(IConfiguration& config, CFPGA& fpga);
    bool fill_control_sign_table_or_false(std::unique_ptr<dp::ControlSignNames::iName>* table) const override;

private:
    // Registers 0 and 1 arrive as values already read, so the caller has to fetch them first;
    // anything else the decoding needs from the board has to go through fpga.
    void decode(uint32_t reg0, uint32_t reg1, CFPGA& fpga);
};

// The alternative layout, marked by bit 1 of register 0.
class CapabilitiesAlt1 final : public CapabilitiesBase {
public:
    CapabilitiesAlt1(IConfiguration& config, CFPGA& fpga);
};

// What the device core holds: the implementation that the board's registers select.
class Capabilities final : public iCapabilities {
public:
    // Has to leave impl non-null, since the forwarding methods use it unchecked. The choice is
    // final, because the other members that touch impl are const, apart from the destructor.
    Capabilities(IConfiguration& config, CFPGA& fpga);
    ~Capabilities();
    // Deleting the copy operations also suppresses the implicit moves, so the object stays where
    // it was built and references to it or to its implementation stay valid until it is destroyed.
    Capabilities(const Capabilities&) = delete;
    Capabilities& operator=(const Capabilities&) = delete;

    // Forwarding adds one step to the dispatch. With an imx174 sensor, cmos_type goes to impl,
    // then to visit on the stored CMOSTypeSony_imx174, and ends in acceptCMOS_Sony_imx174 on the
    // caller's acceptor.
    void fpga_reg_size(iRegSizeAcceptor& a) const override { impl->fpga_reg_size(a); }
    void i2c(iIICTypeAcceptor& a) const override { impl->i2c(a); }
    void chrono_stack(iChronoStackTypeAcceptor& a) const override { impl->chrono_stack(a); }
    int rw_values() const override { return impl->rw_values(); }
    int ch_shifts() const override { return impl->ch_shifts(); }
    int stat_type() const override { return impl->stat_type(); }
    bool new_signs() const override { return impl->new_signs(); }
    bool sd() const override { return impl->sd(); }
    int roi() const override { return impl->roi(); }
    int binning() const override { return impl->binning(); }
    int modulo() const override { return impl->modulo(); }
    int difs() const override { return impl->difs(); }
    int multihit() const override { return impl->multihit(); }
    int sd_type() const override { return impl->sd_type(); }
    bool tdcStream32BitSupport() const override { return impl->tdcStream32BitSupport(); }
    bool tdcStream64BitSupport() const override { return impl->tdcStream64BitSupport(); }
    bool dldStream32BitSupport() const override { return impl->dldStream32BitSupport(); }
    bool dldStream64BitSupport() const override { return impl->dldStream64BitSupport(); }
    void cmos_type(iCMOSTypeAcceptor& a) const override { impl->cmos_type(a); }
    void adc_type(iADCTypeAcceptor& a) const override { impl->adc_type(a); }
    // The virtual call picks the version by layout: CapabilitiesStd runs its own override,
    // CapabilitiesAlt1 the one from CapabilitiesBase.
    bool fill_control_sign_table_or_false(std::unique_ptr<dp::ControlSignNames::iName>* table) const override
    {
        return impl->fill_control_sign_table_or_false(table);
    }
    std::unique_ptr<dp::iSignPackerCtor> get_sign_packer_ctor(bool words32) const override
    {
        return impl->get_sign_packer_ctor(words32);
    }
    uint64_t max_buf_size() const override { return impl->max_buf_size(); }
    bool camera_adc_enabled() const override { return impl->camera_adc_enabled(); }
    bool camera_blob_finder_enabled() const override { return impl->camera_blob_finder_enabled(); }
    bool camera_upscaling_enabled() const override { return impl->camera_upscaling_enabled(); }
    bool camera_convolution_mask() const override { return impl->camera_convolution_mask(); }

    // The implementation chosen, for diagnostics and tests.
    const CapabilitiesBase& implementation() const { return *impl; }

private:
    // The sole owner of the chosen implementation, held by its base type so that either layout
    // fits. The reference returned by implementation() points into it and ends with this object.
    std::unique_ptr<CapabilitiesBase> impl;
};

}  // namespace Fpga_

// Check bits of a capability word.
namespace XORCRC_with1 {

// Marks a word whose check bits are wrong; never leaves the capabilities code.
struct CRCError {};

// Bits 15:14 must equal the XOR of the seven 2-bit fields of bits 13:0, XOR 2.
bool valid(uint32_t word);
// Throws CRCError when the word is not valid.
void check(uint32_t word);

}  // namespace XORCRC_with1
