#pragma once
// Data words of the configurable pipeline: a chain of field extractors cuts each data word
// into its fields and ends in one element for the processing chain, a TDC element for raw
// time words or a DLD element for the sum-and-difference words that the hardware formed.
//
// Masks and offsets are fixed when the chain is built; a field whose offset lies at or past
// the word width reads as 0, so no stream word can reach an oversized shift.
// Thread: built and run on the decoding thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "dp/chain/DataElementAcceptor.h"
#include "ztTDC.h"

namespace Fpga_ {
class iCapabilities;
}

namespace dp {

// The most elements handed on as one run: they stay in the first level cache while every
// member of the chain works through them.
inline constexpr std::size_t kDataRun = 128;

// Word i of stream bytes as the stream holds them (machine byte order, any alignment).
template <class T>
T stream_word(const unsigned char* words, std::size_t i)
{
    T w;
    std::memcpy(&w, words + i * sizeof(T), sizeof(T));
    return w;
}

template <class T>
class iDataSignAcceptor {
public:
    virtual ~iDataSignAcceptor() = default;
    virtual void accept_data(const T& word, iDataElementAcceptor& output) = 0;
    // n consecutive data words, with no sign between them, as the stream holds them (machine
    // byte order, any alignment); by default word by word.
    virtual void accept_data_run(const unsigned char* words, std::size_t n, iDataElementAcceptor& output)
    {
        for (std::size_t i = 0; i < n; ++i) accept_data(stream_word<T>(words, i), output);
    }
};

namespace fe {

// Scratch record of one word; every field is 0 at the start of a word.
struct Data {
    std::uint32_t dif1;
    std::uint32_t dif2;
    std::uint64_t time;
    std::uint32_t channel;
    std::uint32_t tag;
    std::uint64_t start_counter;

    struct StartCounter {
        static void set(Data& d, std::uint64_t v) { d.start_counter = v; }
    };
    struct Tag {
        static void set(Data& d, std::uint64_t v) { d.tag = static_cast<std::uint32_t>(v); }
    };
};

// (word >> offset) & mask in the width of T.
template <class T>
struct FieldCut {
    static_assert(std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long long>);
    static constexpr unsigned kBits = sizeof(T) * 8;

    unsigned offset = 0;
    T mask = 0;

