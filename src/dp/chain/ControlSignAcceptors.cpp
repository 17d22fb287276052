// The 21 control-sign acceptors and the sign tables made of them.
#include "dp/chain/ControlSignAcceptors.h"

#include "device/Capabilities.h"
#include "device/Params.h"

namespace dp {

namespace {

// An acceptor that passes one element of type E, if any, then calls Switch, if any.
#define ZT_SIGN_ACCEPTOR_AS(cls, element_stmt, switch_stmt, role_stmt)                   \
    class cls final : public iControlSignAcceptor {                                    \
    public:                                                                              \
        void accept_sign([[maybe_unused]] iDataElementAcceptor& output,                 \
                         [[maybe_unused]] iUnpackerControl& control) override           \
        {                                                                                \
            element_stmt;                                                                \
            switch_stmt;                                                                 \
        }                                                                                \
        role_stmt                                                                        \
    };
#define ZT_SIGN_ACCEPTOR(cls, element_stmt, switch_stmt) ZT_SIGN_ACCEPTOR_AS(cls, element_stmt, switch_stmt, )

#define ZT_EMIT(E)                 \
    {                              \
        E element{};               \
        output.accept_element(element); \
    }

ZT_SIGN_ACCEPTOR_AS(ControlSignAcceptorEndOfMeasure, ZT_EMIT(ControlSignExposureEnd), control.set_state_idle(),
                    bool ends_exposure() const override { return true; })
ZT_SIGN_ACCEPTOR(ControlSignAcceptorMasterRst, ZT_EMIT(ControlSignMasterRst), )
ZT_SIGN_ACCEPTOR(ControlSignAcceptorSubDeviceNumberFollow, ZT_EMIT(ControlSignSubdeviceNumFollow),
                 control.set_state_subdevice())
ZT_SIGN_ACCEPTOR(ControlSignAcceptorDummyNop, ZT_EMIT(ControlSignDummyNop), )
ZT_SIGN_ACCEPTOR(ControlSignAcceptorSignCounterRisingEdge, ZT_EMIT(ControlSignCounterRisingEdge), )
ZT_SIGN_ACCEPTOR(ControlSignAcceptorSignCounterFallingEdge, ZT_EMIT(ControlSignCounterFallingEdge), )
ZT_SIGN_ACCEPTOR(ControlSignAcceptorNoAction, , )
ZT_SIGN_ACCEPTOR(ControlSignAcceptorMillisecondTick, ZT_EMIT(ControlSignMillisecondTick), )
ZT_SIGN_ACCEPTOR_AS(ControlSignAcceptorStatBegin, ZT_EMIT(ControlSignStatBegin), control.set_state_stat(),
                    bool begins_stat_block() const override { return true; })
ZT_SIGN_ACCEPTOR(ControlSignAcceptorStartMeasure, ZT_EMIT(ControlSignExposureBegin), control.set_state_data())
ZT_SIGN_ACCEPTOR_AS(ControlSignAcceptorRamBegin, ZT_EMIT(ControlSignRamBegin), control.set_state_ram(),
                    bool begins_ram_block() const override { return true; })
ZT_SIGN_ACCEPTOR(ControlSignAcceptorNop, ZT_EMIT(ControlSignNop), )
ZT_SIGN_ACCEPTOR(ControlSignAcceptorFrameStart, ZT_EMIT(ControlSignFrameStart), control.set_state_line_start())
ZT_SIGN_ACCEPTOR(ControlSignAcceptorFrameEnd, ZT_EMIT(ControlSignFrameEnd), )
ZT_SIGN_ACCEPTOR(ControlSignAcceptorLineStart, ZT_EMIT(ControlSignLineStart), control.set_state_line_start())
ZT_SIGN_ACCEPTOR(ControlSignAcceptorLineEnd, ZT_EMIT(ControlSignLineEnd), control.set_state_line_end())
ZT_SIGN_ACCEPTOR(ControlSignPixelTimerOverflow, , )

#undef ZT_EMIT
#undef ZT_SIGN_ACCEPTOR
#undef ZT_SIGN_ACCEPTOR_AS

// The FLIM pixel and line marks pass nothing on. Where durations are measured they make the
// unpacker skip the duration words that follow them; elsewhere no word follows a mark, and
// skipping one would drop a photon.
template <void (iUnpackerControl::*Wait)()>
class ControlSignFlimMark final : public iControlSignAcceptor {
public:
    explicit ControlSignFlimMark(const bool& durations) : durations_(durations) {}
    void accept_sign(iDataElementAcceptor&, iUnpackerControl& control) override
    {
        if (durations_) (control.*Wait)();
    }

private:
    const bool& durations_;
};

using ControlSignPixelBeginWithLSB = ControlSignFlimMark<&iUnpackerControl::setState_waitForPixelBeginWithLSB>;
using ControlSignPixelBeginWithMSB = ControlSignFlimMark<&iUnpackerControl::setState_waitForPixelBeginWithMSB>;
using ControlSignLineEndWithLSB = ControlSignFlimMark<&iUnpackerControl::setState_waitForLineEndWithLSB>;
using ControlSignLineEndWithMSB = ControlSignFlimMark<&iUnpackerControl::setState_waitForLineEndWithMSB>;

// 0xFFFFFFF6 keeps the meaning its table gives it; when an identifier follows, the unpacker then
// steps over it, so that no identifier word is read as a hit or a sign. A FLIM mark that takes
// duration words has none.
class ControlSignPulseIdFollow final : public iControlSignAcceptor {
public:
    ControlSignPulseIdFollow(std::unique_ptr<iControlSignAcceptor> sign, const PulseIdentifiers& ids,
                             const bool& flim_durations)
        : sign_(std::move(sign)), ids_(ids), flim_durations_(flim_durations)
    {
    }
    void accept_sign(iDataElementAcceptor& output, iUnpackerControl& control) override
    {
        sign_->accept_sign(output, control);
        if (read_published(flim_durations_)) return;
        if (read_published(ids_.to_stream) || read_published(ids_.latency) >= 0) control.skip_pulse_identifier();
    }
    bool ends_exposure() const override { return sign_->ends_exposure(); }
    bool begins_ram_block() const override { return sign_->begins_ram_block(); }
    bool begins_stat_block() const override { return sign_->begins_stat_block(); }

private:
    std::unique_ptr<iControlSignAcceptor> sign_;
    PulseIdentifiers ids_;
    const bool& flim_durations_;
};

namespace N = ControlSignNames;

// Turns the visited name into its acceptor.
class M final : public N::iNamesAcceptor {
public:
    explicit M(const bool& flim_durations) : flim_durations_(flim_durations) {}

