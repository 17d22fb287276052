#pragma once
// A stream unpacker wired for tests: the sign table of a device type, a data-sign acceptor
// that hands every data word on as a TDC element whose time is the whole word, and a
// recording chain head. Bytes can be fed the way the decoding thread does, carrying the
// bytes of a cut word over to the next read.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "device/Capabilities.h"
#include "dp/chain/ControlSignAcceptors.h"
#include "dp/chain/FpgaStreamUnpacker.h"
#include "support/element_recorder.h"

namespace dptest {

// Data word w becomes TdcDataElement{0, 0, w, 0}.
template <class T>
class WordAsTime final : public dp::iDataSignAcceptor<T> {
public:
    void accept_data(const T& word, dp::iDataElementAcceptor& output) override
    {
        dp::TdcDataElement e{0, 0, word, 0};
        output.accept_element(e);
    }
};

// Capabilities that leave the sign names to the device type, as every firmware does.
class NoSignCaps final : public Fpga_::CapabilitiesBase {
};

template <class T>
struct UnpackerRig {
    ElementRecorder rec;
    WordAsTime<T> data;
    bool flim_durations;  // read by the unpacker's grammar
    dp::ControlSignAcceptorTable signs;
    dp::Unpacker<T> unpacker;

    explicit UnpackerRig(int device_type = 0, bool new_signs = false, bool flim_durations_measured = false)
        : flim_durations(flim_durations_measured),
          signs(dp::build_control_sign_table(device_type, new_signs, NoSignCaps{})),
          unpacker(rec, signs, data, dp::ChainGrammar{device_type, &flim_durations})
    {
    }

    void words(const std::vector<unsigned long long>& ws)
    {
        std::vector<unsigned char> b;
        for (auto w : ws)
            for (std::size_t k = 0; k < sizeof(T); ++k) b.push_back(static_cast<unsigned char>(w >> (8 * k)));
        EXPECT_EQ(unpacker.unpack_and_process(b.data(), b.size()), b.size());
    }

    // Reads of the given sizes (the last repeats) through a carry buffer, as the decoding
    // thread reads the reader pipe; answers the bytes left over at the end.
    std::size_t bytes_in_reads(const std::vector<unsigned char>& bytes, const std::vector<std::size_t>& sizes)
    {
        std::vector<unsigned char> buf;
        std::size_t pos = 0, k = 0;
        while (pos < bytes.size()) {
            const std::size_t n = std::min(sizes[std::min(k++, sizes.size() - 1)], bytes.size() - pos);
            buf.insert(buf.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                       bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
            pos += n;
            const std::size_t used = unpacker.unpack_and_process(buf.data(), buf.size());
            EXPECT_EQ(used, buf.size() / sizeof(T) * sizeof(T));
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
        }
        return buf.size();
    }
};

}  // namespace dptest
