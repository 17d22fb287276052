#pragma once
// Packing decoded elements back into stream words: the element packers that lay a TDC or
// DLD element out in an event-word format, and the hex-word text file that the bulk-file
// saver writes and the simulation reads back. Thread: decoding thread only.

#include <cstdio>
#include <memory>

#include "dp/chain/DataElements.h"
#include "dp/Packers.h"
#include "ztTDC.h"

namespace dp {

// Appends one line per word: "%08x\n" for 32-bit words, "%08x%08x\n" (high half first) for
// 64-bit words. Buffered; write errors are not reported.
class PackedOutputToFile final : public iPackedOutput {
public:
    // Opens `name` for appending; error::NoSimFile (-18) when it cannot.
    explicit PackedOutputToFile(const char* name);
    ~PackedOutputToFile() override;
    PackedOutputToFile(const PackedOutputToFile&) = delete;
    PackedOutputToFile& operator=(const PackedOutputToFile&) = delete;

    void out_u32(unsigned int word) override;
    void out_u64(unsigned long long word) override;

private:
    std::FILE* file_;
};

class iTdcDataElementPacker {
public:
    virtual ~iTdcDataElementPacker() = default;
    virtual void pack(const TdcDataElement& e, iPackedOutput& out) = 0;
    // A packer for the layout; error::NotImplemented (-9000) unless it is 32 or 64 bits wide.
    static std::unique_ptr<iTdcDataElementPacker> create(const zt_tdc_format& fmt);
};

class iDldDataElementPacker {
public:
    virtual ~iDldDataElementPacker() = default;
    virtual void pack(const DldDataElement& e, iPackedOutput& out) = 0;
    static std::unique_ptr<iDldDataElementPacker> create(const zt_tdc_format& fmt);
};

}  // namespace dp
