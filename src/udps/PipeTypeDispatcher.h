#pragma once
// Pipe kinds and buffer depths as visitable objects: an open is dispatched once on the kind,
// then on the depth, and ends in one concrete pipe class; the event paths test neither.
#include "ztTDC.h"

namespace udps {

class iPipeTypeDispatcher;

class iPipeType {
public:
    virtual ~iPipeType() = default;
    virtual void accept(iPipeTypeDispatcher& d) = 0;
};

#define ZT_PIPE_KINDS(X)                                                                          \
    X(PipeTypeTdcHisto)                                                                           \
    X(PipeTypeDLDImageXY)                                                                         \
    X(PipeTypeDLDImageXT)                                                                         \
    X(PipeTypeDLDImageYT)                                                                         \
    X(PipeTypeDLDImage3D)                                                                         \
    X(PipeTypeDLDSumHisto)                                                                        \
    X(PipeTypeStatistics)                                                                         \
    X(PipeTypeTDCHistoTimeStamp)                                                                  \
    X(PipeTypeUserCallbacks)                                                                      \
    X(PipeTypeDLDImageXYExt)                                                                      \
    X(PipeTypeBufferedDataCallbacks)                                                              \
    X(PipeTypeUsedMemCallbacks)                                                                   \
    X(PipeTypeCamFrames)                                                                          \
    X(PipeTypeCamBlobs)

#define ZT_DECLARE_KIND(name) class name;
ZT_PIPE_KINDS(ZT_DECLARE_KIND)
#undef ZT_DECLARE_KIND

class iPipeTypeDispatcher {
public:
    virtual ~iPipeTypeDispatcher() = default;
#define ZT_KIND_ACCEPT(name) virtual void accept(name&) = 0;
    ZT_PIPE_KINDS(ZT_KIND_ACCEPT)
#undef ZT_KIND_ACCEPT
};

#define ZT_DEFINE_KIND(name)                                                                      \
    class name : public iPipeType {                                                               \
    public:                                                                                       \
        void accept(iPipeTypeDispatcher& d) override { d.accept(*this); }                         \
    };
ZT_PIPE_KINDS(ZT_DEFINE_KIND)
#undef ZT_DEFINE_KIND

// A caller's kind number as the enumeration; error::NotImplemented for a value that is no kind.
// A C caller may pass any int where the enumeration stands, and in C++ such a value in the
// enumeration is undefined: it is taken as an integer and checked before it becomes one.
zt_pipe_type_t pipe_type_of(std::int32_t raw);

// A new kind object owned by the caller; error::NotImplemented for a value that is no kind.
iPipeType* create_PipeType(const zt_pipe_type_t& type);

class iParamsDepthDispatcher;

class iParamsDepth {
public:
    virtual ~iParamsDepth() = default;
    virtual void accept(iParamsDepthDispatcher& d) = 0;
};

#define ZT_DEPTHS(X)                                                                              \
    X(BitSize8)                                                                                   \
    X(BitSize16)                                                                                  \
    X(BitSize32)                                                                                  \
    X(BitSize64)                                                                                  \
    X(BitSizeF32)                                                                                 \
    X(BitSizeF64)

#define ZT_DECLARE_DEPTH(name) class name;
ZT_DEPTHS(ZT_DECLARE_DEPTH)
#undef ZT_DECLARE_DEPTH

class iParamsDepthDispatcher {
public:
    virtual ~iParamsDepthDispatcher() = default;
#define ZT_DEPTH_ACCEPT(name) virtual void accept(name&) = 0;
    ZT_DEPTHS(ZT_DEPTH_ACCEPT)
#undef ZT_DEPTH_ACCEPT
};

#define ZT_DEFINE_DEPTH(name)                                                                     \
    class name : public iParamsDepth {                                                            \
    public:                                                                                       \
        void accept(iParamsDepthDispatcher& d) override { d.accept(*this); }                      \
    };
ZT_DEPTHS(ZT_DEFINE_DEPTH)
#undef ZT_DEFINE_DEPTH

// A new depth object owned by the caller; error::Parameter for a value above BSF64. The depth is
// the record's first four bytes taken as an integer, for the reason given at pipe_type_of.
iParamsDepth* create_BitSize(std::uint32_t bitsize);

} // namespace udps
