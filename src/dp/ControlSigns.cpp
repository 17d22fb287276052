#include "dp/ControlSigns.h"

#include "dp/CameraWords.h"
#include "dp/FollowingWords.h"

namespace dp::ControlSignNames {

#define ZT_CONTROL_SIGN_ACCEPT(cls) \
    void cls::acceptor(iNamesAcceptor& visitor) { visitor.accept_name(*this); }

ZT_CONTROL_SIGN_ACCEPT(EndOfMeasure)
ZT_CONTROL_SIGN_ACCEPT(MasterRst)
ZT_CONTROL_SIGN_ACCEPT(SubDeviceNumberFollow)
ZT_CONTROL_SIGN_ACCEPT(DummyNop)
ZT_CONTROL_SIGN_ACCEPT(SignCounterRisingEdge)
ZT_CONTROL_SIGN_ACCEPT(SignCounterFallingEdge)
ZT_CONTROL_SIGN_ACCEPT(NoAction)
ZT_CONTROL_SIGN_ACCEPT(MillisecondTick)
ZT_CONTROL_SIGN_ACCEPT(StatBegin)
ZT_CONTROL_SIGN_ACCEPT(StartMeasure)
ZT_CONTROL_SIGN_ACCEPT(RamBegin)
ZT_CONTROL_SIGN_ACCEPT(Nop)
ZT_CONTROL_SIGN_ACCEPT(FrameStart)
ZT_CONTROL_SIGN_ACCEPT(FrameEnd)
ZT_CONTROL_SIGN_ACCEPT(LineStart)
ZT_CONTROL_SIGN_ACCEPT(LineEnd)
ZT_CONTROL_SIGN_ACCEPT(flim::PixelBeginWithLSB)
ZT_CONTROL_SIGN_ACCEPT(flim::PixelBeginWithMSB)
ZT_CONTROL_SIGN_ACCEPT(flim::LineEndWithLSB)
ZT_CONTROL_SIGN_ACCEPT(flim::LineEndWithMSB)
ZT_CONTROL_SIGN_ACCEPT(flim::PixelTimerOverflow)

#undef ZT_CONTROL_SIGN_ACCEPT

namespace {

constexpr int kDeviceFlim = 4;
constexpr int kDeviceSrm = 6;

std::unique_ptr<iName> default_end(bool new_signs) {
    if (new_signs) return std::make_unique<Nop>();
    return std::make_unique<EndOfMeasure>();
}

}  // namespace

void fill_standard_table(std::unique_ptr<iName>* s, bool new_signs) {
    s[0] = std::make_unique<EndOfMeasure>();
    s[1] = std::make_unique<MasterRst>();
    s[2] = std::make_unique<SubDeviceNumberFollow>();
    s[3] = std::make_unique<DummyNop>();
    s[4] = std::make_unique<SignCounterRisingEdge>();
    s[5] = std::make_unique<SignCounterFallingEdge>();
    s[6] = std::make_unique<NoAction>();
    s[7] = std::make_unique<NoAction>();
    s[8] = std::make_unique<NoAction>();
    s[9] = std::make_unique<NoAction>();
    s[10] = std::make_unique<MillisecondTick>();
    s[11] = std::make_unique<StatBegin>();
    s[12] = std::make_unique<StartMeasure>();
    s[13] = std::make_unique<RamBegin>();
    s[14] = std::make_unique<Nop>();
    s[15] = default_end(new_signs);
}

// The camera loop's reading of the words (camera_words), so that both pipelines end a camera
// exposure at the same word: 0xFFFFFFFF is empty whatever the new-signs setting says, unlike in
// the other tables (a camera sends it as four saturated pixels).
void fill_camera_table(std::unique_ptr<iName>* s, bool) {
    s[0] = std::make_unique<EndOfMeasure>();
    s[1] = std::make_unique<MasterRst>();
    s[2] = std::make_unique<Nop>();
    s[3] = std::make_unique<DummyNop>();
    s[4] = std::make_unique<SignCounterRisingEdge>();
    s[5] = std::make_unique<SignCounterFallingEdge>();
    s[6] = std::make_unique<FrameStart>();
    s[7] = std::make_unique<FrameEnd>();
    s[8] = std::make_unique<LineStart>();
    s[9] = std::make_unique<LineEnd>();
    s[10] = std::make_unique<MillisecondTick>();
    s[11] = std::make_unique<StatBegin>();
    s[12] = std::make_unique<StartMeasure>();
    s[13] = std::make_unique<Nop>();
    s[14] = std::make_unique<Nop>();
    s[15] = std::make_unique<Nop>();
    // The frame start and the frame end as the camera loop reads them (6 and 8) switch the
    // unpacker to line data with the next whole word as their value.
    static_assert(camera_words::value_follows(6) && camera_words::value_follows(8));
    static_assert(camera_words::ends_exposure(0) && !camera_words::ends_exposure(15));
}

// A FLIM board with several sub-devices sends their numbers as every board does: the number
// word is no photon, and the exposure ends with the last of its sub-devices. Without new signs
// it ends its exposures with 0xFFFFFFFF, as every other board does, so the table takes the same
// default end as the others: the built-in loop ends there too.
// Photon times wrap at the time field as every hit's do: the sign counter's edges and the master
// reset extend and restart them as on a TDC, so that both pipelines give a photon the same time;
// the millisecond marks hand the pipes' buffers over at their intervals as on every device.
// Without new signs 0xFFFFFFF5 is the pixel timer's overflow instead of a falling edge.
void fill_flim_table(std::unique_ptr<iName>* s, bool new_signs) {
    s[0] = std::make_unique<EndOfMeasure>();
    s[1] = std::make_unique<MasterRst>();
    s[2] = std::make_unique<SubDeviceNumberFollow>();
    s[3] = std::make_unique<flim::PixelTimerOverflow>();
    s[4] = std::make_unique<SignCounterRisingEdge>();
    if (new_signs)
        s[5] = std::make_unique<SignCounterFallingEdge>();
    else
        s[5] = std::make_unique<flim::PixelTimerOverflow>();
    s[6] = std::make_unique<flim::LineEndWithMSB>();
    s[7] = std::make_unique<flim::LineEndWithLSB>();
    s[8] = std::make_unique<flim::PixelBeginWithLSB>();
    s[9] = std::make_unique<flim::PixelBeginWithMSB>();
    // The marks with the high part first take two duration words, the others one.
    static_assert(following_words::flim_durations(6) == 2 && following_words::flim_durations(7) == 1 &&
                  following_words::flim_durations(8) == 1 && following_words::flim_durations(9) == 2);
    s[10] = std::make_unique<MillisecondTick>();
    s[11] = std::make_unique<StatBegin>();
    s[12] = std::make_unique<StartMeasure>();
    s[13] = std::make_unique<Nop>();
    s[14] = std::make_unique<Nop>();
    s[15] = default_end(new_signs);
}

void fill_table_for_device(std::unique_ptr<iName>* slots, int device_type, bool new_signs) {
    if (device_type == kDeviceFlim)
        fill_flim_table(slots, new_signs);
    else if (device_type == kDeviceSrm)
        fill_camera_table(slots, new_signs);
    else
        fill_standard_table(slots, new_signs);
}

Table table_for_device(int device_type, bool new_signs) {
    Table t;
    fill_table_for_device(t.data(), device_type, new_signs);
    return t;
}

}  // namespace dp::ControlSignNames
