// Opening a pipe: the dispatch on the kind, then on the depth, the checks of the record and the
// choice of one pipe class. Every refusal comes before the pipe takes an id or allocates its
// buffers; a pipe refused after that gives its id back when it is destroyed.
#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "api/Exception.h"
#include "udps/BufferPipe.h"
#include "udps/CallbackPipes.h"
#include "udps/CamPipes.h"
#include "udps/HistoPipes.h"
#include "udps/PipeBuild.h"
#include "udps/PipeTypeDispatcher.h"
#include "udps/StatPipes.h"

namespace {

// Bytes the process can ever hold at once: the machine's memory and swap, and its own
// address-space limit.
uint64_t memory_the_process_can_have() {
    // Starts at the largest value, so a query that fails below sets no limit instead of a limit of
    // zero.
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    struct sysinfo si {};
    // totalram and totalswap count units of mem_unit bytes, so the sum is scaled: 262144 units of
    // 4096 bytes are 1 GiB. A unit reported as 0 is taken as 1, which keeps the limit from
    // becoming 0.
    if (sysinfo(&si) == 0)
        limit = (uint64_t(si.totalram) + si.totalswap) * std::max<uint64_t>(si.mem_unit, 1);
    struct rlimit rl {};
    // An unlimited address space must not take part in the minimum; a finite limit lowers the
    // result only when it is below memory plus swap.
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = std::min<uint64_t>(limit, rl.rlim_cur);
    return limit;
}

// A user callback takes precedence, and bytes is then not looked at: the size checks apply to the
// pipe's own pool only. The bad_alloc thrown for a pool that is too large becomes -4 in
// BufferPipeList::Add.
std::unique_ptr<iDataAllocator> make_allocator(void* priv, zt_pipe_allocator_cb_t cb, uint64_t bytes) {
    // The limit is divided by this count rather than bytes multiplied by it, because the product
    // could wrap for a huge request. With a 12 GiB limit, one buffer may have up to 4 GiB.
    constexpr size_t kPoolBuffers = 3;
    if (cb)
        return std::make_unique<DataAllocator_external>(priv, cb);
    // Matters where size_t is narrower than 64 bits: the cast in the last line would otherwise cut
    // the size and make a pool that is too small.
    if (bytes > std::numeric_limits<size_t>::max())
        throw std::bad_alloc();
    // The pool's zeroed pages are only reserved, not backed, at the open: a pool larger than
    // the process can ever hold would open and fail at a later read.
    if (bytes > memory_the_process_can_have() / kPoolBuffers)
        throw std::bad_alloc();
    return std::make_unique<DataAllocator_internal2>(static_cast<size_t>(bytes), kPoolBuffers);
}

[[noreturn]] void too_large() { throw error::Parameter("src/BufferPipe: buffer size too large"); }

// a * b in 64 bits; a product that does not fit is a record the buffer cannot be made for.
uint64_t checked_mul(uint64_t a, uint64_t b) {
    // The builtin stores the wrapped product and returns true on overflow, so r is used only when
    // it is exact. Two 32-bit factors fit in 64 bits; a third one, such as the element size, may
    // not.
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        too_large();
    return r;
}

// The x*y plane of images and cubes: their element index is formed in 32 bits.
uint64_t checked_plane(uint32_t x, uint32_t y) {
    // One side is widened before the multiplication; in 32 bits 65536 * 65536 would wrap to 0 and
    // pass the test. Here it gives 2^32 and is refused, while 65535 * 65537 = 0xFFFFFFFF is the
    // largest plane accepted.
    const uint64_t plane = uint64_t(x) * y;
    if (plane > 0xFFFFFFFFull)
        throw error::Parameter("src/BufferPipe: image x*y size too large");
    return plane;
}

// The TDC binning as a shift: 0 and 1 give 0; anything but a power of two is refused.
uint32_t tdc_binning_shift(uint32_t binning) {
    // Zero has to leave here: it would pass the power-of-two test below, and __builtin_clz is
    // undefined for 0.
    if (binning == 0)
        return 0;
    // A power of two has a single set bit, which the AND clears: 8 & 7 is 0, but 12 & 11 is 8 and
    // is refused.
    if ((binning & (binning - 1)) != 0)
        throw error::BinningSet("src/udps/DataPipe[138]: Wrong binnig");
    // The position of the single set bit: binning 8 has 28 leading zeros, so the shift is 31 - 28
    // = 3; binning 1 gives 31 - 31 = 0.
    return static_cast<uint32_t>(31 - __builtin_clz(binning));
}

// Images divide by their binning on every event.
void check_divisors(const zt3du_t& b) {
    // All three axes must be non-zero, even for an image that shows only two of them. The cube and
    // the sum histogram do not come through here; they turn their binning into shifts with
    // Log2Bin.
    if (b.x == 0 || b.y == 0 || b.t == 0)
        throw error::BinningSet("src/BufferPipe: image binning must not be 0");
}

} // namespace

