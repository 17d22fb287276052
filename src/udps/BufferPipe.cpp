#include "udps/BufferPipe.h"

#include <cassert>
#include <limits>
#include <new>
#include <utility>

#include "api/Exception.h"
#include "udps/HistoPipes.h"
#include "udps/PipeTypeDispatcher.h"

// ---- construction of the pipe kinds ----

namespace {

std::unique_ptr<iDataAllocator> make_allocator(void* priv, zt_pipe_allocator_cb_t cb, uint64_t bytes) {
    if (cb)
        return std::make_unique<DataAllocator_external>(priv, cb);
    if (bytes > std::numeric_limits<size_t>::max())
        throw std::bad_alloc();
    return std::make_unique<DataAllocator_internal2>(static_cast<size_t>(bytes), 3);
}

// Element count times element size, in 64 bits; a product that does not fit cannot be allocated.
uint64_t buffer_bytes(uint64_t elements, size_t element_size) {
    if (element_size != 0 && elements > std::numeric_limits<uint64_t>::max() / element_size)
        throw std::bad_alloc();
    return elements * element_size;
}

// The TDC binning as a shift: 0 and 1 give 0; anything but a power of two is refused.
uint32_t tdc_binning_shift(uint32_t binning) {
    if (binning == 0)
        return 0;
    if ((binning & (binning - 1)) != 0)
        throw error::BinningSet("src/udps/DataPipe[138]: Wrong binnig");
    return static_cast<uint32_t>(31 - __builtin_clz(binning));
}

// Builds Pipe over the allocator without leaking either on a failure: the pipe owns the
// allocator only once its constructor has succeeded.
template <class Pipe, class... Args>
std::shared_ptr<iDataPipe> make_pipe(GenId& gen, std::unique_ptr<iDataAllocator> alloc, unsigned accu_ms,
                                     Args&&... args) {
    std::unique_ptr<Pipe> p(new Pipe(gen, alloc.get(), accu_ms, std::forward<Args>(args)...));
    alloc.release();
    return std::shared_ptr<iDataPipe>(std::move(p));
}

} // namespace

namespace udps {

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

class BufferPipeList::PipeCtor : public udps::iPipeTypeDispatcher {
public:
    PipeCtor(const void* params, PipeDesc* result, BufferPipeList* registry)
        : params_(params), result_(result), registry_(registry) {}

    struct DepthBase {
        PipeDesc* result;
        BufferPipeList* registry;
        const void* params;
    };

    void accept(udps::PipeTypeTdcHisto&) override;
    void accept(udps::PipeTypeDLDImageXY&) override { not_built(); }
    void accept(udps::PipeTypeDLDImageXT&) override { not_built(); }
    void accept(udps::PipeTypeDLDImageYT&) override { not_built(); }
    void accept(udps::PipeTypeDLDImage3D&) override;
    void accept(udps::PipeTypeDLDSumHisto&) override;
    void accept(udps::PipeTypeStatistics&) override { not_built(); }
    void accept(udps::PipeTypeTDCHistoTimeStamp&) override;
    void accept(udps::PipeTypeUserCallbacks&) override { not_built(); }
    void accept(udps::PipeTypeDLDImageXYExt&) override { not_built(); }
    void accept(udps::PipeTypeBufferedDataCallbacks&) override { not_built(); }
    void accept(udps::PipeTypeUsedMemCallbacks&) override {
        *result_ = registry_->add_used_mem_callbacks(*static_cast<const zt_pipe_used_mem_callbacks_params_t*>(params_));
    }
    void accept(udps::PipeTypeCamFrames&) override { not_built(); }
    void accept(udps::PipeTypeCamBlobs&) override { not_built(); }

private:
    class TdcHistoPipeCtor;
    class TMStampTdcHistoPipeCtor;
    class SumHistoCtor;
    class ThreeDPipeCtor;

    [[noreturn]] static void not_built() {
        throw error::NotImplemented("src/BufferPipe: pipe kind not available in this build");
    }

    // Makes the depth object from the record's first field and lets it accept the visitor.
    template <class Visitor>
    void visit_depth() {
        const bitsize_t depth = *static_cast<const bitsize_t*>(params_);
        std::unique_ptr<udps::iParamsDepth> d(udps::create_BitSize(depth));
        Visitor v(DepthBase{result_, registry_, params_});
        d->accept(v);
    }

