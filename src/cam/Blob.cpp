#include "cam/Blob.h"

#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "api/Exception.h"
#include "common/NumConvert.h"
#include "config/IConfiguration.h"
#include "device/Library.h"

namespace cam {

blob_properties default_algo(int, int, int, int) { return {0.0, 1.0, 0.5}; }

struct CBlob::Algorithm {
    blob_algorithm fn = default_algo;
    std::unique_ptr<Library> library;  // null for the built-in algorithm
    std::string name;
};

struct CBlob::Tables {
    std::unique_ptr<double[]> z{new double[kIndexCount]};
    std::unique_ptr<std::int8_t[]> fine{new std::int8_t[kIndexCount]};
    std::unique_ptr<double[]> error{new double[kIndexCount]};
};

// Marks a reader as inside for as long as it uses a record it loaded; writers free a replaced
// record only after the readers that may have loaded it have left.
class CBlob::ReadSection {
public:
    explicit ReadSection(const CBlob& b) : b_(b) {
        for (;;) {
            slot_ = b_.epoch_.load(std::memory_order_seq_cst) & 1;
            b_.readers_[slot_].fetch_add(1, std::memory_order_seq_cst);
            // Counted in the slot of a parity that is still current: a writer flipping later waits.
            if ((b_.epoch_.load(std::memory_order_seq_cst) & 1) == slot_) break;
            b_.readers_[slot_].fetch_sub(1, std::memory_order_release);
        }
    }
    ~ReadSection() { b_.readers_[slot_].fetch_sub(1, std::memory_order_release); }
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;

private:
    const CBlob& b_;
    unsigned slot_ = 0;
};

namespace {

constexpr double kDefaultZ = 1.0;
constexpr double kDefaultError = 0.5;

// Only a bare file name may reach the loader: a '/' would turn the lookup into a path.
bool plain_library_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Rounded half away from zero, the low 8 bits kept as signed; an algorithm answering NaN or an
// infinity gives 0 instead of an undefined conversion.
std::int8_t fine_entry(double x) {
    const double y = x < 0 ? x - 0.5 : x + 0.5;
    if (!std::isfinite(y)) return 0;
    return numconv::trunc_to<std::int8_t>(y);
}

int saturate_to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Evaluates the algorithm for every index, a outermost and d innermost. The tables are fresh and
// reach no other thread before they are published, so the thread sanitizer has nothing to watch
// in the 50 million stores of a build.
__attribute__((no_sanitize("thread"))) void fill_tables(blob_algorithm fn, int factor, std::int8_t* fine, double* z,
                                                        double* error) {
    const double f = factor;
    unsigned i = 0;
    for (int a = 0; a < 64; ++a)
        for (int b = 0; b < 64; ++b)
            for (int c = 0; c < 64; ++c)
                for (int d = 0; d < 64; ++d, ++i) {
                    const blob_properties r = fn(a, b, c, d);
                    fine[i] = fine_entry(f * r.fine_offset);
                    z[i] = r.z;
                    error[i] = r.error;
                }
}

unsigned shift_of(int factor) {
    if (factor < 1) return 0;
    return static_cast<unsigned>(std::bit_width(static_cast<unsigned>(factor))) - 1;
}

constexpr unsigned kIndexMask = static_cast<unsigned>(CBlob::kIndexCount - 1);

}  // namespace

template <class T>
void CBlob::replace(std::atomic<const T*>& slot, const T* next) {
    const T* old = slot.exchange(next, std::memory_order_seq_cst);
    // Readers that enter after the flip load the new record; those counted before it may hold
    // the old one.
    const unsigned before = epoch_.fetch_add(1, std::memory_order_seq_cst) & 1;
    while (readers_[before].load(std::memory_order_acquire) != 0) std::this_thread::yield();
    delete old;
}

CBlob::CBlob(IConfiguration& configuration) {
    z_scale_.store(configuration.get_double("CMOS:ZScaleFactor", 1.0));
    algorithm_.store(new Algorithm);
    try {
        const std::string name = configuration.get_string("CMOS:BlobAlgo", "NONE");
        if (name != "NONE") setBlob(name);
        setUnbinning(configuration.get_int("CMOS:Unbinning", 1));
    } catch (...) {
        delete tables_.load();
        delete algorithm_.load();
        throw;
    }
}

CBlob::~CBlob() {
    delete tables_.load();
    delete algorithm_.load();
}

void CBlob::setBlob(const std::string& name) {
    if (!plain_library_name(name)) {
        const std::string text = "src/cam/Blob[62]: Could not load library " + name +
                                 "\nonly letters, digits, '_', '-' and '.' make a library name";
        throw error::NoLibrary(text.c_str());
    }
    auto next = std::make_unique<Algorithm>();
    next->library = std::make_unique<Library>(name);
    next->fn = next->library->symT<blob_algorithm>("blob");
    next->name = name;
    std::lock_guard<std::mutex> g(writer_);
    replace(algorithm_, static_cast<const Algorithm*>(next.release()));
}

std::string CBlob::getBlob() const {
    std::lock_guard<std::mutex> g(writer_);
    return algorithm_.load()->name;
}

void CBlob::setUnbinning(int factor) {
    std::lock_guard<std::mutex> g(writer_);
    shift_.store(shift_of(factor), std::memory_order_relaxed);
    const Algorithm* algo = algorithm_.load();
    if (!algo->library) {
        replace(tables_, static_cast<const Tables*>(nullptr));
        return;
    }
    auto next = std::make_unique<Tables>();
    fill_tables(algo->fn, factor, next->fine.get(), next->z.get(), next->error.get());
    replace(tables_, static_cast<const Tables*>(next.release()));
}

int CBlob::GetZ(unsigned i, unsigned j) const {
    ReadSection in(*this);
    const Tables* t = tables_.load(std::memory_order_seq_cst);
    const double zi = t ? t->z[i & kIndexMask] : kDefaultZ;
    const double zj = t ? t->z[j & kIndexMask] : kDefaultZ;
    return saturate_to_int((zi / zj - 1.0) * getZScaleFactor() + 0.5);
}

double CBlob::fine_offset_f(unsigned v) const {
    ReadSection in(*this);
    const Algorithm* algo = algorithm_.load(std::memory_order_seq_cst);
    return algo->fn((v >> 18) & 63, (v >> 12) & 63, (v >> 6) & 63, v & 63).fine_offset;
}

int CBlob::fine_offset(unsigned i) const {
    ReadSection in(*this);
    const Tables* t = tables_.load(std::memory_order_seq_cst);
    return t ? t->fine[i & kIndexMask] : 0;
}

double CBlob::z(unsigned i) const {
    ReadSection in(*this);
    const Tables* t = tables_.load(std::memory_order_seq_cst);
    return t ? t->z[i & kIndexMask] : kDefaultZ;
}

double CBlob::error(unsigned i) const {
    ReadSection in(*this);
    const Tables* t = tables_.load(std::memory_order_seq_cst);
    return t ? t->error[i & kIndexMask] : kDefaultError;
}

}  // namespace cam
