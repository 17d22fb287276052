// The legacy single-device interface: the event buffer, the word-by-word event reads and the
// one legacy histogram pipe, all on the stored default device.
#include "api/capi_common.h"

#include <utility>

using capi::default_handle;
using capi::pending;

namespace {
constexpr LogForm kLine = LogForm::Line;

// Every call here works on the default device and answers -10 while there is none.
template <class F>
int on_default(F&& f) {
    return export_frame(default_handle(), kLine, std::forward<F>(f));
}

// One event word of the default device's format, waiting up to timeout_ms.
int next_word(void* word, unsigned timeout_ms) {
    const size_t word_bytes = get_default_format().total_bits_length / 8u;
    return on_default(
        [&](iSuperFacade& f) -> int { return pending(f, word, word_bytes, timeout_ms); });
}
} // namespace

extern "C" {

ZT_API int zt_tdc_alloc_buffer(int count, void** buf) {
    if (!get_default_device().isValid()) return -10;
    // The count is in event words of the default device's format.
    size_t word_bytes = 0;
    switch (get_default_format().total_bits_length) {
    case 8: word_bytes = 1; break;
    case 16: word_bytes = 2; break;
    case 32: word_bytes = 4; break;
    case 64: word_bytes = 8; break;
    default: return -50;
    }
    const size_t bytes = static_cast<size_t>(static_cast<ptrdiff_t>(count)) * word_bytes;
    return on_default([&](iSuperFacade& f) -> int { return pending(f, bytes, buf); });
}

ZT_API int zt_tdc_alloc_buffer_v(int bytes, void** buf) {
    return on_default([&](iSuperFacade& f) -> int { return pending(f, bytes, buf); });
}

ZT_API int zt_tdc_dealloc_buffer(void) {
    return on_default([&](iSuperFacade& f) -> int { return pending(f); });
}

ZT_API int zt_tdc_get_events_count2(int dd, int* count) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return pending(f, count); });
}
ZT_API int zt_tdc_get_events_count(int* count) {
    return zt_tdc_get_events_count2(default_handle(), count);
}

ZT_API int zt_tdc_get_statistics2(int dd, statistics_t* stats) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return pending(f, stats); });
}
ZT_API int zt_tdc_get_statistics(statistics_t* stats) {
    return zt_tdc_get_statistics2(default_handle(), stats);
}

ZT_API int zt_tdc_open_pipe(int size) {
    return zt_tdc_pipe_open2(default_handle(), static_cast<size_t>(static_cast<ptrdiff_t>(size)),
                             nullptr, nullptr);
}

ZT_API int zt_tdc_close_pipe(void) {
    return zt_tdc_pipe_close2(default_handle());
}

ZT_API int zt_tdc_get_next_data(void* word) {
    return next_word(word, 0u);
}

ZT_API int zt_tdc_get_next_data_b(void* word) {
    return next_word(word, 4294967295u);
}

ZT_API int zt_tdc_is_event(int type, const void* word, int size) {
    return export_guard(kLine, [&]() -> int { return pending(type, word, size); });
}

ZT_API int zt_tdc_open_histo_pipe(uint64_t offset, uint32_t bins, uint64_t channel_mask,
                                  uint32_t interval) {
    return zt_tdc_open_histo_pipe_b(offset, bins, channel_mask, interval, nullptr, nullptr);
}

ZT_API int zt_tdc_close_histo_pipe(void) {
    const PipeDesc pd = get_legacy_histo_pipe();
    if (!pd.isValid()) return -10;
    return on_default([&](iSuperFacade& f) -> int { return pending(f, pd); });
}

ZT_API int zt_tdc_get_next_histo_b(uint32_t** buf, int timeout_ms) {
    const PipeDesc pd = get_legacy_histo_pipe();
    if (!pd.isValid()) return -10;
    return on_default([&](iSuperFacade& f) -> int {
        return pending(f, pd, buf, static_cast<unsigned>(timeout_ms));
    });
}

ZT_API int zt_tdc_get_next_histo(uint32_t** buf) {
    return zt_tdc_get_next_histo_b(buf, 0);
}

} // extern "C"

// Exported under its C++ symbol, as older applications link it.
ZT_API int zt_tdc_open_histo_pipe_b(uint64_t offset, uint32_t bins, uint64_t channel_mask,
                                    uint32_t interval, void* priv,
                                    int (*alloc)(void* priv, uint32_t** buf)) {
    if (get_legacy_histo_pipe().isValid()) return -11;
    return on_default([&](iSuperFacade& f) -> int {
        return pending(f, offset, bins, channel_mask, interval, priv, alloc);
    });
}
