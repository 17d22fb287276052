/*
 * Separates the choice of stream words from their use: code that needs packers holds a
 * dp::iSignPackerCtor and asks it for one kind at a time, without knowing the word width.
 * SignPackerCtor<T> implements that interface, and get_sign_packer_ctor returns the instance for
 * the wanted width. Width and sign set are both fixed when the factory is made, so a change of
 * either needs a new factory.
 */
#pragma once
// Factories of the stream's control-sign packers, one per stream word width. The words
// follow the firmware's sign set: only the exposure-end word differs with the newer set.

#include <memory>

#include "dp/Packers.h"

namespace dp {

// Abstract factory without state of its own. Each create call gives the caller sole ownership of a
// new packer; the calls are const and independent of one another, so they can come in any order
// and be repeated.
class iSignPackerCtor {
public:
    // Needed because get_sign_packer_ctor returns the factory as a pointer to this base, and it is
    // deleted through that pointer.
    virtual ~iSignPackerCtor() = default;
    virtual std::unique_ptr<iControlSignPacker> create_expo_begin() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_expo_finish() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_stat_begin() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_ram_begin() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_millis() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_master_rst() const = 0;
    // The word is 0x...F5 whatever the sign set. The FLIM name table reads that index as a falling
    // edge only with new signs, and as the pixel timer's overflow without them.
    virtual std::unique_ptr<iControlSignPacker> create_sign_counter_falling() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_sign_counter_rising() const = 0;
    // This sign, 0x...F2, announces that the next word is a sub-device number; the packer from
    // create_subdev_num is for that number word, so the two belong together in this order.
    virtual std::unique_ptr<iControlSignPacker> create_subdev_num_follow() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_subdev_num() const = 0;
    // The element packers are built with a mask of 0, unlike the begin signs, whose words are
    // complete in themselves.
    virtual std::unique_ptr<iControlSignPacker> create_stat_element() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_ram_element() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_dld_pixel() const = 0;
    // The mask is 0xFFFFFF00 at both widths, so in a 64-bit stream it lacks the high ones that
    // is_control_sign tests for.
    virtual std::unique_ptr<iControlSignPacker> create_flim_value_pusher() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_flimPixelBeginWithMSB() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_flimPixelBeginWithLSB() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_flimLineEndWithMSB() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_flimLineEndWithLSB() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_flimPixelTimerOverflow() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_flimFrameSign() const = 0;
    virtual std::unique_ptr<iControlSignPacker> create_flimEmptyPixel16() const = 0;
};

}  // namespace dp

namespace Fpga_ {

// T is unsigned int for a 32-bit stream, unsigned long long for a 64-bit stream.
template <class T>
class SignPackerCtor final : public dp::iSignPackerCtor {
public:
    // Explicit, so that a bare bool is not silently converted to a factory.
    explicit SignPackerCtor(bool new_signs) : new_signs(new_signs) {}

    std::unique_ptr<dp::iControlSignPacker> create_expo_begin() const override;
    std::unique_ptr<dp::iControlSignPacker> create_expo_finish() const override;
    std::unique_ptr<dp::iControlSignPacker> create_stat_begin() const override;
    std::unique_ptr<dp::iControlSignPacker> create_ram_begin() const override;
    std::unique_ptr<dp::iControlSignPacker> create_millis() const override;
    std::unique_ptr<dp::iControlSignPacker> create_master_rst() const override;
    std::unique_ptr<dp::iControlSignPacker> create_sign_counter_falling() const override;
    std::unique_ptr<dp::iControlSignPacker> create_sign_counter_rising() const override;
    std::unique_ptr<dp::iControlSignPacker> create_subdev_num_follow() const override;
    std::unique_ptr<dp::iControlSignPacker> create_subdev_num() const override;
    std::unique_ptr<dp::iControlSignPacker> create_stat_element() const override;
    std::unique_ptr<dp::iControlSignPacker> create_ram_element() const override;
    std::unique_ptr<dp::iControlSignPacker> create_dld_pixel() const override;
    std::unique_ptr<dp::iControlSignPacker> create_flim_value_pusher() const override;
    std::unique_ptr<dp::iControlSignPacker> create_flimPixelBeginWithMSB() const override;
    std::unique_ptr<dp::iControlSignPacker> create_flimPixelBeginWithLSB() const override;
    std::unique_ptr<dp::iControlSignPacker> create_flimLineEndWithMSB() const override;
    std::unique_ptr<dp::iControlSignPacker> create_flimLineEndWithLSB() const override;
    std::unique_ptr<dp::iControlSignPacker> create_flimPixelTimerOverflow() const override;
    std::unique_ptr<dp::iControlSignPacker> create_flimFrameSign() const override;
    std::unique_ptr<dp::iControlSignPacker> create_flimEmptyPixel16() const override;

private:
    // Read only by create_expo_finish; no method changes it after construction.
    bool new_signs;
};

// Stops including files from instantiating the members implicitly; the matching definitions are in
// SignPacker.cpp, and the two lists of types have to agree.
extern template class SignPackerCtor<unsigned int>;
extern template class SignPackerCtor<unsigned long long>;

// The factory for 32-bit stream words when `words32`, else for 64-bit words.
std::unique_ptr<dp::iSignPackerCtor> get_sign_packer_ctor(bool words32, bool new_signs);

}  // namespace Fpga_