namespace udps {

// The shifts come from the caller, which derives them from the binning of the same record; the
// region of interest is copied unchanged. The sum histogram and the cube both build their window
// here.
DldWindow make_dld_window(const zt_pipe_dld_image_3d_params_t& p, const Log2Shifts& s) noexcept {
    DldWindow w{};
    w.modulo = p.modulo;
    w.shift_x = s.x;
    w.shift_y = s.y;
    w.shift_t = s.t;
    w.offset_x = p.roi.offset.x;
    w.offset_y = p.roi.offset.y;
    w.offset_t = p.roi.offset.t;
    w.size_x = p.roi.size.x;
    w.size_y = p.roi.size.y;
    w.size_t_ = p.roi.size.t;
    w.channel = p.channel;
    return w;
}

} // namespace udps

// Visitor over the pipe kinds, made by Add for one call. The kind object calls the matching
// accept, which either hands the record to the registry or goes on to a second visitor over the
// depth; both ways end by writing *result_. The record, the result and the registry are borrowed
// and must outlive the call.
class BufferPipeList::PipeCtor : public udps::iPipeTypeDispatcher {
public:
    PipeCtor(const void* params, PipeDesc* result, BufferPipeList* registry)
        : params_(params), result_(result), registry_(registry) {}

    // What a depth visitor needs from the PipeCtor, copied as plain pointers so that the visitor
    // can be a class of its own.
    struct DepthBase {
        PipeDesc* result;
        BufferPipeList* registry;
        const void* params;

        // There is no null test here because visit_depth has already read the depth through the
        // checking record() before it makes a visitor. The cast is unchecked: R must be the record
        // type of the kind being opened.
        template <class R>
        const R& record() const noexcept {
            return *static_cast<const R*>(params);
        }
    };

    // The kinds with a depth are only declared here; their bodies follow the visitor classes,
    // which must be complete before visit_depth can create one.
    void accept(udps::PipeTypeTdcHisto&) override;
    void accept(udps::PipeTypeDLDImageXY&) override;
    void accept(udps::PipeTypeDLDImageXT&) override;
    void accept(udps::PipeTypeDLDImageYT&) override;
    void accept(udps::PipeTypeDLDImage3D&) override;
    void accept(udps::PipeTypeDLDSumHisto&) override;
    // Kinds without a depth skip the second visitor: the checked record goes straight to a builder
    // of the registry.
    void accept(udps::PipeTypeStatistics&) override {
        *result_ = registry_->add_stat(record<zt_pipe_statistics_params_t>());
    }
    void accept(udps::PipeTypeTDCHistoTimeStamp&) override;
    void accept(udps::PipeTypeUserCallbacks&) override {
        *result_ = registry_->add_user_callbacks(record<zt_pipe_callback_params_t>());
    }
    void accept(udps::PipeTypeDLDImageXYExt&) override;
    void accept(udps::PipeTypeBufferedDataCallbacks&) override {
        *result_ = registry_->add_buf_callbacks(record<zt_pipe_buf_callbacks_params_t>());
    }
    void accept(udps::PipeTypeUsedMemCallbacks&) override {
        *result_ = registry_->add_used_mem_callbacks(record<zt_pipe_used_mem_callbacks_params_t>());
    }
    // The camera kinds have no record: the pointer is not read.
    void accept(udps::PipeTypeCamFrames&) override { *result_ = registry_->add_cam_frames_pipe(); }
    void accept(udps::PipeTypeCamBlobs&) override { *result_ = registry_->add_cam_blobs_pipe(); }

private:
    class TdcHistoPipeCtor;
    class TMStampTdcHistoPipeCtor;
    class SumHistoCtor;
    class ThreeDPipeCtor;
    class XYPipeCtor;
    class XTPipeCtor;
    class YTPipeCtor;
    class XYPipeExtCtor;

