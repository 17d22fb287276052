/*
 * Builds the packers for one stream width, each a fresh object made from a fixed word. Two helpers
 * do the work: sign turns a small negative number into a control-sign word, and ored passes on a
 * mask for words that carry a value. A number n from -16 to -1 gives the sign of index n + 16,
 * which the name tables in ControlSigns.cpp look up, so the numbers here and the slots there have
 * to change together.
 */
#include "device/SignPacker.h"

namespace Fpga_ {

namespace {

// A sign word is a small negative number in two's complement of the stream width, so
// in a 64-bit stream its upper half is all ones too.
template <class T>
std::unique_ptr<dp::iControlSignPacker> sign(int negative)
{
    // For example, -4 becomes 0xFFFFFFFC for a 32-bit T and 0xFFFFFFFFFFFFFFFC for a 64-bit one;
    // the low four bits are 12 in both, the slot of StartMeasure.
    return std::make_unique<dp::ControlSignPacker<T>>(static_cast<T>(static_cast<long long>(negative)));
}

template <class T>
std::unique_ptr<dp::iControlSignPacker> ored(unsigned int mask)
{
    // Masks are zero-extended: the value pusher's upper half stays clear in 64 bits.
    return std::make_unique<dp::ValuePackerWithOred<T>>(static_cast<T>(mask));
}

}  // namespace

template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_expo_begin() const { return sign<T>(-4); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_expo_finish() const
{
    // -16 is 0x...F0 (index 0) and -1 is 0x...FF (index 15), the same choice exposure_end_sign
    // makes for the reading side. With new signs the tables hold Nop at index 15, so sending -1
    // there would leave the exposure open.
    return sign<T>(new_signs ? -16 : -1);
}
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_stat_begin() const { return sign<T>(-5); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_ram_begin() const { return sign<T>(-3); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_millis() const { return sign<T>(-6); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_master_rst() const { return sign<T>(-15); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_sign_counter_falling() const { return sign<T>(-11); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_sign_counter_rising() const { return sign<T>(-12); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_subdev_num_follow() const { return sign<T>(-14); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_subdev_num() const { return ored<T>(0); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_stat_element() const { return ored<T>(0); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_ram_element() const { return ored<T>(0); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_dld_pixel() const { return ored<T>(0); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_flim_value_pusher() const { return ored<T>(0xFFFFFF00u); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_flimPixelBeginWithMSB() const { return sign<T>(-7); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_flimPixelBeginWithLSB() const { return sign<T>(-8); }
// The line ends run opposite to the pixel begins: here MSB is the lower index (-10 is 6, -9 is 7),
// while for pixel begins it is the higher (-7 is 9, -8 is 8).
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_flimLineEndWithMSB() const { return sign<T>(-10); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_flimLineEndWithLSB() const { return sign<T>(-9); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_flimPixelTimerOverflow() const { return sign<T>(-13); }
// The frame sign shares the RAM-begin word, the empty pixel the pixel-begin LSB word.
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_flimFrameSign() const { return sign<T>(-3); }
template <class T>
std::unique_ptr<dp::iControlSignPacker> SignPackerCtor<T>::create_flimEmptyPixel16() const { return sign<T>(-8); }

// The member definitions are visible only in this file, so these two instantiations supply them to
// the rest of the program. They have to stay below the definitions, and another T would need its
// own line here.
template class SignPackerCtor<unsigned int>;
template class SignPackerCtor<unsigned long long>;

std::unique_ptr<dp::iSignPackerCtor> get_sign_packer_ctor(bool words32, bool new_signs)
{
    if (words32)
        return std::make_unique<SignPackerCtor<unsigned int>>(new_signs);
    return std::make_unique<SignPackerCtor<unsigned long long>>(new_signs);
}

}  // namespace Fpga_
