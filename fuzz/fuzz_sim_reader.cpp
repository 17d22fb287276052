// Fuzz target: a simulation data file replayed by the simulated FPGA. The words it delivers
// must be the C library's "%08x" conversions of the file, replayed from the start after the
// first conversion that fails (64-bit files: two conversions per word, the low half first);
// after a close anywhere, the next start goes on with the word after it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/Exception.h"
#include "device/GPX_Dummy.h"
#include "input_file.h"

namespace {

// Every conversion of the file up to the first one that fails.
std::vector<std::uint32_t> conversions(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint32_t> out;
    std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (!f) return out;
    unsigned v;
    while (std::fscanf(f, "%08x", &v) == 1) out.push_back(v);
    std::fclose(f);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::InputFile file;
    const std::string& path = file.write(data, size);
    CGPX_Dummy gpx(0, "fuzz");
    std::unique_ptr<CGPX_Dummy::FpgaDummy> fpga;
    try {
        fpga = std::make_unique<CGPX_Dummy::FpgaDummy>(gpx, path);
    } catch (const Exception&) {
        return 0;  // no token, or a first token of neither 8 nor 16 characters
    }
    const bool wide = fpga->GetRegister(29u) == 0x5Au;
    // So many exposures that no end sign stops the reads.
    fpga->SetRegister(23u, 0xFFFFFFFFu);
    fpga->resetIterations();

    std::vector<std::uint32_t> got;
    for (long length : {512L, 13L, 3L, 512L}) {
        std::vector<unsigned char> buf(static_cast<std::size_t>(length));
        const long n = fpga->ReadFromPipe(buf.data(), length);
        if (n < 0 || n > length || n % 4 != 0) std::abort();
        for (long k = 0; k < n; k += 4) {
            std::uint32_t w;
            std::memcpy(&w, buf.data() + k, 4);
            got.push_back(w);
        }
    }

    const std::vector<std::uint32_t> p = conversions(data, size);
    // The slot the replay delivers k slots after the file's start.
    const auto slot = [&](std::size_t k) {
        if (!wide) return p[k % p.size()];
        // Conversions 2j and 2j + 1 are the high and low half of word j.
        const std::size_t pair = k / 2;
        const std::uint32_t hi = p[(2 * pair) % p.size()], lo = p[(2 * pair + 1) % p.size()];
        return k % 2 == 0 ? lo : hi;
    };
    std::vector<std::uint32_t> want;
    if (!p.empty())
        for (std::size_t k = 0; want.size() < got.size(); ++k) want.push_back(slot(k));
    if (got != want) std::abort();
    if (p.empty()) return 0;

    // The decoding closes after some slots (whole words in a 64-bit file), past the file's end
    // too; the next start resumes right after them.
    std::size_t close = (size * 31 + (size ? data[size - 1] : 0)) % (3 * p.size() + 7);
    if (wide) close &= ~std::size_t{1};
    fpga->measurement_closed(4 * close);
    fpga->resetIterations();
    std::vector<unsigned char> buf(64);
    const long n = fpga->ReadFromPipe(buf.data(), 64);
    for (long k = 0; k < n; k += 4) {
        std::uint32_t w;
        std::memcpy(&w, buf.data() + k, 4);
        if (w != slot(close + static_cast<std::size_t>(k) / 4)) std::abort();
    }
    return 0;
}