    FieldCut() = default;
    FieldCut(unsigned off, T m) : offset(off < kBits ? off : 0), mask(off < kBits ? m : 0) {}
    T operator()(T word) const { return (word >> offset) & mask; }
};

// The mask of a field of `length` bits: none for 0, every bit of T from the word's width on.
template <class T>
constexpr T field_mask(unsigned length)
{
    return length >= sizeof(T) * 8 ? ~T(0) : static_cast<T>((T(1) << length) - 1);
}

template <class T>
class iExtractor {
public:
    virtual ~iExtractor() = default;
    virtual void extract(T word, Data& data, iDataElementAcceptor& output) = 0;
};

// Start counter or tag (Field = Data::StartCounter or Data::Tag), then the successor.
template <class T, class Field>
class ValueExtractor final : public iExtractor<T> {
public:
    ValueExtractor(FieldCut<T> cut, std::unique_ptr<iExtractor<T>> next) : cut_(cut), next_(std::move(next)) {}
    void extract(T word, Data& data, iDataElementAcceptor& output) override
    {
        Field::set(data, cut_(word));
        next_->extract(word, data, output);
    }

private:
    FieldCut<T> cut_;
    std::unique_ptr<iExtractor<T>> next_;
};

template <class T>
class TimeChannelExtractor final : public iExtractor<T> {
public:
    TimeChannelExtractor(FieldCut<T> time, FieldCut<T> channel, std::unique_ptr<iExtractor<T>> next)
        : time_(time), channel_(channel), next_(std::move(next))
    {
    }
    void extract(T word, Data& data, iDataElementAcceptor& output) override
    {
        data.time = time_(word);
        data.channel = static_cast<std::uint32_t>(channel_(word));
        next_->extract(word, data, output);
    }

private:
    FieldCut<T> time_;
    FieldCut<T> channel_;
    std::unique_ptr<iExtractor<T>> next_;
};

// Primary sum-and-difference words: dif1, dif2 and the sum side by side.
template <class T>
class SdPrimaExtractor final : public iExtractor<T> {
public:
    SdPrimaExtractor(FieldCut<T> dif1, FieldCut<T> dif2, FieldCut<T> sum, std::unique_ptr<iExtractor<T>> next)
        : dif1_(dif1), dif2_(dif2), sum_(sum), next_(std::move(next))
    {
    }
    void extract(T word, Data& data, iDataElementAcceptor& output) override
    {
        data.dif1 = static_cast<std::uint32_t>(dif1_(word));
        data.dif2 = static_cast<std::uint32_t>(dif2_(word));
        data.time = sum_(word);
        next_->extract(word, data, output);
    }

private:
    FieldCut<T> dif1_, dif2_, sum_;
    std::unique_ptr<iExtractor<T>> next_;
};

// Secondary form (32-bit words only): a word without the flag bit carries the high part of
// the sum for every following flagged word, until the next word without the flag.
template <class T>
class SdSecundaExtractor final : public iExtractor<T> {
    static_assert(std::is_same_v<T, unsigned int>, "the secondary sd form exists in 32-bit words only");

public:
    SdSecundaExtractor(FieldCut<T> dif1, FieldCut<T> dif2, FieldCut<T> low, unsigned high_shift, T flag_mask,
                       std::unique_ptr<iExtractor<T>> next)
        : dif1_(dif1), dif2_(dif2), low_(low), high_shift_(high_shift % 32), flag_mask_(flag_mask), next_(std::move(next))
    {
    }
    void extract(T word, Data& data, iDataElementAcceptor& output) override
    {
        if ((word & flag_mask_) == 0) {
            high_ = static_cast<std::uint32_t>(word << high_shift_);
            return;
        }
        data.dif1 = dif1_(word);
        data.dif2 = dif2_(word);
        data.time = std::uint64_t{low_(word)} + std::uint64_t{high_};
        next_->extract(word, data, output);
    }

private:
    FieldCut<T> dif1_, dif2_, low_;
    unsigned high_shift_;
    T flag_mask_;
    std::uint32_t high_ = 0;  // never reset: it holds across exposures
    std::unique_ptr<iExtractor<T>> next_;
};

template <class T>
class EndRd final : public iExtractor<T> {
public:
    void extract(T, Data& d, iDataElementAcceptor& output) override
    {
        TdcDataElement e{d.start_counter, d.channel, d.time, d.tag};
        output.accept_element(e);
    }
};

template <class T>
class EndSd final : public iExtractor<T> {
public:
    void extract(T, Data& d, iDataElementAcceptor& output) override
    {
        DldDataElement e{d.start_counter, 0, d.time, static_cast<std::int32_t>(d.dif1),
                         static_cast<std::int32_t>(d.dif2), d.tag};
        output.accept_element(e);
    }
};

// The common data words cut in one step, with no extractor chain: a raw time word, or a
// primary sum-and-difference word, each with its start counter and tag. A field the layout
// lacks has mask 0 and reads as 0, as in a chain without its extractor; the element is the
// one the chain's end link makes.
template <class T>
struct RdCut {
    using Element = TdcDataElement;
    FieldCut<T> time, channel, start_counter, tag;
    Element operator()(T word) const
    {
        return {start_counter(word), static_cast<std::uint32_t>(channel(word)), time(word),
                static_cast<std::uint32_t>(tag(word))};
    }
};

template <class T>
struct SdPrimaCut {
    using Element = DldDataElement;
    FieldCut<T> dif1, dif2, sum, start_counter, tag;
    Element operator()(T word) const
    {
        return {start_counter(word), 0, sum(word), static_cast<std::int32_t>(static_cast<std::uint32_t>(dif1(word))),
                static_cast<std::int32_t>(static_cast<std::uint32_t>(dif2(word))), static_cast<std::uint32_t>(tag(word))};
    }
};

}  // namespace fe

// A data-sign acceptor whose whole work is one cut (fe::RdCut or fe::SdPrimaCut): one call
// per word instead of one per extractor, and one per run of words.
template <class T, class Cut>
class FusedDataSignAcceptor final : public iDataSignAcceptor<T> {
public:
    explicit FusedDataSignAcceptor(Cut cut) : cut_(cut) {}
    void accept_data(const T& word, iDataElementAcceptor& output) override
    {
        typename Cut::Element e = cut_(word);
        output.accept_element(e);
    }
    void accept_data_run(const unsigned char* words, std::size_t n, iDataElementAcceptor& output) override
    {
        typename Cut::Element run[kDataRun];
        while (n != 0) {
            const std::size_t m = n < kDataRun ? n : kDataRun;
            for (std::size_t i = 0; i < m; ++i) run[i] = cut_(stream_word<T>(words, i));
            output.accept_elements(run, m);
            words += m * sizeof(T);
            n -= m;
        }
    }

private:
    Cut cut_;
};

template <class T>
class DataSignAcceptor final : public iDataSignAcceptor<T> {
public:
    class ParamSd;
    class ParamRd;

