// The 20 xy image classes: kind 1 by depth and weight, kind 11 by depth and input.
#include "udps/ImagePipes.h"
#include "udps/PipeBuild.h"

namespace udps {

// Builds an xy image pipe in which t only filters and Source fixes at compile time whether events
// and blobs, pixels and camera frames, or both are counted. A combination used elsewhere must be
// instantiated below, or the link fails.
template <class T, class Gen, class Source>
std::shared_ptr<iDataPipe> make_xy_image(GenId& gen, std::unique_ptr<iDataAllocator> alloc,
                                         const zt_pipe_dld_image_xy_params_t& p, Gen g) {
    using Pipe = Image2D_pixels_flim<zt_pipe_dld_image_xy_params_t, T, XYOrder, Gen, Source>;
    return make_pipe<Pipe>(gen, std::move(alloc), p, g);
}

#define ZT_XY(T, Gen, Source)                                                                     \
    template std::shared_ptr<iDataPipe> make_xy_image<T, Gen, Source>(                            \
        GenId&, std::unique_ptr<iDataAllocator>, const zt_pipe_dld_image_xy_params_t&, Gen);
// Single-input sources come with the constant weight only. Pixels bypass Gen and add their own
// count, so a calibrated weight would change nothing in a pixels-only image.
#define ZT_XY_UINT(T)                                                                             \
    ZT_XY(T, cal::GenConstOne1, ImageSourceBoth)                                                  \
    ZT_XY(T, cal::GenIncFromBufUint, ImageSourceBoth)                                             \
    ZT_XY(T, cal::GenConstOne1, ImageSourceEventsOnly)                                            \
    ZT_XY(T, cal::GenConstOne1, ImageSourcePixelsOnly)
// Four integer depths times four variants give 16 classes; float and double add two each, making
// 20.
ZT_XY_UINT(uint8_t)
ZT_XY_UINT(uint16_t)
ZT_XY_UINT(uint32_t)
ZT_XY_UINT(uint64_t)
ZT_XY(float, cal::GenConstOne1, ImageSourceBoth)
ZT_XY(float, cal::GenIncFromBufFP<float>, ImageSourceBoth)
ZT_XY(double, cal::GenConstOne1, ImageSourceBoth)
ZT_XY(double, cal::GenIncFromBufFP<double>, ImageSourceBoth)

} // namespace udps