    // Every kind but the camera ones reads its record.
    template <class R>
    const R& record() const {
        // Runs before any field is read. The exception leaves through Add, which catches only
        // std::bad_alloc.
        if (params_ == nullptr)
            throw error::Parameter("src/BufferPipe: pipe parameter record is null");
        return *static_cast<const R*>(params_);
    }

    // Makes the depth object from the record's first field and lets it accept the visitor.
    template <class Visitor>
    void visit_depth() {
        // Read as an integer: a value outside the enumeration is refused, never loaded as one.
        std::uint32_t depth = 0;
        // Copies the first four bytes of the record, so every record type used with a depth must
        // keep that field first. This call also makes the null check that the visitor's own
        // record() relies on.
        std::memcpy(&depth, &record<std::uint32_t>(), sizeof depth);
        std::unique_ptr<udps::iParamsDepth> d(udps::create_BitSize(depth));
        Visitor v(DepthBase{result_, registry_, params_});
        d->accept(v);
    }

    const void* params_;
    PipeDesc* result_;
    BufferPipeList* registry_;
};

// The depth visitors of the kinds with integer depths only: each float depth is refused with
// its own text.
template <class Derived>
class IntegerDepths : public udps::iParamsDepthDispatcher, public BufferPipeList::PipeCtor::DepthBase {
public:
    // Only the pointers are kept, so the texts must outlive the visitor; the derived classes pass
    // string literals, which do.
    IntegerDepths(DepthBase b, const char* float_text, const char* double_text)
        : DepthBase(b), float_text_(float_text), double_text_(double_text) {}
    // Turns the run-time depth into a compile-time element type: the derived class writes one
    // build template, and each overload instantiates it for its type.
    void accept(udps::BitSize8&) override { self().template build<uint8_t>(); }
    void accept(udps::BitSize16&) override { self().template build<uint16_t>(); }
    void accept(udps::BitSize32&) override { self().template build<uint32_t>(); }
    void accept(udps::BitSize64&) override { self().template build<uint64_t>(); }
    void accept(udps::BitSizeF32&) override { throw error::Parameter(float_text_); }
    void accept(udps::BitSizeF64&) override { throw error::Parameter(double_text_); }

private:
    // Valid only because each derived class passes itself as Derived; with another class as the
    // argument the cast would give a wrong object.
    Derived& self() { return static_cast<Derived&>(*this); }
    const char* float_text_;
    const char* double_text_;
};

class BufferPipeList::PipeCtor::TdcHistoPipeCtor : public IntegerDepths<TdcHistoPipeCtor> {
public:
    // The texts are static constants because the base constructor runs before any ordinary member
    // of this class would exist.
    explicit TdcHistoPipeCtor(DepthBase b) : IntegerDepths(b, float_text, double_text) {}
    static constexpr const char* float_text = "src/BufferPipe[991]: float tdc histo not supported";
    static constexpr const char* double_text = "src/BufferPipe[998]: double tdc histo not supported";