    std::unique_ptr<iControlSignAcceptor> acceptor;

    void accept_name(N::EndOfMeasure&) override { make<ControlSignAcceptorEndOfMeasure>(); }
    void accept_name(N::MasterRst&) override { make<ControlSignAcceptorMasterRst>(); }
    void accept_name(N::SubDeviceNumberFollow&) override { make<ControlSignAcceptorSubDeviceNumberFollow>(); }
    void accept_name(N::DummyNop&) override { make<ControlSignAcceptorDummyNop>(); }
    void accept_name(N::SignCounterRisingEdge&) override { make<ControlSignAcceptorSignCounterRisingEdge>(); }
    void accept_name(N::SignCounterFallingEdge&) override { make<ControlSignAcceptorSignCounterFallingEdge>(); }
    void accept_name(N::NoAction&) override { make<ControlSignAcceptorNoAction>(); }
    void accept_name(N::MillisecondTick&) override { make<ControlSignAcceptorMillisecondTick>(); }
    void accept_name(N::StatBegin&) override { make<ControlSignAcceptorStatBegin>(); }
    void accept_name(N::StartMeasure&) override { make<ControlSignAcceptorStartMeasure>(); }
    void accept_name(N::RamBegin&) override { make<ControlSignAcceptorRamBegin>(); }
    void accept_name(N::Nop&) override { make<ControlSignAcceptorNop>(); }
    void accept_name(N::FrameStart&) override { make<ControlSignAcceptorFrameStart>(); }
    void accept_name(N::FrameEnd&) override { make<ControlSignAcceptorFrameEnd>(); }
    void accept_name(N::LineStart&) override { make<ControlSignAcceptorLineStart>(); }
    void accept_name(N::LineEnd&) override { make<ControlSignAcceptorLineEnd>(); }
    void accept_name(N::flim::PixelBeginWithLSB&) override { make_mark<ControlSignPixelBeginWithLSB>(); }
    void accept_name(N::flim::PixelBeginWithMSB&) override { make_mark<ControlSignPixelBeginWithMSB>(); }
    void accept_name(N::flim::LineEndWithLSB&) override { make_mark<ControlSignLineEndWithLSB>(); }
    void accept_name(N::flim::LineEndWithMSB&) override { make_mark<ControlSignLineEndWithMSB>(); }
    void accept_name(N::flim::PixelTimerOverflow&) override { make<ControlSignPixelTimerOverflow>(); }

private:
    template <class A>
    void make()
    {
        acceptor = std::make_unique<A>();
    }
    template <class A>
    void make_mark()
    {
        acceptor = std::make_unique<A>(flim_durations_);
    }

    const bool& flim_durations_;
};

}  // namespace

std::unique_ptr<iControlSignAcceptor> create_sign_acceptor(ControlSignNames::iName& name, const bool& flim_durations)
{
    M visitor(flim_durations);
    name.acceptor(visitor);
    return std::move(visitor.acceptor);
}

ControlSignAcceptorTable build_control_sign_table(int device_type, bool new_signs, const Fpga_::iCapabilities& caps,
                                                  const bool& flim_durations, const PulseIdentifiers& pulse_ids)
{
    ControlSignNames::Table names;
    if (!caps.fill_control_sign_table_or_false(names.data()))
        ControlSignNames::fill_table_for_device(names.data(), device_type, new_signs);

    ControlSignAcceptorTable table;
    for (unsigned i = 0; i < kControlSignCount; ++i) table[i] = create_sign_acceptor(*names[i], flim_durations);
    if (device_type != DEVTYPE_SRM) {
        const bool& durations = device_type == DEVTYPE_FLIM ? flim_durations : kNoFlimDurations;
        table[SignF6] = std::make_unique<ControlSignPulseIdFollow>(std::move(table[SignF6]), pulse_ids, durations);
    }
    return table;
}

}  // namespace dp