    class iParamAcceptor {
    public:
        virtual ~iParamAcceptor() = default;
        virtual void accept(ParamSd&) = 0;
        virtual void accept(ParamRd&) = 0;
    };
    // Describes the core of the chain: raw time words or sum-and-difference words.
    class iParam {
    public:
        virtual ~iParam() = default;
        virtual void accept(iParamAcceptor& a) = 0;
    };
    class ParamRd final : public iParam {
    public:
        ParamRd(fe::FieldCut<T> time, fe::FieldCut<T> channel) : time(time), channel(channel) {}
        void accept(iParamAcceptor& a) override { a.accept(*this); }
        fe::FieldCut<T> time;
        fe::FieldCut<T> channel;
    };
    class ParamSd final : public iParam {
    public:
        ParamSd(int sd_format, bool primary, bool secondary)
            : sd_format(sd_format), primary(primary), secondary(secondary)
        {
        }
        void accept(iParamAcceptor& a) override { a.accept(*this); }
        int sd_format;
        bool primary;
        bool secondary;
    };

    explicit DataSignAcceptor(std::unique_ptr<fe::iExtractor<T>> first) : first_(std::move(first)) {}

    void accept_data(const T& word, iDataElementAcceptor& output) override
    {
        fe::Data data{};
        first_->extract(word, data, output);
    }

    // The core of the chain for a description: extractor, then its end link. Throws
    // error::NotImplemented for an sd format outside 0 to 3 and for the secondary form on
    // 64-bit words.
    static std::unique_ptr<fe::iExtractor<T>> sd_rd_ctor(iParam& description);

private:
    std::unique_ptr<fe::iExtractor<T>> first_;
};

// The data-sign acceptor of a stream-word layout: raw time words when the layout has a time
// field, otherwise sum-and-difference words in the firmware's sd form (capabilities'
// sd_type) and the detector's sd format; start-counter and tag extractors in front when the
// layout has those fields. Throws dp::InitError for a FLIM device without a time field and
// for an unknown sd type, error::NotImplemented as sd_rd_ctor.
template <class T>
std::unique_ptr<iDataSignAcceptor<T>> build_data_sign_acceptor(const zt_tdc_format& layout, int device_type,
                                                              int sd_format, const Fpga_::iCapabilities& caps);

extern template class DataSignAcceptor<unsigned int>;
extern template class DataSignAcceptor<unsigned long long>;
extern template std::unique_ptr<iDataSignAcceptor<unsigned int>> build_data_sign_acceptor<unsigned int>(
    const zt_tdc_format&, int, int, const Fpga_::iCapabilities&);
extern template std::unique_ptr<iDataSignAcceptor<unsigned long long>> build_data_sign_acceptor<unsigned long long>(
    const zt_tdc_format&, int, int, const Fpga_::iCapabilities&);

}  // namespace dp
