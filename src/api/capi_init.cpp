// Initialisation, release, override sets and configuration queries.
#include "api/capi_common.h"

using capi::pending;

extern "C" {

ZT_API int zt_tdc_init_inifile(const char* path) {
    return zt_tdc_init_inifile_override(path, -1);
}

ZT_API int zt_tdc_init_inifile_override(const char* path, int overrides) {
    return export_guard(LogForm::Line, [&]() -> int { return pending(path, overrides); });
}

ZT_API int zt_tdc_init_with_config_lines(const zt_ConfigLine* lines) {
    return export_guard(LogForm::Line, [&]() -> int { return pending(lines); });
}

ZT_API int zt_tdc_init(const char* path) {
    // Only one default device at a time; nothing is logged for this refusal.
    if (get_default_device().isValid()) return -16;
    return export_guard(LogForm::Line, [&]() -> int { return pending(path); });
}

ZT_API int zt_tdc_deinit2(int dd) {
    return export_guard(LogForm::Line, [&]() -> int { return release_device(DevDesc(dd)); });
}

ZT_API int zt_tdc_deinit(void) {
    const int rc = zt_tdc_deinit2(capi::default_handle());
    if (rc == 0) set_default_device(DevDesc(-10));
    return rc;
}

ZT_API int zt_tdc_overrides_create(void) {
    return export_guard(LogForm::Line, [&]() -> int { return pending(); });
}

ZT_API int zt_tdc_overrides_add_entry(int h, const char* section, const char* key,
                                      const char* value) {
    return export_guard(LogForm::Line,
                        [&]() -> int { return pending(h, section, key, value); });
}

ZT_API int zt_tdc_overrides_close(int h) {
    return export_guard(LogForm::Line, [&]() -> int { return pending(h); });
}

ZT_API int zt_tdc_config_get_key(int dd, const char* key, char* buf, size_t len,
                                 const char* def) {
    return export_frame(dd, LogForm::Line,
                        [&](iSuperFacade& f) -> int { return pending(f, key, buf, len, def); });
}

} // extern "C"
