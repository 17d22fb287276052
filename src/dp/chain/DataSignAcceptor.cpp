// Building the field-extractor chains of data words from the stream-word layout.
#include "dp/chain/DataSignAcceptor.h"

#include "api/Exception.h"
#include "api/Log.h"
#include "device/Capabilities.h"
#include "device/Params.h"
#include "dp/DLD_dp_entry.h"

namespace dp {

namespace {

// Field layout of a sum-and-difference word by sd format 0 to 3.
struct SdLayout {
    unsigned dif1_off, dif1_len;
    unsigned dif2_off, dif2_len;
    unsigned sum_off;
};
constexpr SdLayout kSd[4] = {
    {0, 9, 9, 9, 18},
    {0, 10, 10, 10, 20},
    {0, 11, 11, 11, 22},
    {0, 12, 12, 12, 24},
};
// The 32-bit sum masks of the primary form. Format 1's is wider than its 12 bits; the word
// ends at bit 31, so only those 12 bits are ever set.
constexpr unsigned kPrimarySumMask32[4] = {0x3FFFu, 0xFFFFu, 0x3FFu, 0xFFu};

constexpr unsigned kSecundaFlag = 0x80000000u;

// dif1, dif2 and sum of a primary word of a known sd format.
template <class T>
struct PrimaryFields {
    fe::FieldCut<T> dif1, dif2, sum;
    explicit PrimaryFields(int sd_format)
    {
        const SdLayout& l = kSd[sd_format];
        T sum_mask;
        if constexpr (sizeof(T) == 4)
            sum_mask = kPrimarySumMask32[sd_format];
        else
            sum_mask = fe::field_mask<T>(64 - l.sum_off);
        dif1 = fe::FieldCut<T>(l.dif1_off, fe::field_mask<T>(l.dif1_len));
        dif2 = fe::FieldCut<T>(l.dif2_off, fe::field_mask<T>(l.dif2_len));
        sum = fe::FieldCut<T>(l.sum_off, sum_mask);
    }
};

template <class T>
class CoreBuilder final : public DataSignAcceptor<T>::iParamAcceptor {
public:
    std::unique_ptr<fe::iExtractor<T>> first;

    void accept(typename DataSignAcceptor<T>::ParamRd& p) override
    {
        auto end = std::make_unique<fe::EndRd<T>>();
        first = std::make_unique<fe::TimeChannelExtractor<T>>(p.time, p.channel, std::move(end));
    }

    void accept(typename DataSignAcceptor<T>::ParamSd& p) override
    {
        constexpr bool words32 = sizeof(T) == 4;
        const bool known = p.sd_format >= 0 && p.sd_format <= 3;
        if (p.primary) {
            if (!known) {
                if constexpr (words32)
                    throw error::NotImplemented("src/dp/FpgaStreamUnpacker[46]: sd format is not supported");
                else
                    throw error::NotImplemented("src/dp/FpgaStreamUnpacker[89]: sd format is not supported");
            }
            const PrimaryFields<T> c(p.sd_format);
            auto end = std::make_unique<fe::EndSd<T>>();
            first = std::make_unique<fe::SdPrimaExtractor<T>>(c.dif1, c.dif2, c.sum, std::move(end));
        } else if (p.secondary) {
            if constexpr (!words32) {
                throw error::NotImplemented("src/dp/FpgaStreamUnpacker[144]: No device supports sd secunda in 64 bit mode");
            } else {
                if (!known) throw error::NotImplemented("src/dp/FpgaStreamUnpacker[136]: sd format is not supported");
                const SdLayout& l = kSd[p.sd_format];
                // The low part of the sum ends below the flag bit; the high part continues it.
                const unsigned low_len = 31 - l.sum_off;
                auto end = std::make_unique<fe::EndSd<T>>();
                first = std::make_unique<fe::SdSecundaExtractor<T>>(
                    fe::FieldCut<T>(l.dif1_off, fe::field_mask<T>(l.dif1_len)),
                    fe::FieldCut<T>(l.dif2_off, fe::field_mask<T>(l.dif2_len)),
                    fe::FieldCut<T>(l.sum_off, fe::field_mask<T>(low_len)), low_len, kSecundaFlag, std::move(end));
            }
        } else {
            throw error::NotImplemented("src/dp/FpgaStreamUnpacker[325]: unknown data format");
        }
    }
};

// The one-step acceptor of raw time words and of primary sum-and-difference words of a known
// sd format; none for the other descriptions, which keep their extractor chain.
template <class T>
class FusedBuilder final : public DataSignAcceptor<T>::iParamAcceptor {
public:
    std::unique_ptr<iDataSignAcceptor<T>> acceptor;

