// Camera, CMOS and blob-finder exports. They log an exception's text in the bare form: the
// camera texts carry their own line break.
#include "api/capi_common.h"

namespace {
// Every export below passes this same form, so a new export in this group should pass it too, or
// its log lines will be laid out differently from its neighbours'.
constexpr LogForm kBare = LogForm::Bare;
} // namespace

extern "C" {

// The four numbers go to the facade in the order given, with no range check at this level.
ZT_API int zt_tdc_cam_set_roi(int dd, unsigned a, unsigned b, unsigned c, unsigned d) {
    return export_frame(dd, kBare, [&](iSuperFacade& f) -> int { return f.cam_set_roi(a, b, c, d); });
}

// The values come back through the four pointers in the setter's order; the returned int is
// separate from them.
ZT_API int zt_tdc_cam_get_roi(int dd, unsigned* a, unsigned* b, unsigned* c, unsigned* d) {
    return export_frame(dd, kBare, [&](iSuperFacade& f) -> int { return f.cam_get_roi(a, b, c, d); });
}

ZT_API int zt_tdc_cam_get_supported_features(int dd, unsigned* features) {
    return export_frame(dd, kBare, [&](iSuperFacade& f) -> int { return f.cam_get_feature_support(features); });
}

ZT_API int zt_tdc_cam_set_exposure(int dd, unsigned first, unsigned second) {
    return export_frame(dd, kBare,
                        [&](iSuperFacade& f) -> int { return f.cam_set_exposure(first, second); });
}

ZT_API int zt_tdc_cam_get_maxsize(int dd, unsigned* width, unsigned* height) {
    return export_frame(dd, kBare,
                        [&](iSuperFacade& f) -> int { return f.cam_get_maxsize(width, height); });
}

ZT_API int zt_tdc_cam_get_temperatures(int dd, double* first, double* second) {
    return export_frame(dd, kBare,
                        [&](iSuperFacade& f) -> int { return f.cam_get_temperatures(first, second); });
}

ZT_API int zt_tdc_cam_set_fanspeed(int dd, int speed) {
    return export_frame(dd, kBare, [&](iSuperFacade& f) -> int { return f.cam_set_fanspeed(speed); });
}

ZT_API int zt_tdc_cam_set_parameter(int dd, const char* name, const char* value) {
    return export_frame(dd, kBare,
                        [&](iSuperFacade& f) -> int { return f.cam_set_parameter(name, value); });
}

// The length travels by pointer, unlike the plain len of zt_tdc_get_blob, so the facade is able to
// change the caller's variable.
ZT_API int zt_tdc_cam_get_parameter(int dd, const char* name, char* buf, size_t* len) {
    return export_frame(dd, kBare,
                        [&](iSuperFacade& f) -> int { return f.cam_get_parameter(name, buf, len); });
}

// props is untyped, so kind alone says which struct the caller supplied: 1 requires a
// zt_CamProperties1 and 2 a zt_CamProperties2. A mismatch cannot be detected here.
ZT_API int zt_tdc_cam_get_properties(int dd, int kind, void* props) {
    // The kind is checked before the handle: an unknown kind answers -9000 on any handle.
    if (kind != 1 && kind != 2) return -9000;
    return export_frame(dd, kBare,
                        [&](iSuperFacade& f) -> int {
                            // The cast selects the facade overload. The second return needs no
                            // test because the check above lets only 1 and 2 through; a further
                            // kind has to be added in both places, or it would be filled in as
                            // kind 2.
                            if (kind == 1) return f.cam_get_properties(static_cast<zt_CamProperties1*>(props));
                            return f.cam_get_properties(static_cast<zt_CamProperties2*>(props));
                        });
}

ZT_API int zt_tdc_set_cmos_and_smoothers_params(int dd, const zt_CmosSmootherParameters* p) {
    return export_frame(dd, kBare, [&](iSuperFacade& f) -> int { return f.set_cmos_and_smoother_params(p); });
}

ZT_API int zt_tdc_get_cmos_and_smoothers_params(int dd, zt_CmosSmootherParameters* p) {
    return export_frame(dd, kBare, [&](iSuperFacade& f) -> int { return f.get_cmos_and_smoother_params(p); });
}

ZT_API int zt_tdc_set_blob_parameters(int dd, const zt_BlobParameters* p) {
    return export_frame(dd, kBare, [&](iSuperFacade& f) -> int { return f.set_blob_params(p); });
}

ZT_API int zt_tdc_get_blob_parameters(int dd, zt_BlobParameters* p) {
    return export_frame(dd, kBare, [&](iSuperFacade& f) -> int { return f.get_blob_params(p); });
}

ZT_API int zt_tdc_set_blob(int dd, const char* name) {
    return export_frame(dd, kBare, [&](iSuperFacade& f) -> int { return f.set_blob(name); });
}

// The capacity goes in by value and the facade reports through count, so the caller's own length
// variable stays as it was.
ZT_API int zt_tdc_get_blob(int dd, char* buf, size_t len, size_t* count) {
    return export_frame(dd, kBare,
                        [&](iSuperFacade& f) -> int { return f.get_blob(buf, len, count); });
}

} // extern "C"