    template <class T>
    void build() {
        const auto& r = record<zt_pipe_tdc_histo_params_t>();
        // The binning is checked while the setup is made, before the allocator exists and before
        // gen_id is used, so a refused binning leaves nothing to undo.
        const udps::TdcHistoSetup s{r.channel, r.modulo, tdc_binning_shift(r.binning), r.offset, r.size};
        // One element per bin: 1000 bins of uint16_t need 2000 bytes. make_pipe then takes over
        // the allocator.
        auto alloc = make_allocator(r.allocator_priv, r.allocator_cb, uint64_t(r.size) * sizeof(T));
        *result = registry->add_pipe(udps::make_pipe<DataPipeTDCHisto<T>>(registry->gen_id(), std::move(alloc), r.accu_ms, s));
    }
};

// Uses the same record type as the plain histogram, but part of the buffer is set aside for an
// 8-byte stamp, so size counts the stamp's elements as well as the bins.
class BufferPipeList::PipeCtor::TMStampTdcHistoPipeCtor : public IntegerDepths<TMStampTdcHistoPipeCtor> {
public:
    explicit TMStampTdcHistoPipeCtor(DepthBase b) : IntegerDepths(b, float_text, double_text) {}
    static constexpr const char* float_text = "src/BufferPipe: float time stamp tdc histo not supported";
    static constexpr const char* double_text = "src/BufferPipe[1436]: double tdc histo not supported";

    template <class T>
    void build() {
        const auto& r = record<zt_pipe_tdc_histo_params_t>();
        // The stamp's 8 bytes in elements of the histogram: 8 for uint8_t, 4 for uint16_t, 2 for
        // uint32_t and 1 for uint64_t.
        const uint32_t stamp_elements = 8 / sizeof(T);
        const uint32_t shift = tdc_binning_shift(r.binning);
        // The bin count is size minus the stamp: a size that leaves no bin is refused.
        if (r.size <= stamp_elements)
            throw error::Parameter("src/BufferPipe: time stamp histogram size leaves no bin");
        // The test above keeps this unsigned subtraction from wrapping. With uint16_t a size of 4
        // is refused, 5 leaves one bin and 1004 leaves 1000.
        const udps::TdcHistoSetup s{r.channel, r.modulo, shift, r.offset, r.size - stamp_elements};
        // The allocation uses the full size with the stamp, not the reduced bin count: 1004
        // elements of uint16_t are 2008 bytes.
        auto alloc = make_allocator(r.allocator_priv, r.allocator_cb, uint64_t(r.size) * sizeof(T));
        *result = registry->add_pipe(
            udps::make_pipe<DataPipeTDCHistoTmStamp<T>>(registry->gen_id(), std::move(alloc), r.accu_ms, s));
    }
};

class BufferPipeList::PipeCtor::SumHistoCtor : public IntegerDepths<SumHistoCtor> {
public:
    explicit SumHistoCtor(DepthBase b) : IntegerDepths(b, float_text, double_text) {}
    static constexpr const char* float_text = "src/BufferPipe: Float sum histo not supported";
    static constexpr const char* double_text = "src/BufferPipe[1364]: Double sum histo not supported";

    template <class T>
    void build() {
        const auto& r = record<zt_pipe_dld_sum_histo_params_t>();
        const udps::DldWindow w = udps::make_dld_window(r, DataPipeCore::Log2Bin(r.binning));
        // Only the t extent sets the buffer size. The x and y extents are passed on in the window
        // and add no elements: 500 steps of uint32_t need 2000 bytes.
        auto alloc = make_allocator(r.allocator_priv, r.allocator_cb, checked_mul(r.roi.size.t, sizeof(T)));
        *result = registry->add_pipe(
            udps::make_pipe<DataPipeDLDSumHisto<T>>(registry->gen_id(), std::move(alloc), r.accu_ms, w));
    }
};

