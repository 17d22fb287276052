#pragma once
// Helpers of the event-stream tests: output formats written as layout text, the TdcParams that
// carry them, random events, and reading a byte pipe back as words.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "device/DLD.h"
#include "streams/Pipe.h"
#include "udps/iProcessorDataOutput.h"

namespace streamtest {

using TdcEvent = iProcessorDataOutput::TdcEvent;
using DldEvent = iProcessorDataOutput::DldEvent;

// The (offset, length) byte pair of a field named as in the layout texts of the format tests.
inline uint8_t* field_bytes(zt_tdc_format& f, const std::string& name)
{
    if (name == "chan") return &f.channel_offset;
    if (name == "time") return &f.time_data_offset;
    if (name == "tag") return &f.time_tag_offset;
    if (name == "start") return &f.start_counter_offset;
    if (name == "dif1") return &f.dif1_offset;
    if (name == "dif2") return &f.dif2_offset;
    if (name == "sum") return &f.sum_offset;
    if (name == "sign") return &f.sign_counter_offset;
    ADD_FAILURE() << "no field " << name;
    static uint8_t scratch[2];
    return scratch;
}

// "64: chan 61/3, dif1 0/12" -> a format with those fields and the given flow flags.
inline zt_tdc_format parse_layout(const std::string& text, uint8_t flow_flags = 0)
{
    zt_tdc_format f{};
    std::istringstream is(text);
    unsigned total = 0;
    char colon = 0;
    is >> total >> colon;
    f.total_bits_length = static_cast<uint8_t>(total);
    std::string name, place;
    while (is >> name >> place) {
        if (place.back() == ',')
            place.pop_back();
        const size_t slash = place.find('/');
        uint8_t* b = field_bytes(f, name);
        b[0] = static_cast<uint8_t>(std::stoul(place.substr(0, slash)));
        b[1] = static_cast<uint8_t>(std::stoul(place.substr(slash + 1)));
    }
    f.flow_flags = flow_flags;
    return f;
}

// TdcParams holding `f` as its output format, with the mask block the device core computes.
inline TdcParams params_for(const zt_tdc_format& f)
{
    TdcParams p;
    p.output_format = f;
    CDLD::SetFormatMasks(p);
    return p;
}

inline TdcParams params_for(const std::string& layout, uint8_t flow_flags = 0)
{
    return params_for(parse_layout(layout, flow_flags));
}

// Events whose every field is random over its whole type, so that masking shows.
class EventSource {
public:
    explicit EventSource(uint64_t seed = 12345) : rng_(seed) {}
    TdcEvent tdc()
    {
        TdcEvent e{};
        e.subdevice = static_cast<uint32_t>(rng_());
        e.channel = static_cast<uint32_t>(rng_());
        e.start_counter = rng_();
        e.time_tag = rng_();
        e.time = rng_();
        e.master_rst_counter = rng_();
        return e;
    }
    DldEvent dld()
    {
        DldEvent e{};
        e.subdevice = static_cast<uint32_t>(rng_());
        e.channel = static_cast<uint32_t>(rng_());
        e.start_counter = rng_();
        e.time_tag = rng_();
        e.x = static_cast<int32_t>(rng_());
        e.y = static_cast<int32_t>(rng_());
        e.time = rng_();
        e.master_rst_counter = static_cast<uint32_t>(rng_());
        e.adc = static_cast<int32_t>(rng_());
        e.flag_bit = 1;
        return e;
    }

private:
    std::mt19937_64 rng_;
};

// Everything the pipe holds now, as words of T (a tail shorter than a word fails the test).
template <class T>
std::vector<T> drain_words(IBytesProducer& pipe)
{
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> buf(1 << 16);
    while (pipe.get_load() != 0) {
        const int64_t n = pipe.read(buf.data(), buf.size(), 0);
        if (n <= 0) {
            ADD_FAILURE() << "read answered " << n;
            break;
        }
        bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(bytes.size() % sizeof(T), 0u) << "a partial word in the stream";
    std::vector<T> words(bytes.size() / sizeof(T));
    if (!words.empty())
        std::memcpy(words.data(), bytes.data(), words.size() * sizeof(T));
    return words;
}

// A statistics record whose word k is base + k.
inline statistics_t stats_seq(uint32_t base)
{
    statistics_t s{};
    for (uint32_t k = 0; k < 256; ++k)
        s.counters[k] = base + k;
    return s;
}

// A control word as it appears in a stream of T: the negative value, sign-extended.
template <class T>
constexpr T control(int64_t v)
{
    return static_cast<T>(v);
}

}  // namespace streamtest