    explicit FusedBuilder(const zt_tdc_format& f)
        : sc_(cut(f.start_counter_offset, f.start_counter_length)), tag_(cut(f.time_tag_offset, f.time_tag_length))
    {
    }
    void accept(typename DataSignAcceptor<T>::ParamRd& p) override
    {
        acceptor = std::make_unique<FusedDataSignAcceptor<T, fe::RdCut<T>>>(fe::RdCut<T>{p.time, p.channel, sc_, tag_});
    }
    void accept(typename DataSignAcceptor<T>::ParamSd& p) override
    {
        if (!p.primary || p.sd_format < 0 || p.sd_format > 3) return;
        const PrimaryFields<T> c(p.sd_format);
        acceptor =
            std::make_unique<FusedDataSignAcceptor<T, fe::SdPrimaCut<T>>>(fe::SdPrimaCut<T>{c.dif1, c.dif2, c.sum, sc_, tag_});
    }

private:
    // A field of length 0 is none: its extractor is left out of the chain.
    static fe::FieldCut<T> cut(unsigned offset, unsigned length)
    {
        return length != 0 ? fe::FieldCut<T>(offset, fe::field_mask<T>(length)) : fe::FieldCut<T>();
    }
    fe::FieldCut<T> sc_, tag_;
};

}  // namespace

template <class T>
std::unique_ptr<fe::iExtractor<T>> DataSignAcceptor<T>::sd_rd_ctor(iParam& description)
{
    CoreBuilder<T> b;
    description.accept(b);
    return std::move(b.first);
}

template <class T>
std::unique_ptr<iDataSignAcceptor<T>> build_data_sign_acceptor(const zt_tdc_format& f, int device_type,
                                                              int sd_format, const Fpga_::iCapabilities& caps)
{
    using Acceptor = DataSignAcceptor<T>;
    std::unique_ptr<typename Acceptor::iParam> description;
    if (f.time_data_length != 0) {
        description = std::make_unique<typename Acceptor::ParamRd>(
            fe::FieldCut<T>(f.time_data_offset, fe::field_mask<T>(f.time_data_length)),
            fe::FieldCut<T>(f.channel_offset, fe::field_mask<T>(f.channel_length)));
    } else if (device_type == DEVTYPE_FLIM) {
        log<Log1::Info>("flim is unimplemented, failure\n");
        throw InitError();
    } else {
        const int sd_type = caps.sd_type();
        if (sd_type != 0 && sd_type != 1) {
            log<Log1::Info>("unsupported sd type, failure\n");
            throw InitError();
        }
        description = std::make_unique<typename Acceptor::ParamSd>(sd_format, sd_type == 0, sd_type == 1);
    }

    std::unique_ptr<fe::iExtractor<T>> first = Acceptor::sd_rd_ctor(*description);
    // The chain above also checked the sd format. The common words skip it: they are cut in
    // one step with the same fields.
    FusedBuilder<T> fused(f);
    description->accept(fused);
    if (fused.acceptor) return std::move(fused.acceptor);
    if (f.time_tag_length != 0)
        first = std::make_unique<fe::ValueExtractor<T, fe::Data::Tag>>(
            fe::FieldCut<T>(f.time_tag_offset, fe::field_mask<T>(f.time_tag_length)), std::move(first));
    if (f.start_counter_length != 0)
        first = std::make_unique<fe::ValueExtractor<T, fe::Data::StartCounter>>(
            fe::FieldCut<T>(f.start_counter_offset, fe::field_mask<T>(f.start_counter_length)), std::move(first));
    return std::make_unique<Acceptor>(std::move(first));
}

template class DataSignAcceptor<unsigned int>;
template class DataSignAcceptor<unsigned long long>;
template std::unique_ptr<iDataSignAcceptor<unsigned int>> build_data_sign_acceptor<unsigned int>(
    const zt_tdc_format&, int, int, const Fpga_::iCapabilities&);
template std::unique_ptr<iDataSignAcceptor<unsigned long long>> build_data_sign_acceptor<unsigned long long>(
    const zt_tdc_format&, int, int, const Fpga_::iCapabilities&);

}  // namespace dp