// The depth visitors of the calibrated kinds (cube and images): the weight is the intensity
// calibration when the device's table of the depth's type is loaded, else 1.
template <class Derived>
class CalibratedDepths : public udps::iParamsDepthDispatcher, public BufferPipeList::PipeCtor::DepthBase {
public:
    // Each depth first calls the derived checked_bytes, then fetches the table, then calls the
    // derived build with the chosen weight generator. A derived class supplies those two templates
    // and may carry values from the first to the second.
    explicit CalibratedDepths(DepthBase b) : DepthBase(b) {}
    void accept(udps::BitSize8&) override { with_uint<uint8_t>(); }
    void accept(udps::BitSize16&) override { with_uint<uint16_t>(); }
    void accept(udps::BitSize32&) override { with_uint<uint32_t>(); }
    void accept(udps::BitSize64&) override { with_uint<uint64_t>(); }
    void accept(udps::BitSizeF32&) override { with_fp<float>(); }
    void accept(udps::BitSizeF64&) override { with_fp<double>(); }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
    // The table lives in the provider: the pipe shares the provider's ownership through it.
    template <class V>
    cal::SharedTable<V> table() {
        // A local shared pointer keeps the provider alive while the table is fetched. It is then
        // moved into the result, whose pointer is to the table but whose ownership is of the whole
        // provider, so the table lasts as long as the pipe's generator holds it.
        std::shared_ptr<cal::CalIntensProvider> provider = registry->get_cal_intensity_provider();
        const cal::CalIntensBuffered<V>& t = provider->get<V>();
        return cal::SharedTable<V>(std::move(provider), &t);
    }
    template <class T>
    void with_uint() {
        // Comes first so that a bad record is refused before the table is fetched, and because
        // build may depend on what checked_bytes stored.
        const uint64_t bytes = self().template checked_bytes<T>();
        // The four integer depths share the unsigned int table whatever their width; with_fp asks
        // for the table of its own type instead.
        auto t = table<unsigned int>();
        // The flag is read once, at the open, and selects the pipe's class. A pipe opened without
        // a table keeps weight 1 even if a table is loaded later.
        if (t->loaded)
            self().template build<T>(cal::GenIncFromBufUint(std::move(t)), bytes);
        else
            self().template build<T>(cal::GenConstOne1{}, bytes);
    }
    template <class T>
    void with_fp() {
        const uint64_t bytes = self().template checked_bytes<T>();
        auto t = table<T>();
        if (t->loaded)
            self().template build<T>(cal::GenIncFromBufFP<T>(std::move(t)), bytes);
        else
            self().template build<T>(cal::GenConstOne1{}, bytes);
    }
};

class BufferPipeList::PipeCtor::ThreeDPipeCtor : public CalibratedDepths<ThreeDPipeCtor> {
public:
    using CalibratedDepths::CalibratedDepths;

    // Checks the record; the buffer's byte size.
    template <class T>
    uint64_t checked_bytes() {
        const auto& r = record<zt_pipe_dld_image_3d_params_t>();
        // Stored for build, which reads w_ and does not compute it again; build must therefore
        // follow checked_bytes on the same visitor.
        w_ = udps::make_dld_window(r, DataPipeCore::Log2Bin(r.binning));
        const uint64_t plane = checked_plane(r.roi.size.x, r.roi.size.y);
        // The plane is limited to 32 bits, but the whole cube is not: 1000 * 1000 * 2000 elements
        // of uint32_t are 8,000,000,000 bytes, and only an overflow of 64 bits is refused.
        return checked_mul(checked_mul(plane, r.roi.size.t), sizeof(T));
    }
    template <class T, class Gen>
    void build(Gen g, uint64_t bytes) {
        const auto& r = record<zt_pipe_dld_image_3d_params_t>();
        auto alloc = make_allocator(r.allocator_priv, r.allocator_cb, bytes);
        *result = registry->add_pipe(
            udps::make_pipe<DataPipeDLD3D<T, Gen>>(registry->gen_id(), std::move(alloc), r.accu_ms, w_, g));
    }

private:
    // All zero until checked_bytes fills it.
    udps::DldWindow w_{};
};

