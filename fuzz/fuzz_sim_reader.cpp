// Fuzz target: a simulation data file replayed by the simulated FPGA. The words it delivers
// must be the C library's "%08x" conversions of the file, replayed from the start after the
// first conversion that fails (64-bit files: two conversions per word, the low half first).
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
    std::vector<std::uint32_t> want;
    if (!p.empty()) {
        for (std::size_t k = 0; want.size() < got.size(); ++k) {
            if (wide) {
                // Conversions 2j and 2j + 1 are the high and low half of word j.
                const std::size_t pair = k / 2;
                const std::uint32_t hi = p[(2 * pair) % p.size()], lo = p[(2 * pair + 1) % p.size()];
                want.push_back(k % 2 == 0 ? lo : hi);
            } else {
                want.push_back(p[k % p.size()]);
            }
        }
    }
    if (got != want) std::abort();
    return 0;
}
