// The legacy single-device interface: the event buffer, the word-by-word event reads and the
// one legacy histogram pipe, all on the stored default device.
#include "api/capi_common.h"

#include <cstring>
#include <utility>

#include "udps/BufferPipe.h"
#include "udps/LegacyHistoPipes.h"

using capi::default_handle;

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
        [&](iSuperFacade& f) -> int { return f.read_tdc_event_pipe_legacy(word, word_bytes, timeout_ms); });
}
// The legacy buffer of `bytes` on the default device: 0, or the facade's negative answer.
int set_default_buffer(void** buf, size_t bytes) {
    return on_default([&](iSuperFacade& f) -> int {
        const int rc = f.set_buffer(buf, bytes);
        return rc < 0 ? rc : 0;
    });
}

// The markers of zt_tdc_is_event() by type.
constexpr uint32_t kMarkers[] = {0xFFFFFFFCu, 0xFFFFFFFAu, 0xFFFFFFFBu};
} // namespace

extern "C" {

ZT_API int zt_tdc_alloc_buffer(int count, void** buf) {
    if (!get_default_device().isValid()) return -10;
    // Inside a pipe or fill callback the buffer is neither opened nor closed, whatever the
    // arguments and the format: the refusal comes before their checks.
    if (BufferPipeList::inside_pass()) return error::NotReady::kCode;
    // A negative count would widen to a huge size.
    if (count < 0) return kBadArguments;
    // The count is in event words of the default device's format.
    size_t word_bytes = 0;
    switch (get_default_format().total_bits_length) {
    case 8: word_bytes = 1; break;
    case 16: word_bytes = 2; break;
    case 32: word_bytes = 4; break;
    case 64: word_bytes = 8; break;
    default: return -50;
    }
    return set_default_buffer(buf, static_cast<size_t>(count) * word_bytes);
}

ZT_API int zt_tdc_alloc_buffer_v(int bytes, void** buf) {
    if (!get_default_device().isValid()) return -10;
    if (BufferPipeList::inside_pass()) return error::NotReady::kCode;
    if (bytes < 0) return kBadArguments;
    return set_default_buffer(buf, static_cast<size_t>(bytes));
}

ZT_API int zt_tdc_dealloc_buffer(void) {
    const int rc = on_default([&](iSuperFacade& f) -> int { return f.set_buffer(nullptr, 0); });
    // A missing device, memory exhaustion and the refusal inside a callback (the buffer stays,
    // and goes on filling) are passed on; any other answer of the facade is not.
    return rc == -10 || rc == -4 || rc == error::NotReady::kCode ? rc : 0;
}

ZT_API int zt_tdc_get_events_count2(int dd, int* count) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return f.get_events_count(count); });
}
ZT_API int zt_tdc_get_events_count(int* count) {
    return zt_tdc_get_events_count2(default_handle(), count);
}

ZT_API int zt_tdc_get_statistics2(int dd, statistics_t* stats) {
    return export_frame(dd, kLine, [&](iSuperFacade& f) -> int { return f.get_statistics(stats); });
}
ZT_API int zt_tdc_get_statistics(statistics_t* stats) {
    return zt_tdc_get_statistics2(default_handle(), stats);
}

ZT_API int zt_tdc_open_pipe(int size) {
    // A negative size would widen to a huge pipe; 0 keeps its meaning (closes the stream). Like
    // every legacy call it answers -10 first while no default device is open.
    if (size < 0) return on_default([](iSuperFacade&) -> int { return kBadArguments; });
    return zt_tdc_pipe_open2(default_handle(), static_cast<size_t>(size), nullptr, nullptr);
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
    if (type < 0 || type > 2 || !word) return 0;
    const uint32_t marker = kMarkers[type];
    if (size == 4) {
        uint32_t w;
        std::memcpy(&w, word, sizeof w);
        return w == marker ? 1 : 0;
    }
    if (size == 8) {
        // In 64-bit streams the markers are sign-extended.
        uint64_t w;
        std::memcpy(&w, word, sizeof w);
        return w == static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(marker))) ? 1 : 0;
    }
    return 0;
}

ZT_API int zt_tdc_open_histo_pipe(uint64_t offset, uint32_t bins, uint64_t channel_mask,
                                  uint32_t interval) {
    return zt_tdc_open_histo_pipe_b(offset, bins, channel_mask, interval, nullptr, nullptr);
}

ZT_API int zt_tdc_close_histo_pipe(void) {
    const PipeDesc pd = get_legacy_histo_pipe();
    if (!pd.isValid()) return -10;
    const int rc = on_default([&](iSuperFacade& f) -> int { return f.legacy_pipe_close(pd); });
    if (rc == 0) set_legacy_histo_pipe(PipeDesc(-10));
    return rc;
}

ZT_API int zt_tdc_get_next_histo_b(uint32_t** buf, int timeout_ms) {
    const PipeDesc pd = get_legacy_histo_pipe();
    if (!pd.isValid()) return -10;
    return on_default([&](iSuperFacade& f) -> int {
        return f.legacy_pipe_read(pd, reinterpret_cast<void**>(buf), static_cast<unsigned>(timeout_ms));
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
    const int rc = on_default([&](iSuperFacade& f) -> int {
        if (channel_mask != 0) {
            const DataPipeTDCLegacyHistoParams p{offset, bins, interval, priv, alloc, channel_mask};
            return f.legacy_pipe_open(&p);
        }
        const DataPipeTDCLegacyHistoAllChannelsTogetherParams p{offset, bins, interval, priv, alloc};
        return f.legacy_pipe_open(&p);
    });
    if (rc < 0) return rc;
    set_legacy_histo_pipe(PipeDesc(rc));
    return 0;
}
