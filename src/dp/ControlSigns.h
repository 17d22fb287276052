#pragma once
// Control-sign words of the FPGA word stream and the names of the signs.
//
// A control sign is a stream word whose bits are all ones except the lowest four. The
// configurable pipeline tests the word in its full width; the built-in loops look at the
// low 32 bits only (see is_control_sign32).

#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace dp {

// Sign index (the low four bits) of every control sign.
enum ControlSignIndex : unsigned {
    SignEndOfMeasure = 0,        // 0x..F0: end of the exposure
    SignMasterRst = 1,           // 0x..F1: master reset
    SignSubDeviceFollow = 2,     // 0x..F2: the next word is a sub-device number
    SignDummy = 3,               // 0x..F3: dummy / acquisition check; FLIM: pixel timer overflow
    SignCounterRising = 4,       // 0x..F4
    SignCounterFalling = 5,      // 0x..F5
    SignF6 = 6,                  // camera frame start / FLIM line end (MSB) / pulse id follows
    SignF7 = 7,
    SignF8 = 8,
    SignF9 = 9,
    SignMillisecond = 10,        // 0x..FA
    SignStatBegin = 11,          // 0x..FB: 64 statistics words follow
    SignExposureBegin = 12,      // 0x..FC
    SignRamBegin = 13,           // 0x..FD: 2048 RAM words follow (FLIM: frame sign)
    SignEmpty = 14,              // 0x..FE: filler
    SignEndOrEmpty = 15,         // 0x..FF: end without new signs, filler with them
};

inline constexpr unsigned kControlSignCount = 16;

// The word of sign index i in a stream of words of type W (32 or 64 bits).
template <class W>
constexpr W control_sign_word(unsigned index) {
    static_assert(std::is_same_v<W, std::uint32_t> || std::is_same_v<W, std::uint64_t>);
    return static_cast<W>(~W(0xF)) | static_cast<W>(index & 0xF);
}

// Full-width test: the complement of the word in its own width is at most 15.
template <class W>
constexpr bool is_control_sign(W word) {
    static_assert(std::is_unsigned_v<W>);
    return static_cast<W>(~word) <= W(15);
}

// The built-in loops' test: the low 32 bits have the form of a sign.
constexpr bool is_control_sign32(std::uint64_t word) {
    return is_control_sign(static_cast<std::uint32_t>(word));
}

// Sign index, 0 to 15 (meaningful only for a control sign).
template <class W>
constexpr unsigned sign_index(W word) {
    return static_cast<unsigned>(word & 0xF);
}

// Signed value of a sign: the word read as a signed integer of its width, index - 16.
template <class W>
constexpr int sign_value(W word) {
    return static_cast<int>(sign_index(word)) - 16;
}

// The 32-bit word that ends an exposure for the built-in loops: 0xFFFFFFF0 with new
// signs, 0xFFFFFFFF without (0xFFFFFFF0 also ends it then).
constexpr std::uint32_t exposure_end_sign(bool new_signs) {
    return new_signs ? 0xFFFFFFF0u : 0xFFFFFFFFu;
}

namespace ControlSignNames {

class iNamesAcceptor;

class iName {
public:
    virtual ~iName() = default;
    virtual void acceptor(iNamesAcceptor& visitor) = 0;
};

#define ZT_CONTROL_SIGN_NAME(cls)                                   \
    class cls final : public iName {                                \
    public:                                                         \
        void acceptor(iNamesAcceptor& visitor) override;            \
    };

ZT_CONTROL_SIGN_NAME(EndOfMeasure)
ZT_CONTROL_SIGN_NAME(MasterRst)
ZT_CONTROL_SIGN_NAME(SubDeviceNumberFollow)
ZT_CONTROL_SIGN_NAME(DummyNop)
ZT_CONTROL_SIGN_NAME(SignCounterRisingEdge)
ZT_CONTROL_SIGN_NAME(SignCounterFallingEdge)
ZT_CONTROL_SIGN_NAME(NoAction)
ZT_CONTROL_SIGN_NAME(MillisecondTick)
ZT_CONTROL_SIGN_NAME(StatBegin)
ZT_CONTROL_SIGN_NAME(StartMeasure)
ZT_CONTROL_SIGN_NAME(RamBegin)
ZT_CONTROL_SIGN_NAME(Nop)
ZT_CONTROL_SIGN_NAME(FrameStart)
ZT_CONTROL_SIGN_NAME(FrameEnd)
ZT_CONTROL_SIGN_NAME(LineStart)
ZT_CONTROL_SIGN_NAME(LineEnd)

namespace flim {
ZT_CONTROL_SIGN_NAME(PixelBeginWithLSB)
ZT_CONTROL_SIGN_NAME(PixelBeginWithMSB)
ZT_CONTROL_SIGN_NAME(LineEndWithLSB)
ZT_CONTROL_SIGN_NAME(LineEndWithMSB)
ZT_CONTROL_SIGN_NAME(PixelTimerOverflow)
}  // namespace flim

#undef ZT_CONTROL_SIGN_NAME

// Visitor over the sign names; one overload per name class, in this order.
class iNamesAcceptor {
public:
    virtual ~iNamesAcceptor() = default;
    virtual void accept_name(EndOfMeasure&) = 0;
    virtual void accept_name(MasterRst&) = 0;
    virtual void accept_name(SubDeviceNumberFollow&) = 0;
    virtual void accept_name(DummyNop&) = 0;
    virtual void accept_name(SignCounterRisingEdge&) = 0;
    virtual void accept_name(SignCounterFallingEdge&) = 0;
    virtual void accept_name(NoAction&) = 0;
    virtual void accept_name(MillisecondTick&) = 0;
    virtual void accept_name(StatBegin&) = 0;
    virtual void accept_name(StartMeasure&) = 0;
    virtual void accept_name(RamBegin&) = 0;
    virtual void accept_name(Nop&) = 0;
    virtual void accept_name(FrameStart&) = 0;
    virtual void accept_name(FrameEnd&) = 0;
    virtual void accept_name(LineStart&) = 0;
    virtual void accept_name(LineEnd&) = 0;
    virtual void accept_name(flim::PixelBeginWithLSB&) = 0;
    virtual void accept_name(flim::PixelBeginWithMSB&) = 0;
    virtual void accept_name(flim::LineEndWithLSB&) = 0;
    virtual void accept_name(flim::LineEndWithMSB&) = 0;
    virtual void accept_name(flim::PixelTimerOverflow&) = 0;
};

// Sixteen owning name slots, indexed by sign index.
using Table = std::array<std::unique_ptr<iName>, kControlSignCount>;

// The three name tables. Index 15 of every table is EndOfMeasure without new signs and Nop
// with them.
void fill_standard_table(std::unique_ptr<iName>* slots, bool new_signs);
void fill_camera_table(std::unique_ptr<iName>* slots, bool new_signs);
void fill_flim_table(std::unique_ptr<iName>* slots, bool new_signs);

// The table of a device type: FLIM (4) the FLIM table, SRM (6) the camera table, every
// other type the standard table.
void fill_table_for_device(std::unique_ptr<iName>* slots, int device_type, bool new_signs);
Table table_for_device(int device_type, bool new_signs);

}  // namespace ControlSignNames
}  // namespace dp