    const void* params_;
    PipeDesc* result_;
    BufferPipeList* registry_;
};

class BufferPipeList::PipeCtor::TdcHistoPipeCtor : public udps::iParamsDepthDispatcher, public DepthBase {
public:
    explicit TdcHistoPipeCtor(DepthBase b) : DepthBase(b) {}
    void accept(udps::BitSize8&) override { build<uint8_t>(); }
    void accept(udps::BitSize16&) override { build<uint16_t>(); }
    void accept(udps::BitSize32&) override { build<uint32_t>(); }
    void accept(udps::BitSize64&) override { build<uint64_t>(); }
    void accept(udps::BitSizeF32&) override { throw error::Parameter("src/BufferPipe[991]: float tdc histo not supported"); }
    void accept(udps::BitSizeF64&) override { throw error::Parameter("src/BufferPipe[998]: double tdc histo not supported"); }

private:
    template <class T>
    void build() {
        const auto& r = *static_cast<const zt_pipe_tdc_histo_params_t*>(params);
        const udps::TdcHistoSetup s{r.channel, r.modulo, tdc_binning_shift(r.binning), r.offset, r.size};
        auto alloc = make_allocator(r.allocator_priv, r.allocator_cb, buffer_bytes(r.size, sizeof(T)));
        *result = registry->add_pipe(make_pipe<DataPipeTDCHisto<T>>(registry->gen_id(), std::move(alloc), r.accu_ms, s));
    }
};

class BufferPipeList::PipeCtor::TMStampTdcHistoPipeCtor : public udps::iParamsDepthDispatcher, public DepthBase {
public:
    explicit TMStampTdcHistoPipeCtor(DepthBase b) : DepthBase(b) {}
    void accept(udps::BitSize8&) override { build<uint8_t>(); }
    void accept(udps::BitSize16&) override { build<uint16_t>(); }
    void accept(udps::BitSize32&) override { build<uint32_t>(); }
    void accept(udps::BitSize64&) override { build<uint64_t>(); }
    void accept(udps::BitSizeF32&) override { throw error::Parameter(""); }
    void accept(udps::BitSizeF64&) override { throw error::Parameter("src/BufferPipe[1436]: double tdc histo not supported"); }

private:
    template <class T>
    void build() {
        const auto& r = *static_cast<const zt_pipe_tdc_histo_params_t*>(params);
        const uint32_t stamp_elements = 8 / sizeof(T);
        const uint32_t shift = tdc_binning_shift(r.binning);
        // The bin count is size minus the stamp: a size that leaves no bin is refused.
        if (r.size <= stamp_elements)
            throw error::Parameter("src/BufferPipe: time stamp histogram size leaves no bin");
        const udps::TdcHistoSetup s{r.channel, r.modulo, shift, r.offset, r.size - stamp_elements};
        auto alloc = make_allocator(r.allocator_priv, r.allocator_cb, buffer_bytes(r.size, sizeof(T)));
        *result = registry->add_pipe(
            make_pipe<DataPipeTDCHistoTmStamp<T>>(registry->gen_id(), std::move(alloc), r.accu_ms, s));
    }
};

class BufferPipeList::PipeCtor::SumHistoCtor : public udps::iParamsDepthDispatcher, public DepthBase {
public:
    explicit SumHistoCtor(DepthBase b) : DepthBase(b) {}
    void accept(udps::BitSize8&) override { build<uint8_t>(); }
    void accept(udps::BitSize16&) override { build<uint16_t>(); }
    void accept(udps::BitSize32&) override { build<uint32_t>(); }
    void accept(udps::BitSize64&) override { build<uint64_t>(); }
    void accept(udps::BitSizeF32&) override { throw error::Parameter(""); }
    void accept(udps::BitSizeF64&) override { throw error::Parameter("src/BufferPipe[1364]: Double sum histo not supported"); }

private:
    template <class T>
    void build() {
        const auto& r = *static_cast<const zt_pipe_dld_sum_histo_params_t*>(params);
        const udps::DldWindow w = udps::make_dld_window(r, DataPipeCore::Log2Bin(r.binning));
        auto alloc = make_allocator(r.allocator_priv, r.allocator_cb, buffer_bytes(r.roi.size.t, sizeof(T)));
        *result = registry->add_pipe(make_pipe<DataPipeDLDSumHisto<T>>(registry->gen_id(), std::move(alloc), r.accu_ms, w));
    }
};

class BufferPipeList::PipeCtor::ThreeDPipeCtor : public udps::iParamsDepthDispatcher, public DepthBase {
public:
    explicit ThreeDPipeCtor(DepthBase b) : DepthBase(b) {}
    void accept(udps::BitSize8&) override { build_uint<uint8_t>(); }
    void accept(udps::BitSize16&) override { build_uint<uint16_t>(); }
    void accept(udps::BitSize32&) override { build_uint<uint32_t>(); }
    void accept(udps::BitSize64&) override { build_uint<uint64_t>(); }
    void accept(udps::BitSizeF32&) override { build_fp<float>(); }
    void accept(udps::BitSizeF64&) override { build_fp<double>(); }

private:
    // The table lives in the provider: the pipe shares the provider's ownership through it.
    template <class V>
    cal::SharedTable<V> table() {
        std::shared_ptr<cal::CalIntensProvider> provider = registry->get_cal_intensity_provider();
        const cal::CalIntensBuffered<V>& t = provider->get<V>();
        return cal::SharedTable<V>(std::move(provider), &t);
    }
    template <class T>
    void build_uint() {
        auto t = table<unsigned int>();
        if (t->loaded)
            build<T>(cal::GenIncFromBufUint(std::move(t)));
        else
            build<T>(cal::GenConstOne1{});
    }
    template <class T>
    void build_fp() {
        auto t = table<T>();
        if (t->loaded)
            build<T>(cal::GenIncFromBufFP<T>(std::move(t)));
        else
            build<T>(cal::GenConstOne1{});
    }
    template <class T, class Gen>
    void build(Gen g) {
        const auto& r = *static_cast<const zt_pipe_dld_image_3d_params_t*>(params);
        const udps::DldWindow w = udps::make_dld_window(r, DataPipeCore::Log2Bin(r.binning));
        // The y part of the element index is formed in 32 bits: the plane must stay below 2^32.
        const uint64_t plane = uint64_t(r.roi.size.x) * r.roi.size.y;
        if (plane > 0xFFFFFFFFull)
            throw error::Parameter("src/BufferPipe: 3D image x*y size too large");
        const uint64_t elements = (r.roi.size.t != 0 && plane > std::numeric_limits<uint64_t>::max() / r.roi.size.t)
                                      ? throw std::bad_alloc()
                                      : plane * r.roi.size.t;
        auto alloc = make_allocator(r.allocator_priv, r.allocator_cb, buffer_bytes(elements, sizeof(T)));
        *result = registry->add_pipe(
            make_pipe<DataPipeDLD3D<T, Gen>>(registry->gen_id(), std::move(alloc), r.accu_ms, w, g));
    }
};

void BufferPipeList::PipeCtor::accept(udps::PipeTypeTdcHisto&) { visit_depth<TdcHistoPipeCtor>(); }
void BufferPipeList::PipeCtor::accept(udps::PipeTypeTDCHistoTimeStamp&) { visit_depth<TMStampTdcHistoPipeCtor>(); }
void BufferPipeList::PipeCtor::accept(udps::PipeTypeDLDSumHisto&) { visit_depth<SumHistoCtor>(); }
void BufferPipeList::PipeCtor::accept(udps::PipeTypeDLDImage3D&) { visit_depth<ThreeDPipeCtor>(); }

// ---- the registry ----

BufferPipeList::BufferPipeList() = default;

BufferPipeList::~BufferPipeList() {
    // Wake every read still waiting; reads hold their own references to the pipes.
    for (auto& [id, p] : pipes_)
        p->shutdown();
    for (auto& [id, p] : retired_)
        p->shutdown();
    opt_.reset();
    opt_count_ = 0;
    used_mem_.clear();
    retired_.clear();
    pipes_.clear();
}

int BufferPipeList::Add(zt_pipe_type_t type, const void* params) {
    try {
        std::unique_ptr<udps::iPipeType> kind(udps::create_PipeType(type));
        PipeDesc result(-10);
        PipeCtor ctor(params, &result, this);
        kind->accept(ctor);
        return result.get();
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

int BufferPipeList::Pull(PipeDesc pd, void** buf, unsigned timeout_ms) {
    if (failure_.load())
        return -90;
    std::shared_ptr<iDataPipe> pipe;
    {
        auto lock = registry_lock_.scoped_lock();
        auto it = pipes_.find(pd);
        if (it != pipes_.end())
            pipe = it->second;
    }
    if (!pipe)
        return failure_.load() ? -90 : -10; // the loss may have retired the pipe meanwhile
    const int rc = pipe->read_data(buf, timeout_ms);
    if (failure_.load())
        return -90;
    return rc;
}

void BufferPipeList::Remove(PipeDesc pd) {
    std::shared_ptr<iDataPipe> closing;
    {
        auto lock = registry_lock_.scoped_lock();
        auto it = pipes_.find(pd);
        if (it != pipes_.end()) {
            auto array = new_pipe_array(pipes_.size());
            closing = std::move(it->second);
            pipes_.erase(it);
            install_pipe_array(std::move(array));
        } else {
            auto used_lock = used_mem_lock_.scoped_lock();
            used_mem_.erase(pd);
        }
    }
    // Out of every broadcast now: wake its readers; the last reference destroys it.
    if (closing)
        closing->shutdown();
}

PipeDesc BufferPipeList::add_pipe(std::shared_ptr<iDataPipe> pipe) {
    const PipeDesc id(pipe->get_id());
    auto lock = registry_lock_.scoped_lock();
    auto array = new_pipe_array(pipes_.size() + 1);
    [[maybe_unused]] const bool inserted = pipes_.emplace(id, std::move(pipe)).second;
    assert(inserted && "pipe ids come from the registry's generator and are unique");
    install_pipe_array(std::move(array));
    return id;
}

PipeDesc BufferPipeList::add_used_mem_callbacks(const zt_pipe_used_mem_callbacks_params_t& params) {
    auto lock = used_mem_lock_.scoped_lock();
    const PipeDesc id(gen_.take_id());
    used_mem_.emplace(id, std::make_shared<UsedMemDataPipe>(id.get(), params));
    return id;
}

void BufferPipeList::update_pipes_opt_() {
    auto lock = registry_lock_.scoped_lock();
    install_pipe_array(new_pipe_array(pipes_.size()));
}

std::unique_ptr<iDataPipe*[]> BufferPipeList::new_pipe_array(size_t capacity) {
    return std::unique_ptr<iDataPipe*[]>(new iDataPipe*[capacity == 0 ? 1 : capacity]);
}

void BufferPipeList::install_pipe_array(std::unique_ptr<iDataPipe*[]> array) {
    size_t n = 0;
    for (auto& [id, p] : pipes_)
        array[n++] = p.get();
    auto lock = pipe_list_lock_.scoped_lock();
    opt_.swap(array);
    opt_count_ = n;
    // the old array is freed with `array`, after the lock
}

std::shared_ptr<cal::CalIntensProvider> BufferPipeList::get_cal_intensity_provider() {
    auto lock = registry_lock_.scoped_lock();
    if (!cal_provider_)
        cal_provider_ = std::make_shared<cal::CalIntensProvider>("cal_i.tif");
    return cal_provider_;
}

void BufferPipeList::set_cal_intensity_provider(std::shared_ptr<cal::CalIntensProvider> provider) {
    auto lock = registry_lock_.scoped_lock();
    cal_provider_ = std::move(provider);
}

// ---- broadcasts and caches ----

template <class F>
void BufferPipeList::broadcast(F&& f) {
    auto lock = pipe_list_lock_.scoped_lock();
    iDataPipe* const* p = opt_.get();
    const size_t n = opt_count_;
    for (size_t i = 0; i < n; ++i)
        f(*p[i]);
}

namespace {
// Empties a cache on every way out of a flush, so that a pipe throwing midway cannot make the
// same records reach the pipes twice.
struct CountReset {
    size_t& count;
    ~CountReset() { count = 0; }
};
} // namespace

void BufferPipeList::flush_tdc() {
    if (tdc_.count == 0)
        return;
    auto lock = pipe_list_lock_.scoped_lock();
    CountReset reset{tdc_.count};
    iDataPipe* const* p = opt_.get();
    const size_t n = opt_count_;
    for (size_t r = 0; r < tdc_.count; ++r)
        for (size_t i = 0; i < n; ++i)
            p[i]->push_tdc_event(tdc_.rec[r]);
}

void BufferPipeList::flush_dld() {
    if (dld_.count == 0)
        return;
    auto lock = pipe_list_lock_.scoped_lock();
    CountReset reset{dld_.count};
    iDataPipe* const* p = opt_.get();
    const size_t n = opt_count_;
    for (size_t r = 0; r < dld_.count; ++r)
        for (size_t i = 0; i < n; ++i)
            p[i]->push_dld_event(dld_.rec[r]);
}

void BufferPipeList::flush_pixels() {
    if (pixels_.count == 0)
        return;
    auto lock = pipe_list_lock_.scoped_lock();
    CountReset reset{pixels_.count};
    iDataPipe* const* p = opt_.get();
    const size_t n = opt_count_;
    for (size_t r = 0; r < pixels_.count; ++r) {
        const DldPixel& px = pixels_.rec[r];
        const int t = static_cast<int>(static_cast<uint32_t>(px.time));
        for (size_t i = 0; i < n; ++i)
            p[i]->push_dld_pixel(px.x, px.y, t, px.count);
    }
}

void BufferPipeList::flush() {
    flush_tdc();
    flush_dld();
    flush_pixels();
}

void BufferPipeList::usedMemKb(unsigned kb) {
    auto lock = used_mem_lock_.scoped_lock();
    for (auto& [id, p] : used_mem_)
        p->usedMemKb(kb);
}

void BufferPipeList::PushStatistics(statistics_t* s) {
    flush();
    broadcast([s](iDataPipe& p) { p.push_statistics(s); });
}

void BufferPipeList::PushStatistics(zt_tdc_channel_statistics_t* s, int n) {
    broadcast([s, n](iDataPipe& p) { p.push_statistics(s, n); });
}

void BufferPipeList::PushStatistics(zt_dld_device_statistics_t* s, int n) {
    broadcast([s, n](iDataPipe& p) { p.push_statistics(s, n); });
}

void BufferPipeList::Push() {
    flush();
    broadcast([](iDataPipe& p) { p.push(); });
}

void BufferPipeList::FlimCalibrate(int a, int b, unsigned c) {
    flush();
    broadcast([=](iDataPipe& p) { p.flim_calibrate(a, b, c); });
}

void BufferPipeList::FlimCorrect(int a, int b, double f) {
    flush();
    broadcast([=](iDataPipe& p) { p.flim_correct(a, b, f); });
}

int BufferPipeList::Alloc() {
    broadcast([](iDataPipe& p) { p.alloc(); });
    return 0;
}

void BufferPipeList::PushDldSum(int sum, unsigned weight) {
    broadcast([=](iDataPipe& p) { p.push_dld_sum(sum, weight); });
}

void BufferPipeList::MillisecCountUp(bool hand_over) {
    flush();
    broadcast([=](iDataPipe& p) { p.millis_count_up(hand_over); });
}

void BufferPipeList::setCurrentTimeStamp(unsigned long long t) {
    broadcast([=](iDataPipe& p) { p.set_current_time_stamp(t); });
}

void BufferPipeList::FlimPushEOL() {
    flush();
    broadcast([](iDataPipe& p) { p.push_flim_eol(); });
}

void BufferPipeList::FlimPushEmptyPixels16() {
    flush();
    broadcast([](iDataPipe& p) { p.push_flim_empty_pxls_16(); });
}

void BufferPipeList::PushCamFrame(udps::CamFrameEvent f) {
    broadcast([&f](iDataPipe& p) { p.push_cam_frame(f); });
}

void BufferPipeList::PushCamBlobs(udps::CamBlobs b, unsigned shift) {
    broadcast([&b, shift](iDataPipe& p) { p.push_cam_blobs(b, shift); });
}

// Runs on the reader thread while decoding may still fill the caches: the caches are left to
// the decoding thread; hand-over and retirement happen in one critical section, so a broadcast
// sees either all pipes before the loss or none of them.
void BufferPipeList::set_failure_state() {
    failure_.store(true);
    std::vector<std::shared_ptr<iDataPipe>> retiring;
    {
        auto lock = registry_lock_.scoped_lock();
        retiring.reserve(pipes_.size());
        auto array = new_pipe_array(0);
        {
            auto list_lock = pipe_list_lock_.scoped_lock();
            for (size_t i = 0; i < opt_count_; ++i)
                opt_[i]->push();
            for (auto& [id, p] : pipes_)
                retiring.push_back(p);
            retired_.merge(pipes_);
            pipes_.clear(); // ids present in both maps cannot occur: ids are unique
            opt_.swap(array);
            opt_count_ = 0;
        }
    }
    // Readers of a retired pipe return -90 now instead of at their time-out.
    for (auto& p : retiring)
        p->shutdown();
}