class BufferPipeList::PipeCtor::XYPipeCtor : public CalibratedDepths<XYPipeCtor> {
public:
    using CalibratedDepths::CalibratedDepths;
    template <class T>
    uint64_t checked_bytes() {
        const auto& r = record<zt_pipe_dld_image_xy_params_t>();
        check_divisors(r.binning);
        // Needs no overflow check: the plane is below 2^32 and an element has at most 8 bytes, so
        // the product stays below 2^35.
        return checked_plane(r.roi.size.x, r.roi.size.y) * sizeof(T);
    }
    template <class T, class Gen>
    void build(Gen g, uint64_t bytes) {
        const auto& r = record<zt_pipe_dld_image_xy_params_t>();
        auto alloc = make_allocator(r.allocator_priv, r.allocator_cb, bytes);
        *result = registry->add_pipe(
            udps::make_xy_image<T, Gen, udps::ImageSourceBoth>(registry->gen_id(), std::move(alloc), r, g));
    }
};

class BufferPipeList::PipeCtor::XTPipeCtor : public CalibratedDepths<XTPipeCtor> {
public:
    using CalibratedDepths::CalibratedDepths;
    template <class T>
    uint64_t checked_bytes() {
        const auto& r = record<zt_pipe_dld_image_xt_params_t>();
        check_divisors(r.binning);
        // The image has x times t elements and is not held to the 32-bit limit of checked_plane.
        // 512 columns and 1000 time steps of uint16_t give 1,024,000 bytes.
        return checked_mul(checked_mul(r.roi.size.x, r.roi.size.t), sizeof(T));
    }
    template <class T, class Gen>
    void build(Gen g, uint64_t bytes) {
        const auto& r = record<zt_pipe_dld_image_xt_params_t>();
        auto alloc = make_allocator(r.allocator_priv, r.allocator_cb, bytes);
        *result = registry->add_pipe(udps::make_xt_image<T, Gen>(registry->gen_id(), std::move(alloc), r, g));
    }
};

class BufferPipeList::PipeCtor::YTPipeCtor : public CalibratedDepths<YTPipeCtor> {
public:
    using CalibratedDepths::CalibratedDepths;
    template <class T>
    uint64_t checked_bytes() {
        const auto& r = record<zt_pipe_dld_image_yt_params_t>();
        check_divisors(r.binning);
        // The same rule with y in place of x: the x extent does not change the buffer size.
        return checked_mul(checked_mul(r.roi.size.y, r.roi.size.t), sizeof(T));
    }
    template <class T, class Gen>
    void build(Gen g, uint64_t bytes) {
        const auto& r = record<zt_pipe_dld_image_yt_params_t>();
        auto alloc = make_allocator(r.allocator_priv, r.allocator_cb, bytes);
        *result = registry->add_pipe(udps::make_yt_image<T, Gen>(registry->gen_id(), std::move(alloc), r, g));
    }
};

// The ext xy image: integer depths only, weight 1, the input chosen by the extension.
class BufferPipeList::PipeCtor::XYPipeExtCtor : public IntegerDepths<XYPipeExtCtor> {
public:
    explicit XYPipeExtCtor(DepthBase b) : IntegerDepths(b, float_text, double_text) {}
    static constexpr const char* float_text = "src/BufferPipe: Float ext images not supported";
    static constexpr const char* double_text = "src/BufferPipe[1509]: Double ext images not supported";

