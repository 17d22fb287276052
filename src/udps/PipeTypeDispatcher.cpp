/*
 * Maps pipe kind and buffer depth numbers to the visitable objects whose accept() picks the
 * matching overload of a dispatcher. pipe_type_of() checks a raw integer before it becomes an
 * enumeration value; create_PipeType() and create_BitSize() then allocate one stateless object per
 * call. The functions share no state, and a number without a case ends in an exception, so a null
 * pointer is never returned.
 */
#include "udps/PipeTypeDispatcher.h"

#include "api/Exception.h"

namespace udps {

// The cast is reached only through a listed case; a new kind needs one here and in
// create_PipeType().
zt_pipe_type_t pipe_type_of(std::int32_t raw) {
    switch (raw) {
    case TDC_HISTO:
    case DLD_IMAGE_XY:
    case DLD_IMAGE_XT:
    case DLD_IMAGE_YT:
    case DLD_IMAGE_3D:
    case DLD_SUM_HISTO:
    case STATISTICS:
    case TDC_HISTO_TIMESTAMP:
    case USER_CALLBACKS:
    case DLD_IMAGE_XY_EXT:
    case BUFFERED_DATA_CALLBACKS:
    case CAM_FRAMES:
    case CAM_BLOBS:
    case USED_MEM_CALLBACKS: return static_cast<zt_pipe_type_t>(raw);
    default: throw error::NotImplemented("src/udps/PipeTypeDispatcher[110]: Pipe type is not implemented");
    }
}

iPipeType* create_PipeType(const zt_pipe_type_t& type) {
    switch (type) {
    case TDC_HISTO: return new PipeTypeTdcHisto;
    case DLD_IMAGE_XY: return new PipeTypeDLDImageXY;
    case DLD_IMAGE_XT: return new PipeTypeDLDImageXT;
    case DLD_IMAGE_YT: return new PipeTypeDLDImageYT;
    case DLD_IMAGE_3D: return new PipeTypeDLDImage3D;
    case DLD_SUM_HISTO: return new PipeTypeDLDSumHisto;
    case STATISTICS: return new PipeTypeStatistics;
    case TDC_HISTO_TIMESTAMP: return new PipeTypeTDCHistoTimeStamp;
    case USER_CALLBACKS: return new PipeTypeUserCallbacks;
    case DLD_IMAGE_XY_EXT: return new PipeTypeDLDImageXYExt;
    case BUFFERED_DATA_CALLBACKS: return new PipeTypeBufferedDataCallbacks;
    case CAM_FRAMES: return new PipeTypeCamFrames;
    case CAM_BLOBS: return new PipeTypeCamBlobs;
    case USED_MEM_CALLBACKS: return new PipeTypeUsedMemCallbacks;
    default: throw error::NotImplemented("src/udps/PipeTypeDispatcher[110]: Pipe type is not implemented");
    }
}

// Takes the enumerator, not a width in bits: 6 already throws.
iParamsDepth* create_BitSize(std::uint32_t bitsize) {
    switch (bitsize) {
    case BS8: return new BitSize8;
    case BS16: return new BitSize16;
    case BS32: return new BitSize32;
    case BS64: return new BitSize64;
    case BSF32: return new BitSizeF32;
    case BSF64: return new BitSizeF64;
    default: throw error::Parameter("src/udps/ParamsDepthDispatcher[23]: Could not create BitSize object\n");
    }
}

} // namespace udps
