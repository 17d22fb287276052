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
// The empty last argument adds no override, so a class made this way answers false to
// ends_exposure, begins_ram_block and begins_stat_block, as the interface does.
#define ZT_SIGN_ACCEPTOR(cls, element_stmt, switch_stmt) ZT_SIGN_ACCEPTOR_AS(cls, element_stmt, switch_stmt, )

// The element needs a name because accept_element takes a non-const reference. It lives only for
// that call, so no chain member may keep its address. The text must stay free of commas outside
// parentheses: ZT_SIGN_ACCEPTOR hands it on already expanded, and such a comma would split it into
// two macro arguments.
#define ZT_EMIT(E)                 \
    {                              \
        E element{};               \
        output.accept_element(element); \
    }

// The element runs through the whole chain within the call, so the members have handled the
// exposure end before the unpacker turns idle. The override lets the unpacker recognise this sign
// without passing it on.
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
ZT_SIGN_ACCEPTOR_AS(ControlSignAcceptorRamBegin, ZT_EMIT(ControlSignRamBegin), ,
                    bool begins_ram_block() const override { return true; })
ZT_SIGN_ACCEPTOR(ControlSignAcceptorNop, ZT_EMIT(ControlSignNop), )
ZT_SIGN_ACCEPTOR(ControlSignAcceptorFrameStart, ZT_EMIT(ControlSignFrameStart), control.set_state_line_start())
ZT_SIGN_ACCEPTOR(ControlSignAcceptorFrameEnd, ZT_EMIT(ControlSignFrameEnd), )
ZT_SIGN_ACCEPTOR(ControlSignAcceptorLineStart, ZT_EMIT(ControlSignLineStart), control.set_state_line_start())
ZT_SIGN_ACCEPTOR(ControlSignAcceptorLineEnd, ZT_EMIT(ControlSignLineEnd), control.set_state_line_end())
ZT_SIGN_ACCEPTOR(ControlSignPixelTimerOverflow, , )

// The FLIM pixel and line marks pass nothing on. The duration words that follow them where the
// device measures durations are the unpacker's to take whole (its word grammar), as the pulse
// identifier after 0xFFFFFFF6 is.
ZT_SIGN_ACCEPTOR(ControlSignFlimMark, , )

#undef ZT_EMIT
#undef ZT_SIGN_ACCEPTOR
#undef ZT_SIGN_ACCEPTOR_AS

namespace N = ControlSignNames;

// Turns the visited name into its acceptor.
class M final : public N::iNamesAcceptor {
public:
    // Null until an accept_name runs; a second visit would replace the first result.
    std::unique_ptr<iControlSignAcceptor> acceptor;

    // The overload that runs is fixed by the parameter type, so a name's class alone decides its
    // acceptor; neither the sign index nor the device type is known here.
    void accept_name(N::EndOfMeasure&) override { make<ControlSignAcceptorEndOfMeasure>(); }
    void accept_name(N::MasterRst&) override { make<ControlSignAcceptorMasterRst>(); }
    // The sign itself carries no number. The sink ignores its element and acts on the
    // SubdeviceNumber that arrives separately.
    void accept_name(N::SubDeviceNumberFollow&) override { make<ControlSignAcceptorSubDeviceNumberFollow>(); }
    void accept_name(N::DummyNop&) override { make<ControlSignAcceptorDummyNop>(); }
    void accept_name(N::SignCounterRisingEdge&) override { make<ControlSignAcceptorSignCounterRisingEdge>(); }
    void accept_name(N::SignCounterFallingEdge&) override { make<ControlSignAcceptorSignCounterFallingEdge>(); }
    // Unlike Nop, which sends a ControlSignNop down the chain, this one leaves the chain unaware
    // that a sign came.
    void accept_name(N::NoAction&) override { make<ControlSignAcceptorNoAction>(); }
    void accept_name(N::MillisecondTick&) override { make<ControlSignAcceptorMillisecondTick>(); }
    void accept_name(N::StatBegin&) override { make<ControlSignAcceptorStatBegin>(); }
    void accept_name(N::StartMeasure&) override { make<ControlSignAcceptorStartMeasure>(); }
    // Makes no state switch: the unpacker learns of the block from begins_ram_block instead.
    void accept_name(N::RamBegin&) override { make<ControlSignAcceptorRamBegin>(); }
    void accept_name(N::Nop&) override { make<ControlSignAcceptorNop>(); }
    // Requests the same state as LineStart; only the element differs, so the chain can still tell
    // a frame's start from a line's.
    void accept_name(N::FrameStart&) override { make<ControlSignAcceptorFrameStart>(); }
    void accept_name(N::FrameEnd&) override { make<ControlSignAcceptorFrameEnd>(); }
    void accept_name(N::LineStart&) override { make<ControlSignAcceptorLineStart>(); }
    void accept_name(N::LineEnd&) override { make<ControlSignAcceptorLineEnd>(); }
    // These four names can share a class because it has neither state nor effect; each visit still
    // makes an object of its own.
    void accept_name(N::flim::PixelBeginWithLSB&) override { make<ControlSignFlimMark>(); }
    void accept_name(N::flim::PixelBeginWithMSB&) override { make<ControlSignFlimMark>(); }
    void accept_name(N::flim::LineEndWithLSB&) override { make<ControlSignFlimMark>(); }
    void accept_name(N::flim::LineEndWithMSB&) override { make<ControlSignFlimMark>(); }
    void accept_name(N::flim::PixelTimerOverflow&) override { make<ControlSignPixelTimerOverflow>(); }

private:
    template <class A>
    void make()
    {
        acceptor = std::make_unique<A>();
    }
};

}  // namespace

std::unique_ptr<iControlSignAcceptor> create_sign_acceptor(ControlSignNames::iName& name)
{
    M visitor;
    name.acceptor(visitor);
    // The move must be spelled out: the pointer is a member of a local object, which a return does
    // not move implicitly, and a unique_ptr cannot be copied.
    return std::move(visitor.acceptor);
}

ControlSignAcceptorTable build_control_sign_table(int device_type, bool new_signs, const Fpga_::iCapabilities& caps)
{
    ControlSignNames::Table names;
    // When the capabilities answer true, their names stand and neither device_type nor new_signs
    // has any influence.
    if (!caps.fill_control_sign_table_or_false(names.data()))
        ControlSignNames::fill_table_for_device(names.data(), device_type, new_signs);

    ControlSignAcceptorTable table;
    // Every index is dereferenced, so whichever source filled the names must have left no null
    // entry. Two indexes with the same name get separate acceptors, since each table slot owns its
    // own.
    for (unsigned i = 0; i < kControlSignCount; ++i) table[i] = create_sign_acceptor(*names[i]);
    return table;
}

}  // namespace dp