    template <class T>
    void build() {
        const auto& r = record<zt_pipe_dld_image_xy_ext_params_t>();
        // The extension is reached through a pointer inside the record, so the null check on the
        // record itself does not cover it.
        if (r.ext == nullptr)
            throw error::Parameter("src/BufferPipe: ext image extension record is null");
        // An unknown extension version is answered, not raised: nothing is logged.
        if (r.ext->version != 0) {
            *result = PipeDesc(-9000);
            // Leaves before an allocator or a pipe is made; Add hands the code on to its caller as
            // the return value.
            return;
        }
        const uint32_t source = r.ext->source;
        // The ext record starts with an xy record.
        zt_pipe_dld_image_xy_params_t xy;
        // Ensures that the copy below ends exactly where the ext pointer begins, so a change in
        // either layout stops the build instead of mixing up fields.
        static_assert(offsetof(zt_pipe_dld_image_xy_ext_params_t, ext) == sizeof xy);
        // Copies the leading bytes into a real xy record, so make_xy_image and the checks can use
        // it without reading one record type through another.
        std::memcpy(&xy, &r, sizeof xy);
        check_divisors(xy.binning);
        const uint64_t bytes = checked_plane(xy.roi.size.x, xy.roi.size.y) * sizeof(T);
        auto alloc = make_allocator(xy.allocator_priv, xy.allocator_cb, bytes);
        GenId& gen = registry->gen_id();
        const cal::GenConstOne1 one;
        // The three branches create different classes, so the result is held through their common
        // base.
        std::shared_ptr<iDataPipe> pipe;
        // 0 takes events only and 1 pixels only; any other value, such as 2 or 7, takes both and
        // is not refused.
        if (source == 0)
            pipe = udps::make_xy_image<T, cal::GenConstOne1, udps::ImageSourceEventsOnly>(gen, std::move(alloc), xy, one);
        else if (source == 1)
            pipe = udps::make_xy_image<T, cal::GenConstOne1, udps::ImageSourcePixelsOnly>(gen, std::move(alloc), xy, one);
        else
            pipe = udps::make_xy_image<T, cal::GenConstOne1, udps::ImageSourceBoth>(gen, std::move(alloc), xy, one);
        *result = registry->add_pipe(std::move(pipe));
    }
};

// From here on each kind only names its depth visitor; visit_depth does the common work of reading
// the depth and starting the dispatch.
void BufferPipeList::PipeCtor::accept(udps::PipeTypeTdcHisto&) { visit_depth<TdcHistoPipeCtor>(); }
void BufferPipeList::PipeCtor::accept(udps::PipeTypeTDCHistoTimeStamp&) { visit_depth<TMStampTdcHistoPipeCtor>(); }
void BufferPipeList::PipeCtor::accept(udps::PipeTypeDLDSumHisto&) { visit_depth<SumHistoCtor>(); }
void BufferPipeList::PipeCtor::accept(udps::PipeTypeDLDImage3D&) { visit_depth<ThreeDPipeCtor>(); }
void BufferPipeList::PipeCtor::accept(udps::PipeTypeDLDImageXY&) { visit_depth<XYPipeCtor>(); }
void BufferPipeList::PipeCtor::accept(udps::PipeTypeDLDImageXT&) { visit_depth<XTPipeCtor>(); }
void BufferPipeList::PipeCtor::accept(udps::PipeTypeDLDImageYT&) { visit_depth<YTPipeCtor>(); }
void BufferPipeList::PipeCtor::accept(udps::PipeTypeDLDImageXYExt&) { visit_depth<XYPipeExtCtor>(); }

int BufferPipeList::Add(zt_pipe_type_t type, const void* params) {
    // Stands outside the try block, so whatever it throws reaches the caller and is not turned
    // into a return code.
    refuse_inside_pass();
    try {
        std::unique_ptr<udps::iPipeType> kind(udps::create_PipeType(type));
        // The value Add returns if no accept overload writes a result.
        PipeDesc result(-10);
        PipeCtor ctor(params, &result, this);
        kind->accept(ctor);
        // Only a valid descriptor is recorded as opened; a code such as the -9000 of an unknown
        // extension version is returned as it is.
        if (result.isValid())
            opened(result, Opener::Pipes);
        return result.get();
    } catch (const std::bad_alloc&) {
        // Covers both a failed allocation and a pool that make_allocator refused as too large.
        // Parameter and binning errors are not caught here and go on to the caller.
        return -4;
    }
}

