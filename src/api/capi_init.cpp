// Initialisation, release, override sets and configuration queries.
#include <cstring>
#include <memory>
#include <string>

#include "api/OverrideSets.h"
#include "api/capi_common.h"
#include "config/ConfigLineConfiguration.h"
#include "config/DbConfiguration.h"
#include "config/IniFileConfiguration.h"
#include "config/OldIniFileConfiguration.h"

namespace {

// Adds the per-board entries of "databk.db" that the configuration lacks (its own entries
// win). A missing database or table only means there is nothing to add.
void merge_database(IConfiguration& cfg) {
    const std::string table = "inifile_" + cfg.get_string("device:package_sn", "");
    try {
        DbConfiguration db("databk.db", table);
        cfg += db;
    } catch (int) {
    }
}

// An ini file of the current format as it is, an old-format one converted; `converted` then
// points at the converted one, whose notice waits until the log level is set.
std::unique_ptr<IConfiguration> read_inifile(const char* path, const OldIniFileConfiguration*& converted) {
    converted = nullptr;
    auto cfg = std::make_unique<IniFileConfiguration>(path);
    switch (inifile_vsn(cfg.get())) {
    case 1: return cfg;
    case 0: {
        auto old = std::make_unique<OldIniFileConfiguration>(path);
        converted = old.get();
        return old;
    }
    default: throw error::BadConfigurationFile("src/ztTDC[402]: Inifile has wrong version");
    }
}

int open_device(int kind, std::unique_ptr<IConfiguration> cfg) {
    return insert_and_get_index(facade_factory(kind, std::move(cfg)).release());
}

} // namespace

extern "C" {

ZT_API int zt_tdc_init_inifile(const char* path) {
    return zt_tdc_init_inifile_override(path, -1);
}

ZT_API int zt_tdc_init_inifile_override(const char* path, int overrides) {
    if (!path) return kBadArguments;
    return export_guard(LogForm::Line, [&]() -> int {
        const OldIniFileConfiguration* converted = nullptr;
        std::unique_ptr<IConfiguration> cfg = read_inifile(path, converted);
        merge_database(*cfg);
        if (overrides >= 0) {
            const ConfigMap* set = override_sets().find(overrides);
            if (!set)
                throw error::NoResourceFound("src/ztTDC[413]: The specified handle for overrides does not exist");
            cfg->add_to_overrides(*set);
        }
        // After the overrides, so that an override can choose the level.
        Log1::create_with_level(cfg->get_string("control:Log1Level", "SILENT").c_str());
        if (converted) converted->log_keys_not_carried_over();
        return open_device(2, std::move(cfg));
    });
}

ZT_API int zt_tdc_init_with_config_lines(const zt_ConfigLine* lines) {
    if (!lines) return kBadArguments;
    return export_guard(LogForm::Line, [&]() -> int {
        auto cfg = std::make_unique<ConfigLineConfiguration>(lines);
        merge_database(*cfg);
        return open_device(2, std::move(cfg));
    });
}

ZT_API int zt_tdc_init(const char* path) {
    // Only one default device at a time; nothing is logged for this refusal.
    if (get_default_device().isValid()) return -16;
    if (!path) return kBadArguments;
    return export_guard(LogForm::Line, [&]() -> int {
        auto cfg = std::make_unique<IniFileConfiguration>(path);
        Log1::create_with_level(cfg->get_string("control:Log1Level", "SILENT").c_str());
        std::unique_ptr<iSuperFacade> facade = facade_factory(1, std::move(cfg));
        zt_tdc_format format{};
        facade->get_format(&format);
        set_default_format(format);
        const int handle = insert_and_get_index(facade.release());
        set_default_device(DevDesc(handle));
        return handle;
    });
}

ZT_API int zt_tdc_deinit2(int dd) {
    const int rc = export_guard(LogForm::Line, [&]() -> int { return release_device(DevDesc(dd)); });
    // The default device released by its handle: the number may go to a later device, which
    // the single-device calls must not reach. Its legacy histogram pipe went with it: the id
    // may be given to a pipe of a later device.
    if (rc == 0 && dd == capi::default_handle()) {
        set_default_device(DevDesc(-10));
        set_legacy_histo_pipe(PipeDesc(-10));
    }
    return rc;
}

ZT_API int zt_tdc_deinit(void) {
    return zt_tdc_deinit2(capi::default_handle());
}

ZT_API int zt_tdc_overrides_create(void) {
    return export_guard(LogForm::Line, [&]() -> int { return override_sets().create(); });
}

ZT_API int zt_tdc_overrides_add_entry(int h, const char* section, const char* key, const char* value) {
    if (!section || !key || !value) return kBadArguments;
    return export_guard(LogForm::Line, [&]() -> int {
        return override_sets().add_entry(h, std::string(section) + ":" + key, value);
    });
}

ZT_API int zt_tdc_overrides_close(int h) {
    return export_guard(LogForm::Line, [&]() -> int { return override_sets().close(h); });
}

ZT_API int zt_tdc_config_get_key(int dd, const char* key, char* buf, size_t len, const char* def) {
    return export_frame(dd, LogForm::Line, [&](iSuperFacade& f) -> int {
        if (!key) return kBadArguments;
        const std::string value = f.get_config_string_by_key(key, def);
        // A length of 0 asks for nothing to be written, so no buffer is needed for it.
        if (len == 0) return 0;
        if (!buf) return kBadArguments;
        std::strncpy(buf, value.c_str(), len);
        buf[len - 1] = '\0';
        return 0;
    });
}

} // extern "C"
