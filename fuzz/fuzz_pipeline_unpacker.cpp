// Fuzz target: the configurable pipeline's front end. The stream unpacker runs over the sign
// table of a device type and the data-sign acceptor of a word layout, both chosen by the
// input's first bytes, into the chain sink and the pipe registry; the rest of the input is the
// byte stream, fed in reads of a fuzzed size with the bytes of a cut word carried over, as the
// decoding thread feeds it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "api/Exception.h"
#include "device/Capabilities.h"
#include "device/ControlRunningIdle.h"
#include "device/Params.h"
#include "dp/chain/ChainSink.h"
#include "dp/chain/ControlSignAcceptors.h"
#include "dp/chain/DataSignAcceptor.h"
#include "dp/chain/FpgaStreamUnpacker.h"
#include "input_bytes.h"
#include "udps/BufferPipe.h"

namespace {

class Caps final : public Fpga_::CapabilitiesBase {
public:
    explicit Caps(int sd_type) { sd_type_ = sd_type; }
};

struct NoEom final : dp::EOMAcceptor {
    void eom(const dp::EomReport&) override {}
};

const int kTypes[] = {DEVTYPE_TDC,   DEVTYPE_1DDLD, DEVTYPE_2DDLD, DEVTYPE_4QDLD,
                      DEVTYPE_8SDLD, DEVTYPE_FLIM,  DEVTYPE_DCA,   DEVTYPE_2DDLDHR};

template <class T>
void run(fuzz::InputBytes& in, const zt_tdc_format& layout, int type, bool new_signs, int sd_format, int sd_type,
         std::size_t chunk) {
    Caps caps(sd_type);
    std::unique_ptr<dp::iDataSignAcceptor<T>> data;
    try {
        data = dp::build_data_sign_acceptor<T>(layout, type, sd_format, caps);
    } catch (...) {
        return;  // a layout the pipeline refuses to build
    }
    dp::ControlSignAcceptorTable signs = dp::build_control_sign_table(type, new_signs, caps);

    BufferPipeList registry;
    zt_pipe_tdc_histo_params_t histo{};
    histo.bitsize = BS32;
    histo.channel = 0xFFFFFFFFu;
    histo.size = 64;
    registry.Add(TDC_HISTO, &histo);
    NoEom eom;
    dp::DataElementAcceptor sink(registry, eom);
    dp::Unpacker<T> unpacker(sink, signs, *data);

    std::vector<unsigned char> carry;
    const std::uint8_t* p = in.data();
    std::size_t left = in.size();
    while (left > 0) {
        const std::size_t n = std::min(chunk, left);
        carry.insert(carry.end(), p, p + n);
        p += n;
        left -= n;
        const std::size_t used = unpacker.unpack_and_process(carry.data(), carry.size());
        // Whole words are consumed, never more than given.
        if (used != carry.size() / sizeof(T) * sizeof(T)) std::abort();
        carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(used));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputBytes in(data, size);
    const auto choice = in.take<std::uint8_t>();
    const int type = kTypes[choice % 8];
    const bool new_signs = (choice >> 3) & 1;
    const bool wide = (choice >> 4) & 1;
    const int sd_format = in.take<std::int8_t>() % 6;
    const int sd_type = in.take<std::uint8_t>() % 3;
    zt_tdc_format f{};
    f.total_bits_length = wide ? 64 : 32;
    auto field = [&in](std::uint8_t& off, std::uint8_t& len) {
        off = in.take<std::uint8_t>() % 72;
        len = in.take<std::uint8_t>() % 72;
    };
    field(f.time_data_offset, f.time_data_length);
    field(f.channel_offset, f.channel_length);
    field(f.time_tag_offset, f.time_tag_length);
    field(f.start_counter_offset, f.start_counter_length);
    const auto chunk = static_cast<std::size_t>(in.take<std::uint16_t>() % 4096) + 1;
    if (wide)
        run<unsigned long long>(in, f, type, new_signs, sd_format, sd_type, chunk);
    else
        run<unsigned int>(in, f, type, new_signs, sd_format, sd_type, chunk);
    return 0;
}