// ---- the registry's own builders ----

PipeDesc BufferPipeList::add_stat(const zt_pipe_statistics_params_t& p) {
    // The buffer holds exactly one statistics_t, so the record needs no size or depth.
    auto alloc = make_allocator(p.allocator_priv, p.allocator_cb, sizeof(statistics_t));
    return add_pipe(udps::make_pipe<DataPipeStat>(gen_, std::move(alloc)));
}

PipeDesc BufferPipeList::add_user_callbacks(const zt_pipe_callback_params_t& p) {
    // The callbacks are dereferenced two lines below, so a null pointer has to be refused first.
    // This pipe gets no allocator.
    if (p.callbacks == nullptr)
        throw error::Parameter("src/BufferPipe[878]: Bad user pipe parameter structure");
    return add_pipe(std::make_shared<DataPipeCallback>(gen_, UserPipeCallbacks(*p.callbacks)));
}

PipeDesc BufferPipeList::add_buf_callbacks(const zt_pipe_buf_callbacks_params_t& p) {
    // Tested before the version, so a record with both faults is reported for its null callback.
    if (p.data == nullptr)
        throw error::Parameter("src/BufferPipe[893]: Bad user pipe parameters. 'data' (pointer to callback function) is null");
    if (p.version != 0)
        throw error::Parameter("src/BufferPipe[897]: Bad user pipe parameters. 'version' must be 0");
    return add_pipe(std::make_shared<DataPipeCallback2>(gen_, p));
}

PipeDesc BufferPipeList::add_cam_frames_pipe() { return add_pipe(std::make_shared<udps::CamFramesPipe>(gen_)); }

PipeDesc BufferPipeList::add_cam_blobs_pipe() { return add_pipe(std::make_shared<udps::CamBlobsPipe>(gen_)); }

namespace {
// Serves both legacy records, which name their allocator fields alike. The element count is used
// only for the pipe's own pool of three buffers; with a user callback the buffer size is up to the
// user.
template <class Params>
std::unique_ptr<iDataAllocator> legacy_allocator(const Params& p, size_t elements) {
    // The legacy callback fills an unsigned int pointer, so it needs its own adapter rather than
    // DataAllocator_external.
    if (p.allocator_cb)
        return std::make_unique<LegacyHistoAllocator>(p.allocator_priv, p.allocator_cb);
    return std::make_unique<DataAllocator_internal2>(elements * sizeof(unsigned int), 3);
}
} // namespace

PipeDesc BufferPipeList::add(const DataPipeTDCLegacyHistoParams* p) {
    // One block per set mask bit: mask 0b1011 with size 100 gives 300 elements, or 1200 bytes with
    // 4-byte integers, and channel 3 starts at element 200.
    auto alloc = legacy_allocator(*p, DataPipeTDCLegacyHisto::elements(*p));
    // Recorded with Opener::Legacy, where Add records its pipes with Opener::Pipes.
    return opened(add_pipe(udps::make_pipe<DataPipeTDCLegacyHisto>(gen_, std::move(alloc), *p)), Opener::Legacy);
}

PipeDesc BufferPipeList::add(const DataPipeTDCLegacyHistoAllChannelsTogetherParams* p) {
    // The channels share one histogram, so the element count is just size, however many channels
    // send events.
    auto alloc = legacy_allocator(*p, p->size);
    return opened(add_pipe(udps::make_pipe<DataPipeTDCLegacyHistoAllChannelsTogether>(gen_, std::move(alloc), *p)),
                  Opener::Legacy);
}
