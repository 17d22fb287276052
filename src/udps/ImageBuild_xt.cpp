// The 12 xt image classes, by depth and weight.
#include "udps/ImagePipes.h"
#include "udps/PipeBuild.h"

namespace udps {

template <class T, class Gen>
std::shared_ptr<iDataPipe> make_xt_image(GenId& gen, std::unique_ptr<iDataAllocator> alloc,
                                         const zt_pipe_dld_image_xt_params_t& p, Gen g) {
    using Pipe = Image2D<zt_pipe_dld_image_xt_params_t, T, XTOrder, Gen, ImageSourceBoth>;
    return make_pipe<Pipe>(gen, std::move(alloc), p, g);
}

#define ZT_IMG(T, Gen)                                                                            \
    template std::shared_ptr<iDataPipe> make_xt_image<T, Gen>(                                  \
        GenId&, std::unique_ptr<iDataAllocator>, const zt_pipe_dld_image_xt_params_t&, Gen);
ZT_IMG(uint8_t, cal::GenConstOne1)
ZT_IMG(uint16_t, cal::GenConstOne1)
ZT_IMG(uint32_t, cal::GenConstOne1)
ZT_IMG(uint64_t, cal::GenConstOne1)
ZT_IMG(uint8_t, cal::GenIncFromBufUint)
ZT_IMG(uint16_t, cal::GenIncFromBufUint)
ZT_IMG(uint32_t, cal::GenIncFromBufUint)
ZT_IMG(uint64_t, cal::GenIncFromBufUint)
ZT_IMG(float, cal::GenConstOne1)
ZT_IMG(float, cal::GenIncFromBufFP<float>)
ZT_IMG(double, cal::GenConstOne1)
ZT_IMG(double, cal::GenIncFromBufFP<double>)

} // namespace udps
