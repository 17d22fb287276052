#pragma once
// The blob finder of a camera: turns the 24-bit code of a blob found by the firmware into a
// fine position offset, a z value and an error, through the built-in algorithm or the `blob`
// function of an algorithm library loaded by name.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/EndingMutex.h"

class IConfiguration;

namespace cam {

struct blob_properties {
    double fine_offset;
    double z;
    double error;
};

// The signature of `blob` in an algorithm library: four 6-bit values, the highest first.
using blob_algorithm = blob_properties (*)(int a, int b, int c, int d);

// The built-in algorithm: {0.0, 1.0, 0.5} for every input.
blob_properties default_algo(int a, int b, int c, int d);

// Thread-safe. The decoding thread reads (fine_offset_f, the table reads, the shift) without
// a lock while the application changes the algorithm or the unbinning: the algorithm record
// (with the library that holds its code) and the tables are swapped whole and freed only once
// no reader is inside; writers are serialised by a mutex.
// The built-in algorithm keeps no tables and answers its constants; tables of 2^24 entries
// (285,212,672 bytes) exist only once setUnbinning ran with a library algorithm.
class CBlob {
public:
    static constexpr std::size_t kIndexCount = std::size_t{1} << 24;

    // Reads CMOS:ZScaleFactor, CMOS:BlobAlgo and CMOS:Unbinning; "NONE" (exactly) selects the
    // built-in algorithm, any other name is loaded (errors as setBlob).
    explicit CBlob(IConfiguration& configuration);
    ~CBlob();
    CBlob(const CBlob&) = delete;
    CBlob& operator=(const CBlob&) = delete;

    // Loads "lib" + name + ".so" and takes its `blob`: -96 when the name is not a plain library
    // name or the library does not load, -97 when it lacks `blob`; on failure nothing changes.
    // The tables keep the previous algorithm's values until the next setUnbinning.
    void setBlob(const std::string& name);
    // Empty while the built-in algorithm is in use.
    std::string getBlob() const;

    // Sets the shift (floor of log2, 0 for a factor below 1) and rebuilds the tables with the
    // current algorithm, the fine offsets scaled by the factor.
    void setUnbinning(int factor);
    unsigned getUnbinningShift() const { return shift_.load(std::memory_order_relaxed); }

    void setZScaleFactor(double scale) { z_scale_.store(scale, std::memory_order_relaxed); }
    double getZScaleFactor() const { return z_scale_.load(std::memory_order_relaxed); }

    // (z[i] / z[j] - 1) * scale + 0.5 truncated; NaN gives 0, values beyond int saturate.
    int GetZ(unsigned i, unsigned j) const;
    // The current algorithm's fine offset for code v, without the unbinning factor.
    double fine_offset_f(unsigned v) const;
    // Table entries (indices are taken modulo 2^24).
    int fine_offset(unsigned i) const;
    double z(unsigned i) const;
    double error(unsigned i) const;

private:
    struct Algorithm;
    struct Tables;
    class ReadSection;

    // Publishes the new record and frees the old one once no reader is inside.
    template <class T>
    void replace(std::atomic<const T*>& slot, const T* next);

    std::atomic<double> z_scale_{1.0};
    std::atomic<const Tables*> tables_{nullptr};
    std::atomic<unsigned> shift_{0};
    std::atomic<const Algorithm*> algorithm_{nullptr};
    // Readers count themselves in the slot of the epoch's parity; a writer flips the epoch and
    // waits only for the readers of the old parity, so a steady stream of readers cannot starve it.
    mutable std::atomic<unsigned> epoch_{0};
    mutable std::atomic<int> readers_[2] = {0, 0};
    mutable mt2::EndingMutex writer_;
};

}  // namespace cam
