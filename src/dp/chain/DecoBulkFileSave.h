#pragma once
// The bulk-file saver of the processing chain: writes every element it sees back as the
// stream word(s) it came from, one hex word per line, so that the file replays through the
// simulation; then hands the element on unchanged. The chain builder's bulk-file parameter
// says whether a chain gets one. Thread: decoding thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "device/SignPacker.h"
#include "dp/chain/DataElementAcceptor.h"
#include "dp/chain/DataElementPacker.h"
#include "ztTDC.h"

namespace dp::bulk_file {

class NoBulkFile;
class BulkFileParam;

class iParamAcceptor {
public:
    virtual ~iParamAcceptor() = default;
    virtual void accept(NoBulkFile&) = 0;
    virtual void accept(BulkFileParam&) = 0;
};

class iParam {
public:
    virtual ~iParam() = default;
    virtual void accept(iParamAcceptor& a) = 0;
};

class NoBulkFile final : public iParam {
public:
    void accept(iParamAcceptor& a) override { a.accept(*this); }
};

class BulkFileParam final : public iParam {
public:
    BulkFileParam(std::string name, const zt_tdc_format& format, std::shared_ptr<iSignPackerCtor> ctor)
        : file_name(std::move(name)), input_format(format), sign_packer_ctor(std::move(ctor))
    {
    }
    void accept(iParamAcceptor& a) override { a.accept(*this); }

    std::string file_name;
    const zt_tdc_format& input_format;
    std::shared_ptr<iSignPackerCtor> sign_packer_ctor;
    // The firmware sends sum-and-difference words in the secondary form (32-bit words only).
    bool sd_secondary = false;
};

}  // namespace dp::bulk_file

namespace dp2 {

template <class Base>
class DataElementAcceptorDecoBulkFileSave final : public Base {
public:
    struct InitParam {
        std::unique_ptr<dp::iDataElementAcceptor> next;
        std::string file_name;
        const zt_tdc_format* input_format = nullptr;
        std::shared_ptr<dp::iSignPackerCtor> sign_packer_ctor;
        bool sd_secondary = false;
    };

    explicit DataElementAcceptorDecoBulkFileSave(InitParam p)
        : Base(std::move(p.next)),
          output_(std::make_unique<dp::PackedOutputToFile>(p.file_name.c_str())),
          tdc_packer_(dp::iTdcDataElementPacker::create(*p.input_format)),
          dld_packer_(dp::iDldDataElementPacker::create(*p.input_format)),
          words64_(p.input_format->total_bits_length == 64),
          sd_low_bits_(p.sd_secondary && !words64_ && p.input_format->sum_length > 1 &&
                               p.input_format->sum_offset + p.input_format->sum_length == 32
                           ? p.input_format->sum_length - 1u
                           : 0u)
    {
        const dp::iSignPackerCtor& c = *p.sign_packer_ctor;
        signs_ = {c.create_expo_begin(),
                  c.create_stat_begin(),
                  c.create_expo_finish(),
                  c.create_ram_begin(),
                  c.create_millis(),
                  c.create_master_rst(),
                  c.create_sign_counter_falling(),
                  c.create_sign_counter_rising(),
                  c.create_subdev_num_follow(),
                  c.create_subdev_num(),
                  c.create_stat_element(),
                  c.create_ram_element(),
                  c.create_dld_pixel(),
                  c.create_flim_value_pusher(),
                  c.create_flimPixelBeginWithMSB(),
                  c.create_flimPixelBeginWithLSB(),
                  c.create_flimLineEndWithMSB(),
                  c.create_flimLineEndWithLSB(),
                  c.create_flimPixelTimerOverflow(),
                  c.create_flimFrameSign(),
                  c.create_flimEmptyPixel16()};
    }
    ~DataElementAcceptorDecoBulkFileSave() override { flush_ram(); }

    using Base::accept_element;
#define ZT_BULK_SIGN(Element, Packer)                 \
    void accept_element(dp::Element& e) override      \
    {                                                 \
        write(Packer, 0);                             \
        Base::accept_element(e);                      \
    }
    ZT_BULK_SIGN(ControlSignExposureBegin, kExpoBegin)
    ZT_BULK_SIGN(ControlSignStatBegin, kStatBegin)
    ZT_BULK_SIGN(ControlSignExposureEnd, kExpoFinish)
    ZT_BULK_SIGN(ControlSignRamBegin, kRamBegin)
    ZT_BULK_SIGN(ControlSignMillisecondTick, kMillis)
    ZT_BULK_SIGN(ControlSignMasterRst, kMasterRst)
    ZT_BULK_SIGN(ControlSignCounterFallingEdge, kCounterFalling)
    ZT_BULK_SIGN(ControlSignCounterRisingEdge, kCounterRising)
    ZT_BULK_SIGN(flim::PixelTimerOverflow, kPixelTimerOverflow)
    ZT_BULK_SIGN(flim::FrameSign, kFrameSign)
    ZT_BULK_SIGN(flim::EmptyPixel16, kEmptyPixel16)
#undef ZT_BULK_SIGN

#define ZT_BULK_FLIM_MARK(Element, Packer)            \
    void accept_element(dp::Element& e) override      \
    {                                                 \
        write(Packer, 0);                             \
        write(kFlimValue, e.value);                   \
        Base::accept_element(e);                      \
    }
    ZT_BULK_FLIM_MARK(flim::PixelBeginWithMSB, kPixelBeginMSB)
    ZT_BULK_FLIM_MARK(flim::PixelBeginWithLSB, kPixelBeginLSB)
    ZT_BULK_FLIM_MARK(flim::LineEndWithMSB, kLineEndMSB)
    ZT_BULK_FLIM_MARK(flim::LineEndWithLSB, kLineEndLSB)
#undef ZT_BULK_FLIM_MARK

