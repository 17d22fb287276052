// The 12 xt image classes, by depth and weight.
#include "udps/ImagePipes.h"
#include "udps/PipeBuild.h"

namespace udps {

// Builds an image pipe whose column is binned x and whose row is binned t, while y only filters.
// The instantiations below emit the code for each depth and weight, so a pair used elsewhere but
// not listed fails to link.
template <class T, class Gen>
std::shared_ptr<iDataPipe> make_xt_image(GenId& gen, std::unique_ptr<iDataAllocator> alloc,
                                         const zt_pipe_dld_image_xt_params_t& p, Gen g) {
    using Pipe = Image2D<zt_pipe_dld_image_xt_params_t, T, XTOrder, Gen, ImageSourceBoth>;
    return make_pipe<Pipe>(gen, std::move(alloc), p, g);
}

#define ZT_INSTANCE(T, Gen)                                                                       \
    template std::shared_ptr<iDataPipe> make_xt_image<T, Gen>(GenId&, std::unique_ptr<iDataAllocator>, \
                                                             const zt_pipe_dld_image_xt_params_t&, Gen);
ZT_TIME_IMAGE_CLASSES(ZT_INSTANCE)

} // namespace udps
