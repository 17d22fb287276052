#pragma once
// Shared steps of the pipe builders, and the image builders whose many class instances are
// compiled in separate files (ImageBuild_*.cpp) to keep build times down.
#include <memory>
#include <utility>

#include "common/GenId.h"
#include "udps/CalGenerators.h"
#include "udps/DataPipe.h"

namespace udps {

// Builds Pipe over the allocator without leaking either on a failure: the pipe owns the
// allocator only once its constructor has succeeded.
template <class Pipe, class... Args>
std::shared_ptr<iDataPipe> make_pipe(GenId& gen, std::unique_ptr<iDataAllocator> alloc, Args&&... args) {
    std::unique_ptr<Pipe> p(new Pipe(gen, alloc.get(), std::forward<Args>(args)...));
    alloc.release();
    return std::shared_ptr<iDataPipe>(std::move(p));
}

struct ImageSourceBoth;
struct ImageSourceEventsOnly;
struct ImageSourcePixelsOnly;

// xy image (kinds 1 and 11): T, weight, inputs.
template <class T, class Gen, class Source>
std::shared_ptr<iDataPipe> make_xy_image(GenId& gen, std::unique_ptr<iDataAllocator> alloc,
                                         const zt_pipe_dld_image_xy_params_t& p, Gen g);
// xt and yt images (kinds 2 and 3).
template <class T, class Gen>
std::shared_ptr<iDataPipe> make_xt_image(GenId& gen, std::unique_ptr<iDataAllocator> alloc,
                                         const zt_pipe_dld_image_xt_params_t& p, Gen g);
template <class T, class Gen>
std::shared_ptr<iDataPipe> make_yt_image(GenId& gen, std::unique_ptr<iDataAllocator> alloc,
                                         const zt_pipe_dld_image_yt_params_t& p, Gen g);

// The depths and weights of the xt and yt images: X(T, Gen) for each of their 12 classes.
#define ZT_TIME_IMAGE_CLASSES(X)                                                                  \
    X(uint8_t, cal::GenConstOne1)                                                                 \
    X(uint16_t, cal::GenConstOne1)                                                                \
    X(uint32_t, cal::GenConstOne1)                                                                \
    X(uint64_t, cal::GenConstOne1)                                                                \
    X(uint8_t, cal::GenIncFromBufUint)                                                            \
    X(uint16_t, cal::GenIncFromBufUint)                                                           \
    X(uint32_t, cal::GenIncFromBufUint)                                                           \
    X(uint64_t, cal::GenIncFromBufUint)                                                           \
    X(float, cal::GenConstOne1)                                                                   \
    X(float, cal::GenIncFromBufFP<float>)                                                         \
    X(double, cal::GenConstOne1)                                                                  \
    X(double, cal::GenIncFromBufFP<double>)

} // namespace udps