    // A 64-bit stream carries the sub-device sign as the board sends it, the number in the
    // sign word's high half, so the file replays as the board's stream does.
    void accept_element(dp::ControlSignSubdeviceNumFollow& e) override
    {
        if (!words64_) write(kSubdevFollow, 0);
        Base::accept_element(e);
    }
    void accept_element(dp::SubdeviceNumber& e) override
    {
        if (words64_) {
            flush_ram();
            output_->out_u64((static_cast<unsigned long long>(e.number) << 32) | 0xFFFFFFF2ull);
        } else {
            write(kSubdevNum, e.number);
        }
        Base::accept_element(e);
    }
    void accept_element(dp::StatDataElement& e) override
    {
        write(kStatElement, e.value);
        Base::accept_element(e);
    }
    void accept_element(dp::DldPixelElement& e) override
    {
        write(kDldPixel, e.count);
        Base::accept_element(e);
    }
    void accept_element(dp::TdcDataElement& e) override
    {
        flush_ram();
        tdc_packer_->pack(e, *output_);
        Base::accept_element(e);
    }
    void accept_element(dp::DldDataElement& e) override
    {
        flush_ram();
        if (sd_low_bits_)
            pack_secondary(e);
        else
            dld_packer_->pack(e, *output_);
        Base::accept_element(e);
    }
    // A 64-bit stream carries two RAM values per word (low half first), so two elements
    // make one word again; one line per element would replay as a block twice as long.
    void accept_element(dp::RamDataElement& e) override
    {
        if (!words64_) {
            signs_[kRamElement]->pack(*output_, e.word);
        } else if (!ram_low_pending_) {
            ram_low_ = e.word;
            ram_low_pending_ = true;
        } else {
            ram_low_pending_ = false;
            output_->out_u64((static_cast<unsigned long long>(e.word) << 32) | ram_low_);
        }
        Base::accept_element(e);
    }

    std::string get_description() override { return "[bulk save] -> " + Base::next().get_description(); }

private:
    enum : std::size_t {
        kExpoBegin,
        kStatBegin,
        kExpoFinish,
        kRamBegin,
        kMillis,
        kMasterRst,
        kCounterFalling,
        kCounterRising,
        kSubdevFollow,
        kSubdevNum,
        kStatElement,
        kRamElement,
        kDldPixel,
        kFlimValue,
        kPixelBeginMSB,
        kPixelBeginLSB,
        kLineEndMSB,
        kLineEndLSB,
        kPixelTimerOverflow,
        kFrameSign,
        kEmptyPixel16,
        kSignPackers
    };

    void write(std::size_t packer, unsigned value)
    {
        flush_ram();
        signs_[packer]->pack(*output_, value);
    }
    // Secondary sd form: the sum's high part travels in a word of its own (bit 31 clear) that
    // stands for every flagged word after it; the flagged word holds the low part below bit 31.
    // Without the high-part word a replay would add 0, and a sum whose bit 31 came out clear
    // would be read as a high-part word and lost.
    void pack_secondary(const dp::DldDataElement& e)
    {
        const std::uint64_t low_mask = (std::uint64_t{1} << sd_low_bits_) - 1;
        const std::uint64_t high = e.time & ~low_mask;
        if (!high_written_ || high != high_) {
            output_->out_u32(static_cast<unsigned int>(high >> sd_low_bits_) & 0x7FFFFFFFu);
            high_ = high;
            high_written_ = true;
        }
        dp::DldDataElement flagged = e;
        flagged.time = (e.time & low_mask) | (std::uint64_t{1} << sd_low_bits_);
        dld_packer_->pack(flagged, *output_);
    }

    // A RAM block cut short leaves a lone low half; it is written, high half 0, before
    // anything that follows it.
    void flush_ram()
    {
        if (!ram_low_pending_) return;
        ram_low_pending_ = false;
        output_->out_u64(ram_low_);
    }

    std::unique_ptr<dp::PackedOutputToFile> output_;
    std::unique_ptr<dp::iTdcDataElementPacker> tdc_packer_;
    std::unique_ptr<dp::iDldDataElementPacker> dld_packer_;
    std::array<std::unique_ptr<dp::iControlSignPacker>, kSignPackers> signs_;
    bool words64_;
    unsigned sd_low_bits_;           // bits of the sum's low part in the secondary form; 0: primary
    std::uint64_t high_ = 0;         // the high part the file's words stand for now
    bool high_written_ = false;      // the file starts without one: the replay's is unknown
    bool ram_low_pending_ = false;
    std::uint32_t ram_low_ = 0;
};

}  // namespace dp2
